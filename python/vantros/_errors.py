"""The exceptions and warnings of vantros, and the words for a plot file's deviations."""

from __future__ import annotations

from typing import Optional, Tuple

# What the native reader hands over about a deviation (see src/vantros/module.cpp).
Facts = Tuple[str, int, Optional[int], int, int, int, int, int, bytes, bool, bool, int, str]

FIELDS_PER_LINE = 10


class PlotFileError(ValueError):
    """A plot file that does not follow the format.

    ``str(e)`` says what is wrong and where, e.g.
    ``run42.plt, line 62: data line has 76 bytes, too short for field 7 (bytes 72..84)``;
    the same facts are attributes:

    - ``path``: the file, as given (a file object's ``name``);
    - ``line``: the line at which the read stopped, counted from 1 (0 for an empty file);
    - ``parameter``: the index of the parameter whose field is at fault, counted
      among all the file's parameters from 0 (the time), or ``None`` where no
      field applies;
    - ``reason``: the words without path and line.
    """

    def __init__(self, path: str, line: int, parameter: Optional[int], reason: str) -> None:
        super().__init__(f"{path}, line {line}: {reason}")
        self.path = path
        self.line = line
        self.parameter = parameter
        self.reason = reason

    def __reduce__(self):  # type: ignore[no-untyped-def]
        return (type(self), (self.path, self.line, self.parameter, self.reason))


class IncompleteFileWarning(UserWarning):
    """A file read with ``partial=True`` ends inside a block; its complete blocks were read.

    Attributes: ``path``, ``blocks`` (complete blocks read), ``line`` (where the
    file ended) and ``reason``.
    """

    def __init__(self, path: str, blocks: int, line: int, reason: str) -> None:
        super().__init__(f"{path}: the file ends inside block {blocks + 1}, at line {line} ({reason}); "
                         f"{blocks} complete block{'' if blocks == 1 else 's'} read")
        self.path = path
        self.blocks = blocks
        self.line = line
        self.reason = reason

    def __reduce__(self):  # type: ignore[no-untyped-def]
        return (type(self), (self.path, self.blocks, self.line, self.reason))


def _shown(text: bytes) -> str:
    """File text in a message: as repr() shows it, so no control character reaches a terminal."""
    return repr(text.decode("utf-8", "backslashreplace"))


def reason_of(facts: Facts) -> str:
    """The words for a deviation, without path and line."""
    (kind, _line, parameter, start, end, char_start, char_end, length, text, empty_field, cut_off, _errno,
     message) = facts
    field = f"field {parameter % FIELDS_PER_LINE + 1} (bytes {start}..{end})" if parameter is not None else ""
    if kind == "invalid_utf8":
        return ("the line is not valid UTF-8" +
                (": a character is cut off by the end of the file" if cut_off else ""))
    if kind == "empty_file":
        return "the file is empty: it has no count line"
    if kind == "invalid_count":
        return f"the first line must end with the number of parameters, not {_shown(text)}"
    if kind == "no_parameters":
        return "the first line declares no parameters: a plot file needs at least one, the time"
    if kind == "missing_name_line":
        return "the file ends among the parameter name lines"
    if kind == "missing_data_line":
        return "the file ends inside a block: a data line is missing"
    if kind == "field_out_of_bounds":
        return f"data line has {length} bytes, too short for {field}"
    if kind == "field_inside_character":
        return f"{field} ends inside the character {_shown(text)} (bytes {char_start}..{char_end})"
    if kind == "field_not_number":
        return f"{field} is {'blank' if empty_field else 'not a number'}: {_shown(text)}"
    if kind == "width_not_inferable":
        return (f"the field width could not be inferred: the first data line has {length} bytes, "
                f"which is not a multiple of the {parameter} fields it must hold; pass n_digits")
    return message


def plot_file_error(path: str, facts: Facts) -> PlotFileError:
    kind, line, parameter = facts[0], facts[1], facts[2]
    if kind == "width_not_inferable":
        parameter = None
    return PlotFileError(path, line, parameter, reason_of(facts))

"""The exceptions and warnings of vantros, and the words for a plot file's deviations."""

from typing import TYPE_CHECKING, Callable, Dict, Optional, Tuple, cast

from ._reader import FIELDS_PER_LINE

if TYPE_CHECKING:
    # What the native reader hands over about a deviation (src/vantros/failure_facts_record.cpp).
    from ._reader import FailureFacts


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
        super().__init__(f"{path}: {_ends_inside(blocks + 1)}, at line {line} ({reason}); "
                         f"{blocks} complete block{'' if blocks == 1 else 's'} read")
        self.path = path
        self.blocks = blocks
        self.line = line
        self.reason = reason

    def __reduce__(self):  # type: ignore[no-untyped-def]
        return (type(self), (self.path, self.blocks, self.line, self.reason))


class FileChangedError(RuntimeError):
    """A followed file that stopped being the file followed: truncated, replaced by another file
    (a new run started under the same name), removed, or rewritten in place; or an object read by
    URL that changed while it was read (another version took its name between two of its ranges).
    Nothing of the new contents was handed out; follow the path, or read the URL, again to read
    the new file.

    Attributes: ``path`` (the path, or the URL) and ``change``, one of ``"truncated"``,
    ``"replaced"``, ``"removed"`` and ``"rewritten"`` for a followed file, ``"changed"`` for
    an object read by URL.
    """

    def __init__(self, path: str, change: str, detail: str) -> None:
        super().__init__(f"{path}: {detail}")
        self.path = path
        self.change = change
        self.detail = detail

    def __reduce__(self):  # type: ignore[no-untyped-def]
        return (type(self), (self.path, self.change, self.detail))


def _ends_inside(block: int) -> str:
    return f"the file ends inside block {block}"


def _shown(text: bytes) -> str:
    """File text in a message: as repr() shows it, so no control character reaches a terminal."""
    return repr(text.decode("utf-8", "backslashreplace"))


def _field(facts: "FailureFacts") -> str:
    """The field at fault, as its data line numbers it."""
    if facts.parameter is None:
        return ""
    return f"field {facts.parameter % FIELDS_PER_LINE + 1} (bytes {facts.field_start}..{facts.field_end})"


# The words for each kind of deviation in the file's content, keyed by the
# kind's name (FAILURE_KINDS of the native reader). The other kinds are the
# reader's own conditions and failures to open or read the file, which reach
# Python as OSError; they have no words here.
_REASONS: Dict[str, Callable[["FailureFacts"], str]] = {
    "invalid_utf8": lambda f: ("the line is not valid UTF-8" +
                               (": a character is cut off by the end of the file" if f.cut_off else "")),
    "empty_file": lambda f: "the file is empty: it has no count line",
    "invalid_count": lambda f: f"the first line must end with the number of parameters, not {_shown(f.text)}",
    "no_parameters": lambda f: "the first line declares no parameters: a plot file needs at least one, the time",
    "missing_name_line": lambda f: "the file ends among the parameter name lines",
    "missing_data_line": lambda f: "the file ends inside a block: a data line is missing",
    "field_out_of_bounds": lambda f: f"data line has {f.line_length} bytes, too short for {_field(f)}",
    "field_inside_character": lambda f: (f"{_field(f)} ends inside the character {_shown(f.text)} "
                                         f"(bytes {f.char_start}..{f.char_end})"),
    "field_not_number": lambda f: f"{_field(f)} is {'blank' if f.empty_field else 'not a number'}: {_shown(f.text)}",
    "width_not_inferable": lambda f: ("the field width could not be inferred: " +
                                      ("the first data line is empty" if f.line_length == 0 else
                                       f"the first data line has {f.line_length} bytes, which is not a multiple of "
                                       f"the {f.parameter} fields it must hold") + "; pass n_digits"),
    "width_changed": lambda f: (f"the field width changed: the data line has {f.line_length} bytes, not the "
                                f"{cast(int, f.parameter) * f.line_width} of its {_fields(cast(int, f.parameter))} "
                                f"of {f.line_width} bytes "
                                "(the width inferred from the first data line); where the line holds text after "
                                f"its fields, pass n_digits={f.line_width}"),
}

# The kinds whose `parameter` is a count of fields, not a parameter.
_FIELD_COUNTS = ("width_not_inferable", "width_changed")


def _fields(count: int) -> str:
    return f"{count} field{'' if count == 1 else 's'}"


def reason_of(facts: "FailureFacts") -> str:
    """The words for a deviation, without path and line; for a field of the first data line read at a
    width given, the width that line's length gives instead, if it gives one."""
    reason = _REASONS.get(facts.kind)
    words = reason(facts) if reason is not None else ""
    if facts.line_width and facts.kind not in _FIELD_COUNTS:
        words += (f"; the first data line holds fields of {facts.line_width} bytes: pass n_digits={facts.line_width} "
                  "or leave it out")
    return words


def plot_file_error(path: str, facts: "FailureFacts", compressed: Optional[Tuple[str, str]] = None) -> PlotFileError:
    """The error of a failed read; where the end of the file cut a block short (a run killed while
    it wrote), it says so and how to read the blocks before it. ``compressed``: the compression
    (name and suffix) whose data the source starts with, where no name said so."""
    parameter = None if facts.kind in _FIELD_COUNTS else facts.parameter
    words = reason_of(facts)
    if compressed is not None:
        kind, suffix = compressed
        words += (f"; the data is {kind}-compressed: name the file with a {suffix} suffix, or pass the "
                  "decompressing file object (e.g. gzip.open(path))")
    if facts.cut_off and facts.block:
        words += (f"; {_ends_inside(facts.block)}: pass partial=True (on the command line: --partial) to read "
                  "the complete blocks before it")
    return PlotFileError(path, facts.line, parameter, words)

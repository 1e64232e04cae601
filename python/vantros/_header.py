"""A plot file's count and name lines alone, without its blocks: what a lazy reader
needs before it reads the data (the names of the columns, whether a file looks like
a plot file at all)."""

from __future__ import annotations

import io
import os
from typing import IO, Any, Optional, Sequence, Union

from ._plot import Plot
from ._read import Column, PathLike, read

# A header with more name lines than this is read with the whole file instead.
MAX_NAMES = 100_000
# A count or name line longer than this does not belong to a plot file's header.
MAX_LINE = 1 << 16


def _header_bytes(stream: IO[bytes]) -> Optional[bytes]:
    """The count line and as many lines after it as its last token says, or None when
    the first line does not end with a count that can be trusted."""
    first = stream.readline(MAX_LINE)
    tokens = first.split()
    if not first.endswith(b"\n") or not tokens:
        return None
    try:
        count = int(tokens[-1])
    except ValueError:
        return None
    if not 0 < count <= MAX_NAMES:
        return None
    lines = [first]
    for _ in range(count):
        line = stream.readline(MAX_LINE)
        if not line or (len(line) == MAX_LINE and not line.endswith(b"\n")):
            return None
        lines.append(line)
    return b"".join(lines)


def read_header(source: Union[PathLike, IO[bytes]], *,
                columns: Optional[Sequence[Column]] = None) -> Optional[Plot]:
    """The file's names as an empty ``Plot`` (no blocks), from its count and name lines
    alone, read by the same reader as the whole file; ``columns`` as in ``read``.

    ``None`` when the header cannot be told apart cheaply (no count on the first line,
    a huge count, a header that the reader rejects): reading the whole file then
    gives the names or the error with its line. A file object is left where it was."""
    name: Any
    if isinstance(source, (str, bytes, os.PathLike)):
        name = os.fsdecode(os.fspath(source))
        with open(source, "rb") as stream:
            header = _header_bytes(stream)
    elif hasattr(source, "seek") and hasattr(source, "readline"):
        given = getattr(source, "name", None)
        name = os.fsdecode(given) if isinstance(given, (str, bytes)) else "<file object>"
        start = source.tell()
        try:
            header = _header_bytes(source)
        finally:
            source.seek(start)
    else:
        return None
    if header is None:
        return None
    buffer = io.BytesIO(header)
    setattr(buffer, "name", name)  # the name that messages give
    try:
        plot = read(buffer, columns=columns)
    except ValueError:
        return None
    return plot if len(plot) == 0 else None


def looks_like_plot_file(source: Union[PathLike, IO[bytes]]) -> bool:
    """Whether the first line ends with a parameter count and the name lines it
    announces follow, as valid UTF-8."""
    try:
        return read_header(source) is not None
    except (OSError, ValueError, TypeError, io.UnsupportedOperation):
        return False

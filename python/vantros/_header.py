"""A plot file's count and name lines alone, without its blocks: what a lazy reader
needs before it reads the data (the names of the columns, whether a file looks like
a plot file at all)."""

from __future__ import annotations

import io
import os
from typing import IO, Any, List, Optional, Sequence, Tuple, Union

import numpy as np

from ._errors import FIELDS_PER_LINE, PlotFileError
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
    """Whether the file's first LOOK bytes look like a plot file: the first line ends
    with a parameter count, the name lines it announces follow, as valid UTF-8, and
    then the first block, as far as the look holds them (a file object is left where
    it was); a file that ends within the look must hold that block whole (a few lines
    of text that happen to start with a number are not a plot file). Memory and time
    stay within the look, whatever the header's size."""
    try:
        if isinstance(source, (str, bytes, os.PathLike)):
            with open(source, "rb") as stream:
                return _looks_like(*_look(stream))
        start = source.tell()
        try:
            return _looks_like(*_look(source))
        finally:
            source.seek(start)
    except (OSError, ValueError, TypeError, AttributeError, io.UnsupportedOperation):
        return False


# The bytes at the start of a file that looks_like_plot_file reads: the header and
# first block of a file of a few thousand parameters. A longer header is judged by
# the name lines these bytes hold.
LOOK = 1 << 17


def _look(stream: IO[bytes]) -> Tuple[bytes, bool]:
    """The first LOOK bytes, and whether the file ends within them."""
    chunks: List[bytes] = []
    held = 0
    while held <= LOOK:
        chunk = stream.read(LOOK + 1 - held)
        if not chunk:
            return b"".join(chunks), True
        chunks.append(chunk)
        held += len(chunk)
    return b"".join(chunks)[:LOOK], False


def _looks_like(data: bytes, whole: bool) -> bool:
    if whole and data and not data.endswith(b"\n"):
        data += b"\n"
    ends = np.flatnonzero(np.frombuffer(data, np.uint8) == ord("\n"))  # the lines' line feeds
    if not len(ends) or ends[0] >= MAX_LINE:
        return False
    tokens = data[:ends[0]].split()
    if not tokens:
        return False
    count = int(tokens[-1])
    if count < 1:
        return False
    names = min(count, len(ends) - 1)  # the name lines the look holds
    if names and np.diff(ends[:names + 1]).max() > MAX_LINE:
        return False
    if names < count and (whole or len(data) - ends[-1] > MAX_LINE):
        return False  # the file ends among the name lines, or a name line is longer than any
    # The lines held up to the end of the first block go to the reader, with an
    # empty line after them: a failure past the lines held (the reader runs out
    # of names or data lines there) says only that the look ended; any other
    # failure is the file's. (The reader reports running out of lines at the
    # last line it had, which would not tell the two apart.)
    first_block_end = 1 + count + 1 + -(-count // FIELDS_PER_LINE)  # lines up to the first block's end
    if whole and len(ends) < first_block_end:
        return False
    held = min(len(ends), first_block_end)
    try:
        read(io.BytesIO(data[:ends[held - 1] + 1] + b"\n"))
    except PlotFileError as error:
        return error.line > held
    return True

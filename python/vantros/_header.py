"""A plot file's header from its first bytes alone, read by the native header read: what a lazy reader
needs before it reads the data (the names of the columns), and whether a file looks like a plot file at
all (for the files of a folder, local or by URL)."""

from __future__ import annotations

import io
import os
from typing import IO, TYPE_CHECKING, Optional, Sequence, Tuple, Union

import numpy as np

from . import _reader

if TYPE_CHECKING:
    from ._sources import PathLike

# The bytes at the start of a file that looks_like_plot_file reads: the header and first block of a
# file of a few thousand parameters. A longer header is judged by the name lines these bytes hold.
LOOK = 1 << 17
# A line of the header longer than this does not belong to a plot file.
MAX_LINE = 1 << 16
# The most bytes at the start of a file that read_names reads; a longer header is read with the whole
# file instead.
NAMES_BYTES = 1 << 20

Source = Union["PathLike", IO[bytes]]


def _start(source: Source, size: int) -> Tuple[bytes, bool]:
    """The first ``size`` bytes of a path or of a file object (left where it was), and whether the file
    ends within them."""
    if isinstance(source, (str, bytes, os.PathLike)):
        with open(source, "rb") as stream:
            return _first_bytes(stream, size)
    start = source.tell()
    try:
        return _first_bytes(source, size)
    finally:
        source.seek(start)


def _first_bytes(stream: IO[bytes], size: int) -> Tuple[bytes, bool]:
    chunks = []
    held = 0
    while held <= size:
        chunk = stream.read(size + 1 - held)
        if not chunk:
            return b"".join(chunks), True
        chunks.append(chunk)
        held += len(chunk)
    return b"".join(chunks)[:size], False


def read_names(source: Source, *, columns: Optional[Sequence[Union[str, int]]] = None) -> Optional[Tuple[str, ...]]:
    """The names of the file's columns (``columns`` as in ``read``), from the header in its first bytes.

    ``None`` when the first bytes do not tell them: a header longer than NAMES_BYTES, or one the reader
    rejects (reading the whole file then gives the names, or the error with its line). A file object is
    left where it was.

    Raises
    ------
    OSError
        The file cannot be opened or read.
    KeyError, IndexError
        For an unknown column.
    """
    data, ended = _start(source, NAMES_BYTES)
    try:
        facts = _reader.read_header(data, ended=ended, columns=columns)
    except _reader.ReadError:
        return None
    return facts.names


def looks_like_plot_file(source: Source) -> bool:
    """Whether the file's first LOOK bytes look like a plot file: a header the reader takes and then the
    first block, as far as the look holds them (a file object is left where it was); a file that ends
    within the look must hold that block whole (a few lines of text that happen to start with a number are
    not a plot file), and no line of the header held, nor one cut off by the look, is longer than
    MAX_LINE. Memory and time stay within the look, whatever the header's size."""
    try:
        data, ended = _start(source, LOOK)
        facts = _reader.read_header(data, ended=ended)
    except (_reader.ReadError, OSError, ValueError, TypeError, AttributeError, io.UnsupportedOperation):
        return False
    if facts.state != "complete" and (ended or facts.state == "count_line"):
        return False
    return _longest_line(data[:facts.header_bytes]) <= MAX_LINE


def _longest_line(data: bytes) -> int:
    """The bytes of the longest line of ``data``, its line feed left out (a last line without one too)."""
    ends = np.flatnonzero(np.frombuffer(data, np.uint8) == ord("\n"))
    starts = np.concatenate(([0], ends + 1))
    return int((np.append(ends, len(data)) - starts).max())


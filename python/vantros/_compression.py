"""Compressed files as pandas reads them: one row per compression, holding its suffixes, the modules that
open it (the first found taken) and what its file objects raise for damaged data, as fsspec's
``register_compression`` keeps them; the decompressed bytes of a path (with its progress) and of its start.
A compressed file is read as a file object, by one thread."""

from __future__ import annotations

import contextlib
import errno
import importlib
import io
import os
import sys
import zlib
from typing import IO, TYPE_CHECKING, Any, Callable, Dict, Iterator, NamedTuple, Optional, Tuple, Union, cast

if TYPE_CHECKING:
    from ._sources import PathLike


class Compression(NamedTuple):
    """A compression: its name (as ``compression`` gives it), the suffixes that name it, the modules whose
    ``open(raw, "rb")`` reads it (the first found taken), the names of the exception types of those modules
    raised for data the format does not allow, and the other exception types raised for it."""

    kind: str
    suffixes: Tuple[str, ...]
    modules: Tuple[str, ...]
    module_errors: Tuple[str, ...]
    errors: Tuple[type, ...]
    install: str = ""  # what installs a module, where the standard library may lack one
    magic: bytes = b""  # the bytes its data starts with


COMPRESSIONS: Tuple[Compression, ...] = (
    Compression("gzip", (".gz",), ("gzip",), ("BadGzipFile",), (zlib.error,), magic=b"\x1f\x8b"),
    Compression("bz2", (".bz2",), ("bz2",), (), (), magic=b"BZh"),
    Compression("xz", (".xz",), ("lzma",), ("LZMAError",), (), magic=b"\xfd7zXZ\x00"),
    Compression("zstd", (".zst",), ("compression.zstd", "zstandard"), ("ZstdError",), (),
                'pip install "tarvel[zstd]" (zstandard)', b"\x28\xb5\x2f\xfd"),
)
_BY_SUFFIX: Dict[str, Compression] = {suffix: row for row in COMPRESSIONS for suffix in row.suffixes}
_BY_KIND: Dict[str, Compression] = {row.kind: row for row in COMPRESSIONS}


def compression(path: "PathLike") -> Optional[str]:
    """The compression that the path's suffix names (``"gzip"``, ``"bz2"``, ``"xz"``,
    ``"zstd"``), or ``None``; the suffix's case does not matter."""
    suffix = os.path.splitext(os.fsdecode(os.fspath(path)))[1].lower()
    known = _BY_SUFFIX.get(suffix)
    return known.kind if known is not None else None


def compression_of_start(start: bytes) -> Optional[Compression]:
    """The compression whose data starts as ``start`` does, or ``None``."""
    return next((row for row in COMPRESSIONS if start.startswith(row.magic)), None)


def without_compression(name: str) -> str:
    """``name`` without a compression suffix: ``run1.plt.gz`` -> ``run1.plt``."""
    return os.path.splitext(name)[0] if compression(name) is not None else name


def decompressor(kind: str) -> Callable[[IO[bytes]], Any]:
    """What reads the decompressed bytes of an open compressed file."""
    row = _BY_KIND[kind]
    for module in row.modules:
        try:
            opener = importlib.import_module(module).open
        except ImportError:
            continue
        return lambda raw: opener(raw, "rb")
    raise ImportError(f"reading a {row.suffixes[0]} file needs a {kind} module: {row.install}")


# How often a compressed read reports its progress: after this many more compressed bytes.
PROGRESS_EVERY_BYTES = 1 << 20


class _Counted(io.RawIOBase):
    """A file read as it is, that reports the share of its bytes read so far to
    ``progress`` every PROGRESS_EVERY_BYTES (nothing for a file of no known size)."""

    def __init__(self, raw: IO[bytes], progress: Callable[[float], object]) -> None:
        super().__init__()
        self._raw = raw
        self._progress = progress
        self._size = os.fstat(raw.fileno()).st_size
        self._done = 0
        self._next = PROGRESS_EVERY_BYTES

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        n = self._raw.readinto(buffer)  # type: ignore[attr-defined]
        if n:
            self._done += n
            if self._done >= self._next and self._size > 0:
                self._next = self._done + PROGRESS_EVERY_BYTES
                self._progress(min(self._done / self._size, 1.0))
        return n  # type: ignore[no-any-return]


@contextlib.contextmanager
def open_compressed(path: Union[str, bytes], kind: str,
                    progress: Optional[Callable[[float], object]] = None) -> Iterator[IO[bytes]]:
    """The file at ``path`` opened for reading its decompressed bytes, closed afterwards.

    Parameters
    ----------
    path : str or bytes
        The compressed file.
    kind : str
        Its compression, as ``compression`` gives it.
    progress : callable, optional
        Called with the share (0 .. 1) of the compressed bytes read so far, every MB.

    Raises
    ------
    OSError
        When the file cannot be opened (``filename`` is the path).
    ImportError
        For ``"zstd"`` when no zstd module is installed.
    """
    opened = decompressor(kind)
    with open(path, "rb") as raw:
        source: IO[bytes] = raw if progress is None else cast(IO[bytes], _Counted(raw, progress))
        with opened(source) as stream:
            yield stream


# The decompressed bytes at the start of a compressed file that its header and the look at its first block
# are taken from (the readers need no more; a longer header is read with the whole file).
HEAD_BYTES = 1 << 20


def compressed_head(path: Union[str, bytes], kind: str) -> io.BytesIO:
    """The first HEAD_BYTES decompressed bytes of a compressed file, named by its path (a
    decompressing file object may not seek back, which a look at the start needs).

    Raises
    ------
    OSError, ImportError
        As ``open_compressed``, and for data that cannot be decompressed.
    """
    with open_compressed(path, kind) as stream, failures_named(os.fsdecode(path), kind):
        head = io.BytesIO(stream.read(HEAD_BYTES))
    setattr(head, "name", os.fsdecode(path))
    return head


def _decompression_failed(error: BaseException, kind: str) -> bool:
    """Whether ``error``, raised while a decompressing file object of ``kind`` was read, says that the
    compressed data is damaged or cut off (and not, say, a Ctrl-C)."""
    if isinstance(error, EOFError):
        return True  # the data ends too soon
    if isinstance(error, OSError) and error.errno is None and error.filename is None:
        return True  # bz2's "Invalid data stream", gzip's bad header (a failure of the system has an errno)
    row = _BY_KIND[kind]
    found = (getattr(sys.modules.get(module), name, None) for module in row.modules for name in row.module_errors)
    return isinstance(error, row.errors + tuple(e for e in found if isinstance(e, type)))


@contextlib.contextmanager
def failures_named(name: str, kind: str) -> Iterator[None]:
    """Around the reading of a compressed file: data that cannot be decompressed raises an
    ``OSError`` (EIO) that names the file."""
    try:
        yield
    except Exception as error:
        if _decompression_failed(error, kind):
            raise OSError(errno.EIO, f"cannot decompress the {kind} data ({type(error).__name__}: {error})",
                          name) from error
        raise

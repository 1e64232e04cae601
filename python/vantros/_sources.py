"""Sources as users pass them: one home for what every reader of ``vantros`` (``read``,
``read_many``, Dask, xarray, the command line) does with a path before it is read.

- ``~`` is expanded.
- A path ending in ``.gz``, ``.bz2``, ``.xz`` or ``.zst`` is decompressed as pandas does
  it: opened with the standard library's module (``zstandard`` for ``.zst``, or
  ``compression.zstd`` from Python 3.14) and read as a file object, by one thread.
- Many files: a glob pattern, one path, a folder (its plot files) or an iterable.
- A URL (``s3://bucket/sweep/*.plt``) is listed and read through fsspec (``_remote``).
"""

from __future__ import annotations

import bz2
import contextlib
import errno
import glob
import gzip
import importlib
import io
import lzma
import os
import sys
import zlib
from typing import IO, Any, Callable, Dict, Iterable, Iterator, List, Optional, Tuple, Union, cast

from ._remote import is_url, url_list

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# What a compressed file's suffix says, and the modules that open it, the first found taken.
COMPRESSIONS = {
    ".gz": ("gzip", ("gzip",)),
    ".bz2": ("bz2", ("bz2",)),
    ".xz": ("xz", ("lzma",)),
    ".zst": ("zstd", ("compression.zstd", "zstandard")),
}

# What a decompressing file object raises for data that its format does not allow, or that ends too soon.
_DECOMPRESSION_ERRORS: Tuple[type, ...] = (EOFError, zlib.error, lzma.LZMAError, gzip.BadGzipFile)

# The characters that make a string a glob pattern (as glob.has_magic tells).
_GLOB_CHARACTERS = "*?["


def expanded(path: PathLike) -> Union[str, bytes]:
    """The path as ``os.fspath`` gives it, with a leading ``~`` or ``~user`` expanded."""
    return os.path.expanduser(os.fspath(path))


def is_path(source: Any) -> bool:
    return isinstance(source, (str, bytes, os.PathLike))


def compression(path: PathLike) -> Optional[str]:
    """The compression that the path's suffix names (``"gzip"``, ``"bz2"``, ``"xz"``,
    ``"zstd"``), or ``None``; the suffix's case does not matter."""
    suffix = os.path.splitext(os.fsdecode(os.fspath(path)))[1].lower()
    known = COMPRESSIONS.get(suffix)
    return known[0] if known is not None else None


def without_compression(name: str) -> str:
    """``name`` without a compression suffix: ``run1.plt.gz`` -> ``run1.plt``."""
    return os.path.splitext(name)[0] if compression(name) is not None else name


def _decompressor(kind: str) -> Callable[[IO[bytes]], Any]:
    """What reads the decompressed bytes of an open compressed file."""
    if kind == "gzip":
        return lambda raw: gzip.GzipFile(fileobj=raw, mode="rb")
    if kind == "bz2":
        return lambda raw: bz2.BZ2File(raw, "rb")
    if kind == "xz":
        return lambda raw: lzma.LZMAFile(raw, "rb")
    for module in COMPRESSIONS[".zst"][1]:
        try:
            opener = importlib.import_module(module).open
        except ImportError:
            continue
        return lambda raw: opener(raw, "rb")
    raise ImportError('reading a .zst file needs a zstd module: pip install "tarvel[zstd]" (zstandard)')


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
    decompressor = _decompressor(kind)
    with open(path, "rb") as raw:
        source: IO[bytes] = raw if progress is None else cast(IO[bytes], _Counted(raw, progress))
        with decompressor(source) as stream:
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


def _decompression_failed(error: BaseException) -> bool:
    """Whether ``error``, raised while a decompressing file object was read, says that the
    compressed data is damaged or cut off (and not, say, a Ctrl-C)."""
    if isinstance(error, OSError) and error.errno is None and error.filename is None:
        return True  # bz2's "Invalid data stream" (a failure of the system has an errno)
    zstd_errors = tuple(getattr(sys.modules.get(module), "ZstdError", None) for module in COMPRESSIONS[".zst"][1])
    return isinstance(error, _DECOMPRESSION_ERRORS + tuple(e for e in zstd_errors if isinstance(e, type)))


@contextlib.contextmanager
def failures_named(name: str, kind: str) -> Iterator[None]:
    """Around the reading of a compressed file: data that cannot be decompressed raises an
    ``OSError`` (EIO) that names the file."""
    try:
        yield
    except Exception as error:
        if _decompression_failed(error):
            raise OSError(errno.EIO, f"cannot decompress the {kind} data ({type(error).__name__}: {error})",
                          name) from error
        raise


def _folder_files(folder: Union[str, bytes]) -> List[Union[str, bytes]]:
    """The plot files of a folder: its regular files (not those in folders under it, nor those
    whose names start with a dot, which a pattern's ``*`` does not match either) whose first
    bytes look like a plot file, compressed or not, sorted by name."""
    from ._header import looks_like_plot_file  # (it reads with vantros.read, which imports this module)

    found: List[Union[str, bytes]] = []
    for entry in os.scandir(folder):
        if not entry.is_file() or os.fsdecode(entry.name).startswith("."):
            continue
        kind = compression(entry.path)
        try:
            looks = looks_like_plot_file(entry.path if kind is None else compressed_head(entry.path, kind))
        except (OSError, ImportError):
            looks = False
        if looks:
            found.append(entry.path)
    return sorted(found)


def source_list(sources: Any, storage_options: Optional[Dict[str, Any]] = None) -> List[Any]:
    """The files that ``sources`` names, in order.

    Parameters
    ----------
    sources : str, bytes, os.PathLike, file object or iterable of them
        A glob pattern (``"sweep/run*.plt"``, ``**`` for any folders between; a string
        that names an existing file is taken as that file, not as a pattern), a path, a
        folder, a binary file object, or an iterable of paths and file objects, taken
        as they are. A URL (``"s3://bucket/sweep/*.plt"``) is a pattern, an object or a
        folder of the file system that fsspec gives for it, listed as URLs.
    storage_options : dict, optional
        For a URL: the options of its file system (``endpoint_url``, ``key``, ...).

    Returns
    -------
    list
        The paths (``~`` expanded) and file objects. A pattern's matches and a folder's
        plot files are sorted by name, as ``dask.dataframe.read_csv`` and
        ``xarray.open_mfdataset`` sort a pattern's matches; a folder's plot files are its
        regular files (but those whose names start with a dot) whose first bytes are a plot file's header and first block (as
        ``engine="vantros"`` recognises them), compressed or not; files in folders under
        it are not taken.

    Raises
    ------
    FileNotFoundError
        For a pattern that matches no file, and for a folder that holds no plot file.
    TypeError
        For an object that is neither a path, a file object nor an iterable.

    Examples
    --------
    >>> source_list("examples/plot_1*.txt")
    ['examples/plot_12.txt', 'examples/plot_15.txt']
    """
    if is_url(sources):
        return url_list(sources, storage_options)
    if is_path(sources):
        path = expanded(sources)
        if os.path.isdir(path):
            files = _folder_files(path)
            if not files:
                raise FileNotFoundError(errno.ENOENT, "the folder holds no plot file", os.fsdecode(path))
            return files
        if isinstance(path, str) and any(c in path for c in _GLOB_CHARACTERS) and not os.path.lexists(path):
            matches = [p for p in glob.glob(path, recursive=True) if not os.path.isdir(p)]
            if not matches:
                raise FileNotFoundError(errno.ENOENT, "no file matches the pattern", path)
            return sorted(matches)
        return [path]
    if hasattr(sources, "read") or hasattr(sources, "readinto"):
        return [sources]
    if not isinstance(sources, Iterable):
        raise TypeError("sources must be a glob pattern, a path, a folder, a binary file object or an iterable "
                        f"of paths and file objects, not {type(sources).__name__}")
    return [expanded(s) if is_path(s) and not is_url(s) else s for s in sources]


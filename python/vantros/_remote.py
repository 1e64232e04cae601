"""Plot files named by URL (``s3://bucket/run42.plt``, ``gcs://...``, any protocol that an
installed ``fsspec`` package serves), with ``storage_options`` passed to the file system
as pandas and Dask pass them.

- A string that starts with ``PROTOCOL://`` is a URL; nothing else is, so a local path
  never imports fsspec and keeps the native reader's own read.
- An object of more than REQUEST_BYTES is fetched by ranged requests, REQUESTS_AT_ONCE of
  them in flight side by side, each range handed to the reader as soon as those before it
  are: memory stays within IN_FLIGHT ranges for the whole process, whatever the objects'
  sizes and however many are read at once.
- A failure of the file system raises an ``OSError`` whose ``filename`` is the URL:
  ``FileNotFoundError`` for a missing object, ``PermissionError`` for a denied one,
  ``ConnectionError`` or ``TimeoutError`` for the network.
- ``file://`` URLs are read as the local path they name.
"""

from __future__ import annotations

import contextlib
import errno
import io
import os
import re
import threading
from collections import deque
from concurrent.futures import Future, ThreadPoolExecutor
from typing import IO, Any, Deque, Dict, Iterator, List, Optional, Tuple

from ._extras import require

# RFC 3986's scheme, then "://" (what pandas takes for a URL that fsspec opens).
_URL = re.compile(r"^[A-Za-z][A-Za-z0-9+.\-]*://")

# The bytes of one ranged request, how many are in flight at once for one object, and for all the objects
# that this process reads at once (see Ranges). Against a local S3 server, ranges of 32 MB four at a time
# read a 90 MB object a quarter faster than one stream (benchmarks/remote_read.py); smaller ranges cost more
# in requests than they gain, as object stores serve each request at a cost of its own.
REQUEST_BYTES = 32 << 20
REQUESTS_AT_ONCE = 4
IN_FLIGHT = 8
_PERMITS = threading.BoundedSemaphore(IN_FLIGHT)

# The errno an OSError of each kind is given when the file system's own error has none.
_ERRNOS: Tuple[Tuple[type, int], ...] = (
    (FileNotFoundError, errno.ENOENT), (PermissionError, errno.EACCES), (IsADirectoryError, errno.EISDIR),
    (NotADirectoryError, errno.ENOTDIR), (TimeoutError, errno.ETIMEDOUT),
    (ConnectionRefusedError, errno.ECONNREFUSED), (ConnectionResetError, errno.ECONNRESET),
    (ConnectionAbortedError, errno.ECONNABORTED),
)

# The libraries under fsspec's file systems whose own exceptions (not OSErrors) say that the network or
# the service failed.
_NETWORK_LIBRARIES = ("botocore", "aiobotocore", "aiohttp", "urllib3", "requests", "http", "ssl", "socket",
                      "asyncio", "google", "azure", "adlfs", "gcsfs", "s3fs", "fsspec")


def is_url(source: Any) -> bool:
    """Whether ``source`` is a string that starts with ``PROTOCOL://``."""
    return isinstance(source, str) and _URL.match(source) is not None


def named(error: BaseException, url: str) -> BaseException:
    """The OSError that the file system's ``error`` stands for, with the URL as its ``filename`` (an error
    that is not the file system's, a ``ValueError`` for a bad option say, is returned as it is)."""
    if isinstance(error, OSError):
        number = error.errno if isinstance(error.errno, int) else next(
            (n for kind, n in _ERRNOS if isinstance(error, kind)), errno.EIO)
        words = error.strerror if isinstance(error.strerror, str) and error.strerror else str(error)
        if not words or words in (url, url.split("://", 1)[-1]):  # (s3fs gives the path as the words)
            words = os.strerror(number)
        return OSError(number, words, url)
    root = type(error).__module__.split(".")[0]
    if not isinstance(error, Exception) or root not in _NETWORK_LIBRARIES:
        return error
    words = f"{type(error).__name__}: {error}"
    kind = type(error).__name__
    if "Credential" in kind:
        return PermissionError(errno.EACCES, words, url)
    if "Timeout" in kind:
        return TimeoutError(errno.ETIMEDOUT, words, url)
    return ConnectionError(errno.EIO, words, url)


@contextlib.contextmanager
def failures_named(url: str) -> Iterator[None]:
    """Around calls of the file system: its failures raised as ``named`` gives them."""
    try:
        yield
    except Exception as error:
        replacement = named(error, url)
        if replacement is error:
            raise
        raise replacement from error


def file_system(url: str, storage_options: Optional[Dict[str, Any]]) -> Tuple[Any, str]:
    """The fsspec file system that serves ``url``, made with ``storage_options``, and the path in it.

    Raises
    ------
    ImportError
        Without fsspec, or without the package of the URL's protocol (fsspec names it).
    """
    require(["fsspec"], "remote", "reading a URL")
    from fsspec.core import url_to_fs

    if storage_options is not None and not isinstance(storage_options, dict):
        raise TypeError(f"storage_options must be a dict, not {type(storage_options).__name__}")
    with failures_named(url):
        fs, path = url_to_fs(url, **(storage_options or {}))
    return fs, path


def is_local(fs: Any) -> bool:
    from fsspec.implementations.local import LocalFileSystem

    return isinstance(fs, LocalFileSystem)


def _glob_characters(path: str) -> bool:
    return any(c in path for c in "*?[")


def url_list(url: str, storage_options: Optional[Dict[str, Any]]) -> List[str]:
    """The objects that ``url`` names, as URLs: a pattern's matches (sorted, folders left out), a folder's
    plot files (as ``folder_files`` picks them), or the URL itself.

    Raises
    ------
    FileNotFoundError
        For a pattern that matches nothing and a folder that holds no plot file (``filename`` the URL).
    """
    fs, path = file_system(url, storage_options)
    with failures_named(url):
        if _glob_characters(path):
            found = fs.glob(path, detail=True)
            matches = sorted(fs.unstrip_protocol(p) for p, info in found.items() if info.get("type") != "directory")
            if not matches:
                raise FileNotFoundError(errno.ENOENT, "no file matches the pattern", url)
            return matches
        if not fs.isdir(path):
            return [url]
        entries = fs.ls(path, detail=True)
    names = sorted(fs.unstrip_protocol(e["name"]) for e in entries
                   if e.get("type") == "file" and not e["name"].rstrip("/").rsplit("/", 1)[-1].startswith("."))
    files = folder_files(names, storage_options)
    if not files:
        raise FileNotFoundError(errno.ENOENT, "the folder holds no plot file", url)
    return files


def object_size(fs: Any, path: str, url: str) -> Optional[int]:
    """The object's size in bytes, or None when its file system does not tell it (an HTTP server that sends
    no length); a folder raises IsADirectoryError."""
    with failures_named(url):
        info = fs.info(path)
    if info.get("type") == "directory":
        raise IsADirectoryError(errno.EISDIR, "a folder, not a file", url)
    size = info.get("size")
    return size if isinstance(size, int) and size >= 0 else None


# The compressed bytes asked for at a time while the start of a compressed object is decompressed.
HEAD_REQUEST_BYTES = 1 << 18


def head(url: str, storage_options: Optional[Dict[str, Any]], n: int) -> io.BytesIO:
    """The first ``n`` bytes of the object (fewer when it is shorter), decompressed when its suffix names a
    compression, named by the URL.

    Raises
    ------
    OSError, ImportError
        As ``vantros.read`` for the URL.
    """
    from ._sources import _decompressor, compression
    from ._sources import failures_named as decompression_failures_named

    fs, path = file_system(url, storage_options)
    size = object_size(fs, path, url)
    kind = compression(url)
    if kind is None and size is not None:
        with failures_named(url):
            data = fs.cat_file(path, start=0, end=min(n, size)) if size else b""
    else:
        with _stream(fs, path, url, size, HEAD_REQUEST_BYTES, 1) as raw:
            if kind is None:
                with failures_named(url):
                    data = raw.read(n)
            else:
                with _decompressor(kind)(raw) as stream, decompression_failures_named(url, kind):
                    data = stream.read(n)
    found = io.BytesIO(data)
    setattr(found, "name", url)
    return found


def folder_files(urls: List[str], storage_options: Optional[Dict[str, Any]]) -> List[str]:
    """Those of the objects ``urls`` whose first bytes look like a plot file (compressed or not), their
    starts fetched side by side."""
    from ._header import LOOK, looks_like_plot_file

    def looks(url: str) -> bool:
        try:
            return looks_like_plot_file(head(url, storage_options, LOOK + 1))
        except (OSError, ImportError):
            return False

    if not urls:
        return []
    with ThreadPoolExecutor(max_workers=min(len(urls), REQUESTS_AT_ONCE * 2)) as pool:
        chosen = list(pool.map(looks, urls))
    return [url for url, keep in zip(urls, chosen) if keep]


class Ranges(io.RawIOBase):
    """An object of known size read front to back, fetched by ranged requests of REQUEST_BYTES of which
    up to REQUESTS_AT_ONCE are in flight while the reader takes the bytes of the first (an object of one
    range is fetched by the reader's thread). A range that comes back shorter or longer than asked for (the
    object changed meanwhile) raises an OSError.

    Every range fetched by the pool holds one of the process's IN_FLIGHT permits from its request until the
    reader has taken its last byte, so that the bytes fetched and not yet read stay within IN_FLIGHT ranges
    whatever the objects read side by side (read_many's pool, Dask's threads). A reader waits for a permit
    only when it holds none; those that hold one have bytes to take, so each wait ends."""

    def __init__(self, fs: Any, path: str, url: str, size: int, *, request_bytes: int = 0,
                 at_once: int = 0) -> None:
        super().__init__()
        self.name = url
        self._fs = fs
        self._path = path
        self._size = size
        self._request = request_bytes or REQUEST_BYTES
        self._at_once = at_once or REQUESTS_AT_ONCE
        self._next = 0  # the start of the next range to ask for
        self._pending: Deque[Tuple[Future[bytes], bool]] = deque()  # and whether it holds a permit
        self._chunk = memoryview(b"")
        self._chunk_permit = False
        self._offset = 0
        self._pool: Optional[ThreadPoolExecutor] = None
        self._lock = threading.Lock()
        self.requests = 0

    def readable(self) -> bool:
        return True

    def _fetch(self, start: int, end: int) -> bytes:
        with failures_named(self.name):
            data = self._fs.cat_file(self._path, start=start, end=end)
        if len(data) != end - start:
            raise OSError(errno.EIO, f"the object changed while it was read: bytes {start}..{end} came back as "
                                     f"{len(data)} bytes", self.name)
        return bytes(data)

    def _ask(self) -> None:
        """Keeps up to REQUESTS_AT_ONCE requests in flight, as far as the permits go."""
        while len(self._pending) < self._at_once and self._next < self._size:
            start, end = self._next, min(self._next + self._request, self._size)
            if start == 0 and end == self._size:
                self._next = end
                self.requests += 1
                done: Future[bytes] = Future()
                done.set_result(self._fetch(start, end))
                self._pending.append((done, False))
                return
            if not _PERMITS.acquire(blocking=not self._pending):
                return
            self._next = end
            self.requests += 1
            if self._pool is None:
                self._pool = ThreadPoolExecutor(max_workers=self._at_once, thread_name_prefix="vantros-range")
            try:
                self._pending.append((self._pool.submit(self._fetch, start, end), True))
            except BaseException:
                _PERMITS.release()
                raise

    def _drop_chunk(self) -> None:
        self._chunk = memoryview(b"")
        self._offset = 0
        if self._chunk_permit:
            self._chunk_permit = False
            _PERMITS.release()

    def readinto(self, buffer: Any) -> int:
        with memoryview(buffer) as view, self._lock:
            if self._offset == len(self._chunk):
                self._drop_chunk()
                self._ask()
                if not self._pending:
                    return 0
                future, self._chunk_permit = self._pending.popleft()
                try:
                    self._chunk = memoryview(future.result())
                except BaseException:
                    self._drop_chunk()
                    raise
                self._ask()
            n = min(len(view), len(self._chunk) - self._offset)
            view[:n] = self._chunk[self._offset:self._offset + n]
            self._offset += n
            return n

    def close(self) -> None:
        with self._lock:
            for future, permit in self._pending:
                future.cancel()
                if permit:
                    _PERMITS.release()
            self._pending.clear()
            self._drop_chunk()
            if self._pool is not None:
                self._pool.shutdown(wait=False)
                self._pool = None
        super().close()


def _stream(fs: Any, path: str, url: str, size: Optional[int], request_bytes: int = 0, at_once: int = 0) -> Any:
    """The object as a ``Ranges`` stream, or as its file system's own file object when its size is not known."""
    if size is None:
        with failures_named(url):
            return fs.open(path, "rb")
    return Ranges(fs, path, url, size, request_bytes=request_bytes, at_once=at_once)


@contextlib.contextmanager
def opened(url: str, storage_options: Optional[Dict[str, Any]],
           stats: Optional[Dict[str, Any]] = None) -> Iterator[Tuple[Optional[bytes], IO[bytes], int]]:
    """``(local, stream, size)``: for a ``file://`` URL the local path (and no stream), else the object as a
    ``Ranges`` stream and its size (0 when not known: then the file system's own file object); ``stats`` is
    given the ranged ``"requests"`` made."""
    fs, path = file_system(url, storage_options)
    if is_local(fs):
        try:
            yield os.fsencode(path), io.BytesIO(), 0
        finally:
            if stats is not None:
                stats["requests"] = 0
        return
    size = object_size(fs, path, url)
    stream = _stream(fs, path, url, size)
    try:
        yield None, stream, size or 0
    finally:
        stream.close()
        if stats is not None:
            stats["requests"] = getattr(stream, "requests", 0)

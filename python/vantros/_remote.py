"""Plot files named by URL (``s3://bucket/run42.plt``, ``gcs://...``, any protocol that an
installed ``fsspec`` package serves), with ``storage_options`` passed to the file system
as pandas and Dask pass them.

- A string that starts with ``PROTOCOL://`` is a URL; nothing else is, so a local path
  never imports fsspec and keeps the native reader's own read.
- An object of more than REQUEST_BYTES is read through its file system's own file (which
  pins the version it opens: s3fs sends its ETag with every request, HTTP requests carry
  ``If-Match``), by ranged requests of which REQUESTS_AT_ONCE are fetched ahead side by
  side, each range handed to the reader as soon as those before it are: the ranges
  fetched ahead stay within IN_FLIGHT for the whole process, whatever the objects' sizes
  and however many are read at once, and no read ever waits for another's.
- An object that changed while it was read (a later range of another version, or of
  another length) raises ``FileChangedError`` (``change`` ``"changed"``, ``path`` the
  URL): never the bytes of two versions.
- A server that serves no ranges (it answers a ranged request with the whole object) is
  read as one stream; so are objects whose size is not known and the files of file
  systems that hand out a copy of one version (``memory://``).
- A failure of the file system raises an ``OSError`` whose ``filename`` is the URL:
  ``FileNotFoundError`` for a missing object, ``PermissionError`` for a denied one,
  ``ConnectionError`` or ``TimeoutError`` for the network; options or a URL that the file
  system cannot work with raise ``StorageOptionsError`` (a ``ValueError``).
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
from typing import IO, Any, Callable, Deque, Dict, Iterator, List, Optional, Tuple, cast

from ._compression import compression, decompressor
from ._compression import failures_named as decompression_failures_named
from ._errors import FileChangedError
from ._extras import require
from ._header import LOOK, looks_like_plot_file

# RFC 3986's scheme, then "://" (what pandas takes for a URL that fsspec opens).
_URL = re.compile(r"^[A-Za-z][A-Za-z0-9+.\-]*://")

# The bytes of one ranged request, how many are fetched ahead at once for one object, and for all the
# objects that this process reads at once (see Ranges). Against a local S3 server, ranges of 32 MB four at a
# time read a 90 MB object a quarter faster than one stream (benchmarks/remote_read.py); smaller ranges cost
# more in requests than they gain, as object stores serve each request at a cost of its own.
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


class StorageOptionsError(ValueError):
    """The file system cannot work with the URL or the storage options as given: an option of the wrong
    type (``{"client_kwargs": 5}``), one that it does not know, a bucket name that S3 does not allow."""


def _precondition_failed(error: BaseException) -> bool:
    """Whether ``error`` says that the object is no longer the version that the read asks for: s3fs's
    FileExpired (S3 answered an ETag's If-Match with 412), or an HTTP server's 412."""
    return type(error).__name__ == "FileExpired" or getattr(error, "status", None) == 412


def named(error: BaseException, url: str) -> BaseException:
    """The OSError that the file system's ``error`` stands for, with the URL as its ``filename``; a version
    that changed as the ``changed`` FileChangedError; options or a URL that the file system cannot work with
    as a StorageOptionsError (a ``PlotFileError``, a ``FileChangedError`` and other errors that are not the
    file system's are returned as they are)."""
    if _precondition_failed(error):
        return changed(url)
    if isinstance(error, (TypeError, AttributeError)) or (
            isinstance(error, ValueError) and type(error).__module__ == "builtins") or (
            "ValidationError" in type(error).__name__):
        words = " ".join(f"{type(error).__name__}: {error}".split())
        return StorageOptionsError(f"{url}: the file system cannot work with the URL or the storage options "
                                   f"as given ({words})")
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


def object_info(fs: Any, path: str, url: str) -> Dict[str, Any]:
    """What the file system tells of the object (``size``, and its version where it has one: ``ETag``,
    ``VersionId``, ``Last-Modified``); a folder raises IsADirectoryError."""
    with failures_named(url):
        info = fs.info(path)
    if info.get("type") == "directory":
        raise IsADirectoryError(errno.EISDIR, "a folder, not a file", url)
    return cast(Dict[str, Any], info)


def size_of(info: Dict[str, Any]) -> Optional[int]:
    """The object's size in bytes, or None when its file system does not tell it (an HTTP server that sends
    no length)."""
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
    fs, path = file_system(url, storage_options)
    info = object_info(fs, path, url)
    size = size_of(info)
    kind = compression(url)
    if kind is None and size is not None:
        with failures_named(url):
            data = fs.cat_file(path, start=0, end=min(n, size)) if size else b""
    else:
        with _stream(fs, path, url, info, HEAD_REQUEST_BYTES, 1) as raw:
            if kind is None:
                with failures_named(url):
                    data = raw.read(n)
            else:
                with decompressor(kind)(raw) as stream, decompression_failures_named(url, kind):
                    data = stream.read(n)
    found = io.BytesIO(data)
    setattr(found, "name", url)
    return found


def folder_files(urls: List[str], storage_options: Optional[Dict[str, Any]]) -> List[str]:
    """Those of the objects ``urls`` whose first bytes look like a plot file (compressed or not), their
    starts fetched side by side."""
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


CHANGED = "the object changed while it was read"


def changed(url: str, detail: str = "") -> FileChangedError:
    """The error of an object that changed while it was read (``detail``: how that showed)."""
    return FileChangedError(url, "changed", f"{CHANGED}: {detail}" if detail else CHANGED)


class Ranges(io.RawIOBase):
    """An object of known size read front to back by ranges of ``request_bytes`` that ``fetch(start, end)``
    gets: up to ``at_once`` of them fetched ahead side by side while the reader takes the bytes of the one
    before (an object of one range is fetched by the reader's thread). ``fetch`` is its file system's own
    ranged read of one version of the object (s3fs's file sends the ETag it opened with in every request);
    a range that comes back shorter or longer than asked for raises the FileChangedError of ``changed``.

    A range fetched ahead holds one of the process's IN_FLIGHT permits from its request until the reader
    takes it, so that the bytes fetched ahead stay within IN_FLIGHT ranges whatever the objects read side
    by side (read_many's pool, Dask's threads); beside them, each reader holds the one range it takes bytes
    from. No reader ever waits for a permit: with none free, the next range is fetched by the reader's own
    thread, so no cycle of readers waiting for each other's permits can form."""

    def __init__(self, fetch: Callable[[int, int], bytes], url: str, size: int, *, request_bytes: int = 0,
                 at_once: int = 0, opened: Any = None) -> None:
        super().__init__()
        self.name = url
        self._fetcher = fetch
        self._opened = opened  # the file object that fetch reads through, closed with the stream
        self._size = size
        self._request = request_bytes or REQUEST_BYTES
        self._at_once = at_once or REQUESTS_AT_ONCE
        self._next = 0  # the start of the next range to ask for
        self._pending: Deque[Future[bytes]] = deque()  # each holds a permit until taken
        self._chunk = memoryview(b"")
        self._offset = 0
        self._pool: Optional[ThreadPoolExecutor] = None
        self._lock = threading.Lock()
        self.requests = 0

    def readable(self) -> bool:
        return True

    def _fetch(self, start: int, end: int) -> bytes:
        with failures_named(self.name):
            data = self._fetcher(start, end)
        if len(data) != end - start:
            raise changed(self.name, f"bytes {start}..{end} came back as {len(data)} bytes")
        return bytes(data)

    def _range(self) -> Tuple[int, int]:
        start, end = self._next, min(self._next + self._request, self._size)
        self._next = end
        self.requests += 1
        return start, end

    def _ask(self) -> None:
        """Keeps up to ``at_once`` ranges fetched ahead, as far as the free permits go; never waits."""
        while (len(self._pending) < self._at_once and self._next < self._size and self._request < self._size
               and _PERMITS.acquire(blocking=False)):
            try:
                if self._pool is None:
                    self._pool = ThreadPoolExecutor(max_workers=self._at_once, thread_name_prefix="vantros-range")
                self._pending.append(self._pool.submit(self._fetch, *self._range()))
            except BaseException:
                _PERMITS.release()
                raise

    def _take(self) -> bytes:
        """The next range: the first fetched ahead (its permit given back), or fetched here."""
        if not self._pending:
            return self._fetch(*self._range())
        future = self._pending.popleft()
        try:
            return future.result()
        finally:
            _PERMITS.release()

    def readinto(self, buffer: Any) -> int:
        with memoryview(buffer) as view, self._lock:
            if self.closed:
                raise ValueError("I/O operation on closed file")
            if self._offset == len(self._chunk):
                self._chunk, self._offset = memoryview(b""), 0
                self._ask()
                if not self._pending and self._next >= self._size:
                    return 0
                self._chunk = memoryview(self._take())
                self._ask()
            n = min(len(view), len(self._chunk) - self._offset)
            view[:n] = self._chunk[self._offset:self._offset + n]
            self._offset += n
            return n

    def close(self) -> None:
        with self._lock:
            for future in self._pending:
                future.cancel()
                _PERMITS.release()
            self._pending.clear()
            self._chunk, self._offset = memoryview(b""), 0
            if self._pool is not None:
                self._pool.shutdown(wait=False)
                self._pool = None
            if self._opened is not None:
                opened, self._opened = self._opened, None
                with contextlib.suppress(Exception):
                    opened.close()
        super().close()


class Whole(io.RawIOBase):
    """An object read as one stream by its file system's own file object (a server that serves no ranges, a
    file system whose files are copies of one version, such as ``memory://``), its failures named by the URL;
    one that ends before or after ``size`` bytes (when known) raises the FileChangedError of ``changed``."""

    def __init__(self, file: Any, url: str, size: Optional[int]) -> None:
        super().__init__()
        self.name = url
        self._file = file
        self._size = size
        self._seen = 0
        self.requests = 0

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        with memoryview(buffer) as view, failures_named(self.name):
            if self._size is not None:
                view = view[:max(self._size - self._seen + 1, 1)]  # (one byte more tells a longer object)
            n = self._file.readinto(view) if hasattr(self._file, "readinto") else _read_into(self._file, view)
        self._seen += n
        if self._size is not None and self._seen > self._size:
            raise changed(self.name, f"it is longer than its {self._size} bytes")
        if self._size is not None and n == 0 and self._seen < self._size:
            raise changed(self.name, f"it ended after {self._seen} of its {self._size} bytes")
        return n

    def close(self) -> None:
        with contextlib.suppress(Exception):
            self._file.close()
        super().close()


def _read_into(file: Any, view: memoryview) -> int:
    data = file.read(len(view))
    view[:len(data)] = data
    return len(data)


def _protocols(fs: Any) -> Tuple[str, ...]:
    return tuple(fs.protocol) if isinstance(fs.protocol, (tuple, list)) else (fs.protocol,)


def _pinned(fs: Any, info: Dict[str, Any], size: int) -> Dict[str, Any]:
    """What ``fs.open`` is given so that every request of the file asks for the version that ``info``
    describes: for HTTP, the precondition on its ETag (``If-Match``) or else on its date
    (``If-Unmodified-Since``), which a server that honours it answers with 412 once the object changed; a
    weak ETag (``W/"..."``), which If-Match never matches, is passed over. (s3fs's files send the ETag of
    the version they open with themselves.)"""
    if not {"http", "https"} & set(_protocols(fs)):
        return {}
    headers = dict(getattr(fs, "kwargs", {}).get("headers") or {})  # (the options' own, which these replace)
    etag = info.get("ETag")
    if isinstance(etag, str) and etag and not etag.startswith("W/"):
        headers["If-Match"] = etag
    elif info.get("Last-Modified"):
        headers["If-Unmodified-Since"] = info["Last-Modified"]
    return {"headers": headers, "size": size}


def _serves_ranges(fs: Any, fetch: Callable[[int, int], bytes], size: int, url: str) -> bool:
    """Whether the object's server answers a ranged request with the range. fsspec's HTTP file raises
    ValueError for a range past the start that comes back as the whole object, before its body is read:
    asked for the last byte, a server that ignores ranges sends nothing more. Other file systems serve
    ranges."""
    if not {"http", "https"} & set(_protocols(fs)):
        return True
    with failures_named(url):
        try:
            fetch(size - 1, size)
        except ValueError:
            return False
    return True


def _stream(fs: Any, path: str, url: str, info: Dict[str, Any], request_bytes: int = 0, at_once: int = 0) -> Any:
    """The object as a ``Ranges`` stream over its file system's own ranged reads, or as a ``Whole`` one: when
    its size is not known, when its file system's file reads no ranges (a copy of one version), and when its
    server serves no ranges."""
    size = size_of(info)
    request_bytes = request_bytes or REQUEST_BYTES
    if size is None:
        with failures_named(url):
            return Whole(fs.open(path, "rb"), url, None)
    if size <= request_bytes:  # one request: one version
        return Ranges(lambda start, end: fs.cat_file(path, start=start, end=end), url, size,
                      request_bytes=request_bytes, at_once=at_once)
    pinned = _pinned(fs, info, size)
    with failures_named(url):
        file = fs.open(path, "rb", block_size=request_bytes, cache_type="none", **pinned)
    try:
        fetch = getattr(getattr(file, "cache", None), "fetcher", None)
        if fetch is None or not isinstance(getattr(file, "size", None), int):
            return Whole(file, url, size)
        if not _serves_ranges(fs, fetch, file.size, url):
            file.close()
            with failures_named(url):
                return Whole(fs.open(path, "rb", block_size=0, **pinned), url, size)
        return Ranges(fetch, url, file.size, request_bytes=request_bytes, at_once=at_once, opened=file)
    except BaseException:
        file.close()
        raise


@contextlib.contextmanager
def opened(url: str, storage_options: Optional[Dict[str, Any]],
           stats: Optional[Dict[str, Any]] = None) -> Iterator[Tuple[Optional[bytes], IO[bytes], int]]:
    """``(local, stream, size)``: for a ``file://`` URL the local path (and no stream), else the object as
    ``_stream`` gives it and its size (0 when not known); ``stats`` is given the ranged ``"requests"`` made.
    An object that changed while it was read is dropped from the file system's listings, so that the next
    read asks for it anew."""
    fs, path = file_system(url, storage_options)
    if is_local(fs):
        try:
            yield os.fsencode(path), io.BytesIO(), 0
        finally:
            if stats is not None:
                stats["requests"] = 0
        return
    info = object_info(fs, path, url)
    stream = _stream(fs, path, url, info)
    try:
        yield None, stream, size_of(info) or 0
    except FileChangedError:
        fs.invalidate_cache(path)
        raise
    finally:
        stream.close()
        if stats is not None:
            stats["requests"] = getattr(stream, "requests", 0)

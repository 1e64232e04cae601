"""vantros.read and vantros.read_many."""

import io
import operator
import os
import stat
import threading
import warnings
from typing import IO, Any, Callable, Dict, Iterable, List, NamedTuple, Optional, Protocol, Sequence, Union, cast

import numpy as np

from . import _reader
from ._errors import IncompleteFileWarning, plot_file_error, reason_of
from ._plot import Plot
from . import _remote
from ._compression import compression, compression_of_start, decompressor, failures_named, open_compressed
from ._remote import is_url
from ._sources import PathLike as PathLike  # (the type that the modules reading paths share)
from ._sources import expanded, source_list


class ReadableBinary(Protocol):
    def read(self, size: int = ..., /) -> bytes: ...


Source = Union[PathLike, IO[bytes], ReadableBinary]
Column = Union[str, int]


def _width(n_digits: Optional[int]) -> Optional[int]:
    if n_digits is None:
        return None
    if isinstance(n_digits, bool):
        raise TypeError("n_digits must be an integer or None, not bool")
    n = operator.index(n_digits)
    if n < 0 or n >= 2 ** 64:
        raise ValueError(f"n_digits must be in 0 .. 2**64 - 1, not {n}")
    return n


def _block_filter(blocks: Optional[slice]):  # type: ignore[no-untyped-def]
    """(start, stop, step) for the reader (stop -1: no end), and a slice left for
    afterwards when the blocks to keep cannot be known while reading."""
    if blocks is None:
        return 0, -1, 1, None
    if not isinstance(blocks, slice):
        hint = (f": for the first {blocks} blocks pass blocks=slice(0, {blocks})"
                if isinstance(blocks, int) and not isinstance(blocks, bool) and blocks > 0 else "")
        raise TypeError(f"blocks must be a slice, not {type(blocks).__name__}{hint}")
    start, stop, step = (None if v is None else operator.index(v) for v in (blocks.start, blocks.stop, blocks.step))
    if step == 0:
        raise ValueError("slice step cannot be zero")
    if (step is None or step > 0) and (start is None or start >= 0) and (stop is None or stop >= 0):
        # The reader takes 64-bit bounds. No file holds 2**63 blocks, so a larger
        # stop is no end, and a start or step of 2**64 - 1 keeps what a larger one does.
        last = 2 ** 64 - 1
        return (min(start or 0, last), -1 if stop is None or stop >= 2 ** 63 else stop, min(step or 1, last),
                None)
    return 0, -1, 1, slice(start, stop, step)


# How a file's contents already in memory are read.
_IN_MEMORY = "to read a file's contents from memory, wrap them in io.BytesIO"


def _position(source: Any) -> Optional[int]:
    """Where a seekable file object stands, else None."""
    try:
        return int(source.tell()) if hasattr(source, "seekable") and source.seekable() else None
    except (OSError, ValueError):
        return None


def _start_of(source: Any, position: Optional[int]) -> bytes:
    """The first bytes that a read of `source` (a path, or a file object that stood at `position`)
    met, where they can be read again; else b""."""
    try:
        if isinstance(source, bytes):
            with open(source, "rb") as opened:
                return opened.read(8)
        if position is not None and hasattr(source, "seek"):
            source.seek(position)
            return bytes(source.read(8))
    except (OSError, ValueError):
        pass
    return b""


def _size_hint(source: Any) -> int:
    """The bytes left in an io.BytesIO or in a file object that reads a regular file
    as it is (not a decompressing one), else 0: it lets the result be sized once."""
    if isinstance(source, io.BytesIO):
        return max(source.getbuffer().nbytes - source.tell(), 0)
    if not isinstance(source, (io.FileIO, io.BufferedReader, io.BufferedRandom)):
        return 0
    try:
        status = os.fstat(source.fileno())
        return max(status.st_size - source.tell(), 0) if stat.S_ISREG(status.st_mode) else 0
    except (OSError, ValueError):
        return 0


def cpus() -> int:
    """The CPUs this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _threads(threads: Optional[int]) -> int:
    if threads is None:
        return cpus()
    if isinstance(threads, bool):
        raise TypeError("threads must be an integer or None, not bool")
    n = operator.index(threads)
    if n < 1:
        raise ValueError(f"threads must be at least 1, not {n}")
    return min(n, 2 ** 32 - 1)


def _columns(columns: Optional[Iterable[Column]]) -> Optional[List[Column]]:
    if columns is None:
        return None
    if isinstance(columns, (str, bytes, bytearray, int)):
        raise TypeError("columns must be a sequence of names and indices (e.g. ['PRES-01'] or [3]), "
                        f"not {type(columns).__name__}")
    chosen: List[Column] = []
    for c in columns:
        if isinstance(c, str):
            chosen.append(c)
        elif isinstance(c, bool):
            raise TypeError("a column is a name or an index, not bool")
        else:
            chosen.append(operator.index(c))
    return chosen or [0]


def read(source: Source, n_digits: Optional[int] = None, *, columns: Optional[Sequence[Column]] = None,
         blocks: Optional[slice] = None, partial: bool = False, threads: Optional[int] = None,
         storage_options: Optional[Dict[str, Any]] = None) -> Plot:
    """Reads a VANTROS plot file.

    Parameters
    ----------
    source : str, bytes, os.PathLike or binary file object
        A path (``~`` expanded), a URL (``"s3://bucket/run42.plt"``: any protocol
        that fsspec serves, with the ``remote`` extra), or a binary file object with
        ``readinto`` or ``read`` (``open(path, "rb")``, ``io.BytesIO``). A path or URL
        ending in ``.gz``, ``.bz2``, ``.xz`` or ``.zst`` is decompressed as pandas
        does it (``.zst`` with the ``zstd`` extra, or on Python 3.14 and later), and
        read by one thread. An object in storage is fetched by several ranged
        requests side by side as it is read.
    n_digits : int, optional
        The field width (12 or 15 as VANTROS writes them); ``None`` infers it from the
        first data line, whose length must be the width times the fields it holds
        (ten, or the count when below ten).
    columns : sequence of str or int, optional
        Names or indices (as in ``names``) of the parameters to keep; the time is
        always kept, the parameters stay in file order. The fields of the others are
        checked to lie in their line but not read as numbers.
    blocks : slice, optional
        The blocks to keep (``slice(-100, None)``, ``slice(None, None, 10)``); every
        block is still read and checked.
    partial : bool, default False
        A file that ends inside a block gives its complete blocks, with
        ``complete == False`` and an ``IncompleteFileWarning``.
    threads : int, optional
        How many threads read a path's file (``None``: the CPUs this process may use,
        ``1``: the calling thread alone). The threads beside the calling one come from
        the process's one pool of reader threads, shared by every read in it: reads
        from many threads at once never run more threads than CPUs, and a read whose
        pool is busy goes on with those it gets, at least its own. A regular file of
        4 MB or more is split into stretches of whole blocks that are read side by
        side; smaller files, other files (FIFOs, devices), compressed files and file
        objects are read by one thread. The outcome never depends on it: the same
        values, and a malformed file fails at the same line as with ``threads=1``.
    storage_options : dict, optional
        For a URL, the options of its fsspec file system, as pandas and Dask take
        them (for S3: ``endpoint_url``, ``key``, ``secret``, ``anon``, ...).

    Returns
    -------
    Plot
        The names, the float32 values (``Plot.values``: one row per block, one column
        per parameter, the time in column 0) and the field width.

    Raises
    ------
    PlotFileError
        (a ``ValueError``) For a malformed file: its ``path``, ``line`` and ``reason``.
    OSError
        When the file cannot be opened or read (``FileNotFoundError``,
        ``IsADirectoryError``, ``PermissionError`` for an object that the storage
        denies, ``ConnectionError`` or ``TimeoutError`` for the network, ...), or
        its compressed data cannot be decompressed; ``filename`` is the path or URL
        given.
    ValueError
        For ``storage_options`` with a source that is not a URL.
    KeyError, IndexError
        For an unknown column.
    ImportError
        For a ``.zst`` path without a zstd module, and for a URL without fsspec or
        the package of its protocol (``s3fs`` for ``s3://``).

    Examples
    --------
    >>> plot = vantros.read("examples/plot_12.txt")
    >>> plot.n_digits
    12
    >>> vantros.read("examples/sweep/run4.plt", columns=["PRES-01"], partial=True)
    <vantros.Plot 'examples/sweep/run4.plt': 40 blocks x 2 parameters (TIME, PRES-01), ..., incomplete>
    >>> vantros.read("s3://bucket/run42.plt", storage_options={"anon": True})  # doctest: +SKIP
    """
    request = ReadRequest(n_digits, columns=columns, blocks=blocks, partial=partial, threads=threads,
                          storage_options=storage_options)
    return read_source(source, request, stacklevel=3)


class ReadRequest(NamedTuple):
    """What a read of one source asks: ``read``'s options (``threads`` 1 by default: the calling thread alone),
    and those of the package's own callers and tests: `cancel`: None or a _reader.Cancellation that ends the
    read when set; `range_bytes`: 0, or
    the bytes of the file whose lines a thread counts at a time, which also splits a small file (for tests);
    `stats`: a dict that a path's read fills, whatever its outcome, with how it was done: "stretches" (how
    many the file was split into, 0 when it was not), "passes" (how often the split read went over the
    bytes: 1 in one pass, 2 with the lines counted first, 3 when a pass found the blocks elsewhere than
    planned and the lines were then counted) and "fallback" (None when the split read gave the outcome, else
    why the read by one thread gave it: "one_thread", "small_file", "file_changed", ...); `between_passes`:
    a callable run once the stretches of a split read are planned and before they are read (for tests that
    change the file there; twice when the lines are counted after a first pass); `progress`: None, or a
    callable given the share (0 .. 1) of a path's bytes read so far, now and then while the read is under
    way: every MB of a compressed file, every few MB of a plain one (a split read counts each of its
    passes), in the thread that called the read. A URL's read puts the ranged requests it made into `stats` as
    "requests" (0 for a file:// URL, which is read as its local path)."""

    n_digits: Optional[int] = None
    columns: Optional[Sequence[Column]] = None
    blocks: Optional[slice] = None
    partial: bool = False
    threads: Optional[int] = 1
    storage_options: Optional[Dict[str, Any]] = None
    cancel: Any = None
    range_bytes: int = 0
    stats: Optional[Dict[str, Any]] = None
    between_passes: Optional[Callable[[], object]] = None
    progress: Optional[Callable[[float], object]] = None


def read_source(source: Source, request: ReadRequest, stacklevel: int = 2,
                warn: Optional[Callable[[Warning], None]] = None) -> Plot:
    """The read of one source as ``request`` asks it: one native read, its outcome a ``Plot``; an
    ``IncompleteFileWarning`` at ``stacklevel``, or handed to ``warn``."""
    width = _width(request.n_digits)
    thread_count = _threads(request.threads)
    start, stop, step, after = _block_filter(request.blocks)
    chosen = _columns(request.columns)
    storage_options, progress = request.storage_options, request.progress

    def native_read(native_source: Any, name: str, size_hint: int,
                    progress: Optional[Callable[[float], object]] = None) -> Any:
        try:
            return _reader.read(native_source, name, n_digits=width, columns=chosen, block_start=start,
                                block_stop=stop, block_step=step, partial=bool(request.partial),
                                size_hint=size_hint, cancel=request.cancel, threads=thread_count,
                                range_bytes=request.range_bytes, stats=request.stats,
                                between_passes=request.between_passes, progress=progress)
        except _reader.ReadError as error:
            facts = error.args[0]
            compressed = None
            if facts.kind == "invalid_utf8" and facts.line == 1:
                found = compression_of_start(_start_of(native_source, position))
                compressed = None if found is None else (found.kind, found.suffixes[0])
            raise plot_file_error(name, facts, compressed) from None

    position = _position(source)
    if storage_options is not None and not is_url(source):
        raise ValueError("storage_options passed with a source that is not a URL (PROTOCOL://...)")
    if is_url(source):
        name = cast(str, source)
        with _remote.opened(name, storage_options, request.stats) as (local, stream, size):
            kind = compression(name)
            if local is not None and kind is None:
                result = native_read(local, name, 0, progress)
            elif local is not None:
                with open_compressed(local, kind, progress) as decompressed, failures_named(name, kind):
                    result = native_read(decompressed, name, 0)
            elif kind is None:
                result = native_read(stream, name, size)
            else:
                with decompressor(kind)(stream) as decompressed, failures_named(name, kind):
                    result = native_read(decompressed, name, 0)
    elif isinstance(source, bytes) and b"\n" in source and not os.path.lexists(source):
        raise TypeError(f"source is bytes that hold lines, not a path: {_IN_MEMORY}")
    elif isinstance(source, (str, bytes, os.PathLike)):
        path = expanded(source)
        name = os.fsdecode(path)
        if b"\0" in os.fsencode(path):
            raise ValueError("embedded null byte")
        kind = compression(path)
        if kind is None:
            result = native_read(os.fsencode(path), name, 0, progress)
        else:
            # Decompressed by the module's file object, read as any file object is: by one thread.
            with open_compressed(path, kind, progress) as stream, failures_named(name, kind):
                result = native_read(stream, name, 0)
    elif isinstance(source, io.TextIOBase):
        raise TypeError(f"source is a text stream ({type(source).__name__}): open the file in binary mode "
                        "(open(path, \"rb\")) or pass its path; text in memory as io.BytesIO(text.encode())")
    elif hasattr(source, "readinto") or hasattr(source, "read"):
        given = getattr(source, "name", None)
        name = os.fsdecode(given) if isinstance(given, (str, bytes)) else "<file object>"
        result = native_read(source, name, _size_hint(source))
    else:
        memory = f": {_IN_MEMORY}" if isinstance(source, (bytearray, memoryview)) else ""
        raise TypeError(f"source must be a path or a binary file object, not {type(source).__name__}{memory}")
    data = np.frombuffer(memoryview(result.values), dtype=np.float32).reshape(result.rows, result.blocks)
    if after is not None:
        data = np.ascontiguousarray(data[:, after])
    incomplete = result.incomplete
    if incomplete is not None:
        warning = IncompleteFileWarning(name, result.blocks_read, incomplete.line, reason_of(incomplete))
        if warn is not None:
            warn(warning)
        else:
            warnings.warn(warning, stacklevel=stacklevel)
    return Plot(result.names, data, result.n_digits, name, complete=incomplete is None)


def read_many(sources: Union[PathLike, Iterable[Source]], n_digits: Optional[int] = None, *,
              max_workers: Optional[int] = None, storage_options: Optional[Dict[str, Any]] = None,
              **options: Any) -> List[Plot]:
    """Reads several files with a pool of threads and returns their ``Plot``s in order.

    Parameters
    ----------
    sources : str, os.PathLike, file object or iterable of paths and file objects
        A glob pattern (``"sweep/run*.plt"``; ``**`` for any folders between), one
        path, a folder (its plot files), or an iterable of paths and file objects,
        as ``dask.dataframe.read_csv`` and ``xarray.open_mfdataset`` take them. A
        pattern's matches and a folder's plot files are taken sorted by name; a
        folder's plot files are its regular files (not those of folders under it,
        nor those whose names start with a dot) whose first bytes are a plot file's header and first block, compressed or
        not. ``~`` is expanded and compressed files are decompressed as in ``read``.
        A URL is listed the same way in its file system (``"s3://bucket/sweep/*.plt"``),
        and its objects are fetched by the pool's threads, their requests in flight at once.
    n_digits : int, optional
        The field width, as in ``read``.
    max_workers : int, optional
        The threads of the pool (default: the CPUs this process may use), at most
        one per file. Where the system lets no thread be started, the calling
        thread reads the files in turn.
    storage_options : dict, optional
        For URLs, the options of their fsspec file system, as in ``read``.
    **options
        ``columns``, ``blocks``, ``partial`` and ``threads`` as in ``read``. Each file
        is read by one thread unless ``threads`` is given; then the reads share the
        process's reader threads, which with the workers at work never outnumber the
        CPUs (a read gets those that are free, the last files all of them).

    Returns
    -------
    list of Plot
        One per file, in order (an empty list for an empty iterable).

    Raises
    ------
    PlotFileError, OSError
        The first failure in order (``PlotFileError.path`` or ``OSError.filename``
        names the file), as soon as every file before it is done; the files after
        it are ended (those under way within a few MB) and dropped. A file before it
        is still read to its end, so a FIFO ahead of it that no writer opens holds
        the call as it would hold ``read``, until Ctrl-C. A worker that cannot be
        stopped (one waiting in ``open()`` of such a FIFO) is left behind: it holds
        neither the call nor the interpreter's exit, and ends once its open returns.
    FileNotFoundError
        For a pattern that matches no file, or a folder without a plot file.

    Examples
    --------
    >>> [plot.n_digits for plot in vantros.read_many("examples/plot_1*.txt")]
    [12, 15]
    >>> len(vantros.read_many("examples"))
    2
    """
    sources = source_list(sources, storage_options)
    if not sources:
        return []
    if storage_options is not None:
        options["storage_options"] = storage_options
    if max_workers is None:
        max_workers = cpus()
    workers = operator.index(max_workers)
    if workers < 1:
        raise ValueError(f"max_workers must be at least 1, not {workers}")
    workers = min(workers, len(sources))
    if "threads" in options:
        options["threads"] = _threads(options["threads"])
    return _Batch(sources, n_digits, options).run(workers)


class _Batch:
    """The reads of one read_many call: a file's outcome and its own cancellation,
    shared by daemon worker threads that take the files in turn."""

    def __init__(self, sources: List[Source], n_digits: Optional[int], options: Any) -> None:
        self.sources = sources
        self.n_digits = n_digits
        self.options = options
        self.cancels = [_reader.Cancellation() for _ in sources]
        self.done = [threading.Event() for _ in sources]
        self.plots: List[Optional[Plot]] = [None] * len(sources)
        self.failures: List[Optional[BaseException]] = [None] * len(sources)
        # A file's warning, given in the calling thread when its turn comes, at the caller's line.
        self.warnings: List[Optional[Warning]] = [None] * len(sources)
        self.next = 0
        self.lock = threading.Lock()

    def run(self, workers: int) -> List[Plot]:
        try:
            for k in range(workers):
                # Daemon threads: one waiting in open() for a FIFO's writer
                # must not hold the interpreter's exit (ThreadPoolExecutor
                # joins its workers there).
                worker = threading.Thread(target=self.work, name=f"vantros_{k}", daemon=True)
                try:
                    worker.start()
                except RuntimeError:  # (no more threads to be had: RLIMIT_NPROC, a container's pids.max)
                    if k == 0:
                        self.work()  # the files read in turn by the calling thread, as read would
                    break  # fewer workers do the same work
            for i, done in enumerate(self.done):
                done.wait()
                warning = self.warnings[i]
                if warning is not None:
                    warnings.warn(warning, stacklevel=3)  # (run, read_many, its caller)
                failure = self.failures[i]
                if failure is not None:
                    try:
                        raise failure
                    finally:
                        failure = None  # (its traceback holds this frame)
            return cast(List[Plot], self.plots)
        except BaseException:
            # Ctrl-C (or a failure) returns at once; the reads under way end at
            # their next check (every few MB), those not started are dropped.
            self.end_after(-1)
            raise

    def end_after(self, i: int) -> None:
        """Ends the reads of the files after file i: none of them can be the first failure."""
        for cancel in self.cancels[i + 1:]:
            cancel.set()

    def work(self) -> None:
        while True:
            with self.lock:
                i = self.next
                self.next += 1
            if i >= len(self.sources):
                return
            if not self.cancels[i].is_set():
                try:
                    request = ReadRequest(self.n_digits, cancel=self.cancels[i], **self.options)
                    self.plots[i] = read_source(self.sources[i], request,
                                                warn=lambda warning, i=i: self.warnings.__setitem__(i, warning))
                except BaseException as error:  # handed to the caller, or dropped after an earlier failure
                    self.failures[i] = error
                    self.end_after(i)
            self.done[i].set()

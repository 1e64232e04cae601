"""vantros.read and vantros.read_many."""

from __future__ import annotations

import io
import operator
import os
import stat
import threading
import warnings
from typing import IO, Any, Callable, Dict, Iterable, List, Optional, Protocol, Sequence, Union, cast

import numpy as np

from . import _reader
from ._errors import IncompleteFileWarning, plot_file_error, reason_of
from ._plot import Plot


class ReadableBinary(Protocol):
    def read(self, size: int = ..., /) -> bytes: ...


PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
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
        raise TypeError(f"blocks must be a slice, not {type(blocks).__name__}")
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
         blocks: Optional[slice] = None, partial: bool = False, threads: Optional[int] = None) -> Plot:
    """Reads a VANTROS plot file.

    - ``source``: a path (``str``, ``bytes``, ``os.PathLike``), or a binary file
      object with ``readinto`` or ``read`` (e.g. ``gzip.open(path)``).
    - ``n_digits``: the field width (12 or 15 as VANTROS writes them); ``None``
      infers it from the first data line, whose length must be the width
      times the fields it holds (ten, or the count when below ten).
    - ``columns``: names or indices (as in ``names``) of the parameters to
      keep; the time is always kept, the parameters stay in file order. The
      fields of the others are checked to lie in their line but not read as
      numbers.
    - ``blocks``: a slice of the blocks to keep (``slice(-100, None)``,
      ``slice(None, None, 10)``); every block is still read and checked.
    - ``partial``: a file that ends inside a block gives its complete blocks,
      with ``complete == False`` and an ``IncompleteFileWarning``.
    - ``threads``: how many threads read a path's file (``None``: the CPUs this
      process may use, ``1``: the calling thread alone). A regular file of 4 MB
      or more is split into stretches of whole blocks that are read side by
      side; smaller files, other files (FIFOs, devices) and file objects are read
      by one thread. The outcome never depends on it: the same values, and a
      malformed file fails at the same line as with ``threads=1``.

    Raises ``PlotFileError`` (a ``ValueError``) for a malformed file, ``OSError``
    (``FileNotFoundError``, ``IsADirectoryError``, ...) when it cannot be opened
    or read, ``KeyError`` / ``IndexError`` for an unknown column.
    """
    return _read(source, n_digits, columns=columns, blocks=blocks, partial=partial, threads=threads, cancel=None,
                 stacklevel=3)


def _read(source: Source, n_digits: Optional[int], *, columns: Optional[Sequence[Column]] = None,
          blocks: Optional[slice] = None, partial: bool = False, threads: Optional[int] = 1, cancel: Any = None,
          stacklevel: int = 2, range_bytes: int = 0, stats: Optional[Dict[str, Any]] = None,
          between_passes: Optional[Callable[[], object]] = None) -> Plot:
    """read(), and `cancel`: None or a _reader.Cancellation that ends the read when set; `range_bytes`: 0, or
    the bytes of the file whose lines a thread counts at a time, which also splits a small file (for tests);
    `stats`: a dict that a path's read fills, whatever its outcome, with how it was done: "stretches" (how
    many the file was split into, 0 when it was not) and "fallback" (None when the split read gave the
    outcome, else why the read by one thread gave it: "one_thread", "small_file", "file_changed", ...);
    `between_passes`: a callable run between the two passes of a split read (for tests that change the
    file there)."""
    width = _width(n_digits)
    thread_count = _threads(threads)
    start, stop, step, after = _block_filter(blocks)
    chosen = _columns(columns)
    native_source: Any
    size_hint = 0
    if isinstance(source, (str, bytes, os.PathLike)):
        raw = os.fspath(source)
        native_source = os.fsencode(raw)
        name = os.fsdecode(raw)
        if b"\0" in native_source:
            raise ValueError("embedded null byte")
    elif hasattr(source, "readinto") or hasattr(source, "read"):
        native_source = source
        size_hint = _size_hint(source)
        given = getattr(source, "name", None)
        name = os.fsdecode(given) if isinstance(given, (str, bytes)) else "<file object>"
    else:
        raise TypeError(f"source must be a path or a binary file object, not {type(source).__name__}")
    try:
        result = _reader.read(native_source, name, n_digits=width, columns=chosen, block_start=start,
                              block_stop=stop, block_step=step, partial=bool(partial), size_hint=size_hint,
                              cancel=cancel, threads=thread_count, range_bytes=range_bytes, stats=stats,
                              between_passes=between_passes)
    except _reader.ReadError as error:
        raise plot_file_error(name, error.args[0]) from None
    data = np.frombuffer(memoryview(result.values), dtype=np.float32).reshape(result.rows, result.blocks)
    if after is not None:
        data = np.ascontiguousarray(data[:, after])
    incomplete = result.incomplete
    if incomplete is not None:
        warnings.warn(IncompleteFileWarning(name, result.blocks_read, incomplete.line, reason_of(incomplete)),
                      stacklevel=stacklevel)
    return Plot(result.names, data, result.n_digits, name, complete=incomplete is None)


def read_many(sources: Iterable[Source], n_digits: Optional[int] = None, *, max_workers: Optional[int] = None,
              **options: Any) -> List[Plot]:
    """Reads several files with a pool of threads (``max_workers``, default: the
    CPUs this process may use, at most one per file) and returns their ``Plot``s
    in order. Options as for ``read``, but each file is read by one thread
    unless ``threads`` is given; then each read takes its share of the CPUs
    (``max(1, cpus // workers)`` threads, at most ``threads``).

    The first failure in order is raised (``PlotFileError.path`` or
    ``OSError.filename`` names the file) as soon as every file before it is
    done; the files after it are ended (those under way within a few MB) and
    dropped. A file before it is still read to its end, so a FIFO ahead of it
    that no writer opens holds the call as it would hold ``read``, until
    Ctrl-C. A worker that cannot be stopped (one waiting in ``open()`` of such
    a FIFO) is left behind: it holds neither the call nor the interpreter's
    exit, and ends once its open returns."""
    sources = list(sources)
    if not sources:
        return []
    if max_workers is None:
        max_workers = cpus()
    workers = operator.index(max_workers)
    if workers < 1:
        raise ValueError(f"max_workers must be at least 1, not {workers}")
    workers = min(workers, len(sources))
    if "threads" in options:
        options["threads"] = min(_threads(options["threads"]), max(1, cpus() // workers))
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
                except RuntimeError:
                    if k == 0:
                        raise
                    break  # (no more threads to be had) fewer workers do the same work
            for i, done in enumerate(self.done):
                done.wait()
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
                    self.plots[i] = _read(self.sources[i], self.n_digits, cancel=self.cancels[i], **self.options)
                except BaseException as error:  # handed to the caller, or dropped after an earlier failure
                    self.failures[i] = error
                    self.end_after(i)
            self.done[i].set()

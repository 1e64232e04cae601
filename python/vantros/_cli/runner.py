"""Running one piece of work per input file: in order, on a pool of threads, failures
reported on standard error while the other files go on, a progress bar when it takes long,
and everything under way ended at once when the run stops (Ctrl-C, a usage error)."""

from __future__ import annotations

import io
import os
import sys
import threading
from collections import deque
from concurrent import futures
from concurrent.futures import Future, ThreadPoolExecutor
from contextvars import ContextVar
from typing import Any, Callable, Deque, Dict, Generator, Iterator, Optional, Sequence, Set, Tuple, TypeVar

from .. import _reader
from .._errors import FileChangedError, PlotFileError
from .._output import Replacement
from .._read import cpus
from .terminal import shown

T = TypeVar("T")

# Work counts as long, and gets a progress bar, from this many files or this many bytes on.
MANY_FILES = 16
MANY_BYTES = 256 * 1024 * 1024
# How often the bar is redrawn while one file is being worked on.
REFRESH_SECONDS = 0.5
# How often the main thread, waiting for a file, runs the signal handlers: a Ctrl-C that the
# system handed to a worker thread wakes nobody.
WAIT_SECONDS = 0.1
WORKER_NAME = "vantros-cli"

# The phases of a file's work that the bar counts, one bar each: the read, and for a command that
# writes a file of each input, the writing.
READ, WRITE = "reading", "writing"

Reporter = Optional[Callable[[float], None]]
# What the file being worked on in this thread reports its progress to, while the bars are shown: per
# phase, the share of it done so far (of the file's bytes read; of its blocks written).
_progress: ContextVar[Dict[str, Callable[[float], None]]] = ContextVar("vantros_progress", default={})


def read_progress() -> Reporter:
    """Where the read of this thread's current file reports its progress, or None (no bar)."""
    return _progress.get().get(READ)


def write_progress() -> Reporter:
    """Where the writing of this thread's current file's output reports its progress, or None (no bar)."""
    return _progress.get().get(WRITE)


class UsageError(Exception):
    """A command that cannot be carried out as given (exit code 2): an unknown
    parameter name, a format without its library, outputs that would collide."""


class OutputError(Exception):
    """An output that could not be written; the message names it."""


class Stopped(Exception):
    """Raised in a worker that writes an output after its run was stopped."""


class Stop:
    """How a run that stops ends the work under way: the reads given ``cancel`` end at their next
    check, and the outputs being written under a temporary name are removed at once and never
    renamed into place afterwards (a worker may still be writing one: into a file without a name)."""

    def __init__(self) -> None:
        self.cancel = _reader.Cancellation()
        # Held while a temporary file is made or renamed, so that set() sees each before or after.
        self._lock = threading.RLock()
        self._temporaries: Set[str] = set()

    def set(self) -> None:
        with self._lock:
            self.cancel.set()
            for temporary in self._temporaries:
                _remove(temporary)
            self._temporaries.clear()

    def check(self) -> None:
        if self.cancel.is_set():
            raise Stopped("the run was stopped")

    def create(self, out: str) -> Replacement:
        """The Replacement that writes ``out``, whose file's writes fail with Stopped once the run stops."""
        with self._lock:
            self.check()
            replacement = Replacement(out, lambda raw: _Output(raw, self))
            self._temporaries.add(replacement.temporary)
        return replacement

    def finish(self, replacement: Replacement) -> None:
        """A complete output made ready and renamed into place, unless the run has stopped."""
        self.check()
        replacement.ready()
        with self._lock:
            self.check()
            replacement.place()
            self._temporaries.discard(replacement.temporary)

    def abandon(self, replacement: Replacement) -> None:
        """The file of an output that failed closed, and its temporary removed (a no-op once it was renamed,
        or removed by set())."""
        with self._lock:
            ours = replacement.temporary in self._temporaries
            self._temporaries.discard(replacement.temporary)
            replacement.abandon(remove=ours)


class _Output(io.BufferedWriter):
    def __init__(self, raw: io.FileIO, stop: Stop) -> None:
        super().__init__(raw)
        self._stop = stop

    def write(self, data: Any) -> int:
        self._stop.check()
        return super().write(data)


def _remove(path: str) -> None:
    try:
        os.unlink(path)
    except OSError:
        pass


def workers_left() -> bool:
    """Whether a stopped run left worker threads behind (a read blocked in opening a FIFO that
    no one writes cannot be ended)."""
    return any(thread.name.startswith(WORKER_NAME) and thread.is_alive() for thread in threading.enumerate())


def failure_text(path: str, error: Exception) -> str:
    """What is printed for a file that failed: ``FILE, line N: reason`` for a malformed file."""
    if isinstance(error, OSError) and not isinstance(error, PlotFileError):
        where = error.filename if error.filename is not None else path
        return f"{os.fsdecode(where)}: {error.strerror or error}"
    return str(error)


def memory_available() -> int:
    """The memory that can be had without swapping (MemAvailable), else half the physical memory."""
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 2
    except (AttributeError, OSError, ValueError):
        return 1 << 32


def _size(path: str) -> int:
    try:
        return os.stat(path).st_size
    except OSError:
        return 0


class Progress:
    """tqdm bars on standard error, one per phase of the work (``phases``: the read, and the writing of a
    command that writes), each counting the input bytes done; silent when off. A file counts the share of
    a phase done so far while its work is under way (``part``), and its whole size in every phase once
    done."""

    def __init__(self, description: str, sizes: Sequence[int], enabled: bool,
                 phases: Sequence[str] = (READ,)) -> None:
        self._bars: Dict[str, Any] = {}
        self._bar: Any = None  # the first phase's
        self._sizes = list(sizes)
        self._counted: Dict[Tuple[str, int], int] = {}  # the bytes counted so far of each file and phase
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._refresher: Optional[threading.Thread] = None
        if not enabled:
            return
        try:
            from tqdm import tqdm  # type: ignore[import-untyped, unused-ignore]  # no type information
        except ImportError:  # the bar is a convenience: without tqdm the work goes on without it
            return
        width = max(len(phase) for phase in phases)
        for position, phase in enumerate(phases):
            desc = description if len(phases) == 1 else f"{description}, {phase.ljust(width)}"
            self._bars[phase] = tqdm(total=sum(sizes), desc=desc, unit="B", unit_scale=True, unit_divisor=1024,
                                     file=sys.stderr, dynamic_ncols=True, leave=False, position=position)
        self._bar = self._bars[phases[0]]
        self._refresher = threading.Thread(target=self._refresh, name="vantros-progress", daemon=True)
        self._refresher.start()

    def _refresh(self) -> None:
        while not self._stop.wait(REFRESH_SECONDS):
            for bar in self._bars.values():
                bar.refresh()

    def _count(self, index: int, done: int, phase: str = READ) -> None:
        with self._lock:
            counted = self._counted.get((phase, index), 0)
            if done > counted:
                self._counted[(phase, index)] = done
                self._bars[phase].update(done - counted)

    def parts(self, index: int) -> Dict[str, Callable[[float], None]]:
        """What the phases of file ``index`` report their share done to, by phase (none when the bars are
        off)."""
        size = self._sizes[index]

        def reporter(phase: str) -> Callable[[float], None]:
            return lambda share: self._count(index, min(int(share * size), size), phase)

        return {phase: reporter(phase) for phase in self._bars}

    def advance(self, index: int) -> None:
        """File ``index`` is done: every bar counts the whole of it."""
        for phase in self._bars:
            self._count(index, self._sizes[index], phase)

    def write(self, text: str) -> None:
        if self._bar is not None:
            self._bar.write(text, file=sys.stderr)
        else:
            print(text, file=sys.stderr, flush=True)

    def close(self) -> None:
        if self._bar is not None:
            self._stop.set()
            if self._refresher is not None:
                self._refresher.join()
            for bar in reversed(list(self._bars.values())):
                bar.close()


class Run:
    """The files of one command: ``each`` yields ``(path, result)`` for the files whose
    work succeeded, in the order given, and reports the others; ``failed`` tells
    whether any did."""

    def __init__(self, command: str, paths: Sequence[str], *, quiet: bool, jobs: Optional[int],
                 writes: bool = False) -> None:
        self.paths = list(paths)
        self.failed = False
        self.stop = Stop()
        self._sizes = [_size(p) for p in self.paths]
        self._jobs = max(1, min(jobs or cpus(), len(self.paths)))
        long_work = len(self.paths) >= MANY_FILES or sum(self._sizes) >= MANY_BYTES
        self.progress = Progress(f"vantros {command}", self._sizes,
                                 enabled=not quiet and long_work and sys.stderr.isatty(),
                                 phases=(READ, WRITE) if writes else (READ,))

    def report(self, text: str) -> None:
        self.progress.write(shown(text))

    def each(self, work: Callable[[str], T]) -> Iterator[Tuple[str, T]]:
        """The work's results; an exception here or in the caller's loop (Ctrl-C) stops the run."""
        outcomes = self._outcomes(work)
        try:
            # The outcomes first, so that they are run to their end.
            for index, ((ok, value), path) in enumerate(zip(outcomes, self.paths)):
                self.progress.advance(index)
                if ok:
                    yield path, value
                else:
                    self.failed = True
                    self.report(value)
        finally:
            outcomes.close()
            self.progress.close()

    def _outcomes(self, work: Callable[[str], T]) -> Generator[Tuple[bool, Any], None, None]:
        finished = False
        try:
            if self._jobs == 1:
                # In the main thread, where Ctrl-C stops a read at once.
                for index, path in enumerate(self.paths):
                    yield _attempt(work, path, self.progress.parts(index))
            else:
                yield from self._pooled(work)
            finished = True
        finally:
            if not finished:
                self.stop.set()  # Ctrl-C, an exception, the caller's loop left: reads ended, outputs removed

    def _pooled(self, work: Callable[[str], T]) -> Iterator[Tuple[bool, Any]]:
        # Files at once: at most the jobs, and, but for the first, no more than half the memory
        # available, a file counting its size (its values take a third of it, a writer's buffers more).
        budget = memory_available() // 2
        pool = ThreadPoolExecutor(max_workers=self._jobs, thread_name_prefix=WORKER_NAME)
        finished = False
        try:
            pending: Deque[Tuple[Future[Tuple[bool, Any]], int]] = deque()
            held = 0
            for index, (path, size) in enumerate(zip(self.paths, self._sizes)):
                while pending and (len(pending) >= self._jobs or held + size > budget):
                    future, cost = pending.popleft()
                    held -= cost
                    yield _result(future)
                pending.append((pool.submit(_attempt, work, path, self.progress.parts(index)), size))
                held += size
            while pending:
                yield _result(pending.popleft()[0])
            finished = True
        finally:
            # Stopped: the files not started are dropped, _outcomes ends the work under way, and what
            # cannot be ended is left to the process's exit (see workers_left).
            pool.shutdown(wait=finished, cancel_futures=not finished)


def _result(future: Future[Tuple[bool, Any]]) -> Tuple[bool, Any]:
    while True:
        try:
            return future.result(timeout=WAIT_SECONDS)
        except futures.TimeoutError:
            pass


def _attempt(work: Callable[[str], T], path: str, progress: Dict[str, Callable[[float], None]]) -> Tuple[bool, Any]:
    """The work on one file, whose phases report their progress to ``progress`` (see read_progress and
    write_progress)."""
    token = _progress.set(progress)
    try:
        return True, work(path)
    except (PlotFileError, FileChangedError, OSError, OutputError) as error:
        return False, failure_text(path, error)
    finally:
        _progress.reset(token)

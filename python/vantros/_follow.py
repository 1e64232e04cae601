"""vantros.follow: the blocks of a plot file that is still being written, as they appear.

The file is opened once and read from where the last look stopped, each new byte once, handed to one
incremental reader of the native module: it reads the header as soon as it holds it, keeps the lines of
a block cut off at the end until the bytes that complete it come, and gives the complete blocks and a
failure (at the file's own line, after the complete blocks before it) as a partial read of the whole
file gives them. What stays here is the watching: the file's identity, the waits between looks, and
the check that the bytes the reading stands on (the header, the first block and the last bytes read)
are still those of the file.
"""

import errno
import os
import stat
import time
import weakref
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple, cast

import numpy as np

from . import _reader
from ._errors import FileChangedError, PlotFileError, plot_file_error
from ._plot import Plot
from ._read import Column, PathLike, _columns, _width
from ._remote import is_url
from ._sources import expanded

# The most bytes read and handed to the reader at a time (a long file's first look is read in
# pieces of this size).
CHUNK_BYTES = 1 << 20
# Each look that finds the file grown reads again the bytes that the follower holds (the header, the
# first block, the lines of a block not yet complete) and at least this many of the last bytes read: a
# file rewritten in place (a new run under the same name that outgrew the old one between two looks)
# differs there.
CHECK_BYTES = 4096


def follow(path: PathLike, n_digits: Optional[int] = None, *, columns: Optional[Sequence[Column]] = None,
           poll: float = 1.0, timeout: Optional[float] = None, wait: bool = False) -> Iterator[Plot]:
    """Follows a plot file as it is written, as ``tail -f`` does: yields its blocks as they appear.

    The first ``Plot`` holds the complete blocks the file has when it is first looked at; each
    later one the blocks completed since the one before. Every ``Plot`` holds at least one block;
    their ``values`` joined (``numpy.concatenate``) are what ``vantros.read`` gives of the file.
    Only the bytes added since the last look are read: the header once, and a block cut off at
    the end of the file is read again once complete.

    The file is looked at when the operating system tells that it changed (with the
    ``watchfiles`` package: ``pip install "tarvel[follow]"``) and in any case every ``poll``
    seconds (plain polling without ``watchfiles``, and on file systems that tell nothing, such
    as NFS).

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The plot file (``~`` expanded); it must exist (but with ``wait``), and may be empty.
    n_digits : int, optional
        The field width, as in ``read``.
    columns : sequence of str or int, optional
        The parameters to keep, as in ``read``.
    poll : float, default 1.0
        The most seconds between two looks at the file.
    timeout : float, optional
        End once the file has not grown for this many seconds (a run that ended or died);
        ``None``: follow until the caller stops iterating or Ctrl-C. At that end the outcome is
        ``read(path, partial=True)``'s: the last line is read also without its line feed, a
        file that is empty or ends among its name lines is a ``PlotFileError``, and one whose
        header is whole but that holds no block ends without yielding. While the file is
        waited for (``wait``), the seconds count from the call.
    wait : bool, default False
        A file that is not there yet (nor its folder) is waited for, as ``tail -F`` does: looked
        for every ``poll`` seconds (and when ``watchfiles`` tells of a change in its folder),
        then followed from its first byte. A ``timeout`` that ends the wait raises
        ``FileNotFoundError``, so that a file that never came is told from one that came and
        stopped growing. False: a missing file is a ``FileNotFoundError`` at the call.

    Yields
    ------
    Plot
        The new complete blocks (``path`` as given, ``complete`` True).

    Raises
    ------
    PlotFileError
        A malformed header, at the first look that holds it, or a malformed block, at the
        file's own line once the complete blocks before it were yielded: the same line,
        parameter and reason as ``read`` gives.
    FileChangedError
        The file was truncated, replaced, removed or rewritten in place (a byte changed in its
        header, in its first block or in the lines held of a block not yet complete): never
        mixed data of two files.
    OSError
        The file cannot be opened or read; ``FileNotFoundError`` for a missing file, at the
        call, or, with ``wait``, once the ``timeout`` ended the wait. A path that is a folder
        or a FIFO fails at once, also when it appears while waited for.
    KeyboardInterrupt
        Ctrl-C, at once, also while waiting; the file is closed.

    Examples
    --------
    >>> run = "examples/sweep/run4.plt"  # a run being written (this one was killed)
    >>> for new in vantros.follow(run, columns=["PRES-01"], timeout=0.2):
    ...     print(len(new), new.time[-1], new["PRES-01"][-1])
    40 10.0 ...

    Started before the run, waiting up to an hour for its file to be made:

    >>> for new in vantros.follow("run.plt", wait=True, timeout=3600):  # doctest: +SKIP
    ...     print(len(new))
    """
    return _follow(path, n_digits, columns=columns, poll=poll, timeout=timeout, wait=wait)


def _follow(path: PathLike, n_digits: Optional[int] = None, *, columns: Optional[Sequence[Column]] = None,
            poll: float = 1.0, timeout: Optional[float] = None, wait: bool = False, notify: Optional[bool] = None,
            stats: Optional[Dict[str, Any]] = None) -> Iterator[Plot]:
    """follow(), and `notify`: False to poll even where watchfiles is installed (None: watchfiles where
    it can be had); `stats`: a dict filled as the following goes with "watcher" ("watchfiles" or
    "polling"), "looks", "notices" (the changes watchfiles told of), "bytes_read" (the file's bytes
    read as data) and "bytes_checked" (those read again to tell a rewritten file)."""
    if is_url(path):
        raise ValueError(f"{path}: a URL cannot be followed: follow reads a local file as it grows")
    width = _width(n_digits)
    chosen = _columns(columns)
    poll = float(poll)
    if not poll > 0:
        raise ValueError(f"poll must be a positive number of seconds, not {poll}")
    if timeout is not None:
        timeout = float(timeout)
        if not timeout >= 0:
            raise ValueError(f"timeout must be a number of seconds (0 or more) or None, not {timeout}")
    stats = {} if stats is None else stats
    stats.update(watcher="polling", looks=0, notices=0, bytes_read=0, bytes_checked=0)
    follower = _Follower(path, width, chosen, stats, opened=False)
    # Opened at the call, so that a missing file fails there, not at the first next() (but one waited for).
    try:
        follower.open()
    except FileNotFoundError:
        if not wait:
            raise
        return _looks(follower, poll, timeout, notify, stats, waiting=True)
    return _looks(follower, poll, timeout, notify, stats)


def _looks(follower: "_Follower", poll: float, timeout: Optional[float], notify: Optional[bool],
           stats: Dict[str, Any], waiting: bool = False) -> Iterator[Plot]:
    waiter: Optional[_Waiter] = None
    try:
        if waiting:
            _appeared(follower, poll, timeout, notify, stats)
        wait = poll if timeout is None else min(poll, timeout)
        waiter = _waiter(follower.path, wait, notify, stats)
        last_growth = time.monotonic()
        final = False
        while True:
            new = follower.look(final)
            if new is not None:
                yield new
            if follower.failure is not None:
                raise follower.failure
            if final:
                return
            now = time.monotonic()
            if follower.grew:
                last_growth = now
            elif timeout is not None and now - last_growth >= timeout:
                final = True
                continue
            left = None if timeout is None else timeout - (now - last_growth)
            waiter = waiter.wait(wait if left is None else max(min(wait, left), 0.0))
    finally:
        if waiter is not None:
            waiter.close()
        follower.close()


def _appeared(follower: "_Follower", poll: float, timeout: Optional[float], notify: Optional[bool],
              stats: Dict[str, Any]) -> None:
    """Waits until the follower's file is there and opens it; a FileNotFoundError once ``timeout``
    seconds passed without it. The time spent waiting is taken from ``timeout``."""
    start = time.monotonic()
    wait = poll if timeout is None else min(poll, timeout)
    # (watchfiles of a folder not there yet fails at its first wait: then polling.)
    waiter = _waiter(follower.path, wait, notify, stats)
    try:
        while True:
            try:
                follower.open()
                return
            except FileNotFoundError:
                left = None if timeout is None else timeout - (time.monotonic() - start)
                if left is not None and left <= 0:
                    raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), follower.name) from None
            waiter = waiter.wait(wait if left is None else min(wait, left))
    finally:
        waiter.close()


class _Follower:
    """The file followed and where its reading stands: the bytes up to ``seen`` were handed to the
    incremental reader, which keeps those of a block not yet complete for the bytes that complete it;
    ``failure``: the file's failure, found after blocks that a look gives, to be raised once they are
    handed out."""

    def __init__(self, path: PathLike, n_digits: Optional[int], columns: Optional[List[Column]],
                 stats: Dict[str, Any], opened: bool = True) -> None:
        self.path = expanded(path)
        self.name = os.fsdecode(self.path)
        self.stats = stats
        # (Made first: a column or width that does not fit fails before the file is opened.)
        self.reader = _reader.IncrementalReader(self.name, n_digits=n_digits, columns=columns)
        self._closer: Callable[[], Any] = lambda: None
        self.identity: Tuple[int, int] = (0, 0)
        self.seen = 0
        # The file's first bytes up to the end of its first block (the header and the block from which
        # the width is inferred), gathered until the reader has read that block: then `first` holds them.
        self.head = bytearray()
        self.first: Optional[bytes] = None
        # The last bytes read: those the reader holds of a block not yet complete, and at least CHECK_BYTES.
        self.tail = bytearray()
        self.grew = False
        self.over = False  # the reader took its final feed or found a failure
        self.failure: Optional[PlotFileError] = None
        if opened:
            self.open()

    def open(self) -> None:
        """Opens the file; a path that is not a regular file is refused."""
        # (O_NONBLOCK: a FIFO's open does not wait for a writer; it is refused below.)
        self.fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
        # (Closed also when the follow is dropped without being iterated.)
        self._closer = weakref.finalize(self, os.close, self.fd)
        status = os.fstat(self.fd)
        if not stat.S_ISREG(status.st_mode):
            self.close()
            kind = IsADirectoryError if stat.S_ISDIR(status.st_mode) else OSError
            raise kind(errno.EISDIR if kind is IsADirectoryError else errno.EINVAL,
                       "not a regular file: follow reads a file that grows", self.name)
        self.identity = (status.st_dev, status.st_ino)

    def close(self) -> None:
        self._closer()

    def changed(self, change: str, detail: str) -> FileChangedError:
        return FileChangedError(self.name, change, detail)

    def look(self, final: bool = False) -> Optional[Plot]:
        """The blocks completed since the last look (None when there are none); ``final``: the file
        is taken as it stands, its last line also without a line feed. A deviation ends the look: the
        blocks before it are returned and the failure kept in ``failure``, or, without such blocks, the
        failure raised."""
        self.stats["looks"] += 1
        try:
            status = os.stat(self.path)
        except FileNotFoundError:
            raise self.changed("removed", "the file was removed while followed") from None
        if (status.st_dev, status.st_ino) != self.identity:
            raise self.changed("replaced", "another file took the name of the file followed (a new run?)")
        size = os.fstat(self.fd).st_size
        if size < self.seen:
            raise self.changed("truncated", f"the file shrank from {self.seen} to {size} bytes while followed")
        self.grew = size > self.seen
        if self.grew:
            self.check_unchanged()
        found: List[Plot] = []
        # One buffer for the look's pieces, read into with preadv (no new bytes object, and its pages
        # faulted in once, for each piece).
        buffer = bytearray(min(size - self.seen, CHUNK_BYTES))
        with memoryview(buffer) as whole:
            while self.seen < size and not self.over:
                with whole[:min(size - self.seen, len(buffer))] as into:
                    n = os.preadv(self.fd, [into], self.seen)
                if not n:
                    break  # (it shrank meanwhile: the next look tells)
                self.stats["bytes_read"] += n
                self.seen += n
                self.feed(buffer, n, False, found)
        if final and not self.over:
            self.feed(bytearray(), 0, True, found)
        if not found:
            if self.failure is not None:
                raise self.failure
            return None
        if len(found) == 1:
            return found[0]
        data = np.concatenate([plot._data for plot in found], axis=1)
        return Plot(found[0].names, data, found[0].n_digits, self.name)

    def feed(self, buffer: bytearray, n: int, final: bool, found: List[Plot]) -> None:
        """Hands the reader the file's next ``n`` bytes, the first of ``buffer``; its new blocks go to
        ``found``, its failure to ``failure``."""
        reader = self.reader
        with memoryview(buffer) as whole, whole[:n] as data:
            got = reader.feed(data, final=final)
        self.over = final or got.failure is not None
        if got.failure is not None:
            self.failure = plot_file_error(self.name, got.failure)
        keep = max(CHECK_BYTES, reader.pending_bytes)
        self.tail += buffer[max(n - keep, 0):n]
        del self.tail[:-keep]
        if self.first is None:
            if reader.blocks:  # the first block ends in these bytes: the bytes up to its end are kept
                header_bytes, held = cast(int, reader.header_bytes), len(self.head)
                at, left = _line_end(self.head, min(header_bytes, held), held, cast(int, reader.lines_per_block))
                end, _ = _line_end(buffer, max(header_bytes - held, 0), n, left)
                self.first = bytes(self.head[:at]) + bytes(buffer[:end]) if left else bytes(self.head[:at])
                self.head = bytearray()
            else:
                self.head += buffer[:n]
        if got.blocks:
            values = np.frombuffer(memoryview(got.values), dtype=np.float32).reshape(got.rows, got.blocks)
            found.append(Plot(cast(Tuple[str, ...], reader.names), values, reader.n_digits, self.name))

    def check_unchanged(self) -> None:
        """A FileChangedError when the bytes held are not what the file holds: the header and the first
        block, on which the reading of every later block stands, and the last bytes read (those of a block
        not yet complete, which the reader holds)."""
        first = self.first if self.first is not None else self.head
        for start, held in ((0, first), (self.seen - len(self.tail), self.tail)):
            if not held:
                continue
            again = os.pread(self.fd, len(held), start)
            self.stats["bytes_checked"] += len(again)
            if again != held:
                at = next((k for k, (a, b) in enumerate(zip(again, held)) if a != b), min(len(again), len(held)))
                raise self.changed("rewritten", f"the bytes at {start + at}..{start + len(held)} changed "
                                   "while followed: the file was rewritten")


def _line_end(text: bytearray, start: int, end: int, lines: int) -> Tuple[int, int]:
    """Where the first ``lines`` lines of ``text[start:end]`` end, and how many of them do not end there
    (then ``end``)."""
    at = start
    while lines:
        found = text.find(b"\n", at, end)
        if found < 0:
            return end, lines
        at = found + 1
        lines -= 1
    return at, 0


class _Waiter:
    """Waits up to a number of seconds for the next look (polling: the whole wait)."""

    def wait(self, seconds: float) -> "_Waiter":
        time.sleep(seconds)
        return self

    def close(self) -> None:
        pass


class _Notified(_Waiter):
    """Waits for watchfiles to tell of a change of the file (in its folder, so that a file renamed
    over it is seen too), at most the wait it was made for."""

    def __init__(self, path: bytes, wait: float, stats: Dict[str, Any]) -> None:
        import watchfiles

        folder, base = os.path.split(os.path.abspath(os.fsdecode(path)))
        milliseconds = max(1, int(wait * 1000))
        self.stats = stats
        self.changes = watchfiles.watch(folder, watch_filter=lambda _change, where: os.path.basename(where) == base,
                                        debounce=milliseconds, step=min(50, milliseconds), rust_timeout=milliseconds,
                                        yield_on_timeout=True, recursive=False)

    def wait(self, seconds: float) -> _Waiter:
        try:
            told = next(self.changes)
        except (KeyboardInterrupt, GeneratorExit):
            raise
        except Exception:  # (no watch to be had: the system's limit of watches reached, ...) polling instead
            self.close()
            self.stats["watcher"] = "polling"
            return _Waiter().wait(seconds)
        self.stats["notices"] += len(told)
        return self

    def close(self) -> None:
        self.changes.close()


def _waiter(path: bytes, wait: float, notify: Optional[bool], stats: Dict[str, Any]) -> _Waiter:
    if notify is False:
        return _Waiter()
    try:
        waiter = _Notified(path, wait, stats)
    except ImportError:
        return _Waiter()
    stats["watcher"] = "watchfiles"
    return waiter

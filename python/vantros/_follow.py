"""vantros.follow: the blocks of a plot file that is still being written, as they appear.

The file is opened once and read from where the last look stopped: the header once (the reader
checks it at the first look that holds it, the count line as soon as it is whole), then the
bytes added since. Each look hands the reader the header, the file's first block (so that a
width inferred from the first data line is inferred, and every later line checked against it,
exactly as in a whole read) and the whole lines added since the last complete block, with
``partial=True``; the complete blocks it gives are the new ones, the lines of a block cut off
at the end are kept and read again with the bytes that complete it. A failure is told at the
file's own line (the lines before the new ones are counted), once the complete blocks before
the one at fault are handed out.
"""

from __future__ import annotations

import errno
import os
import stat
import time
import warnings
import weakref
from typing import Any, Dict, Iterator, List, Optional, Sequence

import numpy as np

from ._errors import FIELDS_PER_LINE, FileChangedError, IncompleteFileWarning, PlotFileError
from ._plot import Plot
from ._read import Column, PathLike, _columns, _read, _width
from ._remote import is_url
from ._sources import expanded

# The most bytes read and handed to the reader at a time (a long file's first look is read in
# pieces of this size).
CHUNK_BYTES = 16 << 20
# Each look that finds the file grown reads again the bytes that the follower holds (the header, the
# first block, the lines of a block not yet complete) and at least this many of the last bytes read: a
# file rewritten in place (a new run under the same name that outgrew the old one between two looks)
# differs there.
CHECK_BYTES = 4096


def follow(path: PathLike, n_digits: Optional[int] = None, *, columns: Optional[Sequence[Column]] = None,
           poll: float = 1.0, timeout: Optional[float] = None) -> Iterator[Plot]:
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
        The plot file (``~`` expanded); it must exist, and may be empty.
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
        header is whole but that holds no block ends without yielding.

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
        The file cannot be opened or read.
    KeyboardInterrupt
        Ctrl-C, at once, also while waiting; the file is closed.

    Examples
    --------
    >>> for new in vantros.follow("run.plt", columns=["PRES-01"], timeout=600):  # doctest: +SKIP
    ...     print(new.time[-1], new["PRES-01"][-1])
    """
    return _follow(path, n_digits, columns=columns, poll=poll, timeout=timeout)


def _follow(path: PathLike, n_digits: Optional[int] = None, *, columns: Optional[Sequence[Column]] = None,
            poll: float = 1.0, timeout: Optional[float] = None, notify: Optional[bool] = None,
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
    # Opened at the call, so that a missing file fails there, not at the first next().
    follower = _Follower(path, width, chosen, stats)
    return _looks(follower, poll, timeout, notify, stats)


def _looks(follower: "_Follower", poll: float, timeout: Optional[float], notify: Optional[bool],
           stats: Dict[str, Any]) -> Iterator[Plot]:
    waiter: Optional[_Waiter] = None
    try:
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


class _Follower:
    """The file followed and where its reading stands: the bytes up to ``seen`` are read, those
    from ``pending``'s start on are not yet part of a block handed out; ``failure``: the file's
    failure, found after blocks that a look gives, to be raised once they are handed out."""

    def __init__(self, path: PathLike, n_digits: Optional[int], columns: Optional[List[Column]],
                 stats: Dict[str, Any]) -> None:
        self.path = expanded(path)
        self.name = os.fsdecode(self.path)
        self.n_digits = n_digits
        self.columns = columns
        self.stats = stats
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
        self.seen = 0
        self.pending = bytearray()
        self.tail = b""  # the last bytes read, up to CHECK_BYTES
        self.count: Optional[int] = None  # the count of parameters, once the reader took the count line
        self.header: Optional[bytes] = None
        self.header_lines = 0
        self.lines_per_block = 0
        self.first_block = b""
        self.lines_before = 0  # the file's lines before pending's first
        self.grew = False
        self.failure: Optional[PlotFileError] = None

    def close(self) -> None:
        self._closer()

    def changed(self, change: str, detail: str) -> FileChangedError:
        return FileChangedError(self.name, change, detail)

    def look(self, final: bool = False) -> Optional[Plot]:
        """The blocks completed since the last look (None when there are none); ``final``: the file
        is taken as it stands, its last line also without a line feed. A malformed block ends the
        look: the blocks before it are returned, and the failure is kept in ``failure``."""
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
        while self.seen < size and self.failure is None:
            data = os.pread(self.fd, min(size - self.seen, CHUNK_BYTES), self.seen)
            if not data:
                break  # (it shrank meanwhile: the next look tells)
            self.stats["bytes_read"] += len(data)
            self.seen += len(data)
            self.pending += data
            self.tail = (self.tail + data[-CHECK_BYTES:])[-CHECK_BYTES:]
            new = self.blocks(final=False)
            if new is not None:
                found.append(new)
        if final and self.failure is None:
            new = self.blocks(final=True)
            if new is not None:
                found.append(new)
        if not found:
            return None
        if len(found) == 1:
            return found[0]
        data = np.concatenate([plot._data for plot in found], axis=1)
        return Plot(found[0].names, data, found[0].n_digits, self.name)

    def check_unchanged(self) -> None:
        """A FileChangedError when the bytes held are not what the file holds: the header and the first
        block, which each look hands the reader, and at the end the lines of a block not yet complete or
        the last bytes read, whichever are more."""
        end = self.pending if len(self.pending) > len(self.tail) else self.tail
        header = self.header or b""
        for start, pieces in ((0, (header, self.first_block)), (self.seen - len(end), (end,))):
            length = sum(map(len, pieces))
            if not length:
                continue
            again = os.pread(self.fd, length, start)
            self.stats["bytes_checked"] += len(again)
            at = 0
            for piece in pieces:
                if not again.startswith(piece, at):
                    raise self.changed("rewritten", f"the bytes at {start + at}..{start + at + len(piece)} changed "
                                       "while followed: the file was rewritten")
                at += len(piece)

    def header_end(self) -> Optional[int]:
        """Where the header ends in pending (the file's first bytes), or None while it is incomplete.
        The count line goes to the reader at the first look that holds it, with a name line after it (so
        that a count of one makes a whole header): a failure at that line is the file's."""
        first_end = self.pending.find(b"\n") + 1
        if not first_end:
            return None
        if self.count is None:
            first = bytes(self.pending[:first_end])
            try:
                self.read((first, b"\n"), every_column=True)
            except PlotFileError as error:
                if error.line <= 1:
                    raise
            # (Taken by the reader: valid UTF-8 whose last token is the count.)
            self.count = int(first.decode().split()[-1])
        end = first_end
        for _ in range(self.count):
            end = self.pending.find(b"\n", end) + 1
            if not end:
                return None
        self.lines_per_block = 1 + -(-self.count // FIELDS_PER_LINE)
        self.header_lines = self.lines_before = 1 + self.count
        return end

    def blocks(self, final: bool) -> Optional[Plot]:
        """The complete blocks that pending holds, taken from it."""
        if self.header is None:
            end = self.header_end()
            if end is None:
                if final:
                    # An empty file, or one that ends in its header: the reader's failure (none when the
                    # last name line lacks only its line feed).
                    self.read((bytes(self.pending),))
                return None
            self.header = bytes(self.pending[:end])
            del self.pending[:end]
            self.read((self.header,))  # the name lines and the columns chosen, checked as a whole read checks them
        pending = self.pending
        body_end = len(pending) if final else pending.rfind(b"\n") + 1
        if not body_end:
            return None
        prefix_lines = self.header_lines + (self.lines_per_block if self.first_block else 0)

        def read(end: int) -> Plot:
            with memoryview(pending) as whole, whole[:end] as body:
                return self.read((self.header, self.first_block, body), prefix_lines, self.lines_before)

        try:
            plot = read(body_end)
        except PlotFileError as error:
            # The complete blocks before the malformed one are the reader's too: they are read again
            # without it, and handed out before the failure is raised.
            self.failure = error
            good = (error.line - self.lines_before - 1) // self.lines_per_block
            if good <= 0:
                return None
            body_end = _line_end(pending, good * self.lines_per_block, body_end)
            plot = read(body_end)
        known = 1 if self.first_block else 0
        new = len(plot) - known
        if new <= 0:
            return None
        lines = new * self.lines_per_block
        if not self.first_block:
            self.first_block = bytes(pending[:_line_end(pending, self.lines_per_block, body_end)])
        # The lines of the new blocks end at the line feed before the last block's cut-off lines.
        line_feeds = pending.count(b"\n", 0, body_end)
        if lines > line_feeds:  # (the last line, read at the end, has no line feed)
            taken = body_end
        else:
            taken = body_end
            for _ in range(line_feeds - lines + 1):
                taken = pending.rfind(b"\n", 0, taken)
            taken += 1
        del pending[:taken]
        self.lines_before += lines
        data = plot._data[:, known:] if known else plot._data
        return Plot(plot.names, np.ascontiguousarray(data), plot.n_digits, self.name)

    def read(self, pieces: Sequence[Any], prefix_lines: int = 0, lines_before: int = 0,
             every_column: bool = False) -> Plot:
        """The reader's partial read of the pieces of memory one after the other, whose first
        ``prefix_lines`` lines are the file's first ones and whose later lines follow the file's first
        ``lines_before`` lines; ``every_column``: of all the parameters, not the columns chosen."""
        source = _Pieces(self.name, pieces)
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", IncompleteFileWarning)
                return _read(source, self.n_digits, columns=None if every_column else self.columns, partial=True,
                             threads=1)
        except PlotFileError as error:
            line = error.line - prefix_lines + lines_before if error.line > prefix_lines else error.line
            raise PlotFileError(self.name, line, error.parameter, error.reason) from None
        finally:
            source.release()


def _line_end(text: bytearray, lines: int, end: int) -> int:
    """Where the first ``lines`` lines of ``text[:end]`` end (``end`` when it holds fewer)."""
    at = 0
    for _ in range(lines):
        at = text.find(b"\n", at, end) + 1
        if not at:
            return end
    return at


class _Pieces:
    """A binary file object that reads pieces of memory one after the other, without joining them;
    ``release()`` lets go of them."""

    def __init__(self, name: str, pieces: Sequence[Any]) -> None:
        self.name = name
        self._views = [memoryview(piece) for piece in pieces]
        self._left = [view.cast("B") for view in self._views if view.nbytes]

    def readinto(self, target: Any) -> int:
        while self._left:
            piece = self._left[0]
            with memoryview(target) as into, into.cast("B") as out:
                n = min(len(out), len(piece))
                out[:n] = piece[:n]
            self._left[0] = piece[n:]
            if n == len(piece):
                self._left.pop(0).release()
            if n:
                return n
        return 0

    def release(self) -> None:
        for view in self._left + self._views:
            view.release()
        self._left = []
        self._views = []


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

"""A path's new content, written as a Replacement: into a new hidden file in its folder, renamed over
it once complete and on the disk, and removed when the writing fails; or a binary file object, written
from where it stands. What every writer (the plot file's, the other formats', the command line's images)
writes through."""

from __future__ import annotations

import contextlib
import errno
import io
import os
import stat
import tempfile
import threading
from typing import Any, BinaryIO, Callable, Iterator, List, Optional

from ._sources import Target as Target  # (the type of what every writer writes into)


# The bytes of the name of the output that its temporary's name keeps: room is left in the 255 bytes a
# name may have for the leading dot, the random part and ".partial".
NAME_KEPT = 230
# What fchmod of a file system without Unix permission bits fails with (FAT: EPERM): the temporary is
# then left with what it has, which is never more than mkstemp's 0600.
NO_PERMISSION_BITS = (errno.EPERM, errno.ENOTSUP, errno.EOPNOTSUPP, errno.ENOSYS)
# What opening and fsync of a folder fail with where the folder cannot be read or a file system does not
# sync folders: the rename was done, and there is nothing further to make sure of.
FOLDER_UNSYNCED = (errno.EACCES, errno.EPERM, errno.EINVAL, errno.ENOTSUP, errno.EOPNOTSUPP, errno.ENOSYS)
_umask_lock = threading.Lock()
_umask_read: List[int] = []


def umask() -> int:
    """The process's umask: from /proc/self/status where it is told there, else read once, by setting it
    to 077 and back (a file that another thread makes in between gets fewer permissions, never more)."""
    try:
        with open("/proc/self/status", "rb") as status:
            for line in status:
                if line.startswith(b"Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    with _umask_lock:
        if not _umask_read:
            mask = os.umask(0o077)
            os.umask(mask)
            _umask_read.append(mask)
        return _umask_read[0]


class Replacement:
    """A path's new content, written into a temporary file and then renamed over the path.

    The temporary is a new file of a hidden name in the path's folder (``.NAME.XXXXXXXX.partial``, the
    rename within one file system being atomic), made exclusively: never through a link planted at its
    name. When it is complete (``commit``) it gets the permission bits of the file that it replaces (or
    those that ``open`` gives a new file: 0666 less the umask), its bytes are flushed to the disk, it is
    renamed over the path and the folder is flushed too: after a crash the path holds the old file or the
    new one, never a part of one. A path that is a symbolic link is replaced by the file (the link's
    target is left as it is). Every OSError names the path.
    """

    def __init__(self, path: str, buffered: Callable[[io.FileIO], Any] = io.BufferedWriter) -> None:
        self.path = path
        folder, name = os.path.split(path)
        self._folder = folder or os.curdir
        kept = os.fsdecode(os.fsencode(name)[:NAME_KEPT])
        try:
            self._replaced: Optional[os.stat_result] = os.lstat(path)
        except OSError:
            self._replaced = None
        self.temporary = ""
        with self.naming():
            descriptor, self.temporary = tempfile.mkstemp(prefix=f".{kept}.", suffix=".partial", dir=self._folder)
        try:
            raw = io.FileIO(descriptor, "wb")
        except BaseException:
            os.close(descriptor)
            self.abandon()
            raise
        try:
            self.file: BinaryIO = buffered(raw)
        except BaseException:
            raw.close()
            self.abandon()
            raise

    @contextlib.contextmanager
    def naming(self, every: bool = True) -> Iterator[None]:
        """An OSError told as the path's: every one (of the steps of the replacement: of the temporary,
        the rename, the folder), or (a writer's) one of the temporary or without a name."""
        try:
            yield
        except OSError as error:
            if error.errno is not None and (every or error.filename in (None, self.temporary)):
                error.filename = self.path
                del error.filename2  # (None would be shown as the second name)
            raise

    def ready(self) -> None:
        """The temporary complete: its permission bits set, its bytes on the disk, closed."""
        with self.naming():
            self.file.flush()
            descriptor = self.file.fileno()
            _set_permissions(descriptor, self._replaced)
            os.fsync(descriptor)
            self.file.close()

    def place(self) -> None:
        """The temporary renamed over the path, and the rename on the disk."""
        with self.naming():
            os.replace(self.temporary, self.path)
            _sync_folder(self._folder)

    def commit(self) -> None:
        self.ready()
        self.place()

    def abandon(self, remove: bool = True) -> None:
        """The temporary closed and (``remove``) removed."""
        with contextlib.suppress(OSError):
            file = getattr(self, "file", None)
            if file is not None:
                file.close()
        if remove:
            with contextlib.suppress(OSError):
                os.unlink(self.temporary)


def _set_permissions(descriptor: int, replaced: Optional[os.stat_result]) -> None:
    """The permission bits of the file replaced, on its owner and group where they can be had; if its group
    cannot, its group's bits are those of the others (so that another group gets no more than the others
    had). A new file, and a symbolic link replaced, get those of a new file."""
    if replaced is None or not stat.S_ISREG(replaced.st_mode):
        mode = 0o666 & ~umask()
    else:
        mode = stat.S_IMODE(replaced.st_mode) & 0o777
        made = os.fstat(descriptor)
        if (made.st_uid, made.st_gid) != (replaced.st_uid, replaced.st_gid):
            for owner in (replaced.st_uid, -1):
                try:
                    os.fchown(descriptor, owner, replaced.st_gid)
                    break
                except OSError:
                    pass
            if os.fstat(descriptor).st_gid != replaced.st_gid:
                mode = mode & ~0o070 | (mode & 0o007) << 3
    try:
        os.fchmod(descriptor, mode)
    except OSError as error:
        if error.errno not in NO_PERMISSION_BITS:
            raise


def _sync_folder(folder: str) -> None:
    try:
        descriptor = os.open(folder, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    except OSError as error:
        if error.errno in FOLDER_UNSYNCED:
            return
        raise
    try:
        os.fsync(descriptor)
    except OSError as error:
        if error.errno not in FOLDER_UNSYNCED:
            raise
    finally:
        os.close(descriptor)


def write_into(target: Target, writer: Callable[[BinaryIO], None]) -> None:
    """Runs ``writer`` on ``target``: a binary file object, or a path, written as a Replacement (the
    temporary removed when the writing fails)."""
    if not isinstance(target, (str, bytes, os.PathLike)):
        if not callable(getattr(target, "write", None)):
            raise TypeError(f"the output must be a path or a binary file object, not {type(target).__name__}")
        writer(target)
        return
    replacement = Replacement(os.fsdecode(target))
    try:
        with replacement.naming(every=False):
            writer(replacement.file)
        replacement.commit()
    except BaseException:
        replacement.abandon()
        raise

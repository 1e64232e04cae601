"""A plot in other libraries' forms: an xarray Dataset, and files in Parquet, CSV, NumPy .npz
and netCDF-4 (``Plot.to_xarray``, ``Plot.to_parquet`` and the others, and ``vantros convert``).

Each writer writes the plot into a binary file object: its write() is where a failure of the
file system (ENOSPC, EFBIG) is an OSError, and where the command line's file objects end the
writing after Ctrl-C. A path is written as a Replacement: into a new hidden file in its folder,
renamed over it once complete and on the disk, and removed when the writing fails.
"""

from __future__ import annotations

import contextlib
import errno
import io
import os
import stat
import tempfile
import threading
from typing import (TYPE_CHECKING, Any, BinaryIO, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple,
                    Union)

import numpy as np

from ._extras import require

if TYPE_CHECKING:
    import xarray

    from ._plot import Plot
    from ._read import PathLike

Target = Union["PathLike", BinaryIO]

CSV_BATCH_ROWS = 65536
# The libraries each format needs, and the extra that installs them.
NEEDS = {"parquet": (("pyarrow", "pyarrow.parquet"), "parquet"), "csv": (("pyarrow", "pyarrow.csv"), "parquet"),
         "npz": ((), None), "vantros": ((), None), "nc": (("xarray", "h5netcdf", "h5py"), "netcdf")}
# The formats that name their columns (or variables) by the parameters' names, which must then
# be distinct, as their messages call them.
NAMED = {"parquet": "Parquet", "nc": "netCDF"}
# How a caller of the library keeps one of two parameters of one name (the command line says
# its own).
KEEP = "columns=[...]"


def require_format(fmt: str) -> None:
    """An ImportError naming the extra to install when a library that ``fmt`` needs is missing."""
    modules, extra = NEEDS[fmt]
    require(modules, extra or "", f"writing {fmt}")


def repeated_name(names: Sequence[str]) -> Optional[Tuple[int, int]]:
    """The first parameter named as an earlier one, as (the earlier one's index, its index);
    None when the names are distinct."""
    seen: Dict[str, int] = {}
    for j, name in enumerate(names):
        if name in seen:
            return seen[name], j
        seen[name] = j
    return None


def distinct_names(plot: Plot, fmt: str, keep: str) -> None:
    repeated = repeated_name(plot.names)
    if repeated is not None:
        first, second = repeated
        raise ValueError(f"parameters {first} and {second} are both named {plot.names[second]!r}, and {NAMED[fmt]} "
                         f"needs distinct names (keep one with {keep})")


def dataset(plot: Plot, drop_variables: Union[str, Iterable[str], None] = None) -> xarray.Dataset:
    """The plot as a Dataset: the time (``names[0]``) as dimension and coordinate, one
    variable per further parameter (on the plot's arrays, no copy), the width and
    completeness as attributes. Two parameters of one name are an error."""
    require(("xarray",), "xarray", "Plot.to_xarray")
    import xarray

    repeated = repeated_name(plot.names)
    if repeated is not None:
        raise ValueError(f"{plot.path}: the name {plot.names[repeated[1]]!r} is used by two parameters; "
                         f"choose one of them by index with columns=[...]")
    time = plot.names[0]
    dropped = set([drop_variables] if isinstance(drop_variables, str) else drop_variables or ())
    data = {name: (time, plot[j]) for j, name in enumerate(plot.names) if j and name not in dropped}
    coords = {} if time in dropped else {time: (time, plot.time)}
    attrs = {"complete": int(plot.complete)}
    if plot.n_digits is not None:
        attrs["n_digits"] = plot.n_digits
    made = xarray.Dataset(data, coords=coords, attrs=attrs)
    made.encoding["source"] = plot.path
    return made


def arrow_table(plot: Plot) -> Any:
    """The plot as a pyarrow Table; each column is made on the parameter's series in place (no
    copy; and, unlike ``pyarrow.array``, without importing pandas to look at the array)."""
    import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]  # no type information

    columns = [pa.Array.from_buffers(pa.float32(), len(plot), [None, pa.py_buffer(np.ascontiguousarray(plot[j]))])
               for j in range(len(plot.names))]
    return pa.Table.from_arrays(columns, names=list(plot.names))


def write_parquet(plot: Plot, out: BinaryIO) -> None:
    import pyarrow.parquet as pq  # type: ignore[import-untyped, unused-ignore]  # no type information

    # Simulation floats rarely repeat: a dictionary would be built and given up on for each column
    # (three times slower, and a larger file).
    pq.write_table(arrow_table(plot), out, use_dictionary=False)


def write_csv(plot: Plot, out: BinaryIO) -> None:
    import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]  # no type information
    import pyarrow.csv as pc  # type: ignore[import-untyped, unused-ignore]

    from ._floats import float32_texts

    # Every value as float32_texts words it, unquoted (the names in the header are quoted). Batch
    # by batch, so that Ctrl-C in the main thread is seen between them.
    table = arrow_table(plot)
    schema = pa.schema([pa.field(name, pa.string()) for name in table.schema.names])
    with pc.CSVWriter(out, schema, write_options=pc.WriteOptions(quoting_style="none")) as writer:
        for batch in table.to_batches(max_chunksize=CSV_BATCH_ROWS):
            writer.write_batch(pa.record_batch([float32_texts(column) for column in batch.columns], schema=schema))


def write_npz(plot: Plot, out: BinaryIO) -> None:
    # numpy.savez's archive, as it writes it, but closed whatever happens: savez of NumPy 2.0
    # leaves it open when a write fails, and its finaliser then reports a second failure.
    import zipfile  # (only here: it brings the compression modules)

    with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_STORED, allowZip64=True) as archive:
        for name, array in (("names", np.array(plot.names, dtype=str)), ("values", plot.values)):
            with archive.open(f"{name}.npy", "w", force_zip64=True) as member:
                np.lib.format.write_array(member, np.asanyarray(array), allow_pickle=False)


def write_netcdf(plot: Plot, out: BinaryIO) -> None:
    made_dataset = plot.to_xarray()
    # Made in memory and then written: HDF5 does not survive a write of its own that fails (a full
    # file system took the process down, after a stream of "Exception ignored" tracebacks).
    # (Through h5netcdf's own file on the buffer: xarray before 2025 writes a file object with scipy only.)
    import h5netcdf  # type: ignore[import-untyped, unused-ignore]  # no type information
    from xarray.backends import H5NetCDFStore

    made = io.BytesIO()
    try:
        with h5netcdf.File(made, "w") as file:
            # No fill value: every value, NaN included, is data and is written as it is.
            made_dataset.dump_to_store(H5NetCDFStore(file, mode="w"),
                                       encoding={name: {"_FillValue": None} for name in plot.names})
        # (The view let go before the buffer is closed, whatever the write did.)
        with made.getbuffer() as view:
            out.write(view)
    finally:
        made.close()


def write_vantros(plot: Plot, out: BinaryIO) -> None:
    """A plot file of 15-byte fields, in which every float32 reads back as it is."""
    from ._write import write_plot

    write_plot(out, plot.names, plot._data)


WRITERS: Dict[str, Callable[[Plot, BinaryIO], None]] = {"parquet": write_parquet, "csv": write_csv,
                                                        "npz": write_npz, "nc": write_netcdf,
                                                        "vantros": write_vantros}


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


def write(plot: Plot, fmt: str, target: Target, keep: str = KEEP) -> None:
    """Writes the plot in the format ``fmt`` (a key of WRITERS) into ``target``: a binary file
    object, or a path, written as a Replacement (the temporary removed when the writing fails).
    ``keep``: how the caller picks one of two parameters of one name, for the message of a format
    that needs distinct names."""
    writer = WRITERS[fmt]
    require_format(fmt)
    if fmt in NAMED:
        distinct_names(plot, fmt, keep)
    write_into(target, lambda out: writer(plot, out))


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

"""A plot in other libraries' forms: an xarray Dataset, and files in Parquet, CSV, NumPy .npz
and netCDF-4 (``Plot.to_xarray``, ``Plot.to_parquet`` and the others, and ``vantros convert``).

Each writer writes the plot into a binary file object: its write() is where a failure of the
file system (ENOSPC, EFBIG) is an OSError, and where the command line's file objects end the
writing after Ctrl-C. A path is written as a Replacement (``_output``). A writer that writes in
chunks (CSV, the plot file) tells a progress callback the share of the blocks written after each;
the others write in one piece.
"""

from __future__ import annotations

import io
from typing import TYPE_CHECKING, Any, BinaryIO, Callable, Dict, Iterable, Optional, Sequence, Tuple, Union

import numpy as np

from ._extras import require
from ._output import Target, write_into
from ._write import write_plot

if TYPE_CHECKING:
    import xarray

    from ._plot import Plot

CSV_BATCH_ROWS = 65536
# What a writer tells of its progress: the share of the plot's blocks written so far, 0 to 1.
WriteProgress = Optional[Callable[[float], object]]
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
    made = xarray.Dataset(data, coords=coords, attrs=plot._attrs())
    made.encoding["source"] = plot.path
    return made


def arrow_table(plot: Plot) -> Any:
    """The plot as a pyarrow Table; each column is made on the parameter's series in place (no
    copy; and, unlike ``pyarrow.array``, without importing pandas to look at the array)."""
    import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]  # no type information

    columns = [pa.Array.from_buffers(pa.float32(), len(plot), [None, pa.py_buffer(np.ascontiguousarray(plot[j]))])
               for j in range(len(plot.names))]
    return pa.Table.from_arrays(columns, names=list(plot.names))


def write_parquet(plot: Plot, out: BinaryIO, progress: WriteProgress = None) -> None:
    import pyarrow.parquet as pq  # type: ignore[import-untyped, unused-ignore]  # no type information

    # Simulation floats rarely repeat: a dictionary would be built and given up on for each column
    # (three times slower, and a larger file). The schema's metadata keeps the plot's attrs, as text.
    table = arrow_table(plot)
    table = table.replace_schema_metadata({key: str(value) for key, value in plot._attrs().items()})
    pq.write_table(table, out, use_dictionary=False)


def write_csv(plot: Plot, out: BinaryIO, progress: WriteProgress = None) -> None:
    import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]  # no type information
    import pyarrow.csv as pc  # type: ignore[import-untyped, unused-ignore]

    from ._floats import float32_texts

    # Every value as float32_texts words it, unquoted (the names in the header are quoted). Batch
    # by batch, so that Ctrl-C in the main thread is seen between them.
    table = arrow_table(plot)
    schema = pa.schema([pa.field(name, pa.string()) for name in table.schema.names])
    with pc.CSVWriter(out, schema, write_options=pc.WriteOptions(quoting_style="none")) as writer:
        done = 0
        for batch in table.to_batches(max_chunksize=CSV_BATCH_ROWS):
            writer.write_batch(pa.record_batch([float32_texts(column) for column in batch.columns], schema=schema))
            done += batch.num_rows
            if progress is not None:
                progress(done / len(plot))


def write_npz(plot: Plot, out: BinaryIO, progress: WriteProgress = None) -> None:
    # numpy.savez's archive, as it writes it, but closed whatever happens: savez of NumPy 2.0
    # leaves it open when a write fails, and its finaliser then reports a second failure.
    import zipfile  # (only here: it brings the compression modules)

    with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_STORED, allowZip64=True) as archive:
        for name, array in (("names", np.array(plot.names, dtype=str)), ("values", plot.values)):
            with archive.open(f"{name}.npy", "w", force_zip64=True) as member:
                np.lib.format.write_array(member, np.asanyarray(array), allow_pickle=False)


def write_netcdf(plot: Plot, out: BinaryIO, progress: WriteProgress = None) -> None:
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


def write_vantros(plot: Plot, out: BinaryIO, progress: WriteProgress = None) -> None:
    """A plot file of 15-byte fields, in which every float32 reads back as it is."""
    write_plot(out, plot.names, plot._data, progress=progress)


WRITERS: Dict[str, Callable[[Plot, BinaryIO, WriteProgress], None]] = {"parquet": write_parquet, "csv": write_csv,
                                                        "npz": write_npz, "nc": write_netcdf,
                                                        "vantros": write_vantros}


def write(plot: Plot, fmt: str, target: Target, keep: str = KEEP, progress: WriteProgress = None) -> None:
    """Writes the plot in the format ``fmt`` (a key of WRITERS) into ``target``: a binary file
    object, or a path, written as a Replacement (the temporary removed when the writing fails).
    ``keep``: how the caller picks one of two parameters of one name, for the message of a format
    that needs distinct names; ``progress``: told the share of the blocks written, as it grows."""
    writer = WRITERS[fmt]
    require_format(fmt)
    if fmt in NAMED:
        distinct_names(plot, fmt, keep)
    write_into(target, lambda out: writer(plot, out, progress))

"""``vantros convert``: plot files to Parquet, CSV, NumPy .npz or netCDF."""

from __future__ import annotations

import argparse
import io
import os
import threading
import zipfile
from pathlib import Path
from typing import Any, BinaryIO, Callable, Dict, Iterable, List, Optional, Tuple, Union

import numpy as np

from .._plot import Plot
from .options import add_read_options, add_run_options, read_options, read_plot
from .runner import OutputError, Run, Stop, UsageError

DESCRIPTION = """\
Writes each file's time and parameters, float32, the time first, the names as column
(or variable) names:

  parquet  a Parquet table (pyarrow), one float32 column per parameter
  csv      a header line of names, then one line per block; each value the shortest
           decimal that reads back to the same float32 (nan, inf, -inf as such)
  npz      NumPy arrays "names" (str) and "values" (float32, blocks x parameters)
  nc       netCDF-4 (xarray with h5netcdf): the time as coordinate and dimension,
           one variable per further parameter

The format is --to, or else OUT's suffix (.parquet or .pq, .csv, .npz, .nc). With
several files, OUT is a directory (made when missing) and each file is written as
<input name without its suffix>.<format suffix>. An output is written under a
temporary name and renamed when complete. An output that would be one of the inputs,
or that two inputs would write, is a usage error.
"""

SUFFIXES = {".parquet": "parquet", ".pq": "parquet", ".csv": "csv", ".npz": "npz", ".nc": "nc"}
FORMAT_SUFFIX = {"parquet": ".parquet", "csv": ".csv", "npz": ".npz", "nc": ".nc"}
CSV_BATCH_ROWS = 65536
# The libraries each format needs, and the extra that installs them.
NEEDS = {"parquet": (("pyarrow", "pyarrow.parquet"), "parquet"), "csv": (("pyarrow", "pyarrow.csv"), "parquet"),
         "npz": ((), None), "nc": (("xarray", "h5netcdf", "h5py"), "netcdf")}


def add_parser(commands: Any) -> None:
    parser = commands.add_parser("convert", help="plot files to Parquet, CSV, .npz or netCDF",
                                 description=DESCRIPTION, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("files", nargs="+", metavar="FILE")
    parser.add_argument("-o", "--output", required=True, metavar="OUT",
                        help="the output file, or the directory for several files")
    parser.add_argument("--to", choices=sorted(FORMAT_SUFFIX), help="the format (default: from OUT's suffix)")
    add_read_options(parser)
    add_run_options(parser)
    parser.set_defaults(run=run)


def distinct_names(plot: Plot, fmt: str) -> None:
    seen: Dict[str, int] = {}
    for j, name in enumerate(plot.names):
        if name in seen:
            raise ValueError(f"parameters {seen[name]} and {j} are both named {name!r}, and {fmt} needs distinct "
                             f"names (keep one with --columns)")
        seen[name] = j


def arrow_table(plot: Plot) -> Any:
    """The plot as a pyarrow Table; each column is made on the parameter's series in place (no
    copy; and, unlike ``pyarrow.array``, without importing pandas to look at the array)."""
    import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]  # no type information

    columns = [pa.Array.from_buffers(pa.float32(), len(plot), [None, pa.py_buffer(np.ascontiguousarray(plot[j]))])
               for j in range(len(plot.names))]
    return pa.Table.from_arrays(columns, names=list(plot.names))


# Each writer writes the plot into a file object (Stop.create's): its write() is where a failure
# of the file system (ENOSPC, EFBIG) is an OSError, and where Ctrl-C ends the writing.

def write_parquet(plot: Plot, out: BinaryIO) -> None:
    import pyarrow.parquet as pq  # type: ignore[import-untyped, unused-ignore]  # no type information

    distinct_names(plot, "Parquet")
    # Simulation floats rarely repeat: a dictionary would be built and given up on for each column
    # (three times slower, and a larger file).
    pq.write_table(arrow_table(plot), out, use_dictionary=False)


def write_csv(plot: Plot, out: BinaryIO) -> None:
    import pyarrow.csv as pc  # type: ignore[import-untyped, unused-ignore]  # no type information

    # Arrow writes a float32 as its shortest round-trip decimal. Batch by batch, so that Ctrl-C
    # in the main thread is seen between them.
    table = arrow_table(plot)
    with pc.CSVWriter(out, table.schema) as writer:
        for batch in table.to_batches(max_chunksize=CSV_BATCH_ROWS):
            writer.write_batch(batch)


def write_npz(plot: Plot, out: BinaryIO) -> None:
    # numpy.savez's archive, as older NumPy writes it, but closed whatever happens: savez of NumPy
    # 2.0 leaves it open when a write fails, and its finaliser then reports a second failure.
    with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_STORED, allowZip64=True) as archive:
        for name, array in (("names", np.array(plot.names, dtype=str)), ("values", plot.values)):
            with archive.open(f"{name}.npy", "w", force_zip64=True) as member:
                np.lib.format.write_array(member, np.asanyarray(array), allow_pickle=False)


def write_netcdf(plot: Plot, out: BinaryIO) -> None:
    from ..xarray_backend import plot_dataset

    distinct_names(plot, "netCDF")
    dataset = plot_dataset(plot)
    # Made in memory and then written: HDF5 does not survive a write of its own that fails (a full
    # file system took the process down, after a stream of "Exception ignored" tracebacks).
    # (Through h5netcdf's own file on the buffer: xarray before 2025 writes a file object with scipy only.)
    import h5netcdf
    from xarray.backends import H5NetCDFStore

    made = io.BytesIO()
    with h5netcdf.File(made, "w") as file:
        # No fill value: every value, NaN included, is data and is written as it is.
        dataset.dump_to_store(H5NetCDFStore(file, mode="w"),
                              encoding={name: {"_FillValue": None} for name in plot.names})
    out.write(made.getbuffer())


WRITERS: Dict[str, Callable[[Plot, BinaryIO], None]] = {"parquet": write_parquet, "csv": write_csv,
                                                        "npz": write_npz, "nc": write_netcdf}


def check_libraries(fmt: str) -> None:
    modules, extra = NEEDS[fmt]
    for module in modules:
        try:
            __import__(module)
        except ImportError as error:
            raise UsageError(f"writing {fmt} needs {module.split('.')[0]}: pip install \"tarvel[{extra}]\" "
                             f"({error})") from None


def write_atomically(plot: Plot, writer: Callable[[Plot, BinaryIO], None], out: Path, stop: Stop) -> None:
    temporary = str(out.with_name(f".{out.name}.{os.getpid()}-{threading.get_ident()}.partial"))
    try:
        with stop.create(temporary) as file:
            writer(plot, file)
        stop.finish(temporary, str(out))
    except OSError as error:
        raise OutputError(f"{out}: {error.strerror or error}") from None
    except (ValueError, TypeError, RuntimeError) as error:  # the writing library refused the data
        raise OutputError(f"{out}: {error}") from None
    finally:
        stop.abandon(temporary)


def outputs(files: List[str], output: str, to: Optional[str]) -> Dict[str, Any]:
    """The format and every input's output path; a usage error when they cannot be told."""
    out = Path(output)
    into_directory = len(files) > 1 or out.is_dir()
    fmt = to or (None if into_directory else SUFFIXES.get(out.suffix.lower()))
    if fmt is None:
        if into_directory:
            raise UsageError("give the format with --to when OUT is a directory")
        raise UsageError(f"cannot tell the format from {output!r}: give --to, or a suffix among "
                         f"{', '.join(sorted(SUFFIXES))}")
    if not into_directory:
        paths = {files[0]: out}
    else:
        paths = {name: out / (Path(name).stem + FORMAT_SUFFIX[fmt]) for name in files}
    no_input_replaced(files, paths.values())
    seen: Dict[str, str] = {}
    for name, target in paths.items():
        where = os.path.realpath(target)
        if where in seen and seen[where] != name:
            raise UsageError(f"{seen[where]} and {name} would both be written to {target}")
        seen[where] = name
    plan: Dict[str, Any] = {"format": fmt, "paths": paths}
    if into_directory:
        plan["directory"] = out
    return plan


def _identities(path: Union[str, Path]) -> List[Tuple[Any, ...]]:
    """What tells a file from the others: its resolved path, and its device and inode when it is there."""
    found: List[Tuple[Any, ...]] = [("path", os.path.realpath(path))]
    try:
        status = os.stat(path)
    except (OSError, ValueError):
        return found
    return found + [("file", status.st_dev, status.st_ino)]


def no_input_replaced(files: List[str], outputs: Iterable[Path]) -> None:
    """A usage error when an output would be one of the inputs: the same file (through a hard or a
    symbolic link, or another spelling of its path), or, for a file that is not there, the same path."""
    inputs = {identity: name for name in files for identity in _identities(name)}
    for target in outputs:
        for identity in _identities(target):
            if identity in inputs:
                raise UsageError(f"the output {target} would replace the input {inputs[identity]}")


def run(args: argparse.Namespace) -> int:
    plan = outputs(args.files, args.output, args.to)
    check_libraries(plan["format"])
    if "directory" in plan:
        try:
            plan["directory"].mkdir(parents=True, exist_ok=True)
        except OSError as error:
            raise UsageError(f"cannot make the directory {args.output}: {error.strerror or error}") from None
    options = read_options(args)
    writer = WRITERS[plan["format"]]

    files = Run("convert", args.files, quiet=args.quiet, jobs=args.jobs)

    def convert(path: str) -> None:
        write_atomically(read_plot(path, options, files.stop.cancel), writer, plan["paths"][path], files.stop)

    for _ in files.each(convert):
        pass
    return 1 if files.failed else 0

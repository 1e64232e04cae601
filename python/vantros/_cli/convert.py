"""``vantros convert``: plot files to Parquet, CSV, NumPy .npz, netCDF or plot files again."""

from __future__ import annotations

import argparse
import os
from pathlib import Path
from typing import Any, Dict, Iterable, List, Optional, Tuple, Union

from .._formats import require_format, write
from .._plot import Plot
from .._compression import without_compression
from .options import add_read_options, add_run_options, read_options, read_plot
from .runner import OutputError, Run, Stop, UsageError, write_progress

DESCRIPTION = """\
Writes each file's time and parameters, float32, the time first, the names as column
(or variable) names:

  parquet  a Parquet table (pyarrow), one float32 column per parameter
  csv      a header line of names, then one line per block; each value the shortest
           decimal that reads back to the same float32 (nan, inf, -inf as such)
  npz      NumPy arrays "names" (str) and "values" (float32, blocks x parameters)
  nc       netCDF-4 (xarray with h5netcdf): the time as coordinate and dimension,
           one variable per further parameter
  vantros  a plot file as VANTROS writes it, fields of 15 bytes (%15.8E), in which
           every value reads back bit for bit (what --columns and --blocks kept)

The format is --to, or else OUT's suffix (.parquet or .pq, .csv, .npz, .nc, .plt). With
several files, OUT is a directory (made when missing) and each file is written as
<input name without its suffix>.<format suffix> (run1.plt.gz: run1.<format suffix>;
a compressed input, .gz, .bz2, .xz or .zst, is decompressed as it is read). An output is written under a
temporary name and renamed when complete. An output that would be one of the inputs,
or that two inputs would write, is a usage error.
"""

SUFFIXES = {".parquet": "parquet", ".pq": "parquet", ".csv": "csv", ".npz": "npz", ".nc": "nc", ".plt": "vantros"}
FORMAT_SUFFIX = {"parquet": ".parquet", "csv": ".csv", "npz": ".npz", "nc": ".nc", "vantros": ".plt"}


def add_parser(commands: Any) -> None:
    parser = commands.add_parser("convert", help="plot files to Parquet, CSV, .npz, netCDF or plot files",
                                 description=DESCRIPTION, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("files", nargs="+", metavar="FILE")
    parser.add_argument("-o", "--output", required=True, metavar="OUT",
                        help="the output file, or the directory for several files")
    parser.add_argument("--to", choices=sorted(FORMAT_SUFFIX), help="the format (default: from OUT's suffix)")
    add_read_options(parser)
    add_run_options(parser)
    parser.set_defaults(run=run)


def check_libraries(fmt: str) -> None:
    try:
        require_format(fmt)
    except ImportError as error:
        raise UsageError(str(error)) from None


def write_atomically(plot: Plot, fmt: str, out: Path, stop: Stop) -> None:
    """The library's writer into the run's Replacement of ``out`` (see Stop.create), renamed into place
    when complete."""
    replacement = None
    try:
        replacement = stop.create(str(out))
        write(plot, fmt, replacement.file, keep="--columns", progress=write_progress())
        stop.finish(replacement)
    except OSError as error:
        raise OutputError(f"{out}: {error.strerror or error}") from None
    except (ValueError, TypeError, RuntimeError) as error:  # the writing library refused the data
        raise OutputError(f"{out}: {error}") from None
    finally:
        if replacement is not None:
            stop.abandon(replacement)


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
        paths = {name: out / (Path(without_compression(name)).stem + FORMAT_SUFFIX[fmt]) for name in files}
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

    files = Run("convert", args.files, quiet=args.quiet, jobs=args.jobs, writes=True)

    def convert(path: str) -> None:
        write_atomically(read_plot(path, options, files.stop.cancel), plan["format"], plan["paths"][path],
                         files.stop)

    for _ in files.each(convert):
        pass
    return 1 if files.failed else 0

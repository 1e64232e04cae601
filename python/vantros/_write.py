"""Plot files written in the layout VANTROS writes and the reader reads: vantros.write and
Plot.to_vantros; and the parameters of a pandas DataFrame or an xarray Dataset as a plot file holds
them (Plot.from_pandas, Plot.from_xarray, vantros.write of a frame), what it cannot hold refused.

The layout: a count line that ends with the number of parameters, one name line per
parameter (the time's first), then per block a block-leading line and the data lines of the
block's values, ten fields a line, each field ``%N.(N-7)E`` (``%15.8E``, ``%12.5E``): blanks,
the sign or a blank, one digit, the point, N - 7 digits, ``E`` and a signed two-digit exponent,
which every finite float32 needs no more than. A field is the value rounded to nearest, or toward
zero where that would read back as an infinity (``_in_range``).
"""

import math
import operator
import sys
from decimal import Decimal
from typing import (TYPE_CHECKING, Any, BinaryIO, Callable, List, NamedTuple, Optional, Sequence, Tuple, Union, cast,
                    overload)

import numpy as np
import numpy.typing as npt

from ._reader import FIELDS_PER_LINE, read_header
from ._output import Target, write_into

if TYPE_CHECKING:
    import pandas
    import xarray

    from ._plot import Float32Array, Plot

COUNT_LINE = "  VANTROS PLOT FILE %5d\n"
NAME_LINE = "  %s\n"
BLOCK_LINE = "  STEP %8d\n"
# The narrowest field of the %E layout: a sign, d.d, E and a signed two-digit exponent.
NARROWEST = 8
# The width from which every float32 reads back as it was: N - 6 = 9 significant digits tell
# any two float32 apart.
EXACT_WIDTH = 15
# Blocks formatted by one % operation.
CHUNK_BLOCKS = 4096
# Where a field's text reads as an infinity: from the float32 halfway between the largest finite value
# and 2**128 on (to nearest, ties to even: the largest has an odd significand).
OVERFLOW = 2 ** 128 - 2 ** 103
# Below this magnitude no field of two or more digits rounds to OVERFLOW (at two digits, to at most 3.4E+38).
ROUNDS_BELOW = np.float32(3.35e38)
# From this width on (eight digits) no float32 rounds to OVERFLOW: the largest is written 3.4028235E+38.
ROUNDED_OVER_WIDTH = 14


def field_width(n_digits: Any) -> int:
    """``n_digits`` as a field width of the layout; a TypeError or ValueError for any other."""
    if isinstance(n_digits, bool):
        raise TypeError("n_digits must be an integer, not bool")
    n = operator.index(n_digits)
    if n < NARROWEST:
        raise ValueError(f"n_digits must be at least {NARROWEST} (a field of the %E layout), not {n}")
    return n


def _name_list(names: Sequence[str]) -> Sequence[str]:
    if isinstance(names, str) or not len(names):
        raise ValueError("names must be a sequence of the parameters' names, the time's first")
    return names


def _header(names: Sequence[str]) -> bytes:
    """The count and name lines; a name that does not read back as it is given is a ValueError."""
    lines = [COUNT_LINE % len(names)]
    for j, name in enumerate(names):
        if not isinstance(name, str):
            raise TypeError(f"name {j} must be a str, not {type(name).__name__}")
        if "\n" in name or "\r" in name:
            raise ValueError(f"name {j} ({name!r}) must be one line, without line feeds or carriage returns")
        lines.append(NAME_LINE % name)
    try:
        header = "".join(lines).encode("utf-8")
    except UnicodeEncodeError as error:
        raise ValueError(f"a name holds {error.object[error.start:error.end]!r}, which UTF-8 cannot encode") from None
    # The reader itself says what it makes of the names: each line trimmed of white space.
    read_back = read_header(header, ended=True).names
    for j, (name, got) in enumerate(zip(names, read_back)):
        if got != name:
            raise ValueError(f"name {j} ({name!r}) would read back as {got!r}: the reader trims white space "
                             "from the ends of a name line")
    return header


def _field_text(value: float, n_digits: int) -> str:
    """One field, its NaN signed (``%E`` drops a NaN's sign)."""
    if value != value and np.signbit(value):
        return "-NAN".rjust(n_digits)
    return "%*.*E" % (n_digits, n_digits - 7, value)


def _in_range(value: float, n_digits: int) -> float:
    """``value`` (finite, of a magnitude from ROUNDS_BELOW on: an integer), or, where its field rounded to
    nearest would read as an infinity, the value of its field rounded toward zero (a float64 that %E
    writes with those digits: below ROUNDED_OVER_WIDTH they are seven at most)."""
    if abs(Decimal("%.*E" % (n_digits - 7, value))) < OVERFLOW:
        return value
    magnitude = int(abs(value))
    unit = 10 ** (len(str(magnitude)) - (n_digits - 6))
    return math.copysign(float(magnitude // unit * unit), value)


def _block_text(step: int, row: List[float], n_digits: int) -> str:
    fields = [_field_text(v, n_digits) for v in row]
    lines = [BLOCK_LINE % step] + ["".join(fields[k:k + FIELDS_PER_LINE]) + "\n"
                                   for k in range(0, len(fields), FIELDS_PER_LINE)]
    return "".join(lines)


def _write_blocks(out: BinaryIO, header: bytes, data: "Float32Array", n_digits: int,
                  progress: Optional[Callable[[float], object]]) -> None:
    """The header, then the blocks of ``data`` (parameters x blocks, float32), a chunk of blocks at a
    time, ``progress`` (when given) told the share of the blocks written after each."""
    count, blocks = data.shape
    field = f"%{n_digits}.{n_digits - 7}E"
    block_format = BLOCK_LINE + "".join(field * min(FIELDS_PER_LINE, count - k) + "\n"
                                        for k in range(0, count, FIELDS_PER_LINE))
    out.write(header)
    for start in range(0, blocks, CHUNK_BLOCKS):
        stop = min(blocks, start + CHUNK_BLOCKS)
        chunk = data[:, start:stop]
        table = np.empty((stop - start, count + 1), dtype=object)
        table[:, 0] = range(start + 1, stop + 1)
        with np.errstate(invalid="ignore"):  # (a signalling NaN widens to a quiet one)
            table[:, 1:] = chunk.T.astype(np.float64)
        if n_digits < ROUNDED_OVER_WIDTH:
            magnitude = np.abs(chunk)
            for j, k in zip(*np.nonzero((magnitude >= ROUNDS_BELOW) & (magnitude < np.inf))):
                table[k, j + 1] = _in_range(table[k, j + 1], n_digits)
        if np.signbit(chunk[np.isnan(chunk)]).any():
            text = "".join(_block_text(row[0], row[1:], n_digits) for row in table.tolist())
        else:
            text = (block_format * (stop - start)) % tuple(table.ravel().tolist())
        out.write(text.encode("ascii"))
        if progress is not None:
            progress(stop / blocks)


def _float32(values: npt.ArrayLike, what: str) -> "Float32Array":
    with np.errstate(over="ignore"):  # beyond float32's range: an infinity, as a cast gives it
        array = np.asarray(values, dtype=np.float32)
    if array.dtype != np.float32:
        raise TypeError(f"{what} must be numbers")
    return array


# The kinds of dtype (``numpy.dtype.kind``, which pandas' own dtypes have too) whose values a plot file's
# fields hold: floats, each as the float32 nearest to it (rounded to nearest, as the reader rounds a
# field's text; beyond float32's range an infinity), and integers, as the nearest float32 (exact up to
# 2**24).
NUMBER_KINDS = "fiu"
# What the values of some other kinds are, and how to make numbers of them; another kind is told by its
# dtype (strings, objects, categories).
NOT_NUMBERS = {
    "b": ("booleans", "; .astype('float32') makes them 0 and 1"),
    "c": ("complex numbers", "; write .real and .imag as two parameters"),
    "M": ("dates", "; write them as numbers, such as the seconds from the run's start"),
    "m": ("durations", "; write them as numbers of seconds (.total_seconds())"),
}
# How a frame names the time when its index is the time and has no name.
NAME_THE_INDEX = "frame.rename_axis('TIME')"


class Parameters(NamedTuple):
    """A plot's parameters as a plot file holds them: the names, the time's first, each a name line that
    reads back as it is, and the values, float32, parameters x blocks (the values' own array)."""

    names: Tuple[str, ...]
    data: "Float32Array"


def _numbers(dtype: Any, what: str) -> None:
    """A TypeError for ``what`` (``"column 'X'"``) when its dtype holds values that are not numbers."""
    kind = getattr(dtype, "kind", "O")
    if kind not in NUMBER_KINDS:
        values, hint = NOT_NUMBERS.get(kind, (f"values of dtype {dtype}", ""))
        raise TypeError(f"{what} holds {values}: a plot file holds numbers only, each as a float32{hint}")


def _name(label: Any, what: str, hint: str) -> str:
    """A label as a parameter's name: a str, else a TypeError."""
    if not isinstance(label, str):
        raise TypeError(f"{what} is labelled {label!r}, not by a str: a plot file names each parameter with a "
                        f"line of text ({hint})")
    return str(label)


def _checked(names: Sequence[str], dtypes: Sequence[Tuple[str, Any]]) -> Tuple[str, ...]:
    """The names, checked as _header checks them, once each column's dtype is checked: ``dtypes`` are
    (what, dtype) pairs, ``what`` the column's words for a message."""
    for what, dtype in dtypes:
        _numbers(dtype, what)
    _header(names)
    return tuple(names)


def frame_parameters(frame: "pandas.DataFrame", time: Optional[str] = None) -> Parameters:
    """The parameters of a DataFrame: the index the time, named by the index's name, and a parameter per
    column, in order; or, with ``time`` naming a column, that column the time and the other columns the
    further parameters (the index left out)."""
    import pandas as pd  # (a frame was given: pandas is there)

    if isinstance(frame.columns, pd.MultiIndex):
        raise ValueError("the frame's columns are a MultiIndex: a plot file names each parameter with one line of "
                         "text (join the levels into one name: frame.columns = ['_'.join(map(str, c)) for c in "
                         "frame.columns])")
    labels = [_name(label, f"column {j}", "frame.columns = frame.columns.astype(str) names them by their text")
              for j, label in enumerate(frame.columns)]
    dtypes = [(f"column {label!r}", dtype) for label, dtype in zip(labels, frame.dtypes)]
    if time is None:
        index = frame.index
        if isinstance(index, pd.MultiIndex):
            raise ValueError("the frame's index is a MultiIndex: the index is the time, one number per block "
                             "(move the other levels into columns with frame.reset_index(level=[...]))")
        if index.name is None:
            raise ValueError("the frame's index has no name: the index is the time, and its name is the plot "
                             f"file's first name line (name it with {NAME_THE_INDEX}, or pass time='COLUMN' to "
                             "take a column as the time)")
        name = _name(index.name, "the index", f"name it with {NAME_THE_INDEX}")
        names = _checked([name, *labels], [(f"the index ({name!r}, the time)", index.dtype), *dtypes])
        data = np.empty((len(names), len(frame)), dtype=np.float32)
        with np.errstate(over="ignore", invalid="ignore"):  # (beyond float32's range: an infinity, as casts give)
            data[0] = index.to_numpy(dtype=np.float32, na_value=np.nan)
            data[1:] = frame.to_numpy(dtype=np.float32, na_value=np.nan).T
        return Parameters(names, data)
    if not isinstance(time, str):
        raise TypeError(f"time must be the name of a column, a str, not {type(time).__name__}")
    found = [j for j, label in enumerate(labels) if label == time]
    if len(found) != 1:
        raise ValueError(f"time={time!r} must name one column of the frame, and names {len(found) or 'none'}")
    at = found[0]
    names = _checked([time, *labels[:at], *labels[at + 1:]], [dtypes[at], *dtypes[:at], *dtypes[at + 1:]])
    data = np.empty((len(names), len(frame)), dtype=np.float32)
    with np.errstate(over="ignore", invalid="ignore"):
        values = frame.to_numpy(dtype=np.float32, na_value=np.nan)
    data[0], data[1:at + 1], data[at + 1:] = values[:, at], values[:, :at].T, values[:, at + 1:].T
    return Parameters(names, data)


def dataset_parameters(dataset: "xarray.Dataset") -> Parameters:
    """The parameters of a Dataset of one dimension, the time: its coordinate first, named by the
    dimension, then a parameter per data variable, in order (attributes and coordinates of no dimension
    left out)."""
    dimensions = tuple(dataset.sizes)
    if len(dimensions) != 1:
        raise ValueError(f"the Dataset has {len(dimensions)} dimensions {dimensions}, and a plot file one: the time"
                         + (" (choose one value of each other with .isel() or .sel())" if dimensions else ""))
    time = _name(dimensions[0], "the dimension", "rename it with dataset.rename({...: 'TIME'})")
    if time not in dataset.coords:
        raise ValueError(f"the dimension {time!r} has no coordinate: its values are the time, a plot file's first "
                         f"parameter (give them with dataset.assign_coords({time}=...))")
    for label, coordinate in dataset.coords.items():
        if label != time and coordinate.ndim:
            raise ValueError(f"the coordinate {label!r} is a series along the time, which a plot file holds as a "
                             f"parameter only (make it a variable with dataset.reset_coords({label!r}), or leave it "
                             f"out with dataset.drop_vars({label!r}))")
    labels = [_name(label, "a variable", "rename it with dataset.rename({...: 'NAME'})")
              for label in dataset.data_vars]
    for label in labels:
        if dataset.variables[label].dims != (time,):
            raise ValueError(f"variable {label!r} has the dimensions {dataset.variables[label].dims}: a plot file "
                             f"holds each parameter as a series along the time, ({time!r},)")
    names = _checked([time, *labels], [(f"the coordinate {time!r} (the time)", dataset.variables[time].dtype),
                                       *((f"variable {label!r}", dataset.variables[label].dtype) for label in labels)])
    # Dask's chunks computed together, not once per variable; a Dataset without chunks taken as it is (its
    # compute() copies every variable: 1.3 s for 100,000 of them).
    try:
        chunked = bool(dataset.chunksizes)
    except ValueError:  # (chunks that differ from one variable to another)
        chunked = True
    loaded = (dataset.compute() if chunked else dataset).variables
    data = np.empty((len(names), dataset.sizes[time]), dtype=np.float32)
    with np.errstate(over="ignore", invalid="ignore"):
        for row, label in zip(data, names):
            row[:] = loaded[label].values
    return Parameters(names, data)


def frame_like(data: Any) -> Optional[Parameters]:
    """The parameters of a pandas DataFrame or an xarray Dataset; None for anything else. (A frame is told
    without importing pandas or xarray: if the library was never imported, nothing is one of its frames.)"""
    pd, xr = sys.modules.get("pandas"), sys.modules.get("xarray")
    if pd is not None and isinstance(data, pd.DataFrame):
        return frame_parameters(data)
    if xr is not None and isinstance(data, xr.Dataset):
        return dataset_parameters(data)
    return None


def write_plot(target: Target, names: Sequence[str], data: "Float32Array", n_digits: int = EXACT_WIDTH,
               progress: Optional[Callable[[float], object]] = None) -> None:
    """Writes the plot file of ``data`` (parameters x blocks, float32, one row per name); ``progress``: told
    the share of the blocks written, as it grows."""
    width = field_width(n_digits)
    header = _header(_name_list(names))
    if data.shape[0] != len(names):
        raise ValueError(f"{len(names)} names for {data.shape[0]} parameters")
    write_into(target, lambda out: _write_blocks(out, header, data, width, progress))


@overload
def write(path: Target, names: Union["Plot", "pandas.DataFrame", "xarray.Dataset"], *, n_digits: int = EXACT_WIDTH
          ) -> None: ...


@overload
def write(path: Target, names: Sequence[str], time: npt.ArrayLike, values: Optional[npt.ArrayLike] = None,
          n_digits: int = EXACT_WIDTH) -> None: ...


def write(path: Target, names: Union[Sequence[str], "Plot", "pandas.DataFrame", "xarray.Dataset"],
          time: Optional[npt.ArrayLike] = None, values: Optional[npt.ArrayLike] = None,
          n_digits: int = EXACT_WIDTH) -> None:
    """Writes a plot file in the layout VANTROS writes, which ``vantros.read`` and
    ``tarvel.zorn_read_vantros`` read.

    The file holds a count line (``  VANTROS PLOT FILE     N``), one name line per parameter,
    the time's first, and per block a block-leading line (``  STEP        1``, counted from 1)
    and the data lines of the block's values, ten fields of ``n_digits`` bytes a line, each
    field written as C's ``%N.(N-7)E`` (``%15.8E``, ``%12.5E``). Lines end with a line feed.

    With ``n_digits=15`` (or more) every float32 reads back bit for bit: ``%15.8E`` gives nine
    significant digits, which tell any two float32 values apart, subnormals included. With
    ``n_digits=12`` the values are rounded to six significant digits (``%12.5E``), as VANTROS
    writes such files, and read back as the float32 nearest to those. The infinities are
    written as ``INF`` and ``-INF``; a NaN as ``NAN`` or ``-NAN``, which read back as the quiet
    NaN of its sign (``0x7FC00000``, ``0xFFC00000``): a NaN's payload is not kept.

    ``vantros.write(path, plot)`` writes what ``plot.to_vantros(path)`` writes, and
    ``vantros.write(path, frame)`` what ``Plot.from_pandas(frame).to_vantros(path)`` (and
    ``Plot.from_xarray(dataset)`` for a Dataset) writes: each refuses what a plot file cannot
    hold before anything is written.

    Parameters
    ----------
    path : str, bytes, os.PathLike or binary file object
        A path is written under a hidden temporary name in its folder and renamed into place
        once complete (a write that fails leaves the file that was there, and no temporary);
        a file object is written from where it stands and left open.
    names : sequence of str, Plot, pandas.DataFrame or xarray.Dataset
        The parameters' names, the time's first. Each must be one line (no line feed nor
        carriage return), encodable as UTF-8 and without white space at its ends (the reader
        trims it): a name that would read back otherwise is a ValueError. Or a ``Plot``, a
        DataFrame indexed by the time (as ``Plot.from_pandas`` takes it; for a column as the
        time, ``Plot.from_pandas(frame, time="TIME")``) or a Dataset along the time (as
        ``Plot.from_xarray`` takes it), which hold their names, time and values: then
        ``time`` and ``values`` are not given.
    time : array_like
        The time of every block, 1-D (with ``names`` a sequence of names).
    values : array_like or None
        The other parameters' values, blocks x parameters (``len(time)`` rows,
        ``len(names) - 1`` columns); ``None`` when the time is the only parameter.
        Converted to float32 as NumPy casts (a float64 beyond float32's range becomes an
        infinity).
    n_digits : int, default 15
        The field width, at least 8; 15 keeps every value, 12 is the narrower layout of
        VANTROS. At every width a finite value reads back finite: a value whose field
        rounded to nearest would read as an infinity (the largest float32 at width 10,
        ``3.403E+38``) is rounded toward zero instead (``3.402E+38``).

    Returns
    -------
    None

    Raises
    ------
    ValueError
        A name that is not one line or would not read back as given, or shapes that do not
        fit the names; a frame or Dataset laid out otherwise than a plot file (see
        ``Plot.from_pandas``, ``Plot.from_xarray``).
    TypeError
        Names that are not str, values that are not numbers (booleans, text, dates, complex
        numbers); ``time`` or ``values`` given with a plot or frame.
    OSError
        The file cannot be written.

    See Also
    --------
    Plot.to_vantros : the same for a ``Plot``.
    Plot.from_pandas, Plot.from_xarray : a ``Plot`` of a DataFrame, of a Dataset.

    Examples
    --------
    >>> import numpy as np
    >>> time = np.array([0.0, 0.5, 1.0], dtype=np.float32)
    >>> vantros.write("small.plt", ["TIME", "PRES-01"], time, [[1e5], [1.5e5], [2e5]])
    >>> vantros.read("small.plt")["PRES-01"]
    array([100000., 150000., 200000.], dtype=float32)
    >>> vantros.write("small-copy.plt", vantros.read("small.plt").to_pandas())  # doctest: +SKIP
    """
    parameters = frame_like(names)
    if parameters is not None or callable(getattr(names, "to_vantros", None)):
        if time is not None or values is not None:
            raise TypeError(f"time and values go with a sequence of names: a {type(names).__name__} holds its own")
        if parameters is None:  # a Plot (told by its method: the writers' floor does not import the data model)
            cast("Plot", names).to_vantros(path, n_digits)
        else:
            write_plot(path, parameters.names, parameters.data, n_digits)
        return
    if time is None:
        raise TypeError("write() needs the time with a sequence of names: write(path, names, time, values)")
    names = cast(Sequence[str], names)
    _name_list(names)
    times = _float32(time, "time")
    if times.ndim != 1:
        raise ValueError(f"time must be 1-D, not of shape {times.shape}")
    others = (np.empty((len(times), 0), dtype=np.float32) if values is None else _float32(values, "values"))
    if others.ndim != 2 or others.shape[0] != len(times):
        raise ValueError(f"values must be blocks x parameters ({len(times)} rows), not of shape {others.shape}")
    if others.shape[1] != len(names) - 1:
        raise ValueError(f"{len(names)} names for the time and {others.shape[1]} further parameters")
    data = np.empty((others.shape[1] + 1, len(times)), dtype=np.float32)
    data[0] = times
    data[1:] = others.T
    write_plot(path, names, data, n_digits)


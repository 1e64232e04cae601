"""Plot: one plot file's parameters as float32 arrays, with their names."""

import html
import inspect
import operator
import textwrap
from typing import (TYPE_CHECKING, Any, Callable, Dict, Iterable, Iterator, List, Mapping, Optional, Sequence, Tuple,
                    Type, TypeVar, Union, cast, overload)

import numpy as np
import numpy.typing as npt

from ._extras import require

from ._sources import Target

if TYPE_CHECKING:
    import pandas
    import xarray

    from ._write import Parameters

Float32Array = npt.NDArray[np.float32]
Method = TypeVar("Method", bound=Callable[..., Any])
Default = TypeVar("Default")
Key = Union[str, int]
PlotType = TypeVar("PlotType", bound="Plot")
# The attributes in which to_pandas and to_xarray keep what the file told of itself beside its values,
# and from which from_pandas and from_xarray take it back: the field width, when known, and whether the
# read was complete, as 1 or 0 (netCDF attributes hold no booleans).
N_DIGITS_ATTR = "n_digits"
COMPLETE_ATTR = "complete"
# The path of a plot made of a frame, and of a Dataset that tells none (``encoding["source"]``).
FRAME_PATH = "<pandas.DataFrame>"
DATASET_PATH = "<xarray.Dataset>"
# The parameters that the notebook view lists; the others are counted in its last row.
HTML_PARAMETERS = 50
# The style of every cell of the notebook views' tables (a page's own style sheet may give them no padding).
HTML_CELL_STYLE = "padding: 0.1em 0.75em"

# What the docstrings of the writers (Plot.to_parquet and the others) share, after their first paragraph.
WRITER_SECTIONS = """
    Parameters
    ----------
    target : str, bytes, os.PathLike or binary file object
        Where to write it: a path is replaced once the file is complete, a file object is
        written from where it stands and left open (see ``Plot``).

    Returns
    -------
    None
"""


def _writer(method: Method) -> Method:
    """A writer, its docstring completed with WRITER_SECTIONS (none under ``python -OO``)."""
    if method.__doc__:
        summary, rest = inspect.cleandoc(method.__doc__).split("\n\n", 1)
        method.__doc__ = f"{summary}\n{textwrap.dedent(WRITER_SECTIONS)}\n{rest}"
    return method


class Plot:
    """The contents of one plot file.

    - ``names``: the parameter names (each name line trimmed), ``names[0]`` the time's;
    - ``time``: the time of every block, float32;
    - ``values``: float32, blocks x parameters, column ``j`` being parameter
      ``j`` of ``names`` (a transposed view: each parameter's series is contiguous);
      ``numpy.asarray(plot)`` gives it too;
    - ``plot["PRES-01"]``, ``plot[3]``: one parameter's series, a view;
      ``plot[["PRES-01", "TEMP-01"]]``: a ``Plot`` of those parameters and the time;
      ``plot.get(name, default)``;
    - ``len(plot)``: the blocks; ``keys()``: the names; ``items()``: (name, series)
      pairs; ``name in plot``; ``dict(plot)``: name -> series;
    - ``n_digits``: the field width used (``None`` for a file without blocks
      read without a width); ``path``; ``complete`` (False when a partial read
      stopped inside a block).

    ``to_pandas()`` and ``to_xarray()`` give the plot to those libraries on its arrays, with
    the names (``pandas.DataFrame(plot)`` is the frame of ``numpy.asarray(plot)``, its
    columns numbered, as for any array), and ``Plot.from_pandas(frame)`` and
    ``Plot.from_xarray(dataset)`` make a plot of such a frame again; ``to_parquet``, ``to_csv``, ``to_npz``,
    ``to_netcdf`` and ``to_vantros`` (a plot file) write the files that ``vantros convert``
    writes, into a path or a binary file object. A path is written under a hidden temporary name in its directory and renamed
    into place when complete: a write that fails (a full file system) leaves the file that was
    there, and no temporary. A file object (``open(path, "wb")``, ``io.BytesIO()``) is written
    from where it stands and left open. In a notebook a plot shows itself as a table of its
    file, blocks, time span and parameters with their least and greatest values.
    """

    __slots__ = {
        "_names": "The parameter names.",
        "_data": "The values, parameters x blocks.",
        "n_digits": "The field width in bytes that the file was read with (``None`` for a file without "
                    "blocks read without a width).",
        "path": "The file read: the path given to ``vantros.read`` (as ``str``), a file object's ``name``, "
                "or ``\"<file object>\"``.",
        "complete": "False when a partial read (``partial=True``) stopped inside a block, else True.",
    }

    def __init__(self, names: Tuple[str, ...], data: Float32Array, n_digits: Optional[int], path: str,
                 complete: bool = True) -> None:
        if data.ndim != 2 or data.shape[0] != len(names):
            raise ValueError("data must be parameters x blocks, one row per name")
        self._names = tuple(names)
        self._data = data
        self.n_digits = n_digits
        self.path = path
        self.complete = complete

    @property
    def names(self) -> Tuple[str, ...]:
        """The parameter names, one per name line of the file, each trimmed of white space;
        ``names[0]`` is the time's. Two parameters may have one name.

        Examples
        --------
        >>> vantros.read("examples/plot_12.txt").names[:3]
        ('TIME', 'PRES-01', 'TEMP-01')
        """
        return self._names

    @property
    def time(self) -> Float32Array:
        """The time of every block, float32: parameter 0, ``plot[0]``, a view of ``values``.

        Examples
        --------
        >>> vantros.read("examples/plot_12.txt").time.shape
        (300,)
        """
        return cast(Float32Array, self._data[0])

    @property
    def values(self) -> Float32Array:
        """Every value, float32, blocks x parameters: column ``j`` is parameter ``j`` of
        ``names``. A transposed view of the plot's arrays (no copy), in which each parameter's
        series is contiguous; ``numpy.asarray(plot)`` gives the same array.

        Examples
        --------
        >>> vantros.read("examples/plot_12.txt").values.shape
        (300, 23)
        """
        return self._data.T

    def keys(self) -> Tuple[str, ...]:
        """The parameter names, ``names``, as a mapping's keys: ``dict(plot)`` maps each name
        to its series (of two parameters of one name, the first)."""
        return self._names

    def items(self) -> Tuple[Tuple[str, Float32Array], ...]:
        """The (name, series) pair of every parameter, the time's first, in file order.

        Returns
        -------
        tuple of (str, numpy.ndarray)
            Each series a float32 view of ``values``.

        Examples
        --------
        >>> [name for name, series in vantros.read("examples/plot_12.txt").items()][:2]
        ['TIME', 'PRES-01']
        """
        return tuple(zip(self._names, self._data))

    def get(self, key: Union[Key, List[Key]], default: Optional[Default] = None
            ) -> Union[Float32Array, "Plot", Default, None]:
        """``plot[key]``, or ``default`` when the plot has no such parameter.

        Parameters
        ----------
        key : str, int or list of them
            A name, an index into ``names`` or a list of them, as ``plot[key]`` takes.
        default : optional
            What is returned for a name or index that the plot does not have.

        Returns
        -------
        numpy.ndarray, Plot or default

        Raises
        ------
        TypeError
            A key of another type (a float, a tuple).

        Examples
        --------
        >>> vantros.read("examples/plot_12.txt").get("NOPE-01", "missing")
        'missing'
        """
        try:
            return self[key]
        except LookupError:
            return default

    def _index(self, key: Union[str, int]) -> int:
        if isinstance(key, str):
            try:
                return self._names.index(key)
            except ValueError:
                raise KeyError(key) from None
        if isinstance(key, bool) or not isinstance(key, (int, np.integer)):
            raise TypeError(f"a parameter is chosen by name or index, not {type(key).__name__}")
        index = operator.index(key)
        if not -len(self._names) <= index < len(self._names):
            raise IndexError(f"parameter index {index} out of range for {len(self._names)} parameters")
        return index % len(self._names)

    @overload
    def __getitem__(self, key: Key) -> Float32Array: ...

    @overload
    def __getitem__(self, key: List[Key]) -> "Plot": ...

    def __getitem__(self, key: Union[Key, List[Key]]) -> Union[Float32Array, "Plot"]:
        """One parameter's series by name or index (a float32 view), or, for a list of names
        and indices, a ``Plot`` of the time and those parameters in the order given (their
        arrays copied; the time, ``names[0]`` or 0, is not repeated).

        Raises
        ------
        KeyError
            A name that the plot does not have.
        IndexError
            An index outside ``names``.
        TypeError
            A key that is neither a name, an index nor a list of them.

        Examples
        --------
        >>> plot = vantros.read("examples/plot_12.txt")
        >>> plot["PRES-01"].dtype
        dtype('float32')
        >>> plot[["TEMP-01", "PRES-01"]].names
        ('TIME', 'TEMP-01', 'PRES-01')
        """
        if isinstance(key, (list, np.ndarray)):
            return self._chosen(key.tolist() if isinstance(key, np.ndarray) else key)
        return cast(Float32Array, self._data[self._index(key)])

    def _chosen(self, keys: Sequence[Key]) -> "Plot":
        rows = [0] + [j for j in map(self._index, keys) if j != 0]
        return Plot(tuple(self._names[j] for j in rows), self._data[rows], self.n_digits, self.path, self.complete)

    def __array__(self, dtype: Optional[npt.DTypeLike] = None, copy: Optional[bool] = None) -> np.ndarray:
        """``values`` for ``numpy.asarray(plot)``: the view itself, or a copy when ``copy`` is
        true or ``dtype`` is not float32 (which ``copy=False`` refuses with a ValueError)."""
        values = self.values
        if dtype is not None and np.dtype(dtype) != values.dtype:
            if copy is False:
                raise ValueError(f"the values are float32: an array of {np.dtype(dtype)} needs a copy")
            return values.astype(dtype)
        return values.copy() if copy else values

    def __contains__(self, name: object) -> bool:
        return name in self._names

    def __iter__(self) -> Iterator[str]:
        return iter(self._names)

    def __len__(self) -> int:
        return int(self._data.shape[1])

    def to_pandas(self) -> "pandas.DataFrame":
        """The plot as a pandas DataFrame on its arrays.

        Returns
        -------
        pandas.DataFrame
            Indexed by the time (named ``names[0]``), one float32 column per further
            parameter, named as it, sharing the values' memory (no copy); ``attrs`` holds
            ``complete`` (1, or 0 for a partial read) and ``n_digits`` when known, as
            ``to_xarray()``'s. ``Plot.from_pandas`` makes the plot of it again.

        Raises
        ------
        ImportError
            Without pandas: ``pip install "tarvel[pandas]"``.

        Examples
        --------
        >>> frame = vantros.read("examples/plot_12.txt").to_pandas()
        >>> frame.index.name, frame.shape
        ('TIME', (300, 22))
        """
        require(("pandas",), "pandas", "Plot.to_pandas")
        import pandas as pd

        index = pd.Index(self._data[0], name=self._names[0], copy=False)
        frame = pd.DataFrame(self._data[1:].T, index=index, columns=list(self._names[1:]), copy=False)
        frame.attrs = self._attrs()
        return frame

    def _attrs(self) -> Dict[str, int]:
        """The attributes of ``to_pandas()`` and ``to_xarray()``: the completeness, and the width when known."""
        attrs = {COMPLETE_ATTR: int(self.complete)}
        if self.n_digits is not None:
            attrs[N_DIGITS_ATTR] = self.n_digits
        return attrs

    @classmethod
    def _of(cls: Type[PlotType], parameters: "Parameters", attrs: Mapping[Any, Any], path: str) -> PlotType:
        """The plot of a frame's parameters, with the width and completeness that its ``attrs`` keep."""
        from ._write import field_width  # (as the to_* methods, the from_* ones stand on the writers)

        n_digits, complete = attrs.get(N_DIGITS_ATTR), attrs.get(COMPLETE_ATTR, 1)
        try:
            width = None if n_digits is None else field_width(n_digits)
        except (TypeError, ValueError) as error:
            raise type(error)(f"attrs[{N_DIGITS_ATTR!r}] is the field width: {error}") from None
        if isinstance(complete, (bool, int, np.integer)) and complete in (0, 1):
            return cls(parameters.names, parameters.data, width, path, bool(complete))
        raise ValueError(f"attrs[{COMPLETE_ATTR!r}] tells whether the read was complete: 1 or 0, not {complete!r}")

    @classmethod
    def from_pandas(cls: Type[PlotType], frame: "pandas.DataFrame", *, time: Optional[str] = None) -> PlotType:
        """The plot of a pandas DataFrame, as a plot file would hold it: the inverse of ``to_pandas()``.

        The index is the time, ``names[0]`` its name; each column is a further parameter,
        named as the column, in order (two columns may have one name). With ``time``, the
        column of that name is the time instead, the other columns the further parameters,
        and the index is left out. The values are copied into the plot's float32 arrays:
        float32 as they are, other floats rounded to the nearest float32 (as the reader
        rounds a field's text: beyond float32's range, an infinity), integers as the nearest
        float32 (exact up to 2**24); NaN and the infinities are values (a missing value of
        pandas' nullable dtypes, ``pd.NA``, is NaN). The blocks are the rows, in their order:
        the time need not grow, and may repeat (a run restarted from an earlier time). A
        frame without rows is a plot without blocks. ``attrs`` gives ``n_digits`` and
        ``complete``, as ``to_pandas()`` keeps them (without them: ``None`` and True);
        ``path`` is ``"<pandas.DataFrame>"``.

        Parameters
        ----------
        frame : pandas.DataFrame
        time : str, optional
            The name of the column that is the time, when the index is not.

        Returns
        -------
        Plot
            On arrays of its own: a later change to the frame does not change it.

        Raises
        ------
        TypeError
            Not a DataFrame; a column (or the index) labelled by anything but a str, or
            holding values that are not numbers: booleans, text, objects, categories,
            dates, durations, complex numbers. The message names the column.
        ValueError
            An index without a name (the time's name line) and no ``time``; a ``time``
            that names no column, or two; MultiIndex columns or index; a name that a name
            line does not hold as it is (a line feed, white space at its ends, text that
            UTF-8 cannot encode); ``attrs`` whose ``n_digits`` is no field width (an
            integer from 8 on) or whose ``complete`` is neither 1 nor 0.
        ImportError
            Without pandas: ``pip install "tarvel[pandas]"``.

        See Also
        --------
        vantros.write : ``vantros.write(path, frame)`` writes the plot file of a frame.

        Examples
        --------
        >>> frame = vantros.read("examples/plot_12.txt").to_pandas()
        >>> plot = vantros.Plot.from_pandas(frame * 2)
        >>> plot.names[:2], plot.n_digits, plot["PRES-01"].dtype
        (('TIME', 'PRES-01'), 12, dtype('float32'))
        """
        require(("pandas",), "pandas", "Plot.from_pandas")
        import pandas as pd

        from ._write import frame_parameters

        if not isinstance(frame, pd.DataFrame):
            hint = ": series.to_frame() makes one, its index the time" if isinstance(frame, pd.Series) else ""
            raise TypeError(f"Plot.from_pandas takes a pandas.DataFrame, not {type(frame).__name__}{hint}")
        return cls._of(frame_parameters(frame, time), frame.attrs, FRAME_PATH)

    @classmethod
    def from_xarray(cls: Type[PlotType], dataset: "xarray.Dataset") -> PlotType:
        """The plot of an xarray Dataset, as a plot file would hold it: the inverse of ``to_xarray()``.

        The Dataset has one dimension, the time: ``names[0]`` is its name and its coordinate
        the time; each data variable, a series along it, is a further parameter, in order.
        Coordinates without a dimension (``run`` of ``dataset.sel(run=...)``) and the other
        attributes are left out. The values are copied (Dask's chunks computed) into the
        plot's float32 arrays as ``from_pandas`` converts them. ``attrs`` gives ``n_digits``
        and ``complete``, as ``to_xarray()`` keeps them; ``path`` is ``encoding["source"]``
        (the file that ``xarray.open_dataset`` opened), else ``"<xarray.Dataset>"``.

        Parameters
        ----------
        dataset : xarray.Dataset

        Returns
        -------
        Plot

        Raises
        ------
        TypeError
            Not a Dataset (a DataArray: ``array.to_dataset()``); a name that is not a str;
            values that are not numbers (as ``from_pandas``).
        ValueError
            Another number of dimensions than one (a sweep's ``run`` and ``TIME``: choose a
            run with ``.isel()`` or ``.sel()``); a dimension without a coordinate; another
            coordinate along the time; a variable that is not a series along the time; names
            and ``attrs`` as ``from_pandas`` refuses them.
        ImportError
            Without xarray: ``pip install "tarvel[xarray]"``.

        See Also
        --------
        Plot.from_pandas : the plot of a DataFrame, whose values are converted alike.
        vantros.write : ``vantros.write(path, dataset)`` writes the plot file of a Dataset.

        Examples
        --------
        >>> dataset = vantros.read("examples/plot_12.txt").to_xarray()
        >>> plot = vantros.Plot.from_xarray(dataset.isel(TIME=slice(0, 100)))
        >>> plot.path, len(plot), plot.n_digits
        ('examples/plot_12.txt', 100, 12)
        """
        require(("xarray",), "xarray", "Plot.from_xarray")
        import xarray

        from ._write import dataset_parameters

        if not isinstance(dataset, xarray.Dataset):
            hint = ": array.to_dataset() makes one" if isinstance(dataset, xarray.DataArray) else ""
            raise TypeError(f"Plot.from_xarray takes an xarray.Dataset, not {type(dataset).__name__}{hint}")
        return cls._of(dataset_parameters(dataset), dataset.attrs, str(dataset.encoding.get("source", DATASET_PATH)))

    def to_xarray(self, *, drop_variables: Union[str, Iterable[str], None] = None) -> "xarray.Dataset":
        """The plot as an xarray Dataset, the one ``xarray.open_dataset(path, engine="vantros")`` gives.

        The time (named ``names[0]``) is the dimension and its coordinate, each further
        parameter a float32 variable of its name, on the plot's arrays (no copy); ``attrs``
        holds ``complete`` (1, or 0 for a partial read) and ``n_digits`` when known, and
        ``encoding["source"]`` the path.

        Parameters
        ----------
        drop_variables : str or iterable of str, optional
            Names to leave out, the time's included (the dimension stays, without its
            coordinate); names that the plot does not have are passed over.

        Returns
        -------
        xarray.Dataset

        Raises
        ------
        ValueError
            Two parameters of the same name (read one of them by index, ``columns=[...]``).
        ImportError
            Without xarray: ``pip install "tarvel[xarray]"``.

        Examples
        --------
        >>> ds = vantros.read("examples/plot_12.txt").to_xarray()
        >>> dict(ds.sizes), list(ds.data_vars)[:2]
        ({'TIME': 300}, ['PRES-01', 'TEMP-01'])
        >>> ds["PRES-01"].sel(TIME=slice(0, 1)).size  # the blocks up to t = 1
        150
        """
        from . import _formats  # (the writers stand on the data model: imported when one is used)

        return _formats.dataset(self, drop_variables)

    @_writer
    def to_parquet(self, target: Target) -> None:
        """Writes the plot as a Parquet table: one float32 column per parameter, the time first,
        named as the parameters (snappy, no dictionary encoding); the schema's metadata keeps
        ``complete`` (``"1"``, or ``"0"`` for a partial read) and ``n_digits`` when known, as text.

        Raises
        ------
        ValueError
            Two parameters of the same name.
        ImportError
            Without pyarrow: ``pip install "tarvel[parquet]"``.
        OSError
            The file cannot be written.

        Examples
        --------
        >>> import pyarrow.parquet
        >>> vantros.read("examples/plot_12.txt").to_parquet("plot_12.parquet")
        >>> table = pyarrow.parquet.read_table("plot_12.parquet")
        >>> table.num_rows, table.schema.field("PRES-01").type
        (300, DataType(float))
        """
        from . import _formats

        _formats.write(self, "parquet", target)

    @_writer
    def to_csv(self, target: Target) -> None:
        """Writes the plot as CSV: a header line of the names, then one line per block, the time
        first, each value the shortest decimal that reads back to the same float32 (``nan``,
        ``inf``, ``-inf`` as such).

        Raises
        ------
        ImportError
            Without pyarrow, which writes the text: ``pip install "tarvel[parquet]"``.
        OSError
            The file cannot be written.

        Examples
        --------
        >>> import pandas
        >>> vantros.read("examples/plot_12.txt").to_csv("plot_12.csv")
        >>> pandas.read_csv("plot_12.csv", dtype="float32").shape
        (300, 23)
        """
        from . import _formats

        _formats.write(self, "csv", target)

    @_writer
    def to_npz(self, target: Target) -> None:
        """Writes the plot as a NumPy ``.npz`` archive of two arrays: ``names`` (str) and
        ``values`` (float32, blocks x parameters, as ``Plot.values``). A path is taken as it is
        (no ``.npz`` is added to it, unlike ``numpy.savez``).

        Raises
        ------
        OSError
            The file cannot be written.

        Examples
        --------
        >>> vantros.read("examples/plot_12.txt").to_npz("plot_12.npz")
        >>> archive = np.load("plot_12.npz")
        >>> str(archive["names"][3]), archive["values"][:2, 3]  # parameter 3
        ('SATW-01', array([0., 0.], dtype=float32))
        """
        from . import _formats

        _formats.write(self, "npz", target)

    @_writer
    def to_netcdf(self, target: Target) -> None:
        """Writes the plot as netCDF-4 (xarray with h5netcdf): ``to_xarray()``'s Dataset, without
        fill values, so that every value, NaN included, reads back as it is. The file is made in
        memory and then written (a second copy of the values meanwhile): HDF5 does not survive a
        write of its own that fails.

        Raises
        ------
        ValueError
            Two parameters of the same name, or a name that netCDF does not take (``"A/B"``).
        ImportError
            Without xarray, h5netcdf or h5py: ``pip install "tarvel[netcdf]"``.
        OSError
            The file cannot be written.

        Examples
        --------
        >>> import xarray
        >>> vantros.read("examples/plot_12.txt").to_netcdf("plot_12.nc")
        >>> with xarray.open_dataset("plot_12.nc", engine="h5netcdf") as ds:
        ...     print(ds["PRES-01"].dtype, ds.sizes["TIME"])
        float32 300
        """
        from . import _formats

        _formats.write(self, "nc", target)

    def to_vantros(self, target: Target, n_digits: int = 15) -> None:
        """Writes the plot as a plot file in the layout VANTROS writes, as ``vantros.write`` does
        with the plot's names, time and values.

        With ``n_digits=15`` every value reads back bit for bit (nine significant digits tell any
        two float32 apart); with ``n_digits=12`` the values are rounded to six significant digits,
        as VANTROS writes such files. A NaN reads back as the quiet NaN of its sign.

        Parameters
        ----------
        target : str, bytes, os.PathLike or binary file object
            Where to write it: a path is replaced once the file is complete, a file object is
            written from where it stands and left open (see ``Plot``).
        n_digits : int, default 15
            The field width (at least 8): fields ``%15.8E``, ``%12.5E``, ``%N.(N-7)E``.

        Returns
        -------
        None

        Raises
        ------
        ValueError
            A name that is not one line, or that would not read back as it is (white space at
            its ends).
        OSError
            The file cannot be written.

        Examples
        --------
        >>> vantros.read("examples/plot_12.txt")[["PRES-01"]].to_vantros("pressure.plt")
        >>> vantros.read("pressure.plt")
        <vantros.Plot 'pressure.plt': 300 blocks x 2 parameters (TIME, PRES-01), ..., n_digits=15>
        """
        from ._write import write_plot

        write_plot(target, self._names, self._data, n_digits)

    def _span(self) -> Optional[Tuple[np.float32, np.float32]]:
        """The time of the first and of the last block; None without blocks."""
        if not len(self):
            return None
        return self._data[0, 0], self._data[0, -1]

    def __repr__(self) -> str:
        blocks = len(self)
        span = self._span()
        shown_span = "" if span is None else f", time {span[0]:.6g} .. {span[1]:.6g}"
        shown = ", ".join(self._names[:6]) + (", ..." if len(self._names) > 6 else "")
        state = "" if self.complete else ", incomplete"
        return (f"<vantros.Plot {self.path!r}: {blocks} block{'' if blocks == 1 else 's'} x "
                f"{len(self._names)} parameters ({shown}){shown_span}, n_digits={self.n_digits}{state}>")

    def _repr_html_(self) -> str:
        """The notebook's view: the file, blocks, time span, field width and completeness, then a
        table of the parameters (the first ``HTML_PARAMETERS``) with their least and greatest
        values, NaN left out. Every text is escaped: a name is shown, never taken as markup."""
        span = self._span()
        facts = [("file", str(self.path)), ("blocks", str(len(self))),
                 ("time", "" if span is None else f"{span[0]!s} .. {span[1]!s}"),
                 ("n_digits", str(self.n_digits)), ("complete", str(self.complete))]
        shown = self._data[:HTML_PARAMETERS]
        if len(self):
            least, greatest = np.fmin.reduce(shown, axis=1), np.fmax.reduce(shown, axis=1)
            bounds = [(str(low), str(high)) for low, high in zip(least, greatest)]
        else:
            bounds = [("", "")] * len(shown)
        rows = [_html_row(str(j), name, low, high, numbers=2)
                for j, (name, (low, high)) in enumerate(zip(self._names, bounds))]
        if len(self._names) > HTML_PARAMETERS:
            rows.append(_html_row("...", f"{len(self._names) - HTML_PARAMETERS} more parameters", "", ""))
        facts_rows = "".join(_html_row(key, value, headings=1) for key, value in facts)
        return ("<div class=\"vantros-plot\"><strong>vantros.Plot</strong>"
                "<table><tbody>" + facts_rows + "</tbody></table>"
                "<table><thead>" + _html_row("#", "parameter", "min", "max", headings=4, numbers=2) + "</thead>"
                "<tbody>" + "".join(rows) + "</tbody></table></div>")


def _html_row(*cells: str, headings: int = 0, numbers: int = 0) -> str:
    """A table row of the texts, escaped: the first ``headings`` of them ``th`` cells, the others ``td``;
    the last ``numbers`` of them aligned to the right. Every cell keeps a space on either side of its text
    whatever the page's style sheet, so that two neighbouring numbers never read as one."""
    tags = ["th"] * headings + ["td"] * (len(cells) - headings)
    aligns = ["left"] * (len(cells) - numbers) + ["right"] * numbers
    return "<tr>" + "".join(f"<{tag} style=\"{HTML_CELL_STYLE}; text-align: {align}\">{html.escape(text)}</{tag}>"
                            for tag, align, text in zip(tags, aligns, cells)) + "</tr>"

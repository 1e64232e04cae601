"""Plot: one plot file's parameters as float32 arrays, with their names."""

from __future__ import annotations

import inspect
import operator
import textwrap
from typing import TYPE_CHECKING, Any, Callable, Iterable, Iterator, Optional, Tuple, TypeVar, Union, cast

import numpy as np
import numpy.typing as npt

from . import _formats
from ._formats import Target

if TYPE_CHECKING:
    import pandas
    import xarray

Float32Array = npt.NDArray[np.float32]
Method = TypeVar("Method", bound=Callable[..., Any])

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
    - ``plot["PRES-01"]``, ``plot[3]``: one parameter's series, a view;
    - ``len(plot)``: the blocks; ``keys()``: the names; ``name in plot``;
    - ``n_digits``: the field width used (``None`` for a file without blocks
      read without a width); ``path``; ``complete`` (False when a partial read
      stopped inside a block).

    ``to_pandas()`` and ``to_xarray()`` give the plot to those libraries on its arrays;
    ``to_parquet``, ``to_csv``, ``to_npz`` and ``to_netcdf`` write the files that
    ``vantros convert`` writes, into a path or a binary file object. A path is written under
    a hidden temporary name in its directory and renamed into place when complete: a write
    that fails (a full file system) leaves the file that was there, and no temporary. A file
    object (``open(path, "wb")``, ``io.BytesIO()``) is written from where it stands and left
    open.
    """

    __slots__ = ("_names", "_data", "n_digits", "path", "complete")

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
        return self._names

    @property
    def time(self) -> Float32Array:
        return cast(Float32Array, self._data[0])

    @property
    def values(self) -> Float32Array:
        return self._data.T

    def keys(self) -> Tuple[str, ...]:
        return self._names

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

    def __getitem__(self, key: Union[str, int]) -> Float32Array:
        return cast(Float32Array, self._data[self._index(key)])

    def __contains__(self, name: object) -> bool:
        return name in self._names

    def __iter__(self) -> Iterator[str]:
        return iter(self._names)

    def __len__(self) -> int:
        return int(self._data.shape[1])

    def to_pandas(self) -> "pandas.DataFrame":
        """A DataFrame indexed by the time (named ``names[0]``), one float32 column per
        further parameter, sharing the values' memory (no copy)."""
        import pandas as pd

        index = pd.Index(self._data[0], name=self._names[0], copy=False)
        return pd.DataFrame(self._data[1:].T, index=index, columns=list(self._names[1:]), copy=False)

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
        >>> ds = vantros.read("run42.plt").to_xarray()
        >>> ds["PRES-01"].sel(TIME=slice(0, 3600))
        """
        return _formats.dataset(self, drop_variables)

    @_writer
    def to_parquet(self, target: Target) -> None:
        """Writes the plot as a Parquet table: one float32 column per parameter, the time first,
        named as the parameters (snappy, no dictionary encoding).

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
        >>> vantros.read("run42.plt").to_parquet("run42.parquet")
        >>> pyarrow.parquet.read_table("run42.parquet").column("PRES-01")
        """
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
        >>> vantros.read("run42.plt").to_csv("run42.csv")
        >>> pandas.read_csv("run42.csv", dtype="float32")
        """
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
        >>> vantros.read("run42.plt").to_npz("run42.npz")
        >>> numpy.load("run42.npz")["values"][:, 3]  # parameter 3
        """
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
        >>> vantros.read("run42.plt").to_netcdf("run42.nc")
        >>> xarray.open_dataset("run42.nc", engine="h5netcdf")
        """
        _formats.write(self, "nc", target)

    def __repr__(self) -> str:
        blocks = len(self)
        span = ""
        if blocks:
            span = f", time {float(self._data[0, 0]):.6g} .. {float(self._data[0, -1]):.6g}"
        shown = ", ".join(self._names[:6]) + (", ..." if len(self._names) > 6 else "")
        state = "" if self.complete else ", incomplete"
        return (f"<vantros.Plot {self.path!r}: {blocks} block{'' if blocks == 1 else 's'} x "
                f"{len(self._names)} parameters ({shown}){span}, n_digits={self.n_digits}{state}>")

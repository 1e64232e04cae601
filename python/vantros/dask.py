"""Many plot files on Dask: a parameter sweep as one ``dask.dataframe.DataFrame`` (one
partition per file) or as a ``dask.bag`` of ``Plot``s, read by the workers.

    >>> from distributed import Client
    >>> import vantros.dask
    >>> client = Client(processes=False)  # or Client("tcp://scheduler-host:8786")
    >>> frames = vantros.dask.read_frames("examples/sweep/run[1-3].plt")  # or a list
    >>> by_file = frames.groupby("file", observed=True)["PRES-01"]
    >>> peaks = by_file.max(split_out=1).compute()  # one result: no shuffle
    >>> len(peaks), float(peaks["examples/sweep/run1.plt"])
    (3, 902604.0)
    >>> client.close()

Needs the ``dask`` extra (``pip install "tarvel[dask]"``). Every worker must be able
to import ``vantros`` and open the paths as given; URLs (``"s3://bucket/sweep/*.plt"``,
with the ``remote`` extra) are listed here and fetched by the workers, given the same
``storage_options``, as ``dask.dataframe.read_csv`` takes them.
"""

import os
from typing import Any, Dict, Iterable, List, Optional, Tuple, Union, cast

from ._extras import require

require(["pandas", "dask.bag", "dask.dataframe"], "dask", "vantros.dask")

import dask.bag  # noqa: E402
import dask.dataframe  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from dask.dataframe.utils import clear_known_categories  # noqa: E402

# Dask's functions carry no annotations in every supported version: called
# through these names, they type as Any whatever Dask ships.
_clear_known_categories: Any = clear_known_categories
_from_map: Any = dask.dataframe.from_map
_from_sequence: Any = dask.bag.from_sequence

from ._header import read_names
from ._plot import Plot
from ._read import read
from ._remote import head as url_head
from ._remote import is_url
from ._compression import HEAD_BYTES, compressed_head, compression
from ._sources import PathLike, expanded, source_list

FILE_COLUMN = "file"

__all__ = ["FILE_COLUMN", "read_frames", "read_plots"]


def _path_list(paths: Union[PathLike, Iterable[PathLike]],
               storage_options: Optional[Dict[str, Any]]) -> List[PathLike]:
    """The files (``vantros._sources.source_list``); none is an error."""
    listed = source_list(paths, storage_options)
    if not listed:
        raise ValueError("no plot files given")
    return listed


def _names(path: PathLike, n_digits: Optional[int], options: Dict[str, Any]) -> Tuple[str, ...]:
    """The first file's names: from its header alone where that can be told apart."""
    kind = compression(path)
    if is_url(path):
        head: Any = url_head(cast(str, path), options.get("storage_options"), HEAD_BYTES)
    else:
        head = path if kind is None else compressed_head(expanded(path), kind)
    names = read_names(head, columns=options.get("columns"))
    if names is None:  # a header the reader must see whole, usually to report it
        names = read(path, n_digits, **{**options, "blocks": slice(0, 0)}).names
    return names


def _frame(path: PathLike, n_digits: Optional[int], options: Dict[str, Any], names: Tuple[str, ...],
           first: str) -> pd.DataFrame:
    """One file's partition: its ``to_pandas()`` frame and the ``file`` column."""
    plot = read(path, n_digits, **options)
    if plot.names != names:
        raise ValueError(f"{plot.path}: its parameters {plot.names} are not those of the first file, "
                         f"{first}: {names}")
    return _with_file_column(plot)


def _with_file_column(plot: Plot) -> pd.DataFrame:
    frame = plot.to_pandas()
    codes = np.zeros(len(plot), np.int8)
    frame[FILE_COLUMN] = pd.Categorical.from_codes(codes, categories=pd.Index([plot.path]))
    return frame


def read_frames(paths: Union[PathLike, Iterable[PathLike]], n_digits: Optional[int] = None, *,
                storage_options: Optional[Dict[str, Any]] = None, **options: Any) -> dask.dataframe.DataFrame:
    """A Dask DataFrame with one partition per file, in the order given.

    Parameters
    ----------
    paths : str, os.PathLike or iterable of paths
        A glob pattern, a path, a folder or an iterable of paths, as
        ``vantros.read_many`` takes them (a pattern's matches and a folder's plot
        files sorted by name); compressed files as in ``vantros.read``. A URL
        (``"s3://bucket/sweep/*.plt"``) is listed in its fsspec file system.
    n_digits : int, optional
        The field width, as in ``vantros.read``.
    storage_options : dict, optional
        For URLs, the options of their file system (``endpoint_url``, ``key``,
        ``secret``, ...), used here and handed to every task.
    **options
        ``columns``, ``blocks`` and ``partial``, as in ``vantros.read``.

    Returns
    -------
    dask.dataframe.DataFrame
        Each partition is that file's ``Plot.to_pandas()`` frame (indexed by the
        time, one float32 column per further parameter) and a column ``file``: the
        path (``~`` expanded, as a string), a categorical of one byte per row whose
        categories are known once computed (``frame["file"].cat.as_known()`` learns
        them at once). The columns come from the first file's header, read here;
        every file must have the same parameters. Nothing else is read until the
        frame is computed; a malformed file then raises its ``PlotFileError`` (path,
        line) in the client.

    Raises
    ------
    FileNotFoundError
        For a pattern that matches no file or a folder without a plot file.
    ValueError
        For no paths, or a parameter named ``file``.

    Examples
    --------
    >>> frames = vantros.dask.read_frames("examples/sweep/run*.plt", partial=True)
    >>> frames.npartitions, list(frames.columns[:2]), frames.columns[-1]
    (4, ['PRES-01', 'TEMP-01'], 'file')
    >>> peaks = frames.groupby("file", observed=True)["PRES-01"].max(split_out=1)
    >>> len(peaks.compute())  # split_out=1: the per-file results without a shuffle
    4
    >>> vantros.dask.read_frames("s3://bucket/sweep/*.plt", storage_options={"anon": True})  # doctest: +SKIP
    """
    paths = _path_list(paths, storage_options)
    if storage_options is not None:
        options = {**options, "storage_options": storage_options}
    names = _names(paths[0], n_digits, options)
    first = os.fsdecode(paths[0])
    if FILE_COLUMN in names:
        raise ValueError(f"{first}: a parameter is named {FILE_COLUMN!r}, the column that names the file")
    # Categories not known in advance: each partition holds its own path as its one
    # category, so that no task carries the list of all the files.
    empty = Plot(names, np.zeros((len(names), 0), np.float32), None, first)
    meta = _clear_known_categories(_with_file_column(empty), cols=[FILE_COLUMN])
    frames = _from_map(_frame, paths, n_digits=n_digits, options=options, names=names, first=first,
                       meta=meta, label="read-plot-file", enforce_metadata=False)
    return cast("dask.dataframe.DataFrame", frames)


def read_plots(paths: Union[PathLike, Iterable[PathLike]], n_digits: Optional[int] = None, *,
               storage_options: Optional[Dict[str, Any]] = None, **options: Any) -> dask.bag.Bag:
    """A Dask bag of the files' ``Plot``s, one partition per file, in the order given,
    for work that a DataFrame does not fit (``.map(f)``, ``.filter(...)``).

    Parameters
    ----------
    paths : str, os.PathLike or iterable of paths
        As in ``read_frames``.
    n_digits : int, optional
        The field width, as in ``vantros.read``.
    storage_options : dict, optional
        As in ``read_frames``.
    **options
        As in ``vantros.read``.

    Returns
    -------
    dask.bag.Bag
        ``.compute()`` gives the list of ``Plot``s.

    Raises
    ------
    FileNotFoundError, ValueError
        As ``read_frames``.

    Examples
    --------
    >>> ends = vantros.dask.read_plots("examples/sweep", partial=True).map(
    ...     lambda plot: float(plot.time[-1]))
    >>> ends.compute()
    [1000.0, 1000.0, 1000.0, 10.0]
    """
    paths = _path_list(paths, storage_options)
    if storage_options is not None:
        options = {**options, "storage_options": storage_options}
    return cast("dask.bag.Bag", _from_sequence(paths, npartitions=len(paths)).map(read, n_digits, **options))

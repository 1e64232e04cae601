"""The xarray backend for plot files, registered as the engine ``"vantros"``:

    >>> import xarray
    >>> ds = xarray.open_dataset("examples/plot_12.txt", engine="vantros")
    >>> ds["PRES-01"].sel(TIME=slice(0, 1)).size  # the blocks up to t = 1
    150

A ``Dataset`` with the time (named ``names[0]``) as its one dimension and coordinate
and one float32 variable per further parameter: ``Plot.to_xarray()`` of the file's plot.
Needs the ``xarray`` extra.
"""

import os
from typing import Any, Dict, Iterable, Optional, Sequence

import xarray
from xarray.backends import BackendEntrypoint

from ._header import looks_like_plot_file
from ._read import Column, read
from ._remote import is_url
from ._compression import compressed_head, compression
from ._sources import expanded, is_path


def _nothing_to_close() -> None:
    pass


def _documentation(page: str) -> str:
    """The address of a page of the documentation site, from the distribution's metadata (its
    ``Documentation`` project URL); empty for a package that is not installed."""
    from importlib.metadata import PackageNotFoundError, metadata

    try:
        urls = metadata("tarvel").get_all("Project-URL") or []
    except PackageNotFoundError:
        return ""
    for entry in urls:
        label, _, address = entry.partition(",")
        if label.strip() == "Documentation":
            return address.strip() + page
    return ""


class VantrosBackendEntrypoint(BackendEntrypoint):
    """``engine="vantros"``: ``open_dataset`` takes ``n_digits``, ``columns``,
    ``blocks``, ``partial`` and ``storage_options`` (for a URL) as ``vantros.read``
    does, and ``drop_variables``.

    The file is read whole when it is opened (the number of blocks is known only
    then); ``open_mfdataset(..., chunks=...)`` puts the arrays into Dask chunks, and
    with ``parallel=True`` the files are opened by Dask's workers."""

    description = "Open VANTROS plot files (fixed-width text, float32) in xarray, with the tarvel distribution"
    url = _documentation("api/xarray.html")
    open_dataset_parameters = ("filename_or_obj", "drop_variables", "n_digits", "columns", "blocks", "partial",
                               "storage_options", "mask_and_scale", "decode_times", "decode_timedelta", "use_cftime",
                               "concat_characters", "decode_coords", "decode_cf")

    def open_dataset(self, filename_or_obj: Any, *, drop_variables: Optional[Iterable[str]] = None,
                     n_digits: Optional[int] = None, columns: Optional[Sequence[Column]] = None,
                     blocks: Optional[slice] = None, partial: bool = False,
                     storage_options: Optional[Dict[str, Any]] = None, mask_and_scale: Any = None,
                     decode_times: Any = None, decode_timedelta: Any = None, use_cftime: Any = None,
                     concat_characters: Any = None, decode_coords: Any = None,
                     decode_cf: Any = None) -> xarray.Dataset:
        """Opens a plot file as a Dataset (``Plot.to_xarray()`` of its plot).

        Parameters
        ----------
        filename_or_obj : str, bytes, os.PathLike or binary file object
            The plot file, as ``vantros.read`` takes it: a URL too
            (``"s3://bucket/run42.plt"``).
        drop_variables : str or iterable of str, optional
            Names to leave out of the Dataset, the time's included (the time then
            stays the dimension, without a coordinate).
        n_digits : int, optional
            The field width; ``None`` infers it from the first data line.
        columns : sequence of str or int, optional
            The parameters to keep, by name or index, as for ``vantros.read``.
        blocks : slice, optional
            The blocks to keep, as for ``vantros.read``.
        partial : bool, default False
            Give the complete blocks of a file that ends inside a block.
        storage_options : dict, optional
            For a URL, the options of its fsspec file system, as for ``vantros.read``.
        mask_and_scale, decode_times, decode_timedelta, use_cftime, concat_characters, decode_coords, decode_cf
            xarray's CF decoders, accepted and ignored: a plot file has no fill
            values, scale factors, time units, character arrays or coordinate
            attributes to decode, so the Dataset is the same with any of them.

        Returns
        -------
        xarray.Dataset
            The time (named ``names[0]``, float32) as the one dimension and
            coordinate, one float32 variable per further parameter; ``attrs``
            holds ``n_digits`` (when known) and ``complete``.

        Raises
        ------
        vantros.PlotFileError
            The file deviates from the format.
        ValueError
            Two of the parameters in the Dataset have the same name.
        OSError
            The file cannot be opened or read.

        Examples
        --------
        >>> import xarray
        >>> ds = xarray.open_dataset("examples/plot_12.txt", engine="vantros")
        >>> ds["PRES-01"].max().item()
        902604.0
        """
        plot = read(filename_or_obj, n_digits, columns=columns, blocks=blocks, partial=partial,
                    storage_options=storage_options)
        dataset = plot.to_xarray(drop_variables=drop_variables)
        # The file was read whole and closed: there is nothing to release, but
        # open_mfdataset calls every dataset's closer (xarray 2026.12 calls even
        # an unset one).
        dataset.set_close(_nothing_to_close)
        return dataset

    def guess_can_open(self, filename_or_obj: Any) -> bool:
        """By the content of the file's start alone (``looks_like_plot_file``): the first
        line ends with a parameter count, that many name lines follow and then the first
        block, as far as the look holds them (a path is opened, and a compressed one
        decompressed as ``vantros.read`` does it; a file object is read and put back). A URL is
        not looked at (that would need its storage options): name the engine for it."""
        if is_url(filename_or_obj):
            return False
        if not is_path(filename_or_obj):
            return looks_like_plot_file(filename_or_obj)
        path = expanded(filename_or_obj)
        if not os.path.isfile(path):
            return False
        kind = compression(path)
        if kind is None:
            return looks_like_plot_file(path)
        try:
            return looks_like_plot_file(compressed_head(path, kind))  # compressed as vantros.read takes it
        except (OSError, ImportError):
            return False

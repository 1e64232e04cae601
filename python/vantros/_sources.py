"""Sources as users pass them: one home for what every reader of ``vantros`` (``read``,
``read_many``, Dask, xarray, the command line) does with a path before it is read.

- ``~`` is expanded.
- A path ending in ``.gz``, ``.bz2``, ``.xz`` or ``.zst`` is decompressed as pandas does
  it (``_compression``): opened with the standard library's module (``zstandard`` for
  ``.zst``, or ``compression.zstd`` from Python 3.14) and read as a file object, by one thread.
- Many files: a glob pattern, one path, a folder (its plot files) or an iterable.
- A URL (``s3://bucket/sweep/*.plt``) is listed and read through fsspec (``_remote``).
"""

from __future__ import annotations

import errno
import glob
import os
from typing import Any, BinaryIO, Dict, Iterable, List, Optional, Union

from ._compression import compressed_head, compression
from ._header import looks_like_plot_file
from ._remote import is_url, url_list

PathLike = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
# Where a writer writes: a path (replaced once the new file is complete) or a binary file object.
Target = Union[PathLike, BinaryIO]

# The characters that make a string a glob pattern (as glob.has_magic tells).
_GLOB_CHARACTERS = "*?["


def expanded(path: PathLike) -> Union[str, bytes]:
    """The path as ``os.fspath`` gives it, with a leading ``~`` or ``~user`` expanded."""
    return os.path.expanduser(os.fspath(path))


def is_path(source: Any) -> bool:
    return isinstance(source, (str, bytes, os.PathLike))


def _folder_files(folder: Union[str, bytes]) -> List[Union[str, bytes]]:
    """The plot files of a folder: its regular files (not those in folders under it, nor those
    whose names start with a dot, which a pattern's ``*`` does not match either) whose first
    bytes look like a plot file, compressed or not, sorted by name."""
    found: List[Union[str, bytes]] = []
    for entry in os.scandir(folder):
        if not entry.is_file() or os.fsdecode(entry.name).startswith("."):
            continue
        kind = compression(entry.path)
        try:
            looks = looks_like_plot_file(entry.path if kind is None else compressed_head(entry.path, kind))
        except (OSError, ImportError):
            looks = False
        if looks:
            found.append(entry.path)
    return sorted(found)


def source_list(sources: Any, storage_options: Optional[Dict[str, Any]] = None) -> List[Any]:
    """The files that ``sources`` names, in order.

    Parameters
    ----------
    sources : str, bytes, os.PathLike, file object or iterable of them
        A glob pattern (``"sweep/run*.plt"``, ``**`` for any folders between; a string
        that names an existing file is taken as that file, not as a pattern), a path, a
        folder, a binary file object, or an iterable of paths and file objects, taken
        as they are. A URL (``"s3://bucket/sweep/*.plt"``) is a pattern, an object or a
        folder of the file system that fsspec gives for it, listed as URLs.
    storage_options : dict, optional
        For a URL: the options of its file system (``endpoint_url``, ``key``, ...).

    Returns
    -------
    list
        The paths (``~`` expanded) and file objects. A pattern's matches and a folder's
        plot files are sorted by name, as ``dask.dataframe.read_csv`` and
        ``xarray.open_mfdataset`` sort a pattern's matches; a folder's plot files are its
        regular files (but those whose names start with a dot) whose first bytes are a plot file's header and first block (as
        ``engine="vantros"`` recognises them), compressed or not; files in folders under
        it are not taken.

    Raises
    ------
    FileNotFoundError
        For a pattern that matches no file, and for a folder that holds no plot file.
    TypeError
        For an object that is neither a path, a file object nor an iterable.

    Examples
    --------
    >>> source_list("examples/plot_1*.txt")
    ['examples/plot_12.txt', 'examples/plot_15.txt']
    """
    if is_url(sources):
        return url_list(sources, storage_options)
    if is_path(sources):
        path = expanded(sources)
        if os.path.isdir(path):
            files = _folder_files(path)
            if not files:
                raise FileNotFoundError(errno.ENOENT, "the folder holds no plot file", os.fsdecode(path))
            return files
        if isinstance(path, str) and any(c in path for c in _GLOB_CHARACTERS) and not os.path.lexists(path):
            matches = [p for p in glob.glob(path, recursive=True) if not os.path.isdir(p)]
            if not matches:
                raise FileNotFoundError(errno.ENOENT, "no file matches the pattern", path)
            return sorted(matches)
        return [path]
    if hasattr(sources, "read") or hasattr(sources, "readinto"):
        return [sources]
    if not isinstance(sources, Iterable):
        raise TypeError("sources must be a glob pattern, a path, a folder, a binary file object or an iterable "
                        f"of paths and file objects, not {type(sources).__name__}")
    return [expanded(s) if is_path(s) and not is_url(s) else s for s in sources]


"""vantros: VANTROS plot files as NumPy arrays, with names, pandas DataFrames and
ordinary Python exceptions.

    >>> import vantros
    >>> plot = vantros.read("run42.plt")          # the field width is inferred
    >>> plot.names[:3], len(plot)                  # parameter names, blocks
    >>> pressure = plot["PRES-01"]                 # one parameter's series, float32
    >>> frame = plot.to_pandas()                   # indexed by the time

The file is read and converted without holding the interpreter lock, so
threads (and ``vantros.read_many``) read files side by side.

``vantros.__version__`` is the version of the installed distribution, ``tarvel``, which
installs both packages; ``importlib.metadata.version("tarvel")`` gives the same, and is
the way to ask it of the ``tarvel`` module, which holds its one function only.
"""

from importlib.metadata import version as _version

from ._errors import IncompleteFileWarning, PlotFileError
from ._plot import Plot
from ._read import read, read_many

__version__: str = _version("tarvel")

__all__ = ["IncompleteFileWarning", "Plot", "PlotFileError", "read", "read_many"]

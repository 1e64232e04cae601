"""vantros: VANTROS plot files as NumPy arrays, with names, pandas DataFrames and
ordinary Python exceptions.

    >>> import vantros
    >>> plot = vantros.read("examples/plot_12.txt")  # the field width is inferred
    >>> plot.names[:3], len(plot)                  # parameter names, blocks
    (('TIME', 'PRES-01', 'TEMP-01'), 300)
    >>> pressure = plot["PRES-01"]                 # one parameter's series, float32
    >>> frame = plot.to_pandas()                   # indexed by the time
    >>> run = "examples/sweep/run4.plt"            # a running simulation's file
    >>> [len(new) for new in vantros.follow(run, timeout=0.2)]  # its blocks
    [40]
    >>> plot.to_vantros("copy.plt")                # a plot file that reads back bit for bit
    >>> vantros.compare("copy.plt", plot, rtol=1e-6).equal  # a run against a reference
    True

The file is read and converted without holding the interpreter lock, so
threads (and ``vantros.read_many``) read files side by side.

``vantros.__version__`` is the version of the installed distribution, ``tarvel``, which
installs both packages; ``importlib.metadata.version("tarvel")`` gives the same, and is
the way to ask it of the ``tarvel`` module, which holds its one function only.
"""

from typing import TYPE_CHECKING

from ._compare import Comparison, compare
from ._errors import FileChangedError, IncompleteFileWarning, PlotFileError
from ._follow import follow
from ._plot import Plot
from ._read import read, read_many
from ._write import write

__version__: str

if not TYPE_CHECKING:  # (a module __getattr__ seen by type checkers would let any name through)
    def __getattr__(name: str) -> str:
        # The version is looked up when first asked for: importing importlib.metadata would add
        # a third to the time that ``import vantros`` takes.
        if name != "__version__":
            raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
        from importlib.metadata import PackageNotFoundError, version

        try:
            found = version("tarvel")
        except PackageNotFoundError:  # the package imported from a build folder, not installed
            found = "0+unknown"
        globals()["__version__"] = found
        return found

__all__ = ["Comparison", "FileChangedError", "IncompleteFileWarning", "Plot", "PlotFileError", "compare", "follow",
           "read", "read_many", "write"]

"""Assertions for test suites of simulation results: ``vantros.testing.assert_plots_close``."""

from typing import Any, Union

from ._compare import compare
from ._plot import Plot
from ._read import Source


def assert_plots_close(actual: Union[Plot, Source], desired: Union[Plot, Source], *, rtol: float = 1e-7,
                       atol: float = 0.0, **same_keywords: Any) -> None:
    """Raises an AssertionError with ``vantros.compare``'s report when two plots are not equal within tolerance.

    As ``numpy.testing.assert_allclose``: ``desired`` is the reference, whose magnitude the relative
    tolerance applies to.

    Parameters
    ----------
    actual : str, os.PathLike, binary file object or Plot
        The run under test.
    desired : str, os.PathLike, binary file object or Plot
        The reference run.
    rtol : float, default 1e-7
        The relative tolerance.
    atol : float, default 0.0
        The absolute tolerance.
    **same_keywords
        The further keywords of ``vantros.compare``: ``tolerances``, ``columns``, ``time``, ``nan_equal``,
        ``n_digits``, ``storage_options``.

    Raises
    ------
    AssertionError
        The plots differ: its message is the comparison's report (``str(comparison)``).

    Examples
    --------
    >>> from vantros.testing import assert_plots_close
    >>> assert_plots_close("examples/plot_12.txt", "examples/plot_12.txt")
    """
    __tracebackhide__ = True  # (pytest shows the report, not this frame)
    comparison = compare(desired, actual, rtol=rtol, atol=atol, **same_keywords)
    if not comparison.equal:
        raise AssertionError(str(comparison))

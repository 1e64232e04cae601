"""vantros's inline types (PEP 561): mypy and pyright accept a correct script and flag a wrong one."""

import subprocess
import sys
import textwrap

import pytest

GOOD = """
    import gzip
    from pathlib import Path
    from typing import List, Optional, Tuple

    import numpy as np
    import numpy.typing as npt
    import pandas as pd

    import vantros

    plot: vantros.Plot = vantros.read(Path("run42.plt"), 12, columns=["PRES-01", 3], blocks=slice(-10, None))
    names: Tuple[str, ...] = plot.names
    pressure: npt.NDArray[np.float32] = plot["PRES-01"]
    values: npt.NDArray[np.float32] = plot.values
    width: Optional[int] = plot.n_digits
    frame: pd.DataFrame = plot.to_pandas()
    again: vantros.Plot = vantros.Plot.from_pandas(frame, time="PRES-01")
    vantros.write("copy.plt", frame, n_digits=12)
    vantros.write("copy.plt", vantros.Plot.from_xarray(plot.to_xarray()))
    vantros.write("copy.plt", ["TIME"], [0.0])
    with gzip.open("run42.plt.gz") as source:
        packed = vantros.read(source, partial=True)
    plots: List[vantros.Plot] = vantros.read_many(["a.plt", b"b.plt"], max_workers=4)
    try:
        vantros.read("bad.plt")
    except vantros.PlotFileError as error:
        where: Tuple[str, int, Optional[int], str] = (error.path, error.line, error.parameter, error.reason)
    blocks: int = len(plot) + len(packed)
    complete: bool = plot.complete
    comparison: vantros.Comparison = vantros.compare("ref.plt", plot, rtol=1e-6, time="interpolate",
                                                     tolerances={"PRES-*": {"atol": 1.0}}, columns=["PRES-01"])
    same: bool = comparison.equal and bool(comparison)
    worst: Optional[int] = comparison.parameters[0].worst_block
    from vantros.testing import assert_plots_close
    assert_plots_close(plot, "ref.plt", rtol=1e-5, time="interpolate")
"""

# Each line is one error.
BAD = """
    import vantros

    vantros.read(12)
    vantros.read("run42.plt", "12")
    vantros.read("run42.plt", 12, partial="yes")
    vantros.read("run42.plt", columns=[1.5])
    name: int = vantros.read("run42.plt").names[0]
    series: list = vantros.read("run42.plt")["A"]
    line: str = vantros.PlotFileError("p", 1, None, "r").line
    vantros.write("copy.plt", vantros.read("run42.plt"), [0.0])
    vantros.Plot.from_pandas("run42.csv")
"""
BAD_ERRORS = 9


@pytest.fixture
def scripts(tmp_path):
    good, bad = tmp_path / "good.py", tmp_path / "bad.py"
    good.write_text(textwrap.dedent(GOOD))
    bad.write_text(textwrap.dedent(BAD))
    return tmp_path, good, bad


@pytest.fixture(scope="module")
def mypy(tmp_path_factory):
    # One cache for the module's mypy runs: NumPy's and pandas' stubs are
    # analysed once, not once a run.
    cache = tmp_path_factory.mktemp("mypy-cache")
    return [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(cache)]


def run(command, cwd):
    return subprocess.run(command, capture_output=True, text=True, cwd=cwd, timeout=300)


# Each checker's command (from the mypy fixture's) and the words that mark its error lines, whose second
# colon-separated part is the line number.
CHECKERS = [
    pytest.param(lambda mypy: mypy + ["--python-version", "3.11"], ": error:", id="mypy"),
    pytest.param(lambda mypy: [sys.executable, "-m", "pyright", "--pythonpath", sys.executable], " - error:",
                 id="pyright"),
]


@pytest.mark.parametrize("command, error_mark", CHECKERS)
def test_checkers_pass_the_good_script_and_find_each_error_of_the_bad_one(scripts, mypy, command, error_mark):
    cwd, good, bad = scripts
    command = command(mypy)
    ok = run(command + [str(good)], cwd)
    assert ok.returncode == 0, ok.stdout + ok.stderr
    failing = run(command + [str(bad)], cwd)
    assert failing.returncode == 1, failing.stdout
    lines = {line.split(":")[1] for line in failing.stdout.splitlines() if error_mark in line}
    assert sorted(lines) == sorted(str(n) for n in range(4, 4 + BAD_ERRORS)), failing.stdout


def test_package_passes_strict_mypy(tmp_path, mypy):
    # The annotations that users type against: the package's top level, what it
    # imports and its native part's stub. (The adapters to Dask, xarray, pyarrow
    # and tqdm are typed against what those libraries ship, which differs from
    # one of their versions to the next.)
    proc = run(mypy + ["-m", "vantros"], tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr

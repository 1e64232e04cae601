"""vantros.dask on a real cluster: a distributed.LocalCluster of two worker processes on
loopback, reading a sweep of generated files; every partition and Plot is compared bit for
bit with vantros.read, and a malformed file's error reaches the client with its file and line."""

import logging
import os
import subprocess
import sys
from pathlib import Path

import dask
import distributed
import numpy as np
import pandas as pd
import pytest

import vantros
import vantros.dask
from support.bits import bits
from support.sweep import PARAMETERS, make_sweep, spoil_field

SPOILED_LINE = 1 + PARAMETERS + 4 * 5 + 3  # the count and name lines, five blocks of four lines: block 6, data line 2


@pytest.fixture(scope="module")
def client():
    # The nannies put their workers' settings (OMP_NUM_THREADS, PYTHONHASHSEED, ...) into
    # this process's environment; later tests' subprocesses must not inherit them.
    environment = dict(os.environ)
    try:
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                      dashboard_address="127.0.0.1:0", silence_logs=logging.ERROR) as cluster:
            with distributed.Client(cluster) as client:
                yield client
    finally:
        os.environ.clear()
        os.environ.update(environment)


@pytest.fixture(scope="module")
def sweep(tmp_path_factory):
    return make_sweep(tmp_path_factory.mktemp("sweep"), 5)


@pytest.fixture(scope="module")
def spoiled(tmp_path_factory):
    """A sweep whose first file holds a field that is not a number (so that its header
    alone gives the frame's columns, and only the workers meet the fault)."""
    paths = make_sweep(tmp_path_factory.mktemp("spoiled"), 3)
    spoil_field(paths[0], SPOILED_LINE, 4, 12)
    return paths


@pytest.mark.parametrize("options", [
    {},
    {"columns": ["TEMP-01", 9, "ENER-03"], "blocks": slice(3, None, 7)},
    {"blocks": slice(-10, None), "columns": [-1]},
], ids=["whole", "columns-and-step", "last-blocks"])
def test_read_frames_gives_one_partition_per_file(client, sweep, options):
    frames = vantros.dask.read_frames(sweep, **options)
    assert frames.npartitions == len(sweep)
    parts = dask.compute(*frames.to_delayed())
    for path, part in zip(sweep, parts):
        expected = vantros.read(path, **options).to_pandas()
        assert list(part.columns) == list(expected.columns) + ["file"]
        assert part.index.name == expected.index.name and part.index.dtype == np.float32
        assert np.array_equal(bits(part.index), bits(expected.index))
        assert np.array_equal(bits(part[expected.columns]), bits(expected))
        assert part["file"].dtype == pd.CategoricalDtype([path]) and (part["file"] == path).all()
    dtypes = frames.dtypes
    assert isinstance(dtypes["file"], pd.CategoricalDtype)
    assert dict(dtypes.drop("file")) == dict(parts[0].dtypes.drop("file"))
    whole = frames.compute()
    assert len(whole) == sum(map(len, parts)) and list(whole["file"].unique()) == sweep
    counts = frames.groupby("file", observed=True)[whole.columns[0]].count().compute()
    assert counts.to_dict() == {path: len(part) for path, part in zip(sweep, parts)}


def test_read_plots_gives_the_plots_in_order(client, sweep):
    pattern = str(Path(sweep[0]).parent / "run*.plt")  # a glob, its matches sorted
    plots = vantros.dask.read_plots(pattern, blocks=slice(None, None, 3)).compute()
    assert len(plots) == len(sweep)
    for path, plot in zip(sweep, plots):
        expected = vantros.read(path, blocks=slice(None, None, 3))
        assert (plot.path, plot.names, plot.n_digits) == (path, expected.names, expected.n_digits)
        assert np.array_equal(bits(plot.values), bits(expected.values))
    maxima = vantros.dask.read_plots(sweep).map(lambda p: float(p["PRES-01"].max())).compute()
    assert maxima == [float(vantros.read(path)["PRES-01"].max()) for path in sweep]


@pytest.mark.parametrize("compute", [
    lambda paths: vantros.dask.read_frames(paths).compute(),
    lambda paths: vantros.dask.read_frames(paths)["PRES-01"].sum().compute(),
    lambda paths: vantros.dask.read_plots(paths[::-1]).compute(),
], ids=["frames", "frames-reduced", "plots"])
def test_a_malformed_file_reaches_the_client_with_its_file_and_line(client, spoiled, compute):
    with pytest.raises(vantros.PlotFileError) as local:
        vantros.read(spoiled[0])
    assert local.value.line == SPOILED_LINE and local.value.parameter == 13
    with pytest.raises(vantros.PlotFileError) as caught:
        compute(spoiled)
    error = caught.value
    assert (error.path, error.line, error.parameter, error.reason) == (
        spoiled[0], SPOILED_LINE, 13, local.value.reason)
    assert str(error).startswith(f"{spoiled[0]}, line {SPOILED_LINE}: field 4 ")


def test_files_that_cannot_make_one_frame(client, sweep, tmp_path):
    other = make_sweep(tmp_path, 1, blocks=lambda run: 5)[0]
    with open(other, "r+b") as f:  # the same layout under another name
        data = f.read().replace(b"PRES-01", b"PRES-99", 1)
        f.seek(0)
        f.write(data)
    with pytest.raises(ValueError, match=rf"^{other}: its parameters .* not those of the first file, {sweep[0]}"):
        vantros.dask.read_frames([sweep[0], other]).compute()

    bad_count = tmp_path / "bad-count.plt"
    bad_count.write_bytes(b"VANTROS PLOT FILE x\nTIME\n")
    with pytest.raises(vantros.PlotFileError) as caught:  # the first file's header is read at once
        vantros.dask.read_frames([str(bad_count)] + sweep)
    assert (caught.value.path, caught.value.line) == (str(bad_count), 1)

    with pytest.raises(KeyError, match="NO-SUCH"):
        vantros.dask.read_frames(sweep, columns=["NO-SUCH"])
    with pytest.raises(ValueError, match="no plot files"):
        vantros.dask.read_frames([])
    with pytest.raises(FileNotFoundError, match="no file matches"):
        vantros.dask.read_plots(str(tmp_path / "nothing*.plt"))


@pytest.mark.parametrize("library", ["dask", "pandas"])
def test_without_its_libraries_the_module_names_the_extra(tmp_path, library):
    blocked = tmp_path / library
    blocked.mkdir()
    (blocked / "__init__.py").write_text("raise ImportError('not installed')\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(tmp_path), os.environ.get("PYTHONPATH")])))
    proc = subprocess.run([sys.executable, "-c", "import vantros.dask"], capture_output=True, text=True,
                          timeout=120, env=env)
    assert proc.returncode == 1
    assert f'ImportError: vantros.dask needs {library}: pip install "tarvel[dask]" (not installed)' in proc.stderr

"""The xarray backend (engine "vantros", found through its entry point): the Dataset
compared bit for bit with vantros.read, the options passed through, the guess by the
file's content, and open_mfdataset over a sweep in Dask chunks."""

import io
import subprocess
import sys
import textwrap
import warnings
from pathlib import Path

import dask.array
import numpy as np
import pytest
import xarray as xr

import vantros
from support.files import plot_text, write_plot
from support.bits import bits
from support.sweep import make_sweep, spoil_field
from vantros.xarray_backend import VantrosBackendEntrypoint


@pytest.fixture(scope="module")
def sweep(tmp_path_factory):
    """Four runs with the same output times (same blocks and width)."""
    return make_sweep(tmp_path_factory.mktemp("xsweep"), 4, blocks=lambda run: 90, n_digits=lambda run: 15)


def assert_dataset_is(dataset, plot):
    time = plot.names[0]
    assert dataset[time].dims == (time,) and time in dataset.coords
    assert list(dataset.data_vars) == list(plot.names[1:])
    for name in plot.names:
        assert dataset[name].dtype == np.float32
        assert np.array_equal(bits(dataset[name].values), bits(plot[name]))


def test_open_dataset_has_the_time_as_coordinate_and_a_variable_per_parameter(sweep, tmp_path):
    with xr.open_dataset(sweep[1], engine="vantros") as dataset:
        assert_dataset_is(dataset, vantros.read(sweep[1]))
        assert dataset.attrs == {"n_digits": 15, "complete": 1}
        assert dataset.encoding["source"] == sweep[1]
    # Without an engine, the content picks this backend, whatever the suffix.
    with xr.open_dataset(write_plot(tmp_path, Path(sweep[0]).read_bytes(), "run00.out")) as dataset:
        assert_dataset_is(dataset, vantros.read(sweep[0]))


@pytest.mark.parametrize("options, read_options, dropped", [
    ({"columns": ["ENER-02", 3]}, {"columns": ["ENER-02", 3]}, ()),
    ({"blocks": slice(-5, None, 2), "n_digits": 15}, {"blocks": slice(-5, None, 2), "n_digits": 15}, ()),
    ({"drop_variables": ["PRES-01", "NOT-THERE"]}, {}, ("PRES-01",)),
    ({"drop_variables": "TIME", "columns": [1]}, {"columns": [1]}, ("TIME",)),
], ids=["columns", "blocks-and-width", "drop", "drop-the-time"])
def test_open_dataset_passes_the_options_through(sweep, options, read_options, dropped):
    plot = vantros.read(sweep[2], **read_options)
    with xr.open_dataset(sweep[2], engine="vantros", **options) as dataset:
        kept = [name for name in plot.names if name not in dropped]
        assert sorted(dataset.variables) == sorted(kept)
        assert len(dataset["TIME"]) == len(plot)
        for name in kept:
            assert np.array_equal(bits(dataset[name].values), bits(plot[name]))


@pytest.mark.parametrize("decoders", [
    {"decode_times": False}, {"mask_and_scale": True, "decode_timedelta": True}, {"decode_cf": False},
    {"use_cftime": True, "concat_characters": False, "decode_coords": "all"},
], ids=["times", "mask-and-timedelta", "no-cf", "cftime-characters-coords"])
def test_xarray_s_decoders_are_accepted_and_change_nothing(sweep, decoders):
    # A plot file has nothing for CF decoding to act on: the Dataset is the one without them.
    with xr.open_dataset(sweep[0], engine="vantros") as plain, \
            xr.open_dataset(sweep[0], engine="vantros", **decoders) as decoded:
        xr.testing.assert_identical(decoded, plain)
        assert_dataset_is(decoded, vantros.read(sweep[0]))


def test_the_backend_describes_itself():
    import inspect
    from importlib.metadata import metadata, requires

    entry = VantrosBackendEntrypoint()
    taken = list(inspect.signature(entry.open_dataset).parameters)
    assert list(entry.open_dataset_parameters) == taken
    assert {"drop_variables", "decode_times", "mask_and_scale", "decode_cf", "use_cftime"} <= set(taken)
    # The address is the documentation site's page of the engine (xarray shows it with the engine).
    site = [u.partition(",")[2].strip() for u in metadata("tarvel").get_all("Project-URL") or ()
            if u.partition(",")[0].strip() == "Documentation"]
    assert len(site) == 1 and site[0].startswith("https://") and site[0].endswith("/"), site
    assert entry.description and entry.url == site[0] + "api/xarray.html"
    assert (Path(__file__).parents[2] / "docs" / "api" / "xarray.rst").is_file()
    doc = entry.open_dataset.__doc__
    assert all(section in doc for section in ("Parameters\n", "Returns\n", "Raises\n", "Examples\n"))
    assert all(name in doc for name in taken if name != "filename_or_obj")
    # The many-files guide's open_mfdataset(..., chunks=...) needs Dask: the xarray extra brings it.
    assert any(r.startswith("dask") and 'extra == "xarray"' in r for r in requires("tarvel"))


def test_partial_and_malformed_files(tmp_path, sweep):
    cut = write_plot(tmp_path, Path(sweep[0]).read_bytes()[:-100], "cut.plt")
    with pytest.warns(vantros.IncompleteFileWarning):
        with xr.open_dataset(cut, engine="vantros", partial=True) as dataset:
            assert dataset.attrs["complete"] == 0 and dataset.sizes["TIME"] == 89
    with pytest.raises(vantros.PlotFileError) as caught:
        xr.open_dataset(cut, engine="vantros")
    assert caught.value.path == cut
    spoil_field(cut, 30, 2, 15)
    with pytest.raises(vantros.PlotFileError, match=rf"^{cut}, line 30: field 2 "):
        xr.open_dataset(cut, engine="vantros", partial=True)
    twice = write_plot(tmp_path, plot_text([[0.0, 1.0, 2.0]], 12, ["T", "A", "A"]), "twice.plt")
    with pytest.raises(ValueError, match="'A' is used by two parameters"):
        xr.open_dataset(twice, engine="vantros")
    with xr.open_dataset(twice, engine="vantros", columns=[2]) as dataset:
        assert list(dataset.data_vars) == ["A"] and dataset["A"].values.tolist() == [2.0]


GUESSES = [
    pytest.param(plot_text([[0.5, 1.0]], 12), True, id="plot-file"),
    pytest.param(plot_text([[0.5, 1.0]], 15, newline="\r\n"), True, id="crlf"),
    # A file that ends within the look holds a whole first block: a header alone,
    # or a block cut off, could be any short text.
    pytest.param("VANTROS 2\nTIME\nA\n", False, id="header-only"),
    pytest.param("VANTROS 3\nTIME\nA\n", False, id="names-run-out"),
    pytest.param("time,a,b\n0,1,2\n", False, id="csv"),
    pytest.param("VANTROS 0\n", False, id="no-parameters"),
    pytest.param(b"CDF\x01\x00\x00\x00\x00", False, id="netcdf3"),
    pytest.param(b"\x89HDF\r\n\x1a\n 2\n", False, id="hdf5"),
    pytest.param(b"VANTROS 1\n\xff\xfe\n", False, id="name-not-utf8"),
    pytest.param(b"", False, id="empty"),
    pytest.param("VANTROS 2\nTIME\nA\n STEP 0\n", False, id="ends-in-the-first-block"),
    pytest.param("Shopping list, items: 3\neggs\nmilk\nbread\n", False, id="shopping-list"),
    pytest.param("Shopping 2\neggs\nmilk\nbread and butter\n", False, id="shopping-list-of-two"),
    pytest.param("Shopping list\neggs 6\nmilk 1\nbread 2\n", False, id="shopping-list-with-counts"),
    pytest.param("VANTROS 2\nTIME\nA\n STEP 0\n 1.00000E+00 2.00000E+00", True, id="last-line-without-line-end"),
    pytest.param("VANTROS 2\nTIME\nA\n STEP 0\n 1.00000E+00 2.00000E+0\n", False, id="block-of-no-width"),
    pytest.param("Results 2\nalpha\nbeta\nsome words here\nmore words\n", False, id="text-after-the-names"),
    pytest.param(plot_text([[0.5, 1.0], [1.5, 2.0]], 12).replace(" 2.00000E+00", " x.00000E+00"), True,
                 id="fault-after-the-first-block"),
]


@pytest.mark.parametrize("content, expected", GUESSES)
def test_guess_can_open_looks_at_the_content(tmp_path, content, expected):
    entry = VantrosBackendEntrypoint()
    path = write_plot(tmp_path, content, "file.nc")
    assert entry.guess_can_open(path) is expected
    stream = io.BytesIO(b"xx" + (content.encode() if isinstance(content, str) else content))
    stream.seek(2)
    assert entry.guess_can_open(stream) is expected and stream.tell() == 2


def test_guess_can_open_without_a_file(tmp_path):
    entry = VantrosBackendEntrypoint()
    assert not entry.guess_can_open(str(tmp_path))
    assert not entry.guess_can_open(str(tmp_path / "missing.plt"))
    assert not entry.guess_can_open(42)


BOUNDED_GUESS = """
    import resource, sys
    from vantros.xarray_backend import VantrosBackendEntrypoint
    entry = VantrosBackendEntrypoint()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with open(sys.argv[1], "rb") as stream:
        stream.seek(1)
        answers = (entry.guess_can_open(sys.argv[1]), entry.guess_can_open(stream), stream.tell())
    print(*answers, (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) >> 10)
"""


@pytest.mark.parametrize("head, name_bytes, names, expected", [
    (b"VANTROS 1000\n", 60000, 1000, True),  # a 60 MB header
    (b"VANTROS 10000000\n", 1, 10_000_000, True),
    (b"VANTROS 2\nTIME\n", 20 << 20, 1, False),
], ids=["long-names", "ten-million-names", "name-line-of-20-MB"])
def test_guess_can_open_looks_at_the_start_alone(tmp_path, head, name_bytes, names, expected):
    # xarray asks every backend about every file opened without an engine: the
    # answer comes from a look of bounded size, however large the header.
    path = tmp_path / "huge.plt"
    line = b"N" * name_bytes + b"\n"
    at_once = max(1, (1 << 20) // len(line))
    with open(path, "wb") as out:
        out.write(head)
        for written in range(0, names, at_once):
            out.write(line * min(at_once, names - written))
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(BOUNDED_GUESS), str(path)],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    path_answer, stream_answer, position, grown_mb = proc.stdout.split()
    assert (path_answer, stream_answer, position) == (str(expected), str(expected), "1")
    assert int(grown_mb) < 32


@pytest.fixture(scope="module")
def uneven_sweep(tmp_path_factory):
    """Three runs of different lengths, so with different output times."""
    return make_sweep(tmp_path_factory.mktemp("uneven"), 3, blocks=lambda run: 30 + 11 * run)


@pytest.mark.parametrize("runs, options", [
    ("sweep", {}),
    ("sweep", {"parallel": True}),
    ("uneven_sweep", {"join": "outer"}),
], ids=["same-times", "same-times-parallel", "different-times-outer-join"])
def test_open_mfdataset_over_a_sweep_in_dask_chunks(request, runs, options):
    paths = request.getfixturevalue(runs)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        combined = xr.open_mfdataset(paths, engine="vantros", combine="nested", concat_dim="run",
                                     chunks={"TIME": 40}, **options)
    with combined.assign_coords(run=paths) as combined:
        plots = [vantros.read(path) for path in paths]
        times = np.unique(np.concatenate([plot.time for plot in plots]))
        assert np.array_equal(bits(combined["TIME"].values), bits(times))
        assert isinstance(combined["PRES-01"].data, dask.array.Array)
        assert combined["PRES-01"].dims == ("run", "TIME")
        assert combined["PRES-01"].chunks[0] == (1,) * len(paths) and max(combined["PRES-01"].chunks[1]) <= 40
        computed = combined.compute()
        for path, plot in zip(paths, plots):
            run = computed.sel(run=path, TIME=plot.time)
            for name in plot.names[1:]:
                assert np.array_equal(bits(run[name].values), bits(plot[name]))

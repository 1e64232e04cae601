"""The library's writers (Plot.to_parquet, to_csv, to_npz, to_netcdf) and Plot.to_xarray: read
back bit for bit by each format's own library, through a path and through a file object; a path
replaced only by a complete file; the bytes the command line writes; the extra named when a
library is missing."""

import io
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.csv  # noqa: F401  (pa.csv)
import pyarrow.parquet as pq
import pytest
import xarray as xr

import vantros
from support.bits import bits
from support.files import plot_text, write_plot
from support.sweep import make_sweep

# Values that a writer could get wrong: NaN, the infinities, signed zeros, subnormals, the extremes.
EDGES = [np.nan, np.inf, -np.inf, -0.0, 0.0, 1e-45, -1.4e-45, 1e-40, 3.4028235e38, -3.4028235e38,
         1.17549435e-38, 0.1]


@pytest.fixture(scope="module", params=["values", "no-blocks"])
def plot(request, tmp_path_factory):
    """12 parameters over 36 blocks at width 15: random float32 values of every exponent, and
    EDGES three times over in parameter 5; or the same header without blocks."""
    rng = np.random.default_rng(16)
    values = rng.integers(0, 2 ** 32, size=(36, 12), dtype=np.uint64).astype(np.uint32)
    values[(values & 0x7F800000) == 0x7F800000] ^= 0x40000000  # finite: NaN and infinity in EDGES alone
    rows = values.view(np.float32).astype(np.float64)
    rows[:, 0] = np.arange(36) * 0.25
    rows[:, 5] = EDGES * 3
    rows = rows.tolist() if request.param == "values" else []
    names = ["TIME"] + [f"PAR-{j:02d}" for j in range(1, 12)]
    text = plot_text(rows, 15, names, fmt="%15.8E") if rows else "VANTROS 12\n" + "".join(f" {n}\n" for n in names)
    path = write_plot(tmp_path_factory.mktemp("writers"), text, f"{request.param}.plt")
    read = vantros.read(path, 15)
    assert len(read) == len(rows)
    return read


def parquet_back(source):
    table = pq.read_table(source)
    assert all(column.type == pa.float32() for column in table.columns)
    return table.column_names, [column.to_numpy() for column in table.columns]


def csv_back(source):
    frame = pd.read_csv(source, dtype=np.float32)
    return list(frame.columns), [frame[name].to_numpy() for name in frame.columns]


def npz_back(source):
    with np.load(source) as arrays:
        assert sorted(arrays) == ["names", "values"]
        return list(arrays["names"]), list(arrays["values"].T)


def netcdf_back(source):
    with xr.open_dataset(source, engine="h5netcdf") as dataset:
        names = [*dataset.coords, *dataset.data_vars]
        return names, [dataset[name].values for name in names]


# method, how its file is read back, whether NaN comes back as NaN only (text keeps no payload)
WRITERS = [pytest.param("to_parquet", parquet_back, False, id="parquet"),
           pytest.param("to_csv", csv_back, True, id="csv"),
           pytest.param("to_npz", npz_back, False, id="npz"),
           pytest.param("to_netcdf", netcdf_back, False, id="netcdf")]
PREFIX = b"written before\n"


def assert_reads_back(plot, read_back, source, text):
    names, arrays = read_back(source)
    assert names == list(plot.names)
    for j, array in enumerate(arrays):
        assert array.dtype == np.float32 and array.shape == (len(plot),)
        expected = plot[j]
        if text:
            assert np.array_equal(np.isnan(array), np.isnan(expected))
            array, expected = np.where(np.isnan(array), 0, array), np.where(np.isnan(expected), 0, expected)
        assert np.array_equal(bits(array), bits(expected)), plot.names[j]


@pytest.mark.parametrize("method, read_back, text", WRITERS)
@pytest.mark.parametrize("target", ["pathlib", "str", "open file", "BytesIO"])
def test_writers_read_back_bit_for_bit(tmp_path, plot, method, read_back, text, target):
    """A path (without the format's suffix, which no writer adds) replaces the file there and
    leaves nothing else; a file object is written from where it stands and left open."""
    out = tmp_path / "written"
    if target in ("pathlib", "str"):
        out.write_bytes(b"old")
        getattr(plot, method)(out if target == "pathlib" else str(out))
        assert os.listdir(tmp_path) == ["written"]
        assert_reads_back(plot, read_back, str(out), text)
        return
    with (open(out, "wb") if target == "open file" else io.BytesIO()) as file:
        file.write(PREFIX)
        getattr(plot, method)(file)
        assert not file.closed
        file.flush()
        data = out.read_bytes() if target == "open file" else file.getvalue()
    assert data.startswith(PREFIX)
    assert_reads_back(plot, read_back, io.BytesIO(data[len(PREFIX):]), text)


# Float32 values whose shortest digits have no decimal point or exponent as Arrow writes them, and
# others around them.
INTEGRAL = [495094.0, -0.0, 0.0, 1.0, -7.0, 1e7, 16777216.0, 123456790.0, 3.0e9, 1e16, 2.5, 1e-5]


def shortest_digits(text):
    return text.lstrip("-").split("e")[0].replace(".", "").strip("0")


@pytest.mark.parametrize("rows", [
    pytest.param([[b * 0.5, v, -v, EDGES[b % len(EDGES)]] for b, v in enumerate(INTEGRAL)], id="mixed"),
    pytest.param([[float(b), 495094.0, -0.0, 1e7] for b in range(3)], id="whole-numbers-alone"),
])
def test_csv_floats_read_back_as_floats(tmp_path, rows):
    # Every value has a decimal point or an exponent, so that a reader that infers the type from the
    # text takes a column of whole numbers for floats too; and it is still the shortest text.
    from vantros._floats import float32_text

    plot = vantros.read(write_plot(tmp_path, plot_text(rows, 16, fmt="%16.8E")))
    out = tmp_path / "out.csv"
    plot.to_csv(out)
    lines = out.read_text().splitlines()
    assert lines[0] == ",".join(f'"{n}"' for n in plot.names)
    for line, values in zip(lines[1:], plot.values):
        for text, value in zip(line.split(","), values):
            assert "." in text or "e" in text or text in ("nan", "inf", "-inf"), text
            if not np.isnan(value):
                assert bits(np.float32(text)) == bits(value), text
                assert len(shortest_digits(text)) == len(shortest_digits(float32_text(value))), text
    assert "-0.0" in out.read_text().replace("\n", ",").split(",")
    # pandas and pyarrow infer float64 for every column, with the same values.
    frame = pd.read_csv(out)
    table = pa.csv.read_csv(out)
    assert list(frame.dtypes) == [np.float64] * len(plot.names)
    assert table.schema.types == [pa.float64()] * len(plot.names)
    for back in (frame.to_numpy().T, np.array([column.to_numpy() for column in table.columns])):
        back = back.astype(np.float32)
        nan = np.isnan(plot.values.T)
        assert np.array_equal(np.isnan(back), nan)
        assert np.array_equal(bits(np.where(nan, 0, back)), bits(np.where(nan, 0, plot.values.T)))


@pytest.mark.parametrize("method", ["to_parquet", "to_csv", "to_npz", "to_netcdf"])
def test_an_output_that_is_neither_path_nor_file_is_a_type_error(plot, method):
    with pytest.raises(TypeError, match="path or a binary file object, not int"):
        getattr(plot, method)(3)


class FullDisk(io.RawIOBase):
    """A file object on a full file system: every write fails with ENOSPC."""

    def writable(self):
        return True

    def write(self, data):
        raise OSError(28, "No space left on device")


@pytest.mark.parametrize("method", ["to_parquet", "to_csv", "to_npz", "to_netcdf"])
def test_a_failing_write_of_a_file_object_raises_its_oserror(plot, method):
    with pytest.raises(OSError) as caught:
        getattr(plot, method)(FullDisk())
    assert "No space left on device" in str(caught.value)


@pytest.mark.parametrize("method, names, words", [
    ("to_parquet", ["TIME", "A", "A"],
     "parameters 1 and 2 are both named 'A', and Parquet needs distinct names (keep one with columns=[...])"),
    ("to_netcdf", ["TIME", "A", "A"],
     "parameters 1 and 2 are both named 'A', and netCDF needs distinct names (keep one with columns=[...])"),
    ("to_netcdf", ["TIME", "A/B", "C"], "Forward slashes"),
])
def test_data_a_format_refuses_leaves_the_old_file(tmp_path, method, names, words):
    plot = vantros.read(write_plot(tmp_path, plot_text([[0.0, 1.0, 2.0]], 12, names), "in.plt"))
    out = tmp_path / "out"
    out.write_text("old")
    with pytest.raises(ValueError) as caught:
        getattr(plot, method)(out)
    assert words in str(caught.value)
    assert out.read_text() == "old" and sorted(os.listdir(tmp_path)) == ["in.plt", "out"]


# A write beyond 16 KiB fails with EFBIG (SIGXFSZ ignored), as one on a full file system fails with ENOSPC.
LIMITED = """
    import resource, signal, sys
    import vantros
    plot = vantros.read(sys.argv[1])
    resource.setrlimit(resource.RLIMIT_FSIZE, (16384, 16384))
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    try:
        getattr(plot, sys.argv[2])(sys.argv[3])
    except OSError as error:
        print(error.strerror)
"""


@pytest.fixture(scope="module")
def big(tmp_path_factory):
    """23 parameters x 1000 blocks: beyond 16 KiB in every format."""
    return make_sweep(tmp_path_factory.mktemp("big"), 1, blocks=lambda run: 1000, n_digits=lambda run: 12)[0]


@pytest.mark.parametrize("method", ["to_parquet", "to_csv", "to_npz", "to_netcdf"])
def test_a_write_that_fails_leaves_the_old_file_and_no_temporary(tmp_path, big, method):
    out = tmp_path / "out"
    out.write_text("old")
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(LIMITED), big, method, str(out)],
                          capture_output=True, text=True, timeout=120)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "File too large\n", "")
    assert out.read_text() == "old" and os.listdir(tmp_path) == ["out"]


@pytest.fixture(scope="module")
def run_file(tmp_path_factory):
    return make_sweep(tmp_path_factory.mktemp("run"), 1, blocks=lambda run: 50, n_digits=lambda run: 15)[0]


@pytest.mark.parametrize("options", [
    {}, {"drop_variables": ["PRES-01", "NOT-THERE"]}, {"drop_variables": "TIME"},
], ids=["whole", "dropped", "without-the-time"])
def test_to_xarray_is_what_the_engine_opens(run_file, options):
    plot = vantros.read(run_file)
    made = plot.to_xarray(**options)
    with xr.open_dataset(run_file, engine="vantros", **options) as opened:
        xr.testing.assert_identical(made, opened)
        assert made.encoding == opened.encoding == {"source": run_file}
        assert list(made.variables) == list(opened.variables)
        for name in made.variables:
            assert made[name].dtype == opened[name].dtype == np.float32
            assert np.array_equal(bits(made[name].values), bits(opened[name].values))
    # On the plot's arrays: no copy.
    assert np.shares_memory(made["ENER-02"].values, plot["ENER-02"])


SCRIPT = shutil.which("vantros", path=sysconfig.get_path("scripts")) or shutil.which("vantros")


@pytest.mark.parametrize("method, suffix", [("to_parquet", ".parquet"), ("to_csv", ".csv"), ("to_npz", ".npz"),
                                            ("to_netcdf", ".nc")])
def test_the_command_line_writes_the_library_s_bytes(tmp_path, run_file, method, suffix):
    out = tmp_path / f"run{suffix}"
    proc = subprocess.run([SCRIPT, "convert", run_file, "-o", str(out), "--columns", "PRES-01,3",
                           "--blocks=::3"], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    written = io.BytesIO()
    getattr(vantros.read(run_file, columns=["PRES-01", 3], blocks=slice(None, None, 3)), method)(written)
    if suffix != ".nc":
        assert out.read_bytes() == written.getvalue()
        return
    # HDF5 of some versions stamps its objects with the time they were made: the same dataset, bit for bit.
    with xr.open_dataset(out, engine="h5netcdf") as cli, xr.open_dataset(written, engine="h5netcdf") as library:
        assert cli.identical(library)
        for name in cli.variables:
            assert cli[name].values.view(np.uint32).tobytes() == library[name].values.view(np.uint32).tobytes()


MISSING = """
    import sys
    import vantros
    plot = vantros.read(sys.argv[1])
    try:
        getattr(plot, sys.argv[2])(*sys.argv[3:])
    except ImportError as error:
        print(error)
"""


@pytest.mark.parametrize("method, library, extra", [
    ("to_parquet", "pyarrow", "parquet"),
    ("to_csv", "pyarrow", "parquet"),
    ("to_netcdf", "h5netcdf", "netcdf"),
    ("to_netcdf", "xarray", "netcdf"),
    ("to_xarray", "xarray", "xarray"),
    ("to_pandas", "pandas", "pandas"),
])
def test_a_missing_library_is_an_import_error_that_names_the_extra(tmp_path, run_file, method, library, extra):
    blocked = tmp_path / "blocked" / library
    blocked.mkdir(parents=True)
    (blocked / "__init__.py").write_text("raise ImportError('not installed')\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(blocked.parent),
                                                                     os.environ.get("PYTHONPATH")])))
    out = [] if method in ("to_xarray", "to_pandas") else [str(tmp_path / "out")]
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(MISSING), run_file, method, *out],
                          capture_output=True, text=True, timeout=120, env=env)
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr
    assert f'needs {library}: pip install "tarvel[{extra}]" (not installed)' in proc.stdout
    assert sorted(os.listdir(tmp_path)) == ["blocked"]

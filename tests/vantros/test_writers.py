"""The library's writers (Plot.to_parquet, to_csv, to_npz, to_netcdf) and Plot.to_xarray: read
back bit for bit by each format's own library, through a path and through a file object; a path
replaced only by a complete file; the bytes the command line writes; the extra named when a
library is missing."""

import builtins
import errno
import io
import os
import shutil
import stat
import subprocess
import sys
import sysconfig
import textwrap
import warnings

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


@pytest.mark.parametrize("text, partial, metadata", [
    (plot_text([[0.0, 1.0], [0.5, 2.0]], 12), False, {b"complete": b"1", b"n_digits": b"12"}),
    (plot_text([[0.0, 1.0], [0.5, 2.0]], 12)[:-8], True, {b"complete": b"0", b"n_digits": b"12"}),
    ("VANTROS 2\nTIME\nA\n", False, {b"complete": b"1"}),
])
def test_parquet_keeps_width_and_completeness(tmp_path, text, partial, metadata):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vantros.IncompleteFileWarning)
        plot = vantros.read(write_plot(tmp_path, text), partial=partial)
    plot.to_parquet(tmp_path / "out.parquet")
    assert pq.read_schema(tmp_path / "out.parquet").metadata == metadata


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


def cli(*args):
    """The command line, run in this process."""
    from vantros._cli import main

    return main([str(a) for a in args])


# Every way of writing a path, each handed the plot file to write from and OUT: the library's writers and
# the command line's (the image of plot and plot --follow, whose type is OUT's suffix).
OUTPUTS = {
    "write": lambda source, out: vantros.write(out, ["TIME", "P01"], [0.0, 1.0], [[2.0], [3.0]], 12),
    **{method: lambda source, out, method=method: getattr(vantros.read(source), method)(out)
       for method in ["to_vantros", "to_parquet", "to_csv", "to_npz", "to_netcdf"]},
    "convert": lambda source, out: cli("convert", source, "-o", out, "--to", "npz"),
    "plot": lambda source, out: cli("plot", source, "-p", "P01", "-o", out),
    "plot --follow": lambda source, out: cli("plot", source, "-p", "P01", "--follow", "-o", out, "--poll", 0.02,
                                             "--timeout", 0.05),
}
LIBRARY = ["write", "to_vantros", "to_parquet", "to_csv", "to_npz", "to_netcdf"]


def source_and_out(tmp_path, output):
    """A small plot file, and OUT in a folder of its own."""
    source = write_plot(tmp_path, plot_text([[0.0, 1.0], [1.0, 2.0]], 12), "in.plt")
    (tmp_path / "out").mkdir()
    return source, tmp_path / "out" / ("out.png" if output.startswith("plot") else "out")


def written(output, source, out):
    assert OUTPUTS[output](source, out) in (None, 0)
    assert out.is_file() and not out.is_symlink() and out.stat().st_size > 0


@pytest.mark.parametrize("output", OUTPUTS)
def test_a_link_planted_at_the_temporary_name_is_never_followed(tmp_path, monkeypatch, output):
    """The race a writer loses to another user of its folder: a symbolic link made at a hidden name in OUT's
    folder just before the writer opens it. The writer takes another name, leaves the link's target as it
    is, and OUT becomes the file written, not the link."""
    source, out = source_and_out(tmp_path, output)
    victim = tmp_path / "victim"
    victim.write_bytes(b"not to be written")
    planted = []

    def plant(file):
        if not planted and isinstance(file, (str, bytes, os.PathLike)):
            path = os.path.abspath(os.fsdecode(file))
            if os.path.dirname(path) == str(out.parent) and os.path.basename(path).startswith("."):
                os.symlink(victim, path)
                planted.append(os.path.basename(path))

    def planting(opener):
        def opened(file, *args, **kwargs):
            plant(file)
            return opener(file, *args, **kwargs)
        return opened

    class PlantingFileIO(io.FileIO):
        def __init__(self, file, *args, **kwargs):
            plant(file)
            super().__init__(file, *args, **kwargs)

    monkeypatch.setattr(builtins, "open", planting(builtins.open))
    monkeypatch.setattr(os, "open", planting(os.open))
    monkeypatch.setattr(io, "FileIO", PlantingFileIO)
    written(output, source, out)
    monkeypatch.undo()
    assert planted, "no temporary was opened"
    assert victim.read_bytes() == b"not to be written"
    assert sorted(os.listdir(out.parent)) == sorted([out.name, *planted])


@pytest.mark.parametrize("name", ["n" * 255, "n" + "é" * 127], ids=["255 bytes", "255 bytes, 2-byte characters"])
def test_out_of_the_longest_name_is_written(tmp_path, name):
    """OUT's name may take the 255 bytes of a name: its temporary's keeps part of it."""
    OUTPUTS["write"](None, tmp_path / name)
    assert os.listdir(tmp_path) == [name] and vantros.read(tmp_path / name).names == ("TIME", "P01")


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


@pytest.mark.parametrize("before, mask, after", [
    pytest.param(0o600, 0o022, 0o600, id="0600 replaced"),
    pytest.param(0o664, 0o077, 0o664, id="0664 replaced, umask 077"),
    pytest.param(None, 0o022, 0o644, id="new, umask 022"),
    pytest.param(None, 0o077, 0o600, id="new, umask 077"),
    pytest.param("no /proc", 0o027, 0o640, id="new, umask 027 told by no /proc"),
    pytest.param("link", 0o027, 0o640, id="OUT a link to a file of 0600"),
])
@pytest.mark.parametrize("output", ["write", "convert", "plot"])
def test_a_replaced_file_keeps_its_permission_bits(tmp_path, monkeypatch, output, before, mask, after):
    """A file replaced keeps its permission bits; a new one gets those that open gives it (0666 less the
    umask); OUT that is a symbolic link is replaced by a new file, the link's target left as it is."""
    from vantros import _output

    source, out = source_and_out(tmp_path, output)
    target = tmp_path / "target"
    if before == "link":
        target.write_bytes(b"the link's target")
        target.chmod(0o600)
        out.symlink_to(target)
    elif before == "no /proc":
        monkeypatch.setattr(_output, "open", lambda *args: (_ for _ in ()).throw(FileNotFoundError(2, "gone")),
                            raising=False)
        monkeypatch.setattr(_output, "_umask_read", [], raising=False)
    elif before is not None:
        out.write_bytes(b"old")
        out.chmod(before)
    old_mask = os.umask(mask)
    try:
        written(output, source, out)
    finally:
        os.umask(old_mask)
    assert oct(mode_of(out)) == oct(after)
    if before == "link":
        assert target.read_bytes() == b"the link's target" and mode_of(target) == 0o600


def test_a_group_that_cannot_be_kept_gets_no_more_than_the_others(tmp_path, monkeypatch):
    """A replaced file of another group than the writer's, whose group the writer cannot give the new file:
    the group's bits of the new one (of the writer's group) are those of the others."""
    out = tmp_path / "out"
    out.write_bytes(b"old")
    out.chmod(0o754)
    real_lstat = os.lstat

    def lstat(path, *args, **kwargs):
        status = real_lstat(path, *args, **kwargs)
        if os.fspath(path) != str(out):
            return status
        fields = list(status)
        fields[stat.ST_GID] = status.st_gid + 1
        return os.stat_result(fields)

    def fchown(fd, uid, gid):
        raise PermissionError(errno.EPERM, "Operation not permitted")

    monkeypatch.setattr(os, "lstat", lstat)
    monkeypatch.setattr(os, "fchown", fchown)
    OUTPUTS["write"](None, out)
    monkeypatch.undo()
    assert oct(mode_of(out)) == oct(0o744)


@pytest.mark.parametrize("output", ["write", "convert"])
def test_the_bytes_reach_the_disk_before_the_rename_and_the_rename_after(tmp_path, monkeypatch, output):
    """fsync of the complete temporary, then its rename over OUT, then fsync of the folder: a crash leaves
    the old file or the new one, never an empty one."""
    source, out = source_and_out(tmp_path, output)
    out.write_bytes(b"old")
    calls = []
    real_fsync, real_replace = os.fsync, os.replace

    def fsync(fd):
        status = os.fstat(fd)
        calls.append(("fsync", status.st_ino, None if stat.S_ISDIR(status.st_mode) else status.st_size))
        real_fsync(fd)

    def replace(src, dst, **kwargs):
        calls.append(("replace", os.path.dirname(os.fsdecode(src)), os.path.basename(os.fsdecode(src)), dst))
        real_replace(src, dst, **kwargs)

    monkeypatch.setattr(os, "fsync", fsync)
    monkeypatch.setattr(os, "replace", replace)
    OUTPUTS[output](source, out)
    monkeypatch.undo()
    placed = out.stat()
    assert len(calls) == 3, calls
    assert calls[0] == ("fsync", placed.st_ino, placed.st_size)
    kind, folder, name, dst = calls[1]
    assert (kind, folder, os.fspath(dst)) == ("replace", str(out.parent), str(out))
    assert name.startswith(f".{out.name}.") and name.endswith(".partial")
    assert calls[2] == ("fsync", out.parent.stat().st_ino, None)


@pytest.mark.parametrize("output, fault", [(output, "no folder") for output in OUTPUTS] +
                         [(output, "a folder at OUT") for output in OUTPUTS if output != "convert"])
def test_a_failure_names_out_not_the_temporary(tmp_path, capsys, output, fault):
    """OSError.filename of the library, and the message of the command line, are OUT, the path the caller
    gave: when OUT's folder is not there (the temporary cannot be made), or when OUT is a folder (the
    rename fails)."""
    source, out = source_and_out(tmp_path, output)
    if fault == "no folder":
        out, reason = out.parent / "not-there" / out.name, "No such file or directory"
    else:
        out.mkdir()
        reason = "Is a directory"
    if output in LIBRARY:
        with pytest.raises(OSError) as caught:
            OUTPUTS[output](source, out)
        assert (caught.value.filename, caught.value.strerror) == (str(out), reason)
        assert str(caught.value) == f"[Errno {caught.value.errno}] {reason}: {str(out)!r}"
    else:
        assert OUTPUTS[output](source, out) == 1
        assert capsys.readouterr().err == f"{out}: {reason}\n"
    assert sorted(os.listdir(tmp_path / "out")) == ([] if fault == "no folder" else [out.name])

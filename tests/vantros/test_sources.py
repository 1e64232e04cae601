"""Sources as users pass them: read_many (and vantros.dask) given a glob pattern, a path, a folder or an
iterable, `~` expanded, and compressed files (.gz, .bz2, .xz, .zst) read by every reader of vantros: read,
read_many, Dask, xarray and the command line, bit for bit as the file uncompressed, with errors that name
the path given."""

import bz2
import contextlib
import gzip
import io
import lzma
import os
import subprocess
import sys
from pathlib import Path

import dask
import numpy as np
import pytest
import xarray as xr
import zstandard

import vantros
import vantros.dask
from support.bits import bits
from support.files import plot_text, write_plot
from vantros import _compression
from vantros._read import ReadRequest, read_source
from vantros.xarray_backend import VantrosBackendEntrypoint

COMPRESSORS = {".gz": gzip.compress, ".bz2": bz2.compress, ".xz": lzma.compress,
               ".zst": zstandard.ZstdCompressor().compress}
SUFFIXES = [*COMPRESSORS, ".GZ"]


def compress(suffix, data):
    return COMPRESSORS[suffix.lower()](data)


def plot_bytes(seed, blocks=5, n_digits=12):
    rows = [[float(b), seed + 0.25 * b, -1.5e-3 * b] for b in range(blocks)]
    return plot_text(rows, n_digits, ["TIME", "PRES-01", "TEMP-01"]).encode()


def assert_same_plot(plot, expected, path):
    assert plot.path == os.fsdecode(path)
    assert plot.names == expected.names and plot.n_digits == expected.n_digits
    assert np.array_equal(bits(plot.values), bits(expected.values))


@pytest.fixture
def folder(tmp_path):
    """run10.plt, run2.plt (plain), run3.plt.gz, and what is not a plot file: a note, a picture, an empty
    file, a gzip file of text; a hidden plot file and a folder with a plot file in it."""
    sweep = tmp_path / "sweep"
    sweep.mkdir()
    (sweep / "run10.plt").write_bytes(plot_bytes(10))
    (sweep / "run2.plt").write_bytes(plot_bytes(2, n_digits=15))
    (sweep / "run3.plt.gz").write_bytes(gzip.compress(plot_bytes(3)))
    (sweep / "notes.txt").write_text("eggs and milk\nbread\n")
    (sweep / "picture.png").write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(range(256)))
    (sweep / "empty.plt").write_bytes(b"")
    (sweep / ".run4.plt.partial").write_bytes(plot_bytes(4))  # an output being written
    (sweep / "list.txt.gz").write_bytes(gzip.compress(b"shopping list\napples\npears\n"))
    (sweep / "older").mkdir()
    (sweep / "older" / "run0.plt").write_bytes(plot_bytes(0))
    return sweep


def names_of(plots):
    return [os.path.basename(p.path) for p in plots]


@pytest.mark.parametrize("given, expected", [
    pytest.param(lambda d: str(d), ["run10.plt", "run2.plt", "run3.plt.gz"], id="folder"),
    pytest.param(lambda d: d, ["run10.plt", "run2.plt", "run3.plt.gz"], id="folder as Path"),
    pytest.param(lambda d: str(d) + "/", ["run10.plt", "run2.plt", "run3.plt.gz"], id="folder/"),
    pytest.param(lambda d: str(d / "run*.plt"), ["run10.plt", "run2.plt"], id="pattern"),
    pytest.param(lambda d: str(d / "run*"), ["run10.plt", "run2.plt", "run3.plt.gz"], id="pattern, compressed"),
    pytest.param(lambda d: str(d.parent / "**" / "run?.plt"), ["run0.plt", "run2.plt"], id="pattern with **"),
    pytest.param(lambda d: str(d / "run2.plt"), ["run2.plt"], id="one path"),
    pytest.param(lambda d: d / "run3.plt.gz", ["run3.plt.gz"], id="one Path, compressed"),
    pytest.param(lambda d: (d / n for n in ["run3.plt.gz", "run10.plt"]), ["run3.plt.gz", "run10.plt"],
                 id="a generator, in its order"),
    pytest.param(lambda d, opened: [opened(d / "run2.plt")], ["run2.plt"], id="a list of file objects"),
    pytest.param(lambda d, opened: opened(d / "run10.plt"), ["run10.plt"], id="one file object"),
])
def test_read_many_takes_sources_as_dask_and_xarray_do(folder, given, expected):
    with contextlib.ExitStack() as files:
        if given.__code__.co_argcount == 2:
            sources = given(folder, lambda path: files.enter_context(open(path, "rb")))
        else:
            sources = given(folder)
        plots = vantros.read_many(sources)
    assert names_of(plots) == expected
    for plot in plots:
        raw = Path(plot.path).read_bytes()
        assert_same_plot(plot, vantros.read(io.BytesIO(gzip.decompress(raw) if plot.path.endswith(".gz") else raw)),
                         plot.path)


def test_a_pattern_that_names_a_file_is_that_file(tmp_path):
    literal = Path(write_plot(tmp_path, plot_bytes(1), "run[1].plt"))
    write_plot(tmp_path, plot_bytes(2), "run1.plt")  # what the pattern run[1].plt would match
    assert names_of(vantros.read_many(str(literal))) == ["run[1].plt"]


def test_home_is_expanded_everywhere(folder, monkeypatch):
    monkeypatch.setenv("HOME", str(folder.parent))
    expected = vantros.read(folder / "run10.plt")
    assert_same_plot(vantros.read("~/sweep/run10.plt"), expected, folder / "run10.plt")
    assert names_of(vantros.read_many("~/sweep/run1*.plt")) == ["run10.plt"]
    assert names_of(vantros.read_many("~/sweep")) == ["run10.plt", "run2.plt", "run3.plt.gz"]
    assert names_of(vantros.read_many(["~/sweep/run2.plt"])) == ["run2.plt"]
    with dask.config.set(scheduler="synchronous"):
        frame = vantros.dask.read_frames("~/sweep/run10.plt").compute()
    assert list(frame["file"].unique()) == [str(folder / "run10.plt")]
    with xr.open_dataset("~/sweep/run10.plt", engine="vantros") as dataset:
        assert np.array_equal(bits(dataset["PRES-01"].values), bits(expected["PRES-01"]))


@pytest.mark.parametrize("given, error, words", [
    (lambda d: str(d / "nothing*.plt"), FileNotFoundError, "no file matches the pattern"),
    (lambda d: str(d / "older" / "*.txt"), FileNotFoundError, "no file matches the pattern"),
    (lambda d: str(d / "run-1.plt"), FileNotFoundError, "No such file"),
    (lambda d: 42, TypeError, "not int"),
])
def test_sources_that_name_no_file(folder, given, error, words):
    with pytest.raises(error, match=words):
        vantros.read_many(given(folder))
    with pytest.raises(error, match=words):
        vantros.dask.read_frames(given(folder))


def test_a_folder_without_plot_files(folder):
    for name in ["run10.plt", "run2.plt", "run3.plt.gz"]:
        (folder / name).unlink()
    with pytest.raises(FileNotFoundError, match="the folder holds no plot file") as caught:
        vantros.read_many(folder)
    assert caught.value.filename == str(folder)
    assert vantros.read_many([]) == []


@pytest.fixture(params=SUFFIXES)
def compressed(request, tmp_path):
    """A plot file of 40 blocks uncompressed and compressed with the suffix; (compressed path, plain path)."""
    data = plot_bytes(7, blocks=40)
    plain = write_plot(tmp_path, data, "run7.plt")
    return write_plot(tmp_path, compress(request.param, data), "run7.plt" + request.param), plain


def test_every_reader_decompresses_by_the_suffix(compressed, tmp_path):
    path, plain = compressed
    expected = vantros.read(plain)
    split, stats = {}, {}
    read_source(plain, ReadRequest(None, threads=4, range_bytes=64, stats=split))
    assert_same_plot(read_source(path, ReadRequest(None, threads=4, range_bytes=64, stats=stats)), expected, path)
    assert split["stretches"] > 1 and stats["stretches"] == 0, "a compressed file is read as a file object"
    assert_same_plot(vantros.read(Path(path), columns=["TEMP-01"]), vantros.read(plain, columns=["TEMP-01"]), path)
    [plot] = vantros.read_many([path])
    assert_same_plot(plot, expected, path)
    with dask.config.set(scheduler="synchronous"):
        frame = vantros.dask.read_frames(path).compute()
        [bagged] = vantros.dask.read_plots(path).compute()
    assert np.array_equal(bits(frame["PRES-01"].to_numpy()), bits(expected["PRES-01"]))
    assert_same_plot(bagged, expected, path)
    assert VantrosBackendEntrypoint().guess_can_open(path)
    with xr.open_dataset(path) as dataset:  # the engine found by the content, decompressed
        assert np.array_equal(bits(dataset["TEMP-01"].values), bits(expected["TEMP-01"]))
    out = tmp_path / "out"
    proc = subprocess.run([sys.executable, "-m", "vantros", "convert", path, plain, "-o", str(out), "--to", "npz"],
                          capture_output=True, text=True, timeout=120)
    # run7.plt.gz and run7.plt would both write out/run7.npz
    assert proc.returncode == 2 and "run7.npz" in proc.stderr, proc.stderr
    proc = subprocess.run([sys.executable, "-m", "vantros", "convert", path, "-o", str(tmp_path / "c.npz")],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    with np.load(tmp_path / "c.npz") as npz:
        assert np.array_equal(bits(npz["values"]), bits(expected.values))


def test_a_malformed_compressed_file_fails_at_its_line_under_the_path_given(tmp_path):
    data = plot_bytes(1).replace(b" 1.00000E+00", b" 1.0.000E+00", 1)
    path = write_plot(tmp_path, gzip.compress(data), "bad.plt.gz")
    with pytest.raises(vantros.PlotFileError) as caught:
        vantros.read(path)
    with pytest.raises(vantros.PlotFileError) as plain:
        vantros.read(io.BytesIO(data))
    assert caught.value.path == path and caught.value.line == plain.value.line
    assert caught.value.reason == plain.value.reason


@pytest.mark.parametrize("suffix, content", [
    (".gz", lambda data: gzip.compress(data)[:60]),  # cut off
    (".gz", lambda data: data),  # not compressed at all
    (".bz2", lambda data: bz2.compress(data)[:-10]),
    (".bz2", lambda data: b"BZh9" + bytes(40)),  # bz2 says "Invalid data stream", an OSError
    (".xz", lambda data: b"\xfd7zXZ\x00" + bytes(50)),
    (".zst", lambda data: data),  # (zstandard reads a cut-off frame as ending early, without a word)
])
def test_damaged_compressed_data_is_an_os_error_naming_the_file(tmp_path, suffix, content):
    path = write_plot(tmp_path, content(plot_bytes(1, blocks=30)), "run.plt" + suffix)
    with pytest.raises(OSError, match="cannot decompress") as caught:
        vantros.read(path)
    assert caught.value.filename == path
    proc = subprocess.run([sys.executable, "-m", "vantros", "info", path], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 1 and proc.stderr.startswith(f"{path}: cannot decompress"), proc.stderr


def test_a_missing_compressed_file_names_itself(tmp_path):
    path = str(tmp_path / "gone.plt.xz")
    with pytest.raises(FileNotFoundError) as caught:
        vantros.read(path)
    assert caught.value.filename == path


def test_zst_without_a_zstd_module_names_the_extra(tmp_path, monkeypatch):
    path = write_plot(tmp_path, zstandard.ZstdCompressor().compress(plot_bytes(1)), "run.plt.zst")
    zstd = _compression._BY_KIND["zstd"]
    monkeypatch.setitem(_compression._BY_KIND, "zstd", zstd._replace(modules=("no_such_zstd_module",)))
    with pytest.raises(ImportError, match=r'pip install "tarvel\[zstd\]"'):
        vantros.read(path)

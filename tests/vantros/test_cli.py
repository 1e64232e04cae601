"""The vantros command line through its entry points, in subprocesses, on real files:
info (text and JSON), convert (read back with pyarrow, xarray, NumPy and the csv module),
plot, failures and exit codes, the progress bar."""

import csv
import fcntl
import importlib.metadata
import io
import json
import os
import pty
import shutil
import signal
import struct
import subprocess
import sys
import sysconfig
import termios
import time
from pathlib import Path

import matplotlib.image
import numpy as np
import pyarrow.parquet as pq
import pytest
import tqdm  # noqa: F401  (the progress bar's library must be there)
import xarray as xr

import generate_plot
import vantros
from support.bits import bits
from support.files import plot_text, write_plot
from support.processes import SANITIZED, default_sigint
from vantros._cli.runner import MANY_FILES

# The entry point script that installing the distribution made, where pip puts this interpreter's scripts.
SCRIPT = shutil.which("vantros", path=sysconfig.get_path("scripts")) or shutil.which("vantros")
assert SCRIPT, "the vantros script is not installed (pip install .)"
ENTRIES = [pytest.param([SCRIPT], id="script"), pytest.param([sys.executable, "-m", "vantros"], id="module")]


def run(*args, entry=(SCRIPT,), **kwargs):
    env = kwargs.pop("env", None)
    if args[:1] == ("plot",) and SANITIZED:
        # Under the sanitizers, LeakSanitizer's tracer crashes at the exit of a process that has drawn
        # log axes after reading on worker threads (a fault of the runtime, "Tracer caught signal 11"):
        # such a process runs with AddressSanitizer but without the leak check, which the other
        # commands' tests keep.
        env = dict(env or os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    return subprocess.run([*entry, *map(str, args)], capture_output=True, text=True, timeout=120, env=env,
                          **kwargs)


def special_file(tmp_path, name="special.plt"):
    """12 parameters, 40 blocks, n_digits 15: random float32 values in most columns, and
    columns with NaN, infinities, signed zeros, subnormals and the extremes."""
    rng = np.random.default_rng(12)
    bits = rng.integers(0, 2 ** 32, size=(40, 12), dtype=np.uint64).astype(np.uint32)
    bits[(bits & 0x7F800000) == 0x7F800000] = 0x3FC00000  # no NaN or infinity: 1.5 instead
    values = bits.view(np.float32).astype(np.float64)
    values[:, 0] = np.arange(40) * 0.1
    values[:, 3] = [np.nan if i % 3 else 0.1 for i in range(40)]
    values[:, 4] = [np.inf, -np.inf] * 20
    values[:, 5] = [-0.0, 0.0, 1e-45, -1.4e-45, 1e-40, 3.4028235e38, -3.4028235e38, 1.17549435e-38] * 5
    # The generator's first twelve names, so that a choice of columns by name fits both files.
    names = generate_plot.parameter_names(12)
    return write_plot(tmp_path, plot_text(values.tolist(), 15, names, fmt="%15.8E"), name)


@pytest.fixture
def files(tmp_path):
    generated = str(tmp_path / "gen.plt")
    generate_plot.generate_plot(generated, 23, 120, 12, seed=4)
    return [generated, special_file(tmp_path)]


def truncated(tmp_path, name="cut.plt"):
    """A file that stops inside its third block, as a killed run leaves it."""
    text = plot_text([[float(i), 2.0 * i, 3.0] for i in range(3)], 12)
    return write_plot(tmp_path, text[:-20], name)


def from_text(text):
    """A number as a reader of the output gets it: a float64 made float32."""
    return np.float32(float(text))


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("command", ["", "info", "convert", "plot", "diff"])
def test_help_on_every_subcommand(entry, command):
    proc = run(*([command] if command else []), "--help", entry=entry)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith(f"usage: vantros {command}".rstrip())
    assert "exit codes" in proc.stdout if not command else "--quiet" in proc.stdout


@pytest.mark.parametrize("entry", ENTRIES)
def test_version_is_the_installed_distributions(entry):
    proc = run("--version", entry=entry)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == f"vantros {importlib.metadata.version('tarvel')}\n"


@pytest.mark.parametrize("entry", ENTRIES)
def test_info_json_numbers_round_trip(files, entry):
    proc = run("info", "--json", *files, entry=entry)
    assert proc.returncode == 0, proc.stderr
    # The numbers as text, to see both their value and their digits.
    shown = json.loads(proc.stdout, parse_float=str, parse_int=str)
    assert [o["path"] for o in shown] == files
    for facts, path in zip(shown, files):
        plot = vantros.read(path)
        assert (int(facts["n_digits"]), int(facts["blocks"]), facts["complete"]) == (plot.n_digits, len(plot), True)
        assert [p["name"] for p in facts["parameters"]] == list(plot.names)
        pairs = [(facts["time"]["first"], plot.time[0]), (facts["time"]["last"], plot.time[-1])]
        for p, j in zip(facts["parameters"], range(len(plot.names))):
            pairs += [(p["min"], plot[j].min()), (p["max"], plot[j].max())]
            with np.errstate(invalid="ignore"):
                mean = plot[j].mean(dtype=np.float64)
            assert (p["mean"] is None) if not np.isfinite(mean) else float(p["mean"]) == mean
        for text, value in pairs:
            if not np.isfinite(value):
                assert text is None
                continue
            assert bits(from_text(text)) == bits(value), (text, value)
            digits = text.lstrip("-").split("e")[0].replace(".", "").strip("0")
            assert len(digits) <= 9, text
    special = shown[1]["parameters"]
    assert (special[3]["min"], special[4]["max"], special[5]["min"], special[5]["max"]) == (
        None, None, "-3.4028235e+38", "3.4028235e+38")


def test_info_json_is_the_json_module_s(tmp_path):
    # What json.dumps writes of the objects, NaN and the infinities as null, whole float32 values as
    # floats (495094.0), the names' characters as JSON escapes them.
    path = write_plot(tmp_path, plot_text([[0.0, 495094.0, float("nan"), 1e7], [1.0, -0.0, float("inf"), 1e7]], 12,
                                          ["T", "A\x1b\"", "B", "C"]), "j.plt")
    proc = run("info", "--json", path)
    assert proc.returncode == 0, proc.stderr
    (facts,) = json.loads(proc.stdout)
    assert proc.stdout == json.dumps([facts]) + "\n"
    assert [(p["name"], p["min"], p["max"]) for p in facts["parameters"]] == [
        ("T", 0.0, 1.0), ("A\x1b\"", -0.0, 495094.0), ("B", None, None), ("C", 1e7, 1e7)]
    assert '"max": 495094.0' in proc.stdout and '"min": -0.0' in proc.stdout


def test_info_text(files):
    proc = run("info", files[0])
    assert proc.returncode == 0, proc.stderr
    plot = vantros.read(files[0])
    out = proc.stdout
    assert out.startswith(files[0] + "\n  n_digits:   12\n  blocks:     120\n  parameters: 23 (the time and 22 more)\n")
    assert f"  time:       {plot.time[0]:.6g} .. {plot.time[-1]:.6g}\n" in out
    row = next(line for line in out.splitlines() if line.split()[:1] == ["PRES-01"]).split()
    assert row[1:] == [f"{plot['PRES-01'].min():.6g}", f"{plot['PRES-01'].max():.6g}",
                       f"{plot['PRES-01'].mean(dtype=np.float64):.6g}"]


TITLE, CLEAR = "A\x1b]2;owned\x07B", "X\x1b[2J"  # a name that sets the terminal's title, one that clears it


@pytest.mark.parametrize("name, content, args, stream, expected", [
    pytest.param("names.plt", "names", ["info", "{file}"], "stdout", [r"A\x1b]2;owned\x07B", r"X\x1b[2J"],
                 id="parameter names"),
    pytest.param("names.plt", "names", ["info", "--json", "{file}"], "stdout",
                 [json.dumps(TITLE), json.dumps(CLEAR)], id="json keeps them exact"),
    pytest.param("run\x1b[2J\n2.plt", "good", ["info", "{file}"], "stdout", [r"{dir}/run\x1b[2J\n2.plt"],
                 id="heading"),
    pytest.param("bad\x07\nx.plt", "bad", ["info", "{file}"], "stderr",
                 [r"{dir}/bad\x07\nx.plt, line 1: the first line must end"], id="failure"),
    pytest.param("m\x9bissing\n.plt", None, ["info", "{file}"], "stderr",
                 [r"{dir}/m\x9bissing\n.plt: No such file"], id="open failure"),
    pytest.param("c\x1b[2J.plt", "good", ["convert", "{file}", "-o", "{dir}/o.csv", "--columns", "NOPE"], "stderr",
                 [r"error: {dir}/c\x1b[2J.plt has no parameter named 'NOPE'"], id="usage error"),
    pytest.param("cut\x1b]2;x\x07.plt", "cut", ["info", "--partial", "{file}"], "stderr",
                 [r"warning: {dir}/cut\x1b]2;x\x07.plt: the file ends inside block 3"], id="warning"),
    pytest.param("cut\x1b]2;x\x07.plt", "cut", ["info", "{file}"], "stderr",
                 [r"the file ends inside block 3: pass partial=True (on the command line: --partial)"],
                 id="failure of a file cut off"),
    pytest.param("a.plt", "good", ["info", "{file}", "--x\x1b[2J\nforged"], "stderr",
                 [r"unrecognized arguments: --x\x1b[2J\nforged"], id="argparse error"),
])
def test_control_characters_reach_the_terminal_escaped(tmp_path, name, content, args, stream, expected):
    """A name or path printed as text has its control characters as repr() writes them, so that
    none acts on the terminal and no line is forged; JSON has the names exactly."""
    if content == "names":
        write_plot(tmp_path, plot_text([[0.0, 1.0, 2.0], [1.0, 2.0, 3.0]], 12, ["TIME", TITLE, CLEAR]), name)
    elif content == "good":
        write_plot(tmp_path, plot_text([[0.0, 1.0], [1.0, 2.0]], 12), name)
    elif content == "bad":
        write_plot(tmp_path, "bad\n", name)
    elif content == "cut":
        truncated(tmp_path, name)
    proc = run(*(a.format(file=tmp_path / name, dir=tmp_path) for a in args))
    lines = getattr(proc, stream).splitlines()
    for text in expected:  # each on one line: a newline in a name forges none
        assert any(text.format(dir=tmp_path) in line for line in lines), (text, lines)
    assert [c for c in proc.stdout + proc.stderr if c != "\n" and not c.isprintable()] == []
    if "--json" in args:
        assert [p["name"] for p in json.loads(proc.stdout)[0]["parameters"]] == ["TIME", TITLE, CLEAR]


def read_back(fmt, out):
    """The output as (names, parameters x blocks float32)."""
    if fmt == "parquet":
        table = pq.read_table(out)
        assert all(str(t) == "float" for t in table.schema.types), table.schema
        return table.column_names, np.array([c.to_numpy() for c in table.columns])
    if fmt == "nc":
        with xr.open_dataset(out, engine="h5netcdf") as dataset:
            (time,) = dataset.coords
            names = [time] + list(dataset.data_vars)
            assert all(dataset[n].dims == (time,) and dataset[n].dtype == np.float32 for n in names)
            return names, np.array([dataset[n].values for n in names])
    if fmt == "npz":
        with np.load(out) as arrays:
            assert sorted(arrays) == ["names", "values"] and arrays["values"].dtype == np.float32
            return list(arrays["names"]), arrays["values"].T
    with open(out, newline="") as f:
        rows = list(csv.reader(f))
    return rows[0], np.array([[from_text(v) for v in row] for row in rows[1:]], dtype=np.float32).T.reshape(
        len(rows[0]), len(rows) - 1)


FORMATS = [("parquet", ".parquet"), ("nc", ".nc"), ("npz", ".npz"), ("csv", ".csv")]
SELECTIONS = [pytest.param([], {}, id="all"),
              pytest.param(["--columns", "CONC-01,3,PRES-01", "--blocks=-30::3"],
                           {"columns": ["CONC-01", 3, "PRES-01"], "blocks": slice(-30, None, 3)}, id="selected")]


@pytest.mark.parametrize("fmt, suffix", FORMATS)
@pytest.mark.parametrize("options, read_options", SELECTIONS)
def test_convert_reads_back_bit_for_bit(tmp_path, files, fmt, suffix, options, read_options):
    out_dir = tmp_path / "out"
    proc = run("convert", *files, "-o", out_dir, "--to", fmt, *options)
    assert proc.returncode == 0, proc.stderr
    assert sorted(os.listdir(out_dir)) == sorted(Path(f).stem + suffix for f in files)
    single = tmp_path / f"single{suffix}"
    proc = run("convert", files[0], "-o", single, *options)
    assert proc.returncode == 0, proc.stderr
    for path, out in [(f, out_dir / (Path(f).stem + suffix)) for f in files] + [(files[0], single)]:
        plot = vantros.read(path, **read_options)
        names, data = read_back(fmt, out)
        assert names == list(plot.names)
        expected = plot.values.T
        assert data.shape == expected.shape
        if fmt == "csv":  # text keeps NaN as NaN, not its bits
            nan = np.isnan(expected)
            assert np.array_equal(np.isnan(data), nan)
            expected, data = np.where(nan, 0, expected), np.where(nan, 0, data)
        assert np.array_equal(bits(data), bits(expected)), (fmt, path)


def test_convert_csv_text_is_shortest(tmp_path):
    path = special_file(tmp_path)
    out = tmp_path / "s.csv"
    assert run("convert", path, "-o", out).returncode == 0
    with open(out, newline="") as text:
        rows = list(csv.reader(text))
    column_3, column_5 = [r[3] for r in rows[1:]], [r[5] for r in rows[1:]]
    assert column_3[:2] == ["0.1", "nan"]
    assert column_5[:8] == ["-0.0", "0.0", "1e-45", "-1e-45", "1e-40", "3.4028235e+38", "-3.4028235e+38",
                            "1.1754944e-38"]
    assert {r[4] for r in rows[1:]} == {"inf", "-inf"}


def test_convert_partial(tmp_path):
    path = truncated(tmp_path)
    out = tmp_path / "cut.npz"
    proc = run("convert", path, "-o", out)
    with pytest.raises(vantros.PlotFileError) as caught:
        vantros.read(path)
    assert (proc.returncode, proc.stderr) == (1, str(caught.value) + "\n")
    assert not out.exists() and os.listdir(tmp_path) == ["cut.plt"]
    proc = run("convert", path, "-o", out, "--partial")
    assert proc.returncode == 0, proc.stderr
    with pytest.warns(vantros.IncompleteFileWarning) as warned:
        plot = vantros.read(path, partial=True)
    assert proc.stderr == f"warning: {warned[0].message}\n"
    with np.load(out) as arrays:
        assert np.array_equal(bits(arrays["values"]), bits(plot.values)) and len(plot) == 2


@pytest.mark.parametrize("command, extra, made", [
    ("info", [], None),
    ("convert", ["-o", "{out}", "--to", "parquet"], ["good1.parquet", "good2.parquet"]),
    ("plot", ["-p", "P01", "-o", "{out}/plot.png"], ["plot.png"]),
])
def test_a_failing_file_is_reported_and_the_others_done(tmp_path, command, extra, made):
    good = [write_plot(tmp_path, plot_text([[float(i), i * 0.5] for i in range(4)], 12), f"good{k}.plt")
            for k in (1, 2)]
    bad = write_plot(tmp_path, plot_text([[0.0, 1.0], [1.0, 2.0]], 12).replace("2.00000E+00", "2.0000xE+00"),
                     "bad.plt")
    missing = str(tmp_path / "missing.plt")
    out = tmp_path / "out"
    out.mkdir()
    proc = run(command, good[0], bad, missing, good[1], *(a.format(out=out) for a in extra))
    with pytest.raises(vantros.PlotFileError) as caught:
        vantros.read(bad)
    assert caught.value.line == 7
    assert proc.returncode == 1
    assert proc.stderr.splitlines() == [str(caught.value), f"{missing}: No such file or directory"]
    if made is None:
        assert [line for line in proc.stdout.splitlines() if not line.startswith(" ")] == [good[0], "", good[1]]
    else:
        assert sorted(os.listdir(out)) == made


@pytest.mark.parametrize("fmt, names, words", [
    ("parquet", ["TIME", "A", "A"], "parameters 1 and 2 are both named 'A', and Parquet needs distinct names"),
    ("nc", ["TIME", "A", "A"], "parameters 1 and 2 are both named 'A', and netCDF needs distinct names"),
    ("nc", ["TIME", "A/B", "C"], "Forward slashes"),
])
def test_an_output_that_cannot_be_written_fails_its_file(tmp_path, fmt, names, words):
    bad = write_plot(tmp_path, plot_text([[0.0, 1.0, 2.0]], 12, names), "bad.plt")
    good = write_plot(tmp_path, plot_text([[0.0, 1.0, 2.0]], 12), "good.plt")
    out = tmp_path / "out"
    proc = run("convert", bad, good, "-o", out, "--to", fmt)
    assert proc.returncode == 1
    assert proc.stderr.startswith(f"{out / ('bad.' + fmt)}: ") and words in proc.stderr
    assert os.listdir(out) == [f"good.{fmt}"]


# Run under a limit on the size of a file it writes, with SIGXFSZ ignored: a write beyond it fails
# with EFBIG, as one on a full file system fails with ENOSPC.
LIMITED = """
import os, resource, signal, sys
resource.setrlimit(resource.RLIMIT_FSIZE, (16384, 16384))
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
os.execv(sys.argv[1], sys.argv[1:])
"""


@pytest.mark.parametrize("fmt, suffix", FORMATS)
def test_a_write_that_fails_fails_its_output_alone(tmp_path, fmt, suffix):
    """The same line and exit code for every format (HDF5 used to take the process down), the old
    output kept, no temporary file left."""
    path = str(tmp_path / "big.plt")
    generate_plot.generate_plot(path, 23, 1000, 12, seed=2)
    out = tmp_path / f"out{suffix}"
    out.write_text("old")
    proc = run("-c", LIMITED, SCRIPT, "convert", path, "-o", out, entry=(sys.executable,))
    assert (proc.returncode, proc.stderr) == (1, f"{out}: File too large\n")
    assert out.read_text() == "old"
    assert sorted(os.listdir(tmp_path)) == ["big.plt", out.name]


@pytest.mark.parametrize("args, words", [
    (["info", "--bogus", "{good}"], "unrecognized arguments: --bogus"),
    (["frobnicate", "{good}"], "invalid choice: 'frobnicate'"),
    ([], "required: COMMAND"),
    (["convert", "{good}", "-o", "{out}/x.csv", "--to", "xls"], "invalid choice: 'xls'"),
    (["convert", "{good}", "-o", "{out}/x.xls"], "cannot tell the format from"),
    (["convert", "{good}", "{good}", "-o", "{out}"], "give the format with --to"),
    (["convert", "{good}", "-o", "{out}/x.csv", "--columns", "P01,NOPE"], "has no parameter named 'NOPE'"),
    (["convert", "{good}", "-o", "{out}/x.csv", "--columns", "7"], "out of range"),
    (["convert", "{good}", "-o", "{out}/x.csv", "--blocks", "3"], "not START:STOP[:STEP]"),
    (["convert", "{good}", "-o", "{out}/x.csv", "--blocks", "::0"], "cannot be zero"),
    (["convert", "{good}", "{other}", "-o", "{out}", "--to", "npz"], "would both be written to"),
    (["plot", "{good}", "-p", "P01", "-p", "NOPE", "-o", "{out}/p.png"], "has no parameter named 'NOPE'"),
    (["plot", "{good}", "-o", "{out}/p.png"], "required: -p/--parameter"),
    (["info", "-n", "-1", "{good}"], "n_digits must be in 0 .. 2**64 - 1, not -1"),
    (["info", "-n", "18446744073709551616", "{good}"], "n_digits must be in 0 .. 2**64 - 1, not 18446744073709551616"),
    (["info", "-n", "12.0", "{good}"], "not a whole number: '12.0'"),
])
def test_usage_errors_exit_2(tmp_path, args, words):
    good = write_plot(tmp_path, plot_text([[0.0, 1.0], [1.0, 2.0]], 12), "good.plt")
    (tmp_path / "sub").mkdir()
    other = write_plot(tmp_path / "sub", plot_text([[0.0, 1.0]], 12), "good.plt")
    out = tmp_path / "out"
    out.mkdir()
    proc = run(*(a.format(good=good, other=other, out=out) for a in args))
    assert proc.returncode == 2, proc.stderr
    assert words in proc.stderr
    assert proc.stdout == "" and os.listdir(out) == []


@pytest.mark.parametrize("args, options", [
    (["-n", "0"], {"n_digits": 0}),
    (["-n", "12"], {"n_digits": 12}),
    (["--blocks=18446744073709551621:"], {"blocks": slice(2**64 + 5, None)}),
    (["--blocks=::18446744073709551616"], {"blocks": slice(None, None, 2**64)}),
    (["--blocks=:9223372036854775808"], {"blocks": slice(0, 2**63)}),
    (["--blocks=-18446744073709551616:3:-18446744073709551616"], {"blocks": slice(-2**64, 3, -2**64)}),
    (["--blocks=1:-18446744073709551621:-2"], {"blocks": slice(1, -(2**64 + 5), -2)}),
])
def test_read_options_give_what_read_gives(tmp_path, args, options):
    good = write_plot(tmp_path, plot_text([[float(i), i * 0.5] for i in range(8)], 12), "good.plt")
    empty = write_plot(tmp_path, "VANTROS TEST 2\n  TIME\n  P01\n", "empty.plt")
    for path in (good, empty):
        proc = run("info", "--json", *args, path)
        try:
            plot = vantros.read(path, **options)
        except vantros.PlotFileError as error:
            assert (proc.returncode, proc.stderr) == (1, f"{error}\n")  # -n 0 on a file with blocks
        else:
            assert proc.returncode == 0, proc.stderr
            (facts,) = json.loads(proc.stdout)
            assert (facts["n_digits"], facts["blocks"]) == (plot.n_digits, len(plot))
            # The blocks kept are those that slicing keeps.
            assert len(plot) == len(range(len(vantros.read(path, options.get("n_digits"))))[options.get("blocks")
                                                                                             or slice(None)])


@pytest.mark.parametrize("args, replaced", [
    pytest.param(["convert", "run.csv", "-o", "run.csv"], "run.csv", id="the same name"),
    pytest.param(["convert", "run.csv", "-o", "./run.csv"], "run.csv", id="another spelling"),
    pytest.param(["convert", "run.csv", "-o", "hard.csv"], "run.csv", id="a hard link"),
    pytest.param(["convert", "run.csv", "-o", "link.csv"], "run.csv", id="a symbolic link"),
    pytest.param(["convert", "gone.csv", "-o", "dangling.csv"], "gone.csv", id="a link to a missing input"),
    pytest.param(["convert", "good.plt", "run.csv", "-o", ".", "--to", "csv"], "run.csv",
                 id="into the inputs' directory"),
    pytest.param(["convert", "good.plt", "sub/good.npz", "-o", "sub", "--to", "npz"], "sub/good.npz",
                 id="another input's output"),
    pytest.param(["convert", "sub/good.npz", "-o", "sub", "--to", "npz"], "sub/good.npz",
                 id="one file into its directory"),
    pytest.param(["plot", "good.plt", "run.svg", "-p", "P01", "-o", "./run.svg"], "run.svg", id="plot"),
])
def test_an_output_that_would_replace_an_input_is_a_usage_error(tmp_path, args, replaced):
    text = plot_text([[0.0, 1.0], [1.0, 2.0]], 12)
    (tmp_path / "sub").mkdir()
    inputs = ["run.csv", "run.svg", "good.plt", "sub/good.npz"]
    for name in inputs:
        write_plot(tmp_path, text, name)
    os.link(tmp_path / "run.csv", tmp_path / "hard.csv")
    os.symlink("run.csv", tmp_path / "link.csv")
    os.symlink("gone.csv", tmp_path / "dangling.csv")
    before = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*"))
    proc = run(*args, cwd=tmp_path)
    assert proc.returncode == 2, proc.stderr
    assert f"would replace the input {replaced}" in proc.stderr
    assert sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*")) == before
    assert all((tmp_path / name).read_text() == text for name in inputs)


@pytest.mark.parametrize("args, library, extra", [
    (["convert", "{good}", "-o", "{out}/x.parquet"], "pyarrow", "parquet"),
    (["convert", "{good}", "-o", "{out}/x.nc"], "xarray", "netcdf"),
    (["plot", "{good}", "-p", "P01", "-o", "{out}/x.png"], "matplotlib", "plot"),
])
def test_a_missing_library_is_a_usage_error_that_names_the_extra(tmp_path, args, library, extra):
    blocked = tmp_path / "blocked" / library
    blocked.mkdir(parents=True)
    (blocked / "__init__.py").write_text("raise ImportError('not installed')\n")
    good = write_plot(tmp_path, plot_text([[0.0, 1.0]], 12), "good.plt")
    out = tmp_path / "out"
    out.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(blocked.parent),
                                                                     os.environ.get("PYTHONPATH")])))
    proc = run(*(a.format(good=good, out=out) for a in args), env=env)
    assert proc.returncode == 2, proc.stderr
    assert f'needs {library}: pip install "tarvel[{extra}]"' in proc.stderr
    assert os.listdir(out) == []


@pytest.mark.parametrize("url", ["gcs://bucket/run.plt", "gcs://bucket/sweep/*.plt"], ids=["object", "pattern"])
def test_a_url_whose_protocol_library_is_missing_is_a_usage_error(tmp_path, url):
    blocked = tmp_path / "blocked" / "gcsfs"
    blocked.mkdir(parents=True)
    (blocked / "__init__.py").write_text("raise ImportError('not installed')\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(blocked.parent),
                                                                     os.environ.get("PYTHONPATH")])))
    proc = run("info", url, env=env)
    assert proc.returncode == 2, proc.stderr
    assert proc.stderr.startswith("vantros info: error: ") and "gcsfs" in proc.stderr
    assert "Traceback" not in proc.stderr and len(proc.stderr.splitlines()) == 1


def test_plot_overlays_files_with_legend_and_names(tmp_path, files):
    first = tmp_path / "a.plt"
    generate_plot.generate_plot(str(first), 23, 50, 15, seed=9)
    svg = tmp_path / "p.svg"
    proc = run("plot", files[0], first, "-p", "PRES-01", "-p", "CONC-01", "--logy", "-o", svg)
    assert proc.returncode == 0, proc.stderr
    text = svg.read_text()
    # Matplotlib's SVG keeps every text as a comment beside its glyphs.
    for label in ["TIME", "PRES-01", "CONC-01", files[0], str(first)]:
        assert f"<!-- {label} -->" in text, label
    png = tmp_path / "p.png"
    proc = run("plot", files[0], "-p", "TEMP-01", "-o", png)
    assert proc.returncode == 0, proc.stderr
    image = matplotlib.image.imread(png)
    assert image.shape[0] > 300 and image.shape[1] > 600
    assert len(np.unique(image.reshape(-1, image.shape[2]), axis=0)) > 20  # drawn, not blank


def test_an_image_that_matplotlib_cannot_make_fails_its_output(tmp_path, files):
    """A .pgf image needs LaTeX, which matplotlib runs: without it on the PATH, a line that names OUT and
    exit 1 (no traceback), and no temporary left."""
    (tmp_path / "bin").mkdir()
    out = tmp_path / "p.pgf"
    proc = run("plot", files[0], "-p", "PRES-01", "-o", out, env=dict(os.environ, PATH=str(tmp_path / "bin")))
    assert proc.returncode == 1 and proc.stderr.startswith(f"{out}: ") and "Traceback" not in proc.stderr, \
        proc.stderr
    assert not any(name.startswith((".p.pgf", "p.pgf")) for name in os.listdir(tmp_path))


@pytest.mark.parametrize("terminal, quiet, shown", [(True, False, True), (True, True, False), (False, False, False)])
def test_progress_bar_only_on_a_terminal(tmp_path, terminal, quiet, shown):
    paths = [write_plot(tmp_path, plot_text([[0.0, 1.0]], 12), f"f{k:02d}.plt") for k in range(MANY_FILES)]
    args = ["convert", *paths, "-o", tmp_path / "out", "--to", "npz"] + (["--quiet"] if quiet else [])
    if terminal:
        main, child = pty.openpty()
        fcntl.ioctl(child, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))  # a terminal has a size
        proc = subprocess.run([SCRIPT, *map(str, args)], stdout=subprocess.PIPE, stderr=child, timeout=120)
        os.close(child)
        err = b""
        try:
            while chunk := os.read(main, 4096):
                err += chunk
        except OSError:  # EIO once the child's end is closed
            pass
        os.close(main)
    else:
        proc = subprocess.run([SCRIPT, *map(str, args)], capture_output=True, timeout=120)
        err = proc.stderr
    assert proc.returncode == 0, err
    assert len(os.listdir(tmp_path / "out")) == MANY_FILES
    assert (b"vantros convert" in err and b"%|" in err) == shown, err
    if not shown:
        assert err == b""


class _Bars:
    """tqdm's bar as the command line uses it, standing in for it: every update and every write of an output
    logged in the order they happen, with the share of all the bars' work done at each update."""

    def __init__(self):
        self.made, self.log = [], []
        bars = self

        class Bar:
            def __init__(self, total, desc, **options):
                self.total, self.desc, self.n = total, desc, 0
                bars.made.append(self)

            def update(self, n):
                self.n += n
                bars.log.append(("bar", sum(b.n for b in bars.made) / sum(b.total for b in bars.made)))

            def refresh(self):
                pass

            def write(self, text, file=None):
                print(text, file=file)

            def close(self):
                pass

        self.tqdm = Bar


class _Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("fmt, jobs, chunked", [
    ("csv", 1, True), ("vantros", 1, True), ("csv", 2, True),
    ("parquet", 1, False), ("npz", 1, False), ("nc", 1, False),
])
def test_progress_covers_the_writing_of_each_output(tmp_path, monkeypatch, fmt, jobs, chunked):
    """convert's progress is done only once the outputs are written: the writing counts as a phase of its
    own, which moves as a format that writes in chunks (CSV, the plot file) writes them."""
    import types

    from vantros import _formats, _write
    from vantros._cli import convert, main, runner

    inputs = []
    for k in range(jobs):
        inputs.append(str(tmp_path / f"run{k}.plt"))
        generate_plot.generate_plot(inputs[-1], 23, 16000, 12, seed=k)  # 4.7 MB: its read reports its progress
    bars = _Bars()
    monkeypatch.setitem(sys.modules, "tqdm", types.SimpleNamespace(tqdm=bars.tqdm))
    monkeypatch.setattr(sys, "stderr", _Terminal())
    monkeypatch.setattr(runner, "MANY_BYTES", 1)  # long work, and so a bar, whatever the size
    monkeypatch.setattr(_formats, "CSV_BATCH_ROWS", 2000)
    monkeypatch.setattr(_write, "CHUNK_BLOCKS", 2000)
    write = runner._Output.write
    monkeypatch.setattr(runner._Output, "write", lambda self, data: (bars.log.append(("wrote", len(data))),
                                                                     write(self, data))[1])
    out = tmp_path / ("out" if jobs > 1 else f"converted{convert.FORMAT_SUFFIX[fmt]}")
    assert main(["convert", *inputs, "-o", str(out), "--to", fmt, "-j", str(jobs)]) == 0
    assert bars.made and all(bar.n == bar.total == sum(map(os.path.getsize, inputs)) for bar in bars.made)
    wrote = [k for k, (what, _) in enumerate(bars.log) if what == "wrote"]
    done_at = [k for k, (what, share) in enumerate(bars.log) if what == "bar" and share == 1]
    assert wrote and done_at and done_at[0] > wrote[-1], bars.log  # not done before the last byte is written
    moving = [share for what, share in bars.log[wrote[0]:wrote[-1]] if what == "bar"]
    assert (len(moving) >= 3 and max(moving) < 1) == chunked, bars.log


@pytest.mark.parametrize("with_fifo", [pytest.param(True, id="a FIFO without writer"),
                                       pytest.param(False, id="large files")])
def test_ctrl_c_stops_the_files_under_way(tmp_path, with_fifo):
    """Exit 130 at once: the reads under way ended, a worker blocked in opening a FIFO left behind,
    the outputs being written removed, and none renamed into place after the signal."""
    big = tmp_path / "big1.plt"
    generate_plot.generate_plot(str(big), 23, 200000, 12, seed=3)  # 59 MB, CSV takes a while to write
    inputs = [big]
    for k in (2, 3):
        inputs.append(tmp_path / f"big{k}.plt")
        os.link(big, inputs[-1])
    if with_fifo:
        inputs.insert(0, tmp_path / "fifo.plt")
        os.mkfifo(inputs[0])
    out = tmp_path / "out"
    out.mkdir()
    proc = subprocess.Popen([SCRIPT, "convert", *map(str, inputs), "-o", str(out), "--to", "csv", "-j", "4"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=default_sigint)
    try:
        deadline = time.monotonic() + 60
        while not any(name.endswith(".partial") for name in os.listdir(out)):
            assert proc.poll() is None and time.monotonic() < deadline, "no output was begun"
            time.sleep(0.005)
        proc.send_signal(signal.SIGINT)
        signalled = time.monotonic()
        done_then = {name for name in os.listdir(out) if not name.endswith(".partial")}
        _, err = proc.communicate(timeout=30)
        took = time.monotonic() - signalled
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode == 130, err
    assert took < 5
    left = os.listdir(out)
    assert not any(name.endswith(".partial") for name in left), left
    assert set(left) <= done_then, "renamed after the signal"


@pytest.mark.parametrize("budget_files, together", [(1, 1), (100, 4)])
def test_files_at_once_follow_the_jobs_and_the_memory(tmp_path, monkeypatch, budget_files, together):
    """Four jobs: four files worked on together when memory allows, one after another when half the
    memory available holds only one."""
    import threading
    import time

    from vantros._cli import runner

    paths = [write_plot(tmp_path, "x" * 1000, f"f{k}.plt") for k in range(8)]
    monkeypatch.setattr(runner, "memory_available", lambda: 2 * 1000 * budget_files)
    lock, active, most = threading.Lock(), [0], [0]
    meet = threading.Barrier(together, timeout=30)

    def work(path):
        with lock:
            active[0] += 1
            most[0] = max(most[0], active[0])
        meet.wait()  # fails unless `together` files are worked on at once
        time.sleep(0.05)
        with lock:
            active[0] -= 1
        return path

    files = runner.Run("info", paths, quiet=True, jobs=4)
    assert [result for _path, result in files.each(work)] == paths
    assert most[0] == together and not files.failed


@pytest.mark.parametrize("name, jobs, shares", [
    pytest.param("big.plt", 1, "both passes", id="a split read, both of its passes"),
    pytest.param("big.plt", 1, "one pass", id="a split read in one pass"),
    pytest.param("big.plt.gz", 2, "every MB", id="a compressed file, every MB, on the pool"),
])
def test_progress_bar_moves_within_one_file(tmp_path, monkeypatch, name, jobs, shares):
    """The bar counts a file's bytes while it is read, not only once its work is done."""
    import gzip

    from vantros._cli import runner
    from vantros._cli.options import read_plot

    plain = tmp_path / "big.plt"
    generate_plot.generate_plot(str(plain), 23, 60000, 12, seed=5)  # 18 MB; 4 MB compressed
    if shares == "both passes":  # the first block one byte longer than the others: its lines are counted first
        data = plain.read_bytes()
        at = data.index(b"  STEP")
        plain.write_bytes(data[:at] + b" " + data[at:])
    if name.endswith(".gz"):
        (tmp_path / name).write_bytes(gzip.compress(plain.read_bytes(), compresslevel=1))
    paths = [str(tmp_path / name)] * jobs
    size = os.path.getsize(paths[0])
    counted = []  # (file, bytes counted) as the bar is moved
    count = runner.Progress._count
    monkeypatch.setattr(runner.Progress, "_count", lambda self, i, done, phase=runner.READ: (
        counted.append((i, done)), count(self, i, done, phase)))
    files = runner.Run("info", paths, quiet=True, jobs=jobs)
    files.progress = runner.Progress("vantros info", [size] * jobs, enabled=True)
    during = {}

    def work(path):
        plot = read_plot(path, {"n_digits": None, "columns": None, "blocks": None, "partial": False},
                         files.stop.cancel)
        during[len(during)] = [done for _, done in counted]  # what the bar got before the work was done
        return plot

    assert len(list(files.each(work))) == jobs and not files.failed
    assert files.progress._bar.n == size * jobs
    first = during[0]
    if shares == "every MB":
        assert len([d for d in first if d < size]) >= 3, counted
    elif shares == "both passes":  # the first pass (the lines counted) is half of the work, the second counts on
        assert any(abs(d - size / 2) < size / 100 for d in first) and max(first) > 0.75 * size, counted
    else:  # every byte once, counted as it is read
        assert max(first) > 0.75 * size, counted
    assert counted[-1][1] == size

"""``vantros diff``: exit 0 within tolerance, 1 different, 2 a usage error or a file that cannot be read; two
folders compared file by file; --json; --plot."""

import json

import matplotlib.image
import numpy as np
import pytest

import vantros
from test_cli import run

NAMES = ["TIME", "PRES-01", "PRES-02", "TEMP-01"]
BLOCKS = 40


def write(path, change=None, names=NAMES, blocks=BLOCKS, step=0.5):
    scale = np.array([1.0, 2.0, 300.0][:len(names) - 1])
    data = (scale * np.arange(1, blocks + 1)[:, None]).astype(np.float32)
    if change:
        change(data)
    vantros.write(path, names, np.arange(blocks, dtype=np.float32) * np.float32(step), data, 15)
    return str(path)


def bump(block, column, delta):
    def change(data):
        data[block, column] += delta
    return change


@pytest.fixture
def runs(tmp_path):
    return {"ref": write(tmp_path / "ref.plt"), "same": write(tmp_path / "same.plt"),
            "bumped": write(tmp_path / "bumped.plt", bump(17, 0, 1.0)),
            "nan": write(tmp_path / "nan.plt", bump(3, 2, np.nan)),
            "fewer": write(tmp_path / "fewer.plt", names=NAMES[:3]),
            "fine": write(tmp_path / "fine.plt", blocks=2 * BLOCKS - 1, step=0.25),
            "bad": str(tmp_path / "bad.plt"), "missing": str(tmp_path / "missing.plt")}


# (other, options, exit code, texts on standard output)
CASES = [
    pytest.param("same", [], 0, ["Equal to tolerance rtol=0, atol=0", "3 of 3 parameters within tolerance"],
                 id="identical"),
    pytest.param("bumped", ["--atol", "0.5"], 1,
                 ["PRES-01:", "  Mismatched blocks: 1 / 40 (2.5%)", "  First beyond tolerance: block 17, time 8.5",
                  "  Max absolute difference: 1 at block 17, time 8.5"], id="beyond-atol"),
    pytest.param("bumped", ["--rtol", "0.1"], 0, ["Equal to tolerance rtol=0.1, atol=0"], id="within-rtol"),
    pytest.param("bumped", ["--tolerance", "PRES-*=,2"], 0, ["3 of 3 parameters within tolerance"], id="pattern"),
    pytest.param("bumped", ["--tolerance", "TEMP-*=,2", "--tolerance", "PRES-*=1e-9,"], 1, ["PRES-01 (rtol=1e-09, atol=0):"],
                 id="patterns-in-order"),
    pytest.param("bumped", ["-p", "TEMP-01", "-p", "PRES-02"], 0, ["2 of 2 parameters within tolerance"],
                 id="parameters-chosen"),
    pytest.param("nan", ["--atol", "1e30"], 1, ["TEMP-01:", "  Max absolute difference: inf at block 3, time 1.5"],
                 id="nan-in-one"),
    pytest.param("fewer", [], 1, ["Only in the reference: TEMP-01"], id="parameter-on-one-side"),
    pytest.param("fine", [], 1, ["Different block counts: 40 in the reference, 79 in the other (the first 40 compared)",
                                 "Different times from block 1: 0.5 in the reference, 0.25 in the other"],
                 id="different-times"),
    pytest.param("fine", ["--interpolate"], 1, ["PRES-01:"], id="interpolated-differs"),
]


@pytest.mark.parametrize("other, options, code, texts", CASES)
def test_diff(runs, other, options, code, texts):
    proc = run("diff", runs["ref"], runs[other], *options)
    assert (proc.returncode, proc.stderr) == (code, "")
    for text in texts:
        assert text in proc.stdout.splitlines()


def test_interpolated_onto_the_reference_times(tmp_path):
    # The reference at the other's every second time: the interpolation meets the other's own values.
    fine = write(tmp_path / "fine.plt", blocks=2 * BLOCKS - 1, step=0.25)
    coarse = str(tmp_path / "coarse.plt")
    plot = vantros.read(fine)
    vantros.write(coarse, plot.names, plot.time[::2], plot.values[::2, 1:], 15)
    assert run("diff", coarse, fine).returncode == 1
    proc = run("diff", coarse, fine, "--interpolate")
    assert (proc.returncode, proc.stderr) == (0, ""), proc.stdout


@pytest.mark.parametrize("reference, other, options, message", [
    ("ref", "missing", [], "missing.plt: No such file or directory"),
    ("missing", "ref", [], "missing.plt: No such file or directory"),
    ("ref", "bad", [], "bad.plt, line 2"),
    ("ref", "same", ["--tolerance", "PRES-01"], "not PATTERN=RTOL,ATOL"),
    ("ref", "same", ["--rtol", "-1"], "a tolerance is 0 or more"),
    ("ref", "same", ["-p", "NOPE"], "has a parameter named 'NOPE'"),
])
def test_failures_exit_2_with_one_line(runs, reference, other, options, message):
    with open(runs["bad"], "w") as f:
        f.write("VANTROS 2\n  TIME\n")
    proc = run("diff", runs[reference], runs[other], *options)
    assert proc.returncode == 2 and proc.stdout == ""
    # A file that cannot be read is one line; an option's bad value is argparse's usage and its error line.
    lines = proc.stderr.splitlines()
    assert (len(lines) == 1 or lines[0].startswith("usage: vantros diff")) and message in lines[-1], proc.stderr


def test_json(runs):
    proc = run("diff", runs["ref"], runs["nan"], "--json", "--atol", "0.5")
    assert proc.returncode == 1
    facts = json.loads(proc.stdout)
    assert list(facts) == ["equal", "times_equal", "only_in_reference", "only_in_other", "parameters"]
    assert (facts["equal"], facts["times_equal"], facts["only_in_reference"], facts["only_in_other"]) == (
        False, True, [], [])
    record = facts["parameters"][2]
    assert record == {"name": "TEMP-01", "max_abs": None, "max_rel": None, "count": 1, "first_block": 3,
                      "first_time": 1.5, "worst_block": 3, "worst_time": 1.5, "within": False, "rtol": 0.0,
                      "atol": 0.5}
    assert [p["within"] for p in facts["parameters"]] == [True, True, False]


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_folders(tmp_path, jobs):
    reference, other = tmp_path / "reference", tmp_path / "other"
    reference.mkdir()
    other.mkdir()
    for name in ("a.plt", "b.plt", "c.plt"):
        write(reference / name)
    write(other / "a.plt")
    write(other / "b.plt", bump(5, 1, 1.0))
    write(other / "d.plt")
    proc = run("diff", reference, other, "-j", jobs)
    assert (proc.returncode, proc.stderr) == (1, "")
    lines = proc.stdout.splitlines()
    assert lines.index(f"{reference / 'a.plt'} and {other / 'a.plt'}:") < lines.index(
        f"{reference / 'b.plt'} and {other / 'b.plt'}:")
    assert "  First beyond tolerance: block 5, time 2.5" in lines
    assert lines[-2:] == [f"Only in {reference}: c.plt", f"Only in {other}: d.plt"]
    facts = json.loads(run("diff", reference, other, "-j", jobs, "--json").stdout)
    assert (facts["equal"], facts["only_in_reference"], facts["only_in_other"]) == (False, ["c.plt"], ["d.plt"])
    assert [(p["reference"], p["equal"]) for p in facts["pairs"]] == [(str(reference / "a.plt"), True),
                                                                       (str(reference / "b.plt"), False)]
    (other / "b.plt").unlink()
    (reference / "c.plt").unlink()
    (other / "d.plt").unlink()
    write(other / "b.plt")
    assert run("diff", reference, other, "-j", jobs).returncode == 0
    assert run("diff", reference, other / "b.plt").returncode == 0  # a folder and a file: its namesake


def test_url(runs):
    proc = run("diff", "file://" + runs["ref"], "file://" + runs["bumped"], "--atol", "2")
    assert (proc.returncode, proc.stderr) == (0, "")


def test_plot(runs, tmp_path):
    out = tmp_path / "worst.png"
    proc = run("diff", runs["ref"], runs["bumped"], "--atol", "0.5", "--plot", out)
    assert (proc.returncode, proc.stderr) == (1, "")
    image = matplotlib.image.imread(out)
    assert image.shape[:2] == (500, 800)  # the two panels of the one parameter beyond tolerance, at 100 dpi
    proc = run("diff", runs["ref"], runs["same"], "--plot", runs["same"])
    assert proc.returncode == 2 and "would replace the input" in proc.stderr

"""The benchmark's machinery on small files, and the plot file generator it uses.

No timing is asserted: these tests keep the benchmark from rotting (every
reader must still agree with tarvel bit for bit, and the table, JSON and
chart must still come out) and check that the generator writes the layout
the benchmark and the other tests rely on.
"""

import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import generate_plot
import tarvel
from support.processes import SANITIZED

ROOT = Path(__file__).resolve().parents[2]

READERS = ("tarvel", "floor", "python", "numpy", "pandas", "vantros")


@pytest.fixture(scope="module")
def bench():
    pytest.importorskip("numpy")
    pytest.importorskip("pandas")
    spec = importlib.util.spec_from_file_location("tarvel_benchmark_run", ROOT / "benchmarks" / "run.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _bits(result):
    from array import array

    times, columns = result
    return [array("d", times).tobytes()] + [array("d", c).tobytes() for c in columns]


def _with_ragged_step_lines(text):
    """The same file with step lines of varying length ("STEP 7"), so that no
    two blocks need have the same byte length."""
    return re.sub(rb"  STEP +(\d+)", lambda m: b"STEP " + m.group(1), text)


@pytest.mark.parametrize(
    "n_digits, crlf, ragged, parameters",
    [
        (12, False, False, 23),
        (15, False, False, 23),
        (12, True, False, 23),
        (15, True, True, 23),
        (12, False, True, 31),
        (15, False, False, 10),
        (12, False, False, 1),
    ],
)
def test_every_reader_agrees_with_tarvel_bit_for_bit(bench, tmp_path, n_digits, crlf, ragged, parameters):
    path = tmp_path / "plot.txt"
    generate_plot.generate_plot(path, parameters, 700, n_digits, seed=7, crlf=crlf)
    if ragged:
        path.write_bytes(_with_ragged_step_lines(path.read_bytes()))
    expected = tarvel.zorn_read_vantros(str(path), n_digits)
    assert len(expected[0]) == 700 and len(expected[1]) == parameters - 1
    arrays = bench.baselines.result_to_arrays(expected)
    readers = bench.reader_functions(READERS, tarvel, arrays)
    readers["exact reference"] = bench.baselines.reference_read
    for name, read in readers.items():
        result = read(str(path), n_digits)
        if bench.vantros_runs.is_plot(result):
            result = bench.vantros_runs.as_result(result)
        assert _bits(result) == _bits(expected), name


def test_benchmark_run_writes_table_json_and_chart(bench, tmp_path):
    out = tmp_path / "out"
    results = bench.main(
        ["--sizes", "small", "--rounds", "1", "--out", str(out), "--data-dir", str(tmp_path / "data"), "--no-callgrind", "--quiet"]
    )
    assert [(e["size"], e["n_digits"]) for e in results["files"]] == [("small", 12), ("small", 15)]
    for entry in results["files"]:
        assert entry["checked_against"] == "tarvel"
        assert entry["values"] == 23 * 1000
        assert list(entry["stats"]) == list(READERS)
        assert all(len(secs) == 1 and secs[0] > 0 for secs in entry["seconds"].values())
        assert entry["stats"]["floor"]["x_floor"] == 1.0
        memory = entry["memory"]
        assert set(memory) == {"result", *READERS, *bench.vantros_runs.MEMORY_ONLY}
        # 23,000 floats in lists cost at least their 24-byte objects.
        assert memory["result"]["retained"] >= 23_000 * 24
        assert all(memory[name]["ratio"] > 0 for name in READERS)

    saved = json.loads((out / "results.json").read_text())
    assert [e["stats"] for e in saved["files"]] == [e["stats"] for e in results["files"]]
    table = (out / "results.md").read_text()
    for width in (12, 15):
        for name in READERS:
            assert re.search(rf"^\| small \(23×1000\) \| {width} \| 23,000 \| {name} \|", table, re.M), (width, name)
    assert "peak / result" in table
    if importlib.util.find_spec("matplotlib"):
        assert (out / "chart.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.skipif(shutil.which("valgrind") is None, reason="valgrind is not installed")
@pytest.mark.skipif(SANITIZED,
                    reason="valgrind cannot run a process with the AddressSanitizer runtime")
def test_callgrind_counts_tarvel_instructions(bench, tmp_path):
    path = tmp_path / "plot.txt"
    generate_plot.generate_plot(path, 23, 300, 12, seed=3)
    arrays = bench.baselines.result_to_arrays(tarvel.zorn_read_vantros(str(path), 12))
    arrays_path = tmp_path / "arrays.f32"
    bench.write_arrays(arrays_path, arrays)
    counts = bench.callgrind_instructions(path, 12, 23 * 300, ["tarvel"], arrays_path)
    assert "skipped" not in counts, counts
    # Building each Python float alone takes dozens of instructions.
    assert 20 < counts["tarvel"]["per_value"] < 100_000


# ---------------------------------------------------------------------------
# The generator

FIELD = {12: re.compile(rb"[ -]\d\.\d{5}E[+-]\d\d"), 15: re.compile(rb"[ -]\d\.\d{8}E[+-]\d\d")}


@pytest.mark.parametrize("parameters", [1, 9, 10, 11, 23, 250])
@pytest.mark.parametrize("n_digits", [12, 15])
def test_generator_writes_the_plot_file_layout(tmp_path, parameters, n_digits):
    path = tmp_path / "plot.txt"
    blocks = 40
    size = generate_plot.generate_plot(path, parameters, blocks, n_digits, seed=5)
    data = path.read_bytes()
    assert size == len(data) == generate_plot.plot_file_size(parameters, blocks, n_digits)
    assert data.endswith(b"\n") and b"\r" not in data
    lines = data.split(b"\n")[:-1]
    assert lines[0].split()[-1] == str(parameters).encode()
    names = [line.split()[-1].decode() for line in lines[1 : 1 + parameters]]
    assert names == generate_plot.parameter_names(parameters)
    assert names[0] == "TIME" and len(set(names)) == parameters
    body = lines[1 + parameters :]
    per_block = generate_plot.plot_lines_per_block(parameters)
    assert per_block == 1 + -(-parameters // 10)
    assert len(body) == blocks * per_block
    for b in range(blocks):
        assert body[b * per_block].split() == [b"STEP", str(b + 1).encode()]
        data_lines = body[b * per_block + 1 : (b + 1) * per_block]
        fields = [line[k : k + n_digits] for line in data_lines for k in range(0, len(line), n_digits)]
        assert [len(line) for line in data_lines] == [n_digits * min(10, parameters - s) for s in range(0, parameters, 10)]
        assert len(fields) == parameters
        assert all(FIELD[n_digits].fullmatch(f) for f in fields), fields


def test_generator_values_look_like_simulation_output(tmp_path):
    path = tmp_path / "plot.txt"
    generate_plot.generate_plot(path, 23, 3000, 12, seed=11)
    times, columns = tarvel.zorn_read_vantros(str(path), 12)
    assert all(a < b for a, b in zip(times, times[1:])), "time must increase strictly"
    values = [v for c in columns for v in c]
    assert any(v == 0.0 for v in values)
    assert any(v == 0.0 and str(v) == "-0.0" for v in values), "a negative zero from a dead band"
    assert any(v < 0 for v in values) and any(v > 0 for v in values)
    assert any(0 < abs(v) < 1e-25 for v in values), "tiny magnitudes"
    assert max(abs(v) for v in values) > 1e12, "large magnitudes"
    # Smooth: a pressure column changes little from block to block.
    pres = columns[0]
    assert generate_plot.parameter_names(23)[1].startswith("PRES")
    steps = sorted(abs(b - a) / abs(a) for a, b in zip(pres, pres[1:]) if a and b)
    assert steps[len(steps) // 2] < 0.01


def test_generator_output_is_fixed_by_its_arguments(tmp_path):
    blocks = 2 * generate_plot.CHUNK_BLOCKS + 77  # several chunks
    one = tmp_path / "one.txt"
    two = tmp_path / "two.txt"
    generate_plot.generate_plot(one, 23, blocks, 15, seed=4, jobs=1)
    generate_plot.generate_plot(two, 23, blocks, 15, seed=4, jobs=3)
    assert one.read_bytes() == two.read_bytes()
    other = tmp_path / "other.txt"
    generate_plot.generate_plot(other, 23, blocks, 15, seed=5, jobs=1)
    assert other.read_bytes() != one.read_bytes()
    crlf = tmp_path / "crlf.txt"
    generate_plot.generate_plot(crlf, 23, blocks, 15, seed=4, crlf=True)
    assert crlf.read_bytes() == one.read_bytes().replace(b"\n", b"\r\n")
    assert crlf.stat().st_size == generate_plot.plot_file_size(23, blocks, 15, crlf=True)


def test_generator_command_line(tmp_path):
    out = tmp_path / "cli.txt"
    proc = subprocess.run(
        [sys.executable, str(ROOT / "tools" / "generate_plot.py"), str(out), "--parameters", "12", "--blocks", "5", "--n-digits", "15", "--seed", "2", "--crlf"],
        capture_output=True,
        text=True,
    )
    assert proc.returncode == 0, proc.stderr
    expected = tmp_path / "module.txt"
    generate_plot.generate_plot(expected, 12, 5, 15, seed=2, crlf=True)
    assert out.read_bytes() == expected.read_bytes()


@pytest.mark.skipif(SANITIZED, reason="builds its own program, not the sanitized module")
@pytest.mark.skipif(shutil.which("cmake") is None or shutil.which("g++") is None, reason="needs cmake and g++")
def test_reader_benchmark_reads_and_stops_like_the_module(tmp_path):
    build = tmp_path / "build"
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DTARVEL_BUILD_TOOLS=ON", "-DCMAKE_BUILD_TYPE=Release"],
                   check=True, capture_output=True)
    subprocess.run(["cmake", "--build", str(build), "--target", "reader_bench", "-j", str(os.cpu_count() or 2)],
                   check=True, capture_output=True)
    program = str(build / "benchmarks" / "native" / "reader_bench")
    example = ROOT / "examples" / "plot_12.txt"
    times, columns = tarvel.zorn_read_vantros(str(example), 12)
    proc = subprocess.run([program, "--rounds", "2", "12", str(example)], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert re.fullmatch(rf"{re.escape(str(example))}: {len(times) * (len(columns) + 1)} values, "
                        r"best \d+\.\d\d ns/value, median \d+\.\d\d ns/value\n", proc.stdout), proc.stdout

    broken = tmp_path / "broken.txt"
    broken.write_text("X 2\nT\nA\nstep\n  1.0  x.0\n")
    proc = subprocess.run([program, "5", str(broken)], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 1 and proc.stdout == ""
    assert "Could not parse line: Invalid" in proc.stderr and f"while reading '{broken}', line 5" in proc.stderr

"""The benchmark's machinery on small files, and the plot file generator it uses.

No timing is asserted: these tests keep the benchmark from rotting (every
reader must still agree with tarvel bit for bit, and the table, JSON and
chart must still come out; the speed targets' run checks every result and
writes its tables) and check that the generator writes the layout the
benchmark and the other tests rely on, and that the floors and the thread
count that the targets are measured against count what they claim.
"""

import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import threading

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
    return _load("tarvel_benchmark_run", "run.py")


def _load(name, file_name):
    spec = importlib.util.spec_from_file_location(name, ROOT / "benchmarks" / file_name)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def speed():
    return _load("tarvel_speed_targets", "speed_targets.py")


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
# The speed targets


def test_speed_targets_quick_run_checks_every_result_and_writes_a_table_per_target(speed, tmp_path):
    import vantros

    out = tmp_path / "out"
    # The old version is the installed one here: no virtual environment is built.
    results = speed.main(["--quick", "--baseline-python", sys.executable, "--out", str(out),
                          "--data-dir", str(tmp_path / "data"), "--quiet"])
    targets = results["targets"]
    assert set(targets) == set(speed.TARGETS)
    # Both timing children imported the installed packages, not the checkout's sources.
    for side in (results["baseline"], results["new"]):
        assert side["python"] == sys.executable and side["vantros"] == vantros.__file__
    checks = set(results["checks"])
    assert len(checks) == len(results["checks"])
    single = targets["single"]["rows"]
    assert [(r["label"], r["n_digits"]) for r in single] == [(s, w) for s in ("medium", "wide") for w in (12, 15)]
    for r in single:
        for what in ("vantros.read(threads=1) = tarvel", "vantros.read(threads=1) of the old version",
                     "vantros.read(threads=1) of the new version", "tarvel of the old version", "tarvel of the new version",
                     "readinto loop bytes", "vantros.read(threads=None) = threads=1"):
            assert f"{r['file']}: {what}" in checks
        assert all(len(secs) == 1 and secs[0] > 0 for secs in r["seconds"].values())
    for r in targets["cores"]["rows"]:
        assert {f"{r['file']}: the split read's result", f"{r['file']}: parallel pread contents"} <= checks
        if r["threads"] > 1:
            assert r["stretches"] > 1 and r["fallback"] is None, r  # the figure is the split read's
    pool = targets["pool"]
    assert {f"{pool['files']} pool files: read(threads=None) from the pool = threads=1",
            f"{pool['files']} pool files: read_many = threads=1"} <= checks
    # The pool's threads were all up while the sampler counted.
    assert pool["threads"]["pool"]["most_tasks"] > pool["workers"] and pool["threads"]["pool"]["samples"] > 0
    assert [(r["parameters"], r["threads"]) for r in targets["wide"]["rows"]] == \
        [(p, t) for _ in (12, 15) for t in ("1", "None") for p in (23, 250, 2500)]
    assert {(r["file"], r["threads"]) for r in targets["memory"]["rows"]} == \
        {(r["file"], t) for r in single + targets["cores"]["rows"][:1] for t in ("1", "None")}
    assert all(r["peak"] > 0 and r["result_bytes"] > 0 for r in targets["memory"]["rows"])
    assert len(targets["tarvel"]["floor_rows"]) == 2 and len(targets["tarvel"]["rows"]) == len(single)

    assert json.loads((out / "speed_targets.json").read_text())["checks"] == results["checks"]
    table = (out / "speed_targets.md").read_text()
    assert f"Bit-for-bit checks: {len(checks)}, all equal" in table
    # The summary: a row per target (the pool's two), and a verdict in every row of every target's table.
    summary = re.findall(r"^\| [^|]+ \| [0-9.]+ \| [≥≤] [0-9.]+ \| (?:met|missed) \|$", table, re.M)
    assert len(summary) == 7, table
    verdicts = re.findall(r"^\|.* \| [0-9.]+ \| [≥≤] [0-9.]+ \| (?:met|missed) \|$", table, re.M)
    judged = (len(single) * 2 + len(targets["cores"]["rows"]) + 1 + len(targets["memory"]["rows"])
              + sum(r["parameters"] != 23 for r in targets["wide"]["rows"]))
    assert len(verdicts) == len(summary) + judged, table
    for heading in ("One thread", "All cores", "Many callers", "Wide files", "Peak memory", "tarvel's list path"):
        assert re.search(rf"^### {re.escape(heading)}", table, re.M), heading
    assert (out / "tarvel_floor" / "results.md").exists()


def test_digests_tell_results_apart_bit_for_bit(speed):
    digest_lists = speed.digest_lists
    times, columns = [0.0, 1.0], [[2.5, 0.0], [3.0, 4.0]]
    same = digest_lists((times, columns))
    assert digest_lists(([0.0, 1.0], [[2.5, 0.0], [3.0, 4.0]])) == same
    assert digest_lists((times, [[2.5, -0.0], [3.0, 4.0]])) != same  # equal as numbers, not as bits
    assert digest_lists((times, [[3.0, 4.0], [2.5, 0.0]])) != same
    assert digest_lists(([0.0, 1.0, 2.0, 3.0], [[2.5, 0.0, 3.0, 4.0]])) != same  # the same bytes, another shape


def test_digest_of_a_plot_is_that_of_tarvels_lists(speed, tmp_path):
    import vantros

    path = tmp_path / "plot.txt"
    generate_plot.generate_plot(path, 13, 50, 15, seed=9)
    assert speed.digest_plot(vantros.read(path)) == speed.digest_lists(tarvel.zorn_read_vantros(str(path), 15))


@pytest.mark.parametrize("size, threads", [(1, 1), (4 << 20, 1), ((9 << 20) + 7, 3), ((9 << 20) + 7, 16), (5, 7)])
def test_floors_read_every_byte(speed, tmp_path, size, threads):
    floors = speed.floors
    path = tmp_path / "bytes.bin"
    data = os.urandom(size)
    path.write_bytes(data)
    assert floors.readinto_loop(str(path)) == size
    buffer = floors.pread_buffer(str(path))
    assert floors.parallel_pread(str(path), threads, buffer) == size
    assert buffer == data
    with pytest.raises(ValueError):
        floors.parallel_pread(str(path), threads, bytearray(size - 1))


def test_thread_sampler_counts_native_threads_and_not_the_interpreters(speed, tmp_path):
    import vantros

    process_threads = speed.process_threads
    before = process_threads.tasks()
    release = threading.Event()
    python_threads = [threading.Thread(target=release.wait) for _ in range(3)]
    with process_threads.ThreadSampler(before) as sampler:
        for thread in python_threads:
            thread.start()
        release.wait(0.05)
    release.set()
    for thread in python_threads:
        thread.join()
    figures = sampler.figures()
    # (The reader pool's threads, there when an earlier test read split, count all along.)
    pool = len(process_threads.pool_threads(before))
    assert figures["most_tasks"] >= len(before) + 4 and figures["most_reader_threads"] == pool, figures

    # A split read's threads are the reader's (a read takes milliseconds: sampled until one is seen).
    path = tmp_path / "plot.txt"
    generate_plot.generate_plot(path, 23, 20_000, 12, seed=3)
    with process_threads.ThreadSampler(before) as sampler:
        for _ in range(200):
            stats = {}
            vantros._read.read_source(path, vantros._read.ReadRequest(12, threads=2, stats=stats))
            assert stats["stretches"] > 1
            if sampler.figures()["most_reader_threads"]:
                break
    assert sampler.figures()["most_reader_threads"] >= 1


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


def test_incremental_read_benchmark_checks_and_times_every_way(tmp_path):
    out = tmp_path / "incremental.json"
    proc = subprocess.run([sys.executable, str(ROOT / "benchmarks" / "incremental_read.py"), "--megabytes", "0.3",
                           "--piece-megabytes", "0.05", "--rounds", "2", "--json", str(out)],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    figures = json.loads(out.read_text())
    assert list(figures["ways"]) == ["read(path, threads=1)", "feed whole", "feed in 0.05 MB pieces"]
    assert figures["ways"]["read(path, threads=1)"]["ratio_to_read"] == 1.0
    assert all(way["best_s"] > 0 for way in figures["ways"].values())


def test_compare_benchmark_times_the_reads_and_the_comparisons(tmp_path):
    out = tmp_path / "compare.json"
    proc = subprocess.run([sys.executable, str(ROOT / "benchmarks" / "compare.py"), "--megabytes", "0.3",
                           "--rounds", "1", "--json", str(out)], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    figures = json.loads(out.read_text())
    assert list(figures["ways"]) == ["read both", "compare paths", "compare plots"]
    assert figures["ways"]["read both"]["ratio_to_reads"] == 1.0
    assert all(way["best_s"] > 0 and way["peak_bytes"] > 0 for way in figures["ways"].values())
    assert 0 < figures["ways"]["compare plots"]["allocated_bytes"]



def test_follow_benchmark_times_the_first_look_and_a_look_after_one_block(tmp_path):
    out = tmp_path / "follow.json"
    proc = subprocess.run([sys.executable, str(ROOT / "benchmarks" / "follow_looks.py"), "--megabytes", "0.3",
                           "--rounds", "2", "--json", str(out)], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    figures = json.loads(out.read_text())
    assert list(figures["ways"]) == ["read(path, threads=1)", "follow's first look"]
    assert all(way["best_s"] > 0 for way in figures["ways"].values())
    later = figures["look_after_one_block"]
    assert later["bytes_read"] == [later["block_bytes"]] and later["block_bytes"] > 0

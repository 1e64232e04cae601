#!/usr/bin/env python3
"""Benchmark of tarvel.zorn_read_vantros against the floor and the readers users write.

One command, from the repository root:

    python benchmarks/run.py [--sizes small,medium,wide] [--large] [--huge]
                             [--rounds N] [--out DIR] [--data-dir DIR]

It generates plot files with tools/generate_plot.py (both field widths, 12
and 15; kept in --data-dir and reused), checks every baseline's result bit
for bit against tarvel's on each file, then times the readers side by side
in this one process, the order rotated every round, and reports medians.  It
also measures each reader's peak memory in a fresh child process, counts
tarvel's instructions per value with callgrind, and writes results.json,
results.md and chart.png to --out.  See benchmarks/README.md for the method.
"""

from __future__ import annotations

import argparse
import datetime
import gc
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from array import array
from pathlib import Path
from typing import Callable, Dict, List, Optional, Sequence

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
for extra in (HERE, ROOT / "tools"):
    if str(extra) not in sys.path:
        sys.path.insert(0, str(extra))

import baselines  # noqa: E402
import generate_plot  # noqa: E402
import vantros_runs  # noqa: E402

# The benchmarks' outputs and generated files (both git-ignored).
OUT_DIR = HERE / "out"
DATA_DIR = HERE / "data"
WIDTHS = (12, 15)
PARAMETERS = 23
SEED = 20240
HUGE_BYTES = 1_000_000_000

# name: (parameters, blocks); blocks None means "about HUGE_BYTES".
SIZES: Dict[str, tuple] = {
    "small": (23, 1_000),
    "medium": (23, 100_000),
    "wide": (250, 10_000),
    "large": (23, 1_000_000),
    "huge": (23, None),
}
DEFAULT_SIZES = ("small", "medium", "wide")

READERS = ("tarvel", "floor", "python", "numpy", "pandas") + vantros_runs.READERS
# The 1 GB files are for the scaling figure; the slow readers would take
# minutes per round there.
HUGE_READERS = ("tarvel", "floor", "numpy") + vantros_runs.READERS


class BenchmarkError(RuntimeError):
    pass


# ---------------------------------------------------------------------------
# Files


def block_bytes(parameters: int, n_digits: int) -> int:
    """The bytes of one block of a generated file."""
    return generate_plot.plot_file_size(parameters, 1, n_digits) - generate_plot.plot_file_size(parameters, 0, n_digits)


def size_shape(size: str, n_digits: int) -> tuple:
    parameters, blocks = SIZES[size]
    if blocks is None:
        blocks = HUGE_BYTES // block_bytes(parameters, n_digits)
    return parameters, blocks


def plot_file(data_dir: Path, size: str, n_digits: int, log=print, seed: int = SEED) -> Path:
    """The generated file for a size and width, made if missing or of the wrong size."""
    parameters, blocks = size_shape(size, n_digits)
    return generated_file(data_dir, size, parameters, blocks, n_digits, log, seed)


def generated_file(data_dir: Path, label: str, parameters: int, blocks: int, n_digits: int, log=print,
                   seed: int = SEED) -> Path:
    """The generated file of that shape in the data directory, made if missing or of the wrong size."""
    path = data_dir / f"plot_{label}_{n_digits}_{parameters}x{blocks}_s{seed}.txt"
    expected = generate_plot.plot_file_size(parameters, blocks, n_digits)
    if not path.exists() or path.stat().st_size != expected:
        data_dir.mkdir(parents=True, exist_ok=True)
        start = time.perf_counter()
        tmp = path.with_suffix(".tmp")
        generate_plot.generate_plot(tmp, parameters, blocks, n_digits, seed=seed)
        tmp.replace(path)
        log(f"  generated {path.name} ({expected / 1e6:.1f} MB) in {time.perf_counter() - start:.1f} s")
    return path


def write_arrays(path: Path, arrays: Sequence[array]) -> None:
    """Binary32 columns (times first) as: count, length (two uint64), then the values."""
    with open(path, "wb") as f:
        array("Q", [len(arrays), len(arrays[0]) if arrays else 0]).tofile(f)
        for a in arrays:
            a.tofile(f)


def read_arrays(path) -> List[array]:
    with open(path, "rb") as f:
        head = array("Q")
        head.fromfile(f, 2)
        count, length = head
        out = []
        for _ in range(count):
            a = array("f")
            a.fromfile(f, length)
            out.append(a)
    return out


# ---------------------------------------------------------------------------
# Readers


def import_tarvel():
    try:
        import tarvel  # noqa: F401
    except ImportError as exc:
        return None, f"{type(exc).__name__}: {exc}"
    return tarvel, ""


def reader_functions(names: Sequence[str], tarvel, floor_arrays) -> Dict[str, Callable]:
    table: Dict[str, Callable] = {}
    for name in names:
        if name == "tarvel":
            table[name] = tarvel.zorn_read_vantros
        elif name == "floor":
            table[name] = baselines.floor_reader(floor_arrays)
        elif name in vantros_runs.READERS:
            table[name] = vantros_runs.read_function()
        else:
            table[name] = baselines.BASELINES[name]
    return table


def check_results(path: Path, n_digits: int, names: Sequence[str], tarvel, exact: bool, log=print):
    """Runs every reader once on the file and checks its result bit for bit
    against tarvel's (or, without tarvel, against the NumPy reader's).
    Returns the reference result as binary32 arrays."""
    if tarvel is not None:
        reference_name = "tarvel"
        reference = tarvel.zorn_read_vantros(str(path), n_digits)
    else:
        reference_name = "numpy"
        reference = baselines.numpy_read(str(path), n_digits)
    checks = {}
    if exact:
        ok, why = baselines.same_result(baselines.reference_read(str(path), n_digits), reference)
        if not ok:
            raise BenchmarkError(f"{path.name}: {reference_name} differs from the exact reference reader: {why}")
        checks["exact reference"] = True
    arrays = baselines.result_to_arrays(reference)
    functions = reader_functions([r for r in names if r != reference_name], tarvel, arrays)
    for name, fn in functions.items():
        result = fn(str(path), n_digits)
        if vantros_runs.is_plot(result):
            result = vantros_runs.as_result(result)
        ok, why = baselines.same_result(result, reference)
        if not ok:
            raise BenchmarkError(f"{path.name}: {name} differs from {reference_name}: {why}")
        checks[name] = True
    del reference
    gc.collect()
    log(f"  {path.name}: {', '.join(sorted(checks))} agree with {reference_name} bit for bit")
    return arrays, reference_name


def time_readers(path: Path, n_digits: int, functions: Dict[str, Callable], rounds: int) -> Dict[str, List[float]]:
    """Seconds per call of every reader, `rounds` times, order rotated each round."""
    names = list(functions)
    times: Dict[str, List[float]] = {name: [] for name in names}
    file_path = str(path)
    for r in range(rounds):
        k = r % len(names)
        for name in names[k:] + names[:k]:
            fn = functions[name]
            gc.collect()
            start = time.perf_counter()
            result = fn(file_path, n_digits)
            elapsed = time.perf_counter() - start
            del result
            times[name].append(elapsed)
    gc.collect()
    return times


# ---------------------------------------------------------------------------
# Memory, in a fresh child process per reader


def _rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def _peak_bytes() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise OSError("no VmHWM")


def _reset_peak() -> bool:
    """Resets the peak resident size (Linux 4.0 and later)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


# Results of at most this many values are measured with the start-up's free
# memory filled first (see _child_memory).
FILLED_VALUES = 2_000_000


def _child_memory(reader: str, path: str, n_digits: int, arrays_path: str) -> dict:
    """Runs in the child: peak resident memory of one call above the memory
    in use just before it.  'result' builds the result from binary32 arrays:
    what holding the result alone costs.

    Memory that the interpreter's start-up freed but kept resident is reused
    by the call without raising the resident size, and how much there is
    depends on the start-up (a virtual environment's imports leave more), by
    a few hundred KB.  So for a small result, one copy of the result, built
    from the arrays, is made and kept before the measurement: it takes up
    that memory in the same allocation sizes, and the call then pays for all
    it holds."""
    with open(arrays_path, "rb") as f:
        head = array("Q")
        head.fromfile(f, 2)
    filled = head[0] * head[1] <= FILLED_VALUES
    filler = baselines.arrays_to_result(read_arrays(arrays_path)) if filled else None
    if reader == "tarvel":
        import tarvel

        fn = tarvel.zorn_read_vantros
    elif reader in vantros_runs.READERS + vantros_runs.MEMORY_ONLY:
        fn = vantros_runs.memory_function(reader)
    elif reader in ("floor", "result"):
        arrays = read_arrays(arrays_path)
        fn = baselines.floor_reader(arrays)
        if reader == "result":
            def fn(path, n_digits, arrays=arrays):  # noqa: E306
                return baselines.arrays_to_result(arrays)
    else:
        if reader in ("numpy", "pandas"):
            import numpy  # noqa: F401
            import numpy_baseline  # noqa: F401
        if reader == "pandas":
            import pandas  # noqa: F401
        fn = baselines.BASELINES[reader]
    gc.collect()
    before = _rss_bytes()
    if _reset_peak():
        method = "VmHWM reset through /proc/self/clear_refs"
    else:
        method = "ru_maxrss (peak since process start)"
    result = fn(path, n_digits)
    if method.startswith("VmHWM"):
        peak = _peak_bytes()
    else:
        import resource

        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    after = _rss_bytes()
    if vantros_runs.is_plot(result):
        # Against the arrays' own cost, not the lists'.
        return {"peak": peak - before, "retained": after - before, "method": method, **vantros_runs.plot_sizes(result)}
    values = len(result[0]) * (1 + len(result[1]))
    del filler
    return {"peak": peak - before, "retained": after - before, "values": values, "method": method,
            "start_up_memory_filled": filled}


def memory_child(name: str, path: Path, n_digits: int, arrays_path: Path) -> dict:
    """One reader's peak memory (_child_memory) measured in a fresh process."""
    cmd = [sys.executable, str(Path(__file__).resolve()), "--_child-memory", name, str(path), str(n_digits), str(arrays_path)]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        raise BenchmarkError(f"memory child for {name} failed:\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def measure_memory(path: Path, n_digits: int, names: Sequence[str], arrays_path: Path) -> dict:
    out = {}
    if any(name in vantros_runs.READERS for name in names):
        names = list(names) + list(vantros_runs.MEMORY_ONLY)
    for name in ["result"] + list(names):
        out[name] = memory_child(name, path, n_digits, arrays_path)
    cost = out["result"]["retained"]
    for name in names:
        alone = out[name].get("result_bytes", cost)
        out[name]["ratio"] = out[name]["peak"] / alone if alone > 0 else None
    return out


# ---------------------------------------------------------------------------
# Instructions per value, from callgrind

_CALLGRIND_SCRIPT = r"""
import os, sys
path, n_digits, reader, arrays_path, call = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5] == "1"
if reader == "tarvel":
    import tarvel
    fn = tarvel.zorn_read_vantros
else:
    from array import array
    with open(arrays_path, "rb") as f:
        head = array("Q"); head.fromfile(f, 2)
        arrays = []
        for _ in range(head[0]):
            a = array("f"); a.fromfile(f, head[1]); arrays.append(a)
    def fn(path, n_digits):
        buf = bytearray(8192)
        with open(path, "rb", buffering=0) as f:
            while f.readinto(buf):
                pass
        lists = [a.tolist() for a in arrays]
        return lists[0], lists[1:]
if call:
    result = fn(path, n_digits)
sys.stdout.flush()
os._exit(0)
"""


def callgrind_instructions(path: Path, n_digits: int, values: int, readers: Sequence[str], arrays_path: Path) -> dict:
    """Instructions per value: (Ir of a run with one call - Ir of the same run
    without it) / values, so interpreter start-up and imports cancel out."""
    valgrind = shutil.which("valgrind")
    if not valgrind:
        return {"skipped": "valgrind not found"}
    out: dict = {"file": path.name, "values": values}
    env = dict(os.environ, PYTHONHASHSEED="0")
    with tempfile.TemporaryDirectory() as tmp:
        for reader in readers:
            counts = []
            for call in ("0", "1"):
                cmd = [
                    valgrind,
                    "--tool=callgrind",
                    f"--callgrind-out-file={tmp}/callgrind.out",
                    sys.executable,
                    "-c",
                    _CALLGRIND_SCRIPT,
                    str(path),
                    str(n_digits),
                    reader,
                    str(arrays_path),
                    call,
                ]
                proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
                found = re.search(r"Collected : (\d+)", proc.stderr)
                if proc.returncode != 0 or not found:
                    return {"skipped": f"callgrind run failed: {proc.stderr[-2000:]}"}
                counts.append(int(found.group(1)))
            out[reader] = {
                "instructions": counts[1] - counts[0],
                "per_value": (counts[1] - counts[0]) / values,
                "baseline_run": counts[0],
            }
    return out


# ---------------------------------------------------------------------------
# Reporting


def machine_info() -> dict:
    info = {"python": platform.python_version(), "platform": platform.platform()}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    info["cpu"] = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    info["cpus"] = os.cpu_count()
    for module in ("numpy", "pandas", "tarvel"):
        try:
            mod = __import__(module)
            info[module] = getattr(mod, "__version__", "installed")
        except ImportError:
            info[module] = None
    return info


def summarize(entry: dict) -> None:
    """Adds medians, ns per value, MB/s and ratios to one file's entry."""
    values, size = entry["values"], entry["bytes"]
    stats = {}
    for name, secs in entry["seconds"].items():
        med = statistics.median(secs)
        stats[name] = {
            "median_s": med,
            "min_s": min(secs),
            "max_s": max(secs),
            "ns_per_value": med * 1e9 / values,
            "mb_per_s": size / med / 1e6,
        }
    floor = stats.get("floor", {}).get("median_s")
    tarvel = stats.get("tarvel", {}).get("median_s")
    for s in stats.values():
        s["x_floor"] = s["median_s"] / floor if floor else None
        s["x_tarvel"] = s["median_s"] / tarvel if tarvel else None
    entry["stats"] = stats


def _fmt(x, spec):
    return "-" if x is None else format(x, spec)


def markdown(results: dict) -> str:
    lines = []
    lines.append(f"Command: `{results['command']}`  ")
    m = results["machine"]
    lines.append(
        f"Machine: {m.get('cpu', '?')}, {m.get('cpus')} CPUs; Python {m['python']}, "
        f"NumPy {m.get('numpy')}, pandas {m.get('pandas')}; {results['date']}; "
        f"{results['rounds']} rounds, median per reader."
    )
    if results.get("tarvel_missing"):
        lines.append("")
        lines.append(f"**tarvel was not importable** ({results['tarvel_missing']}); baselines checked against the NumPy reader.")
    lines.append("")
    lines.append("| file | width | values | reader | median s | ns/value | MB/s | × floor | × tarvel |")
    lines.append("|---|---:|---:|---|---:|---:|---:|---:|---:|")
    for entry in results["files"]:
        for name, s in entry["stats"].items():
            lines.append(
                f"| {entry['size']} ({entry['parameters']}×{entry['blocks']}) | {entry['n_digits']} | {entry['values']:,} | {name} "
                f"| {s['median_s']:.4f} | {s['ns_per_value']:.1f} | {s['mb_per_s']:.1f} "
                f"| {_fmt(s['x_floor'], '.2f')} | {_fmt(s['x_tarvel'], '.2f')} |"
            )
    scaling = _scaling_rows(results)
    if scaling:
        lines.append("")
        lines.append("Time per value by file size (ns per value; in brackets: change against the small file):")
        lines.append("")
        lines.append("| reader | width | " + " | ".join(scaling["sizes"]) + " |")
        lines.append("|---|---:|" + "---:|" * len(scaling["sizes"]))
        for (name, width), cells in scaling["rows"].items():
            lines.append(f"| {name} | {width} | " + " | ".join(cells) + " |")
    mem_entries = [e for e in results["files"] if e.get("memory")]
    if mem_entries:
        lines.append("")
        method = next(iter(mem_entries[0]["memory"].values()))["method"]
        lines.append(
            "Peak memory of one call, each reader in a fresh process: the peak resident size during the call "
            f"({method}) minus the resident size just before it, against what holding the result alone costs "
            "(the same lists built from binary32 arrays, in another fresh process; for vantros, its arrays' "
            "4 bytes per value plus the names)."
        )
        lines.append("")
        lines.append("| file | width | reader | peak MB | result alone MB | peak / result |")
        lines.append("|---|---:|---|---:|---:|---:|")
        for entry in mem_entries:
            mem = entry["memory"]
            cost = mem["result"]["retained"]
            for name, m in mem.items():
                if name == "result":
                    continue
                alone = m.get("result_bytes", cost)
                lines.append(
                    f"| {entry['size']} | {entry['n_digits']} | {name} | {m['peak'] / 1e6:.1f} | {alone / 1e6:.1f} | {_fmt(m.get('ratio'), '.2f')} |"
                )
    cg = results.get("callgrind")
    if cg:
        lines.append("")
        if "skipped" in cg:
            lines.append(f"Instructions per value (callgrind): skipped, {cg['skipped']}.")
        else:
            parts = [f"{name} {cg[name]['per_value']:.0f}" for name in ("tarvel", "floor") if name in cg]
            lines.append(
                f"Instructions per value (callgrind, {cg['file']}, {cg['values']:,} values; a run with one call minus the same run without it): "
                + ", ".join(parts)
                + "."
            )
    lines += vantros_runs.markdown(results)
    return "\n".join(lines) + "\n"


def _scaling_rows(results: dict) -> Optional[dict]:
    """ns per value of tarvel and the floor across the sizes with 23 parameters."""
    entries = [e for e in results["files"] if e["parameters"] == PARAMETERS]
    sizes = [s for s in SIZES if any(e["size"] == s for e in entries)]
    if len(sizes) < 2:
        return None
    rows = {}
    for name in ("tarvel", "floor"):
        for width in sorted({e["n_digits"] for e in entries}):
            by_size = {e["size"]: e["stats"][name]["ns_per_value"] for e in entries if e["n_digits"] == width and name in e["stats"]}
            if len(by_size) < 2:
                continue
            base = by_size.get("small")
            cells = []
            for size in sizes:
                ns = by_size.get(size)
                if ns is None:
                    cells.append("-")
                elif base and size != "small":
                    cells.append(f"{ns:.1f} ({(ns / base - 1) * 100:+.0f} %)")
                else:
                    cells.append(f"{ns:.1f}")
            rows[(name, width)] = cells
    return {"sizes": sizes, "rows": rows} if rows else None


def chart(results: dict, path: Path) -> Optional[str]:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError as exc:
        return f"no chart: {exc}"
    entries = results["files"]
    names = [r for r in READERS if any(r in e["stats"] for e in entries)]
    colors = {"tarvel": "#1b7837", "floor": "#7f7f7f", "python": "#c51b7d", "numpy": "#2166ac", "pandas": "#e08214",
              "vantros": "#762a83"}
    fig, ax = plt.subplots(figsize=(10, 1.0 + 0.5 * len(entries) * len(names) / 2.2))
    height = 0.8 / len(names)
    labels = []
    for i, entry in enumerate(entries):
        labels.append(f"{entry['size']} {entry['parameters']}×{entry['blocks']}\nn_digits {entry['n_digits']}")
        for j, name in enumerate(names):
            s = entry["stats"].get(name)
            if not s:
                continue
            yv = i + (j - (len(names) - 1) / 2) * height
            ax.barh(yv, s["ns_per_value"], height=height, color=colors.get(name), label=name if i == 0 else None)
            ratio = s["x_floor"]
            ax.text(s["ns_per_value"] * 1.03, yv, f"{s['ns_per_value']:.0f} ns" + (f"  ×{ratio:.2f}" if ratio else ""), va="center", fontsize=7)
    ax.set_yticks(range(len(entries)))
    ax.set_yticklabels(labels, fontsize=8)
    ax.invert_yaxis()
    ax.set_xscale("log")
    all_ns = [s["ns_per_value"] for e in entries for s in e["stats"].values()]
    ax.set_xlim(min(all_ns) / 1.6, max(all_ns) * 3.5)
    ax.set_xlabel("median ns per value (log scale); ×: ratio to the floor")
    ax.set_title("Reading a VANTROS plot file into Python lists")
    ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize=8)
    ax.grid(axis="x", which="both", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)
    return None


# ---------------------------------------------------------------------------


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default=",".join(DEFAULT_SIZES), help="comma-separated: small, medium, wide, large, huge (default small,medium,wide)")
    parser.add_argument("--large", action="store_true", help="add the large files (23 x 1,000,000, about 300 MB)")
    parser.add_argument("--huge", action="store_true", help="add the 1 GB files (scaling figure; readers: " + ", ".join(HUGE_READERS) + ")")
    parser.add_argument("--widths", default="12,15", help="field widths (default 12,15)")
    parser.add_argument("--rounds", type=int, default=5, help="timing rounds per file (default 5)")
    parser.add_argument(
        "--readers",
        default=None,
        help="comma-separated readers (default all: " + ",".join(READERS) + "; on the huge files " + ",".join(HUGE_READERS) + ")",
    )
    # The committed figures in benchmarks/results are replaced only on request (--out).
    parser.add_argument("--out", default=str(OUT_DIR), help="directory for results.json, results.md and chart.png (default benchmarks/out, git-ignored)")
    parser.add_argument("--data-dir", default=str(DATA_DIR), help="where the generated files are kept (default benchmarks/data)")
    parser.add_argument("--without-tarvel", action="store_true", help="time the baselines alone when tarvel is not importable")
    parser.add_argument("--exact-check", default="small", help="sizes whose results are also checked against the slow exact reader (default small; 'all' or 'none')")
    parser.add_argument("--no-memory", action="store_true", help="skip the memory measurement")
    parser.add_argument("--no-callgrind", action="store_true", help="skip the callgrind count")
    parser.add_argument("--reader-bench", default=None, help="the reader_bench program (benchmarks/native): timed on the same files beside vantros")
    parser.add_argument("--many-size", default=None, help="size of the 8 files that read_many reads (default: the largest size run)")
    parser.add_argument("--quiet", action="store_true")
    return parser.parse_args(argv)


def logger(quiet: bool) -> Callable:
    """print, flushed at once; or nothing."""
    return (lambda *a, **k: None) if quiet else (lambda *a, **k: print(*a, **k, flush=True))


def main(argv: Optional[Sequence[str]] = None) -> dict:
    argv = list(sys.argv[1:] if argv is None else argv)
    args = parse_args(argv)
    log = logger(args.quiet)
    sizes = [s for s in args.sizes.split(",") if s]
    if args.large and "large" not in sizes:
        sizes.append("large")
    if args.huge and "huge" not in sizes:
        sizes.append("huge")
    for s in sizes:
        if s not in SIZES:
            raise SystemExit(f"unknown size {s!r}; choose from {', '.join(SIZES)}")
    widths = [int(w) for w in args.widths.split(",") if w]
    wanted = [r for r in (args.readers or ",".join(READERS)).split(",") if r]
    for r in wanted:
        if r not in READERS:
            raise SystemExit(f"unknown reader {r!r}; choose from {', '.join(READERS)}")

    if not vantros_runs.importable():
        wanted = [r for r in wanted if r not in vantros_runs.READERS]
        log("vantros is not importable: timing the others alone")
    tarvel, missing = import_tarvel()
    if tarvel is None:
        if not args.without_tarvel:
            raise SystemExit(f"tarvel is not importable ({missing}); install it (pip install .) or pass --without-tarvel")
        wanted = [r for r in wanted if r != "tarvel"]
        log(f"tarvel is not importable ({missing}): timing the baselines alone")
    data_dir, out_dir = Path(args.data_dir), Path(args.out)
    out_dir.mkdir(parents=True, exist_ok=True)
    exact_sizes = set(SIZES) if args.exact_check == "all" else set() if args.exact_check == "none" else set(args.exact_check.split(","))

    results: dict = {
        "command": "python benchmarks/run.py " + " ".join(argv) if argv else "python benchmarks/run.py",
        "date": datetime.datetime.now().isoformat(timespec="seconds"),
        "machine": machine_info(),
        "rounds": args.rounds,
        "files": [],
    }
    if tarvel is None:
        results["tarvel_missing"] = missing

    arrays_dir = Path(tempfile.mkdtemp(prefix="tarvel-bench-"))
    try:
        small_arrays = None
        for size in sizes:
            for n_digits in widths:
                path = plot_file(data_dir, size, n_digits, log)
                parameters, blocks = size_shape(size, n_digits)
                names = [r for r in wanted if size != "huge" or args.readers or r in HUGE_READERS]
                arrays, reference_name = check_results(path, n_digits, names, tarvel, size in exact_sizes, log)
                functions = reader_functions(names, tarvel, arrays)
                log(f"  timing {', '.join(names)} on {path.name}, {args.rounds} rounds")
                seconds = time_readers(path, n_digits, functions, args.rounds)
                entry = {
                    "size": size,
                    "n_digits": n_digits,
                    "parameters": parameters,
                    "blocks": blocks,
                    "values": parameters * blocks,
                    "bytes": path.stat().st_size,
                    "file": path.name,
                    "checked_against": reference_name,
                    "seconds": seconds,
                }
                summarize(entry)
                if "vantros" in names:
                    bench = (vantros_runs.reader_bench_run(Path(args.reader_bench), path, n_digits, args.rounds)
                             if args.reader_bench else None)
                    entry["vantros"] = vantros_runs.summarize(entry, bench)
                if not args.no_memory:
                    arrays_path = arrays_dir / f"{size}_{n_digits}.f32"
                    write_arrays(arrays_path, arrays)
                    log(f"  memory of {', '.join(names)} in fresh processes")
                    entry["memory"] = measure_memory(path, n_digits, names, arrays_path)
                    arrays_path.unlink()
                if size == "small" and n_digits == widths[0]:
                    small_arrays = (path, n_digits, arrays)
                del arrays, functions
                gc.collect()
                results["files"].append(entry)
                for name, s in entry["stats"].items():
                    log(f"    {name:7s} {s['median_s']:9.4f} s  {s['ns_per_value']:8.1f} ns/value  ×floor {_fmt(s['x_floor'], '.2f')}")

        if "vantros" in wanted:
            many_size = args.many_size or sizes[-1]
            many = [plot_file(data_dir, many_size, widths[0], log, seed=SEED + k) for k in range(8)]
            results["read_many"] = vantros_runs.read_many_run(many, widths[0], args.rounds, log)
            medium = plot_file(data_dir, "medium" if "medium" in sizes else sizes[0], widths[0], log)
            results["gzip"] = vantros_runs.gzip_run(medium, widths[0], data_dir, args.rounds, log)

        if not args.no_callgrind:
            if small_arrays is None:
                path = plot_file(data_dir, "small", widths[0], log)
                small_arrays = (path, widths[0], baselines.result_to_arrays(
                    tarvel.zorn_read_vantros(str(path), widths[0]) if tarvel else baselines.numpy_read(str(path), widths[0])))
            path, n_digits, arrays = small_arrays
            arrays_path = arrays_dir / "callgrind.f32"
            write_arrays(arrays_path, arrays)
            cg_readers = (["tarvel"] if tarvel is not None else []) + ["floor"]
            log(f"  callgrind: {', '.join(cg_readers)} on {path.name}")
            results["callgrind"] = callgrind_instructions(path, n_digits, len(arrays) * len(arrays[0]), cg_readers, arrays_path)
            if tarvel is None and "skipped" not in results["callgrind"]:
                results["callgrind"]["note"] = "tarvel not importable: floor only"
    finally:
        shutil.rmtree(arrays_dir, ignore_errors=True)

    (out_dir / "results.json").write_text(json.dumps(results, indent=2) + "\n")
    table = markdown(results)
    (out_dir / "results.md").write_text(table)
    problem = chart(results, out_dir / "chart.png")
    if problem:
        log(problem)
    log("")
    log(table)
    log(f"written: {out_dir / 'results.json'}, {out_dir / 'results.md'}, {out_dir / 'chart.png'}")
    return results


def _child_main(argv):
    reader, path, n_digits, arrays_path = argv
    print(json.dumps(_child_memory(reader, path, int(n_digits), arrays_path)))


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--_child-memory":
        _child_main(sys.argv[2:])
    else:
        try:
            main()
        except BenchmarkError as exc:
            print(f"benchmark aborted: {exc}", file=sys.stderr)
            sys.exit(1)

"""The vantros package in the benchmark: its reader beside the others (checked bit for bit,
timed in the same rotation, memory in a fresh process, also with to_pandas), and the runs
that only it has: read_many over 8 files against one thread, a gzip file object against the
path, and the C++ reader alone (reader_bench) on the same files."""

from __future__ import annotations

import gc
import gzip
import os
import re
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable, Dict, List, Optional

READERS = ("vantros",)
# Measured for memory only: the call followed by to_pandas(), and the call on every core (threads=None).
MEMORY_ONLY = ("vantros_pandas", "vantros_threads")


def importable() -> bool:
    try:
        import vantros  # noqa: F401
    except ImportError:
        return False
    return True


def read_function() -> Callable:
    import vantros

    # One thread, as the other readers of the table (benchmarks/parallel_read.py times threads=None).
    def vantros_read(path: str, n_digits: int):
        return vantros.read(path, n_digits, threads=1)

    return vantros_read


def memory_function(reader: str) -> Callable:
    import vantros

    if reader == "vantros_pandas":
        import pandas  # noqa: F401

        def read_and_frame(path: str, n_digits: int):
            plot = vantros.read(path, n_digits, threads=1)
            return plot, plot.to_pandas()

        return read_and_frame
    if reader == "vantros_threads":
        def read_on_every_core(path: str, n_digits: int):
            return vantros.read(path, n_digits, threads=None)

        return read_on_every_core
    return read_function()


def as_result(result):
    """A Plot (or (Plot, DataFrame)) as tarvel's lists, for the bit-for-bit check."""
    plot = result[0] if isinstance(result, tuple) else result
    return plot.time.tolist(), [plot[j].tolist() for j in range(1, len(plot.names))]


def is_plot(result) -> bool:
    return type(result).__name__ == "Plot" or (isinstance(result, tuple) and type(result[0]).__name__ == "Plot")


def plot_sizes(result) -> Dict[str, int]:
    """Values and what holding them costs as arrays: 4 bytes per value plus the names."""
    plot = result[0] if isinstance(result, tuple) else result
    names = sum(sys.getsizeof(n) for n in plot.names) + sys.getsizeof(plot.names)
    return {"values": int(plot.values.size), "result_bytes": int(plot.values.nbytes) + names}


def _best_and_median(fn: Callable[[], object], rounds: int) -> Dict[str, float]:
    secs = []
    for _ in range(rounds):
        gc.collect()
        start = time.perf_counter()
        fn()
        secs.append(time.perf_counter() - start)
    return {"median_s": statistics.median(secs), "min_s": min(secs)}


def cores() -> Dict[str, object]:
    """The CPUs, those this process may run on (as vantros counts them), and the CPU time its
    cgroup allows (cpu.max)."""
    from vantros._read import cpus

    usable = cpus()
    quota: Optional[float] = None
    try:
        limit, period = Path("/sys/fs/cgroup/cpu.max").read_text().split()
        quota = None if limit == "max" else int(limit) / int(period)
    except (OSError, ValueError):
        pass
    if quota is not None:
        usable = max(1, min(usable, int(quota)))
    return {"cpus": os.cpu_count(), "usable": usable, "cgroup_cpus": quota, "load_1min": round(os.getloadavg()[0], 2)}


def read_many_run(paths: List[Path], n_digits: int, rounds: int, log=print) -> dict:
    """8 files read with read_many(max_workers=8) against one thread reading them one after another."""
    import vantros

    names = [str(p) for p in paths]
    values = sum(vantros.read(p, n_digits).values.size for p in names)
    log(f"  read_many: {len(names)} files, {values:,} values, {rounds} rounds")
    seq = _best_and_median(lambda: [vantros.read(p, n_digits, threads=1) for p in names], rounds)
    par = _best_and_median(lambda: vantros.read_many(names, n_digits, max_workers=8), rounds)
    speedup = seq["median_s"] / par["median_s"]
    machine = cores()
    usable = machine["usable"] or machine["cpus"] or 1
    return {
        "files": [p.name for p in paths], "values": values, "sequential": seq, "read_many_8": par,
        "speedup": speedup, "target": 0.65 * min(8, usable), **machine,
    }


def gzip_run(path: Path, n_digits: int, data_dir: Path, rounds: int, log=print) -> dict:
    """Time per value of a gzip file object, a plain binary file object and the path."""
    import vantros

    packed = data_dir / (path.name + ".gz")
    if not packed.exists():
        log(f"  compressing {path.name}")
        tmp = packed.with_suffix(".tmp")
        with open(path, "rb") as src, gzip.open(tmp, "wb", compresslevel=6) as dst:
            shutil.copyfileobj(src, dst, 1 << 20)
        tmp.rename(packed)
    values = vantros.read(path, n_digits).values.size

    def from_gzip():
        with gzip.open(packed) as source:
            return vantros.read(source, n_digits)

    def from_file_object():
        with open(path, "rb") as source:
            return vantros.read(source, n_digits)

    def decompress_only():
        with gzip.open(packed) as source:
            while source.read(1 << 20):
                pass

    out = {"file": path.name, "values": values}
    for name, fn in (("path", lambda: vantros.read(path, n_digits, threads=1)), ("file_object", from_file_object),
                     ("gzip", from_gzip), ("gzip_decompress_only", decompress_only)):
        stats = _best_and_median(fn, rounds)
        stats["ns_per_value"] = stats["median_s"] * 1e9 / values
        out[name] = stats
    return out


def reader_bench_run(binary: Path, path: Path, n_digits: int, rounds: int) -> dict:
    """The C++ reader alone on the file: tarvel's output (vectors) and vantros's (one matrix)."""
    out = {}
    for mode, extra in (("vectors", []), ("matrix", ["--matrix"])):
        proc = subprocess.run([str(binary), "--rounds", str(rounds), *extra, str(n_digits), str(path)],
                              capture_output=True, text=True, check=True)
        found = re.search(r"median ([0-9.]+) ns/value", proc.stdout)
        out[mode] = float(found.group(1)) if found else None
    return out


def summarize(entry: dict, reader_bench: Optional[dict]) -> dict:
    """vantros's ratios on one file: against tarvel, the NumPy reader and the C++ reader alone."""
    stats = entry["stats"]
    v = stats.get("vantros")
    if not v:
        return {}
    out = {"ns_per_value": v["ns_per_value"]}
    for other in ("tarvel", "numpy"):
        if other in stats:
            out[f"{other}_x"] = stats[other]["median_s"] / v["median_s"]
    if reader_bench and reader_bench.get("matrix"):
        out["reader_bench"] = reader_bench
        out["x_reader_bench"] = v["ns_per_value"] / reader_bench["matrix"]
    return out


def markdown(results: dict) -> List[str]:
    lines: List[str] = []
    rows = [(e, e["vantros"]) for e in results["files"] if e.get("vantros")]
    if rows:
        lines += ["", "vantros.read (float32 arrays, no lock held) against the others on the same files, same rounds; "
                  "reader_bench: the C++ reader alone, filling vantros's matrix (tarvel's vectors in brackets):", "",
                  "| file | width | vantros ns/value | tarvel / vantros | NumPy reader / vantros | reader_bench ns/value | vantros / reader_bench |",
                  "|---|---:|---:|---:|---:|---:|---:|"]
        for e, v in rows:
            rb = v.get("reader_bench") or {}
            bench = f"{rb['matrix']:.1f} ({rb['vectors']:.1f})" if rb.get("matrix") else "-"
            ratio = f"{v['x_reader_bench']:.2f}" if "x_reader_bench" in v else "-"
            lines.append(f"| {e['size']} ({e['parameters']}×{e['blocks']}) | {e['n_digits']} | {v['ns_per_value']:.1f} "
                         f"| {v.get('tarvel_x', 0):.2f} | {v.get('numpy_x', 0):.2f} | {bench} | {ratio} |")
    many = results.get("read_many")
    if many:
        lines += ["", f"read_many(max_workers=8) on {len(many['files'])} files ({many['values']:,} values): "
                  f"{many['speedup']:.2f} × the throughput of one thread reading them one after another "
                  f"(target 0.65 × min(8, cores) = {many['target']:.2f}; {many['usable']} usable cores of "
                  f"{many['cpus']}, load average {many['load_1min']} at the start)."]
    gz = results.get("gzip")
    if gz:
        lines += ["", f"File objects ({gz['file']}): path {gz['path']['ns_per_value']:.1f} ns/value, "
                  f"binary file object {gz['file_object']['ns_per_value']:.1f}, gzip.open {gz['gzip']['ns_per_value']:.1f} "
                  f"(of which decompressing alone {gz['gzip_decompress_only']['ns_per_value']:.1f})."]
    return lines

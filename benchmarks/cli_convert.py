"""`vantros convert` to Parquet against what it cannot avoid: `vantros.read` of the file plus
pyarrow writing the table, timed in this process. The command is timed whole, as a user runs
it (a fresh interpreter, its imports included), with its peak memory beside the result's size.
pyarrow's default settings (a dictionary tried on every column) are timed as well.

    python benchmarks/cli_convert.py [--size large] [--n-digits 12] [--rounds 3] [--data-dir DIR]

The file is the benchmark's own (benchmarks/run.py's generator, seed and data directory);
outputs go to a temporary directory.
"""

from __future__ import annotations

import argparse
import gc
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run as benchmark  # noqa: E402


def read_and_write(path: Path, out: Path, defaults: bool) -> float:
    """`vantros.read` and the table written by `Plot.to_parquet` (the command's writer), or by pyarrow
    with its defaults."""
    import pyarrow.parquet as pq

    import vantros
    from vantros._formats import arrow_table

    gc.collect()
    start = time.perf_counter()
    plot = vantros.read(path)
    if defaults:
        pq.write_table(arrow_table(plot), out)
    else:
        plot.to_parquet(out)
    elapsed = time.perf_counter() - start
    del plot
    return elapsed


def _high_water(pid: int) -> int:
    """The process's peak resident bytes so far (VmHWM; ru_maxrss of a child would count the
    parent's memory, which the child held until its exec)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError):
        pass
    return 0


def command(path: Path, out: Path) -> tuple:
    """Wall time and peak resident bytes of `vantros convert PATH -o OUT`."""
    script = Path(sys.executable).with_name("vantros")
    start = time.perf_counter()
    child = subprocess.Popen([str(script), "convert", str(path), "-o", str(out), "--quiet"])
    peak = 0
    while child.poll() is None:
        peak = max(peak, _high_water(child.pid))
        time.sleep(0.005)
    elapsed = time.perf_counter() - start
    if child.returncode != 0:
        raise SystemExit(f"vantros convert failed with exit code {child.returncode}")
    return elapsed, peak


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", default="large", choices=sorted(benchmark.SIZES))
    parser.add_argument("--n-digits", type=int, default=12)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--data-dir", default=str(Path(__file__).resolve().parent / "data"))
    args = parser.parse_args()
    path = benchmark.plot_file(Path(args.data_dir), args.size, args.n_digits)
    import vantros

    plot = vantros.read(path)
    result_bytes = plot.values.nbytes
    del plot
    direct, defaults, whole, peaks = [], [], [], []
    out_dir = Path(tempfile.mkdtemp(prefix="vantros-convert-"))
    try:
        for _ in range(args.rounds):  # alternating, so that both see the same machine
            direct.append(read_and_write(path, out_dir / "direct.parquet", defaults=False))
            defaults.append(read_and_write(path, out_dir / "defaults.parquet", defaults=True))
            elapsed, peak = command(path, out_dir / "command.parquet")
            whole.append(elapsed)
            peaks.append(peak)
        size = (out_dir / "command.parquet").stat().st_size
        default_size = (out_dir / "defaults.parquet").stat().st_size
    finally:
        shutil.rmtree(out_dir)
    a, b = statistics.median(direct), statistics.median(whole)
    print(f"file: {path.name}, {path.stat().st_size / 1e6:.0f} MB, Parquet {size / 1e6:.0f} MB "
          f"({default_size / 1e6:.0f} MB with pyarrow's defaults); "
          f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}")
    print(f"vantros.read + pyarrow write_table: median {a:.2f} s (rounds: {', '.join(f'{t:.2f}' for t in direct)})")
    print(f"  the same with pyarrow's defaults: median {statistics.median(defaults):.2f} s "
          f"(a dictionary tried on every column)")
    print(f"vantros convert (whole command):    median {b:.2f} s (rounds: {', '.join(f'{t:.2f}' for t in whole)})")
    print(f"ratio: {b / a:.2f}; command peak memory {max(peaks) / 1e6:.0f} MB, "
          f"{max(peaks) / result_bytes:.2f} x the values ({result_bytes / 1e6:.0f} MB)")


if __name__ == "__main__":
    main()

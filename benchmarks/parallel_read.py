"""One large plot file read by vantros with every core (threads=None) against one thread (threads=1).

    python3 benchmarks/parallel_read.py [--blocks 1000000] [--parameters 23] [--rounds 5] [--json OUT]

Generates the file once with tools/generate_plot.py into --data-dir (benchmarks/data, not tracked), checks
that both reads give the same values bit for bit, times them in alternation (the file in the page cache) and
prints the cores, the times and the speed-up beside the target of 0.6 x min(8, cores). Writes nothing into
the checkout except the data file; --json writes the figures where asked.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent


def timed(call, rounds: int) -> list:
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return times


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--blocks", type=int, default=1_000_000)
    parser.add_argument("--parameters", type=int, default=23)
    parser.add_argument("--n-digits", type=int, default=12)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--data-dir", default=str(HERE / "data"))
    parser.add_argument("--json", default=None, help="write the figures to this file")
    args = parser.parse_args()

    import numpy as np
    import vantros
    from vantros._read import cpus

    data = Path(args.data_dir)
    data.mkdir(parents=True, exist_ok=True)
    path = data / f"parallel_{args.parameters}x{args.blocks}_w{args.n_digits}.plt"
    if not path.exists():
        partial = path.with_suffix(".part")
        subprocess.run([sys.executable, str(HERE.parent / "tools" / "generate_plot.py"), "--parameters",
                        str(args.parameters), "--blocks", str(args.blocks), "--n-digits", str(args.n_digits),
                        "--quiet", str(partial)], check=True)
        partial.rename(path)

    cores = os.cpu_count() or 1
    usable = cpus()
    one = vantros.read(path, args.n_digits, threads=1)
    split = vantros.read(path, args.n_digits)
    assert np.array_equal(one.values.view(np.uint32), split.values.view(np.uint32)), "the reads differ"
    del one, split

    single, parallel = [], []
    for _ in range(args.rounds):  # in alternation, so that both see the same machine
        single += timed(lambda: vantros.read(path, args.n_digits, threads=1), 1)
        parallel += timed(lambda: vantros.read(path, args.n_digits), 1)
    size = path.stat().st_size
    figures = {
        "file": path.name, "bytes": size, "cores": cores, "usable_cores": usable,
        "load_average": os.getloadavg()[0],
        "threads_1_s": {"min": min(single), "median": statistics.median(single)},
        "threads_none_s": {"min": min(parallel), "median": statistics.median(parallel)},
        "speedup_min": min(single) / min(parallel),
        "speedup_median": statistics.median(single) / statistics.median(parallel),
        "target": 0.6 * min(8, usable),
    }
    print(f"{path.name}: {size / 1e6:.0f} MB, cores {cores} (usable {usable}), load {figures['load_average']:.1f}")
    print(f"threads=1:    min {min(single):.3f} s, median {statistics.median(single):.3f} s "
          f"({size / min(single) / 1e9:.2f} GB/s)")
    print(f"threads=None: min {min(parallel):.3f} s, median {statistics.median(parallel):.3f} s "
          f"({size / min(parallel) / 1e9:.2f} GB/s)")
    print(f"speed-up {figures['speedup_min']:.2f} (min) / {figures['speedup_median']:.2f} (median); "
          f"target {figures['target']:.2f}")
    if args.json:
        Path(args.json).write_text(json.dumps(figures, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())

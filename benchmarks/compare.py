"""vantros.compare of two files against reading both with threads=None, side by side in one run.

    python3 benchmarks/compare.py [--megabytes 300] [--rounds 5] [--json OUT]

Writes one plot file of about --megabytes MB (23 parameters, width 15) with tools/generate_plot.py into a
temporary folder under /tmp, and a copy of it with one digit changed in the middle, both removed at the end
(nothing goes into the checkout). Then, round by round, the order rotated each round, each in a child process
of its own (so that its peak resident memory is its own): `read` of both files one after the other with
threads=None; `compare` of the two paths (which reads them and compares them); and `compare` of the two
`Plot`s already read (the comparison alone, its time and memory beyond the reads). Prints the median and the
best time of each, the ratio of the comparison of the paths to the reads (the target: at most 1.3), the
peak resident memory of each, with the compare's beyond the reads' as a share of the two results, and what
the comparison of the plots allocates itself (tracemalloc) as a share of them (the target: at most 10 %);
--json writes the figures where asked. Run it under `taskset -c 0,1` for the figures of a machine of two
CPUs.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
import tracemalloc
from pathlib import Path
from typing import Dict, List

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tools"))

import generate_plot  # noqa: E402

PARAMETERS = 23
WAYS = ["read both", "compare paths", "compare plots"]


def child(way: str, reference: str, other: str) -> None:
    """One way in this process: prints its seconds, peak resident bytes and the two results' bytes as JSON."""
    import vantros

    allocated = 0
    if way == "compare plots":
        plots = vantros.read(reference), vantros.read(other)
        tracemalloc.start()
        start = time.perf_counter()
        outcome = vantros.compare(*plots)
        seconds = time.perf_counter() - start
        allocated = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
    else:
        start = time.perf_counter()
        if way == "read both":
            plots = vantros.read(reference), vantros.read(other)
        else:
            outcome = vantros.compare(reference, other)
        seconds = time.perf_counter() - start
    if way != "read both":
        assert not outcome.equal and sum(p.count for p in outcome.parameters) == 1, str(outcome)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    results = 0 if way == "compare paths" else sum(p.values.nbytes for p in plots)
    print(json.dumps({"seconds": seconds, "peak": peak, "results": results, "allocated": allocated}))


def changed_copy(path: str, copy: str) -> None:
    """``copy``: the bytes of ``path`` with one digit of a field in the middle of the file changed."""
    data = bytearray(Path(path).read_bytes())
    at = data.index(b"E", len(data) // 2) - 6  # the fourth decimal of a mantissa, in a data line
    data[at] = ord("1") if data[at] != ord("1") else ord("2")
    Path(copy).write_bytes(bytes(data))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--megabytes", type=float, default=300)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--json", type=Path)
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(*args.child)
        return
    bytes_per_block = generate_plot.plot_file_size(PARAMETERS, 1000, 15) / 1000
    blocks = max(1, int(args.megabytes * 1e6 / bytes_per_block))
    figures: Dict[str, Dict[str, List[float]]] = {way: {"seconds": [], "peak": [], "allocated": []} for way in WAYS}
    with tempfile.TemporaryDirectory(prefix="vantros-compare-", dir="/tmp") as folder:
        reference, other = os.path.join(folder, "reference.plt"), os.path.join(folder, "other.plt")
        size = generate_plot.generate_plot(reference, PARAMETERS, blocks, 15, seed=27)
        changed_copy(reference, other)
        results = 0
        for round_ in range(args.rounds):
            for way in WAYS[round_ % len(WAYS):] + WAYS[:round_ % len(WAYS)]:
                proc = subprocess.run([sys.executable, __file__, "--child", way, reference, other],
                                      capture_output=True, text=True, timeout=3600)
                if proc.returncode:
                    sys.exit(f"{way} failed: {proc.stderr}")
                got = json.loads(proc.stdout)
                figures[way]["seconds"].append(got["seconds"])
                figures[way]["peak"].append(got["peak"])
                figures[way]["allocated"].append(got["allocated"])
                if way == "read both":
                    results = got["results"]
    read_median = statistics.median(figures["read both"]["seconds"])
    read_peak = min(figures["read both"]["peak"])
    print(f"two files of {size / 1e6:.1f} MB, {blocks} blocks of {PARAMETERS} parameters, results "
          f"{results / 1e6:.1f} MB together, {args.rounds} rounds, {len(os.sched_getaffinity(0))} CPUs")
    summary: Dict[str, Dict[str, float]] = {}
    for way in WAYS:
        seconds, peak = figures[way]["seconds"], min(figures[way]["peak"])
        median, best = statistics.median(seconds), min(seconds)
        ratio = median / read_median
        beyond = (peak - read_peak) / results if results else 0.0
        print(f"  {way:14s} median {median * 1e3:8.1f} ms  best {best * 1e3:8.1f} ms  x{ratio:.2f} of the reads  "
              f"peak {peak / 1e6:8.1f} MB ({beyond:+.1%} of the results beside the reads')")
        summary[way] = {"median_s": median, "best_s": best, "ratio_to_reads": ratio, "peak_bytes": peak,
                        "peak_beyond_reads_share": beyond}
    allocated = max(figures["compare plots"]["allocated"])
    print(f"  the comparison's own allocations (tracemalloc, NumPy's arrays included): at most "
          f"{allocated / 1e6:.1f} MB, {allocated / results:.1%} of the results" if results else "")
    summary["compare plots"]["allocated_bytes"] = allocated
    if args.json is not None:
        args.json.write_text(json.dumps({"bytes": size, "results_bytes": results, "rounds": args.rounds,
                                         "ways": summary}, indent=2) + "\n")


if __name__ == "__main__":
    main()

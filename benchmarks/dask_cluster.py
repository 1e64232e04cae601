#!/usr/bin/env python3
"""vantros.dask on a local cluster beside vantros.read_many, in one run.

    python benchmarks/dask_cluster.py [--files 16] [--workers 4] [--blocks 100000] [--rounds 3]

Writes `--files` generated plot files (23 parameters, width 12) into the data directory
(git-ignored; made again only when missing or of the wrong size), starts a
distributed.LocalCluster of `--workers` worker processes (one thread each) on loopback,
and times, in rotated order each round, on the same files:

- read_many: `vantros.read_many(paths)` (a thread per CPU) and with `max_workers` equal
  to the cluster's workers;
- dask, on the workers: `read_frames(paths).map_partitions(len).compute()`, the files
  read and turned into frames by the workers, only their lengths sent back;
- dask, gathered: `read_frames(paths).compute()`, the whole frame sent to the client;
- bag: `read_plots(paths).map(len).compute()`;
- Dask alone: the same `from_map(...).map_partitions(len)` with a function that reads
  nothing and returns a two-row frame, what Dask's DataFrame costs per partition.

The overhead per file is measured the same way on `--tiny` files of a few blocks, whose
read takes microseconds: the cluster's time per file there is what Dask adds to each
file (graph, scheduling, a task on a worker, the result sent back). The median of the
rounds is reported; a table goes to standard output, the figures as JSON to --out
(default benchmarks/out/, git-ignored).
"""

from __future__ import annotations

import argparse
import json
import logging
import os
import statistics
import sys
import time
from pathlib import Path
from typing import Callable, Dict, List

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))
import generate_plot  # noqa: E402

PARAMETERS = 23
N_DIGITS = 12


def make_files(directory: Path, prefix: str, count: int, blocks: int) -> List[str]:
    directory.mkdir(parents=True, exist_ok=True)
    paths = []
    for i in range(count):
        path = directory / f"{prefix}-{PARAMETERS}x{blocks}-{i:02d}.plt"
        if not path.exists() or path.stat().st_size != generate_plot.plot_file_size(PARAMETERS, blocks, N_DIGITS):
            generate_plot.generate_plot(str(path), PARAMETERS, blocks, N_DIGITS, seed=1000 + i)
        paths.append(str(path))
    return paths


def _tiny_frame(path: str):  # type: ignore[no-untyped-def]
    import pandas

    return pandas.DataFrame({"a": [0.0, 1.0]})


def timed_rounds(runs: Dict[str, Callable[[], object]], rounds: int) -> Dict[str, List[float]]:
    names = list(runs)
    times: Dict[str, List[float]] = {name: [] for name in names}
    for r in range(rounds):
        for name in names[r % len(names):] + names[:r % len(names)]:
            start = time.perf_counter()
            runs[name]()
            times[name].append(time.perf_counter() - start)
    return times


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--files", type=int, default=16)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--blocks", type=int, default=100_000, help="blocks per file (default 100000, 30 MB)")
    parser.add_argument("--tiny", type=int, default=64, help="tiny files for the overhead per file (default 64)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--data-dir", type=Path, default=ROOT / "benchmarks" / "data")
    parser.add_argument("--out", type=Path, default=ROOT / "benchmarks" / "out")
    args = parser.parse_args()

    import dask.dataframe
    import distributed

    import vantros
    import vantros.dask
    from vantros._read import cpus as usable_cpus

    paths = make_files(args.data_dir, "dask", args.files, args.blocks)
    tiny = make_files(args.data_dir, "dask-tiny", args.tiny, 5)
    size = sum(os.path.getsize(p) for p in paths)
    values = args.files * args.blocks * PARAMETERS
    cpus = usable_cpus()

    with distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address="127.0.0.1:0", silence_logs=logging.ERROR) as cluster, \
            distributed.Client(cluster):

        def runs_on(files: List[str]) -> Dict[str, Callable[[], object]]:
            return {
                "read_many": lambda: vantros.read_many(files),
                f"read_many, {args.workers} threads": lambda: vantros.read_many(files, max_workers=args.workers),
                "dask, on the workers": lambda: vantros.dask.read_frames(files).map_partitions(len).compute(),
                "dask, gathered": lambda: vantros.dask.read_frames(files).compute(),
                "bag, on the workers": lambda: vantros.dask.read_plots(files).map(len).compute(),
                "dask alone, a tiny frame per file": lambda: dask.dataframe.from_map(
                    _tiny_frame, files, meta=_tiny_frame("")).map_partitions(len).compute(),
            }

        big, small = runs_on(paths), runs_on(tiny)
        for run in list(big.values()) + list(small.values()):  # warm-up: imports on the workers, page cache
            run()
        load = os.getloadavg()[0]
        big_times = timed_rounds(big, args.rounds)
        small_times = timed_rounds(small, args.rounds)
        load = max(load, os.getloadavg()[0])

    medians = {name: statistics.median(t) for name, t in big_times.items()}
    tiny_medians = {name: statistics.median(t) for name, t in small_times.items()}
    base = medians["read_many"]
    print(f"{args.files} files of {PARAMETERS} x {args.blocks:,} ({size / args.files / 1e6:.1f} MB each), "
          f"{args.workers} worker processes, {cpus} CPUs, load average up to {load:.1f}, median of {args.rounds}")
    print()
    print(f"| run | s | MB/s | ns/value | × read_many time | per tiny file ({args.tiny} files) |")
    print("|---|---:|---:|---:|---:|---:|")
    for name, seconds in medians.items():
        per_tiny = f"{tiny_medians[name] / args.tiny * 1e3:.2f} ms"
        if name.startswith("dask alone"):  # reads nothing: no throughput
            print(f"| {name} | {seconds:.3f} | | | {seconds / base:.2f} | {per_tiny} |")
            continue
        print(f"| {name} | {seconds:.3f} | {size / seconds / 1e6:.0f} | {seconds / values * 1e9:.2f} | "
              f"{seconds / base:.2f} | {per_tiny} |")
    args.out.mkdir(parents=True, exist_ok=True)
    result = {"files": args.files, "blocks": args.blocks, "parameters": PARAMETERS, "bytes": size,
              "workers": args.workers, "cpus": cpus, "load_average": load, "rounds": args.rounds,
              "seconds": big_times, "tiny_files": args.tiny, "tiny_seconds": small_times}
    (args.out / "dask_cluster.json").write_text(json.dumps(result, indent=1))


if __name__ == "__main__":
    main()

"""Many files read by vantros.read(threads=None) from a pool of threads against vantros.read_many, side by side.

    python3 benchmarks/pool_reads.py [--files 64] [--megabytes 20] [--rounds 5] [--against PYTHON ...]
                                     [--json OUT]

Writes one plot file of about --megabytes MB (23 parameters, width 12) with tools/generate_plot.py and
--files copies of it into a temporary folder under /tmp, removed at the end; nothing goes into the checkout.
Each round starts one process per contender, in turn (the vantros of this interpreter, then that of each
--against interpreter, e.g. an older version installed in a virtual environment of its own:
`git archive main | tar -x -C /tmp/main && python3 -m venv /tmp/main/.venv && /tmp/main/.venv/bin/pip install
/tmp/main`), which reads all the files once to warm up, then times both ways of reading them all:
`vantros.read_many(files)` and `vantros.read(path)` mapped over a ThreadPoolExecutor of as many threads as
the CPUs the process may use. Every contender's values are checked to be the same bit for bit (a digest of
each file's values). Prints the throughput of both, their ratio (the target: the pool of reads at least 0.9
times read_many's throughput), and the most threads the process had during a pass of the pool of reads (all
of them, and the reader pool's, named "tarvel-reader"). --json writes the figures where asked.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent


def thread_counts() -> tuple:
    """(all the process's threads, those of the reader pool)."""
    tasks = os.listdir("/proc/self/task")
    readers = 0
    for task in tasks:
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                readers += comm.read() == "tarvel-reader\n"
        except OSError:
            pass  # (ended meanwhile)
    return len(tasks), readers


def worker(folder: str, passes: int) -> dict:
    """One contender's figures: `passes` timed passes of each way, after a pass of each to warm up."""
    from concurrent.futures import ThreadPoolExecutor

    import vantros
    from vantros._read import cpus

    files = sorted(str(path) for path in Path(folder).glob("*.plt"))
    workers = cpus()

    def through_pool(paths):
        with ThreadPoolExecutor(workers) as pool:
            return list(pool.map(vantros.read, paths))

    digests = {hashlib.sha256(plot.values.tobytes()).hexdigest() for plot in vantros.read_many(files)}
    digests |= {hashlib.sha256(plot.values.tobytes()).hexdigest() for plot in through_pool(files)}
    peak = [0, 0]
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            peak[:] = [max(a, b) for a, b in zip(peak, thread_counts())]

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        through_pool(files)
    finally:
        stop.set()
        sampler.join()
    read_many_s, pool_s = [], []
    for k in range(passes):
        for way, times in ((vantros.read_many, read_many_s), (through_pool, pool_s))[::1 if k % 2 == 0 else -1]:
            start = time.perf_counter()
            plots = way(files)
            times.append(time.perf_counter() - start)
            del plots
    return {"version": vantros.__version__, "module": vantros.__file__, "cpus": workers, "digests": sorted(digests),
            "read_many_s": read_many_s, "pool_s": pool_s, "peak_threads": peak[0], "peak_reader_threads": peak[1]}


def make_files(folder: Path, count: int, megabytes: float) -> int:
    """`count` copies of one plot file of about `megabytes` MB in `folder`; returns the bytes of one."""
    generator = [sys.executable, str(HERE.parent / "tools" / "generate_plot.py"), "--quiet"]
    probe = folder / "probe.txt"
    subprocess.run(generator + ["--blocks", "1000", str(probe)], check=True)
    blocks = max(1000, round(megabytes * 1e6 / probe.stat().st_size * 1000))
    probe.unlink()
    first = folder / "run000.plt"
    subprocess.run(generator + ["--blocks", str(blocks), str(first)], check=True)
    for k in range(1, count):
        shutil.copyfile(first, folder / f"run{k:03d}.plt")
    return first.stat().st_size


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--files", type=int, default=64)
    parser.add_argument("--megabytes", type=float, default=20)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--passes", type=int, default=1, help="timed passes of each way in one process")
    parser.add_argument("--against", nargs="*", default=[], help="other interpreters whose vantros is timed too")
    parser.add_argument("--json", default=None, help="write the figures to this file")
    parser.add_argument("--worker", default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        print(json.dumps(worker(args.worker, args.passes)))
        return 0

    contenders = [sys.executable] + args.against
    folder = Path(tempfile.mkdtemp(prefix="vantros-pool-reads-", dir="/tmp"))
    try:
        size = make_files(folder, args.files, args.megabytes)
        runs = {python: [] for python in contenders}
        for r in range(args.rounds):
            order = contenders[r % len(contenders):] + contenders[:r % len(contenders)]
            for python in order:
                proc = subprocess.run([python, str(Path(__file__).resolve()), "--worker", str(folder), "--passes",
                                       str(args.passes)], capture_output=True, text=True, check=True)
                runs[python].append(json.loads(proc.stdout))
    finally:
        shutil.rmtree(folder)

    total = size * args.files
    digests = {d for figures in runs.values() for run in figures for d in run["digests"]}
    assert len(digests) == 1, "the contenders' values differ"
    print(f"{args.files} files of {size / 1e6:.1f} MB ({total / 1e9:.2f} GB), {args.rounds} rounds, "
          f"CPUs {runs[sys.executable][0]['cpus']}, load {os.getloadavg()[0]:.1f}")
    print(f"{'contender':<44} {'read_many GB/s':>15} {'pool of reads GB/s':>19} {'ratio':>6} {'threads':>8} "
          f"{'readers':>8}")
    summary = []
    for python, figures in runs.items():
        many = [t for run in figures for t in run["read_many_s"]]
        pool = [t for run in figures for t in run["pool_s"]]
        row = {"python": python, "version": figures[0]["version"], "module": figures[0]["module"],
               "read_many_s": many, "pool_s": pool,
               "read_many_gb_s": total / statistics.median(many) / 1e9,
               "pool_gb_s": total / statistics.median(pool) / 1e9,
               "ratio": statistics.median(many) / statistics.median(pool),
               "peak_threads": max(run["peak_threads"] for run in figures),
               "peak_reader_threads": max(run["peak_reader_threads"] for run in figures)}
        summary.append(row)
        name = "/".join(Path(python).parts[-4:-2])  # the virtual environment's folder
        print(f"{name:<44} {row['read_many_gb_s']:>15.2f} {row['pool_gb_s']:>19.2f} {row['ratio']:>6.2f} "
              f"{row['peak_threads']:>8} {row['peak_reader_threads']:>8}")
    print("ratio: median time of read_many over that of the pool of reads (target at least 0.9)")
    if args.json:
        Path(args.json).write_text(json.dumps({"bytes": total, "files": args.files, "contenders": summary},
                                              indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())

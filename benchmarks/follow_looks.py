"""vantros.follow's looks against vantros.read of the same file by one thread, side by side in one process.

    python3 benchmarks/follow_looks.py [--megabytes 50] [--rounds 9] [--json OUT]

Writes one plot file of about --megabytes MB (23 parameters, width 12) with tools/generate_plot.py into a
temporary folder under /tmp, removed at the end (nothing goes into the checkout). Checks first that the
first look of a follower gives the values of the read bit for bit, then times them round by round, the
order rotated each round: `vantros.read(path, threads=1)` and the first look of a new follower at the whole
file (the target: at most 1.3 times the read). Then, round by round, a follower that looked at the file
without its last block is timed at the look after that block is appended, with the bytes it read as data
and those it read again to tell a rewritten file (the target: only the new bytes read as data). Prints the
medians and the best of each and the ratio of the first look to the read; --json writes the figures where
asked.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Callable, Dict

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tools"))

import generate_plot  # noqa: E402
from side_by_side import rotated_rounds, ways_figures  # noqa: E402
import vantros  # noqa: E402
from vantros._follow import _Follower  # noqa: E402

PARAMETERS = 23
BYTES_PER_BLOCK = 295  # about, at width 12


def stats() -> Dict[str, Any]:
    return {"looks": 0, "bytes_read": 0, "bytes_checked": 0}


def first_look(path: str) -> np.ndarray:
    follower = _Follower(path, None, None, stats())
    try:
        plot = follower.look()
    finally:
        follower.close()
    assert plot is not None and follower.failure is None
    return plot.values


def read_path(path: str) -> np.ndarray:
    return vantros.read(path, threads=1).values


def look_after_one_block(path: str, data: bytes, last_block: int) -> Dict[str, float]:
    """The file cut before its last block, looked at, the block appended: that look's time and bytes."""
    with open(path, "wb") as out:
        out.write(data[:last_block])
    counts = stats()
    follower = _Follower(path, None, None, counts)
    try:
        assert follower.look() is not None
        with open(path, "ab") as out:
            out.write(data[last_block:])
        read_before, checked_before = counts["bytes_read"], counts["bytes_checked"]
        gc.collect()
        start = time.perf_counter()
        new = follower.look()
        seconds = time.perf_counter() - start
    finally:
        follower.close()
    assert new is not None and len(new) == 1
    return {"seconds": seconds, "bytes_read": counts["bytes_read"] - read_before,
            "bytes_checked": counts["bytes_checked"] - checked_before}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--megabytes", type=float, default=50)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--json", type=Path)
    args = parser.parse_args()
    blocks = max(2, int(args.megabytes * 1e6 / BYTES_PER_BLOCK))
    with tempfile.TemporaryDirectory(prefix="vantros-follow-", dir="/tmp") as folder:
        path = os.path.join(folder, "run.plt")
        generate_plot.generate_plot(path, PARAMETERS, blocks, 12, seed=20241)
        with open(path, "rb") as stream:
            data = stream.read()
        ways: Dict[str, Callable[[], np.ndarray]] = {
            "read(path, threads=1)": lambda: read_path(path),
            "follow's first look": lambda: first_look(path),
        }
        expected = read_path(path).view(np.uint32)
        assert np.array_equal(first_look(path).view(np.uint32), expected), "the first look gives other values"
        times = rotated_rounds(ways, args.rounds)
        last_block = data.rindex(b"\n", 0, data.rindex(b"STEP")) + 1
        later = [look_after_one_block(path, data, last_block) for _ in range(args.rounds)]
    print(f"{len(data) / 1e6:.1f} MB, {blocks} blocks of {PARAMETERS} parameters, {args.rounds} rounds")
    figures: Dict[str, Any] = {"bytes": len(data), "rounds": args.rounds,
                               "ways": ways_figures(times, len(data), 24)}
    block_bytes = len(data) - last_block
    seconds = [look["seconds"] for look in later]
    read_bytes = {look["bytes_read"] for look in later}
    checked = {look["bytes_checked"] for look in later}
    print(f"  a look after one new block of {block_bytes} bytes: median {statistics.median(seconds) * 1e6:.0f} us  "
          f"best {min(seconds) * 1e6:.0f} us; read as data {sorted(read_bytes)} bytes, read again to check "
          f"{sorted(checked)} bytes")
    figures["look_after_one_block"] = {"block_bytes": block_bytes, "median_s": statistics.median(seconds),
                                       "best_s": min(seconds), "bytes_read": sorted(read_bytes),
                                       "bytes_checked": sorted(checked)}
    if args.json is not None:
        args.json.write_text(json.dumps(figures, indent=2) + "\n")


if __name__ == "__main__":
    main()

"""The incremental reader against the read of a path by one thread, side by side in one process.

    python3 benchmarks/incremental_read.py [--megabytes 50] [--rounds 9] [--piece-megabytes 16] [--json OUT]

Writes one plot file of about --megabytes MB (23 parameters, width 12) with tools/generate_plot.py into a
temporary folder under /tmp, removed at the end (nothing goes into the checkout), and takes its bytes into
memory once. Checks first that every way below gives the same values bit for bit, then times them round by
round, the order rotated each round: `vantros._reader.read(path, threads=1)`, an `IncrementalReader` fed the
bytes whole (one final feed), and one fed them in pieces of --piece-megabytes MB (memoryview slices, no copy)
followed by a final feed of no bytes. Prints the median and the best of each and the ratios of the feeds to
the read (the target: at most 1.3 times the read); --json writes the figures where asked.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile
from pathlib import Path
from typing import Callable, Dict

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tools"))

import generate_plot  # noqa: E402
from side_by_side import rotated_rounds, ways_figures  # noqa: E402
from vantros import _reader  # noqa: E402

PARAMETERS = 23
BYTES_PER_BLOCK = 295  # about, at width 12 (medium: 29.5 MB for 100,000 blocks)


def fed_whole(data: bytes) -> np.ndarray:
    got = _reader.IncrementalReader("f").feed(data, final=True)
    assert got.failure is None and got.incomplete is None
    return np.frombuffer(got.values, np.float32).reshape(got.rows, got.blocks)


def fed_in_pieces(data: bytes, piece: int) -> np.ndarray:
    reader = _reader.IncrementalReader("f")
    parts = []
    with memoryview(data) as whole:
        for at in range(0, len(data), piece):
            with whole[at:at + piece] as part:
                got = reader.feed(part)
            assert got.failure is None
            parts.append(np.frombuffer(got.values, np.float32).reshape(got.rows, got.blocks))
    got = reader.feed(b"", final=True)
    assert got.blocks == 0 and got.incomplete is None
    return np.concatenate(parts, axis=1)


def read_path(path: bytes) -> np.ndarray:
    result = _reader.read(path, "f", threads=1)
    return np.frombuffer(result.values, np.float32).reshape(result.rows, result.blocks)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--megabytes", type=float, default=50)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--piece-megabytes", type=float, default=16)
    parser.add_argument("--json", type=Path)
    args = parser.parse_args()
    blocks = max(1, int(args.megabytes * 1e6 / BYTES_PER_BLOCK))
    piece = max(1, int(args.piece_megabytes * (1 << 20)))
    with tempfile.TemporaryDirectory(prefix="vantros-incremental-", dir="/tmp") as folder:
        path = os.path.join(folder, "run.plt")
        generate_plot.generate_plot(path, PARAMETERS, blocks, 12, seed=20240)
        with open(path, "rb") as stream:
            data = stream.read()
        ways: Dict[str, Callable[[], np.ndarray]] = {
            "read(path, threads=1)": lambda: read_path(os.fsencode(path)),
            "feed whole": lambda: fed_whole(data),
            f"feed in {args.piece_megabytes:g} MB pieces": lambda: fed_in_pieces(data, piece),
        }
        expected = next(iter(ways.values()))().view(np.uint32)
        for name, way in ways.items():
            assert np.array_equal(way().view(np.uint32), expected), f"{name} gives other values"
        times = rotated_rounds(ways, args.rounds)
    print(f"{len(data) / 1e6:.1f} MB, {blocks} blocks of {PARAMETERS} parameters, {args.rounds} rounds")
    figures = {"bytes": len(data), "rounds": args.rounds, "ways": ways_figures(times, len(data), 28)}
    if args.json is not None:
        args.json.write_text(json.dumps(figures, indent=2) + "\n")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes the small parameter sweep of examples/sweep/ that the docs' examples read.

    python examples/make_sweep.py [FOLDER]

FOLDER defaults to sweep/ next to this script. Four runs of the same 23
parameters at the same output times, each 60 blocks of 12-byte fields, their
values drawn by the project's generator (tools/generate_plot.py) with seeds
1 to 4. The fourth run was killed while it wrote: run4.plt ends inside a
data line of its block 41, so a read of it fails unless told ``partial=True``
(``--partial`` on the command line), which gives its 40 complete blocks.
"""

import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tools"))
from generate_plot import generate_plot, plot_file_size  # noqa: E402

RUNS = 4
PARAMETERS = 23
BLOCKS = 60
N_DIGITS = 12
# The killed run: its first KILLED_BLOCKS blocks, then the step line of the
# next one, its first data line and part of a field of the second.
KILLED_BLOCKS = 40
KILLED_TAIL = len("  STEP       41\n") + 10 * N_DIGITS + 1 + 4 * N_DIGITS + 5


def make_sweep(folder):
    """Writes run1.plt .. run4.plt into `folder` and returns their paths."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    paths = [folder / f"run{seed}.plt" for seed in range(1, RUNS + 1)]
    for seed, path in enumerate(paths, 1):
        generate_plot(path, parameters=PARAMETERS, blocks=BLOCKS, n_digits=N_DIGITS, seed=seed, jobs=1)
    killed = paths[-1]
    cut = plot_file_size(PARAMETERS, KILLED_BLOCKS, N_DIGITS) + KILLED_TAIL
    killed.write_bytes(killed.read_bytes()[:cut])
    return paths


if __name__ == "__main__":
    for path in make_sweep(sys.argv[1] if len(sys.argv) > 1 else HERE / "sweep"):
        print(path, path.stat().st_size, "bytes")

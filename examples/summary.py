#!/usr/bin/env python3
"""Reads a VANTROS plot file with vantros and prints a short summary of it.

    python examples/summary.py [PATH] [N_DIGITS]

PATH defaults to plot_12.txt next to this script; N_DIGITS, the field width, is
inferred from the file when not given. ``vantros info PATH`` prints the same for
every parameter (and ``--json`` for programs).

The two example files were written by the project's generator:

    python tools/generate_plot.py examples/plot_12.txt --parameters 23 --blocks 300 --n-digits 12 --seed 1
    python tools/generate_plot.py examples/plot_15.txt --parameters 23 --blocks 300 --n-digits 15 --seed 1
"""

import sys
from pathlib import Path

import numpy as np

import vantros

SHOWN_COLUMNS = 6


def main(argv):
    path = argv[1] if len(argv) > 1 else str(Path(__file__).with_name("plot_12.txt"))
    n_digits = int(argv[2]) if len(argv) > 2 else None

    try:
        plot = vantros.read(path, n_digits)
    except (vantros.PlotFileError, OSError) as error:
        print(error, file=sys.stderr)
        return 1

    print(f"{plot.path} (n_digits {plot.n_digits})")
    print(f"  blocks:     {len(plot)}")
    print(f"  parameters: {len(plot.names)} (the time and {len(plot.names) - 1} columns)")
    if not len(plot):
        return 0
    print(f"  time:       {plot.time[0]:.6g} .. {plot.time[-1]:.6g}")
    shown = plot.names[1:1 + SHOWN_COLUMNS]
    print(f"  first {len(shown)} columns:")
    print(f"    {'name':<10} {'min':>13} {'max':>13} {'mean':>13}")
    for name in shown:
        series = plot[name]
        print(f"    {name:<10} {series.min():>13.6g} {series.max():>13.6g} {series.mean(dtype=np.float64):>13.6g}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

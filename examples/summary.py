#!/usr/bin/env python3
"""Reads a VANTROS plot file with tarvel and prints a short summary of it.

    python examples/summary.py [PATH] [N_DIGITS]

PATH defaults to plot_12.txt next to this script and N_DIGITS to 12; use
``python examples/summary.py examples/plot_15.txt 15`` for the 15-digit file.

The two example files were written by the project's generator:

    python tools/generate_plot.py examples/plot_12.txt --parameters 23 --blocks 300 --n-digits 12 --seed 1
    python tools/generate_plot.py examples/plot_15.txt --parameters 23 --blocks 300 --n-digits 15 --seed 1
"""

import sys
from pathlib import Path

import tarvel

SHOWN_COLUMNS = 6


def parameter_names(path):
    """The names from the file's name lines (tarvel returns values only)."""
    with open(path, encoding="utf-8", errors="replace") as f:
        tokens = f.readline().split()
        count = int(tokens[-1]) if tokens and tokens[-1].lstrip("+").isdigit() else 0
        names = []
        for i in range(count):
            line_tokens = f.readline().split()
            names.append(line_tokens[-1] if line_tokens else f"#{i}")
    return names


def main(argv):
    path = argv[1] if len(argv) > 1 else str(Path(__file__).with_name("plot_12.txt"))
    n_digits = int(argv[2]) if len(argv) > 2 else 12

    times, columns = tarvel.zorn_read_vantros(path, n_digits)

    names = parameter_names(path)
    labels = [names[j + 1] if j + 1 < len(names) else f"#{j + 1}" for j in range(len(columns))]

    print(f"{path} (n_digits {n_digits})")
    print(f"  blocks:     {len(times)}")
    print(f"  parameters: {len(columns) + 1} (the time and {len(columns)} columns)")
    if not times:
        return 0
    print(f"  time:       {times[0]:.6g} .. {times[-1]:.6g}")
    shown = min(SHOWN_COLUMNS, len(columns))
    print(f"  first {shown} columns:")
    print(f"    {'name':<10} {'min':>13} {'max':>13} {'mean':>13}")
    for label, values in zip(labels[:shown], columns[:shown]):
        mean = sum(values) / len(values)
        print(f"    {label:<10} {min(values):>13.6g} {max(values):>13.6g} {mean:>13.6g}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

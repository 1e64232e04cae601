"""A parameter sweep of generated plot files and a malformed member of one, for the tests of vantros on
Dask and xarray."""

from pathlib import Path

import generate_plot

PARAMETERS = 23


def make_sweep(directory, runs, *, blocks=lambda run: 120 + 7 * run, n_digits=lambda run: (12, 15)[run % 2]):
    """`runs` files run00.plt, run01.plt, ... in `directory`, each with its own seed;
    their paths as str."""
    paths = []
    for run in range(runs):
        path = str(Path(directory) / f"run{run:02d}.plt")
        generate_plot.generate_plot(path, PARAMETERS, blocks(run), n_digits(run), seed=run)
        paths.append(path)
    return paths


def spoil_field(path, line, field, n_digits):
    """Overwrites field `field` (from 1) of line `line` (from 1) of a generated file with
    text that is not a number."""
    lines = Path(path).read_bytes().split(b"\n")
    start = (field - 1) * n_digits
    text = lines[line - 1]
    lines[line - 1] = text[:start] + b"1.2.3E+0".rjust(n_digits) + text[start + n_digits:]
    Path(path).write_bytes(b"\n".join(lines))

#!/usr/bin/env python3
"""Writes plot files laid out the way the VANTROS simulation code writes them.

A plot file is a count line that ends with the number of parameters, one name
line per parameter (the time first), and then one block per output step: a
step line followed by ceil(parameters / 10) data lines of up to ten fixed-width
fields.  Fields are written with the C conversion ``%N.(N-7)E``, that is
``%12.5E`` for 12-byte fields and ``%15.8E`` for 15-byte fields; Python's
``%`` operator gives the same digits as C's printf (both round correctly).

The values look like simulation output: a strictly increasing time, pressures
and temperatures that vary smoothly, saturations clipped to [0, 1] (so exact
zeros and ones appear), signed flows and velocities that swing through zero
with a dead band (exact zeros, some of them negative zero), concentrations that
decay over tens of decades down to about 1e-36, energies around 1e12 to 1e20,
and a light sprinkle of exact zeros and of tiny magnitudes around 1e-30.

The output depends only on the arguments (and on the platform's libm for the
last bit of a sine or an exponential), not on NumPy or any other package: the
module uses the standard library alone, so the test suite can import it on a
bare interpreter.

Usable as a module::

    from generate_plot import generate_plot
    generate_plot("plot.txt", parameters=23, blocks=1000, n_digits=12, seed=1)

and from the command line::

    python tools/generate_plot.py OUT --parameters 23 --blocks 1000 --n-digits 12 [--seed S] [--crlf]
"""

from __future__ import annotations

import argparse
import math
import os
import random
import sys
import time as _time
from typing import Callable, Iterator, List, Sequence

__all__ = [
    "field_format",
    "parameter_names",
    "plot_lines_per_block",
    "iter_plot_chunks",
    "generate_plot",
    "plot_file_size",
]

# Blocks formatted by one `%` operation.  The output depends on it: every
# chunk draws its noise from a stream of its own.
CHUNK_BLOCKS = 2048

KINDS = ("PRES", "TEMP", "SATW", "FLOW", "VELO", "CONC", "ENER")

COUNT_LINE = "  VANTROS PLOT FILE %5d"
NAME_LINE = "  %s"
STEP_LINE = "  STEP %8d"


def field_format(n_digits: int) -> str:
    """The printf conversion that fills exactly `n_digits` bytes (two-digit exponent)."""
    if n_digits < 8:
        raise ValueError(f"n_digits must be at least 8 for the %E layout, got {n_digits}")
    return f"%{n_digits}.{n_digits - 7}E"


def parameter_names(parameters: int) -> List[str]:
    """TIME, then PRES-01, TEMP-01, ..., ENER-01, PRES-02, ... in parameter order."""
    names = ["TIME"]
    for j in range(1, parameters):
        kind = KINDS[(j - 1) % len(KINDS)]
        names.append(f"{kind}-{(j - 1) // len(KINDS) + 1:02d}")
    return names


def plot_lines_per_block(parameters: int) -> int:
    """Lines per block: the step line plus ceil(parameters / 10) data lines."""
    return 1 + (parameters + 9) // 10


# Maps a range of block indices and a source of uniform noise in [0, 1) to
# the parameter's values in those blocks.
ColumnFn = Callable[[range, Callable[[], float]], List[float]]


def _column_generators(parameters: int, blocks: int, seed: int) -> List[ColumnFn]:
    """One function per non-time parameter (see ColumnFn)."""
    shape = random.Random(f"shape:{seed}")  # fixed per-column properties
    span = max(blocks, 1)
    sin, exp, copysign = math.sin, math.exp, math.copysign
    two_pi = 2.0 * math.pi

    def omega() -> float:
        # 0.5 to 12 cycles over the run
        return two_pi * shape.uniform(0.5, 12.0) / span

    gens: List[ColumnFn] = []
    for j in range(1, parameters):
        kind = KINDS[(j - 1) % len(KINDS)]
        w, ph = omega(), shape.uniform(0.0, two_pi)
        if kind == "PRES":
            base = 10.0 ** shape.uniform(5.0, 7.5)
            amp = shape.uniform(0.02, 0.3)
            drift = shape.uniform(-0.3, 0.3) / span
            eps = 10.0 ** shape.uniform(-5.0, -3.0)

            def gen(ks, rnd, base=base, amp=amp, w=w, ph=ph, drift=drift, eps=eps):
                return [base * (1.0 + amp * sin(w * k + ph) + drift * k + eps * (rnd() - 0.5)) for k in ks]

        elif kind == "TEMP":
            base = shape.uniform(280.0, 600.0)
            amp = shape.uniform(1.0, 80.0)
            eps = shape.uniform(0.001, 0.05)

            def gen(ks, rnd, base=base, amp=amp, w=w, ph=ph, eps=eps):
                return [base + amp * sin(w * k + ph) + eps * (rnd() - 0.5) for k in ks]

        elif kind == "SATW":
            mid = shape.uniform(0.1, 0.9)
            amp = shape.uniform(0.2, 0.8)
            eps = 10.0 ** shape.uniform(-5.0, -3.0)

            def gen(ks, rnd, mid=mid, amp=amp, w=w, ph=ph, eps=eps):
                out = [mid + amp * sin(w * k + ph) + eps * (rnd() - 0.5) for k in ks]
                return [0.0 if v < 0.0 else 1.0 if v > 1.0 else v for v in out]

        elif kind in ("FLOW", "VELO"):
            scale = 10.0 ** (shape.uniform(-4.0, 3.0) if kind == "FLOW" else shape.uniform(-7.0, -2.0))
            band = shape.uniform(0.01, 0.1)
            eps = 10.0 ** shape.uniform(-4.0, -2.0)
            # A flow meter's dead band reads +0; a velocity keeps the sign of
            # the quantity it zeroed, as a Fortran product with 0.0 does.
            zero_sign = 0.0 if kind == "FLOW" else 1.0

            def gen(ks, rnd, scale=scale, band=band, w=w, ph=ph, eps=eps, zero_sign=zero_sign):
                out = []
                append = out.append
                for k in ks:
                    s = sin(w * k + ph)
                    if -band < s < band:
                        append(copysign(0.0, s) * zero_sign if zero_sign else 0.0)
                    else:
                        append(scale * (s + eps * (rnd() - 0.5)))
                return out

        elif kind == "CONC":
            start = 10.0 ** shape.uniform(-3.0, 0.0)
            end = 10.0 ** shape.uniform(-36.0, -24.0)
            lam = math.log(start / end) / span
            eps = 10.0 ** shape.uniform(-5.0, -3.0)

            def gen(ks, rnd, start=start, lam=lam, eps=eps):
                return [start * exp(-lam * k) * (1.0 + eps * (rnd() - 0.5)) for k in ks]

        else:  # ENER
            base = 10.0 ** shape.uniform(12.0, 20.0)
            growth = shape.uniform(0.5, 3.0) / span
            amp = shape.uniform(0.001, 0.05)

            def gen(ks, rnd, base=base, growth=growth, amp=amp, w=w, ph=ph):
                return [base * (1.0 + growth * k + amp * sin(w * k + ph)) for k in ks]

        gens.append(gen)
    return gens


def _sprinkle(values: List[float], kind: str, rng: random.Random) -> None:
    """Replaces a few values by exact zeros (a dropped-out gauge) and, for
    flows, velocities and concentrations, by tiny magnitudes near 1e-30."""
    n = len(values)
    for _ in range(int(rng.random() * n * 4e-4 + 0.5)):
        values[rng.randrange(n)] = 0.0
    if kind in ("FLOW", "VELO", "CONC"):
        for _ in range(int(rng.random() * n * 1e-3 + 0.5)):
            sign = 1.0 if kind == "CONC" else rng.choice((-1.0, 1.0))
            values[rng.randrange(n)] = sign * 10.0 ** rng.uniform(-33.0, -27.0)


def _block_format(parameters: int, n_digits: int, newline: str) -> str:
    fmt = field_format(n_digits)
    lines = [STEP_LINE]
    for start in range(0, parameters, 10):
        lines.append(fmt * min(10, parameters - start))
    return newline.join(lines) + newline


def _times(ks: range, blocks: int) -> List[float]:
    # Exponential growth from 1e-3 s over about six decades; at least 1.2e-5
    # relative per step, so consecutive times differ even at six digits.
    rate = max(1.2e-5, math.log(1e6) / max(blocks, 1))
    exp = math.exp
    return [1.0e-3 * exp(rate * (k + 1)) for k in ks]


class _Layout:
    """Everything needed to format any chunk of one file, built once per process."""

    def __init__(self, parameters: int, blocks: int, n_digits: int, seed: int, crlf: bool):
        if parameters < 1:
            raise ValueError("parameters must be at least 1 (the time)")
        if not 0 <= blocks < 10**8:
            raise ValueError("blocks must be in 0 .. 99999999 (the step line holds 8 digits)")
        self.key = (parameters, blocks, n_digits, seed, crlf)
        self.blocks = blocks
        self.seed = seed
        self.newline = "\r\n" if crlf else "\n"
        self.block_fmt = _block_format(parameters, n_digits, self.newline)
        self.full_chunk_fmt = self.block_fmt * CHUNK_BLOCKS
        self.gens = _column_generators(parameters, blocks, seed)
        self.names = parameter_names(parameters)
        self.kinds = [name.split("-")[0] for name in self.names[1:]]

    def header(self) -> bytes:
        lines = [COUNT_LINE % len(self.names)] + [NAME_LINE % name for name in self.names]
        return (self.newline.join(lines) + self.newline).encode("ascii")

    def chunk(self, index: int) -> bytes:
        """The text of blocks index * CHUNK_BLOCKS up to the next chunk or the end."""
        first = index * CHUNK_BLOCKS
        ks = range(first, min(self.blocks, first + CHUNK_BLOCKS))
        # Each chunk draws from its own stream, so chunks can be made in any
        # order, or in parallel, and still give the same bytes.
        rng = random.Random(f"noise:{self.seed}:{index}")
        rnd = rng.random
        columns = [_times(ks, self.blocks)]
        for kind, gen in zip(self.kinds, self.gens):
            col = gen(ks, rnd)
            _sprinkle(col, kind, rng)
            columns.append(col)
        steps = range(first + 1, first + 1 + len(ks))
        flat = [x for row in zip(steps, *columns) for x in row]
        fmt = self.full_chunk_fmt if len(ks) == CHUNK_BLOCKS else self.block_fmt * len(ks)
        return (fmt % tuple(flat)).encode("ascii")


_worker_layout: _Layout | None = None


def _worker_chunk(args) -> bytes:
    global _worker_layout
    key, index = args
    if _worker_layout is None or _worker_layout.key != key:
        _worker_layout = _Layout(*key)
    return _worker_layout.chunk(index)


def _default_jobs(chunks: int) -> int:
    if chunks < 8:
        return 1
    try:
        cpus = len(os.sched_getaffinity(0))
    except AttributeError:  # pragma: no cover - not Linux
        cpus = os.cpu_count() or 1
    return max(1, min(cpus, 16, chunks // 4))


def iter_plot_chunks(
    parameters: int, blocks: int, n_digits: int, seed: int = 0, crlf: bool = False, jobs: int | None = None
) -> Iterator[bytes]:
    """Yields the bytes of the plot file in order: the header, then groups of blocks.

    `jobs` worker processes format the groups (default: one per CPU for large
    files, none for small ones); the bytes do not depend on it."""
    layout = _Layout(parameters, blocks, n_digits, seed, crlf)
    yield layout.header()
    chunks = (blocks + CHUNK_BLOCKS - 1) // CHUNK_BLOCKS
    jobs = _default_jobs(chunks) if jobs is None else max(1, jobs)
    if jobs == 1:
        for index in range(chunks):
            yield layout.chunk(index)
        return
    import multiprocessing

    context = multiprocessing.get_context("fork" if "fork" in multiprocessing.get_all_start_methods() else None)
    with context.Pool(jobs) as pool:
        yield from pool.imap(_worker_chunk, ((layout.key, i) for i in range(chunks)), chunksize=1)


def generate_plot(
    path,
    parameters: int = 23,
    blocks: int = 1000,
    n_digits: int = 12,
    seed: int = 0,
    crlf: bool = False,
    jobs: int | None = None,
) -> int:
    """Writes a plot file to `path` and returns the number of bytes written.

    The file holds `parameters` parameters (the time included) in `blocks`
    blocks, with fields of `n_digits` bytes; `seed` selects the values and
    `crlf` ends the lines with CR LF.  The same arguments give the same bytes."""
    written = 0
    with open(path, "wb") as out:
        for piece in iter_plot_chunks(parameters, blocks, n_digits, seed, crlf, jobs):
            out.write(piece)
            written += len(piece)
    return written


def plot_file_size(parameters: int, blocks: int, n_digits: int, crlf: bool = False) -> int:
    """The size in bytes of the file that generate_plot writes for these arguments."""
    nl = 2 if crlf else 1
    names = parameter_names(parameters)
    header = len(COUNT_LINE % parameters) + nl + sum(len(NAME_LINE % n) + nl for n in names)
    data_lines = (parameters + 9) // 10
    block = len(STEP_LINE % 1) + nl + parameters * n_digits + data_lines * nl
    return header + blocks * block


def _main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Write a VANTROS-style plot file with realistic values.")
    parser.add_argument("out", help="file to write")
    parser.add_argument("--parameters", type=int, default=23, help="parameters per block, the time included (default 23)")
    parser.add_argument("--blocks", type=int, default=1000, help="number of blocks (default 1000)")
    parser.add_argument("--n-digits", type=int, default=12, help="field width in bytes: 12 (%%12.5E) or 15 (%%15.8E); any width >= 8 works")
    parser.add_argument("--seed", type=int, default=0, help="seed of the values (default 0)")
    parser.add_argument("--crlf", action="store_true", help="end lines with CR LF instead of LF")
    parser.add_argument("--jobs", type=int, default=None, help="worker processes for formatting (default: automatic); the output does not depend on it")
    parser.add_argument("--quiet", action="store_true", help="do not report size and speed")
    args = parser.parse_args(argv)
    start = _time.perf_counter()
    size = generate_plot(args.out, args.parameters, args.blocks, args.n_digits, args.seed, args.crlf, args.jobs)
    elapsed = _time.perf_counter() - start
    if not args.quiet:
        values = args.parameters * args.blocks
        print(
            f"wrote {args.out}: {size} bytes, {args.blocks} blocks x {args.parameters} parameters "
            f"in {elapsed:.2f} s ({size / 1e6 / max(elapsed, 1e-9):.1f} MB/s, "
            f"{elapsed * 1e9 / max(values, 1):.0f} ns per value)",
            file=sys.stderr,
        )
    return 0


if __name__ == "__main__":
    sys.exit(_main())

"""The plot file readers that the benchmark times against tarvel.

Every reader takes ``(path, n_digits)`` and returns ``(times, columns)``: a
list of floats and a list of lists of floats, each value a binary32 widened
to a Python float, exactly the shape that ``tarvel.zorn_read_vantros``
returns.  The baselines are written for well-formed files (the benchmark only
feeds them generated files) and raise ``ValueError`` where the layout does not
fit; they are not validating readers.

- ``floor_reader(arrays)``: what no reader returning this result can avoid:
  reading the file's bytes once through one reused 8192-byte buffer, and
  building the lists of Python floats, here from binary32 arrays prepared
  beforehand.
- ``python_read``: a careful hand-written reader: readline loop, byte slices,
  ``float()``, and rounding to binary32 through ``array('f')``.
- ``numpy_read``: fixed-width byte fields decoded with vectorised NumPy
  arithmetic, exact to the binary32 by construction, then ``tolist()``.
- ``pandas_read``: ``pandas.read_fwf`` over the data lines, reshaped.
- ``reference_read``: the tests' exact reference reader (tests/reference/reference_reader.py),
  slow, used only to check the others on small files.
"""

from __future__ import annotations

import struct
from array import array
from typing import Callable, List, Sequence, Tuple

from plot_fields import data_line_fields, reference_reader

Result = Tuple[List[float], List[List[float]]]
Reader = Callable[[str, int], Result]


# ---------------------------------------------------------------------------
# Results


def same_result(a: Result, b: Result) -> Tuple[bool, str]:
    """Bit-for-bit comparison of two results; returns (equal, description of the first difference)."""
    (ta, ca), (tb, cb) = a, b
    if len(ca) != len(cb):
        return False, f"{len(ca)} columns against {len(cb)}"
    for j, (x, y) in enumerate([(ta, tb)] + list(zip(ca, cb))):
        if len(x) != len(y):
            return False, f"sequence {j}: {len(x)} values against {len(y)}"
        bx, by = array("d", x).tobytes(), array("d", y).tobytes()
        if bx != by:
            k = next(i for i in range(len(x)) if struct.pack("<d", x[i]) != struct.pack("<d", y[i]))
            what = "times" if j == 0 else f"column {j - 1}"
            return False, f"{what}, block {k}: {x[k]!r} against {y[k]!r}"
    return True, ""


def result_to_arrays(result: Result) -> List[array]:
    """The result as binary32 arrays, times first (exact: every value is a binary32)."""
    times, columns = result
    return [array("f", times)] + [array("f", c) for c in columns]


def arrays_to_result(arrays: Sequence[array]) -> Result:
    lists = [a.tolist() for a in arrays]
    return lists[0], lists[1:]


# ---------------------------------------------------------------------------
# The readers


def reference_read(path: str, n_digits: int) -> Result:
    """The tests' exact reference reader; raises ValueError with the failure message."""
    with open(path, "rb") as f:
        outcome = reference_reader.read_plot(f.read(), n_digits)
    if not outcome.ok:
        raise ValueError(outcome.message)
    to_float = reference_reader.bits_to_float
    return [to_float(b) for b in outcome.times], [[to_float(b) for b in c] for c in outcome.columns]


def floor_reader(arrays: Sequence[array]) -> Reader:
    """The floor for a file whose result, as binary32 arrays, is `arrays`."""

    def floor_read(path: str, n_digits: int) -> Result:
        buf = bytearray(8192)
        with open(path, "rb", buffering=0) as f:
            readinto = f.readinto
            while readinto(buf):
                pass
        lists = [a.tolist() for a in arrays]
        return lists[0], lists[1:]

    return floor_read


def python_read(path: str, n_digits: int) -> Result:
    """A careful pure-Python reader: one readline per line, the fields cut
    out by struct (fixed-width byte slices in one call), float() on each.

    float() gives the double nearest to each field; array('f') then rounds
    that to binary32.  Rounding twice can differ from rounding the decimal
    once when the double falls exactly on a binary32 tie (about one field in
    10**8 for random 9-digit fields, none in the generated files), and
    float() accepts a few spellings that the plot file format does not
    (1_0, surrounding Unicode blanks); the benchmark checks the result bit
    for bit against tarvel on every file that it times."""
    with open(path, "rb") as f:
        readline = f.readline
        tokens = readline().split()
        if not tokens:
            raise ValueError("empty count line")
        count = int(tokens[-1])
        if count < 1:
            raise ValueError("the file declares no parameters")
        for _ in range(count):
            if not readline():
                raise ValueError("end of file in the name lines")
        lines = [(struct.Struct(f"{n_digits}s" * fields).unpack_from, fields * n_digits) for fields in data_line_fields(count)]
        values: List[float] = []
        extend = values.extend
        while readline():  # the block-leading line
            for unpack, need in lines:
                line = readline()
                # A data line holds its fields before its line end; the last
                # line of the file may lack the line feed.
                if len(line) <= need and not (len(line) == need and not line.endswith(b"\n")):
                    raise ValueError("data line too short or missing")
                extend(map(float, unpack(line)))
    rounded = array("f", values)
    times = rounded[0::count].tolist()
    columns = [rounded[j::count].tolist() for j in range(1, count)]
    return times, columns


def numpy_read(path: str, n_digits: int) -> Result:
    """The NumPy reader (numpy_baseline.py), imported on first use."""
    from numpy_baseline import numpy_read as read

    return read(path, n_digits)


def pandas_read(path: str, n_digits: int) -> Result:
    """pandas.read_fwf over the data lines, reshaped to (times, columns)."""
    import numpy as np
    import pandas as pd

    with open(path, "rb") as f:
        count = int(f.readline().split()[-1])
    per_block = 1 + len(data_line_fields(count))
    first_block = count + 1

    def skip(row: int) -> bool:
        return row < first_block or (row - first_block) % per_block == 0

    try:
        frame = pd.read_fwf(
            path,
            widths=[n_digits] * 10,
            header=None,
            skiprows=skip,
            dtype=np.float64,
            skip_blank_lines=False,
        )
    except pd.errors.EmptyDataError:  # no blocks
        return [], [[] for _ in range(count - 1)]
    table = frame.to_numpy(np.float64)
    blocks = table.shape[0] // (per_block - 1)
    table = table.reshape(blocks, (per_block - 1) * 10)[:, :count]
    by_column = np.ascontiguousarray(table.astype(np.float32).T)
    return by_column[0].tolist(), [by_column[j].tolist() for j in range(1, count)]


BASELINES = {
    "python": python_read,
    "numpy": numpy_read,
    "pandas": pandas_read,
}

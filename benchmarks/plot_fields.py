"""What the benchmark's plot file readers (baselines.py, numpy_baseline.py) share: the layout
of a block's data lines, the lines of a file, and the exact decimal -> binary32 conversion of
one field, from the tests' exact reference reader (tests/reference/reference_reader.py)."""

from __future__ import annotations

import sys
from pathlib import Path
from typing import List

_TESTS = str(Path(__file__).resolve().parent.parent / "tests" / "reference")
if _TESTS not in sys.path:
    sys.path.append(_TESTS)  # after the benchmark's own folders
import reference_reader  # noqa: E402


def exact_f32(text: str) -> float:
    """Converts a trimmed field to the nearest binary32 (as a float), exactly.

    Raises ValueError for text outside the field grammar."""
    bits = reference_reader.field_bits(text)
    if isinstance(bits, str):
        raise ValueError(f"not a number ({bits}): {text!r}")
    return reference_reader.bits_to_float(bits)


def exact_f32_field(field: bytes) -> float:
    """Trims and converts one field's bytes (UTF-8) exactly."""
    return exact_f32(reference_reader.trim(field.decode("utf-8")))


def split_lines(data: bytes) -> List[bytes]:
    """Lines without their terminators (LF, or CR LF); a final LF adds no line,
    and a last line without LF keeps a CR at its end."""
    lines = data.split(b"\n")
    ends_with_lf = lines[-1] == b""
    if ends_with_lf:
        lines.pop()
    out = [line[:-1] if line.endswith(b"\r") else line for line in lines]
    if not ends_with_lf:
        out[-1] = lines[-1]
    return out


def data_line_fields(parameters: int) -> List[int]:
    """Fields on each data line of a block: 10, 10, ..., the rest."""
    return [min(10, parameters - start) for start in range(0, parameters, 10)]

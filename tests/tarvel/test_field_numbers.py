"""Field numbers: the grammar of one field and its exact rounding to binary32."""

import pytest

import reference_reader as ref
import tarvel
from support.bits import f32_bits
from support.files import write_plot
from support.outcomes import read_message


def field_file(tmp_path, field):
    """A one-parameter file with one block whose only field is `field`; returns (path, width)."""
    raw = field.encode("utf-8")
    return write_plot(tmp_path, b"1\nTIME\nstep\n" + raw + b"\n"), len(raw)


def read_field(tmp_path, field):
    path, width = field_file(tmp_path, field)
    times, columns = tarvel.zorn_read_vantros(path, width)
    assert columns == [] and len(times) == 1
    return f32_bits(times[0])


def field_error(tmp_path, field):
    path, width = field_file(tmp_path, field)
    return read_message(path, width)


@pytest.mark.parametrize("case", ref.field_cases("example", "long", "capped"), ids=lambda case: case.id)
def test_field_cases(tmp_path, case):
    # Every form of the grammar and every refusal, digit strings of any
    # length rounded exactly, exponents whose later digits are skipped.
    if isinstance(case.bits, str):
        assert field_error(tmp_path, case.text) == "Could not parse line: " + case.bits
    else:
        assert read_field(tmp_path, case.text) == case.bits


@pytest.mark.parametrize("padding", [
    "\t", "\x0b", "\x0c", "\r", " ", "\x85", "\xa0", "\u1680",
    *[chr(c) for c in range(0x2000, 0x200B)], "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
])
def test_every_white_space_code_point_pads(tmp_path, padding):
    # (A line feed ends the line, so it never stands inside a field; the
    # closing blank keeps a carriage return from ending up before the line feed.)
    assert read_field(tmp_path, padding * 2 + "-2.5" + padding + " ") == 0xC0200000


def test_empty_field_of_width_zero_and_a_field_past_the_line(tmp_path):
    path = write_plot(tmp_path, b"2\nT\nA\ns\n 1\n")
    assert read_message(path, 2) == "end byte index 4 is out of bounds for string of length 2"
    path = write_plot(tmp_path, b"1\nT\ns\n\n")
    assert read_message(path, 0) == "Could not parse line: Empty"


@pytest.mark.parametrize("fmt", ["%12.5E", "%15.8E", "%12.5e", "%15.8e"])
def test_vantros_layouts_match_the_exact_rounding(tmp_path, fmt):
    import random

    rng = random.Random(fmt)
    values = [rng.uniform(-10, 10) * 10.0 ** rng.randint(-45, 38) for _ in range(3000)]
    values += [0.0, -0.0, 1.0, -1.0, 16777217.0, 3.4028235e38, 1.1754942e-38, 1e-45]
    width = len(fmt % 1.0)
    count = len(values)
    lines = [f"{count}"] + ["N"] * count + ["step"]
    for start in range(0, count, 10):
        lines.append("".join(fmt % v for v in values[start:start + 10]))
    path = write_plot(tmp_path, "\n".join(lines) + "\n")
    times, columns = tarvel.zorn_read_vantros(path, width)
    got = [f32_bits(times[0])] + [f32_bits(c[0]) for c in columns]
    assert got == [ref.field_bits((fmt % v).strip()) for v in values]


# The rounding traps and near-midpoint texts ("d.dddE+dd", see field_cases.txt)
# written as each of the reader's paths takes them. The per-width parser
# (FieldParser, widths 8 to 15) takes one blank or sign, the digit, the point,
# W - 7 digits and a two-digit exponent; parse_fast takes the fields it
# refuses that are still blanks, sign, d.ddd and an exponent of two or three
# digits (with its own product of the digits and a power of ten); every other
# field goes through the general path.
NEAR_MIDPOINT = ref.field_cases("trap", "near")

LAYOUTS = {
    "per-width parser": lambda t: [" " + t, "-" + t, "+" + t],
    "two blanks in front": lambda t: ["  " + t, " -" + t],
    "no blank in front": lambda t: [t, "-" + t.replace("E", "e")],
    "three-digit exponent": lambda t: [" " + t[:-2] + "0" + t[-2:], "-" + t[:-2] + "0" + t[-2:]],
    "blank after": lambda t: [" " + t + " ", "-" + t + "\u00a0"],
    "leading zero": lambda t: [" 0" + t, "-00" + t],
}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_fields_next_to_a_rounding_midpoint(tmp_path, layout):
    fields = {}  # by width: (field, expected bits)
    for case in NEAR_MIDPOINT:
        for field in LAYOUTS[layout](case.text):
            negative = ref.trim(field).startswith("-")
            fields.setdefault(len(field.encode()), []).append((field, case.bits | (ref.SIGN if negative else 0)))
    assert len(fields) >= 3
    for width, cases in fields.items():
        count = len(cases)
        lines = [str(count)] + ["N"] * count + ["step"]
        lines += ["".join(field for field, _ in cases[i:i + 10]) for i in range(0, count, 10)]
        path = write_plot(tmp_path, "\n".join(lines) + "\n", f"plot_{width}.txt")
        times, columns = tarvel.zorn_read_vantros(path, width)
        got = [f32_bits(times[0])] + [f32_bits(c[0]) for c in columns]
        expected = [bits for _, bits in cases]
        assert got == expected, [(f, hex(g), hex(e)) for (f, e), g in zip(cases, got) if g != e][:5]
        assert [ref.field_bits(ref.trim(f)) for f, _ in cases] == expected

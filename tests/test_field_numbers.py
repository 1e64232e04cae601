"""Field numbers: the grammar of one field and its exact rounding to binary32."""

import pytest

import tarvel
from conftest import f32_bits, read_message, write_plot
from exact_binary32 import decimal_to_f32_bits

INF, NEG_INF, NAN, NEG_NAN = 0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00000
FLT_MAX, SMALLEST = 0x7F7FFFFF, 0x00000001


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


@pytest.mark.parametrize("text, bits", [
    ("1.5", 0x3FC00000), ("+1.5", 0x3FC00000), ("1.5E+00", 0x3FC00000), ("0.15e1", 0x3FC00000),
    (".5", 0x3F000000), ("+.5", 0x3F000000), ("5.", 0x40A00000),
    ("1E5", 0x47C35000), ("1e+05", 0x47C35000), ("1e0005", 0x47C35000),
    ("16777217", 0x4B800000), ("16777219", 0x4B800002),
    ("3.4028235e38", FLT_MAX), ("3.4028236e38", INF), ("1e39", INF),
    ("7e-46", 0), ("7.1e-46", SMALLEST), ("1.4e-45", SMALLEST),
    ("INF", INF), ("Infinity", INF), ("+inf", INF), ("iNfInItY", INF), ("-infinity", NEG_INF),
    ("NaN", NAN), ("nan", NAN), ("-nan", NEG_NAN), ("+NAN", NAN),
    ("0", 0), ("-0", 0x80000000), ("-0.0e-5", 0x80000000), ("0e99999", 0), ("-0e-99999", 0x80000000),
    ("0.1", 0x3DCCCCCD), ("-2.5", 0xC0200000), ("1.17549435e-38", 0x00800000),
    ("1e99999999999999999999", INF), ("-1e99999999999999999999", NEG_INF),
    ("1e-99999999999999999999", 0), ("-1e-99999999999999999999", 0x80000000),
    # The exact midpoint between 2^24 and 2^24 + 2 ties to even; anything above it rounds up.
    ("16777217.00000000000000000000000000000000000000", 0x4B800000),
    ("16777217.00000000000000000000000000000000000001", 0x4B800001 + 0),
    # Half the smallest subnormal is a tie to zero; just above it rounds up.
    ("7.00649232162408535461864791644958065640130970938257885878534141944895541342930300743319094181060791015625e-46", 0),
    ("7.00649232162408535461864791644958065640130970938257885878534141944895541342930300743319094181060791015626e-46", SMALLEST),
    # The largest finite value plus half an ulp overflows; a hair below it does not.
    ("340282356779733661637539395458142568448", INF),
    ("340282356779733661637539395458142568447.999999999999", FLT_MAX),
])
def test_values(tmp_path, text, bits):
    assert read_field(tmp_path, text) == bits


def test_long_digit_strings_round_exactly(tmp_path):
    cases = [
        "0." + "0" * 99999 + "1e1000005",  # exponent digits past 65536 are skipped: the value is 1
        "9" * 800,
        "1" + "0" * 38 + "e-800",
        "0." + "3" * 400 + "e-37",
        "1.00000005960464477539062500000000000000000000001",  # just above 1 + half an ulp
        "1.000000059604644775390625",  # exactly 1 + half an ulp: ties to even
        "0.000000000000000000000000000000000000000000001401298464324817070923729583289916131280261941876515771757068283889791082685860601486638188362121582031250",
    ]
    for text in cases:
        assert read_field(tmp_path, text) == decimal_to_f32_bits(text), text[:40]
    assert read_field(tmp_path, cases[0]) == 0x3F800000


@pytest.mark.parametrize("padding", [
    "\t", "\x0b", "\x0c", "\r", " ", "\x85", "\xa0", "\u1680",
    *[chr(c) for c in range(0x2000, 0x200B)], "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
])
def test_every_white_space_code_point_pads(tmp_path, padding):
    # (A line feed ends the line, so it never stands inside a field; the
    # closing blank keeps a carriage return from ending up before the line feed.)
    assert read_field(tmp_path, padding * 2 + "-2.5" + padding + " ") == 0xC0200000


@pytest.mark.parametrize("text", ["\u200b1.5", "1.5\ufeff", "\u180e1.5"])
def test_other_invisible_characters_are_not_whitespace(tmp_path, text):
    assert field_error(tmp_path, text) == "Could not parse line: Invalid"


@pytest.mark.parametrize("text", [
    ".", "+", "-", "e5", ".e5", "1e", "1e+", "1e+-5", "1..5", "--1", "+-1", "1.234567-100", "1.0D+00", "1d5",
    "0x10", "1_000", "1,5", "1f", "1. 5", "infinite", "nan1", "in", "infinityy", "nanq", "+ 1", "1e5.0",
    "\u0661", "\uff11", "1\u0662", "Ⅷ", "٫5",
])
def test_invalid_fields(tmp_path, text):
    assert field_error(tmp_path, text) == "Could not parse line: Invalid"


@pytest.mark.parametrize("text", ["", "   ", "\u3000\u00a0", "\r\t"])
def test_empty_fields(tmp_path, text):
    if text == "":
        path = write_plot(tmp_path, b"2\nT\nA\ns\n 1\n")
        assert read_message(path, 2) == "end byte index 4 is out of bounds for string of length 2"
        path = write_plot(tmp_path, b"1\nT\ns\n\n")
        assert read_message(path, 0) == "Could not parse line: Empty"
    else:
        assert field_error(tmp_path, text) == "Could not parse line: Empty"


@pytest.mark.parametrize("fmt", ["%12.5E", "%15.8E", "%12.5e", "%15.8E"])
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
    assert got == [decimal_to_f32_bits((fmt % v).strip()) for v in values]

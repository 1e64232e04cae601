"""The module against the exact reference reader of reference_reader.py, on
random and adversarial plot files: values compared bit for bit (NaN sign and
payload and negative zero included), failures by message, and the count
notice by its text.

Set TARVEL_DIFFERENTIAL_SCALE to a number above 1 for a longer, randomised
run; by default the examples are fixed so that the suite is repeatable.
"""

import os
import random

import pytest
from hypothesis import given
from hypothesis import strategies as st

import reference_reader as ref
import tarvel
from support.bits import f32_bits
from support.cases import MALFORMED
from support.descriptors import redirected
from support.outcomes import call_outcome, same, tarvel_outcome, vantros_outcome
from support.strategies import NOT_WHITE_SPACE, PADDING, examples, paddings, plot_files


class Runner:
    """Reads files with the module, keeping what the read writes to fd 1
    (the count notice) and sending its failure reports on fd 2 to /dev/null."""

    def __init__(self, directory):
        self.path = str(directory / "plot.txt")
        self.out = os.open(str(directory / "stdout"), os.O_RDWR | os.O_CREAT | os.O_TRUNC)
        self.null = os.open(os.devnull, os.O_WRONLY)

    def read(self, data, n_digits):
        """Returns (result as bits or None, failure message or None, notice)."""
        with open(self.path, "wb") as plot:
            plot.write(data)
        with redirected(self.out, self.null):
            kind, values = call_outcome(tarvel.zorn_read_vantros, self.path, n_digits)
        if kind == "ok":
            times, columns = values
            result, message = ([f32_bits(v) for v in times], [[f32_bits(v) for v in c] for c in columns]), None
        else:
            assert kind == "ReaderAbort", (kind, values)
            result, message = None, values
        size = os.lseek(self.out, 0, os.SEEK_END)
        notice = os.pread(self.out, size, 0).decode("utf-8", "surrogateescape")
        os.ftruncate(self.out, 0)
        os.lseek(self.out, 0, os.SEEK_SET)
        return result, message, notice

    def check(self, data, n_digits):
        """Reads `data` both ways and asserts that they agree; returns the reference's outcome."""
        expected = ref.read_plot(data, n_digits)
        result, message, notice = self.read(data, n_digits)
        if expected.ok:
            assert message is None, (message, data[:300])
            assert result == (expected.times, expected.columns), data[:300]
        else:
            assert message is not None, (expected.message, data[:300])
            assert expected.message_matches(message), (message, expected.message, data[:300])
        assert notice == expected.notice
        return expected

    def close(self):
        os.close(self.out)
        os.close(self.null)


@pytest.fixture(scope="module")
def runner(tmp_path_factory):
    made = Runner(tmp_path_factory.mktemp("differential"))
    yield made
    made.close()


# ----------------------------------------------------------------------------
# Field texts.

DIGITS = "0123456789"
BOUNDARY_BITS = [0, 1, 2, 0x7FFFFE, 0x7FFFFF, 0x800000, 0x800001, 0x3F7FFFFF, 0x3F800000,
                 0x4B7FFFFF, 0x4B800000, 0x7F7FFFFE, 0x7F7FFFFF]


def render(digits, scale, form, letter="e"):
    """Writes digits * 10**-scale (digits a str) in one of several decimal forms."""
    if form == "plain":
        if scale <= 0:
            return digits + "0" * -scale
        digits = digits.rjust(scale + 1, "0")
        return digits[:-scale] + "." + digits[-scale:]
    if form == "scientific":
        return f"{digits[0]}.{digits[1:]}{letter}{len(digits) - 1 - scale:+d}"
    if form == "integer":
        return f"{digits}{letter}{-scale}"
    return f".{digits}{letter}{len(digits) - scale}"  # leading point


# Bit patterns of non-negative finite binary32 values: any, subnormal, near
# the largest, and at the boundaries of the ranges.
any_bits = st.one_of(st.integers(0, 0x7F7FFFFF), st.integers(0, 0x7FFFFF), st.integers(0x7F000000, 0x7F7FFFFF),
                     st.sampled_from(BOUNDARY_BITS))
zero_runs = st.sampled_from([0, 0, 0, 1, 7, 300])
forms = st.sampled_from(["plain", "scientific", "integer", "point"])
signs = st.sampled_from(["", "+", "-"])
letters = st.sampled_from("eE")


@st.composite
def near_ties(draw):
    """Decimal texts at or next to a binary32 value or the midpoint between two
    neighbours (a tie), from 1 to 800 significant digits: ties, one unit in
    the last of many digits off a tie, truncations, the overflow and underflow
    boundaries and subnormals."""
    bits = draw(any_bits)
    low = ref.f32_value(bits)
    x = (low + ref.f32_value(bits + 1)) / 2 if draw(st.booleans()) else low
    digits, scale = ref.exact_decimal(x)
    length = len(str(digits))
    how = draw(st.sampled_from(["exact", "nudge", "truncate", "round-up"]))
    if how == "nudge":
        zeros = draw(st.integers(0, max(0, 800 - length)))
        digits = digits * 10**zeros + draw(st.sampled_from([-1, 1]))
        scale += zeros
    elif how != "exact" and length > 1:
        dropped = length - draw(st.integers(1, length - 1))
        digits = digits // 10**dropped + (how == "round-up")
        scale -= dropped
    # Leading and trailing zeros change the text, not the value.
    trailing = draw(zero_runs)
    text = "0" * draw(zero_runs) + str(max(digits, 0)) + "0" * trailing
    return draw(signs) + render(text, scale + trailing, draw(forms), draw(letters))


digit_runs = st.one_of(st.text(DIGITS, max_size=8), st.text(DIGITS, min_size=30, max_size=800))


@st.composite
def decimals(draw):
    """Decimal texts of any shape: long digit runs, leading and trailing zeros,
    exponents of any length (more than five digits included)."""
    text = draw(digit_runs)
    if draw(st.booleans()):
        text += "." + draw(digit_runs)
    if draw(st.booleans()):
        exponent = draw(st.one_of(st.integers(0, 60).map(str), st.text(DIGITS, min_size=1, max_size=25)))
        text += draw(letters) + draw(signs) + exponent
    return draw(signs) + text


@st.composite
def words(draw):
    word = draw(st.sampled_from(["inf", "infinity", "nan"]))
    cases = draw(st.lists(st.booleans(), min_size=len(word), max_size=len(word)))
    word = "".join(c.upper() if up else c for c, up in zip(word, cases))
    return draw(signs) + word


# Mostly invalid: the reference decides.
junk = st.text("0123456789.eE+-dDxX_,infatyINFATY \u0661\uff11\u00e9\u3000" + NOT_WHITE_SPACE, max_size=12)

numbers = st.one_of(near_ties(), decimals(), words(), junk)


@st.composite
def padded_fields(draw, number=numbers):
    return draw(paddings) + draw(number) + draw(paddings)


def one_block_file(fields, justify="right", tail=b""):
    """A file with one block holding `fields`, each made `width` bytes wide
    with blanks, and `tail` after them on each data line; returns (bytes, width)."""
    raw = [f.encode("utf-8") for f in fields]
    width = max(map(len, raw))
    padded = [r.rjust(width) if justify == "right" else r.ljust(width) for r in raw]
    lines = [str(len(fields)).encode()] + [b"N"] * len(fields) + [b"step"]
    lines += [b"".join(padded[i:i + 10]) + tail for i in range(0, len(padded), 10)]
    return b"\n".join(lines) + b"\n", width


@examples(300)
@given(fields=st.lists(padded_fields(), min_size=1, max_size=6), justify=st.sampled_from(["left", "right"]))
def test_field_numbers(runner, fields, justify):
    runner.check(*one_block_file(fields, justify))


@examples(250)
@given(fields=st.lists(padded_fields(near_ties()), min_size=1, max_size=20))
def test_ties_and_boundaries(runner, fields):
    outcome = runner.check(*one_block_file(fields, tail=b" "))
    assert outcome.ok  # all of these are numbers


# ----------------------------------------------------------------------------
# Whole files (support.strategies.plot_files: well-formed, cut short, damaged).

@examples(400)
@given(plot_files())
def test_plot_files(runner, file):
    runner.check(*file)


# ----------------------------------------------------------------------------
# Seeded bulk runs and explicit cases.

@pytest.mark.parametrize("seed", range(3))
def test_many_values_in_one_file(runner, seed):
    # Thousands of values of one file at once: random bit patterns written as
    # their exact value, as a tie with a neighbour and next to one, in the two
    # VANTROS layouts and at full length, every white space code point as padding.
    rng = random.Random(seed)
    fields = []
    for i in range(1500):
        bits = rng.choice([rng.randrange(0x7F800000), rng.randrange(0x800000), rng.choice(BOUNDARY_BITS)])
        value = float(ref.f32_value(bits))
        tie_digits, tie_scale = ref.exact_decimal((ref.f32_value(bits) + ref.f32_value(bits + 1)) / 2)
        nudged = str(tie_digits * 10**rng.randrange(0, 40) + rng.choice([-1, 1]))
        sign = rng.choice(["", "-"])
        texts = [f"{value:12.5E}", f"{value:15.8E}", repr(value),
                 render(str(tie_digits), tie_scale, rng.choice(["plain", "scientific", "integer", "point"])),
                 render(nudged, tie_scale + len(nudged) - len(str(tie_digits)), "scientific")]
        pad = PADDING[i % len(PADDING)]
        fields += [pad + sign + text.strip() + PADDING[(i + 7) % len(PADDING)] + " " for text in texts]
    data, width = one_block_file(fields)
    outcome = runner.check(data, width)
    assert outcome.ok and len(outcome.columns) == len(fields) - 1


PIECES = [b"\r\n", b"\r", "\u00e9".encode(), "\u3000".encode(), "\U0001d11e".encode(), b"\xe2\x82", b"\n"]


@pytest.mark.parametrize("piece", PIECES)
def test_pieces_across_buffer_refills(runner, piece):
    # Line ends, characters and broken sequences that straddle the boundary
    # between two fills of the 8192-byte read buffer, at and around a field's end.
    header = b"2\nA\nB\ns\n"
    for width in range(8192 - len(header) - 2, 8192 - len(header) + 3):
        line = b" " * (width - 3) + b"1.5" + b" " * (width - 3) + b"2.5"
        for at in range(8188, 8197):
            data = bytearray(header + line + b"\n")
            data[at:at + len(piece)] = piece
            runner.check(bytes(data), width)


@pytest.mark.parametrize("boundary", [1 << 17, 1 << 18, 1 << 19])
@pytest.mark.parametrize("piece", PIECES)
def test_pieces_across_large_buffer_refills(runner, boundary, piece):
    # vantros reads a large file through a buffer of 128 KiB or more: the same
    # pieces, at 128, 256 and 512 KiB (after a line longer than the buffer), in
    # a line of two blocks' fields that begins just before, give tarvel's
    # outcome, which is the reference's.
    header = b"2\nA\nB\n"
    line = b"  1.5  2.5\ns\n  3.5  4.5\n"
    for start in (boundary - 9, boundary - 5, boundary - 1):
        for at in range(boundary - 4, boundary + 5):
            data = bytearray(header + b"s" * (start - len(header) - 1) + b"\n" + line)
            data[at:at + len(piece)] = piece
            runner.check(bytes(data), 5)
            assert same(tarvel_outcome(runner.path, 5), vantros_outcome(runner.path, 5)), (start, at)


# Byte sequences that are not UTF-8 (surrogates, overlong forms, beyond
# U+10FFFF, stray and missing continuation bytes), and their valid neighbours.
BYTE_SEQUENCES = [
    b"\xed\xa0\x80", b"\xed\xbf\xbf", b"\xed\x9f\xbf", b"\xee\x80\x80",
    b"\xc0\x80", b"\xc1\xbf", b"\xc2\x80", b"\xe0\x80\x80", b"\xe0\x9f\xbf", b"\xe0\xa0\x80",
    b"\xf0\x80\x80\x80", b"\xf0\x8f\xbf\xbf", b"\xf0\x90\x80\x80", b"\xf4\x8f\xbf\xbf", b"\xf4\x90\x80\x80",
    b"\xf5\x80\x80\x80", b"\xf8\x88\x80\x80\x80", b"\xff", b"\xfe", b"\x80", b"\xbf", b"\xc3", b"\xe2\x82",
    b"\xf0\x9d\x84", b"\xc3\xa9\xa9", b"\x00", b"\x7f",
]


@pytest.mark.parametrize("sequence", BYTE_SEQUENCES, ids=lambda b: b.hex())
def test_utf8_in_every_line(runner, sequence):
    # Every line is validated as it is read, whatever it holds and whether its
    # bytes are used or not; a sequence cut by the end of the file counts too.
    lines = [b"TITLE 2", b"TIME", b"A", b"step", b"  1.5  2.5 comment"]
    for index in range(len(lines)):
        for at in (0, 3, len(lines[index])):
            changed = list(lines)
            changed[index] = lines[index][:at] + sequence + lines[index][at:]
            runner.check(b"\n".join(changed) + b"\n", 5)
            runner.check(b"\n".join(changed), 5)


@pytest.mark.parametrize("data, n_digits", [
    (b"1\nT\ns\n 1.5\r\r\n", 5), (b"1\nT\ns\n 1.5\r", 5), (b"1\nT\ns\n 1.5\r\n", 5), (b"1\nT\ns\n 1.5\n\r", 5),
    (b"1\r\nT\r\ns\r\n1.5\r\n\r\n", 3), (b"1\nT\ns\n\r\n1.5\n", 3), (b"1\rT\ns\n1.5\n", 3),
    (b"1\nT\n\n1.5\n\n2.5", 3), (b"1\nT\n\n1.5\n\n2.5\r", 3), (b"1\nT\n\n1.5\n\n2.5\r", 4),
    (b"2\n\n\n\n1.5 2.5", 4), (b"1\n\x85T\n\n\xc2\x851.5", 5), (b"1\n\n\n\n", 0), (b"1\n\n\n", 0),
])
def test_line_ends(runner, data, n_digits):
    # Only the carriage return right before a line feed belongs to the line's end.
    runner.check(data, n_digits)


HUGE = 70000  # past 65536, where exponent digits stop counting
PINNED = {
    # Exponent digits are added while the exponent is below 65536: 700000
    # reads as 70000 and -7000000 as -70000, so these are 0.1 and 1, not
    # 10**629999 and 10**-6930000.  An exponent that reaches 70000 with its
    # last digit keeps it.
    "0." + "0" * HUGE + "1e700000": 0x3DCCCCCD,
    "1" + "0" * HUGE + "e-7000000": 0x3F800000,
    "-0." + "0" * HUGE + "1e70000": 0xBDCCCCCD,
}
EXPLICIT = [
    *PINNED,
    "0." + "0" * 65535 + "1e65535", "0." + "0" * 65535 + "1e65536",
    "1e65535", "1e-65535", "1e65536", "1e-0000000000000000000000000065536", "0e999999999", "-0e-999999999",
    "9" * 800, "0." + "9" * 800, "0." + "0" * 800 + "1", "1" + "0" * 38 + "." + "0" * 800 + "1",
    "340282356779733661637539395458142568447." + "9" * 760,
    "340282356779733661637539395458142568448" + "0" * 761,
    "1.401298464324817070923729583289916131280e-45", "7.006492321624085354618647916449580656401e-46",
    "1.1754942106924410754870294448492873488270e-38", "1.1754943508222875079687365372222456778186e-38",
    "-nan", "+NaN", "-INFINITY", "iNf",
]


@pytest.mark.parametrize("text", EXPLICIT, ids=lambda t: t if len(t) < 45 else f"{t[:20]}..{len(t)}")
def test_explicit_fields(runner, text):
    outcome = runner.check(*one_block_file(["\u3000" + text + "\u00a0"], tail=b" "))
    assert outcome.ok
    assert outcome.times[0] == PINNED.get(text, outcome.times[0])


def test_reference_agrees_with_the_hand_written_tables():
    # The reference must reproduce the expectations written out by hand in the
    # reader tests and the table of field cases; otherwise a differential run
    # proves nothing.
    for case in MALFORMED:
        content, n_digits, message = case.values
        assert ref.read_plot(content, n_digits).message == message, case.id
    for case in ref.field_cases():
        assert ref.field_bits(ref.trim(case.text)) == case.bits, case.id

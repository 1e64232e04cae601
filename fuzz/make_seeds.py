#!/usr/bin/env python3
"""(Re)creates the seed corpora of the fuzz targets in fuzz/corpus/.

    python3 fuzz/make_seeds.py

plot_file/     one byte choosing n_digits (see fuzz_plot_file.cpp), then a
               plot file: the heads of the shipped examples (and a slice of
               one that crosses the reader's 8192-byte buffer), every
               malformed-file case of tests/support/cases.py, and a few more
               layouts (CRLF, no blocks, huge and zero widths, long lines).
incremental_read/  three bytes choosing the width, the cuts and the feed
               interrupted (see fuzz_incremental_read.cpp), then a plot file:
               a few of the plot_file seeds, each cut in several ways.
field_number/  one field each: every case of the field table
               tests/reference/field_cases.txt up to 4096 bytes (grammar
               forms and refusals, the layouts VANTROS writes, long digit
               strings, huge exponents, rounding traps), fields of the
               examples, White_Space padding, binary32 ties and boundaries.

The malformed-file cases are imported from tests/support/cases.py (with
pytest installed), and the field table is read through
tests/reference/reference_reader.py, so the corpus follows the tests.
Existing seeds are replaced; the output depends only on the repository's
files.
"""

import hashlib
import shutil
import sys
from fractions import Fraction
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in tests/ or tools/

ROOT = Path(__file__).resolve().parent.parent
CORPUS = ROOT / "fuzz" / "corpus"
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "tests" / "reference")]
import reference_reader as ref  # noqa: E402
from support.cases import MALFORMED  # noqa: E402

# The longest field seed: fuzz.sh runs fuzz_field_number with -max_len=4096.
MAX_FIELD = 4096

# n_digits selectors of fuzz_plot_file: bytes below 0xF0 are the width itself.
HUGE = {2**64 - 1: 0xF0, 2**64 - 2: 0xF1, 2**63: 0xF2, 2**63 + 1: 0xF3, 2**63 - 1: 0xF4,
        2**32: 0xF5, 2**32 + 1: 0xF6, 2**32 - 1: 0xF7, 2**31: 0xF8, 8191: 0xF9, 8192: 0xFA,
        8193: 0xFB, 65536: 0xFC, (2**64 - 1) // 10 + 1: 0xFD, 2**62: 0xFE}


def width_prefix(n_digits):
    if n_digits < 0xF0:
        return bytes([n_digits])
    if n_digits in HUGE:
        return bytes([HUGE[n_digits]])
    return b"\xff" + n_digits.to_bytes(8, "little")


# ---------------------------------------------------------------- plot files

def example_lines(n_digits):
    path = ROOT / "examples" / f"plot_{n_digits}.txt"
    if path.exists():
        return path.read_bytes().splitlines(keepends=True)
    # Not shipped yet: the same layout from the generator (23 parameters).
    sys.path.insert(0, str(ROOT / "tools"))
    from generate_plot import iter_plot_chunks

    return b"".join(iter_plot_chunks(23, 60, n_digits, 1, False, 1)).splitlines(keepends=True)


def example_head(n_digits, min_size):
    """The count line, the name lines and whole blocks, at least min_size bytes."""
    lines = example_lines(n_digits)
    count = int(lines[0].split()[-1])
    per_block = 1 + (count + 9) // 10
    end = 1 + count
    while len(b"".join(lines[:end])) < min_size and end + per_block <= len(lines):
        end += per_block
    return b"".join(lines[:end])


def reader_test_cases():
    """The (content, n_digits, message) cases of the reader's table of malformed files."""
    for case in MALFORMED:
        content, n_digits, _message = case.values
        yield case.id, content, n_digits


def plot_seeds():
    seeds = {}
    for n in (12, 15):
        seeds[f"example_{n}_head"] = width_prefix(n) + example_head(n, 1500)
    seeds["example_12_head_crlf"] = width_prefix(12) + example_head(12, 1500).replace(b"\n", b"\r\n")
    seeds["example_12_past_buffer"] = width_prefix(12) + example_head(12, 8192 + 600)
    # A last data line without its line feed.
    seeds["example_15_no_final_lf"] = width_prefix(15) + example_head(15, 600).rstrip(b"\n")

    for case_id, content, n_digits in reader_test_cases():
        seeds["reader_" + case_id] = width_prefix(n_digits) + content

    header = b"VANTROS 3\nTIME\nA\nB\n"
    block = b"s\n  1  2  3\n"
    seeds["no_blocks"] = width_prefix(12) + header
    seeds["count_forms"] = width_prefix(2) + "+002 \u3000\nT\n\n\n 1 2\n".encode()
    seeds["blank_name_lines"] = width_prefix(3) + b"3\n\n   \nC\n\n  1  2  3\n"
    seeds["nbsp_padding"] = width_prefix(6) + "2\nT\nA\n\n\u00a01.5  2.5\u00a0\n".encode()
    seeds["text_after_fields"] = width_prefix(5) + header + "s x\n  1.0  2.0  3.0  more é\n".encode()
    seeds["eleven_parameters"] = width_prefix(3) + b"11\n" + b"N\n" * 11 + b"s\n" + b"  1" * 10 + b"\n  2\n"
    seeds["width_zero"] = width_prefix(0) + header + block
    for n_digits in (2**64 - 1, 2**63, 2**62, (2**64 - 1) // 10 + 1, 8192):
        seeds[f"width_{n_digits}"] = width_prefix(n_digits) + header + block
    # The fields that conversion through binary64 rounds wrongly, in blocks of
    # their width as the reader's per-width parser sees them.
    for width in (15, 14):
        fields = [sign + case.text for case in ref.field_cases("trap", "near") if len(case.text) + 1 == width
                  for sign in " -"]
        lines = [b"".join(f.encode() for f in fields[i:i + 10]) for i in range(0, len(fields), 10)]
        seeds[f"rounding_traps_{width}"] = (width_prefix(width) + b"%d\n" % len(fields) + b"N\n" * len(fields)
                                            + b"step\n" + b"\n".join(lines) + b"\n")
    # One data line of ten 900-byte fields: longer than the read buffer.
    fields = b"".join(b"%900.1f" % v for v in range(10))
    seeds["line_past_buffer"] = width_prefix(900) + b"10\n" + b"N\n" * 10 + b"s\n" + fields + b"\n"
    return seeds


def incremental_seeds(plot):
    """A few plot files of `plot` (the plot_file seeds, whose first byte is the width) for
    fuzz_incremental_read: the width given or inferred (0xFF), then the cuts (3, 7 or none, the end told
    alone or with the last piece, one feed interrupted) and their seed."""
    chosen = ["example_12_head", "example_12_head_crlf", "example_12_past_buffer", "example_15_no_final_lf",
              "reader_bad-field-before-short-line", "reader_short-data-line", "reader_names-run-out",
              "reader_bad-utf8-line-after-good-blocks", "eleven_parameters", "no_blocks"]
    seeds = {}
    for name in chosen:
        width, content = plot[name][:1], plot[name][1:]
        for k, (cuts, seed) in enumerate([(0b00100011, 1), (0b01010111, 2), (0b10001111, 3)]):
            seeds[f"{name}_{k}"] = (b"\xff" if k == 1 else width) + bytes([cuts, seed]) + content
    return seeds


# ---------------------------------------------------------------- fields

def exact_decimal(value):
    """The exact decimal text of a non-negative Fraction whose denominator is a power of two."""
    digits, scale = ref.exact_decimal(value)
    text = str(digits).rjust(scale + 1, "0")
    if scale == 0:
        return text
    return (text[:-scale] + "." + text[-scale:]).rstrip("0").rstrip(".")


def tie_fields():
    """Midpoints between adjacent binary32 values: exact, and 10^-60 below and above."""
    out = []
    for low in (0x3F800000, 0x4B800000, 0x00000000, 0x00000001, 0x007FFFFF, 0x00800000, 0x7F7FFFFE, 0x3DCCCCCC):
        mid = (ref.f32_value(low) + ref.f32_value(low + 1)) / 2
        out.append(exact_decimal(mid))
        for nudge in (-1, 1):
            near = Fraction(int(mid * 10**60) + nudge, 10**60)
            out.append(exact_decimal(near))
    # Half an ulp above the largest finite value: the overflow boundary.
    out.append(exact_decimal(ref.f32_value(0x7F7FFFFF) + Fraction(2**103)))
    return out


def rounding_trap_fields():
    """The traps and near-midpoint texts of the field table, each as printf("%W.PE")
    writes it (one byte before the digit) and the traps also in 15 bytes."""
    out = []
    for case in ref.field_cases("trap"):
        out += [" " + case.text, "-" + case.text, "+" + case.text, case.text.rjust(15)]
    return out + [" " + case.text for case in ref.field_cases("near")]


def near_midpoint_layout_fields():
    """Fields in the E layout whose 17 digits lie within half a binary64 unit of a
    binary32 midpoint: converted to binary64 they land on the midpoint itself, so
    only an exact comparison decides the rounding."""
    out = []
    for low in (0x3F800000, 0x3F8CCCCC, 0x40490FDA, 0x358637BD, 0x4E6E6B28, 0x5F5E1000, 0x7E967699, 0x7F7FFFFE):
        mid = (ref.f32_value(low) + ref.f32_value(low + 1)) / 2
        exponent = len(str(int(mid))) - 1 if mid >= 1 else -len(str(int(1 / mid)))
        while mid / Fraction(10) ** exponent >= 10:
            exponent += 1
        while mid / Fraction(10) ** exponent < 1:
            exponent -= 1
        digits = round(mid / Fraction(10) ** (exponent - 16))
        for m in (digits - 1, digits, digits + 1):
            text = str(m)
            out.append(f" {text[0]}.{text[1:]}E{exponent:+03d}")
            out.append(f"-{text[0]}.{text[1:]}E{exponent:+03d}")
    return out


def example_fields():
    out = []
    for n in (12, 15):
        lines = example_lines(n)
        count = int(lines[0].split()[-1])
        for line in lines[1 + count + 1: 1 + count + 4]:
            text = line.rstrip(b"\r\n")
            out += [text[i:i + n] for i in range(0, len(text), n)]
    return list(dict.fromkeys(out))


def field_seeds():
    # Every case of the field table (the grammar's forms and refusals, the
    # layouts VANTROS writes and near misses of them, long digit strings,
    # skipped exponent digits) that is not too long for the fuzzer.
    fields = [case.text for case in ref.field_cases() if len(case.text.encode()) <= MAX_FIELD]
    fields += tie_fields() + near_midpoint_layout_fields() + rounding_trap_fields()
    data = [f.encode() for f in fields] + example_fields()
    # White_Space padding on both sides, each code point once, and one field with all of them.
    data += [(w + "1.5" + w).encode() for w in ref.WHITE_SPACE]
    data.append((ref.WHITE_SPACE + "-2.5e-3" + ref.WHITE_SPACE[::-1]).encode())
    data += [b"\xff", b"1.5\xc3", b"\xed\xa0\x80", b"\xc0\x80"]  # not UTF-8
    return {hashlib.sha1(d).hexdigest()[:16]: d for d in dict.fromkeys(data)}


def write(directory, seeds):
    if directory.exists():
        shutil.rmtree(directory)
    directory.mkdir(parents=True)
    for name, content in seeds.items():
        (directory / name).write_bytes(content)
    return sum(len(c) for c in seeds.values())


def main():
    plot_file = plot_seeds()
    plot = write(CORPUS / "plot_file", plot_file)
    incremental = write(CORPUS / "incremental_read", incremental_seeds(plot_file))
    field = write(CORPUS / "field_number", field_seeds())
    print(f"plot_file: {len(list((CORPUS / 'plot_file').iterdir()))} seeds, {plot} bytes; "
          f"incremental_read: {len(list((CORPUS / 'incremental_read').iterdir()))} seeds, {incremental} bytes; "
          f"field_number: {len(list((CORPUS / 'field_number').iterdir()))} seeds, {field} bytes")


if __name__ == "__main__":
    main()

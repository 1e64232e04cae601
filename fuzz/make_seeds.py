#!/usr/bin/env python3
"""(Re)creates the seed corpora of the fuzz targets in fuzz/corpus/.

    python3 fuzz/make_seeds.py

plot_file/     one byte choosing n_digits (see fuzz_plot_file.cpp), then a
               plot file: the heads of the shipped examples (and a slice of
               one that crosses the reader's 8192-byte buffer), every
               malformed-file case of tests/test_reader.py, and a few more
               layouts (CRLF, no blocks, huge and zero widths, long lines).
field_number/  one field each: the layouts VANTROS writes, fields of the
               examples, every grammar form and refusal, White_Space padding,
               long digit strings, binary32 ties and boundaries, huge exponents.

The cases of tests/test_reader.py are imported from it (with pytest installed
and a stand-in for the tarvel module, which the table does not need), so the
corpus follows the tests. Existing seeds are replaced; the output depends
only on the repository's files.
"""

import hashlib
import shutil
import sys
import types
from decimal import Decimal, getcontext
from fractions import Fraction
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in tests/ or tools/

ROOT = Path(__file__).resolve().parent.parent
CORPUS = ROOT / "fuzz" / "corpus"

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
    """The (content, n_digits, message) cases of tests/test_reader.py."""
    sys.path.insert(0, str(ROOT / "tests"))
    sys.modules.setdefault("tarvel", types.ModuleType("tarvel"))
    import test_reader

    for case in test_reader.MALFORMED:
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
        fields = [sign + t for t in ROUNDING_TRAPS + NEAR_MIDPOINT if len(t) + 1 == width for sign in " -"]
        lines = [b"".join(f.encode() for f in fields[i:i + 10]) for i in range(0, len(fields), 10)]
        seeds[f"rounding_traps_{width}"] = (width_prefix(width) + b"%d\n" % len(fields) + b"N\n" * len(fields)
                                            + b"step\n" + b"\n".join(lines) + b"\n")
    # One data line of ten 900-byte fields: longer than the read buffer.
    fields = b"".join(b"%900.1f" % v for v in range(10))
    seeds["line_past_buffer"] = width_prefix(900) + b"10\n" + b"N\n" * 10 + b"s\n" + fields + b"\n"
    return seeds


# ---------------------------------------------------------------- fields

def exact_decimal(value):
    """The exact decimal text of a Fraction whose denominator is a power of two."""
    getcontext().prec = 2000
    text = format(Decimal(value.numerator) / Decimal(value.denominator), "f")
    return text.rstrip("0").rstrip(".") if "." in text else text


def binary32(bits):
    """The exact value of a finite binary32 bit pattern, as a Fraction."""
    sign = -1 if bits >> 31 else 1
    exponent = (bits >> 23) & 0xFF
    fraction = bits & 0x7FFFFF
    if exponent == 0:
        return sign * Fraction(fraction, 2**149)
    return sign * Fraction(0x800000 | fraction) * Fraction(2) ** (exponent - 150)


def tie_fields():
    """Midpoints between adjacent binary32 values: exact, and 10^-60 below and above."""
    out = []
    for low in (0x3F800000, 0x4B800000, 0x00000000, 0x00000001, 0x007FFFFF, 0x00800000, 0x7F7FFFFE, 0x3DCCCCCC):
        mid = (binary32(low) + binary32(low + 1)) / 2
        out.append(exact_decimal(mid))
        for nudge in (-1, 1):
            near = Fraction(int(mid * 10**60) + nudge, 10**60)
            out.append(exact_decimal(near))
    # Half an ulp above the largest finite value: the overflow boundary.
    out.append(exact_decimal(binary32(0x7F7FFFFF) + Fraction(2**103)))
    return out


# Fields in the E layout, value m * 10^k with m of 2 to 9 digits and
# -50 <= k <= 40, whose binary64 product m * RN64(10^k) lies within 4 units
# (in the low 29 bits) of a midpoint between two binary32 values without the
# decimal being that midpoint: a conversion through binary64 has to look
# closer at these. Found by a search over every binary32 midpoint in that
# range. ROUNDING_TRAPS are all of those that the product, converted to
# binary32 directly, rounds wrongly; NEAR_MIDPOINT every 12th of the others.
ROUNDING_TRAPS = """
    5.22597783E-35 4.65689995E-33 9.31379990E-33 3.99464851E-32 7.98929702E-32 7.72016847E-31
    7.93547131E-31 9.42414427E-29 4.11906365E-28 8.23812730E-28 8.2381273E-28 1.64762546E-27
    3.29525092E-27 6.59050184E-27 8.79816375E-27 3.5192655E-26 4.83086909E-26 7.0385310E-26
    7.038531E-26 9.66173818E-26 1.40770620E-25 1.4077062E-25 2.81541240E-25 2.8154124E-25
    5.63082480E-25 5.6308248E-25 8.35013459E-25 1.12616496E-24 2.25232992E-24 4.50465984E-24
    9.00931968E-24 3.20424033E-20 6.40848066E-20 9.88611533E-20 2.72314533E-17 5.44629066E-17
    3.43487067E-16 6.86974134E-16 8.30628079E-15 8.90866267E-15 8.00508985E-14 9.67498269E-11
    5.85052973E+21 9.49766107E+23 8.04624287E+26 8.96981543E+28 5.37664439E+33 7.03099651E+33
    8.68534863E+33 2.06794015E+34 4.13588030E+34 4.1358803E+34 8.27176060E+34 8.2717606E+34
    1.65435212E+35 3.30870424E+35 6.61740848E+35 6.16997587E+36
""".split()

NEAR_MIDPOINT = """
    1.01258533E-17 1.21074685E-10 1.3494369E-06 1.53940573E-05 1.69564977E+36 1.86786533E-18
    2.04171581E+29 2.13188853E-32 2.39729931E+28 2.52710457E-24 2.60332633E-28 2.74665022E-22
    2.91813431E-32 3.08224197E+28 3.23197001E+24 3.35236665E-17 3.48974020E+24 3.69091534E-28
    3.77842332E-06 4.02166323E+19 4.17375718E+34 4.33979505E-23 4.53290561E-32 4.67516165E-30
    4.80253199E+19 5.04663209E-08 5.13653439E-31 5.28480059E-21 5.43794505E-27 5.54825537E-24
    5.79366897E-04 6.00183148E-34 6.0991247E+25 6.2410858E+35 6.40326276E-38 6.49028969E+37
    6.64261951E-10 6.78259908E+36 6.91498745E+28 6.95526934E-19 7.16845826E-21 7.36496698E+26
    7.49502078E+24 7.60656626E-35 7.70495749E-38 7.96815715E-33 8.14786765E+36 8.2781430E-34
    8.39404372E-22 8.60254357E-22 8.73319597E-27 8.85476853E-04 9.0531211E-11 9.20002485E-37
    9.27580734E-36 9.41807681E-34 9.55251557E-21 9.63591551E-22 9.85662163E-10
""".split()


def rounding_trap_fields():
    """Each as printf("%W.PE") writes it (one byte before the digit), and in 15 bytes."""
    out = []
    for text in ROUNDING_TRAPS:
        out += [" " + text, "-" + text, "+" + text, text.rjust(15)]
    return out + [" " + text for text in NEAR_MIDPOINT]


def near_midpoint_layout_fields():
    """Fields in the E layout whose 17 digits lie within half a binary64 unit of a
    binary32 midpoint: converted to binary64 they land on the midpoint itself, so
    only an exact comparison decides the rounding."""
    out = []
    for low in (0x3F800000, 0x3F8CCCCC, 0x40490FDA, 0x358637BD, 0x4E6E6B28, 0x5F5E1000, 0x7E967699, 0x7F7FFFFE):
        mid = (binary32(low) + binary32(low + 1)) / 2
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


WHITE_SPACE = ["\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00a0", "\u1680"] + \
    [chr(c) for c in range(0x2000, 0x200B)] + ["\u2028", "\u2029", "\u202f", "\u205f", "\u3000"]


def field_seeds():
    fields = [
        # The layouts VANTROS writes, and near misses of them.
        " 1.23456E+00", "-1.23456E-05", " 0.00000E+00", "-0.00000E+00", " 9.99999E+99", " 1.00000E+100",
        " 1.23456789E+00", "-9.87654321E-38", " 1.40129846E-45", " 3.40282347E+38", " 3.40282357E+38",
        "1.23456E+00 ", "1.23456e+00", "+1.23456E+00", "  1.2345678901234567890E+00", " 9.99999999999999999999E+00",
        " 1.23456E+0", " 1.23456E+", " 1.23456E", " 1.E+00", " .12345E+00", " 1.23456E+00x",
        # The grammar's forms.
        "1.5", "+1.5", "1.5E+00", "0.15e1", ".5", "+.5", "5.", "1E5", "1e+05", "1e0005",
        "16777217", "16777219", "3.4028235e38", "3.4028236e38", "1e39", "7e-46", "7.1e-46", "1.4e-45",
        "1.17549435e-38", "1.1754942e-38", "0", "-0", "-0.0e-5", "0e99999", "-0e-99999", "0.1", "-2.5",
        "INF", "Infinity", "+inf", "iNfInItY", "-infinity", "NaN", "nan", "-nan", "+NAN",
        # Refusals.
        "", " ", ".", "+", "-", "e5", ".e5", "1e", "1e+", "1e+-5", "1..5", "--1", "+-1",
        "1.234567-100", "1.0D+00", "1d5", "0x10", "1_000", "1,5", "1f", "1. 5", "infinite", "nan1", "in", "infinit",
        "\u0661", "\uff11", "1\u200b", "\ufeff1", "1e\u0665",
        # Exponents at and past the point where digits are skipped.
        "1e65535", "1e65536", "1e655359", "1e6553612345", "1e-65536", "-1e-6553599999",
        "0." + "0" * 60 + "1e65", "1" + "0" * 60 + "e-65596", "1e99999999999999999999",
        # Long digit strings.
        "1" * 30, "0." + "3" * 100, "9" * 39, "9" * 40, "1." + "0" * 797 + "1", "16777217." + "0" * 700 + "1",
        "0." + "0" * 44 + "7006492321624085354618647916449580656401309709382578858785341419448955413429303",
    ]
    fields += tie_fields() + near_midpoint_layout_fields() + rounding_trap_fields()
    data = [f.encode() for f in fields] + example_fields()
    # White_Space padding on both sides, each code point once, and one field with all of them.
    data += [(w + "1.5" + w).encode() for w in WHITE_SPACE]
    data.append(("".join(WHITE_SPACE) + "-2.5e-3" + "".join(reversed(WHITE_SPACE))).encode())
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
    plot = write(CORPUS / "plot_file", plot_seeds())
    field = write(CORPUS / "field_number", field_seeds())
    print(f"plot_file: {len(list((CORPUS / 'plot_file').iterdir()))} seeds, {plot} bytes; "
          f"field_number: {len(list((CORPUS / 'field_number').iterdir()))} seeds, {field} bytes")


if __name__ == "__main__":
    main()

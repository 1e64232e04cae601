"""Exact decimal to binary32 conversion for the tests, done in rational
arithmetic (never through a Python float, which would round twice)."""

import re
import struct
from fractions import Fraction

_DECIMAL = re.compile(r"([+-]?)(\d*)(?:\.(\d*))?(?:[eE]([+-]?)(\d+))?\Z")


def fraction_to_f32_bits(x, negative=False):
    """Bits of the binary32 nearest to the non-negative rational x, ties to even."""
    sign = 0x80000000 if negative else 0
    if x == 0:
        return sign
    # 2**e <= x < 2**(e+1)
    e = x.numerator.bit_length() - x.denominator.bit_length()
    if Fraction(2) ** e > x:
        e -= 1
    e = max(e, -126)
    scaled = x / Fraction(2) ** (e - 23)
    n, rest = divmod(scaled.numerator, scaled.denominator)
    twice = 2 * rest
    if twice > scaled.denominator or (twice == scaled.denominator and n & 1):
        n += 1
    if n == 1 << 24:
        n >>= 1
        e += 1
    if e > 127:
        return sign | 0x7F800000
    if n < 1 << 23:  # subnormal (or zero after rounding)
        return sign | n
    return sign | ((e + 127) << 23) | (n - (1 << 23))


def decimal_to_f32_bits(text):
    """Bits of a decimal number text in the field grammar (no inf/nan words)."""
    m = _DECIMAL.match(text)
    assert m, text
    sign, whole, frac, exp_sign, exp_digits = m.groups()
    frac = frac or ""
    exponent = 0
    for digit in exp_digits or "":
        if exponent >= 65536:
            break
        exponent = exponent * 10 + int(digit)
    if exp_sign == "-":
        exponent = -exponent
    digits = (whole + frac).lstrip("0") or "0"
    value = Fraction(int(digits)) if digits != "0" else Fraction(0)
    power = exponent - len(frac)
    if value != 0:
        # Beyond these the result is certainly infinity or zero.
        magnitude = len(digits) + power
        if magnitude > 40:
            return (0x80000000 if sign == "-" else 0) | 0x7F800000
        if magnitude < -50:
            return 0x80000000 if sign == "-" else 0
        value *= Fraction(10) ** power
    return fraction_to_f32_bits(value, negative=(sign == "-"))


def bits_to_float(bits):
    return struct.unpack("<f", struct.pack("<I", bits))[0]

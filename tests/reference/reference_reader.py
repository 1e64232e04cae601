"""The exact reference of plot file reading, in plain Python: slow and
straightforward, the one the tests, the benchmarks (benchmarks/baselines.py)
and the fuzz seed maker (fuzz/make_seeds.py) check the module against.

It works on the file's bytes and follows the same reading procedure as the
module: lines split at LF (one CR before the LF belongs to the terminator),
each line validated as UTF-8 when it is read, tokens separated by the 25
White_Space code points, the count grammar, fields sliced by bytes with the
character-boundary check, the field-number grammar and exact rounding to
binary32 in integer arithmetic, for any number of digits.  The result is
either the values as binary32 bit patterns or the exact failure message.

I/O errors of the operating system (a missing file, a directory, a NUL in
the path) are not modelled: the reader starts from the bytes.

field_cases() reads field_cases.txt, the shared table of field texts and
their readings.
"""

import re
import struct
import unicodedata
from dataclasses import dataclass, field
from fractions import Fraction
from pathlib import Path
from typing import List, Optional, Union


WHITE_SPACE = "".join(map(chr, [
    *range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B),
    0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
]))
assert len(WHITE_SPACE) == 25

_TOKEN = re.compile("[^" + re.escape(WHITE_SPACE) + "]+")
_COUNT = re.compile(r"\+?[0-9]+\Z")
# ASCII digits only: `\d` would take other scripts' digits too.
_DECIMAL = re.compile(r"([0-9]*)(?:\.([0-9]*))?(?:[eE]([+-]?)([0-9]+))?\Z")

INF, NAN = 0x7F800000, 0x7FC00000
SIGN = 0x80000000
U64_MAX = 2**64 - 1

UTF8_MESSAGE = "Failed to read line!: invalid data: stream did not contain valid UTF-8"
NO_PARAMETERS = "The first line declares no parameters: a plot file needs at least one, the time"

# Categories whose characters the module may show in a char-boundary message
# in a form of its own choosing (control, format, private-use, unassigned,
# separators other than space, combining marks).
FREE_FORM_CATEGORIES = {"Cc", "Cf", "Co", "Cn", "Cs", "Zl", "Zp", "Mn", "Mc", "Me"}


@dataclass
class Outcome:
    times: Optional[List[int]] = None       # bit patterns, on success
    columns: Optional[List[List[int]]] = None
    message: Optional[str] = None           # the failure message, on failure
    notice: str = ""                        # what the read writes to standard output
    shown_character: Optional[str] = field(default=None, repr=False)

    @property
    def ok(self):
        return self.message is None

    def message_matches(self, actual):
        """Whether `actual` is this failure's message.  For a char-boundary
        failure inside a character that does not print on its own, the way the
        character is shown between the quotes is free."""
        if self.message == actual:
            return True
        char = self.shown_character
        if char is None or unicodedata.category(char) not in FREE_FORM_CATEGORIES:
            return False
        head, tail = self.message.split("'" + char + "'")
        return (actual.startswith(head + "'") and actual.endswith("'" + tail)
                and len(actual) > len(head) + len(tail) + 2)


class _Failure(Exception):
    def __init__(self, message, shown_character=None):
        super().__init__(message)
        self.message = message
        self.shown_character = shown_character


def _lines(data):
    """The lines' texts as bytes, each validated when it is reached."""
    position = 0
    while position < len(data):
        line_feed = data.find(b"\n", position)
        after = len(data) if line_feed < 0 else line_feed + 1
        raw = data[position:after]
        position = after
        try:
            raw.decode("utf-8")
        except UnicodeDecodeError:
            raise _Failure(UTF8_MESSAGE) from None
        if raw.endswith(b"\r\n"):
            yield raw[:-2]
        elif raw.endswith(b"\n"):
            yield raw[:-1]
        else:
            yield raw


def tokens(text):
    return _TOKEN.findall(text)


def _digits_value(digits):
    """int(digits) for any length (int() of a str is capped at 4300 digits)."""
    value = 0
    for start in range(0, len(digits), 4000):
        chunk = digits[start:start + 4000]
        value = value * 10 ** len(chunk) + int(chunk)
    return value


def ratio_to_f32_bits(num, den, negative=False):
    """Bits of the binary32 nearest to num / den (integers, num >= 0 < den), ties to even."""
    sign = SIGN if negative else 0
    if num == 0:
        return sign
    e = num.bit_length() - den.bit_length()  # 2**(e-1) < num/den < 2**(e+1)
    if (num << max(0, -e)) < (den << max(0, e)):
        e -= 1  # now 2**e <= num/den < 2**(e+1)
    q = max(e, -126) - 23  # the weight of the last significand bit
    if q >= 0:
        unit = den << q
        n, rest = divmod(num, unit)
    else:
        unit = den
        n, rest = divmod(num << -q, den)
    if 2 * rest > unit or (2 * rest == unit and n & 1):
        n += 1
    if n == 1 << 24:  # rounded up to the next binade
        n, q = n >> 1, q + 1
    if n < 1 << 23:  # subnormal, or zero (q is -149 here)
        return sign | n
    biased = q + 150
    if biased >= 0xFF:
        return sign | INF
    return sign | biased << 23 | (n - (1 << 23))


def field_bits(text):
    """Bits of a trimmed field, or the parse error's kind ("Empty", "Invalid").

    The decimal value is rounded exactly, for any number of digits."""
    if text == "":
        return "Empty"
    negative = text[0] == "-"
    body = text[1:] if text[0] in "+-" else text
    sign = SIGN if negative else 0
    if body.isascii() and body.lower() in ("inf", "infinity"):
        return sign | INF
    if body.isascii() and body.lower() == "nan":
        return sign | NAN
    match = _DECIMAL.match(body)
    if not match:
        return "Invalid"
    whole, fraction, exponent_sign, exponent_digits = match.groups()
    fraction = fraction or ""
    if not whole and not fraction:
        return "Invalid"
    exponent = 0
    for digit in exponent_digits or "":
        if exponent >= 65536:
            break  # the remaining exponent digits are skipped
        exponent = exponent * 10 + int(digit)
    if exponent_sign == "-":
        exponent = -exponent
    digits = (whole + fraction).lstrip("0")
    power = exponent - len(fraction)
    significant = digits.rstrip("0")
    power += len(digits) - len(significant)
    if not significant:
        return sign
    magnitude = len(significant) + power  # 10**(magnitude-1) <= value < 10**magnitude
    if len(significant) > 800:
        # Past the 800th digit only whether any digit is non-zero counts: a
        # rounding boundary of binary32 (a midpoint, or 2**128 - 2**103) has
        # at most 113 significant digits, so none lies strictly between the
        # first 800 digits and those plus one unit in their last place, where
        # both the value and the 800 digits with a 1 after them lie.
        power += len(significant) - 801
        significant = significant[:800] + "1"
    if magnitude > 40:  # 10**40 and more: beyond 2**128
        return sign | INF
    if magnitude < -46:  # below 10**-46, under half the smallest subnormal
        return sign
    m = _digits_value(significant)
    if power >= 0:
        return ratio_to_f32_bits(m * 10**power, 1, negative)
    return ratio_to_f32_bits(m, 10**-power, negative)


def bits_to_float(bits):
    """The binary32 of these bits, widened to a float (NaN payload and sign kept)."""
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def f32_value(bits):
    """The exact value of non-negative binary32 bits, as a Fraction; 0x7F800000
    gives 2**128, the step after the largest finite value."""
    exponent, mantissa = bits >> 23, bits & 0x7FFFFF
    if exponent == 0:
        return Fraction(mantissa, 2**149)
    return (mantissa + 2**23) * Fraction(2) ** (exponent - 150)


def exact_decimal(x):
    """(D, s) with x == D / 10**s and s as small as can be, for a rational x
    whose denominator has no prime factors but 2 and 5 (a binary32 value, a
    midpoint between two)."""
    twos = (x.denominator & -x.denominator).bit_length() - 1
    rest, fives = x.denominator >> twos, 0
    while rest % 5 == 0:
        rest, fives = rest // 5, fives + 1
    assert rest == 1, x
    scale = max(twos, fives)
    return x.numerator * (10**scale // x.denominator), scale


def trim(text):
    """A field's text without White_Space at either end."""
    return text.strip(WHITE_SPACE)


def _field(line, k, n_digits):
    start, end = k * n_digits, (k + 1) * n_digits
    if end > len(line):
        raise _Failure(f"end byte index {end} is out of bounds for string of length {len(line)}")
    if end < len(line) and 0x80 <= line[end] <= 0xBF:
        first = end
        while 0x80 <= line[first] <= 0xBF:
            first -= 1
        lead = line[first]
        after = first + (2 if lead < 0xE0 else 3 if lead < 0xF0 else 4)
        char = line[first:after].decode("utf-8")
        raise _Failure(f"end byte index {end} is not a char boundary; it is inside '{char}' "
                       f"(bytes {first}..{after} of string)", char)
    bits = field_bits(trim(line[start:end].decode("utf-8")))
    if isinstance(bits, str):
        raise _Failure("Could not parse line: " + bits)
    return bits


def read_plot(data, n_digits):
    """Reads a plot file's bytes as the module reads the file; returns an Outcome."""
    outcome = Outcome()
    try:
        outcome.times, outcome.columns = _read(data, n_digits, outcome)
    except _Failure as failure:
        outcome.message = failure.message
        outcome.shown_character = failure.shown_character
    return outcome


def _read(data, n_digits, outcome):
    lines = _lines(data)
    count_line = next(lines, None)
    if count_line is None:
        raise _Failure("Failed ot read line!")
    count_text = count_line.decode("utf-8")
    found = tokens(count_text)
    count = 0
    if found:
        token = found[-1]
        if not _COUNT.match(token) or _digits_value(token.lstrip("+")) > U64_MAX:
            outcome.notice = f"Error: '{token}' is not a valid number of parameters!\n"
            raise _Failure(f"The first line should end with the number of parameters:\n'{count_text}'")
        count = _digits_value(token.lstrip("+"))
    if count == 0:
        raise _Failure(NO_PARAMETERS)
    for _ in range(count):
        if next(lines, None) is None:
            raise _Failure("Failed to read line!")
    times, columns = [], [[] for _ in range(count - 1)]
    for _leading in lines:
        for i in range(count):
            k = i % 10
            if k == 0:
                line = next(lines, None)
                if line is None:
                    raise _Failure("Error reading line")
            bits = _field(line, k, n_digits)
            (times if i == 0 else columns[i - 1]).append(bits)
    return times, columns


FIELD_CASES = Path(__file__).resolve().parent / "field_cases.txt"
_ESCAPE = re.compile(rb"\\x([0-9A-Fa-f]{2})|\\\\|\\\{([0-9]+)\*(\\x[0-9A-Fa-f]{2}|[^\\])\}")


def _unescape(text):
    def replace(match):
        if match.group(2) is not None:
            char = match.group(3)
            byte = bytes([int(char[2:], 16)]) if char.startswith(b"\\x") else char
            return byte * int(match.group(2))
        if match.group(1) is not None:
            return bytes([int(match.group(1), 16)])
        return b"\\"
    return _ESCAPE.sub(replace, text)


@dataclass(frozen=True)
class FieldCase:
    section: str
    text: str
    bits: Union[int, str]  # the binary32 bits, or the parse error's kind

    @property
    def id(self):
        shown = self.text if len(self.text) <= 40 else f"{self.text[:20]}..{len(self.text)}"
        return f"{self.section}:{shown}"


def field_cases(*sections):
    """The cases of field_cases.txt, in file order; only those of `sections` if given."""
    cases = []
    for line in FIELD_CASES.read_bytes().splitlines():
        if not line or line.startswith(b"#"):
            continue
        section, reading, *text = line.split(b" ", 2)
        if sections and section.decode() not in sections:
            continue
        reading = reading.decode()
        bits = reading if reading in ("Empty", "Invalid") else int(reading, 16)
        cases.append(FieldCase(section.decode(), _unescape(text[0] if text else b"").decode("utf-8"), bits))
    return cases

"""A slow, exact plot file reader in plain Python, used to check the module.

It works on the file's bytes and follows the same reading procedure as the
module: lines split at LF (one CR before the LF belongs to the terminator),
each line validated as UTF-8 when it is read, tokens separated by the 25
White_Space code points, the count grammar, fields sliced by bytes with the
character-boundary check, the field-number grammar and exact rounding to
binary32 in rational arithmetic.  The result is either the values as binary32
bit patterns or the exact failure message.

I/O errors of the operating system (a missing file, a directory, a NUL in
the path) are not modelled: the reader starts from the bytes.
"""

import re
import unicodedata
from dataclasses import dataclass, field
from fractions import Fraction
from typing import List, Optional

from exact_binary32 import fraction_to_f32_bits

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


def field_bits(text):
    """Bits of a trimmed field, or the parse error's kind ("Empty", "Invalid")."""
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
    if not digits:
        return sign
    power = exponent - len(fraction)
    magnitude = len(digits) + power  # 10**(magnitude-1) <= value < 10**magnitude
    if magnitude > 40:
        return sign | INF
    if magnitude < -50:
        return sign
    value = Fraction(_digits_value(digits)) * Fraction(10) ** power
    return fraction_to_f32_bits(value, negative=negative)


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
    bits = field_bits(line[start:end].decode("utf-8").strip(WHITE_SPACE))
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

"""The Hypothesis settings of the suite's random runs, and the strategies that make plot files and their
padding: well-formed files, files that end too early in every way, and bytes changed anywhere.

Set TARVEL_DIFFERENTIAL_SCALE to a number above 1 for a longer, randomised run; by default the examples
are fixed so that the suite is repeatable.
"""

import os

from hypothesis import HealthCheck, settings
from hypothesis import strategies as st

SCALE = float(os.environ.get("TARVEL_DIFFERENTIAL_SCALE", "1"))


def examples(n):
    return settings(max_examples=max(1, int(n * SCALE)), deadline=None, database=None,
                    derandomize=SCALE <= 1, print_blob=True, report_multiple_bugs=False,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                           HealthCheck.large_base_example])


# The White_Space code points, written out here rather than taken from the
# reference, less the line feed, which ends the line.
PADDING = "\t\x0b\x0c\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + "\u2028\u2029\u202f\u205f\u3000"
# Characters that look like white space, or that Python's str.isspace() takes
# for it, and are not.
NOT_WHITE_SPACE = "\x1c\x1d\x1e\x1f\u180e\u200b\u2060\ufeff"
paddings = st.text(PADDING, max_size=3)

TEXT = "abcXYZ019.+-_ \t\u00a0\u3000\u2028\u00e9\u20ac\U0001d11e\u0301" + NOT_WHITE_SPACE
line_texts = st.text(TEXT, max_size=12)
tails = st.one_of(st.just(""), line_texts)
short_numbers = st.one_of(
    st.integers(-99999, 99999).map(str),
    st.floats(allow_nan=False, width=32).map(lambda v: f"{v:.6g}"),
    st.sampled_from(["1.5E+00", "-0", "nan", "-inf", ".5", "5.", "1e-46", "3.5e38", "1e400000"]),
)
# A carriage return at the end of a line would go with its line feed.
right_paddings = st.text(PADDING.replace("\r", ""), max_size=3)
widths = st.one_of(st.integers(12, 16), st.integers(0, 11))
width_changes = st.sampled_from([0, 0, 0, -1, 1, 2])  # n_digits against the width written
huge_widths = st.sampled_from([2**32 + 1, 2**63, 2**64 - 1])
counts = st.one_of(st.integers(1, 12), st.integers(13, 25))
count_forms = st.sampled_from(["{}", "+{}", "00{}"])
odd_counts = st.sampled_from(["", "0", "+0", "-3", "-0", "3.0", "1e1", "x", "+", "++1", "18446744073709551616",
                              "18446744073709551615", "0" * 30 + "3",
                              "\ufeff3", "\u0663", "3 names"])
line_ends = st.sampled_from(["\n", "\r\n", "\r\r\n"])
endings = st.sampled_from(["complete", "complete", "complete", "names-run-out", "block-cut-short", "empty-line"])
damages = st.sampled_from(["none", "none", "none", "truncate", "insert", "delete"])
inserts = st.sampled_from([b"\xff", b"\xc3", b"\xa9", b"\xe2\x82", b"\xed\xa0\x80", b"\xc0\x80", b"\xf4\x90\x80\x80",
                           b"\r", b"\n", b"\x00", "\u00e9".encode(), b" "])


@st.composite
def count_lines(draw, count):
    token = draw(count_forms).format(count)
    if draw(st.integers(0, 4)) == 0:  # now and then, a bad, missing or odd count
        token = draw(odd_counts)
    return draw(line_texts) + " " + token + draw(right_paddings)


@st.composite
def data_field(draw, width):
    """A field of about `width` bytes: a number padded with white space."""
    text = draw(paddings) + draw(short_numbers)
    room = width - len(text.encode())
    if room > 0:
        right = ""
        for char in draw(right_paddings):
            if len((right + char).encode()) <= room:
                right += char
        text = " " * (room - len(right.encode())) + text + right
    return text


@st.composite
def plot_files(draw):
    """(file bytes, n_digits): well-formed files, files that end too early in
    every way, and bytes changed anywhere."""
    count = draw(counts)
    width = draw(widths)
    lines = [draw(count_lines(count))] + [draw(line_texts) for _ in range(count)]

    def block(data_lines):
        lines.append(draw(line_texts))  # the block-leading line
        for start in range(0, 10 * data_lines, 10):
            fields = [draw(data_field(width)) for _ in range(min(10, count - start))]
            lines.append("".join(fields) + draw(tails))

    needed = (count + 9) // 10
    for _ in range(draw(st.integers(0, 3))):
        block(needed)
    ending = draw(endings)
    if ending == "names-run-out":
        del lines[draw(st.integers(1, count)):]
    elif ending == "block-cut-short":
        block(draw(st.integers(0, needed - 1)))
    elif ending == "empty-line":
        lines.append("")
    mixed = draw(st.booleans())
    end = draw(line_ends)
    data = b"".join(line.encode() + (draw(line_ends) if mixed else end).encode() for line in lines)
    if draw(st.booleans()):
        data = data[:-1]  # no final line feed (a CR may stay)
    damage = draw(damages)
    if data and damage != "none":
        at = draw(st.integers(0, len(data) - 1))
        if damage == "truncate":
            data = data[:at]
        elif damage == "insert":
            data = data[:at] + draw(inserts) + data[at:]
        else:
            data = data[:at] + data[at + 1:]
    if draw(st.integers(0, 19)) == 0:
        return data, draw(huge_widths)
    return data, max(width + draw(width_changes), 0)

"""The malformed files that every reader of the suite is checked on, each with the exact message of tarvel's
ReaderAbort, and the header that many cases share."""

import pytest

HEADER = "VANTROS 3\nTIME\nA\nB\n"

MALFORMED = [
    # (file content, n_digits, exact message)
    pytest.param(b"", 12, "Failed ot read line!", id="empty-file"),
    pytest.param(b"VANTROS 3\n", 12, "Failed to read line!", id="only-count-line"),
    pytest.param(b"VANTROS 3\nTIME\nA", 12, "Failed to read line!", id="names-run-out"),
    pytest.param(b"1000000000000000000\nA\nB\n", 12, "Failed to read line!", id="huge-count-names-run-out"),
    pytest.param(HEADER.encode() + b"step\n", 3, "Error reading line", id="eof-after-leading-line"),
    pytest.param(HEADER.encode() + b"s\n  1  2  3\n\n", 3, "Error reading line", id="two-line-feeds-at-end"),
    pytest.param(b"11\n" + b"N\n" * 11 + b"s\n" + b"  1" * 10 + b"\n", 3, "Error reading line",
                 id="second-data-line-missing"),
    pytest.param(HEADER.encode() + b"s\n  1  2\n", 3,
                 "end byte index 9 is out of bounds for string of length 6", id="short-data-line"),
    pytest.param(b"6\n" + b"N\n" * 6 + b"s\n" + b"x" * 60 + b"\n", 12,
                 "Could not parse line: Invalid", id="bad-field-before-short-line"),
    pytest.param(b"6\n" + b"N\n" * 6 + b"s\n" + b"         1.0" * 5 + b"\n", 12,
                 "end byte index 72 is out of bounds for string of length 60", id="field-5-beyond-line"),
    pytest.param("1\nT\ns\n          é\n".encode(), 11,
                 "end byte index 11 is not a char boundary; it is inside 'é' (bytes 10..12 of string)",
                 id="end-inside-character"),
    pytest.param("1\nT\ns\n        €\n".encode(), 10,
                 "end byte index 10 is not a char boundary; it is inside '€' (bytes 8..11 of string)",
                 id="end-inside-three-byte-character"),
    pytest.param(HEADER.encode() + b"s\n  1     3\n", 3, "Could not parse line: Empty", id="blank-field"),
    pytest.param(HEADER.encode() + b"s\n  1abc  3\n", 3, "Could not parse line: Invalid", id="letters"),
    pytest.param(b"1\nT\ns\n1.234567-100\n", 12, "Could not parse line: Invalid", id="exponent-without-letter"),
    pytest.param(b"1\nT\ns\n 1. 5\n", 5, "Could not parse line: Invalid", id="embedded-blank"),
    pytest.param(b"\xef\xbb\xbf1\nT\n", 12,
                 "The first line should end with the number of parameters:\n'\ufeff1'", id="byte-order-mark"),
    pytest.param(b"12 parameters\n", 12,
                 "The first line should end with the number of parameters:\n'12 parameters'", id="word-after-count"),
    pytest.param(b"  count -12\r\n", 12,
                 "The first line should end with the number of parameters:\n'  count -12'", id="negative-count"),
    pytest.param(b"18446744073709551616\n", 12,
                 "The first line should end with the number of parameters:\n'18446744073709551616'",
                 id="count-above-u64"),
    pytest.param(b"0\nT\n", 12, "The first line declares no parameters: a plot file needs at least one, the time",
                 id="no-parameters"),
    pytest.param(b"a\x00b 1\x00\n", 12,
                 "The first line should end with the number of parameters:\n'a\x00b 1\x00'", id="nul-in-count-line"),
]

UTF8_MESSAGE = "Failed to read line!: invalid data: stream did not contain valid UTF-8"
for where, content in {
    "count-line": b"VANTROS \xff 3\n",
    "name-line": b"3\nTIME\nA\xc0\x80\nB\n",
    "leading-line": HEADER.encode() + b"step \xed\xa0\x80\n  1  2  3\n",
    "after-last-field": HEADER.encode() + b"s\n  1  2  3 \xf4\x90\x80\x80\n",
    "truncated-sequence-at-eof": HEADER.encode() + b"s\n  1  2  3\xe2\x82",
    "line-after-good-blocks": HEADER.encode() + b"s\n  1  2  3\n" * 500 + b"\x80\n",
}.items():
    MALFORMED.append(pytest.param(content, 3, UTF8_MESSAGE, id=f"bad-utf8-{where}"))

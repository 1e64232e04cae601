"""Reading plot files: layout, lines, fields and every way a file can be malformed."""

import os
import random

import pytest

import reference_reader as ref
import tarvel
from support.bits import f32_bits
from support.cases import HEADER, MALFORMED
from support.files import plot_text, write_plot
from support.outcomes import read_message


def read(path, n_digits):
    return tarvel.zorn_read_vantros(path, n_digits)


def expected_columns(rows, n_digits):
    """What the reader must return for plot_text(rows, n_digits), computed exactly."""
    fmt = "%12.5E" if n_digits == 12 else "%15.8E"
    bits = [[ref.field_bits((fmt % v).strip()) for v in row] for row in rows]
    return [[b[0] for b in bits]], [[b[j] for b in bits] for j in range(1, len(rows[0]))]


def result_bits(result):
    times, columns = result
    return [[f32_bits(v) for v in times]], [[f32_bits(v) for v in c] for c in columns]


@pytest.mark.parametrize("n_digits", [12, 15])
@pytest.mark.parametrize("parameters", [1, 9, 10, 11, 23, 31])
def test_layouts_read_exactly(tmp_path, n_digits, parameters):
    rng = random.Random(parameters * 100 + n_digits)
    rows = [[rng.uniform(-1e4, 1e4) * 10 ** rng.randint(-20, 20) for _ in range(parameters)] for _ in range(37)]
    path = write_plot(tmp_path, plot_text(rows, n_digits))
    result = read(path, n_digits)
    assert type(result) is tuple and len(result) == 2
    times, columns = result
    assert type(times) is list and type(columns) is list
    assert all(type(c) is list and len(c) == 37 for c in columns)
    assert all(type(v) is float for v in times)
    assert len(columns) == parameters - 1
    assert result_bits(result) == expected_columns(rows, n_digits)


def test_field_positions_follow_the_block_layout(tmp_path):
    # Parameter i of a block stands on data line i // 10, field i % 10.
    rows = [[float(100 * block + i) for i in range(23)] for block in range(3)]
    times, columns = read(write_plot(tmp_path, plot_text(rows, 12)), 12)
    assert times == [0.0, 100.0, 200.0]
    assert columns == [[100.0 * b + j for b in range(3)] for j in range(1, 23)]


def test_no_blocks_gives_empty_sequences(tmp_path):
    assert read(write_plot(tmp_path, HEADER), 12) == ([], [[], []])
    assert read(write_plot(tmp_path, "X 1\nTIME\n"), 12) == ([], [])


def test_crlf_and_lf_files_read_the_same(tmp_path):
    rows = [[1.5, -2.25, 0.375], [2.5, 0.0, -1024.0]]
    lf = read(write_plot(tmp_path, plot_text(rows, 12), "lf.txt"), 12)
    crlf = read(write_plot(tmp_path, plot_text(rows, 12, newline="\r\n"), "crlf.txt"), 12)
    assert lf == crlf == ([1.5, 2.5], [[-2.25, 0.0], [0.375, -1024.0]])


def test_last_line_without_line_feed(tmp_path):
    fields = "".join(v.rjust(11) for v in ["1.5", "2.5", "3.5"])
    assert read(write_plot(tmp_path, HEADER + "step\n" + fields), 11) == ([1.5], [[2.5], [3.5]])
    # A carriage return at the very end stays in the line and is trimmed as whitespace.
    path = write_plot(tmp_path, HEADER + "step\n" + fields[:-1] + "\r")
    assert read(path, 11) == ([1.5], [[2.5], [3.0]])
    # Without that carriage return the last field is one byte short.
    assert read_message(write_plot(tmp_path, HEADER + "step\n" + fields[:-1]), 11) == (
        "end byte index 33 is out of bounds for string of length 32")


def test_text_after_the_needed_fields_is_ignored(tmp_path):
    path = write_plot(tmp_path, HEADER + "step 1 anything\n  1.0  2.0  3.0  junk and more é\n")
    assert read(path, 5) == ([1.0], [[2.0], [3.0]])


def test_whitespace_only_and_empty_name_lines_count(tmp_path):
    path = write_plot(tmp_path, "3\n\n   \nC\n\n  1  2  3\n")
    assert read(path, 3) == ([1.0], [[2.0], [3.0]])


@pytest.mark.parametrize("count_line", ["+2", "002", "title with words 2", "\u3000 2 \u00a0", "2\t"])
def test_count_line_forms(tmp_path, count_line):
    path = write_plot(tmp_path, f"{count_line}\nT\nA\n\n 1 2\n")
    assert read(path, 2) == ([1.0], [[2.0]])


def test_lines_longer_than_the_buffer(tmp_path):
    # Data lines of 10 fields of 1000 bytes, far beyond the 8192-byte buffer,
    # and lines crossing buffer boundaries at every offset.
    width = 1000
    rows = [[float(b * 10 + i) for i in range(10)] for b in range(50)]
    path = write_plot(tmp_path, plot_text(rows, width, fmt=f"%{width}.1f"))
    times, columns = read(path, width)
    assert times == [b * 10.0 for b in range(50)]
    assert columns[8] == [b * 10.0 + 9 for b in range(50)]


def test_many_blocks_across_buffer_refills(tmp_path):
    rows = [[i * 0.5, -i * 0.25] for i in range(20000)]
    times, columns = read(write_plot(tmp_path, plot_text(rows, 12)), 12)
    assert times == [i * 0.5 for i in range(20000)]
    assert columns == [[-i * 0.25 for i in range(20000)]]


@pytest.mark.parametrize("first_block_padding", [0, 20000])
def test_blocks_of_varying_length_and_mixed_ascii_lines(tmp_path, first_block_padding):
    # The result's storage is sized from the first block; a long first block
    # makes that estimate far too small, so the storage grows many times.
    # Lines carrying a non-ASCII comment after their fields take the checked
    # path, the others the fast one; each value must still land in its place.
    rows = [[b + i / 4 for i in range(13)] for b in range(6000)]
    lines = plot_text(rows, 12).split("\n")
    data_line = 0
    for n, line in enumerate(lines):
        if line.startswith(" STEP") or n <= 13 or not line:
            continue
        if data_line < 2:
            lines[n] = line + " " * first_block_padding
        elif data_line % 7 == 3:
            lines[n] = line + "  note é "
        data_line += 1
    times, columns = read(write_plot(tmp_path, "\n".join(lines)), 12)
    assert times == [float(b) for b in range(6000)]
    assert columns == [[b + i / 4 for b in range(6000)] for i in range(1, 13)]


def test_more_parameters_than_a_storage_step(tmp_path):
    # 70,001 parameters: the storage grows block by block.
    count = 70001
    names = "".join(f"P{i}\n" for i in range(count))
    blocks = []
    for b in range(3):
        values = [(b * 7 + i) % 100 for i in range(count)]
        lines = ["".join(f"{v:3d}" for v in values[s:s + 10]) for s in range(0, count, 10)]
        blocks.append("step\n" + "\n".join(lines) + "\n")
    times, columns = read(write_plot(tmp_path, f"N {count}\n" + names + "".join(blocks)), 3)
    assert times == [0.0, 7.0, 14.0]
    assert len(columns) == count - 1
    assert all(columns[i - 1] == [float((b * 7 + i) % 100) for b in range(3)] for i in range(1, count))


def test_multibyte_padding_takes_bytes_of_the_field(tmp_path):
    # A no-break space is trimmed like a blank but takes two bytes.
    path = write_plot(tmp_path, "2\nT\nA\n\n\u00a01.5  2.5\u00a0\n")
    assert read(path, 6) == ([1.5], [[2.5]])


def test_nothing_is_left_open(tmp_path):
    good = write_plot(tmp_path, HEADER + "s\n  1  2  3\n", "good.txt")
    bad = write_plot(tmp_path, HEADER + "s\n  1  x  3\n", "bad.txt")
    before = sorted(os.listdir("/proc/self/fd"))
    for _ in range(50):
        read(good, 3)
        read_message(bad, 3)
        read_message(str(tmp_path / "missing"), 3)
    assert sorted(os.listdir("/proc/self/fd")) == before
    assert read(good, 3) == ([1.0], [[2.0], [3.0]])


@pytest.mark.parametrize("content, n_digits, message", MALFORMED)
def test_malformed_files(tmp_path, content, n_digits, message):
    assert read_message(write_plot(tmp_path, content), n_digits) == message


@pytest.mark.parametrize("count_line", [b"12.0", b"1e1", b"12a", b"+", b"++1", b"-0", b"\xd9\xa1"])
def test_invalid_count_writes_the_notice_first(tmp_path, capfd, count_line):
    message = read_message(write_plot(tmp_path, b"x " + count_line + b"\n"), 12)
    line = (b"x " + count_line).decode()
    assert message == f"The first line should end with the number of parameters:\n'{line}'"
    assert capfd.readouterr().out == f"Error: '{count_line.decode()}' is not a valid number of parameters!\n"


@pytest.mark.parametrize("count_line", [b"", b"   \t", b"0", b"+0", b"title 000"])
def test_no_parameters_declared(tmp_path, capfd, count_line):
    message = read_message(write_plot(tmp_path, count_line + b"\nT\n\n 1\n"), 2)
    assert message == "The first line declares no parameters: a plot file needs at least one, the time"
    assert capfd.readouterr().out == ""


def test_missing_file(tmp_path):
    assert read_message(str(tmp_path / "nope.txt"), 12) == (
        "Plot file not found!: not found: No such file or directory (os error 2)")


def test_directory(tmp_path):
    assert read_message(str(tmp_path), 12) == "Failed to read line!: is a directory: Is a directory (os error 21)"


@pytest.mark.parametrize("path", ["plot\x00.txt", "\x00", "/etc/passwd\x00"])
def test_path_with_nul(path):
    assert read_message(path, 12) == "Plot file not found!: invalid input: file name contained an unexpected NUL byte"


def test_empty_path():
    assert read_message("", 12) == "Plot file not found!: not found: No such file or directory (os error 2)"


def test_n_digits_zero(tmp_path):
    assert read(write_plot(tmp_path, HEADER), 0) == ([], [[], []])
    assert read_message(write_plot(tmp_path, HEADER + "s\n  1  2  3\n"), 0) == "Could not parse line: Empty"


@pytest.mark.parametrize("n_digits", [2**64 - 1, 2**63, 2**63 + 1, 2**32 + 1])
def test_huge_n_digits_never_wraps(tmp_path, n_digits):
    path = write_plot(tmp_path, HEADER + "s\n  1  2  3\n")
    assert read_message(path, n_digits) == f"end byte index {n_digits} is out of bounds for string of length 9"
    assert read(write_plot(tmp_path, HEADER, "empty.txt"), n_digits) == ([], [[], []])


def test_next_call_after_failures_succeeds(tmp_path):
    good = write_plot(tmp_path, HEADER + "s\n  1  2  3\n", "good.txt")
    for content in [b"", b"x\n", HEADER.encode() + b"s\n\xff\n"]:
        read_message(write_plot(tmp_path, content), 3)
        assert read(good, 3) == ([1.0], [[2.0], [3.0]])

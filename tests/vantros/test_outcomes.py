"""vantros against tarvel: the same values bit for bit and the same failures (line) on
generated, malformed and random files; the width inferred; partial reads of files cut off."""

import random
import struct
import warnings
from pathlib import Path

import numpy as np
import pytest
from hypothesis import given

import generate_plot
import vantros
from support.cases import HEADER, MALFORMED
from support.files import plot_text, write_plot
from support.outcomes import plot_bits, same, tarvel_outcome, vantros_outcome
from support.strategies import examples, plot_files


def agree(path, n_digits):
    expected = tarvel_outcome(path, n_digits)
    got = vantros_outcome(path, n_digits)
    assert same(got, expected), (got, expected, Path(path).read_bytes()[:300])
    return expected


@pytest.mark.parametrize("n_digits", [12, 15])
@pytest.mark.parametrize("parameters, crlf", [(1, False), (10, True), (11, False), (23, False), (250, True)])
def test_generated_files_agree_and_infer_their_width(tmp_path, parameters, n_digits, crlf):
    path = str(tmp_path / "gen.plt")
    generate_plot.generate_plot(path, parameters, 211, n_digits, seed=parameters, crlf=crlf)
    expected = agree(path, n_digits)
    inferred = vantros.read(path)
    assert inferred.n_digits == n_digits
    assert np.array_equal(plot_bits(inferred), expected[1])
    assert inferred.names == tuple(generate_plot.parameter_names(parameters))


@pytest.mark.parametrize("content, n_digits, message", MALFORMED)
def test_malformed_files_fail_at_the_same_line(tmp_path, content, n_digits, message):
    outcome = agree(write_plot(tmp_path, content), n_digits)
    assert outcome[0] == "failed"


@examples(300)
@given(plot_files())
def test_random_files_agree(tmp_path_factory, file):
    data, n_digits = file
    path = tmp_path_factory.getbasetemp() / "random.plt"
    path.write_bytes(data)
    agree(str(path), n_digits)


@pytest.mark.parametrize("seed", range(3))
def test_random_bit_patterns(tmp_path, seed):
    # Every kind of binary32 value, NaN (both signs) and signed zeros and
    # infinities included, written as the shortest decimal that reads back to it and read back exactly.
    rng = random.Random(seed)
    specials = [0x00000000, 0x80000000, 0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00000, 1, 0x807FFFFF]
    values = []
    for _ in range(13 * 40):
        bits = rng.choice(specials) if rng.random() < 0.2 else rng.getrandbits(32)
        if (bits >> 23) & 0xFF == 0xFF and bits & 0x7FFFFF:
            bits = (bits & 0x80000000) | 0x7FC00000  # NaN as the file can write it
        (value,) = struct.unpack("<f", struct.pack("<I", bits))
        values.append(value)
    rows = [values[i:i + 13] for i in range(0, len(values), 13)]
    def shortest(v):
        if v != v:
            return "-nan" if np.signbit(v) else "nan"
        return np.format_float_scientific(np.float32(v))

    shortest = [[shortest(v).rjust(18) for v in row] for row in rows]
    text = "".join(["T 13\n", "".join(f"P{p}\n" for p in range(13))] +
                   [f"step\n{''.join(r[:10])}\n{''.join(r[10:])}\n" for r in shortest])
    path = write_plot(tmp_path, text)
    expected = agree(path, 18)
    want = np.array(rows, dtype=np.float32).T.view(np.uint32)
    assert np.array_equal(expected[1], want)
    assert np.array_equal(plot_bits(vantros.read(path)), want)


def test_nothing_is_written_to_the_standard_streams(tmp_path, capfd):
    for content, n_digits, _ in (p.values for p in MALFORMED):
        path = write_plot(tmp_path, content)
        with pytest.raises(vantros.PlotFileError):
            vantros.read(path, n_digits)
    with pytest.raises(FileNotFoundError):
        vantros.read(tmp_path / "missing.plt", 12)
    assert capfd.readouterr() == ("", "")


KILLED = ("; the file ends inside block {}: pass partial=True (on the command line: --partial) to read the "
          "complete blocks before it")


@pytest.mark.parametrize("content, line, parameter, reason", [
    # (A failure at the first data line says what width its length gives.)
    (HEADER + "s\n  1  2\n", 6, 2, "data line has 6 bytes, too short for field 3 (bytes 6..9); the first data line "
                                   "holds fields of 2 bytes: pass n_digits=2 or leave it out"),
    (HEADER + "s\n  1\x1b[J  3\n", 6, 1, r"field 2 (bytes 3..6) is not a number: '\x1b[J'"),
    (HEADER + "s\n  1     3\n", 6, 1, "field 2 (bytes 3..6) is blank: '   '"),
    ("1\nT\ns\n          é\n", 4, 0, "field 1 (bytes 0..11) ends inside the character 'é' (bytes 10..12); the first "
                                 "data line holds fields of 12 bytes: pass n_digits=12 or leave it out"),
    ("x 12\x07a\n", 1, None, r"the first line must end with the number of parameters, not '12\x07a'"),
    (HEADER + "s\n", 5, None, "the file ends inside a block: a data line is missing" + KILLED.format(1)),
    # (A run killed while it wrote: the end of the file cuts its last line.)
    (HEADER + "s\n  1  2  3\ns\n  1  2", 8, 2, "data line has 6 bytes, too short for field 3 (bytes 6..9)" +
     KILLED.format(2)),
    (HEADER + "s\n  1  2  3\ns\n  1  2\n", 8, 2, "data line has 6 bytes, too short for field 3 (bytes 6..9)"),
    ("", 0, None, "the file is empty: it has no count line"),
    ("3\nA\n", 2, None, "the file ends among the parameter name lines"),
    ("0\n", 1, None, "the first line declares no parameters: a plot file needs at least one, the time"),
    (b"3\nA\xff\n", 2, None, "the line is not valid UTF-8"),
])
def test_error_attributes_and_words(tmp_path, content, line, parameter, reason):
    path = write_plot(tmp_path, content)
    with pytest.raises(vantros.PlotFileError) as caught:
        vantros.read(path, 3 if "1\nT" not in str(content) else 11)
    error = caught.value
    assert isinstance(error, ValueError)
    assert (error.path, error.line, error.parameter, error.reason) == (path, line, parameter, reason)
    assert str(error) == f"{path}, line {line}: {reason}"
    import pickle
    again = pickle.loads(pickle.dumps(error))
    assert (type(again), str(again), again.parameter) == (vantros.PlotFileError, str(error), parameter)


@pytest.mark.parametrize("content, line, said", [
    (HEADER + "s\n 1.0 2.0 3.00\n", 6, "the first data line has 13 bytes, which is not a multiple of the 3 fields"),
    (HEADER + "s\n\n", 6, "the first data line is empty;"),
    (HEADER + "s\n\r\n", 6, "the first data line is empty;"),
])
def test_width_that_cannot_be_inferred(tmp_path, content, line, said):
    path = write_plot(tmp_path, content)
    with pytest.raises(vantros.PlotFileError) as caught:
        vantros.read(path)
    assert caught.value.line == line and caught.value.parameter is None
    assert "could not be inferred" in caught.value.reason and caught.value.reason.endswith("; pass n_digits")
    assert said in caught.value.reason


def test_file_without_blocks_has_no_width(tmp_path):
    plot = vantros.read(write_plot(tmp_path, HEADER))
    assert (plot.n_digits, len(plot), plot.names, plot.values.shape) == (None, 0, ("TIME", "A", "B"), (0, 3))
    assert vantros.read(write_plot(tmp_path, HEADER), 12).n_digits == 12


# ---------------------------------------------------------------- partial reads

def cut_file(tmp_path, blocks=5, parameters=13):
    rows = [[b + p / 100 for p in range(parameters)] for b in range(blocks)]
    text = plot_text(rows, 12).encode()
    return text, rows


def block_ends(text, parameters=13):
    """Byte offsets just after each complete block."""
    lines = text.split(b"\n")
    per_block = 1 + (parameters + 9) // 10
    header = 1 + parameters
    ends, offset = [], sum(len(line) + 1 for line in lines[:header])
    for b in range((len(lines) - 1 - header) // per_block):
        offset += sum(len(line) + 1 for line in lines[header + b * per_block: header + (b + 1) * per_block])
        ends.append(offset)
    return ends


def test_partial_reads_give_the_complete_blocks(tmp_path):
    # The file cut at every byte of its last two blocks, and inside a
    # multi-byte character of a trailing comment.
    text, rows = cut_file(tmp_path)
    ends = block_ends(text)
    full = tarvel_outcome(write_plot(tmp_path, text, "full.plt"), 12)[1]
    for cut in range(ends[2] + 1, len(text)):
        data = text[:cut]
        path = write_plot(tmp_path, data)
        complete = sum(end <= cut for end in ends)
        expected = tarvel_outcome(path, 12)
        if data.endswith(b"\n") and cut in ends:
            assert expected[0] == "ok"
            continue
        if expected[0] == "ok":  # the last line lacks only its line end
            assert cut == ends[complete] - 1
            continue
        assert same(vantros_outcome(path, 12), expected)
        with pytest.warns(vantros.IncompleteFileWarning) as warned:
            plot = vantros.read(path, 12, partial=True)
        assert not plot.complete and len(plot) == complete
        assert np.array_equal(plot_bits(plot), full[:, :complete])
        warning = warned[0].message
        assert (warning.blocks, warning.line) == (complete, expected[1])
        assert f"{complete} complete blocks read" in str(warning)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert vantros.read(write_plot(tmp_path, text), 12, partial=True).complete


@pytest.mark.parametrize("reads", [
    lambda paths: [vantros.read(path, 3, partial=True) for path in paths],
    lambda paths: vantros.read_many(paths, 3, partial=True),
    lambda paths: vantros.read_many(paths, 3, partial=True, max_workers=1),
], ids=["read", "read_many", "read_many-one-worker"])
def test_the_warning_of_a_partial_read_points_at_the_callers_line(tmp_path, reads):
    cut = HEADER.encode() + b"s\n  1  2  3\ns\n  1  2"
    paths = [write_plot(tmp_path, HEADER.encode() + b"s\n  1  2  3\n", "whole.plt")] + [
        write_plot(tmp_path, cut, f"cut{k}.plt") for k in range(3)]
    with pytest.warns(vantros.IncompleteFileWarning) as warned:
        reads(paths)
    # Each in the order of the files, from this file (the worker threads' reads included).
    assert [w.message.path for w in warned] == [str(p) for p in paths[1:]]
    assert {w.filename for w in warned} == {__file__}


@pytest.mark.parametrize("data", [
    HEADER.encode() + b"s\n  1  2  3\ns\n  1  \xe2\x82",      # a character cut off
    HEADER.encode() + b"s\n  1  2  3\ns\n  1  2  3\ns \xc3",  # ... in a leading line
    HEADER.encode() + b"s\n  1  2  3\n\n",                    # an empty last line
])
def test_partial_cut_off_cases(tmp_path, data):
    with pytest.warns(vantros.IncompleteFileWarning):
        plot = vantros.read(write_plot(tmp_path, data), 3, partial=True)
    assert plot.complete is False and plot.time.tolist() == [1.0] * len(plot) and len(plot) >= 1


@pytest.mark.parametrize("data", [
    HEADER.encode() + b"s\n  1  2  3\ns\n  1  x  3",          # a bad field, not a cut
    HEADER.encode() + b"s\n  1  2  3\ns\n  1  2\n",           # a short line that has its line end
    HEADER.encode() + b"s\n  1  2  3\ns\n  1  2  3\xff",      # a byte no character starts with
    HEADER.encode() + b"s\n  1  2  3\ns\n        \xc3\xa9",  # a field end inside a character
    b"3\nTIME\nA",                                            # cut among the names
])
def test_partial_still_raises_other_deviations(tmp_path, data):
    path = write_plot(tmp_path, data)
    with pytest.raises(vantros.PlotFileError) as caught:
        vantros.read(path, 3, partial=True)
    assert same(("failed", caught.value.line), tarvel_outcome(path, 3))


def width_changed_file(parameters=23, blocks=6, changed_block=4, changed_line=0, new_line=None):
    """A 12-byte file of `parameters` parameters whose data line `changed_line` of block `changed_block` is
    `new_line(old_line)` (a str); the changed line's number, counted from 1."""
    rows = [[b + p / 8 for p in range(parameters)] for b in range(blocks)]
    lines = plot_text(rows, 12).splitlines(keepends=True)
    per_block = 1 + -(-parameters // 10)
    at = 1 + parameters + changed_block * per_block + 1 + changed_line
    lines[at] = new_line(lines[at].rstrip("\n")) + "\n"
    return "".join(lines), at + 1


WIDTH_CHANGES = [
    # A later line of 13-byte fields in a 12-byte file: read at 12, its fields would give other values.
    pytest.param(lambda line: "".join(" " + line[i:i + 12] for i in range(0, len(line), 12)), 0, 130, 10,
                 id="wider-fields"),
    pytest.param(lambda line: line[:-12], 2, 24, 3, id="a-field-short"),           # the block's last line: 3 fields
    pytest.param(lambda line: line + " ! note", 1, 127, 10, id="text-after-the-fields"),
    pytest.param(lambda line: line[:-1], 0, 119, 10, id="a-byte-short"),
    pytest.param(lambda line: "", 1, 0, 10, id="empty"),
]


@pytest.mark.parametrize("change, changed_line, length, fields", WIDTH_CHANGES)
def test_width_inferred_holds_for_every_data_line(tmp_path, change, changed_line, length, fields):
    # The width inferred from the first data line is the file's: every data line is as long as its
    # fields, else the read stops there (not read at the wrong offsets); with the width given, the
    # outcome is tarvel's, whatever it is.
    text, line = width_changed_file(changed_line=changed_line, new_line=change)
    path = write_plot(tmp_path, text)
    with pytest.raises(vantros.PlotFileError) as caught:
        vantros.read(path)
    error = caught.value
    assert (error.line, error.parameter) == (line, None)
    assert error.reason == (f"the field width changed: the data line has {length} bytes, not the {fields * 12} of its "
                            f"{fields} field{'s' if fields > 1 else ''} of 12 bytes (the width inferred from the first "
                            "data line); where the line holds text after its fields, pass n_digits=12")
    agree(path, 12)
    with pytest.raises(vantros.PlotFileError):
        vantros.read(path, partial=True)  # not a file cut off


def test_width_inferred_leaves_a_cut_off_last_line_to_partial_reads(tmp_path):
    text, _ = width_changed_file(changed_block=5, changed_line=1, new_line=lambda line: line)
    cut = text[:-30]  # inside the last block's last data line, which then has no line end
    path = write_plot(tmp_path, cut)
    assert same(vantros_outcome(path, None), tarvel_outcome(path, 12))
    with pytest.warns(vantros.IncompleteFileWarning):
        plot = vantros.read(path, partial=True)
    assert len(plot) == 5 and plot.n_digits == 12
    # A last line without its line end that is as long as its fields is a whole line.
    assert len(vantros.read(write_plot(tmp_path, text[:-1]))) == 6


@pytest.mark.parametrize("content, n_digits, hint", [
    (plot_text([[0.5, 1.5, 2.5]], 15), 12, 15),
    (plot_text([[0.5, 1.5, 2.5]], 12), 15, 12),
    (plot_text([[b + p for p in range(23)] for b in range(2)], 15), 12, 15),
    (plot_text([[0.5, 1.5, 2.5]], 15) + " STEP\n 1.0\n", 15, None),   # at a later line: the first one fits
    (HEADER + "s\n 1.00000E+00 2.00000E+00 3.00000E+00 x\n", 11, None),  # 38 bytes: no width for 3 fields
    (HEADER + "s\n 1.00000E+00 2.00000E+00 3.00000E+0x\n", 12, None),    # the width given is the line's
])
def test_a_width_given_that_the_first_data_line_does_not_fit(tmp_path, content, n_digits, hint):
    path = write_plot(tmp_path, content)
    with pytest.raises(vantros.PlotFileError) as caught:
        vantros.read(path, n_digits)
    said = f"; the first data line holds fields of {hint} bytes: pass n_digits={hint} or leave it out"
    assert caught.value.reason.endswith(said) if hint else "first data line holds" not in caught.value.reason
    agree(path, n_digits)
    if hint:
        assert vantros.read(path).n_digits == vantros.read(path, hint).n_digits == hint

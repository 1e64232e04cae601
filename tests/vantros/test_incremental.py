"""The native reads of a file that comes in parts: vantros._reader.IncrementalReader, whose blocks handed out
joined, and whose failure, are those of a partial read of the whole file however the file is cut into feeds;
and vantros._reader.read_header, the header and first block of a file's first bytes, checked as a read of
the whole file checks them."""

import io
import signal
import threading

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

from support.cases import HEADER, MALFORMED
from support.files import plot_text
from support.strategies import examples, plot_files
from vantros import _reader

ROWS = [[float(10 * block + j) - 0.5 for j in range(23)] for block in range(40)]
NAMES = ["TIME"] + [f"P{j:02d} é" for j in range(1, 23)]
GOOD = {
    "width-12": (plot_text(ROWS, 12, NAMES).encode(), 12),
    "width-15": (plot_text(ROWS, 15, NAMES).encode(), 15),
    "crlf": (plot_text(ROWS, 12, NAMES, newline="\r\n").encode(), 12),
    "one-parameter": (plot_text([[b * 0.25] for b in range(30)], 15, ["TIME"]).encode(), 15),
    "no-final-line-feed": (plot_text(ROWS[:5], 12, NAMES).encode()[:-1], 12),
    "header-only": (plot_text(ROWS, 12, NAMES).encode().split(b" STEP")[0], 12),
    "cut-in-a-block": (plot_text(ROWS[:6], 12, NAMES).encode()[:-30], 12),
}
# Files longer than the line reader's 8192-byte buffer, one with a line longer than it.
LONG = plot_text([[b * 1.5, -b * 1.0, b * 3.0] for b in range(400)], 15, ["TIME", "A", "B"]).encode()
LONG_LINE = HEADER.encode() + b"s" * 9000 + b"\n  1  2  3\n" + b"s\n  4  5  6\n" * 3


def values_of(result):
    """The values of a ReadResult or FeedResult as rows x blocks binary32 bit patterns."""
    return np.frombuffer(result.values, np.float32).reshape(result.rows, result.blocks).view(np.uint32)


def end_of_line(data, line):
    """Where line `line` (from 1) of `data` ends, its line feed included (0 for line 0)."""
    at = 0
    for _ in range(line):
        at = data.index(b"\n", at) + 1
    return at


def whole_outcome(data, **options):
    """What a partial read of the whole file gives: ("ok", values, incomplete), ("failed", the values of the
    complete blocks before the failing line, facts), or ("column", error type, message)."""
    try:
        result = _reader.read(io.BytesIO(data), "f", partial=True, **options)
    except _reader.ReadError as error:
        (facts,) = error.args
        # The lines before the failing one read without failure; their complete blocks are those before it.
        try:
            before = values_of(_reader.read(io.BytesIO(data[:end_of_line(data, facts.line - 1)]), "f",
                                            partial=True, **options))
        except _reader.ReadError:  # (it fails in the header: no blocks)
            before = None
        return ("failed", before, facts)
    except (LookupError, ValueError) as error:
        return ("column", type(error).__name__, str(error))
    return ("ok", values_of(result), result.incomplete)


def fed_outcome(pieces, final_alone=True, **options):
    """The outcome of an IncrementalReader fed `pieces`, in whole_outcome's form; `final_alone`: the end of
    the file is told by a final feed of no bytes, else with the last piece."""
    reader = _reader.IncrementalReader("f", **options)
    parts = []
    pieces = list(pieces) + ([b""] if final_alone else [])
    try:
        for k, piece in enumerate(pieces):
            final = k == len(pieces) - 1
            got = reader.feed(piece, final=final)
            assert final or got.incomplete is None  # (a block cut off by a feed's end goes on in the next)
            parts.append(values_of(got))
            if got.failure is not None:
                assert got.incomplete is None
                return ("failed", joined(parts), got.failure)
    except (LookupError, ValueError) as error:
        return ("column", type(error).__name__, str(error))
    assert reader.blocks == sum(part.shape[1] for part in parts)
    return ("ok", joined(parts), got.incomplete)


def joined(parts):
    parts = [part for part in parts if part.size or part.shape[0]]
    return np.concatenate(parts, axis=1) if parts else None


def same_outcome(fed, whole):
    assert fed[0] == whole[0], (fed, whole)
    if fed[0] == "column":
        assert fed == whole
        return
    fed_values, whole_values = fed[1], whole[1]
    if whole_values is None or whole_values.shape[1] == 0:
        assert fed_values is None or fed_values.shape[1] == 0, fed_values
    else:
        assert fed_values.shape == whole_values.shape and np.array_equal(fed_values, whole_values)
    assert fed[2] == whole[2], (fed[2], whole[2])  # every fact: kind, line, parameter, byte range, text


FILES = [pytest.param(*case.values[:2], id=case.id) for case in MALFORMED] + [
    pytest.param(data, n_digits, id=name) for name, (data, n_digits) in GOOD.items()] + [
    pytest.param(LONG, 15, id="longer-than-the-buffer"), pytest.param(LONG_LINE, 3, id="line-longer-than-the-buffer")]


@pytest.mark.parametrize("inferred", [False, True], ids=["width-given", "width-inferred"])
@pytest.mark.parametrize("data, n_digits", FILES)
def test_every_cut_into_two_feeds_gives_the_whole_read(data, n_digits, inferred):
    options = {"n_digits": None if inferred else n_digits}
    whole = whole_outcome(data, **options)
    same_outcome(fed_outcome([data], **options), whole)
    same_outcome(fed_outcome([data], final_alone=False, **options), whole)
    for cut in range(len(data) + 1):
        same_outcome(fed_outcome([data[:cut], data[cut:]], final_alone=cut % 2 == 0, **options), whole)


@pytest.mark.parametrize("columns", [["P03 é"], [-1, "P15 é"], ["NONE"], [99], [0]])
@pytest.mark.parametrize("name", ["width-12", "cut-in-a-block"])
def test_byte_by_byte_feeds_keep_the_columns_a_read_keeps(name, columns):
    data, n_digits = GOOD[name]
    for options in ({"n_digits": n_digits, "columns": columns}, {"columns": columns}):
        whole = whole_outcome(data, **options)
        same_outcome(fed_outcome([data[k:k + 1] for k in range(len(data))], **options), whole)
        same_outcome(fed_outcome([data[:100], data[100:-7], data[-7:]], final_alone=False, **options), whole)


@examples(300)
@given(st.data())
def test_any_file_cut_anywhere_gives_the_whole_read(data):
    content, n_digits = data.draw(plot_files())
    options = {"n_digits": data.draw(st.sampled_from([n_digits, None]))}
    cuts = sorted(data.draw(st.lists(st.integers(0, len(content)), max_size=6)))
    bounds = [0, *cuts, len(content)]
    pieces = [content[a:b] for a, b in zip(bounds, bounds[1:])]
    same_outcome(fed_outcome(pieces, final_alone=data.draw(st.booleans()), **options),
                 whole_outcome(content, **options))


def test_a_feed_reads_only_the_new_bytes_and_the_tail():
    data, _ = GOOD["width-12"]
    starts = [at for at in range(len(data)) if data.startswith(b" STEP", at)] + [len(data)]  # the blocks'
    header_end = starts[0]
    reader = _reader.IncrementalReader("f")
    assert reader.feed(data[:header_end - 3]).blocks == 0
    assert (reader.names, reader.parameter_count, reader.lines, reader.pending_bytes) == (
        None, 23, 0, header_end - 3)
    assert reader.feed(data[header_end - 3:starts[1] + 5]).blocks == 1
    assert (reader.names, reader.header_bytes, reader.lines_per_block, reader.n_digits) == (
        tuple(NAMES), header_end, 4, 12)
    assert (reader.lines, reader.blocks, reader.pending_bytes) == (24 + 4, 1, 5)
    # One new block at a time: what stays behind is the start of the next one.
    for b in range(2, len(ROWS)):
        got = reader.feed(data[starts[b - 1] + 5:starts[b] + 5])
        assert (got.blocks, reader.blocks, reader.pending_bytes, reader.lines) == (1, b, 5, 24 + 4 * b)
        assert values_of(got).view(np.float32)[:, 0].tolist() == ROWS[b - 1]
    got = reader.feed(data[starts[-2] + 5:], final=True)
    assert (got.blocks, reader.blocks, reader.pending_bytes, got.failure, got.incomplete) == (1, 40, 0, None, None)


def test_a_failure_ends_the_read_after_the_blocks_before_it():
    good = plot_text(ROWS[:3], 12, NAMES).encode()
    data = good + b" STEP 3\n" + b" 1.00000E+00" * 3 + b"  not a num " + b"\n" + good[-200:]
    reader = _reader.IncrementalReader("f", n_digits=12)
    got = reader.feed(data)
    assert got.blocks == 3 and got.failure.kind == "field_not_number" and got.failure.line == 24 + 12 + 2
    assert values_of(got).view(np.float32).T.tolist() == ROWS[:3]
    for data, final in ((b"more\n", False), (b"", True)):
        with pytest.raises(ValueError, match=r"^the read is over \(a final feed, or a deviation of the file\): "
                                             r"feed\(\) takes no more bytes$"):
            reader.feed(data, final=final)
    ended = _reader.IncrementalReader("f")
    ended.feed(good, final=True)
    with pytest.raises(ValueError, match="the read is over"):
        ended.feed(b"")


@pytest.mark.parametrize("where", ["header", "blocks"])
def test_ctrl_c_in_a_long_feed_changes_nothing(where):
    # A feed checks for signals as a read does: Ctrl-C ends it, the caller's buffer stays exported (a
    # bytearray cannot be resized) while it runs, and afterwards the reader is as it was: the same bytes
    # fed again give the whole read.
    block = b" STEP\n" + b" 1.00000E+00 2.50000E+00-3.00000E+00\n"
    if where == "header":
        data = bytearray(b"c 3000000\n" + b"N\n" * 3_000_000 + b" STEP\n" + b" 1.00000E+00" * 10 + b"\n")
    else:
        data = bytearray(b"c 3\nT\nA\nB\n" + block * 1_500_000)
    reader = _reader.IncrementalReader("f")
    seen = []

    def interrupt(signum, frame):
        try:
            reader.feed(b"")
        except RuntimeError as busy:  # the signal came during the feed
            seen.append(str(busy))
            try:
                data.extend(b"x")
            except BufferError:
                seen.append("exported")
            raise KeyboardInterrupt from None

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        for _ in range(20):  # (until a signal comes during a feed)
            signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
            try:
                reader.feed(data)
            except KeyboardInterrupt:
                break
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
            reader = _reader.IncrementalReader("f")
    finally:
        signal.signal(signal.SIGALRM, previous)
    assert seen == ["a feed() of this IncrementalReader is under way", "exported"]
    assert (reader.blocks, reader.pending_bytes, reader.parameter_count, reader.lines) == (0, 0, None, 0)
    got = reader.feed(data, final=True)
    whole = _reader.read(io.BytesIO(bytes(data)), "f", partial=True)
    assert (got.blocks, got.rows, got.failure, reader.names) == (whole.blocks, whole.rows, None, whole.names)
    assert np.array_equal(values_of(got), values_of(whole))


def test_a_cancelled_feed_changes_nothing():
    data = b"c 3\nT\nA\nB\n" + b" STEP\n 1.00000E+00 2.50000E+00-3.00000E+00\n" * 200_000  # 8.6 MB
    reader = _reader.IncrementalReader("f")
    cancel = _reader.Cancellation()
    cancel.set()
    with pytest.raises(_reader.ReadCancelled):
        reader.feed(data, cancel=cancel)
    assert (reader.blocks, reader.pending_bytes, reader.names) == (0, 0, None)
    got = reader.feed(data, cancel=_reader.Cancellation())
    assert (got.blocks, reader.blocks, reader.pending_bytes) == (200_000, 200_000, 0)


def test_feeds_from_other_threads_read_without_the_lock():
    data = b"c 3\nT\nA\nB\n" + b" STEP\n 1.00000E+00 2.50000E+00-3.00000E+00\n" * 400_000
    readers = [_reader.IncrementalReader("f") for _ in range(4)]
    got = [None] * 4

    def feed(k):
        got[k] = readers[k].feed(memoryview(data), final=True)

    threads = [threading.Thread(target=feed, args=(k,)) for k in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert all(result.blocks == 400_000 and result.rows == 3 for result in got)


@pytest.mark.parametrize("call, error, message", [
    (lambda: _reader.IncrementalReader(b"f"), TypeError, None),
    (lambda: _reader.IncrementalReader("f", n_digits=1.5), TypeError, "cannot be interpreted as an integer"),
    (lambda: _reader.IncrementalReader("f", columns=3), TypeError, "columns must be a sequence of names"),
    (lambda: _reader.IncrementalReader("f").feed("text"), TypeError, "bytes-like object is required"),
    (lambda: _reader.IncrementalReader("f").feed(b"", True), TypeError, "takes at most 1 positional argument"),
    (lambda: _reader.IncrementalReader("f").feed(b"", cancel=True), TypeError, "cancel must be None or a"),
    (lambda: _reader.read_header(b"", ended=False, n_digits=-1), OverflowError, None),
    (lambda: _reader.read_header(b""), TypeError, "missing required argument 'ended'"),
    (lambda: _reader.read_header(b"1\nT\n", ended=True, columns=["X"]), KeyError, "X"),
    (lambda: _reader.read_header(b"1\nT\n", ended=True, columns=[2]), IndexError, "column index 2 is out of range"),
])
def test_a_call_that_does_not_fit_raises(call, error, message):
    with pytest.raises(error) as caught:
        call()
    if message is not None:
        assert message in str(caught.value)


# (first bytes, ended, options, the HeaderFacts fields as a dict, or the failure kind and line)
COUNT_2 = b"VANTROS 2\nTIME\nA\n"
WIDE = b"11\n" + b"N\n" * 11
HEADER_CASES = [
    pytest.param(b"", False, {}, {"state": "count_line"}, id="nothing"),
    pytest.param(b"VANTROS 2", False, {}, {"state": "count_line"}, id="count-line-cut"),
    pytest.param(b"VANTROS 2\nTI", False, {}, {"state": "name_lines", "parameter_count": 2, "lines_per_block": 2},
                 id="name-lines-cut"),
    pytest.param(COUNT_2, False, {}, {"state": "first_block", "names": ("TIME", "A"), "header_bytes": 17,
                                      "header_lines": 3}, id="header-only"),
    pytest.param(COUNT_2 + b"step\n", False, {}, {"state": "first_block"}, id="leading-line-only"),
    pytest.param(COUNT_2 + b"step\n  1  2", False, {}, {"state": "first_block", "n_digits": None},
                 id="first-data-line-cut"),
    pytest.param(WIDE + b"s\n" + b"  1" * 10 + b"\n", False, {}, {"state": "first_block", "n_digits": 3},
                 id="width-inferred-block-unfinished"),
    pytest.param(COUNT_2 + b"step\n  1  2\n", False, {}, {"state": "complete", "n_digits": 3}, id="complete"),
    pytest.param(COUNT_2 + b"step\n  1  2", True, {}, {"state": "complete", "n_digits": 3},
                 id="complete-without-line-feed"),
    pytest.param(COUNT_2 + b"step\n  1  2\nstep\n xx\n", False, {"n_digits": 3}, {"state": "complete", "n_digits": 3},
                 id="second-block-not-checked"),
    pytest.param(COUNT_2 + b"step\n  1  2\n", False, {"columns": ["A"]}, {"names": ("TIME", "A")}, id="columns"),
    pytest.param(COUNT_2, True, {}, {"state": "first_block", "n_digits": None}, id="ended-after-header"),
    pytest.param(b"1000000000000000000\nA\nB\n", False, {},
                 {"state": "name_lines", "parameter_count": 10**18, "lines_per_block": 10**17 + 1}, id="huge-count"),
    pytest.param(b"18446744073709551615\n", False, {}, {"lines_per_block": 1844674407370955163},
                 id="largest-count"),
    pytest.param(b"1000000000000000000\nA\nB\n", True, {}, ("missing_name_line", 3), id="huge-count-ended"),
    pytest.param(b"", True, {}, ("empty_file", 0), id="empty-file"),
    pytest.param(b"12 parameters\n", False, {}, ("invalid_count", 1), id="word-after-count"),
    pytest.param(b"0\nT", False, {}, ("no_parameters", 1), id="count-of-zero"),
    pytest.param(b" \n", False, {}, ("no_parameters", 1), id="blank-count-line"),
    pytest.param(b"VANTROS \xff 3", True, {}, ("invalid_utf8", 1), id="count-line-not-utf8"),
    pytest.param(b"3\nTIME\nA\xc0\x80\nB", False, {}, ("invalid_utf8", 3), id="name-line-not-utf8"),
    pytest.param(COUNT_2 + b"step\n", True, {}, ("missing_data_line", 4), id="ended-in-first-block"),
    pytest.param(COUNT_2 + b"step\n  1 xx\n", False, {"n_digits": 3}, ("field_not_number", 5), id="bad-field"),
    pytest.param(COUNT_2 + b"step\n  1  2 \n", False, {}, ("width_not_inferable", 5), id="width-not-inferable"),
    pytest.param(WIDE + b"s\n" + b"  1" * 10 + b"\n   2\n", False, {}, ("width_changed", 15), id="width-changed"),
]


@pytest.mark.parametrize("data, ended, options, expected", HEADER_CASES)
def test_the_header_of_the_first_bytes(data, ended, options, expected):
    if isinstance(expected, tuple):
        with pytest.raises(_reader.ReadError) as caught:
            _reader.read_header(data, ended=ended, **options)
        assert (caught.value.args[0].kind, caught.value.args[0].line) == expected
        return
    facts = _reader.read_header(bytearray(data), ended=ended, **options)
    assert type(facts) is _reader.HeaderFacts and facts.state in _reader.HEADER_STATES
    assert {name: getattr(facts, name) for name in expected} == expected


def lines_in(data, ended):
    return data.count(b"\n") + (ended and data != b"" and not data.endswith(b"\n"))


@pytest.mark.parametrize("inferred", [False, True], ids=["width-given", "width-inferred"])
@pytest.mark.parametrize("data, n_digits", FILES)
def test_every_prefix_tells_the_header_as_the_whole_read(data, n_digits, inferred):
    # A prefix raises only what the whole read raises, and is complete once it holds the header and the
    # first block; the whole file raises what its read raises in the header and the first block.
    options = {"n_digits": None if inferred else n_digits}
    try:
        _reader.read(io.BytesIO(data), "f", **options)
        failure = None
    except _reader.ReadError as error:
        failure = error.args[0]
    for cut in range(len(data) + 1):
        for ended in {False, cut == len(data)}:
            prefix = data[:cut]
            try:
                facts = _reader.read_header(prefix, ended=ended, **options)
            except _reader.ReadError as error:
                assert error.args[0] == failure, (cut, ended, error.args[0], failure)
                continue
            if facts.header_lines is None:
                assert not ended and facts.state in ("count_line", "name_lines")
                continue
            first_block_end = facts.header_lines + facts.lines_per_block
            assert (facts.state == "complete") == (lines_in(prefix, ended) >= first_block_end), (cut, facts)
            if ended:
                assert failure is None or failure.line > first_block_end, (facts, failure)

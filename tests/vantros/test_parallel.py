"""One file read by several threads (vantros.read's threads): every outcome is the one-thread read's, bit
for bit and failure for failure, wherever the stretches' boundaries fall."""

import os
import random
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vantros
from support.cases import HEADER, MALFORMED
from support.files import plot_text, sparse_plot, write_plot
from support.outcomes import split_read_outcome
from vantros._read import ReadRequest, read_source

# Thread counts and the bytes whose lines one thread counts at a time: tiny ones put a boundary on every
# byte of a small file (inside the header, a block, a CRLF, a multi-byte character).
SPLITS = [(2, 1), (3, 2), (4, 3), (2, 5), (3, 17), (16, 64), (2, 1000)]

OPTION_SETS = [
    {},
    {"partial": True},
    {"columns": [2, "P05", -1]},
    {"blocks": slice(1, None, 3), "partial": True},
    {"blocks": slice(-3, None)},
    {"blocks": slice(2, 5)},
    {"blocks": slice(40, None)},  # beyond the last block: none kept, all still read
]


# Why a split read of a file that does not change may be left to one thread: it is empty, its first block
# gives no width, or it has too few blocks for two stretches.
FILE_FALLBACKS = {"not_regular", "no_width", "one_stretch"}


def outcome(path, n_digits, threads, range_bytes=0, stats=None, **options):
    """split_read_outcome, with a check of how the read was done: by one thread when it was asked to, else
    split, or left to one thread for a reason of the file's."""
    stats = {} if stats is None else stats
    try:
        return split_read_outcome(path, n_digits, threads, range_bytes, stats, **options)
    finally:
        if threads == 1:
            assert stats == {"stretches": 0, "passes": 0, "fallback": "one_thread"}
        elif stats:
            # (A column that the file lacks fails in the header, before any stretch.)
            assert stats["fallback"] in FILE_FALLBACKS | {None}, stats
            assert (stats["fallback"] is None) <= (stats["stretches"] >= 2 or stats["stretches"] == 0), stats


def assert_split_reads_agree(path, n_digits, options_sets=OPTION_SETS, splits=SPLITS, split=True, passes=None):
    """Every split read's outcome is the one-thread read's; with `split`, every one ran on two stretches or more
    (else: how many did); with `passes`, every one that ran split went that often over the file."""
    splits_run = 0
    for options in options_sets:
        expected = outcome(path, n_digits, 1, **options)
        for threads, range_bytes in splits:
            stats = {}
            got = outcome(path, n_digits, threads, range_bytes, stats, **options)
            assert got == expected, (threads, range_bytes, options, expected[:4], got[:4])
            ran = stats.get("fallback") is None and stats.get("stretches", 0) >= 2
            assert ran or not split, (threads, range_bytes, options, stats)
            assert not ran or passes in (None, stats["passes"]), (threads, range_bytes, options, stats)
            splits_run += ran
    return splits_run


@pytest.mark.parametrize("content, n_digits, message", MALFORMED)
def test_malformed_files_fail_where_one_thread_fails(tmp_path, content, n_digits, message):
    path = write_plot(tmp_path, content)
    for width in (n_digits, None):
        # (Most of these files are a block or two, or fail in their header or first block.)
        assert_split_reads_agree(path, width, OPTION_SETS[:2], split=False)


def varied_file(rng, regular=False):
    """A well-formed file with CRLF and LF lines, multi-byte text in names, leading lines and after the
    fields, long leading lines, and a last line with or without its line end; `regular`: every block as long
    as the first (one leading line, one text after the fields, one line end for all)."""
    count = rng.choice([1, 3, 10, 11, 23])
    width = rng.choice([12, 15])
    fmt = "%12.5E" if width == 12 else "%15.8E"
    lines = [f"VANTROS é {count}".encode(), " \u00b7\u00b5 TIME".encode()] + [f"  P{i:02d}".encode()
                                                                          for i in range(1, count)]
    def pick_lead():
        return rng.choice([b" STEP", "  \u20ac\u00e9 step".encode(), b"x" * rng.randrange(0, 300)])

    def pick_tail():
        return rng.choice(["", "", " \u00e9", "\U0001f600"])

    def pick_end():
        return rng.choice([b"\n", b"\r\n"])
    if regular:
        lead, tail, end = pick_lead(), pick_tail(), pick_end()
        pick_lead, pick_tail, pick_end = (lambda: lead), (lambda: tail), (lambda: end)
    for step in range(rng.randrange(1, 12)):
        lines.append(pick_lead())
        for start in range(0, count, 10):
            fields = "".join(fmt % rng.uniform(-1e3, 1e3) for _ in range(min(10, count - start)))
            lines.append((fields + pick_tail()).encode())
    text = b"".join(line + pick_end() for line in lines)
    if rng.random() < 0.3:
        text = text.rstrip(b"\r\n")
    return text, width


def mutated(rng, text):
    """`text` with a few bytes changed, put in, taken out or cut off: mostly malformed files."""
    data = bytearray(text)
    for _ in range(rng.randrange(1, 4)):
        at = rng.randrange(len(data) + 1)
        kind = rng.randrange(5)
        if kind == 0 and at < len(data):
            data[at] = rng.choice(b"\n\r x.+-9\xc3\xa9\x80\xff")
        elif kind == 1:
            data[at:at] = rng.choice([b"\n", b"\r\n", b"\xc3", b"\xe2\x82\xac", b"  "])
        elif kind == 2 and at < len(data):
            del data[at]
        elif kind == 3:
            del data[at:]
        else:
            del data[at:at + rng.randrange(1, 40)]
    return bytes(data)


@pytest.mark.parametrize("regular", [False, True])
@pytest.mark.parametrize("seed", range(12))
def test_random_files_read_as_by_one_thread(tmp_path, seed, regular):
    # With `regular` blocks, the well-formed files are read in one pass, and the mutated ones mostly too: a
    # byte changed leaves the blocks where they were, one put in or taken out moves the later ones.
    rng = random.Random(seed)
    splits_run = 0
    for k in range(8):
        text, width = varied_file(rng, regular)
        if k % 2:
            text = mutated(rng, text)
        path = write_plot(tmp_path, text, f"f{k}.plt")
        # (Where the file has fewer parameters than the columns name, both reads raise the same error.)
        splits_run += assert_split_reads_agree(path, rng.choice([width, None]), OPTION_SETS,
                                               [(2, 1), (3, rng.randrange(2, 9)), (4, rng.randrange(9, 200))],
                                               split=False, passes=1 if regular and not k % 2 else None)
    assert splits_run > 0


def test_every_boundary_in_a_crlf_file_with_multibyte_characters(tmp_path):
    rows = [[b + p / 7 for p in range(12)] for b in range(40)]
    text = plot_text(rows, 12, newline="\r\n").replace(" STEP", " \u00e9\u20ac\U0001f600 STEP")
    path = write_plot(tmp_path, text)
    expected = outcome(path, 12, 1)
    assert expected[0] == "ok" and expected[2] == (40, 12)
    for range_bytes in range(1, 90):
        stats = {}
        assert outcome(path, 12, 3, range_bytes, stats) == expected, range_bytes
        assert stats["fallback"] is None and stats["stretches"] >= 2, (range_bytes, stats)


def test_lines_longer_than_a_stretch(tmp_path):
    rows = [[b, b + 0.5] for b in range(30)]
    text = plot_text(rows, 12).replace(" STEP", "x" * 20000 + " STEP")
    path = write_plot(tmp_path, text)
    assert_split_reads_agree(path, None, OPTION_SETS[:2], [(2, 100), (5, 4096), (3, 9000)])


# Splits that put failures of a 200- or 300-block file into several stretches.
FAILURE_SPLITS = [(2, 50), (4, 300), (8, 1), (3, 4000)]


def test_failures_in_several_stretches_report_the_first(tmp_path):
    good = plot_text([[b, b + 1.0, b + 2.0] for b in range(200)], 12).encode()
    data = bytearray(good)
    # A field that is not a number late, invalid UTF-8 earlier, a short data line in between.
    late = data.rindex(b"E+0", 0, len(data) - 100)
    data[late] = ord("x")
    middle = data.index(b" STEP 120")
    data[middle + 10:middle + 10] = b"\n"
    early = data.index(b" STEP 40")
    data[early + 2] = 0xFF
    path = write_plot(tmp_path, bytes(data))
    expected = outcome(path, 12, 1)
    assert expected[0] == "failed" and expected[3] == "the line is not valid UTF-8"
    assert_split_reads_agree(path, 12, [{}], FAILURE_SPLITS)


def test_a_large_file_is_split_by_default(tmp_path):
    # Above the size at which reads are split without being asked (4 MB): the default stretches.
    rng = np.random.default_rng(5)
    values = rng.standard_normal((12000, 31)).astype(np.float32)
    path = tmp_path / "large.plt"
    with open(path, "w", newline="") as out:
        out.write("VANTROS 31\n" + "".join(f"P{p}\n" for p in range(31)))
        for b, row in enumerate(values):
            out.write(f" STEP {b}\r\n")
            for start in range(0, 31, 10):
                out.write("".join("%15.8E" % v for v in row[start:start + 10]) + "\n")
    assert os.path.getsize(path) > 4 << 20
    one = vantros.read(path, threads=1)
    split = vantros.read(path)
    assert np.array_equal(split.values.view(np.uint32), one.values.view(np.uint32))
    stats = {}
    split = read_source(path, ReadRequest(None, threads=4, stats=stats))
    assert np.array_equal(split.values.view(np.uint32), one.values.view(np.uint32))
    assert stats["fallback"] is None and stats["stretches"] >= 4, stats
    # Below 4 MB a file is read by one thread.
    small = tmp_path / "small.plt"
    with open(path, "rb") as f, open(small, "wb") as out:
        out.write(f.read(3 << 20))
    with pytest.warns(vantros.IncompleteFileWarning):
        read_source(small, ReadRequest(None, threads=4, partial=True, stats=stats))
    assert stats == {"stretches": 0, "passes": 0, "fallback": "small_file"}
    assert np.array_equal(one.values, values)
    # Cut inside the last block: the same complete blocks and the same warning.
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) - 20)
    with pytest.warns(vantros.IncompleteFileWarning) as told_one:
        one = vantros.read(path, partial=True, threads=1)
    with pytest.warns(vantros.IncompleteFileWarning) as told_split:
        split = read_source(path, ReadRequest(None, partial=True, threads=4, stats=stats))
    assert stats["fallback"] is None and stats["stretches"] >= 4, stats
    assert [str(w.message) for w in told_one] == [str(w.message) for w in told_split]
    assert split.values.shape == (11999, 31) and np.array_equal(split.values, one.values)


def fixed_steps(text):
    """`text` (plot_text's) with step lines as VANTROS writes them, all as long: its blocks are read in one pass."""
    return re.sub(r" STEP (\d+)\n", lambda m: f" STEP {int(m[1]):8d}\n", text)


def test_failures_in_the_one_pass_report_the_first(tmp_path):
    # Bytes changed in place (blocks where they were): the stretches planned from the first block's length
    # hold them, and the first failure in the file decides, at its line.
    good = fixed_steps(plot_text([[b, b + 1.0, b + 2.0] for b in range(300)], 12)).encode()
    data = bytearray(good)
    late = data.rindex(b"E+0", 0, len(data) - 100)
    data[late] = ord("x")
    middle = data.index(b" STEP      120")
    data[middle + 25] = ord("\n")  # a data line split in two
    early = data.index(b" STEP       40")
    data[early + 2] = 0xFF
    path = write_plot(tmp_path, bytes(data))
    expected = outcome(path, 12, 1)
    assert expected[0] == "failed" and expected[3] == "the line is not valid UTF-8"
    assert_split_reads_agree(path, 12, [{}], FAILURE_SPLITS, passes=1)
    # Without the early failure the split line fails, then (cut there) the field that is not a number.
    data[early + 2] = ord("T")
    for cut in (None, middle):
        path = write_plot(tmp_path, bytes(data if cut is None else data[:middle] + good[middle:]))
        assert_split_reads_agree(path, 12, OPTION_SETS[:2] + OPTION_SETS[3:4], [(2, 50), (4, 300), (3, 1)], passes=1)


def test_blocks_moved_by_one_block_are_counted(tmp_path):
    # One block longer than the first by a whole block's length: every later stretch planned from the
    # first's length begins after a line feed, at the block before the one planned. The stretches tell, the
    # lines are counted, and a failure after it is told at its line.
    rows = [[b, b + 1.0, b + 2.0] for b in range(300)]
    text = fixed_steps(plot_text(rows, 12))
    block = text[text.index(" STEP"):text.index(" STEP", text.index(" STEP") + 1)]
    at = text.index(" STEP      100")
    longer = text[:at] + block[:-1] + "x" * len(block) + "\n" + text[at + len(block):]
    bad = longer[:longer.rindex("E+0")] + "x" + longer[longer.rindex("E+0") + 1:]
    for content in (longer, bad):
        path = write_plot(tmp_path, content)
        passes = []
        for options in OPTION_SETS[:2]:
            expected = outcome(path, 12, 1, **options)
            for threads, range_bytes in [(2, 500), (4, 2000), (3, 77), (2, 1)]:
                stats = {}
                assert outcome(path, 12, threads, range_bytes, stats, **options) == expected
                assert stats["fallback"] is None and stats["stretches"] >= 2, stats
                passes.append(stats["passes"])
        # (A stretch planned to begin inside the long block is not begun: the lines are counted at once.)
        assert set(passes) == {2, 3}, passes
    assert expected[0] == "failed"


def test_threads_argument(tmp_path):
    path = write_plot(tmp_path, HEADER + "s\n  1  2  3\n")
    for threads in (None, 1, 2, 2**40):
        assert vantros.read(path, 3, threads=threads).values.tolist() == [[1.0, 2.0, 3.0]]
    with pytest.raises(ValueError, match="at least 1"):
        vantros.read(path, 3, threads=0)
    with pytest.raises(TypeError):
        vantros.read(path, 3, threads=2.0)
    with pytest.raises(TypeError):
        vantros.read(path, 3, threads=True)
    # A file object is read by the calling thread whatever threads says.
    with open(path, "rb") as f:
        assert vantros.read(f, 3, threads=4).values.tolist() == [[1.0, 2.0, 3.0]]


def test_the_calling_threads_checks_end_a_split_read(tmp_path):
    # A set cancellation ends the read at the calling thread's first check (after 4 MB), split or not:
    # the check runs while the other threads read, and what it raises is what the read raises.
    from vantros import _reader

    block = b" STEP\n" + b" 1.00000E+00" * 10 + b"\n" + b" 2.00000E+00" * 3 + b"\n"
    path = write_plot(tmp_path, b"VANTROS 13\n" + b"P\n" * 13 + block * (12_000_000 // len(block)))
    cancelled = _reader.Cancellation()
    cancelled.set()
    for threads, range_bytes in [(1, 0), (4, 0), (2, 100_000)]:
        with pytest.raises(_reader.ReadCancelled):
            read_source(path, ReadRequest(12, threads=threads, range_bytes=range_bytes, cancel=cancelled))
    stats = {}
    plot = read_source(path, ReadRequest(12, threads=4, cancel=_reader.Cancellation(), stats=stats))
    assert stats["fallback"] is None and stats["stretches"] >= 4, stats
    assert plot.values.shape == (12_000_000 // len(block), 13) and plot.values[-1, -1] == 2.0


ENDED_WHILE_COUNTING = """
    import os, signal, sys, threading, time
    from vantros import _reader
    from vantros._read import ReadRequest, read_source
    path, threads, range_bytes, how = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    signal.signal(signal.SIGINT, signal.default_int_handler)
    cancel = _reader.Cancellation()
    sent = []

    def end():
        sent.append(time.monotonic())
        if how == "sigint":
            os.kill(os.getpid(), signal.SIGINT)
        else:
            cancel.set()

    threading.Timer(0.5, end).start()
    try:
        read_source(path, ReadRequest(1, threads=threads, range_bytes=range_bytes, cancel=cancel))
    except (KeyboardInterrupt, _reader.ReadCancelled) as error:
        print(type(error).__name__, time.monotonic() - sent[0])
    else:
        print("not ended")
"""


@pytest.mark.parametrize("how, ended_by", [("sigint", "KeyboardInterrupt"), ("cancel", "ReadCancelled")])
@pytest.mark.parametrize("threads, range_bytes", [(4, 0), (2, 2**40 - 4096)])
def test_ctrl_c_ends_the_line_count_at_once(tmp_path, threads, range_bytes, how, ended_by):
    # A sparse file of 2^40 bytes (the most a split read takes): its line feeds take minutes to count. The
    # calling thread runs its checks while it counts (a range is a quarter of a thread's share) and while it
    # waits for the others (one huge range and one tiny: whichever the calling thread takes).
    with sparse_plot(tmp_path, "counted", lambda out: out.truncate(2**40)) as path:
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent(ENDED_WHILE_COUNTING), path, str(threads),
                               str(range_bytes), how], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    name, after = proc.stdout.split()
    assert name == ended_by and float(after) < 5, proc.stdout


def test_a_width_change_stops_the_split_read_where_it_stops_one_thread(tmp_path):
    # With the width inferred, a data line of other fields deep in the file (and a shorter one later,
    # which a stretch after the first meets on its own) fails at the same line in every split.
    rows = [[b, b + 1.0, b + 2.0] for b in range(300)]
    lines = plot_text(rows, 12).splitlines(keepends=True)
    lines[5 + 2 * 170] = " 1.0000E+00 2.0000E+00 3.0000E+00\n"   # block 170's: 11-byte fields, 33 bytes
    lines[5 + 2 * 250] = lines[5 + 2 * 250][:-2] + "\n"
    path = write_plot(tmp_path, "".join(lines))
    expected = outcome(path, None, 1)
    assert expected[0] == "failed" and expected[1] == 5 + 2 * 170 + 1 and "width changed" in expected[3], expected
    assert_split_reads_agree(path, None, OPTION_SETS[:2], [(2, 100), (4, 700), (3, 3000)])
    assert_split_reads_agree(path, 12, OPTION_SETS[:1], [(2, 100), (4, 700)])

"""A file that changes while several threads read it: the stretches are planned (from the first block's length,
or from the lines counted in a first pass) and then read; when what they hold disagrees with the plan the lines
are counted, or the read falls back to one thread. Never a crash, never a write outside the matrix, never blocks
out of place."""

import io
import os
import subprocess
import sys
import textwrap
import time
import warnings

import numpy as np
import pytest

import support
import vantros
from support import cases
from support.files import counted_block
from support.outcomes import split_read_outcome
from vantros._read import ReadRequest, read_source

RANGE = 1024  # bytes whose lines a thread counts at a time: a small file is split into many stretches


HEADER = cases.HEADER.encode()


def blocks_filling(first, size, tail):
    """Blocks first, first + 1, ... with `tail` after their fields, exactly `size` bytes (the last one's tail
    padded)."""
    out = []
    b = first
    while size - sum(map(len, out)) >= 2 * len(counted_block(b, tail)):
        out.append(counted_block(b, tail))
        b += 1
    rest = size - sum(map(len, out))
    out.append(counted_block(b, b"x" * (rest - len(counted_block(b)))))
    return b"".join(out)


def expected_values(n):
    b = np.arange(n, dtype=np.float32)
    return np.stack([b, -b, b % 7], axis=1)


def read_outcome(path, threads, range_bytes=RANGE, **options):
    """(split_read_outcome, stats): the read's outcome and how it was done."""
    stats = {}
    return split_read_outcome(path, 12, threads, range_bytes, stats, **options), stats


def rewrite(path, content):
    with open(path, "r+b") as f:
        f.write(content)
        f.truncate(len(content))


half = HEADER + b"".join(counted_block(b, b"x" * 40) for b in range(200))
CHANGES = {
    # The last half of the file again, same size: more blocks in each stretch there, then fewer.
    "same size, shorter lines": (half + b"".join(counted_block(b, b"x" * 40) for b in range(200, 400)),
                                 half + blocks_filling(200, 200 * len(counted_block(0, b"x" * 40)), b"")),
    "same size, longer lines": (half + b"".join(counted_block(b) for b in range(200, 500)),
                                half + blocks_filling(200, 300 * len(counted_block(0)), b"x" * 90)),
    # Cut at a block's end in the first half: a stretch ends early, the later ones read nothing.
    "truncation": (half + b"".join(counted_block(b, b"x" * 40) for b in range(200, 400)), half[:len(half) // 2 + 1000]),
}


def first_block_longer(content):
    """`content` with its first block one byte longer: the later blocks lie nowhere near where the first one's
    length puts them, and a split read counts the lines before it plans the stretches."""
    at = len(HEADER)
    return content[:at] + counted_block(0, b"x" * 41) + content[at + len(counted_block(0, b"x" * 40)):]


def changed_pair(case):
    before, after = CHANGES[case]
    if case == "truncation":
        after = after[:after.rindex(b" STEP")]
    assert len(before) > 8 * RANGE and (case == "truncation") != (len(before) == len(after))
    return before, after


def seam_calls(path, after):
    """A between_passes seam that rewrites `path` to `after` the first time it runs, and the list of its runs."""
    calls = []

    def seam():
        calls.append(1)
        if len(calls) == 1:
            rewrite(path, after)
    return seam, calls


@pytest.mark.parametrize("partial", [False, True])
@pytest.mark.parametrize("case", sorted(CHANGES))
def test_a_file_changed_between_the_passes_is_read_by_one_thread(tmp_path, case, partial):
    # Blocks of other lengths than the first: the lines are counted, then the stretches read.
    before, after = map(first_block_longer, changed_pair(case))
    path = tmp_path / "changed.plt"
    path.write_bytes(after)
    expected, how = read_outcome(path, 1, partial=partial)
    assert expected[0] == "ok" and how == {"stretches": 0, "passes": 0, "fallback": "one_thread"}
    path.write_bytes(before)
    _, unchanged = read_outcome(path, 4, partial=partial)
    assert unchanged["fallback"] is None and unchanged["stretches"] > 8 and unchanged["passes"] == 2
    seam, calls = seam_calls(path, after)
    got, how = read_outcome(path, 4, partial=partial, between_passes=seam)
    assert got[:2] == expected[:2] and calls == [1]
    assert how == {"stretches": unchanged["stretches"], "passes": 2, "fallback": "file_changed"}


# A file whose blocks are all as long as the first (read in one pass), and what it is changed to.
REGULAR = half + b"".join(counted_block(b, b"x" * 40) for b in range(200, 400))
CHANGES_OF_REGULAR = {
    "same size, shorter lines": half + blocks_filling(200, len(REGULAR) - len(half), b""),
    "same size, longer lines": half + blocks_filling(200, len(REGULAR) - len(half), b"x" * 90),
    "truncation": half[:half.rindex(b" STEP", 0, len(half) // 2 + 1000)],
}


@pytest.mark.parametrize("partial", [False, True])
@pytest.mark.parametrize("case", sorted(CHANGES_OF_REGULAR))
def test_a_file_changed_between_the_plan_and_the_one_pass_is_read_as_it_is_now(tmp_path, case, partial):
    # The stretches planned from the first block's length, the file changed before they are read: the same
    # size, and the stretches do not hold the blocks planned (the lines are counted and the stretches read
    # again, the seam runs again); cut short, and the read by one thread tells.
    after = CHANGES_OF_REGULAR[case]
    path = tmp_path / "changed.plt"
    path.write_bytes(after)
    expected, _ = read_outcome(path, 1, partial=partial)
    assert expected[0] == "ok"
    path.write_bytes(REGULAR)
    _, unchanged = read_outcome(path, 4, partial=partial)
    assert unchanged == {"stretches": unchanged["stretches"], "passes": 1, "fallback": None}
    assert unchanged["stretches"] > 8
    seam, calls = seam_calls(path, after)
    got, how = read_outcome(path, 4, partial=partial, between_passes=seam)
    assert got[:2] == expected[:2]
    if case == "truncation":
        assert calls == [1] and how == {"stretches": unchanged["stretches"], "passes": 1, "fallback": "file_changed"}
    else:
        assert calls == [1, 1] and how["passes"] == 3 and how["fallback"] is None and how["stretches"] > 8


def test_a_file_grown_between_the_passes_is_read_as_it_was(tmp_path):
    # Blocks appended, as a running simulation does: the split read gives the file as it was when opened, and
    # ends inside a block where it ended then.
    path = tmp_path / "growing.plt"
    before = HEADER + b"".join(counted_block(b, b"x" * 40) for b in range(300))

    def grow():
        with path.open("ab") as out:
            out.write(b"".join(counted_block(b) for b in range(300, 400)))

    for cut in (0, 60):
        path.write_bytes(before[:len(before) - cut])
        expected, _ = read_outcome(path, 1, partial=True)
        got, how = read_outcome(path, 4, partial=True, between_passes=grow)
        assert got[:2] == expected[:2]
        assert how["fallback"] is None and how["stretches"] > 8
        assert len(got[1]) == 12 * (300 - (cut != 0))


def test_the_seam_raises_through_the_read(tmp_path):
    path = tmp_path / "plot.plt"
    path.write_bytes(HEADER + b"".join(counted_block(b) for b in range(400)))

    def fail():
        raise RuntimeError("from the seam")

    with pytest.raises(RuntimeError, match="from the seam"):
        read_source(path, ReadRequest(12, threads=3, range_bytes=RANGE, between_passes=fail))
    # A file read by one thread never gets there.
    assert read_source(path, ReadRequest(12, threads=1, between_passes=fail)).values.shape == (400, 3)


# ------------------------------------------------------------ writers at work during the reads

APPENDING = """
    import os, sys, time
    sys.path.insert(0, sys.argv[3])
    from support.files import counted_block
    path, seconds = sys.argv[1], float(sys.argv[2])
    fd = os.open(path, os.O_WRONLY | os.O_APPEND)
    b = int(sys.argv[4])
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and b < 200_000:
        data = b"".join(counted_block(k, b"x" * (k % 50)) for k in range(b, b + 40))
        # A block cut anywhere, as a buffered writer flushes it.
        cut = (b * 7919) % len(data)
        os.write(fd, data[:cut])
        os.write(fd, data[cut:])
        b += 40
    print(b)
"""

# The last part of the file rewritten in place, over and over, with long lines and with short ones (same size):
# every field there is REGION_FIELD.
REWRITING = """
    import os, sys, time
    path, seconds, offset = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
    states = [open(name, "rb").read() for name in sys.argv[4:]]
    fd = os.open(path, os.O_WRONLY)
    deadline = time.monotonic() + seconds
    k = 0
    while time.monotonic() < deadline:
        state = states[k % len(states)]
        for at in range(0, len(state), 65536):
            os.pwrite(fd, state[at:at + 65536], offset + at)
        k += 1
    print(k)
"""

REGION_FIELD = b" 1.00000E+00"


def region_block(tail):
    return b" STEP\n" + REGION_FIELD * 3 + tail + b"\n"


def region_state(size, tail):
    out = region_block(tail) * (size // len(region_block(tail)) - 1)
    return out + region_block(b"x" * (size - len(out) - len(region_block(b""))))


def torn_field_values():
    """Every value that a field of the rewritten part can read as when a read meets the file half rewritten:
    the field itself, or its first bytes followed by the field's bytes from anywhere else."""
    period = REGION_FIELD * 3
    fields = {REGION_FIELD[:a] + period[phase:phase + 12 - a] for a in range(13) for phase in range(12)}
    values = set()
    for field in sorted(fields):
        try:
            plot = vantros.read(io.BytesIO(HEADER + b"\n" + field * 3 + b"\n"), 12)
        except vantros.PlotFileError:
            continue
        values.add(float(plot.values[0, 0]))
    assert 1.0 in values and len(values) > 1
    return values


def run_reads(path, seconds, check):
    """Reads `path` for `seconds` (split and partial reads, with threads=None and 4), each outcome handed to
    check(values, complete); returns the stats of the reads."""
    seen = []
    deadline = time.monotonic() + seconds
    k = 0
    while time.monotonic() < deadline:
        stats = {}
        threads = None if k % 2 else 4
        partial = k % 3 == 0
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                request = ReadRequest(12, threads=threads, range_bytes=65536, partial=partial, stats=stats)
                plot = read_source(path, request)
            except vantros.PlotFileError:
                plot = None
        assert all(issubclass(w.category, vantros.IncompleteFileWarning) for w in caught), caught
        if plot is not None:
            assert plot.complete == (not caught)
            check(plot.values)
        seen.append((threads, stats))
        k += 1
    return seen


def reads_beside_writer(code, args, path, check):
    """run_reads of `path` for 3 s while a child runs `code` with `args` (3 s too); returns the reads' stats and
    the number that the child printed."""
    writer = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), str(path), "3.0", *map(str, args)],
                              stdout=subprocess.PIPE, text=True)
    try:
        seen = run_reads(path, 3.0, check)
    finally:
        out, _ = writer.communicate(timeout=60)
    assert writer.returncode == 0
    return seen, int(out)


def test_reads_while_a_simulation_appends(tmp_path):
    path = tmp_path / "growing.plt"
    path.write_bytes(HEADER + b"".join(counted_block(b, b"x" * (b % 50)) for b in range(2000)))

    def check(values):
        # The blocks of the file as it was at some moment, bit for bit.
        assert np.array_equal(values, expected_values(len(values))), len(values)

    seen, written = reads_beside_writer(APPENDING, [os.path.dirname(os.path.dirname(support.__file__)), 2000], path, check)
    assert written > 2000
    # The split read gave the outcome of most reads by 4 threads; a count that disagrees with the file never
    # happens when blocks are only appended.
    split = [stats for threads, stats in seen if threads == 4]
    assert sum(stats["fallback"] is None and stats["stretches"] > 2 for stats in split) > len(split) // 2
    assert not any(stats["fallback"] == "file_changed" for _, stats in seen)


def test_reads_while_the_file_is_rewritten_in_place(tmp_path):
    prefix_blocks = 20000
    prefix = HEADER + b"".join(counted_block(b) for b in range(prefix_blocks))
    region = 1 << 20
    states = [region_state(region, b"x" * 60), region_state(region, b"")]
    names = []
    for k, state in enumerate(states):
        names.append(tmp_path / f"state{k}")
        names[-1].write_bytes(state)
    path = tmp_path / "rewritten.plt"
    path.write_bytes(prefix + states[0])
    most = prefix_blocks + region // len(region_block(b""))
    allowed = np.array(sorted(torn_field_values()), dtype=np.float32)
    expected = expected_values(prefix_blocks)

    def check(values):
        # The blocks before the rewritten part as they are, bit for bit; after them, fields as written there.
        n = min(len(values), prefix_blocks)
        assert np.array_equal(values[:n], expected[:n])
        assert len(values) <= most
        assert np.isin(values[prefix_blocks:], allowed).all()

    seen, rewrites = reads_beside_writer(REWRITING, [len(prefix), *names], path, check)
    assert rewrites > 0
    split = [stats for threads, stats in seen if threads == 4]
    assert all(stats["stretches"] > 2 for stats in split)
    assert {stats["fallback"] for stats in split} <= {None, "file_changed"}

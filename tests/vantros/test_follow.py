"""vantros.follow: the blocks of a file that another process writes, read as they come, joined equal to a
whole read of the final file bit for bit, with watchfiles and with plain polling; a malformed header at the
first look that holds it, malformed blocks at their line after the good blocks before them, at every cut of
the file's growth; truncation, replacement, removal and rewriting (anywhere in the bytes held) as
FileChangedError; the end by timeout, by the caller and by Ctrl-C; and the --follow of vantros info and
vantros plot."""

import errno
import io
import os
import signal
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import vantros
from support.cases import HEADER
from support.files import counted_block, plot_text
from support.processes import default_sigint
from support.strategies import examples, plot_files
from vantros import _follow as follow_module
from vantros._follow import _Follower, _follow

NAMES = ["TIME"] + [f"Température-{j:02d} 压力" for j in range(1, 14)]
# Each test's waits stay far below its few seconds.
POLL = 0.02


def plot_bytes(tmp_path, blocks, n_digits=15, crlf=False, seed=0):
    rng = np.random.default_rng(seed)
    values = rng.standard_normal((blocks, len(NAMES) - 1)).astype(np.float32) * 1e5
    source = tmp_path / "source.plt"
    vantros.write(source, NAMES, np.arange(blocks, dtype=np.float32) * 0.5, values, n_digits)
    data = source.read_bytes()
    return data.replace(b"\n", b"\r\n") if crlf else data


WRITER = """
import os, random, sys, time
data = open(sys.argv[1], "rb").read()
random.seed(int(sys.argv[3]))
with open(sys.argv[2], "ab", buffering=0) as out:
    at = 0
    while at < len(data):
        # Cut anywhere: inside a name's characters, between CR and LF, inside a field.
        n = random.choice([1, 2, 3, 17, 150, 700, 4000])
        out.write(data[at:at + n])
        at += n
        time.sleep(random.choice([0, 0, 0.001, 0.005]))
"""


def write_slowly(tmp_path, data, target, seed):
    """A writer process that appends `data` to `target` in pieces of random sizes."""
    source = tmp_path / f"whole-{seed}.plt"
    source.write_bytes(data)
    return subprocess.Popen([sys.executable, "-c", WRITER, str(source), str(target), str(seed)])


def joined(plots):
    assert all(len(plot) > 0 and plot.complete for plot in plots)
    return np.concatenate([np.asarray(plot) for plot in plots], axis=0)


def facts(error):
    return (error.line, error.parameter, error.reason)


def read_partially(source, n_digits=None, **options):
    """What read(partial=True) gives: the bits of the values (blocks x parameters) and the failure's facts."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", vantros.IncompleteFileWarning)
            plot = vantros.read(source, n_digits, partial=True, **options)
    except vantros.PlotFileError as error:
        return b"", facts(error)
    return plot.values.view(np.uint32).tobytes(), None


def joined_bits(plots):
    return joined(plots).view(np.uint32).tobytes() if plots else b""


def followed(path, n_digits=None, **options):
    """What follow gives up to its timeout, in read_partially's form."""
    plots = []
    failure = None
    try:
        for plot in vantros.follow(path, n_digits, poll=POLL, timeout=0.05, **options):
            plots.append(plot)
    except vantros.PlotFileError as error:
        failure = facts(error)
    return joined_bits(plots), failure


def new_follower(path, n_digits=None):
    return _Follower(path, n_digits, None, {"looks": 0, "bytes_read": 0, "bytes_checked": 0})


def watchfiles_needed():
    """watchfiles, which CI installs with the test extra: there its absence fails."""
    try:
        import watchfiles  # noqa: F401
    except ImportError:
        if os.environ.get("CI") == "true":
            raise
        pytest.skip("watchfiles is not installed")


@pytest.mark.parametrize("notify", [False, True], ids=["polling", "watchfiles"])
@pytest.mark.parametrize(("n_digits", "crlf", "given"), [(15, False, None), (12, True, None), (12, False, 12)])
def test_blocks_followed_while_written_equal_a_whole_read(tmp_path, notify, n_digits, crlf, given):
    if notify:
        watchfiles_needed()
    data = plot_bytes(tmp_path, 300, n_digits, crlf)
    target = tmp_path / "run.plt"
    target.write_bytes(b"")
    writer = write_slowly(tmp_path, data, target, seed=n_digits)
    stats = {}
    plots = []
    try:
        # (The timeout only ends a follow that a failure here would leave waiting.)
        for plot in _follow(target, given, poll=POLL, timeout=4.0, notify=notify, stats=stats):
            plots.append(plot)
            if sum(map(len, plots)) >= 300:
                break
    finally:
        writer.wait()
    assert target.read_bytes() == data
    whole = vantros.read(target)
    assert np.array_equal(joined(plots).view(np.uint32), whole.values.view(np.uint32))
    assert plots[0].names == whole.names == tuple(NAMES) and {plot.n_digits for plot in plots} == {n_digits}
    assert len(plots) > 1  # the blocks came over several looks
    # Every byte read once; a few kB per look read again to tell a rewritten file.
    assert stats["bytes_read"] == len(data)
    assert stats["watcher"] == ("watchfiles" if notify else "polling")
    if notify:
        assert stats["notices"] > 0  # the changes were told by the system


@pytest.mark.parametrize(("crlf", "n_digits"), [(False, None), (True, None), (True, 15)])
def test_a_look_after_every_byte(tmp_path, crlf, n_digits):
    """The file grown a byte at a time, looked at after each: a block is handed out at the look that
    completes its last line, once, and the blocks joined are the whole read's."""
    data = plot_bytes(tmp_path, 4, crlf=crlf)
    path = tmp_path / "run.plt"
    path.write_bytes(b"")
    stats = {"looks": 0, "bytes_read": 0, "bytes_checked": 0}
    follower = _Follower(path, n_digits, None, stats)
    plots = []
    with open(path, "ab", buffering=0) as out:
        for at in range(len(data)):
            out.write(data[at:at + 1])
            new = follower.look()
            if new is not None:
                assert len(new) == 1 and data[at:at + 1] == b"\n"
                assert vantros.read(io.BytesIO(data[:at + 1]), n_digits).values[-1].tobytes() == \
                    np.asarray(new)[0].tobytes()
                plots.append(new)
    follower.close()
    assert len(plots) == 4 and stats["bytes_read"] == len(data)
    assert np.array_equal(joined(plots).view(np.uint32), vantros.read(path).values.view(np.uint32))


class CountingReader:
    """The follower's reader, with the bytes of each feed counted."""

    def __init__(self, reader):
        self.reader = reader
        self.fed = []

    def feed(self, data, final=False):
        self.fed.append(len(data))
        return self.reader.feed(data, final=final)

    def __getattr__(self, name):
        return getattr(self.reader, name)


def test_each_look_hands_the_reader_only_the_new_bytes(tmp_path):
    """The header and the first block are not handed over again: the bytes fed are the file's, once."""
    data = plot_bytes(tmp_path, 30)
    path = tmp_path / "run.plt"
    path.write_bytes(b"")
    follower = new_follower(path)
    counting = follower.reader = CountingReader(follower.reader)
    blocks = 0
    with open(path, "ab", buffering=0) as out:
        for cut in (len(data) // 3, len(data) // 2 + 7, len(data) - 1, len(data)):
            out.write(data[out.tell():cut])
            new = follower.look()
            blocks += 0 if new is None else len(new)
            assert sum(counting.fed) == cut
    follower.close()
    assert blocks == 30 and len(counting.fed) == 4


def test_without_watchfiles_it_polls(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "watchfiles", None)  # (an import of it fails)
    path = tmp_path / "run.plt"
    path.write_bytes(plot_bytes(tmp_path, 5))
    stats = {}
    plots = list(_follow(path, poll=POLL, timeout=0.05, stats=stats))
    assert stats["watcher"] == "polling" and sum(map(len, plots)) == 5


def test_columns_and_the_last_line_without_a_line_feed(tmp_path):
    """At the end (timeout) the last line is read as a whole read reads it, also without its line feed."""
    data = plot_bytes(tmp_path, 7).rstrip(b"\n")
    path = tmp_path / "run.plt"
    path.write_bytes(data)
    plots = list(vantros.follow(path, columns=[NAMES[3], 5], poll=POLL, timeout=0.05))
    whole = vantros.read(path, columns=[NAMES[3], 5])
    assert plots[-1].names == whole.names and np.array_equal(joined(plots), whole.values)
    assert sum(map(len, plots)) == 7


@pytest.mark.parametrize(("spoil", "n_digits"), [
    (lambda block: block.replace(b"E+", b"X+", 1), None),       # a field not a number
    (lambda block: block.replace(b"\n", b" \n", 2), None),      # a data line longer than its fields
    (lambda block: block.replace(b"\n", b"\xff\n", 2), 15),     # not UTF-8
    (lambda block: block[:block.index(b"\n") + 40] + b"\n", 15),  # a data line cut short
])
def test_a_malformed_block_fails_at_its_line(tmp_path, spoil, n_digits):
    data = plot_bytes(tmp_path, 40)
    header_end = data.index(b"  STEP")
    block = len(plot_bytes(tmp_path, 41)) - len(data)
    bad = data[:header_end + 30 * block] + spoil(data[header_end + 30 * block:header_end + 31 * block]) + \
        data[header_end + 31 * block:]
    path = tmp_path / "run.plt"
    path.write_bytes(bad[:header_end + 20 * block])
    gen = _follow(path, n_digits, poll=POLL, timeout=2.0)
    first = next(gen)
    with open(path, "ab") as out:
        out.write(bad[header_end + 20 * block:])
    with pytest.raises(vantros.PlotFileError) as caught:
        rest = list(gen)
        pytest.fail(f"no failure after {rest}")
    with pytest.raises(vantros.PlotFileError) as whole:
        vantros.read(path, n_digits)
    assert (caught.value.line, caught.value.parameter, caught.value.reason) == \
        (whole.value.line, whole.value.parameter, whole.value.reason)
    assert str(caught.value) == str(whole.value) and len(first) == 20


# Five good blocks of three parameters, and a sixth with a field that is not a number.
GOOD_BLOCKS = HEADER.encode() + b"".join(counted_block(b) for b in range(1, 6))
BAD_BLOCK = counted_block(6).replace(b"E+", b"X+", 1)


@pytest.mark.parametrize("chunk_bytes", [follow_module.CHUNK_BYTES, 40, 7], ids=["one-piece", "40-bytes", "7-bytes"])
@pytest.mark.parametrize("before", [0, 2], ids=["all-at-the-first-look", "2-blocks-at-an-earlier-look"])
def test_the_good_blocks_before_a_malformed_one_come_first(tmp_path, monkeypatch, chunk_bytes, before):
    """The look that holds good blocks and then a malformed one hands out the good ones, then fails, also when
    its bytes are read in several pieces."""
    monkeypatch.setattr(follow_module, "CHUNK_BYTES", chunk_bytes)
    data = GOOD_BLOCKS + BAD_BLOCK + counted_block(7)
    cut = len(HEADER) + before * len(counted_block(0))
    assert chunk_bytes > len(data) or len(data) - cut > 2 * chunk_bytes  # (one piece, or several)
    path = tmp_path / "run.plt"
    path.write_bytes(data[:cut])
    gen = vantros.follow(path, poll=POLL, timeout=2.0)
    plots = [next(gen)] if before else []
    with open(path, "ab") as out:
        out.write(data[cut:])
    with pytest.raises(vantros.PlotFileError) as caught:
        plots.extend(gen)
    assert [len(plot) for plot in plots] == ([before, 5 - before] if before else [5])
    assert joined_bits(plots) == read_partially(io.BytesIO(GOOD_BLOCKS))[0]
    assert facts(caught.value) == read_partially(path)[1] and caught.value.line == 16


def lines_before(data, line):
    """The file's lines before line `line` (counted from 1)."""
    at = 0
    for _ in range(line - 1):
        at = data.index(b"\n", at) + 1
    return data[:at]


@st.composite
def spoiled_files(draw):
    """(file bytes, n_digits): up to eight blocks as VANTROS writes them, with a byte changed, added or
    removed among them now and then (a field that is not a number, a line too long or too short, not UTF-8)."""
    count = draw(st.integers(1, 23))
    rows = draw(st.lists(st.lists(st.integers(-10 ** 6, 10 ** 6), min_size=count, max_size=count), max_size=8))
    width = draw(st.sampled_from([12, 15]))
    data = plot_text(rows or [[0] * count], width, newline=draw(st.sampled_from(["\n", "\r\n"]))).encode()
    if not rows:
        data = data[:data.index(b" STEP")]
    header = data.index(b" STEP") if rows else len(data)
    damage = draw(st.sampled_from(["none", "letter", "insert", "delete", "not-utf8"]))
    if damage != "none" and header < len(data):
        at = draw(st.integers(header, len(data) - 1))
        change = {"letter": b"x", "insert": b"x", "delete": b"", "not-utf8": b"\xff"}[damage]
        data = data[:at] + change + data[at + (damage != "insert"):]
    return data, draw(st.sampled_from([None, width]))


@examples(300)
@given(st.one_of(plot_files(), spoiled_files()), st.data(), st.sampled_from([follow_module.CHUNK_BYTES, 64, 5]))
def test_random_files_followed_at_random_cuts_as_read_takes_them(tmp_path_factory, file, draw, chunk_bytes):
    """Random files, malformed ones too, grown at random cuts with a look after each and a last look at the
    end: the blocks handed out are read(partial=True)'s bit for bit, or for a failing file those of the lines
    before its failure's line, and then the same failure."""
    data, n_digits = file
    cuts = sorted(draw.draw(st.lists(st.integers(0, len(data)), max_size=6)))
    expected = read_partially(io.BytesIO(data), n_digits)
    if expected[1] is not None:
        expected = (read_partially(io.BytesIO(lines_before(data, expected[1][0])), n_digits)[0], expected[1])
    path = tmp_path_factory.getbasetemp() / "followed.plt"
    path.write_bytes(b"")
    plots = []
    failure = None
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(follow_module, "CHUNK_BYTES", chunk_bytes)
        follower = new_follower(path, n_digits)
        try:
            with open(path, "ab", buffering=0) as out:
                for start, end in zip([0] + cuts, cuts + [len(data)]):
                    out.write(data[start:end])
                    plots.append(follower.look())
                    if follower.failure is not None:
                        break
                else:
                    plots.append(follower.look(final=True))
            failure = follower.failure and facts(follower.failure)
        except vantros.PlotFileError as error:
            failure = facts(error)
        finally:
            follower.close()
    assert (joined_bits([plot for plot in plots if plot is not None]), failure) == expected


def change_truncate(path, data):
    with open(path, "r+b") as out:
        out.truncate(len(data) // 2)


def change_replace(path, data):
    (path.parent / "new.plt").write_bytes(data)
    os.replace(path.parent / "new.plt", path)


def change_remove(path, data):
    os.unlink(path)


def change_rewrite(path, data):
    # A new run under the same name, in the same file, already longer than the old one.
    with open(path, "r+b") as out:
        out.write(data.replace(b"E+", b"E-") + data)


@pytest.mark.parametrize(("change", "kind"), [(change_truncate, "truncated"), (change_replace, "replaced"),
                                              (change_remove, "removed"), (change_rewrite, "rewritten")])
def test_a_file_that_stops_being_the_one_followed_is_an_error(tmp_path, change, kind):
    data = plot_bytes(tmp_path, 20)
    path = tmp_path / "run.plt"
    path.write_bytes(data)
    gen = vantros.follow(path, poll=POLL)
    assert len(next(gen)) == 20
    change(path, data)
    with pytest.raises(vantros.FileChangedError) as caught:
        next(gen)
    assert caught.value.change == kind and caught.value.path == str(path)
    with pytest.raises(StopIteration):
        next(gen)


LONG_NAMES = ["TIME"] + [f"PARAMETER-{j:04d} Température" for j in range(1, 1000)]


def digit_changed(data, at):
    """`data` with the first digit from `at` on changed."""
    at += next(i for i, byte in enumerate(data[at:]) if chr(byte).isdigit())
    return data[:at] + str((int(chr(data[at])) + 1) % 10).encode() + data[at + 1:]


@pytest.mark.parametrize("where", ["ten-names-mid-header", "first-block", "held-lines-of-a-cut-block"])
def test_a_rewrite_anywhere_in_the_bytes_held_is_found(tmp_path, where):
    """A new run rewriting the file of 1000 parameters in place, the same but for ten names in the middle of
    the header, a value of the first block, or one of the lines of a block cut off at the last look (more
    than the last few kB read)."""
    rng = np.random.default_rng(7)
    source = tmp_path / "source.plt"
    vantros.write(source, LONG_NAMES, np.arange(3, dtype=np.float32), rng.standard_normal((3, 999)), 15)
    data = source.read_bytes()
    header_end = data.index(b"\n  STEP") + 1
    block = (len(data) - header_end) // 3
    cut = header_end + 2 * block + block // 2
    if where == "ten-names-mid-header":
        rewritten = data.replace(b"PARAMETER-049", b"PARAMETER-X49")
        assert rewritten.count(b"PARAMETER-X49") == 10
    else:
        rewritten = digit_changed(data, header_end + (0 if where == "first-block" else 2 * block) + 20)
    path = tmp_path / "run.plt"
    path.write_bytes(data[:cut])
    gen = vantros.follow(path, poll=POLL)
    assert len(next(gen)) == 2
    with open(path, "r+b") as out:
        out.write(rewritten)
    with pytest.raises(vantros.FileChangedError) as caught:
        next(gen)
    assert caught.value.change == "rewritten"


def descriptors_of(path):
    """This process's file descriptors open on `path`."""
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == str(path):
                found.append(fd)
        except OSError:
            pass  # (the listing's own descriptor, closed meanwhile)
    return found


def test_the_file_is_closed_when_the_caller_stops(tmp_path):
    path = tmp_path / "run.plt"
    path.write_bytes(plot_bytes(tmp_path, 3))
    gen = vantros.follow(path, poll=POLL)
    next(gen)
    assert len(descriptors_of(path)) == 1
    gen.close()
    assert descriptors_of(path) == []
    unstarted = vantros.follow(path, poll=POLL)
    assert len(descriptors_of(path)) == 1
    del unstarted
    assert descriptors_of(path) == []


@pytest.mark.parametrize(("arguments", "error"), [
    ({"poll": 0}, ValueError), ({"timeout": -1}, ValueError), ({"n_digits": True}, TypeError),
    ({"columns": "TIME"}, TypeError),
])
def test_arguments_are_checked_at_the_call(tmp_path, arguments, error):
    path = tmp_path / "run.plt"
    path.write_bytes(b"")
    with pytest.raises(error):
        vantros.follow(path, **arguments)


@pytest.mark.parametrize(("make", "error"), [
    (lambda path: None, FileNotFoundError),
    (os.mkdir, IsADirectoryError),
    (os.mkfifo, OSError),  # (refused at once, not waiting for a writer)
])
def test_what_is_not_a_growing_file_fails_at_the_call(tmp_path, make, error):
    path = tmp_path / "run.plt"
    make(path)
    with pytest.raises(error) as caught:
        vantros.follow(path)
    assert caught.value.filename == str(path) and descriptors_of(path) == []


@pytest.mark.parametrize(("content", "line", "words"), [
    (b"  VANTROS PLOT FILE 3\n  TIME\n", 2, "among the parameter name lines"),
    (b"", 0, "the file is empty"),
    (b"  VANTROS PLOT FILE\n  TIME\n", 1, "must end with the number of parameters"),
])
def test_a_header_that_never_completes_fails_at_the_end(tmp_path, content, line, words):
    path = tmp_path / "run.plt"
    path.write_bytes(content)
    with pytest.raises(vantros.PlotFileError, match=words) as caught:
        list(vantros.follow(path, poll=POLL, timeout=0.05))
    assert caught.value.line == line


@pytest.mark.parametrize(("content", "columns", "at_first_look"), [
    pytest.param(b"  RUN 3\n  TIME\n  A\xff\n  B\n", None, True, id="name-line-not-utf8"),
    pytest.param(b"  RUN \xff 3\n  TIME\n  A\n  B\n", None, True, id="count-line-not-utf8"),
    pytest.param(b"  RUN \xff 3\n  TIME\n", None, True, id="count-line-not-utf8-names-to-come"),
    pytest.param(b"  RUN\x1f3\n  TIME\n", None, True, id="no-white-space-before-the-count"),
    pytest.param(b"  RUN 0\n", None, True, id="count-0"),
    pytest.param(b"", None, False, id="empty"),
    pytest.param(b"  RUN 3", None, False, id="count-line-without-line-feed"),
    pytest.param(b"  RUN 3\n  TIME\n  A\n", None, False, id="ends-among-the-names"),
    pytest.param(b"  RUN 3\n  TIME\n  A\n  B", None, False, id="last-name-without-line-feed"),
    pytest.param(b"  RUN 1\n  TIME\n STEP\n  1.0000E+00\n", ["TIME"], False, id="one-parameter-chosen"),
])
def test_the_header_is_checked_as_read_checks_it(tmp_path, content, columns, at_first_look):
    """A header that no block follows: follow ends at its timeout as read(partial=True) ends, failure
    included; a malformed one fails at the first look that holds it, without waiting for the timeout."""
    path = tmp_path / "run.plt"
    path.write_bytes(content)
    expected = read_partially(path, columns=columns)
    assert followed(path, columns=columns) == expected
    if at_first_look:
        with pytest.raises(vantros.PlotFileError) as caught:
            new_follower(path).look()
        assert facts(caught.value) == expected[1]


def made_later(make, path, delay=0.3):
    """A thread that makes ``path`` (and its folder) after ``delay`` seconds; joined by the caller."""
    def later():
        time.sleep(delay)
        path.parent.mkdir(exist_ok=True)
        make(path)
    thread = threading.Thread(target=later)
    thread.start()
    return thread


def renamed_in(data):
    """Makes the file whole at once, as a run that writes under a temporary name and renames does."""
    def make(path):
        (path.parent / "tmp").write_bytes(data)
        os.rename(path.parent / "tmp", path)
    return make


@pytest.mark.parametrize("notify", [False, True], ids=["polling", "watchfiles"])
@pytest.mark.parametrize("folder", ["there", "made-with-the-file"])
def test_wait_follows_a_file_made_after_the_call(tmp_path, notify, folder):
    if notify:
        watchfiles_needed()
    data = plot_bytes(tmp_path, 5)
    path = tmp_path / ("run.plt" if folder == "there" else "new/run.plt")
    stats = {}
    plots = _follow(path, poll=2.0 if notify and folder == "there" else POLL, timeout=5.0, wait=True,
                    notify=notify, stats=stats)
    thread = made_later(renamed_in(data), path)
    try:
        got = next(plots)
        plots.close()
    finally:
        thread.join()
    assert np.array_equal(np.asarray(got), vantros.read(path).values) and got.path == str(path)
    # (a file renamed into a folder watched: watchfiles told of it, not the 2 s poll)
    assert (stats["notices"] > 0) == (notify and folder == "there")


@pytest.mark.parametrize("notify", [False, True], ids=["polling", "watchfiles"])
@pytest.mark.parametrize(("make", "error"), [
    (None, FileNotFoundError),  # (never made: the timeout ends the wait)
    (os.mkdir, IsADirectoryError),
    (os.mkfifo, OSError),
])
def test_wait_ends_as_a_missing_or_unfollowable_file(tmp_path, notify, make, error):
    if notify:
        watchfiles_needed()
    path = tmp_path / "run.plt"
    plots = _follow(path, poll=POLL, timeout=0.3 if make is None else 5.0, wait=True, notify=notify)
    thread = made_later(make, path) if make else None
    try:
        with pytest.raises(error) as caught:
            next(plots)
    finally:
        if thread:
            thread.join()
    assert caught.value.filename == str(path)
    if make is None:
        assert caught.value.strerror == os.strerror(errno.ENOENT)


FOLLOWER = """
import sys, vantros
from vantros._follow import _follow
for new in _follow(sys.argv[1], poll=0.05, notify=sys.argv[2] == "1"):
    print(len(new), flush=True)
"""


@pytest.mark.parametrize("notify", [False, True], ids=["polling", "watchfiles"])
def test_ctrl_c_ends_it_at_once(tmp_path, notify):
    if notify:
        watchfiles_needed()
    path = tmp_path / "run.plt"
    path.write_bytes(plot_bytes(tmp_path, 4))
    child = subprocess.Popen([sys.executable, "-c", FOLLOWER, str(path), str(int(notify))],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=default_sigint)
    try:
        assert child.stdout.readline() == b"4\n"
        time.sleep(0.2)  # (waiting for the next change)
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=5)
    finally:
        child.kill()
        child.wait()
    assert child.returncode != 0 and b"KeyboardInterrupt" in err


@pytest.mark.parametrize("waiting", [False, True], ids=["following", "waiting-for-the-file"])
def test_ctrl_c_ends_info_follow_with_130(tmp_path, waiting):
    path = tmp_path / "run.plt"
    if not waiting:
        path.write_bytes(plot_bytes(tmp_path, 2))
    child = subprocess.Popen([sys.executable, "-m", "vantros", "info", str(path), "--follow", "--poll", "0.05",
                              *(["--wait"] if waiting else [])],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=default_sigint)
    try:
        if waiting:
            time.sleep(1.5)  # (started and waiting: a missing file without --wait has ended by then)
            assert child.poll() is None
        else:
            assert child.stdout.readline().decode().split("\t")[0] == "TIME"
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=5)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 130 and b"Traceback" not in err


def run_cli(*args):
    return subprocess.run([sys.executable, "-m", "vantros", *map(str, args)], capture_output=True)


def test_info_follow_prints_a_line_per_block(tmp_path):
    path = tmp_path / "run.plt"
    path.write_bytes(plot_bytes(tmp_path, 6))
    proc = run_cli("info", path, "--follow", "--columns", f"{NAMES[2]},4", "--poll", POLL, "--timeout", 0.05)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.decode().splitlines()
    assert lines[0].split("\t") == [NAMES[0], NAMES[2], NAMES[4]]
    printed = np.array([[np.float32(text) for text in line.split("\t")] for line in lines[1:]])
    assert np.array_equal(printed, vantros.read(path, columns=[NAMES[2], 4]).values)


def test_info_follow_into_a_pipe_that_closes(tmp_path):
    """``vantros info FILE --follow | head -1``: the end of the pipe ends it, quietly."""
    path = tmp_path / "run.plt"
    path.write_bytes(plot_bytes(tmp_path, 3000))
    proc = subprocess.run(f"{sys.executable} -m vantros info {path} --follow --timeout 2 | head -1", shell=True,
                          capture_output=True)
    assert proc.stdout.decode().split("\t")[0] == "TIME" and proc.stderr == b""


def test_plot_follow_rewrites_the_image_whole(tmp_path):
    path = tmp_path / "run.plt"
    path.write_bytes(plot_bytes(tmp_path, 6))
    out = tmp_path / "live.png"
    proc = run_cli("plot", path, "-p", NAMES[1], "--follow", "-o", out, "--poll", POLL, "--timeout", 0.05)
    assert proc.returncode == 0, proc.stderr
    assert out.read_bytes().startswith(b"\x89PNG") and sorted(os.listdir(tmp_path)) == ["live.png", "run.plt",
                                                                                          "source.plt"]


@pytest.mark.parametrize("command", ["info", "plot"])
@pytest.mark.parametrize("made", [True, False], ids=["made-while-waited-for", "never-made"])
def test_follow_wait_waits_for_the_file(tmp_path, command, made):
    path = tmp_path / "run.plt"
    data = plot_bytes(tmp_path, 4)
    out = tmp_path / "live.png"
    options = ["-p", "TIME", "-o", out] if command == "plot" else []
    thread = made_later(renamed_in(data), path) if made else None
    try:
        proc = run_cli(command, path, *options, "--follow", "--wait", "--poll", POLL, "--timeout", 3 if made else 0.3)
    finally:
        if thread:
            thread.join()
    if made:
        assert proc.returncode == 0 and proc.stderr == b"", proc.stderr
        assert len(proc.stdout.splitlines()) == 5 if command == "info" else out.read_bytes().startswith(b"\x89PNG")
    else:
        assert (proc.returncode, proc.stderr.decode(), proc.stdout) == (1, f"{path}: No such file or directory\n", b"")
        assert not out.exists()


@pytest.mark.parametrize("command", ["info", "plot"])
@pytest.mark.parametrize(("content", "good"), [
    pytest.param(b"  RUN 0\n", 0, id="count-0"),
    pytest.param(b"  RUN 3\n  TIME\n  A\xff\n  B\n", 0, id="name-line-not-utf8"),
    pytest.param(GOOD_BLOCKS + BAD_BLOCK, 5, id="good-blocks-then-a-malformed-one"),
])
def test_follow_of_a_malformed_file_exits_1(tmp_path, command, content, good):
    path = tmp_path / "run.plt"
    path.write_bytes(content)
    out = tmp_path / "live.png"
    options = ["-p", "TIME", "-o", out] if command == "plot" else []
    proc = run_cli(command, path, *options, "--follow", "--poll", POLL, "--timeout", 0.05)
    with pytest.raises(vantros.PlotFileError) as whole:
        vantros.read(path)
    assert proc.returncode == 1 and proc.stderr.decode() == f"{whole.value}\n"
    if command == "info":
        assert len(proc.stdout.splitlines()) == (1 + good if good else 0)
    else:
        assert out.exists() == (good > 0)


@pytest.mark.parametrize(("display", "words"), [
    ({}, "no display to show a window on"),
    ({"DISPLAY": ":99", "MPLBACKEND": "agg"}, "matplotlib has no window to show on"),
])
def test_plot_follow_without_a_window_to_show_asks_for_an_image(tmp_path, display, words):
    path = tmp_path / "run.plt"
    path.write_bytes(plot_bytes(tmp_path, 2))
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "MPLBACKEND")}
    proc = subprocess.run([sys.executable, "-m", "vantros", "plot", str(path), "-p", "TIME", "--follow",
                           "--timeout", "0"], capture_output=True, env={**env, **display})
    assert proc.returncode == 2 and words in proc.stderr.decode() and "give -o OUT.png" in proc.stderr.decode()


@pytest.mark.parametrize(("args", "words"), [
    (["info", "{path}", "{path}", "--follow"], "--follow follows one FILE"),
    (["info", "{path}", "--follow", "--blocks", "::2"], "--blocks and --follow"),
    (["info", "{path}", "--follow", "--json"], "--json and --follow"),
    (["plot", "{path}", "-p", "NOPE", "--follow", "-o", "{path}.png", "--timeout", "0"], "no parameter named 'NOPE'"),
    (["plot", "{path}", "-p", "TIME", "--follow", "-o", "{path}"], "would replace the input"),
    (["info", "{path}", "--wait"], "--wait waits for the FILE of --follow"),
    (["plot", "{path}", "-p", "TIME", "-o", "{path}.png", "--wait"], "--wait waits for the FILE of --follow"),
])
def test_follow_usage_errors(tmp_path, args, words):
    path = tmp_path / "run.plt"
    path.write_bytes(plot_bytes(tmp_path, 2))
    proc = run_cli(*[a.format(path=path) for a in args])
    assert proc.returncode == 2 and words in proc.stderr.decode(), proc.stderr

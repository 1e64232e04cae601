"""vantros across threads, interrupted, and over many calls: results equal to single-threaded
reads, Ctrl-C ending a blocked or long read, nothing left behind."""

import os
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import numpy as np
import pytest

import generate_plot
import vantros
from support.cases import MALFORMED
from support.files import plot_text, write_plot
from support.outcomes import plot_bits, same, vantros_outcome
from support.processes import SANITIZED
from vantros._read import ReadRequest, read_source


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """Good files of several shapes and every malformed file of the reader's table."""
    directory = tmp_path_factory.mktemp("threads")
    made = []
    for i in range(8):
        rows = [[b * 1.5 + p * i for p in range(3 + 7 * i)] for b in range(50 + 300 * i)]
        made.append((write_plot(directory, plot_text(rows, 12 + 3 * (i % 2)), f"good{i}.plt"), None))
    for i, (content, n_digits, _) in enumerate(p.values for p in MALFORMED):
        made.append((write_plot(directory, content, f"bad{i}.plt"), n_digits))
    return made


def at_once(work, count):
    """work(0) .. work(count - 1), each on a thread of its own, all started before any is waited for."""
    threads = [threading.Thread(target=work, args=(seed,)) for seed in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def test_sixteen_threads_read_as_one(files):
    # Through read and read_many in turn, every file's outcome as read alone.
    expected = [vantros_outcome(path, n) for path, n in files]
    mismatches = []

    def through_read_many(path, n_digits):
        try:
            (plot,) = vantros.read_many([path], n_digits, max_workers=1)
        except vantros.PlotFileError as error:
            return ("failed", error.line)
        except OSError:
            return ("failed", None)
        return ("ok", plot_bits(plot))

    def work(seed):
        order = list(range(len(files)))
        np.random.default_rng(seed).shuffle(order)
        for round in range(3):
            for k in order:
                outcome = (through_read_many if (k + round + seed) % 2 else vantros_outcome)(*files[k])
                if not same(outcome, expected[k]):
                    mismatches.append(files[k][0])

    at_once(work, 16)
    assert mismatches == []


def test_read_many_in_order_and_failures_name_their_file(files, tmp_path):
    good = [path for path, n in files if n is None]
    plots = vantros.read_many(good * 2, max_workers=16)
    assert [p.path for p in plots] == good * 2
    for plot in plots:
        assert np.array_equal(plot.values, vantros.read(plot.path).values)
    bad = write_plot(tmp_path, "T 2\nTIME\nA\ns\n 1.00000E+00 xxxxxxxxxxx\n", "bad.plt")
    with pytest.raises(vantros.PlotFileError) as caught:
        vantros.read_many(good[:3] + [bad] + good[3:], max_workers=4)
    assert (caught.value.path, caught.value.line, caught.value.parameter) == (bad, 5, 1)
    with pytest.raises(FileNotFoundError) as missing:
        vantros.read_many(good[:2] + [bad + ".missing"], max_workers=3)
    assert missing.value.filename == bad + ".missing"
    assert vantros.read_many([]) == []


BAD_FIELD = "T 2\nTIME\nA\ns\n 1.00000E+00 xxxxxxxxxxx\n"


@pytest.mark.parametrize("threads_allowed", [0, 1], ids=["no-thread", "one-thread"])
def test_read_many_where_no_thread_can_be_started(files, tmp_path, monkeypatch, threads_allowed):
    # As under RLIMIT_NPROC: Thread.start raises once the system's threads run out; read_many still reads
    # every file (on the calling thread when none can be started) and raises the first failure in order.
    good = [path for path, n in files if n is None]
    started = []
    start = threading.Thread.start

    def limited(thread):
        if len(started) >= threads_allowed:
            raise RuntimeError("can't start new thread")
        started.append(thread)
        start(thread)

    monkeypatch.setattr(threading.Thread, "start", limited)
    plots = vantros.read_many(good, max_workers=4, threads=1)
    assert len(started) == threads_allowed
    assert [p.path for p in plots] == good
    for plot in plots:
        assert np.array_equal(plot.values, vantros.read(plot.path).values)
    bad = write_plot(tmp_path, BAD_FIELD, "bad.plt")
    started.clear()
    with pytest.raises(vantros.PlotFileError) as caught:
        vantros.read_many(good[:2] + [bad] + good[2:], max_workers=4, threads=1)
    assert caught.value.path == bad


LEFT_WAITING = """
    import os, sys
    import vantros
    bad, fifo = sys.argv[1], sys.argv[2]
    try:
        vantros.read_many([bad, fifo], 12, max_workers=2)
    except vantros.PlotFileError as error:
        print("raised", error.path == bad)
"""


def test_read_many_raises_past_a_fifo_without_a_writer_and_exits(tmp_path):
    # The worker waiting in open() of the FIFO, which no cancellation reaches,
    # holds neither the call nor the interpreter's exit.
    bad = write_plot(tmp_path, BAD_FIELD, "bad.plt")
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(LEFT_WAITING), bad, fifo],
                          capture_output=True, text=True, timeout=60)
    assert (proc.returncode, proc.stdout) == (0, "raised True\n"), proc.stderr


@pytest.mark.parametrize("fifo_content, raised", [(BAD_FIELD.replace("1.00000E+00", "zzzzzzzzzzz"), "fifo"),
                                                  (plot_text([[0.5, 1.5]], 12), "bad.plt")],
                         ids=["fifo-fails-too", "fifo-reads"])
def test_read_many_raises_the_first_failure_in_order(tmp_path, fifo_content, raised):
    # The bad file fails at once; the FIFO before it is written only later and
    # decides which failure is the first in order.
    bad = write_plot(tmp_path, BAD_FIELD, "bad.plt")
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)

    def write():
        with open(fifo, "w") as out:
            out.write(fifo_content)

    writer = threading.Timer(0.3, write)
    writer.start()
    try:
        with pytest.raises(vantros.PlotFileError) as caught:
            vantros.read_many([fifo, bad, bad], 12, max_workers=3)
    finally:
        writer.join(30)
    assert caught.value.path == str(tmp_path / raised)


def test_read_many_shares_the_cpus_among_its_workers(tmp_path):
    # The reads of read_many(threads=8) share the process's reader threads, which
    # with the workers at work never outnumber its CPUs (two here), rather than
    # starting 8 threads each: at most CPUs + workers threads in all.
    rows = [[b * 0.5, -b * 0.25, b * 2.0] for b in range(20000)]
    paths = [write_plot(tmp_path, plot_text(rows, 12), f"run{k}.plt") for k in range(4)]
    expected = vantros.read(paths[0], 12).values
    affinity = os.sched_getaffinity(0)
    cpus = set(sorted(affinity)[:2])
    peak = []
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            peak.append(len(os.listdir("/proc/self/task")))

    before = len(os.listdir("/proc/self/task"))
    os.sched_setaffinity(0, cpus)  # this thread's, inherited by the threads it starts
    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        for _ in range(10):
            plots = vantros.read_many(paths, 12, max_workers=4, threads=8, range_bytes=16 << 10)
            assert all(np.array_equal(plot.values, expected) for plot in plots)
    finally:
        stop.set()
        watcher.join()
        os.sched_setaffinity(0, affinity)
    assert max(peak) <= before + 1 + len(cpus) + 4, max(peak)


# What the process's reader threads are called in /proc/self/task/*/comm.
READER_THREAD_NAME = "tarvel-reader"

# Counts the process's reader threads (a test script's helper, also used here).
COUNT_READERS = """
    import os

    def reader_threads():
        count = 0
        for task in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{task}/comm") as comm:
                    count += comm.read() == "%s\\n"
            except OSError:
                pass  # (a thread that ended meanwhile)
        return count
""" % READER_THREAD_NAME


@pytest.fixture(scope="module")
def split_files(tmp_path_factory):
    """Files that a read with range_bytes=8 KiB splits into many stretches: good ones of several shapes, one
    with a bad field in one of its last blocks, one cut off inside its last block."""
    directory = tmp_path_factory.mktemp("split")
    made = []
    for i in range(6):
        rows = [[b * 0.75 + p * (i + 1) for p in range(3 + 9 * i)] for b in range(1500 + 300 * i)]
        made.append(write_plot(directory, plot_text(rows, 12 + 3 * (i % 2)), f"good{i}.plt"))
    text = plot_text([[b * 0.5, -b * 1.25, b % 9] for b in range(6000)], 12)
    assert text.count(" 2.99500E+03") == 1  # block 5990's time
    made.append(write_plot(directory, text.replace(" 2.99500E+03", " 2.99x00E+03"), "bad.plt"))
    made.append(write_plot(directory, text[:-20], "cut.plt"))
    return made


def split_outcome(path, threads, stats):
    try:
        plot = read_source(path, ReadRequest(None, threads=threads, range_bytes=8 << 10, stats=stats))
    except vantros.PlotFileError as error:
        return ("failed", error.line, error.reason)
    return ("ok", plot.values.tobytes(), plot.values.shape, plot.n_digits)


def test_split_reads_from_many_threads_at_once_read_as_one(split_files):
    # 16 threads read the files split, sharing the pool's threads: each outcome
    # bit for bit that of threads=1, the failures at the same line.
    expected = {path: split_outcome(path, 1, {}) for path in split_files}
    assert [outcome[0] for outcome in expected.values()] == ["ok"] * 6 + ["failed"] * 2
    mismatches, splits = [], []

    def work(seed):
        order = list(split_files)
        np.random.default_rng(seed).shuffle(order)
        for _ in range(3):
            for path in order:
                stats = {}
                if split_outcome(path, None, stats) != expected[path]:
                    mismatches.append(path)
                splits.append((stats["stretches"], stats["fallback"]))

    at_once(work, 16)
    assert mismatches == []
    # Every read was split, and the split read gave its outcome.
    assert len(splits) == 16 * 3 * len(split_files)
    assert min(stretches for stretches, _ in splits) > 1
    assert {fallback for _, fallback in splits} == {None}


READS_AT_ONCE = COUNT_READERS + """
    import sys, threading
    cpus = sorted(os.sched_getaffinity(0))[:int(sys.argv[1])]
    os.sched_setaffinity(0, cpus)  # before any thread starts: all of them inherit it
    import numpy as np
    from vantros._read import ReadRequest, read_source

    paths = sys.argv[2:]
    expected = [read_source(path, ReadRequest(None, threads=1)).values for path in paths]
    before = len(os.listdir("/proc/self/task"))
    peak, peak_all, stretches, wrong = [], [], [], []
    stop = threading.Event()

    def sample():
        peak_all.append(len(os.listdir("/proc/self/task")))
        peak.append(reader_threads())

    def sampler():
        while not stop.is_set():
            sample()

    def work(k):
        for r in range(4 * len(paths)):
            i = (k + r) % len(paths)
            stats = {}
            values = read_source(paths[i], ReadRequest(None, threads=None, range_bytes=16 << 10, stats=stats,
                                                       between_passes=sample)).values
            stretches.append(stats["stretches"])
            if not np.array_equal(values, expected[i]):
                wrong.append(paths[i])

    watcher = threading.Thread(target=sampler)
    watcher.start()
    callers = [threading.Thread(target=work, args=(k,)) for k in range(3 * len(cpus))]
    for t in callers:
        t.start()
    for t in callers:
        t.join()
    stop.set()
    watcher.join()
    # The threads beyond those before and the Python ones started here.
    beyond = max(peak_all) - before - 1 - len(callers)
    print(len(cpus), max(peak), beyond, reader_threads(), min(stretches), len(wrong))
"""


@pytest.mark.parametrize("cpus", [2, 0], ids=["two-cpus", "all-cpus"])
def test_split_reads_at_once_never_run_more_reader_threads_than_cpus(tmp_path, cpus):
    # Three calling threads per CPU read files split into stretches, all at
    # once, in a process that may use `cpus` CPUs (0: all of them): the
    # reader threads, counted while the reads are under way (between their
    # passes and by a sampling thread), never outnumber the CPUs, nor do the
    # threads beyond the callers; and there are some (the pool is started and
    # kept).
    usable = len(os.sched_getaffinity(0))
    if usable < 2:
        pytest.skip("one CPU: no read is split over threads")
    cpus = min(cpus or usable, usable)
    paths = [write_plot(tmp_path, plot_text([[b * 0.5 + k, -b * 0.25, b % 11] for b in range(4000)], 12),
                        f"run{k}.plt") for k in range(6)]
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(READS_AT_ONCE), str(cpus), *paths],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    allowed, peak, beyond, after, fewest_stretches, wrong = map(int, proc.stdout.split())
    assert allowed == cpus
    assert 1 <= after <= peak <= cpus and beyond <= cpus, proc.stdout
    assert fewest_stretches > 1 and wrong == 0, proc.stdout


FORK_AFTER_READS = COUNT_READERS + """
    import sys, threading, warnings
    import numpy as np
    from vantros._read import ReadRequest, read_source

    # (os.fork() warns of the threads running: the reads', and those NumPy's BLAS starts.)
    warnings.simplefilter("ignore", DeprecationWarning)
    path = sys.argv[1]
    expected = read_source(path, ReadRequest(None, threads=1)).values
    read_source(path, ReadRequest(None, threads=None, range_bytes=16 << 10))
    assert reader_threads() >= 1
    stop = threading.Event()

    def busy():
        while not stop.is_set():
            read_source(path, ReadRequest(None, threads=None, range_bytes=16 << 10))

    readers = [threading.Thread(target=busy) for _ in range(int(sys.argv[2]))]
    for t in readers:
        t.start()
    statuses = []
    for _ in range(8):
        pid = os.fork()
        if pid == 0:
            status = 3
            try:
                stats = {}
                values = read_source(path, ReadRequest(None, threads=None, range_bytes=16 << 10, stats=stats)).values
                status = 0 if np.array_equal(values, expected) else 1
                # The pool's threads that this read started (they stay).
                if stats["stretches"] < 2 or not 1 <= reader_threads() < len(os.sched_getaffinity(0)):
                    status = 2
            finally:
                os._exit(status)
        statuses.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
    stop.set()
    for t in readers:
        t.join()
    print(*statuses)
"""


@pytest.mark.parametrize("busy", [0, 4], ids=["pool-idle", "four-reading"])
def test_fork_after_reads_then_read_in_the_child(tmp_path, busy):
    # Forked after split reads, with the pool idle or while `busy` threads read
    # split: each child (which has none of the parent's threads) starts a pool
    # of its own and reads split, bit for bit, rather than waiting for the
    # parent's threads or finding its pool locked.
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("one CPU: no read is split over threads")
    if busy and SANITIZED:
        pytest.skip("AddressSanitizer's allocator is not fork-safe: a child forked while threads allocate can hang")
    path = write_plot(tmp_path, plot_text([[b * 0.5, -b * 0.25, b % 11] for b in range(8000)], 12))
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(FORK_AFTER_READS), path, str(busy)],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["0"] * 8, proc.stdout + proc.stderr


def test_threads_read_in_parallel_without_the_lock(tmp_path):
    # A read lets other Python threads run: a counting thread keeps counting
    # while a large file is read.
    rows = [[b * 0.5, -b * 0.25, b * 2.0] for b in range(200000)]
    path = write_plot(tmp_path, plot_text(rows, 12))
    ticks = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(1)

    counter = threading.Thread(target=count)
    counter.start()
    try:
        before = len(ticks)
        for _ in range(3):
            vantros.read(path, 12)
        during = len(ticks) - before
    finally:
        stop.set()
        counter.join()
    assert during > 1000


INTERRUPTED = """
    import os, signal, sys, threading, time
    import vantros
    directory, mode = sys.argv[1], sys.argv[2]
    # Ctrl-C raises KeyboardInterrupt here even when this process was started
    # with SIGINT ignored (as by a shell's background job).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    before = sorted(os.listdir("/proc/self/fd"))
    feeders, fifos = [], []

    def endless(name):
        # A FIFO that a thread of this process fills with an endless plot
        # file; the writer stops once the reader is gone.
        path = os.path.join(directory, name)
        os.mkfifo(path)
        fifos.append(path)

        def writer():
            try:
                with open(path, "wb") as out:
                    out.write(b"T 2\\nTIME\\nA\\n")
                    block = b"step\\n 1.00000E+00 2.00000E+00\\n" * 20000
                    while True:
                        out.write(block)
            except BrokenPipeError:
                pass

        feeders.append(threading.Thread(target=writer, daemon=True))
        feeders[-1].start()
        return path

    if mode == "blocked":  # no writer: open() waits
        path = os.path.join(directory, "fifo")
        os.mkfifo(path)
        call = lambda: vantros.read(path, 12)
    elif mode == "endless":
        path = endless("fifo")
        call = lambda: vantros.read(path, 12)
    elif mode == "read_many":
        paths = [endless(f"fifo{k}") for k in range(3)]
        call = lambda: vantros.read_many(paths, 12, max_workers=3)
    else:  # a bad file ends the endless reads beside it
        bad = os.path.join(directory, "bad.plt")
        with open(bad, "w") as out:
            out.write("T 2\\nTIME\\nA\\nstep\\n 1.00000E+00 xxxxxxxxxxx\\n")
        paths = [bad] + [endless(f"fifo{k}") for k in range(2)]
        call = lambda: vantros.read_many(paths, 12, max_workers=3)
    if mode != "failure":
        threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
    try:
        call()
    except (KeyboardInterrupt, vantros.PlotFileError) as error:
        for path in fifos:
            # A writer whose FIFO no read opened (its read dropped) waits in
            # open(): a reader that comes and goes lets it end.
            os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK))
        for feeder in feeders:
            feeder.join(20)
        deadline = time.monotonic() + 20
        while threading.active_count() > 1 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert threading.active_count() == 1, threading.enumerate()
        assert sorted(os.listdir("/proc/self/fd")) == before, (before, os.listdir("/proc/self/fd"))
        print("ended by", type(error).__name__)
    else:
        print("not interrupted")
"""


@pytest.mark.parametrize("mode, ended_by", [("blocked", "KeyboardInterrupt"), ("endless", "KeyboardInterrupt"),
                                            ("read_many", "KeyboardInterrupt"), ("failure", "PlotFileError")])
def test_ctrl_c_and_failures_end_blocked_and_endless_reads(tmp_path, mode, ended_by):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(INTERRUPTED), str(tmp_path), mode],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == f"ended by {ended_by}\n", proc.stdout + proc.stderr


DAEMONS_AT_EXIT = """
    import io, sys, threading, time
    import vantros
    path = sys.argv[1]
    with open(path, "rb") as stream:
        data = stream.read()

    def loop():
        while True:
            vantros.read(path)
            vantros.read(io.BytesIO(data))
            try:
                vantros.read(io.BytesIO(data[:-50]))
            except vantros.PlotFileError:
                pass

    for _ in range(4):
        threading.Thread(target=loop, daemon=True).start()
    time.sleep(0.05)
"""


def test_daemon_threads_reading_at_exit(files):
    # The interpreter ends daemon threads that ask for the lock at exit: the
    # process must still exit cleanly (runs enough that a crash in a quarter
    # of them cannot pass).
    path = files[3][0]
    statuses = [subprocess.run([sys.executable, "-c", textwrap.dedent(DAEMONS_AT_EXIT), path],
                               capture_output=True, timeout=60).returncode for _ in range(16)]
    assert statuses == [0] * 16


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(SANITIZED, reason="memory figures under AddressSanitizer are the sanitizer's")
def test_no_leaks_on_success_and_failure(tmp_path):
    import gc
    import gzip
    import warnings

    rows = [[b + p for p in range(25)] for b in range(4000)]  # 400 kB of values
    text = plot_text(rows, 12)
    good = write_plot(tmp_path, text, "good.plt")
    bad = write_plot(tmp_path, text[:-200] + "x" * 200, "bad.plt")
    cut = write_plot(tmp_path, text[:-30], "cut.plt")
    packed = str(tmp_path / "good.plt.gz")
    with gzip.open(packed, "wb") as out:
        out.write(text.encode())

    def round_of_calls():
        vantros.read(good).to_pandas()
        vantros.read(good, columns=[3], blocks=slice(-10, None))
        with gzip.open(packed) as source:
            vantros.read(source)
        for path, options in ((bad, {}), (cut, {}), (tmp_path / "missing", {}), (tmp_path, {}), (good, {"columns": ["x"]})):
            with pytest.raises((vantros.PlotFileError, OSError, KeyError)):
                vantros.read(path, **options)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            vantros.read(cut, partial=True)

    for _ in range(20):
        round_of_calls()
    gc.collect()
    fds = sorted(os.listdir("/proc/self/fd"))
    rss = resident_bytes()
    for _ in range(200):
        round_of_calls()
    gc.collect()
    assert sorted(os.listdir("/proc/self/fd")) == fds
    # 200 rounds of several 400 kB results: a leak of any of them shows.
    assert resident_bytes() - rss < 8 << 20


@pytest.fixture(scope="module")
def big_file(tmp_path_factory):
    """18 MB: four of the one-thread read's checks, and split into stretches by default."""
    path = tmp_path_factory.mktemp("progress") / "big.plt"
    generate_plot.generate_plot(str(path), 23, 60000, 12, seed=5)
    return str(path)


@pytest.fixture(scope="module")
def big_file_counted(big_file, tmp_path_factory):
    """big_file with its first block one byte longer: a split read counts its lines first."""
    path = tmp_path_factory.mktemp("progress") / "counted.plt"
    data = Path(big_file).read_bytes()
    at = data.index(b"  STEP")
    path.write_bytes(data[:at] + b" " + data[at:])
    return str(path)


@pytest.mark.parametrize("threads, passes", [(1, 0), (4, 1), (4, 2)])
@pytest.mark.parametrize("in_thread", [False, True], ids=["main thread", "other thread"])
def test_progress_counts_the_bytes_of_every_pass(big_file, big_file_counted, threads, passes, in_thread):
    shares, stats = [], {}
    path = big_file_counted if passes == 2 else big_file
    request = ReadRequest(None, threads=threads, progress=shares.append, stats=stats)
    read = lambda: read_source(path, request)  # noqa: E731
    if in_thread:
        worker = threading.Thread(target=read)
        worker.start()
        worker.join()
    else:
        read()
    assert shares == sorted(set(shares)) and all(0 < s <= 1 for s in shares), shares
    if threads == 1:
        assert stats["stretches"] == 0
        every = os.path.getsize(big_file) / (4 << 20)  # a share at each check, every 4 MB read
        assert [round(s * every, 3) for s in shares] == [1.0, 2.0, 3.0, 4.0]
    else:
        assert stats["stretches"] >= 2 and stats["fallback"] is None and stats["passes"] == passes, stats
    if passes == 2:
        # The lines counted are half of the work; the second pass's bytes count on, all of them at the end.
        assert any(abs(s - 0.5) < 0.01 for s in shares) and shares[-1] == 1.0, shares
    elif passes == 1:
        # Every byte once, all of them at the end.
        assert shares[-1] == 1.0, shares


@pytest.mark.parametrize("threads", [1, 4])
def test_what_progress_raises_ends_the_read(big_file, threads):
    calls = []

    def stop(share):
        calls.append(share)
        raise RuntimeError("seen enough")

    with pytest.raises(RuntimeError, match="seen enough"):
        read_source(big_file, ReadRequest(None, threads=threads, progress=stop))
    assert len(calls) == 1
    with pytest.raises(TypeError, match="progress must be None or callable"):
        read_source(big_file, ReadRequest(None, threads=threads, progress=1))

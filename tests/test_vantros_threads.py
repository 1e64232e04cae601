"""vantros across threads, interrupted, and over many calls: results equal to single-threaded
reads, Ctrl-C ending a blocked or long read, nothing left behind."""

import os
import signal
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import vantros
from conftest import plot_text, write_plot
from test_reader import MALFORMED
from vantros_support import same, vantros_outcome

SANITIZED = os.environ.get("TARVEL_SANITIZED") == "1"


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
        return ("ok", plot.values.T.view(np.uint32))

    def work(seed):
        order = list(range(len(files)))
        np.random.default_rng(seed).shuffle(order)
        for round in range(3):
            for k in order:
                outcome = (through_read_many if (k + round + seed) % 2 else vantros_outcome)(*files[k])
                if not same(outcome, expected[k]):
                    mismatches.append(files[k][0])

    threads = [threading.Thread(target=work, args=(seed,)) for seed in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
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
    fifo = sys.argv[1]
    feed = sys.argv[2] == "feed"
    before = sorted(os.listdir("/proc/self/fd"))
    if feed:
        def writer():
            # A reader gets an endless plot file; the writer stops once the reader is gone.
            try:
                with open(fifo, "wb") as out:
                    out.write(b"T 2\\nTIME\\nA\\n")
                    block = b"step\\n 1.00000E+00 2.00000E+00\\n" * 20000
                    while True:
                        out.write(block)
            except BrokenPipeError:
                pass
        feeder = threading.Thread(target=writer, daemon=True)
        feeder.start()
    threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
    started = time.monotonic()
    try:
        vantros.read(fifo, 12)
    except KeyboardInterrupt:
        took = time.monotonic() - started
        if feed:
            feeder.join(10)
        assert sorted(os.listdir("/proc/self/fd")) == before, (before, os.listdir("/proc/self/fd"))
        print("interrupted", round(took, 1))
    else:
        print("not interrupted")
"""


@pytest.mark.parametrize("feed", ["blocked", "feed"])
def test_ctrl_c_stops_a_blocked_or_endless_read(tmp_path, feed):
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(INTERRUPTED), fifo, feed],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("interrupted"), proc.stdout + proc.stderr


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

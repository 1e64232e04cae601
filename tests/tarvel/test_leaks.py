"""Every call path, thousands of times in one process: memory, references and
file descriptors stay flat.

After a warm-up, CALLS more calls of one path may grow
- the memory traced by tracemalloc (Python objects) by less than TRACED_BOUND,
- the C heap in use (mallinfo2: the module's own C++ allocations, which
  tracemalloc does not see) by less than HEAP_BOUND,
- the resident set (/proc/self/statm, after malloc_trim) by less than RSS_BOUND.
Over 5000 calls these are 1.6, 6.5 and 10 bytes per call.  Without a leak the
figures move by a few hundred bytes, a few kB and at most two pages.  One
leaked float per call adds 120 kB of traced memory, one leaked empty list
280 kB, one leaked 24-byte malloc block 160 kB of heap, one lost 8 kB buffer
40 MB of resident memory.  test_bounds_catch_a_one_object_leak runs the same
measurement with such leaks injected and checks that each is caught.
"""

import ctypes
import gc
import os
import sys
import tracemalloc

import pytest

import tarvel
import vantros._reader
from support.cases import MALFORMED
from support.descriptors import quiet
from support.files import plot_text, write_plot
from support.outcomes import call_outcome
from support.processes import SANITIZED, run_python

f = tarvel.zorn_read_vantros

CALLS = 5000
WARM_UP = 300
TRACED_BOUND = 8 * 1024
HEAP_BOUND = 32 * 1024
RSS_BOUND = 48 * 1024
PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")
_libc = ctypes.CDLL(None)
_libc.malloc.restype = ctypes.c_void_p

ROWS = [[100.0 * block + 0.5 * i for i in range(23)] for block in range(4)]
FILES = {
    # name: (content, n_digits)
    "good": (plot_text(ROWS, 12).encode(), 12),
    "no-blocks": (b"VANTROS 3\nTIME\nA\nB\n", 12),
}
# One malformed file for each way a read fails, from the reader tests' table.
FAILURES = ["empty-file", "names-run-out", "eof-after-leading-line", "short-data-line", "end-inside-character",
            "letters", "blank-field", "bad-utf8-after-last-field", "word-after-count", "no-parameters"]
MESSAGES = {}
for case in MALFORMED:
    if case.id in FAILURES:
        content, n_digits, MESSAGES[case.id] = case.values
        FILES[case.id] = (content, n_digits)
assert sorted(MESSAGES) == sorted(FAILURES)


class Index:
    """An n_digits object whose __index__ returns or raises `value`."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        if isinstance(self.value, BaseException):
            raise self.value.with_traceback(None)
        return self.value


class IntSub(int):
    pass


def reader_abort_type():
    with quiet():
        try:
            f("\x00", 1)
        except BaseException as error:  # noqa: BLE001
            return type(error)


@pytest.fixture(scope="module")
def paths(tmp_path_factory):
    directory = tmp_path_factory.mktemp("leaks")
    made = {name: write_plot(directory, content, name + ".txt") for name, (content, _) in FILES.items()}
    made["missing"] = str(directory / "missing.txt")
    made["directory"] = str(directory)
    return made


def file_case(name, expected):
    return pytest.param(lambda p: ((p[name], FILES[name][1]), {}), expected, id=name)


def call_case(name, make, expected):
    """`make` gives the call's (args, kwargs) from the paths; `expected` is the
    result, or the start of "ExceptionType: message" (all of it unless it ends
    with ": ")."""
    return pytest.param(make, expected, id=name)


GOOD_RESULT = ([r[0] for r in ROWS], [[r[j] for r in ROWS] for j in range(1, 23)])
RA = "ReaderAbort: "
CASES = [
    # Success paths, with every kind of n_digits that converts.
    call_case("good", lambda p: ((p["good"], 12), {}), GOOD_RESULT),
    call_case("good-by-keyword", lambda p: ((), {"n_digits": 12, "file_path": p["good"]}), GOOD_RESULT),
    call_case("good-index", lambda p: ((p["good"], Index(12)), {}), GOOD_RESULT),
    call_case("good-int-subclass", lambda p: ((p["good"], IntSub(12)), {}), GOOD_RESULT),
    file_case("no-blocks", ([], [[], []])),
    # Read failures.
    *[file_case(name, RA + MESSAGES[name]) for name in FAILURES],
    call_case("missing", lambda p: ((p["missing"], 12), {}),
              RA + "Plot file not found!: not found: No such file or directory (os error 2)"),
    call_case("directory", lambda p: ((p["directory"], 12), {}),
              RA + "Failed to read line!: is a directory: Is a directory (os error 21)"),
    call_case("nul-in-path", lambda p: ((p["good"] + "\x00x", 12), {}),
              RA + "Plot file not found!: invalid input: file name contained an unexpected NUL byte"),
    call_case("huge-n-digits", lambda p: ((p["good"], 2**64 - 1), {}),
              RA + f"end byte index {2**64 - 1} is out of bounds for string of length 120"),
    # Binding errors.
    call_case("no-arguments", lambda p: ((), {}),
              "TypeError: zorn_read_vantros() missing 2 required positional arguments: 'file_path' and 'n_digits'"),
    call_case("missing-n-digits", lambda p: ((p["good"],), {}),
              "TypeError: zorn_read_vantros() missing 1 required positional argument: 'n_digits'"),
    call_case("too-many", lambda p: ((p["good"], 12, 3), {}),
              "TypeError: zorn_read_vantros() takes 2 positional arguments but 3 were given"),
    call_case("unexpected-keyword", lambda p: ((p["good"], 12), {"width": 3}),
              "TypeError: zorn_read_vantros() got an unexpected keyword argument 'width'"),
    call_case("surrogate-keyword", lambda p: ((p["good"], 12), {"\udcff": 3}),
              "TypeError: zorn_read_vantros() got an unexpected keyword argument '\ufffd\ufffd\ufffd'"),
    call_case("multiple-values", lambda p: ((p["good"],), {"file_path": p["good"]}),
              "TypeError: zorn_read_vantros() got multiple values for argument 'file_path'"),
    # Conversion errors.
    call_case("path-int", lambda p: ((3, "x"), {}),
              "TypeError: argument 'file_path': 'int' object is not an instance of 'str'"),
    call_case("path-none", lambda p: ((None, 3), {}),
              "TypeError: argument 'file_path': 'None' is not an instance of 'str'"),
    call_case("path-surrogate", lambda p: (("/tmp/\ud800", 3), {}), "UnicodeEncodeError: "),
    call_case("n-digits-float", lambda p: ((p["good"], 1.5), {}),
              "TypeError: argument 'n_digits': 'float' object cannot be interpreted as an integer"),
    call_case("index-raises-type-error", lambda p: ((p["good"], Index(TypeError("bad index"))), {}),
              "TypeError: argument 'n_digits': bad index"),
    call_case("index-raises-value-error", lambda p: ((p["good"], Index(ValueError("bad index"))), {}),
              "ValueError: bad index"),
    call_case("index-raises-reader-abort", lambda p: ((p["good"], Index(reader_abort_type()("from index"))), {}),
              RA + "from index"),
    call_case("negative", lambda p: ((p["good"], -1), {}), "OverflowError: "),
    call_case("too-big", lambda p: ((p["good"], 2**64), {}), "OverflowError: "),
]


def outcome(args, kwargs):
    """The call's result, or "ExceptionType: message"."""
    kind, result = call_outcome(f, *args, **kwargs)
    return result if kind == "ok" else f"{kind}: {result}"


def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE_SIZE


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


_libc.mallinfo2.restype = _MallInfo2


def heap_in_use():
    """Bytes of the C heap in use (what the module's own allocations take)."""
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


def settle():
    # Collect cycles, and hand free heap pages back to the system so that the
    # resident set counts the pages that hold live blocks, not pages that an
    # earlier test freed and a leak could fill unseen.
    gc.collect()
    _libc.malloc_trim(0)


def growth(call, rounds=3):
    """Growth of (resident set, traced memory, C heap in use) over CALLS calls
    of `call`, after a warm-up.  A leak grows every round of calls, while a
    one-time growth (a cache filled, a dict resized, the interpreter's own
    bookkeeping now and then, seen on 3.13 after other tests) does not come
    back in every round, so a round that exceeds a bound is run again, up to
    `rounds` in all, and the smallest figures count."""
    for _ in range(WARM_UP):
        call()
    figures = None
    for _ in range(1 if SANITIZED else rounds):
        settle()
        before = rss(), tracemalloc.get_traced_memory()[0], heap_in_use()
        for _ in range(CALLS):
            call()
        settle()
        after = rss(), tracemalloc.get_traced_memory()[0], heap_in_use()
        round_figures = [a - b for a, b in zip(after, before)]
        figures = round_figures if figures is None else [min(pair) for pair in zip(figures, round_figures)]
        if all(g < bound for g, bound in zip(figures, (RSS_BOUND, TRACED_BOUND, HEAP_BOUND))):
            break
    return figures


@pytest.fixture
def tracing():
    started = not tracemalloc.is_tracing()
    if started:
        tracemalloc.start()
    yield
    if started:
        tracemalloc.stop()


def borrowed_objects(args, kwargs):
    objects = [o for o in (*args, *kwargs, *kwargs.values()) if o is not None]
    return objects + [o.value for o in objects if isinstance(o, Index)]


@pytest.mark.parametrize("make, expected", CASES)
def test_call_path_does_not_leak(paths, tracing, make, expected):
    args, kwargs = make(paths)
    with quiet():
        first = outcome(args, kwargs)
    if isinstance(expected, str):
        assert isinstance(first, str) and first.startswith(expected), first
        assert expected.endswith(": ") or first == expected
    else:
        assert first == expected

    def call():
        try:
            f(*args, **kwargs)
        except BaseException:  # noqa: BLE001
            pass

    objects = borrowed_objects(args, kwargs)
    with quiet():
        call()
        gc.collect()
        fds_before = sorted(os.listdir("/proc/self/fd"))
        references_before = [sys.getrefcount(o) for o in objects]
        rss_growth, traced_growth, heap_growth = growth(call)
        references_after = [sys.getrefcount(o) for o in objects]
        fds_after = sorted(os.listdir("/proc/self/fd"))
    assert references_after == references_before, [repr(o)[:40] for o in objects]
    assert fds_after == fds_before
    if SANITIZED:
        # Under AddressSanitizer freed memory sits in a quarantine and every block
        # carries red zones: the memory figures say nothing there, while references
        # and file descriptors are still counted.
        return
    assert traced_growth < TRACED_BOUND
    assert heap_growth < HEAP_BOUND
    assert rss_growth < RSS_BOUND


def leak_float():
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(float(len(gc.get_stats()))))


def leak_list():
    ctypes.pythonapi.Py_IncRef(ctypes.py_object([]))


def leak_malloc_block():
    _libc.malloc(24)


def leak_read_buffer():
    ctypes.memset(_libc.malloc(8192), 1, 8192)


@pytest.mark.skipif(SANITIZED, reason="memory figures are meaningless under AddressSanitizer")
@pytest.mark.parametrize("leak, caught_by", [
    (leak_float, "traced"), (leak_list, "traced"), (leak_malloc_block, "heap"), (leak_read_buffer, "resident"),
])
def test_bounds_catch_a_one_object_leak(paths, tracing, leak, caught_by):
    # The measurement of test_call_path_does_not_leak, with one object leaked
    # per call: a Python object shows in the traced memory, a small block of the
    # C heap in the heap in use (tracemalloc does not see it), a lost buffer
    # in the resident set too.  (A small block may fill a hole in a page that
    # is resident already, so the resident set alone cannot be relied on for it.)
    def call():
        f(paths["good"], 12)
        leak()

    rss_growth, traced_growth, heap_growth = growth(call, rounds=1)
    if caught_by == "traced":
        assert traced_growth > TRACED_BOUND
    else:
        assert traced_growth < TRACED_BOUND and heap_growth > HEAP_BOUND
    if caught_by == "resident":
        assert rss_growth > RSS_BOUND


# vantros._reader.read: each way a read ends, with the objects it is given.
VANTROS_FILES = {
    "cut-off": (plot_text(ROWS, 12).encode()[:-60], 12),  # the last block ends early
}


def vantros_case(name, file, expected, **options):
    """A read of FILES[file] (or VANTROS_FILES[file]) by path; `expected` is the
    exception type, or None for a result."""
    return pytest.param(file, options, expected, id=name)


VANTROS_CASES = [
    vantros_case("good", "good", None, n_digits=12),
    vantros_case("good-inferred-width", "good", None),
    vantros_case("columns-and-blocks", "good", None, columns=["P03", -1], block_start=1, block_step=2),
    vantros_case("split-with-stats", "good", None, threads=2, range_bytes=64, stats={}),
    vantros_case("between-passes", "good", None, threads=2, range_bytes=64, between_passes=lambda: None),
    vantros_case("incomplete", "cut-off", None, partial=True, stats={}),
    vantros_case("no-blocks", "no-blocks", None),
    *[vantros_case(name, name, vantros._reader.ReadError, n_digits=FILES[name][1]) for name in FAILURES],
    vantros_case("missing", "missing", FileNotFoundError, stats={}),
    vantros_case("unknown-column", "good", KeyError, columns=["NONE"]),
    vantros_case("column-index", "good", IndexError, columns=[99]),
    vantros_case("with-cancellation", "good", None, cancel=vantros._reader.Cancellation()),
    vantros_case("unexpected-keyword", "good", TypeError, width=12),
    vantros_case("stats-not-a-dict", "good", TypeError, stats=[]),
]


@pytest.mark.parametrize("file, options, expected", VANTROS_CASES)
def test_vantros_read_does_not_leak(paths, tmp_path, tracing, file, options, expected):
    source = (write_plot(tmp_path, VANTROS_FILES[file][0]) if file in VANTROS_FILES else paths[file]).encode()
    name = "leaks"

    def call():
        try:
            vantros._reader.read(source, name, **options)
        except (vantros._reader.ReadError, OSError, KeyError, IndexError, TypeError) as error:
            return type(error)
        return None

    assert call() is expected
    objects = [source, name, *options.values()]
    gc.collect()
    fds_before = sorted(os.listdir("/proc/self/fd"))
    references_before = [sys.getrefcount(o) for o in objects]
    rss_growth, traced_growth, heap_growth = growth(call)
    references_after = [sys.getrefcount(o) for o in objects]
    assert references_after == references_before, [repr(o)[:40] for o in objects]
    assert sorted(os.listdir("/proc/self/fd")) == fds_before
    if SANITIZED:
        return
    assert traced_growth < TRACED_BOUND
    assert heap_growth < HEAP_BOUND
    assert rss_growth < RSS_BOUND


@pytest.mark.skipif(SANITIZED, reason="memory figures are meaningless under AddressSanitizer")
@pytest.mark.parametrize("parameters, blocks", [(23, 10), (2, 3), (250, 2)])
def test_a_small_file_costs_no_fresh_pages_per_call(tmp_path, parameters, blocks):
    # The result's sequences are sized for the file, not for a step of 65536
    # values ahead of it: repeated calls in a fresh process without NumPy reuse
    # the heap they found, with no page of it to fault in again, and give the
    # file's values.
    rows = [[block + j / 8 for j in range(parameters)] for block in range(blocks)]
    path = write_plot(tmp_path, plot_text(rows, 12))
    proc = run_python(f"""
        import resource, sys
        import tarvel
        for _ in range(5):
            tarvel.zorn_read_vantros({path!r}, 12)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        for _ in range(100):
            times, columns = tarvel.zorn_read_vantros({path!r}, 12)
        faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before
        print(faults, "numpy" in sys.modules, times == [r[0] for r in {rows!r}], columns[-1][-1])
        """)
    faults, numpy_loaded, times_match, last = proc.stdout.split()
    assert (numpy_loaded, times_match, float(last)) == (b"False", b"True", rows[-1][-1])
    assert int(faults) < 100, faults  # one a call would be 100; a step's worth ahead was 32 a call

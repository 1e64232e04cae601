"""vantros._reader, the native part of vantros: read() bound by keyword, and
what it hands over by name: the ReadResult and the FailureFacts of a failure."""

import inspect
import io
import os
import re

import pytest

import tarvel
from support.files import plot_text, write_plot
from support.processes import run_python
from vantros import _errors, _reader

ROWS = [[float(10 * block + j) for j in range(3)] for block in range(5)]
GOOD = plot_text(ROWS, 12, ["TIME", "A", "B"])
HEADER = "VANTROS 3\nTIME\nA\nB\n"
NOT_A_NUMBER = HEADER + " STEP 0\n 1.00000E+00  1.2.3E+00  3.00000E+00\n"


def values(result):
    return memoryview(result.values).tolist()


def test_read_takes_source_and_name_by_position_the_rest_by_keyword():
    signature = inspect.signature(_reader.read)
    kinds = {name: p.kind for name, p in signature.parameters.items()}
    assert list(kinds)[:2] == ["source", "name"]
    assert {kinds["source"], kinds["name"]} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
    assert all(kind is inspect.Parameter.KEYWORD_ONLY for kind in list(kinds.values())[2:])
    # Every keyword the text signature lists is bound: the call with all of them at their defaults reads.
    defaults = {name: p.default for name, p in signature.parameters.items() if name not in ("source", "name")}
    assert len(defaults) == 13
    result = _reader.read(io.BytesIO(GOOD.encode()), "f", **defaults)
    assert (result.blocks, result.rows, result.n_digits) == (5, 3, 12)


def test_each_keyword_reaches_the_read(tmp_path):
    path = write_plot(tmp_path, GOOD).encode()
    stats = {}
    result = _reader.read(path, "f", n_digits=12, columns=["B"], block_start=1, block_stop=5, block_step=2,
                          partial=False, threads=2, range_bytes=40, stats=stats, cancel=_reader.Cancellation())
    assert type(result) is _reader.ReadResult
    assert (result.names, result.columns, result.blocks, result.rows, result.n_digits, result.blocks_read) == (
        ("TIME", "B"), (0, 2), 2, 2, 12, 5)
    assert values(result) == [10.0, 30.0, 12.0, 32.0]
    assert result.incomplete is None
    assert stats["stretches"] >= 2 and stats["fallback"] is None, stats  # threads and range_bytes split it
    seam, shares = [], []
    _reader.read(path, "f", threads=2, range_bytes=40, between_passes=lambda: seam.append(1),
                 progress=shares.append)
    assert seam == [1] and shares and shares == sorted(shares) and shares[-1] <= 1.0, shares


@pytest.mark.parametrize("split", [{}, {"threads": 2, "range_bytes": 40}])
def test_a_partial_read_hands_over_the_facts_of_its_end(tmp_path, split):
    cut = GOOD[:GOOD.rindex("\n", 0, len(GOOD) - 1) + 1]  # the last block's data line is gone
    stats = {}
    result = _reader.read(write_plot(tmp_path, cut).encode(), "f", partial=True, stats=stats, **split)
    assert (result.blocks, result.blocks_read) == (4, 4)
    assert stats["stretches"] >= 2 if split else stats["fallback"] == "one_thread", stats
    facts = result.incomplete
    assert type(facts) is _reader.FailureFacts
    assert (facts.kind, facts.cut_off, facts.line, facts.block) == ("missing_data_line", True, cut.count("\n"), 5)
    with pytest.raises(_reader.ReadError) as caught:
        _reader.read(write_plot(tmp_path, cut).encode(), "f", **split)
    assert caught.value.args[0] == facts


def test_a_deviation_is_raised_with_its_facts_by_name(tmp_path):
    with pytest.raises(_reader.ReadError) as caught:
        _reader.read(write_plot(tmp_path, NOT_A_NUMBER).encode(), "f", n_digits=12)
    (facts,) = caught.value.args
    assert type(facts) is _reader.FailureFacts
    named = {name: getattr(facts, name) for name in (
        "kind", "line", "block", "parameter", "field_start", "field_end", "char_start", "char_end", "line_length",
        "text", "empty_field", "cut_off", "os_error")}
    assert named == {"kind": "field_not_number", "line": 6, "block": 1, "parameter": 1, "field_start": 12,
                     "field_end": 24, "char_start": 0, "char_end": 0, "line_length": 0, "text": b"  1.2.3E+00 ",
                     "empty_field": False, "cut_off": False, "os_error": 0}
    assert _errors.reason_of(facts) == "field 2 (bytes 12..24) is not a number: '  1.2.3E+00 '"


def test_the_words_cover_every_kind_of_the_files_content():
    # The reasons are keyed by the kinds' names of the C++ list; the kinds
    # outside the file's content have none.
    assert len(set(_reader.FAILURE_KINDS)) == len(_reader.FAILURE_KINDS)
    assert set(_errors._REASONS) <= set(_reader.FAILURE_KINDS)
    assert set(_reader.FAILURE_KINDS) - set(_errors._REASONS) == {"other", "open", "read", "notice_failed"}


SOURCE = object()  # stands for the path of a good file
CALL_ERRORS = [
    ((SOURCE, "f", 12), {}, TypeError, "read() takes at most 2 positional arguments (3 given)"),
    ((SOURCE,), {}, TypeError, "read() missing required argument 'name' (pos 2)"),
    ((), {"name": "f"}, TypeError, "read() missing required argument 'source' (pos 1)"),
    ((SOURCE, "f"), {"width": 12}, TypeError, "read() got an unexpected keyword argument 'width'"),
    ((SOURCE, "f"), {"\udcff": 12}, TypeError, "read() got an unexpected keyword argument '\udcff'"),
    ((SOURCE, "f"), {"source": SOURCE}, TypeError, "read() got multiple values for argument 'source'"),
    ((SOURCE,), {"name": "f", "n_digits": 1.5}, TypeError, "'float' object cannot be interpreted as an integer"),
    ((SOURCE, b"f"), {}, TypeError, "read() argument 'name' must be str, not bytes"),
    ((3, "f"), {}, TypeError, "source must be a path or a binary file object with readinto() or read()"),
    ((SOURCE, "f"), {"stats": []}, TypeError, "stats must be None or a dict"),
    ((SOURCE, "f"), {"between_passes": 3}, TypeError, "between_passes must be None or callable"),
    ((SOURCE, "f"), {"cancel": True}, TypeError, "cancel must be None or a vantros._reader.Cancellation"),
    ((SOURCE, "f"), {"block_start": -1}, OverflowError, None),
    ((SOURCE, "f"), {"threads": 2**32}, OverflowError, None),
    ((SOURCE, "f"), {"block_stop": 2**63}, OverflowError, None),
    ((SOURCE, "f"), {"columns": 3}, TypeError, "columns must be a sequence of names and indices"),
]


@pytest.mark.parametrize("args, kwargs, error, message", CALL_ERRORS)
def test_a_call_that_does_not_fit_raises(tmp_path, args, kwargs, error, message):
    path = write_plot(tmp_path, GOOD).encode()
    args = tuple(path if a is SOURCE else a for a in args)
    kwargs = {k: path if v is SOURCE else v for k, v in kwargs.items()}
    stats = None
    if "stats" not in kwargs:
        kwargs["stats"] = stats = {}
    with pytest.raises(error) as caught:
        _reader.read(*args, **kwargs)
    assert type(caught.value) is error
    if message is not None:
        assert str(caught.value) == message
    assert not stats  # nothing was read


def test_a_sub_interpreter_has_its_own_records(tmp_path):
    # The module's types live in each module object's state: a sub-interpreter
    # (sharing the lock) makes its own, and the first interpreter's stay whole.
    bad = write_plot(tmp_path, NOT_A_NUMBER)
    # (NumPy, which the vantros package imports, loads in one interpreter only:
    # the module is loaded from its file.)
    code = f"""
import importlib.util
spec = importlib.util.spec_from_file_location("_reader", {_reader.__file__!r})
reader = importlib.util.module_from_spec(spec)
spec.loader.exec_module(reader)
try:
    reader.read({bad.encode()!r}, "f", n_digits=12)
except reader.ReadError as error:
    facts = error.args[0]
    assert type(facts) is reader.FailureFacts and facts.kind == "field_not_number", facts
else:
    raise AssertionError("no ReadError")
"""
    proc = run_python(f"""
import sys
if sys.version_info >= (3, 13):
    import _interpreters as interpreters
    interp = interpreters.create("legacy")
    def run(code):
        failure = interpreters.run_string(interp, code)
        assert failure is None, failure.formatted
else:
    import _xxsubinterpreters as interpreters
    interp = interpreters.create(isolated=False) if sys.version_info >= (3, 12) else interpreters.create()
    def run(code):
        interpreters.run_string(interp, code)
from vantros import _reader
run({code!r})
interpreters.destroy(interp)
try:
    _reader.read({bad.encode()!r}, "f", n_digits=12)
except _reader.ReadError as error:
    assert type(error.args[0]) is _reader.FailureFacts and error.args[0].line == 6
print("ok")
""")
    assert proc.stdout.strip() == b"ok"


def read_calls(call):
    """The read system calls (read, pread) that this process makes during `call()`."""
    fd = os.open("/proc/self/io", os.O_RDONLY)
    try:
        def count():
            return int(re.search(rb"syscr: (\d+)", os.pread(fd, 4096, 0)).group(1))

        before = count()
        call()
        return count() - before - 1  # (the first count's own call)
    finally:
        os.close(fd)


@pytest.fixture(scope="module")
def sixteen_megabytes(tmp_path_factory):
    block = plot_text([[0.5 + j for j in range(23)]], 12).split(" STEP 0\n")[1]
    header = plot_text([[0.0] * 23], 12).split(" STEP 0\n")[0]
    path = write_plot(tmp_path_factory.mktemp("calls"), header + (" STEP\n" + block) * 60_000)
    assert os.path.getsize(path) > 16 << 20
    return path


@pytest.mark.skipif(not os.path.exists("/proc/self/io"), reason="needs /proc/self/io")
@pytest.mark.parametrize("options, least, most", [
    # tarvel reads through 8192 bytes, as it always has.
    pytest.param(None, 8192, 8192, id="tarvel"),
    # vantros takes larger reads of a large file, by one thread and by each of several (the buffers
    # together sized from the file, each a power of two: 64 KiB for one thread here, 32 KiB for each of
    # two, whose stretches end in reads of their own).
    pytest.param({}, 64 << 10, None, id="one-thread"),
    pytest.param({"threads": 2}, 16 << 10, None, id="split"),
])
def test_reads_of_a_large_file_are_few(sixteen_megabytes, options, least, most):
    path, stats = sixteen_megabytes, {}
    size = os.path.getsize(path)
    if options is None:
        calls = read_calls(lambda: tarvel.zorn_read_vantros(path, 12))
    else:
        calls = read_calls(lambda: _reader.read(path.encode(), "f", n_digits=12, stats=stats, **options))
        assert (stats["stretches"] >= 2) == ("threads" in options), stats
    assert calls <= size // least + 16, calls
    if most is not None:
        assert calls >= size // most, calls

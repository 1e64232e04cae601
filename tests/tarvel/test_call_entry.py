"""Calling zorn_read_vantros: binding, argument conversion and the result."""

import pathlib
import struct

import pytest

import tarvel
from support.files import write_plot
from support.outcomes import read_message
from support.processes import SANITIZED, run_python

f = tarvel.zorn_read_vantros
GOOD = "3\nT\nA\nB\nstep\n  1  2  3\nstep\n  4  5  6\n"
RESULT = ([1.0, 4.0], [[2.0, 5.0], [3.0, 6.0]])


@pytest.fixture
def good(tmp_path):
    return write_plot(tmp_path, GOOD)


def type_error(call):
    with pytest.raises(TypeError) as caught:
        call()
    assert type(caught.value) is TypeError
    return str(caught.value)


@pytest.mark.parametrize("call, message", [
    (lambda p: f(), "zorn_read_vantros() missing 2 required positional arguments: 'file_path' and 'n_digits'"),
    (lambda p: f(p), "zorn_read_vantros() missing 1 required positional argument: 'n_digits'"),
    (lambda p: f(n_digits=3), "zorn_read_vantros() missing 1 required positional argument: 'file_path'"),
    (lambda p: f(file_path=p), "zorn_read_vantros() missing 1 required positional argument: 'n_digits'"),
    (lambda p: f(p, 3, 4), "zorn_read_vantros() takes 2 positional arguments but 3 were given"),
    (lambda p: f(p, 3, 4, 5, width=1), "zorn_read_vantros() takes 2 positional arguments but 4 were given"),
    (lambda p: f(p, file_path=p), "zorn_read_vantros() got multiple values for argument 'file_path'"),
    (lambda p: f(p, 3, n_digits=3), "zorn_read_vantros() got multiple values for argument 'n_digits'"),
    (lambda p: f(p, 3, width=3), "zorn_read_vantros() got an unexpected keyword argument 'width'"),
    (lambda p: f(p, 3, File_path=p), "zorn_read_vantros() got an unexpected keyword argument 'File_path'"),
    (lambda p: f(p, 3, a=1, b=2), "zorn_read_vantros() got an unexpected keyword argument 'a'"),
    (lambda p: f(p, b=2, n_digits=3), "zorn_read_vantros() got an unexpected keyword argument 'b'"),
    (lambda p: f(p, **{"n_digits": 3, "\udcff": 1}), "zorn_read_vantros() got an unexpected keyword argument '\ufffd\ufffd\ufffd'"),
    (lambda p: f(p, **{"n_dígits": 3}), "zorn_read_vantros() got an unexpected keyword argument 'n_dígits'"),
    (lambda p: f(3, "x"), "argument 'file_path': 'int' object is not an instance of 'str'"),
    (lambda p: f(None, 3), "argument 'file_path': 'None' is not an instance of 'str'"),
    (lambda p: f(pathlib.Path(p), 3), "argument 'file_path': 'PosixPath' object is not an instance of 'str'"),
    (lambda p: f(p.encode(), 3), "argument 'file_path': 'bytes' object is not an instance of 'str'"),
])
def test_binding_and_type_errors(good, call, message):
    assert type_error(lambda: call(good)) == message


def test_keyword_order_does_not_matter(good):
    assert f(n_digits=3, file_path=good) == RESULT
    assert f(good, n_digits=3) == RESULT


def test_str_subclass_uses_its_stored_text(good):
    class Shown(str):
        def __str__(self):
            return "/elsewhere"

    assert f(Shown(good), 3) == RESULT


def test_lone_surrogate_path():
    with pytest.raises(UnicodeEncodeError):
        f("/tmp/\ud800", 3)


class Index:
    def __init__(self, value):
        self.value = value
        self.calls = 0

    def __index__(self):
        self.calls += 1
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


class IntSub(int):
    def __index__(self):
        raise AssertionError("must not be called")


def test_n_digits_conversions(tmp_path, good):
    index = Index(3)
    assert f(good, index) == RESULT and index.calls == 1
    assert f(good, IntSub(3)) == RESULT
    one = write_plot(tmp_path, "1\nT\ns\n7\ns\n8\n", "one.txt")
    assert f(one, True) == ([7.0, 8.0], [])
    assert read_message(one, False) == "Could not parse line: Empty"
    huge = 2**64 - 1
    assert read_message(good, huge) == f"end byte index {huge} is out of bounds for string of length 9"


@pytest.mark.parametrize("value, start", [
    (1.5, "argument 'n_digits': 'float' object cannot be interpreted as an integer"),
    ("12", "argument 'n_digits': 'str' object cannot be interpreted as an integer"),
    (None, "argument 'n_digits': 'NoneType' object cannot be interpreted as an integer"),
    (Index(TypeError("from index")), "argument 'n_digits': from index"),
])
def test_n_digits_type_errors_are_reworded(good, value, start):
    with pytest.raises(TypeError) as caught:
        f(good, value)
    assert str(caught.value) == start
    assert caught.value.__suppress_context__ and caught.value.__cause__ is None


def test_reworded_error_keeps_the_cause_and_drops_the_original(good):
    root = ValueError("root")
    error = TypeError("with cause")
    error.__cause__ = root
    with pytest.raises(TypeError) as caught:
        f(good, Index(error))
    assert caught.value is not error
    assert caught.value.__cause__ is root
    assert caught.value.__context__ is not error


@pytest.mark.parametrize("call", [pytest.param(lambda p: f(p, 1.5), id="reworded-conversion-error"),
                                  pytest.param(lambda p: f(p), id="binding-error")])
def test_type_errors_have_the_handled_exception_as_context(good, call):
    try:
        raise KeyError("being handled")
    except KeyError as handled:
        with pytest.raises(TypeError) as caught:
            call(good)
        assert caught.value.__context__ is handled


class IndexTypeErrorSub(TypeError):
    pass


@pytest.mark.parametrize("value, error", [
    (-1, OverflowError), (2**64, OverflowError), (-(2**70), OverflowError),
    (Index(ValueError("v")), ValueError), (Index(IndexTypeErrorSub("sub")), IndexTypeErrorSub),
    (Index(-5), OverflowError),
])
def test_other_conversion_errors_pass_unchanged(good, value, error):
    with pytest.raises(error) as caught:
        f(good, value)
    assert type(caught.value) is error
    assert not str(caught.value).startswith("argument ")


def test_file_path_error_wins_over_n_digits(good):
    index = Index(3)
    assert type_error(lambda: f(3, index)) == "argument 'file_path': 'int' object is not an instance of 'str'"
    assert index.calls == 0


def test_values_are_exact_widenings(tmp_path):
    path = write_plot(tmp_path, "2\nT\nA\ns\n" + "0.1".rjust(12) + "-0".rjust(12) + "\n")
    (t,), ((a,),) = f(path, 12)
    assert t == 0.10000000149011612 == struct.unpack("<f", struct.pack("<f", 0.1))[0]
    assert str(a) == "-0.0"


def test_no_parameters_beyond_time(tmp_path):
    path = write_plot(tmp_path, "1\nT\ns\n 5\n")
    assert f(path, 2) == ([5.0], [])


def test_results_are_independent(good):
    first = f(good, 3)
    first[0].append(99.0)
    first[1][0].clear()
    assert f(good, 3) == RESULT


@pytest.mark.skipif(SANITIZED,
                    reason="memory figures are meaningless under AddressSanitizer")
def test_each_column_is_released_once_its_list_is_built(tmp_path):
    # Eight parameters of 200,000 blocks: the result holds 1.6 million floats
    # (32 bytes each with its list slot), the reader's binary32 columns 4 bytes
    # a value. Released column by column, the call's peak exceeds the result by
    # one column (1.6 %); kept until the last list is built, by all eight (12.5 %).
    parameters, blocks = 8, 200_000
    block = b"s\n" + b"".join(b"%3d" % (i + 1) for i in range(parameters)) + b"\n"
    path = write_plot(tmp_path, b"%d\n" % parameters + b"N\n" * parameters + block * blocks)
    proc = run_python(f"""
        import ctypes, gc, os, tarvel

        def resident():
            with open("/proc/self/statm") as statm:
                return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

        def peak():
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM:"))

        gc.collect()
        before = resident()
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")  # the peak restarts from the resident set
        result = tarvel.zorn_read_vantros({path!r}, 3)
        during = peak() - before
        ctypes.CDLL(None).malloc_trim(0)  # freed heap pages back to the system
        held = resident() - before
        assert len(result[0]) == {blocks} and len(result[1]) == {parameters - 1}
        print(during, held)
    """)
    during, held = map(int, proc.stdout.split())
    assert held > parameters * blocks * 32 * 0.95
    assert during < held * 1.06, (during, held)

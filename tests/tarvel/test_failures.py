"""How failures reach Python: the ReaderAbort type, its instances, standard output and error."""

import os
import re
import shutil
import tempfile

import pytest

import tarvel
from support.files import write_plot
from support.outcomes import read_message
from support.processes import SANITIZED, run_python

COUNT_FILE = b"12 parameters\n"
NOTICE = b"Error: 'parameters' is not a valid number of parameters!\n"
COUNT_MESSAGE = "The first line should end with the number of parameters:\n'12 parameters'"


def caught_abort(path="/nonexistent/plot.txt", n_digits=12):
    try:
        tarvel.zorn_read_vantros(path, n_digits)
    except Exception:  # noqa: BLE001 - must not catch it
        pytest.fail("ReaderAbort was caught as an Exception")
    except BaseException as error:  # noqa: BLE001
        return error
    pytest.fail("no exception")


def test_reader_abort_type():
    error = caught_abort()
    kind = type(error)
    assert kind.__name__ == kind.__qualname__ == "ReaderAbort"
    assert kind.__module__ == "tarvel_runtime"
    assert kind.__bases__ == (BaseException,)
    assert not issubclass(kind, Exception)
    assert kind.__doc__.startswith("\n") and kind.__doc__.split("\n")[2] == ""
    assert kind.__doc__.endswith(
        "\n\nLike SystemExit, this exception is derived from BaseException so that\n"
        "it will typically propagate all the way through the stack and cause the\n"
        "Python interpreter to exit.\n")
    assert error.args == (str(error),)
    assert repr(error) == f"ReaderAbort({str(error)!r})"
    assert error.__cause__ is None and error.__context__ is None
    assert type(caught_abort(n_digits=15)) is kind
    import sys
    assert "tarvel_runtime" not in sys.modules


def test_failure_in_except_block_has_context():
    try:
        raise ValueError("handled")
    except ValueError as handled:
        error = caught_abort()
        assert error.__context__ is handled


def test_message_with_nul_keeps_full_length(tmp_path):
    error = caught_abort(write_plot(tmp_path, b"x 1\x00\x002\n"))
    assert str(error) == "The first line should end with the number of parameters:\n'x 1\x00\x002'"


def test_uncaught_abort_ends_a_script():
    proc = run_python("import tarvel\ntarvel.zorn_read_vantros('/nonexistent/p', 12)\n", check=False)
    assert proc.returncode == 1
    last = proc.stderr.decode().rstrip("\n").split("\n")[-1]
    assert last == ("tarvel_runtime.ReaderAbort: Plot file not found!: "
                    "not found: No such file or directory (os error 2)")


def test_notice_goes_to_fd_1_not_sys_stdout(tmp_path):
    path = write_plot(tmp_path, COUNT_FILE)
    proc = run_python(f"""
        import io, sys, tarvel
        sys.stdout = io.StringIO()
        try:
            tarvel.zorn_read_vantros({path!r}, 12)
        except BaseException as e:
            message = str(e)
        captured = sys.stdout.getvalue()
        sys.stdout = sys.__stdout__
        print(repr(message), repr(captured))
    """)
    notice, rest = proc.stdout.split(b"\n", 1)
    assert notice + b"\n" == NOTICE
    assert rest.decode().strip() == f"{COUNT_MESSAGE!r} ''"


def test_notice_with_fd_1_closed(tmp_path):
    path = write_plot(tmp_path, COUNT_FILE)
    proc = run_python(f"""
        import os, sys, tarvel
        os.close(1)
        try:
            tarvel.zorn_read_vantros({path!r}, 12)
        except BaseException as e:
            sys.stderr.write("MESSAGE=" + repr(str(e)) + "\\n")
    """)
    assert f"MESSAGE={COUNT_MESSAGE!r}".encode() in proc.stderr


def test_notice_to_a_broken_pipe(tmp_path):
    path = write_plot(tmp_path, COUNT_FILE)
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        proc = run_python(f"""
            import os, sys, tarvel
            os.dup2({write_end}, 1)
            try:
                tarvel.zorn_read_vantros({path!r}, 12)
            except BaseException as e:
                sys.stderr.write("MESSAGE=" + repr(str(e)) + "\\n")
        """, pass_fds=(write_end,))
    finally:
        os.close(write_end)
    assert f"MESSAGE={'failed printing to stdout: Broken pipe (os error 32)'!r}".encode() in proc.stderr


REPORT = re.compile(
    r"\nthread '<unnamed>' failed at \S+\.[ch]pp:\d+:\d+:\n"
    r"Plot file not found!: not found: No such file or directory \(os error 2\)\n")
HINT = "note: run with `TARVEL_BACKTRACE=1` environment variable to display a backtrace\n"


def test_reports_on_fd_2_with_one_hint_per_process():
    proc = run_python("""
        import io, sys, tarvel
        sys.stderr = io.StringIO()  # the report does not go through sys.stderr
        for _ in range(3):
            try:
                tarvel.zorn_read_vantros('/nonexistent/p', 12)
            except BaseException:
                pass
        assert sys.stderr.getvalue() == ""
    """)
    err = proc.stderr.decode()
    assert len(REPORT.findall(err)) == 3
    assert err.count(HINT) == 1
    assert re.match(r"\nthread '<unnamed>' failed at (\S+/)?plot_reader\.cpp:\d+:", err), err


def test_report_names_the_file_position(tmp_path):
    path = write_plot(tmp_path, b"2\nT\nA\nstep\n 1 x\n")
    proc = run_python(f"""
        import tarvel
        try:
            tarvel.zorn_read_vantros({path!r}, 2)
        except BaseException as e:
            assert str(e) == "Could not parse line: Invalid", str(e)
    """)
    assert f"while reading '{path}', line 5\n".encode() in proc.stderr


@pytest.mark.parametrize("setting", ["1", "full"])
def test_backtrace_on_request(setting):
    proc = run_python("""
        import tarvel
        try:
            tarvel.zorn_read_vantros('/nonexistent/p', 12)
        except BaseException:
            pass
    """, env={"TARVEL_BACKTRACE": setting})
    err = proc.stderr.decode()
    assert "stack backtrace:\n" in err
    assert "tarvel" in err.split("stack backtrace:\n", 1)[1]
    assert HINT not in err


def test_fd_2_closed_loses_reports_only():
    proc = run_python("""
        import os, tarvel
        os.close(2)
        try:
            tarvel.zorn_read_vantros('/nonexistent/p', 12)
        except BaseException as e:
            print(type(e).__name__, str(e).split(':')[0])
    """)
    assert proc.stdout == b"ReaderAbort Plot file not found!\n"


def test_reader_abort_from_index_is_resumed():
    proc = run_python("""
        import tarvel
        try:
            tarvel.zorn_read_vantros('/nonexistent/p', 12)
        except BaseException as e:
            ReaderAbort = type(e)

        class Width:
            def __index__(self):
                raise ReaderAbort("raised in __index__ \\udc80")

        try:
            tarvel.zorn_read_vantros('/nonexistent/p', Width())
        except BaseException as e:
            assert type(e) is ReaderAbort
            assert e.args == ("raised in __index__ \\ufffd\\ufffd\\ufffd",), e.args
            assert e.__context__ is None and e.__cause__ is None
            print("resumed")

        class Sub(ReaderAbort):
            pass

        class SubWidth:
            def __index__(self):
                raise Sub("sub")

        try:
            tarvel.zorn_read_vantros('/nonexistent/p', SubWidth())
        except Sub as e:
            assert str(e) == "sub"
            print("passed through")
    """)
    assert proc.stdout == b"resumed\npassed through\n"
    err = proc.stderr.decode()
    resumed = err.split("Python stack trace below:\n", 1)
    assert len(resumed) == 2
    # The interpreter's own print of the raised exception follows, with its traceback.
    assert "Traceback (most recent call last):" in resumed[1]
    assert "in __index__" in resumed[1]
    assert "tarvel_runtime.ReaderAbort: raised in __index__" in resumed[1]
    # Only the first failure wrote a report; the resumed one writes none.
    assert err.count("thread '<unnamed>' failed at") == 1


MEMORY_CHILD = """
    import os, resource, sys, tarvel
    def vm_size():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024
    limit = vm_size() + {headroom}
    if os.environ.get("TARVEL_SANITIZED") != "1":  # there ASAN_OPTIONS sets the limit
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    try:
        times, columns = tarvel.zorn_read_vantros({path!r}, 1)
    except MemoryError:
        print("MemoryError")
    except BaseException as e:
        print(type(e).__name__, str(e))
    else:
        print("read", len(times), sorted(set(times)), len(columns))
    # The process goes on, and what the failed read held was released.
    print(tarvel.zorn_read_vantros({small!r}, 1))
"""


@pytest.fixture(scope="module")
def huge_file(tmp_path_factory):
    # Ten one-byte fields a block: 12 bytes of file hold ten values, which
    # take 40 bytes as binary32 and 320 bytes as Python floats in lists.
    directory = tmp_path_factory.mktemp("memory")
    path = directory / "huge.txt"
    with open(path, "wb") as out:
        out.write(b"10\n" + b"N\n" * 10)
        chunk = b"\n1234567890\n" * 100_000
        for _ in range(50):
            out.write(chunk)
    small = directory / "small.txt"
    small.write_bytes(b"10\n" + b"N\n" * 10 + b"\n1234567890\n")
    return str(path), str(small)


SMALL_RESULT = b"([1.0], [[2.0], [3.0], [4.0], [5.0], [6.0], [7.0], [8.0], [9.0], [0.0]])\n"

# AddressSanitizer reserves terabytes of address space for its shadow memory,
# so a limit on the address space cannot be set under it.
without_sanitizer = pytest.mark.skipif(SANITIZED,
                                       reason="RLIMIT_AS cannot work under AddressSanitizer")


@without_sanitizer
def test_memory_exhausted_inside_the_read_is_memory_error(huge_file):
    path, small = huge_file
    proc = run_python(MEMORY_CHILD.format(headroom=64 << 20, path=path, small=small))
    assert proc.stdout == b"MemoryError\n" + SMALL_RESULT


@without_sanitizer
def test_memory_exhausted_while_building_the_result(huge_file):
    path, small = huge_file
    proc = run_python(MEMORY_CHILD.format(headroom=600 << 20, path=path, small=small))
    assert proc.stdout == b"ReaderAbort PyObject pointer is null\n" + SMALL_RESULT
    # The interpreter's MemoryError was reported as unraisable first.
    assert b"MemoryError" in proc.stderr


# Sparse files: a size on record far beyond the bytes that the file holds
# before its hole, which reads as NUL bytes, one endless line. Storage planned
# from such a size must never fail a read.
HUGE_SIZES = [2**63 - 1, 2**62, 2**40]


@pytest.fixture(scope="module")
def sparse_dir(tmp_path_factory):
    """A directory on a file system that holds a sparse file of 2**63 - 1 bytes (tmpfs does)."""
    candidates = []
    if os.path.isdir("/dev/shm"):
        candidates.append(tempfile.mkdtemp(prefix="tarvel-sparse-", dir="/dev/shm"))
    candidates.append(str(tmp_path_factory.mktemp("sparse")))
    chosen = None
    for directory in candidates:
        try:
            with open(os.path.join(directory, "probe"), "wb") as probe:
                probe.truncate(max(HUGE_SIZES))
            chosen = chosen or directory
        except OSError:
            pass
    try:
        if chosen is None:
            pytest.skip("no file system here holds a sparse file of 2**63 - 1 bytes")
        yield chosen
    finally:
        for directory in candidates:
            shutil.rmtree(directory, ignore_errors=True)


def sparse_file(directory, name, pieces, size):
    """A file of `size` bytes holding the (offset, bytes) pieces and holes between them."""
    path = os.path.join(directory, name)
    with open(path, "wb") as out:
        for offset, data in pieces:
            out.seek(offset)
            out.write(data)
        out.truncate(size)
    return path


@pytest.mark.parametrize("size", HUGE_SIZES)
def test_huge_sparse_file_reads_to_its_first_deviation(sparse_dir, size):
    # The second block's field fails before the hole is reached.
    path = sparse_file(sparse_dir, f"deviation-{size}", [(0, b"c 1\nt\n\n1\n\nx\n")], size)
    assert read_message(path, 1) == "Could not parse line: Invalid"


@without_sanitizer
def test_huge_sparse_file_hole_is_one_endless_line(sparse_dir, huge_file):
    path = sparse_file(sparse_dir, "hole", [(0, b"c 1\nt\n\n1\n")], 2**63 - 1)
    proc = run_python(MEMORY_CHILD.format(headroom=64 << 20, path=path, small=huge_file[1]))
    assert proc.stdout == b"MemoryError\n" + SMALL_RESULT


def test_memory_follows_the_result_not_the_file_size(sparse_dir, huge_file):
    # 65 values in 1.07 GB: 64 data lines each holding its field and 16 MiB of
    # NUL bytes after it, read under a limit of 1 GiB (under AddressSanitizer,
    # no single allocation may take more).
    line = 16 << 20
    pieces = [(0, b"c 1\nt\n\n1\n")]
    offset = len(pieces[0][1])
    for _ in range(64):
        pieces.append((offset, b"\n1"))
        offset += 2 + line
        pieces.append((offset, b"\n"))
        offset += 1
    path = sparse_file(sparse_dir, "long-lines", pieces, offset)
    env = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":max_allocation_size_mb=1024"}
    proc = run_python(MEMORY_CHILD.format(headroom=1 << 30, path=path, small=huge_file[1]), env=env)
    assert proc.stdout == b"read 65 [1.0] 0\n" + SMALL_RESULT

import os
import struct
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

# The folders whose modules the tests import: the support package (tests/), the reference reader and the
# reader tests' tables.
_TESTS = Path(__file__).resolve().parent
for _folder in (_TESTS, _TESTS / "reference", _TESTS / "tarvel", _TESTS / "vantros"):
    if str(_folder) not in sys.path:
        sys.path.insert(0, str(_folder))

import tarvel


def write_plot(tmp_path, content, name="plot.txt"):
    """Writes `content` (bytes or str) to a file under tmp_path and returns its path."""
    path = tmp_path / name
    path.write_bytes(content.encode("utf-8") if isinstance(content, str) else content)
    return str(path)


def reader_abort_message(call):
    """Runs `call`, which must fail with ReaderAbort, and returns the message."""
    with pytest.raises(BaseException) as caught:
        call()
    assert type(caught.value).__name__ == "ReaderAbort", repr(caught.value)
    return str(caught.value)


def read_message(path, n_digits):
    return reader_abort_message(lambda: tarvel.zorn_read_vantros(path, n_digits))


def f32_bits(value):
    """The binary32 bit pattern of a float that holds a widened binary32 value."""
    (bits,) = struct.unpack("<I", struct.pack("<f", value))
    # The widening must have been exact.
    assert struct.unpack("<f", struct.pack("<I", bits))[0] == value or value != value
    return bits


def plot_text(rows, n_digits, parameter_names=None, header="VANTROS TEST", fmt=None, newline="\n"):
    """A plot file whose blocks hold the given rows (one list of values per block)."""
    count = len(parameter_names) if parameter_names else len(rows[0])
    names = parameter_names or ["TIME"] + [f"P{i:02d}" for i in range(1, count)]
    fmt = fmt or ("%12.5E" if n_digits == 12 else "%15.8E" if n_digits == 15 else f"%{n_digits}.3E")
    lines = [f"{header} {count}"] + [f"  {name}" for name in names]
    for step, row in enumerate(rows):
        lines.append(f" STEP {step}")
        for start in range(0, count, 10):
            lines.append("".join(fmt % v for v in row[start:start + 10]))
    return newline.join(lines) + newline


def run_python(code, *, env=None, stdin=None, pass_fds=(), check=True, preexec_fn=None, timeout=120):
    """Runs `code` in a fresh interpreter and returns the CompletedProcess (bytes output)."""
    full_env = dict(os.environ)
    full_env.pop("TARVEL_BACKTRACE", None)
    if env:
        full_env.update(env)
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        env=full_env,
        stdin=stdin,
        pass_fds=pass_fds,
        preexec_fn=preexec_fn,
        timeout=timeout,
    )
    if check:
        assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    return proc

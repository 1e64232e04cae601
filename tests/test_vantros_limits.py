"""vantros under memory limits: the size of the result's storage guessed from the file's size
never fails a readable file, and a line that cannot be held is a MemoryError."""

import os
import subprocess
import sys
import textwrap

import pytest

SANITIZED = os.environ.get("TARVEL_SANITIZED") == "1"
pytestmark = pytest.mark.skipif(SANITIZED, reason="address-space limits do not work under AddressSanitizer")

LIMITED = """
    import resource, sys
    resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
    import vantros
    try:
        plot = vantros.read(sys.argv[1], 1)
    except MemoryError:
        print("MemoryError")
    else:
        print(len(plot), plot.values.sum())
"""


def run_limited(path, limit):
    code = textwrap.dedent(LIMITED.format(limit=limit))
    proc = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.split()


def sparse_directory(tmp_path):
    shm = "/dev/shm"
    return shm if os.path.isdir(shm) and os.access(shm, os.W_OK) else str(tmp_path)


def test_long_lines_with_few_values_under_a_limit(tmp_path):
    # 65 values in 1.07 GB: blocks whose data line is the field and 16 MiB of
    # NUL bytes (trailing text, legal). A guess from the file's size would ask
    # for more than the limit.
    path = os.path.join(sparse_directory(tmp_path), f"vantros-long-lines-{os.getpid()}.plt")
    try:
        with open(path, "wb") as out:
            out.write(b"c 1\nt\n\n1\n")
            for _ in range(64):
                out.write(b"\n1")
                out.seek(16 << 20, os.SEEK_CUR)
                out.write(b"\n")
        assert run_limited(path, 1 << 30) == ["65", "65.0"]
    finally:
        os.unlink(path)


def test_sparse_file_of_huge_size(tmp_path):
    # st_size 2^63 - 1: after a 3-byte first block the rest is one endless
    # line of NUL bytes, which cannot be held under the limit.
    path = os.path.join(sparse_directory(tmp_path), f"vantros-sparse-{os.getpid()}.plt")
    try:
        with open(path, "wb") as out:
            out.write(b"c 1\nt\n\n1\n")
            try:
                out.truncate(2**63 - 1)
            except OSError:
                pytest.skip("no file system here holds a sparse file of 2^63 - 1 bytes")
        assert run_limited(path, 1 << 30) == ["MemoryError"]
    finally:
        os.unlink(path)

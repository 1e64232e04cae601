"""vantros under memory limits: the size of the result's storage guessed from the file's size
never fails a readable file, and a line that cannot be held is a MemoryError."""

import os
import subprocess
import sys
import textwrap

import pytest

from support.files import sparse_plot
from support.processes import SANITIZED

pytestmark = pytest.mark.skipif(SANITIZED, reason="address-space limits do not work under AddressSanitizer")

LIMITED = """
    import resource, sys
    import vantros

    def address_space():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) << 10 for line in status if line.startswith("VmSize:"))

    limit = {limit}
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    try:
        plot = vantros.read(sys.argv[1], 1, threads={threads})
    except MemoryError:
        print("MemoryError")
    else:
        print(len(plot), float(plot.values.sum()))
"""


def run_limited(path, limit, threads=None):
    """The outcome of the read of `path` under an address-space limit of `limit` (an expression; address_space()
    is what the process has mapped)."""
    code = textwrap.dedent(LIMITED.format(limit=limit, threads=threads))
    proc = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.split()


def test_long_lines_with_few_values_under_a_limit(tmp_path):
    # 65 values in 1.07 GB: blocks whose data line is the field and 16 MiB of
    # NUL bytes (trailing text, legal). A guess from the file's size would ask
    # for more than the limit.
    def long_lines(out):
        for _ in range(64):
            out.write(b"\n1")
            out.seek(16 << 20, os.SEEK_CUR)
            out.write(b"\n")

    with sparse_plot(tmp_path, "long-lines", long_lines) as path:
        assert run_limited(path, 1 << 30) == ["65", "65.0"]


def test_sparse_file_of_huge_size(tmp_path):
    # st_size 2^63 - 1: after a 3-byte first block the rest is one endless
    # line of NUL bytes, which cannot be held under the limit.
    def huge(out):
        try:
            out.truncate(2**63 - 1)
        except OSError:
            pytest.skip("no file system here holds a sparse file of 2^63 - 1 bytes")

    with sparse_plot(tmp_path, "sparse", huge) as path:
        assert run_limited(path, 1 << 30) == ["MemoryError"]


def test_threads_need_no_more_room_than_one(tmp_path):
    # 58 MB of blocks whose values take 19 MB, with 30 MB to spare: one thread reads it, and so must six
    # (their stacks, which stay mapped after them, must leave the read by one thread that may follow its room).
    path = tmp_path / "blocks.plt"
    with open(path, "wb") as out:
        out.write(b"c 1\nt\n" + b"xxxxxxxxx\n1\n" * 4_833_333)
    outcomes = [run_limited(path, "address_space() + (30 << 20)", threads) for threads in (1, 6)]
    assert outcomes == [["4833333", "4833333.0"]] * 2

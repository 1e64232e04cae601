"""The read by one thread sizes the matrix's rows from the file's size: when the rest of the file is a whole
number of blocks as long as the first (and the next few blocks are that long too), for exactly that many
blocks, in storage backed by huge pages. Files that look so and are not must read the same, and what the read
holds at its peak stays close to the values."""

import io
import subprocess
import sys
import textwrap

import pytest

from support.files import counted_block, write_plot
from support.outcomes import same, tarvel_outcome, vantros_outcome
from support.processes import SANITIZED

HEADER = b"c 3\nt\na\nb\n"
BLOCK = len(counted_block(0))  # 43 bytes
LONG_TAIL = b"x" * BLOCK  # a block of twice the length


def blocks(lengths):
    """Blocks 0, 1, ... of the given kinds: "s" a block of BLOCK bytes, "l" one of 2 * BLOCK bytes."""
    return b"".join(counted_block(b, LONG_TAIL if kind == "l" else b"") for b, kind in enumerate(lengths))


# Each file's rest after its first block is a whole number of first blocks, so that the guess looks exact.
SHAPES = {
    # As VANTROS writes them; over 2 MiB of values (huge pages where the system offers them).
    "uniform": "s" * 200_000,
    # Long blocks, then short ones: twice as many blocks as guessed (the rows grow beyond the guess).
    "shorter later": "l" * 20 + "s" * 4_000,
    # Short blocks, then long ones: half as many as guessed (the rows move together at the end).
    "longer later": "s" * 20 + "l" * 4_000,
    # The second block already differs: the guess is not taken.
    "second differs": "l" + "s" * 4_002,
    # Fewer blocks than are read before the guess is taken.
    "three blocks": "sss",
}


@pytest.fixture(scope="module")
def shaped(tmp_path_factory):
    folder = tmp_path_factory.mktemp("shapes")
    return {name: write_plot(folder, HEADER + blocks(kinds), name.replace(" ", "-") + ".plt")
            for name, kinds in SHAPES.items()}


@pytest.mark.parametrize("name", list(SHAPES))
@pytest.mark.parametrize("as_object", [False, True], ids=["path", "file object"])
@pytest.mark.parametrize("options, rows, kept", [
    ({}, slice(None), slice(None)),
    ({"columns": ["b"]}, [0, 2], slice(None)),
    ({"blocks": slice(1, None, 3)}, slice(None), slice(1, None, 3)),
    ({"blocks": slice(-5, None)}, slice(None), slice(-5, None)),
])
def test_sized_rows_hold_every_block(shaped, name, as_object, options, rows, kept):
    # (A file object tells no size: the rows grow as the blocks come.)
    expected = tarvel_outcome(shaped[name], 12)
    assert expected[0] == "ok" and expected[1].shape == (3, len(SHAPES[name]))
    expected = ("ok", expected[1][rows][:, kept])
    with open(shaped[name], "rb") as file:
        source = io.BytesIO(file.read()) if as_object else shaped[name]
        assert same(vantros_outcome(source, 12, threads=1, **options), expected)


PEAK = """
    import ctypes, gc, os, sys
    from vantros._read import ReadRequest, read_source

    def status(name):
        # A figure of /proc/self/status, in bytes.
        with open("/proc/self/status") as lines:
            return next(int(line.split()[1]) << 10 for line in lines if line.startswith(name + ":"))

    def huge_pages_at(address):
        # Whether the mapping that holds `address` may be backed by huge pages (THPeligible: asked for with
        # madvise, or every mapping in the system's "always" mode), and its AnonHugePages in bytes. Whether
        # the kernel found free huge pages for it depends on how fragmented memory is; the first does not.
        eligible = huge = 0
        with open("/proc/self/smaps") as smaps:
            inside = False
            for line in smaps:
                head = line.split()[0]
                if "-" in head and not head.endswith(":"):
                    low, high = (int(part, 16) for part in head.split("-"))
                    inside = low <= address < high
                elif inside and head == "AnonHugePages:":
                    huge = int(line.split()[1]) * 1024
                elif inside and head == "THPeligible:":
                    eligible = int(line.split()[1])
        return eligible, huge

    gc.collect()
    ctypes.CDLL(None).malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")  # the peak (VmHWM) restarts from the resident set
    before = status("VmRSS")
    stats = {}
    plot = read_source(sys.argv[1], ReadRequest(12, threads=int(sys.argv[2]), stats=stats))
    during = status("VmHWM") - before
    print(during, plot.values.nbytes, stats["stretches"], *huge_pages_at(plot.values.__array_interface__["data"][0]))
"""


def huge_page_mode():
    """The system's transparent huge page mode ("always", "madvise" or "never")."""
    try:
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as enabled:
            return enabled.read().split("[")[1].split("]")[0]
    except (OSError, IndexError):
        return "never"


@pytest.mark.skipif(SANITIZED, reason="memory figures under AddressSanitizer are the sanitizer's")
@pytest.mark.parametrize("kinds, expect, threads", [
    # (Named: pytest puts a case's id into the environment of the child, where a 1 MB one does not fit.)
    pytest.param("s" * 1_000_000, "exact", 1, id="as VANTROS writes them, 12 MB of values"),
    pytest.param("s" + "l" * 500_000, "not taken", 1, id="the rest a whole number of first blocks, but longer ones"),
    # A split read's matrix beyond 32 MiB (which malloc would map afresh for every read) is filled by its
    # stretches, in huge pages.
    pytest.param("S" * 3_000_000, "exact", 4, id="split, in one pass"),
    pytest.param("s" + "L" * 1_500_000, "planned", 4, id="split, the lines counted after the plan from the first block"),
])
def test_peak_and_huge_pages(tmp_path, kinds, expect, threads):
    # ("S" and "L": the same block again, short or long, which makes a large file fast.)
    again = kinds.count("S") + kinds.count("L")
    content = blocks(kinds.rstrip("SL")) + counted_block(1, LONG_TAIL if "L" in kinds else b"") * again
    path = write_plot(tmp_path, HEADER + content)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(PEAK), path, str(threads)], capture_output=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    during, values, stretches, eligible, huge_bytes = map(int, proc.stdout.split())
    assert values == 3 * len(kinds) * 4
    assert (stretches >= 2) == (threads > 1), stretches
    mode = huge_page_mode()
    if expect != "not taken":
        # No row moved, no room left over: the values and little else; or the room that the stretches planned
        # from the first block's length filled (for twice the blocks) before the lines were counted.
        most = values * (2 if expect == "planned" else 1)
        assert during < most * 1.05 + (1 << 20), (during, values)
        if mode != "never" and expect == "exact":
            assert eligible == 1, "the rows sized from a uniform file are not asked to be backed by huge pages"
    elif mode == "madvise":
        # A guess not taken: the rows may lie far apart, and only what is written is resident.
        assert eligible == 0 and huge_bytes == 0, (eligible, huge_bytes)

"""vantros.write and Plot.to_vantros: the layout VANTROS writes, read back by tarvel, vantros.read and the
split read; every float32 bit for bit at width 15, six digits at width 12; names that would not read back
refused; the file replaced only when complete; vantros convert --to vantros."""

import errno
import io
import os
import subprocess
import sys

import numpy as np
import pytest

import vantros
from generate_plot import generate_plot
from support.outcomes import split_read_outcome, tarvel_outcome

SPECIAL_BITS = [0x00000001, 0x80000001, 0x007FFFFF, 0x807FFFFF, 0x00800000, 0x7F7FFFFF, 0xFF7FFFFF, 0x80000000,
                0x00000000, 0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00000, 0x7F800001, 0xFFBFFFFF, 0x3F800000,
                0x33800000, 0x4B000001]
QUIET_NAN = np.uint32(0x7FC00000)
SIGN = np.uint32(0x80000000)


def random_table(seed, blocks, parameters):
    """Blocks x parameters of random float32 bit patterns (every class: NaNs with payloads, subnormals,
    infinities), with the special values in the first rows."""
    rng = np.random.default_rng(seed)
    table = rng.integers(0, 2 ** 32, size=(blocks, parameters), dtype=np.uint32)
    flat = table.reshape(-1)
    flat[:len(SPECIAL_BITS)] = SPECIAL_BITS
    return table.view(np.float32)


def read_back_bits(values):
    """What a plot file of width 15 reads back: the bits themselves, a NaN as the quiet NaN of its sign."""
    bits = values.view(np.uint32).copy()
    nan = np.isnan(values)
    bits[nan] = QUIET_NAN | (bits[nan] & SIGN)
    return bits


def names_of(parameters):
    return ["TIME"] + [f"Größe-{j:02d} 压力" for j in range(1, parameters)]


@pytest.mark.parametrize("parameters", [1, 10, 23])
@pytest.mark.parametrize("n_digits", [12, 15])
def test_round_trip_through_every_reader(tmp_path, n_digits, parameters):
    table = random_table(parameters * 100 + n_digits, 400, parameters)
    path = str(tmp_path / "written.plt")
    vantros.write(path, names_of(parameters), table[:, 0], table[:, 1:] if parameters > 1 else None, n_digits)
    plot = vantros.read(path)
    assert plot.names == tuple(names_of(parameters)) and plot.n_digits == n_digits and len(plot) == 400
    if n_digits == 15:
        assert np.array_equal(plot.values.view(np.uint32), read_back_bits(table))
    else:
        # Six significant digits: within half a unit of the sixth digit, and the same six digits again.
        finite = np.isfinite(table)
        assert np.array_equal(np.isnan(plot.values), np.isnan(table))
        assert np.array_equal(plot.values[~finite & ~np.isnan(table)], table[~finite & ~np.isnan(table)])
        close = np.abs(plot.values[finite].astype(np.float64) - table[finite]) <= \
            5e-6 * np.abs(table[finite].astype(np.float64)) + 1e-45
        assert close.all()
        again = io.BytesIO()
        plot.to_vantros(again, n_digits=12)
        with open(path, "rb") as written:
            assert again.getvalue() == written.read()  # the digits read back are the digits written
    bits = plot.values.T.view(np.uint32)
    kind, tarvel_bits = tarvel_outcome(path, n_digits)
    assert kind == "ok" and np.array_equal(tarvel_bits, bits)
    stats = {}
    outcome = split_read_outcome(path, None, threads=4, range_bytes=4096, stats=stats)
    assert outcome[0] == "ok" and outcome[1] == plot.values.view(np.uint32).tobytes()
    assert stats["stretches"] > 1 and stats["fallback"] is None, stats


@pytest.mark.parametrize("n_digits", [12, 15])
@pytest.mark.parametrize("parameters", [3, 23])
def test_the_layout_is_the_one_vantros_writes(tmp_path, n_digits, parameters):
    """A file laid out as VANTROS writes it, read and written again: the same lines, field for field; at
    width 12 the same bytes (six digits read into a float32 give the same six digits back; the 15-byte
    fields of the original hold nine digits of a float64, the copy those of the float32 read)."""
    original = tmp_path / "vantros.plt"
    generate_plot(original, parameters=parameters, blocks=300, n_digits=n_digits, seed=5)
    copy = tmp_path / "copy.plt"
    vantros.read(original).to_vantros(copy, n_digits=n_digits)
    if n_digits == 12:
        assert copy.read_bytes() == original.read_bytes()
    lines, expected = copy.read_bytes().split(b"\n"), original.read_bytes().split(b"\n")
    assert [len(line) for line in lines] == [len(line) for line in expected]
    header = 1 + parameters
    assert lines[:header] == expected[:header]
    per_block = 1 + -(-parameters // 10)
    assert lines[header::per_block] == expected[header::per_block]  # the block-leading lines
    assert np.array_equal(vantros.read(copy).values.view(np.uint32), vantros.read(original).values.view(np.uint32))


def test_write_and_to_vantros_agree_and_take_file_objects(tmp_path):
    table = random_table(7, 12, 4)
    path = tmp_path / "a.plt"
    vantros.write(path, ["T", "A", "B", "C"], table[:, 0].tolist(), table[:, 1:])
    into = io.BytesIO(b"kept")
    into.seek(4)
    vantros.read(path).to_vantros(into)
    assert into.getvalue() == b"kept" + path.read_bytes()


@pytest.mark.parametrize(("names", "error", "words"), [
    (["TIME", "A\nB"], ValueError, "one line"),
    (["TIME", "A\r"], ValueError, "one line"),
    (["TIME", " A"], ValueError, "would read back as 'A'"),
    (["TIME", "A\u3000"], ValueError, "would read back as 'A'"),
    (["TIME", "A\udcff"], ValueError, "UTF-8 cannot encode"),
    (["TIME", 3], TypeError, "name 1 must be a str"),
    ([], ValueError, "the time's first"),
    ("TIME", ValueError, "a sequence"),
])
def test_names_that_would_not_read_back_are_refused(tmp_path, names, error, words):
    path = tmp_path / "kept.plt"
    path.write_bytes(b"what was there")
    with pytest.raises(error, match=words):
        vantros.write(path, names, [0.0], [[1.0]] if len(names) == 2 else None)
    assert path.read_bytes() == b"what was there" and os.listdir(tmp_path) == ["kept.plt"]


@pytest.mark.parametrize(("time", "values", "n_digits", "words"), [
    ([0.0, 1.0], [[1.0]], 15, "2 rows"),
    ([[0.0]], [[1.0]], 15, "1-D"),
    ([0.0], [[1.0, 2.0]], 15, "2 names for the time and 2 further"),
    ([0.0], [[1.0]], 7, "at least 8"),
])
def test_shapes_and_widths_are_checked(tmp_path, time, values, n_digits, words):
    with pytest.raises(ValueError, match=words):
        vantros.write(tmp_path / "x.plt", ["TIME", "A"], time, values, n_digits)
    assert os.listdir(tmp_path) == []


def test_a_failed_write_leaves_the_file_that_was_there(tmp_path):
    """A write that the file system stops (files may not grow beyond 4 kB here, as on a full disk)."""
    path = tmp_path / "kept.plt"
    path.write_bytes(b"what was there")
    code = f"""
import resource, signal, numpy as np, vantros
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
try:
    vantros.write({str(path)!r}, ["T", "A", "B", "C"], np.arange(5000), np.ones((5000, 3)), 15)
except OSError as error:
    print(error.errno)
"""
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, check=True)
    assert proc.stdout.strip() == str(errno.EFBIG).encode()
    assert path.read_bytes() == b"what was there" and os.listdir(tmp_path) == ["kept.plt"]


def test_convert_to_vantros(tmp_path):
    source = tmp_path / "run.plt"
    generate_plot(source, parameters=12, blocks=50, n_digits=12, seed=2)
    out = tmp_path / "out" / "copy.plt"
    out.parent.mkdir()
    cli = [sys.executable, "-m", "vantros"]
    proc = subprocess.run(cli + ["convert", str(source), "-o", str(out), "--columns", "TEMP-01"], capture_output=True)
    assert proc.returncode == 0, proc.stderr
    copy, whole = vantros.read(out), vantros.read(source, columns=["TEMP-01"])
    assert copy.n_digits == 15 and copy.names == whole.names
    assert np.array_equal(copy.values.view(np.uint32), whole.values.view(np.uint32))
    # The input's replacement checks apply: the output may not be the input.
    before = source.read_bytes()
    proc = subprocess.run(cli + ["convert", str(source), "-o", str(source), "--to", "vantros"], capture_output=True)
    assert proc.returncode == 2 and b"would replace the input" in proc.stderr
    assert source.read_bytes() == before


LARGEST = np.finfo(np.float32).max
# The largest float32 and values near it, of both signs: those whose field rounded to nearest reads as an
# infinity at some width, and those next to them that round to nearest as they are.
NEAR_THE_LARGEST = [v for magnitude in [LARGEST, *(np.nextafter(LARGEST, np.float32(0)) - np.float32(k * 2.0 ** 104)
                                                     for k in (0, 2, 30, 300, 3000)),
                                        np.float32(3.4025e38), np.nextafter(np.float32(3.4025e38), np.float32(0)),
                                        np.float32(3.4e38), np.float32(3.35e38)]
                    for v in (magnitude, -magnitude)]


def one_field(text, n_digits):
    """The float32 that the reader makes of one field's text."""
    return vantros.read(io.BytesIO(f"  VANTROS PLOT FILE     1\n  T\n  STEP        1\n{text}\n".encode()),
                        n_digits).values[0, 0]


def toward_zero(value, n_digits, up=0):
    """The field of ``value`` (an integer: from 1e38 on) rounded toward zero, or ``up`` units of its last
    digit beyond that."""
    digits = str(int(abs(value)))
    kept = str(int(digits[:n_digits - 6]) + up)
    return (("-" if value < 0 else "") + f"{kept[0]}.{kept[1:]}E+{len(digits) - 1:02d}").rjust(n_digits)


@pytest.mark.parametrize("signed_nan", [False, True], ids=["whole chunks", "field by field"])
@pytest.mark.parametrize("n_digits", range(8, 31))
def test_a_finite_value_reads_back_finite_at_every_width(monkeypatch, n_digits, signed_nan):
    """Each field the nearest text that reads back finite: rounded to nearest, or toward zero where that
    reads as an infinity (and then one unit more would too); through the formatting of whole chunks, and
    field by field (a chunk with a NaN of the sign bit)."""
    from vantros import _write

    block_text, by_field = _write._block_text, []

    def spied(*args):
        by_field.append(args[0])
        return block_text(*args)

    monkeypatch.setattr(_write, "_block_text", spied)
    values = NEAR_THE_LARGEST + ([np.float32(-np.nan)] if signed_nan else [])
    out = io.BytesIO()
    vantros.write(out, ["T"] + [f"V{j}" for j in range(len(values))], [0.0], [values], n_digits)
    assert bool(by_field) == signed_nan
    fields = b"".join(out.getvalue().split(b"\n")[3 + len(values):]).decode()
    texts = [fields[n_digits * (j + 1):n_digits * (j + 2)] for j in range(len(NEAR_THE_LARGEST))]
    out.seek(0)
    read = vantros.read(out).values[0, 1:1 + len(NEAR_THE_LARGEST)]
    assert np.isfinite(read).all(), (n_digits, texts)
    for value, text, got in zip(NEAR_THE_LARGEST, texts, read):
        nearest = "%*.*E" % (n_digits, n_digits - 7, value)
        if np.isfinite(one_field(nearest, n_digits)):
            assert text == nearest
        else:
            assert text == toward_zero(value, n_digits) and np.isinf(one_field(toward_zero(value, n_digits, 1),
                                                                                   n_digits))
        assert got == one_field(text, n_digits)

"""vantros.write and Plot.to_vantros: the layout VANTROS writes, read back by tarvel, vantros.read and the
split read; every float32 bit for bit at width 15, six digits at width 12; names that would not read back
refused; the file replaced only when complete; vantros convert --to vantros. A DataFrame and a Dataset
as a plot (Plot.from_pandas, Plot.from_xarray) and written (vantros.write): to_pandas and to_xarray
undone, other numbers rounded as the reader rounds them, what a plot file cannot hold refused."""

import errno
import io
import os
import subprocess
import sys
import warnings
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest
import xarray as xr

import vantros
from generate_plot import generate_plot
from support.bits import bits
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


def cut_run(tmp_path):
    """A run of 12-byte fields killed inside its block 31, read with partial=True."""
    path = tmp_path / "cut.plt"
    generate_plot(path, parameters=12, blocks=31, n_digits=12, seed=3)
    path.write_bytes(path.read_bytes()[:-20])
    with pytest.warns(vantros.IncompleteFileWarning):
        return vantros.read(path, partial=True)


def header_only(tmp_path):
    path = tmp_path / "empty.plt"
    path.write_bytes(b"  VANTROS PLOT FILE     3\n  TIME\n  A\n  B\n")
    return vantros.read(path)


# Plots whose frames must give them back: every float32 bit pattern (NaN payloads, subnormals, signed
# zeros) of width 15; a run cut off (width 12, incomplete); a header alone; two parameters of one name
# (which a Dataset cannot hold).
ROUND_TRIPS = {
    "every-bit": lambda tmp_path: vantros.Plot(tuple(names_of(23)), random_table(9, 40, 23).T.copy(), 15, "bits"),
    "cut-run": cut_run,
    "header-only": header_only,
    "one-name-twice": lambda tmp_path: vantros.Plot(("T", "A", "A"), random_table(4, 6, 3).T.copy(), 12, "twice"),
}


@pytest.mark.parametrize("made", ROUND_TRIPS.values(), ids=ROUND_TRIPS)
def test_a_plot_as_a_frame_and_back_is_the_plot_and_writes_its_file(tmp_path, made):
    plot = made(tmp_path)
    expected = io.BytesIO()
    plot.to_vantros(expected)
    frames = [(plot.to_pandas(), vantros.Plot.from_pandas)]
    if len(set(plot.names)) == len(plot.names):
        frames.append((plot.to_xarray(), vantros.Plot.from_xarray))
    for frame, make in frames:
        assert frame.attrs == ({"complete": int(plot.complete)} |
                               ({} if plot.n_digits is None else {"n_digits": plot.n_digits}))
        again = make(frame)
        assert (again.names, again.n_digits, again.complete) == (plot.names, plot.n_digits, plot.complete)
        assert np.array_equal(bits(again.values), bits(plot.values))
        assert not np.shares_memory(again.values, plot.values)  # the plot's own arrays
        written = io.BytesIO()
        vantros.write(written, frame)
        assert written.getvalue() == expected.getvalue()
        vantros.write(tmp_path / "again.plt", again)
        assert (tmp_path / "again.plt").read_bytes() == expected.getvalue()
    if len(frames) == 2:
        assert again.path == plot.path


def test_a_dataset_of_dask_chunks_is_computed_once_and_one_in_memory_not_at_all(tmp_path, monkeypatch):
    path = tmp_path / "run.plt"
    generate_plot(path, parameters=23, blocks=200, n_digits=12, seed=8)
    computed = []
    compute = xr.Dataset.compute
    monkeypatch.setattr(xr.Dataset, "compute", lambda self, **kwargs: computed.append(1) or compute(self, **kwargs))
    read = vantros.read(path)
    with xr.open_dataset(path, engine="vantros", chunks={"TIME": 64}) as opened:
        assert opened["PRES-01"].chunks == ((64, 64, 64, 8),)
        plot = vantros.Plot.from_xarray(opened)
    assert computed == [1]
    in_memory = vantros.Plot.from_xarray(read.to_xarray())
    assert computed == [1]
    for made in (plot, in_memory):
        assert (made.names, made.n_digits, made.path) == (read.names, 12, str(path))
        assert np.array_equal(bits(made.values), bits(read.values))


# Numbers of other dtypes, each to be what the reader makes of its exact decimal text: to nearest, ties to
# even (1 + 2**-24 and 2**24 + 1 lie halfway), beyond the float32 range an infinity (from the midpoint
# between the largest float32 and 2**128 on), below half the least subnormal zero.
FLOATS = [0.1, 1 + 2 ** -24, 1 + 3 * 2 ** -24, 3.4028235677973366e38, -3.4028235677973362e38, 1e39, 1e-46,
          2.0 ** -149 * 1.5, -0.0]
INTEGERS = [2 ** 24 + 1, 2 ** 24 + 3, -(2 ** 63), 2 ** 62 + 2 ** 38, 7, 0, -1, 123456789]


def read_as(text):
    """What the reader makes of a field of this text."""
    return one_field(text.rjust(len(text) + 1), len(text) + 1)


def test_other_numbers_are_the_float32_that_the_reader_reads_of_them(tmp_path):
    """float64 and int64 columns and index, each value the float32 that the reader reads of its exact
    decimal text."""
    frame = pd.DataFrame({"F64": FLOATS, "I64": INTEGERS + [1]}, index=pd.Index(FLOATS[::-1], name="TIME"))
    plot = vantros.Plot.from_pandas(frame)
    read = {"F64": [read_as(format(Decimal(v), "E")) for v in FLOATS],
            "I64": [read_as(str(v)) for v in INTEGERS + [1]]}
    for name, expected in read.items():
        assert np.array_equal(bits(plot[name]), bits(np.array(expected, dtype=np.float32))), name
    assert np.array_equal(bits(plot.time), bits(np.array(read["F64"][::-1], dtype=np.float32)))
    vantros.write(tmp_path / "f.plt", frame)
    assert np.array_equal(bits(vantros.read(tmp_path / "f.plt").values), bits(plot.values))


@pytest.mark.parametrize(("frame", "time", "names", "rows"), [
    # Nullable dtypes, pd.NA as NaN; small integers and halves exact.
    (pd.DataFrame({"A": pd.array([1, None], dtype="Int64"), "B": pd.array([0.5, None], dtype="Float32"),
                   "C": np.array([255, 3], dtype=np.uint8), "D": np.array([0.5, -2], dtype=np.float16)},
                  index=pd.Index([0, 1], name="t")),
     None, ("t", "A", "B", "C", "D"), [[0, 1, 0.5, 255, 0.5], [1, np.nan, np.nan, 3, -2]]),
    # The time need not grow, and may repeat: the rows in their order.
    (pd.DataFrame({"A": [1.0, 2.0, 3.0]}, index=pd.Index([5.0, 5.0, -1.0], name="TIME")),
     None, ("TIME", "A"), [[5, 1], [5, 2], [-1, 3]]),
    # A column as the time: the others in their order, the index left out; a name twice.
    (pd.DataFrame([[1.0, 2.0, 3.0, 4.0]], columns=["A", "t", "A", "B"], index=pd.Index([9.0], name="i")),
     "t", ("t", "A", "A", "B"), [[2, 1, 3, 4]]),
    # No rows: a plot without blocks; an empty name is a name line.
    (pd.DataFrame({"": np.array([], dtype=np.float32)}, index=pd.Index([], name="TIME", dtype=np.float64)),
     None, ("TIME", ""), np.empty((0, 2))),
], ids=["nullable-and-narrow", "unordered-time", "time-column", "no-rows"])
def test_a_frame_s_layout_as_a_plot(tmp_path, frame, time, names, rows):
    plot = vantros.Plot.from_pandas(frame, time=time)
    assert plot.names == names and plot.path == "<pandas.DataFrame>" and plot.n_digits is None and plot.complete
    assert np.array_equal(plot.values, np.array(rows, dtype=np.float32), equal_nan=True)
    plot.to_vantros(tmp_path / "f.plt")
    back = vantros.read(tmp_path / "f.plt")
    assert back.names == names and np.array_equal(back.values, plot.values, equal_nan=True)


T = pd.Index([0.0, 1.0], name="TIME")


def frame_of(columns, index=T, **attrs):
    made = pd.DataFrame(columns, index=index)
    made.attrs = attrs
    return made


DATASET = xr.Dataset({"A": ("TIME", [1.0, 2.0])}, coords={"TIME": [0.0, 1.0]})

# What a plot file cannot hold, and the words that say why.
REFUSED = [
    (lambda: frame_of({"A": [1.0, 2.0]}, index=pd.RangeIndex(2)), ValueError, "index has no name.*rename_axis"),
    (lambda: frame_of({"A": [True, False]}), TypeError, "column 'A' holds booleans.*astype"),
    (lambda: frame_of({"A": pd.array([True, None])}), TypeError, "column 'A' holds booleans"),
    (lambda: frame_of({"A": 1.0, "S": ["x", "y"]}), TypeError, "column 'S' holds values of dtype (str|object)"),
    (lambda: frame_of({"A": pd.Categorical([1.0, 2.0])}), TypeError, "column 'A' holds values of dtype category"),
    (lambda: frame_of({"A": [1j, 2.0]}), TypeError, "column 'A' holds complex numbers"),
    (lambda: frame_of({"A": pd.to_datetime(["2020", "2021"])}), TypeError, "column 'A' holds dates"),
    (lambda: frame_of({"A": [1.0, 2.0]}, index=pd.to_timedelta([0, 1], unit="s").rename("TIME")), TypeError,
     r"the index \('TIME', the time\) holds durations.*total_seconds"),
    (lambda: frame_of({0: [1.0, 2.0]}), TypeError, "column 0 is labelled 0, not by a str"),
    (lambda: frame_of({"A": [1.0, 2.0]}, index=pd.Index([0.0, 1.0], name=0)), TypeError, "index is labelled 0"),
    (lambda: frame_of({"A\nB": [1.0, 2.0]}), ValueError, "one line"),
    (lambda: frame_of({"A ": [1.0, 2.0]}), ValueError, "would read back as 'A'"),
    (lambda: frame_of({"A": [1.0, 2.0]}).set_axis(pd.Index(["A\udcff"], dtype=object), axis=1), ValueError,
     "UTF-8 cannot encode"),
    (lambda: frame_of(pd.DataFrame([[1.0, 2.0]] * 2, columns=pd.MultiIndex.from_tuples([("a", "b"), ("a", "c")]))),
     ValueError, "columns are a MultiIndex"),
    (lambda: frame_of({"A": [1.0]}, index=pd.MultiIndex.from_tuples([(0.0, 1)], names=["TIME", "run"])),
     ValueError, "index is a MultiIndex"),
    (lambda: xr.concat([DATASET, DATASET], dim="run"), ValueError, r"2 dimensions \('run', 'TIME'\).*isel"),
    (lambda: xr.Dataset(), ValueError, "0 dimensions"),
    (lambda: DATASET.drop_vars("TIME"), ValueError, "'TIME' has no coordinate"),
    (lambda: DATASET.assign_coords(step=("TIME", [1, 2])), ValueError, "coordinate 'step'.*reset_coords"),
    (lambda: DATASET.assign(X=3.0), ValueError, r"variable 'X' has the dimensions \(\)"),
    (lambda: DATASET.assign(B=("TIME", ["x", "y"])), TypeError, "variable 'B' holds values of dtype"),
    (lambda: DATASET.assign_coords(TIME=pd.date_range("2020", periods=2)), TypeError, "'TIME' \\(the time\\) holds dates"),
    (lambda: DATASET.rename({"A": "A/ B "}), ValueError, "would read back"),
]


@pytest.mark.parametrize(("make", "error", "words"), REFUSED)
def test_what_a_plot_file_cannot_hold_is_refused_and_nothing_is_written(tmp_path, make, error, words):
    frame = make()
    plot_of = vantros.Plot.from_xarray if isinstance(frame, xr.Dataset) else vantros.Plot.from_pandas
    with pytest.raises(error, match=words):
        plot_of(frame)
    path = tmp_path / "kept.plt"
    path.write_bytes(b"what was there")
    with pytest.raises(error, match=words):
        vantros.write(path, frame)
    assert path.read_bytes() == b"what was there" and os.listdir(tmp_path) == ["kept.plt"]


@pytest.mark.parametrize(("call", "error", "words"), [
    # The plot's facts in attrs (which a write, at the width it is given, does not need).
    (lambda: vantros.Plot.from_pandas(frame_of({"A": [1.0, 2.0]}, n_digits=7)), ValueError,
     r"attrs\['n_digits'\] is the field width: n_digits must be at least 8"),
    (lambda: vantros.Plot.from_pandas(frame_of({"A": [1.0, 2.0]}, n_digits=12.0)), TypeError, r"attrs\['n_digits'\]"),
    (lambda: vantros.Plot.from_pandas(frame_of({"A": [1.0, 2.0]}, complete="yes")), ValueError,
     r"attrs\['complete'\].*1 or 0"),
    (lambda: vantros.Plot.from_xarray(DATASET.assign_attrs(complete=2)), ValueError, "1 or 0, not 2"),
    (lambda: vantros.Plot.from_pandas(T.to_series()), TypeError, "not Series: series.to_frame()"),
    (lambda: vantros.Plot.from_xarray(DATASET["A"]), TypeError, "not DataArray: array.to_dataset()"),
    (lambda: vantros.Plot.from_pandas(frame_of({"A": [1.0, 2.0]}), time="B"), ValueError, "names none"),
    (lambda: vantros.Plot.from_pandas(frame_of([[1.0, 2.0]] * 2, index=None).set_axis(["t", "t"], axis=1),
                                      time="t"), ValueError, "names 2"),
    (lambda: vantros.Plot.from_pandas(frame_of({"A": [1.0, 2.0]}), time=0), TypeError, "a str, not int"),
    (lambda: vantros.write(io.BytesIO(), frame_of({"A": [1.0, 2.0]}), [0.0, 1.0]), TypeError,
     "a DataFrame holds its own"),
    (lambda: vantros.write(io.BytesIO(), vantros.Plot(("T",), np.zeros((1, 1), np.float32), 15, "p"), None,
                           [[1.0]]), TypeError, "a Plot holds its own"),
    (lambda: vantros.write(io.BytesIO(), ["TIME"]), TypeError, "needs the time"),
])
def test_calls_that_do_not_fit_say_how(call, error, words):
    with pytest.raises(error, match=words):
        call()


def test_write_of_a_plot_is_its_to_vantros_at_the_width_given(tmp_path):
    plot = vantros.Plot(("T", "A"), random_table(2, 30, 2).T.copy(), 15, "p")
    for n_digits in (12, 20):
        by_write, by_method = io.BytesIO(), io.BytesIO()
        vantros.write(by_write, plot, n_digits=n_digits)
        plot.to_vantros(by_method, n_digits)
        assert by_write.getvalue() == by_method.getvalue()
        vantros.write(by_write, plot.to_pandas(), n_digits=n_digits)
        assert by_write.getvalue() == by_method.getvalue() * 2
        assert vantros.read(io.BytesIO(by_method.getvalue())).n_digits == n_digits

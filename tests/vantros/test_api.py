"""vantros's Plot, the choice of columns and blocks, file objects, and argument errors."""

import gzip
import io
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import vantros
from support.files import plot_text, write_plot

ROWS = [[b * 10.0 + p for p in range(13)] for b in range(20)]
NAMES = ["TIME"] + [f"P{p:02d}" for p in range(1, 13)]
TEXT = plot_text(ROWS, 12, NAMES)
ALL = np.array(ROWS, dtype=np.float32)  # blocks x parameters


@pytest.fixture
def path(tmp_path):
    return write_plot(tmp_path, TEXT, "run42.plt")


def test_plot_arrays_names_and_views(path):
    plot = vantros.read(path, 12)
    assert plot.names == plot.keys() == tuple(NAMES) and list(plot) == NAMES
    assert len(plot) == 20 and plot.n_digits == 12 and plot.path == path and plot.complete
    assert plot.values.dtype == np.float32 and plot.values.shape == (20, 13)
    assert np.array_equal(plot.values, ALL)
    assert np.array_equal(plot.time, ALL[:, 0])
    # One parameter's series is contiguous and a view of the values.
    series = plot["P03"]
    assert series.flags.c_contiguous and np.shares_memory(series, plot.values)
    assert np.array_equal(series, ALL[:, 3]) and np.array_equal(plot[3], series) and np.array_equal(plot[-1], ALL[:, 12])
    assert "P03" in plot and "nope" not in plot
    with pytest.raises(KeyError):
        plot["nope"]
    with pytest.raises(IndexError):
        plot[13]
    text = repr(plot)
    assert "run42.plt" in text and "20 blocks" in text and "13 parameters" in text and "0 .. 190" in text


def test_plot_pickles_with_its_arrays(path):
    import pickle

    plot = vantros.read(path, 12, columns=["P02"])
    again = pickle.loads(pickle.dumps(plot))
    assert (again.names, again.n_digits, again.path, again.complete) == (plot.names, 12, path, True)
    assert np.array_equal(again.values, plot.values) and again["P02"].flags.c_contiguous


def test_to_pandas_shares_the_values(path):
    plot = vantros.read(path, 12)
    frame = plot.to_pandas()
    assert list(frame.columns) == NAMES[1:] and frame.index.name == "TIME"
    assert (frame.dtypes == np.float32).all() and frame.index.dtype == np.float32
    assert np.array_equal(frame.to_numpy(), ALL[:, 1:]) and np.array_equal(frame.index.to_numpy(), ALL[:, 0])
    assert np.shares_memory(frame["P05"].to_numpy(), plot.values)
    pd.testing.assert_series_equal(frame["P05"], pd.Series(ALL[:, 5], index=frame.index, name="P05"))


def test_names_are_whole_trimmed_name_lines(tmp_path):
    text = "T 3\n\u3000 TIME \t\nPRES 01 (bar)\r\n\n"
    plot = vantros.read(write_plot(tmp_path, text + "s\n  1  2  3\n"), 3)
    assert plot.names == ("TIME", "PRES 01 (bar)", "")


@pytest.mark.parametrize("columns, kept", [
    (["P03", "TIME", 1], [0, 1, 3]),
    ([12, -2], [0, 11, 12]),
    ([], [0]),
    (range(13), list(range(13))),
    (np.array([5, 2]), [0, 2, 5]),
])
@pytest.mark.parametrize("blocks", [None, slice(-5, None), slice(None, None, 3), slice(2, 11, 4), slice(None, None, -2),
                                    slice(3, 100), slice(30, None), slice(-100, 5), slice(15, 4, -3)])
def test_columns_and_blocks_select(path, columns, kept, blocks):
    plot = vantros.read(path, 12, columns=columns, blocks=blocks)
    want = ALL[blocks or slice(None)][:, kept]
    assert plot.names == tuple(NAMES[k] for k in kept)
    assert np.array_equal(plot.values, want) and len(plot) == len(want)
    assert plot.values.shape == want.shape and all(plot[j].flags.c_contiguous for j in range(len(kept)))


BOUNDS = [None, 0, 1, -1, 19, -19, 20, -20, 21, -21, 2**63 - 1, 2**63, -2**63, -2**63 - 1, 2**64 - 1, 2**64, -2**64,
          2**64 + 5, -(2**64 + 5), 2**100, -2**100]


@pytest.mark.parametrize("step", [None, 1, 2, 19, 2**63, 2**64 - 1, 2**64, 2**64 + 1, -1, -2, -2**63, -2**64, -2**100])
def test_blocks_select_as_numpy_slicing_does(path, step):
    for start in BOUNDS:
        for stop in BOUNDS:
            blocks = slice(start, stop, step)
            assert np.array_equal(vantros.read(path, 12, blocks=blocks).values, ALL[blocks]), blocks


@pytest.mark.parametrize("key, want", [(np.uint64(3), 3), (np.int8(-1), 12), (np.uint64(12), 12), (-13, 0)])
def test_parameters_by_any_integer(path, key, want):
    assert np.array_equal(vantros.read(path, 12)[key], ALL[:, want])


@pytest.mark.parametrize("key, error, shown", [
    (np.uint64(2**64 - 1), IndexError, "18446744073709551615"), (np.uint64(2**63), IndexError, "9223372036854775808"),
    (2**64 + 3, IndexError, "18446744073709551619"), (-14, IndexError, "-14"), (13, IndexError, "13"),
    (True, TypeError, "bool"), (np.bool_(True), TypeError, "bool"), (1.0, TypeError, "float"),
    (b"P01", TypeError, "bytes"),
])
def test_parameter_key_errors_show_the_key(path, key, error, shown):
    with pytest.raises(error, match=shown):
        vantros.read(path, 12)[key]


def test_unkept_fields_are_checked_for_position_not_number(tmp_path):
    good_line = "".join("%12.5E" % v for v in ROWS[0][:10])
    bad_number = TEXT.replace(good_line, good_line[:36] + "    garbage " + good_line[48:])
    plot = vantros.read(write_plot(tmp_path, bad_number), 12, columns=["P01"])
    assert np.array_equal(plot.values, ALL[:, :2])
    with pytest.raises(vantros.PlotFileError) as caught:
        vantros.read(write_plot(tmp_path, bad_number), 12, columns=["P03"])
    assert caught.value.parameter == 3
    short = TEXT.replace(good_line, good_line[:100])
    with pytest.raises(vantros.PlotFileError) as caught:
        vantros.read(write_plot(tmp_path, short), 12, columns=["P01"])
    assert caught.value.parameter == 8 and "too short for field 9 (bytes 96..108)" in caught.value.reason


def test_blocks_outside_the_kept_ones_are_still_checked(tmp_path):
    text = TEXT + " STEP 20\n  x\n"
    with pytest.raises(vantros.PlotFileError) as caught:
        vantros.read(write_plot(tmp_path, text), 12, blocks=slice(0, 2))
    assert caught.value.line == 1 + 13 + 20 * 3 + 2


@pytest.mark.parametrize("columns, error", [(["nope"], KeyError), ([13], IndexError), ([-14], IndexError),
                                            ("P01", TypeError), ([1.5], TypeError), ([True], TypeError),
                                            (b"A", TypeError), (bytearray(b"A"), TypeError), (b"", TypeError)])
def test_unknown_columns(path, columns, error):
    with pytest.raises(error):
        vantros.read(path, 12, columns=columns)


@pytest.mark.parametrize("columns, kept", [(["B", "A"], None), (["A"], None), ([3], [0, 3]), (["B", 1], [0, 1, 2]),
                                           (["T"], [0])])
def test_a_name_that_two_parameters_have_is_no_column(tmp_path, columns, kept):
    path = write_plot(tmp_path, plot_text([[0.0, 1.0, 2.0, 3.0]], 12, ["T", "A", "B", "A"]))
    if kept is None:
        with pytest.raises(ValueError, match=r"^column 'A' is ambiguous: parameters 1 and 3 are both named so; "
                                             r"choose one by its index \(columns=\[1\]\)$"):
            vantros.read(path, columns=columns)
        return
    plot = vantros.read(path, columns=columns)
    assert plot.values[0].tolist() == [float(p) for p in kept]


@pytest.mark.parametrize("kwargs, error", [
    ({"n_digits": -1}, ValueError), ({"n_digits": 2**64}, ValueError), ({"n_digits": "12"}, TypeError),
    ({"n_digits": True}, TypeError), ({"blocks": slice(None, None, 0)}, ValueError), ({"blocks": 3}, TypeError),
])
def test_argument_errors(path, kwargs, error):
    with pytest.raises(error):
        vantros.read(path, **kwargs)


def test_path_forms(tmp_path, path):
    from pathlib import Path

    expected = vantros.read(path, 12).values
    for source in (Path(path), path.encode(), str(path)):
        assert np.array_equal(vantros.read(source, 12).values, expected)
    with pytest.raises(ValueError):
        vantros.read(path + "\0", 12)
    with pytest.raises(TypeError):
        vantros.read(12, 12)


@pytest.mark.parametrize("make, kwargs, error, said", [
    (lambda p: io.StringIO(Path(p).read_text()), {}, TypeError, 'open the file in binary mode (open(path, "rb"))'),
    (lambda p: open(p), {}, TypeError, 'open the file in binary mode (open(path, "rb"))'),
    (lambda p: p, {"blocks": 100}, TypeError, "for the first 100 blocks pass blocks=slice(0, 100)"),
    (lambda p: Path(p).read_bytes(), {}, TypeError, "wrap them in io.BytesIO"),
    (lambda p: bytearray(Path(p).read_bytes()), {}, TypeError, "wrap them in io.BytesIO"),
    (lambda p: memoryview(Path(p).read_bytes()), {}, TypeError, "wrap them in io.BytesIO"),
    (lambda p: io.BytesIO(gzip.compress(Path(p).read_bytes())), {}, vantros.PlotFileError,
     "the data is gzip-compressed: name the file with a .gz suffix"),
    (lambda p: write_plot(Path(p).parent, gzip.compress(Path(p).read_bytes()), "run42.dat"), {},
     vantros.PlotFileError, "the data is gzip-compressed: name the file with a .gz suffix"),
])
def test_habits_of_other_readers_are_told_the_way(path, make, kwargs, error, said):
    source = make(path)
    try:
        with pytest.raises(error) as caught:
            vantros.read(source, **kwargs)
    finally:
        if hasattr(source, "close"):
            source.close()
    assert said in str(caught.value)


@pytest.mark.parametrize("error, make", [
    (FileNotFoundError, lambda d: d / "missing.plt"),
    (IsADirectoryError, lambda d: d),
    (NotADirectoryError, lambda d: d / "run42.plt" / "x"),
])
def test_open_and_read_failures_are_os_errors(tmp_path, path, error, make):
    with pytest.raises(error) as caught:
        vantros.read(make(tmp_path), 12)
    assert caught.value.filename == str(make(tmp_path))


class ReadOnly:
    """A binary stream with read() alone, handing out a few bytes at a time."""

    def __init__(self, data, piece=7):
        self.data, self.at, self.piece = data, 0, piece

    def read(self, size=-1):
        chunk = self.data[self.at:self.at + min(size, self.piece)]
        self.at += len(chunk)
        return chunk


def test_file_objects(tmp_path, path):
    expected = vantros.read(path, 12).values
    data = TEXT.encode()
    gz = tmp_path / "run42.plt.gz"
    with gzip.open(gz, "wb") as out:
        out.write(data)
    with gzip.open(gz) as source:
        plot = vantros.read(source)
        assert plot.path == str(gz) and np.array_equal(plot.values, expected)
    with open(path, "rb") as source:
        assert np.array_equal(vantros.read(source, 12).values, expected)
    assert np.array_equal(vantros.read(io.BytesIO(data), 12).values, expected)
    plot = vantros.read(ReadOnly(data), 12)
    assert np.array_equal(plot.values, expected) and plot.path == "<file object>"
    with pytest.raises(vantros.PlotFileError) as caught:
        vantros.read(ReadOnly(data[:-20]), 12)
    assert caught.value.path == "<file object>" and caught.value.line == TEXT.count("\n")


def test_file_object_errors_pass_through(tmp_path):
    class Failing(io.RawIOBase):
        def readable(self):
            return True

        def readinto(self, buffer):
            raise OSError(5, "device gone")

    with pytest.raises(OSError, match="device gone"):
        vantros.read(Failing(), 12)

    class NotReady(Failing):
        def readinto(self, buffer):
            return None

    class NotReadyToRead:
        def read(self, size=-1):
            return None

    for not_ready in (NotReady(), NotReadyToRead()):  # non-blocking, without data: None
        with pytest.raises(BlockingIOError, match="no data ready"):
            vantros.read(not_ready, 12)
    with pytest.raises(TypeError):
        vantros.read(io.StringIO(TEXT), 12)
    with pytest.raises(TypeError):
        vantros.read(ReadOnly(TEXT), 12)  # read() giving str


@pytest.mark.parametrize("parameters", [1, 23, 70001])
def test_unknown_size_grows_the_storage(tmp_path, parameters):
    # A source whose size is not known: the storage grows many times and its
    # rows move each time; every value must stay in its place.
    blocks = 3 if parameters > 1000 else 30000
    rows = [[(b * 7 + p) % 1000 / 8 for p in range(parameters)] for b in range(blocks)]
    text = plot_text(rows, 12).encode()
    path = write_plot(tmp_path, text)
    plot = vantros.read(ReadOnly(text, piece=1 << 16), 12)
    assert np.array_equal(plot.values, vantros.read(path, 12).values)
    assert np.array_equal(plot.values, np.array(rows, dtype=np.float32))


@pytest.fixture(scope="module")
def large():
    """A plot file of about 4 MB (four of the file object reader's chunks), and its values."""
    rows = [[(b * 7 + p) % 1000 / 8 for p in range(13)] for b in range(24000)]
    return plot_text(rows, 12).encode(), np.array(rows, dtype=np.float32)


class Keeping(io.RawIOBase):
    """A binary stream whose readinto keeps what `keep` makes of the view it is given, and notes the
    bytes it wrote there and the buffer that the view was of."""

    def __init__(self, data, keep):
        self.source, self.keep = io.BytesIO(data), keep
        self.kept, self.chunks, self.buffers = [], [], []

    def readable(self):
        return True

    def readinto(self, view):
        n = self.source.readinto(view)
        self.buffers.append(id(view.obj))
        self.kept.append(self.keep(view))
        self.chunks.append(bytes(view[:n]))
        return n


@pytest.mark.parametrize("keep", [
    pytest.param(lambda view: view[:], id="slice"),
    pytest.param(lambda view: view.cast("B"), id="cast"),
    pytest.param(lambda view: np.frombuffer(view, np.uint8), id="numpy"),
    pytest.param(lambda view: view.obj, id="obj"),
])
def test_what_readinto_keeps_of_its_buffer_stays_valid(large, keep):
    data, expected = large
    source = Keeping(data, keep)
    plot = vantros.read(source, 12)
    assert np.array_equal(plot.values, expected)
    # Each kept object still holds the bytes written into it, and may be written.
    assert len(source.kept) == len(source.chunks) >= 5
    for kept, chunk in zip(source.kept, source.chunks):
        bytes_ = memoryview(kept).cast("B")
        assert bytes(bytes_[:len(chunk)]) == chunk
        bytes_[:] = b"\xff" * len(bytes_)
    assert np.array_equal(plot.values, expected)
    # A buffer that the file object keeps is left to it: the next chunk goes into another.
    assert len(set(source.buffers)) == len(source.kept)
    assert np.array_equal(vantros.read(Keeping(data, keep), 12).values, expected)


def test_readinto_that_keeps_nothing_is_given_one_buffer(large):
    # Nothing of the buffer escapes: it is used again for every chunk (no copy), and the view
    # itself is released once readinto returns.
    data, expected = large
    source = Keeping(data, lambda view: view)
    assert np.array_equal(vantros.read(source, 12).values, expected)
    assert len(set(source.buffers)) == 1 and len(source.kept) >= 5
    with pytest.raises(ValueError, match="released"):
        source.kept[0][0]


def test_writes_into_a_kept_view_during_the_read_are_not_read(large):
    import threading

    data, expected = large
    source = Keeping(data, lambda view: view[:])
    done = threading.Event()

    def scribble():
        # Into the view of a readinto call that has returned (the last one kept may be that of
        # a call under way, whose bytes the file object may still change).
        while not done.is_set():
            if len(source.kept) >= 2:
                view = source.kept[-2]
                view[:] = b"\xff" * len(view)

    writer = threading.Thread(target=scribble)
    writer.start()
    try:
        for _ in range(3):
            source.source.seek(0)
            assert np.array_equal(vantros.read(source, 12).values, expected)
    finally:
        done.set()
        writer.join()


@pytest.mark.parametrize("change, error", [
    (lambda obj, n: obj.extend(b"\0" * 10), None),  # the storage moves
    (lambda obj, n: obj.__delitem__(slice(n // 2, None)), "readinto\\(\\) returned 1048576, outside 0..524288"),
])
def test_readinto_that_resizes_its_buffer(large, change, error):
    data, expected = large

    class Resizing(Keeping):
        def readinto(self, view):
            n = super().readinto(view)
            obj = view.obj
            view.release()
            change(obj, n)
            for earlier in self.kept[:-1]:
                earlier.clear()  # a buffer left to the file object is its own
            return n

    source = Resizing(data, lambda view: view.obj)
    if error is None:
        assert np.array_equal(vantros.read(source, 12).values, expected)
    else:
        with pytest.raises(ValueError, match=error):
            vantros.read(source, 12)


def _public_callables():
    import vantros.dask
    import vantros.testing

    found = [(f"vantros.{name}", getattr(vantros, name)) for name in vantros.__all__]
    found += [(f"vantros.dask.{name}", getattr(vantros.dask, name)) for name in ("read_frames", "read_plots")]
    found.append(("vantros.testing.assert_plots_close", vantros.testing.assert_plots_close))
    for name, cls in [(n, c) for n, c in found if isinstance(c, type)]:
        found += [(f"{name}.{member}", value) for member, value in vars(cls).items()
                  if callable(value) and (not member.startswith("_") or member in ("__init__", "__getitem__"))]
    return found


# The types of optional libraries, which the package does not import for an annotation: named as text.
OPTIONAL_TYPES = ("pandas.", "xarray.", "dask.")


@pytest.mark.parametrize("name, function", _public_callables(), ids=lambda value: value if isinstance(value, str) else "")
def test_annotations_are_types_not_strings(name, function):
    """help() and the API pages show the annotations as the types they are (``source: Union[str, ...]``), not as
    the text of the source (``source: 'Source'``)."""
    import inspect

    signature = inspect.signature(function)
    annotations = [p.annotation for p in signature.parameters.values()] + [signature.return_annotation]
    as_text = [a for a in annotations if isinstance(a, str) and not a.startswith(OPTIONAL_TYPES)]
    assert not as_text, (name, signature)


def test_help_shows_the_types_of_read():
    import pydoc

    text = pydoc.render_doc(vantros.read, renderer=pydoc.plaintext)
    assert "source: Union[str, bytes, os.PathLike[str]" in text and "-> vantros._plot.Plot" in text, text[:400]


def test_read_documents_the_values_as_they_are(path):
    """read's Returns section gives Plot.values' orientation: one row per block, one column per parameter."""
    import inspect

    returns = inspect.getdoc(vantros.read).split("Returns\n-------\n", 1)[1].split("\n\n", 1)[0]
    plot = vantros.read(path)
    assert plot.values.shape == (len(plot), len(plot.names))
    assert "one row per block, one column per parameter" in " ".join(returns.split()), returns

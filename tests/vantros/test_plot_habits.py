"""A Plot as NumPy, pandas and notebook users handle their own objects: numpy.asarray, the DataFrame
constructor, a list of names, get and items, the HTML view, and the docstrings of its attributes."""

import inspect
import pickle
from html.parser import HTMLParser

import numpy as np
import pandas as pd
import pytest

import vantros
from support.files import plot_text, write_plot
from vantros._plot import HTML_PARAMETERS

ROWS = [[b * 10.0 + p for p in range(13)] for b in range(20)]
NAMES = ["TIME"] + [f"P{p:02d}" for p in range(1, 13)]
ALL = np.array(ROWS, dtype=np.float32)  # blocks x parameters
NUMPY_2 = np.lib.NumpyVersion(np.__version__) >= "2.0.0"


@pytest.fixture
def plot(tmp_path):
    return vantros.read(write_plot(tmp_path, plot_text(ROWS, 12, NAMES), "run42.plt"), 12)


@pytest.mark.parametrize("convert, dtype, shared", [
    (np.asarray, np.float32, True),
    (lambda p: np.asarray(p, dtype="float32"), np.float32, True),
    (np.array, np.float32, False),
    (lambda p: np.array(p, dtype=np.float64), np.float64, False),
    (lambda p: np.asarray(p, dtype=np.int64), np.int64, False),
    # As NumPy 1.x calls it, without the copy keyword; and as NumPy 2 does.
    (lambda p: p.__array__(), np.float32, True),
    (lambda p: p.__array__(np.dtype(np.float64)), np.float64, False),
    (lambda p: p.__array__(None, copy=True), np.float32, False),
    (lambda p: p.__array__(np.float32, copy=False), np.float32, True),
    (lambda p: p.__array__(None, None), np.float32, True),
])
def test_numpy_takes_the_values(plot, convert, dtype, shared):
    array = convert(plot)
    assert type(array) is np.ndarray and array.dtype == dtype and array.shape == (20, 13)
    assert np.array_equal(array, ALL.astype(dtype))
    assert np.shares_memory(array, plot.values) == shared


def test_numpy_refuses_a_conversion_without_a_copy(plot):
    with pytest.raises(ValueError, match="float32: an array of float64 needs a copy"):
        plot.__array__(np.float64, copy=False)
    if NUMPY_2:
        with pytest.raises(ValueError, match="needs a copy"):
            np.array(plot, dtype=np.float64, copy=False)
        assert np.shares_memory(np.asarray(plot, copy=False), plot.values)
        assert not np.shares_memory(np.asarray(plot, copy=True), plot.values)


def test_pandas_builds_frames_of_the_numbers(plot):
    # Without __array__ the constructor iterated the plot: one column of the names, as strings.
    frame = pd.DataFrame(plot)
    assert frame.shape == (20, 13) and (frame.dtypes == np.float32).all()
    # (A copy under pandas 3's copy-on-write, a view of the values under pandas 2, as for any array.)
    assert np.array_equal(frame.to_numpy(), ALL) and list(frame.columns) == list(range(13))
    named = pd.DataFrame(plot, columns=plot.names)
    assert list(named.columns) == NAMES and np.array_equal(named.to_numpy(), ALL)
    pd.testing.assert_frame_equal(pd.DataFrame(dict(plot)), named)
    pd.testing.assert_frame_equal(named.set_index("TIME"), plot.to_pandas())
    with pytest.raises(TypeError, match="only Series and DataFrame objs are valid"):
        pd.concat([plot, plot])


@pytest.mark.parametrize("key, kept", [
    (["P03", "P01"], [0, 3, 1]),
    (["TIME", "P02"], [0, 2]),
    (["P02", "TIME"], [0, 2]),
    ([5, -1, 0], [0, 5, 12]),
    (["P01", "P01"], [0, 1, 1]),
    ([], [0]),
    (np.array(["P07", "P04"]), [0, 7, 4]),
    (np.array([2, 3]), [0, 2, 3]),
])
def test_a_list_of_names_gives_a_plot_of_them_and_the_time(plot, key, kept):
    chosen = plot[key]
    assert type(chosen) is vantros.Plot
    assert chosen.names == tuple(NAMES[j] for j in kept)
    assert np.array_equal(chosen.values, ALL[:, kept]) and chosen.values.dtype == np.float32
    assert (chosen.n_digits, chosen.path, chosen.complete) == (plot.n_digits, plot.path, plot.complete)
    assert all(chosen[j].flags.c_contiguous for j in range(len(kept)))
    again = pickle.loads(pickle.dumps(chosen))
    assert again.names == chosen.names and np.array_equal(again.values, chosen.values)


@pytest.mark.parametrize("key, error", [
    (["P01", "nope"], KeyError),
    ([1, 13], IndexError),
    ([1.5], TypeError),
    (("P01", "P02"), TypeError),
    ([["P01"]], TypeError),
])
def test_a_list_with_a_wrong_key_fails_as_the_key_alone(plot, key, error):
    with pytest.raises(error):
        plot[key]


def test_get_and_items_as_a_mapping(plot):
    assert np.shares_memory(plot.get("P04"), plot.values) and np.array_equal(plot.get("P04"), ALL[:, 4])
    assert plot.get("nope") is None and plot.get("nope", "x") == "x" and plot.get(13, 0) == 0
    assert plot.get(["P01", "nope"], "x") == "x" and plot.get(["P02"]).names == ("TIME", "P02")
    with pytest.raises(TypeError):
        plot.get(1.5, "x")
    items = plot.items()
    assert [name for name, _ in items] == NAMES
    assert all(np.array_equal(series, ALL[:, j]) and np.shares_memory(series, plot.values)
               for j, (_, series) in enumerate(items))
    assert list(dict(plot)) == NAMES


class Cells(HTMLParser):
    """The tags of an HTML text, the text of each cell, row by row, and the texts outside the cells."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.tags, self.rows, self.outside, self._cell = [], [], [], None
        self.styles = []  # the style attribute of each cell, row by row
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        if tag == "tr":
            self.rows.append([])
            self.styles.append([])
        elif tag in ("td", "th"):
            self._cell = ""
            self.styles[-1].append(dict(attrs).get("style") or "")

    def handle_endtag(self, tag):
        if tag in ("td", "th"):
            self.rows[-1].append(self._cell)
            self._cell = None

    def handle_data(self, data):
        if self._cell is None:
            self.outside.append(data)
        else:
            self._cell += data


HOSTILE = ["TIME", "<script>alert(1)</script>", "A & B", '"quoted" \'x\'', "</td></tr></table>", "NaNs"]
TABLE_TAGS = {"div", "strong", "table", "thead", "tbody", "tr", "th", "td"}


def test_html_view_shows_file_span_and_bounds_and_escapes_every_text(tmp_path):
    rows = [[0.5, 1.0, -2.0, 3.0, 4.0, float("nan")], [1.5, float("nan"), 7.25, -0.0, 1e30, float("nan")],
            [2.5, -1.0, 0.0, 3.0, 4.0, float("nan")]]
    path = write_plot(tmp_path, plot_text(rows, 12, HOSTILE), "<b>&amp;.plt")
    text = vantros.read(path)._repr_html_()
    assert "<script" not in text and "<b>" not in text
    cells = Cells(text)
    assert set(cells.tags) <= TABLE_TAGS and cells.outside == ["vantros.Plot"]
    facts = {row[0]: row[1] for row in cells.rows[:5]}
    assert facts == {"file": path, "blocks": "3", "time": "0.5 .. 2.5", "n_digits": "12", "complete": "True"}
    assert cells.rows[5] == ["#", "parameter", "min", "max"]
    assert cells.rows[6:] == [["0", "TIME", "0.5", "2.5"], ["1", HOSTILE[1], "-1.0", "1.0"],
                              ["2", HOSTILE[2], "-2.0", "7.25"], ["3", HOSTILE[3], "-0.0", "3.0"],
                              ["4", HOSTILE[4], "4.0", "1e+30"], ["5", "NaNs", "nan", "nan"]]


def test_html_view_of_a_plot_without_blocks_and_of_many_parameters(tmp_path):
    empty = vantros.read(write_plot(tmp_path, "C 2\nTIME\nP\n", "empty.plt"))
    cells = Cells(empty._repr_html_())
    assert cells.rows[1] == ["blocks", "0"] and cells.rows[2] == ["time", ""] and cells.rows[3] == ["n_digits", "None"]
    assert cells.rows[6:] == [["0", "TIME", "", ""], ["1", "P", "", ""]]
    count = HTML_PARAMETERS + 7
    many = vantros.read(write_plot(tmp_path, plot_text([list(range(count))], 12), "many.plt"))
    rows = Cells(many._repr_html_()).rows[6:]
    last = HTML_PARAMETERS - 1
    assert len(rows) == HTML_PARAMETERS + 1 and rows[-2][:2] == [str(last), f"P{last:02d}"]
    assert rows[-1] == ["...", "7 more parameters", "", ""]


def _side_padding(style):
    """The padding that a cell's style gives its left and right sides (CSS's 1 to 4 values), as texts."""
    declared = dict(part.split(":", 1) for part in style.split(";") if ":" in part)
    values = {name.strip(): value.split() for name, value in declared.items()}.get("padding", ["0"])
    return values[{1: 0, 2: 1, 3: 1, 4: 3}[len(values)]], values[1 if len(values) > 1 else 0]


def _zero(length):
    return float(length.rstrip("emprxch%") or 0) == 0


@pytest.mark.parametrize("view", ["plot", "comparison"])
def test_html_view_keeps_neighbouring_cells_apart(tmp_path, view):
    """Every cell pads its sides itself, so that a page whose style sheet pads no cell (as the site's theme
    does for a notebook's output) does not run a min and a max together (-0.0007908960.00079172); the
    numbers align to the right."""
    rows = [[0.0, -0.000790896, 5.0], [1.0, 0.00079172, 6.0]]
    path = write_plot(tmp_path, plot_text(rows, 15, ["TIME", "P01", "P02"]), "run.plt")
    plot = vantros.read(path)
    text = plot._repr_html_() if view == "plot" else vantros.compare(plot, path)._repr_html_()
    cells = Cells(text)
    if view == "plot":
        assert cells.rows[7] == ["1", "P01", "-0.000790896", "0.00079172"]
    for row, styles in zip(cells.rows, cells.styles):
        assert len(styles) == len(row)
        for cell, style in zip(row, styles):
            assert not any(_zero(side) for side in _side_padding(style)), (cell, style)
    numbers = cells.styles[7][2:] if view == "plot" else cells.styles[-1][2:]
    assert all("text-align: right" in style for style in numbers), numbers


def test_every_attribute_has_a_docstring():
    attributes = {name: value for name, value in vars(vantros.Plot).items()
                  if not name.startswith("_") and not callable(value) and not isinstance(value, classmethod)}
    assert set(attributes) == {"names", "time", "values", "n_digits", "path", "complete"}
    for name, attribute in attributes.items():
        assert inspect.getdoc(attribute) and not inspect.getdoc(attribute).startswith(("member", "property")), name
    for name in ("items", "get", "keys", "to_pandas", "from_pandas", "from_xarray", "__getitem__", "__array__"):
        assert inspect.getdoc(getattr(vantros.Plot, name)), name

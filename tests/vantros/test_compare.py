"""vantros.compare, vantros.Comparison and vantros.testing.assert_plots_close: two runs compared within
tolerances, never a false "equal", the first and the worst difference named by block and time."""

import math
import tracemalloc

import numpy as np
import pytest

import vantros
from vantros import _compare
from vantros.testing import assert_plots_close

NAMES = ["TIME", "PRES-01", "PRES-02", "TEMP-01"]
BLOCKS = 50
STEP = 0.5  # the time of block b is b * STEP


def values():
    rng = np.random.default_rng(27)
    return (rng.standard_normal((BLOCKS, len(NAMES) - 1)) * 100).astype(np.float32)


def write(path, data, names=NAMES, time=None):
    time = np.arange(len(data), dtype=np.float32) * np.float32(STEP) if time is None else time
    vantros.write(path, names, time, data, 15)
    return str(path)


def pair(tmp_path, change, names=NAMES):
    """The reference file and the other file, whose values are the reference's changed by `change`."""
    reference, other = values(), values()
    change(reference, other)
    return write(tmp_path / "reference.plt", reference, names), write(tmp_path / "other.plt", other, names)


def at(block, column, value, side="other"):
    def change(reference, other):
        (other if side == "other" else reference)[block, column] = value
    return change


def both(block, column, reference_value, other_value):
    def change(reference, other):
        reference[block, column], other[block, column] = reference_value, other_value
    return change


def added(*changes):
    def change(reference, other):
        for c in changes:
            c(reference, other)
    return change


def scaled(factor):
    def change(reference, other):
        other *= np.float32(factor)
    return change


def plus(block, column, delta):
    def change(reference, other):
        other[block, column] = reference[block, column] + np.float32(delta)
    return change


# (change, keywords, equal, the parameter looked at, its (count, first_block, worst_block), its max_abs)
CASES = [
    pytest.param(lambda r, o: None, {}, True, "PRES-01", (0, None, None), 0.0, id="identical"),
    pytest.param(plus(17, 0, 1.0), {"atol": 0.5}, False, "PRES-01", (1, 17, 17), None, id="one-beyond-atol"),
    pytest.param(plus(17, 0, 0.25), {"atol": 0.5}, True, "PRES-01", (0, None, 17), None, id="one-within-atol"),
    pytest.param(added(plus(12, 1, 0.75), plus(30, 1, 8.0)), {"atol": 0.5}, False, "PRES-02", (2, 12, 30), None,
                 id="first-and-worst-differ"),
    pytest.param(scaled(1 + 1e-6), {"rtol": 1e-5}, True, "TEMP-01", (0, None, None), None, id="within-rtol"),
    pytest.param(scaled(1 + 1e-4), {"rtol": 1e-5}, False, "TEMP-01", (BLOCKS, 0, None), None, id="beyond-rtol"),
    pytest.param(both(3, 2, np.nan, np.nan), {}, True, "TEMP-01", (0, None, None), 0.0, id="nan-in-both"),
    pytest.param(both(3, 2, np.nan, np.nan), {"nan_equal": False}, False, "TEMP-01", (1, 3, 3), math.inf,
                 id="nan-in-both-not-equal"),
    pytest.param(both(3, 2, 1.0, np.nan), {"atol": 1e30}, False, "TEMP-01", (1, 3, 3), math.inf,
                 id="nan-in-other-only"),
    pytest.param(both(4, 2, np.nan, 1.0), {"atol": 1e30}, False, "TEMP-01", (1, 4, 4), math.inf,
                 id="nan-in-reference-only"),
    pytest.param(both(5, 0, np.inf, np.inf), {}, True, "PRES-01", (0, None, None), 0.0, id="same-infinity"),
    pytest.param(both(5, 0, np.inf, -np.inf), {"rtol": 1.0}, False, "PRES-01", (1, 5, 5), math.inf,
                 id="opposite-infinities"),
    pytest.param(both(5, 0, np.inf, 3e38), {"rtol": 10.0}, False, "PRES-01", (1, 5, 5), math.inf,
                 id="infinity-against-finite-rtol"),
    pytest.param(both(5, 0, 3e38, np.inf), {"atol": 1e38}, False, "PRES-01", (1, 5, 5), math.inf,
                 id="finite-against-infinity"),
    pytest.param(both(6, 0, -0.0, 0.0), {}, True, "PRES-01", (0, None, None), 0.0, id="signed-zeros"),
    pytest.param(both(6, 0, 0.0, 1e-30), {"rtol": 0.5}, False, "PRES-01", (1, 6, 6), None, id="zero-reference-rtol"),
    pytest.param(both(7, 0, 3.4e38, -3.4e38), {"atol": 1e38}, False, "PRES-01", (1, 7, 7), 6.8e38,
                 id="extremes-no-overflow"),
]


@pytest.mark.parametrize("change, keywords, equal, name, where, max_abs", CASES)
def test_values_compared(tmp_path, change, keywords, equal, name, where, max_abs):
    reference, other = pair(tmp_path, change)
    comparison = vantros.compare(reference, other, **keywords)
    assert comparison.equal is equal and bool(comparison) is equal and comparison.times_equal
    record = {p.name: p for p in comparison.parameters}[name]
    count, first, worst = where
    assert (record.count, record.first_block, record.within) == (count, first, count == 0)
    if worst is not None:
        assert record.worst_block == worst and record.worst_time == worst * STEP
    if first is not None:
        assert record.first_time == first * STEP
    if max_abs is not None:
        assert record.max_abs == pytest.approx(max_abs, rel=1e-6)
    if max_abs == 0.0:
        assert record.worst_block is None and record.worst_time is None and record.max_rel == 0.0
    if max_abs == math.inf:
        assert record.max_rel == math.inf
    assert [p.name for p in comparison.parameters] == NAMES[1:]


def test_report_names_the_parameter_its_blocks_and_times(tmp_path):
    reference, other = pair(tmp_path, added(plus(12, 1, 0.75), plus(30, 1, 8.0)))
    comparison = vantros.compare(reference, other, atol=0.5)
    report = str(comparison)
    assert report.startswith("Not equal to tolerance rtol=0, atol=0.5\n")
    for line in ["PRES-02:", "  Mismatched blocks: 2 / 50 (4%)", "  First beyond tolerance: block 12, time 6.0",
                 "  Max absolute difference: 8 at block 30, time 15.0", "2 of 3 parameters within tolerance"]:
        assert line in report.splitlines()
    assert "PRES-01:" not in report
    table = comparison.to_pandas()
    assert list(table.index) == NAMES[1:] and table.index.name == "name"
    assert table.loc["PRES-02", "count"] == 2 and table.loc["PRES-02", "worst_time"] == 15.0
    assert not table.loc["PRES-02", "within"] and table.loc["TEMP-01", "within"]


def test_notebook_view_escapes_names(tmp_path):
    names = ["TIME", "<b>P</b>", "Q&R", "S"]
    reference, other = pair(tmp_path, plus(2, 0, 5.0), names)
    view = vantros.compare(reference, other)._repr_html_()
    assert "&lt;b&gt;P&lt;/b&gt;" in view and "Q&amp;R" in view and "<b>P" not in view
    assert view.index("&lt;b&gt;P") < view.index("Q&amp;R")  # the parameter beyond tolerance first


@pytest.mark.parametrize("tolerances, equal, beyond", [
    ({"PRES-*": {"atol": 10.0}}, True, []),
    ({"PRES-01": {"atol": 10.0}}, False, ["PRES-02"]),
    ({"PRES-02": {"rtol": 0.0}, "PRES-*": {"atol": 10.0}}, False, ["PRES-02"]),  # the first match wins
    ({"PRES-*": {"rtol": 0.0}}, False, ["PRES-01", "PRES-02"]),  # atol left out: the keyword's
    ({"TEMP-*": {"atol": 10.0}}, False, ["PRES-01", "PRES-02"]),
])
def test_tolerances_by_pattern(tmp_path, tolerances, equal, beyond):
    reference, other = pair(tmp_path, added(plus(1, 0, 4.0), plus(2, 1, 4.0), plus(3, 2, 0.5)))
    comparison = vantros.compare(reference, other, atol=1.0, tolerances=tolerances)
    assert comparison.equal is equal
    assert [p.name for p in comparison.parameters if not p.within] == beyond
    chosen = {p.name: (p.rtol, p.atol) for p in comparison.parameters}
    assert chosen["TEMP-01"] == ((0.0, 10.0) if "TEMP-*" in tolerances else (0.0, 1.0))


@pytest.mark.parametrize("other_names, columns, equal, only_in_reference, only_in_other, compared", [
    (["TIME", "PRES-01", "PRES-02", "TEMP-02"], None, False, ("TEMP-01",), ("TEMP-02",), ["PRES-01", "PRES-02"]),
    (["TIME", "PRES-01", "PRES-02", "TEMP-02"], ["PRES-02", "PRES-01"], True, (), (), ["PRES-02", "PRES-01"]),
    (["TIME", "PRES-01", "PRES-02", "TEMP-02"], ["TEMP-02", "PRES-01"], False, (), ("TEMP-02",), ["PRES-01"]),
    (["TIME", "PRES-01", "TEMP-01", "PRES-02"], None, True, (), (), ["PRES-01", "PRES-02", "TEMP-01"]),
])
def test_parameters_on_one_side(tmp_path, other_names, columns, equal, only_in_reference, only_in_other, compared):
    data = values()
    reference = write(tmp_path / "reference.plt", data)
    order = [NAMES.index(n) - 1 if n in NAMES else 2 for n in other_names[1:]]
    other = write(tmp_path / "other.plt", data[:, order], other_names)
    comparison = vantros.compare(reference, other, columns=columns)
    assert (comparison.equal, comparison.only_in_reference, comparison.only_in_other) == (
        equal, only_in_reference, only_in_other)
    assert [p.name for p in comparison.parameters] == compared
    assert all(p.within for p in comparison.parameters)
    for name in only_in_reference + only_in_other:
        assert name in str(comparison)


@pytest.mark.parametrize("other_names, columns, equal, beyond, only_in_reference, compared", [
    (["TIME", "P", "P", "Q"], None, False, [("P", 1, 3)], (), ["P", "P", "Q"]),
    (["TIME", "P", "P", "Q"], ["P"], False, [("P", 1, 3)], (), ["P", "P"]),
    (["TIME", "P", "X", "Q"], None, False, [], ("P",), ["P", "Q"]),  # the second P has no namesake of its rank
])
def test_two_parameters_of_one_name_are_both_compared(tmp_path, other_names, columns, equal, beyond,
                                                      only_in_reference, compared):
    names = ["TIME", "P", "P", "Q"]
    data = values()
    reference = write(tmp_path / "reference.plt", data, names)
    changed = data.copy()
    changed[3, 1] += 1.0  # the second P
    other = write(tmp_path / "other.plt", changed if other_names == names else data, other_names)
    comparison = vantros.compare(reference, other, columns=columns)
    assert comparison.equal is equal and comparison.only_in_reference == only_in_reference
    records = [(p.name, p.count, p.first_block) for p in comparison.parameters]
    assert [r for r in records if r[1]] == beyond and [r[0] for r in records] == compared


def test_a_column_on_neither_side_is_a_key_error(tmp_path):
    reference, other = pair(tmp_path, lambda r, o: None)
    with pytest.raises(KeyError, match="NOPE"):
        vantros.compare(reference, other, columns=["NOPE"])


def times(blocks=BLOCKS, step=STEP):
    return np.arange(blocks, dtype=np.float32) * np.float32(step)


@pytest.mark.parametrize("other_time, blocks, first_difference, line", [
    (times(BLOCKS - 2), BLOCKS - 2, None, "Different block counts: 50 in the reference, 48 in the other"),
    (np.concatenate([times(7), times(BLOCKS - 7) + np.float32(3.6)]), BLOCKS, 7,
     "Different times from block 7: 3.5 in the reference, 3.6 in the other"),
    (np.where(times() == 0, np.float32(-0.0), times()), BLOCKS, 0, "Different times from block 0"),
])
def test_exact_times(tmp_path, other_time, blocks, first_difference, line):
    data = values()
    reference = write(tmp_path / "reference.plt", data)
    other = write(tmp_path / "other.plt", data[:blocks], time=other_time)
    comparison = vantros.compare(reference, other)
    assert not comparison.equal and not comparison.times_equal
    assert comparison.first_time_difference == first_difference
    assert comparison.blocks == blocks and all(p.within for p in comparison.parameters)
    assert line in str(comparison)


def linear(time):
    """Parameters linear in the time, which interpolate exactly: 2 t, -t + 1, 0.25 t."""
    t = time.astype(np.float64)
    return np.stack([2 * t, -t + 1, 0.25 * t], axis=1).astype(np.float32)


@pytest.mark.parametrize("other_time, outside, equal", [
    (times(2 * BLOCKS, STEP / 2), 0, True),                # twice as many steps
    (times(8, STEP * 8), 0, True),                       # fewer steps covering the span
    (times(BLOCKS - 10), 10, False),                     # the other ends earlier
    (times(BLOCKS)[5:], 5, False),                       # the other starts later
    (times(0), BLOCKS, False),                           # no block
    (np.array([5.0], dtype=np.float32), BLOCKS - 1, False),  # one block: the reference's block at 5 alone inside
])
def test_interpolated_times(tmp_path, other_time, outside, equal):
    reference_time = times()
    reference = write(tmp_path / "reference.plt", linear(reference_time), time=reference_time)
    other = write(tmp_path / "other.plt", linear(other_time), time=other_time)
    comparison = vantros.compare(reference, other, time="interpolate", atol=1e-4)
    assert comparison.blocks_outside == outside
    assert comparison.equal is equal and comparison.times_equal is (comparison.blocks_outside == 0)
    assert all(p.within for p in comparison.parameters)
    if comparison.blocks_outside:
        assert f"outside the other's time span: {comparison.blocks_outside} / {BLOCKS}" in str(comparison)
    assert not vantros.compare(reference, other, atol=1e-4).equal


def test_interpolated_difference_is_named_at_the_reference_block(tmp_path):
    reference_time, other_time = times(2 * BLOCKS - 1, STEP / 2), times()
    data = linear(other_time)
    data[20, 1] += 3.0  # at time 10: the reference's block 40, and half of it at its blocks 39 and 41
    reference = write(tmp_path / "reference.plt", linear(reference_time), time=reference_time)
    other = write(tmp_path / "other.plt", data, time=other_time)
    comparison = vantros.compare(reference, other, time="interpolate", atol=0.01)
    record = comparison.parameters[1]
    assert (record.count, record.first_block, record.first_time, record.worst_block, record.worst_time) == (
        3, 39, 9.75, 40, 10.0)
    assert record.max_abs == pytest.approx(3.0, rel=1e-6) and comparison.times_equal


def test_interpolating_onto_a_decreasing_time_is_refused(tmp_path):
    reference = write(tmp_path / "reference.plt", values())
    other_time = times()
    other_time[20] = 1.0
    other = write(tmp_path / "other.plt", values(), time=other_time)
    with pytest.raises(ValueError, match="does not increase at block 20"):
        vantros.compare(reference, other, time="interpolate")


@pytest.mark.parametrize("inputs", ["plots", "plot-and-path", "file-objects", "url-and-path"])
def test_plot_and_file_object_inputs(tmp_path, inputs):
    reference, other = pair(tmp_path, plus(9, 2, 2.0))
    if inputs == "plots":
        given = vantros.read(reference), vantros.read(other)
    elif inputs == "plot-and-path":
        given = vantros.read(reference), other
    elif inputs == "url-and-path":
        given = "file://" + reference, other
    else:
        given = open(reference, "rb"), open(other, "rb")
    try:
        options = {"storage_options": {"auto_mkdir": False}} if inputs == "url-and-path" else {}
        comparison = vantros.compare(*given, atol=1.0, **options)
    finally:
        for g in given:
            if hasattr(g, "close"):
                g.close()
    assert not comparison.equal
    assert [(p.name, p.count, p.first_block) for p in comparison.parameters if not p.within] == [("TEMP-01", 1, 9)]


@pytest.mark.parametrize("keywords, error", [
    ({"rtol": -1.0}, ValueError), ({"atol": float("nan")}, ValueError), ({"rtol": "1e-3"}, TypeError),
    ({"time": "nearest"}, ValueError), ({"tolerances": {"P*": {"rtoll": 1.0}}}, ValueError),
    ({"tolerances": {"P*": {"atol": -1.0}}}, ValueError), ({"tolerances": ["P*"]}, TypeError),
    ({"columns": "PRES-01"}, TypeError),
])
def test_keywords_checked(tmp_path, keywords, error):
    reference, other = pair(tmp_path, lambda r, o: None)
    with pytest.raises(error):
        vantros.compare(reference, other, **keywords)


def oracle(reference, other, rtol, atol):
    """count and first block beyond tolerance of each parameter, by numpy.isclose on float64."""
    beyond = ~np.isclose(other.astype(np.float64), reference.astype(np.float64), rtol=rtol, atol=atol,
                         equal_nan=True)
    return [(int(b.sum()), int(np.argmax(b)) if b.any() else None) for b in beyond.T]


@pytest.mark.parametrize("tile", [7, 64, 1 << 16])
@pytest.mark.parametrize("interpolate", [False, True])
def test_tiles_agree_with_isclose(monkeypatch, tile, interpolate):
    rng = np.random.default_rng(tile)
    blocks = 500
    reference = rng.standard_normal((blocks, 9)).astype(np.float32)
    other = reference + (rng.standard_normal(reference.shape) * 1e-3).astype(np.float32)
    for column, (b, value) in enumerate([(3, np.nan), (100, np.inf), (499, -np.inf), (0, 0.0)]):
        other[b, column] = value
    reference[17, 5] = other[17, 5] = np.nan
    reference[18, 6] = other[18, 6] = np.inf
    reference[[10, 400], 4], other[[10, 400], 4] = 0.0, 5.0  # two largest differences: the first is the worst
    time = times(blocks)
    names = [f"P{j}" for j in range(10)]
    made = []

    def tiles(*args, planned=_compare._tiles):
        made.append(planned(*args))
        return made[-1]

    monkeypatch.setattr(_compare, "_tiles", tiles)
    monkeypatch.setattr(_compare, "TILE_VALUES", tile)
    comparison = vantros.compare(vantros.Plot(tuple(names), np.vstack([time, reference.T]), 15, "reference"),
                                 vantros.Plot(tuple(names), np.vstack([time, other.T]), 15, "other"),
                                 rtol=1e-3, atol=1e-3,
                                 time="interpolate" if interpolate else "exact")
    assert len(made[0]) == (9 * -(-blocks // tile) if tile < blocks else 1)
    assert [(p.count, p.first_block) for p in comparison.parameters] == oracle(reference, other, 1e-3, 1e-3)
    finite = np.isfinite(reference) & np.isfinite(other)
    with np.errstate(invalid="ignore"):
        difference = np.where(finite, np.abs(other.astype(np.float64) - reference), 0)
    for j, p in enumerate(comparison.parameters[4:], start=4):
        assert p.max_abs == difference[:, j].max() and p.worst_block == int(np.argmax(difference[:, j]))


def test_memory_is_not_a_copy_of_the_matrices():
    blocks = 1 << 21
    rng = np.random.default_rng(5)
    data = rng.standard_normal((9, blocks)).astype(np.float32)
    data[0] = np.arange(blocks, dtype=np.float32)
    other = data.copy()
    other[3, 12345] += 1
    names = tuple(f"P{j}" for j in range(9))
    tracemalloc.start()
    try:
        comparison = vantros.compare(vantros.Plot(names, data, 15, "reference"),
                                     vantros.Plot(names, other, 15, "other"))
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert comparison.parameters[2].first_block == 12345
    # Float64 copies of both sides would be 288 MiB; each thread holds three tiles of float64 (1.5 MiB).
    assert peak < data.nbytes / 2


def test_assert_plots_close(tmp_path):
    reference, other = pair(tmp_path, plus(17, 0, 1e-3))
    assert_plots_close(other, reference, atol=1e-2)
    assert_plots_close(other, reference, rtol=0, tolerances={"PRES-01": {"atol": 1e-2}}, columns=["PRES-01"])
    with pytest.raises(AssertionError) as raised:
        assert_plots_close(other, reference)
    assert str(raised.value) == str(vantros.compare(reference, other, rtol=1e-7))
    assert "Mismatched blocks: 1 / 50 (2%)" in str(raised.value) and "block 17, time 8.5" in str(raised.value)
    with pytest.raises(AssertionError, match="Only in the reference: TEMP-01"):
        assert_plots_close(vantros.read(other)[["PRES-01", "PRES-02"]], reference, atol=1.0)

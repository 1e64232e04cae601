"""vantros.compare: two runs' plot files compared parameter by parameter, within tolerances."""

import dataclasses
import fnmatch
import math
import queue
import threading
from concurrent.futures import ThreadPoolExecutor
from typing import TYPE_CHECKING, Any, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np

from ._extras import require
from ._floats import float32_text
from ._plot import Plot, _html_row
from ._read import Source, cpus, read
from ._remote import is_url

if TYPE_CHECKING:
    import pandas

# The values compared at once: a parameters x blocks tile of both plots in float64 (three arrays of 1 MB),
# small beside the plots, large enough that NumPy's calls cost little beside the work.
TILE_VALUES = 1 << 17
# The threads that compare tiles side by side. NumPy lets go of the interpreter lock only inside its calls:
# past two threads, they wait for it more than they work.
WORKERS = 2
TIME_MODES = ("exact", "interpolate")

Tolerances = Mapping[str, Mapping[str, float]]


@dataclasses.dataclass(frozen=True)
class ParameterComparison:
    """One parameter's differences; blocks are numbered from 0, times are the reference's (see
    ``Comparison``)."""

    name: str
    max_abs: float
    max_rel: float
    count: int
    first_block: Optional[int]
    first_time: Optional[float]
    worst_block: Optional[int]
    worst_time: Optional[float]
    within: bool
    rtol: float
    atol: float


def _tolerance(value: Any, what: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{what} must be a number, not {type(value).__name__}")
    number = float(value)
    if not number >= 0:  # (NaN too)
        raise ValueError(f"{what} must be 0 or more, not {value!r}")
    return number


def _tolerance_table(tolerances: Optional[Tolerances]) -> List[Tuple[str, Dict[str, float]]]:
    if tolerances is None:
        return []
    if not isinstance(tolerances, Mapping):
        raise TypeError(f"tolerances must be a mapping of names or patterns to {{'rtol': ..., 'atol': ...}}, "
                        f"not {type(tolerances).__name__}")
    table = []
    for pattern, given in tolerances.items():
        if not isinstance(pattern, str) or not isinstance(given, Mapping):
            raise TypeError(f"tolerances maps a name or pattern to {{'rtol': ..., 'atol': ...}}, not "
                            f"{pattern!r}: {given!r}")
        unknown = set(given) - {"rtol", "atol"}
        if unknown:
            raise ValueError(f"tolerances for {pattern!r}: unknown keys {sorted(unknown)} (rtol and atol are known)")
        table.append((pattern, {key: _tolerance(value, f"{key} for {pattern!r}") for key, value in given.items()}))
    return table


def _plot(source: Union[Plot, Source], n_digits: Optional[int], storage_options: Optional[Dict[str, Any]]) -> Plot:
    if isinstance(source, Plot):
        return source
    # (The options are those of the URLs' file system: a local path beside a URL is read without them.)
    return read(source, n_digits, storage_options=storage_options if is_url(source) else None)


Key = Tuple[str, int]


def _keys(names: Sequence[str]) -> Dict[Key, int]:
    """Each parameter's index by its name and the how-manieth of that name it is (0 the first): two
    parameters of one name are each compared with their namesake of the same rank on the other side. The
    time is left out."""
    found: Dict[Key, int] = {}
    seen: Dict[str, int] = {}
    for j, name in enumerate(names):
        if j:
            rank = seen.get(name, 0)
            seen[name] = rank + 1
            found[(name, rank)] = j
    return found


class _Stats:
    """A parameter's differences gathered over its tiles."""

    __slots__ = ("max_abs", "max_rel", "count", "first", "worst")

    def __init__(self) -> None:
        self.max_abs = 0.0
        self.max_rel = 0.0
        self.count = 0
        self.first: Optional[int] = None
        self.worst: Optional[int] = None

    def add(self, start: int, max_abs: float, worst: int, max_rel: float, count: int, first: int) -> None:
        # Tiles come in block order for each parameter: a tie keeps the earlier block.
        if max_abs > self.max_abs:
            self.max_abs, self.worst = max_abs, start + worst
        self.max_rel = max(self.max_rel, max_rel)
        if count:
            self.count += count
            if self.first is None:
                self.first = start + first


# Blocks of a plot: a slice of them, or their indices.
Rows = Union[slice, np.ndarray]


class _Aligned:
    """The values compared: the reference's blocks and, for each, the other's value (the other's block of the
    same index, or its series interpolated at the reference's time)."""

    def __init__(self, reference: Plot, other: Plot, interpolate: bool) -> None:
        self.reference = reference
        self.other = other
        self.interpolate = interpolate
        if interpolate:
            self.blocks = len(reference)
            times = other.time
            self._times = times
            if len(times):
                steps = np.flatnonzero(times[1:] < times[:-1])
                if steps.size or np.isnan(times).any():
                    where = int(steps[0]) + 1 if steps.size else int(np.flatnonzero(np.isnan(times))[0])
                    raise ValueError(f"{other.path}: the time does not increase at block {where}: "
                                     "it cannot be interpolated (compare with time='exact')")
                reference_times = reference.time
                self.inside = (reference_times >= times[0]) & (reference_times <= times[-1])
            else:
                self.inside = np.zeros(self.blocks, dtype=bool)
            self.outside = int(self.blocks - np.count_nonzero(self.inside))
        else:
            self.blocks = min(len(reference), len(other))
            self.inside = None
            self.outside = 0

    def tile(self, rows: Tuple[Rows, Rows], start: int, stop: int) -> Tuple[np.ndarray, np.ndarray]:
        """Both plots' values of the parameters ``rows`` (their rows in each) over blocks start .. stop: the
        plots' float32 (views where the rows follow each other), the other's interpolated in float64."""
        reference = self.reference._data[rows[0], start:stop]
        if not self.interpolate:
            return reference, self.other._data[rows[1], start:stop]
        return reference, self._interpolated(rows[1], start, stop)

    def _interpolated(self, rows: Rows, start: int, stop: int) -> np.ndarray:
        times = self._times
        if not len(times):
            return np.full((_count(rows), stop - start), np.nan)
        at = self.reference.time[start:stop]
        # The other's blocks on each side of each time (both the last one at its end, or for a single block).
        right = np.searchsorted(times, at, side="right")
        low = np.clip(right - 1, 0, len(times) - 1)
        high = np.minimum(low + 1, len(times) - 1)
        low_time, high_time, at64 = (times[low].astype(np.float64), times[high].astype(np.float64),
                                     at.astype(np.float64))
        # Only the other's blocks around these times are taken.
        first = int(low.min()) if len(low) else 0
        series = self.other._data[rows, first:int(high.max()) + 1 if len(high) else first]
        below, above = series[:, low - first].astype(np.float64), series[:, high - first].astype(np.float64)
        with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
            weight = (at64 - low_time) / (high_time - low_time)
            values = above - below
            values *= weight
            values += below
        # A time that the other has gives its value as it is (an infinity or a NaN beside it changes nothing).
        np.copyto(values, above, where=at64 == high_time)
        np.copyto(values, below, where=at64 == low_time)
        return values



def _count(rows: Rows) -> int:
    return rows.stop - rows.start if isinstance(rows, slice) else len(rows)


def _rows(indices: np.ndarray) -> Rows:
    """The rows as a slice when they follow each other (a view instead of a copy), else the indices."""
    if len(indices) and np.array_equal(indices, np.arange(indices[0], indices[0] + len(indices))):
        return slice(int(indices[0]), int(indices[0]) + len(indices))
    return indices


_pool_lock = threading.Lock()
_pools: List[ThreadPoolExecutor] = []


def _pool() -> ThreadPoolExecutor:
    """The process's threads that compare tiles, made at the first comparison that has several tiles."""
    with _pool_lock:
        if not _pools:
            _pools.append(ThreadPoolExecutor(max_workers=WORKERS, thread_name_prefix="vantros-compare"))
        return _pools[0]


def _scratch(values: int) -> List[np.ndarray]:
    """The arrays of a thread's tiles in one comparison, made once for all of them: three float64 and one bool of
    ``values``. (Arrays of a MB made and freed for each tile cost more than the work on them: each is mapped
    anew and its pages faulted in.)"""
    return [np.empty(values) for _ in range(3)] + [np.empty(values, dtype=bool)]


def _tile_stats(aligned: _Aligned, rows: Tuple[Rows, Rows], start: int, stop: int, rtol: np.ndarray,
                atol: np.ndarray, nan_equal: bool, work: List[np.ndarray]
                ) -> List[Tuple[float, int, float, int, int]]:
    """For each parameter of the tile: the largest absolute difference and its block (from ``start``), the
    largest relative one, the blocks beyond tolerance and the first of them."""
    count, blocks = _count(rows[0]), stop - start
    reference, other = aligned.tile(rows, start, stop)
    if nan_equal and not aligned.interpolate and np.array_equal(reference.view(np.uint32), other.view(np.uint32)):
        # The same bits on both sides (NaN included) differ nowhere: one pass over the float32 values.
        return [(0.0, 0, 0.0, 0, 0)] * count
    difference, magnitude = (work[j][:count * blocks].reshape(count, blocks) for j in range(2))
    with np.errstate(invalid="ignore"):  # (inf - inf: NaN, looked at below)
        np.subtract(other, reference, out=difference, dtype=np.float64)
    np.abs(difference, out=difference)
    worst = difference.argmax(axis=1)  # (NaN counts as the largest, so the check below sees it)
    largest = difference[np.arange(count), worst]
    infinite: Optional[np.ndarray] = None
    if not np.isfinite(largest).all():
        # NaN, or an infinity: the same infinity on both sides is equal, any other infinity or a NaN on one
        # side is an infinite difference, and so is NaN on both unless nan_equal.
        special = ~np.isfinite(difference)
        at_reference, at_other = reference[special], other[special]
        fixed = np.where(at_reference == at_other, 0.0, np.inf)
        if nan_equal:
            fixed[np.isnan(at_reference) & np.isnan(at_other)] = 0.0
        difference[special] = fixed
        infinite = np.zeros(difference.shape, dtype=bool)
        infinite[special] = fixed == np.inf
        worst = difference.argmax(axis=1)
        largest = difference[np.arange(count), worst]
    if aligned.inside is not None:
        outside = ~aligned.inside[start:stop]
        if outside.any():
            difference[:, outside] = 0.0
            if infinite is not None:
                infinite[:, outside] = False
            worst = difference.argmax(axis=1)
            largest = difference[np.arange(count), worst]
    if not largest.any():
        return [(0.0, 0, 0.0, 0, 0)] * count
    np.abs(reference, out=magnitude, dtype=np.float64)
    if (largest <= atol).all():  # (an infinite difference is above any atol)
        counts = firsts = np.zeros(count, dtype=np.intp)
    else:
        beyond = work[3][:count * blocks].reshape(count, blocks)
        with np.errstate(invalid="ignore", over="ignore"):
            if rtol.any():
                # (0 * inf is NaN: an infinite reference is within tolerance only where the other is the same
                # infinity)
                allowed = np.multiply(magnitude, rtol[:, None], out=work[2][:count * blocks].reshape(count, blocks))
                allowed += atol[:, None]
                np.greater(difference, allowed, out=beyond)
            else:
                np.greater(difference, atol[:, None], out=beyond)
        if infinite is not None:
            beyond |= infinite
        counts = beyond.sum(axis=1)
        firsts = beyond.argmax(axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        relative = np.divide(difference, magnitude, out=magnitude)
    relative_largest = np.fmax.reduce(relative, axis=1)  # (0 / 0 is NaN, passed over)
    out = []
    for j in range(count):
        max_abs = float(largest[j])
        max_rel = math.inf if max_abs == math.inf else float(relative_largest[j])
        out.append((max_abs, int(worst[j]), 0.0 if math.isnan(max_rel) else max_rel, int(counts[j]), int(firsts[j])))
    return out


class Comparison:
    """The outcome of ``vantros.compare``: whether two plots are equal within tolerance, and where they differ.

    - ``equal`` (also ``bool(comparison)``): the times match (``times_equal``), every parameter is on both
      sides and every compared parameter is ``within`` tolerance;
    - ``times_equal``: with ``time="exact"``, the same number of blocks and the same times, bit for bit; with
      ``time="interpolate"``, every reference block within the span of the other's times;
    - ``only_in_reference``, ``only_in_other``: the names of the parameters on one side only, in file order;
    - ``parameters``: one record (a ``ParameterComparison``) per compared parameter, with ``name``, ``max_abs`` and
      ``max_rel`` (the largest absolute and relative difference, ``inf`` for a NaN on one side only or an
      infinity against another value, ``max_rel`` ``inf`` for a difference from a reference of 0),
      ``count`` (the blocks beyond tolerance), ``first_block`` and ``first_time`` (the first of them, None
      if none), ``worst_block`` and ``worst_time`` (the block of ``max_abs``, None if no block differs),
      ``within`` (``count == 0``), and the ``rtol`` and ``atol`` that applied to it;
    - ``blocks``: the blocks compared; ``reference_blocks``, ``other_blocks``: each side's; ``blocks_outside``:
      the reference blocks outside the other's span (``time="interpolate"``); ``first_time_difference``: the
      first block whose times differ, with ``time="exact"`` (None if none);
    - ``reference``, ``other``: the two files' paths; ``rtol``, ``atol``, ``time``: the comparison's keywords.

    ``str()`` is a report as ``numpy.testing.assert_allclose`` words one, ``to_pandas()`` the parameters' table,
    and a notebook shows the table.
    """

    def __init__(self, *, reference: Optional[str], other: Optional[str], rtol: float, atol: float, time: str,
                 times_equal: bool, reference_blocks: int, other_blocks: int, blocks: int, blocks_outside: int,
                 first_time_difference: Optional[int], reference_times: np.ndarray, other_times: np.ndarray,
                 only_in_reference: Tuple[str, ...], only_in_other: Tuple[str, ...],
                 parameters: Tuple[ParameterComparison, ...]) -> None:
        self.reference = reference
        self.other = other
        self.rtol = rtol
        self.atol = atol
        self.time = time
        self.times_equal = times_equal
        self.reference_blocks = reference_blocks
        self.other_blocks = other_blocks
        self.blocks = blocks
        self.blocks_outside = blocks_outside
        self.first_time_difference = first_time_difference
        self._times = (reference_times, other_times)
        self.only_in_reference = only_in_reference
        self.only_in_other = only_in_other
        self.parameters = parameters
        self.equal = (times_equal and not only_in_reference and not only_in_other
                      and all(p.within for p in parameters))

    def __bool__(self) -> bool:
        return self.equal

    def __repr__(self) -> str:
        beyond = sum(not p.within for p in self.parameters)
        return (f"<vantros.Comparison {'equal' if self.equal else 'not equal'}: {self.reference!r} and "
                f"{self.other!r}, {len(self.parameters)} parameters compared, {beyond} beyond tolerance, "
                f"times {'equal' if self.times_equal else 'different'}>")

    def as_dict(self) -> Dict[str, Any]:
        """The comparison as plain Python values: ``equal``, ``times_equal``, ``only_in_reference``,
        ``only_in_other`` (lists) and ``parameters`` (a list of dicts of the records' fields); the infinite
        differences as ``math.inf``."""
        return {"equal": self.equal, "times_equal": self.times_equal,
                "only_in_reference": list(self.only_in_reference), "only_in_other": list(self.only_in_other),
                "parameters": [dataclasses.asdict(p) for p in self.parameters]}

    def to_pandas(self) -> "pandas.DataFrame":
        """The parameters' records as a pandas DataFrame, indexed by the names (``name``).

        Returns
        -------
        pandas.DataFrame
            One row per compared parameter, the columns the records' fields but the name; the block
            columns of pandas's ``Int64`` type, ``<NA>`` where a record has None.

        Raises
        ------
        ImportError
            Without pandas: ``pip install "tarvel[pandas]"``.

        Examples
        --------
        >>> table = vantros.compare("examples/plot_12.txt", "examples/plot_12.txt").to_pandas()
        >>> row = table.loc["PRES-01"]
        >>> float(row["max_abs"]), int(row["count"]), bool(row["within"])
        (0.0, 0, True)
        """
        require(("pandas",), "pandas", "Comparison.to_pandas")
        import pandas as pd

        fields = [field.name for field in dataclasses.fields(ParameterComparison)]
        frame = pd.DataFrame([dataclasses.astuple(p) for p in self.parameters], columns=fields)
        # The blocks as integers, missing (pandas.NA) where no block is beyond tolerance or differs.
        for column in ("count", "first_block", "worst_block"):
            frame[column] = frame[column].astype("Int64")
        return frame.set_index("name")

    def _time_lines(self) -> List[str]:
        if self.time == "interpolate":
            if self.blocks_outside:
                return [f"Reference blocks outside the other's time span: {self.blocks_outside} / "
                        f"{self.reference_blocks}"]
            return []
        lines = []
        if self.reference_blocks != self.other_blocks:
            lines.append(f"Different block counts: {self.reference_blocks} in the reference, "
                         f"{self.other_blocks} in the other (the first {self.blocks} compared)")
        if self.first_time_difference is not None:
            block = self.first_time_difference
            reference_times, other_times = self._times
            lines.append(f"Different times from block {block}: {reference_times[block]!s} in the reference, "
                         f"{other_times[block]!s} in the other")
        return lines

    def __str__(self) -> str:
        lines = [f"{'Equal' if self.equal else 'Not equal'} to tolerance rtol={self.rtol:g}, atol={self.atol:g}",
                 f"Reference: {self.reference} ({self.reference_blocks} blocks)",
                 f"Other: {self.other} ({self.other_blocks} blocks)"]
        lines += self._time_lines()
        if self.only_in_reference:
            lines.append("Only in the reference: " + ", ".join(self.only_in_reference))
        if self.only_in_other:
            lines.append("Only in the other: " + ", ".join(self.only_in_other))
        compared = self.blocks - self.blocks_outside
        beyond = [p for p in self.parameters if not p.within]
        for p in beyond:
            share = 100.0 * p.count / compared if compared else 0.0
            lines += [f"{p.name}" + ("" if (p.rtol, p.atol) == (self.rtol, self.atol)
                                     else f" (rtol={p.rtol:g}, atol={p.atol:g})") + ":",
                      f"  Mismatched blocks: {p.count} / {compared} ({share:.3g}%)",
                      f"  First beyond tolerance: block {p.first_block}, time {_time_text(p.first_time)}",
                      f"  Max absolute difference: {p.max_abs:.6g} at block {p.worst_block}, time "
                      f"{_time_text(p.worst_time)}",
                      f"  Max relative difference: {p.max_rel:.6g}"]
        lines.append(f"{len(self.parameters) - len(beyond)} of {len(self.parameters)} parameters within tolerance")
        return "\n".join(lines)

    def _repr_html_(self) -> str:
        """The notebook's view: the outcome, the time facts, the names on one side only, then the table of
        the compared parameters, those beyond tolerance first. Every text is escaped."""
        facts = [("outcome", "equal" if self.equal else "not equal"), ("reference", str(self.reference)),
                 ("other", str(self.other)), ("tolerance", f"rtol={self.rtol:g}, atol={self.atol:g}"),
                 ("times", "; ".join(self._time_lines()) or "equal")]
        if self.only_in_reference:
            facts.append(("only in the reference", ", ".join(self.only_in_reference)))
        if self.only_in_other:
            facts.append(("only in the other", ", ".join(self.only_in_other)))
        cells = ["parameter", "within", "count", "max abs", "max rel", "first block", "first time", "worst block",
                 "worst time"]
        ordered = sorted(self.parameters, key=lambda p: p.within)
        rows = [_html_row(p.name, str(p.within), str(p.count), f"{p.max_abs:.6g}", f"{p.max_rel:.6g}",
                           str(p.first_block), _time_text(p.first_time), str(p.worst_block), _time_text(p.worst_time),
                           numbers=len(cells) - 2)
                for p in ordered]
        return ("<div class=\"vantros-comparison\"><strong>vantros.Comparison</strong><table><tbody>"
                + "".join(_html_row(key, value, headings=1) for key, value in facts) + "</tbody></table><table><thead>"
                + _html_row(*cells, headings=len(cells), numbers=len(cells) - 2) + "</thead><tbody>" + "".join(rows) + "</tbody></table></div>")


def _time_text(value: Optional[float]) -> str:
    """A block's time as the shortest text of its float32, as near as can be to what the file holds."""
    return "-" if value is None else float32_text(value)


def _chosen(columns: Optional[Iterable[str]], in_reference: Dict[Key, int], in_other: Dict[Key, int],
            paths: Tuple[Optional[str], Optional[str]]) -> Tuple[List[Key], Tuple[str, ...], Tuple[str, ...]]:
    """The parameters compared, and the names of those chosen (or of all) that one side only has."""
    if columns is None:
        keys = list(in_reference)
        extra = [key for key in in_other if key not in in_reference]
    else:
        if isinstance(columns, (str, bytes)):
            raise TypeError(f"columns must be a sequence of names (e.g. ['PRES-01']), not {type(columns).__name__}")
        names = list(dict.fromkeys(columns))
        present = {name for name, _ in in_reference} | {name for name, _ in in_other}
        for name in names:
            if not isinstance(name, str):
                raise TypeError(f"a column is a parameter name, not {type(name).__name__}")
            if name not in present:
                raise KeyError(f"neither {paths[0]} nor {paths[1]} has a parameter named {name!r}")
        order = {name: k for k, name in enumerate(names)}
        keys = sorted((key for key in in_reference if key[0] in order), key=lambda key: (order[key[0]], key[1]))
        extra = sorted((key for key in in_other if key[0] in order and key not in in_reference),
                       key=lambda key: (order[key[0]], key[1]))
    missing = tuple(name for name, rank in keys if (name, rank) not in in_other)
    return [key for key in keys if key in in_other], missing, tuple(name for name, _ in extra)


def compare(reference: Union[Plot, Source], other: Union[Plot, Source], *, rtol: float = 0.0, atol: float = 0.0,
            tolerances: Optional[Tolerances] = None, columns: Optional[Sequence[str]] = None, time: str = "exact",
            nan_equal: bool = True, n_digits: Optional[int] = None,
            storage_options: Optional[Dict[str, Any]] = None) -> Comparison:
    """Compares two runs' plot files parameter by parameter, within tolerances.

    A value is within tolerance when ``abs(other - reference) <= atol + rtol * abs(reference)`` (the rule of
    ``numpy.isclose``, on the reference's magnitude), computed in float64 on the float32 values, so that
    nothing overflows. The same infinity on both sides is equal; an infinity against any other value is an
    infinite difference; ``-0.0`` and ``0.0`` differ by 0.

    Parameters
    ----------
    reference, other : str, os.PathLike, binary file object or Plot
        What ``vantros.read`` takes (a path, a URL, a file object), or a ``Plot`` already read.
    rtol, atol : float, default 0.0
        The relative and absolute tolerance of the parameters that ``tolerances`` does not name.
    tolerances : mapping, optional
        Tolerances by parameter: a name or an ``fnmatch`` pattern (``"PRES-*"``) to a dict of ``rtol`` and
        ``atol`` (either left out: the keyword's); the first pattern that matches a name wins.
    columns : sequence of str, optional
        The names of the parameters compared (default: every parameter of the reference). A name that one
        side only has is counted in ``only_in_reference`` or ``only_in_other``. Two parameters of one name
        are each compared with the parameter of that name of the same rank on the other side (the first
        with the first).
    time : {"exact", "interpolate"}, default "exact"
        ``"exact"``: the same number of blocks and the same times, bit for bit, else not equal (the leading
        blocks that both have are still compared). ``"interpolate"``: the other's parameters are
        interpolated linearly onto the reference's times within the span of the other's times (which must
        not decrease); the reference blocks outside it are counted in ``blocks_outside`` and make the
        comparison not equal.
    nan_equal : bool, default True
        NaN on both sides at the same block is equal; NaN on one side only is always an infinite
        difference (with ``False``, NaN on both is one too).
    n_digits : int, optional
        The field width of the files read (``None``: inferred), as ``vantros.read`` takes it.
    storage_options : dict, optional
        For URLs, the options of their fsspec file system, as ``vantros.read`` takes them (a path that is
        not a URL is read without them).

    Returns
    -------
    Comparison

    Raises
    ------
    PlotFileError, OSError
        A file that cannot be read, as ``vantros.read`` raises them.
    ValueError
        A negative or NaN tolerance, an unknown ``time``, or, with ``time="interpolate"``, an other whose
        time decreases.
    KeyError
        A name of ``columns`` that neither side has.

    Examples
    --------
    >>> comparison = vantros.compare("examples/plot_12.txt", "examples/plot_12.txt", rtol=1e-6)
    >>> comparison.equal, len(comparison.parameters)
    (True, 22)
    >>> runs = "examples/sweep/run1.plt", "examples/sweep/run3.plt"
    >>> vantros.compare(*runs, tolerances={"PRES-*": {"atol": 1e3}}).equal
    False
    """
    default_rtol, default_atol = _tolerance(rtol, "rtol"), _tolerance(atol, "atol")
    table = _tolerance_table(tolerances)
    if time not in TIME_MODES:
        raise ValueError(f"time must be 'exact' or 'interpolate', not {time!r}")
    nan_equal = bool(nan_equal)
    if not isinstance(reference, Plot) and not isinstance(other, Plot):
        # Two reads side by side: each one uses the threads it gets from the one pool of reader threads.
        with ThreadPoolExecutor(max_workers=1) as pool:
            later = pool.submit(_plot, other, n_digits, storage_options)
            reference_plot = _plot(reference, n_digits, storage_options)
            other_plot = later.result()
    else:
        reference_plot = _plot(reference, n_digits, storage_options)
        other_plot = _plot(other, n_digits, storage_options)
    in_reference, in_other = _keys(reference_plot.names), _keys(other_plot.names)
    keys, only_in_reference, only_in_other = _chosen(columns, in_reference, in_other,
                                                     (reference_plot.path, other_plot.path))
    names = [name for name, _ in keys]
    aligned = _Aligned(reference_plot, other_plot, time == "interpolate")

    reference_times, other_times = reference_plot.time, other_plot.time
    first_time_difference = None
    if time == "exact":
        common = aligned.blocks
        differs = np.flatnonzero(reference_times[:common].view(np.uint32) != other_times[:common].view(np.uint32))
        first_time_difference = int(differs[0]) if differs.size else None
        times_equal = len(reference_plot) == len(other_plot) and first_time_difference is None
    else:
        times_equal = aligned.outside == 0

    tolerance = []
    for name in names:
        chosen = next((given for pattern, given in table if fnmatch.fnmatchcase(name, pattern)), {})
        tolerance.append((chosen.get("rtol", default_rtol), chosen.get("atol", default_atol)))
    rows_reference = np.array([in_reference[key] for key in keys], dtype=np.intp)
    rows_other = np.array([in_other[key] for key in keys], dtype=np.intp)
    rtols = np.array([t[0] for t in tolerance], dtype=np.float64)
    atols = np.array([t[1] for t in tolerance], dtype=np.float64)

    blocks = aligned.blocks
    stats = [_Stats() for _ in names]
    if names and blocks:
        tiles = _tiles(len(names), blocks)
        workers = min(WORKERS, cpus(), len(tiles))
        size = max((last - first) * (stop - start) for first, last, start, stop in tiles)
        scratches: "queue.SimpleQueue[List[np.ndarray]]" = queue.SimpleQueue()
        for _ in range(workers):
            scratches.put(_scratch(size))

        def work(tile: Tuple[int, int, int, int]) -> List[Tuple[float, int, float, int, int]]:
            first, last, start, stop = tile
            rows = (_rows(rows_reference[first:last]), _rows(rows_other[first:last]))
            scratch = scratches.get()
            try:
                return _tile_stats(aligned, rows, start, stop, rtols[first:last], atols[first:last], nan_equal,
                                   scratch)
            finally:
                scratches.put(scratch)

        outcomes = list(_pool().map(work, tiles)) if workers > 1 else [work(tile) for tile in tiles]
        for (first, _last, start, _stop), outcome in zip(tiles, outcomes):
            for j, values in enumerate(outcome, start=first):
                stats[j].add(start, *values)

    def time_of(block: Optional[int]) -> Optional[float]:
        return None if block is None else float(reference_times[block])

    parameters = tuple(
        ParameterComparison(name, s.max_abs, s.max_rel, s.count, s.first, time_of(s.first),
                            s.worst if s.max_abs > 0 else None, time_of(s.worst) if s.max_abs > 0 else None,
                            s.count == 0, rtol_, atol_)
        for name, s, (rtol_, atol_) in zip(names, stats, tolerance))
    return Comparison(reference=reference_plot.path, other=other_plot.path, rtol=default_rtol, atol=default_atol,
                      time=time, times_equal=times_equal, reference_blocks=len(reference_plot),
                      other_blocks=len(other_plot), blocks=blocks, blocks_outside=aligned.outside,
                      first_time_difference=first_time_difference, reference_times=reference_times,
                      other_times=other_times, only_in_reference=only_in_reference, only_in_other=only_in_other,
                      parameters=parameters)


def _tiles(parameters: int, blocks: int) -> List[Tuple[int, int, int, int]]:
    """(first parameter, last parameter, start block, stop block) of each tile, the tiles of a parameter in
    block order: several parameters a tile when their series are short, a series in several when long."""
    span = max(1, min(blocks, TILE_VALUES))
    rows = max(1, TILE_VALUES // span)
    return [(first, min(first + rows, parameters), start, min(start + span, blocks))
            for first in range(0, parameters, rows) for start in range(0, blocks, span)]


def aligned_series(reference: Plot, other: Plot, name: str, interpolate: bool
                   ) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The reference's time and both sides' values of ``name`` on the blocks compared (the other's
    interpolated onto the reference's times with ``interpolate``, NaN outside its span), float64."""
    aligned = _Aligned(reference, other, interpolate)
    rows = (_rows(np.array([reference.names.index(name)])), _rows(np.array([other.names.index(name)])))
    values, others = (side.astype(np.float64) for side in aligned.tile(rows, 0, aligned.blocks))
    if aligned.inside is not None:
        others[:, ~aligned.inside] = np.nan
    return reference.time[:aligned.blocks].astype(np.float64), values[0], others[0]


"""Plot: one plot file's parameters as float32 arrays, with their names."""

from __future__ import annotations

import operator
from typing import TYPE_CHECKING, Iterator, Optional, Tuple, Union, cast

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    import pandas

Float32Array = npt.NDArray[np.float32]


class Plot:
    """The contents of one plot file.

    - ``names``: the parameter names (each name line trimmed), ``names[0]`` the time's;
    - ``time``: the time of every block, float32;
    - ``values``: float32, blocks x parameters, column ``j`` being parameter
      ``j`` of ``names`` (a transposed view: each parameter's series is contiguous);
    - ``plot["PRES-01"]``, ``plot[3]``: one parameter's series, a view;
    - ``len(plot)``: the blocks; ``keys()``: the names; ``name in plot``;
    - ``n_digits``: the field width used (``None`` for a file without blocks
      read without a width); ``path``; ``complete`` (False when a partial read
      stopped inside a block).
    """

    __slots__ = ("_names", "_data", "n_digits", "path", "complete")

    def __init__(self, names: Tuple[str, ...], data: Float32Array, n_digits: Optional[int], path: str,
                 complete: bool = True) -> None:
        if data.ndim != 2 or data.shape[0] != len(names):
            raise ValueError("data must be parameters x blocks, one row per name")
        self._names = tuple(names)
        self._data = data
        self.n_digits = n_digits
        self.path = path
        self.complete = complete

    @property
    def names(self) -> Tuple[str, ...]:
        return self._names

    @property
    def time(self) -> Float32Array:
        return cast(Float32Array, self._data[0])

    @property
    def values(self) -> Float32Array:
        return self._data.T

    def keys(self) -> Tuple[str, ...]:
        return self._names

    def _index(self, key: Union[str, int]) -> int:
        if isinstance(key, str):
            try:
                return self._names.index(key)
            except ValueError:
                raise KeyError(key) from None
        if isinstance(key, bool) or not isinstance(key, (int, np.integer)):
            raise TypeError(f"a parameter is chosen by name or index, not {type(key).__name__}")
        index = operator.index(key)
        if not -len(self._names) <= index < len(self._names):
            raise IndexError(f"parameter index {index} out of range for {len(self._names)} parameters")
        return index % len(self._names)

    def __getitem__(self, key: Union[str, int]) -> Float32Array:
        return cast(Float32Array, self._data[self._index(key)])

    def __contains__(self, name: object) -> bool:
        return name in self._names

    def __iter__(self) -> Iterator[str]:
        return iter(self._names)

    def __len__(self) -> int:
        return int(self._data.shape[1])

    def to_pandas(self) -> "pandas.DataFrame":
        """A DataFrame indexed by the time (named ``names[0]``), one float32 column per
        further parameter, sharing the values' memory (no copy)."""
        import pandas as pd

        index = pd.Index(self._data[0], name=self._names[0], copy=False)
        return pd.DataFrame(self._data[1:].T, index=index, columns=list(self._names[1:]), copy=False)

    def __repr__(self) -> str:
        blocks = len(self)
        span = ""
        if blocks:
            span = f", time {float(self._data[0, 0]):.6g} .. {float(self._data[0, -1]):.6g}"
        shown = ", ".join(self._names[:6]) + (", ..." if len(self._names) > 6 else "")
        state = "" if self.complete else ", incomplete"
        return (f"<vantros.Plot {self.path!r}: {blocks} block{'' if blocks == 1 else 's'} x "
                f"{len(self._names)} parameters ({shown}){span}, n_digits={self.n_digits}{state}>")

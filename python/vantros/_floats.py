"""Text for float32 values: the shortest decimal that reads back to the same float32, always with a
decimal point or an exponent, so that a reader that infers types from the text (pandas, pyarrow,
polars) takes it for a float, never for an integer (``495094.0``, ``-0.0``, not ``495094``, ``-0``)."""

from __future__ import annotations

import math
from typing import Any, Optional, Union

import numpy as np

# A text that reads as an integer: the shortest digits of a float32 that is one, as Arrow writes them.
_INTEGER_TEXT = r"^-?[0-9]+$"


def float32_text(value: Union[float, np.floating]) -> str:
    """The shortest decimal text whose nearest float32 is ``value`` (``0.1``, ``1e-36``,
    ``-0.0``, ``495094.0``), read back the same also through a float64 (``float(text)`` then
    float32); ``nan``, ``inf`` and ``-inf`` for the others."""
    return str(np.float32(value))


def float32_texts(values: Any) -> Any:
    """``float32_text`` of every value of a pyarrow float32 array, as a pyarrow string array, at
    Arrow's speed: Arrow's shortest round-trip digits (its notation may differ from NumPy's:
    ``10000000`` for ``1e+07``), with ``.0`` after those that would read as an integer."""
    import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]  # no type information
    import pyarrow.compute as pc  # type: ignore[import-untyped, unused-ignore]

    texts = pc.cast(values, pa.string())
    return pc.if_else(pc.match_substring_regex(texts, _INTEGER_TEXT), pc.binary_join_element_wise(texts, ".0", ""),
                      texts)


def json_number(value: Optional[Union[float, np.floating]], float32: bool = True) -> Optional[float]:
    """A number for ``json.dumps``: a float whose ``repr`` is the shortest float32 text
    (``float32``), or the float64 itself (a mean); None (``null``) for None, NaN and the
    infinities, which JSON has no numbers for."""
    if value is None or not math.isfinite(value):
        return None
    return float(float32_text(value)) if float32 else float(value)

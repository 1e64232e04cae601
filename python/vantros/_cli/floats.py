"""Text for float32 values: the shortest decimal that reads back to the same float32."""

from __future__ import annotations

import math
from typing import Optional, Union

import numpy as np


def float32_text(value: Union[float, np.floating]) -> str:
    """The shortest decimal text whose nearest float32 is ``value`` (``0.1``, ``1e-36``,
    ``-0.0``), read back the same also through a float64 (``float(text)`` then float32);
    ``nan``, ``inf`` and ``-inf`` for the others."""
    return str(np.float32(value))


def json_number(value: Optional[Union[float, np.floating]], float32: bool = True) -> str:
    """A JSON number: the shortest float32 text (``float32``) or float64 text (a mean);
    ``null`` for None, NaN and the infinities, which JSON has no numbers for."""
    if value is None or not math.isfinite(value):
        return "null"
    return float32_text(value) if float32 else repr(float(value))

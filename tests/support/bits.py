"""Values as binary32 bit patterns, so that they compare exactly: NaN signs and payloads and negative zero
included."""

import struct

import numpy as np


def f32_bits(value):
    """The binary32 bits of a float that must hold a widened binary32."""
    packed = struct.pack("<f", value)
    # The widening must have been exact, down to a NaN's sign and payload.
    assert struct.pack("<d", struct.unpack("<f", packed)[0]) == struct.pack("<d", value), value
    return struct.unpack("<I", packed)[0]


def bits(values):
    """The binary32 bit patterns of float32 values (an array, a Series, an Index, a DataFrame)."""
    return np.asarray(values, dtype=np.float32).view(np.uint32)

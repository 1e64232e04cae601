"""The fastest NumPy reader we could write for plot files, exact to the binary32.

The file is read whole.  When every block has the byte layout of the first
one and every data line holds exactly its fields (as VANTROS writes them),
the fields are found by arithmetic on offsets, without looking at the lines
one by one; otherwise the lines are split in Python.  A chunk of blocks at a
time, each field is loaded as two 8-byte words (bytes 0-7 and 8-15, the
second masked to the field) and decoded with SWAR arithmetic on whole arrays:

- the layout that ``%N.(N-7)E`` writes (blank or sign, digit, point, N-7
  digits, E, exponent sign, two digits) is checked with masks on the words;
- the significand's digits become an integer M (exact), and the value is M
  times a signed power of ten looked up by the lead byte and the exponent:
  exact for 10**0 .. 10**22, correctly rounded otherwise, so the double y is
  within 2 units in the last place of the decimal's exact value;
- the binary32 nearest to y is the correctly rounded result unless y lies
  within a few units of a binary32 tie T.  Then the side of T on which the
  exact value lies is found with an error-free product (Dekker), for every
  exponent whose power of ten is exact; fields with other exponents near a
  tie, fields outside 1e-37 .. 1e38 and fields in any other layout are
  converted one by one with the exact routine of ``plot_fields``.

So the result is exact on every input it accepts, not only on the files the
benchmark generates.  The reader is not a validating one: it does not check
UTF-8 in text it skips, and it raises ValueError where the layout breaks.
"""

from __future__ import annotations

from typing import List, Tuple

import numpy as np

from plot_fields import data_line_fields, exact_f32_field, split_lines

CHUNK_VALUES = 1 << 16

_U64 = np.uint64


def _word(byte_values) -> np.uint64:
    """The little-endian uint64 whose byte k is byte_values[k]."""
    return _U64(sum(int(v) << (8 * k) for k, v in enumerate(byte_values)))


def _swar8(t):
    """In place: 8 decimal digit values, one per byte, most significant at
    the lowest address, to the integer they spell."""
    np.multiply(t, _U64(10 * 256 + 1), out=t)
    np.right_shift(t, _U64(8), out=t)
    np.bitwise_and(t, _U64(0x00FF00FF00FF00FF), out=t)
    np.multiply(t, _U64(100 * 65536 + 1), out=t)
    np.right_shift(t, _U64(16), out=t)
    np.bitwise_and(t, _U64(0x0000FFFF0000FFFF), out=t)
    np.multiply(t, _U64(10000 * (1 << 32) + 1), out=t)
    np.right_shift(t, _U64(32), out=t)


_SPLIT = 134217729.0  # 2**27 + 1, Veltkamp's splitting constant


def _two_product_error(a, b, p):
    """a * b - p exactly, where p is the rounded product (Dekker; no overflow here)."""
    t = _SPLIT * a
    ah = t - (t - a)
    al = a - ah
    t = _SPLIT * b
    bh = t - (t - b)
    bl = b - bh
    return ((ah * bh - p) + ah * bl + al * bh) + al * bl


class FixedLayoutDecoder:
    """Decodes fields of width n (11 <= n <= 16) held as two words per field:
    lo = bytes 0..7, hi = bytes 8..n-1, zero above."""

    def __init__(self, n: int):
        if not 11 <= n <= 16:
            raise ValueError("the word layout needs 11 <= n_digits <= 16")
        self.n = n
        p = n - 7  # digits after the point
        sig = [1] + list(range(3, 3 + p))
        mask_a, value_a, add, mask_b = ([0] * 16 for _ in range(4))
        for k in sig + [n - 2, n - 1]:
            mask_a[k], value_a[k], add[k], mask_b[k] = 0xF0, 0x30, 0x06, 0xF0
        mask_a[0], value_a[0] = 0xF0, 0x20  # blank, + or - (the table sorts them out)
        mask_a[2], value_a[2] = 0xFF, ord(".")
        mask_a[n - 4], value_a[n - 4] = 0xDF, ord("E")  # E or e
        # A field is in the layout iff ((w & A) ^ VA) | (((w + ADD) & B) ^ VB)
        # is 0 for both words and its table entry is not NaN.  A digit has
        # high nibble 3, and adding 6 keeps it 3 only for a low nibble up to 9.
        self.check = []
        for h in (0, 1):
            ma, va, ad, mb = (_word(m[h * 8 : h * 8 + 8]) for m in (mask_a, value_a, add, mask_b))
            self.check.append((ma, va, ad, mb, _U64(0x3030303030303030) & mb))
        self.hi_mask = _U64((1 << (8 * (n - 8))) - 1)
        # Significand: the digits' low nibbles.  d0 moves from byte 1 to byte
        # 2 (the point's place), so that the lo word holds up to six
        # consecutive digits from byte 2; each word is shifted so that its
        # last digit is its last byte, and the SWAR steps make numbers of them.
        lo_digits = min(p, 5) + 1
        self.hi_count = max(p - 5, 0)
        nib = [0] * 16
        for k in sig[1:]:
            nib[k] = 0x0F
        self.nib_lo = _word(nib[:8])
        self.nib_hi = _word(nib[8:])
        self.lo_shift = _U64(8 * (6 - lo_digits))
        self.hi_shift = _U64(8 * (8 - self.hi_count))
        self.hi_weight = _U64(10**self.hi_count)
        # The table key: bits 1-2 of the exponent sign ('+' has 2, '-' has 4)
        # and the low nibbles of the exponent digits, from hi >> 8 * (n - 11)
        # masked with 0x0F0F06, plus the lead byte's low nibble (blank 0, '+'
        # B, '-' D) in bits 12-15.  Entries are +-10**(e - p), correctly
        # rounded, for |e| <= 37, where every value of the layout is a normal
        # binary32 (1e-37 up to 9.99...e37).  Every other entry is 0, which
        # sends the field to the exact routine; the table is made of zeroed
        # pages, and only the few that hold entries are ever touched.
        self.p = p
        self.exp_shift = _U64(8 * (n - 11))
        table = np.zeros(0x0FFF07)
        for sign_bits, exp_sign in ((2, 1), (4, -1)):
            for e1 in range(10):
                for e2 in range(10):
                    e = exp_sign * (10 * e1 + e2)
                    if -37 <= e <= 37:
                        for lead, sign in ((0x0, 1.0), (0xB, 1.0), (0xD, -1.0)):
                            key = sign_bits | (e1 << 8) | (e2 << 16) | (lead << 12)
                            table[key] = sign * float(f"1e{e - p}")
        self.table = table
        self.exact_powers = np.array([float(10**k) for k in range(23)])
        self._work: dict = {}

    def _buffers(self, count: int):
        if count not in self._work:
            self._work = {count: tuple(np.empty(count, _U64) for _ in range(4)) + (np.empty(count),)}
        return self._work[count]

    def decode(self, lo, hi, out32) -> np.ndarray:
        """Writes the binary32 of each field to out32 and returns the indices
        of the fields that still need the exact routine."""
        count = len(lo)
        t, u, v, key, y = self._buffers(count)
        (ma0, va0, add0, mb0, vb0), (ma1, va1, add1, mb1, vb1) = self.check
        # layout check: t != 0 where a field is not in the layout
        np.bitwise_and(lo, ma0, out=t)
        t ^= va0
        np.add(lo, add0, out=u)
        u &= mb0
        u ^= vb0
        t |= u
        np.bitwise_and(hi, ma1, out=u)
        u ^= va1
        t |= u
        np.add(hi, add1, out=u)
        u &= mb1
        u ^= vb1
        t |= u
        # signed power of ten
        np.right_shift(hi, self.exp_shift, out=key)
        key &= _U64(0x0F0F06)
        np.bitwise_and(lo, _U64(0x0F), out=u)
        u <<= _U64(12)
        key |= u
        ikey = key.view(np.int64)
        # significand
        np.bitwise_and(lo, self.nib_lo, out=v)
        np.bitwise_and(lo, _U64(0x0F00), out=u)
        u <<= _U64(8)
        v |= u
        if self.lo_shift:
            v <<= self.lo_shift
        _swar8(v)
        if self.hi_count:
            np.bitwise_and(hi, self.nib_hi, out=u)
            u <<= self.hi_shift
            _swar8(u)
            v *= self.hi_weight
            v += u
        np.copyto(y, v, casting="unsafe")  # exact: M < 10**10
        scale = u.view(np.float64)
        np.take(self.table, ikey, out=scale)
        flag = scale == 0
        y *= scale
        with np.errstate(invalid="ignore"):
            np.copyto(out32, y, casting="same_kind")
        # near a binary32 tie: the 29 bits below binary32 precision within 4 of 2**28
        np.bitwise_and(y.view(_U64), _U64((1 << 29) - 1), out=u)
        u -= _U64((1 << 28) - 4)
        near_tie = u <= _U64(8)
        flag |= t != 0
        exact = np.flatnonzero(flag)
        near_tie &= ~flag
        ties = np.flatnonzero(near_tie)
        if len(ties):
            exact = np.union1d(exact, self._settle_ties(ties, v, y, ikey, out32))
        return exact

    def _settle_ties(self, idx, v, y, ikey, out32) -> np.ndarray:
        """Rounds the values whose double lies next to a binary32 tie T by the
        side of T on which the exact value lies; returns the indices that
        need the exact routine instead (exponents without an exact power)."""
        keys = ikey[idx]
        e = ((keys >> 8) & 0xF) * 10 + ((keys >> 16) & 0xF)
        k = np.where((keys & 6) == 4, -e, e) - self.p
        known = np.abs(k) <= 22
        rest = idx[~known]
        idx, k = idx[known], k[known]
        if not len(idx):
            return rest
        ymag = np.abs(y[idx])
        tie = ((ymag.view(_U64) & ~_U64((1 << 29) - 1)) | _U64(1 << 28)).view(np.float64)
        m = v[idx].astype(np.float64)
        power = self.exact_powers[np.abs(k)]  # 10**|k|, exact
        up_scale = k >= 0
        # sign of (exact value - T):
        #   k >= 0: M * 10**k - T = (M * 10**k - ymag) + (ymag - T), with ymag = fl(M * 10**k);
        #   k < 0:  (M - T * 10**-k) / 10**-k, where M - fl(T * 10**-k) is exact.
        mul = np.where(up_scale, power, 1.0)
        rounded = m * mul
        above_mul = _two_product_error(m, mul, rounded) + ((rounded - ymag) + (ymag - tie))
        hi = tie * power
        above_div = (m - hi) - _two_product_error(tie, power, hi)
        above = np.where(up_scale, above_mul, above_div)
        even = tie.astype(np.float32)  # a tie rounds to its even neighbour
        up = np.where(even > tie, even, np.nextafter(even, np.float32(np.inf)))
        down = np.where(even < tie, even, np.nextafter(even, np.float32(0)))
        fixed = np.where(above > 0, up, np.where(above < 0, down, even))
        out32[idx] = np.where(y[idx] < 0, -fixed, fixed)
        return rest


_DECODERS: dict = {}


def _header(data: bytes) -> Tuple[int, int]:
    """The parameter count and the offset of the first block."""
    end = data.index(b"\n")
    tokens = data[:end].split()
    count = int(tokens[-1])
    if count < 1:
        raise ValueError("the file declares no parameters")
    pos = end + 1
    for _ in range(count):
        pos = data.index(b"\n", pos) + 1
    return count, pos


class _Fields:
    """Where the fields are: block b's field k of segment (offset, fields)
    starts at byte offset + b * stride + k * n of buffer."""

    def __init__(self, buffer, blocks: int, stride: int, segments: List[Tuple[int, int]]):
        self.buffer, self.blocks, self.stride, self.segments = buffer, blocks, stride, segments


def _regular_fields(data: bytes, pos: int, per_line: List[int], n: int):
    """The fields' places if every block is laid out like the first, with data
    lines of exactly their fields; otherwise None."""
    try:
        lead_end = data.index(b"\n", pos)
        cursor, eol, starts = lead_end + 1, None, []
        for fields in per_line:
            line_end = data.index(b"\n", cursor)
            this_eol = 2 if data[line_end - 1] == 13 else 1
            if line_end - cursor - (this_eol - 1) != fields * n or eol not in (None, this_eol):
                return None
            eol = this_eol
            starts.append(cursor - pos)
            cursor = line_end + 1
    except ValueError:
        return None
    block_len = cursor - pos
    if (len(data) - pos) % block_len:
        return None
    blocks = (len(data) - pos) // block_len
    grid = np.frombuffer(data, np.uint8, offset=pos).reshape(blocks, block_len)
    lead_len = lead_end - pos
    lf_cols = [lead_len] + [s + f * n + eol - 1 for s, f in zip(starts, per_line)]
    if not (grid[:, lf_cols] == 10).all():
        return None
    if eol == 2 and not (grid[:, [c - 1 for c in lf_cols[1:]]] == 13).all():
        return None
    if lead_len and (grid[:, :lead_len] == 10).any():
        return None
    return _Fields(data, blocks, block_len, [(pos + s, f) for s, f in zip(starts, per_line)])


def _general_fields(data: bytes, pos: int, per_line: List[int], n: int):
    """The fields of any well-formed file: lines split in Python, fields joined."""
    lines = split_lines(data[pos:])
    per_block = 1 + len(per_line)
    if len(lines) % per_block:
        raise ValueError("end of file inside a block")
    needed = [f * n for f in per_line]
    parts = []
    for b in range(0, len(lines), per_block):
        for r, need in enumerate(needed):
            line = lines[b + 1 + r]
            if len(line) < need:
                raise ValueError("data line too short")
            parts.append(line[:need])
    return _Fields(b"".join(parts), len(lines) // per_block, sum(needed), [(0, sum(per_line))])


def _exact_fields(fields_bytes: List[bytes]) -> List[float]:
    out = []
    for field in fields_bytes:
        if b"\n" in field:
            raise ValueError("line feed inside a field")
        out.append(exact_f32_field(field))
    return out


def _word_views(where: _Fields, n: int):
    """Per segment: (lo, hi_head, hi_tail, head_blocks): unaligned uint64 views of
    each field's bytes 0-7 and 8-15 (the latter for the blocks whose 16 bytes
    lie inside the buffer, the rest from a zero-padded copy of the end)."""
    views = []
    buf, stride, blocks = where.buffer, where.stride, where.blocks
    for offset, fields in where.segments:
        lo = np.ndarray((blocks, fields), "<u8", buf, offset, (stride, n))
        last_start = len(buf) - 16 - (fields - 1) * n - (offset + 0)
        head = min(blocks, max(0, last_start // stride + 1)) if last_start >= 0 else 0
        hi_head = np.ndarray((head, fields), "<u8", buf, offset + 8, (stride, n))
        tail_from = offset + head * stride
        padded = bytes(buf[tail_from:]) + bytes(16)
        hi_tail = np.ndarray((blocks - head, fields), "<u8", padded, 8, (stride, n))
        views.append((lo, hi_head, hi_tail, head))
    return views


def decode_blocks(where: _Fields, count: int, n: int) -> np.ndarray:
    """Binary32 values as a (count, blocks) array, parameter by parameter."""
    blocks = where.blocks
    out = np.empty((count, blocks), np.float32)
    if blocks == 0:
        return out
    if not 11 <= n <= 16:
        # Other widths have no two-word layout: every field goes through the exact routine.
        buf, i = where.buffer, 0
        for offset, fields in where.segments:
            for k in range(fields):
                starts = [offset + b * where.stride + k * n for b in range(blocks)]
                out[i] = _exact_fields([bytes(buf[s : s + n]) for s in starts])
                i += 1
        return out
    decoder = _DECODERS.get(n) or _DECODERS.setdefault(n, FixedLayoutDecoder(n))
    views = _word_views(where, n)
    step = max(1, CHUNK_VALUES // count)
    lo_words = np.empty(step * count, _U64)
    hi_words = np.empty(step * count, _U64)
    out32 = np.empty(step * count, np.float32)
    for b0 in range(0, blocks, step):
        b1 = min(blocks, b0 + step)
        kb = b1 - b0
        used = kb * count
        lo2 = lo_words[:used].reshape(kb, count)
        hi2 = hi_words[:used].reshape(kb, count)
        i = 0
        for (lo, hi_head, hi_tail, head), (_, fields) in zip(views, where.segments):
            lo2[:, i : i + fields] = lo[b0:b1]
            if b1 <= head:
                hi2[:, i : i + fields] = hi_head[b0:b1]
            else:
                hi2[:, i : i + fields] = np.concatenate((hi_head[b0:head], hi_tail[max(b0, head) - head : b1 - head]))
            i += fields
        lo_w, hi_w, o32 = lo_words[:used], hi_words[:used], out32[:used]
        hi_w &= decoder.hi_mask
        redo = decoder.decode(lo_w, hi_w, o32)
        if len(redo):
            o32[redo] = _exact_fields([lo_w[j].tobytes() + hi_w[j].tobytes()[: n - 8] for j in redo])
        out[:, b0:b1] = o32.reshape(kb, count).T
    return out


def numpy_read(path: str, n_digits: int):
    """(times, columns) of a plot file, read with NumPy."""
    with open(path, "rb") as f:
        data = f.read()
    count, pos = _header(data)
    per_line = data_line_fields(count)
    if pos == len(data):
        where = _Fields(data, 0, 1, [])
    else:
        where = _regular_fields(data, pos, per_line, n_digits) or _general_fields(data, pos, per_line, n_digits)
    values = decode_blocks(where, count, n_digits)
    return values[0].tolist(), [values[j].tolist() for j in range(1, count)]


def numpy_decode_fields(fields, n_digits: int) -> np.ndarray:
    """Binary32 values of an (N, n_digits) uint8 array of fields (for checks)."""
    data = np.ascontiguousarray(fields, np.uint8).tobytes()
    return decode_blocks(_Fields(data, len(fields), n_digits, [(0, 1)]), 1, n_digits)[0]

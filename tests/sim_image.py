"""The simulation cloth data image in pure Python, for tests: a template fixture (seven slices
with a collider table), an independent writer built from the image's item table with `struct`,
and a reader that takes an image apart again (checking every constant word on the way).

Drafts are dicts with the keys of the probe's `guides_compile` (points, normals,
ribbon_field_1..5, distances, triangle_frames, packed_triangles, packed_triangle_guides,
triangle_slots, stretch_set, shear_set, fold_set, tethers, block_numbers, block_masks, fixed).
Colliders are (kind, centre, axis, r0, r1, half_length) tuples."""
import math
import struct

import numpy as np

UNKNOWN = "Unknown collider type"
DIFFERENT = "The simulation has a different set of head colliders"
CUT = "The simulation's collider table is cut short"
RECORD_LENGTH = {0: 166, 1: 170, 2: 174, 3: 178, 4: 174, 5: 163}
TEMPLATE_TYPES = (0, 1, 2, 5, 2)
# Lengths of the opaque slices S0, S1, S2, S4, S5, S6 of the kit's template (odd on purpose:
# nothing in the image is aligned).
OPAQUE_LENGTHS = {0: 37, 1: 5, 2: 0, 4: 61, 5: 3, 6: 19}


def ceil8(x):
    return (x + 7) // 8 * 8


def f32(values):
    """float64 values rounded to float32, little-endian bytes (inf on overflow, as a C cast)."""
    with np.errstate(over="ignore"):
        return np.asarray(values, np.float64).astype("<f4").tobytes()


# --- the template fixture ------------------------------------------------------------------


def collider_table(types=TEMPLATE_TYPES, seed=0, trailing=11, count=None):
    """A collider table: 12 header bytes (N at 4-7), records of the given types filled with
    seeded bytes (type at r+4), then `trailing` bytes after the last record."""
    rng = np.random.default_rng(seed)
    head = bytearray(rng.integers(0, 256, 12, dtype=np.uint8).tobytes())
    head[4:8] = struct.pack("<I", len(types) if count is None else count)
    out = bytes(head)
    for t in types:
        rec = bytearray(rng.integers(0, 256, RECORD_LENGTH.get(t, 170), dtype=np.uint8).tobytes())
        rec[4:8] = struct.pack("<I", t)
        out += bytes(rec)
    return out + rng.integers(0, 256, trailing, dtype=np.uint8).tobytes()


def template_slices(seed=0, table=None):
    """The kit's seven slices: seeded opaque pieces and the collider table (types 0, 1, 2, 5, 2)."""
    rng = np.random.default_rng(seed + 100)
    out = []
    for i in range(7):
        if i == 3:
            out.append(collider_table(seed=seed) if table is None else table)
        else:
            out.append(rng.integers(0, 256, OPAQUE_LENGTHS[i], dtype=np.uint8).tobytes())
    return tuple(out)


# The kit's three head shapes: one collider of kind 1, then two of kind 2.
HEAD_COLLIDERS = [
    (1, (0.0, 1.62, 0.01), (0.0, 0.1, 0.02), 0.095, 0.5, 0.04),
    (2, (0.05, 1.55, -0.02), (1.0, -0.2, 0.3), 0.06, 0.045, 0.03),
    (2, (-0.05, 1.55, -0.02), (-1.0, -0.2, 0.3), 0.061, 0.044, 0.031),
]


# --- the collider rewrite ------------------------------------------------------------------


def collider_frame(axis):
    """Rows u, v, a of a head collider's frame, float64, in the writer's operation order."""
    x, y, z = (float(c) for c in axis)
    length = math.sqrt((x * x + y * y) + z * z)
    a = (x / length, y / length, z / length)
    s, t = (1.0, 0.0) if abs(a[1]) < 0.9 else (0.0, 1.0)
    up = (s * a[2] - 0.0 * a[1], 0.0 * a[0] - t * a[2], t * a[1] - s * a[0])
    ulen = math.sqrt((up[0] * up[0] + up[1] * up[1]) + up[2] * up[2])
    u = (up[0] / ulen, up[1] / ulen, up[2] / ulen)
    v = (a[1] * u[2] - a[2] * u[1], a[2] * u[0] - a[0] * u[2], a[0] * u[1] - a[1] * u[0])
    return u, v, a


def rewrite_table(table, colliders):
    """The collider table with its head colliders rewritten; ValueError with the writer's
    message on a failure."""
    out = bytearray(table)
    lists = {1: [c for c in colliders if c[0] == 1], 2: [c for c in colliders if c[0] == 2]}
    taken = {1: 0, 2: 0}
    if len(out) < 12:
        raise ValueError(CUT)
    (count,) = struct.unpack_from("<I", out, 4)
    r = 12
    for _ in range(count):
        if len(out) - r < 8:
            raise ValueError(CUT)
        (t,) = struct.unpack_from("<I", out, r + 4)
        if t > 5:
            raise ValueError(UNKNOWN)
        if len(out) - r < RECORD_LENGTH[t]:
            raise ValueError(CUT)
        if t in (1, 2):
            if taken[t] == len(lists[t]):
                raise ValueError(DIFFERENT)
            kind, centre, axis, r0, r1, half = lists[t][taken[t]]
            taken[t] += 1
            u, v, a = collider_frame(axis)
            for row, vals in enumerate((u, v, a, centre)):
                out[r + 16 + 16 * row: r + 28 + 16 * row] = f32(vals)
            tail = (r0, half) if t == 1 else (r0, r1, half)
            out[r + 116: r + 116 + 4 * len(tail)] = f32(tail)
        r += RECORD_LENGTH[t]
    if taken[1] != len(lists[1]) or taken[2] != len(lists[2]):
        raise ValueError(DIFFERENT)
    return bytes(out)


def owned_mask(table):
    """True at the bytes of the table that a rewrite may change (frame rows without their fourth
    floats, centre, radii and half length of every head-collider record)."""
    mask = np.zeros(len(table), bool)
    (count,) = struct.unpack_from("<I", table, 4)
    r = 12
    for _ in range(count):
        (t,) = struct.unpack_from("<I", table, r + 4)
        if t in (1, 2):
            for row in range(4):
                mask[r + 16 + 16 * row: r + 28 + 16 * row] = True
            mask[r + 116: r + (124 if t == 1 else 128)] = True
        r += RECORD_LENGTH[t]
    return mask


# --- the writer ----------------------------------------------------------------------------


def reference_image(d, slices, colliders=None):
    """The image of draft `d` in the template `slices`, item after item."""
    n, F = len(d["points"]), int(d["fixed"])
    T = len(d["packed_triangles"])
    u32 = lambda *v: struct.pack(f"<{len(v)}I", *[x & 0xFFFFFFFF for x in v])  # noqa: E731
    u16 = lambda *v: struct.pack(f"<{len(v)}H", *[x & 0xFFFF for x in v])  # noqa: E731

    def floats(vals, long_form):
        c = len(vals)
        return u32(1, ceil8(c) if long_form else c) + f32(vals) + bytes(4 * (ceil8(c) - c))

    def cset(s):
        c = int(s["count"])
        pad = ceil8(c) - c
        return (u32(1, c) + struct.pack("<i", int(s["anchored"])) + u16(*s["first"]) + bytes(2 * pad)
                + u16(*s["second"]) + bytes(2 * pad) + f32(s["rest"]) + bytes(4 * pad))

    def block(rows, w):
        out = u32(1, len(rows), 0, 1)
        for p in rows:
            out += f32([p[0], p[1], p[2], w])
        return out

    words = [int(w) for w in d["packed_triangles"]]
    lanes = [[(w >> (16 * k)) & 0xFFFF for k in range(4)] for w in words]
    real = [s for s in range(T) if lanes[s][0] < n]
    lists = [[] for _ in range(n)]
    for s in real:
        for k in range(3):
            lists[lanes[s][k]].append(s)
    L = 3 * len(real)
    P = ceil8(n + 2)
    starts = np.concatenate([[0], np.cumsum([len(x) for x in lists])]).astype(int)

    img = b"BNRY" + bytes([0, 0, 0, 2]) + b"LTLE"  # 1
    img += u32(1, 49)  # 2
    img += slices[0] + f32([1.0]) + slices[1] + f32([1.0]) + slices[2]  # 3
    img += u32(n + 2, F)  # 4
    img += block(d["points"], 0.0) + block(d["normals"], 1.0)  # 5, 6
    img += cset(d["stretch_set"]) + cset(d["shear_set"]) + cset(d["fold_set"])  # 7
    img += floats(d["ribbon_field_1"], False) + floats(d["ribbon_field_2"], False)  # 8
    img += u32(1, len(d["tethers"])) + b"".join(cset(t["set"]) for t in d["tethers"])  # 9
    img += u32(1, len(d["tethers"]))  # 10
    for t in d["tethers"]:
        img += u32(1) + bytes([1 if t["flag"] else 0]) + f32(list(t["tether_values"]))
    img += u32(1, 0, n) + u16(*range(n))  # 11
    img += u32(1, 1) + u16(T) + u32(8, 1)  # 12
    img += u32(*[int(g) for g in d["packed_triangle_guides"]])  # 13
    img += u32(1) + b"".join(u16(*ln) for ln in lanes) + u16(0)  # 14
    img += u32(1) + u16(P) + u32(ceil8(L), 1)  # 15
    for p in range(P):
        img += u32(len(lists[p]), starts[p]) if p < n else u32(0, 0)
    img += u32(1) + u16(*[s for x in lists for s in x]) + u16(*[0xFFFF] * (ceil8(L) - L))
    img += u32(1, 1, len(real), 65536, len(real)) + u32(*real) + u32(1)  # 16
    img += f32(d["ribbon_field_5"])  # 17
    img += u32(0, 0) + u16(9)  # 18
    img += u32(1, 1, n, n, 2) + bytes(2 * n) + f32([1.0] * n)  # 19
    img += u16(1, 1, F, n - F)  # 20
    img += slices[3] if colliders is None else rewrite_table(slices[3], colliders)  # 21
    img += floats(d["ribbon_field_3"], True) + floats(d["distances"], True) + floats(d["ribbon_field_4"], True)  # 22
    B = len(d["block_numbers"])
    img += u32(1, B, 1, 0) + bytes(np.asarray(d["block_masks"], np.uint8)) + u16(*d["block_numbers"])  # 23
    img += u32(0, B, 0, 0, 1, 0, 1, 0, 1, 0)  # 24
    img += slices[4] + slices[5]  # 25
    frames = [[1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0] for _ in range(T)]
    for t, s in enumerate(d["triangle_slots"]):
        frames[int(s)] = list(d["triangle_frames"][t])
    img += u32(1, T, 1)  # 26
    for f in frames:
        for g in range(4):
            img += u32(1) + f32(f[3 * g: 3 * g + 3])
    img += bytes([0]) + slices[6]  # 27
    return img


# --- the reader ----------------------------------------------------------------------------


class _Cursor:
    def __init__(self, data):
        self.data, self.at = memoryview(data), 0

    def take(self, k):
        assert self.at + k <= len(self.data), "image ends early"
        out = bytes(self.data[self.at: self.at + k])
        self.at += k
        return out

    def array(self, dtype, count):
        dt = np.dtype(dtype)
        return np.frombuffer(self.take(dt.itemsize * count), dt).copy()

    def words(self, *expected):
        got = self.array("<u4", len(expected))
        assert [int(x) for x in got] == [e if e is not None else int(g) for e, g in zip(expected, got)], (
            f"constant words at {self.at}: {list(got)} != {expected}")
        return [int(x) for x in got]

    def u16(self):
        return int(self.array("<u2", 1)[0])


def read_image(data, slice_lengths):
    """Takes an image apart; `slice_lengths` are the lengths of S0..S6 (the image holds none).
    Returns a dict of the draft's arrays, the slices, the raw count words of the float arrays
    (`forms`) and the byte offset of the collider table (`collider_table_at`)."""
    c = _Cursor(data)
    out = {"forms": {}}
    assert c.take(12) == b"BNRY\x00\x00\x00\x02LTLE"
    c.words(1, 49)
    slices = [None] * 7
    slices[0] = c.take(slice_lengths[0])
    assert c.array("<f4", 1)[0] == 1.0
    slices[1] = c.take(slice_lengths[1])
    assert c.array("<f4", 1)[0] == 1.0
    slices[2] = c.take(slice_lengths[2])
    n2, F = c.words(None, None)
    n = n2 - 2
    out["fixed"] = F

    def point_block(w):
        _, cnt, _, _ = c.words(1, None, 0, 1)
        rows = c.array("<f4", 4 * cnt).reshape(cnt, 4)
        assert np.all(rows[:, 3] == w)
        return rows[:, :3]

    def cset():
        _, cnt = c.words(1, None)
        anchored = int(c.array("<i4", 1)[0])
        p = ceil8(cnt)
        s = {"count": cnt, "anchored": anchored}
        for key, dt in (("first", "<u2"), ("second", "<u2"), ("rest", "<f4")):
            v = c.array(dt, p)
            assert not np.any(v[cnt:]), "constraint padding is zero"
            s[key] = v[:cnt]
        return s

    def floats(name, count):
        _, word = c.words(1, None)
        v = c.array("<f4", ceil8(count))
        assert not np.any(v[count:])
        out["forms"][name] = word
        out[name] = v[:count]

    out["points"] = point_block(0.0)
    out["normals"] = point_block(1.0)
    for name in ("stretch_set", "shear_set", "fold_set"):
        out[name] = cset()
    floats("ribbon_field_1", n)
    floats("ribbon_field_2", n)
    _, R = c.words(1, None)
    sets = [cset() for _ in range(R)]
    c.words(1, R)
    out["tethers"] = []
    for s in sets:
        c.words(1)
        flag = c.take(1)[0]
        assert flag in (0, 1)
        vals = c.array("<f4", 2)
        out["tethers"].append({"set": s, "flag": bool(flag), "tether_values": (float(vals[0]), float(vals[1]))})
    c.words(1, 0, n)
    assert np.array_equal(c.array("<u2", n), np.arange(n))
    c.words(1, 1)
    T = c.u16()
    c.words(8, 1)
    out["packed_triangle_guides"] = c.array("<u4", T)
    c.words(1)
    out["packed_triangles"] = c.array("<u8", T)
    assert c.u16() == 0
    # 15: slot lists.
    c.words(1)
    P = c.u16()
    assert P == ceil8(n + 2)
    L8, _ = c.words(None, 1)
    pairs = c.array("<u4", 2 * P).reshape(P, 2)
    c.words(1)
    entries = c.array("<u2", L8)
    out["slot_pairs"] = pairs
    lists = []
    for p in range(n):
        length, start = pairs[p]
        lists.append(entries[start: start + length])
    assert not np.any(pairs[n:])
    L = int(pairs[:n, 0].sum())
    assert L8 == ceil8(L) and np.all(entries[L:] == 0xFFFF)
    out["slot_lists"] = lists
    # 16: real slots.
    _, _, k, _, _ = c.words(1, 1, None, 65536, None)
    out["real_slots"] = c.array("<u4", k)
    c.words(1)
    out["ribbon_field_5"] = c.array("<f4", n)
    c.words(0, 0)
    assert c.u16() == 9
    c.words(1, 1, n, n, 2)
    assert not np.any(c.array("<u2", n)) and np.all(c.array("<f4", n) == 1.0)
    assert [c.u16() for _ in range(4)] == [1, 1, F & 0xFFFF, (n - F) & 0xFFFF]
    out["collider_table_at"] = c.at
    slices[3] = c.take(slice_lengths[3])
    floats("ribbon_field_3", n)
    floats("distances", n)
    floats("ribbon_field_4", n)
    _, B, _, _ = c.words(1, None, 1, 0)
    out["block_masks"] = c.array("u1", B)
    out["block_numbers"] = c.array("<u2", B)
    c.words(0, B, 0, 0, 1, 0, 1, 0, 1, 0)
    slices[4] = c.take(slice_lengths[4])
    slices[5] = c.take(slice_lengths[5])
    c.words(1, T, 1)
    groups = c.array([("one", "<u4"), ("xyz", "<f4", 3)], 4 * T)
    assert np.all(groups["one"] == 1)
    out["slot_frames"] = groups["xyz"].reshape(T, 12)
    assert c.take(1) == b"\x00"
    slices[6] = c.take(slice_lengths[6])
    assert c.at == len(data), "bytes after the last item"
    out["slices"] = tuple(slices)
    return out

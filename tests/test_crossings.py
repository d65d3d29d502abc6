"""Self and mouth crossings against an all-pairs check with the same edge test written out in Python."""
import math

import numpy as np
import pytest

import vanto_hairkit_native as vh

I64 = np.int64
E = 1e-10


def box(c):
    lo = [math.inf] * 3
    hi = [-math.inf] * 3
    for p in c:
        for k in range(3):
            if p[k] < lo[k]:
                lo[k] = p[k]
            if p[k] > hi[k]:
                hi[k] = p[k]
    return lo, hi


def overlap(c, q):
    return all(c[0][k] < q[1][k] - E and c[1][k] > q[0][k] + E for k in range(3))


def sub(a, b):
    return [a[0] - b[0], a[1] - b[1], a[2] - b[2]]


def crs(a, b):
    return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]


def dot(a, b):
    return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]


def length(a):
    return math.sqrt(a[2] * a[2] + (a[1] * a[1] + a[0] * a[0]))


def cross_test(p, q):
    """p's edges against triangle q, as rejections (a NaN comparison rejects nothing)."""
    e1, e2 = sub(q[1], q[0]), sub(q[2], q[0])
    nl = length(crs(e1, e2))
    hit, point = False, None
    for i in range(3):
        d = sub(p[(i + 1) % 3], p[i])
        h = crs(d, e2)
        det = dot(e1, h)
        floor = (length(d) * nl) * 1e-10
        bound = 1e-25 if floor < 1e-25 else floor
        if bound >= abs(det):
            continue
        s = sub(p[i], q[0])
        u = dot(s, h) * (1.0 / det) if det != 0 else math.nan
        if u <= 1e-7:
            continue
        qv = crs(s, e1)
        v = dot(d, qv) / det
        if v <= 1e-7 or u + v >= 0.9999999:
            continue
        t = dot(e2, qv) / det
        if t <= 1e-7 or t >= 0.9999999:
            continue
        hit, point = True, [p[i][k] + t * d[k] for k in range(3)]
    return hit, point


def self_reference(pos, tris, logical):
    corners = [[list(pos[v]) for v in t] for t in tris]
    boxes = [box(c) for c in corners]
    order = sorted(range(len(tris)), key=lambda i: boxes[i][0][0])
    keys = []
    for j in range(len(order)):
        for i in range(j):
            c, q = order[i], order[j]
            if not overlap(boxes[c], boxes[q]):
                continue
            if {logical[v] for v in tris[c]} & {logical[v] for v in tris[q]}:
                continue
            if cross_test(corners[c], corners[q])[0] | cross_test(corners[q], corners[c])[0]:
                keys.append(min(c, q) * len(tris) + max(c, q))
    return sorted(keys)


def mouth_reference(hp, ht, ext, mp, mt, selection):
    mouth_box = box([list(p) for p in mp])
    heads = [(i, [list(hp[v]) for v in t]) for i, t in enumerate(ht) if ext[i]]
    heads = [(i, c, box(c)) for i, c in heads if overlap(box(c), mouth_box)]
    hits = []
    for k, m in enumerate(selection):
        mc = [list(mp[v]) for v in mt[m]]
        mb = box(mc)
        for i, hc, hb in heads:
            if not overlap(hb, mb):
                continue
            a, pa = cross_test(hc, mc)
            b, pb = cross_test(mc, hc)
            if a or b:
                p = pb if b else pa
                hits.append((k // 128, i, k, m, [x * 1000.0 for x in p]))
    hits.sort(key=lambda h: h[:3])
    return [h[1] for h in hits], [h[3] for h in hits], [h[4] for h in hits]


def soup(rng, n, scale=1.0):
    pos = rng.random((3 * n, 3)) * scale
    return pos, np.arange(3 * n, dtype=I64).reshape(n, 3)


@pytest.mark.parametrize("seed", range(50))
def test_random_meshes_against_all_pairs(seed):
    rng = np.random.default_rng(seed)
    pos, tris = soup(rng, 20)
    # Shared vertices and logical twins too: some triangles reuse a corner of an earlier one.
    tris[5::4, 0] = tris[0:-5:4, 1][: len(tris[5::4])]
    logical = np.arange(len(pos), dtype=I64)
    logical[1::7] = logical[0::7][: len(logical[1::7])]
    keys = vh.convert_self_crossings(pos, tris, logical)
    assert keys.dtype == I64
    assert keys.tolist() == self_reference(pos, tris.tolist(), logical.tolist())

    mp, mt = soup(rng, 8, 0.6)
    mp += 0.2
    ext = rng.random(len(tris)) < 0.8
    selection = rng.integers(0, len(mt), 12)
    head, mouth, points = vh.convert_mouth_crossings(pos, tris, ext, mp, mt, selection)
    rh, rm, rp = mouth_reference(pos, tris.tolist(), ext, mp, mt.tolist(), selection.tolist())
    assert head.tolist() == rh and mouth.tolist() == rm
    np.testing.assert_array_equal(points, np.array(rp).reshape(-1, 3))


X_POS = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0.2, 0.2, -0.5], [0.3, 0.2, 0.5], [0.2, 0.3, 0.5]], float)
X_TRIS = np.array([[0, 1, 2], [3, 4, 5]], I64)


@pytest.mark.parametrize("name, pos, tris, logical, want", [
    ("X through each other", X_POS, X_TRIS, np.arange(6), [1]),
    ("a shared logical vertex", X_POS, X_TRIS, np.array([0, 1, 2, 3, 4, 0]), []),
    ("a shared vertex number", X_POS, np.array([[0, 1, 2], [3, 4, 0]]), np.arange(6), []),
    ("coplanar overlap", np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0.1, 0.1, 0], [1.1, 0.1, 0], [0.1, 1.1, 0]], float),
     X_TRIS, np.arange(6), []),
    ("boxes touching on a face", np.array([[0, 0, 0], [1, 0, 0], [0, 1, 1], [1, 0, 0], [2, 0, 0], [1, 1, 1]], float),
     X_TRIS, np.arange(6), []),
    ("an edge ending on the plane", np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0.2, 0.2, -0.5], [0.3, 0.2, 0.0],
                                              [0.2, 0.3, -0.5]], float), X_TRIS, np.arange(6), []),
    ("one triangle", X_POS, X_TRIS[:1], np.arange(6), []),
    ("no triangles", np.zeros((0, 3)), np.zeros((0, 3), I64), np.zeros(0, I64), []),
])
@pytest.mark.wheel
def test_self_crossing_cases(name, pos, tris, logical, want):
    assert vh.convert_self_crossings(pos, tris, np.asarray(logical, I64)).tolist() == want


def test_key_uses_the_triangle_count():
    # Ten triangles, only 2 and 7 crossing: key 2 * 10 + 7.
    far = np.array([[10, 10, 10], [10.1, 10, 10], [10, 10.1, 10]], float)
    pos = np.concatenate([far + 5 * i for i in range(10)])
    pos[6:9] = X_POS[:3]
    pos[21:24] = X_POS[3:]
    tris = np.arange(30, dtype=I64).reshape(10, 3)
    assert vh.convert_self_crossings(pos, tris, np.arange(30, dtype=I64)).tolist() == [27]


def test_two_crossing_edges_report_the_later_one():
    q = np.array([[-1, -1, 0], [3, -1, 0], [-1, 3, 0]], float)
    p = np.array([[0.2, 0.2, -0.5], [0.6, 0.2, 0.5], [0.4, 0.8, -0.5]], float)  # edges 0 and 1 cross q
    head, mouth, points = vh.convert_mouth_crossings(q, np.array([[0, 1, 2]], I64), np.array([True]), p,
                                                     np.array([[0, 1, 2]], I64))
    assert head.tolist() == [0] and mouth.tolist() == [0]
    assert abs(points[0, 2]) < 1e-9 and points[0, 0] == pytest.approx(500.0) and points[0, 1] == pytest.approx(500.0)


def plane_head():
    hp = np.array([[-1, -1, 0], [1, -1, 0], [-1, 1, 0], [1, 1, 0]], float) * 0.05
    return hp, np.array([[0, 1, 2], [1, 3, 2]], I64)


def test_mouth_hit_in_the_plane_in_millimetres():
    hp, ht = plane_head()
    mp = np.array([[0.01, -0.02, -0.002], [0.012, -0.02, 0.002], [0.011, -0.01, 0.002]])
    head, mouth, points = vh.convert_mouth_crossings(hp, ht, np.ones(2, bool), mp, np.array([[0, 1, 2]], I64))
    assert head.tolist() == [0] and mouth.tolist() == [0]
    assert abs(points[0, 2]) < 1e-9 and 10.0 < points[0, 0] < 12.0 and -20.0 <= points[0, 1] <= -10.0


def test_mouth_selection_order():
    hp, ht = plane_head()
    mp = np.array([[0.01, -0.02, -0.002], [0.012, -0.02, 0.002], [0.011, -0.01, 0.002]] +
                  [[-0.02, 0.01, -0.002], [-0.018, 0.01, 0.002], [-0.019, 0.02, 0.002]])
    mt = np.array([[0, 1, 2], [3, 4, 5], [0, 1, 2], [3, 4, 5]], I64)
    # The lower-left mouth triangles cross head triangle 0, the others head triangle 1.
    head, mouth, _ = vh.convert_mouth_crossings(hp, ht, np.ones(2, bool), mp, mt, np.array([3, 3], I64))
    assert mouth.tolist() == [3, 3] and len(set(head.tolist())) == 1
    # Positions 2 and 100 share a block (ordered by head triangle), 130 starts the next one.
    sel = np.full(131, 1, I64)
    sel[2], sel[100], sel[130] = 1, 0, 0
    head, mouth, points = vh.convert_mouth_crossings(hp, ht, np.ones(2, bool), mp, mt, sel)
    rh, rm, rp = mouth_reference(hp, ht.tolist(), [True, True], mp, mt.tolist(), sel.tolist())
    assert head.tolist() == rh and mouth.tolist() == rm and len(rh) == 131
    assert rh[-1] != rh[-2] or rm[-1] != rm[-2]  # position 130 comes last, after the whole first block
    empty = vh.convert_mouth_crossings(hp, ht, np.ones(2, bool), mp, mt, np.zeros(0, I64))
    assert [a.shape for a in empty] == [(0,), (0,), (0, 3)]
    assert [len(a) for a in vh.convert_mouth_crossings(hp, ht, np.zeros(2, bool), mp, mt)] == [0, 0, 0]


def test_nan_corner_counts_as_crossing():
    pos = X_POS.copy()
    pos[4, 2] = np.nan  # the box keeps the other corners and still overlaps
    keys = vh.convert_self_crossings(pos, X_TRIS, np.arange(6, dtype=I64))
    assert keys.tolist() == self_reference(pos, X_TRIS.tolist(), list(range(6)))


HP, HT = plane_head()
MP = np.array([[0.01, -0.02, -0.002], [0.012, -0.02, 0.002], [0.011, -0.01, 0.002]])
MT = np.array([[0, 1, 2]], I64)


@pytest.mark.parametrize("args, error, text", [
    ((HP[:, :2], HT, np.ones(2, bool), MP, MT), ValueError, r"Expected \(n, 3\) array"),
    ((HP, HT + 3, np.ones(2, bool), MP, MT), ValueError, "A triangle names a vertex past the count"),
    ((HP, HT, np.ones(1, bool), MP, MT), ValueError, "Exterior mask must match head triangle count"),
    ((HP, HT, np.ones(4, bool)[::2], MP, MT), TypeError, "The given array is not contiguous or is misaligned."),
    ((HP, HT, np.ones(2, bool), MP, MT, np.array([1], I64)), ValueError, "Selected triangle index out of range"),
    ((HP, HT, np.ones(2, bool), MP, MT, np.array([-1], I64)), ValueError, "Selected triangle index out of range"),
    ((HP, HT, np.ones(2, np.uint8), MP, MT), TypeError, None),
])
def test_mouth_refusals_in_check_order(args, error, text):
    with pytest.raises(error, match=text):
        vh.convert_mouth_crossings(*args)


@pytest.mark.parametrize("args, error, text", [
    ((X_POS, X_TRIS, np.arange(5, dtype=I64)), ValueError, "Logical vertex map must match vertex count"),
    ((X_POS, X_TRIS, np.arange(12, dtype=I64)[::2]), TypeError, "The given array is not contiguous or is misaligned."),
    ((X_POS, X_TRIS + 6, np.arange(6, dtype=I64)), ValueError, "A triangle names a vertex past the count"),
    ((X_POS, X_TRIS, np.arange(6, dtype=np.int32)), TypeError, None),
])
def test_self_refusals(args, error, text):
    with pytest.raises(error, match=text):
        vh.convert_self_crossings(*args)

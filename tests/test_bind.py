"""Binding points to a head's rest mesh (qs_bind) and mesh pieces (mesh_pieces)."""
import ctypes
import ctypes.util

import numpy as np
import pytest
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components

import vanto_hairkit_native as vh
from conftest import ends

F = np.float32
NO_CONTIG = "The given array is not contiguous or is misaligned."
THREE = "Points and triangles need three columns"
PIECES_FAIL = "A triangle names a vertex past the count, or the mesh has over 65536 pieces"

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.expf.restype = ctypes.c_float
_libm.expf.argtypes = [ctypes.c_float]


def expf(x):
    return F(_libm.expf(float(x)))


# --- a float32 transcription of the binding -------------------------------------------------


def dot(a, b):
    return (a[..., 0] * b[..., 0] + a[..., 1] * b[..., 1]) + a[..., 2] * b[..., 2]


def cross(a, b):
    return np.stack(
        [a[..., 1] * b[..., 2] - a[..., 2] * b[..., 1],
         a[..., 2] * b[..., 0] - a[..., 0] * b[..., 2],
         a[..., 0] * b[..., 1] - a[..., 1] * b[..., 0]], axis=-1)


def sq_dist32(A, B, C, q):
    """Squared float32 distances from q to the triangles (A, B, C), the seven cases in order."""
    with np.errstate(all="ignore"):
        one = F(1)
        AB, BC, CA = B - A, C - B, A - C
        QA, QB, QC = q - A, q - B, q - C
        eAB, pAB = dot(AB, AB), dot(AB, QA)
        eBC, pBC = dot(BC, BC), dot(BC, QB)
        eCA, pCA = dot(CA, CA), dot(CA, QC)
        inAB = dot(BC, QA) * eAB > dot(AB, BC) * pAB
        inBC = dot(CA, QB) * eBC > dot(CA, BC) * pBC
        inCA = dot(AB, QC) * eCA > dot(AB, CA) * pCA
        N = cross(AB, BC)
        t = dot(QA, N) * (one / dot(N, N))
        X1 = q - N * t[:, None]
        X2 = A + AB * ((one / eAB) * pAB)[:, None]
        X3 = B + (BC * (one / eBC)[:, None]) * pBC[:, None]
        X4 = C + (CA * (one / eCA)[:, None]) * pCA[:, None]
        conds = [inAB & inBC & inCA,
                 ~inAB & (F(0) < pAB) & (pAB < eAB),
                 ~inBC & (F(0) < pBC) & (pBC < eBC),
                 ~inCA & (F(0) < pCA) & (pCA < eCA),
                 (pAB <= 0) & (pCA >= eCA),
                 (pAB >= eAB) & (pBC <= 0)]
        X = np.select([c[:, None] for c in conds], [X1, X2, X3, X4, A, B], C)
        D = X - q
        return (D[:, 0] * D[:, 0] + D[:, 1] * D[:, 1]) + D[:, 2] * D[:, 2]


def oracle_usable(rest, tris):
    n = len(rest)
    return (tris[:, 0] != tris[:, 1]) & (tris >= 0).all(1) & (tris < n).all(1)


def oracle_sigma(rest, tris):
    use = oracle_usable(rest, tris)
    with np.errstate(all="ignore"):
        p = rest[tris[use]]

        def length(a, b):
            d = a - b
            return np.sqrt((d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1]) + d[:, 2] * d[:, 2])

        lens = np.stack([length(p[:, 2], p[:, 0]), length(p[:, 2], p[:, 1]), length(p[:, 1], p[:, 0])], 1).ravel()
        s = np.cumsum(lens, dtype=F)[-1] if len(lens) else F(0)
        return ((F(1) / (F(3) * F(len(tris)))) * s) * F(0.225)


def oracle_bind(rest, tris, tregions, points, regions):
    rest = rest.astype(F)
    n, T = len(rest), len(tris)
    use = oracle_usable(rest, tris)
    safe = np.where(use[:, None], tris, 0)
    A, B, C = rest[safe[:, 0]], rest[safe[:, 1]], rest[safe[:, 2]]
    sigma = oracle_sigma(rest, tris)
    present = set(int(r) for r in tregions[use])
    weights = np.zeros((len(points), 4), np.uint8)
    slots = np.zeros((len(points), 4), np.uint16)
    for i, (q, r) in enumerate(zip(points.astype(F), regions)):
        r = int(r)
        filt = 0 <= r <= 65535 and r in present
        mask = use & (tregions == r) if filt else use.copy()
        d2 = sq_dist32(A, B, C, q) if T else np.zeros(0, F)
        valid = mask & ~np.isnan(d2)
        if not valid.any():
            continue
        idx = np.flatnonzero(valid)
        g = int(idx[np.argmin(d2[idx])])
        inc = np.zeros(T, bool)
        for c in tris[g]:
            inc |= use & (tris == c).any(1)
        if filt:
            inc &= (tregions & 0xFFFF) == r
        cands = sorted(set(np.flatnonzero(inc).tolist()) | {g})
        dist = [F(3.4028235e38)] * 4
        tri = [0] * 4
        filled = 0
        for t in cands:
            d = np.sqrt(d2[t])
            if not d < dist[3]:
                continue
            k = 0
            while k < filled and not dist[k] > d:
                k += 1
            dist.insert(k, d)
            tri.insert(k, t)
            dist, tri = dist[:4], tri[:4]
            filled = min(filled + 1, 4)
        with np.errstate(all="ignore"):
            s = (sigma * F(-2)) * sigma
            w = [expf(dist[k] * dist[k] / s) if k < filled else F(0) for k in range(4)]
            total_w = ((w[1] + w[0]) + w[2]) + w[3]
            a = [F(0)] * 4
            for k in range(4):
                if k >= filled:
                    tri[k] = 0
                elif abs(total_w) < F(2.0 ** -16):
                    a[k] = F(0.25)
                else:
                    a[k] = w[k] / total_w
                    if a[k] < F(2.0 ** -16):
                        a[k], tri[k] = F(0), 0
            total = (((a[0] + F(0)) + a[1]) + a[2]) + a[3]
            for k in range(4):
                x = (a[k] / total) * F(255)
                weights[i, k] = 0 if np.isnan(x) else int(min(F(255), max(F(0), x)))
                slots[i, k] = tri[k] & 0xFFFF
    return weights, slots, float(sigma)


def random_head(rng, v=60, t=220, bad=True):
    rest = rng.normal(size=(v, 3)).astype(F)
    lo = -2 if bad else 0
    hi = v + 2 if bad else v
    tris = rng.integers(lo, hi, size=(t, 3)).astype(np.int64)
    if bad:
        k = rng.choice(t, 12, replace=False)
        tris[k[:4], 1] = tris[k[:4], 0]  # (a, a, b): not usable
        tris[k[4:8], 2] = tris[k[4:8], 0]  # (a, b, a): a segment
        tris[k[8:], 2] = tris[k[8:], 1]  # (a, b, b): a segment
    tregions = rng.choice(np.array([0, 1, 2, 7, 65535, 65536, 65537], np.uint32), size=t)
    return rest, tris, tregions


def grid_head(nx, ny, seed=0):
    """A bumpy height field of 2 (nx-1)(ny-1) triangles, regions by quadrant."""
    rng = np.random.default_rng(seed)
    x, y = np.meshgrid(np.linspace(0, 1, nx), np.linspace(0, 1, ny), indexing="ij")
    z = 0.05 * rng.normal(size=x.shape)
    rest = np.stack([x, y, z], -1).reshape(-1, 3).astype(F)
    i, j = np.meshgrid(np.arange(nx - 1), np.arange(ny - 1), indexing="ij")
    a = (i * ny + j).ravel()
    tris = np.concatenate([np.stack([a, a + ny, a + 1], 1), np.stack([a + 1, a + ny, a + ny + 1], 1)]).astype(np.int64)
    centre = rest[tris].mean(1)
    tregions = ((centre[:, 0] > 0.5) * 1 + (centre[:, 1] > 0.5) * 2).astype(np.uint32)
    return rest, tris, tregions


def bind(rest, tris, tregions, points, regions):
    return vh.qs_bind(rest, tris, tregions, points, regions)


# --- bind mesh ------------------------------------------------------------------------------

TRI345 = np.array([[0, 0, 0], [3, 0, 0], [0, 4, 0]], F)


@pytest.mark.parametrize("tris, sigma", [
    ([[0, 1, 2]], 0.8999999761581421),
    ([[0, 1, 2], [0, 0, 1]], 0.44999998807907104),  # an unusable triangle counts in the mean
    ([[0, 1, 2], [0, 1, -1]], 0.44999998807907104),
    ([[0, 1, 2], [0, 1, 3]], 0.44999998807907104),  # corner past the points
    ([[0, 0, 1]], 0.0),  # no usable triangle
    (np.zeros((0, 3)), float("nan")),  # no triangles at all
])
def test_sigma_worked_values(tris, sigma):
    tris = np.asarray(tris, np.int64).reshape(-1, 3)
    w, s, sig = bind(TRI345, tris, np.zeros(len(tris), np.uint32), np.zeros((0, 3), F), np.zeros(0, np.int64))
    assert w.shape == (0, 4) and w.dtype == np.uint8 and s.shape == (0, 4) and s.dtype == np.uint16
    if np.isnan(sigma):
        assert np.isnan(sig)
    else:
        assert sig == sigma


def test_sigma_and_usable_flags_match_transcription(probe):
    rng = np.random.default_rng(3)
    rest, tris, tregions = random_head(rng)
    parts = probe.bind_mesh_parts(rest, tris, tregions)
    np.testing.assert_array_equal(parts["usable"], oracle_usable(rest, tris).astype(np.uint8))
    assert parts["sigma"] == float(oracle_sigma(rest, tris))


@pytest.mark.parametrize("tri, usable", [
    ((0, 1, 2), 1), ((0, 1, 0), 1), ((0, 1, 1), 1), ((0, 0, 1), 0), ((1, 1, 1), 0),
    ((0, 1, -1), 0), ((-1, 1, 2), 0), ((0, 1, 3), 0), ((3, 1, 2), 0), ((0, 1, 2**40), 0),
])
def test_usable_corner_rule(probe, tri, usable):
    parts = probe.bind_mesh_parts(TRI345, np.array([tri], np.int64), np.array([5], np.uint32))
    assert parts["usable"].tolist() == [usable]
    assert sorted(parts["regions"]) == ([5] if usable else [])


def test_incident_lists(probe):
    tris = np.array([[0, 1, 2], [1, 2, 0], [0, 0, 1], [2, 1, 2], [0, 1, 5]], np.int64)
    parts = probe.bind_mesh_parts(TRI345, tris, np.zeros(5, np.uint32))
    st, inc = parts["incident_start"], parts["incident"]
    lists = [inc[st[v]:st[v + 1]].tolist() for v in range(3)]
    assert lists == [[0, 1], [0, 1, 3], [0, 1, 3, 3]]  # (2, 1, 2) twice in the list of 2


def tree_checks(tree, tris_of_tree, boxes):
    nb, first, count, order = tree
    assert sorted(order.tolist()) == sorted(tris_of_tree)
    if len(tris_of_tree) == 0:
        assert len(first) == 1 and first[0] == 0 and count[0] == 0
        return
    covered = np.zeros(len(order), int)

    def walk(node, lo, hi):
        # Node box: union of its triangles' boxes.
        tb = boxes[order[lo:hi]]
        np.testing.assert_array_equal(nb[node, :3], tb[:, :3].min(0))
        np.testing.assert_array_equal(nb[node, 3:], tb[:, 3:].max(0))
        if count[node]:
            assert 1 <= count[node] <= 4 and hi - lo == count[node] and first[node] == lo
            covered[lo:hi] += 1
            return
        k = hi - lo
        assert k >= 5
        centres = tb[:, :3] + tb[:, 3:]
        spread = centres.max(0) - centres.min(0)
        axis = 2 if spread[2] > max(spread[0], spread[1]) else (1 if spread[1] > spread[0] else 0)
        mid = lo + k // 2
        assert centres[: k // 2, axis].max() <= centres[k // 2:, axis].min()
        walk(first[node], lo, mid)
        walk(first[node] + 1, mid, hi)

    walk(0, 0, len(order))
    assert (covered == 1).all()


def tri_boxes(rest, tris, use):
    safe = np.where(use[:, None], tris, 0)
    p = rest[safe].astype(np.float64)
    return np.concatenate([p.min(1), p.max(1)], 1)


def test_tree_shapes(probe):
    rest, tris, _ = grid_head(14, 12)
    rng = np.random.default_rng(1)
    tregions = rng.choice(np.array([0, 1, 2, 3, 70000], np.uint32), size=len(tris))
    tris[5] = [0, 0, 1]
    tregions[5] = 99  # only on an unusable triangle: no tree
    use = oracle_usable(rest, tris)
    boxes = tri_boxes(rest, tris, use)
    parts = probe.bind_mesh_parts(rest, tris, tregions)
    tree_checks(parts["default"], np.flatnonzero(use).tolist(), boxes)
    assert sorted(parts["regions"]) == [0, 1, 2, 3, 70000]
    for r, tree in parts["regions"].items():
        tree_checks(tree, np.flatnonzero(use & (tregions == r)).tolist(), boxes)


@pytest.mark.parametrize("m, root_children", [(1, None), (4, None), (5, (2, 3)), (9, (4, 0))])  # 9 = 4 + an inner node of 5
def test_small_trees(probe, m, root_children):
    rest, tris, _ = grid_head(5, 5)
    tregions = np.full(len(tris), 3, np.uint32)
    tregions[:m] = 8
    nb, first, count, order = probe.bind_mesh_parts(rest, tris, tregions)["regions"][8]
    if root_children is None:
        assert count[0] == m and first[0] == 0
    else:
        c = first[0]
        assert count[0] == 0 and (count[c], count[c + 1]) == root_children


def test_empty_tree(probe):
    parts = probe.bind_mesh_parts(TRI345, np.zeros((0, 3), np.int64), np.zeros(0, np.uint32))
    nb, first, count, order = parts["default"]
    assert first.tolist() == [0] and count.tolist() == [0] and len(order) == 0 and parts["regions"] == {}


# --- distances ------------------------------------------------------------------------------


def test_closest_point_all_cases(probe):
    """Every case of the distance test, degenerate segments included, against the transcription."""
    rng = np.random.default_rng(11)
    rest = rng.normal(size=(12, 3)).astype(F)
    tris = np.array([[0, 1, 2], [3, 4, 5], [6, 7, 8], [9, 10, 11], [0, 1, 0], [3, 4, 4], [2, 2, 2]], np.int64)
    rest[2] = rest[2]
    pts = np.concatenate([rng.normal(size=(400, 3)) * 2, rest.astype(np.float64)]).astype(F)
    got = probe.bind_distances(rest, tris, pts)
    use = oracle_usable(rest, tris)
    safe = np.where(use[:, None], tris, 0)
    for i, q in enumerate(pts):
        want = sq_dist32(rest[safe[:, 0]], rest[safe[:, 1]], rest[safe[:, 2]], q)
        want[~use] = np.nan
        np.testing.assert_array_equal(got[i], want)
    # The transcription is the true distance up to rounding; segments act as segments.
    seg = got[:, 4]
    a, b = rest[0].astype(float), rest[1].astype(float)
    t = np.clip(((pts - a) @ (b - a)) / ((b - a) @ (b - a)), 0, 1)
    true = (((a + t[:, None] * (b - a)) - pts) ** 2).sum(1)
    np.testing.assert_allclose(seg, true, rtol=1e-4, atol=1e-6)


# --- point binding ---------------------------------------------------------------------------


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.wheel
def test_random_heads_match_transcription(seed):
    rng = np.random.default_rng(seed)
    rest, tris, tregions = random_head(rng)
    pts = (rng.normal(size=(120, 3)) * 1.2).astype(F)
    pts[:3] = rest[:3]  # on a vertex
    pts[3, 0], pts[4, 1], pts[5, 2] = np.nan, np.inf, -np.inf
    regions = rng.choice(np.array([-1, 0, 1, 2, 3, 7, 65535, 65536, 65537, -(2**40)], np.int64), size=len(pts))
    got = bind(rest, tris, tregions, pts, regions)
    want = oracle_bind(rest, tris, tregions, pts, regions)
    np.testing.assert_array_equal(got[1], want[1])
    np.testing.assert_array_equal(got[0], want[0])
    assert got[2] == want[2]
    assert (got[0].astype(int).sum(1) <= 255).all()


def test_grid_head_matches_transcription():
    rest, tris, tregions = grid_head(16, 16, seed=4)
    rng = np.random.default_rng(5)
    pts = np.concatenate([rng.uniform(-0.2, 1.2, size=(150, 2)), rng.normal(0, 0.08, size=(150, 1))], 1).astype(F)
    regions = rng.choice(np.array([-1, 0, 1, 2, 3, 9, 65536], np.int64), size=len(pts))
    got = bind(rest, tris, tregions, pts, regions)
    want = oracle_bind(rest, tris, tregions, pts, regions)
    np.testing.assert_array_equal(got[1], want[1])
    np.testing.assert_array_equal(got[0], want[0])


def dist64(rest, tris, q):
    """float64 point-triangle distances: the plane when the foot is inside, else the edges."""
    A, B, C = (rest[tris[:, k]].astype(np.float64) for k in range(3))

    def seg(a, b):
        ab = b - a
        t = np.clip(((q - a) * ab).sum(1) / (ab * ab).sum(1), 0, 1)
        return (((a + t[:, None] * ab) - q) ** 2).sum(1)

    n = np.cross(B - A, C - A)
    foot = q - n * (((q - A) * n).sum(1) / (n * n).sum(1))[:, None]
    inside = np.ones(len(A), bool)
    for a, b in ((A, B), (B, C), (C, A)):
        inside &= (np.cross(b - a, foot - a) * n).sum(1) >= 0
    plane = np.where(inside, ((foot - q) ** 2).sum(1), np.inf)
    return np.minimum.reduce([plane, seg(A, B), seg(B, C), seg(C, A)])


def test_nearest_triangle_matches_float64_brute_force():
    rest, tris, tregions = grid_head(30, 30, seed=7)
    rng = np.random.default_rng(8)
    pts = np.concatenate([rng.uniform(-0.3, 1.3, size=(600, 2)), rng.normal(0, 0.2, size=(600, 1))], 1).astype(F)
    regions = rng.choice(np.array([-1, 0, 1, 2, 3], np.int64), size=len(pts))
    _, slots, _ = bind(rest, tris, tregions, pts, regions)
    checked = 0
    for i, (q, r) in enumerate(zip(pts.astype(np.float64), regions)):
        idx = np.arange(len(tris)) if r < 0 else np.flatnonzero(tregions == r)
        d = dist64(rest, tris[idx], q)
        o = np.argsort(d, kind="stable")
        if d[o[1]] - d[o[0]] > 1e-5 * d[o[1]]:
            assert slots[i, 0] == idx[o[0]]
            checked += 1
    assert checked > 300  # the rest are nearest to an edge or corner that triangles share


def test_weight_byte_table():
    one = np.array([[0, 0, 1], [0, 1, 2]], np.int64)  # triangle 0 unusable
    q = np.array([[0.5, 0.5, 0.2]], F)
    w, s, _ = bind(TRI345, one, np.zeros(2, np.uint32), q, np.array([0]))
    assert w.tolist() == [[255, 0, 0, 0]] and s.tolist() == [[1, 0, 0, 0]]
    for copies, row in [(2, [127, 127, 0, 0]), (3, [85, 85, 85, 0]), (4, [63, 63, 63, 63]), (6, [63, 63, 63, 63])]:
        tris = np.tile([[0, 1, 2]], (copies, 1)).astype(np.int64)
        for point in ([0.5, 0.5, 0.2], [900.0, 900.0, 900.0]):  # near, and with every term underflowing
            w, s, _ = bind(TRI345, tris, np.zeros(copies, np.uint32), np.array([point], F), np.array([-1]))
            assert w.tolist() == [row]
            assert s.tolist() == [list(range(min(copies, 4))) + [0] * (4 - min(copies, 4))]


def test_weights_158_96_at_sigma_half():
    # Triangle 0 in z = 0 holds the point; triangle 1 in x = 0 shares two corners and lies 0.5
    # away; the segment (4, 5, 5) brings the mean edge to exactly sigma 0.5.
    rest = np.array([[0, 0, 0], [2, 0, 0], [0, 2, 0], [0, 0, 2], [0, 0, -10], [F(3.1715727), 0, -10]], F)
    tris = np.array([[0, 1, 2], [0, 2, 3], [4, 5, 5]], np.int64)
    w, s, sigma = bind(rest, tris, np.zeros(3, np.uint32), np.array([[0.5, 0.5, 0]], F), np.array([0]))
    assert sigma == 0.5
    assert w.tolist() == [[158, 96, 0, 0]] and s.tolist() == [[0, 1, 0, 0]]


def test_region_rules():
    # Triangle 0 (region 5) lies right under the point, triangle 1 (region 6) far away, triangle 2
    # (region 65536 + 6) next to triangle 1.
    rest = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [5, 5, 0], [6, 5, 0], [5, 6, 0], [6, 6, 0]], F)
    tris = np.array([[0, 1, 2], [3, 4, 5], [4, 6, 5]], np.int64)
    tregions = np.array([5, 6, 65536 + 6], np.uint32)
    q = np.array([[0.2, 0.2, 0.1]] * 6, F)
    regions = np.array([5, 6, -1, 65536 + 6, 77, 65536 + 5])
    w, s, _ = bind(rest, tris, tregions, q, regions)
    assert s[:, 0].tolist() == [0, 1, 0, 0, 0, 0]
    # Region 6's neighbour filter keeps the triangle of region 65536 + 6 (same low 16 bits).
    assert s[1, :2].tolist() == [1, 2] and (w[1, :2] > 0).all()
    # Without a filter the far triangles still count as neighbours only when they touch g.
    assert s[2].tolist() == [0, 0, 0, 0] and w[2].tolist() == [255, 0, 0, 0]


def test_equal_distances_go_to_the_lower_triangle():
    # Two triangles mirrored about x = 0 with the point on the mirror plane.
    rest = np.array([[0, -1, 0], [0, 1, 0], [1, 0, 0], [-1, 0, 0]], F)
    tris = np.array([[0, 2, 1], [1, 3, 0]], np.int64)
    q = np.array([[0, 0, 0.5], [0, 0, 0.5]], F)
    for order, first in ((tris, 0), (tris[::-1].copy(), 0)):
        w, s, _ = bind(rest, order, np.zeros(2, np.uint32), q, np.array([-1, 0]))
        assert s[:, :2].tolist() == [[first, 1], [first, 1]] and w[:, :2].tolist() == [[127, 127], [127, 127]]


@pytest.mark.parametrize("case", ["nan_point", "inf_point", "no_usable", "no_triangles"])
def test_points_without_a_triangle(case):
    tris = np.array([[0, 1, 2]], np.int64)
    q = np.array([[0.5, 0.5, 0.0]], F)
    if case == "nan_point":
        q[0, 1] = np.nan
    elif case == "inf_point":
        q[0, 2] = -np.inf
    elif case == "no_usable":
        tris = np.array([[0, 0, 1], [0, 1, -3]], np.int64)
    else:
        tris = np.zeros((0, 3), np.int64)
    w, s, _ = bind(TRI345, tris, np.zeros(len(tris), np.uint32), q, np.array([0]))
    assert w.tolist() == [[0, 0, 0, 0]] and s.tolist() == [[0, 0, 0, 0]]


def test_same_bytes_at_any_thread_count(probe):
    rest, tris, tregions = grid_head(60, 60, seed=2)
    rng = np.random.default_rng(9)
    pts = np.concatenate([rng.uniform(-0.1, 1.1, size=(20000, 2)), rng.normal(0, 0.1, size=(20000, 1))], 1).astype(F)
    regions = rng.choice(np.array([-1, 0, 1, 2, 3, 65536], np.int64), size=len(pts))
    many = bind(rest, tris, tregions, pts, regions)
    probe.set_threads(1)
    try:
        one = bind(rest, tris, tregions, pts, regions)
    finally:
        probe.set_threads(0)
    np.testing.assert_array_equal(many[0], one[0])
    np.testing.assert_array_equal(many[1], one[1])


def test_native_driver_binds_the_shorter_list(probe):
    rest, tris, tregions = grid_head(6, 6)
    pts = np.random.default_rng(0).uniform(0, 1, size=(5, 3)).astype(F)
    regions = np.array([0, 1, 2], np.int64)
    words, slots = probe.bind_points_native(rest, tris, tregions, pts, regions)
    w, s, _ = bind(rest, tris, tregions, pts[:3], regions)
    assert len(words) == 3
    np.testing.assert_array_equal(slots, s)
    np.testing.assert_array_equal(words.astype("<u4").view(np.uint8).reshape(3, 4), w)
    words, _ = probe.bind_points_native(rest, tris, tregions, pts[:2], regions)
    assert len(words) == 2


def test_largest_head_binds_and_one_more_triangle_is_refused(probe):
    rest, tris, tregions = grid_head(129, 257)
    assert len(tris) == 65536
    last = rest[tris[-1]].mean(0, keepdims=True)
    w, s, _ = bind(rest, tris, tregions, last, np.array([-1]))
    assert s[0, 0] == 65535 and w[0, 0] > 0
    more = np.concatenate([tris, tris[:1]])
    regs = np.concatenate([tregions, tregions[:1]])
    with pytest.raises(ValueError, match="^A head for binding has at most 65536 triangles$"):
        bind(rest, more, regs, last, np.array([-1]))
    with pytest.raises(ValueError, match="^A head for binding has at most 65536 triangles$"):
        probe.bind_build_native(rest, more, regs)
    assert probe.bind_build_native(rest, tris, tregions) == bind(rest, tris, tregions, last, np.array([-1]))[2]


def test_short_native_region_list_is_an_internal_fault(probe):
    with pytest.raises(BaseException) as e:
        probe.bind_build_native(TRI345, np.array([[0, 1, 2], [0, 1, 2]], np.int64), np.zeros(1, np.uint32))
    assert type(e.value).__name__ == "PanicException"


# --- refusals ------------------------------------------------------------------------------


def good_bind_args():
    return dict(rest=TRI345.copy(), triangles=np.array([[0, 1, 2]], np.int64), triangle_regions=np.zeros(1, np.uint32),
                points=np.zeros((2, 3), F), regions=np.zeros(2, np.int64))


def fortran(a):
    return np.asfortranarray(np.concatenate([a, a]))


# In the order the call reports them: each case also carries every later fault.
BIND_FAULTS = [
    ("rest", lambda a: a["rest"].astype(np.float64), TypeError, "type mismatch"),
    ("rest", lambda a: a["rest"][:, :2].copy(), ValueError, THREE),
    ("rest", lambda a: fortran(a["rest"]), ValueError, THREE),
    ("triangles", lambda a: np.array([[0, 1, 2, 0]], np.int64), ValueError, THREE),
    ("triangles", lambda a: fortran(a["triangles"]), ValueError, THREE),
    ("triangle_regions", lambda a: np.zeros(2 * len(a["triangles"]), np.uint32)[::2], TypeError, NO_CONTIG),
    ("triangle_regions", lambda a: np.zeros(len(a["triangles"]) + 1, np.uint32), ValueError,
     "Every triangle needs a region"),
    ("triangle_regions", lambda a: np.zeros(0, np.uint32), ValueError, "Every triangle needs a region"),
    ("triangles", lambda a: np.tile(a["triangles"], (65537, 1)), ValueError,
     "A head for binding has at most 65536 triangles"),
    ("points", lambda a: np.zeros((2, 4), F), ValueError, THREE),
    ("points", lambda a: np.asfortranarray(np.arange(6, dtype=F).reshape(2, 3)), ValueError, THREE),
    ("regions", lambda a: np.zeros(4, np.int64)[::2], TypeError, NO_CONTIG),
    ("regions", lambda a: np.zeros(1, np.int64), ValueError, "Every triangle and point needs a region"),
    ("regions", lambda a: np.zeros(0, np.int64), ValueError, "Every triangle and point needs a region"),
]


@pytest.mark.parametrize("k", range(len(BIND_FAULTS)))
def test_qs_bind_refusals_in_order(k):
    args = good_bind_args()
    # The later faults first, then this one: the earliest fault of each argument is in force.
    for name, make, _, _ in reversed(BIND_FAULTS[k:]):
        args[name] = make(args)
        if name == "triangles" and len(args[name]) > 65536:  # regions to match the big mesh
            args["triangle_regions"] = np.zeros(len(args[name]), np.uint32)
    _, _, exc, text = BIND_FAULTS[k]
    with pytest.raises(exc) as e:
        vh.qs_bind(**args)
    if exc is ValueError:
        assert str(e.value) == text
    else:
        assert text in str(e.value)
    if k == 0:
        assert "while processing 'rest'" in e.value.__notes__[0]


def test_qs_bind_accepts_fortran_single_rows_and_keywords():
    args = good_bind_args()
    args["points"] = np.asfortranarray(np.array([[0.5, 0.5, 0.0]], F))  # also C-contiguous
    args["regions"] = np.array([0])
    w, s, _ = vh.qs_bind(**args)
    assert w.tolist() == [[255, 0, 0, 0]]
    with pytest.raises(TypeError, match="unexpected keyword argument 'extra'"):
        vh.qs_bind(**args, extra=1)
    with pytest.raises(TypeError):
        vh.qs_bind(args["rest"], args["triangles"])


# --- mesh pieces ----------------------------------------------------------------------------


def pieces_oracle(n, tris):
    if len(tris):
        e = np.concatenate([tris[:, [0, 1]], tris[:, [0, 2]]])
        g = coo_matrix((np.ones(len(e)), (e[:, 0], e[:, 1])), shape=(n, n))
    else:
        g = coo_matrix((n, n))
    _, lab = connected_components(g, directed=False)
    first = np.full(lab.max() + 1, n)
    np.minimum.at(first, lab, np.arange(n))
    rank = np.empty_like(first)
    rank[np.argsort(first)] = np.arange(len(first))
    return rank[lab]


@pytest.mark.parametrize("seed, n, t", [(0, 50, 10), (1, 500, 300), (2, 2000, 900), (3, 3000, 3000)])
@pytest.mark.wheel
def test_pieces_match_connected_components(seed, n, t):
    rng = np.random.default_rng(seed)
    tris = rng.integers(0, n, size=(t, 3)).astype(np.int64)
    got = vh.mesh_pieces(n, tris)
    assert got.dtype == np.uint16 and got.shape == (n,)
    np.testing.assert_array_equal(got, pieces_oracle(n, tris))


@pytest.mark.parametrize("n, tris, want", [
    (0, [], []),
    (3, [], [0, 1, 2]),
    (6, [(3, 4, 5), (0, 1, 2)], [0, 0, 0, 1, 1, 1]),
    (6, [(5, 4, 3), (2, 0, 1)], [0, 0, 0, 1, 1, 1]),
    (5, [(4, 2, 1)], [0, 1, 1, 2, 1]),
    (8, [(2, 2, 7)], [0, 1, 2, 3, 4, 5, 6, 2]),
    (4, [(3, 3, 3)], [0, 1, 2, 3]),
])
def test_pieces_table(n, tris, want):
    assert vh.mesh_pieces(n, np.array(tris, np.int64).reshape(-1, 3)).tolist() == want


def test_piece_limit():
    assert vh.mesh_pieces(65536, np.zeros((0, 3), np.int64)).tolist() == list(range(65536))
    with pytest.raises(ValueError, match=f"^{PIECES_FAIL}$"):
        vh.mesh_pieces(65537, np.zeros((0, 3), np.int64))
    # Each triangle of three fresh vertices removes two pieces: the count bound is exact.
    t = 100
    tris = np.arange(3 * t, dtype=np.int64).reshape(t, 3)
    got = vh.mesh_pieces(65536 + 2 * t, tris)
    assert got.max() == 65535 and got[:3].tolist() == [0, 0, 0]
    with pytest.raises(ValueError, match=f"^{PIECES_FAIL}$"):
        vh.mesh_pieces(65536 + 2 * t + 1, tris)


def test_huge_vertex_count_fails_at_once():
    import resource

    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

    def refuse():
        for n in (2**40, 2**64 - 1):
            with pytest.raises(ValueError, match=f"^{PIECES_FAIL}$"):
                vh.mesh_pieces(n, np.zeros((0, 3), np.int64))

    ends(refuse)
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before < 10_000  # KiB


@pytest.mark.parametrize("n, tris, exc, text", [
    (-1, np.zeros((0, 3), np.int64), OverflowError, None),
    (2**64, np.zeros((0, 3), np.int64), OverflowError, None),
    (2.0, np.zeros((0, 3), np.int64), TypeError, None),
    (3, np.zeros((0, 3), np.float64), TypeError, "type mismatch"),
    (3, np.zeros((1, 4), np.int64), ValueError, "Triangles need three columns"),
    (3, np.array([[0, -1, 2]]), ValueError, "A triangle names a negative or too large vertex"),
    (3, np.array([[0, 2**32, 2]]), ValueError, "A triangle names a negative or too large vertex"),
    (3, np.array([[0, 1, 3]]), ValueError, PIECES_FAIL),
    # Every corner is checked before any piece is joined: a later negative corner wins.
    (3, np.array([[0, 1, 3], [0, -1, 2]]), ValueError, "A triangle names a negative or too large vertex"),
    (3, np.asfortranarray([[0, 1, 3], [0, -1, 2]]), ValueError, "A triangle names a negative or too large vertex"),
    (0, np.array([[0, 0, 0]]), ValueError, PIECES_FAIL),
])
def test_mesh_pieces_refusals(n, tris, exc, text):
    with pytest.raises(exc) as e:
        vh.mesh_pieces(n, tris)
    if text is not None:
        assert text in str(e.value)
    if exc is not ValueError:
        name = "vertex_count" if tris.dtype == np.int64 else "triangles"
        assert f"while processing '{name}'" in e.value.__notes__[0]


def test_mesh_pieces_reads_any_strides():
    tris = np.array([[4, 2, 1], [0, 3, 3]], np.int64)
    assert vh.mesh_pieces(5, np.asfortranarray(tris)).tolist() == [0, 1, 1, 0, 1]
    wide = np.zeros((2, 6), np.int64)
    wide[:, ::2] = tris
    assert vh.mesh_pieces(5, wide[:, ::2]).tolist() == [0, 1, 1, 0, 1]
    assert vh.mesh_pieces(vertex_count=5, triangles=tris[::-1]).tolist() == [0, 1, 1, 0, 1]

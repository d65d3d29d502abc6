"""Head meshes: nearest and UV triangle searches, StrandHead, root binding and even spots."""
import bisect
import math
import os

import numpy as np
import pytest

import vanto_hairkit_native as vh
from conftest import probe_or_stand_in

probe = probe_or_stand_in()

M64 = (1 << 64) - 1
STEP = 0x9E3779B97F4A7C15


# --- fixtures ------------------------------------------------------------------------------


def heightfield(nx, ny, size=0.2, seed=0):
    """A wavy sheet of (nx - 1) (ny - 1) 2 triangles with a non-overlapping UV layout."""
    rng = np.random.default_rng(seed)
    xs = np.linspace(-size / 2, size / 2, nx)
    ys = np.linspace(-size / 2, size / 2, ny)
    X, Y = np.meshgrid(xs, ys)
    Z = 0.02 * np.sin(X * 20) * np.cos(Y * 15) + rng.normal(0, 1e-4, X.shape)
    points = np.stack([X, Y, Z], -1).reshape(-1, 3)
    i, j = np.meshgrid(np.arange(nx - 1), np.arange(ny - 1))
    a = (j * nx + i).ravel()
    b, c, d = a + 1, a + nx + 1, a + nx
    triangles = np.concatenate([np.stack([a, b, c], 1), np.stack([a, c, d], 1)]).astype(np.int64)
    vertex_uv = (points[:, :2] + size / 2) / size
    return points, triangles, np.ascontiguousarray(vertex_uv[triangles])


def corners_and_centres(points, triangles):
    tri = points[triangles]
    return np.ascontiguousarray(tri.reshape(-1, 9)), ((tri[:, 0] + tri[:, 1]) + tri[:, 2]) / 3


def brute_distances(queries, corners):
    """Distance of every query to every triangle: the plane when the projection falls
    inside, else the nearest of the three edges."""
    A, B, C = (corners[None, :, 3 * k : 3 * k + 3] for k in range(3))
    P = queries[:, None, :]
    n = np.cross(B - A, C - A)
    nn = np.einsum("...i,...i", n, n)
    t = np.einsum("...i,...i", P - A, n) / nn
    proj = P - t[..., None] * n

    def inside_edge(X, Y):
        return np.einsum("...i,...i", np.cross(Y - X, proj - X), n) >= 0

    inside = inside_edge(A, B) & inside_edge(B, C) & inside_edge(C, A)
    plane = np.abs(t) * np.sqrt(nn)

    def seg(X, Y):
        d = Y - X
        s = np.clip(np.einsum("...i,...i", P - X, d) / np.einsum("...i,...i", d, d), 0, 1)
        return np.linalg.norm(P - (X + s[..., None] * d), axis=-1)

    edges = np.minimum(np.minimum(seg(A, B), seg(B, C)), seg(C, A))
    return np.where(inside, plane, edges)


def rebuild(corners, triangle, weights):
    tri = corners[triangle].reshape(-1, 3, 3)
    return np.einsum("nk,nka->na", weights, tri)


@pytest.fixture(scope="module")
def sheet():
    return heightfield(16, 14)


@pytest.fixture
def threads():
    yield probe.set_threads
    probe.set_threads(0)


def errors_of(f, *args):
    with pytest.raises((ValueError, TypeError)) as e:
        f(*args)
    return type(e.value), str(e.value)


# --- nearest triangles ---------------------------------------------------------------------


def test_exhaustive_nearest_equals_brute_force(sheet):
    points, triangles, uv = sheet
    corners, centres = corners_and_centres(points, triangles)
    rng = np.random.default_rng(1)
    q = rng.uniform(-0.12, 0.12, (300, 3)) * [1, 1, 0.3]
    brute = brute_distances(q, corners)
    t = len(triangles)
    tri, w, d = vh.strand_nearest_triangles(q, corners, centres, t)
    assert tri.dtype == np.int64 and w.shape == (300, 3)
    np.testing.assert_allclose(d, brute.min(1), rtol=0, atol=1e-12)
    # The weights give the closest point itself, and it lies on the named triangle.
    np.testing.assert_allclose(np.linalg.norm(rebuild(corners, tri, w) - q, axis=1), d, atol=1e-12)
    np.testing.assert_allclose(brute[np.arange(300), tri], d, atol=1e-12)
    assert np.all(w >= 0) and np.allclose(w.sum(1), 1)

    head = vh.StrandHead([(points, triangles, uv)])
    htri, hw, hd = head.nearest(q, candidates=t + 50)
    assert htri.dtype == np.uint32
    np.testing.assert_array_equal(htri, tri)
    np.testing.assert_array_equal(hw, w)
    np.testing.assert_array_equal(hd, d)


TRI = np.array([[0.0, 0, 0, 1, 0, 0, 0, 1, 0]])


@pytest.mark.parametrize(
    "point, weights, distance",
    [
        ([0, 0, 0.5], [1, 0, 0], 0.5),  # at corner A (above it)
        ([1, 0, 0], [0, 1, 0], 0.0),  # exactly at corner B
        ([-1, 2, 0], [0, 0, 1], math.sqrt(2)),  # beyond corner C
        ([0.5, -1, 0], [0.5, 0.5, 0], 1.0),  # beyond edge AB: no weight at C
        ([-1, 0.25, 0], [0.75, 0, 0.25], 1.0),  # beyond edge AC
        ([0.25, 0.25, -2], [0.5, 0.25, 0.25], 2.0),  # inside, below
    ],
)
def test_closest_point_regions(point, weights, distance):
    tri, w, d = probe.head_nearest_candidates(np.array(point, float), TRI, np.array([0]))
    assert tri == 0
    np.testing.assert_allclose(w, weights, atol=1e-15)
    assert d == pytest.approx(distance, abs=1e-15)


@pytest.mark.parametrize(
    "corners",
    [
        [0, 0, 0, 0, 0, 0, 0, 0, 0],  # a point
        [0, 0, 0, 1, 0, 0, 2, 0, 0],  # collinear
        [0, 0, 0, 1, 1, 1, 1, 1, 1],  # two equal corners
    ],
)
def test_degenerate_triangles_give_finite_weights(corners):
    c = np.array([corners], float)
    rng = np.random.default_rng(2)
    for p in rng.normal(size=(20, 3)):
        _, w, d = probe.head_nearest_candidates(p, c, np.array([0]))
        assert np.all(np.isfinite(w)) and np.isfinite(d)


def test_candidates_in_list_order_and_margin():
    twin = np.vstack([TRI, TRI])
    p = np.array([0.2, 0.2, 0.1])
    assert probe.head_nearest_candidates(p, twin, np.array([1, 0]))[0] == 1
    assert probe.head_nearest_candidates(p, twin, np.array([0, 1]))[0] == 0
    # Closer by less than 1e-15 does not win; by more it does.
    shifted = twin.copy()
    shifted[1, 2::3] = 4e-16
    assert probe.head_nearest_candidates(p, shifted, np.array([0, 1]))[0] == 0
    shifted[1, 2::3] = 0.05
    assert probe.head_nearest_candidates(p, shifted, np.array([0, 1]))[0] == 1
    # No candidate, or only NaN distances: the empty hit.
    assert probe.head_nearest_candidates(p, twin, np.array([], np.int64)) == (0, (0, 0, 0), math.inf)
    assert probe.head_nearest_candidates(np.full(3, np.nan), twin, np.array([0, 1])) == (0, (0, 0, 0), math.inf)
    with pytest.raises(vh.PanicException):
        probe.head_nearest_candidates(p, twin, np.array([2]))


def test_few_candidates_can_miss_a_closer_triangle():
    # A large triangle whose centre is far away passes right under the query point.
    big = [-10, -1, 0, 10, -1, 0, 0, 30, 0]
    small = [0.5, 0.5, 1, 0.6, 0.5, 1, 0.5, 0.6, 1]
    corners = np.array([big, small], float)
    centres = corners.reshape(2, 3, 3).mean(1)
    q = np.array([[0.5, 0.5, 0.1]])
    assert vh.strand_nearest_triangles(q, corners, centres, 1)[0][0] == 1
    assert vh.strand_nearest_triangles(q, corners, centres, 2)[0][0] == 0



@pytest.mark.parametrize("layout", ["clumps", "spread", "at_centres", "non_finite_query", "non_finite_centre"])
def test_large_nearest_batches_match_scipy_lists(layout):
    """Batches large enough to run in the tree's leaf order, where close queries share one set of
    candidates: every hit is the best of SciPy's 16 nearest centres, and the same as a search in
    small batches (one search per query)."""
    from scipy.spatial import cKDTree

    rng = np.random.default_rng(5)
    n, k = 20000, 16
    centres = rng.uniform(-1, 1, (n, 3)) * [1, 1, 0.05]
    # Small triangles set off from their listed centres: the best of the 16 is often not the
    # triangle of the nearest centre, so a candidate missing from a list shows.
    corners = centres[:, None, :] + rng.normal(0, 0.01, (n, 3, 3)) + rng.normal(0, 0.03, (n, 1, 3))
    corners = np.ascontiguousarray(corners.reshape(n, 9))
    clumps = rng.uniform(-0.9, 0.9, (60, 3)) * [1, 1, 0.05]
    queries = np.vstack([c + rng.normal(0, 0.004, (90, 3)) for c in clumps] + [rng.uniform(-1.2, 1.2, (600, 3))])
    if layout == "spread":
        queries = rng.uniform(-1.1, 1.1, (6000, 3)) * [1, 1, 0.2]
    elif layout == "at_centres":
        queries = np.vstack([centres[:3000], centres[:3000:7], queries[:2000]])
    elif layout == "non_finite_query":
        queries[::997] = np.nan
        queries[5::1001, 1] = np.inf
    elif layout == "non_finite_centre":
        centres = centres.copy()
        centres[123] = np.nan
    queries = np.ascontiguousarray(queries)
    t, w, d = probe.head_nearest_search(queries, corners, centres, k)
    small = [probe.head_nearest_search(np.ascontiguousarray(queries[i:i + 1000]), corners, centres, k)
             for i in range(0, len(queries), 1000)]
    for whole, parts in zip((t, w, d), zip(*small)):
        assert np.array_equal(whole, np.concatenate(parts), equal_nan=True)
    if layout in ("non_finite_query", "non_finite_centre"):
        return
    _, lists = cKDTree(centres).query(queries, k)
    for i in range(0, len(queries), 7):
        ti, wi, di = probe.head_nearest_candidates(queries[i], corners, lists[i].astype(np.int64))
        assert (t[i], tuple(w[i]), d[i]) == (ti, wi, di)

def test_native_searches_without_candidates_give_empty_hits(sheet):
    points, triangles, _ = sheet
    corners, centres = corners_and_centres(points, triangles)
    q = np.zeros((3, 3))
    for args in [(corners, centres, 0), (corners[:0], centres[:0], 5)]:
        t, w, d = probe.head_nearest_search(q, *args)
        assert np.all(t == 0) and np.all(w == 0) and np.all(d == np.inf)
        t, w = probe.head_uv_search(np.zeros((3, 2)), np.zeros((len(args[0]), 6)), np.zeros((len(args[0]), 2)), args[2], False)
        assert np.all(t == 0) and np.all(w == 0)


# --- UV triangles --------------------------------------------------------------------------


def brute_barycentric(q, uvc):
    A, B, C = uvc[None, :, 0:2], uvc[None, :, 2:4], uvc[None, :, 4:6]
    e1, e2, p = B - A, C - A, q[:, None, :] - A
    det = e1[..., 0] * e2[..., 1] - e2[..., 0] * e1[..., 1]
    beta = (e2[..., 1] * p[..., 0] - p[..., 1] * e2[..., 0]) / det
    gamma = (e1[..., 0] * p[..., 1] - p[..., 0] * e1[..., 1]) / det
    return np.stack([1 - beta - gamma, beta, gamma], -1)


@pytest.mark.wheel
def test_uv_containment_equals_brute_force(sheet):
    _, triangles, uv = sheet
    uvc = np.ascontiguousarray(uv.reshape(-1, 6))
    centres = uv.mean(1)
    rng = np.random.default_rng(3)
    q = rng.uniform(0.01, 0.99, (2000, 2))
    bary = brute_barycentric(q, uvc)
    inside = np.all(bary > 1e-9, axis=2)
    keep = inside.sum(1) == 1  # away from edges: exactly one triangle holds the point
    q, bary, inside = q[keep], bary[keep], inside[keep]
    expect = inside.argmax(1)
    tri, w = vh.strand_uv_triangles(q, uvc, centres, len(uvc))
    assert tri.dtype == np.int64
    np.testing.assert_array_equal(tri, expect)
    np.testing.assert_allclose(w, bary[np.arange(len(q)), expect], atol=1e-12)
    # The candidate list is what makes it cheap: the nearest 8 centres are plenty here.
    np.testing.assert_array_equal(vh.strand_uv_triangles(q, uvc, centres, 8)[0], expect)


def uv_reference(q, uvc, centres, k):
    """The candidate rule written out: the k nearest centres (ties to the lower number), the
    first that holds the point, else the least outside by more than 1e-15."""
    tris, weights = [], []
    for p in q:
        d2 = (p[0] - centres[:, 0]) ** 2 + (p[1] - centres[:, 1]) ** 2
        best, hit = math.inf, (0, (0.0, 0.0, 0.0))
        for c in np.argsort(d2, kind="stable")[:k]:
            au, av, bu, bv, cu, cv = (float(x) for x in uvc[c])
            e1u, e1v, e2u, e2v, pu, pv = bu - au, bv - av, cu - au, cv - av, p[0] - au, p[1] - av
            det = e1u * e2v - e2u * e1v
            if abs(det) < 1e-20:
                det = 1e-20
            beta = (e2v * pu - pv * e2u) / det
            gamma = (e1u * pv - pu * e1v) / det
            alpha = (1.0 - beta) - gamma
            outside = max(0.0, -min(alpha, beta, gamma))
            if best - 1e-15 > outside:
                best, hit = outside, (c, (alpha, beta, gamma))
        tris.append(hit[0])
        weights.append(hit[1])
    return np.array(tris), np.array(weights)


@pytest.mark.parametrize("k", [1, 4, 5, 32])
def test_uv_search_follows_the_candidate_rule_on_overlapping_triangles(k):
    # Random triangles that overlap and leave gaps: points held by several triangles, by one,
    # or by none.
    rng = np.random.default_rng(12)
    base = rng.random((300, 1, 2))
    uvc = np.ascontiguousarray((base + rng.normal(0, 0.06, (300, 3, 2))).reshape(-1, 6))
    centres = uvc.reshape(-1, 3, 2).mean(1)
    q = rng.uniform(-0.1, 1.1, (400, 2))
    t, w = vh.strand_uv_triangles(q, uvc, centres, k)
    rt, rw = uv_reference(q, uvc, centres, k)
    np.testing.assert_array_equal(t, rt)
    np.testing.assert_array_equal(w, rw)
    # A non-finite centre anywhere: the same rule still holds for the finite ones' points.
    bad = centres.copy()
    bad[7] = np.nan
    assert vh.strand_uv_triangles(q, uvc, bad, k)[0].shape == (400,)


def test_uv_outside_every_candidate_and_clamped_form(sheet):
    _, _, uv = sheet
    uvc = np.ascontiguousarray(uv.reshape(-1, 6))
    centres = uv.mean(1)
    q = np.array([[1.3, 0.5], [-0.2, -0.1], [0.5, 1.01]])
    tri, w = vh.strand_uv_triangles(q, uvc, centres, 6)
    np.testing.assert_allclose(w.sum(1), 1, atol=1e-12)
    assert np.all(w.min(1) < 0)
    ctri, cw = probe.head_uv_search(q, uvc, centres, 6, True)
    np.testing.assert_array_equal(ctri, tri)
    assert np.all(cw >= 0)
    np.testing.assert_allclose(cw, np.clip(w, 0, None) / np.clip(w, 0, None).sum(1, keepdims=True), rtol=1e-15)
    np.testing.assert_allclose(cw.sum(1), 1, atol=1e-15)


def test_uv_point_on_shared_edge_goes_to_the_candidate_listed_first():
    # Two triangles share the edge (0, 0)-(1, 1); the point on it is nearer the first centre
    # in one query and nearer the second in the other.
    uvc = np.array([[0, 0, 1, 0, 1, 1], [0, 0, 1, 1, 0, 1]], float)
    centres = uvc.reshape(2, 3, 2).mean(1)
    q = np.array([[0.5, 0.5], [0.5, 0.5]])
    tri, w = vh.strand_uv_triangles(q, uvc, centres, 2)
    assert tri[0] == 0  # equal centre distances: the lower number is listed first
    far = np.array([[0, 0, 1, 0, 1, 1], [0, 0, 1, 1, -5, 1]], float)
    fc = far.reshape(2, 3, 2).mean(1)
    assert vh.strand_uv_triangles(np.array([[0.7, 0.7]]), far, fc, 2)[0][0] == 0
    # Numbered the other way round, the triangle with the nearer centre still wins.
    assert vh.strand_uv_triangles(np.array([[0.3, 0.3]]), far[::-1].copy(), fc[::-1].copy(), 2)[0][0] == 1


def test_uv_nan_coordinates_never_fault():
    uvc = np.array([[0, 0, 1, 0, 0, 1], [0, 0, 0, 0, 0, 0]], float)
    centres = uvc.reshape(2, 3, 2).mean(1)
    t, w = vh.strand_uv_triangles(np.array([[np.nan, 0.2], [0.2, 0.2]]), uvc, centres, 2)
    assert t[1] == 0
    assert np.isnan(w[0]).any()


E = "There must be between one candidate and one per triangle"
UVE = "UV points, triangle corners and centres must be (n, 2), (t, 6) and (t, 2)"


def test_nearest_triangle_messages_in_check_order():
    p = np.zeros((2, 3))
    c9 = np.zeros((4, 9))
    ce = np.zeros((4, 3))
    f = vh.strand_nearest_triangles
    cases = [
        ((p.astype(np.float32), c9, ce, 1), TypeError, "type mismatch:\n from=float32, to=float64"),
        ((p, c9, ce, -1), OverflowError, None),
        ((np.zeros((2, 4)), c9, ce, 1), ValueError, "Expected (n, 3) array"),
        ((p, c9, np.zeros((4, 2)), 1), ValueError, "Expected (n, 3) array"),
        ((p, np.zeros((4, 8)), ce, 1), ValueError, "Every triangle needs its three corners and a centre"),
        ((p, np.zeros((3, 9)), ce, 1), ValueError, "Every triangle needs its three corners and a centre"),
        ((p, np.asfortranarray(np.ones((4, 9))), ce, 1), TypeError, "The given array is not contiguous or is misaligned."),
        ((p[:, ::-1], c9, ce, 1), TypeError, "The given array is not contiguous or is misaligned."),
        ((p, c9, ce, 0), ValueError, E),
        ((p, c9, ce, 5), ValueError, E),
        ((p, c9[:0], ce[:0], 0), ValueError, E),
        ((p, c9[:0], ce[:0], 1), ValueError, E),
    ]
    for args, kind, text in cases:
        with pytest.raises(kind) as e:
            f(*args)
        if text is not None:
            assert str(e.value) == text
    t, w, d = f(p[:0], c9, ce, 4)
    assert t.shape == (0,) and w.shape == (0, 3) and d.shape == (0,)


def test_uv_triangle_messages_in_check_order():
    p = np.zeros((2, 2))
    c6 = np.zeros((4, 6))
    ce = np.zeros((4, 2))
    f = vh.strand_uv_triangles
    nc = "The given array is not contiguous or is misaligned."
    cases = [
        ((np.zeros((2, 3)), c6, ce, 1), ValueError, UVE),
        ((p, c6, np.zeros((4, 3)), 1), ValueError, UVE),
        ((p, np.zeros((3, 6)), ce, 1), ValueError, UVE),
        ((p, np.zeros((4, 5)), ce, 1), ValueError, UVE),
        # contiguity in the order points, centres, corners
        ((np.zeros((2, 4))[:, :2], np.asfortranarray(np.ones((4, 6))), ce, 1), TypeError, nc),
        ((p, np.asfortranarray(np.ones((4, 6))), np.asfortranarray(np.ones((4, 2))), 1), TypeError, nc),
        ((p, np.asfortranarray(np.ones((4, 6))), ce, 1), TypeError, nc),
        ((p, c6, ce, 0), ValueError, E),
        ((p, c6, ce, 5), ValueError, E),
    ]
    for args, kind, text in cases:
        with pytest.raises(kind) as e:
            f(*args)
        assert str(e.value) == text
    t, w = f(p[:0], c6, ce, 4)
    assert t.shape == (0,) and w.shape == (0, 3)


# --- StrandHead ----------------------------------------------------------------------------


def test_head_construction_messages(sheet):
    points, triangles, uv = sheet
    good = (points, triangles, uv)
    nc = "The given array is not contiguous or is misaligned."
    inconsistent = "A head LOD has inconsistent vertices, triangles or UVs"
    big = np.zeros((65536, 3))
    cases = [
        ([], ValueError, "A head needs at least LOD0"),
        ([good[:2]], ValueError, "Each head LOD needs (points, triangles, uv)"),
        ([good, good + (None,)], ValueError, "Each head LOD needs (points, triangles, uv)"),
        ([good, 5], TypeError, "'int' object is not an instance of 'Sequence'"),
        (5, TypeError, "'int' object is not an instance of 'Sequence'"),
        ([(points.astype(np.float32), triangles, uv)], TypeError, "type mismatch:\n from=float32, to=float64"),
        ([(points, triangles, uv.reshape(-1, 6))], TypeError, "dimensionality mismatch:\n from=2, to=3"),
        ([(points[:, :2].copy(), triangles, uv)], ValueError, "Expected (n, 3) array"),
        ([(np.asfortranarray(points), triangles, uv)], TypeError, nc),
        ([(big, triangles[:0], uv[:0])], ValueError,
         "A head LOD has more than 65,535 vertices: strands bind to 16-bit vertex numbers"),
        ([(points, triangles.astype(np.int32), uv)], TypeError, "type mismatch:\n from=int32, to=int64"),
        ([(points, triangles[:, :2].copy(), uv)], ValueError, "Triangles need three columns"),
        ([(points, triangles - 1, uv)], ValueError, "A triangle names a negative or too large vertex"),
        ([(points, np.where(triangles == 0, len(points), triangles), uv)], ValueError,
         "A triangle names a vertex past the count"),
        ([(points, triangles, np.zeros((len(triangles), 3, 3)))], ValueError, inconsistent),
        ([(points, triangles, uv[1:])], ValueError, inconsistent),
        ([(points, triangles, np.asfortranarray(uv))], ValueError, inconsistent),
        ([good, (points, triangles, uv[:, ::-1])], ValueError, inconsistent),
    ]
    for lods, kind, text in cases:
        with pytest.raises(kind) as e:
            vh.StrandHead(lods)
        assert str(e.value) == text, lods if not isinstance(lods, list) else len(lods)
        assert not getattr(e.value, "__notes__", None)
    with pytest.raises(TypeError):
        vh.StrandHead("abc")
    # 65,535 vertices are fine, even unused; a level without triangles too.
    vh.StrandHead([(np.zeros((65535, 3)), triangles[:1], uv[:1])])
    vh.StrandHead([good, (points, triangles[:0], uv[:0])])
    vh.StrandHead((list(good), tuple(good)))


def test_head_copies_are_bounded_before_copying():
    # One level named many times: every copy would be made, so the total is refused first.
    level = (np.zeros((65535, 3)), np.zeros((0, 3), np.int64), np.zeros((0, 3, 2)))
    physical = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    with pytest.raises(MemoryError, match="^The head's levels of detail do not fit in memory$"):
        vh.StrandHead([level] * (physical // (65535 * 24) + 2))


def test_head_lods_is_the_object_passed_and_bound_roots_has_no_constructor(sheet):
    lods = [sheet]
    head = vh.StrandHead(lods)
    assert head.lods is lods
    assert vh.StrandHead.__text_signature__ == "(lods)"
    with pytest.raises(TypeError):
        vh.BoundRoots()
    assert vh.BoundRoots.__doc__ is None


def test_head_nearest_candidate_edge_cases(sheet):
    points, triangles, uv = sheet
    head = vh.StrandHead([sheet])
    q = np.random.default_rng(4).normal(0, 0.05, (50, 3))
    t, w, d = head.nearest(q[:0], candidates=0)
    assert t.shape == (0,) and w.shape == (0, 3) and d.shape == (0,) and t.dtype == np.uint32
    with pytest.raises(ValueError, match="^There must be at least one candidate$"):
        head.nearest(q, 0)
    # No LOD0 triangles: every point gets the empty hit, whatever the count.
    bare = vh.StrandHead([(points, triangles[:0], uv[:0])])
    for k in (0, 16):
        t, w, d = bare.nearest(q, k)
        assert np.all(t == 0) and np.all(w == 0) and np.all(d == np.inf)
    # The default is 16 candidates.
    corners, centres = corners_and_centres(points, triangles)
    ref = vh.strand_nearest_triangles(q, corners, centres, 16)
    for a, b in zip(head.nearest(q), ref):
        np.testing.assert_array_equal(a, b)


# --- binding -------------------------------------------------------------------------------


def f16_pair_reference(u, v):
    with np.errstate(over="ignore"):
        hu, hv = np.float16(u), np.float16(v)
    s = float(hu) + float(hv)
    if s > 1:
        hu, hv = np.float16(float(hu) / s), np.float16(float(hv) / s)
    return int(hu.view(np.uint16)) | (int(hv.view(np.uint16)) << 16)


def test_half_pairs_bit_exact_against_numpy():
    rng = np.random.default_rng(5)
    u = np.concatenate([rng.random(500), [0.1487640122324979, 1.0, 0.0, 1e-6, 6e-8, 2.0**-25, 1e5, -0.25, 0.33325]])
    v = np.concatenate([rng.random(500) * (1 - u[:500]), [0.8513391330759891, 0.0, 1.0, 0.5, 6e-8, 2.0**-25, 1e5, 0.5, 0.66675]])
    got = probe.f16_pairs(u, v)
    assert got.dtype == np.uint32
    want = [f16_pair_reference(a, b) for a, b in zip(u, v)]
    np.testing.assert_array_equal(got, np.array(want, np.uint32))
    # The renormalised case: the plain halves add up to more than 1 and the second one changes.
    plain = int(np.float16(u[500]).view(np.uint16)) | int(np.float16(v[500]).view(np.uint16)) << 16
    assert float(np.float16(u[500])) + float(np.float16(v[500])) > 1
    assert got[500] != plain and got[500] & 0xFFFF == plain & 0xFFFF


def interior_roots(points, triangles, n, seed, lift=0.002):
    """Roots just off the sheet above interior barycentric points of random triangles."""
    rng = np.random.default_rng(seed)
    tri = rng.integers(0, len(triangles), n)
    w = rng.dirichlet([4, 4, 4], n)
    w = 0.1 + 0.7 * w
    w /= w.sum(1, keepdims=True)
    base = np.einsum("nk,nka->na", w, points[triangles[tri]])
    return base + [0, 0, lift]


def test_bind_levels_twins_uvs_and_used_vertices(sheet):
    points, triangles, uv = sheet
    perm = np.random.default_rng(6).permutation(len(triangles))
    head = vh.StrandHead([sheet, (points, triangles[perm], np.ascontiguousarray(uv[perm]))])
    roots = interior_roots(points, triangles, 400, 7)
    bound = head.bind(roots, 2)
    pairs, triples, used, uvs, w0 = probe.bound_roots_fields(bound)
    assert len(pairs) == len(triples) == len(used) == 2

    # LOD0: the nearest hit, its weights rounded to a half pair.
    t, w, _ = head.nearest(roots, 24)
    np.testing.assert_array_equal(pairs[0], probe.f16_pairs(w[:, 0].copy(), w[:, 1].copy()))
    np.testing.assert_array_equal(triples[0], triangles[t])
    hu = (pairs[0] & 0xFFFF).astype(np.uint16).view(np.float16).astype(np.float64)
    hv = (pairs[0] >> 16).astype(np.uint16).view(np.float16).astype(np.float64)
    np.testing.assert_array_equal(w0, np.stack([hu, hv, 1 - (hu + hv)], 1))
    c = uv[t]
    expect_uv = (hu[:, None] * c[:, 0] + hv[:, None] * c[:, 1]) + w0[:, 2:3] * c[:, 2]
    np.testing.assert_array_equal(uvs, expect_uv)
    np.testing.assert_array_equal(bound.uvs, np.stack([expect_uv[:, 0], 1 - expect_uv[:, 1]], 1))

    # LOD1 is LOD0 with its triangles permuted: every root goes to the permuted twin.
    np.testing.assert_array_equal(triples[1], triples[0])
    np.testing.assert_allclose(probe_weights(pairs[1]), probe_weights(pairs[0]), atol=2e-3)
    for level in range(2):
        np.testing.assert_array_equal(used[level], np.unique(triples[level]))
        assert used[level].dtype == np.uint16


def probe_weights(pairs):
    return np.stack([(pairs & 0xFFFF).astype(np.uint16).view(np.float16), (pairs >> 16).astype(np.uint16).view(np.float16)], 1).astype(float)


def test_bind_root_on_vertex_and_level_counts(sheet):
    points, triangles, uv = sheet
    head = vh.StrandHead([sheet, sheet])
    v = triangles[10, 1]
    b = head.bind(points[[v]], 1)
    pairs, triples, _, uvs, _ = probe.bound_roots_fields(b)
    corner = list(triples[0][0]).index(v)
    assert pairs[0][0] == [0x3C00, 0x3C000000, 0][corner]
    np.testing.assert_array_equal(uvs[0], uv[np.nonzero((triangles == triples[0][0]).all(1))[0][0], corner])

    roots = interior_roots(points, triangles, 30, 8)
    f0 = probe.bound_roots_fields(head.bind(roots, 0))
    f1 = probe.bound_roots_fields(head.bind(roots, 1))
    assert len(f0[0]) == 1
    for a, b in zip(f0, f1):
        for x, y in zip(a, b):
            np.testing.assert_array_equal(x, y)
    assert len(probe.bound_roots_fields(head.bind(roots, 2))[0]) == 2
    with pytest.raises(ValueError) as e:
        head.bind(roots, 3)
    assert str(e.value) == (
        "These strands are bound to 3 head LODs and the head has 2: import the face from Quarn with its head LODs"
    )
    empty = head.bind(np.zeros((0, 3)), 2)
    assert empty.uvs.shape == (0, 2)
    pairs, triples, used, uvs, w0 = probe.bound_roots_fields(empty)
    assert [len(x) for x in pairs + triples + used] == [0] * 6 and w0.shape == (0, 3)


def test_bind_refuses_non_finite_roots_and_levels_without_triangles(sheet):
    points, triangles, uv = sheet
    head = vh.StrandHead([sheet, (points, triangles[:0], uv[:0])])
    roots = interior_roots(points, triangles, 5, 9)
    for bad in (np.nan, np.inf):
        r = roots.copy()
        r[3, 1] = bad
        with pytest.raises(ValueError, match="^A strand root is not a finite point$"):
            head.bind(r, 1)
    with pytest.raises(ValueError, match="^A head LOD to bind to has no triangles$"):
        head.bind(roots, 2)
    head.bind(roots[:0], 2)  # no root, nothing to bind
    head.bind(roots, 1)
    with pytest.raises(ValueError, match="^A head LOD to bind to has no triangles$"):
        vh.StrandHead([(points, triangles[:0], uv[:0])]).bind(roots, 1)
    with pytest.raises(TypeError) as e:
        head.bind(roots.astype(np.float32), 1)
    assert e.value.__notes__ == ["while processing 'roots'"]


# --- random helpers and even spots ---------------------------------------------------------


def mix64(z):
    z &= M64
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


class Stream:
    def __init__(self, state):
        self.state = state

    def uniform(self):
        self.state = (self.state + STEP) & M64
        return (mix64(self.state) >> 11) * 2.0**-53


def test_weighted_pick_equals_searchsorted():
    rng = np.random.default_rng(10)
    w = rng.random(50)
    w[[3, 4, 20]] = 0  # zero weights are never picked
    for cum in (np.cumsum(w), np.array([0.0, 0.0, 2.0]), np.array([5.0])):
        picks, state = probe.weighted_picks(cum, 12345, 500)
        s = Stream(12345)
        u = np.array([s.uniform() for _ in range(500)])
        want = np.minimum(np.searchsorted(cum, u * cum[-1], side="right"), len(cum) - 1)
        np.testing.assert_array_equal(picks, want)
        assert state == s.state
    assert probe.mix64(0x1234) == mix64(0x1234)
    # NaN totals take the last index.
    assert probe.weighted_picks(np.array([1.0, np.nan]), 1, 3)[0].tolist() == [1, 1, 1]


def test_int_hash_spreads_high_bits_into_low_bits():
    for shift in (0, 40, 56):
        keys = [np.array([(i << shift) - (1 << 63 if (i << shift) >= 1 << 63 else 0)], np.int64) for i in range(64)]
        low = {probe.int_hash(k) & 0xFF for k in keys}
        assert len(low) > 32, shift
    assert probe.int_hash(np.array([1, 2, 3])) != probe.int_hash(np.array([3, 2, 1]))


def spots_reference(points, triangles, covered, count, seed):
    kept, normals, cum, total = [], [], [], 0.0
    for tri in triangles:
        if not all(covered[v] for v in tri):
            continue
        A, B, C = (tuple(float(x) for x in points[v]) for v in tri)
        e1 = [B[a] - A[a] for a in range(3)]
        e2 = [C[a] - A[a] for a in range(3)]
        c = [e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]]
        ln = math.sqrt((c[0] * c[0] + c[1] * c[1]) + c[2] * c[2])
        total = total + ln * 0.5
        kept.append((A, B, C))
        normals.append([x / max(ln, 1e-12) for x in c])
        cum.append(total)
    pos, nor = [], []
    if not kept or count == 0:
        return np.array(pos).reshape(0, 3), np.array(nor).reshape(0, 3)
    g = 1.15 * math.sqrt(total / count)
    s = Stream(mix64((seed - 0x4C8FC5276BAF8FDE) & M64))
    seen = set()
    for _ in range(4 * count):
        u1, u2, u3, u4 = (s.uniform() for _ in range(4))
        t = min(bisect.bisect_right(cum, u1 * total), len(cum) - 1)
        e2, e3, e4 = (-math.log(1 - u) for u in (u2, u3, u4))
        A, B, C = kept[t]
        p = [((e2 * A[a] + e3 * B[a]) + e4 * C[a]) / ((e2 + e3) + e4) for a in range(3)]
        cell = tuple(math.floor(x / g) for x in p)
        if cell in seen:
            continue
        seen.add(cell)
        pos.append(p)
        nor.append(normals[t])
    return np.array(pos), np.array(nor)


@pytest.fixture(scope="module")
def spot_head():
    points, triangles, _ = heightfield(12, 12, seed=3)
    covered = points[:, 0] < 0.03
    # A covered triangle of zero area (a repeated vertex) is never chosen.
    v = int(np.nonzero(covered)[0][0])
    triangles = np.vstack([triangles, [[v, v, v + 1]]]).astype(np.int64)
    return points, triangles, covered


@pytest.mark.parametrize("count, seed", [(40, 0), (300, 7), (300, 2**64 - 1), (5000, 11)])
@pytest.mark.wheel
def test_even_spots_equal_the_transcription(spot_head, count, seed):
    points, triangles, covered = spot_head
    pos, nor = vh.even_spots(points, triangles, covered, count, seed)
    rpos, rnor = spots_reference(points, triangles, covered, count, seed)
    np.testing.assert_array_equal(pos, rpos)
    np.testing.assert_array_equal(nor, rnor)
    # One spot per cell, unit normals (so no spot on the zero-area triangle), covered area only.
    tri = triangles[covered[triangles].all(1)]
    area = 0.5 * np.linalg.norm(np.cross(points[tri[:, 1]] - points[tri[:, 0]], points[tri[:, 2]] - points[tri[:, 0]]), axis=1)
    g = 1.15 * math.sqrt(area.sum() / count)
    assert len(np.unique(np.floor(pos / g), axis=0)) == len(pos)
    np.testing.assert_allclose(np.linalg.norm(nor, axis=1), 1, atol=1e-12)
    assert pos[:, 0].max() < 0.03 + 1e-9 and len(pos) > count // 4


def test_even_spots_edge_cases_and_messages(spot_head):
    points, triangles, covered = spot_head
    a, b = vh.even_spots(points, triangles, covered, 0, 1)
    assert a.shape == (0, 3) and b.shape == (0, 3)
    two = np.zeros(len(points), bool)
    two[triangles[0, :2]] = True  # two covered vertices are not a covered triangle
    assert vh.even_spots(points, triangles[:-1], two, 100, 1)[0].shape == (0, 3)
    x, _ = vh.even_spots(points, triangles, covered, 100, 1)
    y, _ = vh.even_spots(points, triangles, covered, 100, 2)
    assert not np.array_equal(x, y)
    cases = [
        ((points, triangles, covered.astype(np.uint8), 1, 1), TypeError, "type mismatch:\n from=uint8, to=bool"),
        ((points, triangles, covered, -1, 1), OverflowError, None),
        ((points, triangles[:, :2].copy(), covered, 1, 1), ValueError, "Triangles need three columns"),
        ((points, triangles + len(points), covered, 1, 1), ValueError, "A triangle names a vertex past the count"),
        ((points, triangles, np.repeat(covered, 2)[::2], 1, 1), TypeError,
         "The given array is not contiguous or is misaligned."),
        ((points, triangles, covered[1:], 1, 1), ValueError, "Every head vertex needs to say whether it is covered"),
        ((points, triangles, covered, 16777217, 1), ValueError, "The spot count must be at most 16777216"),
    ]
    for args, kind, text in cases:
        with pytest.raises(kind) as e:
            vh.even_spots(*args)
        if text is not None:
            assert str(e.value) == text
    with pytest.raises(vh.PanicException):
        probe.spread_spots_raw(points, triangles, covered[:10].astype(np.uint8), 5, 1)


def test_results_do_not_depend_on_the_thread_count(threads):
    points, triangles, uv = heightfield(101, 100)
    assert len(triangles) > 16384
    rng = np.random.default_rng(11)
    q = rng.uniform(-0.1, 0.1, (6000, 3)) * [1, 1, 0.3]
    levels = [(points, triangles, uv), (points, triangles[::-1].copy(), np.ascontiguousarray(uv[::-1]))]
    covered = np.ones(len(points), bool)

    def run():
        head = vh.StrandHead(levels)
        return (head.nearest(q), probe.bound_roots_fields(head.bind(q, 2)),
                vh.even_spots(points, triangles, covered, 20000, 3))

    many = run()
    threads(1)
    one = run()
    for a, b in zip(_flat(many), _flat(one)):
        np.testing.assert_array_equal(a, b)


def _flat(x):
    if isinstance(x, (list, tuple)):
        for y in x:
            yield from _flat(y)
    else:
        yield x

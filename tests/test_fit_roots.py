"""Root projection (`strand_scalp`) and its radius medians, `StrandFitter.snap` and `cap_lift`,
`fit_roots_to_skin`, `fit_trimmed` and `fit_mirror`."""
import math

import numpy as np
import pytest
from scipy.spatial import cKDTree

import vanto_hairkit_native as vh
from conftest import probe_or_stand_in
from test_fit import closest_on_triangles, icosphere, plane_head

probe = probe_or_stand_in()

NO_TRIANGLE = "The head needs at least one triangle"
CONTIGUOUS = "The given array is not contiguous or is misaligned."
INDEX = "The cloth refers to a point it doesn't have"


@pytest.fixture(scope="module")
def sphere():
    points, tris = icosphere(3, 0.1)
    a, b, c = points[tris[:, 0]], points[tris[:, 1]], points[tris[:, 2]]
    outward = np.einsum("ij,ij->i", np.cross(b - a, c - a), a + b + c) > 0
    tris[~outward] = tris[~outward][:, ::-1]
    return points, np.ascontiguousarray(tris)


@pytest.fixture(scope="module")
def flat():
    """An 11 x 11 grid on z = 0 over [0, 0.1]^2 (vertices 0.01 apart), normals along +z."""
    points, tris, _ = plane_head(11, 0.1)
    return points, tris


@pytest.fixture
def one_thread():
    def run(f):
        probe.set_threads(1)
        try:
            return f()
        finally:
            probe.set_threads(0)
    return run


def grid_vertex(points, x, y):
    return int(np.argmin(np.hypot(points[:, 0] - x, points[:, 1] - y)))


def reference_offsets(points, tris, sd, tri, w):
    """The two-pass radius median of the root projection, by cKDTree and np.median."""
    corner = np.where(w[:, 2] > np.maximum(w[:, 0], w[:, 1]), 2, np.where(w[:, 0] < w[:, 1], 1, 0))
    vertex = tris[tri, corner]
    used, slot = np.unique(vertex, return_inverse=True)
    pos = points[used]
    tree = cKDTree(pos)
    buckets = [sd[slot == j] for j in range(len(used))]
    first = np.array([np.median(np.concatenate([buckets[k] for k in near]))
                      for near in tree.query_ball_point(pos, 0.02)])
    second = np.array([np.median(first[near]) for near in tree.query_ball_point(pos, 0.05)])
    return second[slot]


# --- strand_scalp ---------------------------------------------------------------------------------

@pytest.mark.wheel
def test_signed_distances_match_brute_force(sphere):
    points, tris = sphere
    rng = np.random.default_rng(1)
    d = rng.normal(size=(400, 3))
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    r = np.concatenate([rng.uniform(0.05, 0.09, 200), rng.uniform(0.105, 0.15, 200)])
    q = d * r[:, None]
    sd, off, lifted, tri, w = vh.strand_scalp(q, points, tris)
    a, b, c = points[tris[:, 0]], points[tris[:, 1]], points[tris[:, 2]]
    expect = np.array([np.linalg.norm(closest_on_triangles(p, a, b, c) - p, axis=1).min() for p in q])
    np.testing.assert_allclose(np.abs(sd), expect, rtol=0, atol=1e-12)
    assert np.all(np.sign(sd) == np.where(r > 0.1, 1.0, -1.0))
    # The weights give the closest point of the reported triangle.
    assert tri.dtype == np.uint32 and w.shape == (400, 3) and lifted.dtype == bool
    p = np.einsum("ij,ijk->ik", w, points[tris[tri]])
    np.testing.assert_allclose(np.linalg.norm(p - q, axis=1), expect, rtol=0, atol=1e-12)


def test_local_offsets_match_reference(sphere, one_thread):
    points, tris = sphere
    rng = np.random.default_rng(2)
    d = rng.normal(size=(2000, 3))
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    q = d * (0.1 + rng.normal(0, 0.004, 2000))[:, None]
    q[:300] = d[:300] * 0.113  # a patch lifted above the rest
    out = vh.strand_scalp(q, points, tris)
    sd, off, lifted, tri, w = out
    np.testing.assert_array_equal(off, reference_offsets(points, tris, sd, tri, w))
    np.testing.assert_array_equal(lifted, sd - off > 0.006)
    assert 0 < lifted.sum() < 2000
    for a, b in zip(one_thread(lambda: vh.strand_scalp(q, points, tris)), out):
        np.testing.assert_array_equal(a, b)


def test_scalp_edge_cases(flat):
    points, tris = flat
    v = grid_vertex(points, 0.05, 0.05)
    # A query on a vertex is on the surface: -0, and a single query is its own offset.
    sd, off, lifted, _, _ = vh.strand_scalp(points[v:v + 1].copy(), points, tris)
    assert sd[0] == 0 and math.copysign(1, sd[0]) == -1 and off[0] == sd[0] and not lifted[0]
    sd, off, lifted, _, _ = vh.strand_scalp(np.array([[0.05, 0.05, 0.3]]), points, tris)
    assert sd[0] == pytest.approx(0.3) and off[0] == sd[0] and not lifted[0]
    # In the plane of the closest triangle but beside it: the negated distance.
    one = np.array([[0.0, 0, 0], [1, 0, 0], [0, 1, 0]])
    sd = vh.strand_scalp(np.array([[2.0, 0, 0]]), one, np.array([[0, 1, 2]]))[0]
    assert sd[0] == -1.0
    # Vertices 0.03 apart: the list pass keeps them apart, the value pass joins them; a query
    # exactly 0.006 above the joined offset is not lifted, one a hair above it is.
    a, b = grid_vertex(points, 0.02, 0.05), grid_vertex(points, 0.05, 0.05)
    for h, up in ((0.012, False), (0.0120001, True)):
        q = np.array([points[a] + [0, 0, h], points[b]])
        sd, off, lifted, _, _ = vh.strand_scalp(q, points, tris)
        assert sd[0] == h and off[0] == off[1] == (h + sd[1]) * 0.5
        assert list(lifted) == [up, False]
    # Neighbours at 0.01 keep a query at 0.01 down; one at 0.02 among them is lifted.
    xy = [(x, y) for x in (0.04, 0.05, 0.06) for y in (0.04, 0.05, 0.06)]
    q = np.array([[x, y, 0.01] for x, y in xy])
    q[4, 2] = 0.02
    sd, off, lifted, _, _ = vh.strand_scalp(q, points, tris)
    np.testing.assert_allclose(off, 0.01, atol=1e-12)
    assert list(np.flatnonzero(lifted)) == [4]
    # No queries: four empty vectors and an empty (0, 3) block.
    out = vh.strand_scalp(np.zeros((0, 3)), points, tris)
    assert [x.shape for x in out] == [(0,), (0,), (0,), (0,), (0, 3)]
    assert [x.dtype for x in out] == [np.float64, np.float64, bool, np.uint32, np.float64]
    # A NaN query: no closest point, -inf, not lifted.
    sd, _, lifted, tri, w = vh.strand_scalp(np.array([[np.nan, 0, 0], [0.05, 0.05, 0.0]]), points, tris)
    assert sd[0] == -np.inf and not lifted[0] and tri[0] == 0 and list(w[0]) == [0, 0, 0]


def test_scalp_non_finite_head_vertex():
    # The used vertex at infinity finds no neighbour: its offset is NaN and it is not lifted.
    points = np.array([[0.0, 0, 0], [1, 0, 0], [0, 1, 0], [np.inf, 0, 0]])
    sd, off, lifted, _, _ = vh.strand_scalp(np.array([[0.01, 0.01, 0.5]]), points, np.array([[0, 1, 2]]))
    assert sd[0] == 0.5 and off[0] == 0.5
    q = np.array([[1e300, 0.0, 0.0]])
    _, off, lifted, _, _ = vh.strand_scalp(q, points, np.array([[3, 1, 2]]))
    assert np.isnan(off[0]) and not lifted[0]


@pytest.mark.parametrize("args, error, text", [
    ((np.zeros((1, 2)), np.zeros((3, 3)), np.array([[0, 1, 2]])), ValueError, "Expected (n, 3) array"),
    ((np.zeros((6, 3))[::2], np.zeros((3, 3)), np.array([[0, 1, 2]])), TypeError, CONTIGUOUS),
    ((np.zeros((1, 3)), np.zeros((3, 3)), np.zeros((0, 3), np.int64)), ValueError, NO_TRIANGLE),
    ((np.zeros((0, 3)), np.zeros((3, 3)), np.zeros((0, 3), np.int64)), ValueError, NO_TRIANGLE),
    ((np.zeros((1, 3)), np.zeros((0, 3)), np.array([[0, 1, 2]])), ValueError,
     "A triangle names a vertex past the count"),
    ((np.zeros((1, 3)), np.zeros((3, 3)), np.array([[0, 1, -1]])), ValueError,
     "A triangle names a negative or too large vertex"),
])
def test_scalp_errors(args, error, text):
    with pytest.raises(error, match=f"^{text.replace('(', '[(]').replace(')', '[)]')}$"):
        vh.strand_scalp(*args)


@pytest.mark.parametrize("rows, values, lists, expect_values, expect_lists", [
    # Alone with value 3.0.
    ([[0, 0, 0], [0.2, 0, 0]], [3.0, 9.0], [[3.0], [9.0]], 3.0, 3.0),
    # 1, 5, 2 -> 2; 1, 5, 2, 4 -> 3.
    ([[0, 0, 0], [0.001, 0, 0], [0, 0.001, 0]], [1.0, 5.0, 2.0], [[1.0], [5.0], [2.0]], 2.0, 2.0),
    ([[0, 0, 0], [0.001, 0, 0], [0, 0.001, 0], [0, 0, 0.001]], [1.0, 5.0, 2.0, 4.0],
     [[1.0], [5.0], [2.0], [4.0]], 3.0, 3.0),
    # At exactly 0.05 (0.0025000000000000005 squared) the value pass counts it; at 0.025 only
    # the value pass does.
    ([[0, 0, 0], [0.05, 0, 0], [0.05, 0.0, 1e-9]], [1.0, 5.0, 9.0], [[1.0], [5.0], [9.0]], 3.0, 1.0),
    ([[0, 0, 0], [0.025, 0, 0]], [1.0, 5.0], [[1.0], [5.0]], 3.0, 1.0),
    # A list contributes all its values.
    ([[0, 0, 0], [0.01, 0, 0]], [0.0, 0.0], [[0.1, 0.3], [0.2]], 0.0, 0.2),
    # Total order: +NaN after +inf, -NaN before -inf.
    ([[0, 0, 0], [0.001, 0, 0], [0.002, 0, 0]], [1.0, np.inf, np.nan], [[1.0], [np.inf], [np.nan]], np.inf, np.inf),
    ([[0, 0, 0], [0.001, 0, 0], [0.002, 0, 0]], [1.0, -np.inf, -np.nan], [[1.0], [-np.inf], [-np.nan]],
     -np.inf, -np.inf),
    # Nothing in reach (and an empty list): NaN, never a fault.
    ([[1, 0, 0]], [1.0], [[]], np.nan, np.nan),
])
def test_radius_medians(rows, values, lists, expect_values, expect_lists):
    assert 0.05 * 0.05 == 0.0025000000000000005
    starts = np.concatenate([[0], np.cumsum([len(x) for x in lists])]).astype(np.int64)
    flat_lists = np.array([v for x in lists for v in x], float)
    a, b = probe.radius_medians(np.zeros((1, 3)), np.array(rows, float), np.array(values, float), starts, flat_lists)
    np.testing.assert_array_equal(a, [expect_values])
    np.testing.assert_array_equal(b, [expect_lists])



def total_order_median(v):
    """The middle value (or the mean of the two middle values) in IEEE totalOrder, NaN for none."""
    if len(v) == 0:
        return np.nan
    bits = np.asarray(v, float).view(np.uint64)
    top = np.uint64(1 << 63)
    keys = np.sort(np.where(bits & top, ~bits, bits | top))
    vals = np.where(keys & top, keys & ~top, ~keys).view(np.float64)
    m = len(vals) // 2
    return vals[m] if len(vals) % 2 else (vals[m - 1] + vals[m]) * 0.5


@pytest.mark.parametrize("seed", [0, 1])
def test_radius_medians_of_large_gatherings(seed):
    """Hundreds of values per query, bunched, repeated, signed zeros, infinities and NaNs, against NumPy."""
    rng = np.random.default_rng(seed)
    m = 400 + seed
    rows = rng.normal(0, 0.012, (m, 3))
    values = np.round(rng.normal(0.001, 0.0005, m), 5)
    values[rng.integers(0, m, 30)] = rng.choice([0.0, -0.0, np.inf, -np.inf, np.nan, -np.nan, 1e300], 30)
    values[:60] = 0.00123  # most of one bucket
    counts = rng.integers(0, 4, m)
    starts = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    lists = np.round(rng.normal(0, 0.002, starts[-1]), 4)
    lists[rng.integers(0, len(lists), 20)] = rng.choice([-0.0, 0.0, np.nan, -np.inf], 20)
    queries = np.concatenate([rows[:50], rng.normal(0, 0.03, (50, 3)), [[np.nan, 0, 0]]])
    a, b = probe.radius_medians(queries, rows, values, starts, lists)
    largest = [0, 0]
    for q, got_values, got_lists in zip(queries, a, b):
        d = rows - q
        d2 = (d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1]) + d[:, 2] * d[:, 2]
        wide, near = np.flatnonzero(d2 <= 0.05 * 0.05), np.flatnonzero(d2 <= 0.02 * 0.02)
        near_values = np.concatenate([lists[starts[j]:starts[j + 1]] for j in near] + [np.zeros(0)])
        largest = [max(largest[0], len(wide)), max(largest[1], len(near_values))]
        assert np.array([got_values, got_lists]).tobytes() == \
            np.array([total_order_median(values[wide]), total_order_median(near_values)]).tobytes()
    assert min(largest) > 200  # gatherings of hundreds of values were selected

# --- snap and cap lift ----------------------------------------------------------------------------

def strands_at(roots, count=3):
    """One strand per root, `count` points rising along z, root first."""
    roots = np.asarray(roots, float)
    pts = np.repeat(roots, count, axis=0) + np.tile(np.arange(count)[:, None] * [0.0, 0.0, 0.01], (len(roots), 1))
    return pts, np.full(len(roots), count, np.int64)


@pytest.mark.wheel
def test_snap_onto_flat_head(flat):
    points, tris = flat
    f = vh.StrandFitter(points, tris)
    rng = np.random.default_rng(3)
    # Places all 0.01 above: none lifted, every root lands on the surface.
    xy = rng.uniform(0.02, 0.08, (40, 2))
    places = np.column_stack([xy, np.full(40, 0.01)])
    strands, counts = strands_at(rng.uniform(0, 0.1, (40, 3)))
    new, moved = f.snap(strands, counts, places)
    roots = np.ascontiguousarray(new[::3])
    np.testing.assert_allclose(roots, np.column_stack([xy, np.zeros(40)]), atol=1e-15)
    np.testing.assert_array_equal(moved, np.linalg.norm(roots - strands[::3], axis=1))
    np.testing.assert_allclose(new - np.repeat(roots - strands[::3], 3, axis=0), strands, atol=1e-15)
    # A second snap with the same places moves nothing further, and places on the roots keep them.
    again, moved2 = f.snap(new, counts, places)
    np.testing.assert_allclose(again, new, rtol=0, atol=1e-16)
    assert np.all(moved2 < 1e-16)
    _, moved3 = f.snap(new, counts, roots)
    assert np.all(moved3 < 1e-15)
    # A place 0.02 above among places on the head is lifted: it keeps its height.
    grid = np.array([[x, y, 0.0] for x in np.linspace(0.04, 0.06, 5) for y in np.linspace(0.04, 0.06, 5)])
    grid[12, 2] = 0.02
    strands, counts = strands_at(np.zeros((25, 3)))
    new, moved = f.snap(strands, counts, grid)
    np.testing.assert_allclose(new[::3], grid, atol=1e-15)
    assert moved[12] == pytest.approx(np.linalg.norm(grid[12]))
    # One strand: never lifted, to the closest surface point.
    new, moved = f.snap(*strands_at([[0.0, 0, 0]]), np.array([[0.033, 0.047, 0.5]]))
    np.testing.assert_allclose(new[0], [0.033, 0.047, 0.0], atol=1e-15)
    # A place on a vertex: the new root is the place itself.
    v = grid_vertex(points, 0.03, 0.07)
    new, moved = f.snap(*strands_at([[0.0, 0, 0]]), points[v:v + 1].copy())
    np.testing.assert_array_equal(new[0], points[v])
    assert moved[0] == np.linalg.norm(points[v])
    # No strands.
    new, moved = f.snap(np.zeros((0, 3)), np.zeros(0, np.int64), np.zeros((0, 3)))
    assert new.shape == (0, 3) and moved.shape == (0,)


def test_snap_lifted_lowers_along_normal():
    # A tilted plane: a lifted place goes down the unit normal by its local offset.
    points, tris, _ = plane_head(11, 0.1)
    points = points.copy()
    points[:, 2] = 0.3 * points[:, 0]
    normal = np.array([-0.3, 0.0, 1.0]) / math.hypot(0.3, 1.0)
    base = np.array([[x, y, 0.3 * x] for x in np.linspace(0.04, 0.06, 5) for y in np.linspace(0.04, 0.06, 5)])
    places = base + 0.004 * normal
    places[12] = base[12] + 0.02 * normal
    sd, off, lifted, _, _ = vh.strand_scalp(places, points, tris)
    assert list(np.flatnonzero(lifted)) == [12]
    new, _ = vh.StrandFitter(points, tris).snap(*strands_at(np.zeros((25, 3)), 1), places)
    np.testing.assert_allclose(new[12], places[12] - off[12] * normal, atol=1e-15)
    np.testing.assert_allclose(new[12], base[12] + 0.016 * normal, atol=1e-12)


def test_cap_lift(flat):
    points, tris = flat
    f = vh.StrandFitter(points, tris)
    flipped = vh.StrandFitter(points, np.ascontiguousarray(tris[:, ::-1]))
    assert f.cap_lift(np.zeros((0, 3))) == 0.0
    assert f.cap_lift(np.array([[0.05, 0.05, 0.02]])) == pytest.approx(0.02, abs=1e-15)
    assert f.cap_lift(np.array([[0.05, 0.05, 0.02], [0.03, 0.03, 0.01]])) == pytest.approx(0.015, abs=1e-15)
    cap = np.array([[0.05, 0.05, 0.02], [0.03, 0.03, -0.01], [0.07, 0.02, -0.004]])
    assert f.cap_lift(cap) == pytest.approx(-0.004, abs=1e-15)
    assert flipped.cap_lift(cap) == -f.cap_lift(cap)
    assert isinstance(f.cap_lift(cap), float)


@pytest.mark.parametrize("call, text", [
    (lambda f: f.snap(*strands_at([[0.0, 0, 0]]), np.zeros((2, 3))), "Places must match strand count"),
    (lambda f: f.snap(*strands_at([[0.0, 0, 0]]), np.array([[np.nan, 0, 0]])), "Places must be finite"),
    (lambda f: f.snap(*strands_at([[0.0, 0, 0]]), np.array([[1e308, np.inf, 0]])), "Places must be finite"),
    (lambda f: f.snap(*strands_at([[0.0, 0, 0]]), np.zeros((1, 2))), "Expected (n, 3) array"),
    (lambda f: f.snap(np.zeros((3, 3)), np.array([2, 2]), np.zeros((2, 3))),
     "The strands' point counts don't add up to their points"),
    (lambda f: f.snap(np.zeros((3, 3)), np.array([3, 0]), np.zeros((2, 3))), "Every strand needs a point"),
])
def test_snap_errors(flat, call, text):
    with pytest.raises(ValueError) as e:
        call(vh.StrandFitter(*flat))
    assert str(e.value) == text


def test_signatures():
    assert vh.StrandFitter.snap.__text_signature__ == "($self, strands, counts, places)"
    assert vh.StrandFitter.cap_lift.__text_signature__ == "($self, cap_points)"
    assert vh.strand_scalp.__text_signature__ == "(points, head_points, head_triangles)"
    assert vh.fit_roots_to_skin.__text_signature__ == "(strands, counts, points, triangles)"
    assert vh.fit_mirror.__text_signature__ == "(strands, counts, own, other, points, triangles)"
    assert vh.fit_trimmed.__text_signature__ == "(strands, counts, lengths)"
    f = vh.StrandFitter(np.eye(3), np.array([[0, 1, 2]]))
    new, moved = f.snap(places=np.zeros((1, 3)), counts=np.array([1]), strands=np.ones((1, 3)))
    np.testing.assert_allclose(new[0], [1 / 3] * 3, atol=1e-15)
    assert moved[0] == pytest.approx(math.sqrt(3) * 2 / 3, abs=1e-15)


def test_fitter_without_triangles():
    f = vh.StrandFitter(np.zeros((3, 3)), np.zeros((0, 3), np.int64))
    for call in (lambda: f.snap(*strands_at([[0.0, 0, 0]]), np.zeros((1, 3))),
                 lambda: f.cap_lift(np.zeros((1, 3)))):
        with pytest.raises(ValueError, match=f"^{NO_TRIANGLE}$"):
            call()
    assert f.cap_lift(np.zeros((0, 3))) == 0.0
    new, moved = f.snap(np.zeros((0, 3)), np.zeros(0, np.int64), np.zeros((0, 3)))
    assert new.shape == (0, 3) and moved.shape == (0,)
    # The checks of the Part come first.
    with pytest.raises(ValueError, match="^Places must match strand count$"):
        f.snap(*strands_at([[0.0, 0, 0]]), np.zeros((0, 3)))


# --- fit_roots_to_skin ----------------------------------------------------------------------------

@pytest.mark.wheel
def test_roots_to_skin(sphere):
    points, tris = sphere
    a, b, c = points[tris[:, 0]], points[tris[:, 1]], points[tris[:, 2]]
    n = np.cross(b - a, c - a)
    n /= np.linalg.norm(n, axis=1, keepdims=True)
    centre = (a + b + c) / 3
    picks = np.arange(0, len(tris), 37)[:12]
    off = np.array([1e-4, -1e-4, 4e-5, 0.0, 5e-5 * 0.999, 2e-4] * 2)
    roots = centre[picks] + off[:, None] * n[picks]
    counts = np.array([1, 3, 2, 4] * 3, np.int64)
    rng = np.random.default_rng(4)
    strands = np.concatenate([r + rng.normal(0, 0.01, (k, 3)) * (np.arange(k) > 0)[:, None]
                              for r, k in zip(roots, counts)])
    starts = np.concatenate([[0], np.cumsum(counts)[:-1]])
    strands[starts] = roots
    nan_strand = np.full((2, 3), np.nan)
    strands = np.concatenate([strands, nan_strand])
    counts = np.append(counts, 2)
    new, moved = vh.fit_roots_to_skin(strands, counts, points, tris)
    far = np.abs(off) > 5e-5
    assert moved == far.sum() and isinstance(moved, int)
    for s, (st, k) in enumerate(zip(starts, counts[:-1])):
        seg, out = strands[st:st + k], new[st:st + k]
        if far[s]:
            np.testing.assert_allclose(out[0], centre[picks[s]], atol=1e-12)
            np.testing.assert_allclose(out - seg, np.broadcast_to(out[0] - seg[0], seg.shape), atol=1e-15)
        else:
            assert out.tobytes() == seg.tobytes()
    assert np.isnan(new[-2:]).all()
    # A second call moves none.
    again, moved2 = vh.fit_roots_to_skin(new, counts, points, tris)
    assert moved2 == 0 and again.tobytes() == new.tobytes()


def test_roots_to_skin_edges(sphere):
    points, tris = sphere
    new, moved = vh.fit_roots_to_skin(np.zeros((0, 3)), np.zeros(0, np.int64), points, tris)
    assert new.shape == (0, 3) and moved == 0
    new, moved = vh.fit_roots_to_skin(np.zeros((0, 3)), np.zeros(0, np.int64), np.zeros((0, 3)),
                                      np.zeros((0, 3), np.int64))
    assert new.shape == (0, 3) and moved == 0
    with pytest.raises(ValueError, match=f"^{NO_TRIANGLE}$"):
        vh.fit_roots_to_skin(np.zeros((1, 3)), np.array([1]), points, np.zeros((0, 3), np.int64))
    with pytest.raises(ValueError, match="^Every strand needs a point$"):
        vh.fit_roots_to_skin(np.zeros((1, 3)), np.array([1, 0]), points, tris)
    with pytest.raises(TypeError, match=CONTIGUOUS):
        vh.fit_roots_to_skin(np.zeros((1, 3)), np.array([1]), np.asfortranarray(points), tris)


# --- fit_trimmed ----------------------------------------------------------------------------------

def trim_reference(strands, counts, lengths):
    out, out_counts, trimmed, at = [], [], 0, 0
    for k, L in zip(counts, lengths):
        p = strands[at:at + k]
        at += k
        s = np.concatenate([[0.0], np.cumsum(np.linalg.norm(np.diff(p, axis=0), axis=1))])
        L = max(L, 0.0) if np.isfinite(L) else L
        if not np.isfinite(L) or L * 1.001 >= s[-1]:
            out.append(p)
            out_counts.append(k)
            continue
        g = min(max(int(np.searchsorted(s, L, side="left")), 1), k - 1)
        f = (L - s[g - 1]) / max(s[g] - s[g - 1], 1e-12)
        out.append(np.vstack([p[:g], p[g - 1] + f * (p[g] - p[g - 1])]))
        out_counts.append(g + 1)
        trimmed += 1
    return np.vstack(out) if out else np.zeros((0, 3)), np.array(out_counts, np.int64), trimmed


LINE = np.array([[0.0, 0, 0], [1, 0, 0], [2, 0, 0]])


@pytest.mark.parametrize("strand, L, expect", [
    (np.array([[0.0, 0, 0], [1.0005, 0, 0]]), 1.0, None),           # within 0.1 %: unchanged
    (LINE, 1.5, [[0, 0, 0], [1, 0, 0], [1.5, 0, 0]]),                 # halfway along the second segment
    (LINE, 1.0, [[0, 0, 0], [1, 0, 0]]),                              # on an interior point: f = 1
    (LINE, 0.0, [[0, 0, 0], [0, 0, 0]]),                              # the root twice
    (LINE, -3.0, [[0, 0, 0], [0, 0, 0]]),                             # negative counts as 0
    (np.zeros((3, 3)), 0.0, None),                                    # zero length
    (LINE, np.inf, None), (LINE, np.nan, None),
    (np.array([[1.0, 2, 3]]), 0.0, None), (np.array([[1.0, 2, 3]]), -1.0, None),  # one point
])
@pytest.mark.wheel
def test_trim_cases(strand, L, expect):
    new, counts, trimmed = vh.fit_trimmed(strand, np.array([len(strand)]), np.array([L]))
    if expect is None:
        assert new.tobytes() == strand.tobytes() and trimmed == 0 and list(counts) == [len(strand)]
    else:
        np.testing.assert_array_equal(new, expect)
        assert trimmed == 1 and list(counts) == [len(expect)]


def test_trim_matches_reference(one_thread):
    rng = np.random.default_rng(5)
    counts = rng.integers(1, 30, 500).astype(np.int64)
    strands = np.cumsum(rng.normal(0, 0.01, (counts.sum(), 3)), axis=0)
    total = np.array([np.linalg.norm(np.diff(p, axis=0), axis=1).sum()
                      for p in np.split(strands, np.cumsum(counts)[:-1])])
    lengths = total * rng.uniform(-0.2, 1.3, 500)
    lengths[::50] = np.nan
    out = vh.fit_trimmed(strands, counts, lengths)
    new, new_counts, trimmed = out
    ref, ref_counts, ref_trimmed = trim_reference(strands, counts, lengths)
    np.testing.assert_array_equal(new_counts, ref_counts)
    np.testing.assert_allclose(new, ref, rtol=0, atol=1e-15)
    assert trimmed == ref_trimmed > 100
    # A trimmed strand's arc length is its target.
    for p, L, t in zip(np.split(new, np.cumsum(new_counts)[:-1]), lengths, total):
        if np.isfinite(L) and max(L, 0) * 1.001 < t:
            assert np.linalg.norm(np.diff(p, axis=0), axis=1).sum() == pytest.approx(max(L, 0), abs=1e-12)
    for a, b in zip(one_thread(lambda: vh.fit_trimmed(strands, counts, lengths)), out):
        np.testing.assert_array_equal(a, b)


def test_trim_errors():
    new, counts, trimmed = vh.fit_trimmed(np.zeros((0, 3)), np.zeros(0, np.int64), np.zeros(0))
    assert new.shape == (0, 3) and counts.shape == (0,) and counts.dtype == np.int64 and trimmed == 0
    for lengths in (np.zeros(0), np.zeros(2)):
        with pytest.raises(ValueError, match="^Lengths must match strand count$"):
            vh.fit_trimmed(LINE, np.array([3]), lengths)
    with pytest.raises(TypeError, match=CONTIGUOUS):
        vh.fit_trimmed(LINE, np.array([1, 1, 1]), np.zeros(6)[::2])
    with pytest.raises(ValueError, match="^The strands' point counts don't add up to their points$"):
        vh.fit_trimmed(LINE, np.array([2]), np.zeros(1))


# --- fit_mirror -----------------------------------------------------------------------------------

def test_mirror(sphere, one_thread):
    points, tris = sphere
    shifted = points + [0.02, 0.0, 0.0]  # symmetric about x = 0.02
    rng = np.random.default_rng(6)
    counts = np.array([2, 3, 4, 1], np.int64)
    d = rng.normal(size=(4, 3))
    roots = 0.1 * d / np.linalg.norm(d, axis=1, keepdims=True) + [0.02, 0, 0]
    strands = np.concatenate([r + np.arange(k)[:, None] * [0.01, 0.002, 0.003] for r, k in zip(roots, counts)])
    own, other = np.array([2, 2, 0]), np.array([2, 3])
    out = vh.fit_mirror(strands, counts, own, other, shifted, tris)
    new, new_counts, sources = out
    np.testing.assert_array_equal(sources, [0, 1, 2, 2, 0])
    np.testing.assert_array_equal(new_counts, counts[sources])
    starts = np.concatenate([[0], np.cumsum(counts)])
    assert new[:5].tobytes() == strands[:5].tobytes()
    at = 5
    a, b, c = shifted[tris[:, 0]], shifted[tris[:, 1]], shifted[tris[:, 2]]
    for s in (2, 2, 0):
        seg = strands[starts[s]:starts[s + 1]].copy()
        mirrored = seg * [-1, 1, 1] + [0.04, 0, 0]
        got = new[at:at + len(seg)]
        at += len(seg)
        # One translation of the reflected strand, its root onto the closest head point.
        shift = got[0] - mirrored[0]
        np.testing.assert_allclose(got, mirrored + shift, atol=1e-15)
        near = closest_on_triangles(mirrored[0], a, b, c)
        assert np.linalg.norm(near - got[0], axis=1).min() < 1e-12
        assert np.linalg.norm(shift) < 0.01
    for x, y in zip(one_thread(lambda: vh.fit_mirror(strands, counts, own, other, shifted, tris)), out):
        np.testing.assert_array_equal(x, y)


@pytest.mark.wheel
def test_mirror_plane_and_edges():
    # An even number of head points: the middle is the mean of the two middle x values.
    head = np.array([[0.0, 0, 0], [1, 0, 0], [0, 1, 0], [4, 1, 0]])
    tris = np.array([[0, 1, 2], [1, 3, 2]])
    strand = np.array([[0.25, 0.25, 0.0], [0.25, 0.25, 1.0]])
    new, counts, sources = vh.fit_mirror(strand, np.array([2]), np.array([0]), np.array([0]), head, tris)
    # mid = 0.5: the root goes to x = 0.75, already on the head.
    np.testing.assert_array_equal(new, [[0.75, 0.25, 0.0], [0.75, 0.25, 1.0]])
    assert list(counts) == [2] and list(sources) == [0]
    # Nothing to mirror: unchanged, and no head needed.
    strands = np.arange(12, dtype=float).reshape(4, 3)
    for h, t in ((head, tris), (np.zeros((0, 3)), np.zeros((0, 3), np.int64))):
        new, counts, sources = vh.fit_mirror(strands, np.array([1, 3]), np.zeros(0, np.int64), np.zeros(0, np.int64),
                                             h, t)
        assert new.tobytes() == strands.tobytes() and list(counts) == [1, 3] and list(sources) == [0, 1]
    new, counts, sources = vh.fit_mirror(strands, np.array([1, 3]), np.zeros(0, np.int64), np.array([0, 0]),
                                         np.zeros((0, 3)), np.zeros((0, 3), np.int64))
    assert new.tobytes() == strands[1:].tobytes() and list(sources) == [1]


@pytest.mark.parametrize("own, other, head, error, text", [
    ([0], [], "none", ValueError, NO_TRIANGLE),
    ([0], [], "no_triangles", ValueError, NO_TRIANGLE),
    ([2], [], "ok", ValueError, INDEX),
    ([], [-1], "ok", ValueError, INDEX),
    (np.zeros(4, np.int64)[::2], [], "ok", TypeError, CONTIGUOUS),
    ([], np.zeros(4, np.int64)[::2], "ok", TypeError, CONTIGUOUS),
])
def test_mirror_errors(own, other, head, error, text):
    heads = {"ok": (np.eye(3), np.array([[0, 1, 2]])), "none": (np.zeros((0, 3)), np.zeros((0, 3), np.int64)),
             "no_triangles": (np.eye(3), np.zeros((0, 3), np.int64))}
    with pytest.raises(error) as e:
        vh.fit_mirror(np.zeros((2, 3)), np.array([1, 1]), np.asarray(own, np.int64), np.asarray(other, np.int64),
                      *heads[head])
    assert str(e.value) == text


def test_mirror_refuses_copies_beyond_memory():
    # Each `own` entry makes one copy: 10^6 copies of a 10^5-point strand are refused up front.
    with pytest.raises(MemoryError, match="^The mirrored strands do not fit in memory$"):
        vh.fit_mirror(np.zeros((100_000, 3)), np.array([100_000]), np.zeros(10**6, np.int64), np.zeros(0, np.int64),
                      np.eye(3), np.array([[0, 1, 2]]))

"""PointTree and the kd-tree behind it, against SciPy's cKDTree and brute force."""
import numpy as np
import pytest
from scipy.spatial import cKDTree

import vanto_hairkit_native as vh
from conftest import probe_or_stand_in

probe = probe_or_stand_in()


def brute_knn(points, queries, k, reach=np.inf):
    """Sorted by (squared distance, index), bounded inclusively; fill (inf, n)."""
    n = len(points)
    d2 = np.zeros((len(queries), n))
    for a in range(points.shape[1]):  # same summation order as the tree
        d2 = d2 + (queries[:, None, a] - points[None, :, a]) ** 2
    bound = -1.0 if reach < 0 else reach * reach
    dist = np.full((len(queries), k), np.inf)
    idx = np.full((len(queries), k), n, dtype=np.int64)
    for i in range(len(queries)):
        order = np.lexsort((np.arange(n), d2[i]))
        order = [j for j in order if d2[i, j] <= bound][:k]
        dist[i, : len(order)] = np.sqrt(d2[i, order])
        idx[i, : len(order)] = order
    return dist, idx


@pytest.fixture
def threads():
    yield probe.set_threads
    probe.set_threads(0)


# --- query -------------------------------------------------------------------------------


@pytest.mark.parametrize("dim", [2, 3])
def test_queries_outside_the_points_box(dim):
    # Queries beyond the box's faces (the searches start from the gaps to them), with the ties of
    # an integer grid: same answers as brute force.
    rng = np.random.default_rng(40 + dim)
    pts = rng.integers(0, 5, size=(600, dim)).astype(float)
    q = rng.integers(-6, 11, size=(400, dim)).astype(float)
    q[:50] = np.where(rng.random((50, dim)) < 0.5, -0.0, 4.0)  # on the faces themselves
    for k, reach in [(1, np.inf), (6, np.inf), (4, 3.0)]:
        d, i = vh.PointTree(pts).query(q, k=k, reach=reach)
        bd, bi = brute_knn(pts, q, k, reach)
        np.testing.assert_array_equal(i.reshape(bi.shape), bi)
        np.testing.assert_array_equal(d.reshape(bd.shape), bd)


@pytest.mark.parametrize("dim", [2, 3])
@pytest.mark.parametrize("k", [1, 5])
@pytest.mark.parametrize("reach", [np.inf, 0.07])
@pytest.mark.wheel
def test_query_matches_ckdtree(dim, k, reach):
    rng = np.random.default_rng(dim * 10 + k)
    pts = rng.random((3000, dim))
    q = rng.random((1500, dim))
    d, i = vh.PointTree(pts).query(q, k=k, reach=reach)
    rd, ri = cKDTree(pts).query(q, k, distance_upper_bound=reach)
    assert d.shape == rd.shape and i.shape == ri.shape and i.dtype == np.int64
    np.testing.assert_array_equal(i, ri)
    np.testing.assert_allclose(d, rd, rtol=1e-15, atol=0)


def test_query_ties_go_to_lower_index():
    # Integer grid with repeated points: many equal distances.
    rng = np.random.default_rng(3)
    pts = rng.integers(0, 4, size=(400, 3)).astype(float)
    q = rng.integers(0, 4, size=(300, 3)).astype(float) + 0.5 * rng.integers(0, 2, size=(300, 3))
    for k, reach in [(1, np.inf), (7, np.inf), (40, 1.5), (3, 0.0)]:
        d, i = vh.PointTree(pts).query(q, k=k, reach=reach)
        bd, bi = brute_knn(pts, q, k, reach)
        np.testing.assert_array_equal(i.reshape(bi.shape), bi)
        np.testing.assert_array_equal(d.reshape(bd.shape), bd)


def test_query_reach_edges():
    pts = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 2.0, 0.0]])
    t = vh.PointTree(pts)
    q = np.zeros((1, 3))
    # inclusive reach: the point at exactly distance 1 is found
    d, i = t.query(q, k=3, reach=1.0)
    assert i.tolist() == [[0, 1, 3]] and d.tolist() == [[0.0, 1.0, np.inf]]
    # reach 0 finds only distance 0; negative and NaN reach find nothing
    assert t.query(q, k=2, reach=0.0)[1].tolist() == [[0, 3]]
    for r in (-1.0, np.nan):
        d, i = t.query(q, k=2, reach=r)
        assert i.tolist() == [[3, 3]] and np.isinf(d).all()
    # k larger than n: trailing (inf, n)
    d, i = t.query(q, k=5)
    assert i.tolist() == [[0, 1, 2, 3, 3]] and np.isinf(d[0, 3:]).all()


def test_query_shapes_and_empty_tree():
    t = vh.PointTree(np.random.default_rng(0).random((10, 2)))
    assert t.query(np.zeros((4, 2)))[0].shape == (4,)
    assert t.query(np.zeros((1, 2)), k=2)[1].shape == (1, 2)
    d, i = t.query(np.zeros((0, 2)))
    assert d.shape == (0,) and i.shape == (0,) and i.dtype == np.int64
    assert t.query(np.zeros((0, 2)), k=3)[0].shape == (0, 3)
    e = vh.PointTree(np.zeros((0, 3)))
    d, i = e.query(np.ones((3, 3)), k=2)
    assert np.isinf(d).all() and (i == 0).all() and d.shape == (3, 2)
    assert e.within(np.ones((3, 3)), 5.0) == [[], [], []]
    assert t.within(np.zeros((0, 2)), 1.0) == []


@pytest.mark.parametrize("dim,m", [(3, 1023), (3, 1024), (3, 5000), (2, 5000)])
def test_parallel_batches_match_rows_one_by_one(dim, m, threads):
    # large enough for the batches to visit their items in leaf order
    rng = np.random.default_rng(m)
    pts = rng.random((20000, dim))
    q = rng.random((m, dim))
    t = vh.PointTree(pts)
    d, i = t.query(q, k=4, reach=0.03)
    w = t.within(q, 0.02)
    ref = cKDTree(pts)
    np.testing.assert_array_equal(i, ref.query(q, 4, distance_upper_bound=0.03)[1])
    assert [sorted(x) for x in w] == [sorted(x) for x in ref.query_ball_point(q, 0.02)]
    # one row at a time runs the sequential path
    one = [t.query(q[j : j + 1], k=4, reach=0.03) for j in range(0, m, 97)]
    for n, j in enumerate(range(0, m, 97)):
        np.testing.assert_array_equal(one[n][1][0], i[j])
        np.testing.assert_array_equal(one[n][0][0], d[j])
        assert t.within(q[j : j + 1], 0.02)[0] == w[j]
    threads(1)
    d1, i1 = t.query(q, k=4, reach=0.03)
    assert t.within(q, 0.02) == w
    np.testing.assert_array_equal(d1, d)
    np.testing.assert_array_equal(i1, i)


# --- within ------------------------------------------------------------------------------


@pytest.mark.parametrize("dim", [2, 3])
@pytest.mark.wheel
def test_within_matches_query_ball_point(dim):
    rng = np.random.default_rng(dim)
    pts = rng.random((4000, dim))
    q = rng.random((1500, dim))
    reach = rng.uniform(0.0, 0.08, size=1500)
    t = vh.PointTree(pts)
    ours = t.within(q, reach)
    ref = cKDTree(pts).query_ball_point(q, reach)
    assert len(ours) == len(ref)
    for a, b in zip(ours, ref):
        assert sorted(a) == sorted(b) and len(set(a)) == len(a)
        assert all(type(x) is int for x in a)
    same = t.within(q, 0.03)
    ref = cKDTree(pts).query_ball_point(q, 0.03)
    assert [sorted(a) for a in same] == [sorted(b) for b in ref]


def test_within_boundary_and_reach_forms():
    pts = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 3.0]])
    t = vh.PointTree(pts)
    q = np.zeros((2, 2))
    assert [sorted(x) for x in t.within(q, 1.0)] == [[0, 1], [0, 1]]
    per_point = t.within(q, np.array([0.0, 3.0]))
    assert per_point[0] == [0] and sorted(per_point[1]) == [0, 1, 2]
    assert t.within(q, -1.0) == [[], []]
    assert t.within(q, np.nan) == [[], []]
    assert sorted(t.within(q, np.inf)[0]) == [0, 1, 2]
    assert t.within(q, 1) == t.within(q, 1.0)  # an int converts through float
    assert sorted(t.within(q[:1], np.array([1.0]))[0]) == [0, 1]


# --- errors ------------------------------------------------------------------------------


def test_errors():
    t3 = vh.PointTree(np.zeros((5, 3)))
    t2 = vh.PointTree(np.zeros((5, 2)))
    q = np.zeros((5, 3))
    with pytest.raises(ValueError, match="^Points must have 2 or 3 columns$"):
        vh.PointTree(np.zeros((5, 4)))
    with pytest.raises(ValueError, match="^k must be at least 1$"):
        t3.query(np.zeros((5, 7)), k=0)
    with pytest.raises(ValueError, match=r"^Expected \(n, 3\) array$"):
        t3.query(np.zeros((5, 2)))
    with pytest.raises(ValueError, match=r"^Expected \(n, 2\) array$"):
        t2.query(q)
    with pytest.raises(ValueError, match=r"^Expected \(n, 2\) array$"):
        t2.within(q, 1.0)
    with pytest.raises(ValueError, match="^Give one reach, or one for every point$"):
        t3.within(q, np.ones(4))
    with pytest.raises(ValueError, match="^Give one reach, or one for every point$"):
        t3.within(q, np.ones(1))
    with pytest.raises(TypeError, match="not contiguous"):
        t3.within(q, np.ones(10)[::2])
    with pytest.raises(TypeError, match="not contiguous"):
        t3.query(np.zeros((5, 6))[:, ::2])
    with pytest.raises(TypeError):
        t3.within(q, "far")
    for kwargs, name in [({"k": -1}, "k"), ({"k": 1.5}, "k"), ({"reach": None}, "reach"), ({"reach": "x"}, "reach")]:
        with pytest.raises((TypeError, OverflowError, ValueError)) as e:
            t3.query(q, **kwargs)
        assert f"while processing '{name}'" in getattr(e.value, "__notes__", [])
    with pytest.raises(TypeError) as e:
        t3.query(q.astype(np.float32))
    assert "while processing 'points'" in e.value.__notes__
    with pytest.raises(TypeError):
        t3.query()
    with pytest.raises(TypeError):
        t3.within(q)


def test_huge_k_is_refused_before_allocating():
    t = vh.PointTree(np.random.default_rng(0).random((10, 3)))
    with pytest.raises(ValueError):
        t.query(np.zeros((4, 3)), k=2**62)
    with pytest.raises(MemoryError):
        t.query(np.zeros((10, 3)), k=2**50)
    assert t.query(np.zeros((0, 3)), k=10**6)[0].shape == (0, 10**6)
    d, i = t.query(np.zeros((2, 3)), k=1000)  # slots beyond n keep (inf, n)
    assert (i[:, 10:] == 10).all() and (i[:, :10] < 10).all()


def test_instance_keeps_its_own_copy():
    pts = np.random.default_rng(5).random((50, 3))
    t = vh.PointTree(pts)
    before = t.query(pts[:5], k=3)
    pts[:] = 0.0
    after = t.query(np.random.default_rng(5).random((50, 3))[:5], k=3)
    np.testing.assert_array_equal(before[1], after[1])


# --- tree structure and single queries (probe) ------------------------------------------------


def check_structure(pts, indices, nodes):
    n = len(pts)
    assert sorted(indices.tolist()) == list(range(n))

    def key(v):
        b = np.float64(v).view(np.uint64)
        return int(~b & 0xFFFFFFFFFFFFFFFF) if b >> np.uint64(63) else int(b | np.uint64(1 << 63))

    def walk(no, s, e):
        node = nodes[no]
        if node[0] == "leaf":
            assert (node[1], node[2]) == (s, e) and 1 <= e - s <= 8
            if n > 8:
                assert 4 <= e - s
            return no + 1
        _, left, right, axis, value = node
        assert left == no + 1
        mid = s + (e - s) // 2
        lefts = [key(pts[j, axis]) for j in indices[s:mid]]
        rights = [key(pts[j, axis]) for j in indices[mid:e]]
        assert max(lefts) <= key(value) == min(rights)
        nxt = walk(left, s, mid)
        assert nxt == right
        return walk(right, mid, e)

    if n:
        assert walk(0, 0, n) == len(nodes)
    else:
        assert nodes == []


@pytest.mark.parametrize("n", [0, 1, 8, 9, 100, 1000])
@pytest.mark.parametrize("dim", [2, 3, 24])
def test_tree_structure(n, dim):
    pts = np.random.default_rng(n + dim).random((n, dim))
    idx, nodes = probe.kd_structure(pts)
    check_structure(pts, idx, nodes)
    if n == 9:
        assert nodes[0][0] == "split" and nodes[1] == ("leaf", 0, 4) and nodes[2] == ("leaf", 4, 9)
    if 1 <= n <= 8:
        assert nodes == [("leaf", 0, n)]


def test_tree_axis_choice_and_nans():
    # all equal: every width 0, every split on axis 0; queries find each point once
    pts = np.ones((50, 3))
    idx, nodes = probe.kd_structure(pts)
    assert all(nd[3] == 0 for nd in nodes if nd[0] == "split")
    d, i = vh.PointTree(pts).query(np.ones((1, 3)), k=60)
    assert i[0, :50].tolist() == list(range(50)) and (i[0, 50:] == 50).all()
    # widest axis wins; a NaN takes no part in the extent; NaNs sort last in totalOrder
    rng = np.random.default_rng(1)
    pts = np.column_stack([rng.random(40), 5 * rng.random(40), rng.random(40)])
    pts[3, 1] = np.nan
    pts[7, 0] = -np.nan
    idx, nodes = probe.kd_structure(pts)
    assert nodes[0][3] == 1
    check_structure(pts, idx, nodes)
    t = vh.PointTree(pts)
    w = t.within(pts, 10.0)
    assert all(3 not in x and 7 not in x for x in w)


def test_nearest_24_against_brute_force():
    rng = np.random.default_rng(24)
    pts = rng.random((500, 24))
    pts[10] = pts[20]  # a tie
    q = np.vstack([rng.random((60, 24)), pts[20:21]])
    d2, idx, lens = probe.kd_nearest_rows(pts, q, 6, np.inf)
    diffs = (q[:, None, :] - pts[None, :, :]) ** 2
    ref = np.cumsum(diffs, axis=-1)[..., -1]  # sequential, coordinate order
    for i in range(len(q)):
        order = np.lexsort((np.arange(500), ref[i]))[:6]
        assert idx[i].tolist() == order.tolist()
        np.testing.assert_array_equal(d2[i], ref[i, order])
    assert idx[-1, :2].tolist() == [10, 20]
    a, b = pts[0].copy(), pts[1].copy()
    assert probe.descriptor_distance24(a, b) == np.cumsum((a - b) ** 2)[-1]
    # hinted from every start gives the same answer as k = 1
    starts = rng.integers(0, 500, size=len(q))
    np.testing.assert_array_equal(probe.kd_hinted(pts, q, starts), idx[:, 0])
    np.testing.assert_array_equal(probe.kd_hinted(pts, q, np.full(len(q), 499)), idx[:, 0])


def test_nearest_bound_and_within_order():
    rng = np.random.default_rng(7)
    pts = rng.random((300, 3))
    q = rng.random((40, 3))
    d2, idx, lens = probe.kd_nearest_rows(pts, q, 5, 0.02)
    bd, bi = brute_knn(pts, q, 5, np.sqrt(0.02))
    for i in range(len(q)):
        assert idx[i, : lens[i]].tolist() == bi[i][bi[i] < 300].tolist()
    assert probe.kd_within_order(pts, q[0], -1.0).size == 0
    found = probe.kd_within_order(pts, q[0], 0.05)
    brute = np.nonzero(((q[0] - pts) ** 2).sum(1) <= 0.05)[0]
    assert sorted(found.tolist()) == brute.tolist()
    # reports come depth first, near child before far child, leaf positions in order
    idx_, nodes = probe.kd_structure(pts)

    def walk(qv, bound, no, out):
        while nodes[no][0] == "split":
            _, left, right, axis, value = nodes[no]
            diff = qv[axis] - value
            near, far = (left, right) if diff < 0 else (right, left)
            walk(qv, bound, near, out)
            if not bound >= diff * diff:
                return out
            no = far
        for pos in range(nodes[no][1], nodes[no][2]):
            j = idx_[pos]
            dd = qv - pts[j]
            if bound >= (dd[0] * dd[0] + dd[1] * dd[1]) + dd[2] * dd[2]:
                out.append(j)
        return out

    for qv in q[:10]:
        assert probe.kd_within_order(pts, qv, 0.05).tolist() == walk(qv, 0.05, 0, [])
    # a query coordinate equal to the root's split value still finds the left side
    idx_, nodes = probe.kd_structure(pts)
    _, _, _, axis, value = nodes[0]
    qq = pts[idx_[0]].copy()
    qq[axis] = value
    np.testing.assert_array_equal(probe.kd_hinted(pts, qq[None], np.array([0])), brute_knn(pts, qq[None], 1)[1][0])


@pytest.mark.parametrize("dim", [2, 3])
def test_any_within_matches_brute_force(dim):
    """The search that stops at the first point within the bound answers whether kd_within
    reports anything: scattered and gridded points, queries inside and outside their box, squared
    distances exactly at the bound (inclusive), negative bounds and NaN rows."""
    rng = np.random.default_rng(dim)
    pts = np.vstack([rng.random((500, dim)), np.round(rng.random((300, dim)) * 8) / 8])
    pts[7] = np.nan
    shift = np.zeros(dim)
    shift[0] = 1 / 8  # gridded queries lie exactly 1/8 off gridded points
    q = np.vstack([rng.random((300, dim)) * 1.6 - 0.3, np.round(rng.random((100, dim)) * 8) / 8 + shift,
                   np.full((1, dim), np.nan)])
    d2 = np.zeros((len(q), len(pts)))
    for a in range(dim):  # same summation order as the tree
        d2 = d2 + (q[:, None, a] - pts[None, :, a]) ** 2
    for bound in [-1.0, 0.0, np.nextafter(1 / 64, 0), 1 / 64, 0.003, 0.05, np.inf]:
        got = probe.kd_any_within(pts, q, bound)
        want = (bound >= d2).any(axis=1)
        assert np.array_equal(got.astype(bool), want), bound
        assert want.any() or bound < 0
        for i in np.flatnonzero(want != want[0])[:5].tolist() + [0, len(q) - 1]:
            assert bool(got[i]) == (probe.kd_within_order(pts, q[i], bound).size > 0)


def test_internal_faults():
    pts = np.random.default_rng(0).random((20, 3))
    with pytest.raises(vh.PanicException):
        probe.kd_nearest_rows(pts, pts[:1], 0, np.inf)
    with pytest.raises(vh.PanicException):
        probe.kd_hinted(pts, pts[:1], np.array([20]))
    with pytest.raises(vh.PanicException):
        probe.kd_nearest_rows(np.zeros((0, 3)), pts[:1], 1, np.inf)
    with pytest.raises(vh.PanicException):
        probe.kd_batch("index", np.zeros((0, 3)), pts[:2])
    assert vh.PointTree(pts).query(pts[:1])[1][0] == 0  # still usable


# --- batch members (probe) ----------------------------------------------------------------


def test_single_answer_members():
    rng = np.random.default_rng(11)
    pts = rng.random((800, 3)) * 0.05
    q = rng.random((3000, 3)) * 0.05
    ref_d, ref_i = cKDTree(pts).query(q)
    np.testing.assert_array_equal(probe.kd_batch("index", pts, q), ref_i)
    d, i = probe.kd_batch("distance", pts, q)
    np.testing.assert_array_equal(i, ref_i)
    np.testing.assert_allclose(d, ref_d, rtol=1e-15)
    diff = q - pts[ref_i]
    np.testing.assert_array_equal(d, np.sqrt((diff[:, 0] ** 2 + diff[:, 1] ** 2) + diff[:, 2] ** 2))
    # far flag: skipped items are false; exactly at the limit is false
    skip = (np.arange(3000) % 3 == 0).astype(np.uint8)
    far = probe.kd_batch("far", pts, q, skip, 1e-6)
    dd2 = ((q[:, 0] - pts[ref_i, 0]) ** 2 + (q[:, 1] - pts[ref_i, 1]) ** 2) + (q[:, 2] - pts[ref_i, 2]) ** 2
    np.testing.assert_array_equal(far, (dd2 > 1e-6) & (skip == 0))
    tiny = np.array([[0.0, 0.0, 0.0]])
    assert probe.kd_batch("far", tiny, np.array([[0.012, 0.0, 0.0]]), np.zeros(1, np.uint8), 0.012 * 0.012).tolist() == [False]
    # closeness weight
    w = probe.kd_batch("closeness", tiny, np.array([[0.0, 0, 0], [0.004, 0, 0], [0.01, 0, 0], [0.016, 0, 0], [0.5, 0, 0]]))
    np.testing.assert_allclose(w, [0, 0, 0.5, 1, 1], atol=1e-15)


def capsule_distance(c, p):
    a, u, r0, r1, L = c[:3], c[3:6], c[6], c[7], c[8]
    e = p - a
    E = (e[0] * e[0] + e[1] * e[1]) + e[2] * e[2]
    t = (e[0] * u[0] + e[1] * u[1]) + e[2] * u[2]
    dp = np.sqrt(max(E - t * t, 0.0))
    s = min(L, max(t - dp * ((r0 - r1) / L), 0.0))
    return np.sqrt(max(E - (2 * t - s) * s, 0.0)) - (r0 + ((r1 - r0) / L) * s)


def test_clearance():
    rng = np.random.default_rng(12)
    pts = rng.random((200, 3))
    q = rng.random((500, 3))
    nearest = cKDTree(pts).query(q)[0]
    np.testing.assert_allclose(probe.kd_batch("clearance", pts, q, np.zeros((0, 9))), nearest, rtol=1e-15)
    caps = []
    for _ in range(5):
        u = rng.normal(size=3)
        u /= np.linalg.norm(u)
        caps.append([*rng.random(3), *u, 0.05 + 0.1 * rng.random(), 0.05 + 0.1 * rng.random(), 0.2 + rng.random()])
    caps = np.array(caps)
    got = probe.kd_batch("clearance", pts, q, caps)
    ref = [min(min(capsule_distance(c, p) for c in caps), d) for p, d in zip(q, nearest)]
    np.testing.assert_allclose(got, ref, rtol=1e-12, atol=1e-15)
    assert (got < nearest).any()


def test_descriptor_members():
    rng = np.random.default_rng(13)
    pts = rng.random((700, 24))
    q = rng.random((1500, 24))
    ref = cKDTree(pts).query(q)[1]
    np.testing.assert_array_equal(probe.kd_batch("nearest24", pts, q), ref)
    hints = rng.integers(0, 5000, size=1500)  # many past the last point: clamped
    np.testing.assert_array_equal(probe.kd_batch("hinted24", pts, q, hints), ref)


def test_parallel_build_matches_one_thread(threads):
    pts = np.random.default_rng(70).random((70000, 3))
    pts[::7, 2] = 0.5  # many equal coordinates
    idx, nodes = probe.kd_structure(pts)
    threads(1)
    idx1, nodes1 = probe.kd_structure(pts)
    np.testing.assert_array_equal(idx, idx1)
    assert nodes == nodes1

"""Triangle ray casts behind the through-skin search, against a NumPy brute-force caster."""
import numpy as np
import pytest

import vanto_hairkit_native as vh
from conftest import probe_or_stand_in

probe = probe_or_stand_in()


# --- brute-force oracle (same operation order as the native cast) ---------------------------

def _cross(a, b):
    return np.stack([a[..., 1] * b[..., 2] - a[..., 2] * b[..., 1],
                     a[..., 2] * b[..., 0] - a[..., 0] * b[..., 2],
                     a[..., 0] * b[..., 1] - a[..., 1] * b[..., 0]], axis=-1)


def _dot(a, b):
    return (a[..., 0] * b[..., 0] + a[..., 1] * b[..., 1]) + a[..., 2] * b[..., 2]


def brute_pass(tris, o, d):
    """Nearest Möller–Trumbore hit of one ray over all triangles: (t, index) or None."""
    if len(tris) == 0:
        return None
    a, b, c = tris[:, 0:3], tris[:, 3:6], tris[:, 6:9]
    e1, e2 = b - a, c - a
    dd = np.broadcast_to(d, e2.shape)
    p = _cross(dd, e2)
    det = _dot(e1, p)
    with np.errstate(all="ignore"):
        inv = 1.0 / det
        s = o - a
        u = _dot(s, p) * inv
        q = _cross(s, e1)
        v = _dot(dd, q) * inv
        t = _dot(e2, q) * inv
        ok = (det != 0) & (u >= 0) & (u <= 1) & ~(v < 0) & ~(u + v > 1) & (t > 0)
    if not ok.any():
        return None
    tt = np.where(ok, t, np.inf)
    i = int(np.argmin(tt))
    return tt[i], i


def brute_cast(tris, o, d, f, step):
    """The pass-through cast: (distance, triangle, origin after) or (None, None, origin after)."""
    o = np.array(o, dtype=float)
    d = np.asarray(d, dtype=float)
    normals = _cross(tris[:, 3:6] - tris[:, 0:3], tris[:, 6:9] - tris[:, 0:3]) if len(tris) else None
    travelled = 0.0
    for _ in range(len(tris) + 1):
        h = brute_pass(tris, o, d)
        if h is None:
            return None, None, o
        t, i = h
        if _dot(normals[i], np.asarray(f, dtype=float)) > 0:
            return travelled + t, i, o
        adv = t + step
        o = o + adv * d
        travelled += adv
    return None, None, o


def brute_depth(all_tris, skin_tris, p, d, off, least):
    p, d = np.asarray(p, float), np.asarray(d, float)
    dist, _, _ = brute_cast(all_tris, p + off * d, d, d, off)
    if dist is not None:
        return 0.0
    dist, _, _ = brute_cast(skin_tris, p - off * d, -d, d, off)
    return dist if dist is not None and dist > least else 0.0


def soup(rng, n, spread=2.0, size=0.6):
    centres = rng.uniform(-spread, spread, (n, 1, 3))
    return (centres + rng.uniform(-size, size, (n, 3, 3))).reshape(n, 9)


def unit_rows(rng, m):
    d = rng.normal(size=(m, 3))
    return d / np.linalg.norm(d, axis=1, keepdims=True)


def tri(a, b, c):
    return np.array([*a, *b, *c], dtype=float)


# --- structure -------------------------------------------------------------------------------

def test_empty_structure_and_cast():
    normals, order, nodes = probe.bvh_structure(np.zeros((0, 9)))
    assert nodes == [] and len(order) == 0 and normals.shape == (0, 3)
    dist, t, _ = probe.bvh_nearest_hits(np.zeros((0, 9)), np.zeros((1, 3)), np.array([[0, 0, 1.0]]),
                                        np.array([[0, 0, 1.0]]), 0.01)
    assert np.isnan(dist[0]) and t[0] == -1


@pytest.mark.parametrize("n, expect", [(1, 1), (4, 1), (5, 3)])
def test_small_sets_make_leaves(n, expect):
    tris = np.stack([tri((i, 0, 0), (i + 0.5, 0, 0), (i, 0.5, 0)) for i in range(n)])
    normals, order, nodes = probe.bvh_structure(tris)
    assert len(nodes) == expect
    np.testing.assert_array_equal(normals, _cross(tris[:, 3:6] - tris[:, :3], tris[:, 6:9] - tris[:, :3]))
    if n == 5:
        root, left, right = nodes
        assert root[2:] == (2, 0) and left[2:] == (0, 2) and right[2:] == (2, 3)
        assert sorted(order[:2]) == [0, 1] and sorted(order[2:]) == [2, 3, 4]
    else:
        assert nodes[0][2:] == (0, n)


def test_coincident_centroids_make_one_leaf():
    rng = np.random.default_rng(1)
    tris = []
    for _ in range(12):  # corners spread around the same centroid
        a, b = rng.uniform(-1, 1, 3), rng.uniform(-1, 1, 3)
        tris.append(tri(a, b, -(a + b)))
    tris = np.stack(tris)
    c = ((tris[:, :3] + tris[:, 3:6]) + tris[:, 6:9]) * 0.3333333333333333
    if len({tuple(r) for r in c}) == 1:
        _, _, nodes = probe.bvh_structure(tris)
        assert len(nodes) == 1 and nodes[0][3] == 12
    # exactly equal triangles always coincide
    _, _, nodes = probe.bvh_structure(np.repeat(tris[:1], 9, axis=0))
    assert len(nodes) == 1 and nodes[0][2:] == (0, 9)


def test_tree_invariants_on_random_soup():
    rng = np.random.default_rng(2)
    tris = soup(rng, 300)
    _, order, nodes = probe.bvh_structure(tris)
    assert sorted(order) == list(range(300))

    def walk(k):  # returns the triangle positions under node k and the next node after its subtree
        lo, hi, first, count = nodes[k]
        if count:
            under, nxt = list(order[first:first + count]), k + 1
            assert count <= 4
        else:
            left, nxt = walk(k + 1)
            assert nxt == first
            right, nxt = walk(first)
            under = left + right
        pts = tris[under].reshape(-1, 3)
        np.testing.assert_array_equal(pts.min(axis=0), lo)
        np.testing.assert_array_equal(pts.max(axis=0), hi)
        return under, nxt

    under, end = walk(0)
    assert end == len(nodes) and sorted(under) == list(range(300))


# --- casts -----------------------------------------------------------------------------------

@pytest.mark.parametrize("seed", [3, 4])
def test_casts_match_brute_force(seed):
    rng = np.random.default_rng(seed)
    tris = soup(rng, 120)
    m = 150
    origins = rng.uniform(-3, 3, (m, 3))
    dirs = unit_rows(rng, m)
    facings = np.where(rng.random((m, 1)) < 0.5, dirs, rng.normal(size=(m, 3)))
    dist, t, after = probe.bvh_nearest_hits(tris, origins, dirs, facings, 1e-3)
    passed = 0
    for i in range(m):
        bd, bt, bo = brute_cast(tris, origins[i], dirs[i], facings[i], 1e-3)
        if bd is None:
            assert t[i] == -1 and np.isnan(dist[i])
        else:
            assert (dist[i], t[i]) == (bd, bt)
        np.testing.assert_array_equal(after[i], bo)
        passed += not np.array_equal(after[i], origins[i])
    assert passed > 5  # pass-through walks were exercised


def test_zero_direction_component_enters_box_only_from_inside():
    face = np.stack([tri((0, 0, 1), (1, 0, 1), (0, 1, 1))])  # z = 1, normal +z
    d = np.array([[0, 0, 1.0]] * 4)
    origins = np.array([[0.2, 0.2, 0], [0.0, 0.0, 0], [-1e-9, 0.2, 0], [0.5, 0.5, 0]])
    dist, t, _ = probe.bvh_nearest_hits(face, origins, d, d, 0.01)
    assert list(t) == [0, 0, -1, 0]  # corner and hypotenuse hits count
    np.testing.assert_array_equal(dist[[0, 1, 3]], 1.0)


def test_det_zero_and_origin_on_face_are_no_hits():
    face = np.stack([tri((0, 0, 0), (1, 0, 0), (0, 1, 0))])
    origins = np.array([[-1, 0.2, 0.0], [0.2, 0.2, 0.0]])
    d = np.array([[1, 0, 0.0], [0, 0, 1.0]])
    _, t, _ = probe.bvh_nearest_hits(face, origins, d, d, 0.01)
    assert list(t) == [-1, -1]


def test_equal_distances_go_to_first_in_traversal():
    a = tri((0, 0, 1), (1, 0, 1), (0, 1, 1))
    tris = np.stack([a, a, a])
    d = np.array([[0, 0, 1.0]])
    _, order, _ = probe.bvh_structure(tris)
    _, t, _ = probe.bvh_nearest_hits(tris, np.array([[0.2, 0.2, 0]]), d, d, 0.01)
    assert t[0] == order[0]


def test_pass_through_adds_steps_and_skips_close_faces():
    back = tri((0, 0, 1), (0, 1, 1), (1, 0, 1))  # normal -z: passed
    near = tri((0, 0, 1.005), (1, 0, 1.005), (0, 1, 1.005))  # within one step: never found
    far = tri((0, 0, 2), (1, 0, 2), (0, 1, 2))  # normal +z: the hit
    d = np.array([[0, 0, 1.0]])
    o = np.array([[0.2, 0.2, 0]])
    dist, t, after = probe.bvh_nearest_hits(np.stack([back, near, far]), o, d, d, 0.01)
    assert t[0] == 2 and dist[0] == (1.0 + 0.01) + 0.99
    np.testing.assert_array_equal(after[0], [0.2, 0.2, 0 + (1.0 + 0.01) * 1.0])


@pytest.mark.parametrize("step", [0.0, -0.5, np.nan])
def test_step_that_does_not_advance_ends(step):
    back = tri((0, 0, 1), (0, 1, 1), (1, 0, 1))
    d = np.array([[0, 0, 1.0]])
    dist, t, _ = probe.bvh_nearest_hits(np.stack([back] * 3), np.array([[0.2, 0.2, 0]]), d, d, step)
    assert t[0] == -1 and np.isnan(dist[0])


def test_nan_corners_do_not_break_boxes():
    rng = np.random.default_rng(5)
    tris = soup(rng, 40)
    tris[3, 2] = np.nan
    tris[17, :] = np.nan
    origins = rng.uniform(-3, 3, (60, 3))
    dirs = unit_rows(rng, 60)
    dist, t, _ = probe.bvh_nearest_hits(tris, origins, dirs, dirs, 1e-3)
    for i in range(60):
        bd, bt, _ = brute_cast(tris, origins[i], dirs[i], dirs[i], 1e-3)
        assert (t[i], bd is None) == ((-1, True) if bd is None else (bt, False))
        if bd is not None:
            assert dist[i] == bd


# --- depth probe -----------------------------------------------------------------------------

def test_depth_probe_matches_brute_force():
    rng = np.random.default_rng(6)
    skin = soup(rng, 30, size=2.0)
    all_tris = np.concatenate([soup(rng, 60), skin])
    m = 120
    pts = rng.uniform(-2, 2, (m, 3))
    dirs = unit_rows(rng, m)
    got = probe.skin_depth_probes(all_tris, skin, pts, dirs, 1e-3, 0.05)
    want = [brute_depth(all_tris, skin, pts[i], dirs[i], 1e-3, 0.05) for i in range(m)]
    np.testing.assert_array_equal(got, want)
    assert (got > 0).sum() > 5


def test_depth_probe_cover_and_least_edge():
    skin = np.stack([tri((-5, -5, -1), (5, -5, -1), (-5, 5, -1))])  # normal +z at z = -1
    cover = np.stack([tri((-5, -5, 1), (5, -5, 1), (-5, 5, 1))])  # normal +z at z = 1
    p, d = np.array([[0.0, 0.0, 0.0]]), np.array([[0, 0, 1.0]])
    off = 0.25
    depth = probe.skin_depth_probes(skin, skin, p, d, off, 0.1)[0]
    assert depth == 1.0 - off
    assert probe.skin_depth_probes(skin, skin, p, d, off, depth)[0] == 0.0  # equal to least
    assert probe.skin_depth_probes(np.concatenate([skin, cover]), skin, p, d, off, 0.1)[0] == 0.0


# --- centroid median -------------------------------------------------------------------------

def test_centroid_median_matches_sort_in_total_order():
    rng = np.random.default_rng(7)
    vals = np.concatenate([rng.normal(size=40), [0.0, -0.0, 0.0, -0.0, np.inf, -np.inf, np.nan, -np.nan, 1.0, 1.0]])
    rng.shuffle(vals)
    keyed = vals.view(np.int64)
    key = np.where(keyed < 0, ~keyed.view(np.uint64), keyed.view(np.uint64) | np.uint64(2**63))  # totalOrder
    cents = np.zeros((len(vals), 3))
    for axis in range(3):
        cents[:] = 0.0
        cents[:, axis] = vals
        for n in (1, 2, 7, 17, len(vals)):
            run = rng.permutation(len(vals))[:n]
            out = probe.centroid_median(cents, run, axis)
            assert sorted(out) == sorted(run)
            mid = n // 2
            sorted_keys = np.sort(key[run])
            assert key[out[mid]] == sorted_keys[mid]
            assert (key[out[:mid]] <= key[out[mid]]).all() and (key[out[mid + 1:]] >= key[out[mid]]).all()


# --- face_through_skin -----------------------------------------------------------------------


def sphere(n_lat, n_lon, radius, rng, jitter=0.01):
    pts = [[0, 0, radius], [0, 0, -radius]]
    for i in range(1, n_lat):
        th = np.pi * i / n_lat
        for j in range(n_lon):
            ph = 2 * np.pi * j / n_lon
            pts.append([radius * np.sin(th) * np.cos(ph), radius * np.sin(th) * np.sin(ph), radius * np.cos(th)])
    pts = np.array(pts) + rng.uniform(-jitter, jitter, (len(pts), 3))
    ring = lambda i, j: 2 + (i - 1) * n_lon + j % n_lon  # noqa: E731
    tris = []
    for j in range(n_lon):
        tris.append([0, ring(1, j), ring(1, j + 1)])
        tris.append([1, ring(n_lat - 1, j + 1), ring(n_lat - 1, j)])
        for i in range(1, n_lat - 1):
            a, b, c, d = ring(i, j), ring(i + 1, j), ring(i + 1, j + 1), ring(i, j + 1)
            tris += [[a, b, c], [a, c, d]]
    return pts, np.array(tris, dtype=np.int64)


@pytest.fixture(scope="module")
def two_layers():
    """A skin sphere inside a hair shell whose top patch is pushed in through the skin."""
    rng = np.random.default_rng(11)
    sp, st = sphere(6, 10, 1.0, rng)
    hp, ht = sphere(6, 10, 1.12, rng)
    hp[hp[:, 2] > 0.7] *= 0.85  # poke-through patch
    points = np.concatenate([sp, hp])
    triangles = np.concatenate([st, ht + len(sp)])
    t = len(triangles)
    skin = np.arange(t) < len(st)
    wrong = rng.random(t) < 0.6
    part = np.where(skin, -1, rng.integers(0, 3, t)).astype(np.int64)
    wide = np.array([0.0, 0.06, -1.0])
    return dict(points=points, triangles=triangles, skin=skin, wrong=wrong, part=part, wide=wide)


VIEWS = np.array([[1, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0], [0, 0, 1], [0, 0, -1],
                  [0.3, 0.8, 0.5], [-0.6, -0.2, 0.9]], dtype=float)
SPOTS = np.array([[1 / 3, 1 / 3, 1 / 3], [0.6, 0.2, 0.2]])
FINE = np.array([[0.2, 0.2, 0.6], [0.7, 0.1, 0.2], [0.25, 0.5, 0.25], [0.1, 0.8, 0.1]])


def oracle_frame(r):
    d = r * (1.0 / np.sqrt((r[0] * r[0] + r[1] * r[1]) + r[2] * r[2]))
    u = np.array([d[2] * 1.0 - d[1] * 0.0, d[0] * 0.0 - d[2] * 0.0, d[1] * 0.0 - d[0] * 1.0])
    ln = np.sqrt((u[0] * u[0] + u[1] * u[1]) + u[2] * u[2])
    if ln == 0:
        u = np.array([0.0 * d[2] - 1.0 * d[1], 1.0 * d[0] - 0.0 * d[2], 0.0 * d[1] - 0.0 * d[0]])
        ln = np.sqrt((u[0] * u[0] + u[1] * u[1]) + u[2] * u[2])
    u = u * (1.0 / ln)
    v = np.array([d[1] * u[2] - d[2] * u[1], d[2] * u[0] - u[2] * d[0], u[1] * d[0] - u[0] * d[1]])
    return d, u, v


def oracle_search(points, triangles, skin, wrong, part, wide, views, spots, fine, least, off, far):
    corners = points[triangles]  # (t, 3, 3)
    all_t = corners.reshape(-1, 9)
    skin_t = all_t[skin]
    t, k = len(triangles), len(views)
    values, sums = np.zeros(t), np.zeros((len(wide), k))

    def blend(c, w):
        return (c[0] * w[0] + c[1] * w[1]) + c[2] * w[2]

    def width_ok(b, d):
        start = b + far * d
        d1, i1, _ = brute_cast(all_t, start, -d, d, off)
        if d1 is None or not wrong[i1]:
            return False
        t1 = d1 + off
        d2, _, _ = brute_cast(skin_t, start - d * t1, -d, d, off)
        return d2 is not None and d2 > least

    for j in range(k):
        d, u, v = oracle_frame(views[j])
        for i in range(t):
            if part[i] < 0:
                continue
            c = corners[i]
            area = 0.5 * _dot(_cross(c[1] - c[0], c[2] - c[0]), d)
            if area <= 0:
                continue
            seen = False
            for w in spots:
                s = blend(c, w)
                if brute_cast(all_t, s + off * d, d, d, off)[0] is not None:
                    continue
                gd, _, _ = brute_cast(skin_t, s - off * d, -d, d, off)
                if gd is not None and gd > least and gd > 0:
                    seen = True
                    break
            if not seen:
                continue
            g = [brute_depth(all_t, skin_t, blend(c, w), d, off, least) for w in fine]
            h = wide[part[i]] * 0.5
            if h > 0:
                ok = False
                for m, w in enumerate(fine):
                    if g[m] > 0:
                        q = blend(c, w)
                        if all(width_ok(b, d) for b in (q + u * h, q - u * h, q + v * h, q - v * h)):
                            ok = True
                            break
                if not ok:
                    continue
            value = max([0.0] + [x for x in g if not np.isnan(x)])
            count = sum(x > 0 for x in g)
            share = 0.0 if len(fine) == 0 else (area * count) / len(fine)
            values[i] = max(values[i], value)
            sums[part[i], j] += share
    return values, sums


@pytest.mark.wheel
def test_face_through_skin_matches_oracle(two_layers):
    args = dict(two_layers, views=VIEWS, spots=SPOTS, fine=FINE, least=0.02, off=1e-4, far=0.5)
    values, sums = vh.face_through_skin(**args)
    want_v, want_s = oracle_search(**args)
    assert values.shape == (len(args["triangles"]),) and sums.shape == (3, len(VIEWS))
    np.testing.assert_allclose(values, want_v, rtol=0, atol=1e-12)
    np.testing.assert_allclose(sums, want_s, rtol=0, atol=1e-12)
    assert (values > 0).sum() > 5 and (sums[1] > 0).any() and (sums[0] > 0).any()


def test_same_result_with_one_and_many_threads(two_layers):
    args = dict(two_layers, views=VIEWS, spots=SPOTS, fine=FINE, least=0.02, off=1e-4, far=0.5)
    try:
        probe.set_threads(1)
        one = vh.face_through_skin(**args)
    finally:
        probe.set_threads(0)
    many = vh.face_through_skin(**args)
    for a, b in zip(one, many):
        assert a.tobytes() == b.tobytes()


def _base(t=2):
    points = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1.0]])
    tris = np.array([[0, 1, 2], [0, 2, 3]][:t], dtype=np.int64).reshape(t, 3)
    return dict(points=points, triangles=tris, skin=np.ones(t, bool), wrong=np.zeros(t, bool),
                part=np.zeros(t, np.int64), wide=np.array([0.0]), views=np.array([[0, 0, 1.0]]),
                spots=SPOTS, fine=FINE, least=0.0, off=1e-3, far=1.0)


@pytest.mark.parametrize("change, exc, text", [
    (dict(points=np.zeros((4, 2))), ValueError, "Expected (n, 3) array"),
    (dict(triangles=np.array([[0, 1, 9], [0, 1, 2]], np.int64)), ValueError, "A triangle names a vertex past the count"),
    (dict(skin=np.ones(1, bool), wrong=np.ones(1, bool)), ValueError, "Every triangle needs its skin, wrong and part flags"),
    (dict(skin=np.ones(1, bool), part=np.array([0, 5], np.int64)), ValueError, "Every triangle needs its skin"),
    (dict(part=np.zeros(0, np.int64)), ValueError, "Every triangle needs its skin, wrong and part flags"),
    (dict(wrong=np.ones(4, bool)[::2]), TypeError, "The given array is not contiguous or is misaligned."),
    (dict(wide=np.zeros(4)[::2]), TypeError, "The given array is not contiguous or is misaligned."),
    (dict(part=np.array([0, 1], np.int64)), ValueError, "A triangle's part has no width"),
    (dict(part=np.array([0, 1], np.int64), views=np.zeros((1, 2))), ValueError, "A triangle's part has no width"),
    (dict(views=np.zeros((1, 2))), ValueError, "Expected (n, 3) array"),
    (dict(spots=np.zeros((6, 3))[::2]), TypeError, "The given array is not contiguous or is misaligned."),
    (dict(fine=np.zeros((1, 4))), ValueError, "Expected (n, 3) array"),
    (dict(off=0.0), ValueError, "The ray offset must be positive and finite"),
    (dict(off=-1e-3), ValueError, "The ray offset must be positive and finite"),
    (dict(off=np.nan), ValueError, "The ray offset must be positive and finite"),
    (dict(off=np.inf), ValueError, "The ray offset must be positive and finite"),
    (dict(off=0.0, fine=np.zeros((1, 4))), ValueError, "Expected (n, 3) array"),
    (dict(skin=np.ones(2, np.int64)), TypeError, "skin"),
    (dict(least="x"), TypeError, "least"),
])
def test_errors_in_order(change, exc, text):
    with pytest.raises(exc) as e:
        vh.face_through_skin(**dict(_base(), **change))
    assert text in str(e.value) or text in "".join(getattr(e.value, "__notes__", []))


def test_edge_cases():
    empty = vh.face_through_skin(**dict(_base(0), wide=np.zeros(3), views=np.zeros((2, 3))))
    assert empty[0].shape == (0,) and empty[1].shape == (3, 2) and not empty[1].any()
    no_views = vh.face_through_skin(**dict(_base(), views=np.zeros((0, 3))))
    assert not no_views[0].any() and no_views[1].shape == (1, 0)
    negative = vh.face_through_skin(**dict(_base(), part=np.array([-1, -5], np.int64)))
    assert not negative[0].any() and not negative[1].any()


def test_view_along_y_and_empty_fine(two_layers):
    base = dict(two_layers, spots=SPOTS, least=0.02, off=1e-4, far=0.5)
    for views in (np.array([[0, 1.0, 0]]), np.array([[0, -2.0, 0]])):
        args = dict(base, views=views, fine=FINE)
        v, s = vh.face_through_skin(**args)
        wv, ws = oracle_search(**args)
        np.testing.assert_allclose(s, ws, rtol=0, atol=1e-12)
        np.testing.assert_allclose(v, wv, rtol=0, atol=1e-12)
        assert s[1].any()  # the width probes work for a view along y
    v, s = vh.face_through_skin(**dict(base, views=VIEWS[:2], fine=np.zeros((0, 3))))
    assert not np.isnan(s).any() and not v.any() and not s[1].any()
    v, s = vh.face_through_skin(**dict(base, views=VIEWS[:2], spots=np.zeros((0, 3)), fine=FINE))
    assert not v.any() and not s.any()

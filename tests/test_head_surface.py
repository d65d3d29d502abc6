"""Head surface lookup: closest triangles, entry points of strands and lifting of sunken points (probe entries)."""
import math

import numpy as np
import pytest

import hair_fixtures as hf
from conftest import probe_or_stand_in

probe = probe_or_stand_in()


def icosphere(levels=2, radius=1.0):
    points, triangles = hf.unit_sphere(levels)
    return points * radius, triangles


def segment_distance(p, a, b):
    ab = b - a
    t = np.clip(np.einsum("...k,...k", p - a, ab) / np.einsum("...k,...k", ab, ab), 0.0, 1.0)
    return np.linalg.norm(p - (a + t[..., None] * ab), axis=-1)


def brute_distances(points, verts, tris):
    """Distance from every point to every triangle, (n, t)."""
    p = points[:, None, :]
    a, b, c = (verts[tris[:, i]][None, :, :] for i in range(3))
    n = np.cross(b - a, c - a)
    n = n / np.linalg.norm(n, axis=-1, keepdims=True)
    h = np.einsum("...k,...k", p - a, n)
    q = p - h[..., None] * n
    inside = np.ones(h.shape, bool)
    for u, w in ((a, b), (b, c), (c, a)):
        inside &= np.einsum("...k,...k", np.cross(w - u, q - u), n) >= 0
    edges = np.minimum(np.minimum(segment_distance(p, a, b), segment_distance(p, b, c)), segment_distance(p, c, a))
    return np.where(inside, np.abs(h), edges)


@pytest.fixture(scope="module")
def head():
    return icosphere(2, 0.1)


def test_nearest_hits_match_brute_force(head):
    verts, tris = head
    rng = np.random.default_rng(4)
    d = rng.normal(size=(400, 3))
    points = d / np.linalg.norm(d, axis=1, keepdims=True) * rng.uniform(0.06, 0.14, size=(400, 1))
    w, t, dist = probe.nearest_surface_hits(verts, tris, points)
    brute = brute_distances(points, verts, tris)
    np.testing.assert_allclose(dist, brute.min(axis=1), rtol=0, atol=1e-12)
    corners = verts[tris[t]]
    closest = np.einsum("nk,nkj->nj", w, corners)
    np.testing.assert_allclose(np.linalg.norm(points - closest, axis=1), dist, rtol=0, atol=1e-12)
    p, n = probe.closest_surface_points(verts, tris, points)
    np.testing.assert_allclose(p, closest, rtol=0, atol=1e-15)
    normals, centroids, reach = probe.surface_lookup(verts, tris)
    np.testing.assert_array_equal(n, normals[t])
    # Outward unit normals on a sphere wound this way.
    np.testing.assert_allclose(np.linalg.norm(normals, axis=1), 1.0, atol=1e-12)
    assert (np.einsum("ij,ij->i", normals, centroids) > 0).all()
    # Repeated calls give the same bits.
    w2, t2, dist2 = probe.nearest_surface_hits(verts, tris, points)
    assert w2.tobytes() == w.tobytes() and t2.tobytes() == t.tobytes() and dist2.tobytes() == dist.tobytes()


ONE = (np.array([[0.0, 0, 0], [1.0, 0, 0], [0.0, 2.0, 0]]), np.array([[0, 1, 2]], dtype=np.int64))


def test_one_triangle_reach_and_radius_query():
    verts, tris = ONE
    normals, centroids, reach = probe.surface_lookup(verts, tris)
    c = verts.mean(axis=0)
    np.testing.assert_allclose(centroids[0], c, atol=1e-15)
    assert reach == max(np.linalg.norm(verts - centroids[0], axis=1))
    np.testing.assert_array_equal(normals[0], [0.0, 0.0, 1.0])
    r = 0.05
    bound = r + reach + 1e-9
    inside = centroids[0] + np.array([0.0, 0.0, bound * (1 - 1e-12)])
    outside = centroids[0] + np.array([0.0, 0.0, bound * (1 + 1e-9)])
    hit = probe.surface_hit_within(verts, tris, inside, r)
    assert hit is not None and hit[1] == 0
    assert hit[2] == pytest.approx(bound, rel=1e-9)  # farther than r: callers compare themselves
    assert probe.surface_hit_within(verts, tris, outside, r) is None
    # The nearest search finds the one triangle from anywhere.
    w, t, d = probe.nearest_surface_hits(verts, tris, np.array([[50.0, -30.0, 7.0]]))
    assert t[0] == 0 and np.isfinite(d[0])


def test_degenerate_triangle_has_zero_normal():
    verts = np.array([[0.0, 0, 0], [1.0, 0, 0], [2.0, 0, 0], [0.0, 1, 0]])
    tris = np.array([[0, 1, 2], [0, 1, 3]], dtype=np.int64)
    normals, _, _ = probe.surface_lookup(verts, tris)
    np.testing.assert_array_equal(normals[0], [0.0, 0.0, 0.0])
    np.testing.assert_array_equal(normals[1], [0.0, 0.0, 1.0])


def test_head_without_triangles():
    verts = np.zeros((3, 3))
    tris = np.zeros((0, 3), dtype=np.int64)
    w, t, d = probe.nearest_surface_hits(verts, tris, np.array([[0.0, 0, 0], [1.0, 2, 3]]))
    np.testing.assert_array_equal(w, 0.0)
    np.testing.assert_array_equal(t, 0)
    assert np.isposinf(d).all()
    assert probe.surface_hit_within(verts, tris, (0.0, 0.0, 0.0), 1.0) is None
    ((entries, index),) = probe.surface_entry_points(verts, tris, [np.zeros((6, 3))], 0.5)
    assert entries.shape == (0, 3) and len(index) == 0
    pts = np.array([[0.0, 0, -0.01]])
    np.testing.assert_array_equal(probe.lift_points_off_head(verts, tris, pts, np.zeros(1, np.uint8)), pts)
    with pytest.raises(ValueError):
        probe.closest_surface_points(verts, tris, pts)


# A flat head: the square [-1, 1]^2 in the plane z = 0, normal +z.
FLAT = (np.array([[-1.0, -1, 0], [1.0, -1, 0], [1.0, 1, 0], [-1.0, 1, 0]]),
        np.array([[0, 1, 2], [0, 2, 3]], dtype=np.int64))


def strand_along_x(z0, n=6, dz=0.0):
    return np.array([[0.1 * i - 0.2, 0.05, z0 + dz * i] for i in range(n)])


@pytest.mark.parametrize(
    "strand, expected",
    [
        (strand_along_x(0.01, 3), []),             # 3 points: none
        (strand_along_x(0.01, 4), [0]),            # 4 points: P0 only
        (strand_along_x(0.01, 7), [0, 1, 2, 3]),   # i < L - 3
        (strand_along_x(0.025, 7), []),            # over 0.02 away
        (strand_along_x(0.015, 7, 0.002), [0, 1, 2]),  # rises past 0.02 at P3
    ],
)
def test_entry_points(strand, expected):
    verts, tris = FLAT
    alpha = math.radians(30.0)
    (out,) = probe.surface_entry_points(verts, tris, [strand], alpha)
    points, index = out
    assert list(index) == expected
    for e, k in zip(points, index):
        delta = strand[k][2]
        # Back along -x (against travel) by delta / tan(alpha), on the plane.
        np.testing.assert_allclose(e, [strand[k][0] - delta / math.tan(alpha), strand[k][1], 0.0], atol=1e-15)


@pytest.mark.parametrize(
    "point, root, lifted",
    [
        ((0.1, 0.2, -0.01), 0, True),       # inside, straight below
        ((0.1, 0.2, -0.025), 0, True),      # 0.025 deep: within 0.03
        ((0.1, 0.2, -0.035), 0, False),     # too deep
        ((0.1, 0.2, 0.0), 0, False),        # on the surface
        ((0.1, 0.2, 0.01), 0, False),       # above
        ((0.1, 0.2, -0.01), 1, False),      # root points never move
        ((1.02, 0.2, -0.005), 0, False),    # below the edge, more than 60 degrees off the normal
        ((1.002, 0.2, -0.01), 0, True),     # just past the edge, within 60 degrees
    ],
)
def test_lift_points(point, root, lifted):
    verts, tris = FLAT
    pts = np.array([point, (0.3, 0.3, 0.5)])
    out = probe.lift_points_off_head(verts, tris, pts, np.array([root, 0], np.uint8))
    np.testing.assert_array_equal(out[1], pts[1])
    if lifted:
        x, y = min(point[0], 1.0), point[1]
        np.testing.assert_allclose(out[0], [x, y, 0.001], atol=1e-15)
    else:
        np.testing.assert_array_equal(out[0], pts[0])


def test_strand_passes_repeat_at_any_thread_count(head):
    verts, tris = head
    rng = np.random.default_rng(8)
    d = rng.normal(size=(3000, 3))
    pts = d / np.linalg.norm(d, axis=1, keepdims=True) * rng.uniform(0.07, 0.11, size=(3000, 1))
    roots = (rng.random(3000) < 0.2).astype(np.uint8)
    strands = [pts[i:i + 12] for i in range(0, 3000, 12)]

    def run():
        lifted = probe.lift_points_off_head(verts, tris, pts, roots)
        entries = probe.surface_entry_points(verts, tris, strands, 0.4)
        return lifted.tobytes() + b"".join(p.tobytes() + k.tobytes() for p, k in entries)

    many = run()
    probe.set_threads(1)
    try:
        one = run()
    finally:
        probe.set_threads(0)
    assert one == many
    lifted = np.frombuffer(many[: pts.nbytes]).reshape(-1, 3)
    moved = (lifted != pts).any(axis=1)
    assert moved.any() and not moved[roots == 1].any()
    # Every moved point now lies 1 mm outside the sphere's faces, near the surface.
    r = np.linalg.norm(lifted[moved], axis=1)
    assert (r > 0.095).all() and (r < 0.1011).all()


@pytest.mark.parametrize("nan_vertex", [False, True])
def test_batched_searches_match_lone_queries(nan_vertex):
    """A batch bounds each search by the answer before it; every answer must be the lone query's, bit for bit."""
    verts, tris = icosphere(3, 0.1)
    if nan_vertex:
        verts[7] = np.nan
    s = np.linspace(0, 1, 240)
    path = np.stack([np.cos(9 * s), np.sin(9 * s) * np.cos(2 * s), np.sin(9 * s) * np.sin(2 * s)], axis=1)
    points = path * (0.1 + 0.02 * np.sin(31 * s))[:, None]  # in and out of the head, 1 to 4 mm apart
    points[[40, 41]] = np.nan
    points[90, 1] = np.inf
    points[150] = [3.0, 0.0, 0.0]
    batch = probe.nearest_surface_hits(verts, tris, points)
    lone = [probe.nearest_surface_hits(verts, tris, p[None]) for p in points]
    for got, want in zip(batch, zip(*lone)):
        assert got.tobytes() == np.concatenate(want).tobytes()
    flags = (np.arange(len(points)) % 17 == 0).astype(np.uint8)
    lifted = probe.lift_points_off_head(verts, tris, points, flags)
    alone = np.concatenate([probe.lift_points_off_head(verts, tris, p[None], f[None]) for p, f in zip(points, flags)])
    assert lifted.tobytes() == alone.tobytes()
    assert not np.array_equal(lifted[np.isfinite(points)], points[np.isfinite(points)])  # some points moved

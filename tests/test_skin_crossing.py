"""Skin and Skin.crossing: the grids against their definition, and the crossing faces against an
all-pairs NumPy transcription of the same tests in the same operation order."""

import numpy as np
import pytest

import vanto_hairkit_native as vh
from conftest import ends, peak_growth_kib
from hair_fixtures import hair_mesh, head_mesh

probe = pytest.importorskip("vanto_hairkit_probe")

I64 = np.int64
LOWEST = np.finfo(np.float64).min
SHAPE = "Hair points and triangles must be (n, 3)"
CONTIGUOUS = "The given array is not contiguous or is misaligned."
NO_POINT = "The cloth refers to a point it doesn't have"


# --- the oracle -------------------------------------------------------------------------------

def cross(a, b):
    return np.stack([a[..., 1] * b[..., 2] - a[..., 2] * b[..., 1],
                     a[..., 2] * b[..., 0] - a[..., 0] * b[..., 2],
                     a[..., 0] * b[..., 1] - a[..., 1] * b[..., 0]], axis=-1)


def dot(a, b):
    return (a[..., 0] * b[..., 0] + a[..., 1] * b[..., 1]) + a[..., 2] * b[..., 2]


def centroids(c):
    return ((c[:, 0] + c[:, 1]) + c[:, 2]) / 3.0


def radii(c, m):
    d = c - m[:, None, :]
    dist = np.sqrt((d[..., 0] * d[..., 0] + d[..., 1] * d[..., 1]) + d[..., 2] * d[..., 2])
    return np.where(np.isnan(dist), LOWEST, dist).max(axis=1)


def boxes(c):
    with np.errstate(invalid="ignore"):
        lo = np.where(np.isnan(c), np.inf, c).min(axis=1) - 1e-6
        hi = np.where(np.isnan(c), -np.inf, c).max(axis=1) + 1e-6
    return lo, hi


def segment_hits(p, q, a, b, c):
    """Segment p-q against triangle a, b, c (all broadcast): inv = 1 / det, then products."""
    with np.errstate(all="ignore"):
        e1, e2, d = b - a, c - a, q - p
        h = cross(d, e2)
        det = dot(e1, h)
        inv = 1.0 / det
        s = p - a
        u = dot(s, h) * inv
        k = cross(s, e1)
        v = dot(d, k) * inv
        t = dot(e2, k) * inv
        return ~(np.abs(det) <= 1e-14) & (t >= 0) & (t <= 1) & (u >= 0) & (v >= 0) & (u + v <= 1)


def exposed_classes(head, tris, cap):
    """Per head triangle: corners, and class 0 / 1, or -1 under the cap."""
    c = head[tris]
    m = centroids(c)
    r = radii(c, m)
    cls = np.where(r <= 0.006, 0, 1)
    if cap is not None and len(cap) and len(tris):
        d = m[:, None, :] - cap[None, :, :]
        near = np.sqrt((d[..., 0] * d[..., 0] + d[..., 1] * d[..., 1]) + d[..., 2] * d[..., 2]).min(axis=1)
        cls = np.where(near > 0.015, cls, -1)
    return c, m, r, cls


def brute_crossing(head, tris, cap, hair, faces):
    """Every face against every exposed skin triangle: sphere, boxes, then the six tests."""
    sc, sm, sr, cls = exposed_classes(head, tris, cap)
    if len(faces) == 0:
        return np.zeros(0, I64)
    fc = hair[faces]
    fm = centroids(fc)
    fr = radii(fc, fm)
    flo, fhi = boxes(fc)
    hit = np.zeros(len(faces), bool)
    for k in (0, 1):
        sel = cls == k
        if not sel.any():
            continue
        big = sr[sel].max()
        s, m = sc[sel][None], sm[sel][None]
        slo, shi = boxes(sc[sel])
        reach = big + fr[:, None]
        with np.errstate(invalid="ignore", over="ignore"):
            d = m - fm[:, None, :]
            near = (d[..., 0] * d[..., 0] + d[..., 1] * d[..., 1]) + d[..., 2] * d[..., 2] <= reach * reach
            near &= ((shi[None] >= flo[:, None]) & (fhi[:, None] >= slo[None])).all(axis=-1)
        f = fc[:, None]
        touch = np.zeros_like(near)
        for e, n in ((0, 1), (1, 2), (2, 0)):
            touch |= segment_hits(f[..., e, :], f[..., n, :], s[..., 0, :], s[..., 1, :], s[..., 2, :])
            touch |= segment_hits(s[..., e, :], s[..., n, :], f[..., 0, :], f[..., 1, :], f[..., 2, :])
        hit |= (near & touch).any(axis=1)
    return np.flatnonzero(hit).astype(I64)


def random_pair(rng, lattice):
    """A small skin and hair soup in a 6 cm box: triangles of mixed sizes, some under a cap."""
    def soup(n, big):
        base = rng.uniform(0, 0.06, (n, 1, 3))
        size = np.where(rng.random((n, 1, 1)) < 0.5, 0.006, big)
        pts = (base + rng.uniform(-1, 1, (n, 3, 3)) * size).reshape(-1, 3)
        if lattice:
            pts = np.round(pts * 256) / 256  # exact touching and coplanar cases
        order = rng.permutation(3 * n)  # points in shuffled order, faces naming them
        out = np.empty_like(pts)
        out[order] = pts
        return out, order.reshape(n, 3).astype(I64)
    head, tris = soup(int(rng.integers(0, 120)), 0.02)
    hair, faces = soup(int(rng.integers(0, 120)), 0.015)
    cap = None
    if rng.random() < 0.6:
        cap = rng.uniform(0, 0.06, (int(rng.integers(0, 20)), 3))
    return head, tris, cap, hair, faces


# --- crossing against the brute force ---------------------------------------------------------

@pytest.mark.parametrize("lattice", [False, True])
def test_crossing_matches_all_pairs(lattice):
    rng = np.random.default_rng(7 + lattice)
    found = 0
    for _ in range(25):
        head, tris, cap, hair, faces = random_pair(rng, lattice)
        got = vh.Skin(head, tris, cap).crossing(hair, faces)
        assert got.dtype == I64 and got.ndim == 1
        want = brute_crossing(head, tris, cap, hair, faces)
        np.testing.assert_array_equal(got, want)
        found += len(want)
    assert found > 50


def test_crossing_on_fixture_head():
    head = head_mesh(rings=20, segments=28)
    hair = hair_mesh(head, seed=3)
    # The hair pulled in towards the centre by up to 7 %: pieces dip through the skin.
    rng = np.random.default_rng(0)
    points = head.centre + (hair.points - head.centre) * rng.uniform(0.93, 1.0, (len(hair.points), 1))
    cap = head.cover
    got = vh.Skin(head.points, head.triangles, haircap=cap).crossing(points, hair.triangles)
    np.testing.assert_array_equal(got, brute_crossing(head.points, head.triangles, cap, points, hair.triangles))
    bare = vh.Skin(head.points, head.triangles).crossing(points, hair.triangles)
    np.testing.assert_array_equal(bare, brute_crossing(head.points, head.triangles, None, points, hair.triangles))
    # The cap hides skin: fewer faces cross, and only faces that cross the bare head.
    assert 0 < len(got) < len(bare) and set(got) <= set(bare)


def test_same_result_on_one_thread():
    rng = np.random.default_rng(3)
    head, tris, cap, hair, faces = random_pair(rng, True)
    hair = np.concatenate([hair] * 40)
    faces = np.concatenate([faces + k * (len(hair) // 40) for k in range(40)])
    skin = vh.Skin(head, tris, cap)
    many = skin.crossing(hair, faces)
    try:
        probe.set_threads(1)
        one = skin.crossing(hair, faces)
    finally:
        probe.set_threads(0)
    np.testing.assert_array_equal(one, many)


# --- edge cases and errors of crossing ----------------------------------------------------------

SKIN = np.array([[0.0, 0.0, 0.0], [0.01, 0.0, 0.0], [0.0, 0.01, 0.0]])
SKIN_TRIS = np.array([[0, 1, 2]], I64)


@pytest.mark.parametrize("face, crosses", [
    ([[0.002, 0.002, -0.004], [0.003, 0.002, 0.004], [0.002, 0.003, 0.004]], True),   # an edge pierces it
    ([[0.002, 0.002, 0.0], [0.004, 0.002, 0.01], [0.002, 0.004, 0.01]], True),       # a vertex on the skin
    ([[0.0, 0.004, 0.0], [0.004, 0.004, 0.01], [0.0, 0.008, 0.01]], True),           # a vertex on its edge
    ([[0.002, 0.002, 1e-7], [0.004, 0.002, 0.01], [0.002, 0.004, 0.01]], False),     # 1e-7 in front
    ([[0.002, 0.002, 0.0], [0.02, 0.002, 0.0], [0.002, 0.02, 0.0]], False),          # coplanar overlap
    ([[0.5, 0.5, 0.5], [0.51, 0.5, 0.5], [0.5, 0.51, 0.5]], False),                  # far away
])
def test_crossing_edge_cases(face, crosses):
    hair = np.array(face)
    got = vh.Skin(SKIN, SKIN_TRIS).crossing(hair, np.array([[0, 1, 2]], I64))
    assert got.tolist() == ([0] if crosses else [])
    np.testing.assert_array_equal(got, brute_crossing(SKIN, SKIN_TRIS, None, hair, np.array([[0, 1, 2]], I64)))


def test_face_crossing_many_triangles_listed_once():
    # A strip of skin triangles in both size classes, a face piercing all of them.
    small = SKIN * 0.5  # radius 0.0037
    head = np.concatenate([small, SKIN * 3 + [0, 0, 0.001], small + [0, 0, 0.002]])
    tris = np.arange(9, dtype=I64).reshape(3, 3)
    hair = np.array([[0.001, 0.001, -0.01], [0.0012, 0.001, 0.01], [0.001, 0.0012, 0.01],
                     [0.3, 0.3, 0.3], [0.31, 0.3, 0.3], [0.3, 0.31, 0.3]])
    faces = np.array([[3, 4, 5], [0, 1, 2], [0, 1, 2]], I64)
    assert len(probe.skin_grids(head, tris)) == 2
    assert vh.Skin(head, tris).crossing(hair, faces).tolist() == [1, 2]


@pytest.mark.parametrize("head, tris, cap", [
    (np.zeros((0, 3)), np.zeros((0, 3), I64), None),   # no triangles
    (SKIN, SKIN_TRIS, np.array([[0.003, 0.003, 0.0]])),  # all under the cap
])
def test_skin_without_grids(head, tris, cap):
    assert probe.skin_grids(head, tris, cap) == []
    hair = np.array([[0.002, 0.002, -0.004], [0.003, 0.002, 0.004], [0.002, 0.003, 0.004]])
    assert vh.Skin(head, tris, cap).crossing(hair, np.array([[0, 1, 2]], I64)).tolist() == []


def test_empty_faces():
    skin = vh.Skin(SKIN, SKIN_TRIS)
    for hair in (np.zeros((0, 3)), SKIN):
        out = skin.crossing(hair, np.zeros((0, 3), I64))
        assert out.dtype == I64 and out.shape == (0,)


def test_fortran_faces_equal_their_c_copy():
    rng = np.random.default_rng(11)
    head, tris, cap, hair, faces = random_pair(rng, True)
    skin = vh.Skin(head, tris, cap)
    f = np.asfortranarray(faces)
    assert not f.flags.c_contiguous
    np.testing.assert_array_equal(skin.crossing(hair, f), skin.crossing(hair, np.ascontiguousarray(faces)))


@pytest.mark.parametrize("hair, faces, error, text", [
    (np.zeros((3, 2)), np.array([[0, 1, 2]], I64), ValueError, SHAPE),
    (np.zeros((0, 2)), np.zeros((0, 3), I64), ValueError, SHAPE),
    (np.zeros((3, 6))[:, ::2], np.array([[0, 1, 2]], I64), ValueError, SHAPE),
    (np.zeros((3, 3)), np.array([[0, 1, 2, 0]], I64), ValueError, SHAPE),
    (np.zeros((3, 3)), np.zeros((0, 4), I64), ValueError, SHAPE),
    (np.zeros((3, 3)), np.zeros((2, 6), I64)[:, ::2], TypeError, CONTIGUOUS),
    (np.zeros((3, 3)), np.array([[0, 1, 3]], I64), ValueError, NO_POINT),
    (np.zeros((3, 3)), np.array([[0, -1, 2]], I64), ValueError, NO_POINT),
    (np.zeros((3, 3), np.float32), np.array([[0, 1, 2]], I64), TypeError, "hair"),
    (np.zeros((3, 3)), np.array([0, 1, 2], I64), TypeError, "faces"),
])
def test_crossing_errors(hair, faces, error, text):
    skin = vh.Skin(SKIN, SKIN_TRIS)
    with pytest.raises(error) as e:
        skin.crossing(hair, faces)
    assert text in str(e.value) + " ".join(getattr(e.value, "__notes__", []))


def test_crossing_keywords_and_signatures():
    skin = vh.Skin(head=SKIN, head_triangles=SKIN_TRIS, haircap=None)
    hair = np.array([[0.002, 0.002, -0.004], [0.003, 0.002, 0.004], [0.002, 0.003, 0.004]])
    assert skin.crossing(faces=np.array([[0, 1, 2]], I64), hair=hair).tolist() == [0]
    assert vh.Skin.__text_signature__ == "(head, head_triangles, haircap=None)"
    assert vh.Skin.crossing.__text_signature__ == "($self, hair, faces)"


# --- the grids ---------------------------------------------------------------------------------

def tri_at(centre, radius):
    """A triangle round `centre` (its centroid when centre's y is 0) whose farthest corner is
    `radius` away."""
    c = np.asarray(centre, float)
    return np.array([c - [0, radius, 0], c + [0, radius, 0], c])


def grid_fields_oracle(head, tris, cap):
    """Each grid's fields by the definition, with the Part's cell counts (finite inputs)."""
    c, m, r, cls = exposed_classes(head, tris, cap)
    out = []
    for k in (0, 1):
        sel = np.flatnonzero(cls == k)
        if not len(sel):
            continue
        big = r[sel].max()
        origin, top = m[sel].min(axis=0), m[sel].max(axis=0)
        cell = max(2 * big, 0.01)
        n = (np.floor((top - origin) / cell) + 1).astype(I64)
        idx = np.minimum(np.floor(np.maximum((m[sel] - origin) / cell, 0)).astype(I64), n - 1)
        home = idx[:, 0] + (idx[:, 1] + idx[:, 2] * n[1]) * n[0]
        starts = np.concatenate([[0], np.cumsum(np.bincount(home, minlength=n.prod()))])
        lo, hi = boxes(c[sel])
        out.append(dict(corners=c[sel].reshape(-1, 9), centroids=m[sel], boxes=np.concatenate([lo, hi], 1),
                        cell_starts=starts, cell_items=np.argsort(home, kind="stable"), max_radius=big,
                        origin=origin, cell=cell, nx=n[0], ny=n[1], nz=n[2]))
    return out


def test_grid_fields_match_definition():
    rng = np.random.default_rng(5)
    for _ in range(10):
        head, tris, cap, _, _ = random_pair(rng, False)
        got = probe.skin_grids(head, tris, cap)
        want = grid_fields_oracle(head, tris, cap)
        assert len(got) == len(want)
        for g, w in zip(got, want):
            assert g.keys() == w.keys()
            for key in w:
                np.testing.assert_array_equal(g[key], w[key], err_msg=key)


def test_one_small_triangle():
    (g,) = probe.skin_grids(tri_at([0.1, 0.2, 0.3], 0.002), np.array([[0, 1, 2]], I64))
    assert (g["cell"], g["nx"], g["ny"], g["nz"]) == (0.01, 1, 1, 1)
    assert g["cell_starts"].tolist() == [0, 1] and g["cell_items"].tolist() == [0]
    assert g["max_radius"] == pytest.approx(0.002, rel=1e-12)


def test_eleven_cells_along_x():
    # No centroid ((a + b) + c) / 3 is exactly 0.1; the one next above it is.
    head = np.concatenate([tri_at([0, 0, 0], 0.002), tri_at([0.1, 0, 0], 0.002)])
    (g,) = probe.skin_grids(head, np.arange(6, dtype=I64).reshape(2, 3))
    assert g["centroids"][:, 0].tolist() == [0.0, 0.10000000000000002]
    assert (g["nx"], g["ny"], g["nz"]) == (11, 1, 1)  # all centroids at one z: nz = 1
    assert g["cell_starts"].tolist() == [0] + [1] * 10 + [2]  # x = 0.1 falls in the last cell


def test_radius_exactly_small_limit():
    # Corners 0.006 from the centroid exactly: the small class.
    head = np.array([[0.006, 0, 0], [-0.006, 0, 0], [0, 0, 0]])
    head2 = np.array([[0.0061, 0, 0.5], [-0.0061, 0, 0.5], [0, 0, 0.5]])
    tris = np.array([[0, 1, 2], [3, 4, 5]], I64)
    grids = probe.skin_grids(np.concatenate([head, head2]), tris)
    assert [g["max_radius"] for g in grids] == [0.006, 0.0061]
    only_small = probe.skin_grids(head, tris[:1])
    assert len(only_small) == 1 and only_small[0]["max_radius"] == 0.006


@pytest.mark.parametrize("offset, exposed", [(0.015, False), (0.0150001, True), (0.01, False), (0.02, True)])
def test_cap_reach_boundary(offset, exposed):
    head = tri_at([0, 0, 0], 0.001)
    cap = np.array([[5.0, 5.0, 5.0], [offset, 0.0, 0.0]])
    assert len(probe.skin_grids(head, np.array([[0, 1, 2]], I64), cap)) == (1 if exposed else 0)


@pytest.mark.parametrize("cap", [None, np.zeros((0, 3))])
def test_no_cap_exposes_everything(cap):
    head = np.concatenate([tri_at([0, 0, 0], 0.001), tri_at([0.05, 0, 0], 0.02)])
    grids = probe.skin_grids(head, np.arange(6, dtype=I64).reshape(2, 3), cap)
    assert [len(g["cell_items"]) for g in grids] == [1, 1]


def test_skin_constructor_errors():
    with pytest.raises(ValueError, match="A triangle names a vertex past the count"):
        vh.Skin(SKIN, np.array([[0, 1, 3]], I64))
    with pytest.raises(ValueError, match="A triangle names a negative or too large vertex"):
        vh.Skin(SKIN, np.array([[0, 1, -1]], I64))
    with pytest.raises(ValueError, match="Triangles need three columns"):
        vh.Skin(SKIN, np.array([[0, 1]], I64))
    with pytest.raises(TypeError) as e:
        vh.Skin(SKIN, SKIN_TRIS, haircap=np.zeros(3))
    assert "haircap" in " ".join(getattr(e.value, "__notes__", [])) + str(e.value)
    with pytest.raises(TypeError, match="Skin"):
        vh.Skin(SKIN)


# --- far-flung and infinite heads -----------------------------------------------------------------

def test_segment_test_bounds_inclusive():
    a, b, c = [0.0, 0, 0], [1.0, 0, 0], [0.0, 1, 0]
    rows = [  # p, q, hit
        ([0.2, 0.2, -1], [0.2, 0.2, 0], True),     # ends on the triangle (t = 1)
        ([0.0, 0.0, -1], [0.0, 0.0, 1], True),     # through a corner
        ([0.5, 0.5, -1], [0.5, 0.5, 1], True),     # through the far edge (u + v = 1)
        ([0.0, 0.3, -1], [0.0, 0.3, 1], True),     # through an edge (u = 0)
        ([0.2, 0.2, -1], [0.2, 0.2, -1e-9], False),
        ([0.2, 0.2, 0], [0.3, 0.2, 0], False),     # in the plane
        ([0.2, 0.2, -1], [0.2, 0.2 + 1e-15, -1], False),  # parallel
        ([np.nan, 0.2, -1], [0.2, 0.2, 1], False),
    ]
    p, q, want = (np.array([r[i] for r in rows]) for i in range(3))
    tri = [np.tile(x, (len(rows), 1)) for x in (a, b, c)]
    got = probe.skin_segment_hits(p, q, *tri)
    assert got.tolist() == want.tolist()
    np.testing.assert_array_equal(got, segment_hits(p, q, *tri))


@pytest.mark.parametrize("far", [1e6, np.inf, -np.inf, np.nan])
def test_far_and_infinite_head_points(far):
    rng = np.random.default_rng(2)
    head, tris, _, hair, faces = random_pair(rng, True)
    cap = rng.uniform(0, 0.06, (6, 3))  # the centroid out there has a NaN distance to it (or +inf)
    head = np.concatenate([head, tri_at([far, 0.0, 0.0], 0.002), [[far, 0.01, 0.0], [0.0, 0.02, 0.0],
                                                                  [0.01, 0.02, 0.0]]])
    n = len(head)
    tris = np.concatenate([tris, [[n - 6, n - 5, n - 4], [n - 3, n - 2, n - 1]]]).astype(I64)
    grow = peak_growth_kib(lambda: ends(lambda: probe.skin_grids(head, tris, cap)))
    assert grow < 64 * 1024
    for g in probe.skin_grids(head, tris, cap):
        assert len(g["cell_starts"]) <= 8 * len(g["cell_items"]) + 4096
    hair[:4, 0] = far  # and some hair faces out there too
    got = vh.Skin(head, tris, cap).crossing(hair, faces)
    with np.errstate(all="ignore"):
        np.testing.assert_array_equal(got, brute_crossing(head, tris, cap, hair, faces))


def test_enlarged_cells_keep_results():
    # Two clusters a kilometre apart: the table would hold 10^15 cells at 1 cm.
    rng = np.random.default_rng(9)
    head, tris, cap, hair, faces = random_pair(rng, True)
    tris = np.concatenate([tris, tris + len(head)]).astype(I64)
    head = np.concatenate([head, head + 1000.0])
    faces = np.concatenate([faces, faces + len(hair)]).astype(I64)
    hair = np.concatenate([hair, hair + 1000.0])
    grids = probe.skin_grids(head, tris)
    assert all(g["cell"] > 1.0 for g in grids)
    got = vh.Skin(head, tris).crossing(hair, faces)
    np.testing.assert_array_equal(got, brute_crossing(head, tris, None, hair, faces))

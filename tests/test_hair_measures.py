"""Mesh measures: vertex areas, oriented normals, surface samples (and, through the probe, the
normal sums, piece bounds and nearest head points), plus the head-and-hair fixture kit."""

import numpy as np
import pytest

import hair_fixtures as hf
import vanto_hairkit_native as vh
from conftest import ends

MASK = (1 << 64) - 1
INC = 0x9E3779B97F4A7C15
START = 0xE1BA9696A1C386FF


# --- NumPy references -----------------------------------------------------------------------

def face_vectors(points, triangles):
    a, b, c = (points[triangles[:, k]] for k in range(3))
    return np.cross(b - a, c - a)


def lengths(v):
    return np.sqrt((v[:, 0] * v[:, 0] + v[:, 1] * v[:, 1]) + v[:, 2] * v[:, 2])


def ref_areas(points, triangles):
    out = np.zeros(len(points))
    w = lengths(face_vectors(points, triangles)) / 6.0
    np.add.at(out, triangles.ravel(), np.repeat(w, 3))  # triangle order, corners 0, 1, 2
    return out


def ref_normal_sums(points, triangles):
    out = np.zeros((len(points), 3))
    np.add.at(out, triangles.ravel(), np.repeat(face_vectors(points, triangles), 3, axis=0))
    return out


def ref_oriented(points, triangles):
    sums = ref_normal_sums(points, triangles)
    length = lengths(sums)
    d = np.where(length > 1e-12, length, 1e-12)
    normals = sums / d[:, None]
    if len(points) == 0:
        return normals
    centroid = np.cumsum(points, axis=0)[-1] * (1.0 / len(points))  # in vertex order
    q = points - centroid
    terms = (q[:, 0] * normals[:, 0] + q[:, 1] * normals[:, 1]) + q[:, 2] * normals[:, 2]
    s = np.cumsum(np.concatenate([[-0.0], terms]))[-1]
    return -normals if s < 0 else normals


def splitmix_uniforms(state, count):
    out = []
    for _ in range(count):
        state = (state + INC) & MASK
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        z ^= z >> 31
        out.append((z >> 11) * 2.0 ** -53)
    return np.array(out)


def ref_samples(points, triangles, count):
    t = len(triangles)
    if t == 0 or count == 0:
        return np.zeros((0, 3)), np.zeros(0, np.int64)
    cum = np.cumsum(lengths(face_vectors(points, triangles)))
    total = cum[-1]
    cum = cum * (1.0 / total) if total > 0 else cum * 0.0
    draws = splitmix_uniforms(START, 3 * count).reshape(count, 3)
    g, u, v = draws[:, 0], draws[:, 1].copy(), draws[:, 2].copy()
    k = np.minimum(np.searchsorted(cum, g, side="right"), t - 1)
    fold = u + v > 1
    u[fold] = 1 - u[fold]
    v[fold] = 1 - v[fold]
    a, b, c = (points[triangles[k, j]] for j in range(3))
    return v[:, None] * (c - a) + (u[:, None] * (b - a) + a), k.astype(np.int64)


def random_mesh(rng, n, t):
    points = rng.normal(size=(n, 3))
    tris = rng.integers(0, n, size=(t, 3)).astype(np.int64)
    tris[::50, 1] = tris[::50, 0]  # some degenerate triangles naming a vertex twice
    return points, tris


def assert_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    assert a.shape == b.shape and a.dtype == b.dtype
    assert np.array_equal(a.view(np.uint64), b.view(np.uint64))


@pytest.fixture(scope="module")
def big_mesh():
    # Over 32768 triangles: measured on the pool (vertex blocks, parallel face lengths).
    return random_mesh(np.random.default_rng(7), 20000, 40000)


# --- areas and normals ----------------------------------------------------------------------

@pytest.mark.parametrize("size", [(1000, 2000), "big"])
def test_areas_and_normal_sums_equal_numpy_add_at_in_triangle_order(probe, big_mesh, size):
    points, tris = big_mesh if size == "big" else random_mesh(np.random.default_rng(1), *size)
    assert_bits(vh.cloth_vertex_areas(points, tris), ref_areas(points, tris))
    assert_bits(probe.hair_normal_sums(points, tris), ref_normal_sums(points, tris))
    assert_bits(vh.cloth_head_normals(points, tris), ref_oriented(points, tris))


@pytest.mark.wheel
def test_areas_add_up_to_the_mesh_area():
    head = hf.head_mesh()
    areas = vh.cloth_vertex_areas(head.points, head.triangles)
    assert areas.sum() == pytest.approx(lengths(face_vectors(head.points, head.triangles)).sum() / 2, rel=1e-12)


def sphere_with_unused_centre(outward):
    p, t = hf.unit_sphere(1, outward)
    return np.vstack([p, [[0.0, 0.0, 0.0]]]), t  # the last vertex is named by no triangle


@pytest.mark.parametrize("case", ["no triangles", "unit triangle", "outward sphere", "inward sphere"])
def test_edge_cases(probe, case):
    if case == "no triangles":
        points, tris = np.random.default_rng(0).normal(size=(4, 3)), np.zeros((0, 3), np.int64)
        areas, normals = vh.cloth_vertex_areas(points, tris), vh.cloth_head_normals(points, tris)
        assert_bits(areas, np.zeros(4))
        assert_bits(normals, np.zeros((4, 3)))  # positive zeros: s = -0.0 is not negative
        assert_bits(probe.hair_normal_sums(points, tris), np.zeros((4, 3)))
    elif case == "unit triangle":
        points, tris = hf.one_triangle()
        assert_bits(vh.cloth_vertex_areas(points, tris), np.full(3, 1 / 6))
        assert_bits(probe.hair_normal_sums(points, tris), np.tile([0.0, 0.0, 1.0], (3, 1)))
        s, k = vh.cloth_surface_samples(points, tris, 1)
        assert s.shape == (1, 3) and k.tolist() == [0]
        assert s[0, 2] == 0 and s[0, 0] >= 0 and s[0, 1] >= 0 and s[0, 0] + s[0, 1] <= 1
    else:
        points, tris = sphere_with_unused_centre(case == "outward sphere")
        normals = vh.cloth_head_normals(points, tris)
        assert_bits(normals, ref_oriented(points, tris))
        assert (np.einsum("ij,ij->i", normals[:-1], points[:-1]) > 0.99).all()  # all face outwards
        sums = probe.hair_normal_sums(points, tris)
        flipped = case == "inward sphere"
        assert np.array_equal(normals[:-1], -sums[:-1] / lengths(sums[:-1])[:, None] if flipped
                              else sums[:-1] / lengths(sums[:-1])[:, None])
        assert (normals[-1] == 0).all()
        assert np.signbit(normals[-1]).tolist() == [flipped] * 3  # (-0, -0, -0) after the flip
        assert vh.cloth_vertex_areas(points, tris)[-1] == 0


def test_kit_head_normals_face_away_from_the_head():
    head = hf.head_mesh()
    normals = vh.cloth_head_normals(head.points, head.triangles)
    assert (np.einsum("ij,ij->i", normals, head.points - head.centre) > 0).all()
    assert np.allclose(lengths(normals), 1.0)


def test_nan_coordinates_spread_to_the_vertices_they_touch():
    points, tris = hf.unit_sphere(1)
    points = points.copy()
    points[5] = np.nan
    areas = vh.cloth_vertex_areas(points, tris)
    touched = np.zeros(len(points), bool)
    touched[tris[(tris == 5).any(axis=1)].ravel()] = True
    assert np.isnan(areas[touched]).all() and np.isfinite(areas[~touched]).all()
    assert_bits(vh.cloth_head_normals(points, tris), ref_oriented(points, tris))


# --- surface samples ------------------------------------------------------------------------

@pytest.mark.wheel
def test_samples_equal_a_splitmix_and_searchsorted_transcription():
    points, tris = random_mesh(np.random.default_rng(3), 500, 1500)
    s, k = vh.cloth_surface_samples(points, tris, 3000)
    rs, rk = ref_samples(points, tris, 3000)
    assert s.dtype == np.float64 and k.dtype == np.int64
    assert_bits(s, rs)
    assert np.array_equal(k, rk)
    assert (np.linalg.norm(face_vectors(points, tris)[k], axis=1) > 0).all()  # never a zero-area triangle


def test_samples_are_repeatable_and_prefixes():
    head = hf.head_mesh()
    s20, k20 = vh.cloth_surface_samples(head.points, head.triangles, 20)
    s10, k10 = vh.cloth_surface_samples(head.points, head.triangles, count=10)
    again = vh.cloth_surface_samples(head.points, head.triangles, 20)
    assert_bits(s10, s20[:10])
    assert np.array_equal(k10, k20[:10])
    assert_bits(again[0], s20)
    assert np.array_equal(again[1], k20)
    # Larger counts take another search path and still begin with the same samples.
    s5k, k5k = vh.cloth_surface_samples(head.points, head.triangles, 5000)
    assert_bits(s5k[:20], s20)
    assert np.array_equal(k5k[:20], k20)
    rs, rk = ref_samples(head.points, head.triangles, 5000)
    assert_bits(s5k, rs)
    assert np.array_equal(k5k, rk)


@pytest.mark.parametrize("case", ["all degenerate", "nan total", "inf total"])
def test_samples_of_meshes_without_a_usable_area(case):
    rng = np.random.default_rng(4)
    if case == "all degenerate":
        points = np.repeat(rng.normal(size=(1, 3)), 6, axis=0)
        points[:, 0] += np.arange(6)  # collinear: every face vector is zero
        tris = np.array([[0, 1, 2], [1, 2, 3], [2, 3, 4], [3, 4, 5]], np.int64)
        expect = 3  # the last triangle
    else:
        points, tris = random_mesh(rng, 40, 30)
        tris[:, :] = np.arange(90).reshape(30, 3) % 40
        points[tris[12, 0]] = np.nan if case == "nan total" else 1e300
        expect = 12  # every share before it is 0, from it on NaN
    s, k = vh.cloth_surface_samples(points, tris, 50)
    with np.errstate(over="ignore", invalid="ignore"):
        rs, rk = ref_samples(points, tris, 50)
    assert (k == expect).all() and np.array_equal(k, rk)
    assert_bits(s, rs)


@pytest.mark.parametrize("tris, count", [(np.zeros((0, 3), np.int64), 5), (np.array([[0, 1, 2]]), 0)])
def test_empty_samples(tris, count):
    points = hf.one_triangle()[0]
    s, k = vh.cloth_surface_samples(points, tris, count)
    assert s.shape == (0, 3) and s.dtype == np.float64 and k.shape == (0,) and k.dtype == np.int64


def test_results_do_not_depend_on_the_thread_count(probe, big_mesh):
    points, tris = big_mesh
    runs = []
    for threads in (1, 0):
        probe.set_threads(threads)
        try:
            runs.append((vh.cloth_vertex_areas(points, tris), vh.cloth_head_normals(points, tris),
                         *vh.cloth_surface_samples(points, tris, 50000)))
        finally:
            probe.set_threads(0)
    for a, b in zip(*runs):
        assert a.dtype == b.dtype and np.array_equal(a.view(np.uint64), b.view(np.uint64))
    rs, rk = ref_samples(points, tris, 2000)
    assert_bits(runs[1][2][:2000], rs)
    assert np.array_equal(runs[1][3][:2000], rk)


# --- argument checks ------------------------------------------------------------------------

FUNCS = [vh.cloth_vertex_areas, vh.cloth_head_normals, lambda p, t: vh.cloth_surface_samples(p, t, 3)]
P, T = hf.one_triangle()


@pytest.mark.parametrize("f", FUNCS)
@pytest.mark.parametrize("points, tris, exc, text", [
    (P[:, :2].copy(), T, ValueError, "Expected (n, 3) array"),
    (np.asfortranarray(np.vstack([P, P])), T, TypeError, "The given array is not contiguous or is misaligned."),
    (P, T[:, :2].copy(), ValueError, "Triangles need three columns"),
    (P, np.array([[0, -1, 2]]), ValueError, "A triangle names a negative or too large vertex"),
    (P, np.array([[0, 1, 2**32]]), ValueError, "A triangle names a negative or too large vertex"),
    (P, np.array([[0, 1, 3]]), ValueError, "A triangle names a vertex past the count"),
    # The points' shape is checked before the triangles.
    (P[:, :2].copy(), np.array([[0, 1, 3]]), ValueError, "Expected (n, 3) array"),
])
def test_array_errors(f, points, tris, exc, text):
    with pytest.raises(exc) as e:
        f(points, tris)
    assert str(e.value) == text
    assert not getattr(e.value, "__notes__", [])


@pytest.mark.parametrize("f", FUNCS)
def test_broadcast_triangles_are_bounded_before_the_copy(f):
    # Rows without memory behind them: 2**40 of them would need 12 TB once read.
    tris = np.broadcast_to(np.array([0, 1, 2]), (2**40, 3))
    with pytest.raises(MemoryError, match="^The triangles do not fit in memory$"):
        f(P, tris)
    assert_bits(vh.cloth_vertex_areas(P, np.broadcast_to(np.array([0, 1, 2]), (2, 3))), np.full(3, 1 / 3))


@pytest.mark.parametrize("f", FUNCS)
@pytest.mark.parametrize("which, value", [("points", P.astype(np.float32)), ("points", P[None]),
                                          ("triangles", T.astype(np.int32)), ("triangles", [[0, 1, 2]])])
def test_conversion_errors_name_the_argument(f, which, value):
    args = {"points": P, "triangles": T, which: value}
    with pytest.raises(TypeError) as e:
        f(args["points"], args["triangles"])
    assert e.value.__notes__ == [f"while processing '{which}'"]


def test_layouts_that_are_accepted():
    points, tris = hf.unit_sphere(1)
    base = vh.cloth_head_normals(points, tris)
    # Triangles are read element by element in any layout; a single point row needs no layout.
    assert_bits(vh.cloth_head_normals(points, np.asfortranarray(tris)), base)
    assert_bits(vh.cloth_head_normals(points, tris[::-1][::-1]), base)
    one = np.asfortranarray(np.zeros((1, 3)))
    assert_bits(vh.cloth_vertex_areas(one, np.zeros((0, 3), np.int64)), np.zeros(1))
    assert vh.cloth_vertex_areas(np.zeros((0, 3)), np.zeros((0, 3), np.int64)).shape == (0,)
    assert vh.cloth_head_normals(np.zeros((0, 3)), np.zeros((0, 3), np.int64)).shape == (0, 3)


@pytest.mark.parametrize("count, exc", [(-1, OverflowError), (2**64, OverflowError), (1.0, TypeError),
                                        (None, TypeError), ("3", TypeError)])
def test_count_conversion_errors(count, exc):
    with pytest.raises(exc) as e:
        vh.cloth_surface_samples(P, T, count)
    assert e.value.__notes__ == ["while processing 'count'"]


def test_count_accepts_index_objects():
    s, k = vh.cloth_surface_samples(P, T, np.int64(4))
    assert s.shape == (4, 3) and k.shape == (4,)
    assert vh.cloth_surface_samples(P, T, True)[0].shape == (1, 3)


def test_too_many_samples_fail_at_once():
    def refuse():
        with pytest.raises(MemoryError, match="^The surface samples do not fit in memory$"):
            vh.cloth_surface_samples(P, T, 2**62)
        with pytest.raises(MemoryError):
            vh.cloth_surface_samples(P, T, 2**64 - 1)

    ends(refuse)
    # Without a triangle there is nothing to hold: the neutral empty result.
    assert vh.cloth_surface_samples(P, np.zeros((0, 3), np.int64), 2**62)[0].shape == (0, 3)


def test_arguments_by_keyword_and_missing():
    s, _ = vh.cloth_surface_samples(triangles=T, count=2, points=P)
    assert s.shape == (2, 3)
    with pytest.raises(TypeError):
        vh.cloth_surface_samples(P, T)
    with pytest.raises(TypeError):
        vh.cloth_vertex_areas(P)


# --- native-only measures (probe) -----------------------------------------------------------

def test_piece_bounds(probe):
    rng = np.random.default_rng(5)
    points = rng.normal(size=(60, 3))
    points[7, 1] = np.nan
    pieces = rng.integers(0, 4, 60).astype(np.uint16)  # piece 4 has no vertex
    lo, hi = probe.hair_piece_bounds(points, pieces, 5)
    for p in range(4):
        sel = points[pieces == p]
        assert np.array_equal(lo[p], np.nanmin(sel, axis=0)) and np.array_equal(hi[p], np.nanmax(sel, axis=0))
    assert (lo[4] == np.inf).all() and (hi[4] == -np.inf).all()
    # Only vertices below both lengths count.
    lo2, hi2 = probe.hair_piece_bounds(points, pieces[:10], 5)
    sel = points[:10][pieces[:10] == pieces[0]]
    assert np.array_equal(lo2[pieces[0]], np.nanmin(sel, axis=0))


def test_nearest_points_against_brute_force(probe):
    rng = np.random.default_rng(6)
    head = hf.head_mesh(seed=1).points
    head = np.vstack([head, head[:50]])  # duplicates: ties go to the lower number
    queries = np.vstack([rng.normal(head.mean(0), 0.1, size=(3000, 3)), head[:50]])
    dist, idx = probe.hair_nearest_points(queries, head)
    d2 = ((queries[:, None, :] - head[None, :, :]) ** 2).sum(-1)
    assert np.array_equal(idx, d2.argmin(1))  # argmin takes the first of equal values
    diff = queries - head[idx]
    assert_bits(dist, lengths(diff))


def test_uniform_draws_are_splitmix(probe):
    assert np.array_equal(probe.uniform_draws(START, 300), splitmix_uniforms(START, 300))
    assert np.array_equal(probe.uniform_draws(0, 5), splitmix_uniforms(0, 5))


# --- the fixture kit ------------------------------------------------------------------------

def closed_and_outward(points, tris):
    edges = np.concatenate([tris[:, [0, 1]], tris[:, [1, 2]], tris[:, [2, 0]]])
    directed = {tuple(e) for e in edges.tolist()}
    return len(directed) == len(edges) and all((b, a) in directed for a, b in directed) and \
        hf.signed_volume(points, tris) > 0


def test_the_kit_makes_every_mesh_quickly():
    def kit():
        head = hf.head_mesh()
        hair = hf.hair_mesh(head)
        tiny = [hf.one_triangle(), hf.unit_sphere(outward=True), hf.unit_sphere(outward=False)]
        return head, hair, hf.hair_lods(hair), tiny

    head, hair, levels, tiny = ends(kit)

    assert closed_and_outward(head.points, head.triangles)
    assert abs(head.points[:, 1].mean() - 1.7) < 0.01
    assert head.ears.shape[1] == 3 and len(head.ears) > 0 and len(head.upper) > 0
    assert (head.points[head.upper, 1] > head.ears[:, 1].max()).all()
    assert head.cover.shape == (len(head.upper), 3)
    assert closed_and_outward(*tiny[1]) and not closed_and_outward(*tiny[2])

    assert set(hair.piece_kinds) == set(range(5))
    assert hair.kinds.shape == hair.pieces.shape == (len(hair.points),)
    assert (np.diff(hair.pieces) >= 0).all() and hair.triangles.max() < len(hair.points)
    for pts, tris, kinds in levels:
        assert tris.dtype == np.int64 and pts.flags.c_contiguous and len(kinds) == len(pts)
        assert len(tris) == 0 or tris.max() < len(pts)
    assert len(levels[2][0]) < len(levels[1][0]) < len(levels[0][0])

    # Pieces sit where their kind says, relative to the smooth head.
    def inside_head(p):
        return (((p - head.centre) / head.radii) ** 2).sum(1) < 1

    assert inside_head(hair.points[hair.of_kind(hf.INSIDE)]).all()
    for kind in (hf.SCALP_CAP, hf.HANGING_CARD, hf.BEARD, hf.STRAY):
        assert not inside_head(hair.points[hair.of_kind(kind)]).any()
    beard = hair.points[hair.of_kind(hf.BEARD)]
    assert (beard[:, 2] > 0).all() and (beard[:, 1] < head.ears[:, 1].min()).all()
    cards = hair.points[hair.of_kind(hf.HANGING_CARD)]
    assert cards[:, 1].min() < head.centre[1] - 0.1
    # Hair measures run on every level.
    for pts, tris, _ in levels:
        assert vh.cloth_vertex_areas(pts, tris).sum() > 0


def test_the_kit_is_seeded():
    a, b = hf.hair_mesh(hf.head_mesh(seed=3), seed=4), hf.hair_mesh(hf.head_mesh(seed=3), seed=4)
    assert np.array_equal(a.points, b.points) and np.array_equal(a.triangles, b.triangles)
    assert not np.array_equal(a.points, hf.hair_mesh(hf.head_mesh(seed=3), seed=5).points)

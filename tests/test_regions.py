"""Cloth regions through the probe module: the polyline helpers, the strip height profile,
small-piece merging and the strip regions, against NumPy references and transcriptions."""
import math

import numpy as np
import pytest

import vanto_hairkit_native as vh
import vanto_hairkit_probe as probe

import hair_fixtures as hf
import region_reference as ref

NAN = float("nan")
INF = float("inf")


def bits(a):
    return np.asarray(a, np.float64).view(np.uint64)


def same_bits(a, b):
    np.testing.assert_array_equal(bits(a), bits(b))


@pytest.fixture
def threads():
    yield probe.set_threads
    probe.set_threads(0)


# --- median and quantile -------------------------------------------------------------------------

@pytest.mark.parametrize("n", [1, 2, 5, 6, 101])
def test_median_and_quantile(n):
    rng = np.random.default_rng(n)
    values = rng.normal(size=n)
    before = values.copy()
    assert probe.median_of(values) == np.median(values)
    np.testing.assert_array_equal(values, before)  # the input keeps its order
    s = sorted(values.tolist())
    for f in (0.0, 0.1, 0.5, 0.9, 0.99, 1.0 - 0.98, 1.0):
        assert bits(probe.quantile_sorted(values, f)) == bits(ref.quantile(s, f))
    # The fraction is taken as given: 1 - 0.98 is not 2 / 100.
    assert probe.quantile_sorted(np.array([0.0, 1.0]), 1.0 - 0.98) == 1.0 - 0.98


def test_median_of_total_order():
    # NaN sorts last, -0 before +0.
    assert probe.median_of(np.array([NAN, 1.0, 2.0])) == 2.0
    assert math.copysign(1.0, probe.median_of(np.array([0.0, -0.0, 0.0]))) == 1.0
    assert math.copysign(1.0, probe.median_of(np.array([-0.0, 0.0, -0.0]))) == -1.0


# --- clamped interpolation -----------------------------------------------------------------------

def test_interp_clamped_matches_numpy_interp():
    rng = np.random.default_rng(1)
    xs = np.cumsum(rng.uniform(0.01, 1.0, 40))
    ys = rng.normal(size=40)
    x = np.concatenate([rng.uniform(xs[0] - 1, xs[-1] + 1, 500), xs[[0, -1]], [-INF, INF]])
    ours = probe.regions_interp(x, xs, ys)
    np.testing.assert_allclose(ours, np.interp(x, xs, ys), rtol=1e-13, atol=1e-13)
    same_bits(ours, [ref.interp_clamped(v, xs, ys) for v in x])
    # Inner knots give their own value, the middle of a bracket the mean.
    same_bits(probe.regions_interp(xs[1:-1], xs, ys), ys[1:-1])
    mid = (xs[:-1] + xs[1:]) * 0.5
    np.testing.assert_allclose(probe.regions_interp(mid, xs, ys), (ys[:-1] + ys[1:]) * 0.5, rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("x, xs, ys, want", [
    (1.0, [0.0, 1.0, 1.0, 2.0], [0.0, 10.0, 20.0, 30.0], 20.0),   # equal knots: the last one's value
    (0.5, [0.0, 1.0, 1.0, 2.0], [0.0, 10.0, 20.0, 30.0], 5.0),
    (1.5, [0.0, 1.0, 1.0, 2.0], [0.0, 10.0, 20.0, 30.0], 25.0),
    (-5.0, [0.0, 1.0], [3.0, 4.0], 3.0),
    (5.0, [0.0, 1.0], [3.0, 4.0], 4.0),
    (-7.0, [2.0], [9.0], 9.0),                                     # one knot: its value everywhere
    (7.0, [2.0], [9.0], 9.0),
    (3.0, [], [], 0.0),                                            # empty table
    (NAN, [], [], 0.0),
])
def test_interp_clamped_cases(x, xs, ys, want):
    got = probe.regions_interp(np.array([x]), np.array(xs, np.float64), np.array(ys, np.float64))
    assert got[0] == want


@pytest.mark.parametrize("xs", [[2.0], [0.0, 1.0], [0.0, 1.0, 1.0, 2.0], [NAN, 1.0], [0.0, NAN, 2.0]])
def test_interp_clamped_nan_x_is_nan(xs):
    # No bracket and no read outside the table.
    got = probe.regions_interp(np.array([NAN]), np.array(xs), np.arange(len(xs), dtype=np.float64))
    assert math.isnan(got[0])


# --- path projection ------------------------------------------------------------------------------

def brute_projection(q, path):
    """Every query against every segment at once: the nearest point by clamped projection."""
    a, b = path[:-1], path[1:]
    d = b - a
    dd = np.einsum("ij,ij->i", d, d)
    with np.errstate(all="ignore"):
        t = np.clip(np.einsum("qsj,sj->qs", q[:, None, :] - a[None], d) / dd, 0.0, 1.0)
        c = a[None] + t[..., None] * d[None]
        e = np.einsum("qsj,qsj->qs", q[:, None] - c, q[:, None] - c)
    e = np.where(dd > 0, e, np.inf)
    k = np.argmin(e, axis=1)  # first minimum: the earlier segment
    seg_len = np.sqrt(dd)
    s = np.concatenate([[0.0], np.cumsum(seg_len)])
    rows = np.arange(len(q))
    return np.sqrt(e[rows, k]), (t[rows, k] * seg_len[k] + s[k]) / s[-1]


def test_project_onto_path_matches_brute_force(threads):
    rng = np.random.default_rng(2)
    path = np.cumsum(rng.normal(0, 0.05, (51, 3)), axis=0)
    path[10] = path[9]  # a zero-length segment among others
    q = rng.normal(0, 0.2, (1000, 3)) + path.mean(axis=0)
    d, pos = probe.regions_project(q, path)
    bd, bpos = brute_projection(q, path)
    np.testing.assert_allclose(d, bd, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(pos, bpos, rtol=1e-12, atol=1e-12)
    rd, rpos = ref.project(q, path)
    same_bits(d, rd)
    same_bits(pos, rpos)
    threads(1)
    d1, pos1 = probe.regions_project(q, path)
    same_bits(d1, d)
    same_bits(pos1, pos)


def test_project_onto_path_cases():
    line = np.array([[0.0, 0, 0], [1.0, 0, 0], [3.0, 0, 0]])
    q = np.array([
        [0.5, 0, 0],     # on the path
        [1.0, 0, 0],     # at the joint: the earlier segment, t = 1
        [5.0, 0, 0],     # past the end
        [-2.0, 0, 0],    # before the start
        [2.0, 0.5, 0],   # off the second segment
    ])
    d, pos = probe.regions_project(q, line)
    np.testing.assert_array_equal(d, [0.0, 0.0, 2.0, 2.0, 0.5])
    np.testing.assert_array_equal(pos, [0.5 / 3, 1.0 / 3, 1.0, 0.0, 2.0 / 3])
    # A query as far from two segments: the earlier one wins.
    vee = np.array([[-1.0, 1, 0], [0.0, 0, 0], [1.0, 1, 0]])
    d, pos = probe.regions_project(np.array([[0.0, 1.0, 0.0]]), vee)
    assert pos[0] < 0.5 and d[0] == pytest.approx(math.sqrt(0.5))
    # A path that passes a point twice: the earlier place.
    loop = np.array([[0.0, 0, 0], [2.0, 0, 0], [2.0, 1, 0], [1.0, 1, 0], [1.0, -1, 0]])
    d, pos = probe.regions_project(np.array([[1.0, 0.0, 0.0]]), loop)
    assert d[0] == 0.0 and pos[0] == 1.0 / 6.0


@pytest.mark.parametrize("path", [np.zeros((0, 3)), np.array([[1.0, 2, 3]]), np.array([[1.0, 2, 3]] * 4)])
def test_project_onto_path_without_segments(path):
    d, pos = probe.regions_project(np.array([[0.0, 0, 0], [1.0, 2, 3]]), path)
    np.testing.assert_array_equal(d, [INF, INF])
    np.testing.assert_array_equal(pos, [0.0, 0.0])


def test_project_onto_path_no_queries():
    d, pos = probe.regions_project(np.zeros((0, 3)), np.array([[0.0, 0, 0], [1.0, 0, 0]]))
    assert d.shape == (0,) and pos.shape == (0,)


# --- resampling -------------------------------------------------------------------------------------

def test_resample_matches_numpy_interp():
    rng = np.random.default_rng(3)
    pts = np.cumsum(rng.normal(0, 0.1, (20, 3)), axis=0)
    f = np.concatenate([rng.uniform(-0.2, 1.2, 200), [0.0, 1.0]])
    got = probe.regions_resample(pts, f)
    s = np.concatenate([[0.0], np.cumsum(np.sqrt(np.einsum("ij,ij->i", np.diff(pts, axis=0), np.diff(pts, axis=0))))])
    u = s / s[-1]
    want = np.stack([np.interp(f, u, pts[:, k]) for k in range(3)], 1)
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12)
    same_bits(got[-2], pts[0])
    same_bits(got[-1], pts[-1])


def test_resample_cases():
    got = probe.regions_resample(np.array([[0.0, 0, 0], [4.0, 0, 0]]), np.array([0.0, 0.25, 1.0, -1.0, 2.0]))
    np.testing.assert_array_equal(got, [[0, 0, 0], [1, 0, 0], [4, 0, 0], [0, 0, 0], [4, 0, 0]])
    # Segments of lengths 1 and 3: half way lies a third along the second one.
    got = probe.regions_resample(np.array([[0.0, 0, 0], [1.0, 0, 0], [1.0, 3, 0]]), np.array([0.5]))
    np.testing.assert_allclose(got, [[1.0, 1.0, 0.0]], atol=1e-15)
    # No points: the origin; no length: the first point.
    np.testing.assert_array_equal(probe.regions_resample(np.zeros((0, 3)), np.array([0.3, 2.0])), np.zeros((2, 3)))
    np.testing.assert_array_equal(probe.regions_resample(np.array([[1.0, 2, 3]]), np.array([0.0, 0.7])), [[1, 2, 3]] * 2)
    np.testing.assert_array_equal(probe.regions_resample(np.array([[1.0, 2, 3]] * 3), np.array([0.5])), [[1, 2, 3]])
    assert probe.regions_resample(np.array([[0.0, 0, 0], [1.0, 0, 0]]), np.zeros(0)).shape == (0, 3)


# --- strip profile -----------------------------------------------------------------------------------

def random_strip(rng, k, hi=1.6, lo=1.35):
    h = rng.uniform(lo, hi, k)
    a = 1.0 + 0.3 * (h - lo) + rng.normal(0, 0.05, k)
    r = 0.1 + 0.05 * (hi - h) + rng.normal(0, 0.005, k)
    return h, a, r


@pytest.mark.parametrize("seed, k, hi, lo", [(0, 60, 1.6, 1.35), (1, 500, 1.6, 1.2), (2, 7, 1.6, 1.5),
                                             (3, 40, 1.5, 1.45), (4, 3, 1.6, 1.3)])
def test_strip_profile_matches_transcription(seed, k, hi, lo):
    rng = np.random.default_rng(seed)
    h, a, r = random_strip(rng, k, hi, lo)
    got = probe.regions_strip_profile(h, a, r, hi, lo)
    same_bits(got, ref.strip_profile(h, a, r, hi, lo))
    # Heights run from hi to lo; the smoothing and clamp keep the ends of the other columns in range.
    assert got[0, 0] == hi and got[0, 24] == hi + (lo - hi)
    med = np.sort(got[1])[12]
    assert np.all(np.abs(got[1] - med) <= 0.17453292519943295 + 1e-15)


def test_strip_profile_widens_band_for_two_clusters():
    # Samples near two heights only: the band doubles until two levels hold 3 samples.
    rng = np.random.default_rng(5)
    h = np.concatenate([rng.normal(1.6, 0.0005, 5), rng.normal(1.3, 0.0005, 5)])
    a = np.concatenate([np.full(5, 1.0), np.full(5, 1.2)]) + rng.normal(0, 0.001, 10)
    r = np.full(10, 0.1)
    got = probe.regions_strip_profile(h, a, r, 1.6, 1.3)
    same_bits(got, ref.strip_profile(h, a, r, 1.6, 1.3))
    # The levels between are filled in height: the median angle moves from one cluster to the other.
    assert got[1, 0] < got[1, 24]


def test_strip_profile_single_valid_level_and_flat_range():
    h = np.array([1.5, 1.5, 1.5, 1.5])
    a = np.array([0.1, 0.2, 0.3, 0.4])
    r = np.array([0.1, 0.2, 0.3, 0.4])
    got = probe.regions_strip_profile(h, a, r, 1.5, 1.5)
    same_bits(got, ref.strip_profile(h, a, r, 1.5, 1.5))
    np.testing.assert_array_equal(got[1], np.full(25, 0.25))
    np.testing.assert_array_equal(got[2], np.full(25, 0.1 + 0.30000000000000004 * (0.2 - 0.1)))
    # One valid level after the widening gives its values everywhere.
    got = probe.regions_strip_profile(h, a, r, 1.6, 1.5)
    same_bits(got, ref.strip_profile(h, a, r, 1.6, 1.5))
    assert np.all(got[4] == got[4, 24])


def test_strip_profile_without_valid_level_is_zero():
    got = probe.regions_strip_profile(np.array([1.0, 2.0]), np.array([0.5, 0.6]), np.array([0.1, 0.1]), 1.6, 1.3)
    np.testing.assert_array_equal(got[1:], np.zeros((4, 25)))


def test_strip_profile_clamps_the_median_angle():
    rng = np.random.default_rng(6)
    h = rng.uniform(1.3, 1.6, 400)
    a = np.where(h > 1.55, 2.0, 1.0) + rng.normal(0, 0.001, 400)  # the top wanders off by a radian
    got = probe.regions_strip_profile(h, a, np.full(400, 0.1), 1.6, 1.3)
    same_bits(got, ref.strip_profile(h, a, np.full(400, 0.1), 1.6, 1.3))
    med = np.sort(got[1])[12]
    assert got[1, 0] == med + 0.17453292519943295
    assert got[3, 0] > 1.5  # the high angle is not clamped


@pytest.mark.parametrize("hi, lo", [(NAN, 1.3), (1.6, NAN), (INF, 1.3), (1.6, -INF), (1e308, -1e308)])
def test_strip_profile_non_finite_range_returns(hi, lo):
    rng = np.random.default_rng(7)
    h, a, r = random_strip(rng, 30)
    got = probe.regions_strip_profile(h, a, r, hi, lo)
    assert got.shape == (5, 25)


def test_strip_profile_nan_height_sample():
    rng = np.random.default_rng(8)
    h, a, r = random_strip(rng, 50)
    h[3] = NAN
    same_bits(probe.regions_strip_profile(h, a, r, 1.6, 1.35), ref.strip_profile(h, a, r, 1.6, 1.35))


# --- small-piece merging ------------------------------------------------------------------------------

def strip_mesh(squares):
    """Separate unit-area pieces: `squares[p]` unit squares of two triangles in a row for piece p,
    scaled so that every vertex's area is known. Returns points, triangles, pieces."""
    pts, tris, pieces = [], [], []
    base = 0
    for p, (count, scale) in enumerate(squares):
        xs = np.arange(count + 1, dtype=np.float64) * scale
        row = np.stack([np.concatenate([xs, xs]), np.concatenate([np.zeros(count + 1), np.full(count + 1, scale)]),
                        np.full(2 * (count + 1), 10.0 * p)], 1)
        pts.append(row)
        for i in range(count):
            a, b, c, d = base + i, base + i + 1, base + count + 1 + i, base + count + 2 + i
            tris += [[a, b, d], [a, d, c]]
        pieces += [p] * (2 * (count + 1))
        base += 2 * (count + 1)
    return np.vstack(pts), np.array(tris, np.int64), np.array(pieces, np.uint16)


def merged(points, triangles, pieces, regions, n):
    ours = probe.regions_piece_areas(points, triangles, pieces, np.asarray(regions, np.int64), n)
    areas = vh.cloth_vertex_areas(points, triangles)
    np.testing.assert_array_equal(ours, ref.piece_region_areas(areas, pieces, regions, n))
    return ours


def test_piece_merging_random_against_dense_table():
    rng = np.random.default_rng(9)
    pts, tris, pieces = strip_mesh([(int(c), float(s)) for c, s in zip(rng.integers(1, 6, 80),
                                                                       rng.uniform(0.2, 2.0, 80))])
    for n in (1, 2, 7, 40):
        merged(pts, tris, pieces, rng.integers(0, n, len(pts)), n)


def test_piece_merging_cases():
    # Piece 0: one big square (4 vertices), piece 1: five squares split between regions 2 and 3.
    pts, tris, pieces = strip_mesh([(30, 1.0), (5, 0.1)])
    small = np.flatnonzero(pieces == 1)
    big = np.flatnonzero(pieces == 0)
    areas = vh.cloth_vertex_areas(pts, tris)
    regions = np.zeros(len(pts), np.int64)
    regions[big] = np.arange(len(big)) % 4
    # 60 / 40 by area: the end columns carry half the area of the inner ones.
    split = np.zeros(len(small), np.int64) + 3
    order = small[np.argsort(pts[small, 0], kind="stable")]
    acc = np.cumsum(areas[order]) / areas[order].sum()
    split_at = order[acc <= 0.6 + 1e-12]
    regions[small] = 3
    regions[split_at] = 2
    share2 = areas[regions == 2][np.isin(np.flatnonzero(regions == 2), small)].sum() / areas[small].sum()
    assert share2 > 0.5
    out = merged(pts, tris, pieces, regions, 4)
    assert set(out[small]) == {2}
    np.testing.assert_array_equal(out[big], regions[big])
    # 50 / 50: the lower-numbered region. Two congruent halves labelled as one piece.
    pts2, tris2, pieces2 = strip_mesh([(30, 1.0), (1, 0.125), (1, 0.125)])
    pieces2[pieces2 == 2] = 1
    regions2 = np.where(np.arange(len(pts2)) >= len(pts2) - 4, 2, 3)
    regions2[pieces2 == 0] = 0
    areas2 = vh.cloth_vertex_areas(pts2, tris2)
    assert areas2[regions2 == 2].sum() == areas2[regions2 == 3].sum()
    assert set(merged(pts2, tris2, pieces2, regions2, 4)[pieces2 == 1]) == {2}
    # n = 1: everything in region 0.
    assert set(merged(pts, tris, pieces, np.zeros(len(pts), np.int64), 1)) == {0}


def test_piece_merging_threshold_and_zero_area():
    # Two pieces of equal area with n = 2: each is T / 2, above (T / 2) * 0.5, so both keep their regions.
    pts, tris, pieces = strip_mesh([(2, 1.0), (2, 1.0)])
    regions = np.array([0, 1, 0, 1, 0, 1] * 2, np.int64)
    out = merged(pts, tris, pieces, regions, 2)
    np.testing.assert_array_equal(out, regions)
    # Lone vertices without triangles: area 0, a piece of their own, all to region 0.
    pts2 = np.vstack([pts, [[50.0, 0, 0], [51.0, 0, 0]]])
    pieces2 = np.concatenate([pieces, [2, 3]]).astype(np.uint16)
    regions2 = np.concatenate([regions, [1, 1]])
    out = merged(pts2, tris, pieces2, regions2, 2)
    np.testing.assert_array_equal(out[-2:], [0, 0])
    # Exactly at the threshold: piece area == (T / n) * 0.5 keeps its regions.
    pts3, tris3, pieces3 = strip_mesh([(3, 1.0), (1, 1.0)])
    areas = vh.cloth_vertex_areas(pts3, tris3)
    total = np.cumsum(areas)[-1]
    piece1 = np.cumsum(areas[pieces3 == 1])[-1]
    assert (total / 2) * 0.5 == piece1
    regions3 = (np.arange(len(pts3)) % 2).astype(np.int64)
    out = merged(pts3, tris3, pieces3, regions3, 2)
    np.testing.assert_array_equal(out, regions3)
    # A single piece with area is never changed.
    pts4, tris4, pieces4 = strip_mesh([(6, 1.0)])
    regions4 = (np.arange(len(pts4)) % 5).astype(np.int64)
    np.testing.assert_array_equal(merged(pts4, tris4, pieces4, regions4, 5), regions4)


def test_piece_merging_lengths():
    pts, tris, pieces = strip_mesh([(2, 1.0), (1, 0.1)])
    regions = np.array([0, 1, 1, 0, 1, 1, 1, 0, 1, 0], np.int64)
    # The result is as long as the shorter of pieces and regions.
    out = probe.regions_piece_areas(pts, tris, pieces[:7], regions, 2)
    assert len(out) == 7
    with pytest.raises(ValueError):
        probe.regions_piece_areas(pts, tris, pieces, regions + 2, 2)


# --- strip regions -----------------------------------------------------------------------------------

SKIN = np.array([[0.0, 1.72, 0.0, 0.0, 1.0, 0.0, 0.085, 0.075, 0.03]])


@pytest.fixture(scope="module")
def ring():
    """Kit hair: a scalp cap and hanging cards round the back of a kit head, plus the hanging and
    not-free masks (a few card vertices pinned)."""
    head = hf.head_mesh(rings=12, segments=16)
    hair = hf.hair_mesh(head, cap=(4, 12), cards=16, card_rows=10, card_columns=3, beard=1, strays=2, seed=3)
    hanging = hair.kinds == hf.HANGING_CARD
    rng = np.random.default_rng(11)
    not_free = hanging & (rng.uniform(size=len(hanging)) < 0.1)
    return head, hair, hanging, not_free


def run_assign(head, hair, hanging, not_free, n, rows, d=0.005, ears=None, near_ears=0.03, skin=SKIN):
    pieces = hair.pieces.astype(np.uint16)
    got = probe.regions_assign(hair.points, hair.triangles, pieces, head.points, rows, n, skin, not_free, d, ears,
                               near_ears, hanging)
    areas = vh.cloth_vertex_areas(hair.points, hair.triangles)
    want = ref.assign_regions(hair.points, areas, pieces, head.points, rows, n, skin, not_free, d, ears, near_ears,
                              hanging)
    if isinstance(want[0], str):
        assert got == want[1:]
        return None
    strips, regions, raised = got
    np.testing.assert_array_equal(regions, want[1])
    np.testing.assert_allclose(strips, want[0], rtol=0, atol=1e-12)
    np.testing.assert_array_equal(raised, want[2])
    return got


ROWS = np.array([0.0, 0.1, 0.3, 0.5, 0.7, 0.9, 1.0])


@pytest.mark.parametrize("n", [1, 3, 5])
def test_assign_regions_matches_transcription(ring, n):
    head, hair, hanging, not_free = ring
    strips, regions, raised = run_assign(head, hair, hanging, not_free, n, ROWS)
    assert strips.shape == (n, len(ROWS), 2, 3)
    assert regions.shape == (len(hair.points),) and regions.max() < n
    assert not raised.any()
    # Every card lies in one region (cards are small pieces), rows keep one height per row and
    # side 0 at the smaller angle.
    for p in np.unique(hair.pieces[hanging]):
        assert len(np.unique(regions[hair.pieces == p])) == 1
    np.testing.assert_array_equal(strips[..., 0, 1], strips[..., 1, 1])
    assert np.all(np.diff(strips[..., 0, 1], axis=1) <= 0)  # rows descend
    width = np.linalg.norm(strips[:, :, 1] - strips[:, :, 0], axis=-1)
    assert np.all(width <= 0.0601) and np.all(width >= 0.0119)


def test_assign_regions_same_at_any_thread_count(ring, threads):
    head, hair, hanging, not_free = ring
    args = (hair.points, hair.triangles, hair.pieces.astype(np.uint16), head.points, ROWS, 4, SKIN, not_free, -0.005,
            head.ears, 0.04, hanging)
    many = probe.regions_assign(*args)
    threads(1)
    one = probe.regions_assign(*args)
    for a, b in zip(many, one):
        np.testing.assert_array_equal(a, b)


def test_assign_regions_rows_outside_and_empty(ring):
    head, hair, hanging, not_free = ring
    strips, _, _ = run_assign(head, hair, hanging, not_free, 2, np.array([-1.0, 0.0, 1.0, 2.0]))
    np.testing.assert_array_equal(strips[:, 0], strips[:, 1])
    np.testing.assert_array_equal(strips[:, 2], strips[:, 3])
    strips, regions, raised = run_assign(head, hair, hanging, not_free, 2, np.zeros(0))
    assert strips.shape == (2, 0, 2, 3) and len(raised) == 2


def test_assign_regions_without_skin_keeps_top(ring):
    head, hair, hanging, not_free = ring
    free = hanging & ~not_free
    strips, regions, _ = run_assign(head, hair, hanging, not_free, 1, ROWS, skin=np.zeros((0, 9)))
    h = np.sort(hair.points[free, 1])
    assert strips[0, 0, 0, 1] == ref.quantile(h.tolist(), 0.99)


def test_assign_regions_raised_pass_and_ears(ring):
    head, hair, hanging, not_free = ring
    # Raised pass without ears: every strip raised.
    _, _, raised = run_assign(head, hair, hanging, not_free, 3, ROWS, d=-0.005)
    assert raised.all()
    # With ears: strips whose spine passes within near_ears keep the ordinary gap.
    _, _, raised = run_assign(head, hair, hanging, not_free, 3, ROWS, d=-0.005, ears=head.ears, near_ears=0.05)
    assert not raised.all()
    _, _, raised = run_assign(head, hair, hanging, not_free, 3, ROWS, d=-0.005, ears=head.ears, near_ears=1.0)
    assert not raised.any()
    _, _, raised = run_assign(head, hair, hanging, not_free, 3, ROWS, d=-0.005, ears=np.zeros((0, 3)))
    assert raised.all()
    # First pass: ears change nothing.
    _, _, raised = run_assign(head, hair, hanging, not_free, 3, ROWS, ears=head.ears, near_ears=1.0)
    assert not raised.any()


def test_assign_regions_too_little_hair(ring):
    head, hair, hanging, _ = ring
    idx = np.flatnonzero(hanging)
    for count, want in ((49, (0, 0)), (50, None)):
        mask = np.zeros_like(hanging)
        mask[idx[:count]] = True
        got = probe.regions_assign(hair.points, hair.triangles, hair.pieces.astype(np.uint16), head.points, ROWS, 1,
                                   SKIN, np.zeros_like(mask), 0.005, None, 0.0, mask)
        if want:
            assert got == want
        else:
            assert len(got) == 3
            run_assign(head, hair, mask, np.zeros_like(mask), 1, ROWS)
    # Not-free vertices do not count.
    got = probe.regions_assign(hair.points, hair.triangles, hair.pieces.astype(np.uint16), head.points, ROWS, 1,
                               SKIN, hanging, 0.005, None, 0.0, hanging)
    assert got == (0, 0)


def test_assign_regions_empty_strip(ring):
    head, hair, hanging, not_free = ring
    # Too many strips for the hair: a region with fewer than 3 samples fails carrying n.
    free = int((hanging & ~not_free).sum())
    for n in (free // 3 + 1, 10**6, 2**32 - 1):
        got = probe.regions_assign(hair.points, hair.triangles, hair.pieces.astype(np.uint16), head.points, ROWS, n,
                                   SKIN, not_free, 0.005, None, 0.0, hanging)
        assert got == (1, n)
    # Cards being whole regions, 16 cards in more regions leave some region with too few samples.
    run_assign(head, hair, hanging, not_free, 17, ROWS)


def test_assign_regions_region_of_two_samples():
    # 50 free vertices in one small clump and 2 far round the head: with n = 2 the second region
    # holds the two and the call fails with the empty strip of that n.
    head = hf.head_mesh(rings=8, segments=12)
    rng = np.random.default_rng(12)
    def card(az, k):
        y = np.linspace(1.65, 1.4, k)
        return np.stack([0.1 * np.sin(az) + rng.normal(0, 1e-3, k), y, 0.1 * np.cos(az) + rng.normal(0, 1e-3, k)], 1)
    pts = np.vstack([card(math.pi, 50), card(math.pi / 2, 2), card(-math.pi / 2, 2)])
    tris = np.array([[i, i + 1, i + 2] for i in range(48)] + [[50, 51, 52], [51, 52, 53]], np.int64)
    pieces = np.zeros(len(pts), np.uint16)
    hanging = np.zeros(len(pts), bool)
    hanging[:52] = True
    hair = hf.Hair(pts, tris, np.zeros(len(pts), np.int64), pieces.astype(np.int64))
    got = probe.regions_assign(pts, tris, pieces, head.points, ROWS, 2, np.zeros((0, 9)), np.zeros(len(pts), bool),
                               0.005, None, 0.0, hanging)
    assert got == (1, 2)
    run_assign(head, hair, hanging, np.zeros(len(pts), bool), 2, ROWS, skin=np.zeros((0, 9)))


def test_assign_regions_zero_area_is_too_little_hair():
    head = hf.head_mesh(rings=8, segments=12)
    pts = np.stack([0.1 * np.sin(np.linspace(0, 6, 60)), np.linspace(1.6, 1.3, 60), 0.1 * np.cos(np.linspace(0, 6, 60))], 1)
    hanging = np.ones(60, bool)
    got = probe.regions_assign(pts, np.zeros((0, 3), np.int64), np.arange(60, dtype=np.uint16), head.points, ROWS, 2,
                               SKIN, np.zeros(60, bool), 0.005, None, 0.0, hanging)
    assert got == (0, 0)


def test_assign_regions_flat_spine_is_empty_strip():
    # All samples of a region at one height and one place: a spine without length.
    head = hf.head_mesh(rings=8, segments=12)
    k = 60
    pts = np.vstack([np.tile([[0.0, 1.5, -0.1]], (k, 1)), [[0.1, 1.5, 0.0], [0.0, 1.4, 0.1]]])
    tris = np.array([[0, k, k + 1]], np.int64)
    hanging = np.ones(k + 2, bool)
    hanging[k:] = False
    got = probe.regions_assign(pts, tris, np.zeros(k + 2, np.uint16), head.points, ROWS, 1, np.zeros((0, 9)),
                               np.zeros(k + 2, bool), 0.005, None, 0.0, hanging)
    assert got == (1, 1)
    # Without rows the strip is built (it has no rows to place).
    got = probe.regions_assign(pts, tris, np.zeros(k + 2, np.uint16), head.points, np.zeros(0), 1, np.zeros((0, 9)),
                               np.zeros(k + 2, bool), 0.005, None, 0.0, hanging)
    assert len(got) == 3


@pytest.mark.parametrize("d, ears", [(0.005, None), (-0.005, "ears")])
def test_assign_regions_nan_heights_do_not_hang(ring, d, ears):
    # NaN heights reach a strip's height quantiles (its top, then every level) and its spine: loose
    # vertices (no area, so the regions stay as they are) merge into region 0 as pieces of their own.
    head, hair, hanging, not_free = ring
    extra = hair.points[np.flatnonzero(hanging)[:10]].copy()
    extra[:, 1] = NAN
    pts = np.vstack([hair.points, extra])
    pieces = np.concatenate([hair.pieces, hair.pieces.max() + 1 + np.arange(10)]).astype(np.uint16)
    hang = np.concatenate([hanging, np.ones(10, bool)])
    pinned = np.concatenate([not_free, np.zeros(10, bool)])
    got = probe.regions_assign(pts, hair.triangles, pieces, head.points, ROWS, 2, SKIN, pinned, d,
                               head.ears if ears else None, 0.03, hang)
    assert len(got) == 3
    assert np.isnan(got[0][0]).all() and not np.isnan(got[0][1]).any()
    assert np.all(got[1][-10:] == 0)


def test_assign_regions_cut_in_widest_gap():
    # Free hair spread round the head with one empty arc from 1.0 to 2.0 rad: the cut lies at 1.5,
    # region 0 starts there and grows with the angle.
    head = hf.head_mesh(rings=8, segments=12)
    az = np.concatenate([np.linspace(2.0, 2 * math.pi + 1.0, 90)])
    k = len(az)
    pts = np.stack([0.12 * np.sin(az), np.full(k, 1.5), -0.12 * np.cos(az)], 1)
    pts = np.vstack([pts, pts + [0, -0.1, 0], pts + [0, -0.2, 0]])
    tris = np.array([[i, i + k, i + 1] for i in range(k - 1)] + [[i + k, i + 2 * k, i + k + 1] for i in range(k - 1)],
                    np.int64)
    pieces = np.zeros(len(pts), np.uint16)
    hanging = np.ones(len(pts), bool)
    hair = hf.Hair(pts, tris, np.zeros(len(pts), np.int64), pieces.astype(np.int64))
    strips, regions, _ = run_assign(head, hair, hanging, np.zeros(len(pts), bool), 3, ROWS, skin=np.zeros((0, 9)))
    # The single piece is large, so the regions are the angular ones: region 0 right after the gap.
    angle = np.arctan2(pts[:, 0] - head.points[:, 0].mean(), head.points[:, 2].mean() - pts[:, 2])
    first = np.argmin(np.mod(angle - 1.5, 2 * math.pi))
    assert regions[first] == 0
    assert regions[np.argmax(np.mod(angle - 1.5, 2 * math.pi))] == 2

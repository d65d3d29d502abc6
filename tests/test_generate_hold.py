"""Cloth generation through the probe module: the hanging hair of level 0, the strip numbers of
every level of detail and the hold values, against NumPy + cKDTree transcriptions."""
import math

import numpy as np
import pytest
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components
from scipy.spatial import cKDTree

import vanto_hairkit_native as vh
import vanto_hairkit_probe as probe

import hair_fixtures as hf
import region_reference as ref

INF = float("inf")
NO_TRIS = np.zeros((0, 3), np.int64)


def bits(a):
    return np.asarray(a, np.float64).view(np.uint64)


@pytest.fixture
def threads():
    yield probe.set_threads
    probe.set_threads(0)


def mesh_pieces(n, tris):
    """Connected components numbered in the order of their smallest vertex."""
    tris = np.asarray(tris, np.int64).reshape(-1, 3)
    rows = np.concatenate([tris[:, 0], tris[:, 1]])
    cols = np.concatenate([tris[:, 1], tris[:, 2]])
    _, labels = connected_components(coo_matrix((np.ones(len(rows)), (rows, cols)), shape=(n, n)), directed=False)
    first = {}
    for i, lab in enumerate(labels):
        first.setdefault(lab, len(first))
    return np.array([first[lab] for lab in labels], np.uint16)


def dist2(a, b):
    d = np.asarray(a) - np.asarray(b)
    return (d[..., 0] * d[..., 0] + d[..., 1] * d[..., 1]) + d[..., 2] * d[..., 2]


# --- hanging hair ------------------------------------------------------------------------------

def hanging_reference(points, pieces, head, not_free, blend, moving_only):
    if moving_only:
        return blend.copy()
    n = len(points)
    y = points[:, 1]
    count = int(pieces.max()) + 1 if len(pieces) else 0
    top, bottom = np.zeros(count), np.full(count, INF)
    np.fmax.at(top, pieces[:n], y)
    np.fmin.at(bottom, pieces[:n], y)
    tall = (top - bottom) > 0.05
    free = ~not_free[:n]
    c, t = int(free.sum()), int((free & tall[pieces[:n]]).sum())
    if c > 0 and count > 1 and t / c > 0.2:
        cand = free & tall[pieces[:n]]
    else:
        finite = np.isfinite(points).all(axis=1)       # a NaN vertex is never far: any head point will do
        idx = np.zeros(n, np.int64)
        idx[finite] = cKDTree(head).query(points[finite], k=1)[1]
        cand = free & (dist2(points, head[idx]) > 0.000144)
    if cand.sum() < 50:
        return blend.copy()
    cx = ref.running_sum(head[:, 0]) / len(head)
    cz = ref.running_sum(head[:, 2]) / len(head)
    a = np.array([math.atan2(p[0] - cx, cz - p[2]) for p in points])
    sector = np.floor((a + math.pi) / (2 * math.pi) * 36).astype(np.int64) % 36
    med = np.full(36, INF)
    for s in range(36):
        hs = np.sort(y[blend & (sector == s)])
        if len(hs):
            med[s] = ref.median(hs)
    return blend | (cand & (y > med[sector]))


def cylinder_head():
    """Points on a vertical cylinder of radius 0.1 about the y axis, every 2 degrees and 5 mm."""
    ang = np.radians(np.arange(0, 360, 2.0))
    ys = np.arange(-0.1, 0.1001, 0.005)
    a, yy = np.meshgrid(ang, ys)
    return np.stack([0.1 * np.sin(a).ravel(), yy.ravel(), -0.1 * np.cos(a).ravel()], axis=1)


def ring(count, radius, y, start=0.0, spread=360.0):
    ang = np.radians(start + spread * (np.arange(count) + 0.5) / count)
    return np.stack([radius * np.sin(ang), np.full(count, y, float), -radius * np.cos(ang)], axis=1)


def scene(case):
    """(points, pieces, head, not_free, blend, moving_only) and a check of the answer."""
    head = cylinder_head()
    blend_pts = ring(72, 0.104, 0.0)                     # two blend-in vertices per sector, median 0
    if case == "moving_only":
        pts = ring(100, 0.3, 0.05)
        blend = np.zeros(40, bool)
        blend[3] = True
        return (pts, np.zeros(100, np.uint16), head, np.zeros(100, bool), blend, True), \
            lambda out: np.array_equal(out, blend)
    if case in ("single_piece", "49", "50"):
        far = {"single_piece": 120, "49": 49, "50": 50}[case]
        pts = np.concatenate([blend_pts, ring(far, 0.3, 0.02), ring(far, 0.3, -0.02, start=1.0)])
        n = len(pts)
        nf = np.zeros(n, bool)
        nf[72 + far:] = True                            # only the upper far ring is free
        blend = np.zeros(n, bool)
        blend[:72] = True
        hangs = case != "49"
        return (pts, np.zeros(n, np.uint16), head, nf, blend, False), \
            lambda out: out[72:72 + far].all() == hangs and not out[72 + far:].any() and out[:72].all()
    if case in ("share_21", "share_20", "span_005", "span_0051"):
        # 300 free vertices near the head; piece 1's vertices span 6 cm (or 5 cm) and stand above
        # their sector's median at the top: candidates only when picked by pieces.
        n1 = {"share_21": 63, "share_20": 60, "span_005": 63, "span_0051": 63}[case]
        span = {"span_005": 0.05, "span_0051": 0.0501}.get(case, 0.06)
        p1 = ring(n1, 0.104, 0.0, start=0.7)
        p1[:, 1] = np.linspace(0.0, span, n1)
        p0 = ring(300 - n1, 0.104, 0.001, start=0.3)
        pts = np.concatenate([blend_pts, p0, p1])
        pieces = np.concatenate([np.zeros(72 + 300 - n1, np.uint16), np.ones(n1, np.uint16)])
        nf = np.zeros(len(pts), bool)
        nf[:72] = True
        blend = np.zeros(len(pts), bool)
        blend[:72] = True
        by_pieces = case in ("share_21", "span_0051")
        return (pts, pieces, head, nf, blend, False), \
            lambda out: out[-1] == by_pieces and out[72 + 300 - n1:].sum() == (n1 - 1 if by_pieces else 0)
    if case == "gap_012":
        # 60 far candidates; one vertex exactly 0.012 m off a head point is not one of them.
        head = np.concatenate([head, [[0.0, 0.5, 0.0]]])
        gap = np.array([0.012, 0.5, 0.0])            # squared distance exactly 0.000144, high up
        pts = np.concatenate([blend_pts, ring(60, 0.3, 0.02), gap[None, :]])
        n = len(pts)
        blend = np.zeros(n, bool)
        blend[:72] = True
        return (pts, np.zeros(n, np.uint16), head, blend.copy(), blend, False), \
            lambda out: out[72:132].all() and not out[-1]
    if case in ("at_median", "behind"):
        pts = np.concatenate([blend_pts, ring(60, 0.3, 0.02, start=1.5)])
        if case == "at_median":
            pts[72, 1] = 0.0                             # exactly the median of its sector
        else:
            pts[72] = [0.0, 0.05, 0.3]                   # straight behind: angle pi, sector 36 -> 0
            pts[36:38, 1] = 0.1                          # sector 0's blend-in vertices sit high
        n = len(pts)
        blend = np.zeros(n, bool)
        blend[:72] = True
        nf = blend.copy()
        # In sector 35 (median 0) the vertex would hang; in sector 0 (median 0.1) it does not.
        return (pts, np.zeros(n, np.uint16), head, nf, blend, False), \
            lambda out: not out[72] and out[73:].sum() >= 50
    raise AssertionError(case)


@pytest.mark.parametrize("case", ["moving_only", "single_piece", "share_21", "share_20", "span_005", "span_0051",
                                  "gap_012", "49", "50", "at_median", "behind"])
def test_hanging_cases(case):
    args, check = scene(case)
    out = probe.generate_hanging(*args)
    assert out.dtype == bool
    np.testing.assert_array_equal(out, hanging_reference(*args))
    assert check(out)


def test_hanging_sector_of_behind_vertex():
    # The head centroid is (0, 0) here; a vertex at x = 0, z > 0 lies in sector 0, not 35.
    head = cylinder_head()
    a = math.atan2(0.0, 0.0 - 0.3)
    assert math.floor((a + math.pi) / (2 * math.pi) * 36) == 36


def kit_level0(seed=3):
    head = hf.head_mesh(rings=12, segments=16)
    hair = hf.hair_mesh(head, cap=(4, 12), cards=16, card_rows=10, card_columns=3, beard=1, strays=2, seed=seed)
    return head, hair


@pytest.mark.parametrize("tall_cards,nan_heights", [(True, False), (False, False), (True, True), (False, True)])
def test_hanging_matches_transcription_on_kit_hair(tall_cards, nan_heights):
    head, hair = kit_level0()
    n = len(hair.points)
    rng = np.random.default_rng(1)
    pieces = mesh_pieces(n, hair.triangles) if tall_cards else np.zeros(n, np.uint16)
    not_free = rng.random(n) < 0.1
    blend = rng.random(n) < 0.3
    points = hair.points.copy()
    if nan_heights:  # NaN heights change no piece's height, and a NaN median lets nothing more hang
        points[rng.choice(n, 20, replace=False), 1] = np.nan
    args = (points, pieces, head.points, not_free, blend, False)
    out = probe.generate_hanging(*args)
    np.testing.assert_array_equal(out, hanging_reference(*args))
    assert out.sum() > blend.sum()


def test_hanging_refuses_short_masks_and_empty_head():
    pts = ring(60, 0.3, 0.0)
    with pytest.raises(ValueError, match="cover every vertex"):
        probe.generate_hanging(pts, np.zeros(60, np.uint16), cylinder_head(), np.zeros(59, bool), np.zeros(60, bool),
                               False)
    with pytest.raises(ValueError, match="no vertex"):
        probe.generate_hanging(pts, np.zeros(60, np.uint16), np.zeros((0, 3)), np.zeros(60, bool),
                               np.zeros(60, bool), False)


# --- level regions -----------------------------------------------------------------------------

def level_regions_reference(lods, pieces0, regions0, n):
    pieces, regions = [pieces0], [regions0]
    p0 = lods[0][0]
    for pts, tris in lods[1:]:
        pk = mesh_pieces(len(pts), tris)
        # Brute force: the first of equally near level-0 vertices (lod clustering makes ties).
        idx = np.array([int(np.argmin(dist2(q, p0))) for q in pts], np.int64)
        strips = regions0[idx]
        areas = vh.cloth_vertex_areas(pts, tris)
        pieces.append(pk)
        regions.append(ref.piece_region_areas(areas, pk, strips, n))
    return pieces, regions


def test_level_regions_on_kit_lods():
    head, hair = kit_level0()
    levels = hf.hair_lods(hair, cells=(0.01, 0.02))
    lods = [(np.ascontiguousarray(p), np.asarray(t, np.int64)) for p, t, _ in levels]
    n = 6
    pieces0 = mesh_pieces(len(lods[0][0]), lods[0][1])
    rng = np.random.default_rng(2)
    regions0 = rng.integers(0, n, len(lods[0][0]))
    pieces, regions = probe.generate_level_regions(lods, pieces0, regions0, n)
    want_p, want_r = level_regions_reference(lods, pieces0, regions0, n)
    assert len(pieces) == len(regions) == 3
    for k in range(3):
        np.testing.assert_array_equal(pieces[k], want_p[k])
        np.testing.assert_array_equal(regions[k], want_r[k])


def test_level_regions_identical_level_and_single_level():
    head, hair = kit_level0()
    lod = (hair.points, np.asarray(hair.triangles, np.int64))
    pieces0 = mesh_pieces(len(hair.points), hair.triangles)
    regions0 = np.arange(len(hair.points)) % 4
    pieces, regions = probe.generate_level_regions([lod], pieces0, regions0, 4)
    assert len(regions) == 1
    np.testing.assert_array_equal(regions[0], regions0)
    pieces, regions = probe.generate_level_regions([lod, lod], pieces0, regions0, 4)
    np.testing.assert_array_equal(pieces[1], pieces0)
    np.testing.assert_array_equal(regions[1], probe.regions_piece_areas(*lod, pieces0, regions0, 4))


def test_level_regions_equidistant_and_small_piece():
    # Level 0: two lone vertices with strips 1 and 0; a level-1 vertex half-way takes strip 1.
    p0 = np.array([[-1.0, 0, 0], [1.0, 0, 0]])
    p1 = np.array([[0.0, 0, 0]])
    _, regions = probe.generate_level_regions([(p0, NO_TRIS), (p1, NO_TRIS)], np.array([0, 1], np.uint16),
                                              np.array([1, 0]), 2)
    assert regions[1].tolist() == [1]
    # Level 1: a big sheet over both strips, and a small triangle with one corner near strip 0 and
    # two (most of its area) near strip 1: it ends wholly in strip 1.
    p0 = np.array([[-1.0, 0, 0], [1.0, 0, 0]])
    sheet = np.array([[-1, 0, 0], [1, 0, 0], [-1, 1, 0], [1, 1, 0]], float)
    small = np.array([[-0.2, 0, 0.5], [0.3, 0, 0.5], [0.3, 0.01, 0.5]])
    p1 = np.concatenate([sheet, small])
    t1 = np.array([[0, 1, 2], [1, 3, 2], [4, 5, 6]], np.int64)
    pieces, regions = probe.generate_level_regions([(p0, NO_TRIS), (p1, t1)], np.array([0, 1], np.uint16),
                                                   np.array([0, 1]), 2)
    assert pieces[1].tolist() == [0, 0, 0, 0, 1, 1, 1]
    assert regions[1].tolist() == [0, 1, 0, 1, 1, 1, 1]


def test_level_regions_refusals():
    p = np.zeros((2, 3))
    with pytest.raises(ValueError, match="below n"):
        probe.generate_level_regions([(p, NO_TRIS)], np.zeros(2, np.uint16), np.array([0, 2]), 2)
    with pytest.raises(ValueError, match="one piece and one strip"):
        probe.generate_level_regions([(p, NO_TRIS), (p, NO_TRIS)], np.zeros(1, np.uint16), np.array([0]), 2)
    with pytest.raises(ValueError, match="no vertex"):
        probe.generate_level_regions([(np.zeros((0, 3)), NO_TRIS), (p, NO_TRIS)], np.zeros(0, np.uint16),
                                     np.zeros(0, np.int64), 2)


# --- hold values -------------------------------------------------------------------------------

def faded_reference(points, regions, strip_sets, blend):
    out = np.empty(len(points))
    for i, p in enumerate(points):
        pts = strip_sets[regions[i]]
        j = int(np.lexsort((np.arange(len(pts)), dist2(p, pts)))[0])
        d = math.sqrt(dist2(p, pts[j]))
        t = min(max((d - 0.07) / (0.11 - 0.07), 0.0), 1.0)
        out[i] = (1.0 - (3.0 - 2.0 * t) * (t * t)) * blend[i]
    return out


def cap_reference(points, tris, pieces, faded):
    areas = vh.cloth_vertex_areas(points, tris)
    cells = np.floor(points / 0.005).astype(np.int64)
    keys = np.concatenate([pieces[:, None].astype(np.int64), cells], axis=1)
    uniq, inv = np.unique(keys, axis=0, return_inverse=True)
    inv = inv.ravel()
    m = len(uniq)
    area = np.bincount(inv, areas, m)
    wpos = np.stack([np.bincount(inv, areas * points[:, c], m) for c in range(3)], axis=1)
    wval = np.bincount(inv, areas * faded, m)
    centre = np.zeros((m, 3))
    centre[inv] = points                                # last vertex of each cell wins
    pos = area > 0
    centre[pos] = wpos[pos] / area[pos, None]
    value = wval / np.maximum(area, 1e-15)
    piece = uniq[:, 0]
    cap = np.empty(m)
    for k, near in enumerate(cKDTree(centre).query_ball_point(centre, r=0.025)):
        near = np.array([j for j in near if piece[j] != piece[k]], np.int64)
        w = area[near].sum() if len(near) else 0.0
        s = (area[near] * value[near]).sum() if len(near) else 0.0
        t = min(max(w / 0.0005, 0.0), 1.0)
        cap[k] = (1 - t) + (s / max(w, 1e-15)) * 3 * t
    return np.minimum(faded, cap[inv])


def one_strip(points):
    """A strip of one row whose two points are `points`."""
    return np.asarray(points, float).reshape(1, 2, 3)


@pytest.mark.parametrize("d,want", [(0.0, 1.0), (0.07, 1.0), (0.09, 0.5), (0.11, 0.0), (0.2, 0.0)])
def test_faded_values_at_distances(d, want):
    strip = one_strip([[0, 0, 0], [0, 0, 0]])
    pts = np.array([[d, 0.0, 0.0]])
    sets, holds = probe.generate_hold_values([(pts, NO_TRIS)], [strip], [np.zeros(1, np.int64)],
                                             [np.zeros(1, np.uint16)], [np.array([0.8])])
    assert holds[0][0] == pytest.approx(0.8 * want, abs=1e-12)
    assert bits(holds[0]) == bits(faded_reference(pts, [0], [sets[0]], [0.8]))
    np.testing.assert_array_equal(sets[0], strip.reshape(2, 3))


def kit_hold_case(seed=4):
    head, hair = kit_level0(seed)
    levels = hf.hair_lods(hair, cells=(0.01,))
    lods = [(np.ascontiguousarray(p), np.asarray(t, np.int64)) for p, t, _ in levels]
    rng = np.random.default_rng(seed)
    n = 5
    strips = [rng.normal(0, 0.08, (6, 2, 3)) + np.array(hf.HEAD_CENTRE) for _ in range(n)]
    regions = [rng.integers(0, n, len(p)) for p, _ in lods]
    pieces = [mesh_pieces(len(p), t) for p, t in lods]
    blend = [rng.random(len(p)) for p, _ in lods]
    return lods, strips, regions, pieces, blend


def test_hold_values_match_transcription_on_kit_hair():
    lods, strips, regions, pieces, blend = kit_hold_case()
    sets, holds = probe.generate_hold_values(lods, strips, regions, pieces, blend)
    for s, want in zip(sets, strips):
        np.testing.assert_array_equal(s, want.reshape(-1, 3))
    for k, (pts, tris) in enumerate(lods):
        faded = faded_reference(pts, regions[k], sets, blend[k])
        np.testing.assert_array_equal(bits(probe.generate_overlap_cap(pts, tris, pieces[k], faded)), bits(holds[k]))
        np.testing.assert_allclose(holds[k], cap_reference(pts, tris, pieces[k], faded), rtol=0, atol=1e-12)
        assert (holds[k] <= faded).all()
    # A single-piece level: the hold values are the faded values, bit for bit.
    one = [np.zeros(len(p), np.uint16) for p, _ in lods]
    _, holds = probe.generate_hold_values(lods, strips, regions, one, blend)
    for k, (pts, _) in enumerate(lods):
        np.testing.assert_array_equal(bits(holds[k]), bits(faded_reference(pts, regions[k], sets, blend[k])))


def sheet(x0, y0, z, size, steps):
    """A square sheet of steps x steps quads in the plane z."""
    g = np.linspace(0.0, size, steps + 1)
    xx, yy = np.meshgrid(x0 + g, y0 + g)
    pts = np.stack([xx.ravel(), yy.ravel(), np.full(xx.size, z)], axis=1)
    tris = []
    w = steps + 1
    for r in range(steps):
        for c in range(steps):
            a = r * w + c
            tris += [[a, a + 1, a + w], [a + 1, a + w + 1, a + w]]
    return pts, np.array(tris, np.int64)


def join(*parts):
    pts, tris, off = [], [], 0
    for p, t in parts:
        pts.append(p)
        tris.append(t + off)
        off += len(p)
    return np.concatenate(pts), np.concatenate(tris)


def tiny_triangle(x, y, z):
    return np.array([[x, y, z], [x + 1e-4, y, z], [x, y + 1e-4, z]]), np.array([[0, 1, 2]], np.int64)


@pytest.mark.parametrize("case", ["full_area", "half_area", "same_piece", "far_apart"])
def test_overlap_caps(case):
    # Piece 0: a tiny triangle at the origin, faded 1. Piece 1 (or piece 0 again): sheets near it.
    # Sheet cells are 5 mm; sheets of 1 cm all lie within 2.5 cm of the origin cell.
    near = {"full_area": [0.001, -0.001, 0.002, -0.002, 0.003, -0.003],   # 6 x 1 cm² = 0.0006 m²
            "half_area": [0.001, -0.001], "same_piece": [0.001], "far_apart": [0.001]}[case]
    x0 = 0.5 if case == "far_apart" else -0.005
    sheets = [sheet(x0, -0.005, z, 0.01, 4) for z in near]
    pts, tris = join(tiny_triangle(0, 0, 0), *sheets)
    pieces = np.ones(len(pts), np.uint16)
    pieces[:3] = 0
    if case == "same_piece":
        pieces[:] = 0
    value = {"full_area": 0.1, "half_area": 0.0}.get(case, 0.1)
    faded = np.full(len(pts), value)
    faded[:3] = 1.0
    out = probe.generate_overlap_cap(pts, tris, pieces, faded)
    np.testing.assert_allclose(out, cap_reference(pts, tris, pieces, faded), rtol=0, atol=1e-12)
    areas = vh.cloth_vertex_areas(pts, tris)
    w = areas[3:].sum()
    if case == "full_area":
        assert w >= 0.0005
        assert out[:3] == pytest.approx([0.3] * 3, abs=1e-12)
    elif case == "half_area":
        t = min(w / 0.0005, 1.0)
        assert out[:3] == pytest.approx([1 - t] * 3, abs=1e-12)
    else:
        assert (out[:3] == 1.0).all()
    if case in ("same_piece", "far_apart"):
        np.testing.assert_array_equal(out, faded)


def test_overlap_cap_half_area_gives_half():
    # Two sheets of 0.0005 / 2 m² together: exactly half the full area, mean value 0 -> cap 0.5.
    side = math.sqrt(0.000125)
    pts, tris = join(tiny_triangle(0, 0, 0), sheet(-0.005, -0.005, 0.001, side, 2),
                     sheet(-0.005, -0.005, -0.001, side, 2))
    pieces = np.ones(len(pts), np.uint16)
    pieces[:3] = 0
    faded = np.zeros(len(pts))
    faded[:3] = 1.0
    out = probe.generate_overlap_cap(pts, tris, pieces, faded)
    assert out[:3] == pytest.approx([0.5] * 3, abs=1e-9)


def test_overlap_cap_zero_area_cells_and_far_coordinates():
    # Vertices no triangle uses have no area: another piece of them near a sheet changes nothing.
    pts, tris = sheet(-0.005, -0.005, 0.0, 0.01, 4)
    lone = np.array([[0.0, 0.0, 0.001], [0.001, 0.0, 0.001]])
    pts2 = np.concatenate([pts, lone])
    pieces = np.zeros(len(pts2), np.uint16)
    pieces[-2:] = 1
    faded = np.full(len(pts2), 0.6)
    out = probe.generate_overlap_cap(pts2, tris, pieces, faded)
    np.testing.assert_array_equal(out, faded)
    # Far-apart and infinite coordinates: the cells still separate, nothing overflows.
    far = np.array([[1e300, 0, 0], [-1e300, 0, 0], [INF, 0, 0], [-INF, 1, 0], [np.nan, 0, 0]])
    pts3 = np.concatenate([pts2, far])
    pieces3 = np.concatenate([pieces, np.array([1, 2, 3, 4, 5], np.uint16)])
    faded3 = np.full(len(pts3), 0.6)
    out = probe.generate_overlap_cap(pts3, tris, pieces3, faded3)
    np.testing.assert_array_equal(out, faded3)


def test_hold_values_refuse_mismatched_lists():
    pts = np.zeros((2, 3))
    with pytest.raises(ValueError, match="below n"):
        probe.generate_hold_values([(pts, NO_TRIS)], [one_strip(np.zeros((2, 3)))], [np.array([0, 1])],
                                   [np.zeros(2, np.uint16)], [np.zeros(2)])
    with pytest.raises(ValueError, match="one entry per vertex"):
        probe.generate_hold_values([(pts, NO_TRIS)], [one_strip(np.zeros((2, 3)))], [np.array([0])],
                                   [np.zeros(2, np.uint16)], [np.zeros(2)])


def test_hold_values_empty_strip_fades_to_zero():
    pts = np.zeros((2, 3))
    _, holds = probe.generate_hold_values([(pts, NO_TRIS)], [np.zeros((0, 2, 3)), one_strip(np.zeros((2, 3)))],
                                          [np.array([0, 1])], [np.zeros(2, np.uint16)], [np.ones(2)])
    assert holds[0].tolist() == [0.0, 1.0]


# --- threads -----------------------------------------------------------------------------------

def test_same_results_at_any_thread_count(threads):
    head, hair = kit_level0()
    n0 = len(hair.points)
    rng = np.random.default_rng(5)
    hang_args = (hair.points, np.zeros(n0, np.uint16), head.points, rng.random(n0) < 0.1, rng.random(n0) < 0.3, False)
    lods, strips, regions, pieces, blend = kit_hold_case()
    runs = []
    for t in (1, 0):
        threads(t)
        hang = probe.generate_hanging(*hang_args)
        lr = probe.generate_level_regions(lods, pieces[0], regions[0], 5)
        _, holds = probe.generate_hold_values(lods, strips, regions, pieces, blend)
        runs.append((hang, lr[1], holds))
    np.testing.assert_array_equal(runs[0][0], runs[1][0])
    for a, b in zip(runs[0][1], runs[1][1]):
        np.testing.assert_array_equal(a, b)
    for a, b in zip(runs[0][2], runs[1][2]):
        np.testing.assert_array_equal(bits(a), bits(b))

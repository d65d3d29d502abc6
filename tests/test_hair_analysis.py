"""Hair mesh analysis: facial-hair weights, hidden pieces, extent and flatness, each against a
plain NumPy transcription of its rules (brute-force nearest neighbours, full growth passes)."""
import numpy as np
import pytest
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components

import hair_fixtures as hf
import vanto_hairkit_native as vh

PIECES_FAILED = "A triangle names a vertex past the count, or the mesh has over 65536 pieces"


# --- NumPy references -----------------------------------------------------------------------

def d2(a, b):
    """Squared distances between every row of a and every row of b, summed (dx² + dy²) + dz²."""
    d = a[:, None, :] - b[None, :, :]
    return (d[..., 0] * d[..., 0] + d[..., 1] * d[..., 1]) + d[..., 2] * d[..., 2]


def nearest(q, head):
    dd = d2(q, head)
    idx = np.argmin(dd, axis=1)  # first of the smallest: ties to the lower number
    return np.sqrt(dd[np.arange(len(q)), idx]), idx


def pieces_of(n, tris):
    if n == 0:
        return np.zeros(0, np.int64)
    rows = np.concatenate([tris[:, 0], tris[:, 1], tris[:, 2]])
    cols = np.concatenate([tris[:, 1], tris[:, 2], tris[:, 0]])
    _, labels = connected_components(coo_matrix((np.ones(len(rows)), (rows, cols)), shape=(n, n)), directed=False)
    first = {}
    out = np.empty(n, np.int64)
    for i, lab in enumerate(labels):  # numbered in the order of their smallest vertex
        out[i] = first.setdefault(lab, len(first))
    return out


def areas_of(points, tris):
    out = np.zeros(len(points))
    if len(tris):
        a, b, c = (points[tris[:, k]] for k in range(3))
        f = np.cross(b - a, c - a)
        w = np.sqrt((f[:, 0] * f[:, 0] + f[:, 1] * f[:, 1]) + f[:, 2] * f[:, 2]) / 6.0
        np.add.at(out, tris.ravel(), np.repeat(w, 3))
    return out


def unit_normals(points, tris):
    s = np.zeros((len(points), 3))
    if len(tris):
        a, b, c = (points[tris[:, k]] for k in range(3))
        np.add.at(s, tris.ravel(), np.repeat(np.cross(b - a, c - a), 3, axis=0))
    length = np.sqrt((s[:, 0] * s[:, 0] + s[:, 1] * s[:, 1]) + s[:, 2] * s[:, 2])
    return s / np.where(length > 1e-12, length, 1e-12)[:, None]


def piece_boxes(points, pieces, count):
    lo = np.full((count, 3), np.inf)
    hi = np.full((count, 3), -np.inf)
    np.fmin.at(lo, pieces, points)
    np.fmax.at(hi, pieces, points)
    return lo, hi


def ref_weights(points, areas, pieces, head, ears, dist, idx):
    n = len(points)
    w = np.ones(n)
    if ears is None or len(ears) == 0 or len(head) == 0 or n == 0:
        return w
    ear_front = np.nanmax(np.concatenate([[-np.inf], ears[:, 2]]))
    ear_bottom = np.nanmin(np.concatenate([[np.inf], ears[:, 1]]))
    h = head[idx]
    zone = (h[:, 2] > ear_front) & (h[:, 1] < ear_bottom + 0.01)
    r = np.clip((dist - 0.012) / (0.025 - 0.012), 0.0, 1.0)
    w = np.where(zone, (3.0 - 2.0 * r) * (r * r), w)
    P = int(pieces.max()) + 1
    count = np.bincount(pieces, minlength=P)
    wsum = np.zeros(P)
    asum = np.zeros(P)
    zcount = np.bincount(pieces, weights=zone, minlength=P)
    for i in range(n):  # sums in vertex order
        wsum[pieces[i]] += w[i]
        asum[pieces[i]] += areas[i]
    total = 0.0
    for a in areas:
        total += a
    sixteenth = (total * 0.125) * 0.5
    low = 0.5 * count > wsum
    w = np.where(low[pieces], 0.0, np.where((sixteenth > asum)[pieces], 1.0, w))
    whole = zcount == count
    while True:  # growth, a full search per pass
        seeds = points[zone & (w < 0.5)]
        cand = np.flatnonzero(whole[pieces] & (w >= 0.5))
        if len(cand) == 0 or len(seeds) == 0:
            break
        near = d2(points[cand], seeds).min(axis=1) <= 0.000064
        near_count = np.bincount(pieces[cand[near]], minlength=P)
        zero = 0.5 * count[pieces[cand]] < near_count[pieces[cand]]
        if not zero.any():
            break
        w[cand[zero]] = 0.0
    score = head[:, 2] + -10.0 * np.abs(head[:, 0])
    front = head[np.flatnonzero(score == score.max())[-1]]
    lo, hi = piece_boxes(points, pieces, P)
    dsum = np.zeros(P)
    for i in range(n):
        dsum[pieces[i]] += dist[i]
    in_box = (front[1] - 0.01 < lo[:, 1]) & (front[1] + 0.06 > hi[:, 1]) & (front[2] - 0.11 < (lo[:, 2] + hi[:, 2]) * 0.5)
    for p in range(P):
        ext = hi[p] - lo[p]
        if count[p] and in_box[p] and dsum[p] / count[p] > 0.005 and ext[0] >= 0.03 and ext[1] >= 0.02 and ext[2] <= 0.025:
            w[in_box[pieces]] = 0.0
            break
    return w


def ref_facial(points, tris, head, ears):
    pieces = pieces_of(len(points), tris)
    if ears is None or len(ears) == 0 or len(head) == 0 or len(points) == 0:
        return np.ones(len(points))
    dist, idx = nearest(points, head)
    return ref_weights(points, areas_of(points, tris), pieces, head, ears, dist, idx)


def ref_hidden_core(points, pieces, head, normals):
    n = len(points)
    if n == 0:
        return np.zeros(0, bool)
    k = min(len(head), 4)
    dd = d2(points, head)
    order = np.argsort(dd, axis=1, kind="stable")[:, :k]
    diff = points[:, None, :] - head[order]
    nn = normals[order]
    s = np.sort((diff[..., 0] * nn[..., 0] + diff[..., 1] * nn[..., 1]) + diff[..., 2] * nn[..., 2], axis=1)
    depth = s[:, k // 2] if k % 2 else (s[:, k // 2 - 1] + s[:, k // 2]) * 0.5
    P = int(pieces.max()) + 1
    outside = np.zeros(P, bool)
    outside[pieces[depth >= -0.003]] = True
    lo, hi = piece_boxes(points, pieces, P)
    small = np.nanmax(np.concatenate([np.full((P, 1), -np.inf), hi - lo], 1), axis=1) < 0.02
    far = np.zeros(n, bool)
    sv = small[pieces]
    if sv.any() and not sv.all():
        far[sv] = d2(points[sv], points[~sv]).min(axis=1) >= 0.0004
    return ~outside[pieces] | far


def ref_hidden(points, tris, head, head_tris):
    return ref_hidden_core(points, pieces_of(len(points), tris), head, unit_normals(head, head_tris))


def ref_percentile(values, p):
    v = np.sort(values)
    x = p / 100 * (len(v) - 1)
    lo = int(np.floor(x))
    if lo >= len(v) - 1:
        return v[-1]
    f = x - lo
    a, b = v[lo], v[lo + 1]
    return b - (1 - f) * (b - a) if f >= 0.5 else a + f * (b - a)


def ref_extent(points, tris, head, hidden, ears):
    if ears is None or len(head) == 0 or len(ears) == 0:
        return (0.0, 0.0, 0.0)
    keep = ~hidden
    if keep.sum() < 50:
        return (0.0, 0.0, 0.0)
    renum = np.cumsum(keep) - 1
    kt = renum[tris[keep[tris].all(axis=1)]] if len(tris) else np.zeros((0, 3), np.int64)
    kp = points[keep]
    areas = areas_of(kp, kt)
    dist, idx = nearest(kp, head)
    w = ref_weights(kp, areas, pieces_of(len(kp), kt), head, ears, dist, idx)
    y_ear = np.nanmin(np.concatenate([[np.inf], ears[:, 1]]))
    z_sum = -0.0
    for z in head[:, 2]:
        z_sum += z
    z_cut = z_sum / len(head) - 0.04
    ok = w >= 0.5
    total = far = 0.0
    for a, d in zip(areas[ok], dist[ok]):
        total += a
        if d > 0.04:
            far += a
    heights = kp[ok & (z_cut > kp[:, 2]), 1]
    first = (y_ear - ref_percentile(heights, 1)) * 1000 if len(heights) else 0.0
    third = ref_percentile(dist[ok], 99) * 1000 if ok.any() else 0.0
    return (first, (far * 10000) / max(total * 10000, 1e-9), third)


def ref_is_flat(hair, tris, head, head_tris, hidden, ears):
    if ears is None or len(head) == 0 or len(hair) == 0 or len(ears) == 0:
        return False
    y_low, y_high = np.nanmin(ears[:, 1]), np.nanmax(ears[:, 1])
    areas = areas_of(hair, tris)
    m = min(len(hair), len(hidden))
    vis = np.flatnonzero(~hidden[:m])
    y = hair[vis, 1]
    below = vis[y < y_low]
    upper = vis[y > y_high]
    if len(below) == 0:
        return False
    lowest = hair[below, 1].min()
    below_area = 0.0
    for a in areas[below]:
        below_area += a
    upper_area = 0.0
    for a in areas[upper]:
        upper_area += a
    if (y_low - lowest) * 1000 < 20 or below_area * 10000 < 50 or upper_area <= 0:
        return False
    normals = vh.cloth_head_normals(head, head_tris)
    _, h = nearest(hair[upper], head)
    diff = hair[upper] - head[h]
    off = (diff[:, 0] * normals[h, 0] + diff[:, 1] * normals[h, 1]) + diff[:, 2] * normals[h, 2]
    order = np.argsort(off, kind="stable")
    run = 0.0
    median = off[order[-1]]
    for j in order:
        run += areas[upper[j]]
        if run >= upper_area * 0.5:
            median = off[j]
            break
    return bool(median * 1000 <= 7)


# --- fixtures -------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def kit():
    head = hf.head_mesh()
    hair = hf.hair_mesh(head, beard=3, strays=4, inside=2)
    return head, hair


def bits(a):
    return np.ascontiguousarray(a, np.float64).view(np.uint64)


NO_TRIS = np.zeros((0, 3), np.int64)


def ramp_mesh(distances):
    """Hair vertices straight in front of a lone face-zone head vertex at the origin, at the
    given head distances, joined into one piece with two vertices far behind the head (weight
    1): the vote keeps every ramp value while the piece's mean weight is 0.5 or more."""
    head = np.array([[0.0, 0.0, 0.0], [0.0, 1.0, -1.0]])
    ears = np.array([[0.05, 0.0, -0.05]])
    pts = [[0.0, 0.0, d] for d in distances] + [[0.0, 1.0, -1.001], [0.001, 1.0, -1.001]]
    k = len(distances)
    tris = [[i, k, k + 1] for i in range(k)]
    return np.array(pts), np.array(tris, np.int64), head, ears


# --- facial-hair weights ----------------------------------------------------------------------

@pytest.mark.parametrize("d, expected", [(0.012, 0.0), (0.005, 0.0), (0.025, 1.0), (0.03, 1.0),
                                         (0.0185, 0.4999999999999998)])
def test_ramp_of_the_head_distance(d, expected):
    pts, tris, head, ears = ramp_mesh([d])
    w = vh.cloth_facial_hair(pts, tris, head, ears)
    assert w[0] == expected and w[1] == w[2] == 1.0


def two_vertex_piece(r_a, r_b):
    """A piece of two face-zone vertices at ramp positions r_a, r_b and a large triangle far
    behind the head that holds nearly all of the mesh's area."""
    d = [0.012 + r * (0.025 - 0.012) for r in (r_a, r_b)]
    head = np.array([[0.0, 0.0, 0.0], [0.0, 1.0, -1.0]])
    ears = np.array([[0.05, 0.0, -0.05]])
    pts = np.array([[0.0, 0.0, d[0]], [0.0001, 0.0, d[1]],
                    [0.0, 1.0, -1.01], [0.5, 1.0, -1.01], [0.0, 1.5, -1.01]])
    tris = np.array([[0, 1, 1], [2, 3, 4]], np.int64)
    return pts, tris, head, ears


@pytest.mark.parametrize("r_a, r_b, expected", [(0.3, 0.65, 0.0), (0.43, 0.65, 1.0)])
def test_piece_vote(r_a, r_b, expected):
    pts, tris, head, ears = two_vertex_piece(r_a, r_b)
    w = vh.cloth_facial_hair(pts, tris, head, ears)
    assert w[0] == w[1] == expected
    assert np.array_equal(bits(w), bits(ref_facial(pts, tris, head, ears)))


def growth_mesh(near, far=4, offset=0.0):
    """A seed vertex 15 mm off a lone face-zone head vertex and a 10-vertex zone piece 20 mm off
    it, `near` of whose vertices lie within 8 mm of the seed."""
    head = np.array([[0.0, 0.0, 0.0]])
    ears = np.array([[0.05, 0.0, -0.05]])
    xs = [0.0005 * (k + 1) + offset for k in range(near)] + [0.05 + 0.01 * k for k in range(10 - near)]
    pts = np.array([[0.0, 0.0, 0.015]] + [[x, 0.0, 0.02] for x in xs])
    tris = np.array([[1 + k, 2 + k, 2 + k] for k in range(9)], np.int64)
    return pts, tris, head, ears


@pytest.mark.parametrize("near, grows", [(6, True), (5, False)])
def test_growth_needs_more_than_half_of_a_piece_near(near, grows):
    pts, tris, head, ears = growth_mesh(near)
    w = vh.cloth_facial_hair(pts, tris, head, ears)
    assert w[0] == 0.0
    assert (w[1:] == 0.0).all() if grows else (w[1:] >= 0.5).all()
    assert np.array_equal(bits(w), bits(ref_facial(pts, tris, head, ears)))


@pytest.mark.parametrize("dx, near", [(0.008, True), (0.0081, False)])
def test_growth_reach_is_inclusive(dx, near):
    head = np.array([[0.0, 0.0, 0.0]])
    ears = np.array([[0.05, 0.0, -0.05]])
    pts = np.array([[0.0, 0.0, 0.018], [dx, 0.0, 0.018]])  # a seed and a one-vertex candidate piece
    w = vh.cloth_facial_hair(pts, NO_TRIS, head, ears)
    assert w[0] == 0.0 and (w[1] == 0.0) == near


def test_growth_chains_through_pieces():
    """Facial hair spreads piece by piece along a chain of zone pieces 6 mm apart."""
    head = np.array([[0.0, 0.0, 0.0]])
    ears = np.array([[0.05, 0.0, -0.05]])
    pts = np.array([[0.0, 0.0, 0.018]] + [[0.006 * k, 0.0, 0.018] for k in range(1, 40)])
    w = vh.cloth_facial_hair(pts, NO_TRIS, head, ears)
    assert (w == 0.0).all()
    assert np.array_equal(bits(w), bits(ref_facial(pts, NO_TRIS, head, ears)))


def scattered_zone_pieces(seed, pieces=150):
    """Pieces of 1 to 5 vertices (triangle strips) scattered 1 to 4 cm in front of a flat face in
    the face zone: some start as facial hair, and growth reaches the others over several
    passes, pieces gathering near candidates from more than one pass."""
    rng = np.random.default_rng(seed)
    pts, tris = [], []
    for _ in range(pieces):
        k = int(rng.integers(1, 6))
        centre = [rng.uniform(-0.05, 0.05), rng.uniform(-0.05, 0.05), rng.uniform(0.01, 0.04)]
        base = len(pts)
        pts += list(centre + rng.normal(0, 0.003, (k, 3)))
        tris += [[base + j, base + j + 1, base + j + 2] for j in range(k - 2)]
    g = np.linspace(-0.06, 0.06, 25)
    head = np.stack(np.meshgrid(g, g, [0.0], indexing="ij"), -1).reshape(-1, 3)  # a flat face
    ears = np.array([[0.05, 0.1, -0.05]])
    return np.array(pts), np.array(tris, np.int64).reshape(-1, 3), head, ears


@pytest.mark.parametrize("seed", range(6))
def test_growth_over_many_passes_matches_full_passes(seed):
    pts, tris, head, ears = scattered_zone_pieces(seed)
    w = vh.cloth_facial_hair(pts, tris, head, ears)
    want = ref_facial(pts, tris, head, ears)
    assert np.array_equal(bits(w), bits(want))
    assert (w == 0).any() and (w > 0).any()


def test_growth_along_a_long_chain_matches_full_passes():
    """The spiral chain of the work-bound table, short enough for full passes: one piece a pass."""
    pts, tris, head, ears = hf.facial_chain(300)
    w = vh.cloth_facial_hair(pts, tris, head, ears)
    assert (w == 0).all()
    assert np.array_equal(bits(w), bits(ref_facial(pts, tris, head, ears)))


def flat_piece(front, lower=0.0):
    """A 4 cm x 3 cm x 1 cm grid standing 1 cm off the front point, from its height up."""
    xs, ys = np.meshgrid(np.linspace(-0.02, 0.02, 5), np.linspace(0.0, 0.03, 4), indexing="ij")
    zs = 0.01 + 0.01 * (xs + 0.02) / 0.04
    pts = np.stack([front[0] + xs.ravel(), front[1] - lower + ys.ravel(), front[2] + zs.ravel()], 1)
    return pts, hf._grid_triangles(5, 4)


@pytest.mark.parametrize("lower, zeroed", [(0.0, True), (0.02, False)])
def test_front_box(lower, zeroed):
    """Ears in front of the whole head put nothing in the face zone: every weight starts at 1,
    and only the front-box rule can zero the flat piece (and a small piece beside it)."""
    head = hf.head_mesh()
    ears = np.array([[0.0, 1.0, 1.0]])
    score = head.points[:, 2] - 10 * np.abs(head.points[:, 0])
    front = head.points[np.argmax(score)]
    piece, tris = flat_piece(front, lower)
    beside = front + np.array([[0.03, 0.01, 0.005], [0.031, 0.011, 0.005], [0.03, 0.012, 0.006]])
    pts = np.vstack([piece, beside])
    tris = np.vstack([tris, [[20, 21, 22]]])
    w = vh.cloth_facial_hair(pts, tris, head.points, ears)
    assert (w == 0.0).all() if zeroed else (w == 1.0).all()
    assert np.array_equal(bits(w), bits(ref_facial(pts, tris, head.points, ears)))


def test_later_equal_front_score_wins():
    head = np.array([[-0.1, 0.0, 1.0], [0.1, 0.05, 1.0], [0.0, -0.5, -1.0]])  # scores 0, 0, -1
    ears = np.array([[0.0, -1.0, 5.0]])
    piece, tris = flat_piece(head[1])
    assert (vh.cloth_facial_hair(piece, tris, head, ears) == 0.0).all()
    piece, tris = flat_piece(head[0])
    assert (vh.cloth_facial_hair(piece, tris, head, ears) == 1.0).all()


def test_kit_hair_with_beards_matches_numpy(kit):
    head, hair = kit
    w = vh.cloth_facial_hair(hair.points, hair.triangles, head.points, head.ears)
    assert np.array_equal(bits(w), bits(ref_facial(hair.points, hair.triangles, head.points, head.ears)))
    assert (w[hair.kinds == hf.BEARD] == 0.0).all()
    assert (w[hair.kinds == hf.HANGING_CARD] == 1.0).all()


@pytest.mark.parametrize("case", ["no ears", "empty ears", "empty head", "empty hair"])
def test_neutral_weights(kit, case):
    head, hair = kit
    pts, tris, hp, ears = hair.points, hair.triangles, head.points, head.ears
    if case == "no ears":
        ears = None
    elif case == "empty ears":
        ears = np.zeros((0, 3))
    elif case == "empty head":
        hp = np.zeros((0, 3))
    else:
        pts, tris = np.zeros((0, 3)), NO_TRIS
    w = vh.cloth_facial_hair(pts, tris, hp, ears)
    assert w.shape == (len(pts),) and (w == 1.0).all()


def too_many_pieces():
    return np.zeros((65537, 3)), NO_TRIS


def test_piece_failure_even_without_ears():
    pts, tris = too_many_pieces()
    for ears in (None, np.zeros((1, 3))):
        with pytest.raises(ValueError, match=PIECES_FAILED):
            vh.cloth_facial_hair(pts, tris, np.zeros((1, 3)), ears)
    with pytest.raises(ValueError, match=PIECES_FAILED):
        vh.cloth_hidden_pieces(pts, tris, np.zeros((1, 3)), NO_TRIS)
    assert vh.cloth_extent(pts, tris, np.zeros((1, 3)), np.zeros(65537, bool), np.zeros((1, 3))) == (0.0, 0.0, 0.0)


# --- hidden pieces --------------------------------------------------------------------------

def sphere(radius=0.1, outward=True):
    pts, tris = hf.unit_sphere(3, outward)
    return pts * radius, tris


def small_triangle(centre):
    return centre + np.array([[0.0, 0.0, 0.0], [0.004, 0.0, 0.0], [0.0, 0.004, 0.0]])


@pytest.mark.parametrize("depths, marked", [((0.005, 0.005, 0.005), True), ((0.005, 0.002, 0.005), False)])
def test_piece_inside_the_head(depths, marked):
    head, head_tris = sphere()
    d = np.array([0.3, 0.2, 0.9]) / np.linalg.norm([0.3, 0.2, 0.9])
    side = np.cross(d, [0.0, 1.0, 0.0])
    side /= np.linalg.norm(side)
    up = np.cross(side, d)
    pts = np.array([(0.1 - depths[0]) * d, (0.1 - depths[1]) * (d + 0.02 * side), (0.1 - depths[2]) * (d + 0.02 * up)])
    tris = np.array([[0, 1, 2]], np.int64)
    m = vh.cloth_hidden_pieces(pts, tris, head, head_tris)
    assert m.dtype == bool and (m == marked).all()
    assert np.array_equal(m, ref_hidden(pts, tris, head, head_tris))


@pytest.mark.parametrize("z, marked", [(-0.003, False), (-0.0031, True), (0.001, False)])
def test_depth_threshold_is_inclusive(z, marked):
    """Under a one-triangle head every normal is +z: the depth is the point's z."""
    head, head_tris = hf.one_triangle()
    pts = np.array([[0.2, 0.2, z]])
    assert vh.cloth_hidden_pieces(pts, NO_TRIS, head, head_tris).tolist() == [marked]


@pytest.mark.parametrize("m", [1, 2, 3, 5])
def test_depth_uses_up_to_four_head_vertices(probe, m):
    """Hand-made normals on tiny heads: the depth is the median of min(m, 4) signed distances."""
    rng = np.random.default_rng(m)
    head = rng.normal(0, 0.01, (m, 3))
    normals = rng.normal(size=(m, 3))
    normals /= np.linalg.norm(normals, axis=1, keepdims=True)
    pts = rng.normal(0, 0.01, (200, 3))
    pieces = np.arange(200, dtype=np.uint16)
    marks, dist, idx = probe.hair_hidden_pieces(pts, pieces, head, normals)
    # Every piece is small and alone, so the far test never runs: only the depth marks.
    assert np.array_equal(marks, ref_hidden_core(pts, pieces.astype(np.int64), head, normals))
    rd, ri = nearest(pts, head)
    assert np.array_equal(idx, ri) and np.array_equal(bits(dist), bits(rd))


def test_small_far_pieces(probe):
    head, head_tris = sphere()
    big = hf.ellipsoid_point(np.zeros(3), np.full(3, 0.105), *np.meshgrid(np.linspace(0.2, 1.2, 8),
                                                                         np.linspace(0, 2, 8), indexing="ij"))
    big = big.reshape(-1, 3)
    big_tris = hf._grid_triangles(8, 8)
    far_piece = small_triangle(np.array([0.0, -0.13, 0.0]))  # 3 cm below the head, away from the hair
    near_piece = small_triangle(big[27] + [0.0, 0.0, 0.005])  # lying on the main hair
    pts = np.vstack([big, far_piece, near_piece])
    tris = np.vstack([big_tris, [[64, 65, 66], [67, 68, 69]]])
    m = vh.cloth_hidden_pieces(pts, tris, head, head_tris)
    assert not m[:64].any() and m[64:67].all() and not m[67:].any()
    assert np.array_equal(m, ref_hidden(pts, tris, head, head_tris))
    # All pieces small: no vertex is far.
    m = vh.cloth_hidden_pieces(np.vstack([far_piece, near_piece]), np.array([[0, 1, 2], [3, 4, 5]]), head, head_tris)
    assert not m.any()


def tied_surface_head(rng, count):
    """Head points on a 10 cm sphere, some repeated and some on a coarse grid of directions, so
    that neighbour lists meet ties; unit normals pointing out."""
    d = rng.normal(size=(count, 3))
    d[: count // 4] = np.round(d[: count // 4] * 2) / 2 + [0.0, 0.0, 1e-3]
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    head = 0.1 * d
    head[count // 2 : count // 2 + 50] = head[:50]
    return head, d


def far_threshold_z(base):
    """The smallest z above `base` with (z - base)² >= 0.0004 in float64: a point at z straight
    above a point at `base` is far from it, one step lower it is not."""
    z = base + 0.02
    while (z - base) * (z - base) >= 0.0004:
        z = np.nextafter(z, 0.0)
    while (z - base) * (z - base) < 0.0004:
        z = np.nextafter(z, 1.0)
    return z


def hidden_case(kind, rng):
    head, normals = tied_surface_head(rng, 3000)
    large = 0.11 * hf.unit_sphere(3, True)[0]  # one piece over 2 cm wide, its top vertex (0, 0, 0.11)
    z = far_threshold_z(0.11)
    if kind == "off the surface":
        pts = 0.1 * (1 + rng.uniform(-0.1, 0.6, (2000, 1))) * rng.normal(size=(2000, 3))
        pts /= np.linalg.norm(pts, axis=1, keepdims=True) / np.linalg.norm(pts, axis=1, keepdims=True).clip(0.05)
        pieces = rng.integers(0, 40, 2000)
    elif kind in ("few small pieces", "many small pieces"):
        reps = 1 if kind == "few small pieces" else 250  # 3 or 750 against 642
        # each small piece a lone vertex straight above the top: at the far distance, one step
        # nearer, or 1 cm above it
        lone = np.zeros((reps * 3, 3))
        lone[:, 2] = np.resize([z, np.nextafter(z, 0.0), 0.12], reps * 3)
        pts = np.vstack([large, lone])
        pieces = np.concatenate([np.zeros(len(large), np.int64), 1 + np.arange(len(lone))])
    else:  # "a NaN point", "infinite points": the searches of finite rows give way to the plain ones
        odd = [[np.nan, 0.0, 0.0]] if kind == "a NaN point" else [[np.inf, 0.0, 0.0], [0.0, -np.inf, 0.11]]
        pts = np.vstack([large, rng.normal(0, 0.1, (50, 3)), odd])
        pieces = np.concatenate([np.zeros(len(large), np.int64), 1 + np.arange(50 + len(odd))])
    return pts, pieces, head, normals


@pytest.mark.parametrize("kind", ["off the surface", "few small pieces", "many small pieces", "a NaN point",
                                  pytest.param("infinite points",
                                               marks=pytest.mark.filterwarnings("ignore:invalid value"))])
def test_hidden_pieces_searches_match_brute_force(probe, kind):
    """Dense heads with tied neighbours and far-away queries; small pieces fewer or more than the
    large ones, at the inclusive far distance; points that are not finite."""
    rng = np.random.default_rng(len(kind))
    pts, pieces, head, normals = hidden_case(kind, rng)
    marks, dist, idx = probe.hair_hidden_pieces(pts, pieces.astype(np.uint16), head, normals)
    assert np.array_equal(marks, ref_hidden_core(pts, pieces, head, normals))
    finite = np.isfinite(pts).all(1)
    rd, ri = nearest(pts[finite], head)
    assert np.array_equal(idx[finite], ri) and np.array_equal(bits(dist[finite]), bits(rd))
    if "small" in kind:
        assert marks[pieces != 0].tolist() == np.resize([True, False, False], (pieces != 0).sum()).tolist()


def dense_hair(count, seed, pushed=0.1):
    """Hair shaped like a dense groom's: every vertex a random vertex of a 9.5 cm icosphere head plus
    N(0, 6 mm) per coordinate, the triangles (i, i + 1, i + 2) each kept with probability 0.6, so
    that about one vertex in sixteen is a lone small piece with dozens of large vertices within
    2 cm. A share `pushed` of the vertices lies up to 5 cm further out, so that some are far."""
    unit, head_tris = hf.unit_sphere(3, True)
    head = 0.095 * unit
    rng = np.random.default_rng(seed)
    pts = head[rng.integers(0, len(head), count)] + rng.normal(0, 0.006, (count, 3))
    out = rng.random(count) < pushed
    pts[out] *= 1 + rng.uniform(0, 0.5, (out.sum(), 1))
    i = np.arange(count - 2)
    tris = np.stack([i, i + 1, i + 2], 1)[rng.random(count - 2) < 0.6]
    return pts, tris, head, head_tris


def sparse_small_hair(seed):
    """Hanging cards with a few lone small triangles 5 mm to 3 cm off card vertices (near or far),
    and the fixture's own strays well off the head."""
    head = hf.head_mesh()
    hair = hf.hair_mesh(head, cards=40, card_rows=20, card_columns=4, strays=6, seed=seed)
    rng = np.random.default_rng(seed)
    at = hair.points[rng.choice(np.flatnonzero(hair.kinds == hf.HANGING_CARD), 40)]
    d = rng.normal(size=(40, 3))
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    extra = np.vstack([small_triangle(c) for c in at + d * rng.uniform(0.005, 0.03, (40, 1))])
    tris = np.vstack([hair.triangles, len(hair.points) + np.arange(120).reshape(40, 3)])
    return np.vstack([hair.points, extra]), tris, head.points, head.triangles


def strided_hair():
    """One large piece of 4096 vertices whose every other vertex lies a metre away while the rest
    crowd within 5 mm of a point, and 60 lone vertices round that point, half within 2 cm of the
    crowd and half 3 to 5 cm off it: a sample of every so many large vertices finds none of them
    near, and the crowd lies within reach of many. A head point far below keeps every piece out."""
    rng = np.random.default_rng(7)
    crowd = rng.normal(size=(4096, 3))
    crowd *= 0.005 * rng.random((4096, 1)) / np.linalg.norm(crowd, axis=1, keepdims=True)
    crowd[0::2] += 1.0
    d = rng.normal(size=(60, 3))
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    lone = d * np.concatenate([rng.uniform(0.008, 0.012, 30), rng.uniform(0.03, 0.05, 30)])[:, None]
    pts = np.vstack([crowd, lone])
    pieces = np.concatenate([np.zeros(4096, np.int64), 1 + np.arange(60)])
    return pts, pieces, np.array([[0.0, 0.0, -1.0]]), np.array([[0.0, 0.0, 1.0]])


@pytest.mark.parametrize("case", ["dense", "dense, many pushed out", "sparse small pieces", "strided"])
def test_far_small_vertices_match_brute_force(probe, case):
    """Small pieces few or many, crowded by large vertices or far from them, against the NumPy
    transcription; the same marks on one worker."""
    if case == "strided":
        pts, pieces, head, normals = strided_hair()
        run = lambda: probe.hair_hidden_pieces(pts, pieces.astype(np.uint16), head, normals)[0]
        want = ref_hidden_core(pts, pieces, head, normals)
    else:
        pts, tris, head, head_tris = (sparse_small_hair(3) if case == "sparse small pieces" else
                                      dense_hair(3000, 5, 0.5 if "pushed" in case else 0.1))
        pieces = pieces_of(len(pts), tris)
        run = lambda: vh.cloth_hidden_pieces(pts, tris, head, head_tris)
        want = ref_hidden(pts, tris, head, head_tris)
    lo, hi = piece_boxes(pts, pieces, pieces.max() + 1)
    small = ((hi - lo).max(axis=1) < 0.02)[pieces]
    far = d2(pts[small], pts[~small]).min(axis=1) >= 0.0004
    assert far.any() and not far.all()  # the fixture has both
    assert np.array_equal(run(), want)
    probe.set_threads(1)
    try:
        assert np.array_equal(run(), want)
    finally:
        probe.set_threads(0)


def test_inward_head_flips_the_marks():
    head, out_tris = sphere()
    _, in_tris = sphere(outward=False)
    outside = small_triangle(np.array([0.0, 0.0, 0.11])) + [0.0, 0.0, 0.0]
    inside = small_triangle(np.array([0.0, 0.0, 0.09]))
    big = np.vstack([outside, inside, outside + [0.0, 0.02, 0.0]])
    tris = np.array([[0, 1, 2], [3, 4, 5], [6, 7, 8]], np.int64)
    right = vh.cloth_hidden_pieces(big, tris, head, out_tris)
    wrong = vh.cloth_hidden_pieces(big, tris, head, in_tris)
    assert right.tolist() == [False] * 3 + [True] * 3 + [False] * 3
    assert wrong.tolist() == [True] * 3 + [False] * 3 + [True] * 3


def test_kit_hidden_pieces_match_numpy(kit):
    head, hair = kit
    m = vh.cloth_hidden_pieces(hair.points, hair.triangles, head.points, head.triangles)
    assert np.array_equal(m, ref_hidden(hair.points, hair.triangles, head.points, head.triangles))
    assert m[hair.kinds == hf.INSIDE].all() and m[hair.kinds == hf.STRAY].any()
    assert not m[hair.kinds == hf.HANGING_CARD].any()


def test_hidden_pieces_empty_inputs():
    head, head_tris = sphere()
    assert vh.cloth_hidden_pieces(np.zeros((0, 3)), NO_TRIS, head, head_tris).shape == (0,)
    assert vh.cloth_hidden_pieces(np.zeros((0, 3)), NO_TRIS, np.zeros((0, 3)), NO_TRIS).shape == (0,)
    with pytest.raises(ValueError, match="The head needs at least one point"):
        vh.cloth_hidden_pieces(np.zeros((3, 3)), NO_TRIS, np.zeros((0, 3)), NO_TRIS)


# --- extent and flatness --------------------------------------------------------------------

def test_kit_extent_matches_numpy(kit):
    head, hair = kit
    hidden = vh.cloth_hidden_pieces(hair.points, hair.triangles, head.points, head.triangles)
    got = vh.cloth_extent(hair.points, hair.triangles, head.points, hidden, head.ears)
    want = ref_extent(hair.points, hair.triangles, head.points, hidden, head.ears)
    assert got == want and got[0] > 0 and 0 < got[1] < 1 and got[2] > 0
    assert got[2] == pytest.approx(np.percentile(ref_distances(hair, head, hidden), 99) * 1000, rel=1e-12)


def ref_distances(hair, head, hidden):
    keep = ~hidden
    kp = hair.points[keep]
    renum = np.cumsum(keep) - 1
    kt = renum[hair.triangles[keep[hair.triangles].all(axis=1)]]
    dist, idx = nearest(kp, head.points)
    w = ref_weights(kp, areas_of(kp, kt), pieces_of(len(kp), kt), head.points, head.ears, dist, idx)
    return dist[w >= 0.5]


def card_over(head, n, dist=0.02):
    """n vertices in a hanging strip behind the head, `dist` off it at their own height."""
    ys = head.centre[1] - np.linspace(0.0, 0.2, n // 2)
    pts = np.vstack([[[x, y, -head.radii[2] - dist] for y in ys] for x in (0.0, 0.01)])
    return np.ascontiguousarray(pts), hf._grid_triangles(2, n // 2)


@pytest.mark.parametrize("kept, computes", [(49, False), (50, True)])
def test_extent_needs_fifty_kept_vertices(kept, computes):
    head = hf.head_mesh()
    pts, tris = card_over(head, 60)
    hidden = np.zeros(60, bool)
    hidden[kept:] = True
    got = vh.cloth_extent(pts, tris, head.points, hidden, head.ears)
    assert (got != (0.0, 0.0, 0.0)) == computes
    assert got == ref_extent(pts, tris, head.points, hidden, head.ears)


def test_extent_neutral_and_far_edge():
    head = hf.head_mesh()
    pts, tris = card_over(head, 60)
    none = np.zeros(60, bool)
    assert vh.cloth_extent(pts, tris, head.points, none, None) == (0.0, 0.0, 0.0)
    assert vh.cloth_extent(pts, tris, head.points, np.ones(60, bool), head.ears) == (0.0, 0.0, 0.0)
    assert vh.cloth_extent(pts, tris, np.zeros((0, 3)), none, head.ears) == (0.0, 0.0, 0.0)
    for ears in (None, head.ears):
        with pytest.raises(ValueError, match="Hidden mask must match vertex count"):
            vh.cloth_extent(pts, tris, head.points, np.zeros(59, bool), ears)
    # A head of one vertex and hair exactly 0.04 from it (one coordinate): not far.
    one = np.array([[0.0, 0.0, 0.0]])
    line = np.array([[0.04, 0.0, 0.0]] * 30 + [[0.0, 0.041, 0.0]] * 30)
    got = vh.cloth_extent(line, NO_TRIS, one, none, np.array([[0.0, 1.0, -1.0]]))
    assert got == ref_extent(line, NO_TRIS, one, none, np.array([[0.0, 1.0, -1.0]]))
    # No triangles: no area, so the far share is 0 / 1e-9 = 0.
    assert got[1] == 0.0 and got[2] == pytest.approx(41.0)


def flat_case(below_mm=30.0, below_cm2=60.0, offset_mm=3.0):
    """A synthetic flatness case on the kit head: an upper patch `offset_mm` off the head along
    its normals and a flat sheet hanging from the lowest ear down to `below_mm` below it with an
    area of `below_cm2`."""
    head = hf.head_mesh()
    normals = vh.cloth_head_normals(head.points, head.triangles)
    y_low = head.ears[:, 1].min()
    top = np.flatnonzero(head.points[:, 1] > head.ears[:, 1].max() + 0.03)
    upper = head.points[top] + normals[top] * (offset_mm / 1000)
    # Upper triangles: the head's own triangles among the chosen vertices.
    pos = -np.ones(len(head.points), np.int64)
    pos[top] = np.arange(len(top))
    ut = pos[head.triangles[(pos[head.triangles] >= 0).all(axis=1)]]
    h = below_mm / 1000
    w = below_cm2 / 10000 / h
    sheet = np.array([[0.5, y_low, 0.0], [0.5 + w, y_low, 0.0], [0.5, y_low - h, 0.0], [0.5 + w, y_low - h, 0.0]])
    # Keep the sheet's top a hair below the ears so only the sheet bottom sets the reach.
    sheet[:2, 1] -= 1e-9
    pts = np.vstack([upper, sheet])
    k = len(upper)
    tris = np.vstack([ut, [[k, k + 2, k + 1], [k + 1, k + 2, k + 3]]])
    return pts, np.ascontiguousarray(tris), head


@pytest.mark.parametrize("kw, flat", [
    ({}, True), ({"below_mm": 19.0}, False), ({"below_cm2": 40.0}, False),
    ({"offset_mm": 10.0}, False), ({"offset_mm": -4.0}, True),
])
def test_is_flat_cases(kw, flat):
    pts, tris, head = flat_case(**kw)
    hidden = np.zeros(len(pts), bool)
    got = vh.cloth_is_flat(pts, tris, head.points, head.triangles, hidden, head.ears)
    assert got is flat
    assert got == ref_is_flat(pts, tris, head.points, head.triangles, hidden, head.ears)


def test_is_flat_thresholds_are_inclusive():
    """Exactly 20 mm below, exactly 50 cm² below and a median of exactly 7 mm give True."""
    head = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]])
    head_tris = np.array([[0, 1, 2]], np.int64)  # normals +z
    ears = np.array([[5.0, 0.04, 5.0], [5.0, 0.2, 5.0]])
    below = 0.02
    assert (0.04 - below) * 1000 == 20.0
    # A below triangle with area exactly 50 cm² (3 x 0.005 / 3 per vertex): legs 0.1 and 0.1.
    tri_below = np.array([[0.3, below, 0.0], [0.4, below, 0.0], [0.3, below, 0.1]])
    up = np.array([[0.0, 0.3, 0.007], [0.1, 0.3, 0.007], [0.0, 0.4, 0.007]])
    pts = np.vstack([tri_below, up])
    tris = np.array([[0, 1, 2], [3, 4, 5]], np.int64)
    assert areas_of(pts, tris)[:3].sum() * 10000 >= 50
    hidden = np.zeros(6, bool)
    assert vh.cloth_is_flat(pts, tris, head, head_tris, hidden, ears) is ref_is_flat(pts, tris, head, head_tris,
                                                                                     hidden, ears)
    assert vh.cloth_is_flat(pts, tris, head, head_tris, hidden, ears) is True
    up2 = up.copy()
    up2[:, 2] = 0.0071
    assert vh.cloth_is_flat(np.vstack([tri_below, up2]), tris, head, head_tris, hidden, ears) is False


def test_is_flat_hidden_and_neutral():
    pts, tris, head = flat_case()
    n = len(pts)
    # `hidden` shorter than the vertex count: the sheet (last four vertices) is not examined.
    assert vh.cloth_is_flat(pts, tris, head.points, head.triangles, np.zeros(n - 4, bool), head.ears) is False
    assert vh.cloth_is_flat(pts, tris, head.points, head.triangles, np.zeros(n + 5, bool), head.ears) is True
    hidden = np.zeros(n, bool)
    hidden[-4:] = True
    assert vh.cloth_is_flat(pts, tris, head.points, head.triangles, hidden, head.ears) is False
    assert vh.cloth_is_flat(pts, tris, head.points, head.triangles, np.zeros(n, bool), None) is False
    high = head.ears + [0.0, 1.0, 0.0]
    assert vh.cloth_is_flat(pts, tris, head.points, head.triangles, np.zeros(n, bool), high) is False


# --- boundary and threads -------------------------------------------------------------------

def test_argument_errors(kit):
    head, hair = kit
    p, t, h = hair.points, hair.triangles, head.points
    bad = np.asfortranarray(np.vstack([p, p]))[::2]
    with pytest.raises(TypeError, match="not contiguous"):
        vh.cloth_facial_hair(bad, t, h)
    with pytest.raises(ValueError, match=r"Expected \(n, 3\) array"):
        vh.cloth_facial_hair(p, t, h, np.zeros((2, 2)))
    with pytest.raises(ValueError, match="A triangle names a vertex past the count"):
        vh.cloth_hidden_pieces(p, t, h, np.array([[0, 1, len(h)]]))
    with pytest.raises(TypeError, match="not contiguous"):
        vh.cloth_extent(p, t, h, np.zeros(2 * len(p), bool)[::2], head.ears)
    with pytest.raises(TypeError, match="not contiguous"):
        vh.cloth_is_flat(p, t, h, head.triangles, np.zeros(2 * len(p), bool)[::2], head.ears)


def test_same_results_at_any_thread_count(probe, kit):
    head, hair = kit
    big = hf.hair_mesh(head, cards=60, card_rows=40, beard=8, strays=20, seed=3)
    runs = []
    for threads in (1, 0):
        probe.set_threads(threads)
        try:
            hidden = vh.cloth_hidden_pieces(big.points, big.triangles, head.points, head.triangles)
            runs.append((hidden, vh.cloth_facial_hair(big.points, big.triangles, head.points, head.ears),
                         vh.cloth_extent(big.points, big.triangles, head.points, hidden, head.ears)))
        finally:
            probe.set_threads(0)
    assert np.array_equal(runs[0][0], runs[1][0])
    assert np.array_equal(bits(runs[0][1]), bits(runs[1][1]))
    assert runs[0][2] == runs[1][2]

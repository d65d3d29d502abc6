"""Moving-strand clustering (sample positions, point template, descriptors, seeded k-means,
guides and binding) and the attribute bodies of the LaidHair record (probe)."""

import numpy as np
import pytest

import vanto_hairkit_native  # noqa: F401  (the module before its probe name)

FOLD_BACK = "The moving strands fold back onto themselves: smooth them, or raise Still Below"
SAMPLE_SEED = 0x975835DE1C9756CE
CENTRE_SEED = 0x1D0B14E4DB018FED
M64 = (1 << 64) - 1


# --- Python transcriptions -------------------------------------------------------------------

def positions(n):
    s = (n - 2) / 6.0
    t = [s, s + s, 3 * s, 4 * s, 5 * s, s * 6]
    pos = [0, 1] + [max(int(np.rint(v)), 0) + 1 for v in t]
    if n >= 2:
        pos[7] = n - 1
    return pos


def point_table(n, cls):
    pos = positions(n)
    out = np.zeros((256, 4), np.int64)
    for i in range(min(n, 256)):
        k = max(j for j in range(8) if pos[j] <= i)
        out[i] = (k, pos[k] - i, pos[k + 1] - i, cls) if k < 7 else (7, pos[7] - i, 1, cls)
    return out


def mix64(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


def random_sample(state, n, k):
    lst = list(range(n))
    for i in range(k):
        state = (state + 0x9E3779B97F4A7C15) & M64
        j = i + ((mix64(state) * (n - i)) >> 64)
        lst[i], lst[j] = lst[j], lst[i]
    return lst[:k]


def cluster_count(s):
    k = int(np.rint(s * 0.1))
    return min(3 if k < 4 else k, s, 2000)


def descriptors(points, n):
    s = len(points) // n
    strands = points[: s * n].reshape(s, n, 3)
    return strands[:, positions(n), :].reshape(s, 24)


def sq_dist(a, b):
    """Squared distances summed coordinate after coordinate (the module's order), a - b."""
    d = a - b
    s = d[..., 0] * d[..., 0]
    for j in range(1, 24):
        s = s + d[..., j] * d[..., j]
    return s


def weights_oracle(d):
    """NumPy transcription of the 8-bit binding weights from rows of three squared distances
    (missing ones +inf)."""
    d0, d1, d2 = d[:, 0], d[:, 1], d[:, 2]
    with np.errstate(invalid="ignore", over="ignore"):
        total = d0 * d1 + (d0 * d2 + d1 * d2)
        ok = (total > 0) & np.isfinite(total)
        w0 = np.rint((d1 * d2 / total) * 255.0)
        w1 = np.minimum(np.rint((d0 * d2 / total) * 255.0), 255.0 - w0)
    return np.where(ok[:, None], np.stack([w0, w1], 1), [255.0, 0.0]).astype(np.uint8)


def strands_near(rng, centres_xyz, per, n, spread=0.002, length=0.1):
    """Straight-ish strands of n points around given root positions: per strands per root."""
    roots = np.repeat(np.asarray(centres_xyz, np.float64), per, axis=0)
    roots = roots + rng.normal(0, spread, roots.shape)
    direction = np.array([0.0, 0.0, length / (n - 1)])
    steps = direction + rng.normal(0, spread * 0.1, (len(roots), n, 3))
    steps[:, 0] = 0
    return (roots[:, None, :] + np.cumsum(steps, axis=1)).reshape(-1, 3)


def hair(rng, strands, n):
    """A head of hair: roots on a sphere, strands growing outward and curling a little (the
    descriptors vary smoothly, as real strands do)."""
    u = rng.normal(size=(strands, 3))
    u /= np.linalg.norm(u, axis=1, keepdims=True)
    t = np.linspace(0, 1, n)[None, :, None]
    bend = rng.normal(0, 0.02, (strands, 1, 3))
    return (0.1 * u[:, None, :] + 0.15 * t * u[:, None, :] + bend * t * t).reshape(-1, 3)


# --- sample positions and the point template -------------------------------------------------

TABLE = {
    8: [0, 1, 2, 3, 4, 5, 6, 7],
    12: [0, 1, 3, 4, 6, 8, 9, 11],
    21: [0, 1, 4, 7, 11, 14, 17, 20],
    32: [0, 1, 6, 11, 16, 21, 26, 31],
    48: [0, 1, 9, 16, 24, 32, 39, 47],
    64: [0, 1, 11, 22, 32, 42, 53, 63],
}


@pytest.mark.parametrize("n", list(range(2, 9)) + [12, 21, 32, 48, 64, 255, 256, 257, 1000])
def test_sample_positions_and_point_table(probe, n):
    assert list(probe.moving_sample_positions(n)) == positions(n)
    if n in TABLE:
        assert positions(n) == TABLE[n]
    for cls in (1, 2):
        np.testing.assert_array_equal(probe.moving_point_table(n, cls), point_table(n, cls))


def test_point_table_named_entries(probe):
    t = probe.moving_point_table(12, 2)
    assert tuple(t[5]) == (3, -1, 1, 2)
    assert tuple(t[6]) == (4, 0, 2, 2)
    assert tuple(t[11]) == (7, 0, 1, 2)
    t = probe.moving_point_table(8, 1)
    np.testing.assert_array_equal(t[:8], [(k, 0, 1, 1) for k in range(8)])
    assert not t[8:].any()
    # below two points the positions still name no negative point and the table stays small
    assert list(probe.moving_sample_positions(0))[:2] == [0, 1]
    assert not probe.moving_point_table(0, 1).any()


@pytest.mark.parametrize("s, k", [(0, 0), (1, 1), (2, 2), (3, 3), (25, 3), (35, 4), (45, 4), (55, 6),
                                  (20000, 2000), (20001, 2000), (10 ** 9, 2000)])
def test_cluster_count(probe, s, k):
    assert probe.moving_cluster_count(s) == k == cluster_count(s)


def test_descriptors_and_spread(probe):
    rng = np.random.default_rng(1)
    n = 12
    pts = strands_near(rng, [(0, 0, 0), (1, 0, 0)], 3, n)
    pos = positions(n)
    s = pts.reshape(-1, n, 3)
    # strand 1: a gap of exactly 1e-5 m between two sample points folds back; strand 2: just above
    s[1, pos[3]], s[1, pos[4]] = [0, 0, 0.5], [1e-5, 0, 0.5]
    s[2, pos[3]], s[2, pos[4]] = [0, 0, 0.5], [1.0001e-5, 0, 0.5]
    s[3, pos[6], 1] = np.nan   # NaN distance fails
    s[4, pos[6]] = s[4, pos[5]]
    s[4, pos[7] - 1] = [5, 5, 5]  # a point between sample points takes no part
    pts = s.reshape(-1, 3)
    extra = np.vstack([pts, rng.normal(size=(n - 1, 3))])  # a partial strand is ignored
    desc, ok = probe.moving_descriptors(extra, n)
    np.testing.assert_array_equal(desc, descriptors(pts, n))
    assert list(ok) == [1, 0, 1, 0, 0, 1]


# --- the random draws and the k-means -------------------------------------------------------

def test_sample_and_initial_centres_follow_the_seeded_streams(probe):
    rng = np.random.default_rng(2)
    n = 8
    for strands, seed in ((1, 0), (37, 5), (300, M64), (1000, 0x123456789ABCDEF)):
        pts = hair(rng, strands, n)
        r = probe.moving_cluster(pts, n, seed)
        sample = random_sample(mix64((seed + SAMPLE_SEED) & M64), strands, min(strands, 20000))
        k = cluster_count(strands)
        initial = random_sample(mix64((seed + CENTRE_SEED) & M64), len(sample), k)
        assert list(r["sample"]) == sample
        assert list(r["initial"]) == initial


def test_kmeans_matches_scipy_on_separated_data(probe):
    from scipy.cluster.vq import kmeans2, vq
    from scipy.spatial import cKDTree

    rng = np.random.default_rng(3)
    n = 12
    blobs = rng.uniform(-1, 1, (40, 3))
    pts = strands_near(rng, blobs, 12, n, spread=0.01)  # 480 strands, k = 48
    desc = descriptors(pts, n)
    seed = 11
    r = probe.moving_cluster(pts, n, seed)
    k = cluster_count(len(desc))
    assert len(r["centres"]) == k  # no centre emptied: the libraries agree here
    sampled = desc[r["sample"]]
    start = sampled[r["initial"]]
    centres, labels = kmeans2(sampled, start.copy(), iter=10, minit="matrix")
    np.testing.assert_allclose(r["centres"], centres, rtol=0, atol=1e-12)
    np.testing.assert_array_equal(r["assignment"][r["sample"]], labels)
    np.testing.assert_array_equal(r["assignment"], vq(desc, centres)[0])
    np.testing.assert_array_equal(r["assignment"], cKDTree(r["centres"]).query(desc)[1])


def test_empty_centre_is_dropped_and_the_rest_renumbered(probe):
    # Three strands, k = 3, so every strand is an initial centre; strands 0 and 2 are equal, so
    # of their two centres the higher-numbered one gets no member (ties go to the lower centre)
    # and is dropped in the first iteration.
    n = 8
    rng = np.random.default_rng(4)
    a = strands_near(rng, [(0, 0, 0)], 1, n)
    b = strands_near(rng, [(1, 0, 0)], 1, n)
    pts = np.vstack([a, b, a])
    for seed in range(6):
        r = probe.moving_cluster(pts, n, seed)
        strand_of_centre = [r["sample"][i] for i in r["initial"]]
        desc = descriptors(pts, n)
        kept = []
        for s in strand_of_centre:
            if not any((desc[s] == desc[t]).all() for t in kept):
                kept.append(s)
        assert len(kept) == 2
        np.testing.assert_array_equal(r["centres"], desc[kept])
        want = [next(j for j, t in enumerate(kept) if (desc[t] == desc[s]).all()) for s in range(3)]
        assert list(r["assignment"]) == want
        # two guides in the surviving centres' order: every strand (g0, g1, g0) and (255, 0)
        np.testing.assert_array_equal(r["guide_shapes"].reshape(-1, 24), desc[kept])
        assert [tuple(t) for t in r["guide_triples"]] == [(w, 1 - w, w) for w in want]
        assert (r["guide_weights"] == (255, 0)).all()


# --- guides and binding ---------------------------------------------------------------------

def test_binding_matches_nearest_guides(probe):
    from scipy.spatial import cKDTree

    rng = np.random.default_rng(5)
    n = 21
    pts = hair(rng, 600, n)
    r = probe.moving_cluster(pts, n, 42)
    desc = descriptors(pts, n)
    guides = r["guide_shapes"].reshape(-1, 24)
    assert len(guides) == len(r["centres"]) == cluster_count(600)
    # guides are the representatives' own sample points
    np.testing.assert_array_equal(guides, desc[r["representatives"]])
    _, idx = cKDTree(guides).query(desc, k=3)
    np.testing.assert_array_equal(r["guide_triples"], idx)
    d = sq_dist(desc[:, None, :], guides[idx])
    np.testing.assert_array_equal(r["guide_weights"], weights_oracle(d))
    # a representative lies on its own guide: first, and (255, 0)
    reps = r["representatives"]
    np.testing.assert_array_equal(r["guide_triples"][reps, 0], np.arange(len(reps)))
    assert (r["guide_weights"][reps] == (255, 0)).all()


def test_representatives_are_nearest_passing_members(probe):
    rng = np.random.default_rng(6)
    n = 8
    pts = hair(rng, 400, n)
    s = pts.reshape(-1, n, 3)
    folded = rng.random(400) < 0.3
    s[folded, 5] = s[folded, 4]
    pts = s.reshape(-1, 3)
    r = probe.moving_cluster(pts, n, 9)
    desc = descriptors(pts, n)
    assert list(r["spread"]) == list((~folded).astype(np.uint8))
    want = []
    for c, centre in enumerate(r["centres"]):
        members = np.flatnonzero((r["assignment"] == c) & ~folded)
        if len(members):
            d = sq_dist(desc[members], centre)
            want.append(members[np.argmin(d)])  # argmin keeps the first (lower strand) on ties
    assert list(r["representatives"]) == want


def test_edge_cases(probe):
    n = 8
    rng = np.random.default_rng(7)
    one = strands_near(rng, [(0, 0, 0)], 1, n)
    # one strand that passes: its own sample points, (0, 0, 0), (255, 0)
    r = probe.moving_cluster(one, n, 1)
    np.testing.assert_array_equal(r["guide_shapes"], one.reshape(1, 8, 3))
    assert r["guide_triples"].tolist() == [[0, 0, 0]] and r["guide_weights"].tolist() == [[255, 0]]
    # empty class and all strands folding back
    flat = np.repeat(rng.normal(size=(5, 1, 3)), n, axis=1).reshape(-1, 3)
    for pts, count in ((one, n - 1), (one[:0], 0), (flat, len(flat))):
        with pytest.raises(ValueError, match="^" + FOLD_BACK + "$"):
            probe.moving_cluster(pts, n, 3, count)
    # a cluster whose members all fold back gives no guide: three far groups, k = 3 (the draw of
    # seed 2 starts one centre in each group), the middle group folded
    pts = strands_near(rng, [(0, 0, 0), (5, 0, 0), (10, 0, 0)], 10, n)
    s = pts.reshape(30, n, 3)
    s[10:20, 3] = s[10:20, 2]
    r = probe.moving_cluster(s.reshape(-1, 3), n, 2)
    assert len(r["centres"]) == 3 and len(r["guide_shapes"]) == 2
    group_of_centre = np.rint(r["centres"][:, 0] / 5).astype(int)
    survivors = [g for g in group_of_centre if g != 1]
    assert list(np.rint(r["guide_shapes"][:, 0, 0] / 5).astype(int)) == survivors
    # two guides: every strand, folded ones included, (g0, g1, g0) and (255, 0)
    t = r["guide_triples"]
    assert (t[:, 2] == t[:, 0]).all() and (t[:, 1] == 1 - t[:, 0]).all()
    assert (r["guide_weights"] == (255, 0)).all()


def test_points_past_whole_strands_and_bad_coordinates(probe):
    rng = np.random.default_rng(8)
    n = 12
    pts = hair(rng, 200, n)
    base = probe.moving_cluster(pts, n, 4)
    tail = np.vstack([pts, np.full((n - 1, 3), np.nan)])
    again = probe.moving_cluster(tail, n, 4)
    for key in ("guide_shapes", "guide_triples", "guide_weights"):
        np.testing.assert_array_equal(again[key], base[key])
    # NaN and infinite coordinates: a valid result, no hang, guide numbers in range
    s = pts.reshape(200, n, 3).copy()
    s[::7, 3] = np.nan
    s[1::9, 5, 0] = np.inf
    s[2::11, :, 1] = -np.inf
    r = probe.moving_cluster(s.reshape(-1, 3), n, 4)
    g = len(r["guide_shapes"])
    assert g >= 1 and r["guide_triples"].max() < g
    assert len(r["guide_weights"]) == 200
    assert r["guide_weights"].astype(int).sum(axis=1).max() <= 255


def test_large_class_samples_20000_and_uses_2000_clusters(probe):
    rng = np.random.default_rng(9)
    n = 8
    strands = 20500
    pts = hair(rng, strands, n)
    r = probe.moving_cluster(pts, n, 77)
    assert len(r["sample"]) == 20000 and len(set(r["sample"].tolist())) == 20000
    assert len(r["initial"]) == 2000
    assert len(r["assignment"]) == strands and len(r["guide_triples"]) == strands
    assert r["guide_triples"].max() < len(r["guide_shapes"]) <= 2000


def test_same_results_at_any_thread_count(probe):
    rng = np.random.default_rng(10)
    n = 12
    pts = hair(rng, 3000, n)
    many = probe.moving_cluster(pts, n, 123)
    try:
        probe.set_threads(1)
        one = probe.moving_cluster(pts, n, 123)
    finally:
        probe.set_threads(0)
    for key in many:
        np.testing.assert_array_equal(one[key], many[key], err_msg=key)
    other = probe.moving_cluster(pts, n, 124)
    assert not np.array_equal(other["sample"], many["sample"])


# --- LaidHair attribute bodies --------------------------------------------------------------

META_KEYS = ["SimStrandsTotalCount", "RodSimPointCount", "InterpolatedRenderPointCount", "InterpolationOffsetCount",
             "SkinOnlyRenderPointCount", "SkinOnlyRenderStrandCount", "TotalRenderStrandCount",
             "TotalRenderSegmentCount", "RenderStrandsDecimationBlockSize", "SkinOnlyGridSize",
             "SkinOnlyGridCenter", "DisplacementGridCenter", "DisplacementGridLength", "SimToRenderStrandRatio"]


def laid(probe, counts=(3, 2), points=None, class1=None, class2=None, blocks=0, ints=None, floats=None):
    counts = np.asarray(counts, np.uint32)
    if points is None:
        points = np.arange(3 * int(counts.astype(np.int64).sum()), dtype=np.float64).reshape(-1, 3)
    empty = np.zeros((0, 24))
    return probe.laid_hair_probe(
        counts, points, empty if class1 is None else np.asarray(class1, np.float64).reshape(-1, 24),
        empty if class2 is None else np.asarray(class2, np.float64).reshape(-1, 24), blocks,
        np.asarray(ints if ints is not None else range(1, 9), np.uint64),
        np.asarray(floats if floats is not None else np.arange(11) + 0.5, np.float64))


def max_segment_oracle(guides):
    g = np.asarray(guides, np.float64).reshape(-1, 8, 3)
    if not len(g):
        return 0.0
    d = g[:, 1:] - g[:, :-1]
    dist = np.sqrt((d[..., 0] * d[..., 0] + d[..., 1] * d[..., 1]) + d[..., 2] * d[..., 2])
    dist = dist[~np.isnan(dist)]
    return float(max(dist.max(initial=0.0), 0.0))


def test_max_segment_lengths(probe):
    rng = np.random.default_rng(11)
    c1 = rng.normal(size=(9, 8, 3))
    c1[2, 4, 1] = np.nan          # two NaN distances skipped, the guide's other five count
    c1[5, 7] = [30.0, 0, 0]       # its longest segment is the last one of guide 5 ...
    c1[6, 0] = [-30.0, 0, 0]      # ... and no segment joins guide 5 to guide 6
    c2 = np.zeros((3, 8, 3))      # coincident points: 0.0
    for a, b in ((c1, c2), (None, c1), (c1[:1], None), (None, None)):
        h = laid(probe, class1=a, class2=b)
        got = h.max_segment_lengths
        assert got[0] == 0.0 and type(got) is list and len(got) == 3
        assert got[1:] == [max_segment_oracle(a if a is not None else []),
                           max_segment_oracle(b if b is not None else [])]
    nan_only = np.full((1, 8, 3), np.nan)
    assert laid(probe, class1=nan_only).max_segment_lengths == [0.0, 0.0, 0.0]


def test_counts_points_blocks_and_top(probe):
    pts = np.random.default_rng(12).normal(size=(5, 3))
    big = [2 ** 64 - 1, 0, 7, 1, 2, 3, 4, 5]
    floats = [0.1, 0.2, 0.3, 1.0, 2.0, 3.0, -1.0, -2.0, -3.0, 0.25, np.inf]
    h = laid(probe, counts=[4294967295, 0, 5], points=pts, blocks=3, ints=big, floats=floats)
    c = h.counts
    assert c.dtype == np.int64 and c.tolist() == [4294967295, 0, 5]
    p = h.points
    assert p.dtype == np.float64 and p.shape == (5, 3)
    np.testing.assert_array_equal(p, pts)
    p[:] = 0
    c[:] = 0
    assert h.points is not h.points
    np.testing.assert_array_equal(h.points, pts)
    assert h.counts.tolist() == [4294967295, 0, 5]
    assert h.blocks == 3 and type(h.blocks) is int
    top = h.top
    assert list(top) == META_KEYS
    ints = dict(zip(META_KEYS[:3] + META_KEYS[4:9], big))
    for k, v in ints.items():
        assert type(top[k]) is int and top[k] == v
    assert top["InterpolationOffsetCount"] == top["InterpolatedRenderPointCount"] == 7
    assert top["SkinOnlyGridSize"] == floats[0:3]
    assert top["SkinOnlyGridCenter"] == floats[3:6]
    assert top["DisplacementGridCenter"] == floats[6:9]
    assert top["DisplacementGridLength"] == 0.25 and top["SimToRenderStrandRatio"] == np.inf
    assert type(top["SkinOnlyGridSize"]) is list and type(top["DisplacementGridLength"]) is float
    top["SkinOnlyGridSize"].append(1)
    assert h.top["SkinOnlyGridSize"] == floats[0:3]
    empty = laid(probe, counts=[], points=np.zeros((0, 3)))
    assert empty.counts.shape == (0,) and empty.points.shape == (0, 3)

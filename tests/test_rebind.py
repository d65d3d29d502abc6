"""Rebinding an edited hair mesh (qs_rebind) and its parts: binding rows, the rebind point tree,
piece matching and region transfer."""
import math

import numpy as np
import pytest
from scipy.spatial import cKDTree

import vanto_hairkit_native as vh

F = np.float32
NO_CONTIG = "The given array is not contiguous or is misaligned."
NAN = float("nan")


# --- binding rows ---------------------------------------------------------------------------

def row(w=(0, 0, 0, 0), keep=0, held=0, tag=0):
    return [*w, keep, held, tag & 0xFF, tag >> 8]


def test_slot_weight_fields(probe):
    rows = np.array([
        row((0, 0, 0, 0)), row((10, 10, 10, 10)), row((10, 20, 20, 5)), row((1, 2, 3, 4), held=127),
        row((9, 0, 0, 9), held=128, keep=255, tag=6 << 13), row(held=255, tag=0xFFFF), row(keep=1, held=1),
    ], np.uint8)
    values = np.array([0, 6, 7, 13, 65535, 65536 + 7, 65536 + 13, 2**32 - 1], np.uint32)
    fractions = np.array([0, 0.5 / 255, 1.5 / 255, 2.5 / 255, 0.5, 1, 2, -1, NAN, math.inf])
    word, dom, held, any_held, tag, tags, tag_hi, bytes_ = probe.slot_weight_fields(rows, values, fractions)
    np.testing.assert_array_equal(word, rows.copy().view("<u8").ravel())
    assert dom.tolist() == [0, 0, 1, 3, 0, 0, 0]
    assert held.tolist() == [0, 0, 0, 0, 1, 1, 0]  # 127 not held, 128 held
    assert any_held.tolist() == [0, 0, 0, 1, 1, 1, 1]
    assert tag.tolist() == [0, 0, 0, 0, 6, 7, 0]
    want = [(int(v) & 0xFFFF) % 7 for v in values]
    assert tags.tolist() == want == [0, 6, 0, 6, 1, 0, 6, 1]
    assert tag_hi.tolist() == [t << 5 for t in want]
    # Round half to even: 0.5 -> 0, 1.5 -> 2, 2.5 -> 2, 127.5 -> 128.
    assert bytes_.tolist() == [0, 0, 2, 2, 128, 255, 255, 0, 0, 255]


# --- rebind point tree ----------------------------------------------------------------------

def tree_query(probe, pts, q, k, index=None):
    pts = np.ascontiguousarray(pts, np.float64)
    index = np.arange(len(pts), dtype=np.int64) if index is None else np.asarray(index, np.int64)
    return probe.rebind_tree_query(pts, index, np.ascontiguousarray(q, np.float64).reshape(-1, 3), k)


@pytest.mark.parametrize("k", [1, 4])
def test_tree_matches_ckdtree(probe, k):
    rng = np.random.default_rng(k)
    pts = rng.uniform(-1, 1, size=(100_000, 3))
    q = rng.uniform(-1.1, 1.1, size=(5000, 3))
    d2, idx = tree_query(probe, pts, q, k)
    dist, want = cKDTree(pts).query(q, k=k)
    dist, want = dist.reshape(len(q), k), want.reshape(len(q), k)
    np.testing.assert_allclose(np.sqrt(d2), dist, rtol=1e-15, atol=0)
    # Equal distances order by point number.
    for i in np.nonzero((idx != want).any(1))[0]:
        pairs = sorted(zip(dist[i], want[i]))
        assert idx[i].tolist() == [p for _, p in pairs]
    # Squared distances are dz² + (dy² + dx²) exactly.
    d = q[:, None, :] - pts[idx]
    np.testing.assert_array_equal(d2, d[..., 2] ** 2 + (d[..., 1] ** 2 + d[..., 0] ** 2))


def test_tree_small_cases(probe):
    rng = np.random.default_rng(3)
    pts = rng.normal(size=(8, 3))
    axis, value, a, b, order = probe.rebind_tree_nodes(pts, np.arange(8))
    assert axis.tolist() == [-1] and a.tolist() == [0] and b.tolist() == [8]
    d2, idx = tree_query(probe, pts, [0, 0, 0], 10)  # k above the count: all of them
    want = np.argsort((pts ** 2).sum(1), kind="stable")
    assert idx[0, :8].tolist() == want.tolist() and idx[0, 8:].tolist() == [-1, -1]
    # An empty index list is one empty leaf, and queries find nothing.
    axis, value, a, b, order = probe.rebind_tree_nodes(pts, np.zeros(0, np.int64))
    assert axis.tolist() == [-1] and a.tolist() == [0] and b.tolist() == [0]
    assert tree_query(probe, pts, [0, 0, 0], 4, index=[])[1].tolist() == [[-1] * 4]


def test_tree_splits(probe):
    # Nine points in a row along x (shuffled): four left, five right, split at the fifth x.
    xs = np.array([5, 1, 8, 3, 0, 7, 2, 6, 4], float)
    pts = np.stack([xs, np.zeros(9), np.zeros(9)], 1)
    axis, value, a, b, order = probe.rebind_tree_nodes(pts, np.arange(9))
    assert axis[0] == 0 and value[0] == 4.0
    assert sorted(xs[order[:4]]) == [0, 1, 2, 3] and sorted(xs[order[4:]]) == [4, 5, 6, 7, 8]
    # Coincident points: split on x by point number, lower numbers left.
    pts = np.ones((12, 3))
    axis, value, a, b, order = probe.rebind_tree_nodes(pts, np.arange(12)[::-1].copy())
    assert axis[0] == 0 and sorted(order[:6]) == list(range(6))
    # Wider on z than on x and y; equal x and y extents prefer x.
    pts = np.array([[i % 3, i % 3, i] for i in range(9)], float)
    assert probe.rebind_tree_nodes(pts, np.arange(9))[0][0] == 2
    pts = np.array([[i, i, 0] for i in range(9)], float)
    assert probe.rebind_tree_nodes(pts, np.arange(9))[0][0] == 0


def test_tree_ties_go_to_the_lower_number(probe):
    # Point i at x = 190 - 10 i: the query at 95 is 5 from points 10 (left subtree) and 9 (right).
    pts = np.zeros((20, 3))
    pts[:, 0] = 190.0 - 10.0 * np.arange(20)
    axis, value, a, b, order = probe.rebind_tree_nodes(pts, np.arange(20))
    assert value[0] == 100.0 and 9 in order[10:] and 10 in order[:10]
    d2, idx = tree_query(probe, pts, [95, 0, 0], 1)
    assert idx.tolist() == [[9]] and d2.tolist() == [[25.0]]
    d2, idx = tree_query(probe, pts, [95, 0, 0], 3)
    assert idx.tolist() == [[9, 10, 8]]


def test_tree_subset_and_nan_points(probe):
    rng = np.random.default_rng(5)
    pts = rng.uniform(size=(300, 3))
    sub = rng.choice(300, 120, replace=False)
    q = rng.uniform(size=(200, 3))
    d2, idx = tree_query(probe, pts, q, 4, index=sub)
    _, want = cKDTree(pts[sub]).query(q, k=4)
    np.testing.assert_array_equal(idx, sub[want])
    # A NaN point is never preferred to a finite one, in any leaf order.
    for nan_at in [0, 5, 150, 299]:
        p = pts.copy()
        p[nan_at] = NAN
        d2, idx = tree_query(probe, p, q, 1)
        finite = np.delete(np.arange(300), nan_at)
        _, want = cKDTree(p[finite]).query(q, k=1)
        np.testing.assert_array_equal(idx[:, 0], finite[want])
    # All NaN: still an answer.
    d2, idx = tree_query(probe, np.full((20, 3), NAN), q[:2], 1)
    assert idx[:, 0].tolist() == [0, 0]


# --- piece matching -------------------------------------------------------------------------

def brute_matches(new_pieces, new_pts, old_pieces, old_pts):
    def lists(pieces):
        return [np.nonzero(pieces == p)[0] for p in np.unique(pieces)]

    def key(verts, pts):
        c = pts[verts].astype(np.float64).sum(0) / len(verts) / 0.015
        return len(verts), tuple(int(math.floor(x)) for x in c)

    nl, ol = lists(new_pieces), lists(old_pieces)
    cand = []
    for i, a in enumerate(nl):
        na, ca = key(a, new_pts)
        for j, b in enumerate(ol):
            nb, cb = key(b, old_pts)
            if na != nb or max(abs(x - y) for x, y in zip(ca, cb)) > 1:
                continue
            d = new_pts[a].astype(np.float64) - old_pts[b].astype(np.float64)
            s = 0.0
            for dx, dy, dz in d:
                s += dz * dz + (dy * dy + dx * dx)
            rms = math.sqrt(s / len(a))
            if rms <= 0.015:
                cand.append((rms, i, j))
    cand.sort()
    used_new, used_old, acc = set(), set(), []
    for _, i, j in cand:
        if i not in used_new and j not in used_old:
            used_new.add(i)
            used_old.add(j)
            acc.append((i, j))
    return cand, acc


def matches(probe, new_pieces, new_pts, old_pieces, old_pts):
    return probe.rebind_piece_matches(np.asarray(new_pieces, np.uint16), np.asarray(new_pts, F),
                                      np.asarray(old_pieces, np.uint16), np.asarray(old_pts, F))


def test_piece_matching_against_brute_force(probe):
    rng = np.random.default_rng(11)
    counts = rng.integers(1, 6, size=150)
    old_pieces = np.repeat(np.arange(150) * 2, counts).astype(np.uint16)  # numbers with gaps
    centres = rng.uniform(0, 0.15, size=(150, 3))
    old_pts = (np.repeat(centres, counts, 0) + rng.normal(0, 0.004, size=(len(old_pieces), 3))).astype(F)
    # New mesh: same pieces, some moved a little, some far, a few duplicated.
    shift = rng.choice([0.0, 0.004, 0.009, 0.02], size=150)[:, None] * rng.normal(size=(150, 3))
    new_pts = (old_pts + np.repeat(shift, counts, 0)).astype(F)
    dup = old_pieces < 20
    new_pts = np.concatenate([new_pts, new_pts[dup] + F(0.001)])
    new_pieces = np.concatenate([np.unique(old_pieces, return_inverse=True)[1],
                                 150 + np.unique(old_pieces[dup], return_inverse=True)[1]]).astype(np.uint16)
    rms, ids, acc = matches(probe, new_pieces, new_pts, old_pieces, old_pts)
    cand, want_acc = brute_matches(new_pieces, new_pts, old_pieces, old_pts)
    assert [tuple(x) for x in ids.tolist()] == [(i, j) for _, i, j in cand]
    np.testing.assert_array_equal(rms, [r for r, _, _ in cand])
    assert [tuple(x) for x in acc.tolist()] == want_acc
    assert 20 < len(want_acc) < 150


def square(offset=(0, 0, 0), side=0.05):
    return np.array([[0, 0, 0], [side, 0, 0], [0, side, 0], [side, side, 0]], F) + np.array(offset, F)


@pytest.mark.parametrize("shift, matched", [(0.0, True), (0.01, True), (0.02, False)])
def test_piece_moved(probe, shift, matched):
    old = square()
    rms, ids, acc = matches(probe, [0] * 4, old + F(shift) * np.array([1, 0, 0], F), [0] * 4, old)
    assert (len(acc) == 1) == matched
    if matched:
        assert rms[0] == pytest.approx(shift, abs=1e-7)


def test_piece_matching_edge_cases(probe):
    old = square()
    # Renumbered: two vertices 5 cm apart swap numbers.
    assert len(matches(probe, [0] * 4, old[[1, 0, 2, 3]], [0] * 4, old)[2]) == 0
    # Gained a vertex.
    assert len(matches(probe, [0] * 5, np.concatenate([old, old[:1]]), [0] * 4, old)[2]) == 0
    # Two identical new pieces over one old piece: the lower new position wins.
    rms, ids, acc = matches(probe, [0] * 4 + [1] * 4, np.concatenate([old, old]), [0] * 4, old)
    assert ids.tolist() == [[0, 0], [1, 0]] and acc.tolist() == [[0, 0]]
    # Old piece numbers with gaps map to positions.
    olds = np.concatenate([old, old + F(1), old + F(2)])
    acc = matches(probe, [0] * 4, old + F(2), [0] * 4 + [2] * 4 + [5] * 4, olds)[2]
    assert acc.tolist() == [[0, 2]]
    # Piece lists.
    start, verts = probe.rebind_piece_lists(np.array([3, 0, 3, 5, 0], np.uint16))
    assert start.tolist() == [0, 2, 4, 5] and verts.tolist() == [1, 4, 0, 2, 3]
    start, verts = probe.rebind_piece_lists(np.zeros(0, np.uint16))
    assert start.tolist() == [0] and verts.tolist() == []


def test_saturated_cells_are_skipped(probe):
    huge = np.full((2, 3), 3e38, F)
    rms, ids, acc = matches(probe, [0, 0], huge, [0, 0], huge)
    assert acc.tolist() == [[0, 0]]
    low = -huge
    assert matches(probe, [0, 0], low, [0, 0], low)[2].tolist() == [[0, 0]]


# --- region transfer ------------------------------------------------------------------------

# Old vertices: piece 0 held in region 3 (consistent); piece 1 held in regions 3 and 5 (not);
# piece 2 with region-5 vertices kept or not held and its held one in 3 (consistent); piece 3
# held in region -1 (consistent); piece 4 with nothing held (consistent).
OLD_ROWS = np.array([row(held=200), row(held=100), row(held=200), row(held=200), row(held=0),
                     row(keep=1, held=200), row(held=50), row(held=200), row(held=0)], np.uint8)
OLD_PIECES = np.array([0, 0, 1, 1, 2, 2, 2, 3, 4], np.uint16)
OLD_REGIONS = np.array([3, 3, 3, 5, 5, 5, 3, -1, 4], np.int64)
# A 3 x 2 rectangle: every face has a third of its area exactly 1, so vertex areas 1, 2, 2, 1.
RECT = (np.array([[0, 0, 0], [3, 0, 0], [0, 2, 0], [3, 2, 0]], F), [[0, 1, 2], [1, 3, 2]])
CLUMP5 = (np.zeros((5, 3), F), [[0, 1, 2], [2, 3, 4]])  # degenerate faces: area 0
CLUMP4 = (np.zeros((4, 3), F), [[0, 1, 2], [1, 2, 3]])
CLUMP3 = (np.zeros((3, 3), F), [[0, 1, 2]])
SINGLE = (np.zeros((1, 3), F), np.zeros((0, 3)))


@pytest.mark.parametrize("mesh, nearest, regions, voted", [
    (CLUMP5, [0, 0, 1, 2, 3], [3] * 5, 1),  # 3 of 5 by count: decided, region 3 by count
    (CLUMP4, [0, 0, 2, 3], [3, 3, 3, 5], 0),  # 2 of 4: not decided
    (SINGLE, [6], [3], 1),  # region-5 vertices kept or not held: piece 2 consistent
    (SINGLE, [3], [5], 0),  # piece 1 held in regions 3 and 5: not consistent
    (SINGLE, [4], [5], 1),
    (RECT, [0, 0, 3, 3], [3, 3, 5, 5], 0),  # exactly half the area: not decided
    (RECT, [0, 0, 0, 3], [3, 3, 3, 3], 1),  # five sixths of the area
    (RECT, [4, 0, 4, 0], [3] * 4, 1),  # equal area sums of regions 5 and 3: the lower wins
    (RECT, [0, 4, 4, 0], [5] * 4, 1),  # one region for all, by area (not by count)
    (CLUMP3, [7, 7, 8], [-1, -1, 4], 1),  # winner -1: defaults kept, still voted
])
def test_region_transfer(probe, mesh, nearest, regions, voted):
    pts, faces = mesh
    n = len(pts)
    got_regions, got_voted = probe.rebind_regions(
        OLD_ROWS, OLD_PIECES, OLD_REGIONS, pts, np.array(faces, np.int64).reshape(-1, 3), np.zeros(n, np.uint8),
        np.zeros(n, np.int64), np.array(nearest, np.int64))
    assert got_regions.tolist() == regions
    assert got_voted.tolist() == [voted] * n


def test_matched_pieces_keep_their_sources_regions(probe):
    pts = np.zeros((6, 3), F)
    faces = np.array([[0, 1, 2], [3, 4, 5]], np.int64)
    matched = np.array([1, 1, 1, 0, 0, 0], np.uint8)
    source = np.array([3, 8, 7, 0, 0, 0], np.int64)
    regions, voted = probe.rebind_regions(OLD_ROWS, OLD_PIECES, OLD_REGIONS, pts, faces, matched, source,
                                          np.array([0, 0, 0, 7, 7, 8], np.int64))
    assert regions.tolist() == [5, 4, -1, -1, -1, 4] and voted.tolist() == [0, 0, 0, 1, 1, 1]


# --- qs_rebind ------------------------------------------------------------------------------

def grid_head(nx, ny, seed=0):
    """A bumpy height field over the unit square, regions by quadrant."""
    rng = np.random.default_rng(seed)
    x, y = np.meshgrid(np.linspace(0, 1, nx), np.linspace(0, 1, ny), indexing="ij")
    z = 0.02 * rng.normal(size=x.shape)
    rest = np.stack([x, y, z], -1).reshape(-1, 3).astype(F)
    i, j = np.meshgrid(np.arange(nx - 1), np.arange(ny - 1), indexing="ij")
    a = (i * ny + j).ravel()
    tris = np.concatenate([np.stack([a, a + ny, a + 1], 1), np.stack([a + 1, a + ny, a + ny + 1], 1)]).astype(np.int64)
    centre = rest[tris].mean(1)
    tregions = ((centre[:, 0] > 0.5) * 1 + (centre[:, 1] > 0.5) * 2).astype(np.uint32)
    return rest, tris, tregions


HEAD = grid_head(16, 16)


def strip_piece(rng, centre):
    """A 2 x 3 strip of 6 vertices and 4 faces, about 1 cm across."""
    u, v = np.meshgrid([0, 0.01], [0, 0.005, 0.01], indexing="ij")
    pts = np.stack([u.ravel(), v.ravel(), np.zeros(6)], 1) + centre + rng.normal(0, 0.001, size=(6, 3))
    faces = np.array([[0, 1, 3], [1, 4, 3], [1, 2, 4], [2, 5, 4]])
    return pts.astype(F), faces


def hair(rng, centres):
    pts, faces = [], []
    for c in centres:
        p, f = strip_piece(rng, c)
        faces.append(f + 6 * len(pts))
        pts.append(p)
    return np.concatenate(pts), np.concatenate(faces).astype(np.int64)


def old_binding(rng, pts, faces, keep_share=0.15):
    rest, tris, tregions = HEAD
    w, s, _ = vh.qs_bind(rest, tris, tregions, pts, np.full(len(pts), -1, np.int64))
    n = len(pts)
    tags = (tregions[s[:, 0]] & 0xFFFF) % 7 << 13
    rows = np.zeros((n, 8), np.uint8)
    rows[:, :4] = w
    rows[:, 4] = (rng.uniform(size=n) < keep_share) * rng.choice([1, 255], size=n)
    rows[:, 5] = rng.integers(0, 256, size=n)
    rows[:, 6] = tags & 0xFF
    rows[:, 7] = tags >> 8
    return rows, s, vh.mesh_pieces(n, faces)


def old_regions_of(rows, slots):
    t = slots[np.arange(len(rows)), np.argmax(rows[:, :4], axis=1)]
    tregions = HEAD[2]
    return np.where(t < len(tregions), tregions[np.minimum(t, len(tregions) - 1)].astype(np.int64), -1)


def dist32(a, b):
    d = (a - b).astype(F)
    return np.sqrt(d[..., 2] * d[..., 2] + (d[..., 0] * d[..., 0] + d[..., 1] * d[..., 1]))


def oracle_rebind(probe, old_pts, rows, slots, old_pieces, pts, faces):
    rest, tris, tregions = HEAD
    n = len(pts)
    new_pieces = vh.mesh_pieces(n, faces)
    old_reg = old_regions_of(rows, slots)
    _, acc = brute_matches(new_pieces, pts, old_pieces, old_pts)
    new_lists = [np.nonzero(new_pieces == p)[0] for p in np.unique(new_pieces)]
    old_lists = [np.nonzero(old_pieces == p)[0] for p in np.unique(old_pieces)]
    matched = np.zeros(n, np.uint8)
    source = np.zeros(n, np.int64)
    for i, j in acc:
        matched[new_lists[i]] = 1
        source[new_lists[i]] = old_lists[j]
    old64 = old_pts.astype(np.float64)
    nearest = cKDTree(old64).query(pts.astype(np.float64), k=1)[1].astype(np.int64)
    nearest[matched == 1] = 0
    regions, voted = probe.rebind_regions(rows, old_pieces, old_reg, pts, faces, matched, source, nearest)
    src = np.where(matched == 1, source, nearest)
    held = np.full(n, -1)
    for v in np.nonzero(voted)[0]:
        sub = np.nonzero(old_reg == regions[v])[0]
        d, j = cKDTree(old64[sub]).query(pts[v].astype(np.float64), k=min(4, len(sub)))
        d, j = np.atleast_1d(d), sub[np.atleast_1d(j)]
        src[v] = j[0]
        if not dist32(pts[v], old_pts[j[0]]) <= 1e-5:
            w = 1 / np.maximum(d, 1e-4)
            h = sum(rows[i, 5] / 255 * wi for i, wi in zip(j, w)) / sum(w)
            held[v] = int(np.clip(np.round(255 * min(1, max(0, h))), 0, 255))
    out_rows = rows[src].copy()
    out_slots = slots[src].copy()
    blend = (held >= 0) & (out_rows[:, 4] == 0)
    out_rows[blend, 5] = held[blend]
    fresh = np.nonzero((out_rows[:, 4] == 0) & (dist32(pts, old_pts[src]) > 1e-5))[0]
    if len(fresh):
        w, s, _ = vh.qs_bind(rest, tris, tregions, pts[fresh], regions[fresh])
        out_rows[fresh, :4] = w
        out_slots[fresh] = s
    return out_rows, out_slots, len(fresh), dict(src=src, matched=matched, voted=voted, regions=regions)


def rebind(old_pts, rows, slots, old_pieces, pts, faces):
    rest, tris, tregions = HEAD
    return vh.qs_rebind(rest, tris, tregions, old_pts, rows, slots, old_pieces, pts, faces)


@pytest.fixture(scope="module")
def old_mesh():
    rng = np.random.default_rng(21)
    centres = np.concatenate([rng.uniform(0.05, 0.95, size=(60, 2)), np.full((60, 1), 0.05)], 1)
    pts, faces = hair(rng, centres)
    rows, slots, pieces = old_binding(rng, pts, faces)
    return pts, faces, rows, slots, pieces


@pytest.mark.wheel
def test_unchanged_mesh_comes_back_byte_for_byte(old_mesh):
    pts, faces, rows, slots, pieces = old_mesh
    w, s, count = rebind(pts, rows, slots, pieces, pts.copy(), faces)
    assert count == 0 and w.dtype == np.uint8 and s.dtype == np.uint16
    np.testing.assert_array_equal(w, rows)
    np.testing.assert_array_equal(s, slots)


@pytest.mark.wheel
def test_one_piece_moved_5mm(old_mesh):
    pts, faces, rows, slots, pieces = old_mesh
    new = pts.copy()
    moved = pieces == 7
    new[moved] += F(0.005)
    w, s, count = rebind(pts, rows, slots, pieces, new, faces)
    fresh = moved & (rows[:, 4] == 0)
    assert count == fresh.sum() > 0
    np.testing.assert_array_equal(w[~fresh], rows[~fresh])
    np.testing.assert_array_equal(s[~fresh], slots[~fresh])
    np.testing.assert_array_equal(w[fresh, 4:], rows[fresh, 4:])
    rest, tris, tregions = HEAD
    bw, bs, _ = vh.qs_bind(rest, tris, tregions, new[fresh], old_regions_of(rows, slots)[fresh])
    np.testing.assert_array_equal(w[fresh, :4], bw)
    np.testing.assert_array_equal(s[fresh], bs)


def edited(old_mesh, seed):
    pts, faces, rows, slots, pieces = old_mesh
    rng = np.random.default_rng(seed)
    new = pts.copy()
    for p in rng.choice(60, 6, replace=False):
        new[pieces == p] += rng.normal(0, 0.006, size=3).astype(F)  # moved, some too far to match
    for p in rng.choice(60, 4, replace=False):
        new[pieces == p] += rng.normal(0, 0.004, size=(6, 3)).astype(F)  # reshaped
    keep = np.ones(60, bool)
    keep[rng.choice(60, 3, replace=False)] = False  # removed
    centres = np.concatenate([rng.uniform(0.05, 0.95, size=(4, 2)), np.full((4, 1), 0.06)], 1)
    extra, extra_faces = hair(rng, centres)  # added
    extra[:2] = pts[rng.choice(len(pts), 2)]  # two of them right on old vertices
    kept = np.nonzero(keep[pieces])[0]
    renumber = np.full(len(pts), -1)
    renumber[kept] = np.arange(len(kept))
    kept_faces = renumber[faces[keep[pieces[faces[:, 0]]]]]
    new_pts = np.concatenate([new[kept], extra]).astype(F)
    new_faces = np.concatenate([kept_faces, extra_faces + len(kept)]).astype(np.int64)
    return new_pts, new_faces


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_edited_mesh_matches_oracle(probe, old_mesh, seed):
    pts, faces, rows, slots, pieces = old_mesh
    new_pts, new_faces = edited(old_mesh, seed)
    w, s, count = rebind(pts, rows, slots, pieces, new_pts, new_faces)
    ow, os_, ocount, info = oracle_rebind(probe, pts, rows, slots, pieces, new_pts, new_faces)
    np.testing.assert_array_equal(w, ow)
    np.testing.assert_array_equal(s, os_)
    assert count == ocount
    assert info["matched"].sum() > 0 and (info["matched"] == 0).sum() > 0


def test_far_piece_and_vertex_on_old_vertex(probe, old_mesh):
    pts, faces, rows, slots, pieces = old_mesh
    rng = np.random.default_rng(4)
    far, far_faces = strip_piece(rng, np.array([0.5, 0.5, 0.4]))
    far[0] = pts[10]  # exactly on an old vertex
    new_pts = np.concatenate([pts, far])
    new_faces = np.concatenate([faces, far_faces + len(pts)]).astype(np.int64)
    w, s, count = rebind(pts, rows, slots, pieces, new_pts, new_faces)
    ow, os_, ocount, info = oracle_rebind(probe, pts, rows, slots, pieces, new_pts, new_faces)
    np.testing.assert_array_equal(w, ow)
    np.testing.assert_array_equal(s, os_)
    assert count == ocount
    n = len(pts)
    np.testing.assert_array_equal(w[:n], rows)
    if info["voted"][n] and info["regions"][n] == old_regions_of(rows, slots)[10]:
        np.testing.assert_array_equal(w[n], rows[10])  # copied, held weight included


def test_vertex_on_old_vertex_of_voted_region(old_mesh):
    pts, faces, rows, slots, pieces = old_mesh
    rows = rows.copy()
    rows[:, 4] = 0
    rows[:, 5] = np.arange(len(rows)) % 250 + 1  # all held, distinct nearby: a blend would show
    rows[pieces == 1, 5] = 0  # nothing held in piece 1: all pieces are consistent
    lone = pts[10:11] + F(0.0)  # a single-vertex piece on old vertex 10
    new_pts = np.concatenate([pts, lone])
    w, s, count = rebind(pts, rows, slots, pieces, new_pts, faces)
    np.testing.assert_array_equal(w[-1], rows[10])
    np.testing.assert_array_equal(s[-1], slots[10])
    assert count == 0


def test_nan_old_vertex_never_wins(old_mesh):
    pts, faces, rows, slots, pieces = old_mesh
    old = pts.copy()
    old[pieces == 3] = NAN
    rows = rows.copy()
    rows[:, 4] = 0
    rows[:, 6:] = np.arange(len(rows)).astype("<u2").view(np.uint8).reshape(-1, 2)  # the tag word names the row
    new_pts = pts[pieces == 3] + F(0.0001)  # near where piece 3 was: single-vertex pieces
    w, s, count = rebind(old, rows, slots, pieces, new_pts, np.zeros((0, 3), np.int64))
    source = w[:, 6:].copy().view("<u2").ravel()
    assert not np.isnan(old[source]).any()
    assert count == len(new_pts)


def test_old_triangle_past_the_head_gives_region_minus_1(old_mesh):
    pts, faces, rows, slots, pieces = old_mesh
    rows, slots = rows.copy(), slots.copy()
    rows[:, 4] = 0
    big = pieces == 2
    slots[big] = 60000
    new = pts.copy()
    new[big] += F(0.003)
    w, s, count = rebind(pts, rows, slots, pieces, new, faces)
    rest, tris, tregions = HEAD
    bw, bs, _ = vh.qs_bind(rest, tris, tregions, new[big], np.full(big.sum(), -1, np.int64))
    np.testing.assert_array_equal(w[big, :4], bw)
    np.testing.assert_array_equal(s[big], bs)


def test_empty_new_mesh_and_threads(probe, old_mesh):
    pts, faces, rows, slots, pieces = old_mesh
    w, s, count = rebind(pts, rows, slots, pieces, np.zeros((0, 3), F), np.zeros((0, 3), np.int64))
    assert w.shape == (0, 8) and s.shape == (0, 4) and w.dtype == np.uint8 and s.dtype == np.uint16 and count == 0
    new_pts, new_faces = edited(old_mesh, 5)
    many = rebind(pts, rows, slots, pieces, new_pts, new_faces)
    probe.set_threads(1)
    try:
        one = rebind(pts, rows, slots, pieces, new_pts, new_faces)
    finally:
        probe.set_threads(0)
    assert many[2] == one[2]
    np.testing.assert_array_equal(many[0], one[0])
    np.testing.assert_array_equal(many[1], one[1])


MSG_LENGTHS = "Every triangle needs a region, and every old vertex a binding, slots and a piece"
MSG_FACES = "A triangle names a vertex the hair doesn't have, or it has over 65536 pieces"


def refusal_args():
    rest, tris, tregions = HEAD
    pts = np.zeros((4, 3), F)
    return dict(rest=rest, triangles=tris, triangle_regions=tregions, old_points=pts,
                old_bindings=np.zeros((4, 8), np.uint8), old_slots=np.zeros((4, 4), np.uint16),
                old_pieces=np.zeros(4, np.uint16), points=pts, faces=np.array([[0, 1, 2]], np.int64))


@pytest.mark.parametrize("change, error, text", [
    (dict(rest=np.zeros((3, 3))), TypeError, "type mismatch"),
    (dict(rest=np.zeros((3, 2), F)), ValueError, "Points and triangles need three columns"),
    (dict(triangle_regions=np.zeros(3, np.uint32)), ValueError, "Every triangle needs a region"),
    (dict(triangles=np.zeros((65537, 3), np.int64), triangle_regions=np.zeros(65537, np.uint32),
          old_points=np.zeros((4, 2), F)), ValueError, "A head for binding has at most 65536 triangles"),
    (dict(old_points=np.zeros((4, 2), F), points=np.zeros((4, 2), F)), ValueError, "Expected (n, 3) array"),
    (dict(old_points=np.zeros((3, 4), F)[:, :3], points=np.zeros((4, 2), F)), TypeError, NO_CONTIG),
    (dict(points=np.zeros((4, 2), F), old_bindings=np.zeros((4, 7), np.uint8)), ValueError, "Expected (n, 3) array"),
    (dict(old_bindings=np.zeros((4, 7), np.uint8), old_slots=np.zeros((4, 3), np.uint16)), ValueError,
     "Expected (n, 8) array"),
    (dict(old_slots=np.zeros((4, 3), np.uint16), old_pieces=np.zeros(8, np.uint16)[::2]), ValueError,
     "Expected (n, 4) array"),
    (dict(old_pieces=np.zeros(8, np.uint16)[::2], faces=np.zeros((1, 2), np.int64)), TypeError, NO_CONTIG),
    (dict(old_pieces=np.zeros(3, np.uint16), faces=np.zeros((1, 2), np.int64)), ValueError, MSG_LENGTHS),
    (dict(old_slots=np.zeros((3, 4), np.uint16)), ValueError, MSG_LENGTHS),
    (dict(old_bindings=np.zeros((5, 8), np.uint8)), ValueError, MSG_LENGTHS),
    (dict(faces=np.zeros((1, 2), np.int64)), ValueError, "Triangles need three columns"),
    (dict(faces=np.array([[0, -1, 2]], np.int64)), ValueError, "A triangle names a negative or too large vertex"),
    (dict(old_points=np.zeros((0, 3), F), old_bindings=np.zeros((0, 8), np.uint8),
          old_slots=np.zeros((0, 4), np.uint16), old_pieces=np.zeros(0, np.uint16), faces=np.array([[0, 9, 2]])),
     ValueError, "The binding to rebind from has no vertices"),
    (dict(faces=np.array([[0, 4, 2]], np.int64)), ValueError, MSG_FACES),
])
def test_refusals_in_order(change, error, text):
    args = refusal_args()
    args.update(change)
    with pytest.raises(error, match=None) as e:
        vh.qs_rebind(**args)
    assert text in str(e.value)


def test_signature():
    assert vh.qs_rebind.__text_signature__ == (
        "(rest, triangles, triangle_regions, old_points, old_bindings, old_slots, old_pieces, points, faces)")

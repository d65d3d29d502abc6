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

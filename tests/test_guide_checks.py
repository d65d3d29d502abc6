"""cloth_ladders (guide ladders from an edit graph) and cloth_guide_fault (the first fault of one guide)."""
import math

import numpy as np
import pytest
from scipy import sparse
from scipy.sparse.csgraph import breadth_first_order, connected_components

import vanto_hairkit_native as vh

I64 = np.int64
GRID = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0], [0, 2, 0], [1, 2, 0]], float)
RAILS = [(2, 3), (4, 5), (0, 2), (2, 4), (1, 3), (3, 5)]


def flags(n, *on):
    f = np.zeros(n, bool)
    f[list(on)] = True
    return f


def ladders(points, edges, rooted):
    return [a.tolist() for a in vh.cloth_ladders(points, edges, rooted)]


SWAPPED = GRID.copy()
SWAPPED[[2, 3]] = SWAPPED[[3, 2]]  # the second row's points swapped in space
TWO = np.concatenate([GRID, GRID + [5, 0, 0]])


@pytest.mark.parametrize("name, points, edges, rooted, want", [
    ("regular ladder", GRID, [(0, 1)] + RAILS, flags(7, 0), [[[0, 1], [2, 3], [4, 5]]]),
    ("reversed root carried down", GRID, [(1, 0)] + RAILS, flags(7, 0), [[[1, 0], [3, 2], [5, 4]]]),
    ("both diagonals, regular", GRID, [(0, 1)] + RAILS + [(0, 3), (1, 2)], flags(9, 0), [[[0, 1], [2, 3], [4, 5]]]),
    ("both diagonals, swapped row", SWAPPED, [(0, 1)] + RAILS + [(0, 3), (1, 2)], flags(9, 0),
     [[[0, 1], [3, 2], [5, 4]]]),
    ("two ladders", TWO, [(6, 7)] + [(a + 6, b + 6) for a, b in RAILS] + [(0, 1)] + RAILS, flags(14, 0, 7),
     [[[0, 1], [2, 3], [4, 5]], [[6, 7], [8, 9], [10, 11]]]),
    ("edges in another order", GRID, RAILS[::-1] + [(0, 1)], flags(7, 6), [[[0, 1], [2, 3], [4, 5]]]),
])
def test_ladder_cases(name, points, edges, rooted, want):
    assert ladders(points, edges, rooted) == want


LOST = "A guide lost its scalp row: undo, or delete the whole guide"
TWICE = "Lengthen guides at the tip, and delete whole guides"
SHAPE = "Each guide needs two points in every row, each row joined to the next"


@pytest.mark.parametrize("points, edges, rooted, error, text", [
    (GRID[:, :2], [(0, 1)], flags(1, 0), ValueError, r"Expected \(n, 3\) array"),
    (GRID, [(0, 1), (2, 3)], flags(3, 0), ValueError, "Rooted flags must match edge count"),
    (GRID, [(0, 1), (2, 9)], flags(2, 0), ValueError, "An edge names a point past the count"),
    (np.zeros((0, 3)), [], np.zeros(0, bool), ValueError, "At least one guide has to stay"),
    (np.concatenate([GRID, [[9, 9, 9]]]), [(0, 1)] + RAILS, flags(7, 0), ValueError, LOST),
    (GRID, [(0, 1)] + RAILS, flags(7, 0, 1), ValueError, TWICE),
    (GRID[:2], [(0, 1)], flags(1, 0), ValueError, SHAPE),
    (GRID[:5], [(0, 1), (2, 3), (0, 2), (1, 3), (2, 4)], flags(5, 0), ValueError, SHAPE),
    (GRID, [(0, 1), (0, 2), (0, 3), (1, 4), (4, 5)], flags(5, 0), ValueError, SHAPE),  # three points at depth 1
    (GRID[:2], [(0, 0), (0, 1)], flags(2, 0), ValueError, SHAPE),  # rooted self-edge
    (GRID, "ab", np.zeros(2, bool), TypeError, "A str is not accepted where a sequence is expected"),
    (GRID, [(0, 1, 2)], flags(1, 0), ValueError, r"expected a sequence of length 2 \(got 3\)"),
    (GRID, [(0, -1)], flags(1, 0), OverflowError, None),
    (GRID, [(0, 1.5)], flags(1, 0), TypeError, None),
    (GRID, [(0, 1)], np.ones(1, np.uint8), TypeError, None),
    (GRID, [(0, 1), (2, 3)], np.ones(4, bool)[::2], TypeError, "The given array is not contiguous or is misaligned."),
])
def test_ladder_refusals_in_check_order(points, edges, rooted, error, text):
    with pytest.raises(error, match=text) as e:
        vh.cloth_ladders(points, edges, rooted)
    if error in (TypeError, OverflowError) and text is None:
        assert any("while processing" in n for n in getattr(e.value, "__notes__", []))


def random_ladders(rng, count, rows):
    points, edges, rooted = [], [], []
    for g in range(count):
        base = len(points)
        for r in range(rows):
            points += [[g * 3.0, r, 0.0], [g * 3.0 + 1, r, 0.0]]
        left = [base + 2 * r for r in range(rows)]
        right = [base + 2 * r + 1 for r in range(rows)]
        edges.append((left[0], right[0]))
        rooted.append(True)
        for r in range(1, rows):
            edges += [(left[r], right[r]), (left[r - 1], left[r]), (right[r - 1], right[r])]
            rooted += [False] * 3
            if rng.random() < 0.3:
                edges.append((left[r - 1], right[r]))
                rooted.append(False)
    perm = rng.permutation(len(points))  # point numbers shuffled
    edges = [(int(perm[a]), int(perm[b])) for a, b in edges]
    points = np.array(points)[np.argsort(perm)]
    order = rng.permutation(len(edges))
    return points, [edges[i] for i in order], np.array(rooted)[order]


def test_rows_equal_breadth_first_depths():
    rng = np.random.default_rng(1)
    points, edges, rooted = random_ladders(rng, 30, 12)
    out = vh.cloth_ladders(points, edges, rooted)
    n = len(points)
    e = np.array(edges)
    graph = sparse.coo_matrix((np.ones(len(e)), (e[:, 0], e[:, 1])), shape=(n, n)).tocsr()
    count, labels = connected_components(graph, directed=False)
    assert len(out) == count
    firsts = [int(np.flatnonzero(labels == c)[0]) for c in range(count)]
    assert [int(a.min()) for a in out] == sorted(firsts)
    sym = graph + graph.T
    for ladder in out:
        a, b = ladder[0]
        # Depth from the rooted edge: breadth-first from a super source joined to both ends.
        ext = sparse.bmat([[sym, None], [None, sparse.csr_matrix((1, 1))]]).tolil()
        ext[n, a] = ext[a, n] = ext[n, b] = ext[b, n] = 1
        order, pred = breadth_first_order(ext.tocsr(), n, directed=False)
        depth = {n: -1}
        for v in order[1:]:
            depth[v] = depth[pred[v]] + 1
        for k, row in enumerate(ladder):
            assert depth[row[0]] == k and depth[row[1]] == k
    # Shuffled edges give the same ladders.
    order = rng.permutation(len(edges))
    again = vh.cloth_ladders(points, [edges[i] for i in order], rooted[order])
    assert [a.tolist() for a in again] == [a.tolist() for a in out]


# --- guide faults ---------------------------------------------------------------------------

def ladder(rows, step=0.01):
    return np.array([[[0.0, step * r, 0.0], [step, step * r, 0.0]] for r in range(rows)])


NO_POSITION = "A guide point has no position"
TOO_MANY = "A guide has too many rows (128 at most)"
SAME = "Two guide points are on the same spot"
FLAT = "Part of a guide is flat: move its points apart"


def with_point(rows, r, s, value):
    out = rows.copy()
    out[r, s] = value
    return out


@pytest.mark.parametrize("name, rows, want", [
    ("empty", np.zeros((0, 2, 3)), None),
    ("one row, coincident points", np.zeros((1, 2, 3)), None),
    ("regular ladder", ladder(6), None),
    ("NaN", with_point(ladder(3), 2, 1, [np.nan, 0, 0]), NO_POSITION),
    ("beyond float32", with_point(ladder(3), 1, 0, [1e39, 0, 0]), NO_POSITION),
    ("NaN past 128 rows", with_point(ladder(200), 150, 0, [0, np.inf, 0]), NO_POSITION),
    ("128 rows", ladder(128), None),
    ("129 rows", ladder(129), TOO_MANY),
    ("rung 1e-9 long in row 1", with_point(ladder(3), 1, 1, [1e-9, 0.01, 0]), SAME),
    ("row 3 on its scalp point", with_point(ladder(5), 3, 0, [0, 0, 0]), SAME),
    ("row 3 on its row-1 point", with_point(ladder(5), 3, 1, [0.01, 0.01, 0]), SAME),
    ("coincident scalp points", with_point(ladder(3), 0, 1, [0, 0, 0]), FLAT),
    ("collinear quad", np.array([[[0, 0, 0], [0.01, 0, 0]], [[0.02, 0, 0], [0.03, 0, 0]]]), FLAT),
    ("flat first quad, coincident last row", with_point(
        np.array([[[0, 0, 0], [0.01, 0, 0]], [[0.02, 0, 0], [0.03, 0, 0]], [[0, 0.02, 0], [0.01, 0.02, 0]],
                  [[0, 0.03, 0], [0.01, 0.03, 0]]]), 3, 1, [0, 0.03, 0]), SAME),
])
def test_fault_cases(name, rows, want):
    assert vh.cloth_guide_fault(np.asarray(rows, float)) == want
    assert vh.cloth_guide_fault(np.asfortranarray(rows, float)) == want


@pytest.mark.parametrize("rows, error, text", [
    (np.zeros((2, 3, 2)), ValueError, r"Guide rows must be \(rows, 2, 3\)"),
    (np.zeros((2, 2, 2)), ValueError, r"Guide rows must be \(rows, 2, 3\)"),
    (np.zeros((2, 6)), TypeError, None),
    (np.zeros((4, 2, 3))[::2], TypeError, "The given array is not contiguous or is misaligned."),
])
def test_fault_refusals(rows, error, text):
    with pytest.raises(error, match=text):
        vh.cloth_guide_fault(rows)


def fault_reference(rows):
    """The checks in NumPy float32 / float64 as written."""
    r = len(rows)
    if r == 0:
        return None
    with np.errstate(over="ignore", invalid="ignore"):
        p32 = rows.astype(np.float32)
    if not np.isfinite(p32).all():
        return NO_POSITION
    if r > 128:
        return TOO_MANY
    p = p32.astype(np.float64)

    def dist(a, b):
        d = a - b
        return math.sqrt(d[2] * d[2] + (d[1] * d[1] + d[0] * d[0]))

    def cross_len(u, v):
        n = [u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]]
        return math.sqrt(n[2] * n[2] + (n[1] * n[1] + n[0] * n[0]))

    def quality(a, b, c):
        sq = lambda x, y: (lambda d: d[2] * d[2] + (d[1] * d[1] + d[0] * d[0]))(x - y)
        s = sq(a, c) + sq(c, b) + sq(b, a)
        return (3.4641016151377544 * cross_len(b - a, c - a)) / s if s > 0 else 0.0

    eps = np.float32(1e-8)
    for i in range(1, r):
        pairs = [(p[i, 0], p[i, 1]), (p[i, 0], p[i - 1, 0]), (p[i, 1], p[i - 1, 1]), (p[i, 1], p[i - 1, 0]),
                 (p[i, 0], p[i - 1, 1]), (p[i, 0], p[0, 0]), (p[i, 1], p[0, 1])]
        if i >= 2:
            pairs += [(p[i, 0], p[i - 2, 0]), (p[i, 1], p[i - 2, 1])]
        if any(np.float32(dist(x, y)) <= eps for x, y in pairs):
            return SAME
    for k in range(1, r):
        a, b, c, d = p[k - 1, 0], p[k - 1, 1], p[k, 0], p[k, 1]
        m0 = min(quality(a, b, c), quality(b, d, c))
        alt = m0 < 0.4 and min(quality(a, b, d), quality(a, d, c)) > m0
        x, y = (d, a) if alt else (c, b)
        if dist(b, a) <= 1e-5 or cross_len(b - a, x - a) <= 1e-10 or dist(d, y) <= 1e-5 \
                or cross_len(d - y, c - y) <= 1e-10:
            return FLAT
    return None


def test_faults_against_the_transcription():
    rng = np.random.default_rng(2)
    seen = set()
    for g in range(1000):
        rows = ladder(int(rng.integers(1, 8))) + rng.normal(scale=rng.choice([1e-9, 1e-6, 3e-3]), size=(1, 2, 3))
        rows = rows + rng.normal(scale=rng.choice([1e-9, 2e-6, 3e-3]), size=rows.shape)
        kind = g % 4
        if kind == 1 and len(rows) >= 2:  # a point dropped onto another one, give or take a hair
            r, s_ = int(rng.integers(1, len(rows))), int(rng.integers(0, 2))
            other = rows[int(rng.integers(0, r + 1)), int(rng.integers(0, 2))]
            rows[r, s_] = other + rng.normal(scale=rng.choice([1e-10, 1e-8, 1e-7]), size=3)
        elif kind == 2 and len(rows) >= 2:  # a quad squeezed towards a line
            k = int(rng.integers(1, len(rows)))
            rows[k - 1:k + 1, :, 1] = rows[k - 1, 0, 1] + rng.normal(scale=1e-7, size=(2, 2))
            rows[k - 1:k + 1, :, 2] = rows[k - 1, 0, 2] + rng.normal(scale=1e-7, size=(2, 2))
        want = fault_reference(rows)
        seen.add(want)
        assert vh.cloth_guide_fault(rows) == want
    assert {None, SAME, FLAT} <= seen

"""Per-vertex transfers: mirrored values, nearest indices, piece locks and lost vertices onto guides."""
import textwrap

import numpy as np
import pytest
from scipy.spatial import cKDTree

import vanto_hairkit_native as vh
from conftest import run_python

probe = pytest.importorskip("vanto_hairkit_probe")

F64 = np.float64
NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."


def brute_nearest(reference, query):
    """Index of the nearest reference row, ties to the lower index."""
    d2 = np.zeros((len(query), len(reference)))
    for a in range(3):
        d2 = d2 + (query[:, None, a] - reference[None, :, a]) ** 2
    return np.argmin(d2, axis=1)


def ref_mirror(values, positions, left_to_right):
    s = positions[:, 0] if left_to_right else -positions[:, 0]
    src = np.flatnonzero(s >= 0)
    tgt = np.flatnonzero(~(s >= 0))
    out = values.copy()
    if len(src) == 0 or len(tgt) == 0:
        return out
    images = positions[tgt] * np.array([-1.0, 1.0, 1.0])
    out[tgt] = values[src[brute_nearest(positions[src], images)]]
    return out


def both_thread_counts(fn):
    runs = []
    for threads in (1, 0):
        probe.set_threads(threads)
        try:
            runs.append(fn())
        finally:
            probe.set_threads(0)
    assert np.array_equal(runs[0], runs[1])
    return runs[1]


# --- cloth_mirrored_values -----------------------------------------------------------------

@pytest.mark.parametrize("xs, left_to_right, expected", [
    ([0.1, 0.2, 0.0], True, [1.0, 2.0, 3.0]),            # no targets
    ([-0.1, -0.2, -0.3], True, [1.0, 2.0, 3.0]),         # no sources
    ([0.0, -0.0, 0.5], True, [1.0, 2.0, 3.0]),            # +0 and -0 are sources
    ([0.0, -0.0, -0.5], False, [1.0, 2.0, 3.0]),
    ([0.0, -0.0, -0.5], True, [1.0, 2.0, 1.0]),           # target takes the lower of two tied sources
    ([0.3, -0.3, np.nan], True, [1.0, 1.0, 1.0]),          # a NaN x is a target
])
def test_mirror_edge_cases(xs, left_to_right, expected):
    positions = np.zeros((3, 3))
    positions[:, 0] = xs
    out = vh.cloth_mirrored_values(np.array([1.0, 2.0, 3.0]), positions, left_to_right)
    assert out.dtype == F64 and np.array_equal(out, expected)


@pytest.mark.parametrize("left_to_right", [True, False, np.bool_(True)])
def test_mirror_symmetric_mesh_takes_partner_value(left_to_right):
    rng = np.random.default_rng(1)
    half = rng.uniform(0.01, 1.0, (200, 3))
    positions = np.vstack([half, half * [-1, 1, 1]])
    values = rng.standard_normal(400)
    out = vh.cloth_mirrored_values(values, positions, left_to_right)
    if left_to_right:
        assert np.array_equal(out, np.concatenate([values[:200], values[:200]]))
    else:
        assert np.array_equal(out, np.concatenate([values[200:], values[200:]]))


def test_mirror_matches_brute_force_and_threads():
    rng = np.random.default_rng(2)
    positions = rng.standard_normal((3000, 3))
    positions[::7, 0] = 0.0
    values = rng.standard_normal(3000)
    for flag in (True, False):
        out = both_thread_counts(lambda: vh.cloth_mirrored_values(values, positions, flag))
        assert np.array_equal(out, ref_mirror(values, positions, flag))


def test_mirror_errors():
    with pytest.raises(ValueError, match="Values and positions must match length"):
        vh.cloth_mirrored_values(np.zeros(2), np.zeros((3, 3)), True)
    with pytest.raises(ValueError, match=r"Expected \(n, 3\) array"):
        vh.cloth_mirrored_values(np.zeros(2), np.zeros((2, 2)), True)
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        vh.cloth_mirrored_values(np.zeros(6)[::2], np.zeros((3, 3)), True)
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        vh.cloth_mirrored_values(np.zeros(3), np.asfortranarray(np.ones((3, 3))), True)


# --- cloth_nearest_indices ------------------------------------------------------------------

def test_nearest_matches_ckdtree_and_brute_force():
    rng = np.random.default_rng(3)
    reference = rng.standard_normal((2000, 3))
    query = rng.standard_normal((5000, 3)) * 1.5
    out = both_thread_counts(lambda: vh.cloth_nearest_indices(reference, query))
    assert out.dtype == np.int64
    assert np.array_equal(out, brute_nearest(reference, query))
    _, idx = cKDTree(reference).query(query)
    assert np.mean(out == idx) > 0.999


@pytest.mark.parametrize("r, q", [(0, 4), (4, 0), (0, 0)])
def test_nearest_empty_sets(r, q):
    out = vh.cloth_nearest_indices(np.zeros((r, 3)), np.ones((q, 3)))
    assert out.dtype == np.int64 and out.shape == (0,)


def test_nearest_tie_goes_to_lower_index():
    reference = np.array([[1.0, 0, 0], [-1.0, 0, 0], [0, 1.0, 0]])
    out = vh.cloth_nearest_indices(reference[[2, 1, 0]], np.zeros((1, 3)))
    assert out.tolist() == [0]
    out = vh.cloth_nearest_indices(reference, np.zeros((2, 3)))
    assert out.tolist() == [0, 0]


def test_nearest_rows_checked():
    with pytest.raises(ValueError, match=r"Expected \(n, 3\) array"):
        vh.cloth_nearest_indices(np.zeros((2, 3)), np.zeros((2, 4)))


# --- cloth_locks -----------------------------------------------------------------------------

U16 = np.uint16


@pytest.mark.parametrize("selected, pieces, guide, expected", [
    ([1, 1, 0, 0], [0, 0, 0, 0], [-1] * 4, [0, 0, 0, 0]),       # exactly half: False
    ([1, 1, 1, 0], [0, 0, 0, 0], [-1] * 4, [1, 1, 1, 1]),       # three of four: True
    ([1, 0, 0, 1], [0, 0, 0, 0], [3, 5, -1, 3], [1, 0, 0, 1]),  # two guides: own selection
    ([1, 1, 1, 0], [0, 0, 0, 0], [3, 3, -1, 3], [1, 1, 1, 1]),  # one guide: the vote
    ([1, 0, 1, 1], [0, 7, 7, 7], [-1] * 4, [1, 1, 1, 1]),       # pieces 0 and 7 only
    ([0, 1, 0, 0], [7, 0, 7, 7], [2, -1, 9, 4], [0, 1, 0, 0]),
    ([], [], [], []),
])
def test_locks_table(selected, pieces, guide, expected):
    out = vh.cloth_locks(np.array(selected, dtype=bool), np.array(pieces, dtype=U16),
                         np.array(guide, dtype=np.int64))
    assert out.dtype == np.bool_ and out.tolist() == [bool(e) for e in expected]


@pytest.mark.parametrize("selected, pieces, guide", [
    (np.zeros(0, bool), np.zeros(3, U16), np.zeros(3, np.int64)),
    (np.zeros(2, bool), np.zeros(3, U16), np.zeros(3, np.int64)),
    (np.zeros(3, bool), np.zeros(3, U16), np.zeros(2, np.int64)),
    (np.zeros(3, bool), np.zeros(0, U16), np.zeros(0, np.int64)),
])
def test_locks_length_errors(selected, pieces, guide):
    with pytest.raises(ValueError, match="Selection, pieces, and guide must match length"):
        vh.cloth_locks(selected, pieces, guide)


def test_locks_while_pieces_flip_between_extremes():
    """Four threads call while a fifth flips every piece number between 0 and 65535 (on a
    free-threaded interpreter the calls overlap the writes). Every vertex carries the same guide,
    so each answer is its piece's vote: the same for every vertex that reads one piece number,
    changing along the vertices only where the numbers being written change. Vote tables sized
    from 0 and indexed with 65535 would hand out vertices' own selections instead (memory past
    the tables as their guide range), or crash. The serial result comes back afterwards."""
    code = textwrap.dedent("""
        import threading
        import numpy as np, vanto_hairkit_native as vh
        n = 5000
        rng = np.random.default_rng(4)
        selected = rng.random(n) < 0.6
        guide = np.full(n, 5, np.int64)
        pieces = np.zeros(n, np.uint16)
        assert vh.cloth_locks(selected, pieces, guide).all()
        stop = threading.Event()
        def flip():
            while not stop.is_set():
                pieces[:] = 65535
                pieces[:] = 0
        changes = []
        def call():
            for _ in range(500):
                out = vh.cloth_locks(selected, pieces, guide)
                changes.append(int(np.count_nonzero(out[1:] != out[:-1])))
        writer = threading.Thread(target=flip)
        writer.start()
        callers = [threading.Thread(target=call) for _ in range(4)]
        for t in callers: t.start()
        for t in callers: t.join()
        stop.set()
        writer.join()
        for v in (0, 65535):
            pieces[:] = v
            assert vh.cloth_locks(selected, pieces, guide).all()
        # Own selections change about 2400 times along the vertices.
        print(len(changes), max(changes) < 1000)
    """)
    r = run_python(code)
    assert r.returncode == 0, r.stderr[-4000:]
    assert r.stdout.split() == ["2000", "True"]


def test_locks_contiguity():
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        vh.cloth_locks(np.zeros(3, bool), np.zeros(6, U16)[::2], np.zeros(3, np.int64))
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        vh.cloth_locks(np.zeros(6, bool)[::2], np.zeros(3, U16), np.zeros(3, np.int64))
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        vh.cloth_locks(np.zeros(3, bool), np.zeros(3, U16), np.zeros(6, np.int64)[::2])


# --- cloth_onto_nearest ----------------------------------------------------------------------

def two_pieces():
    """Two triangles (pieces 0 and 1) and four guide points owned by guides 10, 11, 12, 13."""
    points = np.array([[0, 0, 0], [2, 0, 0], [1, 1, 0],
                       [10, 0, 0], [11, 0, 0], [10, 1, 0]], dtype=F64)
    triangles = np.array([[0, 1, 2], [3, 4, 5]], dtype=np.int64)
    # Vertices 0 and 1 lie on guide points 0 and 1; their centroid (1, 0, 0) lies nearest to point 2.
    guide_points = np.array([[0, 0, 0], [2, 0, 0], [1, -0.5, 0], [10, 0, 0]], dtype=F64)
    guide_of = np.array([10, 11, 12, 13], dtype=np.int64)
    return points, triangles, guide_points, guide_of


def test_onto_nearest_centroid_decides():
    points, triangles, guide_points, guide_of = two_pieces()
    lost = np.array([1, 1, 0, 0, 1, 0], dtype=bool)
    out = vh.cloth_onto_nearest(points, triangles, lost, guide_points, guide_of)
    assert out.dtype == np.int64 and out.tolist() == [12, 12, 13]


def test_onto_nearest_no_lost_vertex():
    points, triangles, guide_points, guide_of = two_pieces()
    out = vh.cloth_onto_nearest(points, triangles, np.zeros(6, bool), guide_points, guide_of)
    assert out.dtype == np.int64 and out.shape == (0,)
    out = vh.cloth_onto_nearest(np.zeros((0, 3)), np.zeros((0, 3), np.int64), np.zeros(0, bool),
                                np.zeros((0, 3)), np.zeros(0, np.int64))
    assert out.shape == (0,)


def test_onto_nearest_matches_reference():
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components
    rng = np.random.default_rng(5)
    n = 600
    points = rng.standard_normal((n, 3))
    triangles = rng.integers(0, n, (150, 3)).astype(np.int64)
    lost = rng.random(n) < 0.4
    guide_points = rng.standard_normal((50, 3))
    guide_of = rng.integers(-3, 20, 50).astype(np.int64)
    out = vh.cloth_onto_nearest(points, triangles, lost, guide_points, guide_of)
    e = np.concatenate([triangles[:, [0, 1]], triangles[:, [1, 2]], triangles[:, [2, 0]]])
    _, labels = connected_components(coo_matrix((np.ones(len(e)), (e[:, 0], e[:, 1])), shape=(n, n)),
                                     directed=False)
    expected = []
    for v in np.flatnonzero(lost):
        members = np.flatnonzero(lost & (labels == labels[v]))
        s = np.zeros(3)
        for m in members:
            s = s + points[m]
        centroid = s * (1.0 / len(members))
        expected.append(guide_of[brute_nearest(guide_points, centroid[None])[0]])
    assert out.tolist() == expected


def test_onto_nearest_errors():
    points, triangles, guide_points, guide_of = two_pieces()
    lost = np.ones(6, bool)
    with pytest.raises(ValueError, match="Lost mask or guide owners mismatch"):
        vh.cloth_onto_nearest(points, triangles, np.ones(5, bool), guide_points, guide_of)
    with pytest.raises(ValueError, match="Lost mask or guide owners mismatch"):
        vh.cloth_onto_nearest(points, triangles, lost, guide_points, guide_of[:3])
    with pytest.raises(ValueError, match="A triangle names a vertex past the count"):
        vh.cloth_onto_nearest(points, np.array([[0, 1, 6]], np.int64), lost, guide_points, guide_of)
    with pytest.raises(ValueError, match="Lost vertices need guide points"):
        vh.cloth_onto_nearest(points, triangles, lost, np.zeros((0, 3)), np.zeros(0, np.int64))
    # Without a lost vertex no guide point is needed.
    out = vh.cloth_onto_nearest(points, triangles, np.zeros(6, bool), np.zeros((0, 3)), np.zeros(0, np.int64))
    assert out.shape == (0,)
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        vh.cloth_onto_nearest(points, triangles, np.ones(12, bool)[::2], guide_points, guide_of)


def test_onto_nearest_too_many_pieces():
    n = 65537
    points = np.zeros((n, 3))
    with pytest.raises(ValueError, match="over 65536 pieces"):
        vh.cloth_onto_nearest(points, np.zeros((0, 3), np.int64), np.zeros(n, bool), np.zeros((1, 3)),
                              np.zeros(1, np.int64))

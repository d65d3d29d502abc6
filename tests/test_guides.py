"""Guide measures, constraint packing and the guide compiler, against NumPy/SciPy and literal
Python versions of the grouping."""
import math

import numpy as np
import pytest
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import dijkstra

import vanto_hairkit_native as vh

NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."


def rng(seed=0):
    return np.random.default_rng(seed)


def norm_zyx(v):
    v = np.asarray(v, float)
    return np.sqrt(v[..., 2] * v[..., 2] + (v[..., 1] * v[..., 1] + v[..., 0] * v[..., 0]))


# --- angle sums ------------------------------------------------------------------------------


def angle_sums_oracle(points, tris):
    out = np.zeros_like(points)
    for a, b, c in tris:
        pa, pb, pc = points[a], points[b], points[c]
        face = np.cross(pb - pa, pc - pa)
        ln = norm_zyx(face)
        if ln < 1e-12:
            continue
        unit = face / ln
        for k, (u, v) in zip((a, b, c), ((pb - pa, pc - pa), (pc - pb, pa - pb), (pa - pc, pb - pc))):
            cos = (u[0] * v[0] + u[1] * v[1] + u[2] * v[2]) / (norm_zyx(u) * norm_zyx(v))
            out[k] += np.arccos(np.clip(cos, -1, 1)) * unit
    return out


def fan(k):
    ang = np.linspace(0, 2 * np.pi, k, endpoint=False)
    pts = np.vstack([[0, 0, 0], np.c_[np.cos(ang), np.sin(ang), np.zeros(k)]])
    tris = np.array([[0, 1 + i, 1 + (i + 1) % k] for i in range(k)], np.int64)
    return pts, tris


TRI = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], float)


@pytest.mark.parametrize(
    "points, tris, expected",
    [
        (TRI, [[0, 1, 2]], [[0, 0, np.pi / 2], [0, 0, np.pi / 4], [0, 0, np.pi / 4]]),
        (*fan(6), None),  # centre checked below
        ([[0, 0, 0], [1, 0, 0], [2, 0, 0], [5, 5, 5]], [[0, 1, 2]], np.zeros((4, 3))),  # collinear, unused
        ([[0, 0, 0], [0, 0, 0], [1, 0, 0]], [[0, 1, 2]], np.zeros((3, 3))),  # two equal corners
        (TRI, np.zeros((0, 3), np.int64), np.zeros((3, 3))),
    ],
)
def test_angle_sums_cases(points, tris, expected):
    points = np.asarray(points, float)
    got = vh.cloth_angle_sums(points, np.asarray(tris, np.int64).reshape(-1, 3))
    assert got.shape == points.shape and got.dtype == np.float64
    if expected is None:
        np.testing.assert_allclose(got[0], [0, 0, 2 * np.pi], atol=1e-12)
    else:
        np.testing.assert_allclose(got, expected, rtol=1e-15, atol=0)


def test_angle_sums_random_mesh_and_nan():
    r = rng(1)
    pts = r.normal(size=(60, 3))
    tris = r.integers(0, 60, size=(200, 3))
    np.testing.assert_allclose(vh.cloth_angle_sums(pts, tris), angle_sums_oracle(pts, tris), rtol=1e-12, atol=1e-13)
    pts[0] = np.nan
    got = vh.cloth_angle_sums(pts, np.array([[0, 1, 2], [3, 4, 5]], np.int64))
    assert np.isnan(got[:3]).all() and np.isfinite(got[3:]).all()


@pytest.mark.parametrize(
    "tris, error, text",
    [
        (np.zeros((1, 2), np.int64), ValueError, "Triangles need three columns"),
        (np.array([[0, -1, 2]]), ValueError, "A triangle names a negative or too large vertex"),
        (np.array([[0, 1, 3]]), ValueError, "A triangle names a vertex past the count"),
        (np.array([[0, 1, 2]], np.int32), TypeError, None),
    ],
)
def test_angle_sums_bad_triangles(tris, error, text):
    with pytest.raises(error) as e:
        vh.cloth_angle_sums(TRI, tris)
    if text:
        assert str(e.value) == text


@pytest.mark.parametrize("fn", ["cloth_angle_sums", "cloth_inverse_frame", "cloth_arc_lengths", "cloth_path_lengths"])
def test_row_arrays_must_be_c_contiguous_with_three_columns(fn):
    extra = {"cloth_angle_sums": (np.zeros((0, 3), np.int64),), "cloth_path_lengths": ([], 0)}.get(fn, ())
    f = getattr(vh, fn)
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        f(np.asfortranarray(np.arange(9.0).reshape(3, 3)), *extra)
    with pytest.raises(ValueError, match=r"^Expected \(n, 3\) array$"):
        f(np.zeros((3, 2)), *extra)


@pytest.mark.parametrize(
    "fn, params",
    [
        ("cloth_angle_sums", "(points, triangles)"),
        ("cloth_inverse_frame", "(corners)"),
        ("cloth_path_lengths", "(rest, pairs, fixed)"),
        ("cloth_arc_lengths", "(path)"),
    ],
)
def test_entries_signatures_and_keywords(fn, params):
    f = getattr(vh, fn)
    assert f.__text_signature__ == params
    kwargs = {"points": TRI, "triangles": np.array([[0, 1, 2]]), "corners": TRI, "rest": TRI, "pairs": [(0, 1)],
              "fixed": 1, "path": TRI}
    names = params.strip("()").split(", ")
    np.testing.assert_array_equal(f(**{k: kwargs[k] for k in names}), f(*[kwargs[k] for k in names]))
    with pytest.raises(TypeError):
        f(*[kwargs[k] for k in names[:-1]])


# --- inverse frames --------------------------------------------------------------------------


def frame_matrix(p0, p1, p2):
    e1, e2 = p1 - p0, p2 - p0
    face = np.cross(e1, e2)
    m = face / norm_zyx(face) * norm_zyx(e1)
    F = np.eye(4)
    F[:3, 0], F[:3, 1], F[:3, 2], F[:3, 3] = e1, m, e2, (p0 + p1 + p2) / 3
    return F


def test_inverse_frame_worked_triangle():
    got = vh.cloth_inverse_frame(TRI)
    assert got.shape == (4, 3)
    np.testing.assert_array_equal(got, [[1, 0, 0], [0, 0, 1], [0, 1, 0], [-1 / 3, 0, -1 / 3]])


def test_inverse_frames_against_numpy_inverse():
    r = rng(2)
    for _ in range(100):
        c = r.normal(size=(3, 3))
        got = vh.cloth_inverse_frame(c)
        F = frame_matrix(*c)
        np.testing.assert_allclose(got, np.linalg.inv(F)[:3].T, rtol=0, atol=1e-12 * max(1.0, np.abs(got).max()))
        local = lambda p: p @ got[:3] + got[3]  # noqa: E731
        np.testing.assert_allclose(local(c[1]) - local(c[0]), [1, 0, 0], atol=1e-9)
        np.testing.assert_allclose(local(c.mean(0)), 0, atol=1e-9)
        np.testing.assert_allclose(local(c.mean(0) + F[:3, 1]), [0, 1, 0], atol=1e-9)


@pytest.mark.parametrize(
    "corners", [[[0, 0, 0], [1, 1, 1], [2, 2, 2]], [[1, 2, 3], [1, 2, 3], [0, 0, 1]], [[0, 0, 0], [1e-7, 0, 0], [0, 1e-7, 0]]]
)
def test_inverse_frame_degenerate_is_zeros(corners):
    np.testing.assert_array_equal(vh.cloth_inverse_frame(np.array(corners, float)), np.zeros((4, 3)))


@pytest.mark.parametrize("k", [0, 2, 4])
def test_inverse_frame_needs_three_corners(k):
    with pytest.raises(ValueError, match="^A triangle needs three corners$"):
        vh.cloth_inverse_frame(np.zeros((k, 3)))


# --- path and arc lengths --------------------------------------------------------------------


def scipy_paths(rest, pairs, fixed):
    n = len(rest)
    pairs = sorted({(min(i, j), max(i, j)) for i, j in pairs if i < n and j < n and i != j})
    if fixed == 0 or n == 0:
        return np.full(n, np.inf)
    if not pairs:
        out = np.full(n, np.inf)
        out[: min(fixed, n)] = 0
        return out
    p = np.array(pairs)
    d = rest[p[:, 0]] - rest[p[:, 1]]
    w = np.sqrt(d[:, 2] ** 2 + (d[:, 1] ** 2 + d[:, 0] ** 2))
    # csgraph drops explicit zeros: a tiny stand-in keeps zero-length edges, then rounds back.
    g = coo_matrix((np.where(w == 0, 1e-300, w), (p[:, 0], p[:, 1])), shape=(n, n)).tocsr()
    return dijkstra(g, directed=False, indices=range(min(fixed, n)), min_only=True)


def test_path_lengths_against_scipy():
    r = rng(3)
    for trial in range(20):
        n = int(r.integers(1, 80))
        rest = r.normal(size=(n, 3))
        m = int(r.integers(0, 3 * n))
        pairs = [tuple(int(v) for v in r.integers(0, n + 2, size=2)) for _ in range(m)]
        fixed = int(r.integers(0, n + 3))
        got = vh.cloth_path_lengths(rest, pairs, fixed)
        want = scipy_paths(rest, pairs, fixed)
        assert got.dtype == np.float64 and got.shape == (n,)
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-290)


LINE = np.array([[0, 0, 0], [1, 0, 0], [3, 0, 0]], float)


@pytest.mark.parametrize(
    "rest, pairs, fixed, expected",
    [
        (LINE, [(0, 1), (1, 2)], 1, [0, 1, 3]),
        (LINE, [(0, 1), (1, 2), (0, 2)], 1, [0, 1, 3]),
        (LINE, [(0, 1), (1, 2)], 0, [np.inf] * 3),
        (LINE, [(0, 1)], 3, [0, 0, 0]),
        (LINE, [(0, 1)], 2**64 - 1, [0, 0, 0]),
        (LINE, [(0, 1)], 1, [0, 1, np.inf]),
        (LINE, [(0, 3), (3, 2), (1, 2)], 1, [0, np.inf, np.inf]),  # pairs past n ignored
        (LINE, [(1, 1), (0, 1), (0, 1)], 1, [0, 1, np.inf]),
        (np.zeros((0, 3)), [(0, 1), (5, 7)], 4, []),
    ],
)
def test_path_lengths_cases(rest, pairs, fixed, expected):
    np.testing.assert_array_equal(vh.cloth_path_lengths(rest, pairs, fixed), expected)


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


@pytest.mark.parametrize(
    "pairs, fixed, error, note",
    [
        ([(0, -1)], 1, OverflowError, "pairs"),
        ([(0, 1.0)], 1, TypeError, "pairs"),
        ([[0, 1]], 1, TypeError, "pairs"),
        ([(0, 1, 2)], 1, ValueError, "pairs"),
        ("01", 1, TypeError, "pairs"),
        (5, 1, TypeError, "pairs"),
        ([(0, 2**64)], 1, OverflowError, "pairs"),
        ([(0, 1)], -1, OverflowError, "fixed"),
        ([(0, 1)], 1.0, TypeError, "fixed"),
    ],
)
def test_path_lengths_conversion_errors(pairs, fixed, error, note):
    with pytest.raises(error) as e:
        vh.cloth_path_lengths(LINE, pairs, fixed)
    assert f"while processing '{note}'" in getattr(e.value, "__notes__", [])


def test_path_lengths_index_protocol_and_tuple_subclass():
    class Pair(tuple):
        pass

    got = vh.cloth_path_lengths(LINE, [Pair((Index(0), np.int64(1))), (np.uint8(1), True + 1)], Index(1))
    np.testing.assert_array_equal(got, [0, 1, 3])


def test_dijkstra_sources_and_nan_edges(probe):
    # Arcs: 0->1 (1), 1->2 (NaN), 0->2 (5), 3 isolated; sources repeat.
    arcs = np.array([[0, 1], [1, 2], [0, 2], [2, 0]], np.uint64)
    lengths = np.array([1.0, np.nan, 5.0, 0.5])
    got = probe.guides_dijkstra(4, arcs, lengths, np.array([0, 0, 0], np.uint64))
    np.testing.assert_array_equal(got, [0, 1, 5, np.inf])
    got = probe.guides_dijkstra(4, arcs, lengths, np.array([2, 1, 2], np.uint64))
    np.testing.assert_array_equal(got, [0.5, 0, 0, np.inf])
    np.testing.assert_array_equal(probe.guides_dijkstra(2, arcs[:0], lengths[:0], np.array([], np.uint64)), [np.inf] * 2)


@pytest.mark.parametrize(
    "path, expected",
    [([[1, 2, 3]], [0]), ([[0, 0, 0], [3, 4, 0], [3, 4, 0]], [0, 5, 5]), (np.zeros((0, 3)), [])],
)
def test_arc_lengths_cases(path, expected):
    got = vh.cloth_arc_lengths(np.array(path, float).reshape(-1, 3))
    assert got.dtype == np.float64
    np.testing.assert_array_equal(got, expected)


def test_arc_lengths_are_cumulative_sums():
    path = rng(4).normal(size=(500, 3))
    d = np.diff(path, axis=0)
    steps = np.sqrt(d[:, 2] ** 2 + (d[:, 1] ** 2 + d[:, 0] ** 2))
    np.testing.assert_array_equal(vh.cloth_arc_lengths(path), np.concatenate([[0], np.cumsum(steps)]))
    path[10] = np.nan
    got = vh.cloth_arc_lengths(path)
    assert np.isfinite(got[:10]).all() and np.isnan(got[10:]).all()


# --- constraint packing ----------------------------------------------------------------------


def greedy_literal(items, size, claims):
    """The grouping as written: one pass per group over the remaining list, copying the deferred."""
    remaining, groups = list(items), []
    while remaining:
        group, claimed, deferred = [], set(), []
        for k, it in enumerate(remaining):
            if claimed & set(claims(it)):
                deferred.append(it)
                continue
            group.append(it)
            claimed |= set(claims(it))
            if len(group) == size:
                deferred.extend(remaining[k + 1 :])
                break
        groups.append(group)
        remaining = deferred
    return groups


def pack_literal(pairs, fixed, positions, flag):
    pairs = sorted(set(map(tuple, pairs)))
    anchored, free = [], []
    for a, b in pairs:
        if flag:
            free.append((a, b))
        elif a < fixed and b < fixed:
            continue
        elif a < fixed or b < fixed:
            anchored.append((b, a) if a < fixed else (a, b))
        else:
            free.append((min(a, b), max(a, b)))
    slots, anchored_count = [], 0
    for part, (lst, both) in enumerate(((anchored, False), (free, not flag))):
        lst = sorted(set(lst))
        mine = []
        for g in greedy_literal(lst, 4, (lambda p: p) if both else (lambda p: p[:1])):
            mine += g + [g[-1]] * (4 - len(g))
        if len(mine) % 8:
            mine += mine[-4:]
        slots += mine
        if part == 0:
            anchored_count = len(slots)
    rest = []
    for a, b in slots:
        d = positions[a] - positions[b]
        rest.append(np.float32(math.sqrt(d[2] * d[2] + (d[1] * d[1] + d[0] * d[0]))))
    return slots, anchored_count, np.array(rest, np.float32)


def pack(probe, pairs, fixed, positions=None, flag=False):
    pairs = np.array(pairs, np.uint64).reshape(-1, 2)
    if positions is None:
        positions = np.arange(3.0 * 16).reshape(16, 3)
    return probe.guides_pack(pairs, fixed, positions, flag)


def slots_of(s):
    return list(zip(s["first"].tolist(), s["second"].tolist()))


@pytest.mark.parametrize(
    "pairs, flag, slots, anchored",
    [
        ([], False, [], 0),
        ([(0, 1), (1, 0)], False, [], 0),
        ([(0, 1)], True, [(0, 1)] * 8, 0),
        ([(5, 7)], False, [(5, 7)] * 8, 0),
        ([(6, 5), (5, 6)], False, [(5, 6)] * 8, 0),
        ([(6, 5), (5, 6)], True, [(5, 6), (6, 5), (6, 5), (6, 5)] * 2, 0),
        ([(5, 6), (6, 7)], False, [(5, 6)] * 4 + [(6, 7)] * 4, 0),
        ([(0, 5), (1, 5)], False, [(5, 0)] * 4 + [(5, 1)] * 4, 8),
        ([(0, 5), (3, 4), (4, 5)], False, [(5, 0)] * 8 + [(3, 4)] * 4 + [(4, 5)] * 4, 8),
        ([(12, 13), (2, 3), (4, 5), (10, 11), (6, 7)], False,
         [(2, 3), (4, 5), (6, 7), (10, 11)] + [(12, 13)] * 4, 0),
        ([(7, 7)], False, [(7, 7)] * 8, 0),
    ],
)
def test_packing_cases(probe, pairs, flag, slots, anchored):
    s = pack(probe, pairs, 2, flag=flag)
    assert slots_of(s) == slots
    assert (s["count"], s["anchored"]) == (len(slots), anchored)
    assert s["first"].dtype == np.uint16 and s["rest"].dtype == np.float32


def test_packing_rest_lengths(probe):
    pos = np.zeros((16, 3))
    pos[3], pos[4] = (1, 0, 0), (4, 4, 0)
    s = pack(probe, [(3, 4), (7, 7)], 2, pos)
    assert dict(zip(slots_of(s), s["rest"].tolist())) == {(3, 4): 5.0, (7, 7): 0.0}


@pytest.mark.parametrize("flag", [False, True])
def test_packing_matches_literal_grouping_and_keeps_invariants(probe, flag):
    r = rng(5 if flag else 6)
    for trial in range(30):
        n = int(r.integers(2, 40))
        fixed = int(r.integers(0, n + 1))
        pairs = r.integers(0, n, size=(int(r.integers(0, 120)), 2))
        pos = r.normal(size=(n, 3))
        s = pack(probe, pairs, fixed, pos, flag)
        slots, anchored, rest = pack_literal(pairs.tolist(), fixed, pos, flag)
        assert slots_of(s) == slots and s["anchored"] == anchored and s["count"] == len(slots)
        np.testing.assert_array_equal(s["rest"], rest)
        assert s["count"] % 8 == 0 and s["anchored"] % 8 == 0
        sl = slots_of(s)
        for g in range(0, len(sl), 4):
            group = set(sl[g : g + 4])
            claims = [set(p[:1] if (flag or g < anchored) else p) for p in group]
            flat = [x for c in claims for x in c]
            assert len(flat) == len(set(flat))
        for k, (a, b) in enumerate(sl):
            if k < anchored:
                assert a >= fixed > b
            elif not flag:
                assert fixed <= a <= b
        shuffled = pairs[r.permutation(len(pairs))]
        t = pack(probe, shuffled, fixed, pos, flag)
        assert all(np.array_equal(s[k], t[k]) for k in ("first", "second", "rest"))


@pytest.mark.parametrize("flag", [False, True])
def test_packing_long_lists_match_literal_grouping(probe, flag):
    # Lists long enough for the key sort, with repeats, reversed pairs and pairs touching fixed points.
    r = rng(8)
    n, fixed = 3000, 40
    pairs = r.integers(0, n, size=(700, 2))
    pairs = np.concatenate([pairs, pairs[:100, ::-1], pairs[100:200], [(3, 5), (5, 3), (7, 7)]])
    pos = r.normal(size=(n, 3))
    s = pack(probe, pairs, fixed, pos, flag)
    slots, anchored, rest = pack_literal(pairs.tolist(), fixed, pos, flag)
    assert slots_of(s) == slots and s["anchored"] == anchored
    np.testing.assert_array_equal(s["rest"], rest)


def test_packing_stores_low_16_bits(probe):
    pos = np.zeros((70000, 3))
    s = pack(probe, [(65536 + 5, 65536 + 9)], 2, pos)
    assert slots_of(s) == [(5, 9)] * 8


# --- the guide compiler ----------------------------------------------------------------------


def ribbon(rows, fields=None):
    rows = np.asarray(rows, np.float32).reshape(-1, 2, 3)
    R = len(rows)
    if fields is None:
        fields = [np.full((R, 2), k, np.float32) + np.arange(2 * R, dtype=np.float32).reshape(R, 2) for k in range(5)]
    return (rows, *fields)


def ladder(R, side1=None, x=0.0):
    rows = np.array([[[x, 0, r], [x + 1, 0, r]] for r in range(R)], float).reshape(R, 2, 3)
    if side1 is not None:
        rows[1, 1] = side1
        rows[1, 0] = (x, 0, 1)
    return ribbon(rows)


def words(d):
    w = d["packed_triangles"]
    return np.stack([(w >> np.uint64(16 * k)) & np.uint64(0xFFFF) for k in range(4)], 1).astype(np.int64)


def test_compile_worked_guide(probe):
    d = probe.guides_compile([ladder(3)], [])
    np.testing.assert_array_equal(d["points"], [[0, 0, 0], [1, 0, 0], [0, 0, 1], [1, 0, 1], [0, 0, 2], [1, 0, 2]])
    assert d["fixed"] == 2
    np.testing.assert_array_equal(d["ribbon_rows"][0], [[0, 1], [2, 3], [4, 5]])
    np.testing.assert_array_equal(d["triangles"], [[0, 1, 2], [1, 3, 2], [2, 3, 4], [3, 5, 4]])
    np.testing.assert_array_equal(d["triangle_guides"], [0, 0, 0, 0])
    np.testing.assert_array_equal(d["normals"], np.tile([0, -1, 0], (6, 1)))
    np.testing.assert_array_equal(d["distances"], [0, 0, 1, 1, 2, 2])
    w = words(d)
    np.testing.assert_array_equal(d["triangle_slots"], [0, 8, 16, 1])
    np.testing.assert_array_equal(w[d["triangle_slots"], 3], [63, 26, 52, 26])
    np.testing.assert_array_equal(w[0], [0, 1, 2, 63])
    pad = np.setdiff1d(np.arange(24), d["triangle_slots"])
    assert len(w) == 24 and (w[pad] == [6, 6, 6, 0]).all() and (d["packed_triangle_guides"] == 0).all()
    st, sh, fo = d["stretch_set"], d["shear_set"], d["fold_set"]
    assert st["first"].tolist() == [2, 3, 3, 3, 2, 3, 3, 3, 2, 4, 4, 4, 2, 3, 3, 3]
    assert st["second"].tolist() == [0, 1, 1, 1, 0, 1, 1, 1, 3, 5, 5, 5, 4, 5, 5, 5]
    assert (st["rest"] == 1).all() and (st["anchored"], st["count"]) == (8, 16)
    assert slots_of(sh) == ([(2, 1)] + [(3, 0)] * 3) * 2 + ([(2, 5)] + [(3, 4)] * 3) * 2
    assert (sh["rest"] == np.float32(math.sqrt(2))).all() and (sh["anchored"], sh["count"]) == (8, 16)
    assert slots_of(fo) == ([(4, 0)] + [(5, 1)] * 3) * 2
    assert (fo["rest"] == 2).all() and (fo["anchored"], fo["count"]) == (8, 8)
    assert d["block_numbers"].tolist() == [0] and d["block_masks"].tolist() == [60]
    assert d["block_numbers"].dtype == np.uint16 and d["block_masks"].dtype == np.uint8
    assert d["tethers"] == []
    frames = d["triangle_frames"]
    for t, tri in enumerate(d["triangles"]):
        want = vh.cloth_inverse_frame(d["points"][tri].astype(float)).astype(np.float32).ravel()
        np.testing.assert_array_equal(frames[t], want)
    for k in range(1, 6):
        np.testing.assert_array_equal(d[f"ribbon_field_{k}"], np.arange(6, dtype=np.float32) + k - 1)


def test_compile_alternative_split_and_tether(probe):
    d = probe.guides_compile([ladder(3, side1=(0.05, 0, 1))], [(True, 1.0, 0.25, [((0, 2, 0), (0, 0, 0))])])
    np.testing.assert_array_equal(d["triangles"][:2], [[0, 1, 3], [0, 3, 2]])
    assert set(slots_of(d["shear_set"])[:4]) == {(2, 1), (3, 0)}
    (t,) = d["tethers"]
    assert slots_of(t["set"]) == [(4, 0)] * 8 and (t["set"]["rest"] == 2).all() and t["set"]["anchored"] == 0
    assert t["tether_values"] == (1.0, 0.25) and t["flag"] is True


def test_compile_empty_and_small_guides(probe):
    d = probe.guides_compile([], [])
    assert d["fixed"] == 0 and d["points"].shape == (0, 3) and d["ribbon_rows"] == []
    assert all(d[k]["count"] == 0 for k in ("stretch_set", "shear_set", "fold_set"))
    assert len(d["block_numbers"]) == 0 and len(d["packed_triangles"]) == 0

    d = probe.guides_compile([ladder(1)], [(False, 0.0, 0.0, [])])
    assert d["fixed"] == 2 and len(d["triangles"]) == 0 and np.isnan(d["normals"]).all()
    np.testing.assert_array_equal(d["distances"], [0, 0])
    assert d["tethers"][0]["set"]["count"] == 0 and d["stretch_set"]["count"] == 0

    # A guide without rows keeps its place in the guide numbers.
    d = probe.guides_compile([ladder(2), ladder(0), ladder(2, x=5)], [(False, 0, 0, [((2, 1, 1), (0, 1, 0))])])
    assert [len(r) for r in d["ribbon_rows"]] == [2, 0, 2]
    np.testing.assert_array_equal(d["ribbon_rows"][2], [[2, 3], [6, 7]])
    np.testing.assert_array_equal(d["triangle_guides"], [0, 0, 2, 2])
    assert slots_of(d["tethers"][0]["set"]) == [(7, 4)] * 8


def test_compile_blocks(probe):
    # Six one-row guides (12 fixed points) and one guide of three rows: points 12 to 15 movable.
    d = probe.guides_compile([ladder(1, x=i) for i in range(5)] + [ladder(3, x=9)], [])
    assert d["fixed"] == 12 and len(d["points"]) == 16
    assert d["block_numbers"].tolist() == [1] and d["block_masks"].tolist() == [0b11110000]


def random_ribbons(r, guides, max_rows):
    out = []
    for g in range(guides):
        R = int(r.integers(0, max_rows + 1))
        base = np.array([g * 0.1, 0, 0]) + r.normal(scale=0.01, size=(R, 2, 3))
        base[:, 1, 0] += 0.02 + r.random(R) * 0.02
        base[:, :, 1] -= np.arange(R)[:, None] * 0.01
        fields = [r.random((R, 2)).astype(np.float32) for _ in range(5)]
        out.append(ribbon(base, fields))
    return out


def test_compile_random_ribbons(probe):
    r = rng(7)
    ribbons = random_ribbons(r, 50, 128)
    tethers = [
        (bool(k), float(k), 2.0, [((g, int(r.integers(0, len(ribbons[g][0]))), int(r.integers(0, 2))),
                                   (g, 0, int(r.integers(0, 2))))
                                  for g in range(50) if len(ribbons[g][0])])
        for k in range(2)
    ]
    d = probe.guides_compile(ribbons, tethers)
    n, fixed = len(d["points"]), d["fixed"]
    rows = d["ribbon_rows"]
    # Numbering and copies.
    assert fixed == 2 * sum(len(rb[0]) > 0 for rb in ribbons)
    for g, rb in enumerate(ribbons):
        np.testing.assert_array_equal(d["points"][rows[g]], rb[0])
        for k in range(5):
            np.testing.assert_array_equal(d[f"ribbon_field_{k + 1}"][rows[g]], rb[k + 1])
        if len(rows[g]):
            assert (rows[g][0] < fixed).all() and (rows[g][1:] >= fixed).all()
    assert sorted(np.concatenate([x.ravel() for x in rows]).tolist()) == list(range(n))
    tris = d["triangles"]
    # Owner masks: every point and edge of the triangles owned exactly once, by its first user.
    w = words(d)
    masks = w[d["triangle_slots"], 3]
    assert (masks < 64).all()
    owned_points = [tris[t][i] for t in range(len(tris)) for i in range(3) if masks[t] >> i & 1]
    assert sorted(owned_points) == sorted(set(tris.ravel().tolist()))
    owned_edges = [frozenset((tris[t][i], tris[t][(i + 1) % 3])) for t in range(len(tris)) for i in range(3)
                   if masks[t] >> (3 + i) & 1]
    all_edges = {frozenset((a, b)) for tri in tris for a, b in zip(tri, np.roll(tri, -1))}
    assert len(owned_edges) == len(set(owned_edges)) and set(owned_edges) == all_edges
    # Batches: unpacking through the slots gives the triangles; groups of 8 share no corner and
    # match the literal grouping.
    S = len(w)
    assert S % 8 == 0
    np.testing.assert_array_equal(w[d["triangle_slots"], :3], tris)
    np.testing.assert_array_equal(d["packed_triangle_guides"][d["triangle_slots"]], d["triangle_guides"])
    groups = greedy_literal(range(len(tris)), 8, lambda t: tris[t].tolist())
    assert len(groups) == S // 8
    for gi, grp in enumerate(groups):
        np.testing.assert_array_equal(d["triangle_slots"][grp], 8 * gi + np.arange(len(grp)))
    pad = np.setdiff1d(np.arange(S), d["triangle_slots"])
    assert (w[pad] == [n, n, n, 0]).all() and (d["packed_triangle_guides"][pad] == 0).all()
    # Distances: SciPy over the stretch edges, rounded to float32.
    pos = d["points"].astype(float)
    stretch = set()
    for g in rows:
        for i in range(len(g)):
            stretch.add(tuple(sorted(g[i])))
            if i:
                stretch |= {tuple(sorted((g[i - 1][0], g[i][0]))), tuple(sorted((g[i - 1][1], g[i][1])))}
    stretch = [e for e in stretch if not (e[0] < fixed and e[1] < fixed)]
    want = scipy_paths(pos, stretch, fixed).astype(np.float32)
    np.testing.assert_array_equal(d["distances"], want)
    # Constraint sets equal packing of the edge lists; tethers through the row tables.
    st = pack_literal(stretch, fixed, pos, False)
    assert slots_of(d["stretch_set"]) == st[0]
    for te, (flag, v0, v1, pairs) in zip(d["tethers"], tethers):
        refs = [(rows[a[0]][a[1]][a[2]], rows[b[0]][b[1]][b[2]]) for a, b in pairs]
        slots, anchored, rest = pack_literal(refs, fixed, pos, True)
        assert slots_of(te["set"]) == slots and te["flag"] is flag and te["tether_values"] == (v0, v1)
        np.testing.assert_array_equal(te["set"]["rest"], rest)
    # Normals: unit angle sums.
    s = vh.cloth_angle_sums(pos, tris.astype(np.int64))
    used = np.zeros(n, bool)
    used[tris.ravel()] = True
    np.testing.assert_array_equal(
        d["normals"][used], (s / np.sqrt(s[:, 0] ** 2 + s[:, 1] ** 2 + s[:, 2] ** 2)[:, None]).astype(np.float32)[used]
    )
    # Blocks cover every movable point once.
    covered = [8 * b + j for b, m in zip(d["block_numbers"], d["block_masks"]) for j in range(8) if m >> j & 1]
    assert covered == list(range(fixed, n))


def test_compile_point_limit(probe):
    one_row = ladder(1)
    d = probe.guides_compile([one_row] * 32763, [])
    assert d["fixed"] == 65526 and len(d["points"]) == 65526
    with pytest.raises(ValueError, match="^A cloth holds at most 65526 points$"):
        probe.guides_compile([one_row] * 32764, [])
    with pytest.raises(ValueError, match="^A cloth holds at most 65526 points$"):
        probe.guides_compile([ladder(32764)], [])


def test_compile_slot_limit(probe):
    # One long guide: 65524 triangles fit no better than 8192 full groups.
    with pytest.raises(ValueError, match="^A cloth holds at most 65528 triangle slots$"):
        probe.guides_compile([ladder(32763)], [])
    d = probe.guides_compile([ladder(16381), ladder(16381, x=3)], [])
    assert len(d["packed_triangles"]) == 65520 and len(d["points"]) == 65524


def test_tether_pairs_sharing_their_first_point(probe):
    # Every pair claims point 0: one group each, 8 slots per pair after padding and repeat, in
    # time linear in the pairs.
    R = 4000
    pairs = [((0, 0, 0), (0, r, s)) for r in range(1, R) for s in range(2)]
    d = probe.guides_compile([ladder(R)], [(True, 1.0, 0.0, pairs[::-1])])
    s = d["tethers"][0]["set"]
    assert s["count"] == 4 * len(pairs) + 4 * (len(pairs) % 2)
    assert slots_of(s)[:8] == [(0, 2)] * 4 + [(0, 3)] * 4
    assert (s["first"] == 0).all() and sorted(set(s["second"].tolist())) == list(range(2, 2 * R))

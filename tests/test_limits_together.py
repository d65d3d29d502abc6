"""Rebinding of pieces that move apart (cloth_together_lod) against a reference built on SciPy."""
import numpy as np
import pytest
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components
from scipy.spatial import cKDTree

import vanto_hairkit_native as vh
from hair_fixtures import hair_mesh, head_mesh

probe = pytest.importorskip("vanto_hairkit_probe")


def pieces_of(n, tris):
    if len(tris) == 0:
        return np.arange(n)
    r = np.concatenate([tris[:, 0], tris[:, 1], tris[:, 2]])
    c = np.concatenate([tris[:, 1], tris[:, 2], tris[:, 0]])
    g = coo_matrix((np.ones(len(r)), (r, c)), shape=(n, n))
    return connected_components(g, directed=False)[1]  # numbered by smallest vertex


def region_of(w, s, regions, i):
    if not w[i, :4].any():
        return None
    k = 0
    for j in (1, 2, 3):
        if w[i, j] > w[i, k]:
            k = j
    v = s[i, k]
    return int(regions[v]) if v < len(regions) else None


def key(r):
    return -1 if r is None else r


def reference(hair, tris, moved, w, s, regions):
    n = len(hair)
    if n == 0:
        return None
    piece = pieces_of(n, tris)
    P = piece.max() + 1
    area = vh.cloth_vertex_areas(hair, tris)
    parea = np.bincount(piece, area, P)
    W = [area[:, None] * m[:n] for m in moved]
    cent = [np.stack([np.bincount(piece, Wk[:, c], P) for c in range(3)], 1) / np.fmax(parea, 1e-12)[:, None]
            for Wk in W]
    near_a = np.zeros(P)
    near_s = [np.zeros((P, 3)) for _ in moved]
    for i, js in enumerate(cKDTree(hair).query_ball_point(hair, 0.02)):
        js = np.array([j for j in js if piece[j] != piece[i] and
                       ((hair[j] - hair[i]) ** 2).sum() <= 0.0004], np.int64)
        near_a[piece[i]] += area[js].sum()
        for k in range(len(moved)):
            near_s[k][piece[i]] += W[k][js].sum(0)
    has = near_a > 0
    off = np.zeros(P)
    for k in range(len(moved)):
        with np.errstate(invalid="ignore", divide="ignore"):
            d = np.linalg.norm(cent[k] - near_s[k] / near_a[:, None], axis=1)
        off = np.fmax(off, np.where(has, d, 0.0))
    det = (off > 0.008) | ((parea < 1e-4) & has)
    loose = np.flatnonzero(det[piece])
    stay = np.flatnonzero(~det[piece])
    if len(loose) == 0 or len(stay) == 0:
        return None
    dist = ((hair[loose, None, :] - hair[None, stay, :]) ** 2).sum(-1)
    pairs = [[f, stay[np.argmin(dist[q])]] for q, f in enumerate(loose) if dist[q].min() <= 0.0016]
    if not pairs:
        return None
    count = 0
    for p in sorted({piece[f] for f, _ in pairs}):
        group = [pr for pr in pairs if piece[pr[0]] == p]
        count += 1
        regs = [region_of(w, s, regions, u) for _, u in group]
        if len(set(regs)) == 1:
            continue
        votes = {}
        for (f, u), r in zip(group, regs):
            votes[key(r)] = votes.get(key(r), 0.0) + area[f]
        win = min(votes, key=lambda r: (-votes[r], r))
        ours = [u for u in stay if key(region_of(w, s, regions, u)) == win]
        for pr, r in zip(group, regs):
            if key(r) != win:
                d = ((hair[ours] - hair[pr[0]]) ** 2).sum(1)
                pr[1] = ours[int(np.argmin(d))]
    W8, S4 = w.copy(), s.copy()
    for f, u in pairs:
        W8[f], S4[f] = w[u], s[u]
    return W8, S4, count


def check(args):
    got = vh.cloth_together_lod(*args)
    want = reference(*args)
    if want is None:
        assert got is None
        return None
    assert got is not None
    assert got[0].dtype == np.uint8 and got[1].dtype == np.uint16
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])
    assert got[2] == want[2]
    return got


def strip(x0, cols, rows=3, step=0.01, z=0.0):
    xs, ys = np.meshgrid(x0 + step * np.arange(cols), step * np.arange(rows))
    pts = np.stack([xs.ravel(), ys.ravel(), np.full(xs.size, z)], 1)
    tris = []
    for r in range(rows - 1):
        for c in range(cols - 1):
            a = r * cols + c
            tris += [[a, a + 1, a + cols], [a + 1, a + cols + 1, a + cols]]
    return pts, np.array(tris, np.int64)


def join(*parts):
    pts, tris, base = [], [], 0
    for p, t in parts:
        pts.append(p)
        tris.append(t + base)
        base += len(p)
    return np.vstack(pts), np.vstack(tris)


def binding(n, regions_of_vertex, extra=0):
    w = np.zeros((n + extra, 8), np.uint8)
    w[:, 0] = 200
    w[:, 5] = np.arange(n + extra) % 256
    s = np.zeros((n + extra, 4), np.uint16)
    s[:n, 0] = regions_of_vertex
    s[n:, 0] = 7
    return w, s


def two_strips(flap_shift, extra=0):
    """A strip with a companion strip 3 mm under it, and a 2 cm x 1 cm flap beside them whose
    vertices move by `flap_shift` in the first state (moved states are displacements)."""
    big = strip(0.0, 10)
    under = strip(0.0, 10, z=-0.003)
    flap = strip(0.095, 3, rows=2, step=0.01, z=0.005)
    hair, tris = join(big, under, flap)
    n = len(hair)
    moved = np.zeros_like(hair)
    moved[2 * len(big[0]):] += flap_shift
    w, s = binding(n, np.arange(n) % 3, extra)
    return hair, tris, [moved, np.zeros_like(hair)], w, s, np.array([10, 11, 12], np.uint32)


def test_flap_moving_away_takes_its_neighbours_rows():
    args = two_strips([0.0, 0.0, 0.05], extra=2)
    got = check(args)
    assert got is not None and got[2] == 1
    n = len(args[0])
    assert (got[0][60:n] != args[3][60:n]).any()
    # rows past the vertex count come back unchanged
    np.testing.assert_array_equal(got[0][n:], args[3][n:])


def test_flap_staying_is_left_alone():
    assert check(two_strips([0.0, 0.0, 0.001])) is None


@pytest.mark.parametrize("shift,detached", [(0.0079, False), (0.0081, True)])
def test_offset_threshold(shift, detached):
    got = check(two_strips([shift, 0.0, 0.0]))
    assert (got is not None) == detached


def test_edge_meshes():
    e3 = np.zeros((0, 3))
    none_args = (e3, np.zeros((0, 3), np.int64), [], np.zeros((0, 8), np.uint8), np.zeros((0, 4), np.uint16),
                 np.zeros(0, np.uint32))
    assert vh.cloth_together_lod(*none_args) is None
    hair, tris = strip(0.0, 5)
    w, s = binding(len(hair), 0)
    assert check((hair, tris, [hair + 1.0], w, s, np.zeros(1, np.uint32))) is None  # one piece
    far, ftris = join(strip(0.0, 4), strip(1.0, 4))
    w, s = binding(len(far), 0)
    moved = far.copy()
    moved[:12] += 1.0
    assert check((far, ftris, [moved], w, s, np.zeros(1, np.uint32))) is None  # far pieces
    tiny, ttris = join(strip(0.0, 2, 2), strip(0.015, 2, 2))
    w, s = binding(len(tiny), 0)
    assert check((tiny, ttris, [], w, s, np.zeros(1, np.uint32))) is None  # all detached
    # more than 65536 pieces (lone vertices): None
    many = np.zeros((65537, 3))
    many[:, 0] = np.arange(65537)
    w, s = binding(65537, 0)
    assert vh.cloth_together_lod(many, np.zeros((0, 3), np.int64), [], w, s, np.zeros(1, np.uint32)) is None


def test_small_piece_without_moves():
    # moved empty: a tiny piece near a big one is detached by its area alone
    hair, tris = join(strip(0.0, 10), strip(0.03, 2, 2, step=0.005, z=0.01))
    w, s = binding(len(hair), 0)
    got = check((hair, tris, [], w, s, np.zeros(1, np.uint32)))
    assert got is not None and got[2] == 1


H = 2.0 ** -7  # power-of-two spacing: equal triangle areas to the bit


def vote_case(left_region, right_region):
    """A flap of two equal triangles between a left and a right strip (each with a companion
    under it): its left column pairs with the left strip, its right column with the right one,
    and both columns carry exactly the same area."""
    def grid(xs, ys, z):
        X, Y = np.meshgrid(xs, ys)
        pts = np.stack([X.ravel(), Y.ravel(), np.full(X.size, z)], 1)
        c = len(xs)
        tris = []
        for r in range(len(ys) - 1):
            for k in range(c - 1):
                a = r * c + k
                tris += [[a, a + 1, a + c], [a + 1, a + c + 1, a + c]]
        return pts, np.array(tris, np.int64)

    ys = H * np.arange(3)
    lx = -1.5 * H - H * np.arange(5)[::-1]
    parts = [grid(lx, ys, 0.0), grid(lx, ys, -H / 2), grid(-lx[::-1], ys, 0.0), grid(-lx[::-1], ys, -H / 2),
             grid(np.array([-H / 2, H / 2]), H * np.arange(2), H / 2)]
    hair, tris = join(*parts)
    n = len(hair)
    w = np.zeros((n, 8), np.uint8)
    s = np.zeros((n, 4), np.uint16)
    w[:, 1] = 9
    w[:, 5] = np.arange(n) % 256
    s[30:60, 1] = 1
    s[60:, 1] = 2
    regions = np.array([0, 0, 0], np.uint32)
    for side, r in ((slice(0, 30), left_region), (slice(30, 60), right_region)):
        if r is None:
            w[side, :4] = 0
        else:
            regions[s[side.start, 1]] = r
    return (hair, tris, [], w, s, regions)


@pytest.mark.parametrize("left,right,winner", [(5, 2, "right"), (2, 5, "left"), (None, 0, "left"),
                                               (0, None, "right")])
def test_region_vote_ties(left, right, winner):
    args = vote_case(left, right)
    area = vh.cloth_vertex_areas(args[0], args[1])
    assert area[60] + area[62] == area[61] + area[63]  # the two columns tie
    got = check(args)
    assert got is not None and got[2] == 1
    side = slice(0, 30) if winner == "left" else slice(30, 60)
    rows = {tuple(r) for r in args[3][side]}
    assert all(tuple(r) in rows for r in got[0][60:])


def test_fixture_kit_mesh_and_threads():
    head = head_mesh()
    hair = hair_mesh(head, seed=4)
    n = len(hair.points)
    rng = np.random.default_rng(2)
    moved = [hair.points + rng.normal(0, 0.004, (n, 3)) for _ in range(3)]
    w = rng.integers(0, 256, (n, 8), dtype=np.uint8)
    w[::7, :4] = 0
    s = rng.integers(0, 12, (n, 4), dtype=np.uint16)
    regions = rng.integers(0, 4, 10).astype(np.uint32)
    args = (hair.points, hair.triangles, moved, w, s, regions)
    check(args)
    outs = []
    for threads in (1, 3, 0):
        probe.set_threads(threads)
        try:
            r = vh.cloth_together_lod(*args)
            outs.append(None if r is None else (r[0].tobytes(), r[1].tobytes(), r[2]))
        finally:
            probe.set_threads(0)
    assert outs[0] == outs[1] == outs[2]


@pytest.mark.parametrize("index,value,err,text", [
    (2, "abc", TypeError, None),
    (2, 5, TypeError, None),
    (2, [np.zeros((3, 2))], ValueError, "Expected (n, 3) array"),
    (2, [np.zeros((3, 3), np.float32)], TypeError, None),
    (2, [np.zeros((3, 3)), np.zeros((2, 3))], ValueError, "moved needs a row for every hair vertex"),
    (3, np.zeros((2, 8), np.uint8), ValueError, "weights needs a row for every hair vertex"),
    (4, np.zeros((2, 4), np.uint16), ValueError, "slots needs a row for every hair vertex"),
    (3, np.zeros((3, 7), np.uint8), ValueError, "Expected (n, 8) array"),
    (4, np.zeros((3, 5), np.uint16), ValueError, "Expected (n, 4) array"),
    (5, np.zeros(4, np.uint32)[::2], TypeError, "The given array is not contiguous or is misaligned."),
    (1, np.array([[0, 1, 3]], np.int64), ValueError, "A triangle names a vertex past the count"),
])
def test_bad_arguments(index, value, err, text):
    args = [np.zeros((3, 3)), np.array([[0, 1, 2]], np.int64), [np.zeros((3, 3))], np.zeros((3, 8), np.uint8),
            np.zeros((3, 4), np.uint16), np.zeros(1, np.uint32)]
    args[index] = value
    with pytest.raises(err) as e:
        vh.cloth_together_lod(*args)
    if text is not None:
        assert str(e.value) == text


def test_nan_positions_and_moves_do_not_fault():
    args = list(two_strips([0.0, 0.0, 0.05]))
    args[0] = args[0].copy()
    args[0][3] = np.nan
    args[2][0][65] = np.nan
    out = vh.cloth_together_lod(*args)
    assert out is None or out[0].shape == args[3].shape


def test_partner_reach():
    # A thin 9 cm flap (area below 1 cm²) starting 1 cm past the strip's end: only its vertices
    # within 4 cm of the strip take a partner's row, the rest keep theirs; the piece counts once.
    big = strip(0.0, 10)
    under = strip(0.0, 10, z=-0.003)
    flap = strip(0.1, 10, rows=2, step=0.01)
    flap[0][:, 1] *= 0.1  # rows 1 mm apart
    hair, tris = join(big, under, flap)
    w, s = binding(len(hair), np.arange(len(hair)) % 3)
    got = check((hair, tris, [], w, s, np.array([1, 2, 3], np.uint32)))
    changed = (got[0][60:] != w[60:]).any(1)
    reach = hair[60:, 0] - 0.09
    assert got[2] == 1
    assert changed[reach < 0.035].all() and not changed[reach > 0.045].any()

"""Held limits of a bound hair mesh (cloth_limit_held) against a NumPy transcription."""
import numpy as np
import pytest

import vanto_hairkit_native as vh
from hair_fixtures import hair_mesh, head_mesh


def _smooth(t):
    t = np.where(t < 0.0, 0.0, np.where(t > 1.0, 1.0, t))
    return t * t * (3.0 - 2.0 * t)


def _percentile(values, p):
    v = sorted(values)
    x = p / 100 * (len(v) - 1)
    lo = int(np.floor(x))
    if lo >= len(v) - 1:
        return v[-1]
    f = x - lo
    a, b = v[lo], v[lo + 1]
    return b - (1 - f) * (b - a) if f >= 0.5 else a + f * (b - a)


def _length(v):
    return np.sqrt((v[:, 0] * v[:, 0] + v[:, 1] * v[:, 1]) + v[:, 2] * v[:, 2])


def reference(hair, tris, head, upper, w, s, regions, P, Q, hang_in, ears=None):
    """The held limits, vectorised; NaN yields to the other operand in min and max."""
    n = len(hair)
    P, Q, w, s = P[:n], Q[:n], w[:n], s[:n]
    has_ears = ears is not None and len(ears) > 0
    F = np.inf
    heights = ears[:, 1] if has_ears else head[upper, 1]
    for y in heights:
        F = np.fmin(F, y)
    above = hair[:, 1] >= F
    area = vh.cloth_vertex_areas(hair, tris)
    slot = np.zeros(n, np.int64)
    for k in (1, 2, 3):
        slot = np.where(w[:, k] > w[np.arange(n), slot], k, slot)
    sv = s[np.arange(n), slot].astype(np.int64)
    has_region = sv < len(regions)
    region = np.where(has_region, regions[np.minimum(sv, max(len(regions) - 1, 0))] if len(regions) else 0, 0)
    held = np.where(w[:, 5] > 127, area, 0.0)
    total = max(np.cumsum(held)[-1] if n else 0.0, 1e-12)
    below = np.cumsum(np.where(above, 0.0, held))[-1] if n else 0.0
    share = np.full(n, below / total)
    for r in np.unique(region[has_region]):
        sel = has_region & (region == r)
        rh = np.cumsum(held[sel])[-1]
        rb = np.cumsum(np.where(above[sel], 0.0, held[sel]))[-1]
        if rh > 0:
            share[sel] = rb / rh
    f = np.where(np.isnan(share), 0.0, 1.0 - np.fmin(1.0, share / 0.3))
    c = np.zeros(3)
    for u in upper:
        c = c + head[u]
    c = c * (1.0 / max(len(upper), 1))
    dP, dQ, d = P - hair, Q - hair, hair - c
    rho = np.fmax(_length(d), 1e-9)
    rh = d / rho[:, None]
    dot = lambda a, b: (a[:, 0] * b[:, 0] + a[:, 1] * b[:, 1]) + a[:, 2] * b[:, 2]
    outward = np.where(above, np.fmax(np.fmax(dot(rh, dP), 0.0), dot(rh, dQ)), 0.0)
    up = lambda m: np.stack([m[:, 0], np.fmax(m[:, 1], 0.0), m[:, 2]], axis=1)
    rise = np.fmax(np.nan_to_num(_length(up(dP)), nan=0.0), _length(up(dQ)))
    hl = np.fmax(np.hypot(d[:, 0], d[:, 2]), 1e-9)
    hx, hz = d[:, 0] / hl, d[:, 2] / hl

    def travel(m):
        if not hang_in:
            return np.hypot(m[:, 0], m[:, 2])
        a = np.fmin(hx * m[:, 0] + hz * m[:, 2], 0.0)
        return np.hypot(m[:, 0] - hx * a, m[:, 2] - hz * a)

    tr = np.fmax(np.nan_to_num(travel(dP), nan=0.0), travel(dQ))
    A = 0.01 / np.fmax(f * rise, 1e-9)
    B = 0.003 / np.fmax(f * outward, 1e-9)
    C = 0.02 / np.fmax(tr, 1e-9)
    limits = np.fmin(C, np.fmin(B, np.fmin(A, 1.0)))
    if not has_ears:
        return limits, 0.0, None
    ytop, zback = -np.inf, np.inf
    for e in ears:
        ytop, zback = np.fmax(ytop, e[1]), np.fmin(zback, e[2])
    nape = _smooth(((ytop - hair[:, 1]) + 0.01) / 0.02) * _smooth(((zback - hair[:, 2]) + 0.01) / 0.02)
    pick = (np.fmin(w[:, 5] / 255.0, limits) > 0.5) & (nape > 0.5)
    hs = list(hair[pick, 1])
    if len(hs) <= 10:
        return limits, 0.0, None
    t = ((F - _percentile(hs, 2.0)) - 0.03) / (0.05 - 0.03)
    short = 1.0 - float(_smooth(np.array(t)))
    if short > 0:
        return limits, short, nape
    return limits, 0.0, None


def call(args):
    return vh.cloth_limit_held(*args)


def check_same(got, want):
    assert got[0].dtype == np.float64
    np.testing.assert_array_equal(got[0], want[0])
    assert got[1] == want[1] or (np.isnan(got[1]) and np.isnan(want[1]))
    if want[2] is None:
        assert got[2] is None
    else:
        np.testing.assert_array_equal(got[2], want[2])


@pytest.fixture(scope="module")
def bound():
    head = head_mesh()
    hair = hair_mesh(head, seed=3)
    n = len(hair.points)
    rng = np.random.default_rng(5)
    w = rng.integers(0, 256, (n + 3, 8), dtype=np.uint8)
    s = rng.integers(0, 40, (n + 3, 4), dtype=np.uint16)
    regions = rng.integers(0, 6, 36).astype(np.uint32)
    P = hair.points + rng.normal(0, 0.006, (n, 3))
    Q = hair.points + rng.normal(0, 0.004, (n, 3))
    P = np.vstack([P, np.zeros((2, 3))])
    return head, hair, w, s, regions, P, Q


@pytest.mark.parametrize("hang_in", [False, True])
@pytest.mark.parametrize("ears", [False, True])
@pytest.mark.wheel
def test_matches_transcription_on_bound_mesh(bound, hang_in, ears):
    head, hair, w, s, regions, P, Q = bound
    args = [hair.points, hair.triangles, head.points, head.upper, w, s, regions, P, Q, hang_in,
            head.ears if ears else None]
    check_same(call(args), reference(*args))


def test_short_hair_gives_nape_weights(bound):
    head, _, _, s, regions, _, _ = bound
    hair = hair_mesh(head, cards=0, beard=0, inside=0, strays=0, seed=3)
    n = len(hair.points)
    w = np.zeros((n, 8), np.uint8)
    w[:, 5] = 255
    hair_pts = hair.points.copy()
    args = [hair_pts, hair.triangles, head.points, head.upper, w, s, regions, hair_pts, hair_pts, False, head.ears]
    got = call(args)
    want = reference(*args)
    check_same(got, want)


def single(p, P, Q=None, held=0, weights=(0, 0, 0, 0), slot=(0, 0, 0, 0), regions=(0,), upper_pts=None,
           hang_in=False, ears=None, tris=None):
    hair = np.array([p], float)
    head = np.array(upper_pts if upper_pts is not None else [[0.0, 0.0, 0.0]], float)
    w = np.array([list(weights) + [0, held, 0, 0]], np.uint8)
    s = np.array([slot], np.uint16)
    P = np.array([P], float)
    Q = np.array([Q if Q is not None else p], float)
    return vh.cloth_limit_held(hair, np.zeros((0, 3), np.int64), head, np.arange(len(head)), w, s,
                               np.array(regions, np.uint32), P, Q, hang_in, ears)


def test_six_mm_outward_gives_one_half():
    # Head centre at the origin; the vertex above F at the centre's height moves 6 mm outward.
    lim, short, nape = single([0.1, 0.0, 0.0], [0.106, 0.0, 0.0], upper_pts=[[0.0, -0.1, 0.0], [0.0, 0.1, 0.0]])
    assert lim[0] == pytest.approx(0.5, rel=1e-12) and short == 0.0 and nape is None


def test_unmoved_vertex_is_free():
    lim, _, _ = single([0.1, 0.2, 0.0], [0.1, 0.2, 0.0])
    assert lim[0] == 1.0


@pytest.mark.parametrize("hang_in,expected", [(True, 1.0), (False, 0.5)])
def test_hang_in_drops_inward_travel(hang_in, expected):
    # No upper points: F = +inf, centre at the origin, a held mesh all below F (f = 0), so only
    # travel caps; vertex 0 moves 4 cm horizontally straight towards the axis.
    hair = np.array([[0.1, 0.0, 0.0], [0.1, 0.0, 0.01], [0.1, 0.01, 0.0]])
    moved = hair + np.array([-0.04, 0.0, 0.0])
    w = np.zeros((3, 8), np.uint8)
    w[:, 5] = 200
    args = [hair, np.array([[0, 1, 2]], np.int64), np.zeros((0, 3)), np.zeros(0, np.int64), w,
            np.zeros((3, 4), np.uint16), np.zeros(0, np.uint32), moved, hair, hang_in, None]
    lim = call(args)[0]
    check_same(call(args), reference(*args))
    assert lim[0] == expected


def tri_mesh_case(held_byte, weights, slot, regions, ys=(0.0, 0.0, 0.0)):
    """Three held-or-not vertices of one triangle below F, a fourth lone vertex above F that
    rises 2 cm: its rise cap depends on the relief factor of its region."""
    hair = np.array([[0.0, ys[0], 0.0], [0.01, ys[1], 0.0], [0.0, ys[2], 0.01], [0.0, 1.0, 0.0]])
    tris = np.array([[0, 1, 2]], np.int64)
    head = np.array([[0.0, 2.0, 0.0]])
    w = np.zeros((4, 8), np.uint8)
    w[:3, :4] = weights
    w[:3, 5] = held_byte
    s = np.tile(np.array(slot, np.uint16), (4, 1))
    P = hair.copy()
    P[3, 1] += 0.02
    args = [hair, tris, head, np.array([0]), w, s, np.array(regions, np.uint32), P, hair.copy(), False, None]
    return args


@pytest.mark.parametrize("held_byte", [127, 128])
@pytest.mark.parametrize("weights,slot,regions", [
    ((0, 200, 200, 0), (7, 0, 1, 9), (5, 6)),        # tie goes to slot 1 -> region 5
    ((0, 0, 0, 0), (1, 2, 3, 4), (5, 6)),            # all zero -> slot 0 -> region 6
    ((9, 0, 0, 0), (40, 0, 0, 0), (5, 6)),           # slot past regions -> no region
    ((9, 0, 0, 0), (0, 0, 0, 0), (4_000_000_000,)),  # huge region number
])
def test_relief_table(held_byte, weights, slot, regions):
    args = tri_mesh_case(held_byte, weights, slot, regions)
    check_same(call(args), reference(*args))
    lim = call(args)[0]
    # held hair below F frees the rising vertex (f = 0) only when it is held
    assert lim[3] == pytest.approx(1.0 if held_byte == 128 else 0.5, rel=1e-12)


def test_empty_and_no_upper():
    e3 = np.zeros((0, 3))
    out = vh.cloth_limit_held(e3, np.zeros((0, 3), np.int64), e3, np.zeros(0, np.int64), np.zeros((0, 8), np.uint8),
                              np.zeros((0, 4), np.uint16), np.zeros(0, np.uint32), e3, e3, False)
    assert out[0].shape == (0,) and out[1] == 0.0 and out[2] is None
    # no upper, no ears (no rows): F = +inf, only travel caps a held mesh
    hair = np.array([[0.0, 1.0, 0.0], [0.01, 1.0, 0.0], [0.0, 1.0, 0.01]])
    w = np.zeros((3, 8), np.uint8)
    w[:, 5] = 255
    lim, short, nape = vh.cloth_limit_held(hair, np.array([[0, 1, 2]], np.int64), e3, np.zeros(0, np.int64), w,
                                           np.zeros((3, 4), np.uint16), np.zeros(0, np.uint32),
                                           hair + [0.0, 1.0, 0.04], hair, np.True_, e3)
    np.testing.assert_allclose(lim, 0.5, rtol=1e-12)
    assert short == 0.0 and nape is None


def nape_case(count, drop):
    """`count` held vertices behind and below the ears, their 2nd percentile `drop` below F."""
    ears = np.array([[0.07, 1.7, 0.0], [-0.07, 1.7, 0.0]])
    ys = 1.7 - drop - np.linspace(0.0, 0.001, count) + 0.001
    hair = np.stack([np.zeros(count), ys, np.full(count, -0.05)], axis=1)
    w = np.zeros((count, 8), np.uint8)
    w[:, 5] = 255
    return [hair, np.zeros((0, 3), np.int64), ears, np.zeros(0, np.int64), w, np.zeros((count, 4), np.uint16),
            np.zeros(0, np.uint32), hair, hair, False, ears]


@pytest.mark.parametrize("count,drop", [(10, 0.04), (11, 0.04), (40, 0.01), (200, 0.07)])
def test_short_factor_cases(count, drop):
    args = nape_case(count, drop)
    got = call(args)
    check_same(got, reference(*args))
    if count <= 10 or drop >= 0.05:
        assert got[1] == 0.0 and got[2] is None
    else:
        assert got[1] > 0 and got[2].shape == (count,)


@pytest.mark.parametrize("drop,short", [(0.03, 1.0), (0.05, 0.0)])
def test_short_factor_limits(drop, short):
    ears = np.array([[0.0, 1.0, 0.0]])
    hair = np.stack([np.zeros(20), np.full(20, 1.0 - drop), np.full(20, -0.05)], axis=1)
    w = np.zeros((20, 8), np.uint8)
    w[:, 5] = 255
    lim, got, nape = vh.cloth_limit_held(hair, np.zeros((0, 3), np.int64), ears, np.zeros(0, np.int64), w,
                                         np.zeros((20, 4), np.uint16), np.zeros(0, np.uint32), hair, hair, False,
                                         ears)
    assert got == short and (nape is None) == (short == 0.0)


def base_args():
    h = np.zeros((3, 3))
    return dict(hair=h, triangles=np.array([[0, 1, 2]], np.int64), head=np.zeros((2, 3)), upper=np.array([0, 1]),
                weights0=np.zeros((3, 8), np.uint8), slots0=np.zeros((3, 4), np.uint16),
                regions=np.zeros(1, np.uint32), settled_play=h, settled_edit_player=h, hang_in=False)


@pytest.mark.parametrize("key,value,err,text", [
    ("hair", np.zeros((3, 2)), ValueError, "Expected (n, 3) array"),
    ("head", np.zeros((3, 4)), ValueError, "Expected (n, 3) array"),
    ("triangles", np.array([[0, 1, 3]], np.int64), ValueError, "A triangle names a vertex past the count"),
    ("upper", np.array([2]), ValueError, "The cloth refers to a point it doesn't have"),
    ("upper", np.array([0, 1, 0, 1])[::2], TypeError, "The given array is not contiguous or is misaligned."),
    ("weights0", np.zeros((3, 7), np.uint8), ValueError, "Expected (n, 8) array"),
    ("slots0", np.zeros((3, 3), np.uint16), ValueError, "Expected (n, 4) array"),
    ("weights0", np.zeros((2, 8), np.uint8), ValueError, "weights0 needs a row for every hair vertex"),
    ("slots0", np.zeros((2, 4), np.uint16), ValueError, "slots0 needs a row for every hair vertex"),
    ("settled_play", np.zeros((2, 3)), ValueError, "settled_play needs a row for every hair vertex"),
    ("settled_edit_player", np.zeros((0, 3)), ValueError, "settled_edit_player needs a row for every hair vertex"),
    ("hair", np.zeros((6, 3))[::2], TypeError, "The given array is not contiguous or is misaligned."),
    ("hang_in", 1, TypeError, None),
    ("weights0", np.zeros((3, 8), np.int64), TypeError, None),
])
def test_bad_arguments(key, value, err, text):
    kw = base_args()
    kw[key] = value
    with pytest.raises(err) as e:
        vh.cloth_limit_held(**kw)
    if text is not None:
        assert str(e.value) == text


def test_nan_heights_skipped():
    ears = np.array([[0.0, np.nan, 0.0], [0.0, 1.0, np.nan]])
    hair = np.array([[0.0, 1.2, 0.0], [np.nan, 0.0, 0.0]])
    args = [hair, np.zeros((0, 3), np.int64), ears, np.zeros(0, np.int64), np.zeros((2, 8), np.uint8),
            np.zeros((2, 4), np.uint16), np.zeros(0, np.uint32), hair + 0.01, hair, False, ears]
    check_same(call(args), reference(*args))


def test_random_5k_mesh_with_nan_rows():
    rng = np.random.default_rng(11)
    xs, ys = np.meshgrid(0.004 * np.arange(50), 0.004 * np.arange(100))
    hair = np.stack([xs.ravel() - 0.1, 1.58 + ys.ravel(), -0.06 + 0.01 * np.sin(xs.ravel() * 30)], 1)
    tris = []
    for r in range(99):
        for c in range(49):
            a = r * 50 + c
            tris += [[a, a + 1, a + 50], [a + 1, a + 51, a + 50]]
    tris = np.array(tris, np.int64)
    n = len(hair)
    head = rng.normal([0, 1.7, 0], 0.08, (500, 3))
    w = rng.integers(0, 256, (n, 8), dtype=np.uint8)
    w[: n // 2, 5] = 255
    s = rng.integers(0, 30, (n, 4), dtype=np.uint16)
    regions = rng.integers(0, 2 ** 32, 25, dtype=np.uint64).astype(np.uint32)
    P = hair + rng.normal(0, 0.004, (n, 3))
    Q = hair + rng.normal(0, 0.002, (n, 3))
    P[7] = np.nan
    Q[9, 1] = np.nan
    ears = np.array([[0.07, 1.62, 0.0], [-0.07, 1.62, 0.0]])
    for e in (None, ears):
        for hang_in in (False, True):
            args = [hair, tris, head, np.arange(0, 500, 3), w, s, regions, P, Q, hang_in, e]
            check_same(call(args), reference(*args))

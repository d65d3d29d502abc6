import math

import numpy as np
import pytest

import vanto_hairkit_native as vh
from collider_reference import np_capsules, np_clearance, np_lift

SHAPE_MSG = "Every collider needs its shape: centre, axis, the two radii and half length"
PLACED_MSG = "Placed collider rows have the wrong length"
CONTIG_MSG = "The given array is not contiguous or is misaligned."


def random_shapes(rng, m, specials=True):
    shapes = np.empty((m, 9))
    shapes[:, 0:3] = rng.normal(scale=0.3, size=(m, 3))
    shapes[:, 3:6] = rng.normal(size=(m, 3)) * rng.uniform(0.1, 3.0, size=(m, 1))
    shapes[:, 6] = rng.uniform(0.02, 0.15, size=m)
    shapes[:, 7] = rng.uniform(0.02, 0.15, size=m)
    shapes[:, 8] = rng.uniform(0.0, 0.4, size=m)
    if specials:
        shapes[0, 3:6] = 0.0  # zero axis
        shapes[1, 8] = 0.0  # zero half length
        shapes[2, 8] = -0.2  # negative half length
        shapes[3, 6] = np.nan  # NaN radius: skipped
        shapes[4, 0] = np.nan  # NaN start: -r0 everywhere
        shapes[5, 8] = np.nan  # NaN half length
        shapes[6, 3:6] = [0.0, 1e-13, 0.0]  # below the axis floor
    return shapes


def same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    assert a.shape == b.shape
    np.testing.assert_array_equal(a.view(np.uint64), b.view(np.uint64))


# --- clearance -------------------------------------------------------------------------------


@pytest.mark.parametrize("specials", [False, True])
@pytest.mark.wheel
def test_clearance_matches_transcription(specials):
    rng = np.random.default_rng(3)
    shapes = random_shapes(rng, 16, specials)
    pts = rng.normal(scale=0.4, size=(3001, 3))
    pts[5] = [np.nan, 0, 0]
    pts[6] = shapes[1, 0:3]
    got = vh.clearance(pts, shapes)
    same_bits(got, np_clearance(pts, np_capsules(shapes)))


def test_clearance_equal_radii_is_segment_distance():
    rng = np.random.default_rng(4)
    shapes = random_shapes(rng, 8, specials=False)
    shapes[:, 7] = shapes[:, 6]
    shapes[:, 8] = rng.uniform(0.05, 0.4, size=8)
    pts = rng.normal(scale=0.5, size=(500, 3))
    want = np.full(len(pts), np.inf)
    for c, a, r, hl in zip(shapes[:, 0:3], shapes[:, 3:6], shapes[:, 6], shapes[:, 8]):
        u = a / np.linalg.norm(a)
        s = c - hl * u
        t = np.clip((pts - s) @ u, 0, 2 * hl)
        want = np.minimum(want, np.linalg.norm(pts - (s + t[:, None] * u), axis=1) - r)
    np.testing.assert_allclose(vh.clearance(pts, shapes), want, rtol=0, atol=1e-12)


def shape(centre=(0, 0, 0), axis=(1, 0, 0), r0=0.1, r1=0.1, hl=1.0):
    return [*centre, *axis, r0, r1, hl]


def clr(point, *rows):
    return vh.clearance(np.array([point], dtype=float), np.array(rows, dtype=float).reshape(-1, 9))[0]


def test_clearance_edge_cases():
    r = 0.1
    assert clr((0, 0, 0), shape(r0=r, r1=r)) == -r
    assert clr((0, 0.5, 0), shape(r0=r, r1=r)) == pytest.approx(0.5 - r, abs=1e-15)
    assert clr((1.5, 0, 0), shape(r0=0.1, r1=0.2)) == pytest.approx(0.5 - 0.2, abs=1e-15)
    assert clr((-1.5, 0, 0), shape(r0=0.1, r1=0.2)) == pytest.approx(0.5 - 0.1, abs=1e-15)
    # Taper: t = a - 0.05 h, not the exact tangent point.
    h = 0.3
    t = 0.5 - 0.05 * h
    want = math.sqrt(max((0.25 + h * h) - (2 * 0.5 - t) * t, 0)) - (0.1 + (0.05 - 0.1) * t / 1.0)
    assert clr((0, h, 0), shape(r0=0.1, r1=0.05, hl=0.5)) == want
    # Half length 0: in effect a sphere of radius r0 (off the axis line above it, where the taper
    # correction pulls t to 0).
    for p in [(0.01, 0, 0.3), (0, 0, -0.3), (0.2, 0.1, 0)]:
        want = np.linalg.norm(p) - 0.1
        assert clr(p, shape(axis=(0, 0, 1), r0=0.1, r1=0.05, hl=0.0)) == pytest.approx(want, abs=2e-6)
    # Zero axis: start is the centre, the axis stays zero.
    assert clr((0.3, 0.4, 1.0), shape(centre=(0, 0, 1), axis=(0, 0, 0))) == pytest.approx(0.5 - 0.1, abs=1e-15)
    # A NaN point measures -r0 against every capsule: minus the largest r0.
    assert clr((np.nan, 0, 0), shape(r0=0.1, r1=0.3), shape(r0=0.2, r1=0.01)) == -0.2
    # NaN radius skipped; NaN start gives -r0 to every point.
    assert clr((0, 2, 0), shape(r0=np.nan), shape(r0=0.1)) == pytest.approx(1.9)
    assert clr((0, 2, 0), shape(r0=np.nan)) == np.inf
    assert clr((5, 5, 5), shape(centre=(np.nan, 0, 0), r0=0.3)) == -0.3


def test_clearance_empty_and_errors():
    pts = np.ones((4, 3))
    assert np.array_equal(vh.clearance(pts, np.zeros((0, 9))), np.full(4, np.inf))
    out = vh.clearance(np.zeros((0, 3)), np.ones((2, 9)))
    assert out.shape == (0,) and out.dtype == np.float64
    for cols in (8, 10):
        for rows in (0, 2):
            with pytest.raises(ValueError, match=f"^{SHAPE_MSG}$"):
                vh.clearance(pts, np.ones((rows, cols)))
    with pytest.raises(ValueError, match=r"Expected \(n, 3\) array"):
        vh.clearance(np.ones((4, 2)), np.ones((1, 8)))  # points are checked first
    with pytest.raises(TypeError, match=CONTIG_MSG):
        vh.clearance(np.ones((4, 6))[:, ::2], np.ones((1, 9)))
    with pytest.raises(TypeError, match=CONTIG_MSG):
        vh.clearance(pts, np.asfortranarray(np.ones((3, 9))))  # rows are read row by row
    vh.clearance(pts, np.asfortranarray(np.zeros((0, 9))))
    with pytest.raises(TypeError) as e:
        vh.clearance(pts, np.ones((1, 9), dtype=np.float32))
    assert "while processing 'colliders'" in e.value.__notes__
    with pytest.raises(TypeError) as e:
        vh.clearance(colliders=np.ones((1, 9)), points=[[0, 0, 0]])
    assert "while processing 'points'" in e.value.__notes__


# --- lifting ---------------------------------------------------------------------------------


def sphere(r=0.1, centre=(0, 0, 0)):
    return np.array([[*centre, 0, 0, 1, r, r, 0.0]])


def test_lift_sphere_moves_once():
    p = np.array([[0.09, 0.0, 0.0]])
    got = vh.cloth_lifted(p, sphere(), 0.005)
    assert np.linalg.norm(got[0] - p[0]) == pytest.approx(0.015, abs=1e-12)
    radial = (got[0] - p[0]) / np.linalg.norm(got[0] - p[0])
    assert np.arccos(min(radial[0], 1.0)) < 1e-3
    same_bits(got, np_lift(p, sphere(), 0.005))


def test_lift_on_axis_pushes_along_diagonal(probe):
    r, gap = 0.1, 0.01
    cap = np.array([[0, 0, 0, 0, 0, 1, r, r, 0.5]])
    p = np.array([[0.0, 0.0, 0.2]])
    got = vh.cloth_lifted(p, cap, gap)
    want = p[0] + (gap + r) * np.array([1, 1, 0]) / math.sqrt(2)
    np.testing.assert_allclose(got[0], want, rtol=0, atol=1e-9)
    same_bits(got[0], probe.capsule_push_out(tuple(p[0]), cap, gap, 1e-4))


@pytest.mark.parametrize("n", [60, 127, 128, 700])
@pytest.mark.wheel
def test_lift_matches_transcription(n):
    rng = np.random.default_rng(n)
    shapes = random_shapes(rng, 16)
    shapes[3, 6] = 0.05  # keep the capsules finite so the field pushes
    shapes[4, 0] = 0.1
    shapes[5, 8] = 0.2
    pts = rng.normal(scale=0.4, size=(n, 3))
    gap = 0.01
    # About 30% within the gap.
    caps = np_capsules(shapes)
    near = rng.random(n) < 0.3
    pts[near] = pts[near] * 0.3
    pts[7] = [np.nan, 0.1, 0.2]
    got = vh.cloth_lifted(pts, shapes, gap)
    same_bits(got, np_lift(pts, shapes, gap))
    assert np.isnan(got[7, 0]) and np.array_equal(got[7, 1:], pts[7, 1:])
    clear = np_clearance(pts, caps) > gap
    same_bits(got[clear], pts[clear])


def test_lift_serial_and_pool_paths_agree():
    rng = np.random.default_rng(9)
    shapes = random_shapes(rng, 6, specials=False)
    pts = rng.normal(scale=0.2, size=(127, 3))
    alone = vh.cloth_lifted(pts, shapes, 0.02)
    far = np.full((1000 - 127, 3), 50.0) + rng.random((1000 - 127, 3))
    padded = vh.cloth_lifted(np.vstack([pts, far]), shapes, 0.02)
    same_bits(padded[:127], alone)
    same_bits(padded[127:], far)


@pytest.mark.parametrize(
    "gap, point, want",
    [
        (np.nan, (0.05, 0, 0), (0.05, 0, 0)),  # NaN gap: nothing moves
        (0.0, (0.2, 0, 0), (0.2, 0, 0)),  # outside and gap 0: unchanged
        (0.0, (0.08, 0, 0), (0.1, 0, 0)),  # gap 0: onto the surface
        (-0.03, (0.08, 0, 0), (0.08, 0, 0)),  # only 0.02 deep: allowed by a negative gap
        (-0.03, (0.05, 0, 0), (0.07, 0, 0)),  # deeper: lifted to 0.03 inside
    ],
)
def test_lift_gap_cases(gap, point, want):
    got = vh.cloth_lifted(np.array([point], dtype=float), sphere(), gap)
    # The forward-difference direction leans by about step / (2 r) per side from the radial one.
    assert np.linalg.norm(got[0]) == pytest.approx(np.linalg.norm(want), abs=5e-8)
    np.testing.assert_allclose(got[0], want, rtol=0, atol=3e-5)
    if point == want:
        same_bits(got[0], np.array(point, dtype=float))


def test_lift_nan_point_and_clear_points_unchanged():
    pts = np.array([[np.nan, 0.3, 0.7], [0.5, 0.5, 0.5], [0.05, 0.01, 0.02]])
    got = vh.cloth_lifted(pts, sphere(), 0.01)
    same_bits(got[:2], pts[:2])
    assert np.linalg.norm(got[2]) == pytest.approx(0.11, abs=1e-6)
    same_bits(got, np_lift(pts, sphere(), 0.01))


def test_lift_empty_inputs_and_errors():
    pts = np.random.default_rng(1).normal(size=(5, 3))
    same_bits(vh.cloth_lifted(pts, np.zeros((0, 9)), 0.1), pts)
    out = vh.cloth_lifted(np.zeros((0, 3)), sphere(), 0.1)
    assert out.shape == (0, 3) and out.dtype == np.float64
    with pytest.raises(ValueError, match=f"^{SHAPE_MSG}$"):
        vh.cloth_lifted(pts, np.ones((1, 10)), 0.1)
    with pytest.raises(TypeError, match=CONTIG_MSG):
        vh.cloth_lifted(np.asfortranarray(pts), sphere(), 0.1)
    with pytest.raises(TypeError) as e:
        vh.cloth_lifted(pts, sphere(), "0.1")
    assert "while processing 'gap'" in e.value.__notes__
    assert vh.cloth_lifted(points=pts, colliders=sphere(), gap=1).shape == (5, 3)


def test_same_results_with_one_and_many_threads(probe):
    rng = np.random.default_rng(11)
    shapes = random_shapes(rng, 16)
    shapes[3, 6] = 0.05
    pts = rng.normal(scale=0.3, size=(5000, 3))
    many_c, many_l = vh.clearance(pts, shapes), vh.cloth_lifted(pts, shapes, 0.01)
    probe.set_threads(1)
    try:
        one_c, one_l = vh.clearance(pts, shapes), vh.cloth_lifted(pts, shapes, 0.01)
    finally:
        probe.set_threads(0)
    same_bits(one_c, many_c)
    same_bits(one_l, many_l)


# --- placed colliders ------------------------------------------------------------------------


def py_turn(a, R):
    return [(a[0] * R[0][j] + a[1] * R[1][j]) + a[2] * R[2][j] for j in range(3)]


def py_kind(code):
    if code != code:
        return 0
    if abs(code) >= 2.0**63:
        return 1
    return {0: 0, 3: 2, 5: 3}.get(int(code), 1)


def py_place(rows, A, ta, B, tb, s):
    """Row-by-row transcription in plain Python floats (same operation order)."""
    A, B = A.tolist(), B.tolist()
    same = A == B and list(ta) == list(tb)
    rv = [0.0, 0.0, 0.0]
    if not same:
        q = [[(A[0][i] * B[0][j] + A[1][i] * B[1][j]) + A[2][i] * B[2][j] for j in range(3)] for i in range(3)]
        prods = [A[i][j] * B[i][j] for i in range(3) for j in range(3)]
        tot = prods[0]
        for v in prods[1:]:
            tot = tot + v
        c = (tot - 1.0) * 0.5
        c = -1.0 if c < -1.0 else (1.0 if c > 1.0 else c)
        ang = math.acos(c) if c == c else math.nan
        if not ang < 1e-9:
            k = ang / (2.0 * math.sin(ang)) if ang == ang else math.nan
            rv = [k * (q[2][1] - q[1][2]), k * (q[0][2] - q[2][0]), k * (q[1][0] - q[0][1])]

    def unit(v):
        n = math.sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2])
        return [x / n for x in v]

    out = []
    for row in rows.tolist():
        kind = py_kind(row[10])
        code = [0.0, 1.0, 3.0, 5.0][kind]
        if row[18] != 0.0:
            o = row[0:3] + row[3:6] + row[3:6] + [0.0] * 6 + row[6:9] + [row[9], code] + row[11:17] + [row[17]]
        else:
            sc = [x * s for x in row[0:3]]
            cen = [v + t for v, t in zip(py_turn(sc, A), ta)]
            ax = py_turn(row[3:6], A)
            ax = [x * s for x in ax] if kind == 3 else unit(ax)
            if same:
                disp, axb = [0.0] * 3, ax
            else:
                then = [v + t for v, t in zip(py_turn(sc, B), tb)]
                disp = [cen[k] - then[k] for k in range(3)]
                axb = py_turn(row[3:6], B)
                axb = [x * s for x in axb] if kind == 3 else unit(axb)
            frames = []
            for f in (row[11:14], row[14:17]):
                v = py_turn(f, A)
                sq = (v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]
                frames += [x / math.sqrt(sq) for x in v] if sq > 0 else v
            o = cen + ax + axb + disp + rv + [row[6] * s, row[7] * s, row[8] * s, row[9], code] + frames + [row[17]]
        out.append(o)
    return np.array(out, dtype=float).reshape(-1, 27)


def random_rotation(rng):
    q, r = np.linalg.qr(rng.normal(size=(3, 3)))
    q = q * np.sign(np.diag(r))
    if np.linalg.det(q) < 0:
        q[:, 0] = -q[:, 0]
    return q


def random_rows(rng, n):
    rows = rng.normal(size=(n, 19))
    rows[:, 10] = rng.integers(-1, 8, size=n)
    rows[:, 18] = np.where(rng.random(n) < 0.2, 1.0, 0.0)
    rows[0, 11:14] = 0.0
    return rows


@pytest.mark.wheel
def test_colliders_match_transcription():
    rng = np.random.default_rng(21)
    rows = random_rows(rng, 40)
    for _ in range(5):
        A, B = random_rotation(rng), random_rotation(rng)
        ta, tb = tuple(rng.normal(size=3)), rng.normal(size=3)
        s = rng.uniform(0.5, 2)
        with np.errstate(all="ignore"):
            same_bits(vh.colliders(rows, A, ta, B, tb, s), py_place(rows, A, ta, B, tb, s))
    # Same poses.
    same_bits(vh.colliders(rows, A, ta, A.copy(), list(ta), s), py_place(rows, A, ta, A, ta, s))


def test_rotation_vector_matches_scipy():
    Rotation = pytest.importorskip("scipy.spatial.transform").Rotation
    rng = np.random.default_rng(5)
    row = np.zeros((1, 19))
    row[0, 3] = 1.0
    checked = 0
    while checked < 200:
        A, B = random_rotation(rng), random_rotation(rng)
        Q = A.T @ B
        want = Rotation.from_matrix(Q).as_rotvec()
        if not 0.01 < np.linalg.norm(want) < 3.0:
            continue
        got = vh.colliders(row, A, (0, 0, 0), B, (0, 0, 0), 1.0)[0, 12:15]
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)
        checked += 1


def head_row(centre=(0, 0, 0), axis=(1, 0, 0), r0=0.05, r1=0.04, hl=0.2, code=1, a=(0, 1, 0), b=(0, 0, 1), world=0):
    row = np.zeros(19)
    row[0:3], row[3:6], row[6], row[7], row[8] = centre, axis, r0, r1, hl
    row[9], row[10], row[11:14], row[14:17], row[17], row[18] = 0.3, code, a, b, 0.02, world
    return row


def test_colliders_examples():
    I = np.eye(3)
    # A quarter turn: head x goes to world y.
    R = np.array([[0.0, 1, 0], [-1, 0, 0], [0, 0, 1]])
    out = vh.colliders(head_row()[None], R, (0, 0, 0), I, (0, 0, 0), 1.0)[0]
    np.testing.assert_array_equal(out[12:15], [0, 0, 1.5707963267948966])
    np.testing.assert_array_equal(out[3:6], [0, 1, 0])
    np.testing.assert_array_equal(out[6:9], [1, 0, 0])
    # Scale 2, identity pose.
    rows = np.stack([head_row(centre=(0.1, 0, 0)), head_row(axis=(0, 0, 1), code=5)])
    out = vh.colliders(rows, I, (0, 0, 0), I, (0, 0, 0), 2.0)
    np.testing.assert_array_equal(out[0, 0:3], [0.2, 0, 0])
    assert (out[0, 15], out[0, 17]) == (0.1, 0.4)
    np.testing.assert_array_equal(out[0, 3:6], [1, 0, 0])
    np.testing.assert_array_equal(out[0, 20:26], [0, 1, 0, 0, 0, 1])
    np.testing.assert_array_equal(out[1, 3:6], [0, 0, 2])
    # Same rotation, translations 0.1 apart: a displacement and no turn.
    out = vh.colliders(rows, R, (0.3, 0, 0), R, (0.2, 0, 0), 1.0)
    np.testing.assert_allclose(out[:, 9:12], [[0.1, 0, 0]] * 2, atol=1e-15)
    np.testing.assert_array_equal(out[:, 12:15], 0.0)
    # Identical poses.
    out = vh.colliders(rows, R, (0.3, 0, 0), R, (0.3, 0, 0), 1.0)
    np.testing.assert_array_equal(out[:, 9:15], 0.0)
    np.testing.assert_array_equal(out[:, 3:6], out[:, 6:9])
    # A zero frame vector stays zero.
    out = vh.colliders(head_row(a=(0, 0, 0))[None], R, (1, 2, 3), I, (0, 0, 0), 1.0)
    np.testing.assert_array_equal(out[0, 20:23], 0.0)


@pytest.mark.parametrize("flag", [1.0, np.nan, -2.0])
def test_world_rows_are_kept(flag):
    row = head_row(centre=(0.1, 0.2, 0.3), axis=(0, 3, 0), a=(2, 0, 0), world=flag)
    R = np.array([[0.0, 1, 0], [-1, 0, 0], [0, 0, 1]])
    out = vh.colliders(row[None], R, (1, 1, 1), np.eye(3), (0, 0, 0), 3.0)[0]
    np.testing.assert_array_equal(out[0:3], row[0:3])
    np.testing.assert_array_equal(out[3:6], row[3:6])
    np.testing.assert_array_equal(out[6:9], row[3:6])
    np.testing.assert_array_equal(out[9:15], 0.0)
    np.testing.assert_array_equal(out[15:19], row[6:10])
    np.testing.assert_array_equal(out[20:26], row[11:17])
    assert out[26] == row[17]


CODES = [0, 1, 2, 3, 4, 5, 7, -1, 2.9, np.nan, -0.5, 5.99, 1e30, -1e30]
WRITTEN = [0, 1, 1, 3, 1, 5, 1, 1, 1, 0, 0, 5, 1, 1]


def test_type_codes(probe):
    rows = np.stack([head_row(code=c) for c in CODES])
    out = vh.colliders(rows, np.eye(3), (0, 0, 0), np.eye(3), (0, 0, 0), 1.0)
    np.testing.assert_array_equal(out[:, 19], WRITTEN)
    # The 27-column form reads back to the same kinds.
    back_in = out.copy()
    back_in[:, 19] = CODES
    back = probe.placed_read_back(back_in)
    np.testing.assert_array_equal(back[:, 19], WRITTEN)
    same_bits(np.delete(back, 19, axis=1), np.delete(out, 19, axis=1))


def test_placement_matches_numpy_and_fortran_rotation():
    rng = np.random.default_rng(8)
    rows = random_rows(rng, 30)
    rows[:, 18] = 0.0
    A, B = random_rotation(rng), random_rotation(rng)
    t = rng.normal(size=3)
    out = vh.colliders(rows, A, t, B, (0, 0, 0), 1.5)
    np.testing.assert_allclose(out[:, 0:3], (1.5 * rows[:, 0:3]) @ A + t, rtol=0, atol=1e-15)
    same_bits(vh.colliders(rows, np.asfortranarray(A), t, np.asfortranarray(B), (0, 0, 0), 1.5), out)


def test_colliders_errors():
    I = np.eye(3)
    rows = np.zeros((4, 19))
    out = vh.colliders(np.zeros((0, 19)), I, (0, 0, 0), I, (0, 0, 0), 1.0)
    assert out.shape == (0, 27) and out.dtype == np.float64
    for bad in (np.zeros((4, 18)), np.zeros((0, 20)), np.asfortranarray(np.ones((4, 19))), np.ones((4, 38))[:, ::2]):
        with pytest.raises(ValueError, match=f"^{PLACED_MSG}$"):
            vh.colliders(bad, I, (0, 0, 0), I, (0, 0, 0), 1.0)
    with pytest.raises(ValueError, match="^A rotation must be 3 by 3$"):
        vh.colliders(rows, np.zeros((3, 4)), (0, 0, 0), I, (0, 0, 0), 1.0)
    with pytest.raises(ValueError, match="^A rotation must be 3 by 3$"):
        vh.colliders(rows, I, (0, 0, 0), np.zeros((2, 3)), (0, 0, 0), 1.0)
    with pytest.raises(TypeError, match=CONTIG_MSG):
        vh.colliders(rows, np.eye(6)[::2, ::2], (0, 0, 0), I, (0, 0, 0), 1.0)
    with pytest.raises(ValueError, match=r"^expected a sequence of length 3 \(got 2\)") as e:
        vh.colliders(rows, I, (0, 0, 0), I, [0, 0], 1.0)
    assert "while processing 'before_translation'" in e.value.__notes__
    with pytest.raises(TypeError) as e:
        vh.colliders(rows, I, (0, 0, 0), I, (0, 0, 0), None)
    assert "while processing 'scale'" in e.value.__notes__
    with pytest.raises(TypeError) as e:
        vh.colliders(rows, I.astype(np.float32), (0, 0, 0), I, (0, 0, 0), 1.0)
    assert "while processing 'now_rotation'" in e.value.__notes__
    # Conversions come before the checks, in parameter order.
    with pytest.raises(TypeError) as e:
        vh.colliders(np.zeros((4, 18)), I, "abc", I, (0, 0, 0), 1.0)
    assert "while processing 'now_translation'" in e.value.__notes__
    assert vh.colliders(placed=rows, now_rotation=I, now_translation=np.zeros(3), before_rotation=I,
                        before_translation=[1, 2, 3], scale=2).shape == (4, 27)


# --- shared conversions ----------------------------------------------------------------------


class NoFloat:
    pass


class Index:
    def __index__(self):
        return 7


@pytest.mark.parametrize(
    "value, kind, want",
    [
        ([1, 2.5, 3], "seq3", (1.0, 2.5, 3.0)),
        ((1, 2, 3, 4), "seq4", (1.0, 2.0, 3.0, 4.0)),
        (np.array([1.0, 2, 3]), "seq3", (1.0, 2.0, 3.0)),
        (range(3), "seq3", (0.0, 1.0, 2.0)),
        ([1, 2], "seq3", (ValueError, r"^expected a sequence of length 3 \(got 2\)")),
        ([1, 2, 3, 4], "seq3", (ValueError, r"^expected a sequence of length 3 \(got 4\)")),
        ([1, 2, 3], "seq4", (ValueError, r"^expected a sequence of length 4 \(got 3\)")),
        ("abc", "seq3", (TypeError, "str")),
        (5, "seq3", (TypeError, "Sequence")),
        ([1, NoFloat(), 3], "seq3", (TypeError, None)),
        ([1, "2", 3], "seq3", (TypeError, None)),
        (2, "f64", 2.0),
        (Index(), "f64", 7.0),
        (np.float32(0.5), "f64", 0.5),
        (NoFloat(), "f64", (TypeError, None)),
        (7, "u64", 7),
        (Index(), "u64", 7),
        (np.int64(9), "u64", 9),
        (2**64 - 1, "u64", 2**64 - 1),
        (-1, "u64", (OverflowError, None)),
        (2**64, "u64", (OverflowError, None)),
        (1.0, "u64", (TypeError, None)),
        (True, "bool", True),
        (np.bool_(False), "bool", False),
        (np.bool_(True), "bool", True),
        (1, "bool", (TypeError, "bool")),
        (None, "bool", (TypeError, "bool")),
    ],
)
def test_conversions(probe, value, kind, want):
    if isinstance(want, tuple) and isinstance(want[0], type):
        with pytest.raises(want[0], match=want[1]) as e:
            probe.convert_value(value, kind)
        assert "while processing 'value'" in e.value.__notes__
    else:
        got = probe.convert_value(value, kind)
        assert got == want and type(got) is type(want)


def test_logical_values_of_fortran_arrays(probe):
    rng = np.random.default_rng(2)
    for shape in [(5,), (3, 4), (2, 3, 4), (2, 1, 3, 5), (1, 6), (0, 3)]:
        a = rng.normal(size=shape)
        same_bits(probe.logical_copy(np.asfortranarray(a)), a.ravel())
        same_bits(probe.logical_copy(a), a.ravel())
    with pytest.raises(TypeError, match=CONTIG_MSG):
        probe.logical_copy(rng.normal(size=(4, 6, 2))[:, ::2])
    raw = np.zeros(8 * 9 + 1, dtype=np.uint8)[1:].view(np.float64).reshape(3, 3)
    assert not raw.flags.aligned
    with pytest.raises(TypeError, match=CONTIG_MSG):
        probe.logical_copy(raw)


class LyingLength:
    """Reports three items but yields without end."""

    def __len__(self):
        return 3

    def __getitem__(self, i):
        return float(i)

    def __iter__(self):
        i = 0
        while True:
            yield float(i)
            i += 1


class ShortLength(LyingLength):
    def __iter__(self):
        yield 1.0


@pytest.mark.parametrize("value, got", [(LyingLength(), 4), (ShortLength(), 1)])
def test_number_sequence_with_a_lying_length(probe, value, got):
    with pytest.raises(ValueError, match=rf"expected a sequence of length 3 \(got {got}\)"):
        probe.convert_value(value, "seq3")

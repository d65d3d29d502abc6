import threading

import numpy as np
import pytest

import vanto_hairkit_native as vh
import vanto_hairkit_probe as probe
from test_stepper import SCALE, START_R, START_T, grid_cloth, make_reads, pose_batch

CONTIG_MSG = "The given array is not contiguous or is misaligned."
SHAPE_MSG = "Triangles must be (t, 3), their frames (t, 4, 4) and weights and slots (b, 4)"
COUNT_MSG = "Every cloth triangle needs a frame and to say whether it is active"
POINT_MSG = "The cloth refers to a point it doesn't have"
BIND_MSG = "The hair's binding doesn't match its vertices"
MATCH_MSG = "The hair or the cloth doesn't match the binding"
EVERY_MSG = "Every hair vertex needs a start, and frames are kept every 1 or more"
I64 = np.int64


# --- fixtures and the NumPy transcription ---------------------------------------------------------


def grid_triangles(side):
    idx = np.arange(side * side).reshape(side, side)
    return np.r_[np.c_[idx[:-1, :-1].ravel(), idx[1:, :-1].ravel(), idx[:-1, 1:].ravel()],
                 np.c_[idx[1:, 1:].ravel(), idx[:-1, 1:].ravel(), idx[1:, :-1].ravel()]].astype(I64)


def basis(points, tris):
    """Per triangle the rows e1, the scaled normal, e2 and the centre, as the frames are built."""
    a, b, c = points[tris[:, 0]], points[tris[:, 1]], points[tris[:, 2]]
    e1, e2 = b - a, c - a
    cr = np.cross(e1, e2)
    with np.errstate(divide="ignore", invalid="ignore"):
        nv = cr * (np.linalg.norm(e1, axis=1) / np.linalg.norm(cr, axis=1))[:, None]
    return np.stack([e1, nv, e2, (a + b + c) / 3], axis=1)


def rest_inverse(rest, tris):
    m = np.zeros((len(tris), 4, 4))
    m[:, :, :3] = basis(rest, tris)
    m[:, 3, 3] = 1.0
    return np.linalg.inv(m)


def ref_wrap(tris, active, inverse, used, weights, slots, blend, hair, points):
    """The einsum transcription: frames of the active triangles, identity for the others."""
    frames = np.tile(np.r_[np.eye(3), np.zeros((1, 3))], (len(tris), 1, 1))  # (t, 4, 3): column j at [j]
    if len(tris):
        with np.errstate(invalid="ignore"):
            cols = np.einsum("tjk,tkd->tjd", inverse, basis(points, tris))
        frames[active] = cols[active]
    out = hair.copy()
    verts = np.nonzero(used)[0]
    moved = blend[verts] != 0
    verts, w, s = verts[moved], weights[moved], slots[moved]
    if len(verts) == 0:
        return out
    p = hair[verts]
    hom = np.c_[p, np.ones(len(p))]
    with np.errstate(invalid="ignore", over="ignore"):
        img = np.einsum("bj,bkjd->bkd", hom, frames[s])
        total = np.where((w != 0)[:, :, None], w[:, :, None] * img, 0.0).sum(axis=1)
        none = ~(w != 0).any(axis=1)
        # Four zero weights: weight 0 on triangle 0.
        total[none] = 0.0 * np.einsum("bj,jd->bd", hom[none], frames[0])
        beta = blend[verts][:, None]
        out[verts] = beta * (total - p) + p
    return out


def random_binding(rng, t, h, p_used=0.8, unit_share=0.1, active_share=0.9):
    active = rng.random(t) < active_share
    used = rng.random(h) < p_used
    b = int(used.sum())
    weights = rng.uniform(0.05, 1.0, (b, 4))
    weights *= rng.random((b, 4)) < 0.6
    weights[~weights.any(axis=1), 0] = 0.5
    weights /= np.maximum(weights.sum(axis=1, keepdims=True), 1e-300)
    unit = rng.random(b) < unit_share
    weights[unit] = 0.0
    weights[unit, rng.integers(0, 4, unit.sum())] = 1.0
    slots = rng.integers(0, t, (b, 4)).astype(I64)
    blend = rng.uniform(0.2, 1.0, h)
    blend[rng.random(h) < 0.05] = 0.0
    return active, used, weights, slots, blend


SIDE = 6


@pytest.fixture(scope="module")
def sheet():
    solver, rest, masses, normals = grid_cloth(SIDE)
    tris = grid_triangles(SIDE)
    return solver, rest, masses, normals, tris, rest_inverse(rest, tris)


def make_wrap(sheet, seed=1, h=300, **kw):
    rest, tris, inv = sheet[1], sheet[4], sheet[5]
    rng = np.random.default_rng(seed)
    active, used, weights, slots, blend = random_binding(rng, len(tris), h, **kw)
    hair = rest.mean(axis=0) + rng.normal(0, 0.02, (h, 3))
    args = (len(rest), tris, active, inv, used, weights, slots, blend)
    return vh.Wrap(*args), args, hair


# --- Wrap.wrap ------------------------------------------------------------------------------------


def test_wrap_matches_the_einsum_transcription(sheet):
    w, args, hair = make_wrap(sheet, h=500)
    rng = np.random.default_rng(7)
    points = sheet[1] + rng.normal(0, 0.004, sheet[1].shape)
    got = w.wrap(hair, points)
    assert got.shape == hair.shape and got.dtype == np.float64 and got.flags.writeable
    np.testing.assert_allclose(got, ref_wrap(*args[1:], hair, points), rtol=0, atol=1e-14)
    # The inputs are only read; the same Wrap gives the same answer again.
    assert np.array_equal(w.wrap(hair, points), got)


def test_rest_leaves_hair_and_rigid_motion_moves_it(sheet):
    w, args, hair = make_wrap(sheet, seed=2, active_share=1.0)
    used, blend = args[4], args[7]
    np.testing.assert_allclose(w.wrap(hair, sheet[1]), hair, rtol=0, atol=1e-12)
    # Blend 1 everywhere: the hair follows a rigid motion of the cloth.
    ones = np.where(blend != 0, 1.0, 0.0)
    w1 = vh.Wrap(*args[:7], ones)
    r = pose_batch(1, seed=3)[0][0]
    t = np.array([0.1, -0.2, 0.3])
    moved = w1.wrap(hair, sheet[1] @ r + t)
    bound = used & (ones != 0)
    np.testing.assert_allclose(moved[bound], hair[bound] @ r + t, rtol=0, atol=1e-10)
    assert np.array_equal(moved[~bound], hair[~bound])


def one_triangle_case(case):
    """One cloth triangle pair (0 active, 1 per case), one hair vertex at p, cloth moved."""
    rest = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [1.0, 1.0, 0.0]])
    tris = np.array([[0, 1, 2], [3, 2, 1]], I64)
    inv = rest_inverse(rest, tris)
    moved = rest * 1.5 + [0.2, 0.1, 0.3]
    active = np.array([True, True])
    w, s, beta = [1.0, 0, 0, 0], [0, 0, 0, 0], 1.0
    if case == "blend0":
        beta = 0.0
    elif case == "zero_weights":
        w, beta = [0.0, 0.0, 0.0, -0.0], 0.25
    elif case == "inactive":
        active[1], s = False, [1, 0, 0, 0]
    elif case == "nan_weight":
        w = [0.5, np.nan, 0, 0]
    elif case == "collinear":
        moved[2] = moved[0] + (moved[1] - moved[0]) * 0.5
    elif case == "halves":
        w, s = [0.5, 0, 0.5, 0], [1, 0, 1, 0]
    elif case == "unscaled":
        w = [0.3, 0.0, 0.4, 0.0]
    return rest, tris, active, inv, np.array([w]), np.array([s], I64), beta, moved


P = np.array([[0.3, 0.2, 0.1]])


@pytest.mark.parametrize("case,expect", [
    ("blend0", lambda img, p: p),
    ("zero_weights", lambda img, p: 0.75 * p),
    ("inactive", lambda img, p: p),
    ("nan_weight", lambda img, p: np.full(3, np.nan)),
    ("collinear", lambda img, p: None),
    ("halves", lambda img, p: None),
    ("unscaled", lambda img, p: 0.7 * img),
])
def test_edge_cases(case, expect):
    rest, tris, active, inv, w, s, beta, moved = one_triangle_case(case)
    # A second used vertex after the first checks that each takes its own row.
    used = np.array([True, True])
    weights = np.r_[w, [[1.0, 0, 0, 0]]]
    slots = np.r_[s, [[1, 0, 0, 0]]]
    blend = np.array([beta, 1.0])
    hair = np.r_[P, P]
    wr = vh.Wrap(4, tris, active, inv, used, weights, slots, blend)
    got = wr.wrap(hair, moved)
    ref = ref_wrap(tris, active, inv, used, weights, slots, blend, hair, moved)
    img0 = P[0] * 1.5 + [0.2, 0.1, 0.3]  # the image under triangle 0's frame (a uniform scale and shift)
    want = expect(img0, P[0])
    if case == "collinear":
        assert not np.isfinite(got[0]).any()
    elif case == "halves":
        one = vh.Wrap(4, tris, active, inv, used, np.array([[1.0, 0, 0, 0]] * 2), np.array([[1, 0, 0, 0]] * 2, I64),
                      blend).wrap(hair, moved)
        np.testing.assert_allclose(got, one, rtol=0, atol=1e-14)
    else:
        np.testing.assert_allclose(got[0], want, rtol=0, atol=1e-14)
    np.testing.assert_allclose(got, ref, rtol=0, atol=1e-14)
    # The second vertex uses triangle 1's frame on its own row.
    assert np.isfinite(got[1]).all() == (case != "collinear" or bool(np.isfinite(ref[1]).all()))


def test_unit_binding_lands_exactly_on_the_image():
    rest, tris, active, inv, w, s, beta, moved = one_triangle_case("unit")
    wr = vh.Wrap(4, tris, active, inv, np.array([True]), w, s, np.array([1.0]))
    # The frame and the image in their operation order, then 1 (q - p) + p.
    a, b, c = moved[tris[0]]
    e1, e2 = b - a, c - a
    cr = np.array([e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]])
    nv = cr * (np.sqrt(e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2]) /
               np.sqrt(cr[0] * cr[0] + cr[1] * cr[1] + cr[2] * cr[2]))
    B = [e1, nv, e2, (a + b + c) / 3]
    I = inv[0]
    col = [((I[j, 0] * B[0] + I[j, 1] * B[1]) + I[j, 2] * B[2]) + I[j, 3] * B[3] for j in range(4)]
    p = P[0]
    q = ((p[0] * col[0] + p[1] * col[1]) + p[2] * col[2]) + col[3]
    assert np.array_equal(wr.wrap(P, moved)[0], (q - p) + p)


def test_fortran_inverse_and_empty_hair(sheet):
    w, args, hair = make_wrap(sheet, seed=4)
    f = vh.Wrap(*args[:3], np.asfortranarray(args[3]), *args[4:])
    points = sheet[1] * 1.1
    assert np.array_equal(w.wrap(hair, points), f.wrap(hair, points))
    # No hair vertices, and no bound ones.
    t = len(args[1])
    empty = vh.Wrap(args[0], args[1], args[2], args[3], np.zeros(0, bool), np.zeros((0, 4)), np.zeros((0, 4), I64),
                    np.zeros(0))
    assert empty.wrap(np.zeros((0, 3)), points).shape == (0, 3)
    none = vh.Wrap(args[0], args[1], args[2], args[3], np.zeros(5, bool), np.zeros((0, 4)), np.zeros((0, 4), I64),
                   np.ones(5))
    h5 = hair[:5].copy()
    got = none.wrap(h5, points)
    assert np.array_equal(got, h5) and got is not h5
    assert t > 0


def ctor_args(n=4):
    tris = np.array([[0, 1, 2], [3, 2, 1]], I64)
    return dict(points=n, triangles=tris, active=np.array([True, False]), inverse=np.tile(np.eye(4), (2, 1, 1)),
                used=np.array([True, False, True]), weights=np.ones((2, 4)), slots=np.zeros((2, 4), I64),
                blend=np.ones(3))


def strided(a):
    b = np.repeat(a, 2, axis=0)[::2]
    assert not b.flags.c_contiguous or b.size == 0
    return b


@pytest.mark.parametrize("change,exc,msg", [
    (dict(points=-1), OverflowError, "points"),
    (dict(triangles=np.zeros((2, 3), np.int32)), TypeError, "triangles"),
    (dict(active=np.array([1, 0])), TypeError, "active"),
    (dict(inverse=np.eye(4)), TypeError, "inverse"),
    # Check 1 before check 2: a non-contiguous flag array with a bad triangle shape.
    (dict(active=strided(np.array([True, False])), triangles=np.zeros((2, 4), I64)), TypeError, CONTIG_MSG),
    (dict(blend=strided(np.ones(3))), TypeError, CONTIG_MSG),
    (dict(triangles=np.asfortranarray(np.zeros((2, 4), I64))), ValueError, SHAPE_MSG),
    (dict(inverse=np.zeros((2, 4, 3))), ValueError, SHAPE_MSG),
    (dict(weights=np.ones((2, 3))), ValueError, SHAPE_MSG),
    (dict(slots=np.zeros((2, 5), I64)), ValueError, SHAPE_MSG),
    (dict(triangles=np.asfortranarray(np.array([[0, 1, 2], [3, 2, 1]], I64))), TypeError, CONTIG_MSG),
    (dict(inverse=np.tile(np.eye(4), (2, 1, 1))[:, ::-1]), TypeError, CONTIG_MSG),
    (dict(triangles=np.asfortranarray(np.array([[0, 1, 2], [3, 2, 1]], I64)), active=np.ones(3, bool)), TypeError,
     CONTIG_MSG),
    (dict(active=np.array([True, False, True])), ValueError, COUNT_MSG),
    (dict(inverse=np.tile(np.eye(4), (3, 1, 1))), ValueError, COUNT_MSG),
    (dict(points=3), ValueError, POINT_MSG),  # active triangle 0 names point... no: triangle 1 names 3
    (dict(triangles=np.array([[0, -1, 2], [3, 2, 1]], I64)), ValueError, POINT_MSG),
    (dict(triangles=np.array([[0, -1, 2], [3, 2, 1]], I64), slots=np.asfortranarray(np.zeros((2, 4), I64))),
     ValueError, POINT_MSG),
    (dict(points=2**33, triangles=np.array([[0, 1, 2**32], [3, 2, 1]], I64)), ValueError, "Index exceeds u32 range"),
    (dict(points=2**33, triangles=np.array([[0, 1, 2], [2**32, 2**40, 1]], I64)), None, None),
    (dict(triangles=np.array([[0, 1, 2], [9, 9, 9]], I64)), None, None),  # inactive corners unchecked
    (dict(slots=np.array([[0, 0, 0, 0], [0, 0, 2, 0]], I64), weights=np.zeros((2, 4))), ValueError, POINT_MSG),
    (dict(slots=np.array([[0, 0, 0, -1], [0, 0, 0, 0]], I64)), ValueError, POINT_MSG),
    (dict(slots=np.array([[0, 0, 0, 2], [0, 0, 0, 0]], I64), weights=np.asfortranarray(np.ones((2, 4)))), ValueError,
     POINT_MSG),
    (dict(slots=np.asfortranarray(np.zeros((2, 4), I64)), weights=np.ones((3, 3))), ValueError, SHAPE_MSG),
    (dict(slots=np.asfortranarray(np.zeros((2, 4), I64))), TypeError, CONTIG_MSG),
    (dict(weights=np.asfortranarray(np.ones((2, 4))), used=np.ones(3, bool)), TypeError, CONTIG_MSG),
    (dict(used=np.ones(3, bool)), ValueError, BIND_MSG),
    (dict(blend=np.ones(4)), ValueError, BIND_MSG),
    (dict(weights=np.ones((1, 4)), slots=np.zeros((2, 4), I64)), ValueError, BIND_MSG),
])
def test_constructor_refusals_in_order(change, exc, msg):
    kw = ctor_args()
    if change.get("points") == 3:
        kw["active"] = np.array([False, True])
    kw.update(change)
    if exc is None:
        vh.Wrap(**kw)
        return
    with pytest.raises(exc) as e:
        vh.Wrap(**kw)
    text = str(e.value) + " ".join(getattr(e.value, "__notes__", []))
    assert msg in text


def test_wrap_refusals_and_signatures(sheet):
    w, args, hair = make_wrap(sheet, seed=5, h=10)
    pts = sheet[1]
    for bad_hair, bad_pts, exc, msg in [
        (hair[:, :2].copy(), pts, ValueError, "Expected (n, 3) array"),
        (hair, np.asfortranarray(pts), TypeError, CONTIG_MSG),
        (hair[:9], pts, ValueError, MATCH_MSG),
        (hair, pts[:-1], ValueError, MATCH_MSG),
        (hair.astype(np.float32), pts, TypeError, "hair"),
    ]:
        with pytest.raises(exc) as e:
            w.wrap(bad_hair, bad_pts)
        assert msg in str(e.value) + " ".join(getattr(e.value, "__notes__", []))
    assert vh.Wrap.__text_signature__ == "(points, triangles, active, inverse, used, weights, slots, blend)"
    assert vh.Wrap.wrap.__text_signature__ == "($self, hair, points)"
    assert vh.Stepper.furthest.__text_signature__ == "($self, rotations, translations, reads, every, wrap, hair, start)"
    assert [m for m in vars(vh.Stepper) if not m.startswith("__")] == ["frame", "run", "model", "furthest"]
    # Threads share one Wrap.
    outs = [None] * 4

    def go(i):
        outs[i] = w.wrap(hair, pts * (1 + i * 0.01))

    ts = [threading.Thread(target=go, args=(i,)) for i in range(4)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    for i in range(4):
        assert np.array_equal(outs[i], w.wrap(hair, pts * (1 + i * 0.01)))


# --- Stepper.furthest -----------------------------------------------------------------------------


def new_stepper(sheet):
    solver, rest, masses, normals = sheet[:4]
    return vh.Stepper(solver, rest, SCALE, masses, normals, START_R, START_T)


STATE_KEYS = ("current", "previous", "anchors", "turned_normals", "origin", "last_pose", "normals_rotation")


def same_state(a, b):
    sa, sb = probe.stepper_state(a), probe.stepper_state(b)
    return all(np.array_equal(sa[k], sb[k]) for k in STATE_KEYS)


def loop_furthest(st, rots, trans, reads, every, w, hair, start, exact=False):
    """The loop of the run; `exact`: squared distances summed as the run sums them, one root at the
    end (bit for bit the run's values), else NumPy's norm per pose."""
    best = np.zeros(len(hair))
    for j in range(len(rots)):
        st.run(rots[j:j + 1], trans[j:j + 1], reads)
        if (j + 1) % every:
            continue
        carried = w.wrap(hair, st.model(rots[j], trans[j]))
        if exact:
            dd = carried - start
            d = dd[:, 0] * dd[:, 0] + dd[:, 1] * dd[:, 1] + dd[:, 2] * dd[:, 2]
        else:
            d = np.linalg.norm(carried - start, axis=1)
        best = np.where(d >= best, d, best)  # NaN compares false: ignored
    if exact:
        return np.sqrt(best), len(rots) >= every
    return best


@pytest.mark.parametrize("every,k,active_share", [(1, 5, 0.9), (3, 7, 0.9), (2, 6, 0.0), (4, 3, 0.9)])
def test_furthest_matches_the_python_loop(sheet, every, k, active_share):
    n = len(sheet[1])
    w, args, hair = make_wrap(sheet, seed=every + k, h=200, active_share=active_share)
    rng = np.random.default_rng(k)
    start = hair + rng.normal(0, 0.01, hair.shape)
    rots, trans = pose_batch(k, seed=k)
    reads = make_reads(n, substeps=2)
    a, b = new_stepper(sheet), new_stepper(sheet)
    got = a.furthest(rots, trans, reads, every, w, hair, start)
    want = loop_furthest(b, rots, trans, reads, every, w, hair, start)
    assert got.shape == (len(hair),) and got.dtype == np.float64
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)
    # Bit for bit the same as the loop summing squares in the run's order (vertices the wrap moves).
    exact, _ = loop_furthest(new_stepper(sheet), rots, trans, reads, every, w, hair, start, exact=True)
    moved = args[4] & (args[7] != 0)
    assert np.array_equal(got[moved], exact[moved])
    if k < every:
        assert not got.any()
    # The Stepper ends as `run` leaves it.
    assert same_state(a, b)


def test_batches_of_64_and_thread_counts(sheet):
    n = len(sheet[1])
    w, args, hair = make_wrap(sheet, seed=11, h=150)
    start = hair[::-1].copy()
    rots, trans = pose_batch(130, seed=2)
    reads = make_reads(n, substeps=1)
    got = new_stepper(sheet).furthest(rots, trans, reads, 1, w, hair, start)
    want = loop_furthest(new_stepper(sheet), rots, trans, reads, 1, w, hair, start)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)
    try:
        probe.set_threads(1)
        one = new_stepper(sheet).furthest(rots, trans, reads, 1, w, hair, start)
    finally:
        probe.set_threads(0)
    assert np.array_equal(one, got)


def test_furthest_unmoved_nan_and_empty(sheet):
    n = len(sheet[1])
    rest, tris, inv = sheet[1], sheet[4], sheet[5]
    t = len(tris)
    hair = rest[:4] + 0.01
    start = hair + [[0.0, 0.0, 0.0], [0.3, 0.4, 0.0], [0.0, 0.0, 1.0], [0.1, 0.0, 0.0]]
    used = np.array([True, False, True, True])
    weights = np.array([[1.0, 0, 0, 0], [0.5, 0.5, 0, 0], [0.0, 0.0, 0.0, 0.0]])
    slots = np.array([[0, 0, 0, 0], [1, 2, 0, 0], [3, 0, 0, 0]], I64)
    blend = np.array([1.0, 1.0, 0.0, 0.5])
    w = vh.Wrap(n, tris, np.ones(t, bool), inv, used, weights, slots, blend)
    rots, trans = pose_batch(4, seed=8)
    reads = make_reads(n, substeps=1)
    got = new_stepper(sheet).furthest(rots, trans, reads, 2, w, hair, start)
    np.testing.assert_allclose(got[1:3], [0.5, 1.0], rtol=0, atol=1e-15)
    np.testing.assert_allclose(got, loop_furthest(new_stepper(sheet), rots, trans, reads, 2, w, hair, start),
                               rtol=0, atol=1e-12)
    # Nothing kept: zeros, also for the vertices left in place.
    assert not new_stepper(sheet).furthest(rots, trans, reads, 5, w, hair, start).any()
    assert not new_stepper(sheet).furthest(rots[:0], trans[:0], reads, 1, w, hair, start).any()
    # A NaN weight: every kept distance NaN, reported as 0.
    wn = vh.Wrap(n, tris, np.ones(t, bool), inv, used, np.where(weights == 1.0, np.nan, weights), slots, blend)
    assert new_stepper(sheet).furthest(rots, trans, reads, 1, wn, hair, start)[0] == 0.0
    # No hair: an empty result, and the cloth still steps.
    e = vh.Wrap(n, tris, np.ones(t, bool), inv, np.zeros(0, bool), np.zeros((0, 4)), np.zeros((0, 4), I64),
                np.zeros(0))
    a, b = new_stepper(sheet), new_stepper(sheet)
    assert e and a.furthest(rots, trans, reads, 1, e, np.zeros((0, 3)), np.zeros((0, 3))).shape == (0,)
    b.run(rots, trans, reads)
    assert same_state(a, b)


def test_furthest_refusals_in_order(sheet):
    n = len(sheet[1])
    w, args, hair = make_wrap(sheet, seed=3, h=20)
    other = vh.Wrap(n + 1, *args[1:])
    rots, trans = pose_batch(2, seed=1)
    reads = make_reads(n, substeps=1)
    good = dict(rotations=rots, translations=trans, reads=reads, every=1, wrap=w, hair=hair, start=hair.copy())
    cases = [
        (dict(rotations=rots[:, :2]), ValueError, "Head poses must be"),
        (dict(wrap=object(), rotations=rots[:, :2]), TypeError, "wrap"),
        (dict(every=-1), OverflowError, "every"),
        (dict(hair=hair[:, :2].copy(), every=0), ValueError, "Expected (n, 3) array"),
        (dict(start=np.asfortranarray(hair), every=0), TypeError, CONTIG_MSG),
        (dict(every=0, wrap=other), ValueError, EVERY_MSG),
        (dict(start=hair[:-1].copy(), wrap=other), ValueError, EVERY_MSG),
        (dict(wrap=other, reads=make_reads(n, substeps=70000)), ValueError, MATCH_MSG),
        (dict(hair=np.r_[hair, hair[:1]], start=np.r_[hair, hair[:1]]), ValueError, MATCH_MSG),
        (dict(reads=make_reads(n, substeps=70000)), ValueError, "at most 65536 substeps"),
    ]
    for change, exc, msg in cases:
        st = new_stepper(sheet)
        before = probe.stepper_state(st)
        with pytest.raises(exc) as e:
            st.furthest(**{**good, **change})
        assert msg in str(e.value) + " ".join(getattr(e.value, "__notes__", [])), change
        after = probe.stepper_state(st)
        assert all(np.array_equal(before[k], after[k]) for k in STATE_KEYS)


def test_furthest_takes_the_stepper_for_itself(sheet):
    n = len(sheet[1])
    w, args, hair = make_wrap(sheet, seed=6, h=50000)
    rots, trans = pose_batch(120, seed=6)
    reads = make_reads(n, substeps=2)
    st = new_stepper(sheet)
    errors, refused, got = [], [], []

    def go():
        # The main thread's calls below may hold the Stepper when the run starts (its empty run
        # releases the interpreter lock, and on a free-threaded interpreter `model` runs without
        # it): the run is refused at once (a conflicting call never waits) and starts again.
        while True:
            try:
                got.append(st.furthest(rots, trans, reads, 1, w, hair, hair))
                return
            except RuntimeError as e:
                refused.append(str(e))
                if str(e) != "Already borrowed":
                    return

    th = threading.Thread(target=go)
    th.start()
    seen = set()
    while th.is_alive():
        try:
            st.furthest(rots[:0], trans[:0], reads, 1, w, hair, hair)
        except RuntimeError as e:
            seen.add(str(e))
        try:
            st.model(rots[0], trans[0])
        except RuntimeError as e:
            seen.add(str(e))
        # The Wrap stays usable while the run reads it.
        errors.append(w.wrap(hair, sheet[1]).shape)
    th.join()
    assert seen <= {"Already borrowed", "Already mutably borrowed"}
    assert set(refused) <= {"Already borrowed"}
    assert len(got) == 1 and got[0].shape == (len(hair),)
    assert all(s == hair.shape for s in errors)


def test_furthest_holds_the_stepper_from_before_its_conversions(sheet):
    """A conversion that calls back into the same Stepper finds it taken: "Already borrowed" for
    another run, "Already mutably borrowed" for `model`; the Wrap stays readable."""
    n = len(sheet[1])
    w, args, hair = make_wrap(sheet, seed=9, h=30)
    rots, trans = pose_batch(3, seed=2)
    st = new_stepper(sheet)
    seen = []

    class Substeps:
        def __index__(self):
            for call in (lambda: st.furthest(rots, trans, make_reads(n, 1), 1, w, hair, hair),
                         lambda: st.run(rots, trans, make_reads(n, 1)),
                         lambda: st.model(rots[0], trans[0])):
                with pytest.raises(RuntimeError) as e:
                    call()
                seen.append(str(e.value))
            w.wrap(hair, sheet[1])
            return 1

    reads = (Substeps(), *make_reads(n, 1)[1:])
    got = st.furthest(rots, trans, reads, 1, w, hair, hair)
    assert seen == ["Already borrowed", "Already borrowed", "Already mutably borrowed"]
    np.testing.assert_allclose(got, loop_furthest(new_stepper(sheet), rots, trans, make_reads(n, 1), 1, w, hair, hair),
                               rtol=0, atol=1e-12)

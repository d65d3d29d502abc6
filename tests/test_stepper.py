import gc
import re
import sys
import threading
import time

import numpy as np
import pytest

import vanto_hairkit_native as vh
import vanto_hairkit_probe as probe
from conftest import FREE_THREADED
from stepper_reference import PyStepper

CONTIG_MSG = "The given array is not contiguous or is misaligned."
POSE_MSG = "Head poses must be rotations (k, 3, 3) and translations (k, 3)"
COUNT_MSG = "The cloth's rest points, masses and normals must be one a point"
I64 = np.int64


# --- fixtures ---------------------------------------------------------------------------------


def grid_cloth(side, spacing=0.01):
    """A side x side sheet hanging in front of the head: rows of points, edges as constraints."""
    idx = np.arange(side * side).reshape(side, side)
    xs, ys = np.meshgrid(np.arange(side) * spacing, np.arange(side) * spacing, indexing="xy")
    rest = np.c_[xs.ravel() - spacing * (side - 1) / 2, 0.12 - ys.ravel(), np.full(side * side, 0.055)]

    def cset(a, b):
        a, b = a.ravel().astype(I64), b.ravel().astype(I64)
        return (a, b, np.linalg.norm(rest[a] - rest[b], axis=1), 0)

    stretch = cset(np.r_[idx[:, :-1].ravel(), idx[:-1].ravel()], np.r_[idx[:, 1:].ravel(), idx[1:].ravel()])
    shear = cset(np.r_[idx[:-1, :-1].ravel(), idx[:-1, 1:].ravel()], np.r_[idx[1:, 1:].ravel(), idx[1:, :-1].ravel()])
    fold = cset(np.r_[idx[:, :-2].ravel(), idx[:-2].ravel()], np.r_[idx[:, 2:].ravel(), idx[2:].ravel()])
    free = np.arange(side, side * side, dtype=I64)
    lra = [(free, free.copy(), np.full(len(free), 0.05), True, 0.5, 0.1)]
    tris = np.r_[np.c_[idx[:-1, :-1].ravel(), idx[1:, :-1].ravel(), idx[:-1, 1:].ravel()],
                 np.c_[idx[1:, 1:].ravel(), idx[:-1, 1:].ravel(), idx[1:, :-1].ravel()]].astype(I64)
    solver = vh.Solver(side * side, side, stretch, shear, fold, lra, tris)
    normals = np.tile([0.0, 0.0, 1.0], (side * side, 1))
    masses = np.ones(side * side)
    return solver, rest, masses, normals


def collider_rows():
    """A head of a sphere, a capsule neck, a box and a floor plane (head space)."""
    rows = []
    for centre, axis, radii, code, world in [
        ((0.0, 0.0, 0.0), (0.0, 1.0, 0.0), (0.05, 0.05, 0.0), 0, 0),
        ((0.0, -0.08, 0.0), (0.0, 1.0, 0.1), (0.03, 0.025, 0.03), 1, 0),
        ((0.03, 0.02, 0.02), (1.0, 0.0, 0.0), (0.01, 0.02, 0.015), 3, 0),
        ((0.0, -0.3, 0.0), (0.0, 1.0, 0.0), (0.0, 0.0, 0.0), 5, 1),
    ]:
        r = np.zeros(19)
        r[0:3], r[3:6], r[6:9] = centre, axis, radii
        r[9], r[10] = 0.3, code
        r[11:14], r[14:17] = (0.0, 1.0, 0.0), (0.0, 0.0, 1.0)
        r[17], r[18] = 0.005, world
        rows.append(r)
    return np.array(rows)


def packed(counts=(1, 1, 2, 1, 1, 1, 1), gravity=-9.81, final=6.0):
    p = np.zeros(48)
    p[1] = gravity
    p[3:10] = counts
    p[10:16] = [1.0, 0.8, 0.7, 0.6, 0.3, 0.2]
    p[16:18] = [1.0, 0.5]
    p[19:25] = [0.1, 1.0, 0.2, 0.2, 1.0, 1.0]
    p[25:33] = [0.3, 0.0, 0.5, 1.0, 0.002, 0.01, 0.001, 1.0]
    p[33:39] = [0.5, 0.0, 0.2, 1.0, 1 / 60, 0.98]
    p[39] = 1.0
    p[40:43] = [7.0, 8.0, 9.0]  # replaced by the Stepper's origin
    p[43:47] = [1.0, 0.5, 0.1, 1.0]
    p[47] = final
    return p


def make_reads(n, substeps=4, first=None, later=None, colliders=None, per_point=None):
    rng = np.random.default_rng(3)
    pp = per_point or (np.full(n, 0.01), rng.uniform(0, 1, n), np.full(n, 0.05), np.full(n, 0.002),
                       np.full(n, 0.001))
    return (substeps, packed() if first is None else first, packed(gravity=-4.0, counts=(2, 1, 1, 1, 0, 1, 1))
            if later is None else later, *pp, collider_rows() if colliders is None else colliders)


def turn_y(angle, tilt=0.0):
    c, s = np.cos(angle), np.sin(angle)
    ry = np.array([[c, 0.0, -s], [0.0, 1.0, 0.0], [s, 0.0, c]])
    ct, st = np.cos(tilt), np.sin(tilt)
    rx = np.array([[1.0, 0.0, 0.0], [0.0, ct, st], [0.0, -st, ct]])
    return ry @ rx


def pose_batch(k, seed=0):
    rng = np.random.default_rng(seed)
    rots = np.array([turn_y(a, b) for a, b in zip(np.cumsum(rng.normal(0, 0.1, k)), rng.normal(0, 0.05, k))])
    trans = np.cumsum(rng.normal(0, 0.004, (k, 3)), axis=0) + [0.01, 1.6, 0.0]
    return rots, trans


START_R = turn_y(0.05)
START_T = np.array([0.01, 1.6, 0.0])
SCALE = 1.25


@pytest.fixture(scope="module")
def cloth():
    return grid_cloth(6)


def new_pair(cloth, scale=SCALE, r=START_R, t=START_T):
    solver, rest, masses, normals = cloth
    return (vh.Stepper(solver, rest, scale, masses, normals, r, t),
            PyStepper(solver, rest, scale, masses, normals, r, t))


def world(st):
    """World positions of the cloth: the identity model of a scale-1 view (exact)."""
    return st.model(np.eye(3) / SCALE, (0.0, 0.0, 0.0))


def py_world(p):
    """The same for the Python loop: w times the identity, component by component (a NaN in one
    coordinate spreads to the others as it does in `model`)."""
    w = p.cur[:, :3] + p.origin
    i = np.eye(3)
    return w[:, 0:1] * i[0] + w[:, 1:2] * i[1] + w[:, 2:3] * i[2]


def assert_same_state(st, ref):
    got = probe.stepper_state(st)
    assert np.array_equal(got["current"], ref.cur) and np.array_equal(got["previous"], ref.prev)
    assert np.array_equal(got["anchors"], ref.anchors) and np.array_equal(got["turned_normals"], ref.turned)
    assert np.array_equal(got["origin"], ref.origin)
    assert np.array_equal(got["last_pose"], np.r_[ref.last[0].ravel(), ref.last[1]])
    assert np.array_equal(got["normals_rotation"], ref.normals_rotation.ravel())


# --- stepping -----------------------------------------------------------------------------------


def test_run_matches_frames_and_the_python_loop(cloth):
    n = len(cloth[1])
    rots, trans = pose_batch(6)
    # A held pose in the middle: no blending, no new anchors, the solver still steps.
    rots[3], trans[3] = rots[2], trans[2]
    reads = make_reads(n)
    a, ref = new_pair(cloth)
    b, _ = new_pair(cloth)
    assert a.run(rots, trans, reads) is None
    for r, t in zip(rots, trans):
        assert b.frame(r, t, reads) is None
    ref.run(rots, trans, reads)
    assert np.array_equal(world(a), world(b))
    assert np.array_equal(world(a), py_world(ref))
    assert_same_state(a, ref)
    assert not np.array_equal(world(a), world(new_pair(cloth)[0]))
    # Continuing in a second call carries on from where the first left off.
    more_r, more_t = pose_batch(3, seed=5)
    a.run(more_r, more_t, reads)
    ref.run(more_r, more_t, reads)
    assert np.array_equal(world(a), py_world(ref))
    r, t = more_r[-1], more_t[-1]
    np.testing.assert_allclose(a.model(r, t), ref.model(r, t), rtol=0, atol=1e-12)


@pytest.mark.parametrize("substeps", [1, 2, 3, 4])
def test_substeps_blend_from_the_last_pose(cloth, substeps):
    n = len(cloth[1])
    rots, trans = pose_batch(3, seed=substeps)
    reads = make_reads(n, substeps=substeps)
    a, ref = new_pair(cloth)
    a.run(rots, trans, reads)
    ref.run(rots, trans, reads)
    assert np.array_equal(world(a), py_world(ref))


def test_first_and_later_settings_take_turns(cloth):
    """Three poses of two steps use first, later, first, later, first, later: swapping the two
    settings vectors changes the cloth, and the loop that applies them so agrees."""
    n = len(cloth[1])
    rots, trans = pose_batch(3, seed=9)
    f, l = packed(gravity=-20.0), packed(gravity=5.0, counts=(0, 0, 1, 0, 0, 0, 0), final=-1)
    a, ref = new_pair(cloth)
    a.run(rots, trans, make_reads(n, 2, f, l))
    ref.run(rots, trans, make_reads(n, 2, f, l))
    b, _ = new_pair(cloth)
    b.run(rots, trans, make_reads(n, 2, l, f))
    assert np.array_equal(world(a), py_world(ref))
    assert not np.array_equal(world(a), world(b))


def test_nan_pose_never_equals_the_last(cloth):
    n = len(cloth[1])
    rots, trans = pose_batch(2, seed=4)
    trans[1, 0] = np.nan
    a, ref = new_pair(cloth)
    a.run(rots, trans, make_reads(n, 3))
    ref.run(rots, trans, make_reads(n, 3))
    assert np.array_equal(world(a), py_world(ref), equal_nan=True)
    assert np.isnan(world(a)).any()


def test_no_steps_change_nothing(cloth):
    n = len(cloth[1])
    rots, trans = pose_batch(4)
    a, _ = new_pair(cloth)
    fresh, _ = new_pair(cloth)
    before = a.model(START_R, START_T)
    assert a.run(rots, trans, make_reads(n, 0)) is None
    assert a.frame(rots[0], trans[0], make_reads(n, 0)) is None
    assert a.run(np.zeros((0, 3, 3)), np.zeros((0, 3)), make_reads(n, 4)) is None
    assert np.array_equal(a.model(START_R, START_T), before)
    # Not even the last pose moved: the next steps blend from the construction pose.
    a.run(rots, trans, make_reads(n, 2))
    fresh.run(rots, trans, make_reads(n, 2))
    assert np.array_equal(world(a), world(fresh))


def test_steps_reuse_their_lists(cloth):
    """After the first pose has grown the lists, further poses and calls allocate none: the
    same blocks of memory only change hands."""
    n = len(cloth[1])
    far = collider_rows()
    far[:3, 0] += 5.0
    reads = make_reads(n, 3, colliders=far)
    st, _ = new_pair(cloth)
    rots, trans = pose_batch(8, seed=21)
    st.run(rots[:2], trans[:2], reads)
    blocks = probe.stepper_state(st)["blocks"]
    assert np.count_nonzero(blocks) >= 12
    st.run(rots[2:5], trans[2:5], reads)
    for r, t in zip(rots[5:], trans[5:]):
        st.frame(r, t, reads)
    st.frame(rots[-1], trans[-1], reads)  # a held pose keeps the anchors in place
    assert np.array_equal(probe.stepper_state(st)["blocks"], blocks)


def test_fortran_rotations_are_the_matrices_as_written(cloth):
    n = len(cloth[1])
    rots, trans = pose_batch(4, seed=2)
    reads = make_reads(n, 2)
    a, _ = new_pair(cloth)
    b, _ = new_pair(cloth)
    a.run(rots, trans, reads)
    b.run(np.asfortranarray(rots), trans, reads)
    assert np.array_equal(world(a), world(b))
    a.frame(rots[0], trans[0], reads)
    b.frame(np.asfortranarray(rots[0]), trans[0], reads)
    assert np.array_equal(world(a), world(b))
    r = turn_y(0.3, 0.2)
    assert np.array_equal(a.model(r, trans[0]), a.model(np.asfortranarray(r), trans[0]))
    c = vh.Stepper(cloth[0], cloth[1], SCALE, cloth[2], cloth[3], np.asfortranarray(START_R), START_T)
    assert np.array_equal(c.model(START_R, START_T), new_pair(cloth)[0].model(START_R, START_T))


def test_two_steppers_on_one_solver(cloth):
    n = len(cloth[1])
    reads = make_reads(n, 3)
    poses = [pose_batch(5, seed=s) for s in (11, 12)]
    alone = []
    for rots, trans in poses:
        st, _ = new_pair(cloth)
        st.run(rots, trans, reads)
        alone.append(world(st))
    a, _ = new_pair(cloth)
    b, _ = new_pair(cloth)
    for i in range(5):
        a.frame(poses[0][0][i], poses[0][1][i], reads)
        b.frame(poses[1][0][i], poses[1][1][i], reads)
    assert np.array_equal(world(a), alone[0]) and np.array_equal(world(b), alone[1])
    # And at the same time in two threads.
    big_r, big_t = pose_batch(60, seed=13)
    want = []
    for _ in range(2):
        st, _ = new_pair(cloth)
        st.run(big_r, big_t, reads)
        want.append(world(st))
    pair = [new_pair(cloth)[0] for _ in range(2)]
    threads = [threading.Thread(target=st.run, args=(big_r, big_t, reads)) for st in pair]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert all(np.array_equal(world(st), w) for st, w in zip(pair, want))


# --- model --------------------------------------------------------------------------------------


def test_model_after_construction_gives_rest(cloth):
    solver, rest, masses, normals = cloth
    st = vh.Stepper(solver, rest, SCALE, masses, normals, START_R, START_T)
    out = st.model(START_R, START_T)
    assert out.shape == (len(rest), 3) and out.dtype == np.float64
    np.testing.assert_allclose(out, rest, rtol=0, atol=1e-12)
    other = np.array([0.3, 1.1, -0.2])
    want = rest + (START_T - other) @ np.linalg.inv(SCALE * START_R)
    np.testing.assert_allclose(st.model(START_R, other), want, rtol=0, atol=1e-12)
    # Any invertible matrix: the exact inverse of placing with the scale.
    m = np.array([[1.0, 0.2, 0.0], [0.1, 0.9, 0.3], [0.0, -0.4, 1.2]])
    w = rest * SCALE @ START_R + START_T - other
    np.testing.assert_allclose(st.model(m, other), w @ np.linalg.inv(SCALE * m), rtol=0, atol=1e-12)


def test_model_singular_and_empty():
    solver, rest, masses, normals = grid_cloth(3)
    st = vh.Stepper(solver, rest, 0.0, masses, normals, np.eye(3), (0.0, 0.0, 0.0))
    assert not np.isfinite(st.model(np.eye(3), (0.0, 0.0, 0.0))).any()
    st = vh.Stepper(solver, rest, 1.0, masses, normals, np.eye(3), (0.0, 0.0, 0.0))
    assert not np.isfinite(st.model(np.zeros((3, 3)), (1.0, 0.0, 0.0))).any()
    empty = vh.Solver(0, 0, *[(np.zeros(0, I64), np.zeros(0, I64), np.zeros(0), 0)] * 3, [], np.zeros((0, 3), I64))
    st = vh.Stepper(empty, np.zeros((0, 3)), 1.0, np.zeros(0), np.zeros((0, 3)), np.eye(3), (0.0, 0.0, 0.0))
    st.run(*pose_batch(2), (2, packed(), packed(), *[np.zeros(0)] * 5, np.zeros((0, 19))))
    assert st.model(np.eye(3), (0.0, 0.0, 0.0)).shape == (0, 3)


# --- concurrency --------------------------------------------------------------------------------


def test_use_during_a_long_run():
    solver, rest, masses, normals = grid_cloth(12)
    n = len(rest)
    st = vh.Stepper(solver, rest, 1.0, masses, normals, np.eye(3), (0.0, 0.0, 0.0))
    rots, trans = pose_batch(40)
    reads = make_reads(n, 200, first=packed(counts=(4,) * 7), later=packed(counts=(4,) * 7))
    small = make_reads(n, 1)
    seen, refused = [], []

    def run():
        # On a free-threaded interpreter `model` runs without the interpreter lock, so the main
        # thread's call may still hold the Stepper when the run starts: the run is refused at once
        # (a conflicting call never waits) and starts again.
        while True:
            try:
                return st.run(rots, trans, reads)
            except RuntimeError as e:
                refused.append(str(e))
                if str(e) != "Already borrowed":
                    return

    worker = threading.Thread(target=run)
    worker.start()
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            st.model(np.eye(3), (0.0, 0.0, 0.0))
        except RuntimeError as e:
            seen.append(str(e))
            break
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        st.run(rots[:1], trans[:1], small)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        st.frame(rots[0], trans[0], small)
    gc.collect()
    still_running = worker.is_alive()
    worker.join()
    assert seen == ["Already mutably borrowed"]
    assert set(refused) <= ({"Already borrowed"} if FREE_THREADED else set())
    assert still_running, "the run ended before the checks; make it longer"
    st.model(np.eye(3), (0.0, 0.0, 0.0))


def test_holds_its_solver_until_dropped():
    solver, rest, masses, normals = grid_cloth(3)
    count = sys.getrefcount(solver)
    st = vh.Stepper(solver, rest, 1.0, masses, normals, np.eye(3), (0.0, 0.0, 0.0))
    assert sys.getrefcount(solver) == count + 1
    st.run(*pose_batch(2), make_reads(len(rest), 1))
    assert sys.getrefcount(solver) == count + 1
    del st
    gc.collect()
    assert sys.getrefcount(solver) == count


# --- refusals -----------------------------------------------------------------------------------


def ctor_case(cloth, **change):
    solver, rest, masses, normals = cloth
    args = dict(solver=solver, rest=rest, scale=1.0, masses=masses, normals=normals, rotation=np.eye(3),
                translation=(0.0, 0.0, 0.0))
    args.update(change)
    return args


def matches(message, note):
    """The whole message when it is the module's own, else a part of it (None: any text)."""
    if not message:
        return None
    return re.escape(message) if note else f"^{re.escape(message)}$"


def non_c(a):
    """The same values in an array that is not C-contiguous."""
    out = np.asfortranarray(a)
    assert not out.flags.c_contiguous
    return out


@pytest.mark.parametrize("change, exc, message, note", [
    (dict(solver="cloth"), TypeError, "'str' object is not an instance of 'Solver'", "solver"),
    (dict(rest=np.zeros((36, 3), np.float32)), TypeError, "type mismatch", "rest"),
    (dict(scale="big"), TypeError, "must be real number, not str", "scale"),
    (dict(masses=np.ones((36, 1))), TypeError, "dimensionality mismatch", "masses"),
    (dict(translation=(0.0, 0.0)), ValueError, "expected a sequence of length 3 (got 2)", "translation"),
    (dict(rest=np.zeros((36, 4)), masses=np.ones(35)), ValueError, "Expected (n, 3) array", None),
    (dict(rest="NONC", masses=np.ones(35)), TypeError, CONTIG_MSG, None),
    (dict(masses=np.ones(72)[::2], normals=np.zeros((36, 4))), TypeError, CONTIG_MSG, None),
    (dict(normals=np.zeros((36, 2)), rest=np.zeros((37, 3))), ValueError, "Expected (n, 3) array", None),
    (dict(normals="NONC", rest=np.zeros((37, 3))), TypeError, CONTIG_MSG, None),
    (dict(rest=np.zeros((37, 3)), rotation=np.eye(4)), ValueError, COUNT_MSG, None),
    (dict(masses=np.ones(35), rotation=np.eye(4)), ValueError, COUNT_MSG, None),
    (dict(normals=np.zeros((0, 3))), ValueError, COUNT_MSG, None),
    (dict(rotation=np.zeros((3, 4))), ValueError, "A rotation must be 3 by 3", None),
    (dict(rotation=np.zeros((6, 6))[::2, ::2]), TypeError, CONTIG_MSG, None),
])
def test_constructor_refusals(cloth, change, exc, message, note):
    for key in ("rest", "normals"):
        if isinstance(change.get(key), str) and change[key] == "NONC":
            change[key] = non_c(np.zeros((36, 3)))
    with pytest.raises(exc, match=matches(message, note)) as e:
        vh.Stepper(**ctor_case(cloth, **change))
    assert getattr(e.value, "__notes__", []) == ([f"while processing '{note}'"] if note else [])


def test_constructor_keywords(cloth):
    st = vh.Stepper(**ctor_case(cloth))
    assert st.model(np.eye(3), (0.0, 0.0, 0.0)).shape == (36, 3)
    with pytest.raises(TypeError, match="unexpected keyword argument 'scales'"):
        vh.Stepper(**ctor_case(cloth), scales=1.0)
    with pytest.raises(TypeError):
        vh.Stepper(*ctor_case(cloth).values(), 1.0)


def _reads_with(n, **change):
    names = ["substeps", "first", "later", "travel", "distances", "springs", "radii", "penetration", "colliders"]
    base = dict(zip(names, make_reads(n, 2)))
    base.update(change)
    return tuple(base[k] for k in names)


N = 36
short = np.ones(N - 1)
CAPPED = packed(counts=(65536,) * 7)
POSE_PASSES = "A pose takes at most 1048576 solver passes (substeps times the passes of a step, plus one a step)"
strided = np.ones(2 * N)[::2]


@pytest.mark.parametrize("reads, exc, message, note", [
    ([2] + [np.zeros(48)] * 7 + [np.zeros((0, 19))], TypeError, "", "reads"),
    (tuple(make_reads(N))[:8], ValueError, "expected tuple of length 9, but got tuple of length 8", "reads"),
    (tuple(make_reads(N)) + (1,), ValueError, "expected tuple of length 9, but got tuple of length 10", "reads"),
    (_reads_with(N, substeps=-1), OverflowError, "", "reads"),
    (_reads_with(N, substeps=2.0), TypeError, "", "reads"),
    (_reads_with(N, substeps=2**64), OverflowError, "", "reads"),
    (_reads_with(N, first=np.zeros(48, np.float32)), TypeError, "type mismatch", "reads"),
    (_reads_with(N, radii=np.zeros((N, 1))), TypeError, "dimensionality mismatch", "reads"),
    (_reads_with(N, colliders=np.zeros(19)), TypeError, "dimensionality mismatch", "reads"),
    # The checks against the cloth, in order.
    (_reads_with(N, colliders=np.zeros((4, 27)), first=np.zeros(47)), ValueError,
     "Placed collider rows have the wrong length", None),
    (_reads_with(N, first=np.zeros(47), travel=short), ValueError, "The packed solver settings have the wrong length",
     None),
    (_reads_with(N, first=np.zeros(96)[::2], travel=short), TypeError, CONTIG_MSG, None),
    (_reads_with(N, later=packed(counts=(0.5, 0, 0, 0, 0, 0, 0)), travel=short), ValueError,
     "A pass count isn't a whole number", None),
    (_reads_with(N, travel=short, substeps=70000), ValueError, "A per-point array is shorter than the cloth", None),
    (_reads_with(N, penetration=short), ValueError, "A per-point array is shorter than the cloth", None),
    (_reads_with(N, springs=np.zeros(0)), ValueError, "A per-point array is shorter than the cloth", None),
    (_reads_with(N, distances=strided, radii=short), TypeError, CONTIG_MSG, None),
    (_reads_with(N, colliders=non_c(np.zeros((4, 19))), substeps=70000), TypeError, CONTIG_MSG, None),
    (_reads_with(N, substeps=65537), ValueError, "A pose takes at most 65536 substeps", None),
    (_reads_with(N, substeps=2**63), ValueError, "A pose takes at most 65536 substeps", None),
    # Each count under its cap, their product over the passes one pose may take.
    (_reads_with(N, substeps=65537, first=CAPPED, later=CAPPED), ValueError, "A pose takes at most 65536 substeps",
     None),
    (_reads_with(N, substeps=65536, first=CAPPED, later=CAPPED), ValueError, POSE_PASSES, None),
    (_reads_with(N, substeps=3, first=CAPPED, later=CAPPED), ValueError, POSE_PASSES, None),
    (_reads_with(N, substeps=65536, first=packed(counts=(0,) * 7), later=packed(counts=(3, 2, 2, 2, 2, 2, 3))),
     ValueError, POSE_PASSES, None),
])
def test_reads_refusals(cloth, reads, exc, message, note):
    st, _ = new_pair(cloth)
    rots, trans = pose_batch(2)
    before = st.model(START_R, START_T)
    for call in (lambda: st.run(rots, trans, reads), lambda: st.frame(rots[0], trans[0], reads)):
        with pytest.raises(exc, match=matches(message, note)) as e:
            call()
        assert getattr(e.value, "__notes__", []) == ([f"while processing '{note}'"] if note else [])
    assert np.array_equal(st.model(START_R, START_T), before)


def test_pose_pass_bound_is_inclusive(cloth):
    """2^20 passes a pose (65,536 substeps of 15 passes, or one step with every count at its cap)
    pass the checks; one pass more does not. Checked with k = 0 poses, so nothing steps."""
    st, _ = new_pair(cloth)
    n, none = len(cloth[1]), (np.zeros((0, 3, 3)), np.zeros((0, 3)))
    fifteen = packed(counts=(3, 2, 2, 2, 2, 2, 2))
    st.run(*none, _reads_with(n, substeps=65536, first=fifteen, later=fifteen))
    st.run(*none, _reads_with(n, substeps=1, first=CAPPED, later=CAPPED))
    st.run(*none, _reads_with(n, substeps=2, first=CAPPED, later=CAPPED))
    more = packed(counts=(4, 2, 2, 2, 2, 2, 2))  # the first step one pass over
    with pytest.raises(ValueError, match=f"^{re.escape(POSE_PASSES)}$"):
        st.run(*none, _reads_with(n, substeps=65536, first=more, later=fifteen))


def test_reads_accepted_forms(cloth):
    """Exactly n per-point values, longer ones, no colliders, a tuple subclass and the largest
    substep count all pass (the last is checked without taking its 65,536 steps)."""

    class Reads(tuple):
        pass

    n = len(cloth[1])
    a, _ = new_pair(cloth)
    b, _ = new_pair(cloth)
    rots, trans = pose_batch(2)
    longer = [np.r_[v, np.full(5, np.nan)] for v in make_reads(n)[3:8]]
    a.run(rots, trans, make_reads(n, 2))
    b.run(rots, trans, Reads(make_reads(n, 2, per_point=tuple(longer))))
    assert np.array_equal(world(a), world(b))
    a.run(rots, trans, make_reads(n, 1, colliders=np.zeros((0, 19))))
    # 65,536 substeps are accepted: with k = 0 poses the reads are checked but nothing steps.
    a.run(np.zeros((0, 3, 3)), np.zeros((0, 3)), make_reads(n, 65536))
    with pytest.raises(ValueError, match="^A pose takes at most 65536 substeps$"):
        a.run(np.zeros((0, 3, 3)), np.zeros((0, 3)), make_reads(n, 65537))


def test_largest_substep_count_steps():
    solver, rest, masses, normals = grid_cloth(2)
    st = vh.Stepper(solver, rest, 1.0, masses, normals, np.eye(3), (0.0, 0.0, 0.0))
    off = packed(counts=(0,) * 7, final=-1)
    st.frame(turn_y(0.2), (0.0, 0.1, 0.0), (65536, off, off, *[np.zeros(4)] * 5, np.zeros((0, 19))))
    assert np.isfinite(st.model(np.eye(3), (0.0, 0.0, 0.0))).all()


@pytest.mark.parametrize("rots, trans, exc, message, note", [
    (np.zeros((2, 3)), np.zeros((2, 3)), TypeError, "dimensionality mismatch", "rotations"),
    (np.zeros((2, 3, 3), np.float32), np.zeros((2, 3)), TypeError, "type mismatch", "rotations"),
    (np.zeros((2, 3, 3)), np.zeros(6), TypeError, "dimensionality mismatch", "translations"),
    (np.zeros((2, 3, 3)), np.zeros((3, 3)), ValueError, POSE_MSG, None),
    (np.zeros((2, 3, 3)), np.zeros((2, 4)), ValueError, POSE_MSG, None),
    (np.zeros((2, 3, 4)), np.zeros((2, 3)), ValueError, POSE_MSG, None),
    (np.zeros((2, 4, 3)), np.zeros((2, 3)), ValueError, POSE_MSG, None),
    (np.zeros((4, 3, 3))[::2], non_c(np.zeros((2, 3))), TypeError, CONTIG_MSG, None),
    (np.zeros((2, 3, 3)), non_c(np.zeros((2, 3))), TypeError, CONTIG_MSG, None),
    (np.zeros((2, 3, 3)), np.zeros((2, 6))[:, ::2], TypeError, CONTIG_MSG, None),
])
def test_pose_refusals(cloth, rots, trans, exc, message, note):
    st, _ = new_pair(cloth)
    n = len(cloth[1])
    before = st.model(START_R, START_T)
    # The poses are checked before the reads, which are wrong too.
    bad_reads = make_reads(n, 70000, per_point=(np.zeros(1),) * 5)
    with pytest.raises(exc, match=matches(message, note)) as e:
        st.run(rots, trans, bad_reads)
    assert getattr(e.value, "__notes__", []) == ([f"while processing '{note}'"] if note else [])
    assert np.array_equal(st.model(START_R, START_T), before)


@pytest.mark.parametrize("method", ["frame", "model"])
@pytest.mark.parametrize("rot, trans, exc, message, note", [
    (np.zeros(9), (0.0, 0.0, 0.0), TypeError, "dimensionality mismatch", "rotation"),
    (np.eye(3), (0.0, 0.0), ValueError, "expected a sequence of length 3 (got 2)", "translation"),
    (np.eye(3), 3.0, TypeError, "", "translation"),
    (np.eye(4), (0.0, 0.0, 0.0), ValueError, "A rotation must be 3 by 3", None),
    (np.zeros((6, 6))[::2, ::2], (0.0, 0.0, 0.0), TypeError, CONTIG_MSG, None),
])
def test_single_pose_refusals(cloth, method, rot, trans, exc, message, note):
    st, _ = new_pair(cloth)
    n = len(cloth[1])
    before = st.model(START_R, START_T)
    args = (rot, trans, make_reads(n, 70000)) if method == "frame" else (rot, trans)
    with pytest.raises(exc, match=matches(message, note)) as e:
        getattr(st, method)(*args)
    assert getattr(e.value, "__notes__", []) == ([f"while processing '{note}'"] if note else [])
    assert np.array_equal(st.model(START_R, START_T), before)


def test_reads_converted_before_the_rotation_is_read(cloth):
    st, _ = new_pair(cloth)
    with pytest.raises(TypeError) as e:
        st.frame(np.eye(4), (0.0, 0.0, 0.0), list(make_reads(len(cloth[1]))))
    assert e.value.__notes__ == ["while processing 'reads'"]
    with pytest.raises(ValueError, match="^A rotation must be 3 by 3$"):
        st.frame(np.eye(4), (0.0, 0.0, 0.0), make_reads(len(cloth[1]), 70000))


def test_reads_checked_against_the_solver(cloth):
    """The per-point arrays are measured against the Solver's points; a length that fits another
    cloth fails, and a failed `run` leaves the state exactly as it was."""
    st, ref = new_pair(cloth)
    rots, trans = pose_batch(3)
    n = len(cloth[1])
    st.run(rots[:1], trans[:1], make_reads(n, 2))
    ref.run(rots[:1], trans[:1], make_reads(n, 2))
    with pytest.raises(ValueError, match="^A per-point array is shorter than the cloth$"):
        st.run(rots, trans, make_reads(n - 1, 2))
    st.run(rots[1:], trans[1:], make_reads(n, 2))
    ref.run(rots[1:], trans[1:], make_reads(n, 2))
    assert np.array_equal(world(st), py_world(ref))


def test_signatures():
    assert vh.Stepper.__text_signature__ == "(solver, rest, scale, masses, normals, rotation, translation)"
    assert vh.Stepper.run.__text_signature__ == "($self, rotations, translations, reads)"
    assert vh.Stepper.frame.__text_signature__ == "($self, rotation, translation, reads)"
    assert vh.Stepper.model.__text_signature__ == "($self, rotation, translation)"
    names = [k for k in vars(vh.Stepper) if k in ("frame", "run", "model", "furthest")]
    assert names[:3] == ["frame", "run", "model"]
    assert list(vars(vh)).index("Stepper") > list(vars(vh)).index("Solver")

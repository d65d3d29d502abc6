import hashlib
import itertools
import math

import numpy as np
import pytest

import vanto_hairkit_native as vh
from conftest import run_python
from rod_reference import rod_step as np_rod_step

ROWS_MSG = "The guides' rows do not match their points"
CONTIG_MSG = "The given array is not contiguous or is misaligned."

FREE, CONSTRAINED, START_FIXED, END_FIXED, DOUBLE_MAX, FRAME_PLACED, FRAME_SPUN = 8, 1, 2, 4, 16, 32, 64
NAMES = ["points", "frames", "before", "frames_before", "rest_points", "rest_frames", "counts", "flags", "values",
         "turns", "capsules", "iterations", "rotation", "translation", "head", "dt", "ratio", "grid", "still"]


def unit_quats(rng, n, spread=0.3):
    q = np.c_[rng.normal(scale=spread, size=(n, 3)), np.ones(n)]
    return q / np.linalg.norm(q, axis=1, keepdims=True)


def random_rotation(rng):
    q, r = np.linalg.qr(rng.normal(size=(3, 3)))
    return q * np.sign(np.diag(r))


def random_set(rng, guides=40, grid=False, still=0, capsules=3, max_points=8):
    """A random rod set as the keyword arguments of rod_step."""
    counts = rng.integers(1, max_points + 1, size=guides).astype(np.int64)
    n = int(counts.sum())
    spacing = np.repeat(rng.uniform(0.01, 0.03, size=guides), counts)
    steps = np.c_[rng.normal(scale=0.3, size=(n, 2)), np.ones(n)] * spacing[:, None]
    roots = np.repeat(rng.normal(scale=0.1, size=(guides, 3)), counts, axis=0)
    starts = np.repeat(np.cumsum(np.r_[0, counts[:-1]]), counts)
    cum = np.cumsum(steps, axis=0)
    points = roots + cum - cum[starts]
    flags = rng.permutation(np.arange(n) % 128).astype(np.uint8)  # every combination once n >= 128
    values = np.empty((n, 14))
    values[:, 0] = spacing * rng.uniform(0.8, 1.2, size=n)
    values[:, 1:3] = rng.uniform(0.0, 1.0, size=(n, 2))
    values[:, 3] = rng.uniform(0.05, 1.0, size=n)
    values[:, 4] = rng.uniform(0.0, 0.01, size=n)
    values[:, 5] = rng.uniform(-0.3, 2.0, size=n)  # some without friction
    values[:, 6] = rng.uniform(0.0, 0.01, size=n)
    values[:, 7] = rng.uniform(0.0, 1.0, size=n)
    values[:, 8] = values[:, 0] * rng.uniform(0.9, 2.5, size=n)
    values[:, 9] = rng.uniform(0.0, 0.5, size=n)
    values[:, 10] = rng.uniform(0.0, 1.0, size=n)
    values[:, 11:14] = rng.normal(scale=2.0, size=(n, 3))
    turns = unit_quats(rng, n, 0.1) * rng.choice([-1.0, 1.0], size=(n, 1))
    caps = np.empty((capsules, 14))
    caps[:, 0:3] = points[rng.integers(0, n, size=capsules)] + rng.normal(scale=0.01, size=(capsules, 3))
    axes = rng.normal(size=(capsules, 3))
    caps[:, 3:6] = axes / np.linalg.norm(axes, axis=1, keepdims=True)
    caps[:, 6] = rng.uniform(0.0, 0.1, size=capsules)
    caps[:, 7] = rng.uniform(0.01, 0.05, size=capsules)
    caps[:, 8:11] = rng.normal(scale=0.002, size=(capsules, 3))
    caps[:, 11:14] = rng.normal(scale=0.05, size=(capsules, 3))
    lo, hi = points.min(axis=0), points.max(axis=0)
    g = None
    if grid:
        g = (tuple(lo - 0.02), float((hi - lo).max() + 0.04), int(rng.integers(2, 9)))
    still_rows = np.c_[rng.uniform(lo - 0.05, hi + 0.05, size=(still, 3)), rng.normal(scale=0.01, size=(still, 3)),
                       rng.uniform(0.0, 2.0, size=still)]
    return dict(
        points=points, frames=unit_quats(rng, n), before=points + rng.normal(scale=0.003, size=(n, 3)),
        frames_before=unit_quats(rng, n), rest_points=points + rng.normal(scale=0.002, size=(n, 3)),
        rest_frames=unit_quats(rng, n), counts=counts, flags=flags, values=values, turns=turns, capsules=caps,
        iterations=rng.integers(-1, 5, size=guides).astype(np.int64), rotation=random_rotation(rng),
        translation=tuple(rng.normal(scale=0.01, size=3)), head=tuple(unit_quats(rng, 1)[0] * rng.uniform(0.5, 2.0)),
        dt=1.0 / 60.0, ratio=float(rng.uniform(0.8, 1.0)), grid=g, still=still_rows)


def same(got, want):
    """Bit for bit, NaN matching any NaN."""
    for a, b in zip(got, want):
        assert a.shape == b.shape and a.dtype == np.float64
        nan = np.isnan(a)
        assert np.array_equal(nan, np.isnan(b))
        np.testing.assert_array_equal(a[~nan].view(np.uint64), b[~nan].view(np.uint64))


def step(**kw):
    return vh.rod_step(**kw)


def quiet(rng, n_points, free=True):
    """One straight guide with nothing moving it in the prediction (ratio 0, no acceleration):
    the step is then the constraint passes alone."""
    pts = np.c_[np.zeros((n_points, 2)), 0.02 * np.arange(n_points)]
    values = np.zeros((n_points, 14))
    values[:, 0] = 0.02
    values[:, 3] = 1.0
    values[:, 8] = 0.04
    return dict(points=pts, frames=np.tile([0.0, 0.0, 0.0, 1.0], (n_points, 1)), before=pts.copy(),
                frames_before=np.tile([0.0, 0.0, 0.0, 1.0], (n_points, 1)), rest_points=pts.copy(),
                rest_frames=np.tile([0.0, 0.0, 0.0, 1.0], (n_points, 1)), counts=np.array([n_points]),
                flags=np.full(n_points, FREE if free else 0, np.uint8), values=values,
                turns=np.tile([0.0, 0.0, 0.0, 1.0], (n_points, 1)), capsules=np.zeros((0, 14)),
                iterations=np.array([1]), rotation=np.eye(3), translation=(0.0, 0.0, 0.0), head=(0.0, 0.0, 0.0, 1.0),
                dt=1.0 / 60.0, ratio=0.0, grid=None, still=np.zeros((0, 7)))


# --- the transcription -------------------------------------------------------------------------


@pytest.mark.parametrize("seed,grid,still", [(1, False, 0), (2, True, 0), (3, True, 25), (4, False, 5), (5, True, 3)])
@pytest.mark.wheel
def test_matches_transcription(seed, grid, still):
    rng = np.random.default_rng(seed)
    kw = random_set(rng, guides=60, grid=grid, still=still)
    got = step(**kw)
    same(got, np_rod_step(**kw))
    # Inputs are never written.
    again = random_set(np.random.default_rng(seed), guides=60, grid=grid, still=still)
    for k, v in kw.items():
        if isinstance(v, np.ndarray):
            np.testing.assert_array_equal(v, again[k])


def test_large_set_with_a_fine_grid_matches_transcription():
    """Enough points for the pool to split the placement, prediction and grid, and a grid of 40
    slabs, so that every cell's sum is shared out among pieces of the grid."""
    rng = np.random.default_rng(21)
    kw = random_set(rng, guides=700, grid=True, still=300, capsules=2, max_points=12)
    kw["grid"] = (kw["grid"][0], kw["grid"][1], 40)
    assert kw["counts"].sum() > 4096
    same(step(**kw), np_rod_step(**kw))


def test_matches_transcription_odd_inputs():
    """Clamped and skipped counts, NaN capsules and points, nonsense rotations and long rods."""
    rng = np.random.default_rng(11)
    kw = random_set(rng, guides=30, grid=True, still=4, capsules=5, max_points=12)
    kw["counts"] = kw["counts"].copy()
    kw["counts"][3] = -kw["counts"][3]  # its points join the next guide
    kw["counts"][4] += -kw["counts"][3]
    kw["counts"] = np.insert(kw["counts"], 7, [0, -5])
    kw["iterations"] = np.insert(kw["iterations"], 7, [3, 9])
    kw["capsules"][0, 6] = -0.3  # a sphere
    kw["capsules"][1, 6] = np.nan  # a sphere too
    kw["capsules"][2, 7] = np.nan  # every free point becomes NaN
    kw["points"][5] = np.nan
    kw["rotation"] = rng.normal(size=(3, 3))
    kw["dt"] = 0.05
    same(step(**kw), np_rod_step(**kw))


# --- the step's edge cases ---------------------------------------------------------------------


def test_empty_set():
    kw = quiet(None, 0)
    kw["counts"] = np.zeros(0, np.int64)
    kw["iterations"] = np.zeros(0, np.int64)
    out = step(**kw)
    assert [a.shape for a in out] == [(0, 3), (0, 4), (0, 3), (0, 4)]
    assert all(a.flags.writeable and a.dtype == np.float64 for a in out)


def test_counts_below_one_count_as_empty_guides():
    rng = np.random.default_rng(5)
    kw = random_set(rng, guides=3)
    n = 5
    kw = {k: (v[:n] if isinstance(v, np.ndarray) and len(v) == len(kw["flags"]) else v) for k, v in kw.items()}
    kw["counts"] = np.array([3, -2, 2])
    kw["iterations"] = np.array([2, 7, 3])
    same(step(**kw), np_rod_step(**kw))


def test_prediction_cases():
    kw = quiet(None, 1)
    kw.update(points=np.array([[1.0, 2.0, 3.0]]), before=np.array([[0.5, 2.5, 3.0]]), ratio=1.0,
              iterations=np.array([0]))
    p, _, b, _ = step(**kw)
    np.testing.assert_array_equal(p, [[1.5, 1.5, 3.0]])  # x + (x - before)
    np.testing.assert_array_equal(b, [[1.0, 2.0, 3.0]])
    # Damping 1: the acceleration term alone.
    kw["values"] = kw["values"].copy()
    kw["values"][0, 9] = 1.0
    kw["values"][0, 11:14] = [0.0, -9.8, 1.0]
    p, *_ = step(**kw)
    dt2 = kw["dt"] * kw["dt"]
    np.testing.assert_array_equal(p, [[1.0 + 0.0 * dt2, 2.0 + -9.8 * dt2, 3.0 + 1.0 * dt2]])
    # With a grid and blend 1 the carried displacement is replaced by the grid velocity: here a
    # second point's still row alone (the point's own weight is tiny against it).
    kw["values"][0, 9] = 0.0
    kw["values"][0, 10] = 1.0
    kw["values"][0, 11:14] = 0.0
    kw["grid"] = ((0.0, 0.0, 0.0), 4.0, 2)
    kw["still"] = np.array([[1.0, 2.0, 3.0, 0.25, 0.0, -0.5, 1e12]])
    p, *_ = step(**kw)
    np.testing.assert_allclose(p, [[1.25, 2.0, 2.5]], rtol=0, atol=1e-9)


@pytest.mark.parametrize("still_weight", [None, 0.0])
def test_one_particle_grid_velocity_is_its_own(still_weight):
    """The weights cancel: with ratio 1 and damping 0 the grid blend changes nothing, nor does a
    still particle of weight 0."""
    base = quiet(None, 1)
    base.update(points=np.array([[0.3, 0.1, 0.7]]), before=np.array([[0.25, 0.15, 0.6]]), ratio=1.0,
                iterations=np.array([0]))
    base["values"] = base["values"].copy()
    base["values"][0, 10] = 1.0
    plain = step(**base)
    base["grid"] = ((0.0, 0.0, 0.0), 1.0, 2)
    if still_weight is not None:
        base["still"] = np.array([[0.5, 0.5, 0.5, 3.0, -1.0, 2.0, still_weight]])
    gridded = step(**base)
    np.testing.assert_allclose(gridded[0], plain[0], rtol=0, atol=1e-14)
    same(gridded[1:], plain[1:])


def test_held_points_follow_the_head():
    kw = quiet(None, 3, free=False)
    kw["rest_points"] = np.array([[1.0, 2.0, 3.0], [0.5, -1.0, 2.0], [0.0, 0.0, 1.0]])
    kw["points"] = kw["points"] + 7.0
    r = random_rotation(np.random.default_rng(0))
    kw.update(rotation=r, translation=(0.1, 0.2, 0.3))
    p, _, b, _ = step(**kw)
    want = np.array([[(q[0] * r[0, j] + q[1] * r[1, j]) + q[2] * r[2, j] + t for j, t in enumerate((0.1, 0.2, 0.3))]
                     for q in kw["rest_points"]])
    np.testing.assert_array_equal(p, want)
    np.testing.assert_array_equal(b, kw["points"])
    # A zero rotation puts them on the translation; Fortran memory reads the same matrix.
    kw["rotation"] = np.zeros((3, 3))
    np.testing.assert_array_equal(step(**kw)[0], np.tile([0.1, 0.2, 0.3], (3, 1)))
    kw["rotation"] = np.asfortranarray(r)
    np.testing.assert_array_equal(step(**kw)[0], want)


def test_frames_placed_and_spun():
    rng = np.random.default_rng(8)
    kw = quiet(None, 4)
    q = unit_quats(rng, 4)
    kw.update(frames=q, frames_before=q.copy(), head=(0.0, 0.0, 0.6, 0.8), iterations=np.array([0]))
    kw["flags"] = np.array([FREE | FRAME_SPUN, FREE, FREE | FRAME_PLACED, FREE | FRAME_PLACED | FRAME_SPUN], np.uint8)
    _, f, _, fb = step(**kw)
    np.testing.assert_allclose(f[0], q[0], rtol=0, atol=1e-15)  # no spin
    np.testing.assert_array_equal(f[1], q[1])  # neither bit: untouched, also its before frame
    np.testing.assert_array_equal(fb[1], q[1])
    np.testing.assert_array_equal(fb[2], q[2])
    same(step(**kw), np_rod_step(**kw))
    # The placed-and-spun frame is placed, then turned on by the turn its placement made.
    placed = np.array(_mul((0.0, 0.0, 0.6, 0.8), kw["rest_frames"][3]))
    assert not np.allclose(f[3], placed / np.linalg.norm(placed), rtol=0, atol=1e-6)
    np.testing.assert_array_equal(fb[3], [0.0, 0.0, 0.6, 0.8])  # its placed frame
    np.testing.assert_allclose(np.linalg.norm(f, axis=1), 1.0, rtol=0, atol=1e-12)


# --- the constraint passes ---------------------------------------------------------------------


def test_straight_rest_rod_is_unchanged():
    rng = np.random.default_rng(2)
    kw = quiet(rng, 9)
    kw["flags"] = np.full(9, FREE | CONSTRAINED, np.uint8)
    kw["values"][:, 1:3] = 0.7
    kw["values"][:, 7] = 0.5
    kw["iterations"] = np.array([20])
    p, f, *_ = step(**kw)
    np.testing.assert_allclose(p, kw["points"], rtol=0, atol=1e-12)
    np.testing.assert_allclose(np.linalg.norm(f, axis=1), 1.0, rtol=0, atol=1e-12)
    np.testing.assert_allclose(f, kw["frames"], rtol=0, atol=1e-12)


def test_bent_rod_relaxes_and_frames_stay_unit():
    rng = np.random.default_rng(3)
    kw = random_set(rng, guides=20, capsules=0)
    kw["flags"] = np.full(len(kw["flags"]), FREE | CONSTRAINED, np.uint8)
    kw["iterations"] = np.full(20, 30)
    _, f, *_ = step(**kw)
    np.testing.assert_allclose(np.linalg.norm(f, axis=1), 1.0, rtol=0, atol=1e-12)


def test_stretch_without_frame_weight_is_symmetric():
    kw = quiet(None, 2)
    kw["points"] = np.array([[0.0, 0.0, 0.0], [0.01, 0.0, 0.05]])
    kw["before"] = kw["points"].copy()
    kw["rest_points"] = kw["points"].copy()
    kw["flags"] = np.array([FREE, CONSTRAINED], np.uint8)  # no length limit on point 1
    kw["values"][:, 3] = 0.0
    p, f, *_ = step(**kw)
    moved = p - kw["points"]
    np.testing.assert_allclose(moved[0], -moved[1], rtol=0, atol=1e-17)
    assert np.abs(moved).max() > 0
    np.testing.assert_array_equal(f, kw["frames"])
    # Both ends fixed with no frame weight: den is 0, and neither end moves.
    kw["flags"] = np.array([FREE, CONSTRAINED | START_FIXED | END_FIXED], np.uint8)
    p, f, *_ = step(**kw)
    np.testing.assert_array_equal(p, kw["points"])


def test_start_fixed_turns_only_the_end_frame_twice():
    rng = np.random.default_rng(4)
    kw = quiet(None, 2)
    kw["frames"] = unit_quats(rng, 2, 0.4)
    kw["values"][1, 1:3] = 0.5
    kw["values"][1, 0] = 0.0  # no stretch-shear turn
    kw["flags"] = np.array([0, CONSTRAINED | START_FIXED], np.uint8)
    _, f, *_ = step(**kw)
    np.testing.assert_array_equal(f[0], kw["frames"][0])
    qa, qb = kw["frames"]
    w = np.array(_mul(_conj(qa), qb))
    d = np.array([w[0] * 0.5, w[1] * 0.5, w[2] * 0.5, 0.0])  # the rest turn is the identity
    r = np.array(_mul(qa, d))
    want = qb - 2.0 * r
    np.testing.assert_allclose(f[1], want / np.linalg.norm(want), rtol=0, atol=1e-15)


def _mul(p, q):
    return (p[3] * q[0] + p[0] * q[3] + p[1] * q[2] - p[2] * q[1], p[3] * q[1] - p[0] * q[2] + p[1] * q[3] + p[2] * q[0],
            p[3] * q[2] + p[0] * q[1] - p[1] * q[0] + p[2] * q[3], p[3] * q[3] - p[0] * q[0] - p[1] * q[1] - p[2] * q[2])


def _conj(q):
    return np.array([-q[0], -q[1], -q[2], q[3]])


def _sign(w):
    w0 = np.array([0.0, 0.0, 0.0, 1.0])
    return 1.0 if np.sum((w + w0) ** 2) > np.sum((w - w0) ** 2) else -1.0


def test_turns_and_negated_turns_agree():
    rng = np.random.default_rng(6)
    kw = random_set(rng, guides=30, capsules=2)
    a = step(**kw)
    kw["turns"] = -kw["turns"]
    same(step(**kw), a)


@pytest.mark.parametrize("case", ["collapse", "stiffness 0", "stretch removed", "root never limited"])
def test_length_limit(case):
    kw = quiet(None, 2)
    kw["flags"] = np.array([FREE, FREE | DOUBLE_MAX], np.uint8)
    if case == "collapse":  # 3 rest lengths, maximum 2: lands 1e-6 from its predecessor
        kw["points"] = np.array([[0.1, 0.2, 0.3], [0.1, 0.2, 0.36]])
        p, *_ = step(**kw)
        assert abs(np.linalg.norm(p[1] - p[0]) - 1e-6) < 1e-15
        assert p[1, 2] > p[0, 2]
    elif case == "stiffness 0":
        kw["points"] = np.array([[0.0, 0.0, 0.0], [0.0, 0.03, 0.0]])
        p, *_ = step(**kw)
        np.testing.assert_array_equal(p, kw["points"])
    elif case == "stretch removed":
        kw["points"] = np.array([[0.0, 0.0, 0.0], [0.0, 0.03, 0.0]])
        kw["values"][1, 7] = 0.5
        p, *_ = step(**kw)
        np.testing.assert_allclose(p[1], [0.0, 0.025, 0.0], rtol=0, atol=1e-15)
        kw["points"] = np.array([[0.0, 0.0, 0.0], [0.0, 0.01, 0.0]])  # never lengthened
        np.testing.assert_array_equal(step(**kw)[0], kw["points"])
    else:  # the root of the second guide follows nothing
        kw["points"] = np.array([[0.0, 0.0, 0.0], [0.0, 0.5, 0.0]])
        kw["counts"] = np.array([1, 1])
        kw["iterations"] = np.array([1, 1])
        np.testing.assert_array_equal(step(**kw)[0], kw["points"])


@pytest.mark.parametrize("case", ["push", "on axis", "sphere", "negative length", "nan length", "held",
                                  "friction stops", "no iterations", "root"])
def test_capsule_contact(case):
    kw = quiet(None, 1)
    cap = np.zeros(14)
    cap[3:6] = [1.0, 0.0, 0.0]
    cap[6] = 1.0
    cap[7] = 0.1
    kw["values"][0, 4] = 0.02  # r = 0.12
    p0 = np.array([0.3, 0.05, 0.02])
    kw["points"] = p0[None].copy()
    kw["before"] = (p0 - [0.01, 0.03, 0.0])[None]
    kw["capsules"] = cap[None]
    p = None
    if case == "push":
        p, *_ = step(**kw)
        assert abs(np.hypot(p[0, 1], p[0, 2]) - 0.12) < 1e-15 and p[0, 0] == 0.3
    elif case == "on axis":
        kw["points"] = np.array([[0.5, 1e-7, 0.0]])
        np.testing.assert_array_equal(step(**kw)[0], kw["points"])
    elif case in ("sphere", "negative length", "nan length"):
        cap[6] = {"sphere": 0.0, "negative length": -2.0, "nan length": np.nan}[case]
        kw["capsules"] = cap[None]
        p0 = np.array([0.05, 0.05, 0.02])
        kw["points"] = p0[None].copy()
        p, *_ = step(**kw)
        assert abs(np.linalg.norm(p[0]) - 0.12) < 1e-15
        np.testing.assert_allclose(p[0] / np.linalg.norm(p[0]), p0 / np.linalg.norm(p0), rtol=0, atol=1e-15)
    elif case == "held":
        kw["flags"] = np.array([0], np.uint8)
        kw["rest_points"] = kw["points"]
        np.testing.assert_array_equal(step(**kw)[0], kw["points"])
    elif case == "friction stops":  # the tangential motion relative to the moving capsule is removed
        kw["values"][0, 5] = 100.0
        cap[8:11] = [0.02, 0.01, -0.005]
        kw["capsules"] = cap[None]
        p, *_ = step(**kw)
        n = p0 - [p0[0], 0.0, 0.0]  # the contact normal
        n /= np.linalg.norm(n)
        rel = p[0] - p0 - cap[8:11]  # the point's motion in the solve, less the capsule's
        assert abs(rel @ n) > 1e-3
        np.testing.assert_allclose(rel - (rel @ n) * n, 0.0, rtol=0, atol=1e-15)
    elif case == "no iterations":
        kw["iterations"] = np.array([0])
        np.testing.assert_array_equal(step(**kw)[0], kw["points"])
    else:  # point 0 of a longer rod is collided when free
        kw2 = quiet(None, 2)
        kw2["points"] = np.array([p0, p0 + [0.0, 0.5, 0.0]])
        kw2["before"] = kw2["points"].copy()
        kw2["values"][:, 4] = 0.02
        kw2["values"][1, 8] = 1.0
        kw2["capsules"] = cap[None]
        p, *_ = step(**kw2)
        assert abs(np.hypot(p[0, 1], p[0, 2]) - 0.12) < 1e-15
    if case != "root":
        same(step(**kw), np_rod_step(**kw))


@pytest.mark.parametrize("offset", [0.0, 1e3])
def test_grazing_contacts_match_transcription(offset):
    """Free points a few units in the last place inside, on and outside a capsule's surface,
    near and far from the origin, with friction: pushed or left exactly as the transcription."""
    rng = np.random.default_rng(int(offset) + 9)
    guides, per = 40, 3
    n = guides * per
    cap = np.zeros((2, 14))
    cap[:, 0:3] = offset + rng.normal(scale=0.05, size=(2, 3))
    axes = rng.normal(size=(2, 3))
    cap[:, 3:6] = axes / np.linalg.norm(axes, axis=1, keepdims=True)
    cap[:, 6] = [0.1, 0.0]
    cap[:, 7] = [0.03, 0.02]
    cap[:, 8:11] = 0.001
    k = rng.integers(0, 2, size=n)
    s = rng.uniform(-0.02, 0.12, size=n) * (k == 0)
    side = rng.normal(size=(n, 3))
    side -= (side * cap[k, 3:6]).sum(axis=1, keepdims=True) * cap[k, 3:6]
    side /= np.linalg.norm(side, axis=1, keepdims=True)
    radius = 0.005
    r = radius + cap[k, 7]
    scale = 1.0 + rng.integers(-4, 5, size=n) * 2.0 ** -52
    pts = cap[k, 0:3] + np.clip(s, 0, cap[k, 6])[:, None] * cap[k, 3:6] + (r * scale)[:, None] * side
    kw = quiet(None, n)
    values = np.zeros((n, 14))
    values[:, 4] = radius
    values[:, 5] = rng.choice([0.0, 0.5], size=n)
    values[:, 8] = 10.0
    kw.update(points=pts, before=pts - 0.001, rest_points=pts, values=values, capsules=cap,
              counts=np.full(guides, per), iterations=np.full(guides, 2))
    got = step(**kw)
    same(got, np_rod_step(**kw))
    assert 0 < np.count_nonzero(np.any(got[0] != pts, axis=1)) < n


# --- errors ------------------------------------------------------------------------------------


def _replace(kw, name, value):
    out = dict(kw)
    out[name] = value
    return out


BAD_ROWS = [
    ("points", np.zeros((4, 3))), ("frames", np.zeros((5, 3))), ("before", np.zeros((5, 4))),
    ("frames_before", np.zeros((6, 4))), ("rest_points", np.zeros((5, 2))), ("rest_frames", np.zeros((5, 5))),
    ("turns", np.zeros((4, 4))), ("values", np.zeros((5, 13))), ("capsules", np.zeros((2, 13))),
    ("still", np.zeros((1, 6))), ("rotation", np.eye(3, 4)), ("rotation", np.eye(2)),
    ("grid", ((0.0, 0.0, 0.0), 1.0, 1)), ("grid", ((0.0, 0.0, 0.0), 0.0, 4)), ("grid", ((0.0, 0.0, 0.0), np.nan, 4)),
    ("grid", ((0.0, 0.0, 0.0), -1.0, 4)), ("counts", np.array([3, 3])), ("counts", np.array([5, 1])),
    ("iterations", np.array([1, 1, 1])), ("flags", np.zeros(4, np.uint8)),
]


@pytest.mark.parametrize("name,value", BAD_ROWS, ids=[f"{n}-{i}" for i, (n, _) in enumerate(BAD_ROWS)])
def test_rows_mismatch(name, value):
    kw = quiet(None, 5)
    kw["counts"] = np.array([3, 2])
    kw["iterations"] = np.array([1, 1])
    step(**kw)
    with pytest.raises(ValueError, match=f"^{ROWS_MSG}$"):
        step(**_replace(kw, name, value))


def test_overflowing_counts_do_not_pass():
    kw = quiet(None, 0)
    kw["counts"] = np.array([2 ** 63 - 1, 2 ** 63 - 1, 2])
    kw["iterations"] = np.array([1, 1, 1])
    with pytest.raises(ValueError, match=f"^{ROWS_MSG}$"):
        step(**kw)


@pytest.mark.parametrize("name,value,error,text,noted", [
    ("head", (0.0, 0.0, 1.0), ValueError, "expected a sequence of length 4 (got 3)", True),
    ("translation", (0.0, 1.0), ValueError, "expected a sequence of length 3 (got 2)", True),
    ("grid", ((0.0, 0.0, 0.0), 1.0), ValueError, "expected tuple of length 3, but got tuple of length 2", True),
    ("grid", [(0.0, 0.0, 0.0), 1.0, 4], TypeError, None, True),
    ("grid", ((0.0, 0.0, 0.0), 1.0, -1), OverflowError, None, True),
    ("grid", ((0.0, 0.0, 0.0), 1.0, 2.0), TypeError, None, True),
    ("grid", ((0.0, 0.0), 1.0, 4), ValueError, "expected a sequence of length 3 (got 2)", True),
    ("grid", ((0.0, 0.0, 0.0), 1.0, 257), ValueError, "The velocity grid is too large", False),
    ("grid", ((0.0, 0.0, 0.0), 1.0, 2 ** 64 - 1), ValueError, "The velocity grid is too large", False),
    ("grid", ((0.0, 0.0, 0.0), 1.0, 2 ** 21 + 1), ValueError, "The velocity grid is too large", False),
    ("iterations", np.array([65537]), ValueError, "A guide takes at most 65536 iterations", False),
    ("points", np.zeros((3, 3), np.float32), TypeError, None, True),
    ("counts", np.array([3.0]), TypeError, None, True),
    ("flags", np.zeros(3, np.int64), TypeError, None, True),
    ("dt", "fast", TypeError, None, True),
    ("points", np.asfortranarray(np.arange(9.0).reshape(3, 3)), TypeError, CONTIG_MSG, False),
    ("values", np.zeros((3, 28))[:, ::2], TypeError, CONTIG_MSG, False),
    ("still", np.zeros((4, 7))[::2], TypeError, CONTIG_MSG, False),
    ("counts", np.array([3, 0, 0, 0])[::2], TypeError, CONTIG_MSG, False),
    ("rotation", np.zeros((3, 6))[:, ::2], TypeError, CONTIG_MSG, False),
])
def test_argument_errors(name, value, error, text, noted):
    kw = quiet(None, 3)
    step(**kw)
    with pytest.raises(error) as e:
        step(**_replace(kw, name, value))
    if text is not None:
        assert str(e.value) == text
    notes = getattr(e.value, "__notes__", [])
    assert (f"while processing '{name}'" in notes) == noted


def test_check_order():
    kw = quiet(None, 3)
    # The counts' contiguity comes before the shapes, the shapes before the iteration cap.
    bad = _replace(kw, "counts", np.array([3, 0, 0, 0])[::2])
    bad["points"] = np.zeros((2, 3))
    with pytest.raises(TypeError, match="contiguous"):
        step(**bad)
    bad = _replace(kw, "iterations", np.array([70000]))
    bad["points"] = np.zeros((2, 3))
    with pytest.raises(ValueError, match=f"^{ROWS_MSG}$"):
        step(**bad)
    bad = _replace(kw, "iterations", np.array([70000]))
    bad["still"] = np.zeros((4, 7))[::2]
    with pytest.raises(TypeError, match="contiguous"):
        step(**bad)
    assert step(**_replace(kw, "iterations", np.array([65536])))[0].shape == (3, 3)


def test_signature_and_keywords():
    assert vh.rod_step.__text_signature__ == "(" + ", ".join(NAMES) + ")"
    kw = quiet(None, 2)
    same(vh.rod_step(*[kw[k] for k in NAMES]), step(**kw))
    with pytest.raises(TypeError):
        vh.rod_step(*[kw[k] for k in NAMES[:-1]])


def test_fuzz_only_clean_errors():
    rng = np.random.default_rng(1234)
    outcomes = set()
    for trial in range(300):
        kw = random_set(rng, guides=int(rng.integers(1, 6)), grid=bool(rng.integers(0, 2)),
                        still=int(rng.integers(0, 4)), capsules=int(rng.integers(0, 3)))
        n = len(kw["flags"])
        for _ in range(int(rng.integers(1, 4))):
            what = int(rng.integers(0, 9))
            if what == 0:
                kw["counts"] = rng.choice([2 ** 63 - 1, -(2 ** 63), 0, 1, n, -1], size=int(rng.integers(0, 4)))
            elif what == 1:
                kw["grid"] = ((0.0, 0.0, 0.0), float(rng.choice([1.0, 0.0, np.nan, np.inf, -1.0])),
                              int(rng.choice([0, 1, 2, 255 + int(rng.integers(2, 5)), 2 ** 22, 2 ** 64 - 1])))
            elif what == 2:
                kw["capsules"] = rng.choice([np.nan, np.inf, -1.0, 0.0, 1.0], size=(3, 14))
            elif what == 3:
                name = str(rng.choice(["points", "frames", "before", "values", "turns", "still", "rotation"]))
                kw[name] = np.zeros((int(rng.integers(0, 6)), int(rng.integers(0, 16))))
            elif what == 4:
                kw["iterations"] = rng.choice([-3, 0, 5, 65537], size=len(kw["counts"]))
            elif what == 5:
                kw["points"] = np.where(rng.random(kw["points"].shape) < 0.2, np.nan, kw["points"])
            elif what == 6:
                kw["flags"] = rng.integers(0, 256, size=int(rng.integers(n - 1, n + 2))).astype(np.uint8)
            elif what == 7:
                kw["values"] = rng.choice([np.nan, np.inf, 0.0, -1.0, 1e300], size=kw["values"].shape)
            else:
                kw["head"] = tuple(rng.choice([np.nan, 0.0, 1.0], size=int(rng.integers(3, 5))))
        try:
            out = step(**kw)
            outcomes.add("ok")
            assert [a.shape for a in out] == [(n, 3), (n, 4), (n, 3), (n, 4)]
        except (ValueError, TypeError, OverflowError) as e:
            outcomes.add(type(e).__name__)
    assert {"ok", "ValueError"} <= outcomes


THREADS_CODE = """
import hashlib, sys
import numpy as np
sys.path.insert(0, {tests!r})
import vanto_hairkit_native as vh
from test_rods import random_set
kw = random_set(np.random.default_rng(77), guides=3000, grid=True, still=500, capsules=6)
kw["iterations"] = np.full(3000, 6)
h = hashlib.sha256()
for a in vh.rod_step(**kw):
    h.update(a.tobytes())
print(h.hexdigest())
"""


def test_same_result_with_any_thread_count():
    import os
    code = THREADS_CODE.format(tests=os.path.dirname(os.path.abspath(__file__)))
    digests = set()
    for threads in (1, 3, None):
        r = run_python(code, threads=threads)
        assert r.returncode == 0, r.stderr
        digests.add(r.stdout.strip())
    assert len(digests) == 1

"""Head model fit, head capsules and strip lifts, through the probe module, against the NumPy
replica in headfit_reference (bit for bit), SciPy's solver and the capsule reference."""
import math

import numpy as np
import pytest

import headfit_reference as R
from collider_reference import np_capsules, np_clearance, np_lift

E = np.zeros((0, 3))


@pytest.fixture(scope="module")
def p(probe):
    return probe


def cloud(rng, n, scale=0.08, centre=(0.0, 1.7, 0.02)):
    return rng.normal(size=(n, 3)) * scale + np.array(centre)


def check_shapes(cols):
    assert [c[0] for c in cols] == [1, 2, 2]
    for kind, centre, axis, r0, r1, half in cols:
        assert type(centre) is list and type(axis) is list and len(centre) == len(axis) == 3
        assert centre[0] == 0.0
        assert r0 >= 0.005 and r1 >= 0.005 and half >= 0.005
    assert cols[0][2] == [1.0, 0.0, 0.0] and cols[0][3] == cols[0][4]
    for _, _, axis, *_ in cols[1:]:
        assert axis[0] == 0.0


# ---------------------------------------------------------------- the model and its prior


def test_empty_sets_give_the_prior_model(p):
    cols = p.fit_head_model(E, E)
    check_shapes(cols)
    pm = (R.PRIOR_MEAN / R.PRIOR_SD) * R.PRIOR_SD  # the rounding of mean / SD x SD
    assert cols[0] == (1, [0.0, pm[0], pm[1]], [1.0, 0.0, 0.0], pm[2], pm[2], pm[3])
    for k, b in ((1, 4), (2, 10)):
        a = pm[b + 2]
        assert cols[k] == (2, [0.0, pm[b], pm[b + 1]], [0.0, -math.cos(a), math.sin(a)], pm[b + 3], pm[b + 4],
                           pm[b + 5])
    np.testing.assert_allclose(R.params_of(cols), R.PRIOR_MEAN, rtol=1e-14)
    x0, lo, hi = p.head_fit_bounds()
    assert np.array_equal(x0, R.X0) and np.array_equal(lo, R.LOWER) and np.array_equal(hi, R.UPPER)


def test_model_capsules_follow_the_collider_row_rule(p):
    rng = np.random.default_rng(3)
    for _ in range(5):
        x = R.X0 + rng.normal(size=16) * 2
        got = p.head_model_capsules(x)
        ref = np_capsules(R.shape_rows(x))
        want = np.array([np.r_[s, u, r0, r1, L] for s, u, r0, r1, L in ref])
        assert np.array_equal(got, want)
        # the capsules of the shapes are the model's capsules
        assert np.array_equal(p.head_shape_capsule(R.shape_rows(x)), got)


# ---------------------------------------------------------------- residuals and Jacobian


def point_at(cap, dist):
    """A point beyond the +x end of shape 0 at the given signed distance from its surface."""
    start, L, r = cap[0:3], cap[8], cap[6]
    return start + np.array([L + r + dist, 0.0, 0.0])


@pytest.mark.parametrize("dist, head_value, extra_value", [
    (-0.009, 0.0, 0.12), (0.0, 0.009, 0.03), (-0.019, 0.003, 0.22), (0.003, 0.012, 0.0), (0.01, 0.019, 0.0)])
def test_row_residual_spot_values(p, dist, head_value, extra_value):
    caps = p.head_model_capsules(R.X0)
    q = point_at(caps[0], dist)
    assert np_clearance(q[None], np_capsules(R.shape_rows(R.X0)))[0] == pytest.approx(dist, abs=1e-15)
    for n in (1, 4):
        pts = np.repeat(q[None], n, axis=0)
        f = p.head_fit_residuals(pts, E, R.X0)
        assert len(f) == n + 16 and not f[n:].any()
        np.testing.assert_allclose(f[:n], head_value / math.sqrt(n), atol=1e-14)
        f = p.head_fit_residuals(E, pts, R.X0)
        np.testing.assert_allclose(f[:n], extra_value / math.sqrt(n), atol=1e-13)


def test_residuals_put_extra_rows_first_and_match_the_replica(p):
    rng = np.random.default_rng(5)
    head, extra = cloud(rng, 1100), cloud(rng, 700, 0.12)  # more than one chunk of rows
    for s in range(3):
        x = R.X0 + rng.normal(size=16) * s
        f = p.head_fit_residuals(head, extra, x)
        assert np.array_equal(f, R.residuals(head, extra, x))
    f = p.head_fit_residuals(head[:3], extra[:5], R.X0)
    assert np.array_equal(f[:5], R.residuals(E, extra[:5], R.X0)[:5])
    assert np.array_equal(f[5:8], R.residuals(head[:3], E, R.X0)[:3])
    assert len(p.head_fit_residuals(E, E, R.X0 + 1)) == 16


@pytest.mark.parametrize("case", ["free", "on_lower", "near_lower", "boxed"])
def test_jacobian_equals_forward_difference_replica(p, case):
    rng = np.random.default_rng(7)
    head, extra = cloud(rng, 600), cloud(rng, 900, 0.12)
    x = R.X0 + rng.normal(size=16)
    x[6] = -abs(x[6])  # a negative variable steps downward
    lo, hi = R.LOWER, R.UPPER
    if case == "on_lower":
        x = np.where(R.BOUNDED, R.LOWER, x)
    elif case == "near_lower":
        x = np.where(R.BOUNDED, R.LOWER + 1e-9, x)
    elif case == "boxed":
        # finite upper bounds: a step past the upper bound flips; a box narrower than the step
        # takes the wider side
        lo = x - np.r_[np.full(8, 1.0), np.full(8, 1e-12)]
        hi = x + np.r_[np.full(8, 1e-12), np.full(8, 3e-12)]
    J = p.head_fit_jacobian(head, extra, x, lo, hi)
    Jr = R.jacobian(head, extra, x, lo, hi)
    assert np.array_equal(J, Jr)
    m = len(head) + len(extra)
    assert np.array_equal(J[m:] != 0, np.eye(16, dtype=bool))


# ---------------------------------------------------------------- the fit


def surface_points(rng, x, n, depth=0.009):
    """n points at signed distance -depth from the model of scaled parameters x."""
    caps = np_capsules(R.shape_rows(x))
    q = cloud(rng, 4 * n, 0.1, (0.0, 1.71, 0.03))
    for _ in range(8):
        d = np_clearance(q, caps)
        g = np.stack([(np_clearance(q + e * 1e-7, caps) - d) / 1e-7 for e in np.eye(3)], axis=1)
        g /= np.linalg.norm(g, axis=1)[:, None]
        q = q - (d + depth)[:, None] * g
    d = np_clearance(q, caps)
    return q[np.abs(d + depth) < 1e-9][:n]


def test_fit_recovers_a_perturbed_model(p):
    # Parts of a shape hidden inside the others are not determined by the points; the surface is:
    # the points end about 0.009 inside the fitted model (the prior keeps a small pull).
    rng = np.random.default_rng(11)
    truth = R.X0 + rng.normal(size=16) * 0.2
    head = surface_points(rng, truth, 3000)
    assert len(head) > 2000
    x = p.head_fit_solve(head, E)

    def rms(xx):
        d = np_clearance(head, np_capsules(R.shape_rows(xx))) + 0.009
        return math.sqrt(np.mean(d * d))

    assert rms(x) < 1e-3 and rms(x) < 0.6 * rms(R.X0)
    cols = p.fit_head_model(head, E)
    assert np.array_equal(R.shape_rows(x), np.array([np.r_[c, a, r0, r1, h] for _, c, a, r0, r1, h in cols]))


@pytest.mark.parametrize("n_head, n_extra, seed", [(400, 0, 1), (300, 500, 2), (0, 200, 3)])
def test_fit_matches_scipy(p, n_head, n_extra, seed):
    rng = np.random.default_rng(seed)
    truth = R.X0 + rng.normal(size=16) * 0.5
    head = surface_points(rng, truth, n_head) if n_head else E
    extra = cloud(rng, n_extra, 0.1) if n_extra else E
    fun = R.make_residuals(head, extra)
    x = p.head_fit_solve(head, extra)
    # the solver over the replica takes the very same path
    same = p.lsq_solve_probe(fun, lambda xx: R.jacobian(head, extra, xx, fun=fun), R.X0, R.LOWER, R.UPPER)[0]
    assert np.array_equal(same, x)
    ref = R.scipy_fit(head, extra)
    cost, ref_cost = 0.5 * np.sum(fun(x) ** 2), 0.5 * np.sum(fun(ref) ** 2)
    if not (n_head and n_extra):
        assert np.abs(x - ref).max() <= 1e-8 * np.abs(ref).max()
        assert cost == pytest.approx(ref_cost, rel=1e-10)
    else:
        # With both sets the residuals have kinks: paths that part in the last bit of a step (as
        # two SciPy releases do at their first step) stop at points a few 1e-6 apart, none of
        # them a minimum (SciPy 1.17.1 and 1.18.1 stop 3.2e-6 apart in x and 3.1e-6 in cost here,
        # the fit between them). The fit stops where SciPy does, to that spread, and is as good:
        # a lower cost is no fault.
        assert np.abs(x - ref).max() <= 1e-5 * np.abs(ref).max()
        assert cost <= ref_cost * (1 + 1e-5)
    assert np.all((x > R.LOWER) | ~R.BOUNDED)
    cols = p.fit_head_model(head, extra)
    check_shapes(cols)
    rows = R.shape_rows(x)
    assert cols[1][2] == list(rows[1, 3:6]) and cols[2][1] == list(rows[2, 0:3])


def test_extra_points_shrink_the_model_but_not_below_the_bounds(p):
    rng = np.random.default_rng(4)
    extra = cloud(rng, 3000, 0.15)
    cols = p.fit_head_model(E, extra)
    check_shapes(cols)
    prior = p.fit_head_model(E, E)
    assert cols[0][3] < prior[0][3] and cols[1][3] < prior[1][3] and cols[2][3] < prior[2][3]


@pytest.mark.parametrize("bad", [
    [[1e300, 0.0, 0.0], [np.nan, 1.7, 0.0]],
    [[np.inf, 1.7, 0.0], [0.0, -np.inf, np.nan]],
    [[1e300, 1e300, 1e300]],
    [[np.nan, np.nan, np.nan]],
])
def test_non_finite_and_huge_points_still_give_three_shapes(p, bad):
    rng = np.random.default_rng(9)
    head = np.concatenate([cloud(rng, 200), np.array(bad)])
    for h, e in ((head, E), (E, head), (head, head), (np.array(bad), E)):
        cols = p.fit_head_model(h, e)
        assert len(cols) == 3 and [c[0] for c in cols] == [1, 2, 2]
        assert all(c[1][0] == 0.0 for c in cols)


def test_fit_is_the_same_at_any_thread_count(p):
    rng = np.random.default_rng(12)
    head, extra = cloud(rng, 2000), cloud(rng, 1500, 0.12)
    try:
        p.set_threads(1)
        one = p.head_fit_solve(head, extra)
        J1 = p.head_fit_jacobian(head, extra, one)
    finally:
        p.set_threads(0)
    assert np.array_equal(p.head_fit_solve(head, extra), one)
    assert np.array_equal(p.head_fit_jacobian(head, extra, one), J1)


def test_point_arrays_are_checked(p):
    with pytest.raises(ValueError, match=r"Expected \(n, 3\) array"):
        p.fit_head_model(np.zeros((4, 2)), E)
    with pytest.raises(TypeError, match="not contiguous"):
        p.fit_head_model(np.zeros((4, 6))[:, ::2], E)


# ---------------------------------------------------------------- head shape capsules


def test_head_shape_capsule_edge_cases(p):
    shapes = np.array([
        [0.0, 1.7, 0.02, 0.0, 0.0, 0.0, 0.05, 0.04, 0.03],    # zero axis
        [0.0, 1.7, 0.02, 0.0, -0.6, 0.8, 0.05, 0.04, 0.0],     # half length 0
        [0.0, 1.7, 0.02, 0.0, -1.2, 1.6, 0.05, 0.04, 0.03],    # axis of length 2
        [0.0, 1.7, 0.02, 0.0, -0.6, 0.8, 0.05, 0.04, 0.03],    # the same, halved
        [0.0, 1.7, 0.02, np.nan, 0.0, 0.0, 0.05, 0.04, np.nan],
    ])
    caps = p.head_shape_capsule(shapes)
    assert np.array_equal(caps[0, 3:6], np.zeros(3)) and np.array_equal(caps[0, 0:3], shapes[0, 0:3])
    assert caps[1, 8] == 1e-6
    assert np.array_equal(caps[2], caps[3])
    assert caps[4, 8] == 1e-6
    ref = np_capsules(shapes)
    assert np.array_equal(caps[:4], np.array([np.r_[s, u, r0, r1, L] for s, u, r0, r1, L in ref])[:4])
    assert p.head_shape_capsule(np.zeros((0, 9))).shape == (0, 9)


# ---------------------------------------------------------------- strip lifts

BALL = np.array([[0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.1, 0.1, 0.0]])  # sphere of radius 0.1 at the origin
BODY = np.array([[0.0, -0.3, 0.0, 1.0, 0.0, 0.0, 0.08, 0.08, 0.1]])


def strip(rows):
    return np.asarray(rows, dtype=float).reshape(-1, 6)


def test_lift_strip_rows_keeps_row_zero_and_lifts_the_rest_as_one_list(p):
    s = strip([[0.0, 0.05, 0.0, 0.01, 0.0, 0.05],       # row 0 inside: stays inside
               [0.0, 0.09, 0.01, 0.02, 0.08, 0.0],
               [0.03, 0.0, 0.09, 0.2, 0.2, 0.2]])
    got = p.lift_strip_rows(s, BALL, 0.0015)
    assert np.array_equal(got[0], s[0])
    want = np_lift(s[1:].reshape(-1, 3), BALL, 0.0015).reshape(-1, 6)
    assert np.array_equal(got[1:], want)
    assert not np.array_equal(got[1:], s[1:])
    assert np.array_equal(p.lift_strip_rows(s[:1], BALL, 0.01), s[:1])
    assert p.lift_strip_rows(strip([]), BALL, 0.01).shape == (0, 6)
    assert np.array_equal(p.lift_strip_rows(s, np.zeros((0, 9)), 0.01), s)


def test_lift_strips_passes(p):
    head_rows = R.shape_rows(R.X0)
    all_rows = np.concatenate([head_rows, BODY])
    rng = np.random.default_rng(2)
    strips = [strip(np.r_[[0.0, 1.75, 0.05, 0.01, 1.75, 0.05], rng.normal(size=5 * 6) * 0.05
                          + np.tile([0.0, 1.7, 0.05], 10)]) for _ in range(3)]
    strips.append(strip([[0.0, 1.7, 0.0, 0.0, 1.7, 0.01]]))              # one row, inside
    strips.append(strip([[0.0, -0.3, 0.0, 0.0, -0.29, 0.0], [0.0, -0.3, 0.01, 0.0, -0.3, 0.02]]))  # in the body
    raised = np.array([1, 0, 1, 1, 0], np.uint8)

    def ref(s, second, flag):
        rows = s[1:].reshape(-1, 3)
        if flag and second:
            rows = np_lift(rows, head_rows, 0.005)
        rows = np_lift(rows, all_rows, 0.0015)
        return np.r_[s[:1], rows.reshape(-1, 6)]

    for second in (True, False):
        out = p.lift_strips(strips, raised, second, head_rows, all_rows)
        assert len(out) == len(strips)
        for s, o, flag in zip(strips, out, raised):
            assert np.array_equal(o, ref(s, second, flag))
            assert np.array_equal(o[0], s[0])
        assert np.array_equal(out[3], strips[3])
        assert not np.array_equal(out[4], strips[4])
    # no second pass: the raised strips get the common lift only
    a = p.lift_strips(strips, raised, False, head_rows, all_rows)
    b = p.lift_strips(strips, np.zeros(5, np.uint8), True, head_rows, all_rows)
    assert all(np.array_equal(x, y) for x, y in zip(a, b))
    # strips past the raised flags are left as they are
    out = p.lift_strips(strips, raised[:2], True, head_rows, all_rows)
    assert all(np.array_equal(o, s) for o, s in zip(out[2:], strips[2:]))


def test_fit_head_capsules_chooses_points_above_the_hold_threshold(p):
    rng = np.random.default_rng(6)
    covers = surface_points(rng, R.X0, 300)
    points0 = cloud(rng, 400, 0.1)
    hold0 = rng.choice([0.0, 0.05, 0.0500001, 0.7], size=350)  # shorter than the points
    cols, head, all_caps = p.fit_head_capsules(covers, points0, hold0, BODY)
    chosen = points0[:350][hold0 > 0.05]
    assert cols == p.fit_head_model(covers, chosen)
    shapes = np.array([np.r_[c, a, r0, r1, h] for _, c, a, r0, r1, h in cols])
    assert np.array_equal(head, p.head_shape_capsule(shapes))
    body = np.array([np.r_[s, u, r0, r1, L] for s, u, r0, r1, L in np_capsules(BODY)])
    assert np.array_equal(all_caps, np.r_[head, body])
    cols2, head2, all2 = p.fit_head_capsules(covers, points0, np.full(400, 0.05), np.zeros((0, 9)))
    assert cols2 == p.fit_head_model(covers, E) and np.array_equal(all2, head2)

"""Bounded least-squares solver: kernels, decomposition, trust-region step and the solve itself,
through the probe module, against NumPy / SciPy and small brute-force references."""
import math

import numpy as np
import pytest

import vanto_hairkit_native as vh

scipy_optimize = pytest.importorskip("scipy.optimize")
from scipy.optimize._lsq import common as lsq_common  # noqa: E402
from scipy.optimize._lsq import trf as lsq_trf  # noqa: E402

INF = math.inf
TINY = 4.9406564584124654e-324


@pytest.fixture(scope="module")
def p(probe):
    return probe


def seq_dot(a, b):
    s = 0.0
    for x, y in zip(a, b):
        s += x * y
    return s


# ---------------------------------------------------------------- Jacobian kernels


def test_jacobian_products_sum_rows_in_order(p):
    rng = np.random.default_rng(1)
    m = 37
    J = rng.normal(size=(m, 16)) * np.exp(rng.normal(size=(m, 16)) * 3)
    w = rng.normal(size=m)
    a, b = rng.normal(size=16), rng.normal(size=16)
    g = p.lsq_gradient_probe(J, w)
    n = p.lsq_column_norms_probe(J)
    jt = p.lsq_jacobian_times_probe(J, a, b)
    c = [a[k] * b[k] for k in range(16)]
    for k in range(16):
        assert g[k] == seq_dot(J[:, k].tolist(), w.tolist())
        assert n[k] == math.sqrt(seq_dot(J[:, k].tolist(), J[:, k].tolist()))
    for i in range(m):
        assert jt[i] == seq_dot(J[i].tolist(), c)
    np.testing.assert_allclose(g, J.T @ w, rtol=1e-12, atol=1e-12 * np.abs(J).max() * np.abs(w).max())


def test_gradient_reads_only_m_weights(p):
    J = np.arange(48.0).reshape(3, 16)
    np.testing.assert_array_equal(p.lsq_gradient_probe(J, np.array([1.0, 2.0, 3.0, 99.0])),
                                  J.T @ np.array([1.0, 2.0, 3.0]))


@pytest.mark.parametrize("x, g, lo, hi, v, dv", [
    (0.5, -1.0, 0.0, 1.0, 0.5, -1.0),       # upper bound ahead
    (0.25, 2.0, 0.0, 1.0, 0.25, 1.0),       # lower bound ahead
    (0.5, 0.0, 0.0, 1.0, 1.0, 0.0),         # no gradient
    (0.5, math.nan, 0.0, 1.0, 1.0, 0.0),    # NaN gradient keeps the defaults
    (0.5, -1.0, 0.0, INF, 1.0, 0.0),        # bound ahead is infinite
    (0.5, 3.0, -INF, 1.0, 1.0, 0.0),
    (0.5, 3.0, -INF, INF, 1.0, 0.0),
    (0.5, -3.0, -INF, INF, 1.0, 0.0),
])
def test_bound_scaling(p, x, g, lo, hi, v, dv):
    ones = np.ones(16)
    vv, dd = p.lsq_bound_scaling_probe(np.full(3, x), np.full(3, g), ones * lo, ones * hi)
    assert vv.shape == (3,) and dd.shape == (3,)
    assert list(vv) == [v] * 3 and list(dd) == [dv] * 3


def test_step_to_bounds_cases(p):
    x = np.zeros(16)
    lo, hi = np.full(16, -1.0), np.full(16, 2.0)
    # nothing moves: +inf, no hits
    step, hits = p.lsq_step_to_bounds_probe(x, np.zeros(16), lo, hi)
    assert step == INF and not hits.any()
    # no finite bounds: +inf, hits are the signs of the non-zero components (-0 and NaN give 0)
    d = np.array([1.0, -2.0, 0.0, -0.0, math.nan] + [0.5] * 11)
    step, hits = p.lsq_step_to_bounds_probe(x, d, np.full(16, -INF), np.full(16, INF))
    assert step == INF
    assert list(hits) == [1, -1, 0, 0, 0] + [1] * 11
    # the first bound reached wins; ties hit together
    d = np.zeros(16)
    d[[3, 5, 7]] = [-0.5, 1.0, -0.5]
    step, hits = p.lsq_step_to_bounds_probe(x, d, lo, hi)
    assert step == 2.0 and list(np.nonzero(hits)[0]) == [3, 5, 7] and list(hits[[3, 5, 7]]) == [-1, 1, -1]
    # on the lower bound and moving down: t = -0, the minimum, hit -1
    xb = x.copy()
    xb[4] = -1.0
    d = np.full(16, 0.25)
    d[4] = -1.0
    step, hits = p.lsq_step_to_bounds_probe(xb, d, lo, hi)
    assert step == 0.0 and math.copysign(1, step) == -1.0
    assert list(np.nonzero(hits)[0]) == [4] and hits[4] == -1
    # a NaN bound quotient is ignored in the max, a NaN direction never hits
    lo2 = lo.copy()
    lo2[0] = math.nan
    d = np.zeros(16)
    d[0], d[1] = 1.0, math.nan
    step, hits = p.lsq_step_to_bounds_probe(x, d, lo2, hi)
    assert step == 2.0 and list(hits[:2]) == [1, 0]
    # shorter direction vectors
    step, hits = p.lsq_step_to_bounds_probe(x, np.array([1.0, -4.0]), lo, hi)
    assert step == 0.25 and list(hits) == [0, -1]


def test_secular_function(p):
    rng = np.random.default_rng(2)
    s = np.ascontiguousarray(np.sort(rng.random(16) + 0.1)[::-1])
    uf = rng.normal(size=16)
    su = s * uf
    phi, dphi = p.lsq_secular_function_probe(s, su, 0.5, 0.0)
    assert phi + 0.5 == pytest.approx(np.linalg.norm(uf / s), rel=1e-15)
    for alpha in (0.0, 0.3, 7.0):
        ref_phi, ref_d = _scipy_phi(alpha, su, s, 0.5)
        phi, dphi = p.lsq_secular_function_probe(s, su, 0.5, alpha)
        assert phi == pytest.approx(ref_phi, rel=1e-13, abs=1e-15)
        assert dphi == pytest.approx(ref_d, rel=1e-13)
    # the shorter of the two lengths is used
    phi, _ = p.lsq_secular_function_probe(s[:3], su, 0.0, 0.0)
    assert phi == pytest.approx(np.linalg.norm(uf[:3] / s[:3]), rel=1e-15)


def _scipy_phi(alpha, suf, s, delta):
    denom = s ** 2 + alpha
    p_norm = np.linalg.norm(suf / denom)
    return p_norm - delta, -np.sum(suf ** 2 / denom ** 3) / p_norm


# ---------------------------------------------------------------- decomposition


def augmented(J, d, h, f):
    A = np.vstack([J * d, np.diag(np.sqrt(h))])
    return A, np.concatenate([f, np.zeros(16)])


@pytest.mark.parametrize("m", [5, 16, 2000])
def test_augmented_svd_against_numpy(p, m):
    rng = np.random.default_rng(m)
    J = rng.normal(size=(m, 16))
    d = rng.random(16) + 0.2
    h = rng.random(16) * (m < 16)  # the bottom rows make a short Jacobian full rank
    f = rng.normal(size=m)
    s, vt, uf, R, q = p.lsq_augmented_svd_probe(J, d, h, f)
    A, faug = augmented(J, d, h, f)
    ref = np.linalg.svd(A, compute_uv=False)
    np.testing.assert_allclose(s, ref, rtol=0, atol=1e-13 * ref[0])
    assert np.all(s[:-1] >= s[1:])
    x = vt.T @ (uf / s)
    x_ref = np.linalg.lstsq(A, faug, rcond=None)[0]
    np.testing.assert_allclose(x, x_ref, rtol=0, atol=1e-12 * np.abs(x_ref).max())
    np.testing.assert_allclose(vt @ vt.T, np.eye(16), atol=1e-13)
    # R is the triangle of a QR factorisation of A
    np.testing.assert_allclose(np.abs(R), np.abs(np.linalg.qr(A, mode="r")), atol=1e-12 * np.abs(R).max())
    assert np.array_equal(R, np.triu(R))


def dense_householder(A, f):
    """Dense Householder triangularisation, every sum in increasing row order (the reference)."""
    M = len(A)
    A = [list(map(float, row)) for row in A]
    f = list(map(float, f))
    for k in range(16):
        sigma = 0.0
        for i in range(k, M):
            sigma += A[i][k] * A[i][k]
        if sigma == 0:
            continue
        alpha = -math.sqrt(sigma) if A[k][k] > 0 else math.sqrt(sigma)
        A[k][k] = A[k][k] - alpha
        v = [A[i][k] for i in range(k, M)]
        vv = 0.0
        for e in v:
            vv += e * e
        targets = [(lambda i, j=j: A[i][j], j) for j in range(k + 1, 16)]
        for j in range(k + 1, 16):
            delta = 0.0
            for r, i in enumerate(range(k, M)):
                delta += v[r] * A[i][j]
            if delta != 0:
                fac = (delta + delta) / vv
                for r, i in enumerate(range(k, M)):
                    A[i][j] = A[i][j] - v[r] * fac
        delta = 0.0
        for r, i in enumerate(range(k, M)):
            delta += v[r] * f[i]
        if delta != 0:
            fac = (delta + delta) / vv
            for r, i in enumerate(range(k, M)):
                f[i] = f[i] - v[r] * fac
        del targets
        A[k][k] = alpha
    R = np.triu(np.array(A)[:16])
    return R, np.array(f[:16])


@pytest.mark.parametrize("m, seed, combed", [(9, 0, False), (40, 1, False), (70, 2, False), (180, 3, True)])
def test_masked_triangle_equals_dense_reflections(p, m, seed, combed):
    rng = np.random.default_rng(seed)
    J = rng.normal(size=(m, 16))
    J[rng.random((m, 16)) < 0.7] = 0.0    # structurally sparse, as the head fit's blocks are
    if combed:                             # every other row empty: more row runs than are kept
        J[1::2] = 0.0
        J[::2, :3] = rng.normal(size=(len(J[::2]), 3))
    J[:, 5] = 0.0                          # a zero column
    J[: m // 2, 9] = 0.0
    d = rng.random(16) + 0.5
    h = rng.random(16)
    h[[2, 5, 11]] = 0.0
    f = rng.normal(size=m)
    f[::3] = 0.0
    _, _, _, R, q = p.lsq_augmented_svd_probe(J, d, h, f)
    A, faug = augmented(J, d, h, f)
    R_ref, q_ref = dense_householder(A, faug)
    assert np.array_equal(R, R_ref)
    assert np.array_equal(q, q_ref)


def test_zero_column_gives_last_zero_singular_value(p):
    rng = np.random.default_rng(3)
    J = rng.normal(size=(30, 16))
    J[:, 7] = 0.0
    s, vt, uf, R, _ = p.lsq_augmented_svd_probe(J, np.ones(16), np.zeros(16), rng.normal(size=30))
    assert not R[:, 7].any()
    assert s[15] <= 1e-14 * s[0]
    assert abs(abs(vt[15, 7]) - 1) < 1e-12       # its right vector is that variable
    assert s[14] > 0.1


def test_equal_singular_values_keep_index_order(p):
    # Orthogonal columns: every singular value equals the column's norm.
    J = np.zeros((20, 16))
    norms = [3.0, 1.0, 2.0, 1.0, 3.0, 0.5, 1.0, 2.0, 4.0, 1.0, 1.0, 0.25, 2.0, 3.0, 1.0, 2.0]
    for k in range(16):
        J[k, k] = norms[k]
    s, vt, _, _, _ = p.lsq_augmented_svd_probe(J, np.ones(16), np.zeros(16), np.ones(20))
    expected = sorted(range(16), key=lambda k: -norms[k])   # stable: equal norms in index order
    assert list(s) == [norms[k] for k in expected]
    assert [int(np.argmax(np.abs(row))) for row in vt] == expected


@pytest.mark.parametrize("bad", [math.nan, math.inf])
def test_non_finite_matrix_returns(p, bad):
    rng = np.random.default_rng(4)
    J = rng.normal(size=(40, 16))
    J[3, 2] = bad
    J[10, 9] = bad
    out = p.lsq_augmented_svd_probe(J, np.ones(16), np.zeros(16), rng.normal(size=40))
    if out is not None:
        assert np.all(np.isnan(out[0]) == False)  # noqa: E712  (NaN values are reported as None)
    assert p.lsq_augmented_svd_probe(np.full((20, 16), math.nan), np.ones(16), np.zeros(16), np.ones(20)) is None


def test_svd16_reconstructs(p):
    rng = np.random.default_rng(5)
    for M in (rng.normal(size=(16, 16)), np.triu(rng.normal(size=(16, 16)) * 10.0 ** rng.integers(-8, 8, 16)),
              np.zeros((16, 16)), np.diag(np.arange(16.0) - 7)):
        s, u, vt = p.lsq_svd16_probe(M)
        assert np.all(s >= 0)
        scale = max(np.abs(M).max(), 1e-300)
        np.testing.assert_allclose(u @ np.diag(s) @ vt, M, atol=1e-13 * scale * 16)
        np.testing.assert_allclose(u.T @ u, np.eye(16), atol=1e-13)
        np.testing.assert_allclose(vt @ vt.T, np.eye(16), atol=1e-13)
        np.testing.assert_allclose(np.sort(s), np.sort(np.linalg.svd(M, compute_uv=False)), atol=1e-13 * scale)


def bidiagonal(zero_at, seed):
    rng = np.random.default_rng(seed)
    B = np.diag(rng.normal(size=16)) + np.diag(rng.normal(size=15), 1)
    for i in zero_at:
        B[i, i] = 0.0
    return B


@pytest.mark.parametrize("zero_at", [[5], [15], [0], [3, 4, 15], [0, 7, 8]])
def test_svd16_zero_diagonal_entries(p, zero_at):
    M = bidiagonal(zero_at, len(zero_at))
    s, u, vt = p.lsq_svd16_probe(M)
    np.testing.assert_allclose(u @ np.diag(s) @ vt, M, atol=1e-14 * 16 * np.abs(M).max())
    np.testing.assert_allclose(u.T @ u, np.eye(16), atol=1e-14)
    np.testing.assert_allclose(vt @ vt.T, np.eye(16), atol=1e-14)
    np.testing.assert_allclose(np.sort(s), np.sort(np.linalg.svd(M, compute_uv=False)), atol=1e-14 * np.abs(M).max())


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf, 1e308])
def test_svd16_non_finite_entries_end(p, bad):
    M = np.triu(np.random.default_rng(6).normal(size=(16, 16)))
    M[2, 9] = bad
    s, u, vt = p.lsq_svd16_probe(M)    # returns (the steps are capped) ...
    assert s.shape == (16,)
    if bad != 1e308:                     # ... and non-finite entries give non-finite values
        assert not np.all(np.isfinite(s))


# ---------------------------------------------------------------- trust-region step


def svd_parts(p, J, d, h, f):
    s, vt, uf, _, _ = p.lsq_augmented_svd_probe(J, d, h, f)
    return s, vt, uf


@pytest.mark.parametrize("m, delta, alpha", [
    (40, 100.0, 0.0),    # full rank, Gauss-Newton step fits: unscaled, alpha 0
    (40, 0.05, 0.0),     # full rank, too long: regularised to the radius
    (40, 0.05, 3.0),     # carried alpha
    (10, 0.3, 0.0),      # fewer residuals than variables: never full rank
    (10, 0.3, 0.7),
])
def test_subproblem_against_scipy(p, m, delta, alpha):
    rng = np.random.default_rng(m)
    J = rng.normal(size=(m, 16))
    f = rng.normal(size=m)
    s, vt, uf = svd_parts(p, J, np.ones(16), np.zeros(16), f)
    step, a = p.lsq_subproblem_probe(s, vt, uf, m, delta, alpha)
    ref, ref_a, _ = lsq_common.solve_lsq_trust_region(16, m, uf.copy(), s.copy(), vt.T.copy(), delta,
                                                      initial_alpha=alpha)
    np.testing.assert_allclose(step, ref, rtol=1e-10, atol=1e-12 * np.abs(ref).max())
    assert a == pytest.approx(ref_a, rel=1e-9, abs=1e-300)
    if m == 40 and delta == 100.0:
        assert a == 0.0
        np.testing.assert_allclose(step, -vt.T @ (uf / s), rtol=1e-14, atol=1e-15)
        assert np.linalg.norm(step) < delta
    else:
        assert np.linalg.norm(step) == pytest.approx(delta, rel=1e-14)


def scipy_select(x, p_h, d, J, g_h, h, delta, theta, lo, hi):
    return lsq_trf.select_step(x, J * d, h, g_h, d * p_h, p_h.copy(), d, delta, lo, hi, theta)


def step_case(seed, delta, random_step=False):
    """The inputs of one step selection as an outer iteration makes them, near the bounds [0, 1]."""
    rng = np.random.default_rng(seed)
    m = 30
    J, f = rng.normal(size=(m, 16)), rng.normal(size=m) * 3
    x = rng.choice([0.001, 0.3, 0.999], 16)
    lo, hi = np.zeros(16), np.ones(16)
    g = J.T @ f
    v, dv = lsq_common.CL_scaling_vector(x, g, lo, hi)
    scale = 1 / np.linalg.norm(J, axis=0)
    d, h = v ** 0.5 * scale, g * dv * scale
    g_h = d * g
    A = np.vstack([J * d, np.diag(h ** 0.5)])
    U, s, VT = np.linalg.svd(A, full_matrices=False)
    p_h = lsq_common.solve_lsq_trust_region(16, m + 16, U.T @ np.r_[f, np.zeros(16)], s, VT.T, delta)[0]
    if random_step:
        p_h = rng.normal(size=16) * 0.3
    return x, p_h, d, J, g_h, h, lo, hi


@pytest.mark.parametrize("seed, delta, random_step, chosen", [
    (0, 0.5, False, "inside"),
    (44, 2.0, False, "stepped back"),
    (7, 2.0, False, "reflected"),
    (10, 8.0, False, "reflected"),
    (13, 2.0, False, "steepest descent"),
    (3, 1.0, True, "steepest descent"),
])
def test_select_step_against_scipy(p, seed, delta, random_step, chosen):
    x, p_h, d, J, g_h, h, lo, hi = step_case(seed, delta, random_step)
    step, step_h, pred = p.lsq_select_step_probe(x, p_h, d, J, g_h, h, delta, 0.995, lo, hi)
    r_step, r_step_h, r_pred = scipy_select(x, p_h, d, J, g_h, h, delta, 0.995, lo, hi)
    np.testing.assert_allclose(step, r_step, rtol=1e-10, atol=1e-14)
    np.testing.assert_allclose(step_h, r_step_h, rtol=1e-10, atol=1e-14)
    assert pred == pytest.approx(r_pred, rel=1e-10)
    assert np.all((x + step >= lo) & (x + step <= hi))

    def parallel(a, b):
        return abs(abs(a @ b) / np.linalg.norm(a) / np.linalg.norm(b) - 1) < 1e-12

    if chosen == "inside":
        np.testing.assert_array_equal(step, d * p_h)
        np.testing.assert_array_equal(step_h, p_h)
        assert pred == -p.lsq_model_value_probe(J, d, g_h, h, p_h)
    elif chosen == "stepped back":
        assert parallel(step_h, p_h) and np.linalg.norm(step_h) < np.linalg.norm(p_h)
    elif chosen == "steepest descent":
        assert parallel(step_h, g_h) and step_h @ g_h < 0
    else:
        # Only the components that reached their bound first change direction.
        stride, hits = p.lsq_step_to_bounds_probe(x, d * p_h, lo, hi)
        assert hits.any()
        assert not parallel(step_h, p_h) and not parallel(step_h, g_h)
        # r_h = stride * p_h + t * (p_h with the hit components flipped)
        free = hits == 0
        ratio_free, ratio_hit = step_h[free] / p_h[free], step_h[~free] / p_h[~free]
        np.testing.assert_allclose(ratio_free, ratio_free[0], rtol=1e-12)
        np.testing.assert_allclose(ratio_hit, ratio_hit[0], rtol=1e-12)
        assert ratio_free[0] + ratio_hit[0] == pytest.approx(2 * stride, rel=1e-12)
        assert ratio_free[0] > stride > ratio_hit[0]


def test_select_step_skips_reflection_when_its_interval_is_empty(p):
    # A step of exactly the radius that barely leaves the box: the cut point lies almost on the
    # trust-region boundary, so the reflected interval [lo, hi] is empty and that candidate is skipped.
    x, _, d, J, g_h, h, lo, hi = step_case(7, 2.0)
    x = np.full(16, 0.5)
    x[9] = 0.95
    d = np.ones(16)
    delta, theta = 1.0, 0.995
    p_h = np.zeros(16)
    p_h[2] = 0.5 * 1.0001
    p_h[9] = -math.sqrt(delta ** 2 - p_h[2] ** 2)
    stride, hits = p.lsq_step_to_bounds_probe(x, d * p_h, lo, hi)
    assert 0.999 < stride < 1 and hits[2] == 1
    r_h = np.where(hits != 0, -p_h, p_h)
    to_tr = p.lsq_radius_crossing_probe(stride * p_h, r_h, delta)
    to_bound, _ = p.lsq_step_to_bounds_probe(x + stride * p_h, r_h, lo, hi)
    r_stride = min(to_tr, to_bound)
    assert (1 - theta) * stride / r_stride > (theta * to_bound if r_stride == to_bound else to_tr)
    step, step_h, pred = p.lsq_select_step_probe(x, p_h, d, J, g_h, h, delta, theta, lo, hi)
    ref = scipy_select(x, p_h, d, J, g_h, h, delta, theta, lo, hi)
    np.testing.assert_allclose(step, ref[0], rtol=1e-10, atol=1e-14)
    assert pred == pytest.approx(ref[2], rel=1e-10)
    stepped_back = -p.lsq_model_value_probe(J, d, g_h, h, theta * stride * p_h)
    assert pred >= stepped_back     # the better of the stepped-back and steepest-descent candidates


def test_select_step_exactly_on_bound_is_kept(p):
    x, p_h, d, J, g_h, h, lo, hi = step_case(6, 1.0)
    x = np.full(16, 0.5)
    d = np.ones(16)
    p_h = np.zeros(16)
    p_h[3] = 1.0 - x[3]     # lands exactly on the upper bound
    assert x[3] + p_h[3] == 1.0
    step, step_h, _ = p.lsq_select_step_probe(x, p_h, d, J, g_h, h, 5.0, 0.995, lo, hi)
    np.testing.assert_array_equal(step, p_h)
    moved = p.lsq_nudge_inside_probe(x + step, lo, hi)
    assert moved[3] == 0.9999999999999999


def test_select_step_all_values_equal_takes_steepest_descent(p):
    # Zero model: every candidate has value 0, so the steepest-descent one (0 stride) is taken.
    x = np.full(16, 0.5)
    lo, hi = np.zeros(16), np.ones(16)
    p_h = np.full(16, 2.0)
    step, step_h, pred = p.lsq_select_step_probe(x, p_h, np.ones(16), np.zeros((4, 16)), np.zeros(16),
                                                 np.zeros(16), 10.0, 0.995, lo, hi)
    assert pred == 0.0
    assert not step.any() and not step_h.any()


@pytest.mark.parametrize("a, b, c, lo, hi, t", [
    (0.0, 0.0, 5.0, -1.0, 2.0, -1.0),    # all equal: the lower end
    (-1.0, 0.0, 0.0, -1.0, 1.0, -1.0),   # equal ends beat the (worse) vertex: lower end
    (-1.0, 0.5, 0.0, -1.0, 1.0, -1.0),
    (-1.0, -0.5, 0.0, -1.0, 1.0, 1.0),   # the upper end is strictly lower
    (1.0, 0.0, 0.0, -1.0, 1.0, 0.0),     # the vertex
    (1.0, -4.0, 0.0, -1.0, 1.0, 1.0),    # vertex at 2 lies outside
    (1.0, 2.0, 0.0, -1.0, 1.0, -1.0),    # vertex exactly on the lower end: not a third candidate
    (0.0, 1.0, 0.0, 0.0, 3.0, 0.0),      # a = 0: no vertex
])
def test_line_minimum(p, a, b, c, lo, hi, t):
    tt, y = p.lsq_line_minimum_probe(a, b, c, lo, hi)
    assert tt == t
    assert y == (a * t + b) * t + c


def test_line_model_and_model_value(p):
    rng = np.random.default_rng(8)
    J = rng.normal(size=(25, 16))
    d, h, g_h, r, s0 = rng.random(16), rng.random(16), rng.normal(size=16), rng.normal(size=16), rng.normal(size=16)
    A, B, C = p.lsq_line_model_probe(J, d, g_h, h, r, s0)
    for t in (-1.5, 0.0, 0.7, 2.0):
        q = p.lsq_model_value_probe(J, d, g_h, h, s0 + t * r)
        assert A * t * t + B * t + C == pytest.approx(q, rel=1e-12)
    A2, B2, C2 = p.lsq_line_model_probe(J, d, g_h, h, r)
    assert C2 == 0.0 and A2 == A and B2 == seq_dot(g_h.tolist(), r.tolist())
    Jh = J * d
    ref = 0.5 * (np.sum((Jh @ s0) ** 2) + np.sum(h * s0 ** 2)) + g_h @ s0
    assert p.lsq_model_value_probe(J, d, g_h, h, s0) == pytest.approx(ref, rel=1e-13)


def test_radius_crossing(p):
    rng = np.random.default_rng(9)
    pp, r = rng.normal(size=16) * 0.1, rng.normal(size=16)
    t = p.lsq_radius_crossing_probe(pp, r, 2.0)
    assert np.linalg.norm(pp + t * r) == pytest.approx(2.0, rel=1e-14)
    assert t == pytest.approx(lsq_common.intersect_trust_region(pp, r, 2.0)[1], rel=1e-14)
    assert t > 0 > lsq_common.intersect_trust_region(pp, r, 2.0)[0]
    # p = 0: b = 0 takes the positive branch, the larger root is delta / |r|
    assert p.lsq_radius_crossing_probe(np.zeros(16), r, 2.0) == pytest.approx(2.0 / np.linalg.norm(r), rel=1e-15)


MAXF = np.finfo(np.float64).max


@pytest.mark.parametrize("x, lo, hi, out", [
    (0.0, 0.0, 1.0, TINY),
    (-3.0, 0.0, 1.0, TINY),
    (-0.0, -0.0, 1.0, TINY),
    (1.0, 0.5, 1.0, 0.9999999999999999),
    (7.0, 0.5, 1.0, 0.9999999999999999),
    (-INF, -INF, 1.0, -MAXF),
    (INF, 0.0, INF, MAXF),
    (0.0, -1.0, 0.0, -TINY),
    (0.25, 0.0, 1.0, 0.25),              # inside: unchanged
    (math.nan, 0.0, 1.0, math.nan),      # NaN stays
    (0.5, -INF, INF, 0.5),
    (2.0, 1.0, 1.0, np.nextafter(1.0, -INF)),   # equal bounds: one number below (left as documented)
])
def test_nudge_inside(p, x, lo, hi, out):
    xs = np.full(16, 0.5)
    los, his = np.full(16, -INF), np.full(16, INF)
    xs[6], los[6], his[6] = x, lo, hi
    got = p.lsq_nudge_inside_probe(xs, los, his)
    if math.isnan(out):
        assert math.isnan(got[6])
    else:
        assert got[6] == out
    assert np.array_equal(np.delete(got, 6), np.full(15, 0.5))


# ---------------------------------------------------------------- solver


def rosenbrock_linear(m, seed):
    rng = np.random.default_rng(seed)
    A = rng.normal(size=(m - 30, 16)) * 0.3
    b = rng.normal(size=m - 30)

    def fun(x):
        return np.concatenate([10 * (x[1:] - x[:-1] ** 2), 1 - x[:-1], A @ x - b])

    def jac(x):
        J = np.zeros((m, 16))
        i = np.arange(15)
        J[i, i] = -20 * x[:-1]
        J[i, i + 1] = 10
        J[15 + i, i] = -1
        J[30:] = A
        return J

    return A, b, fun, jac


def scipy_solve(fun, jac, x0, lo, hi):
    return scipy_optimize.least_squares(fun, x0, jac=jac, bounds=(lo, hi), method="trf", tr_solver="exact",
                                        x_scale="jac", max_nfev=400)


SOLVER_CASES = [
    # m, x0, lower, upper
    (40, np.full(16, -0.5), np.full(16, -1.0), np.full(16, INF)),
    (60, np.full(16, 0.3), np.full(16, 0.2), np.full(16, 0.7)),            # bounds active at the end
    (200, np.linspace(0.1, 0.5, 16), np.r_[np.full(8, 0.05), np.full(8, -INF)], np.r_[np.full(8, 0.6), np.full(8, INF)]),
    (120, np.linspace(0.1, 0.5, 16), np.r_[np.zeros(8), np.full(8, -INF)], np.r_[np.full(8, 0.6), np.full(8, INF)]),
    (31, np.full(16, -0.5), np.full(16, -1.0), np.full(16, 0.5)),
    (500, np.full(16, 0.1), np.full(16, 0.05), np.full(16, 0.9)),
]


@pytest.mark.parametrize("m, x0, lo, hi", SOLVER_CASES)
def test_solve_matches_scipy(p, m, x0, lo, hi):
    A, b, fun, jac = rosenbrock_linear(m, m)
    ref = scipy_solve(fun, jac, x0, lo, hi)
    x, nfev, njev, recycled = p.lsq_solve_probe(fun, jac, x0, lo, hi)
    xn, nfev_n, njev_n = p.lsq_solve_rosenbrock(A, b, x0, lo, hi)
    for got, nf, nj in ((x, nfev, njev), (xn, nfev_n, njev_n)):
        assert np.max(np.abs(got - ref.x)) <= 1e-8 * np.max(np.abs(ref.x))
        assert abs(nf - ref.nfev) <= 2 and abs(nj - ref.njev) <= 2
        assert np.all((got > lo) | np.isinf(lo)) and np.all((got < hi) | np.isinf(hi))
    assert recycled


@pytest.mark.parametrize("lo, hi, limit", [(-0.1, 0.3, False), (-0.2, 0.2, True)])
def test_solve_short_problem_matches_scipy(p, lo, hi, limit):
    # Fewer residuals than variables: the regularised subproblem every time. With the tighter box
    # both solvers run into the evaluation limit.
    rng = np.random.default_rng(11)
    B = rng.normal(size=(10, 16))
    c = rng.normal(size=10)

    def fun(x):
        return B @ x + 0.1 * np.sin(x[:10]) - c

    def jac(x):
        J = B.copy()
        J[np.arange(10), np.arange(10)] += 0.1 * np.cos(x[:10])
        return J

    x0, lo, hi = np.zeros(16), np.full(16, lo), np.full(16, hi)
    ref = scipy_solve(fun, jac, x0, lo, hi)
    x, nfev, njev, _ = p.lsq_solve_probe(fun, jac, x0, lo, hi)
    assert np.max(np.abs(x - ref.x)) <= 1e-8 * np.max(np.abs(ref.x))
    assert abs(nfev - ref.nfev) <= 2 and abs(njev - ref.njev) <= 2
    assert (nfev == 400) == limit


@pytest.mark.parametrize("seed", range(8))
def test_solve_random_bounded_problems_match_scipy(p, seed):
    # Mildly nonlinear problems with at least as many residuals as variables and a random mix of
    # finite and infinite bounds; the same sequence of decisions gives the same point and counts.
    rng = np.random.default_rng(seed)
    m = int(rng.choice([16, 20, 40, 100]))
    B, c = rng.normal(size=(m, 16)), rng.normal(size=m) * 2
    k = rng.random() * 0.5
    idx = np.arange(m) % 16

    def fun(x):
        return B @ x + k * np.sin(3 * x[idx]) + 0.3 * x[idx] ** 2 - c

    def jac(x):
        J = B.copy()
        J[np.arange(m), idx] += 3 * k * np.cos(3 * x[idx]) + 0.6 * x[idx]
        return J

    lo = np.where(rng.random(16) < 0.7, rng.uniform(-1, -0.1, 16), -INF)
    hi = np.where(rng.random(16) < 0.7, rng.uniform(0.1, 1, 16), INF)
    ref = scipy_solve(fun, jac, np.zeros(16), lo, hi)
    x, nfev, njev, _ = p.lsq_solve_probe(fun, jac, np.zeros(16), lo, hi)
    assert np.max(np.abs(x - ref.x)) <= 1e-8 * np.max(np.abs(ref.x))
    assert abs(nfev - ref.nfev) <= 2 and abs(njev - ref.njev) <= 2


class Recorder:
    """A problem over Python callables that records every point it is asked about."""

    def __init__(self, fun, jac):
        self.fun, self.jac = fun, jac
        self.res_points, self.jac_points = [], []

    def residuals(self, x):
        self.res_points.append(x.copy())
        return self.fun(x, len(self.res_points))

    def jacobian(self, x):
        self.jac_points.append(x.copy())
        return self.jac(x)


def test_start_at_optimum_costs_one_call_each(p):
    rng = np.random.default_rng(12)
    A = rng.normal(size=(20, 16))
    x0 = rng.uniform(0.1, 0.9, 16)
    b = A @ x0
    rec = Recorder(lambda x, n: A @ x - b, lambda x: A)
    x, nfev, njev, _ = p.lsq_solve_probe(rec.residuals, rec.jacobian, x0, np.zeros(16), np.ones(16))
    assert (nfev, njev) == (1, 1)
    assert np.array_equal(x, x0)


def test_non_finite_trial_quarters_the_radius(p):
    rng = np.random.default_rng(13)
    A = rng.normal(size=(30, 16)) * np.linspace(0.5, 3, 16)
    b = rng.normal(size=30)
    x0 = np.zeros(16)

    def fun(x, n):
        return np.full(30, np.inf) if n == 2 else A @ x - b

    rec = Recorder(fun, lambda x: A)
    lo, hi = np.full(16, -INF), np.full(16, INF)
    x, nfev, njev, _ = p.lsq_solve_probe(rec.residuals, rec.jacobian, x0, lo, hi)
    # No bounds: v = 1, the scaled step is the step times the Jacobian's column norms.
    scale_inv = np.linalg.norm(A, axis=0)
    first = np.linalg.norm((rec.res_points[1] - x0) * scale_inv)
    second = np.linalg.norm((rec.res_points[2] - x0) * scale_inv)
    assert second == pytest.approx(0.25 * first, rel=1e-12)
    assert np.allclose(x, np.linalg.lstsq(A, b, rcond=None)[0], atol=1e-8)


def test_evaluation_limit(p):
    # Every trial is non-finite: the radius shrinks without the step test, the limit ends the solve.
    A = np.eye(16) * 2.0
    x0 = np.full(16, 0.5)
    rec = Recorder(lambda x, n: A @ x - 5.0 if n == 1 else np.full(16, np.nan), lambda x: A)
    x, nfev, njev, _ = p.lsq_solve_probe(rec.residuals, rec.jacobian, x0, np.zeros(16), np.ones(16))
    assert (nfev, njev) == (400, 1)
    assert np.array_equal(x, x0)


def test_never_lowering_cost_returns_start(p):
    A = np.eye(16)
    x0 = np.full(16, 0.5)
    # The model promises a reduction that never comes: every trial costs more.
    rec = Recorder(lambda x, n: A @ x - 2.0 if n == 1 else A @ x + 10.0, lambda x: A)
    x, nfev, njev, _ = p.lsq_solve_probe(rec.residuals, rec.jacobian, x0, np.full(16, -INF), np.full(16, INF))
    assert np.array_equal(x, x0)
    assert njev == 1 and 2 < nfev < 400


@pytest.mark.parametrize("where", ["residuals", "jacobian", "both"])
def test_nan_problems_return(p, where):
    rng = np.random.default_rng(14)
    A = rng.normal(size=(24, 16))
    x0 = np.full(16, 0.5)
    nan_f = where in ("residuals", "both")
    J = A.copy()
    if where in ("jacobian", "both"):
        J[:, 3] = np.nan
    rec = Recorder(lambda x, n: np.full(24, np.nan) if nan_f else A @ x - 1.0, lambda x: J)
    x, nfev, njev, _ = p.lsq_solve_probe(rec.residuals, rec.jacobian, x0, np.zeros(16), np.ones(16))
    assert np.array_equal(x, x0)
    assert njev == 1 and nfev == 1


def test_infinite_jacobian_entry_ends(p):
    rng = np.random.default_rng(15)
    A = rng.normal(size=(24, 16))
    J = A.copy()
    J[5, 5] = np.inf
    x, nfev, njev, _ = p.lsq_solve_probe(lambda x: A @ x - 1.0, lambda x: J, np.full(16, 0.5), np.zeros(16),
                                         np.ones(16))
    assert nfev <= 400 and np.all((x > 0) & (x < 1))


def test_zero_column_at_start(p):
    # Variable 15 enters only through (x15^2 + x15 x0 - 0.3): its column is zero at x0 = x15 = 0
    # (scale 1) and becomes non-zero once x0 moves; its scale then grows to the new norm.
    rng = np.random.default_rng(17)
    B = rng.normal(size=(24, 15))
    c = rng.normal(size=24) + 2.0

    def fun(x):
        return np.r_[B @ x[:15] - c, 3.0 * (x[15] ** 2 + x[15] * x[0] - 0.3)]

    def jac(x):
        J = np.zeros((25, 16))
        J[:24, :15] = B
        J[24, 0] = 3.0 * x[15]
        J[24, 15] = 3.0 * (2 * x[15] + x[0])
        return J

    x0, lo, hi = np.zeros(16), np.full(16, -1.0), np.full(16, 2.0)
    assert not jac(x0)[:, 15].any()
    ref = scipy_solve(fun, jac, x0, lo, hi)
    x, nfev, njev, _ = p.lsq_solve_probe(fun, jac, x0, lo, hi)
    assert np.max(np.abs(x - ref.x)) <= 1e-8 * np.max(np.abs(ref.x))
    assert abs(nfev - ref.nfev) <= 2
    assert x[15] != 0.0


def test_solver_rejects_changing_residual_count(p):
    calls = []

    def fun(x):
        calls.append(1)
        return np.ones(20 if len(calls) == 1 else 21)

    with pytest.raises(vh.PanicException, match="residual count changed"):
        p.lsq_solve_probe(fun, lambda x: np.eye(20, 16) + 0.5, np.full(16, 0.5), np.zeros(16), np.ones(16))


def test_python_errors_pass_through(p):
    def fun(x):
        raise KeyError("boom")

    with pytest.raises(KeyError):
        p.lsq_solve_probe(fun, lambda x: np.eye(16), np.full(16, 0.5), np.zeros(16), np.ones(16))

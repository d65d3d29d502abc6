"""RbfSystem against SciPy's RBFInterpolator, LAPACK's LU and a dense solve."""
import numpy as np
import pytest
from scipy.interpolate import RBFInterpolator
from scipy.linalg import lu_factor

import vanto_hairkit_native as vh
from rbf_reference import system_matrix


@pytest.fixture
def threads():
    probe = pytest.importorskip("vanto_hairkit_probe")
    yield probe.set_threads
    probe.set_threads(0)


@pytest.mark.parametrize("n", [4, 30, 61, 200, 400])
def test_matches_rbf_interpolator_and_dense_solve(n):
    rng = np.random.default_rng(n)
    c = rng.random((n, 3)) * [1.0, 2.0, 0.5] + [3.0, -1.0, 0.0]
    v = rng.normal(size=(n, 3))
    x = rng.random((500, 3)) * [1.2, 2.2, 0.6] + [2.9, -1.1, -0.05]
    r = vh.RbfSystem(c)
    coef = r.solve(v)
    assert coef.shape == (n + 4, 3)
    a = system_matrix(c)
    ref = np.linalg.solve(a, np.vstack([v, np.zeros((4, 3))]))
    scale = np.abs(ref).max()
    np.testing.assert_allclose(coef, ref, atol=1e-9 * scale * n)
    y = r.evaluate(x, coef)
    np.testing.assert_allclose(y, RBFInterpolator(c, v, kernel="linear", degree=1)(x), atol=1e-9 * n)
    np.testing.assert_allclose(r.evaluate(c, coef), v, atol=1e-9 * n)


@pytest.mark.parametrize("n", [50, 130, 300])
def test_factors_match_lapack(n):
    probe = pytest.importorskip("vanto_hairkit_probe")
    c = np.random.default_rng(n).random((n, 3))
    lu, piv = probe.rbf_factors(c)
    ref_lu, ref_piv = lu_factor(system_matrix(c))
    np.testing.assert_array_equal(piv, ref_piv)
    np.testing.assert_allclose(lu, ref_lu, atol=1e-10 * n)


@pytest.mark.wheel
def test_affine_data_is_reproduced():
    rng = np.random.default_rng(9)
    c = rng.random((80, 3))
    f = lambda p: 0.5 + 2.0 * p[:, 0] - 3.0 * p[:, 1] + 0.25 * p[:, 2]
    r = vh.RbfSystem(c)
    coef = r.solve(f(c)[:, None].copy())
    assert np.abs(coef[:80]).max() < 1e-9
    x = rng.random((100, 3)) * 3 - 1
    np.testing.assert_allclose(r.evaluate(x, coef)[:, 0], f(x), atol=1e-9)


def test_results_do_not_depend_on_threads(threads):
    rng = np.random.default_rng(1)
    c = rng.random((330, 3))  # several panels and column groups
    v = rng.normal(size=(330, 2))
    x = rng.random((1001, 3))
    r = vh.RbfSystem(c)
    coef = r.solve(v)
    y = r.evaluate(x, coef)
    threads(1)
    r1 = vh.RbfSystem(c)
    np.testing.assert_array_equal(r1.solve(v), coef)
    np.testing.assert_array_equal(r1.evaluate(x, coef), y)
    # the evaluation groups points in pairs; an odd point gives the same bits alone
    np.testing.assert_array_equal(r1.evaluate(x[7:8], coef), y[7:8])


def test_evaluate_rows_follow_the_formula():
    rng = np.random.default_rng(2)
    c = rng.random((12, 3))
    r = vh.RbfSystem(c)
    coef = rng.normal(size=(16, 2))
    x = rng.random((5, 3))
    lo, hi = c.min(0), c.max(0)
    xh = (x - (hi + lo) * 0.5) / ((hi - lo) * 0.5)
    for i in range(5):
        for col in range(2):
            v = coef[12, col]
            v += coef[13, col] * xh[i, 0]
            v += coef[14, col] * xh[i, 1]
            v += coef[15, col] * xh[i, 2]
            for j in range(12):
                d = x[i] - c[j]
                v -= coef[j, col] * np.sqrt((d[0] * d[0] + d[1] * d[1]) + d[2] * d[2])
            assert r.evaluate(x, coef)[i, col] == v


def test_shapes_and_empty_columns():
    c = np.random.default_rng(3).random((6, 3))
    r = vh.RbfSystem(c)
    assert r.solve(np.zeros((6, 0))).shape == (10, 0)
    assert r.evaluate(np.zeros((0, 3)), np.ones((10, 2))).shape == (0, 2)
    # no coefficient columns: no value columns
    assert r.evaluate(np.zeros((4, 3)), np.zeros((10, 0))).shape == (4, 0)
    # a single value column is contiguous in either order
    v = np.asfortranarray(np.random.default_rng(0).random((6, 1)))
    np.testing.assert_array_equal(r.solve(v), r.solve(np.ascontiguousarray(v)))
    vf = np.asfortranarray(np.random.default_rng(0).random((6, 2)))
    r.solve(np.ascontiguousarray(vf))


def test_errors():
    c = np.random.default_rng(4).random((6, 3))
    r = vh.RbfSystem(c)
    cases = [
        (lambda: vh.RbfSystem(np.zeros((0, 3))), ValueError, "^RBF needs at least one control point$"),
        (lambda: vh.RbfSystem(np.zeros((1, 3))), ValueError, "^Singular RBF system$"),
        (lambda: vh.RbfSystem(np.column_stack([c[:, :2], np.ones(6)])), ValueError, "^Singular RBF system$"),
        (lambda: vh.RbfSystem(np.zeros((5, 2))), ValueError, r"^Expected \(n, 3\) array$"),
        (lambda: r.solve(np.zeros((7, 2))), ValueError, "^Values must have one row per control point$"),
        (lambda: r.solve(np.asfortranarray(np.ones((6, 2)))), TypeError, "not contiguous or is misaligned"),
        (lambda: r.evaluate(np.zeros((3, 3)), np.zeros((6, 2))), ValueError, "^Coefficients must match the RBF system size$"),
        (lambda: r.evaluate(np.zeros((3, 3)), np.asfortranarray(np.ones((10, 2)))), TypeError, "not contiguous"),
        (lambda: r.evaluate(np.zeros((3, 2)), np.ones((10, 2))), ValueError, r"^Expected \(n, 3\) array$"),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc, match=text):
            call()
    for call, name in [
        (lambda: vh.RbfSystem([[0.0, 1.0, 2.0]]), "controls"),
        (lambda: r.solve(np.zeros((6, 2), np.float32)), "values"),
        (lambda: r.evaluate(np.zeros(3), np.ones((10, 2))), "points"),
        (lambda: r.evaluate(np.zeros((3, 3)), np.ones(10)), "coefficients"),
    ]:
        with pytest.raises(TypeError) as e:
            call()
        assert f"while processing '{name}'" in e.value.__notes__
    # nearly singular systems still factorise
    near = c.copy()
    near[:, 2] = 1.0 + 1e-13 * np.arange(6)
    vh.RbfSystem(near)


def test_nan_control_does_not_break_the_factorisation():
    rng = np.random.default_rng(6)
    c = rng.random((20, 3))
    c[3, 1] = np.nan  # takes no part in the bounding box; a NaN pivot does not stop the elimination
    r = vh.RbfSystem(c)
    coef = r.solve(rng.random((20, 2)))
    assert coef.shape == (24, 2)
    assert r.evaluate(rng.random((5, 3)), coef).shape == (5, 2)


def reference_lu(a):
    """Unblocked LU as the factorisation does it inside one panel: first largest pivot,
    reciprocal multipliers, columns with an exact 0 in the pivot row skipped."""
    a = a.copy()
    size = len(a)
    piv = np.arange(size)
    for r in range(size):
        p = r + int(np.argmax(np.abs(a[r:, r])))
        piv[r] = p
        a[[r, p]] = a[[p, r]]
        a[r + 1 :, r] *= 1.0 / a[r, r]
        for j in range(r + 1, size):
            if a[r, j] != 0.0:
                a[r + 1 :, j] -= a[r + 1 :, r] * a[r, j]
    return a, piv


def test_one_panel_factors_and_solve_are_bit_exact():
    # Up to 60 controls the system fits one 64-column panel: no library product is involved,
    # so the factors and the coefficients have fixed bits.
    probe = pytest.importorskip("vanto_hairkit_probe")
    rng = np.random.default_rng(21)
    c = rng.random((40, 3))
    lu, piv = probe.rbf_factors(c)
    ref, ref_piv = reference_lu(system_matrix(c))
    np.testing.assert_array_equal(piv, ref_piv)
    np.testing.assert_array_equal(lu, ref)
    v = rng.normal(size=(40, 2))
    b = np.vstack([v, np.zeros((4, 2))])
    for r, p in enumerate(ref_piv):
        b[[r, p]] = b[[p, r]]
    for r in range(44):
        for i in range(r + 1, 44):
            b[i] -= ref[i, r] * b[r]
    for r in range(43, -1, -1):
        b[r] *= 1.0 / ref[r, r]
        for i in range(r):
            b[i] -= ref[i, r] * b[r]
    np.testing.assert_array_equal(vh.RbfSystem(c).solve(v), b)

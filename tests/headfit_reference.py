"""NumPy replica of the head model's scaled residuals and their forward-difference Jacobian, in
the native operation order (tests, benchmark, and the training of the survey's model).

`residuals(head, extra, x)` and `jacobian(head, extra, x, lower, upper)` give bit for bit what the
native fit computes; `scipy_fit` runs SciPy's trust-region reflective solver on them."""
import math

import numpy as np

from collider_reference import np_capsules, np_clearance

PRIOR_MEAN = np.array([1.7065, 0.0192, 0.038, 0.06,
                       1.7039, 0.0166, 0.05002331781533936, 0.086, 0.065, 0.055,
                       1.7136, 0.0593, 0.2633107520444187, 0.083, 0.07, 0.05])
PRIOR_SD = np.array([0.0049, 0.0044, 0.0068, 0.006,
                     0.014, 0.007, 0.132, 0.005, 0.0101, 0.0114,
                     0.004, 0.0063, 0.078, 0.007, 0.0065, 0.005])
BOUNDED = np.array([0, 0, 1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1], dtype=bool)
X0 = PRIOR_MEAN / PRIOR_SD
LOWER = np.where(BOUNDED, 0.005 / PRIOR_SD, -np.inf)
UPPER = np.full(16, np.inf)
STEP = 1.4901161193847656e-08


def shape_rows(x):
    """The three shapes of scaled parameters x as (3, 9) rows: centre, axis, r0, r1, half length."""
    p = np.asarray(x, dtype=float) * PRIOR_SD
    rows = [[0.0, p[0], p[1], 1.0, 0.0, 0.0, p[2], p[2], p[3]]]
    for b in (4, 10):
        a = p[b + 2]
        rows.append([0.0, p[b], p[b + 1], 0.0, -math.cos(a), math.sin(a), p[b + 3], p[b + 4], p[b + 5]])
    return np.array(rows)


def rows_of(head, extra):
    """Points and weights of the residual rows: extra points first, then head points."""
    head = np.asarray(head, dtype=float).reshape(-1, 3)
    extra = np.asarray(extra, dtype=float).reshape(-1, 3)
    pts = np.concatenate([extra, head])
    is_extra = np.concatenate([np.ones(len(extra), bool), np.zeros(len(head), bool)])
    w = np.where(is_extra, math.sqrt(max(len(extra), 1)), math.sqrt(max(len(head), 1)))
    return pts, is_extra, w


def row_residuals(d, is_extra, w):
    with np.errstate(all="ignore"):
        s = 0.003 - d
        r_extra = 10.0 * np.where(s > 0, s, 0.0)
        e = d + 0.009
        r_head = np.where(e > 0, e, -0.3 * e)
        return np.where(is_extra, r_extra, r_head) / w


def prior_rows(x):
    return (np.asarray(x, dtype=float) - PRIOR_MEAN / PRIOR_SD) * 0.001


def make_residuals(head, extra):
    pts, is_extra, w = rows_of(head, extra)

    def fun(x):
        d = np_clearance(pts, np_capsules(shape_rows(x)))
        return np.concatenate([row_residuals(d, is_extra, w), prior_rows(x)])

    return fun


def residuals(head, extra, x):
    return make_residuals(head, extra)(x)


def forward_steps(x, lower, upper):
    """The forward-difference step of every variable with the bound rule."""
    x = np.asarray(x, dtype=float)
    h = STEP * np.maximum(np.abs(x), 1.0)
    h = np.where(x >= 0, h, -h)
    for j in range(16):
        if lower[j] == -np.inf and upper[j] == np.inf:
            continue
        below, above = x[j] - lower[j], upper[j] - x[j]
        fits = abs(h[j]) <= max(below, above)
        moved = x[j] + h[j]
        if fits:
            if moved < lower[j] or moved > upper[j]:
                h[j] = -h[j]
        else:
            h[j] = above if above >= below else -below
    return h


def jacobian(head, extra, x, lower=LOWER, upper=UPPER, fun=None):
    fun = fun or make_residuals(head, extra)
    x = np.asarray(x, dtype=float)
    f0 = fun(x)
    h = forward_steps(x, lower, upper)
    J = np.empty((len(f0), 16))
    for j in range(16):
        xs = x.copy()
        xs[j] = x[j] + h[j]
        dx = xs[j] - x[j]
        with np.errstate(all="ignore"):
            J[:, j] = (fun(xs) - f0) / dx
    return J


def scipy_fit(head, extra, **kw):
    """SciPy's bounded solver on the replica; the scaled solution."""
    from scipy.optimize import least_squares

    fun = make_residuals(head, extra)
    r = least_squares(fun, X0, jac="2-point", bounds=(LOWER, UPPER), method="trf", x_scale="jac",
                      tr_solver="exact", max_nfev=400, **kw)
    return r.x


def params_of(colliders):
    """The 16 parameters (metres and radians) of the fit's three collider tuples."""
    (k0, c0, a0, r00, r10, h0), (k1, c1, a1, r01, r11, h1), (k2, c2, a2, r02, r12, h2) = colliders
    return np.array([c0[1], c0[2], r00, h0,
                     c1[1], c1[2], math.atan2(a1[2], -a1[1]), r01, r11, h1,
                     c2[1], c2[2], math.atan2(a2[2], -a2[1]), r02, r12, h2])

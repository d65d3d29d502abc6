"""Bounded least squares over 16 variables against SciPy's trust-region reflective solver.

A chained Rosenbrock (30 rows) with lower bounds plus m - 30 linear rows, its analytic Jacobian,
the same start, solved many times. Ours runs the native test problem of the probe module; SciPy
gets NumPy residual and Jacobian functions with tr_solver='exact', x_scale='jac', max_nfev=400.
Both report their evaluation counts.

Run: make bench (or .venv/bin/python bench/bench_lsq.py [solves] after make build)
"""
import sys
import time

import numpy as np
from scipy.optimize import least_squares

from common import header, one_thread, probe


def problem(m, seed=0):
    rng = np.random.default_rng(seed)
    A = rng.normal(size=(m - 30, 16)) * 0.3
    b = rng.normal(size=m - 30)
    i = np.arange(15)

    def fun(x):
        return np.concatenate([10 * (x[1:] - x[:-1] * x[:-1]), 1 - x[:-1], A @ x - b])

    def jac(x):
        J = np.zeros((m, 16))
        J[i, i] = -20 * x[:-1]
        J[i, i + 1] = 10
        J[15 + i, i] = -1
        J[30:] = A
        return J

    return A, b, fun, jac


def main():
    if probe is None:
        print("bench_lsq needs the probe module (make build)")
        return
    solves = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    header(f"lsq_solve, 16 bounded variables, {solves} solves each")
    x0 = np.full(16, -0.5)
    lower, upper = np.full(16, -1.0), np.full(16, np.inf)
    for m, goal in ((200, 10.0), (2000, 4.0)):
        A, b, fun, jac = problem(m, m)
        x, nfev, njev = probe.lsq_solve_rosenbrock(A, b, x0, lower, upper, 10)  # warm-up

        def peer():
            return least_squares(fun, x0, jac=jac, bounds=(lower, upper), method="trf", tr_solver="exact",
                                 x_scale="jac", max_nfev=400)

        t = time.perf_counter()
        for _ in range(solves):
            ref = peer()
        t_peer = (time.perf_counter() - t) / solves
        time.sleep(0.3)
        t = time.perf_counter()
        probe.lsq_solve_rosenbrock(A, b, x0, lower, upper, solves)
        t_ours = (time.perf_counter() - t) / solves
        t_one = one_thread(lambda: probe.lsq_solve_rosenbrock(A, b, x0, lower, upper, solves), repeat=1) / solves
        ratio = t_peer / t_ours
        dx = np.max(np.abs(x - ref.x)) / np.max(np.abs(ref.x))
        print(f"  m = {m:5d}: ours {t_ours * 1e3:8.3f} ms/solve (1 thread {t_one * 1e3:8.3f})   "
              f"scipy {t_peer * 1e3:8.3f} ms/solve   ratio {ratio:6.2f}x (1 thread {t_peer / t_one:6.2f}x, "
              f"goal {goal:.0f}x){'' if ratio >= goal else '  (below goal)'}")
        print(f"             evaluations ours {nfev} residuals / {njev} Jacobians, scipy {ref.nfev} / {ref.njev};"
              f" max |x - x_scipy| / max |x_scipy| = {dx:.1e}")


if __name__ == "__main__":
    main()

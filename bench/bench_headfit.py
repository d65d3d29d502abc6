"""The head model fit against SciPy's trust-region reflective solver on the NumPy replica.

5,000 head points sampled near a perturbed model and 20,000 extra points around it. Ours: the
native fit (residuals in chunks and one-capsule Jacobian columns on the pool). SciPy:
least_squares(jac='2-point', bounds, method='trf', x_scale='jac', tr_solver='exact',
max_nfev=400) on the vectorised replica of the scaled residuals (tests/headfit_reference.py).

Run: make bench (or .venv/bin/python bench/bench_headfit.py after make build)
"""
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))

import headfit_reference as R  # noqa: E402
from collider_reference import np_capsules, np_clearance  # noqa: E402
from common import header, one_thread, probe, row  # noqa: E402


def clouds(n_head=5000, n_extra=20000, seed=0):
    rng = np.random.default_rng(seed)
    truth = R.X0 + rng.normal(size=16) * 0.3
    caps = np_capsules(R.shape_rows(truth))
    q = rng.normal(size=(n_head, 3)) * 0.1 + [0.0, 1.71, 0.03]
    for _ in range(6):  # onto the surface 9 mm inside the model
        d = np_clearance(q, caps)
        g = np.stack([(np_clearance(q + e * 1e-7, caps) - d) / 1e-7 for e in np.eye(3)], axis=1)
        g /= np.linalg.norm(g, axis=1)[:, None]
        q = q - (d + 0.009)[:, None] * g
    extra = rng.normal(size=(n_extra, 3)) * [0.08, 0.12, 0.08] + [0.0, 1.6, 0.05]
    return q, extra


def main():
    if probe is None:
        print("bench_headfit needs the probe module (make build)")
        return
    head, extra = clouds()
    header(f"fit_head_model, {len(head)} head points, {len(extra)} extra points")
    probe.head_fit_solve(head, extra)  # warm-up
    t = time.perf_counter()
    ref = R.scipy_fit(head, extra)
    t_peer = time.perf_counter() - t
    time.sleep(0.3)
    best = float("inf")
    for _ in range(3):
        t = time.perf_counter()
        x = probe.head_fit_solve(head, extra)
        best = min(best, time.perf_counter() - t)
    t_one = one_thread(lambda: probe.head_fit_solve(head, extra), repeat=1)
    row("fit (16 parameters)", best, t_peer, "scipy", t_one)
    dx = np.max(np.abs(x - ref)) / np.max(np.abs(ref))
    print(f"  max |x - x_scipy| / max |x_scipy| = {dx:.1e}  (goal 20x)")


if __name__ == "__main__":
    main()

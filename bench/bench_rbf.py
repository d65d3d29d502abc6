"""RbfSystem against LAPACK's LU (scipy.linalg.lu_factor) and scipy's RBFInterpolator."""
import os
import subprocess
import sys
import time

import numpy as np
from scipy.interpolate import RBFInterpolator
from scipy.linalg import lu_factor

import vanto_hairkit_native as vh

from common import best_of as best, best_pair, one_thread, probe  # noqa: F401

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from rbf_reference import system_matrix  # noqa: E402

CONTROLS = 2000
POINTS = 200_000
REPEATS = 3


def row(name, ours, peer, ours1, peer_name):
    print(f"{name:44s} ours {ours * 1e3:9.1f} ms   {peer_name} {peer * 1e3:9.1f} ms   "
          f"ratio {peer / ours:5.2f}x   1 thread {ours1 * 1e3:9.1f} ms")


LAPACK_CHILD = r"""
import sys, time, numpy as np
from scipy.linalg import lu_factor
a = np.load(sys.argv[1])
best = float("inf")
for _ in range(7):
    t0 = time.perf_counter()
    lu_factor(a)
    best = min(best, time.perf_counter() - t0)
print(best)
"""


def lapack_time(a, threads):
    """lu_factor in a fresh process with `threads` BLAS threads (None: the library's default).
    On a shared machine a full-width BLAS team can stall on a busy core, so the best of the
    default and half the cores is the peer's figure."""
    import tempfile

    with tempfile.NamedTemporaryFile(suffix=".npy") as f:
        np.save(f.name, a)
        env = dict(os.environ)
        if threads is not None:
            env["OPENBLAS_NUM_THREADS"] = str(threads)
        out = subprocess.run([sys.executable, "-c", LAPACK_CHILD, f.name], env=env, capture_output=True,
                             text=True, check=True)
    return float(out.stdout.strip())


def main():
    print(f"cores: {os.cpu_count()}   controls: {CONTROLS}   points: {POINTS}")
    rng = np.random.default_rng(0)
    c = rng.random((CONTROLS, 3))
    v = rng.normal(size=(CONTROLS, 3))
    x = rng.random((POINTS, 3))
    a = system_matrix(c)
    lapack_default = lapack_time(a, None)
    lapack_half = lapack_time(a, max(1, (os.cpu_count() or 2) // 2))
    ours = best(lambda: vh.RbfSystem(c), 7)
    row("factorisation (construction), 2004 x 2004", ours, min(lapack_default, lapack_half),
        one_thread(lambda: vh.RbfSystem(c)), "lu_factor")
    print(f"{'':44s} (lu_factor default threads {lapack_default * 1e3:.1f} ms, "
          f"{(os.cpu_count() or 2) // 2} threads {lapack_half * 1e3:.1f} ms)")
    r = vh.RbfSystem(c)
    coef = r.solve(v)
    interp = RBFInterpolator(c, v, kernel="linear", degree=1)
    row("evaluate 200k points, 3 columns", *best_pair(lambda: r.evaluate(x, coef), lambda: interp(x), 2),
        one_thread(lambda: r.evaluate(x, coef), 1), "RBFInterpolator")
    ours_b = best(lambda: r.solve(v))
    print(f"{'solve, 3 columns':44s} ours {ours_b * 1e3:9.1f} ms")
    err = np.abs(r.evaluate(x[:2000], coef) - interp(x[:2000])).max()
    print(f"largest difference to RBFInterpolator on 2000 points: {err:.2e}")


if __name__ == "__main__":
    main()

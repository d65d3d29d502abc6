"""The RBF system matrix written out with NumPy: the reference for tests and benchmarks."""
import numpy as np


def system_matrix(c):
    n = len(c)
    lo, hi = np.nanmin(c, 0), np.nanmax(c, 0)
    centre, half = (hi + lo) * 0.5, (hi - lo) * 0.5
    half[half == 0] = 1.0
    xh = (c - centre) / half
    d = c[:, None, :] - c[None, :, :]
    a = np.zeros((n + 4, n + 4))
    a[:n, :n] = -np.sqrt((d[..., 0] ** 2 + d[..., 1] ** 2) + d[..., 2] ** 2)
    a[:n, n] = a[n, :n] = 1.0
    a[:n, n + 1 :] = xh
    a[n + 1 :, :n] = xh.T
    return a

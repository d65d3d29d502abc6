"""Limit stages against NumPy/SciPy versions: best of a few runs, ratios printed.

Run: .venv/bin/python bench/bench_limits_held.py after make build
"""
import os
import sys

import numpy as np
from scipy.spatial import cKDTree

import vanto_hairkit_native as vh

from common import best_pair, copy_row, header, one_thread, row  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from test_limits_held import reference as held_reference  # noqa: E402


def strips(count, cols, rows, step, rng):
    """`count` separate grid strips scattered over a 20 cm box."""
    xs, ys = np.meshgrid(step * np.arange(cols), step * np.arange(rows))
    base = np.stack([xs.ravel(), ys.ravel(), np.zeros(xs.size)], 1)
    tris = []
    for r in range(rows - 1):
        for c in range(cols - 1):
            a = r * cols + c
            tris += [[a, a + 1, a + cols], [a + 1, a + cols + 1, a + cols]]
    tris = np.array(tris, np.int64)
    pts = [base + rng.uniform(0, 0.2, 3) for _ in range(count)]
    return np.vstack(pts), np.vstack([tris + k * len(base) for k in range(count)])


def numpy_near_sums(hair, piece, area, moved):
    """The near sums with SciPy's within-radius search and NumPy scatter sums."""
    lists = cKDTree(hair).query_ball_point(hair, 0.02, workers=-1, return_sorted=False)
    lengths = np.fromiter((len(x) for x in lists), np.int64, len(lists))
    j = np.concatenate([np.asarray(x, np.int64) for x in lists])
    i = np.repeat(np.arange(len(hair)), lengths)
    keep = piece[i] != piece[j]
    i, j = i[keep], j[keep]
    out = [np.bincount(i, area[j], len(hair))]
    for m in moved:
        for c in range(3):
            out.append(np.bincount(i, area[j] * m[j, c], len(hair)))
    return out


def main():
    header("Limit stages")
    rng = np.random.default_rng(0)

    # Held limits: 200k vertices on a bound mesh.
    hair, tris = strips(500, 20, 20, 0.004, rng)
    n = len(hair)
    head = rng.normal(0, 0.1, (2000, 3))
    upper = np.arange(0, 2000, 2)
    w = rng.integers(0, 256, (n, 8), dtype=np.uint8)
    s = rng.integers(0, 500, (n, 4), dtype=np.uint16)
    regions = rng.integers(0, 20, 500).astype(np.uint32)
    P = hair + rng.normal(0, 0.005, (n, 3))
    Q = hair + rng.normal(0, 0.005, (n, 3))
    ears = rng.normal(0, 0.05, (10, 3))
    args = (hair, tris, head, upper, w, s, regions, P, Q, True, ears)
    ours, peer = best_pair(lambda: vh.cloth_limit_held(*args), lambda: held_reference(*args))
    row(f"cloth_limit_held ({n} vertices)", ours, peer, "numpy", one_thread(lambda: vh.cloth_limit_held(*args)))
    copy_row("cloth_limit_held: copies of weights, slots, regions", lambda: vh.cloth_limit_held(*args), [w, s, regions])

    # Pieces moving together: 100k vertices, 200 pieces, 3 moved states.
    hair, tris = strips(200, 25, 20, 0.004, rng)
    n = len(hair)
    piece = np.repeat(np.arange(200), 500)
    moved = [rng.normal(0, 0.003, (n, 3)) for _ in range(3)]
    w = rng.integers(0, 256, (n, 8), dtype=np.uint8)
    s = rng.integers(0, 50, (n, 4), dtype=np.uint16)
    regions = rng.integers(0, 8, 50).astype(np.uint32)
    area = vh.cloth_vertex_areas(hair, tris)
    ours_f = lambda: vh.cloth_together_lod(hair, tris, moved, w, s, regions)
    peer_f = lambda: numpy_near_sums(hair, piece, area, moved)
    ours, peer = best_pair(ours_f, peer_f)
    row(f"cloth_together_lod ({n} vertices, near sums)", ours, peer, "scipy", one_thread(ours_f))


if __name__ == "__main__":
    main()

<<<<<<< HEAD
"""Limit stages against NumPy/SciPy versions: best of a few runs, ratios printed.

Run: .venv/bin/python bench/bench_limits.py after make build
"""
import os
import sys

import numpy as np
from scipy.spatial import cKDTree

import vanto_hairkit_native as vh

from common import best_pair, header, one_thread, row  # noqa: E402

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
=======
"""Limit propagation against NumPy welding plus SciPy's Dijkstra from a super-source, and the
whole limit finish over four levels (no peer: time per vertex and peak memory per vertex)."""
import sys
from pathlib import Path

import numpy as np
import scipy.sparse as sp
from scipy.sparse.csgraph import dijkstra

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import vanto_hairkit_native as vh  # noqa: E402
from common import best_pair, best_of, header, one_thread, peak_growth, probe  # noqa: E402
from test_limits import strip_mesh  # noqa: E402


def peer(points, tris, w, reach):
    rounded = np.rint(points * 100000.0) / 100000.0 + 0.0
    _, node = np.unique(rounded, axis=0, return_inverse=True)
    node = node.ravel()
    N = node.max() + 1
    value = np.full(N, np.inf)
    np.minimum.at(value, node, w * reach)
    pos = np.empty((N, 3))
    pos[node] = points
    pairs = np.concatenate([tris[:, [0, 1]], tris[:, [1, 2]], tris[:, [0, 2]]])
    a, b = node[pairs[:, 0]], node[pairs[:, 1]]
    e = np.unique(np.stack([np.minimum(a, b), np.maximum(a, b)], 1), axis=0)
    d = pos[e[:, 0]] - pos[e[:, 1]]
    length = 3.0 * np.sqrt((d * d).sum(1))
    rows = np.concatenate([e[:, 0], e[:, 1], np.full(N, N)])
    cols = np.concatenate([e[:, 1], e[:, 0], np.arange(N)])
    g = sp.csr_matrix((np.concatenate([length, length, value + 1.0]), (rows, cols)), shape=(N + 1, N + 1))
    best = dijkstra(g, directed=True, indices=N)[:N] - 1.0
    return np.minimum(w, best[node] / np.maximum(reach, 1e-6))


def main():
    header("limits")
    rng = np.random.default_rng(0)
    pts, tris = strip_mesh(400, 500, rng, seam=False)  # 200k vertices, ~400k triangles
    w = rng.uniform(0, 1, len(pts)) ** 4
    reach = rng.uniform(0.05, 0.5, len(pts))
    if probe is not None:
        ours, theirs = best_pair(lambda: probe.limits_propagate(pts, tris, w, reach),
                                 lambda: peer(pts, tris, w, reach))
        print(f"propagate 200k: ours {ours * 1e3:.1f} ms  peer {theirs * 1e3:.1f} ms  ratio {theirs / ours:.2f}x")

    lods, total = [], 0
    for nx, ny in ((400, 500), (250, 400), (200, 250), (100, 200)):
        p, t = strip_mesh(nx, ny, rng, seam=False)
        lods.append((p, t))
        total += len(p)
    n0 = len(lods[0][0])
    blend = [np.full(len(p), 255, np.uint8) for p, _ in lods]
    args = (lods, rng.uniform(0, 1, n0), rng.uniform(0.05, 0.5, n0), blend)
    kw = dict(ear=np.array([[0.0, 0.5, 1.0]]), nape=rng.uniform(0, 1, n0), short=1.0, swing=np.full(n0, 0.05))
    f = lambda: vh.cloth_limit_finish(*args, **kw)  # noqa: E731
    t_all = best_of(f, 3)
    t_one = one_thread(f)
    kib, _ = peak_growth(f)
    print(f"limit finish 4 levels ({total} vertices): {t_all * 1e3:.1f} ms = {t_all / total * 1e9:.0f} ns/vertex; "
          f"1 thread {t_one * 1e3:.1f} ms (ratio {t_one / t_all:.2f}); peak {kib * 1024 / total:.0f} B/vertex")
>>>>>>> lane-38


if __name__ == "__main__":
    main()

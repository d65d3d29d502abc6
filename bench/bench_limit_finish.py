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


if __name__ == "__main__":
    main()

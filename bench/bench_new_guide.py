"""cloth_new_guide against a SciPy pipeline of the same stages (cKDTree k = 9 neighbours,
csgraph components, four Dijkstra searches, 25 level orderings).

Run: make bench (or .venv/bin/python bench/bench_new_guide.py after make build)
"""
import numpy as np
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components, dijkstra
from scipy.spatial import cKDTree

import vanto_hairkit_native as vh

from common import best_pair, header, one_thread, row  # noqa: E402


def scene(n=100_000, chosen_count=20_000, seed=0):
    rng = np.random.default_rng(seed)
    # Hair: locks hanging from a ring; the chosen ones form one long lock.
    pts = rng.normal(0, 0.01, (n, 3))
    t = rng.uniform(0, 0.3, n)
    ang = rng.uniform(0, 2 * np.pi, n)
    pts += np.stack([0.1 * np.sin(ang), 0.1 - t, 0.1 * np.cos(ang)], 1)
    chosen = np.zeros(n, bool)
    chosen[:chosen_count] = True
    pts[:chosen_count] = np.stack([np.full(chosen_count, 0.05), 0.1 - t[:chosen_count], np.zeros(chosen_count)], 1) + \
        rng.normal(0, 0.004, (chosen_count, 3))
    rest, ribs = [], []
    for g in range(8):
        rib = []
        for r in range(8):
            rest += [[0.02 * g, 0.1 - 0.03 * r, 0.0], [0.02 * g + 0.02, 0.1 - 0.03 * r, 0.0]]
            rib.append([len(rest) - 2, len(rest) - 1])
        ribs.append(np.array(rib, np.int64))
    head = rng.normal(0, 0.08, (20_000, 3)) + [0, 0.2, 0]
    regions = np.full(n, -1, np.int64)
    regions[:chosen_count] = rng.integers(0, 8, chosen_count)
    cols = np.array([[0.0, 0.2, 0.0, 0.0, 1.0, 0.0, 0.08, 0.08, 0.05]])
    return pts, chosen, head, cols, np.array(rest), ribs, regions


def scipy_pipeline(pts, chosen, head, cols, rest, ribs, regions):
    ch = np.flatnonzero(chosen)
    cp = pts[ch]
    d, j = cKDTree(cp).query(cp, k=9, workers=-1)
    nc = len(cp)
    i = np.repeat(np.arange(nc), 9)
    g = coo_matrix((d.ravel() + 1e-9, (i, j.ravel())), shape=(nc, nc)).tocsr()
    g = g.maximum(g.T)
    _, labels = connected_components(g, directed=False)
    main = np.flatnonzero(labels == np.argmax(np.bincount(labels)))
    mg = g[main][:, main]
    mp = cp[main]
    tmpl = np.argmax(np.bincount(regions[ch[main]][regions[ch[main]] >= 0], minlength=len(ribs)))
    d0 = dijkstra(mg, indices=0)
    a = np.argmax(d0)
    da = dijkstra(mg, indices=a)
    b = np.argmax(da)
    db = dijkstra(mg, indices=b)
    kg = max(len(main) // 20, 3)
    ga = np.argsort(da, kind="stable")[:kg]
    dr = dijkstra(mg, indices=ga, min_only=True)
    D = dr.max()
    m = max(len(main) // 12, 4)
    centres = [mp[np.argsort(np.abs(dr - l / 24 * D), kind="stable")[:m]].mean(axis=0) for l in range(25)]
    return tmpl, np.array(centres), db


def main():
    args = scene()
    header(f"new guide: {args[1].sum()} chosen of {len(args[0])} hair vertices")
    ours = lambda: vh.cloth_new_guide(*args)
    peer = lambda: scipy_pipeline(*args)
    out = ours()
    print(f"    template {out[0]}, {len(out[2])} rows")
    a, b = best_pair(ours, peer, repeat=3)
    row("cloth_new_guide", a, b, "scipy", one_thread(ours, 3))
    print(f"    goal 3x{'' if b / a >= 3 else '  (below goal)'}")


if __name__ == "__main__":
    main()

"""Cloth regions against NumPy: small-piece merging (with its peak memory) and path projection.

Run: make bench (or .venv/bin/python bench/bench_regions.py after make build)
"""
import os
import subprocess
import sys

import numpy as np

from common import best_pair, header, one_thread, probe, row  # noqa: E402


def merge_inputs(vertices=200_000, pieces=60_000, regions=10_000, seed=0):
    rng = np.random.default_rng(seed)
    piece = np.sort(rng.integers(0, pieces, vertices)).astype(np.uint16 if pieces <= 65536 else np.int64)
    # Regions follow the pieces loosely, as angular regions do: most pieces touch one or two.
    base = (piece.astype(np.int64) * regions) // pieces
    region = np.clip(base + rng.integers(-1, 2, vertices), 0, regions - 1).astype(np.int64)
    areas = rng.uniform(0.0, 1e-4, vertices)
    areas[rng.uniform(size=vertices) < 0.3] *= 50.0  # some pieces big enough to keep their regions
    return areas, piece, region, regions


def numpy_merge(areas, piece, region, n):
    """The sparse NumPy way: one sum per touched (piece, region) key, the first largest per piece."""
    p = piece.astype(np.int64)
    key = p * n + region
    uniq, inv = np.unique(key, return_inverse=True)
    sums = np.bincount(inv, areas)
    up = uniq // n
    count = int(p.max()) + 1
    piece_area = np.bincount(up, sums, count)
    order = np.lexsort((uniq % n, -sums, up))  # per piece: largest sum first, then the lower region
    first = order[np.r_[True, up[order][1:] != up[order][:-1]]]
    dominant = np.zeros(count, np.int64)
    dominant[up[first]] = uniq[first] % n
    small = (areas.sum() / n) * 0.5 > piece_area
    return np.where(small[p], dominant[p], region)


def project_numpy(q, path, chunk=65536):
    a, d = path[:-1], np.diff(path, axis=0)
    dd = np.einsum("ij,ij->i", d, d)
    ln = np.sqrt(dd)
    s = np.concatenate([[0.0], np.cumsum(ln)])
    dist = np.empty(len(q))
    pos = np.empty(len(q))
    for b in range(0, len(q), chunk):
        qc = q[b : b + chunk]
        rel = qc[:, None, :] - a[None]
        t = np.clip(np.einsum("qsj,sj->qs", rel, d) / dd, 0.0, 1.0)
        e = rel - t[..., None] * d[None]
        e2 = np.einsum("qsj,qsj->qs", e, e)
        k = np.argmin(e2, axis=1)
        r = np.arange(len(qc))
        dist[b : b + chunk] = np.sqrt(e2[r, k])
        pos[b : b + chunk] = (t[r, k] * ln[k] + s[k]) / s[-1]
    return dist, pos


PEAK_SCRIPT = r"""
import sys
sys.path.insert(0, {bench!r})
import numpy as np
from bench_regions import merge_inputs
import vanto_hairkit_native, vanto_hairkit_probe as probe
args = merge_inputs()
def hwm():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM"):
            return int(line.split()[1])
before = hwm()
probe.regions_merge_areas(*args)
print((hwm() - before) / 1024.0)
"""


def main():
    header("cloth regions")
    areas, piece, region, n = merge_inputs()
    assert np.array_equal(probe.regions_merge_areas(areas, piece, region, n), numpy_merge(areas, piece, region, n))
    ours = lambda: probe.regions_merge_areas(areas, piece, region, n)
    peer = lambda: numpy_merge(areas, piece, region, n)
    ours()
    a, b = best_pair(ours, peer, repeat=5)
    row("piece_region_areas 200k v, 60k pieces, 10k reg", a, b, "numpy", one_thread(ours, 3))
    print(f"    target under 10 ms{'' if a < 0.010 else '  (above target)'}")
    peak = subprocess.run([sys.executable, "-c", PEAK_SCRIPT.format(bench=os.path.dirname(os.path.abspath(__file__)))],
                          capture_output=True, text=True, check=True).stdout.strip()
    print(f"    peak memory growth of the call: {float(peak):.1f} MB (target under 50 MB; a dense table: 4.8 GB)")

    rng = np.random.default_rng(1)
    path = np.cumsum(rng.normal(0, 0.02, (25, 3)), axis=0)
    q = rng.normal(0, 0.1, (1_000_000, 3)) + path.mean(axis=0)
    d0, p0 = probe.regions_project(q, path)
    d1, p1 = project_numpy(q, path)
    assert np.allclose(d0, d1, rtol=1e-12, atol=1e-12) and np.allclose(p0, p1, rtol=1e-12, atol=1e-12)
    ours = lambda: probe.regions_project(q, path)
    peer = lambda: project_numpy(q, path)
    a, b = best_pair(ours, peer, repeat=3)
    row("project_onto_path 1M queries, 25 points", a, b, "numpy", one_thread(ours, 2))
    print(f"    goal 10x{'' if b / a >= 10 else '  (below goal)'}")


if __name__ == "__main__":
    main()

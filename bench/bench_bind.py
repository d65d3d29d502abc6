"""Binding and mesh pieces against their NumPy/SciPy peers: best of a few runs, ratios printed.

qs_bind: a 60,000-triangle sphere head in 16 regions and 200,000 points near it, against the
nearest triangle by a cKDTree over the centroids (16 candidates, workers=-1) and vectorised
exact distances. The peer finds only the nearest triangle (no regions, no four slots, no
weights), so the ratio understates the work ours does. Also: the serial mesh build alone
(qs_bind without points), and the peak memory of one call in a fresh process.

mesh_pieces: 1,000,000 vertices in 5,000 grid pieces, against the CSR adjacency built from the
triangles plus scipy.sparse.csgraph.connected_components (one thread, like ours).

Run: make bench (or .venv/bin/python bench/bench_bind.py after make build)
"""
import subprocess
import sys

import numpy as np
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import connected_components
from scipy.spatial import cKDTree

import vanto_hairkit_native as vh

from common import best_pair, header, one_thread, row  # noqa: E402


def sphere_head(rows=150, cols=200):
    """A closed lat-long sphere of 2 * rows * cols triangles, 16 regions by angle."""
    theta = np.linspace(0, np.pi, rows + 1)
    phi = np.linspace(0, 2 * np.pi, cols, endpoint=False)
    t, p = np.meshgrid(theta, phi, indexing="ij")
    rest = np.stack([np.sin(t) * np.cos(p), np.sin(t) * np.sin(p), np.cos(t)], -1).reshape(-1, 3) * 0.1
    i, j = np.meshgrid(np.arange(rows), np.arange(cols), indexing="ij")
    a = i * cols + j
    b = i * cols + (j + 1) % cols
    tris = np.concatenate([np.stack([a, a + cols, b], -1).reshape(-1, 3),
                           np.stack([b, a + cols, b + cols], -1).reshape(-1, 3)]).astype(np.int64)
    tregions = np.concatenate([(i * 4 // rows) * 4 + (j * 4 // cols)] * 2).ravel().astype(np.uint32)
    return rest.astype(np.float32), tris, tregions


def near_points(rest, tris, tregions, n, seed=0):
    rng = np.random.default_rng(seed)
    k = rng.integers(0, len(tris), n)
    bary = rng.dirichlet([1, 1, 1], n)
    pts = (rest[tris[k]].astype(np.float64) * bary[:, :, None]).sum(1)
    pts *= 1 + rng.normal(0, 0.02, (n, 1))
    regions = tregions[k].astype(np.int64)
    regions[rng.random(n) < 0.05] = -1
    return pts.astype(np.float32), regions


def peer_nearest(rest, tris, pts, k=16):
    """Nearest triangle of each point: cKDTree over centroids, exact distances to k candidates."""
    corners = rest[tris].astype(np.float64)
    tree = cKDTree(corners.mean(1))
    _, cand = tree.query(pts, k=k, workers=-1)
    A, B, C = (corners[cand, m] for m in range(3))
    q = pts.astype(np.float64)[:, None, :]

    def seg(a, b):
        ab = b - a
        s = np.clip(((q - a) * ab).sum(-1) / np.maximum((ab * ab).sum(-1), 1e-300), 0, 1)
        return (((a + s[..., None] * ab) - q) ** 2).sum(-1)

    nrm = np.cross(B - A, C - A)
    nn = np.maximum((nrm * nrm).sum(-1), 1e-300)
    foot = q - nrm * (((q - A) * nrm).sum(-1) / nn)[..., None]
    inside = np.ones(cand.shape, bool)
    for a, b in ((A, B), (B, C), (C, A)):
        inside &= (np.cross(b - a, foot - a) * nrm).sum(-1) >= 0
    plane = np.where(inside, ((foot - q) ** 2).sum(-1), np.inf)
    d = np.minimum.reduce([plane, seg(A, B), seg(B, C), seg(C, A)])
    return cand[np.arange(len(pts)), d.argmin(1)]


def grid_pieces(pieces=5000, nx=10, ny=20):
    i, j = np.meshgrid(np.arange(nx - 1), np.arange(ny - 1), indexing="ij")
    a = (i * ny + j).ravel()
    one = np.concatenate([np.stack([a, a + ny, a + 1], 1), np.stack([a + 1, a + ny, a + ny + 1], 1)])
    tris = (one[None] + (np.arange(pieces) * nx * ny)[:, None, None]).reshape(-1, 3).astype(np.int64)
    return pieces * nx * ny, tris


def peer_pieces(n, tris):
    e = np.concatenate([tris[:, [0, 1]], tris[:, [0, 2]]])
    g = csr_matrix((np.ones(len(e), np.int8), (e[:, 0], e[:, 1])), shape=(n, n))
    return connected_components(g, directed=False)


PEAK = """
import sys, threading, time
sys.path.insert(0, {here!r})
import numpy as np, vanto_hairkit_native as vh
from bench_bind import sphere_head, near_points, peer_nearest
rest, tris, tregions = sphere_head()
pts, regions = near_points(rest, tris, tregions, 200_000)
vh.qs_bind(rest[:3], tris[:1] * 0 + [[0, 1, 2]], tregions[:1], pts[:1000], regions[:1000])  # starts the pool
page = 4096
rss = lambda: int(open("/proc/self/statm").read().split()[1]) * page
base = rss()
peak = [base]
done = threading.Event()
def watch():
    while not done.is_set():
        peak[0] = max(peak[0], rss())
        time.sleep(0.0005)
w = threading.Thread(target=watch)
w.start()
if {which!r} == "ours":
    out = vh.qs_bind(rest, tris, tregions, pts, regions)
else:
    out = peer_nearest(rest, tris, pts)
done.set()
w.join()
print((max(peak[0], rss()) - base) // 1024)
"""


def peak_kib(which):
    import os

    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, "-c", PEAK.format(here=here, which=which)], capture_output=True, text=True)
    return int(out.stdout.strip()) if out.returncode == 0 else float("nan")


def main():
    header("binding and mesh pieces")
    rest, tris, tregions = sphere_head()
    pts, regions = near_points(rest, tris, tregions, 200_000)
    no_pts, no_regions = np.zeros((0, 3), np.float32), np.zeros(0, np.int64)

    ours = lambda: vh.qs_bind(rest, tris, tregions, pts, regions)
    peer = lambda: peer_nearest(rest, tris, pts)
    ours()
    a, b = best_pair(ours, peer)
    row(f"qs_bind {len(tris)} tris, {len(pts)} points", a, b, "cKDTree+numpy", one_thread(ours, 2))
    build = lambda: vh.qs_bind(rest, tris, tregions, no_pts, no_regions)
    from common import best_of

    print(f"  mesh build alone (serial, lock held): {best_of(build, 5) * 1e3:.2f} ms")
    agree = (vh.qs_bind(rest, tris, tregions, pts, np.full(len(pts), -1))[1][:, 0] == (peer_nearest(rest, tris, pts) & 0xFFFF)).mean()
    print(f"  nearest triangle agrees with the peer on {agree * 100:.2f}% of the points (region -1)")
    print(f"  peak memory above the inputs, one call (sampled RSS): ours {peak_kib('ours') / 1024:.1f} MiB, peer {peak_kib('peer') / 1024:.1f} MiB")

    n, ptris = grid_pieces()
    ours = lambda: vh.mesh_pieces(n, ptris)
    peer = lambda: peer_pieces(n, ptris)
    assert vh.mesh_pieces(n, ptris).max() == 4999
    a, b = best_pair(ours, peer)
    row(f"mesh_pieces {n} vertices, {len(ptris)} tris", a, b, "csr+csgraph")


if __name__ == "__main__":
    main()

"""Strand-fitter pieces against their NumPy/SciPy peers: mask dilation and erosion of the UV raster,
and the UV samples along strands (arc-length resampling plus closest head points).

Run: make bench (or .venv/bin/python bench/bench_fit.py after make build)
"""
import numpy as np
import scipy.ndimage as ndi
from scipy.spatial import cKDTree

from common import best_pair, header, one_thread, probe, row


def uv_sphere(rings=100, segments=200, radius=0.1):
    """A latitude-longitude sphere of 2 * rings * segments triangles with per-corner UVs."""
    lat = np.linspace(0.05, np.pi - 0.05, rings + 1)
    lon = np.linspace(0.0, 2 * np.pi, segments + 1)
    la, lo = np.meshgrid(lat, lon, indexing="ij")
    pts = np.column_stack([np.sin(la).ravel() * np.cos(lo).ravel(), np.sin(la).ravel() * np.sin(lo).ravel(),
                           np.cos(la).ravel()]) * radius
    uv = np.column_stack([lo.ravel() / (2 * np.pi), la.ravel() / np.pi])
    w = segments + 1
    j, i = np.meshgrid(np.arange(rings), np.arange(segments), indexing="ij")
    a = (j * w + i).ravel()
    b, c, d = a + 1, a + w, a + w + 1
    tris = np.concatenate([np.column_stack([a, b, d]), np.column_stack([a, d, c])]).astype(np.int64)
    return pts, tris, np.ascontiguousarray(uv[tris])


def numpy_resample(strands, per, d):
    """Every strand of `per` points resampled to d points evenly along its arc length."""
    s = strands.reshape(-1, per, 3)
    seg = np.linalg.norm(np.diff(s, axis=1), axis=2)
    cum = np.concatenate([np.zeros((len(s), 1)), np.cumsum(seg, axis=1)], axis=1)
    target = cum[:, -1:] * np.linspace(0, 1, d)[None, :]
    idx = np.clip(np.array([np.searchsorted(c, t, side="right") - 1 for c, t in zip(cum, target)]), 0, per - 2)
    c0 = np.take_along_axis(cum, idx, 1)
    c1 = np.take_along_axis(cum, idx + 1, 1)
    f = np.where(c1 > c0, (target - c0) / np.where(c1 > c0, c1 - c0, 1), 0)[..., None]
    p0 = np.take_along_axis(s, idx[..., None], 1)
    p1 = np.take_along_axis(s, idx[..., None] + 1, 1)
    return (p0 + f * (p1 - p0)).reshape(-1, 3)


def numpy_closest_uvs(samples, tree, corners, uv, k=16):
    """The candidate search with cKDTree and NumPy: the k triangles with the nearest centres, the
    closest point of each (plane projection or nearest edge point), the best one's UV."""
    _, cand = tree.query(samples, k=k, workers=-1)
    a, b, c = corners[cand, 0], corners[cand, 1], corners[cand, 2]
    p = samples[:, None, :]
    ab, ac, ap = b - a, c - a, p - a
    d00, d01, d11 = (ab * ab).sum(-1), (ab * ac).sum(-1), (ac * ac).sum(-1)
    d20, d21 = (ap * ab).sum(-1), (ap * ac).sum(-1)
    den = d00 * d11 - d01 * d01
    v = (d11 * d20 - d01 * d21) / den
    w = (d00 * d21 - d01 * d20) / den
    u = 1 - v - w
    inside = (u >= 0) & (v >= 0) & (w >= 0)
    bary = np.stack([u, v, w], -1)
    q = a + v[..., None] * ab + w[..., None] * ac
    dist = np.where(inside, np.linalg.norm(p - q, axis=-1), np.inf)
    for (x, y, i, j) in ((a, b, 0, 1), (b, c, 1, 2), (c, a, 2, 0)):
        e = y - x
        t = np.clip(((p - x) * e).sum(-1) / (e * e).sum(-1), 0, 1)
        s = x + t[..., None] * e
        ds = np.linalg.norm(p - s, axis=-1)
        take = ds < dist
        dist = np.where(take, ds, dist)
        edge = np.zeros_like(bary)
        edge[..., i], edge[..., j] = 1 - t, t
        bary = np.where(take[..., None], edge, bary)
    best = np.argmin(dist, axis=1)
    rows = np.arange(len(samples))
    tri = cand[rows, best]
    return np.einsum("nk,nkj->nj", bary[rows, best], uv[tri])


def main():
    header("strand fitter")
    rng = np.random.default_rng(0)
    mask = (rng.random((1024, 1024)) < 0.01).astype(np.uint8)
    cross = ndi.generate_binary_structure(2, 1)
    for r in (3, 26):
        ours = lambda: probe.fitter_mask_dilate(mask, r)
        peer = lambda: ndi.binary_dilation(mask, cross, iterations=r)
        ours()
        a, b = best_pair(ours, peer, 5)
        row(f"mask_dilate 1024^2, r = {r}", a, b, "binary_dilation", one_thread(ours))
        full = ndi.binary_dilation(mask, cross, iterations=4).astype(np.uint8)
        ours = lambda: probe.fitter_mask_erode(full, r)
        peer = lambda: ndi.binary_erosion(full, cross, iterations=r)
        a, b = best_pair(ours, peer, 5)
        row(f"mask_erode 1024^2, r = {r}", a, b, "binary_erosion", one_thread(ours))

    pts, tris, uv = uv_sphere()
    per, d, n = 6, 8, 30000
    roots = rng.normal(size=(n, 3))
    roots = roots / np.linalg.norm(roots, axis=1, keepdims=True) * 0.101
    steps = rng.normal(0, 0.004, (n, per, 3))
    steps[:, 0] = 0
    strands = (roots[:, None, :] + np.cumsum(steps, axis=1)).reshape(-1, 3)
    counts = np.full(n, per, np.int64)
    corners = pts[tris]
    centres = corners.mean(axis=1)

    def peer():
        tree = cKDTree(centres)
        return numpy_closest_uvs(numpy_resample(strands, per, d), tree, corners, uv)

    ours = lambda: probe.fitter_strand_sample_uvs(strands, counts, pts, tris, uv, d)
    got, want = ours(), peer()
    diff = np.abs(got - want)
    diff[:, 0] = np.minimum(diff[:, 0], np.abs(1 - diff[:, 0]))  # u = 0 and u = 1 meet at the seam
    assert diff.max() < 1e-6, diff.max()
    a, b = best_pair(ours, peer, 2)
    row(f"strand_sample_uvs {n} x {d}, {len(tris)} triangles", a, b, "cKDTree+NumPy", one_thread(ours, 2))


if __name__ == "__main__":
    main()

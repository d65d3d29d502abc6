"""Strand-fitter pieces against their NumPy/SciPy peers: mask dilation and erosion of the UV raster,
and the UV samples along strands (arc-length resampling plus closest head points). The beard fit
(10,000 strands, 20 patches, 2048^2 darkness map; time and peak memory at N and 1 threads, no peer
for the whole fit) and its reference planes against cKDTree + batched eigh.

Run: make bench (or .venv/bin/python bench/bench_fit.py after make build)
"""
import numpy as np
import scipy.ndimage as ndi
from scipy.spatial import cKDTree

import vanto_hairkit_native as vh
from common import best_of, best_pair, header, one_thread, peak_growth, probe, row, uv_sphere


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


# --- eyebrow fit: the whole fit (3,000 strands, 4 patches, 2048^2 darkness map; time and peak
# memory at N and 1 threads, no peer), and one brow's 72-candidate scoring against
# scipy.signal.fftconvolve of the same windows and candidate grids.

def eyebrow_scene(rng, per=8, n=65, size=0.25):
    """A flat face (n x n vertices over size^2, UV = position / size): two brows of 900 strands and
    two lash lines of 600 lying along +u, their dark areas a few cells away in a 2048^2 map."""
    import vanto_hairkit_native as vh

    pts, tris = fitter_points_tris(n, size)
    uv = np.ascontiguousarray(pts[tris][:, :, :2] / size)
    brows, lashes = [(0.20, 0.35, 0.78, 0.80), (0.60, 0.75, 0.78, 0.80)], [(0.20, 0.35, 0.60, 0.604), (0.60, 0.75, 0.60, 0.604)]
    boxes = [(b, 900) for b in brows] + [(b, 600) for b in lashes]
    ruv = np.vstack([np.column_stack([rng.uniform(b[0], b[1], k), rng.uniform(b[2], b[3], k)]) for b, k in boxes])
    roots = np.column_stack([ruv * size, np.zeros(len(ruv))])
    t = np.linspace(0, 0.008, per)[None, :, None]
    strands = np.ascontiguousarray((roots[:, None, :] + t * np.array([1.0, 0.1, 0.0])).reshape(-1, 3))
    counts = np.full(len(roots), per, np.int64)
    dark = np.zeros((2048, 2048))
    for u0, u1, v0, v1 in brows:
        dv = 6 / 1024
        dark[int((1 - v1 - dv) * 2048):int((1 - v0 - dv) * 2048), int(u0 * 2048):int(u1 * 2048)] = 0.8
    for u0, u1, v0, v1 in lashes:
        dark[int((1 - 0.6065) * 2048):int((1 - 0.6045) * 2048), int(u0 * 2048):int(u1 * 2048)] = 0.8
    zone = np.flatnonzero(uv[:, :, 1].mean(1) > 0.7).astype(np.int64)
    return vh.StrandFitter(pts, tris, uv), strands, counts, dark, zone


def fitter_points_tris(n=65, size=0.25):
    """The flat face's vertices and triangles (as `eyebrow_scene` builds them)."""
    xs = np.linspace(0.0, size, n)
    gx, gy = np.meshgrid(xs, xs)
    pts = np.column_stack([gx.ravel(), gy.ravel(), np.zeros(n * n)])
    j, i = np.meshgrid(np.arange(n - 1), np.arange(n - 1), indexing="ij")
    a = (j * n + i).ravel()
    tris = np.concatenate([np.column_stack([a, a + 1, a + n + 1]), np.column_stack([a, a + n + 1, a + n])]).astype(np.int64)
    return pts, tris


def brow_windows(rng, h=120, w=260, r=20, samples=14400):
    """A brow's search window (weights and target cells) and its UV samples and roots."""
    x0, y0 = 300, 780
    weight = np.zeros((h, w))
    weight[r + 10:h - r - 10, r + 10:w - r - 10] = rng.uniform(0.1, 0.6, (h - 2 * r - 20, w - 2 * r - 20))
    target = (weight > 0.2) * 1.0
    su = rng.uniform((x0 + r + 12) / 1024, (x0 + w - r - 12) / 1024, samples)
    sv = rng.uniform((y0 + r + 12) / 1024, (y0 + h - r - 12) / 1024, samples)
    s = np.column_stack([su, sv])
    return (x0, y0, h, w, r), weight, target, s, np.ascontiguousarray(s[::16])


def numpy_candidate_grids(cands, pivot, window, s, roots):
    """Per candidate the dilated sample grid and the root count grid (NumPy + ndimage)."""
    x0, y0, h, w, _ = window
    cross = ndi.generate_binary_structure(2, 1)
    out = []
    for angle, scale in cands:
        sn, cs = np.sin(angle), np.cos(angle)
        grids = []
        for p, add in ((s, False), (roots, True)):
            du, dv = p[:, 0] - pivot[0], p[:, 1] - pivot[1]
            q = np.column_stack([pivot[0] + scale * (cs * du - sn * dv), pivot[1] + scale * (cs * dv + sn * du)])
            x = np.minimum(1023, np.floor(np.maximum(0, q[:, 0] * 1024))).astype(int) - x0
            y = np.minimum(1023, np.floor(np.maximum(0, q[:, 1] * 1024))).astype(int) - y0
            k = (x >= 0) & (x < w) & (y >= 0) & (y < h)
            g = np.zeros((h, w))
            if add:
                np.add.at(g, (y[k], x[k]), 1.0)
            else:
                g[y[k], x[k]] = 1.0
                g = ndi.binary_dilation(g > 0, cross, iterations=2) * 1.0
            grids.append(g)
        out.append(grids)
    return out


def eyebrow_section():
    import vanto_hairkit_native  # noqa: F401
    from scipy.signal import fftconvolve

    from common import best_of, peak_growth

    rng = np.random.default_rng(5)
    fitter, strands, counts, dark, zone = eyebrow_scene(rng)
    out, moved = fitter.eyebrows(strands, counts, dark, zone)
    print(f"  ({(moved > 0).sum()} of {len(counts)} eyebrow strands moved, largest {moved.max() * 1e3:.2f} mm)")
    f = lambda: fitter.eyebrows(strands, counts, dark, zone)
    grown, _ = peak_growth(f)
    t, t1 = best_of(f, 3), one_thread(f, 2)
    print(f"  {'eyebrows 3000 strands, 4 patches, 2048^2':<44} ours {t * 1e3:9.3f} ms   "
          f"(1 thread: {t1 * 1e3:9.3f} ms)   peak +{grown / 1024:.1f} MiB")

    # Root triangles without area: a texel of 0, the shift reach capped at 128 cells, so every
    # candidate correlates over a 1024 x 1024 padded grid.
    pts, tris = fitter_points_tris()
    flat = pts.copy()
    flat[:, 1] = 0.0
    uv = np.ascontiguousarray(pts[tris][:, :, :2] / 0.25)
    uv[..., 1] = 0.75 + 0.1 * uv[..., 1]
    import vanto_hairkit_native as vh
    degenerate = vh.StrandFitter(flat, tris, uv)
    lying = strands.copy()
    lying[:, 1] = 0.0
    full = np.full((1024, 1024), 0.9)
    all_tris = np.arange(len(tris), dtype=np.int64)
    f = lambda: degenerate.eyebrows(lying, counts, full, all_tris)
    print(f"  {'eyebrows, texel 0 (reach capped at 128)':<44} ours {best_of(f, 2) * 1e3:9.3f} ms")

    window, weight, target, s, roots = brow_windows(rng)
    x0, y0, h, w, r = window
    cands = probe.fitter_brow_candidates()
    pivot = s.mean(0)
    box = np.array([x0, x0 + w, y0, y0 + h], np.int64)
    ours = lambda: probe.fitter_eyebrow_match(cands, pivot, box, s, roots, weight, target, weight.sum(), r)
    grids = numpy_candidate_grids(cands, pivot, window, s, roots)

    def peer():
        res = []
        for cover, rooted in grids:
            c1 = fftconvolve(weight, cover[::-1, ::-1])[h - 1 - r:h + r, w - 1 - r:w + r]
            c2 = fftconvolve(target, rooted[::-1, ::-1])[h - 1 - r:h + r, w - 1 - r:w + r]
            res.append(c1 / weight.sum() + c2 / len(roots))
        return res

    got, want = ours(), peer()
    assert max(np.abs(g[0] - p).max() for g, p in zip(got, want)) < 1e-9
    a, b = best_pair(ours, peer, 3)
    row(f"brow scoring 72 x {h}x{w}, reach {r}", a, b, "fftconvolve", one_thread(ours, 2))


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


def numpy_beard_frames(made, normals, strands, counts, k=12):
    """The peer of the reference elevations: cKDTree neighbours, batched eigh, the plane normal
    of the smallest eigenvalue turned to the head normal's side, the chord's angle over it."""
    idx = cKDTree(made).query(made, k=k, workers=-1)[1].reshape(len(made), k)
    nb = made[idx]
    d = nb - nb.sum(1)[:, None, :] * (1.0 / k)
    w, v = np.linalg.eigh(np.einsum("nki,nkj->nij", d, d))
    col = np.where(w[:, 0] > w[:, 1], 1, 0)
    col = np.where(np.where(col == 1, w[:, 1], w[:, 0]) > w[:, 2], 2, col)
    n = v[np.arange(len(made)), :, col]
    side = (n * normals).sum(1)[:, None]
    n = np.where(side < 0, -n, np.where(side == 0, 0.0, n))
    first = np.concatenate([[0], np.cumsum(counts)[:-1]])
    chord = strands[first + counts - 1] - strands[first]
    chord /= np.maximum(np.linalg.norm(chord, axis=1), 1e-12)[:, None]
    return np.arcsin(np.clip((n * chord).sum(1), -1, 1)) * 57.29577951308232


def beard_scene(rng, patches=20, per_patch=500, per=16):
    """A beard on the UV sphere: `patches` clumps of roots (UV discs of radius 0.02 on a 4 x 5
    grid), strands of `per` points leaning outward, dark blobs a few cells beside the clumps in a
    2048^2 darkness map, and reference points just above the roots."""
    pts, tris, uv = uv_sphere()
    centres = np.array([(0.3 + 0.1 * (i % 5), 0.35 + 0.1 * (i // 5)) for i in range(patches)])
    r = 0.02 * np.sqrt(rng.random(patches * per_patch))
    a = rng.uniform(0, 2 * np.pi, patches * per_patch)
    ruv = np.repeat(centres, per_patch, 0) + np.column_stack([r * np.cos(a), r * np.sin(a)])
    lat, lon = ruv[:, 1] * np.pi, ruv[:, 0] * 2 * np.pi
    normal = np.column_stack([np.sin(lat) * np.cos(lon), np.sin(lat) * np.sin(lon), np.cos(lat)])
    roots = normal * 0.1
    lean = normal + rng.normal(0, 0.3, normal.shape)
    t = np.linspace(0, 0.012, per)
    strands = np.ascontiguousarray((roots[:, None, :] + t[None, :, None] * lean[:, None, :]).reshape(-1, 3))
    counts = np.full(len(roots), per, np.int64)
    dark = np.zeros((2048, 2048))
    yy, xx = np.mgrid[0:2048, 0:2048]
    u, v = (xx + 0.5) / 2048, 1 - (yy + 0.5) / 2048
    for c in centres + rng.normal(0, 0.004, centres.shape):
        dark[(u - c[0]) ** 2 + (v - c[1]) ** 2 < 0.018 ** 2] = 0.6
    fh = np.flatnonzero((uv[:, :, 1].mean(1) > 0.25) & (uv[:, :, 1].mean(1) < 0.8)).astype(np.int64)
    made = roots + normal * 0.002
    return vh.StrandFitter(pts, tris, uv), strands, counts, dark, fh, made


def beard_section():
    rng = np.random.default_rng(3)
    fitter, strands, counts, dark, fh, made = beard_scene(rng)
    out, moved = fitter.beard(strands, counts, dark, fh, made)
    print(f"  ({(moved > 0).sum()} of {len(counts)} beard strands moved, largest {moved.max() * 1e3:.2f} mm)")
    f = lambda: fitter.beard(strands, counts, dark, fh, made)
    t = best_of(f, 3)
    t1 = one_thread(f, 2)
    kib, _ = peak_growth(f)
    print(f"  {'beard, 10000 strands x 16, 20 patches, 2048^2 darkness':<58} {t * 1e3:8.1f} ms   "
          f"1 thread {t1 * 1e3:8.1f} ms   peak +{kib / 1024:6.1f} MiB")

    # Reference points sampling a lower-face surface (a sphere cap of radius 0.1, 0.5 mm noise).
    n = 100000
    lat, lon = rng.uniform(0.5 * np.pi, 0.8 * np.pi, n), rng.uniform(-0.6 * np.pi, 0.6 * np.pi, n)
    normals = np.column_stack([np.sin(lat) * np.cos(lon), np.sin(lat) * np.sin(lon), np.cos(lat)])
    made = normals * 0.1 + rng.normal(0, 0.0005, (n, 3))
    counts = np.full(n, 4, np.int64)
    strands = np.ascontiguousarray((made[:, None, :] + np.cumsum(rng.normal(0, 0.002, (n, 4, 3)), 1)).reshape(-1, 3))
    ours = lambda: probe.fitter_beard_frames(made, normals, strands, counts)
    peer = lambda: numpy_beard_frames(made, normals, strands, counts)
    assert np.abs(ours() - peer()).max() < 1e-9
    a, b = best_pair(ours, peer, 3)
    row(f"beard_frames_job {n} strands, k = 12", a, b, "cKDTree+eigh", one_thread(ours))


def degenerate_section():
    """The beard and eyebrow fits over a head scaled by 1e-9 (root triangles of almost no area):
    every radius in cells saturates, the shift reaches its cap; 360 two-point strands in six
    patches, a 64 x 64 darkness map."""
    xs = np.linspace(0.0, 0.1, 9)
    gx, gy = np.meshgrid(xs, xs)
    points = np.column_stack([gx.ravel(), gy.ravel(), np.zeros(81)])
    tris = np.array([t for j in range(8) for i in range(8)
                     for t in ((9 * j + i, 9 * j + i + 1, 9 * j + i + 10), (9 * j + i, 9 * j + i + 10, 9 * j + i + 9))],
                    np.int64)
    uv = np.ascontiguousarray(points[tris][:, :, :2] / 0.1)
    scale = 1e-9
    fitter = vh.StrandFitter(points * scale, tris, uv)
    rng = np.random.default_rng(1)
    centres = np.array([[0.3, 0.7], [0.5, 0.72], [0.7, 0.7], [0.3, 0.3], [0.5, 0.3], [0.7, 0.3]])
    uvr = np.repeat(centres, 60, axis=0) + rng.uniform(-8, 8, (360, 2)) / 1024
    roots = np.column_stack([uvr * 0.1 * scale, np.zeros(360)])
    strands = np.repeat(roots, 2, axis=0)
    strands[1::2, 2] += 0.004 * scale
    counts = np.full(360, 2, np.int64)
    dark = rng.random((64, 64))
    zone = np.arange(len(tris), dtype=np.int64)
    for name in ("beard", "eyebrows"):
        f = lambda: getattr(fitter, name)(strands, counts, dark, zone)
        t = best_of(f, 2)
        print(f"  {name + ' over a head of no size, 360 strands, 64^2 darkness':<58} {t * 1e3:8.1f} ms   "
              f"1 thread {one_thread(f, 1) * 1e3:8.1f} ms")


if __name__ == "__main__":
    main()
    eyebrow_section()
    beard_section()
    degenerate_section()

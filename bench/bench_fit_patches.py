"""StrandFitter.hair_texture on a 40,000-triangle head with 30,000 strands and a 2048^2 face
texture (time and peak memory, N and 1 threads; no peer for the whole fit), and
StrandFitter.patches (kind "eyebrow", 20,000 strands) against SciPy's gaussian_filter and label
with NumPy grouping of the same root cells.

Run: make bench (or .venv/bin/python bench/bench_fit_patches.py after make build)
"""
import numpy as np
from scipy import ndimage

import vanto_hairkit_native as vh
from common import best_of, best_pair, header, one_thread, peak_growth, probe, row, upper_strands, uv_sphere


def timed(label, f):
    f()
    t = best_of(f, 3)
    t1 = one_thread(f, 2)
    kib, _ = peak_growth(f)
    print(f"  {label:<58} {t * 1e3:8.1f} ms   1 thread {t1 * 1e3:8.1f} ms   peak +{kib / 1024:6.1f} MiB")


def scipy_patches(uvs):
    """The peer: count raster, blur, threshold, labels, the roots grouped by label (>= 25)."""
    y = np.minimum(1023, np.floor(np.maximum(0.0, uvs[:, 1] * 1024))).astype(np.int64)
    x = np.minimum(1023, np.floor(np.maximum(0.0, uvs[:, 0] * 1024))).astype(np.int64)
    counts = np.zeros((1024, 1024))
    np.add.at(counts, (y, x), 1.0)
    mask = ndimage.gaussian_filter(counts, 3, mode="reflect", truncate=4) > 0.01
    labels, n = ndimage.label(mask)
    root = labels[y, x]
    order = np.argsort(root, kind="stable")
    bounds = np.searchsorted(root[order], np.arange(n + 2))
    return [order[bounds[l]:bounds[l + 1]] for l in range(1, n + 1) if bounds[l + 1] - bounds[l] >= 25]


def main():
    header("strand fitter patches and hair texture")
    rng = np.random.default_rng(0)
    pts, tris, uv = uv_sphere()
    fitter = vh.StrandFitter(pts, tris, uv)
    n, per = 30000, 16
    strands, counts = upper_strands(rng, n, per)
    # Texture: dark hair over the bottom 60% of the image (v < 0.6), skin above.
    tex = rng.integers(150, 230, (2048, 2048, 3)).astype(np.uint8)
    tex[820:] = rng.integers(10, 80, (2048 - 820, 2048, 3)).astype(np.uint8)
    hair = np.flatnonzero(uv[:, :, 1].mean(1) < 0.6).astype(np.int64)
    fh = np.flatnonzero(uv[:, :, 1].mean(1) > 0.7).astype(np.int64)
    out, push, spread = fitter.hair_texture(strands, counts, tex, fh, hair)
    print(f"  ({(push > 0).sum()} roots pushed, {(spread > 0).sum()} spread)")
    timed(f"hair_texture, {n} strands x {per}, {len(tris)} triangles, 2048^2",
          lambda: fitter.hair_texture(strands, counts, tex, fh, hair))

    # Eyebrow clumps: 20,000 roots in 12 clumps.
    m = 20000
    centres = np.column_stack([rng.uniform(0.1, 0.9, 12), rng.uniform(0.2, 0.4, 12)])
    uvr = centres[rng.integers(0, 12, m)] + rng.normal(0, 0.01, (m, 2))
    theta, phi = uvr[:, 1] * np.pi, uvr[:, 0] * 2 * np.pi
    broots = np.column_stack([np.sin(theta) * np.cos(phi), np.sin(theta) * np.sin(phi), np.cos(theta)]) * 0.1
    bstrands = np.ascontiguousarray(np.repeat(broots, 4, 0) + rng.normal(0, 1e-4, (4 * m, 3)))
    bcounts = np.full(m, 4, np.int64)
    ours = lambda: fitter.patches("eyebrow", bstrands, bcounts)
    got = ours()
    if probe is not None:
        starts = np.arange(m) * 4
        _, uvs, _ = probe.fitter_root_uvs(bstrands, bcounts, pts, tris, uv)
        peer = lambda: scipy_patches(uvs)
        assert sorted(map(tuple, (p[2] for p in got))) == sorted(map(tuple, peer()))
        a, b = best_pair(ours, peer, 3)
        row(f"patches eyebrow, {m} strands ({len(got)} patches)", a, b,
            "gaussian_filter + label + NumPy grouping (root UVs given)", one_thread(ours, 2))
        # A fitter builds its head's closest-point search on its first call and keeps it.
        fresh = lambda: vh.StrandFitter(pts, tris, uv).patches("eyebrow", bstrands, bcounts)
        a, b = best_pair(fresh, peer, 3)
        row(f"patches eyebrow, first call of a new fitter", a, b, "the same peer", one_thread(fresh, 2))
        core = lambda: probe.fitter_root_patch_labels(uvs)
        a, b = best_pair(core, peer, 3)
        row(f"root_patch_labels, {m} root UVs", a, b, "the same peer", one_thread(core, 2))
    else:
        timed(f"patches eyebrow, {m} strands", ours)


if __name__ == "__main__":
    main()

"""StrandFitter.coverage and .fill on a 40,000-triangle head with 30,000 strands of 16 points and a
2048^2 face texture (time and peak memory, N and 1 threads; no peer for the whole call), and the
texture lightness resampling against a NumPy reshape-mean of the same 4 x 4 blocks.

Run: make bench (or .venv/bin/python bench/bench_fit_coverage.py after make build)
"""
import numpy as np

import vanto_hairkit_native as vh
from common import best_of, best_pair, header, one_thread, peak_growth, probe, row, upper_strands, uv_sphere


def numpy_block_lightness(tex):
    """The 4 x 4 block means of a 4096^2 texture, rounded half away from zero, V flipped."""
    blocks = tex[::-1, :, :3].reshape(1024, 4, 1024, 4, 3).mean(axis=(1, 3))
    return np.floor(blocks + 0.5).sum(axis=2) / 3


def timed(label, f):
    f()
    t = best_of(f, 3)
    t1 = one_thread(f, 2)
    kib, _ = peak_growth(f)
    print(f"  {label:<58} {t * 1e3:8.1f} ms   1 thread {t1 * 1e3:8.1f} ms   peak +{kib / 1024:6.1f} MiB")


def main():
    header("strand fitter coverage and fill")
    rng = np.random.default_rng(0)
    pts, tris, uv = uv_sphere()
    fitter = vh.StrandFitter(pts, tris, uv)
    n, per = 30000, 16
    strands, counts = upper_strands(rng, n, per)
    # Texture: dark hair over the bottom half of the image (v < 0.5, where the roots are), skin above.
    tex = rng.integers(150, 230, (2048, 2048, 3)).astype(np.uint8)
    tex[1024:] = rng.integers(10, 80, (1024, 2048, 3)).astype(np.uint8)
    zone = np.flatnonzero(uv[:, :, 1].mean(1) < 0.5).astype(np.int64)
    fh = np.flatnonzero(uv[:, :, 1].mean(1) > 0.6).astype(np.int64)
    args = ("hair", strands, counts, zone, fh)
    cov = fitter.coverage(*args, tex_pixels=tex)
    added = fitter.fill(*args, tex_pixels=tex)
    print(f"  (covered share {cov[1]:.3f}, root share {cov[2]:.3f}, {len(added[1])} strands added)")
    timed(f"coverage, {n} strands x {per}, {len(tris)} triangles, 2048^2", lambda: fitter.coverage(*args, tex_pixels=tex))
    timed(f"fill, {n} strands x {per}, {len(tris)} triangles, 2048^2", lambda: fitter.fill(*args, tex_pixels=tex))

    if probe is None:
        return
    big = rng.integers(0, 256, (4096, 4096, 3), dtype=np.uint8)
    ours = lambda: probe.fitter_hair_lightness(big, False)
    peer = lambda: numpy_block_lightness(big)
    assert np.array_equal(ours(), peer())
    a, b = best_pair(ours, peer, 3)
    row("hair_target_job 4096^2 RGB -> 1024^2", a, b, "NumPy reshape-mean", one_thread(ours, 2))


if __name__ == "__main__":
    main()

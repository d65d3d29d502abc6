"""hair_views_depth: 26 views at 512 x 512 of a 200,000-triangle mesh (time and peak memory), and
the ratio to a NumPy rasteriser with the same formulas on a 2,000-triangle subset (two views)."""
import os
import sys

import numpy as np

import vanto_hairkit_native as vh

from common import best_of, header, peak_growth, row

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from depth_views_reference import reference_views  # noqa: E402

RES = 512


def sphere_mesh(rows, cols):
    """A UV sphere of radius 1 with a little relief: 2 * rows * cols triangles."""
    theta = np.linspace(0.05, np.pi - 0.05, rows + 1)
    phi = np.linspace(0, 2 * np.pi, cols, endpoint=False)
    t, p = np.meshgrid(theta, phi, indexing="ij")
    r = 1 + 0.03 * np.sin(7 * t) * np.cos(5 * p)
    pos = np.stack([r * np.sin(t) * np.cos(p), r * np.cos(t), r * np.sin(t) * np.sin(p)], axis=-1).reshape(-1, 3)
    i, j = np.meshgrid(np.arange(rows), np.arange(cols), indexing="ij")
    a = i * cols + j
    b = i * cols + (j + 1) % cols
    c, d = a + cols, b + cols
    tris = np.concatenate([np.stack([a, b, c], -1).reshape(-1, 3), np.stack([b, d, c], -1).reshape(-1, 3)])
    return pos, tris.astype(np.int64)


def rotations(count):
    out = []
    for k in range(count):
        yaw, pitch = 2 * np.pi * k / count, 0.4 * np.sin(k)
        cy, sy, cp, sp = np.cos(yaw), np.sin(yaw), np.cos(pitch), np.sin(pitch)
        ry = np.array([[cy, 0, sy], [0, 1, 0], [-sy, 0, cy]])
        rx = np.array([[1, 0, 0], [0, cp, -sp], [0, sp, cp]])
        out.append(rx @ ry)
    return np.stack(out)


def main():
    header(f"hair_views_depth at {RES} x {RES} (one thread by design)")
    pos, tris = sphere_mesh(316, 316)
    rots = rotations(26)
    centre, scale = (0.0, 0.0, 0.0), 1.1
    call = lambda: vh.hair_views_depth(pos, tris, centre, scale, rots, RES)
    t = best_of(call, 3)
    kib, out = peak_growth(call)
    print(f"  26 views of {len(tris)} triangles: {t * 1e3:.1f} ms, peak memory +{kib / 1024:.1f} MiB "
          f"(result {out.nbytes / 2**20:.1f} MiB)")

    rng = np.random.default_rng(0)
    subset = tris[rng.choice(len(tris), 2000, replace=False)]
    two = rots[:2]
    ours = lambda: vh.hair_views_depth(pos, subset, centre, scale, two, RES)
    peer = lambda: reference_views(pos, subset, centre, scale, two, RES)
    assert np.array_equal(ours(), peer())
    a = best_of(ours, 5)
    b = best_of(peer, 1)
    row("2 views of 2,000 triangles", a, b, "numpy")


if __name__ == "__main__":
    main()

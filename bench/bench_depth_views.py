"""hair_views_depth: 26 views at 512 x 512 of a 200,000-triangle mesh (time and peak memory), and
the ratio to a NumPy rasteriser with the same formulas on a 2,000-triangle subset (two views)."""
import numpy as np

import vanto_hairkit_native as vh

from common import best_of, header, peak_growth, row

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


def numpy_views(pos, tris, centre, scale, rots, res):
    """The same formulas in NumPy, one triangle at a time over its clamped box."""
    out = np.full((len(rots), res, res), -np.inf)
    k, h = 1.0 / scale, max(res - 1, 0) * 0.5
    d = pos - centre
    for r, m in enumerate(rots):
        u = (((m[0, 0] * d[:, 0] + m[0, 1] * d[:, 1]) + m[0, 2] * d[:, 2]) * k + 1.0) * h
        v = (((m[1, 0] * d[:, 0] + m[1, 1] * d[:, 1]) + m[1, 2] * d[:, 2]) * k + 1.0) * h
        z = (m[2, 0] * d[:, 0] + m[2, 1] * d[:, 1]) + m[2, 2] * d[:, 2]
        for ia, ib, ic in tris:
            au, av, az, bu, bv, bz, cu, cv, cz = u[ia], v[ia], z[ia], u[ib], v[ib], z[ib], u[ic], v[ic], z[ic]
            s = (av - cv) * (cu - bu) + (au - cu) * (bv - cv)
            if abs(s) < 1e-9:
                continue
            x0, x1 = max(int(np.floor(min(au, bu, cu))), 0), min(int(np.ceil(max(au, bu, cu))), res - 1)
            y0, y1 = max(int(np.floor(min(av, bv, cv))), 0), min(int(np.ceil(max(av, bv, cv))), res - 1)
            if x0 > x1 or y0 > y1:
                continue
            q = 1.0 / s
            x, y = np.meshgrid(np.arange(x0, x1 + 1, dtype=float), np.arange(y0, y1 + 1, dtype=float))
            a = ((bv - cv) * (x - cu) + (cu - bu) * (y - cv)) * q
            b = ((cv - av) * (x - cu) + (au - cu) * (y - cv)) * q
            c = (1.0 - a) - b
            depth = c * cz + (b * bz + a * az)
            box = out[r, y0:y1 + 1, x0:x1 + 1]
            w = (a >= -1e-7) & (b >= -1e-7) & (c >= -1e-7) & (depth > box)
            box[w] = depth[w]
    return out.astype(np.float32).reshape(-1)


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
    peer = lambda: numpy_views(pos, subset, np.array(centre), scale, two, RES)
    assert np.array_equal(ours(), peer())
    a = best_of(ours, 5)
    b = best_of(peer, 1)
    row("2 views of 2,000 triangles", a, b, "numpy")


if __name__ == "__main__":
    main()

"""NumPy transcriptions of the capsule model in its operation order (tests and benchmark).

`np_clearance` and `np_lift` give bit for bit what `clearance` and `cloth_lifted` give."""
import numpy as np


def np_capsules(shapes):
    ax = shapes[:, 3:6]
    n = np.sqrt((ax[:, 0] * ax[:, 0] + ax[:, 1] * ax[:, 1]) + ax[:, 2] * ax[:, 2])
    n = np.where(n > 1e-12, n, 1e-12)
    u = ax / n[:, None]
    start = shapes[:, 0:3] - shapes[:, 8:9] * u
    length = 2.0 * shapes[:, 8]
    length = np.where(length > 1e-6, length, 1e-6)
    return [(start[k], u[k], shapes[k, 6], shapes[k, 7], length[k]) for k in range(len(shapes))]


def np_distance(p, cap):
    s, u, r0, r1, L = cap
    d0, d1, d2 = p[:, 0] - s[0], p[:, 1] - s[1], p[:, 2] - s[2]
    q = (d0 * d0 + d1 * d1) + d2 * d2
    a = (u[0] * d0 + u[1] * d1) + u[2] * d2
    off = q - a * a
    h = np.sqrt(np.where(off > 0, off, 0.0))
    t = a - h * (r0 - r1) / L
    t = np.where(t > 0, t, 0.0)
    t = np.where(t < L, t, L)
    e = q - (2.0 * a - t) * t
    e = np.where(e > 0, e, 0.0)
    return np.sqrt(e) - (r0 + (r1 - r0) * t / L)


def np_clearance(p, caps, chunk=None):
    """Minimum over the capsules in list order, NaN skipped; `chunk` points at a time."""
    m = np.full(len(p), np.inf)
    chunk = chunk or max(len(p), 1)
    with np.errstate(all="ignore"):
        for b in range(0, len(p), chunk):
            pc, mc = p[b : b + chunk], m[b : b + chunk]
            for cap in caps:
                v = np_distance(pc, cap)
                mc = np.where(v < mc, v, mc)
            m[b : b + chunk] = mc
    return m


def np_lift(points, shapes, gap, step=1e-4):
    cur = points.copy()
    caps = np_capsules(shapes)
    if len(cur) == 0 or not caps:
        return cur
    with np.errstate(all="ignore"):
        for _ in range(4):
            d0 = np_clearance(cur, caps)
            pen = gap - d0
            depth = np.where(pen > 0, pen, 0.0)
            if depth.max() < 1e-5:
                break
            moving = np.nonzero(depth != 0)[0]  # the others stay as they are
            pc, dc, depth = cur[moving], d0[moving], depth[moving]
            g = []
            for k in range(3):
                moved = pc.copy()
                moved[:, k] = pc[:, k] + step
                g.append((np_clearance(moved, caps) - dc) / step)
            length = np.sqrt((g[0] * g[0] + g[1] * g[1]) + g[2] * g[2])
            length = np.where(length > 1e-9, length, 1e-9)
            cur = cur.copy()
            cur[moving] = np.stack([pc[:, k] + depth * g[k] / length for k in range(3)], axis=1)
    return cur

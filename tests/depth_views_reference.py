"""A NumPy rasteriser of depth views with the formulas of hair_views_depth (test and benchmark oracle)."""
import numpy as np


def reference_views(pos, tris, centre, scale, rotations, res):
    """A NumPy rasteriser with the same formulas, one triangle at a time over its clamped box."""
    flat = rotations.reshape(-1)
    views = flat.size // 9
    mats = flat[: views * 9].reshape(views, 3, 3)
    out = np.full((views, res, res), -np.inf)
    k = 1.0 / scale
    h = max(res - 1, 0) * 0.5
    d = pos - np.asarray(centre, dtype=float)
    for r, m in enumerate(mats):
        u = (((m[0, 0] * d[:, 0] + m[0, 1] * d[:, 1]) + m[0, 2] * d[:, 2]) * k + 1.0) * h
        v = (((m[1, 0] * d[:, 0] + m[1, 1] * d[:, 1]) + m[1, 2] * d[:, 2]) * k + 1.0) * h
        z = (m[2, 0] * d[:, 0] + m[2, 1] * d[:, 1]) + m[2, 2] * d[:, 2]
        for ia, ib, ic in tris:
            au, av, az = u[ia], v[ia], z[ia]
            bu, bv, bz = u[ib], v[ib], z[ib]
            cu, cv, cz = u[ic], v[ic], z[ic]
            s = (av - cv) * (cu - bu) + (au - cu) * (bv - cv)
            if abs(s) < 1e-9:
                continue
            x0 = max(int(np.floor(min(au, bu, cu))), 0)
            x1 = min(int(np.ceil(max(au, bu, cu))), res - 1)
            y0 = max(int(np.floor(min(av, bv, cv))), 0)
            y1 = min(int(np.ceil(max(av, bv, cv))), res - 1)
            if x0 > x1 or y0 > y1:
                continue
            q = 1.0 / s
            x, y = np.meshgrid(np.arange(x0, x1 + 1, dtype=float), np.arange(y0, y1 + 1, dtype=float))
            a = ((bv - cv) * (x - cu) + (cu - bu) * (y - cv)) * q
            b = ((cv - av) * (x - cu) + (au - cu) * (y - cv)) * q
            c = (1.0 - a) - b
            depth = c * cz + (b * bz + a * az)
            box = out[r, y0 : y1 + 1, x0 : x1 + 1]
            write = (a >= -1e-7) & (b >= -1e-7) & (c >= -1e-7) & (depth > box)
            box[write] = depth[write]
    return out.astype(np.float32).reshape(-1)

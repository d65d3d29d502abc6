"""Grid smoothing and the normal map generator written out with NumPy in the native operation
order: the references for tests and benchmarks. Kernels come from the caller (the native kernel,
whose taps are checked against NumPy on their own), so results compare bit for bit."""
import numpy as np

REFLECT, MIRROR, NEAREST = 0, 1, 2


def edge_index(mode, j, m):
    if mode == REFLECT:
        g = j % (2 * m)
        return g if g < m else 2 * m - 1 - g
    if mode == MIRROR:
        if m == 1:
            return 0
        g = j % (2 * m - 2)
        return g if g < m else 2 * m - 2 - g
    return min(max(j, 0), m - 1)


def weighted_lines(lines, kernel, mode):
    """Sums along the last axis, tap by tap from +0.0, positions past the ends by `mode`."""
    m = lines.shape[-1]
    r = len(kernel) // 2
    idx = [edge_index(mode, j, m) for j in range(-r, m + r)]
    ext = lines[..., idx]
    acc = np.zeros(lines.shape)
    for t, w in enumerate(kernel):
        acc = acc + w * ext[..., t:t + m]
    return acc


def clamp(v, hi):
    return np.minimum(hi, np.maximum(0.0, v))


def to_byte(u):
    return np.trunc(clamp(u * 255.0, 255.0)).astype(np.uint8)


def overlay(b, t):
    return np.where(b < 0.5, (2.0 * b) * t, 1.0 - (2.0 * (1.0 - b)) * (1.0 - t))


def match_reference(slope, ref):
    n = slope.size
    a = ref.astype(np.float64) / 255.0
    b = slope.astype(np.float64) / 255.0
    blended = to_byte(overlay(a, b))

    def moments(values):
        h = np.bincount(values.ravel(), minlength=256)
        s = 0.0
        for k in range(256):
            s += float(k) * float(h[k])
        mean = s / n
        q = 0.0
        for k in range(256):
            d = float(k) - mean
            q += float(h[k]) * (d * d)
        return mean, q

    ms, qs = moments(blended)
    mr, qr = moments(ref)
    v = np.arange(256, dtype=np.float64)
    if qs / n > 0:
        scale = np.sqrt(qr / n) / np.sqrt(qs / n)
        table = np.trunc(clamp((v - ms) * scale + mr, 255.0)).astype(np.uint8)
    else:
        table = np.full(256, np.trunc(clamp(mr, 255.0)), np.uint8)
    return table[blended]


def generate_normal(color, base, red, green, strength, kernel):
    """`kernel(sigma)` gives the Gaussian taps."""
    h, w = color.shape[:2]
    n = h * w
    c = color.astype(np.float64)
    detail = (0.299 * c[..., 0] + 0.587 * c[..., 1]) + 0.114 * c[..., 2]

    def smooth(d, sigma, rule):
        k = kernel(sigma)
        blurred = weighted_lines(weighted_lines(d, k, MIRROR).T, k, MIRROR).T
        if rule == "detail":
            return clamp((d - blurred) + 128.0, 255.0)
        if rule == "sharpen":
            return np.trunc(clamp((d - blurred) + d, 255.0))
        return np.trunc(clamp((d - blurred) + 128.0, 255.0))

    detail = smooth(detail, 20, "detail")
    up = [edge_index(MIRROR, y - 1, h) for y in range(h)]
    dn = [edge_index(MIRROR, y + 1, h) for y in range(h)]
    lf = [edge_index(MIRROR, x - 1, w) for x in range(w)]
    rt = [edge_index(MIRROR, x + 1, w) for x in range(w)]
    D, U, B = detail, detail[up], detail[dn]
    gx = (B[:, rt] - B[:, lf]) + (2.0 * (D[:, rt] - D[:, lf]) + (U[:, rt] - U[:, lf]))
    gy = (B[:, rt] - U[:, rt]) + (2.0 * (B - U) + (B[:, lf] - U[:, lf]))
    sx, sy = -2.0 * gx, -2.0 * gy
    length = np.sqrt((sy * sy + sx * sx) + 65025.0)
    xs = to_byte((sx / length) * 0.5 + 0.5)
    ys = to_byte((sy / length) * 0.5 + 0.5)
    xs = match_reference(xs, red)
    ys = match_reference(ys, green)
    hi = np.maximum(xs, ys).astype(np.int64)
    lo = np.minimum(xs, ys).astype(np.int64)
    detail = ((np.maximum(hi, 128) + np.minimum(lo, 128)) // 2).astype(np.float64)
    detail = smooth(detail, 5, "sharpen")
    detail = smooth(detail, 8, "byte")
    t = detail / 255.0
    xs = to_byte(overlay(xs.astype(np.float64) / 255.0, t))
    ys = to_byte(overlay(ys.astype(np.float64) / 255.0, t))
    mx = float(int(xs.astype(np.int64).sum())) / n
    my = float(int(ys.astype(np.int64).sum())) / n
    lo_row, hi_row = int(0.76 * h), int(0.82 * h)
    band = float(hi_row - lo_row)
    fade = clamp(1.0 - (np.arange(h, dtype=np.float64) - float(lo_row)) / band, 1.0)[:, None]
    rx = (((xs - mx) * strength + 128.0) - 128.0) * fade + 128.0
    ry = (((ys - my) * strength + 128.0) - 128.0) * fade + 128.0
    bx = 2.0 * (base[..., 0].astype(np.float64) / 255.0) - 1.0
    by = 2.0 * (base[..., 1].astype(np.float64) / 255.0) - 1.0
    bz = np.sqrt(clamp((1.0 - bx * bx) - by * by, 1.0))
    dx = 2.0 * (rx / 255.0) - 1.0
    dy = 2.0 * (ry / 255.0) - 1.0
    dz = np.sqrt(clamp((1.0 - dx * dx) - dy * dy, 1.0))
    cx = bx * dz + dx * bz
    cy = dz * by + dy * bz
    cz = dz * bz - (dy * by + dx * bx)
    length = np.maximum(1e-8, np.sqrt(cz * cz + (cy * cy + cx * cx)))
    out = np.zeros((h, w, 3), np.uint8)
    out[..., 0] = to_byte((cx / length) * 0.5 + 0.5)
    out[..., 1] = to_byte((cy / length) * 0.5 + 0.5)
    return out

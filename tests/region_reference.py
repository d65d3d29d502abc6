"""Python/NumPy transcriptions of the cloth regions in their operation order (tests only).

Scalar float arithmetic is IEEE binary64 in Python as in the module, so these give the module's
bits: sums run left to right (np.cumsum, never np.sum or sum()), transcendental functions come
from `math` (the C library's, as in the module), hypot from NumPy's C library call.
"""
import bisect
import math

import numpy as np

from collider_reference import np_capsules, np_clearance

TWO_PI = 6.283185307179586
TEN_DEGREES = 0.17453292519943295


def running_sum(values):
    values = np.asarray(values, np.float64)
    return float(np.cumsum(values)[-1]) if len(values) else 0.0


def interp_clamped(x, xs, ys):
    n = len(xs)
    if n == 0:
        return 0.0
    if math.isnan(x):
        return x
    if x <= xs[0] or n == 1:
        return ys[0]
    if x >= xs[n - 1]:
        return ys[n - 1]
    i = min(bisect.bisect_right(list(xs), x), n - 1)
    dx = xs[i] - xs[i - 1]
    if dx == 0.0:
        return ys[i]
    return ys[i - 1] + (ys[i] - ys[i - 1]) * ((x - xs[i - 1]) / dx)


def quantile(sorted_values, f):
    n = len(sorted_values)
    p = f * (n - 1)
    i = int(math.floor(p))
    if i >= n - 1:
        return sorted_values[n - 1]
    lo, hi = sorted_values[i], sorted_values[i + 1]
    t = p - i
    return hi - (1.0 - t) * (hi - lo) if t >= 0.5 else lo + t * (hi - lo)


def median(sorted_values):
    n = len(sorted_values)
    if n % 2:
        return sorted_values[n // 2]
    return (sorted_values[n // 2 - 1] + sorted_values[n // 2]) * 0.5


def project(queries, path):
    """Distances and positions of every query, segment by segment in path order."""
    path = np.asarray(path, np.float64)
    q = np.asarray(queries, np.float64)
    best = np.full(len(q), np.inf)
    pos = np.zeros(len(q))
    s = 0.0
    segs = []
    for i in range(len(path) - 1):
        a = path[i]
        d = path[i + 1] - a
        dd = (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]
        segs.append((a, d, dd, math.sqrt(dd), s))
        s = s + math.sqrt(dd)
    total = s if len(path) else 1.0
    with np.errstate(all="ignore"):
        for a, d, dd, ln, s0 in segs:
            t = (((q[:, 0] - a[0]) * d[0] + (q[:, 1] - a[1]) * d[1]) + (q[:, 2] - a[2]) * d[2]) / dd
            t = np.where(t < 0.0, 0.0, t)
            t = np.where(t > 1.0, 1.0, t)
            ex = q[:, 0] - (d[0] * t + a[0])
            ey = q[:, 1] - (d[1] * t + a[1])
            ez = q[:, 2] - (d[2] * t + a[2])
            e = (ex * ex + ey * ey) + ez * ez
            win = e < best
            best = np.where(win, e, best)
            pos = np.where(win, (t * ln + s0) / total, pos)
    return np.sqrt(best), pos


def strip_profile(hs, as_, rs, hi, lo):
    hs, as_, rs = (np.asarray(v, np.float64) for v in (hs, as_, rs))
    k = min(len(hs), len(as_), len(rs))
    hs, as_, rs = hs[:k], as_[:k], rs[:k]
    heights = [hi + (j / 24.0) * (lo - hi) for j in range(25)]
    m = max((hi - lo) / 24.0, 0.004)
    rng = (hi - lo) + 0.1
    while True:
        cols = [[math.nan] * 25 for _ in range(4)]
        for j in range(25):
            with np.errstate(invalid="ignore"):
                band = np.abs(hs - heights[j]) <= m
            if band.sum() < 3:
                continue
            a = sorted(as_[band].tolist())
            r = sorted(rs[band].tolist())
            cols[0][j] = median(a)
            cols[1][j] = quantile(a, 0.1)
            cols[2][j] = quantile(a, 0.9)
            cols[3][j] = median(r)
        finite = sum(1 for v in cols[0] if math.isfinite(v))
        if m > rng or finite >= 2 or not math.isfinite(rng):
            break
        m = m * 2.0
    valid = [j for j in range(24, -1, -1) if math.isfinite(cols[0][j])]
    xs = [heights[j] for j in valid]
    out = []
    for c in cols:
        ys = [c[j] for j in valid]
        col = [interp_clamped(heights[j], xs, ys) for j in range(25)]
        for _ in range(3):
            old = list(col)
            for i in range(1, 24):
                col[i] = ((2.0 * old[i] + old[i - 1]) + old[i + 1]) * 0.25
        out.append(col)
    c = sorted(out[0])[12]
    out[0] = [min(c + TEN_DEGREES, max(c - TEN_DEGREES, x)) for x in out[0]]
    return np.array([heights] + out)


def piece_region_areas(areas, pieces, regions, n):
    """The dense table: np.add.at sums and the first maximum of every small piece's row."""
    areas = np.asarray(areas, np.float64)
    pieces = np.asarray(pieces, np.int64)
    regions = np.asarray(regions, np.int64)
    length = min(len(pieces), len(regions))
    used = min(length, len(areas))
    count = int(pieces.max()) + 1 if len(pieces) else 0
    table = np.zeros((count, n))
    np.add.at(table, (pieces[:used], regions[:used]), areas[:used])
    total = running_sum(areas)
    piece_area = np.array([running_sum(row) for row in table])
    small = (total / n) * 0.5 > piece_area
    dominant = np.argmax(table, axis=1) if count else np.zeros(0, np.int64)
    out = regions[:length].copy()
    sel = small[pieces[:length]]
    out[sel] = dominant[pieces[:length][sel]]
    return out


def _spine(p, cx, cz, cut):
    pts = []
    for k in range(25):
        a = p[1][k] + cut
        r = p[4][k]
        pts.append((cx + math.sin(a) * r, p[0][k], cz - math.cos(a) * r))
    arcs = [0.0]
    for k in range(1, 25):
        d = [pts[k][c] - pts[k - 1][c] for c in range(3)]
        arcs.append(arcs[-1] + math.sqrt((d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]))
    return pts, arcs


def _at_level(col, level):
    if level <= 0.0:
        return col[0]
    if level >= 24.0:
        return col[24]
    i = min(int(math.floor(level)), 23)
    return col[i] + (col[i + 1] - col[i]) * (level - i)


def assign_regions(points, areas, pieces, head, rows, n, skin_shapes, not_free, d, ears, near_ears, hanging):
    """Steps 1 to 19 of the strip regions: ('fail', kind, count) or (strips, vertex regions, raised)."""
    points = np.asarray(points, np.float64)
    V = len(points)
    free = np.asarray(hanging, bool) & ~np.asarray(not_free, bool)
    if V == 0 or free.sum() < 50:
        return ("fail", 0, 0)
    cx = running_sum(head[:, 0]) * (1.0 / len(head))
    cz = running_sum(head[:, 2]) * (1.0 / len(head))
    angle = np.array([math.atan2(x - cx, cz - z) for x, z in zip(points[:, 0], points[:, 2])])
    a = sorted(angle[free].tolist())
    m = len(a)
    best, at = -1.0, 0
    for j in range(m):
        gap = a[j + 1] - a[j] if j + 1 < m else (a[0] + TWO_PI) - a[m - 1]
        if gap > best:
            best, at = gap, j
    cut = a[at] + 0.5 * best
    shifted = np.array([math.fmod(x - cut, TWO_PI) for x in angle])
    shifted = np.where(shifted < 0.0, shifted + TWO_PI, shifted)
    free_idx = np.flatnonzero(free)
    A = running_sum(areas[free_idx])
    order = free_idx[np.argsort(shifted[free_idx], kind="stable")]
    Z = np.cumsum(areas[order] / A)
    Y = shifted[order]
    B = [interp_clamped(float(j) / float(n), Z, Y) for j in range(n + 1)]
    B[0] = -1e-9
    B[n] = TWO_PI
    first = np.array([min(max(bisect.bisect_right(B, s) - 1, 0), n - 1) for s in shifted])
    regions = piece_region_areas(areas, pieces, first, n)
    radial = np.hypot(points[:, 0] - cx, points[:, 2] - cz)
    ear_test = d < 0.005 and ears is not None and len(ears) > 0
    caps = np_capsules(np.asarray(skin_shapes, np.float64).reshape(-1, 9))
    strips, raised = [], []
    for s in range(n):
        idx = np.flatnonzero((regions == s) & free)
        if len(idx) < 3:
            return ("fail", 1, n)
        hs, as_, rs = points[idx, 1], shifted[idx], radial[idx]
        srt = sorted(hs.tolist())
        hi, lo = quantile(srt, 0.99), quantile(srt, 1.0 - 0.98)
        p = strip_profile(hs, as_, rs, hi, lo)
        spine, arcs = _spine(p, cx, cz, cut)
        g = d
        if ear_test:
            e = np.asarray(ears)
            nearest = math.inf
            for q in spine:
                dd = ((q[0] - e[:, 0]) ** 2 + (q[1] - e[:, 1]) ** 2) + (q[2] - e[:, 2]) ** 2
                nearest = min(nearest, float(dd.min()))
            if near_ears * near_ears > nearest:
                g = 0.005
        contact = 0
        if caps:
            clear = np_clearance(np.array(spine), caps)
            for k in range(24, -1, -1):
                if g > clear[k]:
                    contact = k
                    break
        reach = 0
        for k in range(24, -1, -1):
            if arcs[k] <= arcs[24] - 0.08:
                reach = k
                break
        top = min(contact, reach)
        if top > 0:
            p = strip_profile(hs, as_, rs, p[0][top], lo)
            spine, arcs = _spine(p, cx, cz, cut)
        u = [x / arcs[24] for x in arcs]
        out = []
        for r in rows:
            level = interp_clamped(r, u, [float(k) for k in range(25)])
            y, am, a10, a90, rho = (_at_level(p[c], level) for c in range(5))
            w = min(0.06, max(0.012, (a90 - a10) * rho))
            h = w / max(rho, 1e-6) * 0.5
            a0, a1 = (am - h) + cut, (am + h) + cut
            out.append([(cx + math.sin(a0) * rho, y, cz - math.cos(a0) * rho),
                        (cx + math.sin(a1) * rho, y, cz - math.cos(a1) * rho)])
        strips.append(out)
        raised.append(g < 0.005)
    return np.array(strips, np.float64).reshape(n, len(rows), 2, 3), regions, np.array(raised)

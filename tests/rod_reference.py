"""rod_step written out in Python, operation by operation in the native order (sums left to
right, products as written), as the tests' oracle: its results must match bit for bit."""
import math

import numpy as np

FREE, CONSTRAINED, START_FIXED, END_FIXED, DOUBLE_MAX, FRAME_PLACED, FRAME_SPUN = 8, 1, 2, 4, 16, 32, 64


def qmul(p, q):
    """The Hamilton product, each component summed left to right as written."""
    return (((p[3] * q[0] + p[0] * q[3]) + p[1] * q[2]) - p[2] * q[1],
            ((p[3] * q[1] - p[0] * q[2]) + p[1] * q[3]) + p[2] * q[0],
            ((p[3] * q[2] + p[0] * q[1]) - p[1] * q[0]) + p[2] * q[3],
            ((p[3] * q[3] - p[0] * q[0]) - p[1] * q[1]) - p[2] * q[2])


def qconj(q):
    return (-q[0], -q[1], -q[2], q[3])


def qnorm(q):
    n = math.sqrt(((q[0] * q[0] + q[1] * q[1]) + q[2] * q[2]) + q[3] * q[3])
    return tuple(_div(c, n) for c in q)


def _div(a, b):
    """a / b with IEEE results for a zero divisor (Python raises there)."""
    if b == 0.0 or math.isnan(b) or math.isinf(b):
        with np.errstate(all="ignore"):
            return float(np.float64(a) / np.float64(b))
    return a / b


def d3(q):
    return (2.0 * (q[0] * q[2] + q[3] * q[1]), 2.0 * (q[1] * q[2] - q[3] * q[0]),
            1.0 - 2.0 * (q[0] * q[0] + q[1] * q[1]))


def sq(v):
    return (v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]


# --- one rod -------------------------------------------------------------------------------------


def solve_rod(pos, fr, first, count, iters, before, flags, values, turns, capsules):
    """Relaxes rows first .. first + count of pos (list of 3-lists) and fr (list of 4-tuples)."""
    if iters == 0:
        return

    def stretch_shear(e):
        k = first + e
        f = flags[k]
        if not f & CONSTRAINED:
            return
        w1 = 0.0 if f & START_FIXED else 1.0
        w2 = 0.0 if f & END_FIXED else 1.0
        l, wq = values[k][0], values[k][3]
        pa, pb, q = pos[k - 1], pos[k], fr[k]
        ax = d3(q)
        den = ((4.0 * l) * l * wq + w1) + w2
        c = [_div((pb[a] - pa[a]) - l * ax[a], den) for a in range(3)]
        if w1:
            for a in range(3):
                pa[a] = pa[a] + c[a]
        if w2:
            for a in range(3):
                pb[a] = pb[a] - c[a]
        gw = (2.0 * l) * wq
        r = qmul(qmul((gw * c[0], gw * c[1], gw * c[2], 0.0), q), (0.0, 0.0, -1.0, 0.0))
        fr[k] = qnorm(tuple(q[i] + r[i] for i in range(4)))

    def bend_twist(e):
        k = first + e
        f = flags[k]
        if not f & CONSTRAINED:
            return
        qa, qb = fr[k - 1], fr[k]
        w = qmul(qconj(qa), qb)
        w0 = turns[k]
        p = [w[i] + w0[i] for i in range(4)]
        m = [w[i] - w0[i] for i in range(4)]
        plus = ((p[0] * p[0] + p[1] * p[1]) + p[2] * p[2]) + p[3] * p[3]
        minus = ((m[0] * m[0] + m[1] * m[1]) + m[2] * m[2]) + m[3] * m[3]
        s = 1.0 if plus > minus else -1.0
        b, t = values[k][1], values[k][2]
        d = ((w[0] - s * w0[0]) * b, (w[1] - s * w0[1]) * b, (w[2] - s * w0[2]) * t, 0.0)
        scale = 2.0
        if not f & START_FIXED:
            r = qmul(qb, d)
            fr[k - 1] = qnorm(tuple(qa[i] + r[i] for i in range(4)))
            scale = 1.0
        r = qmul(qa, d)
        fr[k] = qnorm(tuple(qb[i] - scale * r[i] for i in range(4)))

    def length_limit(u):
        k = first + u
        f = flags[k]
        if not f & FREE:
            return
        rest = values[k][0]
        most = 2.0 * rest if f & DOUBLE_MAX else values[k][8]
        pa, pb = pos[k - 1], pos[k]
        d = [pa[a] - pb[a] for a in range(3)]
        t = math.sqrt(sq(d))
        if t > most:
            m = t - 1e-6
        else:
            st = t - rest
            m = (st if st > 0.0 else 0.0) * values[k][7]
        if t > 1e-6:
            for a in range(3):
                pb[a] = pb[a] + _div(m * d[a], t)

    def contact(u, cap):
        k = first + u
        if not flags[k] & FREE:
            return
        p = pos[k]
        A, D, L, rad, v, w = cap[0:3], cap[3:6], cap[6], cap[7], cap[8:11], cap[11:14]
        L = L if L > 0.0 else 0.0
        e = [p[a] - A[a] for a in range(3)]
        s = (e[0] * D[0] + e[1] * D[1]) + e[2] * D[2]
        s = s if s > 0.0 else 0.0
        s = s if s < L else L
        C = [A[a] + s * D[a] for a in range(3)]
        d = [p[a] - C[a] for a in range(3)]
        dist = math.sqrt(sq(d))
        r = values[k][4] + rad
        if dist <= 1e-6 or dist >= r:
            return
        n = [_div(d[a], dist) for a in range(3)]
        H = [C[a] + r * n[a] for a in range(3)]
        mu = values[k][5]
        if mu > 0.0:
            b = before[k]
            arm = [H[a] - A[a] for a in range(3)]
            sw = (w[1] * arm[2] - w[2] * arm[1], w[2] * arm[0] - w[0] * arm[2], w[0] * arm[1] - w[1] * arm[0])
            S = [((H[a] - b[a]) - v[a]) - sw[a] for a in range(3)]
            al = (S[0] * n[0] + S[1] * n[1]) + S[2] * n[2]
            T = [S[a] - al * n[a] for a in range(3)]
            m = math.sqrt(sq(T))
            if m > 1e-6:
                kk = _div(mu * ((r + values[k][6]) - dist), m)
                kk = kk if kk < 1.0 else 1.0
                H = [H[a] - kk * T[a] for a in range(3)]
        pos[k] = H

    for _ in range(iters):
        if count >= 2:
            for e in range(1, count, 2):
                stretch_shear(e)
            for e in range(2, count, 2):
                stretch_shear(e)
            for e in range(2, count, 2):
                bend_twist(e)
            for e in range(1, count, 2):
                bend_twist(e)
        for u in range(1, count):
            length_limit(u)
        for cap in capsules:
            for u in range(count):
                contact(u, cap)


# --- the grid --------------------------------------------------------------------------------------


def grid_cell(p, origin, size, c):
    idx, frac = [], []
    top = (float(c) - 1.0) - 1e-9
    for a in range(3):
        d = _div(p[a] - origin[a], size) * float(c) - 0.5
        d = d if d > 0.0 else 0.0
        d = d if d < top else top
        i = min(int(math.floor(d)), c - 2)
        idx.append(i)
        frac.append(d - float(i))
    return idx, frac


def corners(idx, frac, c):
    for q in range(8):
        cx, cy, cz = q & 1, (q >> 1) & 1, (q >> 2) & 1
        ax = frac[0] if cx else 1.0 - frac[0]
        ay = frac[1] if cy else 1.0 - frac[1]
        az = frac[2] if cz else 1.0 - frac[2]
        yield (ax * ay) * az, (idx[2] + cz) + c * ((idx[1] + cy) + c * (idx[0] + cx))


def grid_velocities(points, before, still, origin, size, c):
    W = [0.0] * (c ** 3)
    V = [[0.0, 0.0, 0.0] for _ in range(c ** 3)]

    def add(p, vel, weight):
        idx, frac = grid_cell(p, origin, size, c)
        for wk, cell in corners(idx, frac, c):
            wq = wk * weight
            W[cell] = W[cell] + wq
            for a in range(3):
                V[cell][a] = V[cell][a] + wq * vel[a]

    for p, b in zip(points, before):
        add(p, [p[a] - b[a] for a in range(3)], 1.0)
    for r in still:
        add(r[0:3], r[3:6], r[6])
    out = []
    for p in points:
        idx, frac = grid_cell(p, origin, size, c)
        g = [0.0, 0.0, 0.0]
        for wk, cell in corners(idx, frac, c):
            share = _div(wk, W[cell] if W[cell] > 1e-12 else 1e-12)
            for a in range(3):
                g[a] = g[a] + share * V[cell][a]
        out.append(g)
    return out


# --- the step ----------------------------------------------------------------------------------------


def rod_step(points, frames, before, frames_before, rest_points, rest_frames, counts, flags, values, turns, capsules,
             iterations, rotation, translation, head, dt, ratio, grid, still):
    """The four arrays rod_step returns, for valid inputs (no checks)."""
    with np.errstate(all="ignore"):
        return _rod_step(points, frames, before, frames_before, rest_points, rest_frames, counts, flags, values,
                         turns, capsules, iterations, rotation, translation, head, dt, ratio, grid, still)


def _rod_step(points, frames, before, frames_before, rest_points, rest_frames, counts, flags, values, turns,
              capsules, iterations, rotation, translation, head, dt, ratio, grid, still):
    pos = [list(map(float, r)) for r in points]
    fr = [tuple(map(float, r)) for r in frames]
    bef = [list(map(float, r)) for r in before]
    frb = [tuple(map(float, r)) for r in frames_before]
    flags = [int(f) for f in flags]
    values = [list(map(float, r)) for r in values]
    turns = [tuple(map(float, r)) for r in turns]
    capsules = [list(map(float, r)) for r in capsules]
    R = np.asarray(rotation, np.float64)
    R = [[float(R[i, j]) for j in range(3)] for i in range(3)]
    t = [float(x) for x in translation]
    head = tuple(float(x) for x in head)
    dt, ratio = float(dt), float(ratio)
    n = len(flags)
    counts = [max(int(c), 0) for c in counts]
    iterations = [max(int(c), 0) for c in iterations]

    for k in range(n):
        f = flags[k]
        if not f & FREE:
            bef[k] = pos[k]
            p = [float(x) for x in rest_points[k]]
            pos[k] = [((p[0] * R[0][j] + p[1] * R[1][j]) + p[2] * R[2][j]) + t[j] for j in range(3)]
        if f & FRAME_PLACED:
            frb[k] = fr[k]
            fr[k] = qnorm(qmul(head, tuple(float(x) for x in rest_frames[k])))

    g = None
    if grid is not None:
        origin, size, c = [float(x) for x in grid[0]], float(grid[1]), int(grid[2])
        g = grid_velocities(pos, bef, [list(map(float, r)) for r in still], origin, size, c)

    dt2 = dt * dt
    for k in range(n):
        f = flags[k]
        v = values[k]
        keep = 1.0 - v[9]
        if f & FREE:
            nb = list(pos[k])
            newp = []
            for a in range(3):
                o, x = bef[k][a], pos[k][a]
                carried = ((x - o) * ratio) * keep
                push = v[11 + a] * dt2 + carried
                newp.append(x + (push + (g[k][a] - carried) * v[10]) if g is not None else x + push)
            bef[k] = nb
            pos[k] = newp
        if f & FRAME_SPUN:
            p, q = frb[k], fr[k]
            frb[k] = q
            tr = qmul(q, qconj(p))
            r = qmul((tr[0], tr[1], tr[2], 0.0), q)
            fr[k] = qnorm(tuple(q[i] + keep * r[i] for i in range(4)))

    first = 0
    for cnt, it in zip(counts, iterations):
        solve_rod(pos, fr, first, cnt, it, bef, flags, values, turns, capsules)
        first += cnt

    return (np.array(pos, np.float64).reshape(n, 3), np.array(fr, np.float64).reshape(n, 4),
            np.array(bef, np.float64).reshape(n, 3), np.array(frb, np.float64).reshape(n, 4))

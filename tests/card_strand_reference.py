"""Plain-Python transcription of the per-card strand job (paths, noise, shaping, colours).

Cards are the dicts the probe entries take; the fade grid comes from the probe's Gaussian blur
(tested on its own). Operation orders follow the native code so results agree to rounding.
"""
import math

import numpy as np

GOLDEN = 0x9E3779B97F4A7C15
MASK64 = (1 << 64) - 1
TWO_PI = 2.0 * math.pi


class Stream:
    """A SplitMix64 stream that counts its draws."""

    def __init__(self, state):
        self.state = state
        self.draws = 0

    def next(self):
        self.state = (self.state + GOLDEN) & MASK64
        self.draws += 1
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
        return z ^ (z >> 31)

    def uniform(self):
        return (self.next() >> 11) * 2.0**-53

    def normal(self):
        u1 = self.uniform()
        u2 = self.uniform()
        return math.sqrt(-2.0 * math.log(1.0 - u1)) * math.cos(TWO_PI * u2)


def draws_between(start, end):
    """Number of draws that took a stream from `start` to `end`."""
    return ((end - start) * pow(GOLDEN, -1, 1 << 64)) & MASK64


def clamp(x, lo, hi):
    if not x >= lo:
        return lo
    return hi if x > hi else x


def sample(g, x, y):
    """Bilinear lookup with the 1.001 clamp; g is (rows, cols) or (rows, cols, N)."""
    rows, cols = g.shape[:2]
    x = clamp(x, 0.0, cols - 1.001)
    y = clamp(y, 0.0, rows - 1.001)
    x0, y0 = int(x), int(y)
    fx, fy = x - x0, y - y0
    a, b, c, d = g[y0, x0], g[y0, x0 + 1], g[y0 + 1, x0], g[y0 + 1, x0 + 1]
    return (1.0 - fy) * ((1.0 - fx) * a + fx * b) + fy * ((1.0 - fx) * c + fx * d)


def gap_at(gap, sr, sc, x, y):
    return float(sample(gap, x / sc, y / sr))


def cell(v, n):
    r = np.rint(v)
    if not r >= 0:
        return 0
    return n - 1 if r >= n - 1 else int(r)


def trace(card, start, step):
    rows, cols = card["coverage"].shape
    flow, cov = card["flow"], card["coverage"]
    path = [tuple(start)]
    x, y = start
    h = 4.0 * step
    low = 0
    for _ in range(rows // 2):
        f1 = flow[cell(y, rows), cell(x, cols)]
        f2 = flow[cell(y + f1[1] * 2.0 * step, rows), cell(x + f1[0] * 2.0 * step, cols)]
        x = clamp(x + f2[0] * h, 0.0, cols - 1.0)
        y = y + f2[1] * h
        if step > 0:
            low = low + 1 if cov[cell(y, rows), cell(x, cols)] < 0.12 else 0
            if not y <= rows - 1 or low > 2:
                break
        elif not y >= 0:
            break
        path.append((float(x), float(y)))
    return path


def fade_cut(path, start, u, fade):
    m = 0.0
    for k, (x, y) in enumerate(path):
        v = float(sample(fade, x, y))
        if v > m:
            m = v
        if k > start and v < 0.7 * u * m:
            return path[: k + 1]
    return path


def arc(card, path):
    s = [0.0]
    prev = sample(card["positions"], *path[0])
    for p in path[1:]:
        q = sample(card["positions"], *p)
        d = q - prev
        s.append(s[-1] + math.sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]))
        prev = q
    return s


def beard_stub(card, rec, r, gap, sr, sc, st):
    path, depth = rec["path"], rec["depth"]
    s = arc(card, path)
    last = len(path) - 1
    k = 0
    for j in range(r, 0, -1):
        if not gap_at(gap, sr, sc, *path[j]) > 0.006:
            k = j
            break
    u = st.uniform()
    end = s[r] + 0.0015 * (u + 0.5)
    if s[last] < end:
        end = s[last]
    span = end - s[k]
    if span < 1e-6:
        return None
    N = max(math.ceil(span / 0.001) + 1, 4)
    out, out_d = [], []
    i = 1
    for j in range(N):
        t = s[k] + j * span / (N - 1)
        while i < last and not s[i] >= t:
            i += 1
        a, b = i - 1, i
        dd = s[b] - s[a]
        f = clamp((t - s[a]) / dd, 0.0, 1.0) if dd > 0 else 0.0
        out.append((path[a][0] + f * (path[b][0] - path[a][0]), path[a][1] + f * (path[b][1] - path[a][1])))
        if depth is not None:
            out_d.append(depth[a] + f * (depth[b] - depth[a]))
    return {"path": out, "root": rec["root"], "depth": out_d if depth is not None else None}


def card_paths(card, gap, sr, sc, n, beard, st, blur):
    cov = card["coverage"]
    rows, cols = cov.shape
    wave = card.get("wave")
    recs = []
    if wave is None:
        cum, total = [], 0.0
        for c, a in zip(cov.ravel(), card["areas"].ravel()):
            if c > 0.12:
                total += c * a
            cum.append(total)
        if not total > 0:
            return []
    if n == 0:
        return []
    fade = None if beard else blur(cov, 3.0)
    if wave is None:
        for _ in range(n):
            w = st.uniform() * cum[-1]
            l = min(next((i for i, c in enumerate(cum) if c > w), len(cum) - 1), len(cum) - 1)
            c, r = l % cols, l // cols
            ux = st.uniform()
            uy = st.uniform()
            root = (clamp(c + ux - 0.5, 0.0, cols - 1.0), clamp(r + uy - 0.5, 0.0, rows - 1.0))
            back = trace(card, root, -1.0)
            fwd = trace(card, root, 1.0)
            path = back[::-1] + fwd[1:]
            ri = len(back) - 1
            if not beard:
                path = fade_cut(path, ri, st.uniform(), fade)
            recs.append({"path": path, "root": ri, "depth": None})
    else:
        centre, spread, quad = wave["centre"], wave["spread"], wave["quadrature"]
        plen, dlen = min(len(centre), len(spread)), min(len(spread), len(quad))
        for _ in range(n):
            z1 = st.normal()
            z2 = st.normal()
            path = [(clamp(centre[i] + 0.45 * z1 * spread[i], 0.0, cols - 1.0), float(i)) for i in range(plen)]
            depth = [quad[i] + 0.45 * z2 * spread[i] for i in range(dlen)]
            if not beard:
                path = fade_cut(path, 0, st.uniform(), fade)
                depth = depth[: len(path)]
            recs.append({"path": path, "root": 0, "depth": depth})
    if beard:
        kept = []
        for rec in recs:
            ln = len(rec["path"])
            if ln < 2:
                continue
            r = rec["root"]
            if wave is not None:
                r = min(math.floor(ln * st.uniform()), ln - 1)
            stub = beard_stub(card, rec, r, gap, sr, sc, st)
            if stub is not None:
                kept.append(stub)
        recs = kept
    return [r for r in recs if len(r["path"]) >= 4]


def strand_noise(s, p, st):
    amps, phases = [], []
    for _ in range(3):
        amps.append(st.normal())
        phases.append(TWO_PI * st.uniform())
    out = []
    for x in s:
        v = 0.0
        v += amps[0] * math.sin(TWO_PI * x / p + phases[0])
        v += amps[1] / 2.0 * math.sin(TWO_PI * x / (p / 2.0) + phases[1])
        v += amps[2] / 3.0 * math.sin(TWO_PI * x / (p / 3.0) + phases[2])
        out.append(v)
    return out


def srgb(b):
    s = b / 255.0
    return s / 12.92 if s <= 0.04045 else ((s + 0.055) / 1.055) ** 2.4


def sample_texture(tex, u, v, k):
    H, W = tex.shape[:2]
    tx = clamp(u * W - 0.5, 0.0, W - 1.001)
    ty = clamp(v * H - 0.5, 0.0, H - 1.001)
    ix, iy = int(tx), int(ty)
    fx, fy = tx - ix, ty - iy
    lo, up = H - 1 - iy, H - 2 - iy
    l0, l1 = srgb(tex[lo, ix, k]), srgb(tex[lo, ix + 1, k])
    u0, u1 = srgb(tex[up, ix, k]), srgb(tex[up, ix + 1, k])
    return (1.0 - fy) * ((1.0 - fx) * l0 + fx * l1) + fy * ((1.0 - fx) * u0 + fx * u1)


def strand_colours(card, path, tex):
    sums = [[0.0] * 3, [0.0] * 3]
    weights = [0.0, 0.0]
    n = len(path)
    for i, p in enumerate(path):
        t = i / (n - 1)
        if t < 0.35:
            which = 0
        elif t > 0.65:
            which = 1
        else:
            continue
        u, v = sample(card["colour_uvs"], *p)
        w = float(sample(card["coverage"], *p))
        w = w if w > 0.02 else 0.02
        for k in range(3):
            sums[which][k] += w * sample_texture(tex, u, v, k)
        weights[which] += w
    return tuple(tuple(x / max(wt, 1e-9) for x in sm) for sm, wt in zip(sums, weights))


def _norm(v):
    return math.sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2])


def _cross(a, b):
    return np.array([a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]])


def grow_on_card(card, gap, sr, sc, n, crown, curl, amount, curly, beard, st, blur, tex=None):
    recs = card_paths(card, gap, sr, sc, n, beard, st, blur)
    rows, cols = card["coverage"].shape
    pos, nor = card["positions"], card["normals"]
    facing = 0.0
    for p, q in zip(pos.reshape(-1, 3), nor.reshape(-1, 3)):
        facing += (p[0] - crown[0]) * q[0] + (p[1] - crown[1]) * q[1] + (p[2] - crown[2]) * q[2]
    sign = -1.0 if facing < 0 else 1.0
    w = clamp(0.75 - card["coherence"], 0.0, 0.5)
    k = 2.0 * w * curl
    amp = 0.0012 * k + 0.0003
    period = 0.05 - 0.035 * k
    L = card["correlation_length"]
    lim = 0.03 if curly else 0.009
    fade = clamp((lim - L) / (lim / 3.0), 0.0, 1.0)
    A = min(1.2 * L, 0.006) * amount * curl * fade
    wl = 4.0 * A if beard else 2.6 * A
    if not beard and curly and 2.5 * L > wl:
        wl = 2.5 * L
    wave = card.get("wave")
    on = A > 0.0005 and wave is None
    wsign, cphase = 1.0, 0.0
    if on:
        wsign = -1.0 if st.uniform() < 0.5 else 1.0
        cphase = TWO_PI * st.uniform()
    out = []
    for rec in recs:
        path = [list(p) for p in rec["path"]]
        m = len(path)
        P = [sample(pos, *p) for p in path]
        N = [sign * sample(nor, *p) for p in path]
        s = [0.0]
        for i in range(1, m):
            s.append(s[-1] + _norm(P[i] - P[i - 1]))
        S, W = [], []
        for i in range(m):
            if i == 0:
                T = P[1] - P[0]
            elif i == m - 1:
                T = P[i] - P[i - 1]
            else:
                T = (P[i + 1] - P[i - 1]) / 2.0
            c = _cross(N[i], T)
            S.append(c / max(_norm(c), 1e-12))
            W.append(1.0 if beard else clamp(s[i] / 0.01, 0.0, 1.0))
        if rec["depth"] is not None:
            no = [curl * rec["depth"][i] * card["column_spacing"] * W[i] for i in range(m)]
            so = [0.0] * m
            shift = wave["shift"]
            for i in range(min(m, len(shift))):
                path[i][0] = clamp(path[i][0] - (1.0 - curl) * shift[i], 0.0, cols - 1.0)
            P = [sample(pos, *p) for p in path]
        else:
            a = 1.25 * st.uniform() - 1.0
            z = 0.5 * st.normal()
            sp = 0.0
            if on:
                q = st.uniform()
                sp = TWO_PI * st.uniform() if q < 0.15 else 0.5 * st.normal()
            no, so = [], []
            for i in range(m):
                x, y = path[i]
                g6 = 0.6 * gap_at(gap, sr, sc, x, y)
                g = g6 if g6 < 0.006 else 0.006
                if card.get("widths") is not None:
                    half = 0.5 * float(sample(card["widths"], x, y))
                    if half < g:
                        g = half
                nv = (g if a < 0 else 0.002) * a * W[i]
                sv = g * max(-a, 0.0) * z * W[i]
                if on:
                    th = wsign * 2.0 * math.pi * s[i] / wl + cphase + sp
                    nv += math.sin(th) * A * W[i]
                    sv += math.cos(th) * A * W[i]
                no.append(nv)
                so.append(sv)
        n1 = strand_noise(s, period, st)
        n2 = strand_noise(s, period, st)
        pts = np.array([P[i] + N[i] * (no[i] + amp * W[i] * n1[i]) + S[i] * (so[i] + amp * W[i] * n2[i]) for i in range(m)])
        d = P[2] - P[0]
        strand = {
            "points": pts,
            "root_direction": d / max(_norm(d), 1e-12),
            "side_direction": S[0],
            "coloured": tex is not None,
        }
        if tex is not None:
            strand["root_colour"], strand["tip_colour"] = strand_colours(card, [tuple(p) for p in path], tex)
        out.append(strand)
    return out


# --- growing whole heads ------------------------------------------------------------------------

CLAIM_SALT = 0xA2042DBA6CBCAF9B
JITTER_SALT = 0xC42C5A1AA3820138
MATCH_SALT = 0x204391A6FD59956F


def mix64(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
    return z ^ (z >> 31)


def card_stream(card, seed):
    return mix64((mix64((card + GOLDEN) & MASK64) + seed) & MASK64)


def random_permutation(state, n):
    """(permutation, state after)."""
    idx = list(range(n))
    for j in range(n - 1, 0, -1):
        state = (state + GOLDEN) & MASK64
        k = (mix64(state) * (j + 1)) >> 64
        idx[j], idx[k] = idx[k], idx[j]
    return idx, state


def dot3(a, b):
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


def norm3(a):
    return math.sqrt(dot3(a, a))


def k_nearest(rows, q, bound, cap):
    """Brute-force bounded k-nearest: (squared distance, number) order."""
    d = ((q[0] - rows[:, 0]) ** 2 + (q[1] - rows[:, 1]) ** 2) + (q[2] - rows[:, 2]) ** 2
    ok = np.nonzero(d <= bound)[0]
    return [int(i) for i in ok[np.lexsort((ok, d[ok]))][:cap]]


def jitter_offsets(delta, beard, u1):
    """(spread s, back-off o) of the jitter for a first point delta from the head."""
    if beard:
        s = (0.7 + 0.6 * u1) * delta / 0.5773502691896257
        return s, s
    if delta > 0.004:
        s = (0.7 + 0.6 * u1) * min(delta / 0.7002075382097097, 0.03)
        return s, s
    return 0.008, 0.008 * u1


def place_roots(probe, verts, tris, strands, spot_pts, spot_nrm, amount, beard, seed):
    """(roots, normals, strand points, root directions, offsets o) as the probe's place_roots."""
    pts = [np.array(s["points"], float) for s in strands]
    dirs = [np.array(s["root_direction"], float) for s in strands]
    sides = [np.array(s["side_direction"], float) for s in strands]
    n = len(pts)
    claimed = [-1] * n
    ns = 0 if spot_pts is None else len(spot_pts)
    if ns:
        angle = 0.3490658503988659 + 0.17453292519943292 * amount
        entries = probe.surface_entry_points(verts, tris, pts, angle)
        cand, owner, ks = [], [], []
        for s, (e, k) in enumerate(entries):
            cand += list(e)
            owner += [s] * len(k)
            ks += [int(x) for x in k]
        if cand:
            cand = np.array(cand)
            cap = min(64, len(cand))
            lists = [k_nearest(cand, sp, 0.000036, cap) for sp in spot_pts]
            order, _ = random_permutation(mix64((seed + CLAIM_SALT) & MASK64), ns)
            cut = [0] * n
            for spot in order:
                for c in lists[spot]:
                    s = owner[c]
                    if claimed[s] >= 0:
                        continue
                    claimed[s], cut[s] = spot, ks[c]
                    break
            for s in range(n):
                if cut[s] > 0:
                    pts[s] = pts[s][cut[s]:]
                    d = pts[s][1] - pts[s][0]
                    dirs[s] = d / max(norm3(d), 1e-12)
    first = np.array([p[0] for p in pts])
    head, _ = probe.closest_surface_points(verts, tris, first)
    st = Stream(mix64((seed + JITTER_SALT) & MASK64))
    jittered, backs = [], []
    for s in range(n):
        u1, u2, u3 = st.uniform(), st.uniform(), st.uniform()
        delta = norm3(first[s] - head[s])
        spread, back = jitter_offsets(delta, beard, u1)
        z = (spread / 5.0) * math.sqrt(-2.0 * math.log(1.0 - u2)) * math.cos(TWO_PI * u3)
        jittered.append((first[s] - back * dirs[s]) + z * sides[s])
        backs.append(back)
    jittered = np.array(jittered)
    roots, normals = probe.closest_surface_points(verts, tris, jittered)
    if ns:
        unclaimed = [s for s in range(n) if claimed[s] < 0]
        if unclaimed:
            cap = min(150, ns)
            reach = []
            for s in unclaimed:
                near = k_nearest(spot_pts, jittered[s], 0.0009, cap)
                reach.append([sp for sp in near if dot3(spot_pts[sp] - pts[s][0], dirs[s]) < 0.003])
            free = [True] * ns
            for c in claimed:
                if c >= 0:
                    free[c] = False
            cursor = [0] * len(unclaimed)
            waiting = list(range(len(unclaimed)))
            st = mix64((seed + MATCH_SALT) & MASK64)
            while waiting:
                props = []
                for u in waiting:
                    c = cursor[u]
                    while c < len(reach[u]) and not free[reach[u][c]]:
                        c += 1
                    cursor[u] = c
                    if c < len(reach[u]):
                        props.append((u, reach[u][c]))
                order, st = random_permutation(st, len(props))
                settled = [False] * len(props)
                for i in order:
                    u, sp = props[i]
                    if free[sp]:
                        free[sp] = False
                        roots[unclaimed[u]], normals[unclaimed[u]] = spot_pts[sp], spot_nrm[sp]
                        settled[i] = True
                waiting = [props[i][0] for i in range(len(props)) if not settled[i]]
        for s in range(n):
            if claimed[s] >= 0:
                roots[s], normals[s] = spot_pts[claimed[s]], spot_nrm[claimed[s]]
    return roots, normals, pts, np.array(dirs), backs, claimed


def root_bridge(R, N, P0, d, beard):
    """(bridge points, tangent) from root R to first point P0."""
    D = P0 - R
    g = norm3(D)
    u = D / max(g, 1e-12)
    if beard:
        v = 0.7 * u + 0.3 * N
        T = v / max(norm3(v), 1e-12)
    else:
        r = (2.0 * dot3(u, d)) * u - d
        a = dot3(N, r)
        rt = r - a * N
        e = norm3(rt)
        th = math.atan2(a, e)
        th = min(max(th, 0.05235987755982988), 1.5707963267948966)
        T = math.sin(th) * N + math.cos(th) * rt / max(e, 1e-12)
    b = max(2, math.floor(g / 0.001)) if g > 1e-4 else 0
    out = []
    for j in range(b):
        s = j / b
        s2 = s * s
        s3 = s2 * s
        h00 = 2.0 * s3 - 3.0 * s2 + 1.0
        h10 = s3 - 2.0 * s2 + s
        h01 = 3.0 * s2 - 2.0 * s3
        h11 = s3 - s2
        out.append(((h00 * R + (h10 * g) * T) + h01 * P0) + (h11 * g) * d)
    return np.array(out).reshape(-1, 3), T

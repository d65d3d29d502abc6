"""A plain NumPy transcription of the cloth solver step (settings, passes, collider contacts, aero
force), written from the behaviour the solver documents, one scalar at a time, as the test oracle.

Every value is a NumPy float64 scalar, so division by zero and NaN follow IEEE rules as the native
code does. Operations keep their documented order: sums left to right, products left to right.
"""
import numpy as np

F = np.float64
KINDS = 7


def fmax(a, b):
    """max skipping a NaN operand."""
    return F(np.fmax(F(a), F(b)))


def fmin(a, b):
    return F(np.fmin(F(a), F(b)))


def _sq(x):
    return x * x


def dot(a, b):
    return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]


def cross(a, b):
    return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]


def sub(a, b):
    return [a[0] - b[0], a[1] - b[1], a[2] - b[2]]


def add(a, b):
    return [a[0] + b[0], a[1] + b[1], a[2] + b[2]]


def mul(s, a):
    return [s * a[0], s * a[1], s * a[2]]


def norm(a):
    return np.sqrt(dot(a, a))


def v3(row):
    return [F(row[0]), F(row[1]), F(row[2])]


class Settings:
    def __init__(self, p):
        p = [F(x) for x in p]
        assert len(p) == 48
        self.gravity = p[0:3]
        self.passes = [int(p[3 + k]) for k in range(KINDS)]
        self.final = int(p[47]) if p[47] >= 0 else None
        names = {10: "stretch_tension", 11: "stretch_compression", 12: "shear_tension", 13: "shear_compression",
                 14: "fold_tension", 15: "fold_compression", 16: "travel_scale", 17: "travel_stiffness",
                 19: "spring_strength", 20: "spring_falloff", 21: "fh", 22: "fv", 23: "speed_fade",
                 24: "distance_fade", 25: "aero_lift", 27: "aero_strength", 28: "div_a", 29: "margin",
                 30: "margin_cap", 31: "friction_cap", 32: "radius_weight", 36: "div_b", 37: "dt",
                 38: "velocity_keep", 43: "penetration_scale", 44: "surface_push", 45: "surface_friction"}
        for k, name in names.items():
            setattr(self, name, p[k])
        self.wind = p[33:36]
        self.origin = p[40:43]
        self.springs_from_distances = bool(p[18] != 0)
        self.two_sided = bool(p[26] != 0)
        self.predict = bool(p[39] != 0)
        self.surface_radii = bool(p[46] != 0)


def program(st):
    m = max(st.passes)
    out = []
    for r in range(m):
        for k in range(KINDS):
            if ((r + 1) * st.passes[k]) // m > (r * st.passes[k]) // m:
                out.append(k)
    if st.final is not None and st.final < KINDS:
        out.append(st.final)
    return out


class Placed:
    def __init__(self, row):
        r = [F(x) for x in row]
        self.centre, self.axis_now, self.axis_before = r[0:3], r[3:6], r[6:9]
        self.disp, self.rot = r[9:12], r[12:15]
        self.r0, self.r1, self.h, self.friction = r[15], r[16], r[17], r[18]
        code = r[19]
        code = 0 if code != code else int(code) if abs(code) < 2.0**62 else -1
        self.kind = {0: 0, 3: 2, 5: 3}.get(code, 1)
        self.a, self.b, self.sweep = r[20:23], r[23:26], r[26]


def reference_step(solver, prev, cur, anchors, anchors_prev, normals, new_origin, packed, colliders, travel,
                   distances, springs, radii, penetration):
    """solver: dict with points, fixed, stretch/shear/fold (first, second, rest, held), lra (list of
    (tethered, anchor_indices, lengths, from_anchors, stiffness, slack)), aero (t, 3)."""
    with np.errstate(all="ignore"):
        return _step(solver, prev, cur, anchors, anchors_prev, normals, new_origin, packed, colliders, travel,
                     distances, springs, radii, penetration)


def _step(solver, prev, cur, anchors, anchors_prev, normals, new_origin, packed, colliders, travel, distances,
          springs, radii, penetration):
    st = Settings(packed)
    n = solver["points"]
    fixed = solver["fixed"]
    f8 = fixed - fixed % 8
    o = [F(x) for x in new_origin]
    anc = [v3(r) for r in anchors]
    ancp = [v3(r) for r in anchors_prev]
    nrm = [v3(r) for r in normals]
    anc_local = [sub(a, o) for a in anc]
    w_of = [F(r[3]) for r in cur]

    # A. frame shift
    s = sub(o, st.origin)
    prev_rows = [sub(v3(r), s) for r in prev]
    start = [sub(v3(r), s) for r in cur]
    rows = [list(p) for p in start]

    # B. prediction
    if st.predict:
        for i in range(f8, n):
            if w_of[i] > 0:
                rows[i] = [(start[i][c] - prev_rows[i][c]) * st.velocity_keep + start[i][c]
                           + st.gravity[c] * st.dt * st.dt for c in range(3)]

    # C. aero force
    forces, sums = aero(solver, st, start, rows, n, fixed)

    # D. program
    prog = program(st)
    contacts, ranges = [], []
    if 6 in prog:
        contacts, ranges = build_contacts(st, colliders, start, rows, w_of, radii, o, n, f8)

    for kind in prog:
        if kind == 0:
            for i in range(n):
                a = anc_local[i]
                g = F(travel[i]) * st.travel_scale
                if i < f8 or g <= 0:
                    rows[i] = list(a)
                    continue
                p = list(rows[i])
                if st.fh != 0 or st.fv != 0:
                    u = sub(sub(p, start[i]), sub(anc[i], ancp[i]))
                    h = np.sqrt(u[0] * u[0] + u[2] * u[2])
                    if st.dt > 0:
                        f = fmax(0.0, 1.0 - h * st.speed_fade / (100.0 * st.dt))
                    else:
                        f = F(0.0) if h * h > 0 else F(1.0)
                    f = f * fmax(0.0, 1.0 - 0.1 * F(distances[i]) * st.distance_fade)
                    p = [p[0] - f * st.fh * u[0], p[1] - f * st.fv * u[1], p[2] - f * st.fh * u[2]]
                if st.springs_from_distances:
                    sp = fmax(0.0, 1.0 - F(distances[i]) * st.spring_falloff) * st.spring_strength
                else:
                    sp = F(springs[i])
                d = norm(sub(a, p))
                t = (1.0 - g / d) * st.travel_stiffness if g < d else F(0.0)
                q = [p[c] + t * (a[c] - p[c]) for c in range(3)]
                rows[i] = [q[c] + sp * (a[c] - q[c]) for c in range(3)]
        elif kind == 1:
            for tethered, anchor_indices, lengths, from_anchors, stiffness, slack in solver["lra"]:
                stiffness, slack = F(stiffness), F(slack)
                m = len(tethered)
                if not stiffness > 0 or m == 0:
                    continue
                for g0 in range(0, m, 4):
                    js = range(g0, min(g0 + 4, m))
                    roots = [anc_local[anchor_indices[j]] if from_anchors else list(rows[anchor_indices[j]])
                             for j in js]
                    pos = [list(rows[tethered[j]]) for j in js]
                    for k, j in enumerate(js):
                        allowed = (slack + 1.0) * F(lengths[j])
                        if allowed <= 0:
                            rows[tethered[j]] = list(roots[k])
                            continue
                        d = norm(sub(pos[k], roots[k]))
                        if allowed < d:
                            rows[tethered[j]] = [pos[k][c] + (roots[k][c] - pos[k][c]) * (1.0 - allowed / d) * stiffness
                                                 for c in range(3)]
        elif kind in (2, 3, 4):
            name = ("stretch", "shear", "fold")[kind - 2]
            project(rows, w_of, solver[name], getattr(st, name + "_tension"), getattr(st, name + "_compression"))
        elif kind == 5:
            if f8 >= n or st.surface_push <= 0:
                continue
            for i in range(f8, n):
                if w_of[i] == 0:
                    continue
                a, N, p = anc_local[i], nrm[i], list(rows[i])
                depth = dot(sub(a, p), N) - F(penetration[i]) * st.penetration_scale
                r = F(radii[i]) if (st.radius_weight > 0 and st.surface_radii) else F(0.0)
                push = fmax(depth, 0.0) * st.surface_push + (fmax(depth + r, 0.0) - fmax(depth, 0.0)) * st.radius_weight
                if push == 0:
                    continue
                p = add(p, mul(push, N))
                if st.surface_friction > 0:
                    u = sub(sub(p, start[i]), sub(anc[i], ancp[i]))
                    un = dot(u, N)
                    ut = [u[c] - un * N[c] for c in range(3)]
                    limit = push * st.surface_push * st.surface_friction
                    uu = dot(ut, ut)
                    ell = uu * np.sqrt(1.0 / uu)
                    if ell > limit:
                        p = [p[c] - ut[c] * limit / ell for c in range(3)]
                    else:
                        p = sub(p, ut)
                rows[i] = p
        elif kind == 6:
            contact_pass(st, rows, start, contacts, ranges, radii)

    out = np.array([[rows[i][0], rows[i][1], rows[i][2], w_of[i]] for i in range(n)], dtype=np.float64).reshape(n, 4)
    return out, {"program": prog, "contacts": contacts, "ranges": ranges, "aero_forces": forces, "aero_sums": sums}


def project(rows, w_of, cset, tension, compression):
    first, second, rest, held = cset
    if tension == 0 and compression == 0:
        return
    m = len(first)
    for g0 in range(0, m, 4):
        idx = range(g0, min(g0 + 4, m))
        is_held = g0 < held
        new_a, new_b = [], []
        for i in idx:
            a, b = first[i], second[i]
            D = sub(rows[b], rows[a])
            E = dot(D, D)
            if E >= 1e-10 and w_of[a] > 0:
                inv = np.sqrt(1.0 / fmax(E, 1e-30))
                C = (F(rest[i]) - E * inv) * inv
                k = compression if C > 0 else tension
                f = k * C
            else:
                f = F(0.0)
            if not is_held:
                f = f / 2.0
                new_b.append((b, [rows[b][c] + f * D[c] for c in range(3)]))
            new_a.append((a, [rows[a][c] - f * D[c] for c in range(3)]))
        for b, v in new_b:
            rows[b] = v
        for a, v in new_a:
            rows[a] = v


def aero(solver, st, start, rows, n, fixed):
    tris = [tuple(int(x) for x in t) for t in np.asarray(solver["aero"]).reshape(-1, 3)]
    if not tris or st.dt == 0 or not st.aero_strength > 0:
        return None, None
    k = st.aero_strength / st.div_a / st.div_b * 0.5
    w_air = [st.wind[c] * st.dt for c in range(3)]
    forces = []
    for a, b, c in tris:
        N = cross(sub(rows[b], rows[a]), sub(rows[c], rows[a]))
        NN = dot(N, N)
        nh = [N[j] / np.sqrt(NN) for j in range(3)] if NN > 0 else [F(0.0)] * 3
        w = [(rows[a][j] + rows[b][j] + rows[c][j] - start[a][j] - start[b][j] - start[c][j]) / 3.0 - w_air[j]
             for j in range(3)]
        ww = dot(w, w)
        wh = [w[j] / np.sqrt(ww) for j in range(3)] if ww > 0 else [F(0.0)] * 3
        cc = dot(nh, wh)
        if cc <= 0 or st.two_sided:
            D = [-k * abs(cc) * ww * wh[j] for j in range(3)]
        else:
            D = [F(0.0)] * 3
        phi = cc * (cc * cc / 6.0 + 1.0)
        FL = F(0.0) if phi > 1 else ww * st.aero_lift * phi * k
        l = [cc * wh[j] - nh[j] for j in range(3)]
        ll = dot(l, l)
        lh = [l[j] / np.sqrt(ll) for j in range(3)] if ll > 0 else [F(0.0)] * 3
        forces.append([FL * lh[j] + D[j] for j in range(3)])
    sums = [[F(0.0)] * 3 for _ in range(n)]
    for g0 in range(0, len(tris), 4):
        group = range(g0, min(g0 + 4, len(tris)))
        entries = []
        for slot in range(3):
            for t in group:
                p = tris[t][slot]
                entries.append((p, add(sums[p], forces[t])))
        for p, v in entries:
            sums[p] = v
    for i in range(fixed, n):
        Fv = sums[i]
        FF = dot(Fv, Fv)
        if not FF > 0:
            continue
        limit = 0.5 * norm(sub(w_air, sub(rows[i], start[i])))
        Fl = np.sqrt(FF)
        s = fmin(Fl, limit)
        rows[i] = [rows[i][j] + s * Fv[j] / Fl for j in range(3)]
    return forces, sums


def build_contacts(st, colliders, start, rows, w_of, radii, o, n, f8):
    contacts, ranges = [], []

    def reach(approach):
        return fmin(approach + st.margin, st.margin_cap)

    for row in np.asarray(colliders, dtype=np.float64).reshape(-1, 27):
        col = Placed(row)
        k0 = len(contacts)
        centre = sub(col.centre, o)
        cb = sub(centre, col.disp)
        disp, rot = col.disp, col.rot
        if col.kind == 1:
            la = fmax(norm(col.axis_now), 1e-12)
            ah = [col.axis_now[j] / la for j in range(3)]
            lb = fmax(norm(col.axis_before), 1e-12)
            bh = [col.axis_before[j] / lb for j in range(3)]
            L = fmax(2.0 * col.h, 1e-6)
            start_b = sub(cb, mul(col.h, bh))
            start_n = sub(centre, mul(col.h, ah))
            B = fmax(col.r0, col.r1) + col.h + fmax(st.margin_cap, 0.0) + 1e-6
            wv = cross(bh, ah)
            sin_t = norm(wv)
            cos_t = dot(ah, bh)
            wh = [wv[j] / sin_t for j in range(3)]
        for i in range(f8, n):
            if w_of[i] == 0:
                continue
            x = start[i]
            m = sub(rows[i], x)
            rho = F(radii[i]) if st.radius_weight != 0 else F(0.0)
            if col.kind == 0:
                d = sub(x, cb)
                dd = dot(d, d)
                if not dd > 0:
                    continue
                nv = [d[j] / np.sqrt(dd) for j in range(3)]
                approach = fmax(0.0, -dot(nv, m)) + fmax(0.0, dot(nv, disp))
                if not _sq(reach(approach) + col.r0 + rho) > dd:
                    continue
                rel = sub(disp, m)
                rr = dot(rel, rel)
                if rr > _sq(col.sweep):
                    t = fmin(fmax(dot(d, rel) / (rr + 1e-5), 0.0), 1.0)
                    d2 = sub(d, mul(t, rel))
                    l2 = norm(d2)
                    if l2 > 0.95 * (rho + col.r0):
                        nv = [d2[j] / l2 for j in range(3)]
                rn = mul(col.r0, nv)
                contacts.append((i, add(add(cb, rn), disp), nv, add(disp, cross(rot, rn))))
            elif col.kind == 1:
                rho = F(radii[i])
                xc = sub(x, cb)
                if dot(xc, xc) >= _sq(B + rho):
                    continue
                xs = sub(x, start_b)
                s = dot(xs, bh)
                e = sub(xs, mul(s, bh))
                t = s - norm(e) * (col.r0 - col.r1) / L
                t = fmax(t, 0.0)
                t = fmin(t, L)
                qb = add(start_b, mul(t, bh))
                d = sub(x, qb)
                dl = norm(d)
                if not dl > 1e-12:
                    continue
                nv = [d[j] / dl for j in range(3)]
                rt = (1.0 - t / L) * col.r0 + (t / L) * col.r1
                approach = fmax(0.0, dot(nv, disp)) + fmax(0.0, -dot(nv, m))
                if not reach(approach) + rho + rt > dl:
                    continue
                if sin_t > 1e-12:
                    wn = cross(wh, nv)
                    along = dot(wh, nv)
                    nt = [nv[j] * cos_t + wn[j] * sin_t + wh[j] * along * (1.0 - cos_t) for j in range(3)]
                else:
                    nt = nv
                q = add(add(start_n, mul(t, ah)), mul(rt, nt))
                contacts.append((i, q, nt, add(disp, cross(rot, sub(q, centre)))))
            elif col.kind == 2:
                axes = [col.axis_now, col.a, col.b]
                half = [col.r0, col.r1, col.h]
                d = sub(x, cb)
                l = [dot(d, ax) for ax in axes]
                lc = [fmin(fmax(l[j], -half[j]), half[j]) for j in range(3)]
                off = sub(lc, l)
                if dot(off, off) < 1e-7:
                    depth = [abs(half[j] - abs(l[j])) for j in range(3)]
                    k = 0
                    for j in (1, 2):
                        if depth[j] < depth[k]:
                            k = j
                    sign = 1.0 if l[k] > 0 else -1.0
                    nv = mul(sign, axes[k])
                    q = add(x, mul(depth[k], nv))
                else:
                    q = add(add(add(cb, mul(lc[0], axes[0])), mul(lc[1], axes[1])), mul(lc[2], axes[2]))
                    g = sub(x, q)
                    gg = dot(g, g)
                    nv = [g[j] / np.sqrt(gg) for j in range(3)] if gg > 0 else g
                approach = fmax(0.0, -dot(nv, m)) + fmax(0.0, dot(nv, disp))
                if not dot(sub(q, x), nv) + reach(approach) + rho > 0:
                    continue
                contacts.append((i, add(q, disp), nv, add(disp, cross(rot, sub(q, cb)))))
            else:
                N = col.axis_now
                offset = dot(cb, N)
                distance = dot(x, N) - offset
                approach = fmax(0.0, -dot(m, N))
                if not reach(approach) + rho >= distance:
                    continue
                contacts.append((i, add(sub(x, mul(distance, N)), disp), N, list(disp)))
        if len(contacts) > k0:
            ranges.append((k0, len(contacts), col.friction))
    return contacts, ranges


def contact_pass(st, rows, start, contacts, ranges, radii):
    for k0, k1, mu in ranges:
        for i, q, nv, v in contacts[k0:k1]:
            p = list(rows[i])
            d = dot(sub(p, q), nv)
            push = fmax(-d, 0.0)
            if st.radius_weight > 0:
                push = push + fmax(0.0, F(radii[i]) - (d + push)) * st.radius_weight
            if push == 0:
                continue
            p = add(p, mul(push, nv))
            if mu > 0:
                u = sub(sub(p, start[i]), v)
                un = dot(u, nv)
                ut = [u[j] - un * nv[j] for j in range(3)]
                uu = dot(ut, ut)
                if uu > 0:
                    limit = fmin(push * mu, st.friction_cap)
                    ul = np.sqrt(uu)
                    s = fmin(limit, ul)
                    p = [p[j] - s * ut[j] / ul for j in range(3)]
            rows[i] = p


def contacts_array(contacts):
    return np.array([[i, *q, *nv, *v] for i, q, nv, v in contacts], dtype=np.float64).reshape(-1, 10)


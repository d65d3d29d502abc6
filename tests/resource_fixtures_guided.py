"""Whole guided groom sets for the tests: a layout-0 groom holding skin-bound strands (196,
212/228/244, 452) and follow strands (468, 52/100/148, 4) with UV pairs (580), a simulation
resource with guide runs of framed and frameless guides, their follow streams (312, 264, 144,
156), guide arrays (420, 444) and guide streams (132 segment lengths, 240 frame-to-frame turns,
120 local encoding, 204 root-lock masks), a layout-1 bind set binding the skin-bound roots and a
bind resource binding the guide roots. Plus NumPy references of what a loaded groom shows on a
head and of the guide encoding.

    s = guided_set(seed=1)
    g = vh.GuidedGroom(s.groom(), s.sim(), s.bind(), s.bind_res(), True, False)
    want = skin_on_head(s, head)                     # float64 (P, 3)

Guides are described as runs [(first guide point, width, guides, tag)], laid out back to back;
a guide is framed when all its points are below `frames` (M), frameless when its first point is
at or past M. Follow groups sit on runs: group k = (run, kind); a follow strand of block k takes
one point per guide point row of that run's guides.
"""

import math
import struct
from types import SimpleNamespace

import numpy as np

import resource_fixtures as fx
import resource_fixtures_ext as fe
import resource_fixtures_follow as ff
from test_helpers import py_arc  # the shortest-arc rotation, written from its description

import vanto_hairkit_native as vh

# (width, guides, tag): run after run from guide point 0.
RUNS = [(8, 3, 0), (5, 2, 1), (6, 2, 2), (1, 1, 3), (3, 1, 1)]
# Follow groups: (run index, kind word). Kind 65536 makes every point mode 1 (framed runs only).
GROUPS = [(0, 7), (1, 65536), (2, 0), (0, 65536), (4, 3)]
# Default frame count: runs 0 and 1 framed, the rest frameless.
FRAMES = 34


def run_table(runs=RUNS):
    """[(start, width, guides, tag)] and the guide point count."""
    out, at = [], 0
    for w, n, tag in runs:
        out.append((at, w, n, tag))
        at += w * n
    return out, at


def guides_of(runs):
    """Per guide (start, width, tag), as the simulation lists them."""
    return [(s + w * i, w, tag) for s, w, n, tag in runs for i in range(n)]


def guide_polylines(rng, guides, n, step=0.01):
    pts = np.zeros((n, 3))
    for s, w, _ in guides:
        pts[s] = rng.normal(size=3) * 0.1
        for j in range(1, w):
            d = rng.normal(size=3)
            pts[s + j] = pts[s + j - 1] + step * d / np.linalg.norm(d)
    return pts.astype(np.float32)


def random_quaternions(rng, n):
    q = rng.normal(size=(n, 4))
    return (q / np.linalg.norm(q, axis=1, keepdims=True)).astype(np.float32)


def follow_description(rng, runs, groups, strands, every=3, scales=(0x0C, 0x1D, 0x3C)):
    """Follow strands and the simulation's follow fields for groups on runs."""
    entries = {}
    for b, (r, _) in enumerate(groups):
        s, w, n, _ = runs[r]
        samples = sorted(set(range(0, w, every)) | {w - 1})
        for i in range(w):
            prev = max(x for x in samples if x <= i)
            nxt = min((x for x in samples if x > i), default=prev)
            first, second = (0, 0) if i in samples else (prev - i, nxt - i)
            entries[b * 256 + i] = (i, first, second, b)
    out = []
    for k in range(strands):
        b = k % len(groups)
        r, kind = groups[b]
        s, w, n, _ = runs[r]
        scale = int(scales[k % len(scales)])
        a = int(rng.integers(0, 256))
        bb = int(rng.integers(0, 256 - a))
        res = rng.normal(size=(w, 3)) * 0.01
        mid = np.array([entries[b * 256 + i][1] != 0 and kind < 65536 for i in range(w)], bool)
        res[mid, 0] = rng.random(mid.sum()) * 0.005
        res[mid, 1:] = rng.random((mid.sum(), 2))
        e = scale & 0xF
        res = np.round(res * 2.0 ** e) / 2.0 ** e
        out.append(dict(block=b, scale=scale, weights=(a, bb), guides=tuple(int(x) for x in rng.integers(0, n, 3)),
                        residuals=res, key=int(rng.integers(0, 2 ** 24))))
    sim = dict(entries=entries, entry_count=len(groups) * 256, kinds=[k for _, k in groups],
               firsts=[runs[r][0] for r, _ in groups], strides=[runs[r][1] for r, _ in groups])
    return out, sim


def guided_set(seed=0, skin=6, follow=7, runs=RUNS, groups=GROUPS, frames=FRAMES, head_vertices=30,
               bind_extra=2, guide_bindings=None, masks=None, uv_count=None, scales=(0x0C, 0x1D, 0x3C)):
    """A whole guided groom set. Returns a namespace with the images (groom, sim, bind,
    bind_res as (data, meta)), constructors for the resource objects, and what went into them."""
    rng = np.random.default_rng(seed)
    table, n = run_table(runs)
    guides = guides_of(table)
    points = guide_polylines(rng, guides, n)
    quats = random_quaternions(rng, frames)
    masks = list(masks) if masks is not None else [int(x) for x in rng.integers(0, 2 ** 32, len(runs) + 1)]

    # Skin-bound strands and UV pairs.
    skin_points, counts = fe.random_strands(rng, skin, lo=1, hi=9)
    groom_streams, roots = fx.groom_streams(skin_points, counts)
    strands, sim_desc = follow_description(rng, table, groups, follow, scales=scales)
    groom_streams.update(ff.groom_follow_streams(strands))
    uv_count = skin + follow if uv_count is None else uv_count
    uvs = rng.random((uv_count, 2)).astype(np.float16)
    groom_streams[580] = uvs.tobytes()

    # Simulation: follow streams, runs, arrays and the guide streams of the stored guides.
    sim_desc.update(guide_points=points, frames=quats, runs=[(s, w) for s, w, _, _ in table], run_end=n,
                    tags=[t for _, _, _, t in table])
    sim_streams, cpu = ff.sim_follow_streams(sim_desc)
    enc = reference_encode(points, points, quats, guides, np.zeros((max(n - frames, 0), 3), np.float32),
                           force_frameless=True)
    sim_streams[132] = enc["lengths"].astype("<f4").tobytes()
    sim_streams[240] = enc["rel"].astype("<f4").tobytes()
    sim_streams[120] = enc["local"].astype("<f4").tobytes()
    sim_streams[204] = fx.u32s(masks)

    # Head, bind set (level 0 for every skin-bound strand and a few more) and bind resource.
    head = rng.normal(size=(head_vertices, 3)) * 0.1
    nb = skin + bind_extra
    bary = rng.random((nb, 2)) * 0.5
    tris = rng.integers(0, head_vertices, (nb, 3))
    ng = len(guides)
    gb = rng.random((ng, 2)) * 0.5
    gt = rng.integers(0, head_vertices, (ng, 3))
    if guide_bindings is not None:
        gb, gt = guide_bindings
    gbary, gtris = fx.binding_streams(gb, gt)

    s = SimpleNamespace(
        groom_image=fx.strand_set(0, groom_streams),
        sim_image=fx.sim_resource(sim_streams, cpu=cpu),
        bind_image=fe.bind_set({0: (bary, tris)}),
        bind_res_image=fx.bind_resource({0: gbary, 72: gtris}),
        skin_points=skin_points, counts=counts, roots=np.array(roots).reshape(-1, 3),
        strands=strands, sim_desc=sim_desc, guide_points=points, frames=quats, guides=guides, masks=masks,
        uvs=uvs.astype(np.float64), head=head, bind_bary=bary, bind_tris=tris, guide_bary=gb, guide_tris=gt,
        groom_streams=groom_streams, sim_streams=sim_streams, cpu=cpu, frame_count=frames)
    s.groom = lambda: vh.StrandSet(*s.groom_image)
    s.sim = lambda: vh.SimResource(*s.sim_image)
    s.bind = lambda: vh.StrandSet(*s.bind_image)
    s.bind_res = lambda: vh.BindResource(*s.bind_res_image)
    return s


def load(s, mesh_driven=True, bind_res=True, complex_structure=False):
    return vh.GuidedGroom(s.groom(), s.sim(), s.bind(), s.bind_res() if bind_res else None, mesh_driven,
                          complex_structure)


# --- NumPy references of the views ---------------------------------------------------------------


def decoded_halves(values):
    return np.asarray(values, np.float64).astype(np.float16).astype(np.float64)


def bound_roots(bary, tris, head):
    """(b0 H[t0] + b1 H[t1]) + b2 H[t2] with the weights as the half floats give them back."""
    uv = decoded_halves(bary)
    w = np.column_stack([uv, 1.0 - (uv[:, 0] + uv[:, 1])])
    t = np.asarray(tris, np.int64)
    return (w[:, 0:1] * head[t[:, 0]] + w[:, 1:2] * head[t[:, 1]]) + w[:, 2:3] * head[t[:, 2]]


def skin_on_head(s, head, mesh_driven=True):
    roots = bound_roots(s.bind_bary, s.bind_tris, head) if mesh_driven else s.roots
    offsets = fe.expected_offsets(s.skin_points, s.counts, s.roots)
    per = np.repeat(np.arange(len(s.counts)), s.counts)
    return offsets + roots[per]


def guide_translations(s, head, follow):
    """Per follow strand: the blend of its guides' moves (guide placement on a head)."""
    rest = s.guide_points.astype(np.float64)
    moved = np.zeros_like(rest)
    roots = bound_roots(s.guide_bary, s.guide_tris, head)
    for i, (st, w, _) in enumerate(s.guides[: len(roots)]):
        moved[st: st + w] = roots[i] - rest[st]
    counts = np.asarray(follow["counts"], np.int64)
    out = np.zeros((len(counts), 3))
    p = 0
    for k, c in enumerate(counts):
        if p < len(follow["modes"]):
            g = follow["guide_indices"][p]
            if follow["modes"][p] != 0:
                out[k] = moved[g[0]]
            else:
                u, v = follow["weights"][k][0] / 255.0, follow["weights"][k][1] / 255.0
                out[k] = (u * moved[g[0]] + v * moved[g[1]]) + ((1.0 - u) - v) * moved[g[2]]
        p += int(c)
    return out


# --- reference of the guide tables ---------------------------------------------------------------


def reference_guide_tables(follow, n, guides, masks, values, roots_kept, keep=None):
    """Sequential np.add.at over the follow points, then the roots and root-lock masks."""
    counts = np.asarray(follow["counts"], np.int64)
    strand = np.repeat(np.arange(len(counts)), counts)
    ok = np.ones(len(strand), bool) if keep is None else np.asarray(keep, bool)[strand]
    modes = np.asarray(follow["modes"])
    gi = np.asarray(follow["guide_indices"], np.int64)
    wts = np.asarray(follow["weights"], np.float64)[: len(counts)] / 255.0
    values = np.asarray(values, np.float64)
    total = np.zeros((n, 3))
    weight = np.zeros(n)
    for K in np.nonzero(ok)[0]:  # point order, one add at a time
        if modes[K] == 1:
            np.add.at(total, gi[K, 0], values[K])
            np.add.at(weight, gi[K, 0], 1.0)
        elif modes[K] == 0:
            wa, wb = wts[strand[K]]
            for g, w in zip(gi[K], (wa, wb, (1.0 - wa) - wb)):
                np.add.at(total, g, w * values[K])
                np.add.at(weight, g, w)
    rows = np.zeros((n, 3))
    pos = weight > 0
    rows[pos] = total[pos] / np.maximum(weight[pos], 1e-12)[:, None]
    for st, w, tag in guides:
        if roots_kept:
            rows[st] = 0
        if w >= 2:
            for j in range(1, w):
                if (masks[tag] >> (j % 32)) & 1:
                    rows[st + j] = rows[st]
    return rows


# --- reference of the guide encoding -------------------------------------------------------------


def qmul(p, q):
    px, py, pz, pw = p
    qx, qy, qz, qw = q
    return (((pw * qx + px * qw) + py * qz) - pz * qy, ((pw * qy - px * qz) + py * qw) + pz * qx,
            ((pw * qz + px * qy) - py * qx) + pz * qw, ((pw * qw - px * qx) - py * qy) - pz * qz)


def qconj(q):
    return (-q[0], -q[1], -q[2], q[3])


def _f32_turn(q, v):
    f = np.float32
    x, y, z, w = (f(c) for c in q)
    tx = f(2) * (y * v[2] - z * v[1])
    ty = f(2) * (z * v[0] - x * v[2])
    tz = f(2) * (x * v[1] - y * v[0])
    return ((v[0] + w * tx) + (y * tz - z * ty), (v[1] + w * ty) + (z * tx - x * tz),
            (v[2] + w * tz) + (x * ty - y * tx))


def frameless_encoding(points):
    """The local encoding of one frameless guide, float32 (sines from double precision)."""
    f = np.float32
    pts = np.asarray(points, np.float32)
    w = len(pts)
    e = np.zeros((w, 3), np.float32)
    e[0] = (1, 0, 0)
    if w >= 2:
        e[1] = (1, 0, 0)
    q = (f(0), f(0), f(0), f(1))
    for j in range(1, w):
        d = pts[j] - pts[j - 1]
        back = qconj(q)
        if j >= 2:
            e[j] = _f32_turn(back, d)
        length = np.sqrt((d[1] * d[1] + d[0] * d[0]) + d[2] * d[2])
        nrm = d * (f(1) / length)
        l = _f32_turn(back, nrm)
        c = l[2]
        cc = min(max(c, f(-1)), f(1))
        a = abs(cc)
        t = np.sqrt(f(1) - a) * (a * f(-0.168577) + f(1.56723))
        theta = t if cc >= 0 else f(3.1415927) - t
        if abs(f(1) - abs(c)) < f(1e-6):
            ax, ay = f(0), f(1)
        else:
            ax, ay = -l[1], l[0]
            ln = np.sqrt(ax * ax + ay * ay)
            ax, ay = ax / ln, ay / ln
        half = theta / f(2)
        sn = ff.sin32(half)
        r = (sn * ax, sn * ay, f(0) * sn, ff.cos32(half))
        q = tuple(f(x) for x in qmul(q, r))
    return e


def reference_encode(new, stored, frames, guides, local, force_frameless=False):
    """The guide encoding of new guide points, written from its description: lengths (N,),
    frames (M, 4), rel (M, 4), local (N - M, 3) as float32 (local starts as the stored one;
    changed frameless guides, or all with force_frameless, are encoded again)."""
    new = np.asarray(new, np.float32)
    stored = np.asarray(stored, np.float32)
    m = len(frames)
    n = len(new)
    turned = [tuple(float(x) for x in q) for q in frames]
    lengths = np.zeros(n, np.float32)
    for s, w, _ in guides:
        framed = s + w <= m
        for p in range(s + 1, s + w):
            d = [float(new[p][a]) - float(new[p - 1][a]) for a in range(3)]
            l2 = (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]
            L = math.sqrt(l2)
            if math.isnan(l2) or np.float32(L) == 0:
                raise ValueError("Some strands fold back onto themselves: smooth them")
            lengths[p] = L
            if not framed:
                continue
            was = [float(stored[p][a]) - float(stored[p - 1][a]) for a in range(3)]
            if d == was:
                continue
            nd = [x / L for x in d]
            zq = qmul(qmul(turned[p], (0.0, 0.0, 1.0, 0.0)), qconj(turned[p]))
            zl = math.sqrt((zq[0] * zq[0] + zq[1] * zq[1]) + zq[2] * zq[2])
            r = py_arc([zq[0] / zl, zq[1] / zl, zq[2] / zl], nd)
            q = qmul(r, turned[p])
            ql = math.sqrt(((q[0] * q[0] + q[1] * q[1]) + q[2] * q[2]) + q[3] * q[3])
            turned[p] = tuple(x / ql for x in q)
    out_frames = np.array(turned, np.float64).reshape(-1, 4).astype(np.float32)
    rel = np.zeros((m, 4), np.float32)
    for s, w, _ in guides:
        if s + w > m:
            continue
        for p in range(s + 1, s + w):
            d = [float(new[p][a]) - float(new[p - 1][a]) for a in range(3)]
            L = math.sqrt((d[0] * d[0] + d[1] * d[1]) + d[2] * d[2])
            q = qmul(qconj(tuple(float(x) for x in out_frames[p - 1])), tuple(float(x) for x in out_frames[p]))
            rel[p] = [L * x for x in q]
    local = np.array(local, np.float32).reshape(-1, 3)
    for s, w, _ in guides:
        if s < m:
            continue
        if force_frameless or not np.array_equal(new[s: s + w], stored[s: s + w]):
            local[s - m: s + w - m] = frameless_encoding(new[s: s + w])
    return {"points": new, "frames": out_frames, "lengths": lengths, "rel": rel, "local": local}


def stored_guide_points(data):
    """The guide points of simulation data (CPU array 420), as a reader takes them."""
    n, at = struct.unpack_from("<IQ", data, 420)
    return np.frombuffer(data, np.float32, 3 * n, at).reshape(n, 3).copy() if n else np.zeros((0, 3), np.float32)


def sim_pieces(data):
    """(guide points, frames, lengths, rel, local) read back from simulation data."""
    n, pa = struct.unpack_from("<IQ", data, 420)
    m, fa = struct.unpack_from("<IQ", data, 444)
    pts = np.frombuffer(data, np.float32, 3 * n, pa).reshape(n, 3) if n else np.zeros((0, 3), np.float32)
    frs = np.frombuffer(data, np.float32, 4 * m, fa).reshape(m, 4) if m else np.zeros((0, 4), np.float32)
    st = lambda d: np.frombuffer(fx.stream(data, "sim", d), np.float32)
    return pts, frs, st(132), st(240).reshape(-1, 4), st(120).reshape(-1, 3)


def rebuilt(s, groom_streams=None, sim_streams=None, cpu=None, drop_sim=()):
    """A copy of the set whose images are written again with some streams or arrays replaced."""
    t = SimpleNamespace(**vars(s))
    gs = dict(s.groom_streams)
    gs.update(groom_streams or {})
    ss = dict(s.sim_streams)
    ss.update(sim_streams or {})
    for d in drop_sim:
        ss.pop(d, None)
    c = dict(s.cpu)
    c.update(cpu or {})
    t.groom_streams, t.sim_streams, t.cpu = gs, ss, c
    t.groom_image = fx.strand_set(0, gs)
    t.sim_image = fx.sim_resource(ss, cpu=c)
    t.groom = lambda: vh.StrandSet(*t.groom_image)
    t.sim = lambda: vh.SimResource(*t.sim_image)
    return t


def with_follow(s, strands):
    """The set with other follow strands in its groom (the simulation unchanged)."""
    t = rebuilt(s, groom_streams=ff.groom_follow_streams(strands))
    t.strands = strands
    return t

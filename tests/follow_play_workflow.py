"""The moving-hair workflow end to end, as a caller runs it: a synthetic groom laid out with
moving strands, built into the four resources, loaded as a guided groom, an edit written and
reloaded, a regroom that drops, adds and resamples strands, reloaded again, and its follow
placed in double precision on the rest guides.

    w = run_workflow(strands=200)
    w["regroom_stats"]["Added"], w["play"], ...
"""

import struct

import numpy as np

import resource_fixtures as fx
import vanto_hairkit_native as vh


def sim_template():
    return vh.SimResource(*fx.sim_resource(cpu={c: (0, b"") for c in fx.SIM_CPU}))


def curved_groom(n, pts=16, still=0.3, seed=1):
    """Strands over a head-sized cap, a share of them short enough to stay still."""
    rng = np.random.default_rng(seed)
    th = rng.uniform(0, 2 * np.pi, n)
    ph = rng.uniform(0.2, 1.2, n)
    roots = 0.1 * np.stack([np.cos(th) * np.sin(ph), np.sin(th) * np.sin(ph), np.cos(ph)], 1)
    length = rng.uniform(0.01, 0.3, n)
    short = rng.random(n) < still
    length[short] = rng.uniform(0.001, 0.004, short.sum())
    t = np.linspace(0, 1, pts)
    out = []
    for i in range(n):
        d = roots[i] / np.linalg.norm(roots[i])
        bend = np.outer(t, d) * 0.3 + np.outer(t ** 1.5, [0, 0, -1]) * 0.9 + np.outer(np.sin(3 * t), [0.1, 0.05, 0])
        out.append(roots[i] + length[i] * bend)
    return np.ascontiguousarray(np.concatenate(out)), np.full(n, pts, np.uint32)


def heightfield(nx, ny, size=0.3, z=0.07):
    xs = np.linspace(-size / 2, size / 2, nx)
    ys = np.linspace(-size / 2, size / 2, ny)
    X, Y = np.meshgrid(xs, ys)
    Z = z + 0.02 * np.sin(X * 20) * np.cos(Y * 15)
    points = np.stack([X, Y, Z], -1).reshape(-1, 3)
    i, j = np.meshgrid(np.arange(nx - 1), np.arange(ny - 1))
    a = (j * nx + i).ravel()
    b, c, d = a + 1, a + nx + 1, a + nx
    triangles = np.concatenate([np.stack([a, b, c], 1), np.stack([a, c, d], 1)]).astype(np.int64)
    uv = (points[:, :2] + size / 2) / size
    return points, triangles, np.ascontiguousarray(uv[triangles])


def templates():
    groom = vh.StrandSet(*fx.strand_set(0, {260: b"carried"}))
    bind = vh.StrandSet(*fx.strand_set(1, {}, flag=1))
    res = vh.BindResource(*fx.bind_resource({0: b"keep"}))
    return groom, bind, res


def load(r):
    return vh.GuidedGroom(vh.StrandSet(*r["Groom"]), vh.SimResource(*r["Sim"]), vh.StrandSet(*r["BindSet"]),
                          vh.BindResource(*r["BindResource"]), True, False)


def split(points, counts):
    ends = np.cumsum(np.asarray(counts, np.int64))
    return [points[e - c: e] for e, c in zip(ends, counts)]


def resample(a, m):
    """A polyline resampled by arc length to m points."""
    seg = np.r_[0, np.cumsum(np.linalg.norm(np.diff(a, axis=0), axis=1))]
    t = np.linspace(0, seg[-1], m)
    return np.stack([np.interp(t, seg, a[:, k]) for k in range(3)], 1)


def rest_guides(sim_data):
    """The simulation's rest guide points and frames (CPU arrays 420 and 444)."""
    n, pa = struct.unpack_from("<IQ", sim_data, 420)
    m, fa = struct.unpack_from("<IQ", sim_data, 444)
    pts = np.frombuffer(sim_data, np.float32, 3 * n, pa).reshape(n, 3) if n else np.zeros((0, 3), np.float32)
    frs = np.frombuffer(sim_data, np.float32, 4 * m, fa).reshape(m, 4) if m else np.zeros((0, 4), np.float32)
    return pts, frs


def new_strand_set(strands, rng, drop=12, resampled=6, add_every=25):
    """The regroom's new strands: the current ones in order, some dropped, some resampled to more
    points, and a copy 3.6 mm off beside every add_every-th. Returns the points, the counts and
    the current indices that come back unchanged."""
    S = len(strands)
    dropped = set(rng.choice(S, drop, replace=False).tolist())
    changed = set(rng.choice([i for i in range(S) if i not in dropped], resampled, replace=False).tolist())
    new, kept = [], []
    for i, a in enumerate(strands):
        if i not in dropped:
            if i in changed:
                new.append(resample(a, len(a) + 3))
            else:
                new.append(a)
                kept.append(i)
        if i % add_every == 0:
            new.append(a + [0.003, -0.002, 0.0])
    return np.ascontiguousarray(np.concatenate(new)), np.array([len(a) for a in new], np.uint32), kept


def run_workflow(strands=200, seed=4, timer=None):
    """Every step of the workflow; `timer(name, f)` (default: call f) wraps each step."""
    step = timer or (lambda name, f: f())
    rng = np.random.default_rng(seed)
    w = {}
    levels = [heightfield(16, 14), heightfield(9, 8), heightfield(5, 4)]
    head = vh.StrandHead(levels)
    hp = levels[0][0]
    w["groom_points"], w["groom_counts"] = curved_groom(strands, seed=seed)
    h = step("moving_lay_out", lambda: vh.moving_lay_out(sim_template(), w["groom_points"], w["groom_counts"],
                                                         0.005, seed=3))
    P = len(h.points)
    light = rng.uniform(-1.2, 1.2, (2, P, 4))
    groom, bind, res = templates()
    w["built"], _, _, w["build_stats"] = step("build", lambda: h.build(groom, bind, res, head, 2, light[0], light[1]))
    g = step("GuidedGroom", lambda: load(w["built"]))
    p, c, _ = step("strands", lambda: g.strands(hp))
    w["loaded_points"], w["loaded_counts"] = p, c

    # An edit: 10 % of the strands bent by up to 4 mm at the tip, roots in place.
    edit = p.copy()
    ends = np.cumsum(c.astype(np.int64))
    for k in rng.choice(len(c), max(1, len(c) // 10), replace=False):
        s0, n = ends[k] - c[k], int(c[k])
        edit[s0 + 1: s0 + n] += np.linspace(0, 1, n)[1:, None] * rng.normal(size=3) * 0.004
    w["edit"] = edit
    gb, sb, w["write_distance"] = step("write", lambda: g.write(edit, c, hp))
    w["written"] = dict(w["built"], Groom=gb, Sim=sb)
    g2 = step("GuidedGroom", lambda: load(w["written"]))
    w["edit_points"], w["edit_counts"], _ = g2.strands(hp)

    # The regroom: strands dropped, added beside others and resampled.
    npts, ncnt, w["kept"] = new_strand_set(split(w["edit_points"], w["edit_counts"]), rng)
    w["new_points"], w["new_counts"] = npts, ncnt
    w["regroomed"], w["regroom_meta"], _, w["regroom_stats"] = step(
        "regroom", lambda: g2.regroom(npts, ncnt, head, 2, 1.0, 7))
    g3 = step("GuidedGroom", lambda: load(w["regroomed"]))
    w["final_points"], w["final_counts"], _ = g3.strands(hp)
    w["parts"] = step("moving_parts", lambda: g3.moving_parts(hp))
    gp, fr = rest_guides(w["regroomed"]["Sim"][0])
    w["rest"] = gp, fr
    follow = w["parts"][2]
    w["play"] = step("place_play", lambda: follow.place_play(gp.astype(np.float64), fr.astype(np.float64)))
    w["place"] = follow.place(gp, fr)
    return w


def digest(w):
    """One hash over every resource and array the workflow produced."""
    import hashlib

    h = hashlib.sha256()
    for key in ("built", "written", "regroomed"):
        for name in sorted(w[key]):
            for part in w[key][name]:
                h.update(part)
    for key in ("loaded_points", "edit_points", "final_points", "play", "place"):
        h.update(np.ascontiguousarray(w[key]).tobytes())
    h.update(repr((w["write_distance"], w["regroom_stats"], w["regroom_meta"], w["build_stats"])).encode())
    return h.hexdigest()

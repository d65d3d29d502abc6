"""Cloth generation's guide stages: the guide ribbons with the hang-in adjustment on a 100k-vertex
level (40,000 head samples) against a NumPy + cKDTree transcription of the clearances and the
hang-in percentiles, and the binding of three levels against the module's point binder plus
NumPy row assembly.

Run: make bench (or .venv/bin/python bench/bench_generate_guides.py after make build)
"""
import numpy as np
from scipy.spatial import cKDTree

import vanto_hairkit_native as vh
from bench_hold import cards_level
from common import best_pair, header, one_thread, probe, row  # noqa: E402

STRIPS, ROWS = 8, 20
HEAD_SHAPES = np.array([
    [0.0, 0.02, 0.0, 1.0, 0.0, 0.0, 0.085, 0.085, 0.02],
    [0.02, -0.02, 0.0, 0.0, -0.9, 0.3, 0.07, 0.05, 0.03],
    [-0.02, -0.02, 0.0, 0.0, -0.9, 0.3, 0.07, 0.05, 0.03],
])


def sphere(radius=0.1, rings=64, segments=128):
    polar = np.linspace(0, np.pi, rings + 1)[1:-1]
    az = np.arange(segments) * 2 * np.pi / segments
    pp, aa = np.meshgrid(polar, az, indexing="ij")
    ring = np.stack([np.sin(pp) * np.sin(aa), np.cos(pp), np.sin(pp) * np.cos(aa)], -1).reshape(-1, 3) * radius
    pts = np.vstack([[0, radius, 0], ring, [0, -radius, 0]])
    tris = []
    for r in range(rings - 2):
        for s in range(segments):
            a, b = 1 + r * segments + s, 1 + r * segments + (s + 1) % segments
            tris += [[a, a + segments, b], [b, a + segments, b + segments]]
    last = 1 + (rings - 2) * segments
    for s in range(segments):
        tris.append([0, 1 + (s + 1) % segments, 1 + s])
        tris.append([len(pts) - 1, last + s, last + (s + 1) % segments])
    return np.ascontiguousarray(pts), np.array(tris, np.int64)


def inputs():
    pts, tris, _ = cards_level()
    ang = np.arctan2(pts[:, 0], -pts[:, 2])
    regions = np.clip(((ang + np.pi) / (2 * np.pi) * STRIPS).astype(np.int64), 0, STRIPS - 1)
    strips = []
    for s in range(STRIPS):
        a = -np.pi + (s + 0.5) * 2 * np.pi / STRIPS
        ys = np.linspace(0.05, -0.15, ROWS)
        line = np.stack([0.12 * np.sin(a) * np.ones(ROWS), ys, -0.12 * np.cos(a) * np.ones(ROWS)], axis=1)
        strips.append(np.ascontiguousarray(np.stack([line, line + [0.01, 0, 0]], axis=1)))
    rows = np.linspace(0, 1, ROWS)
    prof = (rows, np.array([0.3]), rows + 0.1, np.array([0.002]), rows + 0.2, rows + 0.3, STRIPS, True)
    head, head_tris = sphere()
    ears = np.array([[0.1, 0.03, 0.0], [-0.1, 0.03, 0.0]])
    return pts, tris, regions, strips, prof, head, head_tris, ears


def np_capsule_min(p, shapes):
    m = np.full(len(p), np.inf)
    for c in shapes:
        ax = c[3:6] / np.linalg.norm(c[3:6])
        start, r0, r1, L = c[0:3] - c[8] * ax, c[6], c[7], max(2 * c[8], 1e-6)
        d = p - start
        q = (d * d).sum(1)
        a = d @ ax
        h = np.sqrt(np.maximum(q - a * a, 0))
        t = np.clip(a - h * (r0 - r1) / L, 0, L)
        v = np.sqrt(np.maximum(q - (2 * a - t) * t, 0)) - (r0 + (r1 - r0) * t / L)
        m = np.minimum(m, v)
    return m


def np_project(q, path):
    seg = np.diff(path, axis=0)
    ln = np.linalg.norm(seg, axis=1)
    s0 = np.concatenate([[0.0], np.cumsum(ln)])
    best = np.full(len(q), np.inf)
    pos = np.zeros(len(q))
    for i in range(len(seg)):
        t = np.clip(((q - path[i]) @ seg[i]) / (seg[i] @ seg[i]), 0, 1)
        e = ((q - (path[i] + t[:, None] * seg[i])) ** 2).sum(1)
        win = e < best
        best = np.where(win, e, best)
        pos = np.where(win, (t * ln[i] + s0[i]) / s0[-1], pos)
    return pos


def numpy_guides(pts, regions, strips, shapes, head, head_tris, ears):
    samples = vh.cloth_surface_samples(head, head_tris, 40000)[0]
    tree = cKDTree(samples)
    E = ears[:, 1].min()
    out = []
    for s, strip in enumerate(strips):
        raw = (np_capsule_min(strip.reshape(-1, 3), shapes) - 0.0005).reshape(-1, 2)
        clear = np.maximum(raw, 0.001)
        hair = pts[regions == s]
        mids = strip.mean(1)
        arc = np.concatenate([[0.0], np.cumsum(np.linalg.norm(np.diff(mids, axis=0), axis=1))])
        row_of = np.argmin(np.abs(np_project(hair, mids)[:, None] - (arc / arc[-1])[None, :]), axis=1)
        dist = np.minimum(np_capsule_min(hair, shapes), tree.query(hair, workers=-1)[0])
        for r in range(len(strip)):
            mine = dist[row_of == r]
            q = max(np.percentile(mine, 5), 0.0) if len(mine) >= 4 else 0.0
            below = strip[r, :, 1] < E
            clear[r] = np.where(below, np.minimum(clear[r], np.maximum(raw[r] - q, 0.001)), clear[r])
        out.append(clear.astype(np.float32))
    return out


def numpy_bind(draft, levels, regions, holds, strips):
    out = []
    for pts, reg, hold in zip(levels, regions, holds):
        w, s, *_ = vh.qs_bind(draft["points"], draft["triangles"], draft["triangle_guides"].astype(np.uint32),
                              pts.astype(np.float32), reg)
        root = np.array([st[0].mean(0) for st in strips])[reg]
        nxt = np.array([st[1].mean(0) for st in strips])[reg]
        u = (nxt - root) / np.linalg.norm(nxt - root, axis=1, keepdims=True)
        d = -((pts - root) * u).sum(1)
        t = np.clip((np.maximum(d, 0) - 0.01) / 0.03, 0, 1)
        held = np.rint(255 * np.clip((1 - (3 - 2 * t) * t * t) * hold, 0, 1)).astype(np.uint8)
        tag = ((draft["triangle_guides"][s[:, 0]] % 7) << 13).astype(np.uint16)
        rows = np.zeros((len(pts), 8), np.uint8)
        rows[:, :4] = w
        rows[:, 5] = held
        rows[:, 6:8] = tag.view(np.uint8).reshape(-1, 2)
        out.append((rows, s))
    return out


def main():
    header("cloth guide ribbons, tuning data and level binding")
    pts, tris, regions, strips, prof, head, head_tris, ears = inputs()
    ours = lambda: probe.generate_guides(strips, HEAD_SHAPES, head, head_tris, ears, pts, regions, prof, True)
    peer = lambda: numpy_guides(pts, regions, strips, HEAD_SHAPES, head, head_tris, ears)
    ribbons, tether, _ = ours()
    want = peer()
    assert max(np.max(np.abs(rb[3][1:] - w[1:])) for rb, w in zip(ribbons, want)) < 1e-6
    a, b = best_pair(ours, peer, repeat=3)
    row(f"build_guides hang-in, {len(pts) // 1000}k v, {STRIPS} strips", a, b, "numpy+cKDTree", one_thread(ours, 2))

    # Binding: level 0 and two coarser levels (every 2nd and every 4th vertex, moved a little).
    rng = np.random.default_rng(2)
    levels = [pts, pts[::2] + rng.normal(0, 0.001, (len(pts[::2]), 3)), np.ascontiguousarray(pts[::4]) + 0.0005]
    regs = [regions, np.ascontiguousarray(regions[::2]), np.ascontiguousarray(regions[::4])]
    holds = [rng.random(len(p)) for p in levels]
    strips64 = [rb[0].astype(np.float64) for rb in ribbons]
    draft = probe.guides_compile(ribbons, [tether])
    ours = lambda: probe.generate_bind(ribbons, [tether], levels, regs, holds, strips64)
    peer = lambda: numpy_bind(draft, levels, regs, holds, strips64)
    got, ref = ours(), peer()
    for (w, s), (rw, rs) in zip(got, ref):
        assert (s == rs).all() and (w[:, :4] == rw[:, :4]).all() and (w[:, 6:] == rw[:, 6:]).all()
        assert np.abs(w[:, 5].astype(int) - rw[:, 5]).max() <= 1
    total = sum(len(p) for p in levels)
    a, b = best_pair(ours, peer, repeat=3)
    row(f"bind_levels 3 levels, {total // 1000}k v", a, b, "qs_bind+numpy", one_thread(ours, 2))
    print(f"  bind_levels per bound vertex: {a / total * 1e9:.1f} ns")


if __name__ == "__main__":
    main()

"""Hold values of cloth generation against a NumPy + cKDTree transcription: the faded values and
the piece-overlap caps of one 100k-vertex level of 400 hanging cards.

Run: make bench (or .venv/bin/python bench/bench_hold.py after make build)
"""
import numpy as np
from scipy.spatial import cKDTree

import vanto_hairkit_native as vh
from common import best_of, best_pair, header, one_thread, probe, row  # noqa: E402


def cards_level(cards=400, rows=25, cols=10, seed=0):
    """`cards` hanging cards of rows x cols vertices round a head of radius 0.1, close enough that
    neighbouring cards lie within 2.5 cm of each other."""
    rng = np.random.default_rng(seed)
    pts, tris = [], []
    u, v = np.meshgrid(np.linspace(0, 0.015, cols), np.linspace(0, 0.2, rows))
    grid = []
    for r in range(rows - 1):
        for c in range(cols - 1):
            a = r * cols + c
            grid += [[a, a + 1, a + cols], [a + 1, a + cols + 1, a + cols]]
    grid = np.array(grid, np.int64)
    for k in range(cards):
        ang = 2 * np.pi * k / cards + rng.normal(0, 0.01)
        radius = 0.11 + rng.uniform(0, 0.02)
        side = np.array([np.cos(ang), 0.0, np.sin(ang)])
        out = np.array([np.sin(ang), 0.0, -np.cos(ang)])
        base = radius * out + np.array([0.0, 0.05, 0.0])
        p = base + u.reshape(-1, 1) * side - v.reshape(-1, 1) * np.array([0.0, 1.0, 0.0])
        p = p + rng.normal(0, 0.0005, p.shape)
        tris.append(grid + k * rows * cols)
        pts.append(p)
    pts = np.concatenate(pts)
    pieces = np.repeat(np.arange(cards), rows * cols).astype(np.uint16)
    return np.ascontiguousarray(pts), np.concatenate(tris), pieces


def inputs(strip_count=8, strip_rows=20, seed=1):
    pts, tris, pieces = cards_level()
    rng = np.random.default_rng(seed)
    ang = np.arctan2(pts[:, 0], -pts[:, 2])
    regions = np.clip(((ang + np.pi) / (2 * np.pi) * strip_count).astype(np.int64), 0, strip_count - 1)
    strips = []
    for s in range(strip_count):
        a = -np.pi + (s + 0.5) * 2 * np.pi / strip_count
        ys = np.linspace(0.05, -0.15, strip_rows)
        row = np.stack([0.12 * np.sin(a) * np.ones(strip_rows), ys, -0.12 * np.cos(a) * np.ones(strip_rows)], axis=1)
        strips.append(np.stack([row, row + [0.01, 0, 0]], axis=1))
    blend = rng.random(len(pts))
    return pts, tris, pieces, regions, strips, blend


def numpy_hold(pts, tris, pieces, regions, strips, blend):
    # Faded values: nearest strip point of the own strip.
    d = np.empty(len(pts))
    for s, strip in enumerate(strips):
        sel = regions == s
        d[sel] = cKDTree(strip.reshape(-1, 3)).query(pts[sel], k=1, workers=-1)[0]
    t = np.clip((d - 0.07) / (0.11 - 0.07), 0.0, 1.0)
    faded = (1.0 - (3.0 - 2.0 * t) * (t * t)) * blend
    # Caps over 5 mm cells.
    areas = vh.cloth_vertex_areas(pts, tris)
    keys = np.concatenate([pieces[:, None].astype(np.int64), np.floor(pts / 0.005).astype(np.int64)], axis=1)
    uniq, inv = np.unique(keys, axis=0, return_inverse=True)
    inv = inv.ravel()
    m = len(uniq)
    area = np.bincount(inv, areas, m)
    centre = np.stack([np.bincount(inv, areas * pts[:, c], m) for c in range(3)], axis=1) / np.maximum(area, 1e-300)[:, None]
    value = np.bincount(inv, areas * faded, m) / np.maximum(area, 1e-15)
    piece = uniq[:, 0]
    near = cKDTree(centre).query_ball_point(centre, r=0.025, workers=-1, return_sorted=False)
    lens = np.fromiter((len(x) for x in near), np.int64, m)
    cols = np.concatenate([np.asarray(x, np.int64) for x in near])
    rows_ = np.repeat(np.arange(m), lens)
    other = piece[cols] != piece[rows_]
    w = np.bincount(rows_[other], area[cols[other]], m)
    s = np.bincount(rows_[other], (area * value)[cols[other]], m)
    tt = np.clip(w / 0.0005, 0.0, 1.0)
    cap = (1 - tt) + (s / np.maximum(w, 1e-15)) * 3 * tt
    return np.minimum(faded, cap[inv])


def main():
    header("cloth hold values")
    pts, tris, pieces, regions, strips, blend = inputs()
    lods = [(pts, tris)]
    ours = lambda: probe.generate_hold_values(lods, strips, [regions], [pieces], [blend])
    peer = lambda: numpy_hold(pts, tris, pieces, regions, strips, blend)
    got = ours()[1][0]
    want = peer()
    assert np.max(np.abs(got - want)) < 1e-9
    a, b = best_pair(ours, peer, repeat=3)
    row(f"hold_values {len(pts) // 1000}k v, 400 pieces", a, b, "numpy+cKDTree", one_thread(ours, 2))
    faded = probe.generate_hold_values(lods, strips, [regions], [np.zeros(len(pts), np.uint16)], [blend])[1][0]
    cap = lambda: probe.generate_overlap_cap(pts, tris, pieces, faded)
    a = best_of(cap, 3)
    print(f"  piece_overlap_cap alone: {a * 1e3:.3f} ms")


if __name__ == "__main__":
    main()

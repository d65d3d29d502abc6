"""Root projection, radius medians and trimming against their NumPy/SciPy peers: `strand_scalp`
(200,000 points on a 50,000-triangle head; the peer is the candidate search with cKDTree and
NumPy closest points), the two radius median passes (20,000 points; cKDTree.query_ball_point
plus np.median per point) and `fit_trimmed` (100,000 strands of 64 points; vectorised NumPy).

Run: .venv/bin/python bench/bench_fit_roots.py after make build
"""
import numpy as np
from scipy.spatial import cKDTree

import vanto_hairkit_native as vh
from common import best_pair, header, one_thread, peak_growth, probe, row, uv_sphere


def numpy_signed_distances(q, tree, corners, k=16):
    """Closest point among the k triangles with the nearest centres, signed by the triangle normal."""
    _, cand = tree.query(q, k=k, workers=-1)
    best = np.full(len(q), np.inf)
    sign = np.ones(len(q))
    for j in range(k):
        a, b, c = corners[cand[:, j], 0], corners[cand[:, j], 1], corners[cand[:, j], 2]
        ab, ac, ap = b - a, c - a, q - a
        d00, d01, d11 = (ab * ab).sum(-1), (ab * ac).sum(-1), (ac * ac).sum(-1)
        d20, d21 = (ap * ab).sum(-1), (ap * ac).sum(-1)
        den = d00 * d11 - d01 * d01
        v = (d11 * d20 - d01 * d21) / den
        w = (d00 * d21 - d01 * d20) / den
        inside = (v >= 0) & (w >= 0) & (v + w <= 1)
        p = a + v[:, None] * ab + w[:, None] * ac
        dist = np.where(inside, np.linalg.norm(q - p, axis=1), np.inf)
        for x, y in ((a, b), (b, c), (c, a)):
            e = y - x
            t = np.clip(((q - x) * e).sum(-1) / (e * e).sum(-1), 0, 1)
            s = x + t[:, None] * e
            ds = np.linalg.norm(q - s, axis=1)
            p = np.where((ds < dist)[:, None], s, p)
            dist = np.minimum(ds, dist)
        n = np.cross(ab, ac)
        take = dist < best
        best = np.where(take, dist, best)
        sign = np.where(take, np.where(((q - p) * n).sum(-1) > 0, 1.0, -1.0), sign)
    return sign * best


def numpy_trim(strands, per, lengths):
    """Every strand of `per` points cut at arc length L (when longer than 1.001 L), vectorised."""
    s = strands.reshape(-1, per, 3)
    seg = np.linalg.norm(np.diff(s, axis=1), axis=2)
    starts = np.arange(0, seg.size, per - 1)
    total = np.add.reduceat(seg.ravel(), starts)
    cum = np.concatenate([np.zeros((len(s), 1)), np.cumsum(seg, axis=1)], axis=1)
    cut = lengths * 1.001 < total
    g = np.clip(np.array([np.searchsorted(c, L, side="left") for c, L in zip(cum, lengths)]), 1, per - 1)
    rows = np.arange(len(s))
    c0, c1 = cum[rows, g - 1], cum[rows, g]
    f = (lengths - c0) / np.maximum(c1 - c0, 1e-12)
    end = s[rows, g - 1] + f[:, None] * (s[rows, g] - s[rows, g - 1])
    keep = np.where(cut, g + 1, per)
    mask = np.arange(per)[None, :] < np.where(cut, g, per)[:, None]
    out = np.empty((keep.sum(), 3))
    first = np.concatenate([[0], np.cumsum(keep)[:-1]])
    pos = first[:, None] + np.arange(per)[None, :]
    out[pos[mask]] = s[mask]
    out[(first + g)[cut]] = end[cut]
    return out, keep, int(cut.sum())


def main():
    header("strand fitter: root projection and trimming")
    rng = np.random.default_rng(0)

    # strand_scalp: 200,000 points near a 50,000-triangle head.
    pts, tris, _ = uv_sphere(rings=125, segments=200)
    n = 200_000
    d = rng.normal(size=(n, 3))
    q = d / np.linalg.norm(d, axis=1, keepdims=True) * (0.1 + rng.normal(0, 0.003, n))[:, None]
    corners = pts[tris]
    centres = corners.mean(axis=1)
    ours = lambda: vh.strand_scalp(q, pts, tris)
    peer = lambda: numpy_signed_distances(q, cKDTree(centres), corners)
    got = ours()[0]
    assert np.abs(got - peer()).max() < 1e-9
    a, b = best_pair(ours, peer, 2)
    kib, _ = peak_growth(ours)
    row(f"strand_scalp {n} points, {len(tris)} triangles", a, b, "cKDTree+NumPy (distances only)",
        one_thread(ours, 1))
    print(f"    {a / n * 1e6:.3f} us per point, peak growth {kib / 1024:.1f} MiB")

    # The two radius passes on 20,000 points.
    m = 20_000
    d = rng.normal(size=(m, 3))
    rows = d / np.linalg.norm(d, axis=1, keepdims=True) * 0.1
    values = rng.normal(0, 0.003, m)
    starts = np.arange(m + 1, dtype=np.int64)
    ours = lambda: probe.radius_medians(rows, rows, values, starts, values)

    def peer():
        tree = cKDTree(rows)
        wide = tree.query_ball_point(rows, 0.05, workers=-1)
        near = tree.query_ball_point(rows, 0.02, workers=-1)
        return (np.array([np.median(values[i]) for i in wide]), np.array([np.median(values[i]) for i in near]))

    for x, y in zip(ours(), peer()):
        np.testing.assert_array_equal(x, y)
    a, b = best_pair(ours, peer, 2)
    row(f"radius medians (both passes) {m} points", a, b, "query_ball_point+np.median", one_thread(ours, 1))

    # fit_trimmed: 100,000 strands of 64 points.
    s, per = 100_000, 64
    steps = rng.normal(0, 0.004, (s, per, 3))
    strands = np.cumsum(steps, axis=1).reshape(-1, 3)
    counts = np.full(s, per, np.int64)
    lengths = rng.uniform(0.05, 0.4, s)
    ours = lambda: vh.fit_trimmed(strands, counts, lengths)
    peer = lambda: numpy_trim(strands, per, lengths)
    (p1, c1, t1), (p2, c2, t2) = ours(), peer()
    assert t1 == t2 and np.array_equal(c1, c2) and np.abs(p1 - p2).max() < 1e-12
    a, b = best_pair(ours, peer, 3)
    row(f"fit_trimmed {s} x {per}", a, b, "NumPy", one_thread(ours, 2))


if __name__ == "__main__":
    main()

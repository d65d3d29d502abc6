"""Guides of added moving strands: 20,000 strands of 32 points in groups of 250 guides of 32
points each (half the rows anchored), against a vectorised NumPy brute force of the same costs
and weights."""
import numpy as np

from common import best_pair, header, one_thread, probe, row

N, PER, GROUPS, GUIDES = 20_000, 32, 8, 250


def tables(rng):
    firsts = np.arange(GROUPS, dtype=np.int64) * GUIDES * PER
    rows = np.tile(np.arange(256) % PER, GROUPS)
    anchors = np.where(rng.random(GROUPS * 256) < 0.5, 0, 1)
    return rows, anchors, np.zeros(GROUPS, np.int64), firsts, np.full(GROUPS, PER), np.full(GROUPS, GUIDES)


def numpy_guides(rows, anchors, firsts, guide_points, blocks, points):
    """Costs of every guide for every strand, group by group, then the three lowest (stable) and
    the inverse-cost weights."""
    pts = points.reshape(N, PER, 3)
    guides = np.zeros((N, 3), np.int64)
    weights = np.zeros((N, 2), np.int64)
    for n in range(GROUPS):
        sel = np.flatnonzero(blocks == n)
        block_rows = rows[n * 256:n * 256 + PER]
        anchored = np.flatnonzero(anchors[n * 256:n * 256 + PER] == 0)
        at = firsts[n] + block_rows[anchored][None, :] + PER * np.arange(GUIDES)[:, None]  # (G, A)
        g = guide_points[at]                                  # (G, A, 3)
        d = pts[sel][:, None, anchored, :] - g[None]          # (S, G, A, 3)
        cost = ((d[..., 0] ** 2 + d[..., 1] ** 2) + d[..., 2] ** 2).sum(axis=2)
        order = np.argsort(cost, axis=1, kind="stable")[:, :3]
        c = np.take_along_axis(cost, order, axis=1)
        m = c[:, 0] * c[:, 1] + (c[:, 0] * c[:, 2] + c[:, 1] * c[:, 2])
        ok = (m > 0) & np.isfinite(m)
        wa = np.where(ok, np.rint(c[:, 1] * c[:, 2] / np.where(ok, m, 1) * 255), 255)
        wb = np.where(ok, np.minimum(np.rint(c[:, 0] * c[:, 2] / np.where(ok, m, 1) * 255), 255 - wa), 0)
        guides[sel] = order
        weights[sel, 0], weights[sel, 1] = wa, wb
    return guides, weights


def main():
    header(f"new strand guides: {N} strands of {PER} points, groups of {GUIDES} guides")
    rng = np.random.default_rng(0)
    rows, anchors, kinds, firsts, strides, counts = tables(rng)
    guide_points = rng.normal(0, 0.1, (GROUPS * GUIDES * PER, 3))
    blocks = rng.integers(0, GROUPS, N)
    points = rng.normal(0, 0.1, (N * PER, 3))
    strand_counts = np.full(N, PER, np.int64)
    ours = lambda: probe.regroom_new_strand_guides(rows, anchors, kinds, firsts, strides, counts, guide_points,
                                                   blocks, points, strand_counts)
    peer = lambda: numpy_guides(rows, anchors, firsts, guide_points, blocks, points)
    g, w = ours()
    pg, pw = peer()
    assert np.array_equal(g, pg) and np.array_equal(w, pw)
    a, b = best_pair(ours, peer)
    row("regroom_new_strand_guides", a, b, "numpy", one_thread(ours))


if __name__ == "__main__":
    main()

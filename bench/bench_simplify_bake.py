"""strand_simplify and strand_bake against vectorised NumPy versions of the same algorithms."""
import time

import numpy as np
from scipy.spatial import cKDTree

import vanto_hairkit_native as vh
from common import best_of, best_pair, header, one_thread, peak_growth, row


def peak_growth_mib(f):
    return peak_growth(f)[0] / 1024


def numpy_resample(points, counts, targets):
    """Arc-length resampling of strands of any counts: one global searchsorted."""
    starts = np.concatenate([[0], np.cumsum(counts)[:-1]])
    d = np.diff(points, axis=0, append=points[-1:])
    seg = np.sqrt((d[:, 0] ** 2 + d[:, 1] ** 2) + d[:, 2] ** 2)
    seg[starts[1:] - 1] = 0.0
    seg[-1] = 0.0
    cum = np.concatenate([[0.0], np.cumsum(seg)[:-1]])
    base = cum[starts]
    total = np.add.reduceat(seg, starts) if len(starts) else np.zeros(0)
    strand = np.repeat(np.arange(len(targets)), targets)
    first = np.concatenate([[0], np.cumsum(targets)[:-1]])
    j = np.arange(strand.size) - first[strand]
    denom = np.maximum(targets[strand] - 1, 1)
    u = base[strand] + total[strand] * (j / denom)
    k = np.searchsorted(cum, u, side="right")
    k = np.clip(k, starts[strand] + 1, starts[strand] + counts[strand] - 1)
    a, b = cum[k - 1], cum[k]
    t = np.where(b > a, (u - a) / np.where(b > a, b - a, 1.0), 0.0)[:, None]
    return points[k - 1] + (points[k] - points[k - 1]) * t


def numpy_simplify(points, counts):
    starts = np.concatenate([[0], np.cumsum(counts)[:-1]])
    d = np.diff(points, axis=0, append=points[-1:])
    seg = np.sqrt((d[:, 0] ** 2 + d[:, 1] ** 2) + d[:, 2] ** 2)
    seg[starts[1:] - 1] = 0.0
    seg[-1] = 0.0
    length = np.add.reduceat(seg, starts)
    spacing = np.maximum(3, np.floor(length / 0.004).astype(np.int64) + 1)
    m = numpy_resample(points, counts, spacing)
    mstarts = np.concatenate([[0], np.cumsum(spacing)[:-1]])
    md = np.diff(m, axis=0)
    ml = np.sqrt((md[:, 0] ** 2 + md[:, 1] ** 2) + md[:, 2] ** 2)
    t = md / np.maximum(ml, 1e-12)[:, None]
    dots = np.clip(np.einsum("ij,ij->i", t[:-1], t[1:]), -1, 1)
    ang = np.arccos(dots)
    # Angles within a strand: segment k of the strand, k = 0 .. K - 3.
    valid = np.ones(ang.size, bool)
    ends = np.cumsum(spacing)
    valid[np.concatenate([ends[:-1] - 2, ends[:-1] - 1])] = False
    ang = np.where(valid, ang, 0.0)
    turning = np.add.reduceat(np.append(ang, 0.0), mstarts)
    a, b = length / 0.007, turning / 0.6981317007977318
    w = np.clip(np.ceil(np.maximum(a, b)) + 1, 3, 64)
    w = np.where(counts < 3, counts, w)
    scale = min(800000 / max(w.sum(), 1), 1.0)
    n = np.where(counts < 3, counts, np.maximum(3, np.rint(w * scale))).astype(np.int64)
    return numpy_resample(points, counts, n), n


def numpy_bake(points, counts, head, tris, density):
    """The bake vectorised over samples: np.add.at density, cKDTree head mask, 40 x 40 steps per sample."""
    allp = np.concatenate([points, head])
    lo = allp.min(0) - 0.03
    size = (np.ceil(((allp.max(0) + 0.03) - lo) / 0.002) + 85).astype(np.int64)
    starts = np.concatenate([[0], np.cumsum(counts)[:-1]])
    last = np.zeros(len(points), bool)
    last[np.cumsum(counts) - 1] = True
    p, q = points[:-1][~last[:-1]], points[1:][~last[:-1]]
    cells = np.floor((((p + q) * 0.5) - lo) / 0.002).astype(np.int64) + 42
    dens = np.zeros(size, np.float32)
    np.add.at(dens, tuple(cells.T), np.linalg.norm(q - p, axis=1).astype(np.float32))
    dens /= np.float32(8e-9)
    a, b, c = head[tris[:, 0]], head[tris[:, 1]], head[tris[:, 2]]
    g = (a + b + c) / 3
    n = np.cross(b - a, c - a)
    n /= np.maximum(np.linalg.norm(n, axis=1), 1e-12)[:, None]
    first = np.floor((head.min(0) - lo) / 0.002).astype(np.int64)
    end = np.ceil((head.max(0) - lo) / 0.002).astype(np.int64)
    axes = [(np.arange(first[k], end[k]) + 0.5) * 0.002 + lo[k] for k in range(3)]
    centres = np.stack(np.meshgrid(*axes, indexing="ij"), -1).reshape(-1, 3)
    _, t = cKDTree(g).query(centres, workers=-1)
    side = np.einsum("ij,ij->i", centres - g[t], n[t]) < 0
    inside = np.zeros(size, bool)
    inside[first[0] + 42:end[0] + 42, first[1] + 42:end[1] + 42, first[2] + 42:end[2] + 42] = side.reshape(end - first)
    i = np.arange(40) + 0.5
    theta, phi = np.arccos((i + i) / -40 + 1), i * 10.166407384630519
    dirs = np.stack([np.cos(phi) * np.sin(theta), np.cos(theta), np.sin(phi) * np.sin(theta)], 1)
    steps = 0.0015 + 0.002 * np.arange(40)
    offsets = steps[None, :, None] * dirs[:, None, :]  # (40 dirs, 40 steps, 3)
    # Samples: 4 per strand (these strands have at least 4 points).
    pos = (counts - 1)[:, None] * np.array([0, 1, 2, 3])[None, :] / 3.0
    sample_rows = starts[:, None] + np.rint(pos).astype(np.int64)
    sp = points[sample_rows.ravel()]
    out_t = np.empty((len(sp), 4))
    out_d = np.empty((len(sp), 4))
    w = 0.3141592653589793 * 0.48860299587249756
    for c0 in range(0, len(sp), 2048):
        s = sp[c0:c0 + 2048]
        cell = np.floor((s[:, None, None, :] + offsets[None] - lo) / 0.002).astype(np.int64) + 42
        idx = tuple(np.moveaxis(cell, -1, 0))
        blocked = inside[idx].any(-1)
        tau = dens[idx].sum(-1, dtype=np.float32) * np.float32(0.002)
        tr = np.where(blocked, 0.0, np.exp(density * -1.5e-6 * tau))
        tau = np.where(blocked, 0.0, tau)
        for out, v, k in ((out_t, tr, 0.75), (out_d, tau, 3e-4)):
            sd = v @ dirs
            out[c0:c0 + 2048] = np.stack([v.sum(1) * 0.2820949852466583 * 0.3141592653589793 * k,
                                          sd[:, 1] * w * k, sd[:, 2] * w * k, sd[:, 0] * w * k], 1)
    # Interpolate by point number between the four samples of each strand.
    j = np.arange(len(points)) - np.repeat(starts, counts)
    strand = np.repeat(np.arange(len(counts)), counts)
    seg = np.minimum((j / ((counts[strand] - 1) / 3.0)).astype(np.int64), 2)
    f = (j - pos[strand, seg]) / (pos[strand, seg + 1] - pos[strand, seg])
    res = []
    for out in (out_t, out_d):
        o = out.reshape(len(counts), 4, 4)
        lo_row, hi_row = o[strand, seg], o[strand, seg + 1]
        res.append(lo_row + (hi_row - lo_row) * f[:, None])
    return res


def head_mesh(triangles):
    """A UV sphere of radius 0.1 with about `triangles` triangles, normals outward."""
    rings = int(np.sqrt(triangles / 2))
    sectors = 2 * rings
    th = np.pi * np.arange(1, rings) / rings
    ph = 2 * np.pi * np.arange(sectors) / sectors
    v = np.concatenate([[[0, 0.1, 0]], np.stack([0.1 * np.outer(np.sin(th), np.cos(ph)).ravel(),
                                                  0.1 * np.repeat(np.cos(th), sectors),
                                                  0.1 * np.outer(np.sin(th), np.sin(ph)).ravel()], 1), [[0, -0.1, 0]]])
    t = []
    for j in range(sectors):
        t.append((0, 1 + (j + 1) % sectors, 1 + j))
    for i in range(rings - 2):
        a, b = 1 + i * sectors, 1 + (i + 1) * sectors
        for j in range(sectors):
            j2 = (j + 1) % sectors
            t += [(a + j, a + j2, b + j), (a + j2, b + j2, b + j)]
    last, base = len(v) - 1, 1 + (rings - 2) * sectors
    for j in range(sectors):
        t.append((last, base + j, base + (j + 1) % sectors))
    return v, np.array(t, np.int64)


def main():
    header("strand simplification and baking")
    rng = np.random.default_rng(0)
    s, c = 100_000, 100
    steps = rng.normal(scale=0.002, size=(s, c, 3))
    steps[:, :, 1] += 0.002
    points = np.cumsum(steps, axis=1).reshape(-1, 3)
    counts = np.full(s, c, np.int64)
    ours_out, ours_n = vh.strand_simplify(points, counts)
    peer_out, peer_n = numpy_simplify(points, counts)
    print(f"  new counts equal to the NumPy version: {np.mean(ours_n == peer_n):.4f}, total {ours_n.sum()}")
    ours, peer = best_pair(lambda: vh.strand_simplify(points, counts), lambda: numpy_simplify(points, counts))
    ours1 = one_thread(lambda: vh.strand_simplify(points, counts))
    row("strand_simplify 100k x 100", ours, peer, "numpy", ours1)
    resample = best_of(lambda: vh.strand_resample(points, counts, ours_n))
    print(f"  strand_resample to the same counts {resample * 1e3:.1f} ms: simplify / resample = {ours / resample:.2f}"
          f"; peak memory growth {peak_growth_mib(lambda: vh.strand_simplify(points, counts)):.0f} MiB"
          f" (result {ours_out.nbytes / 2**20:.0f} MiB)")

    head, tris = head_mesh(10_000)
    s, c = 50_000, 16
    roots = head[rng.integers(0, len(head), s)] * 1.05
    steps = rng.normal(scale=0.003, size=(s, c, 3)) + roots[:, None, :] * 0.05
    hair = (roots[:, None, :] + np.cumsum(steps, axis=1)).reshape(-1, 3)
    hcounts = np.full(s, c, np.int64)
    t, d = vh.strand_bake(hair, hcounts, head, tris, 1e4)
    sub = slice(0, 2_000 * c)
    pt, pd = numpy_bake(hair[sub], hcounts[:2_000], head, tris, 1e4)
    t5, d5 = vh.strand_bake(hair[sub], hcounts[:2_000], head, tris, 1e4)
    print(f"  bake rows within 1e-6 of the NumPy version: transmittance {np.mean(np.isclose(t5, pt, atol=1e-6)):.4f},"
          f" optical depth {np.mean(np.isclose(d5, pd, rtol=1e-4, atol=1e-6)):.4f}")
    ours, peer = best_pair(lambda: vh.strand_bake(hair[sub], hcounts[:2_000], head, tris, 1e4),
                           lambda: numpy_bake(hair[sub], hcounts[:2_000], head, tris, 1e4), repeat=2)
    row("strand_bake 2k x 16, 10k-triangle head", ours, peer, "numpy ray march")
    full = best_of(lambda: vh.strand_bake(hair, hcounts, head, tris, 1e4), repeat=2)
    full1 = one_thread(lambda: vh.strand_bake(hair, hcounts, head, tris, 1e4), repeat=1)
    grid = np.prod(np.ceil(((np.concatenate([hair, head]).max(0) + 0.03)
                            - (np.concatenate([hair, head]).min(0) - 0.03)) / 0.002) + 85)
    print(f"  strand_bake 50k x 16: {full * 1e3:.1f} ms (1 thread {full1 * 1e3:.1f} ms); grid {grid / 1e6:.1f}M cells"
          f" = {grid * 5 / 2**20:.0f} MiB; peak memory growth"
          f" {peak_growth_mib(lambda: vh.strand_bake(hair, hcounts, head, tris, 1e4)):.0f} MiB")

    # Three strand points, one 1.5 / 3.2 / 1.5 m out, against a small head: the density grid
    # follows the strands, so this costs what the same points next to the head cost (goal: under
    # 1 s and 300 MB; a dense grid over the box would need 2.95 GB).
    small, small_tris = head_mesh(128)
    far = np.array([[0, 0.1, 0], [0, 0.12, 0], [1.5, 3.2, 1.5]])
    near = np.array([[0, 0.1, 0], [0, 0.12, 0], [0.015, 0.132, 0.015]])
    one = np.array([3], np.int64)
    ours, peer = best_pair(lambda: vh.strand_bake(far, one, small, small_tris, 1.0),
                           lambda: vh.strand_bake(near, one, small, small_tris, 1.0))
    row("strand_bake, a point 1.5/3.2/1.5 m out", ours, peer, "same near head")
    print(f"  peak memory growth of the far case {max(0, peak_growth_mib(lambda: vh.strand_bake(far, one, small, small_tris, 1.0))):.0f}"
          f" MiB (goal under 300 MB and 1 s)")


if __name__ == "__main__":
    main()

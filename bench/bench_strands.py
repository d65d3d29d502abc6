"""strand_lengths / strand_resample against their closest vectorised NumPy peers."""
import numpy as np

import vanto_hairkit_native as vh
from common import best_of, header, one_thread, row


def numpy_resample(points, counts, n_out):
    """Vectorised arc-length resampling of equal-count strands: searchsorted + lerp."""
    s_count = counts.size
    c = int(counts[0])
    p = points.reshape(s_count, c, 3)
    d = np.diff(p, axis=1)
    seg = np.sqrt((d[..., 0] ** 2 + d[..., 1] ** 2) + d[..., 2] ** 2)
    cum = np.concatenate([np.zeros((s_count, 1)), np.cumsum(seg, axis=1)], axis=1)
    total = cum[:, -1:]
    u = np.linspace(0.0, 1.0, n_out)[None, :] * total
    # Global searchsorted over strands offset by a large stride keeps it one call.
    offs = (np.arange(s_count) * (np.max(total) * 2 + 1))[:, None]
    k = np.searchsorted((cum + offs).ravel(), (u + offs).ravel(), side="right").reshape(s_count, n_out)
    k -= (np.arange(s_count) * c)[:, None]
    k = np.clip(k, 1, c - 1)
    rows = np.arange(s_count)[:, None]
    a = cum[rows, k - 1]
    b = cum[rows, k]
    t = np.where(b > a, (u - a) / np.where(b > a, b - a, 1.0), 0.0)[..., None]
    return (p[rows, k - 1] + (p[rows, k] - p[rows, k - 1]) * t).reshape(-1, 3)


def main():
    header("strands")
    rng = np.random.default_rng(0)
    s, c = 100_000, 32
    points = np.cumsum(rng.normal(scale=0.01, size=(s, c, 3)), axis=1).reshape(-1, 3)
    counts = np.full(s, c, dtype=np.int64)
    targets = np.full(s, 64, dtype=np.int64)

    ours = best_of(lambda: vh.strand_resample(points, counts, targets))
    ours1 = one_thread(lambda: vh.strand_resample(points, counts, targets))
    peer = best_of(lambda: numpy_resample(points, counts, 64), repeat=3)
    np.testing.assert_allclose(vh.strand_resample(points, counts, targets), numpy_resample(points, counts, 64),
                               atol=1e-12)
    row("strand_resample 100k x 32 -> 64", ours, peer, "numpy", ours1)

    starts = np.arange(0, s * c, c)

    def numpy_lengths():
        d = np.diff(points, axis=0, append=points[-1:])
        seg = np.sqrt((d[:, 0] ** 2 + d[:, 1] ** 2) + d[:, 2] ** 2)
        seg[starts[1:] - 1] = 0.0
        seg[-1] = 0.0
        return np.add.reduceat(seg, starts)

    np.testing.assert_allclose(vh.strand_lengths(points, counts), numpy_lengths(), rtol=1e-12)
    ours = best_of(lambda: vh.strand_lengths(points, counts))
    ours1 = one_thread(lambda: vh.strand_lengths(points, counts))
    peer = best_of(numpy_lengths)
    row("strand_lengths 100k x 32", ours, peer, "np.add.reduceat", ours1)

    p1 = np.ascontiguousarray(points[:c])
    c1 = np.array([c], dtype=np.int64)
    seg1 = np.sqrt((np.diff(p1, axis=0) ** 2).sum(axis=1))
    z = np.array([0])
    ours = best_of(lambda: vh.strand_lengths(p1, c1), repeat=7, number=20000)
    peer = best_of(lambda: np.add.reduceat(seg1, z), repeat=7, number=20000)
    row("per-call overhead, one strand of 32", ours, peer, "np.add.reduceat")


if __name__ == "__main__":
    main()

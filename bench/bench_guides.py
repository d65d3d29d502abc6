"""Guide measures against their NumPy/SciPy peers: best of a few runs, ratios printed.

Both entries keep the interpreter lock and run on the calling thread, so the one-thread time is
the same road.

Run: make bench (or .venv/bin/python bench/bench_guides.py after make build)
"""
import numpy as np
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import dijkstra

import vanto_hairkit_native as vh

from common import best_pair, header, one_thread, probe, row


def stretch_graph(guides, rows, rng):
    """Guide ladders numbered like a compiled cloth: row-0 points first, then the other rows."""
    fixed = 2 * guides
    number = np.empty((guides, rows, 2), np.int64)
    number[:, 0] = np.arange(fixed).reshape(guides, 2)
    number[:, 1:] = fixed + np.arange(guides * (rows - 1) * 2).reshape(guides, rows - 1, 2)
    rest = np.empty((fixed + guides * (rows - 1) * 2, 3))
    g, r, s = np.meshgrid(np.arange(guides), np.arange(rows), np.arange(2), indexing="ij")
    rest[number] = np.stack([g * 0.1 + s * 0.02, -r * 0.01, np.zeros_like(g, float)], -1)
    rest += rng.normal(scale=1e-3, size=rest.shape)
    pairs = []
    for gi in range(guides):
        for i in range(rows):
            c, d = number[gi, i]
            if i:
                a, b = number[gi, i - 1]
                pairs += [(int(a), int(c)), (int(b), int(d))]
            if i or c >= fixed:
                pairs.append((int(c), int(d)))
    return rest, pairs, fixed


def scipy_path_lengths(rest, pairs, fixed):
    p = np.array(pairs, np.int64)
    d = rest[p[:, 0]] - rest[p[:, 1]]
    w = np.sqrt((d * d).sum(1))
    n = len(rest)
    g = csr_matrix((w, (p[:, 0], p[:, 1])), shape=(n, n))
    return dijkstra(g, directed=False, indices=range(fixed), min_only=True)


def numpy_angle_sums(points, tris):
    a, b, c = points[tris[:, 0]], points[tris[:, 1]], points[tris[:, 2]]
    face = np.cross(b - a, c - a)
    ln = np.linalg.norm(face, axis=1)
    keep = ln >= 1e-12
    unit = face / np.where(keep, ln, 1)[:, None]
    out = np.zeros_like(points)

    def angle(u, v):
        with np.errstate(invalid="ignore", divide="ignore"):  # degenerate corners are masked out
            cos = (u * v).sum(1) / (np.linalg.norm(u, axis=1) * np.linalg.norm(v, axis=1))
        return np.arccos(np.clip(cos, -1, 1))

    for k, (u, v) in enumerate(((b - a, c - a), (c - b, a - b), (a - c, b - c))):
        contrib = np.where(keep, angle(u, v), 0)[:, None] * unit
        for d in range(3):
            out[:, d] += np.bincount(tris[:, k], contrib[:, d], minlength=len(points))
    return out


def main():
    header("guide measures")
    rng = np.random.default_rng(0)

    rest, pairs, fixed = stretch_graph(250, 128, rng)
    ours = lambda: vh.cloth_path_lengths(rest, pairs, fixed)  # noqa: E731
    peer = lambda: scipy_path_lengths(rest, pairs, fixed)  # noqa: E731
    np.testing.assert_allclose(ours(), peer(), rtol=1e-12)
    a, b = best_pair(ours, peer)
    row(f"cloth_path_lengths {len(rest)} pts, {len(pairs)} pairs", a, b, "csgraph", one_thread(ours))
    # Without the reading of the Python pairs on either side.
    arr = np.array(pairs, np.uint64)
    if probe is not None:
        n = len(rest)
        p = arr.astype(np.int64)
        d = rest[p[:, 0]] - rest[p[:, 1]]
        w = np.sqrt((d * d).sum(1))
        arcs = np.concatenate([arr, arr[:, ::-1]])
        lengths = np.concatenate([w, w])
        sources = np.arange(fixed, dtype=np.uint64)
        g = csr_matrix((w, (p[:, 0], p[:, 1])), shape=(n, n))
        a, b = best_pair(lambda: probe.guides_dijkstra(n, arcs, lengths, sources),
                         lambda: dijkstra(g, directed=False, indices=range(fixed), min_only=True))
        row("  search only (built graph)", a, b, "csgraph")

    pts = rng.normal(size=(220_000, 3))
    tris = rng.integers(0, len(pts), size=(400_000, 3))
    ours = lambda: vh.cloth_angle_sums(pts, tris)  # noqa: E731
    peer = lambda: numpy_angle_sums(pts, tris)  # noqa: E731
    np.testing.assert_allclose(ours(), peer(), rtol=1e-9, atol=1e-9)
    a, b = best_pair(ours, peer)
    row("cloth_angle_sums 400k triangles", a, b, "numpy", one_thread(ours))

    if probe is not None:
        ribbons = []
        for g in range(250):
            rows = np.zeros((128, 2, 3), np.float32)
            rows[:, 1, 0] = 0.02
            rows[:, :, 0] += g * 0.1
            rows[:, :, 1] = -np.arange(128)[:, None] * 0.01
            ribbons.append((rows, *[np.zeros((128, 2), np.float32)] * 5))
        a, b = best_pair(lambda: probe.guides_compile(ribbons, []), lambda: None)
        print(f"  compile_guides 250 guides x 128 rows (probe, with the result dict): {a * 1e3:.1f} ms")


if __name__ == "__main__":
    main()

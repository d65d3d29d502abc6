"""Wrap.wrap against its NumPy einsum transcription, and Stepper.furthest against the Python loop
(Stepper.run one pose, Stepper.model, Wrap.wrap, running maximum of the distances).

Wrap.wrap runs on the calling thread by design, so its time is the one-thread time. The furthest
run steps the cloth on the calling thread and moves the hair on the pool.

Run: make bench (or .venv/bin/python bench/bench_wrap.py after make build)
"""
import numpy as np

import vanto_hairkit_native as vh

from bench_solver import collider_rows, grid_cloth, packed  # noqa: E402
from common import best_of, best_pair, header, one_thread, row  # noqa: E402

I64 = np.int64


def basis(points, tris):
    a, b, c = points[tris[:, 0]], points[tris[:, 1]], points[tris[:, 2]]
    e1, e2 = b - a, c - a
    cr = np.cross(e1, e2)
    nv = cr * (np.linalg.norm(e1, axis=1) / np.linalg.norm(cr, axis=1))[:, None]
    return np.stack([e1, nv, e2, (a + b + c) / 3], axis=1)


def rest_inverse(rest, tris):
    m = np.zeros((len(tris), 4, 4))
    m[:, :, :3] = basis(rest, tris)
    m[:, 3, 3] = 1.0
    return np.linalg.inv(m)


def binding(rng, t, h, side):
    """1 to 4 slots on neighbouring triangles of a base triangle (as a binding to the nearest
    triangles gives), 10% unit bindings; returns the base triangle of every hair vertex too."""
    used = rng.random(h) < 0.9
    b = int(used.sum())
    base = rng.integers(0, t, h)
    q = (side - 1) ** 2  # the other triangle of the same quad
    near = np.array([0, q, 1, q - 1, side - 1, q + side - 1])
    pick = np.argsort(rng.random((b, len(near))), axis=1)[:, :4]
    k = rng.integers(1, 5, b)
    weights = rng.uniform(0.1, 1.0, (b, 4)) * (np.arange(4) < k[:, None])
    weights /= weights.sum(axis=1, keepdims=True)
    unit = rng.random(b) < 0.1
    weights[unit] = [1.0, 0.0, 0.0, 0.0]
    slots = ((base[used][:, None] + near[pick]) % t).astype(I64)
    blend = rng.uniform(0.3, 1.0, h)
    return used, weights, slots, blend, base


def hair_on(rng, rest, tris, base):
    return rest[tris[base]].mean(axis=1) + rng.normal(0, 0.002, (len(base), 3))


def einsum_wrap(tris, inverse, used, weights, slots, blend, hair, points):
    frames = np.einsum("tjk,tkd->tjd", inverse, basis(points, tris))
    out = hair.copy()
    verts = np.nonzero(used)[0]
    p = hair[verts]
    hom = np.c_[p, np.ones(len(p))]
    img = np.einsum("bj,bkjd->bkd", hom, frames[slots])
    total = np.einsum("bk,bkd->bd", weights, img)
    beta = blend[verts][:, None]
    out[verts] = beta * (total - p) + p
    return out


def wrap_case():
    side = 101  # 2 x 100 x 100 = 20,000 triangles
    _, _, tris, pts = grid_cloth(side)
    rest = pts[:, :3].copy()
    t, h = len(tris), 500_000
    rng = np.random.default_rng(0)
    used, weights, slots, blend, base = binding(rng, t, h, side)
    inv = rest_inverse(rest, tris)
    w = vh.Wrap(len(rest), tris, np.ones(t, bool), inv, used, weights, slots, blend)
    hair = hair_on(rng, rest, tris, base)
    points = rest + rng.normal(0, 0.0005, rest.shape)
    ours = lambda: w.wrap(hair, points)
    peer = lambda: einsum_wrap(tris, inv, used, weights, slots, blend, hair, points)
    assert np.abs(ours() - peer()).max() < 1e-12
    a, b = best_pair(ours, peer)
    row(f"Wrap.wrap {h} vertices, {t} triangles", a, b, "einsum", one_thread(ours))


def furthest_case():
    side = 50
    sets, lra, tris, pts = grid_cloth(side)
    n = len(pts)
    rest = pts[:, :3].copy()
    solver = vh.Solver(n, side, *sets, lra, tris)
    args = (solver, rest, 1.0, np.ones(n), np.tile([0.0, 1.0, 0.0], (n, 1)), np.eye(3), (0.0, 0.0, 0.0))
    counts = [1] * 7
    reads = (1, packed(counts), packed(counts), np.full(n, 0.01), np.linspace(0, 1, n), np.full(n, 0.05),
             np.full(n, 0.001), np.full(n, 0.001), collider_rows())
    k, h = 200, 200_000
    rng = np.random.default_rng(1)
    angles = np.cumsum(rng.normal(0, 0.02, k))
    rots = np.array([[[np.cos(a), 0.0, -np.sin(a)], [0.0, 1.0, 0.0], [np.sin(a), 0.0, np.cos(a)]] for a in angles])
    trans = np.cumsum(rng.normal(0, 0.001, (k, 3)), axis=0)
    t = len(tris)
    used, weights, slots, blend, base = binding(rng, t, h, side)
    w = vh.Wrap(n, tris, np.ones(t, bool), rest_inverse(rest, tris), used, weights, slots, blend)
    hair = hair_on(rng, rest, tris, base)
    start = hair.copy()

    def ours():
        return vh.Stepper(*args).furthest(rots, trans, reads, 1, w, hair, start)

    def peer():
        st = vh.Stepper(*args)
        best = np.zeros(h)
        for j in range(k):
            st.run(rots[j:j + 1], trans[j:j + 1], reads)
            d = np.linalg.norm(w.wrap(hair, st.model(rots[j], trans[j])) - start, axis=1)
            best = np.where(d >= best, d, best)
        return best

    assert np.abs(ours() - peer()).max() < 1e-12
    a, b = best_pair(ours, peer, repeat=2)
    row(f"Stepper.furthest {k} poses, {n} points, {h} hair", a, b, "Python loop", one_thread(ours, 2))
    print(f"  frame batch: 64 x {t + 1} frames x 96 bytes = {64 * (t + 1) * 96 / 2**20:.1f} MiB, "
          f"plus 64 model clouds of {n} points = {64 * n * 24 / 2**20:.1f} MiB")
    # The same run with every slot on a random triangle (no locality between a vertex's frames).
    w_far = vh.Wrap(n, tris, np.ones(t, bool), rest_inverse(rest, tris), used, weights,
                    rng.integers(0, t, slots.shape).astype(I64), blend)
    far = lambda: vh.Stepper(*args).furthest(rots, trans, reads, 1, w_far, hair, start)
    row("  the same, slots on random triangles", best_of(far, 2), b, "Python loop", one_thread(far, 2))


def main():
    header("wrap")
    wrap_case()
    furthest_case()


if __name__ == "__main__":
    main()

"""Self and mouth crossings against a vectorised NumPy all-pairs check with the same edge test."""
import time

import numpy as np

import vanto_hairkit_native as vh
from common import best_of, header, one_thread, row


def sphere(rings, sectors, radius=0.1, noise=0.0, rng=None):
    th = np.pi * (np.arange(rings) + 0.5) / rings
    ph = 2 * np.pi * np.arange(sectors) / sectors
    v = np.stack([np.outer(np.sin(th), np.cos(ph)), np.repeat(np.cos(th), sectors).reshape(rings, sectors),
                  np.outer(np.sin(th), np.sin(ph))], -1).reshape(-1, 3) * radius
    if noise:
        v += rng.normal(scale=noise, size=v.shape)
    ids = np.arange(rings * sectors).reshape(rings, sectors)
    a, b = ids[:-1], ids[1:]
    a2, b2 = np.roll(a, -1, 1), np.roll(b, -1, 1)
    tris = np.concatenate([np.stack([a, a2, b], -1).reshape(-1, 3), np.stack([a2, b2, b], -1).reshape(-1, 3)])
    return v, tris.astype(np.int64)


def edge_test(p, q):
    """p's edges against q for many pairs at once (arrays (n, 3, 3)): crossed flags."""
    e1, e2 = q[:, 1] - q[:, 0], q[:, 2] - q[:, 0]
    nl = np.linalg.norm(np.cross(e1, e2), axis=1)
    out = np.zeros(len(p), bool)
    for i in range(3):
        d = p[:, (i + 1) % 3] - p[:, i]
        h = np.cross(d, e2)
        det = np.einsum("ij,ij->i", e1, h)
        ok = np.maximum(np.linalg.norm(d, axis=1) * nl * 1e-10, 1e-25) < np.abs(det)
        with np.errstate(divide="ignore", invalid="ignore"):
            s = p[:, i] - q[:, 0]
            u = np.einsum("ij,ij->i", s, h) / det
            qv = np.cross(s, e1)
            v = np.einsum("ij,ij->i", d, qv) / det
            t = np.einsum("ij,ij->i", e2, qv) / det
        out |= ok & (u > 1e-7) & (v > 1e-7) & (u + v < 0.9999999) & (t > 1e-7) & (t < 0.9999999)
    return out


def numpy_self(pos, tris):
    c = pos[tris]
    lo, hi = c.min(1), c.max(1)
    n = len(tris)
    i, j = np.triu_indices(n, 1)
    keep = np.all((lo[i] < hi[j] - 1e-10) & (hi[i] > lo[j] + 1e-10), axis=1)
    i, j = i[keep], j[keep]
    shared = (tris[i][:, :, None] == tris[j][:, None, :]).any((1, 2))
    i, j = i[~shared], j[~shared]
    hit = edge_test(c[i], c[j]) | edge_test(c[j], c[i])
    return np.sort(i[hit] * n + j[hit])


def main():
    header("triangle crossings")
    rng = np.random.default_rng(0)
    pos, tris = sphere(250, 401, noise=0.0002, rng=rng)
    folded = pos.copy()
    cap = folded[:, 1] > 0.09
    folded[cap, 1] = 0.18 - folded[cap, 1]  # the top folds back through the sphere
    logical = np.arange(len(pos), dtype=np.int64)
    print(f"  sphere: {len(tris)} triangles; folded crossings {len(vh.convert_self_crossings(folded, tris, logical))}")
    plain = best_of(lambda: vh.convert_self_crossings(pos, tris, logical), repeat=3)
    fold = best_of(lambda: vh.convert_self_crossings(folded, tris, logical), repeat=3)
    fold1 = one_thread(lambda: vh.convert_self_crossings(folded, tris, logical), repeat=2)
    print(f"  self crossings, folded {fold * 1e3:.1f} ms (1 thread {fold1 * 1e3:.1f} ms; target < 500), "
          f"unfolded {plain * 1e3:.1f} ms (ratio {fold / plain:.2f})")

    sub = tris[:2000]
    ours = best_of(lambda: vh.convert_self_crossings(folded, sub, logical), repeat=3)
    t = time.perf_counter()
    ref = numpy_self(folded, sub)
    peer = time.perf_counter() - t
    mine = vh.convert_self_crossings(folded, sub, logical)
    print(f"  keys: ours {len(mine)}, NumPy {len(ref)}, common {len(np.intersect1d(mine, ref))}")
    row("self crossings, 2,000 triangles", ours, peer, "numpy all pairs")

    head, ht = sphere(100, 201)
    mouth, mt = sphere(35, 73, radius=0.03)
    mouth = mouth + [0.0, 0.0, 0.095]
    ext = np.ones(len(ht), bool)
    print(f"  mouth: head {len(ht)} triangles, mouth {len(mt)}; hits "
          f"{len(vh.convert_mouth_crossings(head, ht, ext, mouth, mt)[0])}")
    m = best_of(lambda: vh.convert_mouth_crossings(head, ht, ext, mouth, mt), repeat=5)
    print(f"  mouth crossings {m * 1e3:.1f} ms (target < 50)")


if __name__ == "__main__":
    main()

"""Head meshes: StrandHead.nearest, StrandHead.bind and even_spots against NumPy + cKDTree
peers that do the same candidate searches (cKDTree with workers=-1, vectorised closest points
and UV containment) and a vectorised NumPy dart throw."""
import numpy as np
from scipy.spatial import cKDTree

import vanto_hairkit_native as vh

from common import best_of, best_pair, header, one_thread, probe, row

M64 = np.uint64(0xFFFFFFFFFFFFFFFF)
STEP = np.uint64(0x9E3779B97F4A7C15)


def sphere(nx, ny, radius=0.1):
    """A head-like open sphere (poles cut off) of (nx - 1) (ny - 1) 2 triangles, UV = angles."""
    phi = np.linspace(0, 2 * np.pi, nx)
    theta = np.linspace(0.05, np.pi - 0.05, ny)
    P, T = np.meshgrid(phi, theta)
    points = radius * np.stack([np.sin(T) * np.cos(P), np.sin(T) * np.sin(P), np.cos(T)], -1).reshape(-1, 3)
    i, j = np.meshgrid(np.arange(nx - 1), np.arange(ny - 1))
    a = (j * nx + i).ravel()
    b, c, d = a + 1, a + nx + 1, a + nx
    triangles = np.concatenate([np.stack([a, b, c], 1), np.stack([a, c, d], 1)]).astype(np.int64)
    uv = np.stack([P.ravel() / (2 * np.pi), T.ravel() / np.pi], -1)[triangles]
    return points, triangles, np.ascontiguousarray(uv)


def near_surface(rng, n, radius=0.1, spread=0.003):
    d = rng.normal(size=(n, 3))
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    return d * (radius + rng.normal(0, spread, (n, 1)))


def sheet(nx, ny, size=0.3):
    xs = np.linspace(-size / 2, size / 2, nx)
    ys = np.linspace(-size / 2, size / 2, ny)
    X, Y = np.meshgrid(xs, ys)
    Z = 0.03 * np.sin(X * 20) * np.cos(Y * 15)
    points = np.stack([X, Y, Z], -1).reshape(-1, 3)
    i, j = np.meshgrid(np.arange(nx - 1), np.arange(ny - 1))
    a = (j * nx + i).ravel()
    b, c, d = a + 1, a + nx + 1, a + nx
    triangles = np.concatenate([np.stack([a, b, c], 1), np.stack([a, c, d], 1)]).astype(np.int64)
    uv = ((points[:, :2] + size / 2) / size)[triangles]
    return points, triangles, np.ascontiguousarray(uv)


# --- the NumPy peer ------------------------------------------------------------------------


def closest_weights(P, A, B, C):
    """Vectorised closest point on triangles (the same Voronoi-region tests)."""
    dot = lambda x, y: np.einsum("...i,...i", x, y)
    ab, ac, ap = B - A, C - A, P - A
    d1, d2 = dot(ab, ap), dot(ac, ap)
    bp = P - B
    d3, d4 = dot(ab, bp), dot(ac, bp)
    cp = P - C
    d5, d6 = dot(ab, cp), dot(ac, cp)
    va, vb, vc = d3 * d6 - d4 * d5, d5 * d2 - d1 * d6, d1 * d4 - d3 * d2
    nz = lambda x: np.where(x == 0, 1e-30, x)
    s = (va + vb) + vc
    s = np.where(np.abs(s) < 1e-30, 1e-30, s)
    v, w = vb / s, vc / s
    out = np.stack([(1 - v) - w, v, w], -1)
    e6 = (d4 - d3) / nz((d4 - d3) + (d5 - d6))
    e5 = d2 / nz(d2 - d6)
    e4 = d1 / nz(d1 - d3)
    z = np.zeros_like(d1)
    regions = [
        (d1 <= 0) & (d2 <= 0), (d3 >= 0) & (d3 >= d4), (d6 >= 0) & (d6 >= d5),
        (vc <= 0) & (d1 >= 0) & (d3 <= 0), (vb <= 0) & (d2 >= 0) & (d6 <= 0),
        (va <= 0) & (d4 - d3 >= 0) & (d5 - d6 >= 0),
    ]
    values = [
        np.stack([z + 1, z, z], -1), np.stack([z, z + 1, z], -1), np.stack([z, z, z + 1], -1),
        np.stack([1 - e4, e4, z], -1), np.stack([1 - e5, z, e5], -1), np.stack([z, 1 - e6, e6], -1),
    ]
    for m, val in reversed(list(zip(regions, values))):
        out = np.where(m[..., None], val, out)
    return out


def peer_nearest(tree, corners, q, k, chunk=65536):
    tri = np.empty(len(q), np.int64)
    wts = np.empty((len(q), 3))
    dist = np.empty(len(q))
    _, cand = tree.query(q, k, workers=-1)
    for b in range(0, len(q), chunk):
        c = cand[b : b + chunk]
        P = q[b : b + chunk, None, :]
        A, B, C = corners[c, 0], corners[c, 1], corners[c, 2]
        w = closest_weights(P, A, B, C)
        Q = (w[..., 0:1] * A + w[..., 1:2] * B) + w[..., 2:3] * C
        d = np.linalg.norm(Q - P, axis=-1)
        j = np.argmin(d, axis=1)
        r = np.arange(len(c))
        tri[b : b + chunk], wts[b : b + chunk], dist[b : b + chunk] = c[r, j], w[r, j], d[r, j]
    return tri, wts, dist


def peer_uv(tree, uvc, q, k):
    _, cand = tree.query(q, k, workers=-1)
    A, B, C = uvc[cand, 0], uvc[cand, 1], uvc[cand, 2]
    e1, e2, p = B - A, C - A, q[:, None, :] - A
    det = e1[..., 0] * e2[..., 1] - e2[..., 0] * e1[..., 1]
    det = np.where(np.abs(det) < 1e-20, 1e-20, det)
    beta = (e2[..., 1] * p[..., 0] - p[..., 1] * e2[..., 0]) / det
    gamma = (e1[..., 0] * p[..., 1] - p[..., 0] * e1[..., 1]) / det
    w = np.stack([(1 - beta) - gamma, beta, gamma], -1)
    outside = np.maximum(0, -w.min(-1))
    j = np.argmin(outside, axis=1)
    r = np.arange(len(q))
    w = np.clip(w[r, j], 0, None)
    return cand[r, j], w / w.sum(1, keepdims=True)


def peer_bind(levels, trees, roots):
    pts, tris, uv = levels[0]
    corners = pts[tris]
    t, w, _ = peer_nearest(trees[0], corners, roots, 24)
    hu, hv = w[:, 0].astype(np.float16), w[:, 1].astype(np.float16)
    u, v = hu.astype(np.float64), hv.astype(np.float64)
    c = uv[t]
    uvs = (u[:, None] * c[:, 0] + v[:, None] * c[:, 1]) + (1 - (u + v))[:, None] * c[:, 2]
    out = [tris[t]]
    for (p, tr, luv), tree in zip(levels[1:], trees[1:]):
        j, lw = peer_uv(tree, luv, uvs, 32)
        lw[:, 0].astype(np.float16), lw[:, 1].astype(np.float16)
        out.append(tr[j])
    return [np.unique(x) for x in out]


def peer_spots(points, triangles, covered, count, seed):
    keep = covered[triangles].all(1)
    tri = points[triangles[keep]]
    cr = np.cross(tri[:, 1] - tri[:, 0], tri[:, 2] - tri[:, 0])
    ln = np.sqrt((cr[:, 0] ** 2 + cr[:, 1] ** 2) + cr[:, 2] ** 2)
    cum = np.cumsum(ln * 0.5)
    total = cum[-1]
    g = 1.15 * np.sqrt(total / count)
    with np.errstate(over="ignore"):
        z = np.uint64(seed) - np.uint64(0x4C8FC5276BAF8FDE)
        start = mix64(np.array([z], np.uint64))[0]
        k = np.arange(1, 16 * count + 1, dtype=np.uint64)  # 4 draws for each of 4 count attempts
        u = (mix64(start + k * STEP) >> np.uint64(11)).astype(np.float64) * 2.0**-53
    u = u.reshape(-1, 4)
    t = np.minimum(np.searchsorted(cum, u[:, 0] * total, side="right"), len(cum) - 1)
    e = -np.log(1 - u[:, 1:])
    T = tri[t]
    p = ((e[:, 0:1] * T[:, 0] + e[:, 1:2] * T[:, 1]) + e[:, 2:3] * T[:, 2]) / ((e[:, 0:1] + e[:, 1:2]) + e[:, 2:3])
    cells = np.floor(p / g).astype(np.int64)
    _, first = np.unique(cells, axis=0, return_index=True)
    first.sort()
    return p[first], (cr / np.maximum(ln, 1e-12)[:, None])[t[first]]


def mix64(z):
    with np.errstate(over="ignore"):
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        return z ^ (z >> np.uint64(31))


def main():
    header("head meshes")
    rng = np.random.default_rng(0)

    # nearest: 1,000,000 points within millimetres of a 20,000-triangle head, 16 candidates.
    pts, tris, uv = sphere(101, 101)
    head = vh.StrandHead([(pts, tris, uv)])
    centres = pts[tris].mean(1)
    ctree = cKDTree(centres)
    corners = pts[tris]
    q = near_surface(rng, 1_000_000)
    ours_t, ours_w, ours_d = head.nearest(q, 16)
    peer_t, peer_w, peer_d = peer_nearest(ctree, corners, q, 16)
    assert np.allclose(ours_d, peer_d, rtol=0, atol=1e-12)  # triangles differ only at ties
    ours, peer = best_pair(lambda: head.nearest(q, 16), lambda: peer_nearest(ctree, corners, q, 16), repeat=2)
    row(f"StrandHead.nearest 1M points, {len(tris)} tris", ours, peer, "numpy+cKDTree",
        one_thread(lambda: head.nearest(q, 16), repeat=1))
    if probe is not None:
        tree_ours = best_of(lambda: probe.head_tree_search(head, q, 16), 2)
        tree_peer = best_of(lambda: ctree.query(q, 16, workers=-1), 2)
        print(f"  tree search share: ours {tree_ours / ours:5.1%} (the candidate search alone),"
              f" peer {tree_peer / peer:5.1%} (cKDTree.query k=16)")

    # bind: 100,000 roots on a 3-level head.
    lv = [sphere(101, 101), sphere(71, 71), sphere(41, 41)]
    levels = [(p, t, u) for p, t, u in lv]
    head3 = vh.StrandHead(levels)
    trees = [cKDTree(lv[0][0][lv[0][1]].mean(1))] + [cKDTree(u.mean(1)) for _, _, u in lv[1:]]
    roots = near_surface(rng, 100_000, spread=0.001)
    uv_levels = [(p, t, u) for p, t, u in lv]
    ours, peer = best_pair(lambda: head3.bind(roots, 3), lambda: peer_bind(uv_levels, trees, roots))
    row("StrandHead.bind 100k roots, 3 levels", ours, peer, "numpy+cKDTree",
        one_thread(lambda: head3.bind(roots, 3), repeat=1))

    # even_spots: count 200,000 on a 65,000-vertex head.
    p, t, _ = sheet(255, 255)
    covered = np.ones(len(p), bool)
    ours_p, ours_n = vh.even_spots(p, t, covered, 200_000, 5)
    peer_p, peer_n = peer_spots(p, t, covered, 200_000, 5)
    assert ours_p.shape == peer_p.shape and np.allclose(ours_p, peer_p, rtol=0, atol=1e-15)
    ours, peer = best_pair(lambda: vh.even_spots(p, t, covered, 200_000, 5),
                           lambda: peer_spots(p, t, covered, 200_000, 5))
    row(f"even_spots 200k on {len(p)} vertices", ours, peer, "numpy",
        one_thread(lambda: vh.even_spots(p, t, covered, 200_000, 5), repeat=1))


if __name__ == "__main__":
    main()

"""Hair mesh analyses against vectorised NumPy + cKDTree transcriptions: hidden pieces, extent,
and the facial-hair growth on a long chain of small face-zone pieces.

Run: make bench (or .venv/bin/python bench/bench_hair_analysis.py after make build)
"""
import os
import sys
import time

import numpy as np
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components
from scipy.spatial import cKDTree

import vanto_hairkit_native as vh

from common import best_pair, header, one_thread, row  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
import hair_fixtures as hf  # noqa: E402


def pieces_of(n, t):
    rows = np.concatenate([t[:, 0], t[:, 1], t[:, 2]])
    cols = np.concatenate([t[:, 1], t[:, 2], t[:, 0]])
    _, labels = connected_components(coo_matrix((np.ones(len(rows)), (rows, cols)), shape=(n, n)), directed=False)
    return labels


def face_vectors(p, t):
    a = p[t[:, 0]]
    return np.cross(p[t[:, 1]] - a, p[t[:, 2]] - a)


def normal_sums(p, t):
    f = face_vectors(p, t)
    return np.stack([sum(np.bincount(t[:, c], f[:, k], len(p)) for c in range(3)) for k in range(3)], 1)


def areas(p, t):
    w = np.linalg.norm(face_vectors(p, t), axis=1) / 6.0
    return sum(np.bincount(t[:, c], w, len(p)) for c in range(3))


def numpy_hidden(p, t, head, head_t):
    s = normal_sums(head, head_t)
    normals = s / np.maximum(np.linalg.norm(s, axis=1), 1e-12)[:, None]
    _, idx = cKDTree(head).query(p, k=4, workers=-1)
    depth = np.median(np.einsum("nkj,nkj->nk", p[:, None, :] - head[idx], normals[idx]), axis=1)
    labels = pieces_of(len(p), t)
    P = labels.max() + 1
    outside = np.bincount(labels, depth >= -0.003, P) > 0
    lo = np.full((P, 3), np.inf)
    hi = np.full((P, 3), -np.inf)
    np.minimum.at(lo, labels, p)
    np.maximum.at(hi, labels, p)
    small = (hi - lo).max(axis=1) < 0.02
    sv = small[labels]
    far = np.zeros(len(p), bool)
    if sv.any() and not sv.all():
        d, _ = cKDTree(p[~sv]).query(p[sv], workers=-1)
        far[sv] = d * d >= 0.0004
    return ~outside[labels] | far


def first_weights(a, labels, head, ears, dist, idx):
    """The weights before any growth pass, the zone, each piece's vertex count and whether a piece
    lies wholly in the zone."""
    h = head[idx]
    zone = (h[:, 2] > ears[:, 2].max()) & (h[:, 1] < ears[:, 1].min() + 0.01)
    r = np.clip((dist - 0.012) / 0.013, 0, 1)
    w = np.where(zone, (3 - 2 * r) * r * r, 1.0)
    P = labels.max() + 1
    count = np.bincount(labels, minlength=P)
    wsum = np.bincount(labels, w, P)
    asum = np.bincount(labels, a, P)
    whole = np.bincount(labels, zone, P) == count
    w = np.where((0.5 * count > wsum)[labels], 0.0, np.where((a.sum() / 16 > asum)[labels], 1.0, w))
    return w, zone, count, whole


def numpy_weights(p, a, labels, head, ears, dist, idx):
    w, zone, count, whole = first_weights(a, labels, head, ears, dist, idx)
    P = len(count)
    while True:
        seeds = p[zone & (w < 0.5)]
        cand = np.flatnonzero(whole[labels] & (w >= 0.5))
        if not len(cand) or not len(seeds):
            break
        d, _ = cKDTree(seeds).query(p[cand], workers=-1)
        near = np.bincount(labels[cand[d * d <= 0.000064]], minlength=P)
        zero = 0.5 * count[labels[cand]] < near[labels[cand]]
        if not zero.any():
            break
        w[cand[zero]] = 0.0
    return w


def numpy_frontier_weights(p, a, labels, head, ears, dist, idx):
    """numpy_weights with the growth of later passes searched only around the last pass's new
    seeds (a cKDTree over the candidates, built once)."""
    w, zone, count, whole = first_weights(a, labels, head, ears, dist, idx)
    P = len(count)
    seeds = p[zone & (w < 0.5)]
    cand = np.flatnonzero(whole[labels] & (w >= 0.5))
    if not len(cand) or not len(seeds):
        return w
    d, _ = cKDTree(seeds).query(p[cand], workers=-1)
    near = np.zeros(len(p), bool)
    near[cand[d * d <= 0.000064]] = True
    members = [[] for _ in range(P)]
    for i in cand:
        members[labels[i]].append(i)
    near_count = np.bincount(labels[near], minlength=P)
    done = np.zeros(P, bool)
    tree = cKDTree(p[cand])
    touched = set(labels[near].tolist())
    while touched:
        zeroed = []
        for q in touched:
            if not done[q] and 0.5 * count[q] < near_count[q]:
                done[q] = True
                zeroed += members[q]
        if not zeroed:
            break
        w[zeroed] = 0.0
        touched = set()
        for hits in tree.query_ball_point(p[zeroed], 0.008):
            for k in hits:
                i = cand[k]
                if not near[i] and not done[labels[i]]:
                    near[i] = True
                    near_count[labels[i]] += 1
                    touched.add(labels[i])
    return w


def numpy_extent(p, t, head, hidden, ears):
    keep = ~hidden
    renum = np.cumsum(keep) - 1
    kt = renum[t[keep[t].all(axis=1)]]
    kp = p[keep]
    a = areas(kp, kt)
    dist, idx = cKDTree(head).query(kp, workers=-1)
    w = numpy_weights(kp, a, pieces_of(len(kp), kt), head, ears, dist, idx)
    ok = w >= 0.5
    z_cut = head[:, 2].mean() - 0.04
    heights = kp[ok & (z_cut > kp[:, 2]), 1]
    far = a[ok & (dist > 0.04)].sum()
    return ((ears[:, 1].min() - np.percentile(heights, 1)) * 1000, far / max(a[ok].sum(), 1e-13),
            np.percentile(dist[ok], 99) * 1000)


def dense_hair(count=200000, subdivisions=6, seed=0):
    """Dense hair round an icosphere head of radius 0.095 (6 subdivisions: 40,962 vertices): every
    hair vertex a random head vertex plus N(0, 6 mm) per coordinate, the triangles (i, i + 1, i + 2)
    each kept with probability 0.6; about one vertex in sixteen is a lone small piece, with a
    hundred or so large vertices within 2 cm."""
    unit, head_t = hf.unit_sphere(subdivisions, True)
    head = 0.095 * unit
    rng = np.random.default_rng(seed)
    p = head[rng.integers(0, len(head), count)] + rng.normal(0, 0.006, (count, 3))
    i = np.arange(count - 2)
    t = np.stack([i, i + 1, i + 2], 1)[rng.random(count - 2) < 0.6]
    return p, np.ascontiguousarray(t, np.int64), head, head_t


def chain(pieces=1000):
    """A seed 18 mm off a lone face-zone head vertex and a chain of one-triangle zone pieces 6 mm
    apart: facial hair spreads one piece per growth pass."""
    head = np.array([[0.0, 0.0, 0.0]])
    ears = np.array([[0.05, 0.0, -0.05]])
    base = np.array([[0.0, 0.0, 0.0], [0.0005, 0.0, 0.0], [0.0, 0.0005, 0.0]])
    pts = [np.array([[0.0, 0.0, 0.018]])]
    for k in range(1, pieces + 1):
        pts.append(base + [0.006 * k, 0.0, 0.018])
    pts = np.vstack(pts)
    tris = 1 + np.arange(pieces)[:, None] * 3 + np.array([[0, 1, 2]])
    return pts, tris.astype(np.int64), head, ears


def main():
    head = hf.head_mesh(rings=224, segments=224)
    hair = hf.hair_mesh(head, cards=500, card_rows=100, card_columns=4, beard=40, inside=20, strays=200, seed=1)
    p, t = hair.points, hair.triangles
    header(f"hair analysis: {len(p)} hair vertices, {len(head.points)} head vertices")
    ours = lambda: vh.cloth_hidden_pieces(p, t, head.points, head.triangles)
    peer = lambda: numpy_hidden(p, t, head.points, head.triangles)
    agree = np.mean(ours() == peer())
    ours()
    a, b = best_pair(ours, peer, repeat=3)
    row("cloth_hidden_pieces", a, b, "numpy+cKDTree", one_thread(ours, 2))
    print(f"    goal 5x{'' if b / a >= 5 else '  (below goal)'}; marks agree on {agree:.4%} of vertices")

    p3, t3, head3, head3_t = dense_hair()
    header(f"hidden pieces on dense hair: {len(p3)} hair vertices, {len(head3)} head vertices")
    ours = lambda: vh.cloth_hidden_pieces(p3, t3, head3, head3_t)
    peer = lambda: numpy_hidden(p3, t3, head3, head3_t)
    agree = np.mean(ours() == peer())
    a, b = best_pair(ours, peer, repeat=3)
    row("cloth_hidden_pieces dense", a, b, "numpy+cKDTree", one_thread(ours, 2))
    print(f"    marks agree on {agree:.4%} of vertices")

    head2 = hf.head_mesh(rings=122, segments=248)
    hair2 = hf.hair_mesh(head2, cards=250, card_rows=100, card_columns=4, beard=300, seed=2)
    hidden = np.zeros(len(hair2.points), bool)
    p2, t2 = hair2.points, hair2.triangles
    header(f"hair extent: {len(p2)} hair vertices, {len(head2.points)} head vertices, {300} beard pieces")
    ours = lambda: vh.cloth_extent(p2, t2, head2.points, hidden, head2.ears)
    peer = lambda: numpy_extent(p2, t2, head2.points, hidden, head2.ears)
    print(f"    ours {ours()}  numpy {tuple(float(x) for x in peer())}")
    a, b = best_pair(ours, peer, repeat=3)
    row("cloth_extent", a, b, "numpy+cKDTree", one_thread(ours, 2))
    print(f"    goal 5x{'' if b / a >= 5 else '  (below goal)'}")

    pts, tris, h, ears = chain()
    header(f"facial-hair growth along a chain of {len(tris)} pieces")
    t0 = time.perf_counter()
    w = vh.cloth_facial_hair(pts, tris, h, ears)
    took = time.perf_counter() - t0
    assert (w == 0).all()
    print(f"  cloth_facial_hair {took * 1e3:9.3f} ms   goal under 500 ms{'' if took < 0.5 else '  (missed)'}")
    ours = lambda: vh.cloth_facial_hair(pts, tris, h, ears)
    peer = lambda: numpy_weights(pts, areas(pts, tris), pieces_of(len(pts), tris), h, ears,
                                 *cKDTree(h).query(pts, workers=-1))
    a, b = best_pair(ours, peer, repeat=1)
    row("cloth_facial_hair chain", a, b, "numpy+cKDTree", one_thread(ours, 1))

    # One piece per pass for 32,000 passes: each pass must look only near the last pass's pieces.
    pts, tris, h, ears = hf.facial_chain(32000)
    header(f"facial-hair growth along a spiral chain of {len(tris)} pieces (one piece per pass)")
    ours = lambda: vh.cloth_facial_hair(pts, tris, h, ears)
    peer = lambda: numpy_frontier_weights(pts, areas(pts, tris), pieces_of(len(pts), tris), h, ears,
                                          *cKDTree(h).query(pts, workers=-1))
    assert (ours() == 0).all() and (peer() == 0).all()
    a, b = best_pair(ours, peer, repeat=1)
    row("cloth_facial_hair 32k chain", a, b, "numpy+cKDTree frontier", one_thread(ours, 1))
    print(f"    goal under 1 s{'' if a < 1.0 else '  (missed)'}")
    for name, f in (("cloth_extent", lambda: vh.cloth_extent(pts, tris, h, np.zeros(len(pts), bool), ears)),
                    ("cloth_survey", lambda: vh.cloth_survey([(pts, tris)], h, np.array([[0, 1, 1]], np.int64),
                                                             np.array([0, 1]), ears))):
        f()
        t0 = time.perf_counter()
        f()
        took = time.perf_counter() - t0
        print(f"  {name} on the chain {took * 1e3:9.1f} ms   goal under 1 s{'' if took < 1.0 else '  (missed)'}")


if __name__ == "__main__":
    main()

"""LaidHair.build and LaidHair.on_head for a laid-out groom of 20,000 strands x 24 points on a
three-level head, against the NumPy/SciPy work of their main stage: finding the head triangle
nearest every root (cKDTree over triangle centres, 16 candidates) plus the array assembly of the
streams (build: records and UV halves; on_head: the still strands' rigid moves). The peer does no
exact closest-point test, packing, render streams or resource rebuild, so the ratios are a lower
bound.

Then 60,000 strands on a four-level head against the bindings each call makes (StrandHead.bind):
on_head against the still and guide roots bound at one level (goal: at most 1.3x), build against
the still and guide roots at four levels plus every strand root at one (goal: at most 1.5x)."""
import os
import sys

import numpy as np
from scipy.spatial import cKDTree

import vanto_hairkit_native as vh
from common import best_pair, header, one_thread, probe, row

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import resource_fixtures as rf  # noqa: E402
from bench_lay_out import groom, template  # noqa: E402

STRANDS = 20_000
N = 24


def heightfield(nx, ny, size=0.3, z=0.07):
    xs = np.linspace(-size / 2, size / 2, nx)
    ys = np.linspace(-size / 2, size / 2, ny)
    X, Y = np.meshgrid(xs, ys)
    Z = z + 0.02 * np.sin(X * 20) * np.cos(Y * 15)
    points = np.stack([X, Y, Z], -1).reshape(-1, 3)
    i, j = np.meshgrid(np.arange(nx - 1), np.arange(ny - 1))
    a = (j * nx + i).ravel()
    b, c, d = a + 1, a + nx + 1, a + nx
    triangles = np.concatenate([np.stack([a, b, c], 1), np.stack([a, c, d], 1)]).astype(np.int64)
    uv = (points[:, :2] + size / 2) / size
    return points, triangles, np.ascontiguousarray(uv[triangles])


def main():
    header(f"LaidHair build / on_head, {STRANDS} strands x {N} points")
    pts, cnt = groom(np.random.default_rng(0), STRANDS, N)
    h = vh.moving_lay_out(template(), pts, cnt, 0.005, seed=1)
    lods = [heightfield(120, 120), heightfield(60, 60), heightfield(30, 30)]
    head = vh.StrandHead(lods)
    groom_tpl = vh.StrandSet(*rf.strand_set(0))
    bind_tpl = vh.StrandSet(*rf.strand_set(1, flag=1))
    res_tpl = vh.BindResource(*rf.bind_resource())
    rng = np.random.default_rng(1)
    first, second = rng.uniform(-1, 1, (len(pts), 4)), rng.uniform(-1, 1, (len(pts), 4))

    P, T, _ = lods[0]
    centres = P[T].mean(axis=1)
    laid_pts, counts = h.points, h.counts
    starts = np.r_[0, np.cumsum(counts)[:-1]]
    roots = laid_pts[starts]

    def peer_build():
        tree = cKDTree(centres)
        _, idx = tree.query(roots, 16)
        rec = np.zeros((len(counts), 3), np.uint32)
        rec[:, 0] = starts.astype(np.uint32) << 8
        rec[:, 1] = 13 | (counts.astype(np.uint32) << 16)
        uv = np.stack([roots[:, 0], 1.0 - roots[:, 1]], 1).astype("<f2").tobytes()
        return idx, rec.tobytes(), uv

    def ours_build():
        return h.build(groom_tpl, bind_tpl, res_tpl, head, 3, first, second)

    a, b = best_pair(ours_build, peer_build)
    row("build (3 head levels)", a, b, "cKDTree+NumPy", one_thread(ours_build))

    def peer_on_head():
        tree = cKDTree(centres)
        _, idx = tree.query(roots, 16)
        d = centres[idx[:, 0]] - roots
        return laid_pts + np.repeat(d, counts, axis=0)

    def ours_on_head():
        return h.on_head(head)

    a, b = best_pair(ours_on_head, peer_on_head)
    row("on_head", a, b, "cKDTree+NumPy", one_thread(ours_on_head))
    against_bind()


def against_bind(strands=60_000, levels=4):
    """Time over the bindings the call makes: our share is what the call does beyond them."""
    if probe is None:  # the still and guide roots are read through the probe
        print("  (against the bindings: needs the probe build)")
        return
    pts, cnt = groom(np.random.default_rng(0), strands, N)
    h = vh.moving_lay_out(template(), pts, cnt, 0.005, seed=1)
    head = vh.StrandHead([heightfield(120, 120), heightfield(60, 60), heightfield(30, 30), heightfield(15, 15)][:levels])
    groom_tpl = vh.StrandSet(*rf.strand_set(0))
    bind_tpl = vh.StrandSet(*rf.strand_set(1, flag=1))
    res_tpl = vh.BindResource(*rf.bind_resource())
    rng = np.random.default_rng(1)
    first, second = rng.uniform(-1, 1, (len(h.counts), 4)), rng.uniform(-1, 1, (len(h.counts), 4))
    parts = probe.moving_laid_parts(h)
    still = parts["still_roots"]
    guides = np.r_[parts["class1_guides"].reshape(-1, 8, 3)[:, 0], parts["class2_guides"].reshape(-1, 8, 3)[:, 0]]
    starts = np.r_[0, np.cumsum(h.counts)[:-1]]
    roots = np.ascontiguousarray(h.points[starts])
    print(f"  {strands} strands x {N} points ({len(still)} still, {len(guides)} guides), {levels} head levels:")

    def ratio_row(name, ours, peer, peer_name, goal):
        a, b = best_pair(ours, peer, repeat=5)
        print(f"    {name:<10} ours {a * 1e3:8.1f} ms   {peer_name} {b * 1e3:8.1f} ms   ratio {a / b:5.2f}x "
              f"(goal <= {goal}x)")

    ratio_row("on_head", lambda: h.on_head(head), lambda: (head.bind(still, 1), head.bind(guides, 1)),
              "bind of still + guide roots, 1 level", 1.3)
    ratio_row("build", lambda: h.build(groom_tpl, bind_tpl, res_tpl, head, levels, first, second),
              lambda: (head.bind(still, levels), head.bind(guides, levels), head.bind(roots, 1)),
              f"bind of still + guide roots, {levels} levels, + strand roots, 1 level", 1.5)


if __name__ == "__main__":
    main()

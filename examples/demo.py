"""A short real workflow over what the module does so far.

Grows a synthetic groom of a few thousand strands over the upper half of a head-sized sphere,
measures it, resamples every strand to an even point spacing by arc length, lays it out with
moving strands tied to simulated guides (printing the simulation's metadata), measures how densely
the roots sit (kd-tree), maps the scalp's coverage onto a UV grid and finds its bald patches
(distance transform, median filter), and writes a picture of it all to out/demo.png.
"""
import os
import time

import numpy as np

import vanto_hairkit_native as vh


def sim_template():
    """An empty simulation resource template that relocates all of its CPU arrays."""
    import sys

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
    import resource_fixtures as rf

    return vh.SimResource(*rf.sim_resource(cpu={c: (0, b"") for c in rf.SIM_CPU}))


def synthetic_groom(strands=4000, seed=0):
    rng = np.random.default_rng(seed)
    # Roots on the upper part of a 9 cm sphere.
    z = rng.uniform(0.25, 1.0, strands)
    phi = rng.uniform(0, 2 * np.pi, strands)
    r = np.sqrt(1 - z * z)
    normals = np.stack([r * np.cos(phi), r * np.sin(phi), z], axis=1)
    roots = 0.09 * normals
    counts = rng.integers(8, 40, strands).astype(np.int64)
    points = np.empty((counts.sum(), 3))
    at = 0
    gravity = np.array([0.0, 0.0, -1.0])
    for i, c in enumerate(counts):
        step = rng.uniform(0.004, 0.009)
        d = normals[i].copy()
        p = roots[i].copy()
        for k in range(c):
            points[at + k] = p
            # Strands leave the scalp along the normal and bend down under their weight.
            d = d + 0.18 * gravity + rng.normal(scale=0.05, size=3)
            d /= np.linalg.norm(d)
            p = p + step * d
        at += c
    return points, counts


def main():
    os.makedirs("out", exist_ok=True)
    t0 = time.perf_counter()
    points, counts = synthetic_groom()
    print(f"groom: {counts.size} strands, {len(points)} points (made in {time.perf_counter() - t0:.2f} s)")

    t0 = time.perf_counter()
    lengths = vh.strand_lengths(points, counts)
    t1 = time.perf_counter()
    print(f"lengths: mean {lengths.mean() * 1000:.1f} mm, min {lengths.min() * 1000:.1f} mm, "
          f"max {lengths.max() * 1000:.1f} mm ({(t1 - t0) * 1e3:.2f} ms)")

    # One point every 4 mm, at least two per strand.
    targets = np.maximum(2, np.round(lengths / 0.004).astype(np.int64) + 1)
    t0 = time.perf_counter()
    even = vh.strand_resample(points, counts, targets)
    t1 = time.perf_counter()
    print(f"resampled to {len(even)} points at ~4 mm spacing ({(t1 - t0) * 1e3:.2f} ms)")
    after = vh.strand_lengths(even, targets)
    print(f"length change after resampling: at most {np.max(lengths - after) * 1e6:.1f} um "
          "(chords cut corners, never lengthen)")

    # Lay the groom out with moving strands: those of 6 cm or more follow simulated guides.
    t0 = time.perf_counter()
    laid = vh.moving_lay_out(sim_template(), points, counts.astype(np.uint32), 0.06, seed=1)
    t1 = time.perf_counter()
    print(f"moving lay-out ({(t1 - t0) * 1e3:.1f} ms): {laid.blocks} guide blocks, "
          f"segment lengths by class {[round(v * 1000, 2) for v in laid.max_segment_lengths]} mm")
    for key, value in laid.top.items():
        print(f"  {key}: {value}")

    # Root density: distance from every root to its 8 nearest neighbours.
    starts = np.concatenate([[0], np.cumsum(counts)[:-1]])
    roots = np.ascontiguousarray(points[starts])
    t0 = time.perf_counter()
    tree = vh.PointTree(roots)
    dist, _ = tree.query(roots, k=9)
    t1 = time.perf_counter()
    spacing = dist[:, 1:].mean(axis=1)
    print(f"root spacing (mean distance to the 8 nearest roots): median {np.median(spacing) * 1000:.2f} mm "
          f"({(t1 - t0) * 1e3:.2f} ms for tree and queries)")

    # Coverage on a 256 x 256 UV grid (longitude, height): bald cells lie far from every root.
    size = 256
    lon = (np.arctan2(roots[:, 1], roots[:, 0]) + np.pi) / (2 * np.pi)
    height = (roots[:, 2] / 0.09 - 0.25) / 0.75
    rows = np.clip((height * size).astype(int), 0, size - 1)
    cols = np.clip((lon * size).astype(int), 0, size - 1)
    covered = np.zeros((size, size), bool)
    covered[rows, cols] = True
    t0 = time.perf_counter()
    gap = vh.grid_distance_transform(covered)
    smooth = vh.grid_median_filter(gap, 5)
    t1 = time.perf_counter()
    print(f"UV coverage: {covered.mean() * 100:.1f}% of cells hold a root; the widest gap is "
          f"{gap.max():.1f} cells from any root ({(t1 - t0) * 1e3:.2f} ms for transform and median)")

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig = plt.figure(figsize=(16, 5.5))
    axes = [fig.add_subplot(1, 3, 1, projection="3d"), fig.add_subplot(1, 3, 2, projection="3d")]
    uv = fig.add_subplot(1, 3, 3)
    im = uv.imshow(smooth, origin="lower", cmap="magma", extent=(0, 1, 0, 1))
    uv.scatter(lon[::4], height[::4], s=0.5, color="cyan")
    uv.set_title("distance to the nearest root on the UV grid (cells)")
    uv.set_xlabel("longitude")
    uv.set_ylabel("height on the scalp")
    fig.colorbar(im, ax=uv, shrink=0.8)
    for ax, (pts, cnt, title) in zip(axes, ((points, counts, "input groom"), (even, targets, "resampled, 4 mm"))):
        starts = np.concatenate([[0], np.cumsum(cnt)[:-1]])
        for s, c in list(zip(starts, cnt))[::8]:
            seg = pts[s:s + c]
            ax.plot(seg[:, 0], seg[:, 1], seg[:, 2], lw=0.6, color="saddlebrown")
            ax.scatter(seg[:, 0], seg[:, 1], seg[:, 2], s=0.8, color="black")
        ax.set_title(f"{title}: {len(pts)} points")
        ax.set_box_aspect((1, 1, 1))
        ax.view_init(elev=15, azim=30)
    fig.tight_layout()
    fig.savefig("out/demo.png", dpi=110)
    print("wrote out/demo.png")


if __name__ == "__main__":
    main()

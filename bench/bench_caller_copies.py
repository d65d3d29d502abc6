"""Entries that copy caller arrays into module memory before releasing the interpreter lock, where
the copy is largest next to the work: the time of each entry, the time of np.copy of the arrays it
copies (the copy's cost), and their ratio (the copy's share of the call at most)."""
import numpy as np

import vanto_hairkit_native as vh
from common import best_of, header

I64 = np.int64


def fit_groups():
    rng = np.random.default_rng(0)
    n = 2_000_000
    lengths = rng.uniform(0.001, 0.3, n)
    own = rng.integers(1, 80, n).astype(np.uint32)
    return "format_fit_groups, 2M strands", lambda: vh.format_fit_groups(lengths, own, 6, True), [own]


def nearest_triangles():
    # Few queries over many triangles: the tree build (over its copy of the centres) is the work.
    rng = np.random.default_rng(1)
    t = 400_000
    centres = rng.random((t, 3))
    corners = np.ascontiguousarray(np.repeat(centres, 3, axis=0).reshape(t, 9) + rng.normal(0, 1e-3, (t, 9)))
    q = rng.random((1000, 3))
    return ("strand_nearest_triangles, 400k triangles, 1k points",
            lambda: vh.strand_nearest_triangles(q, corners, centres, 4), [centres])


def point_tree():
    # The tree copies the rows it keeps, and its build partitions a copy of its own.
    points = np.random.default_rng(2).random((1_000_000, 3))
    return "PointTree, 1M points", lambda: vh.PointTree(points), [points, points]


def main():
    header("Copies of caller arrays before the lock goes")
    for make in (fit_groups, point_tree, nearest_triangles):
        label, call, copied = make()
        call()
        ours = best_of(call, repeat=7)
        copy = best_of(lambda: [np.copy(a) for a in copied], repeat=7)
        print(f"{label:<52} {ours * 1e3:9.2f} ms   np.copy of the copied arrays {copy * 1e3:7.3f} ms   "
              f"ratio {copy / ours:6.3f}")


if __name__ == "__main__":
    main()

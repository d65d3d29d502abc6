"""Capsule clearance and lifting against chunked NumPy transcriptions of the same arithmetic.

Run: make bench (or .venv/bin/python bench/bench_colliders.py after make build)
"""
import os
import sys

import numpy as np

import vanto_hairkit_native as vh

from common import best_pair, header, one_thread, row  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from collider_reference import np_capsules, np_clearance, np_lift  # noqa: E402


def tapered_capsules(rng, m):
    shapes = np.empty((m, 9))
    shapes[:, 0:3] = rng.normal(scale=0.05, size=(m, 3))
    shapes[:, 3:6] = rng.normal(size=(m, 3))
    shapes[:, 6] = rng.uniform(0.03, 0.08, size=m)
    shapes[:, 7] = rng.uniform(0.03, 0.08, size=m)
    shapes[:, 8] = rng.uniform(0.02, 0.1, size=m)
    return shapes


def main():
    header("colliders")
    rng = np.random.default_rng(0)
    shapes = tapered_capsules(rng, 16)
    caps = np_capsules(shapes)

    pts = rng.normal(scale=0.2, size=(1_000_000, 3))
    ours = lambda: vh.clearance(pts, shapes)
    peer = lambda: np_clearance(pts, caps, chunk=65536)
    assert np.array_equal(ours(), peer())
    a, b = best_pair(ours, peer)
    row("clearance 1e6 points x 16 capsules (goal 20x)", a, b, "numpy", one_thread(ours))

    # 200,000 points, 30% of them within the gap (up to 1 cm inside), the rest clear.
    gap = 0.005
    pool = rng.normal(scale=0.15, size=(2_000_000, 3))
    d = np_clearance(pool, caps, chunk=65536)
    inside = pool[(d < gap) & (d > -0.01)][:60_000]
    outside = pool[d >= gap][:140_000]
    cloth = rng.permutation(np.vstack([inside, outside]))
    share = np.mean(np_clearance(cloth, caps) < gap)
    ours = lambda: vh.cloth_lifted(cloth, shapes, gap)
    peer = lambda: np_lift(cloth, shapes, gap)
    assert np.array_equal(ours(), peer())
    a, b = best_pair(ours, peer)
    row(f"cloth_lifted 2e5 points, {share:.0%} within the gap (goal 10x)", a, b, "numpy", one_thread(ours))


if __name__ == "__main__":
    main()

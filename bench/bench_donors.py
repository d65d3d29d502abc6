"""DonorRanker against NumPy + cKDTree(workers=-1) running the same lazy scheme: the ten best of
2,000 donors of 256 samples against 100,000 hair points (construction plus ten `next`).

The donors are noisy copies of parts of the hair moved away by distances spread over 0 .. 20 (the
hair spans about 1), so the forward scores spread far beyond the backward terms and only a few
donors beyond the ten are taken: the 512,000 forward queries dominate."""
import heapq

import numpy as np
from scipy.spatial import cKDTree

import vanto_hairkit_native as vh

from common import best_pair, header, one_thread, row

N, D, S, TOP = 100_000, 2_000, 256, 10


def scene():
    rng = np.random.default_rng(0)
    hair = rng.random((N, 3))
    picks = rng.integers(0, N, (D, S))
    shift = rng.normal(size=(D, 1, 3))
    shift *= rng.uniform(0, 20, (D, 1, 1)) / np.linalg.norm(shift, axis=2, keepdims=True)
    donors = hair[picks] + shift + rng.normal(scale=0.01, size=(D, S, 3))
    return hair, donors


def peer_forward(hair, donors):
    dist = cKDTree(hair).query(donors.reshape(-1, 3), workers=-1)[0]
    forward = dist.reshape(len(donors), -1).mean(axis=1)
    return forward, np.argsort(forward, kind="stable")


def peer_top(hair, donors, k):
    forward, order = peer_forward(hair, donors)
    heap, cursor, out = [], 0, []
    while len(out) < k:
        while cursor < len(order) and (not heap or heap[0][0] > forward[order[cursor]]):
            d = order[cursor]
            cursor += 1
            backward = cKDTree(donors[d]).query(hair, workers=-1)[0].mean()
            heapq.heappush(heap, (backward + forward[d], d))
        if not heap:
            break
        score, d = heapq.heappop(heap)
        out.append((int(d), float(score)))
    return out, cursor


def ours_top(hair, donors, k):
    r = vh.DonorRanker(hair, donors)
    return [next(r) for _ in range(k)]


def main():
    header(f"DonorRanker: top {TOP} of {D} donors x {S} samples against {N} hair points")
    hair, donors = scene()
    got = ours_top(hair, donors, TOP)
    ref, taken = peer_top(hair, donors, TOP)
    assert [i for i, _ in got] == [i for i, _ in ref]
    np.testing.assert_allclose([s for _, s in got], [s for _, s in ref], rtol=1e-12)
    print(f"  donors taken for the top {TOP}: {taken}")

    ours = lambda: ours_top(hair, donors, TOP)
    peer = lambda: peer_top(hair, donors, TOP)
    a, b = best_pair(ours, peer)
    row("construction + ten next", a, b, "numpy+cKDTree", one_thread(ours))

    ctor = lambda: vh.DonorRanker(hair, donors)
    fwd = lambda: peer_forward(hair, donors)
    a, b = best_pair(ctor, fwd)
    row("construction (forward scores)", a, b, "numpy+cKDTree", one_thread(ctor))


if __name__ == "__main__":
    main()

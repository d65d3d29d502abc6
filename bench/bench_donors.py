"""DonorRanker against NumPy + cKDTree(workers=-1) running the same lazy scheme: the ten best of
1,000 donors of 256 samples against 50,000 hair points, and of 2,000 against 100,000
(construction plus ten `next`).

The hair is a lock: 100,000 points along a helix 0.3 m long. The donors are longer helices of the
same kind (0 to 3 m longer, slightly moved and turned), 256 samples each in order along them: a
donor covers the lock (small backward terms) and its extra length spreads the forward scores, so
few donors beyond the ten are taken and the 512,000 forward queries are most of the work."""
import heapq

import numpy as np
from scipy.spatial import cKDTree

import vanto_hairkit_native as vh

from common import best_pair, header, one_thread, row

N, D, S, TOP = 100_000, 2_000, 256, 10


def helix(s, phase=0.0):
    a = 2 * np.pi * s / 0.1 + phase
    return np.stack([0.03 * np.sin(a), -s, 0.03 * np.cos(a)], axis=-1)


def scene(n=N, d=D):
    rng = np.random.default_rng(0)
    hair = helix(rng.random(n) * 0.3) + rng.normal(scale=0.001, size=(n, 3))
    donors = np.stack([
        helix(np.linspace(0, 0.3 + rng.uniform(0, 3), S), rng.normal(scale=0.05)) + rng.normal(scale=0.002, size=3)
        for _ in range(d)
    ])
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
    for n, d in ((N // 2, D // 2), (N, D)):
        compare(n, d)


def compare(n, d):
    header(f"DonorRanker: top {TOP} of {d} donors x {S} samples against {n} hair points")
    hair, donors = scene(n, d)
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

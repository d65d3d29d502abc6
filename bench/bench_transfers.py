"""Per-vertex transfers and slerp against their SciPy peers: nearest indices and mirrored values
against cKDTree.query(workers=-1), cloth_slerp_rotations against Slerp."""
import numpy as np
from scipy.spatial import cKDTree
from scipy.spatial.transform import Rotation, Slerp

import vanto_hairkit_native as vh

from common import best_pair, header, one_thread

REF = 200_000
QUERIES = 1_000_000


def row(name, ours, peer, ours1):
    print(f"{name:34s} ours {ours * 1e3:9.1f} ms   scipy {peer * 1e3:9.1f} ms   ratio {peer / ours:5.2f}x"
          f"   1 thread {ours1 * 1e3:9.1f} ms (ratio {peer / ours1:5.2f}x)")


def main():
    header("per-vertex transfers")
    rng = np.random.default_rng(0)
    reference = rng.random((REF, 3))
    query = rng.random((QUERIES, 3))

    def ours():
        return vh.cloth_nearest_indices(reference, query)

    def peer():
        return cKDTree(reference).query(query, workers=-1)[1]

    a, b = best_pair(ours, peer)
    row("nearest indices", a, b, one_thread(ours))

    # Mirror: REF sources on x >= 0, QUERIES targets on x < 0.
    positions = np.vstack([reference, query * [-1, 1, 1] - [1e-9, 0, 0]])
    values = rng.standard_normal(len(positions))

    def ours_m():
        return vh.cloth_mirrored_values(values, positions, True)

    def peer_m():
        src = positions[:, 0] >= 0
        out = values.copy()
        images = positions[~src] * [-1, 1, 1]
        out[~src] = values[np.flatnonzero(src)[cKDTree(positions[src]).query(images, workers=-1)[1]]]
        return out

    a, b = best_pair(ours_m, peer_m)
    row("mirrored values", a, b, one_thread(ours_m))

    times = np.sort(rng.uniform(0, 100, 10_000))
    rots = Rotation.random(10_000, random_state=1).as_matrix()
    at = rng.uniform(0, 100, QUERIES)
    clipped = np.clip(at, times[0], times[-1])

    def ours_s():
        return vh.cloth_slerp_rotations(times, rots, at)

    def peer_s():
        return Slerp(times, Rotation.from_matrix(rots))(clipped).as_matrix()

    a, b = best_pair(ours_s, peer_s)
    row("slerp rotations (one thread)", a, b, one_thread(ours_s))


if __name__ == "__main__":
    main()

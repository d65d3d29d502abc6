"""cloth_ladders on an edit graph against a SciPy transcription reading the same Python edge list."""
import numpy as np
from scipy import sparse
from scipy.sparse.csgraph import connected_components

import vanto_hairkit_native as vh
from common import best_pair, header, row


def edit_graph(guides, rows):
    points, edges, rooted = [], [], []
    for g in range(guides):
        base = 2 * rows * g
        for r in range(rows):
            points += [[g * 3.0, r, 0.0], [g * 3.0 + 1, r, 0.0]]
        edges.append((base, base + 1))
        rooted.append(True)
        for r in range(1, rows):
            a, b = base + 2 * r, base + 2 * r + 1
            edges += [(a, b), (a - 2, a), (b - 2, b)]
            rooted += [False] * 3
    return np.array(points), edges, np.array(rooted)


def scipy_ladders(points, edges, rooted):
    e = np.array(edges, dtype=np.int64)  # reading the Python edge list
    n = len(points)
    graph = sparse.coo_matrix((np.ones(len(e)), (e[:, 0], e[:, 1])), shape=(n, n)).tocsr()
    graph = graph + graph.T
    count, labels = connected_components(graph, directed=False)
    roots = e[rooted]
    # Depths by breadth-first levels from both ends of each rooted edge at once.
    depth = np.full(n, -1)
    frontier = roots.ravel()
    depth[frontier] = 0
    level = 0
    while len(frontier):
        level += 1
        nxt = np.unique(graph[frontier].indices)
        nxt = nxt[depth[nxt] < 0]
        depth[nxt] = level
        frontier = nxt
    order = np.lexsort((np.arange(n), depth, labels))
    pairs = order.reshape(-1, 2)
    left_joined = np.asarray(graph[pairs[1:, 0], pairs[:-1, 0]]).ravel() > 0  # orientation against the row before
    return count, pairs, left_joined


def main():
    header("guide checks")
    points, edges, rooted = edit_graph(2000, 16)
    ours, peer = best_pair(lambda: vh.cloth_ladders(points, edges, rooted), lambda: scipy_ladders(points, edges, rooted))
    row("cloth_ladders, 2,000 guides x 16 rows", ours, peer, "scipy csgraph")
    guide = np.array([[[0.0, 0.01 * r, 0.0], [0.01, 0.01 * r, 0.0]] for r in range(128)])
    from common import best_of
    t = best_of(lambda: vh.cloth_guide_fault(guide), repeat=5, number=200)
    print(f"  cloth_guide_fault, 128 rows: {t * 1e6:.1f} us")


if __name__ == "__main__":
    main()

"""Conversion solvers against their SciPy peers."""
import numpy as np
from scipy import ndimage, sparse
from scipy.optimize import linear_sum_assignment, nnls
from scipy.sparse.csgraph import maximum_bipartite_matching
from scipy.sparse.csgraph import reverse_cuthill_mckee
from scipy.sparse.linalg import splu, spsolve

import vanto_hairkit_native as vh
from common import best_pair, header, row


def grid_laplacian(rng, side):
    """The free interior of a side x side grid with random weights: edges, weights, free, and the
    same system as a SciPy matrix (CSC) with the median of its diagonal."""
    ids = np.arange(side * side).reshape(side, side)
    edges = np.concatenate([np.stack([ids[:, :-1].ravel(), ids[:, 1:].ravel()], 1),
                            np.stack([ids[:-1, :].ravel(), ids[1:, :].ravel()], 1)]).astype(np.int64)
    weights = rng.uniform(0.5, 2.0, len(edges))
    border = np.unique(np.concatenate([ids[0], ids[-1], ids[:, 0], ids[:, -1]]))
    free = np.setdiff1d(ids.ravel(), border).astype(np.int64)
    index = -np.ones(side * side, np.int64)
    index[free] = np.arange(len(free))
    i, j = index[edges[:, 0]], index[edges[:, 1]]
    diag = np.bincount(i[i >= 0], weights[i >= 0], len(free)) + np.bincount(j[j >= 0], weights[j >= 0], len(free))
    both = (i >= 0) & (j >= 0)
    lap = sparse.csc_matrix((np.concatenate([diag, -weights[both], -weights[both]]),
                             (np.concatenate([np.arange(len(free)), i[both], j[both]]),
                              np.concatenate([np.arange(len(free)), j[both], i[both]]))))
    return edges, weights, free, lap, np.median(diag)


def envelope_profile(lap):
    """Entries and multiply-adds of an envelope Cholesky factor in reverse Cuthill-McKee order
    (SciPy's order, close to ours), against SuperLU's factor of the same matrix."""
    order = reverse_cuthill_mckee(lap.tocsr(), symmetric_mode=True)
    b = lap.tocsr()[order][:, order].tocsr()
    n = b.shape[0]
    first = np.minimum(np.arange(n), np.minimum.reduceat(b.indices, b.indptr[:-1]))
    width = np.arange(n) - first + 1
    lu = splu(lap)
    lcol = np.diff(lu.L.indptr)  # entries per column of L
    urow = np.bincount(lu.U.indices, minlength=n)  # entries per row of U
    return (int(width.sum()), float((width.astype(float) ** 2).sum() / 2),
            int(lu.L.nnz + lu.U.nnz), float((lcol.astype(float) * urow).sum()))


def laplacian_line(rng, side, k, peer_name):
    edges, weights, free, lap, m = grid_laplacian(rng, side)
    rhs = rng.normal(size=(len(free), k))

    def ours_lap():
        return vh.ConvertLaplacian(side * side, edges, weights, free).solve(rhs)

    def peer_lap():
        if k == 1:
            return m * spsolve(lap, rhs[:, 0])[:, None]
        return m * splu(lap).solve(rhs)

    np.testing.assert_allclose(ours_lap(), peer_lap(), rtol=1e-8, atol=1e-8)
    ours, peer = best_pair(ours_lap, peer_lap, repeat=5)  # single-threaded on a shared machine: more tries
    row(f"Laplacian {side} x {side} grid, {k} right-hand side{'s' if k > 1 else ''}", ours, peer, peer_name)
    entries, work, lu_entries, lu_work = envelope_profile(lap)
    print(f"    factor: envelope {entries / 1e6:.2f} M entries, {work / 1e9:.2f} G multiply-adds;"
          f" SuperLU {lu_entries / 1e6:.2f} M entries, {lu_work / 1e9:.3f} G multiply-adds")


def main():
    header("conversion solvers (single-threaded solvers; nearest cells on the pool)")
    rng = np.random.default_rng(0)
    for shape in ((1000, 1000), (500, 2000)):
        cost = rng.random(shape)
        ours, peer = best_pair(lambda: vh.convert_linear_sum_assignment(cost), lambda: linear_sum_assignment(cost),
                               repeat=9)
        row(f"assignment {shape[0]} x {shape[1]}", ours, peer, "linear_sum_assignment")

    adj = rng.random((5000, 5000)) < 0.001
    csr = sparse.csr_matrix(adj)
    ours, peer = best_pair(lambda: vh.convert_bipartite_matching(adj),
                           lambda: maximum_bipartite_matching(csr, perm_type="column"))
    row("matching 5000 x 5000, 0.1% (dense vs prebuilt CSR)", ours, peer, "maximum_bipartite_matching")

    a = rng.normal(size=(1000, 500))
    b = rng.normal(size=1000)
    gram, target = a.T @ a, -a.T @ b
    ours, peer = best_pair(lambda: vh.convert_solve_nnqp(gram, target), lambda: nnls(a, b), repeat=2)
    x = vh.convert_solve_nnqp(gram, target)
    print(f"  (nnqp vs nnls: max difference {np.abs(x - nnls(a, b)[0]).max():.1e})")
    row("nnqp n = 500", ours, peer, "nnls")

    for side, k, peer_name in ((150, 32, "splu"), (200, 1, "spsolve")):
        laplacian_line(rng, side, k, peer_name)

    ours, _ = best_pair(lambda: vh.convert_bipartite_matching(np.empty((0, 2**28), bool)), lambda: None, repeat=2)
    print(f"  matching of 0 x 2^28 (no rows)                ours {ours * 1e6:9.3f} us")

    mask = rng.random((4096, 4096)) < 0.01
    ours, peer = best_pair(lambda: vh.convert_nearest_cells(mask),
                           lambda: ndimage.distance_transform_edt(~mask, return_distances=False, return_indices=True),
                           repeat=2)
    row("nearest cells 4096^2, 1% sites", ours, peer, "distance_transform_edt")


if __name__ == "__main__":
    main()

"""Conversion solvers: assignment, matching, the non-negative QP, the Laplacian system and nearest cells."""
import numpy as np
import pytest
from scipy import ndimage, sparse
from scipy.optimize import linear_sum_assignment, nnls
from scipy.sparse.csgraph import maximum_bipartite_matching
from scipy.sparse.linalg import spsolve

import vanto_hairkit_native as vh

I64 = np.int64


# --- linear sum assignment ------------------------------------------------------------------

@pytest.mark.parametrize("shape", [(1, 1), (6, 6), (40, 40), (5, 9), (9, 5), (30, 80), (80, 30)])
@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.wheel
def test_assignment_against_scipy(shape, order):
    rng = np.random.default_rng(shape[0] * 100 + shape[1])
    cost = np.asarray(rng.normal(size=shape) * 10, order=order)
    rows, cols = vh.convert_linear_sum_assignment(cost)
    r2, c2 = linear_sum_assignment(cost)
    assert rows.dtype == cols.dtype == I64
    np.testing.assert_array_equal(rows, r2)  # rows ascending, one per pair
    np.testing.assert_array_equal(cols, c2)  # unique optimum for continuous random costs
    assert len(set(cols.tolist())) == len(cols)


def test_assignment_cases():
    assert [a.tolist() for a in vh.convert_linear_sum_assignment(np.full((5, 5), 3.0))] == [list(range(5))] * 2
    for shape in [(0, 5), (5, 0), (0, 0)]:
        rows, cols = vh.convert_linear_sum_assignment(np.zeros(shape))
        assert rows.shape == cols.shape == (0,) and rows.dtype == I64
    # Integer-valued costs with many optimal assignments: the total is still the least.
    rng = np.random.default_rng(1)
    cost = rng.integers(0, 3, (50, 70)).astype(float)
    rows, cols = vh.convert_linear_sum_assignment(cost)
    r2, c2 = linear_sum_assignment(cost)
    assert cost[rows, cols].sum() == cost[r2, c2].sum()


@pytest.mark.parametrize("shape", [(40, 40), (50, 70), (70, 50), (8, 30), (30, 8), (150, 150)])
@pytest.mark.parametrize("order", ["C", "F"])
def test_assignment_ties_resolved_as_the_reference(shape, order):
    # Costs of three values: every search meets equal reaches, so the pairs show the scan order
    # and the tie rule (a later equal reach wins only for a free column), not just the optimum.
    rng = np.random.default_rng(shape[0] * 7 + shape[1])
    for _ in range(5):
        cost = np.asarray(rng.integers(0, 3, shape).astype(float), order=order)
        got = vh.convert_linear_sum_assignment(cost)
        want = linear_sum_assignment(cost)
        np.testing.assert_array_equal(got[0], want[0])
        np.testing.assert_array_equal(got[1], want[1])


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_assignment_refuses_non_finite_costs(bad):
    cost = np.ones((3, 4))
    cost[2, 3] = bad
    with pytest.raises(ValueError, match="Assignment cost matrix contains non-finite values"):
        vh.convert_linear_sum_assignment(cost)


def test_assignment_infeasible_when_sums_overflow():
    big = np.finfo(float).max
    cost = np.array([[0.0, -big, -big, big], [big, big, big, -big / 2], [big / 2, -big / 2, 0.0, big / 2]])
    with pytest.raises(ValueError, match="Assignment cost matrix is infeasible"):
        vh.convert_linear_sum_assignment(cost)


def test_assignment_argument_checks():
    with pytest.raises(TypeError):
        vh.convert_linear_sum_assignment(np.ones((3, 3), np.float32))
    with pytest.raises(TypeError, match="not contiguous"):
        vh.convert_linear_sum_assignment(np.ones((6, 6))[::2])


# --- bipartite matching ---------------------------------------------------------------------

@pytest.mark.parametrize("shape, density", [((50, 50), 0.05), ((80, 40), 0.1), ((40, 80), 0.02), ((200, 200), 0.01)])
def test_matching_is_maximum_and_valid(shape, density):
    rng = np.random.default_rng(shape[0] + shape[1])
    adj = rng.random(shape) < density
    m = vh.convert_bipartite_matching(np.asfortranarray(adj) if shape[0] == 80 else adj)
    peer = maximum_bipartite_matching(sparse.csr_matrix(adj), perm_type="column")
    assert m.dtype == I64 and m.shape == (shape[0],)
    assert (m >= 0).sum() == (peer >= 0).sum()
    matched = m[m >= 0]
    assert len(set(matched.tolist())) == len(matched)
    assert adj[np.nonzero(m >= 0)[0], matched].all()


def test_matching_cases():
    assert vh.convert_bipartite_matching(np.array([[True, True], [True, False]])).tolist() == [1, 0]
    assert vh.convert_bipartite_matching(np.ones((6, 6), bool)).tolist() == list(range(6))
    assert vh.convert_bipartite_matching(np.zeros((0, 4), bool)).shape == (0,)
    assert vh.convert_bipartite_matching(np.zeros((3, 0), bool)).tolist() == [-1] * 3
    assert vh.convert_bipartite_matching(np.array([[True], [True], [False]])).tolist() == [0, -1, -1]
    with pytest.raises(TypeError):
        vh.convert_bipartite_matching(np.ones((2, 2), np.uint8))


def test_matching_long_augmenting_path():
    # Row i joins columns i and i + 1, the last row only column 0: the first phase leaves the
    # last row free, and the second augments along a path through every row.
    n = 4000
    adj = np.zeros((n, n), bool)
    adj[np.arange(n - 1), np.arange(n - 1)] = True
    adj[np.arange(n - 1), np.arange(1, n)] = True
    adj[n - 1, 0] = True
    m = vh.convert_bipartite_matching(adj)
    assert m.tolist() == list(range(1, n)) + [0]


# --- non-negative QP ------------------------------------------------------------------------

@pytest.mark.parametrize("rows, n", [(40, 10), (60, 30), (200, 50)])
@pytest.mark.wheel
def test_nnqp_against_nnls(rows, n):
    rng = np.random.default_rng(n)
    a = rng.normal(size=(rows, n))
    b = rng.normal(size=rows)
    gram, target = a.T @ a, -a.T @ b
    x = vh.convert_solve_nnqp(gram, target)
    np.testing.assert_allclose(x, nnls(a, b)[0], atol=1e-7)
    g = gram @ x + target
    assert (x >= 0).all() and (g > -1e-7).all() and np.abs(x * g).max() < 1e-7  # KKT
    np.testing.assert_array_equal(vh.convert_solve_nnqp(np.asfortranarray(gram), target), x)


def test_nnqp_cases():
    assert vh.convert_solve_nnqp(np.zeros((0, 0)), np.zeros(0)).shape == (0,)
    np.testing.assert_array_equal(vh.convert_solve_nnqp(np.eye(3), np.array([1.0, 0.0, 2.0])), 0)
    np.testing.assert_allclose(vh.convert_solve_nnqp(np.array([[4.0]]), np.array([-2.0])), [0.5])
    d = np.array([2.0, 5.0, 1.0, 3.0])
    t = np.array([-1.0, 2.0, -3.0, 0.5])
    np.testing.assert_allclose(vh.convert_solve_nnqp(np.diag(d), t), np.maximum(0, -t / d), atol=1e-10)
    # Element count only: a (1, 16) gram is read as 4 x 4 in row-major order.
    g = np.diag(d)
    np.testing.assert_array_equal(vh.convert_solve_nnqp(g.reshape(1, 16), t), vh.convert_solve_nnqp(g, t))
    # All diagonal elements 0: the first step length is 1 (the result is still finite).
    assert np.isfinite(vh.convert_solve_nnqp(np.array([[0.0, 1.0], [1.0, 0.0]]), np.array([-1.0, 1.0]))).all()


@pytest.mark.parametrize("gram, target, error, text", [
    (np.eye(3), np.zeros(4), ValueError, "Gram matrix shape does not match target length"),
    (np.full((3, 5), np.nan), np.zeros(4), ValueError, "Gram matrix shape does not match target length"),
    (np.diag([1.0, np.nan]), np.zeros(2), ValueError, "NNQP inputs contain non-finite values"),
    (np.eye(2), np.array([np.inf, 0.0]), ValueError, "NNQP inputs contain non-finite values"),
    (np.array([[1e308, 0.0], [0.0, 1e308]]) * 1, np.array([-1e308, -1e308]), None, None),
    (np.eye(4)[::2], np.zeros(2), TypeError, "The given array is not contiguous or is misaligned."),
])
def test_nnqp_refusals(gram, target, error, text):
    if error is None:
        assert np.isfinite(vh.convert_solve_nnqp(gram, target)).all()
        return
    with pytest.raises(error, match=text):
        vh.convert_solve_nnqp(gram, target)


def test_nnqp_solve_failure():
    with pytest.raises(ValueError, match="Numerical clearance solve failed"):
        vh.convert_solve_nnqp(np.array([[-1e308]]), np.array([-1e308]))


# --- Laplacian system -----------------------------------------------------------------------

def laplacian_reference(size, edges, weights, free):
    """m A^-1 as a dense solve: the free-vertex Laplacian with edges to fixed vertices on the diagonal."""
    index = {v: k for k, v in enumerate(free)}
    f = len(free)
    a = np.zeros((f, f))
    for (u, v), w in zip(edges, weights):
        if u == v or not np.isfinite(w) or w <= 0:
            continue
        i, j = index.get(u), index.get(v)
        if i is not None:
            a[i, i] += w
        if j is not None:
            a[j, j] += w
        if i is not None and j is not None:
            a[i, j] -= w
            a[j, i] -= w
    return a, np.median(np.diag(a))


def grid_graph(side):
    ids = np.arange(side * side).reshape(side, side)
    edges = np.concatenate([np.stack([ids[:, :-1].ravel(), ids[:, 1:].ravel()], 1),
                            np.stack([ids[:-1, :].ravel(), ids[1:, :].ravel()], 1)])
    return ids, edges.astype(I64)


@pytest.mark.wheel
def test_laplacian_against_spsolve():
    rng = np.random.default_rng(4)
    ids, edges = grid_graph(20)
    weights = rng.uniform(0.5, 2.0, len(edges))
    border = np.concatenate([ids[0], ids[-1], ids[:, 0], ids[:, -1]])
    free = rng.permutation(np.setdiff1d(ids.ravel(), border)).astype(I64)
    system = vh.ConvertLaplacian(400, edges, weights, free)
    rhs = rng.normal(size=(len(free), 3))
    a, m = laplacian_reference(400, edges.tolist(), weights, free.tolist())
    expect = m * spsolve(sparse.csc_matrix(a), rhs)
    np.testing.assert_allclose(system.solve(rhs), expect, rtol=1e-10, atol=1e-10)
    np.testing.assert_array_equal(system.solve(np.asfortranarray(rhs)), system.solve(rhs))
    assert system.solve(np.zeros((len(free), 0))).shape == (len(free), 0)


def test_laplacian_worked_cases():
    # Free path 0-1-2, ends tied to fixed vertices 3 and 4.
    s = vh.ConvertLaplacian(5, np.array([[0, 1], [1, 2], [0, 3], [2, 4]]), np.ones(4), np.array([0, 1, 2]))
    np.testing.assert_allclose(s.solve(np.array([[1.0], [0.0], [1.0]])), [[2.0], [2.0], [2.0]], rtol=1e-14)
    # One free vertex tied to a fixed one: solve returns rhs unchanged.
    one = vh.ConvertLaplacian(2, np.array([[0, 1]]), np.array([3.5]), np.array([0]))
    np.testing.assert_array_equal(one.solve(np.array([[1.25, -2.0]])), [[1.25, -2.0]])
    # Ignored edges (self-loops, weights <= 0, NaN, inf) and parallel edges adding up.
    e = np.array([[0, 1], [0, 1], [0, 0], [0, 1], [0, 1], [0, 1], [1, 2]])
    w = np.array([1.0, 2.0, 5.0, 0.0, -1.0, np.nan, 3.0])
    s = vh.ConvertLaplacian(3, e, np.where(np.isnan(w), np.nan, w), np.array([0, 1]))
    a = np.array([[3.0, -3.0], [-3.0, 6.0]])
    rhs = np.array([[1.0], [2.0]])
    np.testing.assert_allclose(s.solve(rhs), np.median([3.0, 6.0]) * np.linalg.solve(a, rhs), rtol=1e-12)
    empty = vh.ConvertLaplacian(10, np.zeros((0, 2), I64), np.zeros(0), np.zeros(0, I64))
    assert empty.solve(np.zeros((0, 3))).shape == (0, 3)
    with pytest.raises(ValueError, match="RHS row count must match the free vertex count"):
        empty.solve(np.zeros((1, 3)))


E2 = np.array([[0, 1], [1, 2]])


@pytest.mark.parametrize("args, error, text", [
    ((3, np.array([[0, 1, 2]]), np.ones(1), np.array([0])), ValueError, r"Expected \(n, 2\) array"),
    ((3, E2, np.ones(3), np.array([-1])), ValueError, "Weights must match edge count"),
    ((3, np.array([[0, -1]]), np.ones(1), np.array([5])), ValueError, "Edge and free indices must be non-negative"),
    ((3, E2, np.ones(2), np.array([0, -2])), ValueError, "Edge and free indices must be non-negative"),
    ((3, np.array([[0, 7]]), np.ones(1), np.array([3])), ValueError, "Free vertex index out of range"),
    ((3, np.array([[0, 0], [1, 9]]), np.array([1.0, -1.0]), np.array([1])), ValueError, "Edge vertex index out of range"),
    ((3, E2, np.ones(2), np.array([0, 1, 2])), ValueError, "Singular clearance system"),  # no tie to a fixed vertex
    ((4, np.array([[0, 1]]), np.ones(1), np.array([0, 1])), ValueError, "Singular clearance system"),
    ((4, np.array([[0, 2]]), np.ones(1), np.array([0, 1])), ValueError, "Singular clearance system"),
    ((4, np.array([[0, 2]]), np.ones(1), np.array([0, 0])), ValueError, "Singular clearance system"),
    ((2**60, np.array([[0, 2**59]]), np.ones(1), np.array([2**59])), None, None),
    ((-1, E2, np.ones(2), np.array([0])), OverflowError, None),
])
def test_laplacian_refusals_in_check_order(args, error, text):
    if error is None:
        s = vh.ConvertLaplacian(*args)  # a huge size is only compared
        np.testing.assert_allclose(s.solve(np.ones((1, 1))), [[1.0]])
        return
    with pytest.raises(error, match=text):
        vh.ConvertLaplacian(*args)


def test_laplacian_envelope_beyond_memory():
    # A random graph has no narrow ordering: its envelope (about F^2 / 3 values here) cannot be held.
    rng = np.random.default_rng(0)
    f = 300_000
    edges = np.stack([np.arange(f), rng.integers(0, f, f)], 1).astype(I64)
    edges = np.concatenate([edges, np.stack([rng.integers(0, f, f // 2), rng.integers(0, f, f // 2)], 1)])
    with pytest.raises(MemoryError, match="The clearance system is too large to factor"):
        vh.ConvertLaplacian(f + 1, edges, np.ones(len(edges)), np.arange(f, dtype=I64))


def test_laplacian_order_does_not_matter():
    rng = np.random.default_rng(9)
    ids, edges = grid_graph(12)
    weights = rng.uniform(0.5, 2.0, len(edges))
    free = np.setdiff1d(ids.ravel(), np.concatenate([ids[0], ids[-1]])).astype(I64)
    perm = rng.permutation(len(free))
    rhs = rng.normal(size=(len(free), 2))
    a = vh.ConvertLaplacian(144, edges, weights, free).solve(rhs)
    b = vh.ConvertLaplacian(144, edges, weights, free[perm]).solve(rhs[perm])
    np.testing.assert_allclose(b, a[perm], rtol=1e-11)


# --- nearest cells ----------------------------------------------------------------------------

@pytest.mark.wheel
def test_nearest_cells_against_edt():
    rng = np.random.default_rng(3)
    mask = rng.random((60, 80)) < 0.02
    rows, cols = vh.convert_nearest_cells(mask)
    dist, (r2, c2) = ndimage.distance_transform_edt(~mask, return_indices=True)
    d = np.hypot(rows - np.arange(60)[:, None], cols - np.arange(80)[None, :])
    np.testing.assert_allclose(d, dist, rtol=1e-12)
    assert rows.dtype == cols.dtype == I64 and mask[rows, cols].all()
    np.testing.assert_array_equal([a.tolist() for a in vh.convert_nearest_cells(np.asfortranarray(mask))],
                                  [rows.tolist(), cols.tolist()])


def test_nearest_cells_cases():
    r, c = vh.convert_nearest_cells(np.ones((3, 4), bool))
    np.testing.assert_array_equal(r, np.repeat(np.arange(3)[:, None], 4, 1))
    np.testing.assert_array_equal(c, np.repeat(np.arange(4)[None, :], 3, 0))
    one = np.zeros((5, 6), bool)
    one[2, 4] = True
    r, c = vh.convert_nearest_cells(one)
    assert (r == 2).all() and (c == 4).all()
    for mask in (np.zeros((0, 4), bool), np.zeros((3, 0), bool), np.zeros((3, 3), bool)):
        with pytest.raises(ValueError, match="Mask has no valid cells"):
            vh.convert_nearest_cells(mask)

"""Image-grid transforms and filters against SciPy and brute force."""
import math

import numpy as np
import pytest
import scipy.ndimage as ndi

import vanto_hairkit_native as vh

NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."


def rng(seed=0):
    return np.random.default_rng(seed)


def random_mask(r, shape, density):
    return r.random(shape) < density


def ulp_gap(a, b):
    """Largest distance between a and b in units of b's last place (infinities must match)."""
    a = np.asarray(a, float)
    b = np.asarray(b, float)
    assert np.array_equal(np.isinf(a), np.isinf(b))
    finite = np.isfinite(b)
    if not finite.any():
        return 0.0
    return float(np.max(np.abs(a[finite] - b[finite]) / np.spacing(np.maximum(b[finite], 1e-300))))


def reflect(j, m):
    g = j % (2 * m)
    return g if g < m else 2 * m - 1 - g


def total_order_keys(x):
    b = np.ascontiguousarray(x, dtype=np.float64).view(np.uint64)
    return np.where(b >> np.uint64(63), ~b, b | np.uint64(1 << 63))


def window_offsets(size):
    lo = -(size // 2)
    return range(lo, lo + size)


def brute_median(grid, size):
    rows, cols = grid.shape
    out = np.empty_like(grid)
    offs = list(window_offsets(size))
    k = size * size // 2
    for r in range(rows):
        ri = [reflect(r + i, rows) for i in offs]
        for c in range(cols):
            ci = [reflect(c + j, cols) for j in offs]
            vals = grid[np.ix_(ri, ci)].ravel()
            out[r, c] = vals[np.argsort(total_order_keys(vals), kind="stable")[k]]
    return out


def running_min(values):
    m = math.inf
    for v in values:
        if v != v:
            continue
        m = m if m < v else v
    return m


def brute_minimum(grid, size):
    rows, cols = grid.shape
    offs = list(window_offsets(size))
    mid = np.empty_like(grid)
    for r in range(rows):
        for c in range(cols):
            mid[r, c] = running_min(grid[r, reflect(c + j, cols)] for j in offs)
    out = np.empty_like(grid)
    for r in range(rows):
        for c in range(cols):
            out[r, c] = running_min(mid[reflect(r + i, rows), c] for i in offs)
    return out


def same_bits(a, b):
    return np.array_equal(np.asarray(a).view(np.uint64), np.asarray(b).view(np.uint64))


# --- grid_distance_transform ---------------------------------------------------------------


@pytest.mark.parametrize(
    "shape,density,seed",
    [((37, 53), 0.05, 1), ((1, 40), 0.1, 2), ((40, 1), 0.1, 3), ((64, 64), 0.001, 4), ((301, 203), 0.01, 5),
     ((120, 90), 0.6, 6), ((5, 5), 1.0, 7)],
)
@pytest.mark.wheel
def test_distance_transform_matches_scipy(shape, density, seed):
    mask = random_mask(rng(seed), shape, density)
    if not mask.any():
        mask[shape[0] // 2, shape[1] // 2] = True
    got = vh.grid_distance_transform(mask)
    assert got.dtype == np.float64 and got.shape == shape
    assert ulp_gap(got, ndi.distance_transform_edt(~mask)) <= 1
    assert np.all(got[mask] == 0)


def test_distance_transform_reads_fortran_order_and_keywords():
    mask = random_mask(rng(8), (33, 21), 0.05)
    want = vh.grid_distance_transform(mask)
    assert np.array_equal(vh.grid_distance_transform(mask=np.asfortranarray(mask)), want)


def test_distance_transform_special_masks():
    mask = np.zeros((3, 4), bool)
    mask[0, 0] = True
    got = vh.grid_distance_transform(mask)
    assert got[2, 3] == math.hypot(2, 3) == 3.605551275463989
    assert np.all(np.isposinf(vh.grid_distance_transform(np.zeros((4, 6), bool))))
    for shape in [(0, 5), (5, 0), (0, 0)]:
        empty = vh.grid_distance_transform(np.zeros(shape, bool))
        assert empty.shape == shape and empty.dtype == np.float64


def test_distance_transform_bool_bytes_other_than_one_count_as_set():
    raw = np.zeros((9, 11), np.uint8)
    raw[2, 3], raw[7, 9], raw[0, 10] = 2, 255, 1
    as_bool = raw.view(bool)
    want = vh.grid_distance_transform(raw != 0)
    assert np.array_equal(vh.grid_distance_transform(as_bool), want)


@pytest.mark.parametrize(
    "arg,kind,text",
    [(np.zeros((4, 4), bool)[:, ::2], TypeError, NOT_CONTIGUOUS), (np.zeros((4, 4)), TypeError, "type mismatch"),
     (np.zeros(4, bool), TypeError, "dimensionality mismatch"), ([[True]], TypeError, "ndarray")],
)
def test_distance_transform_refusals(arg, kind, text):
    with pytest.raises(kind, match=text):
        vh.grid_distance_transform(arg)


# --- grid_zoom_linear ----------------------------------------------------------------------


@pytest.mark.parametrize("shape,out", [((30, 41), (77, 19)), ((2, 2), (5, 9)), ((17, 3), (1, 8)), ((4, 5), (4, 5)),
                                       ((1, 7), (3, 20)), ((6, 1), (11, 2))])
@pytest.mark.wheel
def test_zoom_matches_map_coordinates(shape, out):
    grid = rng(3).normal(size=shape)
    got = vh.grid_zoom_linear(grid, *out)
    sy = 0.0 if out[0] < 2 else (shape[0] - 1) / (out[0] - 1)
    sx = 0.0 if out[1] < 2 else (shape[1] - 1) / (out[1] - 1)
    yy, xx = np.meshgrid(np.arange(out[0]) * sy, np.arange(out[1]) * sx, indexing="ij")
    want = ndi.map_coordinates(grid, [yy, xx], order=1, mode="nearest")
    assert got.shape == out and np.max(np.abs(got - want)) <= 1e-12
    assert np.array_equal(vh.grid_zoom_linear(np.asfortranarray(grid), *out), got)


def spelled_out_zoom(grid, out_rows, out_columns):
    """The corner-aligned interpolation with its products and sums in the documented order."""
    rows, cols = grid.shape
    sy = 0.0 if out_rows < 2 else float(rows - 1) / float(out_rows - 1)
    sx = 0.0 if out_columns < 2 else float(cols - 1) / float(out_columns - 1)
    x = np.arange(out_columns, dtype=float) * sx
    x0 = np.minimum(np.floor(x).astype(np.int64), cols - 1)
    x1 = np.minimum(x0 + 1, cols - 1)
    fx = x - x0
    y = np.arange(out_rows, dtype=float) * sy
    y0 = np.minimum(np.floor(y).astype(np.int64), rows - 1)
    y1 = np.minimum(y0 + 1, rows - 1)
    fy = (y - y0)[:, None]
    g0, g1 = grid[y0], grid[y1]
    top = (g0[:, x1] - g0[:, x0]) * fx + g0[:, x0]
    bottom = (g1[:, x1] - g1[:, x0]) * fx + g1[:, x0]
    return (bottom - top) * fy + top


@pytest.mark.parametrize("shape,out", [((13, 29), (41, 7)), ((5, 3), (97, 64)), ((64, 48), (31, 33)), ((1, 9), (5, 4))])
def test_zoom_keeps_the_interpolation_order_bit_for_bit(shape, out):
    r = rng(17)
    grid = r.normal(size=shape) * 10.0 ** r.uniform(-6, 6, size=shape)
    assert same_bits(vh.grid_zoom_linear(grid, *out), spelled_out_zoom(grid, *out))


def test_zoom_part_examples():
    g = np.array([[0.0, 1.0], [2.0, 3.0]])
    assert np.array_equal(vh.grid_zoom_linear(g, 3, 3), [[0, 0.5, 1], [1, 1.5, 2], [2, 2.5, 3]])
    big = rng(4).random((6, 7))
    assert np.array_equal(vh.grid_zoom_linear(big, 1, 1), big[:1, :1])
    assert np.array_equal(vh.grid_zoom_linear(big, 1, 7), big[:1])
    assert np.array_equal(vh.grid_zoom_linear(big, 6, 1), big[:, :1])
    assert np.array_equal(vh.grid_zoom_linear(big, 6, 7), big)
    assert np.all(vh.grid_zoom_linear(np.array([[2.5]]), 4, 3) == 2.5)


@pytest.mark.parametrize(
    "grid,rows,cols,kind,text",
    [(np.ones((3, 3)), 0, 4, ValueError, "Grid dimensions must be non-empty"),
     (np.ones((3, 3)), 4, 0, ValueError, "Grid dimensions must be non-empty"),
     (np.ones((0, 4)), 2, 2, ValueError, "Grid dimensions must be non-empty"),
     (np.ones((3, 4))[:, ::2], 2, 2, TypeError, NOT_CONTIGUOUS),
     (np.ones((3, 3)), -1, 2, OverflowError, None),
     (np.ones((3, 3)), 2**32, 2**32, MemoryError, "too large"),
     (np.ones((3, 3)), 2**63, 3, MemoryError, "too large"),
     (np.ones((3, 3)), 2**40, 1, MemoryError, "too large"),
     (np.ones((3, 3), np.float32), 2, 2, TypeError, "type mismatch")],
)
def test_zoom_refusals(grid, rows, cols, kind, text):
    with pytest.raises(kind, match=text):
        vh.grid_zoom_linear(grid, rows, cols)


# --- grid_median_filter / grid_minimum_filter ----------------------------------------------

SHAPES = [(7, 9), (1, 1), (1, 6), (6, 1), (2, 2), (3, 5), (16, 11)]


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.wheel
def test_filters_match_scipy_sizes_1_to_6(shape):
    grid = np.round(rng(5).normal(size=shape), 1)  # repeated values exercise ties
    for size in range(1, 7):
        med = vh.grid_median_filter(grid, size)
        assert np.array_equal(med, ndi.median_filter(grid, size, mode="reflect")), size
        assert np.array_equal(med, brute_median(grid, size)), size
        mn = vh.grid_minimum_filter(grid, size)
        assert np.array_equal(mn, ndi.minimum_filter(grid, size, mode="reflect")), size


def test_filters_larger_grid_and_fortran_order():
    grid = rng(6).random((70, 45))
    for size in (3, 8, 25, 30):
        med = vh.grid_median_filter(grid, size)
        assert np.array_equal(med, ndi.median_filter(grid, size, mode="reflect"))
        assert np.array_equal(vh.grid_median_filter(np.asfortranarray(grid), size), med)
        mn = vh.grid_minimum_filter(grid, size=size)
        assert np.array_equal(mn, ndi.minimum_filter(grid, size, mode="reflect"))
        assert np.array_equal(vh.grid_minimum_filter(np.asfortranarray(grid), size), mn)


def special_grid(seed, shape):
    r = rng(seed)
    pool = np.array([np.nan, -np.nan, -0.0, 0.0, np.inf, -np.inf, 1.0, -1.0, 2.5])
    return r.choice(pool, size=shape)


@pytest.mark.parametrize("seed,shape", [(1, (5, 6)), (2, (4, 3)), (3, (1, 5)), (4, (6, 2)), (5, (150, 9))])
def test_filters_nan_and_signed_zero_follow_total_order_and_running_minimum(seed, shape):
    grid = special_grid(seed, shape)
    for size in (1, 2, 3, 4, 5):
        assert same_bits(vh.grid_median_filter(grid, size), brute_median(grid, size)), size
        assert same_bits(vh.grid_minimum_filter(grid, size), brute_minimum(grid, size)), size


def test_filter_part_examples():
    g = np.array([[np.nan, -np.nan, 3.0]])
    assert same_bits(vh.grid_median_filter(g, 1), g)
    assert same_bits(vh.grid_minimum_filter(g, 1), np.array([[np.inf, np.inf, 3.0]]))
    # Median of a window with both zeros: -0 is the smaller.
    z = np.array([[0.0, -0.0]])
    assert np.signbit(vh.grid_median_filter(np.array([[0.0, -0.0, -0.0, 0.0]]), 1)).tolist() == [[False, True, True, False]]
    # Size 2 on (1, 2): column 0 reads -1, 0 -> (0.0, 0.0); column 1 reads 0, 1 -> (0.0, -0.0): the later zero.
    assert np.signbit(vh.grid_minimum_filter(z, 2)).tolist() == [[False, True]]
    # A window of NaN only gives +inf; one number among NaNs gives that number.
    n = np.full((3, 3), np.nan)
    assert np.all(np.isposinf(vh.grid_minimum_filter(n, 3)))
    n[1, 1] = -4.0
    assert np.all(vh.grid_minimum_filter(n, 3) == -4.0)
    # Size 2 at (0, 0) sees four copies of grid[0, 0]; the upper middle value for even sizes.
    g = np.array([[5.0, 1.0], [2.0, 3.0]])
    assert vh.grid_median_filter(g, 2)[0, 0] == 5.0
    assert vh.grid_median_filter(g, 2)[1, 1] == 3.0  # third smallest of (1, 2, 3, 5)


@pytest.mark.parametrize("size", [7, 9, 10, 11, 17])
def test_filters_windows_wider_than_the_grid(size):
    grid = special_grid(9, (2, 3))
    assert same_bits(vh.grid_median_filter(grid, size), brute_median(grid, size))
    assert same_bits(vh.grid_minimum_filter(grid, size), brute_minimum(grid, size))


def counted_median(grid, size):
    """Median of huge reflected windows by counting how often each cell is read."""
    rows, cols = grid.shape

    def weights(first, m):
        full, rest = divmod(size, 2 * m)
        w = [2 * full] * m
        for j in range(first + full * 2 * m, first + size):
            w[reflect(j, m)] += 1
        return w

    out = np.empty_like(grid)
    k = size * size // 2
    lo = -(size // 2)
    for r in range(rows):
        wr = weights(r + lo, rows)
        for c in range(cols):
            wc = weights(c + lo, cols)
            items = sorted((int(total_order_keys(grid[i, j : j + 1])[0]), wr[i] * wc[j], grid[i, j])
                           for i in range(rows) for j in range(cols))
            seen = 0
            for _, w, v in items:
                seen += w
                if seen > k:
                    out[r, c] = v
                    break
    return out


@pytest.mark.parametrize("size", [1025, 2048, 2**33, 2**33 + 1, 2**64 - 1])
def test_filters_huge_sizes(size):
    grid = special_grid(11, (3, 4))
    assert same_bits(vh.grid_median_filter(grid, size), counted_median(grid, size))
    # Every window covers the whole grid: the smallest number (or +inf).
    finite = np.array([[3.0, -2.0, np.nan], [7.5, np.nan, 1.0]])
    assert np.all(vh.grid_minimum_filter(finite, size) == -2.0)
    one = np.array([[np.nan]])
    assert np.isposinf(vh.grid_minimum_filter(one, size)[0, 0])
    assert same_bits(vh.grid_median_filter(one, size), one)


@pytest.mark.parametrize("shape,size", [((4, 5), 1024), ((4, 5), 1026), ((2, 120), 300), ((40, 3), 61)])
def test_median_of_windows_that_repeat_the_grid(shape, size):
    grid = special_grid(12, shape)
    assert same_bits(vh.grid_median_filter(grid, size), counted_median(grid, size))


@pytest.mark.parametrize("fn", [vh.grid_median_filter, vh.grid_minimum_filter])
@pytest.mark.parametrize(
    "grid,size,kind,text",
    [(np.ones((3, 3)), 0, ValueError, "Filter size must be at least 1"),
     (np.ones((3, 3)), -1, OverflowError, None),
     (np.ones((3, 3)), 2**64, OverflowError, None),
     (np.ones((3, 3)), 1.5, TypeError, None),
     (np.ones((4, 4))[::2], 3, TypeError, NOT_CONTIGUOUS),
     (np.ones((0, 3))[:, ::2], 0, ValueError, "Filter size must be at least 1"),
     (np.ones((3, 3), np.int64), 3, TypeError, "type mismatch"),
     (np.ones(3), 3, TypeError, "dimensionality mismatch")],
)
def test_filter_refusals(fn, grid, size, kind, text):
    with pytest.raises(kind, match=text):
        fn(grid, size)


@pytest.mark.parametrize("fn", [vh.grid_median_filter, vh.grid_minimum_filter])
@pytest.mark.parametrize("shape", [(0, 4), (4, 0), (0, 0)])
def test_filters_on_empty_grids(fn, shape):
    out = fn(np.ones(shape), 2**33)
    assert out.shape == shape and out.dtype == np.float64


def test_results_do_not_depend_on_the_thread_count():
    probe = pytest.importorskip("vanto_hairkit_probe")
    r = rng(13)
    mask = random_mask(r, (300, 257), 0.01)
    grid = r.normal(size=(257, 300))
    runs = []
    for threads in (1, 0):
        probe.set_threads(threads)
        try:
            runs.append([vh.grid_distance_transform(mask), vh.grid_median_filter(grid, 4),
                         vh.grid_minimum_filter(grid, 6), vh.grid_zoom_linear(grid, 401, 123)])
        finally:
            probe.set_threads(0)
    for a, b in zip(*runs):
        assert same_bits(a, b)


def test_distance_transform_on_a_very_long_row():
    # Wide enough that the squared-distance arithmetic leaves the exact integer range of the fast road.
    mask = np.zeros((1, 140_000), bool)
    mask[0, [5, 70_000, 139_990]] = True
    got = vh.grid_distance_transform(mask)
    assert np.array_equal(got, ndi.distance_transform_edt(~mask))


@pytest.mark.parametrize("size", [32, 33, 40, 47, 64, 101])
def test_minimum_wide_windows_slide_like_the_running_minimum(size):
    grid = special_grid(14, (20, 23))
    assert same_bits(vh.grid_minimum_filter(grid, size), brute_minimum(grid, size))
    plain = rng(15).normal(size=(60, 70))
    assert np.array_equal(vh.grid_minimum_filter(plain, size), ndi.minimum_filter(plain, size, mode="reflect"))


def test_minimum_passes_one_axis_at_a_time():
    probe = pytest.importorskip("vanto_hairkit_probe")
    grid = special_grid(16, (9, 40))
    for size in (3, 40):
        rows_pass = probe.grid_minimum_pass(grid, size, 1)
        cols_pass = probe.grid_minimum_pass(grid.T.copy(), size, 0).T
        assert same_bits(rows_pass, cols_pass)
        assert same_bits(probe.grid_minimum_pass(rows_pass, size, 0), brute_minimum(grid, size))


def test_median_refuses_windows_that_would_run_for_hours():
    # A huge window over a large grid would weigh every cell against every cell.
    with pytest.raises(ValueError, match="^The filter window is too large for the grid$"):
        vh.grid_median_filter(np.zeros((2048, 2048)), 2**33)

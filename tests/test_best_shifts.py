"""grid_best_shifts against a NumPy transcription of the search (the blurred mask from the
probe's grid blur, which test_grids_smoothing checks against SciPy)."""
import math

import numpy as np
import pytest

import vanto_hairkit_native as vh

probe = pytest.importorskip("vanto_hairkit_probe")

NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
OUTSIDE = "A stamp cell is outside the image"
STARTS = "Stamp starts must rise to the cell count"
BAD_START = "The cloth refers to a point it doesn't have"


def reference(image, cells, starts, sigma, span, split):
    rows, cols = image.shape
    img = image.astype(np.float64)
    P = len(probe.gaussian_kernel(sigma)) // 2 + 1
    S = 2 * span + 1
    out = np.zeros((len(starts) - 1, 2, 3))
    for s in range(len(starts) - 1):
        cs = cells[starts[s]:starts[s + 1]]
        if len(cs) == 0:
            continue
        row0, row1 = max(cs[:, 0].min() - P, 0), min(cs[:, 0].max() + P + 1, rows)
        col0, col1 = max(cs[:, 1].min() - P, 0), min(cs[:, 1].max() + P + 1, cols)
        h, w = row1 - row0, col1 - col0
        mask = np.zeros((h, w))
        np.add.at(mask, (cs[:, 0] - row0, cs[:, 1] - col0), 1.0)
        blurred = probe.gaussian_blur_grid(mask, sigma).ravel()
        acc = np.zeros((2, S, S))
        sq = [0.0, 0.0]
        shifts = np.arange(S) - span
        for i in range(h * w):
            v = float(np.float32(blurred[i]))
            if v == 0.0:
                continue
            R, C = row0 + i // w, col0 + i % w
            side = int(C >= split)
            sq[side] += v * v
            ys, xs = R + shifts, C + shifts
            valid = ((ys >= 0) & (ys < rows))[:, None] & ((xs >= 0) & (xs < cols) & ((xs >= split) == (C >= split)))[None, :]
            block = img[np.clip(ys, 0, rows - 1)][:, np.clip(xs, 0, cols - 1)]
            acc[side] = np.where(valid, acc[side] + block * v, acc[side])
        for side in range(2):
            best, at = -math.inf, 0
            for j, a in enumerate(acc[side].ravel()):
                if a > best:
                    best, at = a, j
            out[s, side] = (best, at, math.sqrt(sq[side]))
    return out


def random_stamps(r, shape, k, size=12, spread=4):
    cells, starts = [], [0]
    for _ in range(k):
        centre = r.integers(0, shape)
        n = int(r.integers(1, size))
        c = np.clip(centre + r.integers(-spread, spread + 1, (n, 2)), 0, np.array(shape) - 1)
        cells.append(c)
        starts.append(starts[-1] + n)
    return np.concatenate(cells).astype(np.int64), np.array(starts, np.int64)


@pytest.mark.parametrize("sigma,span,split", [(1.0, 2, 20), (2.0, 3, 0), (0.7, 0, 45), (1.3, 4, 1000), (2.0, 1, 31)])
def test_matches_numpy_reference(sigma, span, split):
    r = np.random.default_rng(int(sigma * 10) + span)
    image = r.normal(size=(37, 45)).astype(np.float32)
    cells, starts = random_stamps(r, image.shape, 9)
    got = vh.grid_best_shifts(image, cells, starts, sigma, span, split)
    assert got.shape == (9, 2, 3) and got.dtype == np.float64
    assert np.array_equal(got, reference(image, cells, starts, sigma, span, split))
    # Fortran image, keywords
    again = vh.grid_best_shifts(image=np.asfortranarray(image), cells=cells, starts=starts, sigma=sigma,
                                span=span, split=split)
    assert np.array_equal(again, got)


def test_non_finite_image_values_stay_in_their_shifts():
    r = np.random.default_rng(9)
    image = r.normal(size=(30, 34)).astype(np.float32)
    image[5, 6] = np.inf
    image[20, 21] = -np.inf
    image[12, 30] = np.nan
    image[0, 0] = -0.0
    cells, starts = random_stamps(r, image.shape, 12)
    got = vh.grid_best_shifts(image, cells, starts, 1.2, 3, 17)
    assert np.array_equal(got, reference(image, cells, starts, 1.2, 3, 17), equal_nan=True)


def test_special_sigmas_keep_their_results():
    r = np.random.default_rng(3)
    image = r.normal(size=(20, 24)).astype(np.float32)
    cells, starts = random_stamps(r, image.shape, 4)
    for sigma in (-0.375, -3.0, float("-inf")):  # empty kernel: the blurred mask is all zeros
        assert np.all(vh.grid_best_shifts(image, cells, starts, sigma, 2, 10) == 0)
    for sigma in (0.0, float("nan")):  # one NaN tap
        got = vh.grid_best_shifts(image, cells, starts, sigma, 2, 10)
        want = reference(image, cells, starts, sigma, 2, 10)
        assert np.array_equal(got, want, equal_nan=True)


def test_span_zero_is_the_weighted_sum_under_the_stamp():
    r = np.random.default_rng(4)
    image = r.normal(size=(30, 30)).astype(np.float32)
    cells = np.array([[10, 12], [11, 12], [12, 14]], np.int64)
    got = vh.grid_best_shifts(image, cells, np.array([0, 3]), 1.0, 0, 13)
    mask = np.zeros((30, 30))
    np.add.at(mask, (cells[:, 0], cells[:, 1]), 1.0)
    v = probe.gaussian_blur_grid(mask, 1.0).astype(np.float32).astype(np.float64)
    left, right = v[:, :13], v[:, 13:]
    np.testing.assert_allclose(got[0, 0], [np.sum(left * image[:, :13]), 0, np.sqrt(np.sum(left ** 2))], rtol=1e-12)
    np.testing.assert_allclose(got[0, 1], [np.sum(right * image[:, 13:]), 0, np.sqrt(np.sum(right ** 2))], rtol=1e-12)


def test_stamp_list_edge_cases():
    image = np.random.default_rng(5).normal(size=(16, 16)).astype(np.float32)
    cells = np.array([[0, 0], [15, 15], [3, 4], [4, 4], [3, 4]], np.int64)
    assert vh.grid_best_shifts(image, np.zeros((0, 2), np.int64), np.array([0]), 1.0, 2, 8).shape == (0, 2, 3)
    assert np.all(vh.grid_best_shifts(image, np.zeros((0, 2), np.int64), np.array([0, 0]), 1.0, 2, 8) == 0)
    tail = vh.grid_best_shifts(image, cells, np.array([2, 5]), 1.0, 2, 8)
    assert np.array_equal(tail, vh.grid_best_shifts(image, cells[2:], np.array([0, 3]), 1.0, 2, 8))
    # a cell listed twice counts twice
    assert not np.array_equal(tail, vh.grid_best_shifts(image, cells[2:4], np.array([0, 2]), 1.0, 2, 8))
    # split 0: every column on side 1; side 0 reports best 0 at index 0 and norm 0
    got = vh.grid_best_shifts(image, cells, np.array([0, 5]), 1.0, 2, 0)
    assert got[0, 0].tolist() == [0, 0, 0] and got[0, 1, 2] > 0
    beyond = vh.grid_best_shifts(image, cells, np.array([0, 5]), 1.0, 2, 16)
    assert beyond[0, 1].tolist() == [0, 0, 0]
    assert np.array_equal(beyond, vh.grid_best_shifts(image, cells, np.array([0, 5]), 1.0, 2, 2 ** 64 - 1))
    # two stamps with the same cells give the same row
    two = vh.grid_best_shifts(image, np.concatenate([cells, cells]), np.array([0, 5, 10]), 1.0, 2, 8)
    assert np.array_equal(two[0], two[1])


def test_limits_of_sigma_and_span():
    image = np.random.default_rng(6).normal(size=(12, 12)).astype(np.float32)
    cells, starts = np.array([[5, 5]], np.int64), np.array([0, 1])
    got = vh.grid_best_shifts(image, cells, starts, 256.0, 256, 6)
    assert got.shape == (1, 2, 3) and np.isfinite(got).all()
    for sigma in (256.01, 1e300, float("inf")):
        with pytest.raises(ValueError, match="The blur sigma must be at most 256"):
            vh.grid_best_shifts(image, cells, starts, sigma, 2, 6)
    with pytest.raises(ValueError, match="The shift span must be at most 256"):
        vh.grid_best_shifts(image, cells, starts, 1.0, 257, 6)
    with pytest.raises(ValueError, match="The shift span must be at most 256"):
        vh.grid_best_shifts(image, cells, starts, 1.0, 2 ** 64 - 1, 6)


IMG = np.zeros((10, 8), np.float32)
C2 = np.array([[1, 1], [2, 3], [9, 7]], np.int64)


@pytest.mark.parametrize("args,kind,text", [
    ((IMG[:, ::2], C2, np.array([0, 3]), 1.0, 1, 1), TypeError, NOT_CONTIGUOUS),
    ((IMG, np.zeros((6, 2), np.int64)[::2], np.array([0, 3]), 1.0, 1, 1), TypeError, NOT_CONTIGUOUS),
    ((IMG, np.asfortranarray(np.zeros((3, 2), np.int64)), np.array([0, 3]), 1.0, 1, 1), TypeError, NOT_CONTIGUOUS),
    ((IMG, C2, np.array([0, 1, 2, 3, 3, 3])[::2], 1.0, 1, 1), TypeError, NOT_CONTIGUOUS),
    ((IMG, np.zeros((3, 3), np.int64), np.array([0, 3]), 1.0, 1, 1), ValueError, r"Expected \(n, 2\) array"),
    ((IMG, np.array([[0, 0], [-1, 2]], np.int64), np.array([0, 2]), 1.0, 1, 1), ValueError, OUTSIDE),
    ((IMG, np.array([[0, -1]], np.int64), np.array([0, 1]), 1.0, 1, 1), ValueError, OUTSIDE),
    ((IMG, np.array([[10, 0]], np.int64), np.array([0, 1]), 1.0, 1, 1), ValueError, OUTSIDE),
    ((IMG, np.array([[0, 8]], np.int64), np.array([0, 1]), 1.0, 1, 1), ValueError, OUTSIDE),
    ((IMG, np.array([[-2**63, 0]], np.int64), np.array([0, 1]), 1.0, 1, 1), ValueError, OUTSIDE),
    ((IMG, np.array([[9, 10]], np.int64), np.array([-1, 1]), 1.0, 1, 1), ValueError, OUTSIDE),  # cells first
    ((IMG, C2, np.array([-1, 3]), 1.0, 1, 1), ValueError, BAD_START),
    ((IMG, C2, np.array([0, 4]), 1.0, 1, 1), ValueError, BAD_START),
    ((IMG, C2, np.array([0, 3, 2, 3]), 1.0, 1, 1), ValueError, STARTS),
    ((IMG, C2, np.array([0, 2]), 1.0, 1, 1), ValueError, STARTS),
    ((IMG, C2, np.zeros(0, np.int64), 1.0, 1, 1), ValueError, STARTS),
    ((IMG, C2, np.array([0, 3]), 1.0, -1, 1), OverflowError, None),
    ((IMG, C2, np.array([0, 3]), 1.0, 1, -2), OverflowError, None),
    ((IMG.astype(np.float64), C2, np.array([0, 3]), 1.0, 1, 1), TypeError, "type mismatch"),
    ((IMG, C2.astype(np.int32), np.array([0, 3]), 1.0, 1, 1), TypeError, "type mismatch"),
])
def test_refusals(args, kind, text):
    with pytest.raises(kind, match=text):
        vh.grid_best_shifts(*args)


def test_starts_five_cells_examples():
    image = np.zeros((6, 6), np.float32)
    cells = np.array([[0, 0]] * 5, np.int64)
    for starts in ([0, 3, 2, 5], [0, 4], []):
        with pytest.raises(ValueError, match=STARTS):
            vh.grid_best_shifts(image, cells, np.array(starts, np.int64), 1.0, 1, 1)
    for starts in ([-1, 5], [0, 6]):
        with pytest.raises(ValueError, match=BAD_START):
            vh.grid_best_shifts(image, cells, np.array(starts, np.int64), 1.0, 1, 1)


def test_identical_at_any_thread_count():
    r = np.random.default_rng(8)
    image = r.normal(size=(120, 140)).astype(np.float32)
    cells, starts = random_stamps(r, image.shape, 200, size=40, spread=6)
    outs = []
    for threads in (1, 4, 0):
        probe.set_threads(threads)
        try:
            outs.append(vh.grid_best_shifts(image, cells, starts, 2.0, 5, 70).tobytes())
        finally:
            probe.set_threads(0)
    assert outs[0] == outs[1] == outs[2]

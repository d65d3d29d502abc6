"""Gaussian smoothing, gradients, FFT and spectrum correlation (native helpers through the probe),
against SciPy, NumPy and brute force in the test."""
import numpy as np
import pytest
import scipy.ndimage as ndi

from grid_reference import MIRROR, NEAREST, REFLECT, edge_index, weighted_lines

probe = pytest.importorskip("vanto_hairkit_probe")

NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
REPLACE, SHARPEN_BYTE, DETAIL_BYTE, DETAIL = 0, 1, 2, 3


# --- kernel -------------------------------------------------------------------------------

@pytest.mark.parametrize("sigma,taps", [(1, 9), (0.5, 5), (0.125, 3), (0.375, 5), (0.37, 3), (2, 17), (8, 65),
                                        (20, 161), (-0.37, 1), (-0.375, 0), (-5, 0), (float("-inf"), 0)])
def test_kernel_tap_counts(sigma, taps):
    k = probe.gaussian_kernel(sigma)
    assert len(k) == taps
    if taps:
        r = taps // 2
        x = np.arange(-r, r + 1, dtype=float)
        raw = np.exp(x * x * -0.5 / (sigma * sigma))
        np.testing.assert_allclose(k, raw / raw.sum(), rtol=1e-15, atol=0)
        assert np.array_equal(k, k[::-1])


def test_kernel_small_sigma_and_nan_taps():
    k = probe.gaussian_kernel(0.125)
    assert k[0] == k[2] and 1.2e-14 < k[0] / k[1] < 1.3e-14
    for sigma in (0.0, float("nan")):
        k = probe.gaussian_kernel(sigma)
        assert len(k) == 1 and np.isnan(k[0])


@pytest.mark.parametrize("sigma", [1e300, float("inf"), 2.0 ** 62])
def test_kernel_too_large_to_hold(sigma):
    with pytest.raises(MemoryError):
        probe.gaussian_kernel(sigma)


# --- edge modes and passes ---------------------------------------------------------------------

@pytest.mark.parametrize("mode", [REFLECT, MIRROR, NEAREST, 7])
@pytest.mark.parametrize("m", [1, 2, 3, 5])
def test_edge_modes_for_any_distance_past_the_ends(mode, m):
    """A one-hot kernel reads exactly one position: the mode's index for every reach."""
    r = 12
    values = np.arange(1, m + 1, dtype=float)[None, :] * 10
    for t in range(2 * r + 1):
        k = np.zeros(2 * r + 1)
        k[t] = 1.0
        got = probe.gaussian_pass(values, np.zeros_like(values), k, mode, 1, REPLACE)[0]
        want = [values[0, edge_index(min(mode, 2), p - r + t, m)] for p in range(m)]
        assert np.array_equal(got, want), (t, got, want)


def test_reflect_wraps_a_wide_kernel_by_its_period():
    # positions -1, -2, -3, -4 of a 3-value line read 0, 1, 2, 2 under reflect
    assert [edge_index(REFLECT, j, 3) for j in (-1, -2, -3, -4)] == [0, 1, 2, 2]
    v = np.array([[1.0, 2.0, 4.0]])
    k = probe.gaussian_kernel(2)  # 17 taps on a 3-value line
    got = probe.gaussian_pass(v, np.zeros_like(v), k, REFLECT, 1, REPLACE)
    assert np.array_equal(got, weighted_lines(v, k, REFLECT))


@pytest.mark.parametrize("mode", [REFLECT, MIRROR, NEAREST])
@pytest.mark.parametrize("shape,sigma", [((7, 33), 1.5), ((70, 19), 3), ((130, 45), 0.5), ((3, 2), 4), ((1, 1), 2)])
def test_passes_are_the_tap_ordered_sums(mode, shape, sigma):
    r = np.random.default_rng(sum(shape))
    src = r.normal(size=shape) * 50
    k = probe.gaussian_kernel(sigma)
    rows = probe.gaussian_pass(src, np.zeros(shape), k, mode, 1, REPLACE)
    assert np.array_equal(rows, weighted_lines(src, k, mode))
    cols = probe.gaussian_pass(src, np.zeros(shape), k, mode, 0, REPLACE)
    assert np.array_equal(cols, weighted_lines(src.T, k, mode).T)


@pytest.mark.parametrize("rule", [SHARPEN_BYTE, DETAIL_BYTE, DETAIL])
def test_combine_rules_against_numpy(rule):
    r = np.random.default_rng(rule)
    src = r.uniform(-50, 300, (67, 21))
    target = r.uniform(-50, 300, (67, 21))
    k = probe.gaussian_kernel(2.5)
    b = weighted_lines(src.T, k, MIRROR).T
    if rule == SHARPEN_BYTE:
        want = np.trunc(np.minimum(255, np.maximum(0, (target - b) + target)))
    elif rule == DETAIL_BYTE:
        want = np.trunc(np.minimum(255, np.maximum(0, (target - b) + 128)))
    else:
        want = np.minimum(255, np.maximum(0, (target - b) + 128))
    got = probe.gaussian_pass(src, target, k, MIRROR, 0, rule)
    assert np.array_equal(got, want)


@pytest.mark.parametrize("rule,t,b,want", [
    (DETAIL, 37.25, 37.25, 128.0),       # a grid equal to its blur
    (SHARPEN_BYTE, 300.0, 100.0, 255.0),
    (DETAIL_BYTE, 10.7, 10.0, 128.0),   # 128.7 truncated
    (DETAIL_BYTE, -500.0, 0.0, 0.0),
    (DETAIL, 0.5, 200.0, 0.0),
    (SHARPEN_BYTE, 100.9, 100.0, 101.0),
])
def test_combine_rule_examples(rule, t, b, want):
    one = np.array([1.0])
    got = probe.gaussian_pass(np.full((2, 3), b), np.full((2, 3), t), one, MIRROR, 0, rule)
    assert np.all(got == want)


# --- grid blur --------------------------------------------------------------------------------

@pytest.mark.parametrize("shape", [(64, 64), (131, 47), (1, 50), (50, 1), (5, 3), (200, 17)])
@pytest.mark.parametrize("sigma", [0.5, 2, 8])
def test_blur_matches_scipy(shape, sigma):
    g = np.random.default_rng(shape[0]).random(shape)
    got = probe.gaussian_blur_grid(g, sigma)
    want = ndi.gaussian_filter(g, sigma, mode="reflect", truncate=4)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)


def test_blur_reads_fortran_order_and_keeps_the_input():
    g = np.random.default_rng(1).random((90, 71))
    f = np.asfortranarray(g)
    before = f.copy()
    assert np.array_equal(probe.gaussian_blur_grid(f, 3), probe.gaussian_blur_grid(g, 3))
    assert np.array_equal(f, before)


@pytest.mark.parametrize("shape", [(1, 1), (1, 9), (9, 1), (4, 130), (65, 3)])
def test_blur_keeps_a_constant_grid(shape):
    got = probe.gaussian_blur_grid(np.full(shape, 7.5), 6)
    np.testing.assert_allclose(got, 7.5, rtol=1e-14)


def test_blur_edge_cases():
    assert probe.gaussian_blur_grid(np.zeros((0, 4)), 2).shape == (0, 4)
    g = np.random.default_rng(2).random((9, 8))
    assert np.all(probe.gaussian_blur_grid(g, -1) == 0)       # empty kernel: sums of nothing
    assert np.all(np.isnan(probe.gaussian_blur_grid(g, 0)))   # one NaN tap


def test_blur_is_identical_at_any_thread_count():
    g = np.random.default_rng(3).random((300, 257))
    outs = []
    for threads in (1, 3, 0):
        probe.set_threads(threads)
        try:
            outs.append(probe.gaussian_blur_grid(g, 5).tobytes())
        finally:
            probe.set_threads(0)
    assert outs[0] == outs[1] == outs[2]


# --- profile ----------------------------------------------------------------------------------

@pytest.mark.parametrize("mode,name", [(REFLECT, "reflect"), (MIRROR, "mirror"), (NEAREST, "nearest"), (9, "nearest")])
@pytest.mark.parametrize("sigma", [0.8, 1.5, 4])
def test_profile_matches_gaussian_filter1d(mode, name, sigma):
    p = np.random.default_rng(4).normal(size=61)
    got = probe.gaussian_smooth_profile(p, sigma, mode)
    np.testing.assert_allclose(got, ndi.gaussian_filter1d(p, sigma, mode=name, truncate=4), rtol=0, atol=1e-13)


@pytest.mark.parametrize("mode", [REFLECT, MIRROR, NEAREST])
@pytest.mark.parametrize("n", [1, 2, 3, 7])
def test_profile_kernel_wider_than_the_line(mode, n):
    p = np.random.default_rng(n).normal(size=n)
    k = probe.gaussian_kernel(3)  # 25 taps
    got = probe.gaussian_smooth_profile(p, 3, mode)
    assert np.array_equal(got, weighted_lines(p[None, :], k, mode)[0])
    if n == 1:
        np.testing.assert_allclose(got, p, rtol=1e-15)


def test_profile_empty_and_bad_window():
    for sigma in (0.1, 3):
        assert probe.gaussian_smooth_profile(np.zeros(0), sigma, REFLECT).shape == (0,)
    with pytest.raises(BaseException, match="window size must be non-zero"):
        probe.gaussian_smooth_profile(np.ones(4), -1, REFLECT)


# --- gradients --------------------------------------------------------------------------------

@pytest.mark.parametrize("shape", [(2, 2), (5, 9), (40, 3), (17, 64)])
def test_gradient_equals_numpy(shape):
    g = np.random.default_rng(shape[1]).normal(size=shape)
    assert np.array_equal(probe.grid_gradient(g, True), np.gradient(g, axis=1))
    assert np.array_equal(probe.grid_gradient(g, False), np.gradient(g, axis=0))
    s = np.random.default_rng(shape[0]).normal(size=shape + (3,))
    assert np.array_equal(probe.grid_gradient_strided(s, True), np.gradient(s, axis=1))
    assert np.array_equal(probe.grid_gradient_strided(np.asfortranarray(s), False), np.gradient(s, axis=0))


def test_gradient_examples_and_one_cell_lines():
    v = np.array([1.0, 4.0, 9.0, 16.0])
    assert probe.grid_gradient(v[None, :], True).tolist() == [[3, 4, 6, 7]]
    assert probe.grid_gradient(v[:, None], False).ravel().tolist() == [3, 4, 6, 7]
    # a line of one cell has no neighbour: 0
    assert probe.grid_gradient(v[:, None], True).ravel().tolist() == [0, 0, 0, 0]
    assert probe.grid_gradient(v[None, :], False).tolist() == [[0, 0, 0, 0]]
    assert probe.grid_gradient_strided(np.ones((1, 3, 3)), False).tolist() == [[[0, 0, 0]] * 3]
    assert probe.grid_gradient(np.zeros((0, 3)), True).shape == (0, 3)


# --- FFT ----------------------------------------------------------------------------------

def as_pairs(z):
    return np.ascontiguousarray(np.stack([z.real, z.imag], -1))


def as_complex(p):
    return p[..., 0] + 1j * p[..., 1]


@pytest.mark.parametrize("n", [2 ** k for k in range(13)])
def test_fft_against_numpy(n):
    r = np.random.default_rng(n)
    z = r.normal(size=n) + 1j * r.normal(size=n)
    fwd = as_complex(probe.fft(as_pairs(z)[None], False)[0])
    scale = np.sqrt(n) * 4
    np.testing.assert_allclose(fwd, np.fft.fft(z), rtol=0, atol=1e-13 * scale * max(1, np.log2(n)))
    inv = as_complex(probe.fft(as_pairs(z)[None], True)[0])
    np.testing.assert_allclose(inv, np.fft.ifft(z), rtol=0, atol=1e-15 * scale * max(1, np.log2(n)))
    back = as_complex(probe.fft(as_pairs(fwd)[None], True)[0])
    np.testing.assert_allclose(back, z, rtol=0, atol=1e-13 * max(1, np.log2(n)))


def test_fft_small_exact_cases():
    one = np.array([[[2.5, -1.0]]])
    assert np.array_equal(probe.fft(one, False), one) and np.array_equal(probe.fft(one, True), one)
    delta = np.zeros((1, 4, 2))
    delta[0, 0, 0] = 1
    assert probe.fft(delta, False)[0].tolist() == [[1, 0]] * 4


@pytest.mark.parametrize("shape", [(2, 8), (16, 4), (64, 32), (256, 256)])
def test_fft_2d_against_numpy(shape):
    r = np.random.default_rng(shape[0])
    z = r.normal(size=shape) + 1j * r.normal(size=shape)
    fwd = as_complex(probe.fft(as_pairs(z), False))
    np.testing.assert_allclose(fwd, np.fft.fft2(z), rtol=0, atol=1e-11)
    inv = as_complex(probe.fft(as_pairs(z), True))
    np.testing.assert_allclose(inv, np.fft.ifft2(z), rtol=0, atol=1e-15)


def brute_scores(window, patch, reach, R=None, C=None):
    """Sums of patch(y, x) * window(y + dy, x + dx); with R, C the window wraps the padded grid."""
    pr, pc = patch.shape
    out = []
    for dy in range(-reach, reach + 1):
        for dx in range(-reach, reach + 1):
            s = 0.0
            for y in range(pr):
                for x in range(pc):
                    yy, xx = y + dy, x + dx
                    if R is not None:
                        yy, xx = yy % R, xx % C
                    if 0 <= yy < window.shape[0] and 0 <= xx < window.shape[1]:
                        s += patch[y, x] * window[yy, xx]
            out.append(s)
    return np.array(out)


@pytest.mark.parametrize("wshape,pshape,pad,reach", [((13, 17), (5, 6), 4, 4), ((9, 9), (9, 9), 3, 2),
                                                     ((20, 11), (3, 8), 2, 0), ((6, 5), (4, 4), 1, 3),
                                                     ((1, 1), (1, 1), 0, 0), ((30, 40), (7, 7), 6, 6)])
def test_correlation_against_brute_force(wshape, pshape, pad, reach):
    r = np.random.default_rng(wshape[0] * 100 + reach)
    window, patch = r.normal(size=wshape), r.normal(size=pshape)
    R, C, scores = probe.spectrum_correlate(window, patch, pad, reach)
    assert (R, C) == tuple(1 << max(0, (d + 2 * pad - 1).bit_length()) for d in wshape)
    want = brute_scores(window, patch, reach, R, C) if reach > pad else brute_scores(window, patch, reach)
    np.testing.assert_allclose(scores, want, rtol=0, atol=1e-10)


def test_correlation_examples():
    w = np.random.default_rng(5).normal(size=(5, 6))
    corner = np.ascontiguousarray(w[:2, :3])
    assert probe.spectrum_correlate(w, corner, 2, 0)[:2] == (16, 16)
    assert probe.spectrum_correlate(w, corner, 0, 0)[:2] == (8, 8)
    R, C, s = probe.spectrum_correlate(w, corner, 0, 0)
    np.testing.assert_allclose(s, [np.sum(w[:2, :3] ** 2)], rtol=1e-13)
    _, _, s = probe.spectrum_correlate(w, w, 2, 2)
    assert np.argmax(s) == len(s) // 2
    np.testing.assert_allclose(s[len(s) // 2], np.sum(w * w), rtol=1e-13)


# --- logical order reader ---------------------------------------------------------------------

@pytest.mark.parametrize("shape", [(7,), (3, 5), (4, 1, 6), (2, 3, 4, 5), (1, 7), (6, 3, 1), (0, 4)])
def test_logical_values_of_fortran_arrays(shape):
    a = np.arange(np.prod(shape), dtype=float).reshape(shape) * 1.5
    assert np.array_equal(probe.logical_values(np.asfortranarray(a)), a.ravel())
    assert np.array_equal(probe.logical_values(a), a.ravel())


@pytest.mark.parametrize("make", [
    lambda: np.arange(40.0)[::2],
    lambda: np.arange(60.0).reshape(6, 10)[:, ::3],
    lambda: np.arange(120.0).reshape(2, 3, 20)[:, :, 5:],
    lambda: np.arange(120.0).reshape(2, 3, 4, 5).transpose(0, 2, 1, 3),
    lambda: np.frombuffer(bytes(8 * 12 + 1), dtype=np.float64, offset=1, count=12).reshape(3, 4),
])
def test_logical_values_refuses_strided_and_misaligned(make):
    a = make()
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        probe.logical_values(a)

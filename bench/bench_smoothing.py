"""Gaussian blur, FFT correlation and best stamp shifts against their NumPy/SciPy peers.

Run: .venv/bin/python bench/bench_smoothing.py (after make build; the blur and the correlation
run through the probe module).
"""
import math
import time

import numpy as np
import scipy.ndimage as ndi
from numpy.lib.stride_tricks import sliding_window_view

import vanto_hairkit_native as vh

from common import best_pair, header, one_thread, probe, row  # noqa: E402


def numpy_best_shifts(image, cells, starts, sigma, span, split):
    """The same search with SciPy's blur and one tensor product per stamp and side."""
    rows, cols = image.shape
    P = int(4 * sigma + 0.5) + 1
    S = 2 * span + 1
    padded = np.pad(image.astype(np.float64), span)
    side_of_column = np.arange(-span, cols + span) >= split
    k = len(starts) - 1
    out = np.zeros((k, 2, 3))
    for s in range(k):
        cs = cells[starts[s]:starts[s + 1]]
        if len(cs) == 0:
            continue
        row0, row1 = max(cs[:, 0].min() - P, 0), min(cs[:, 0].max() + P + 1, rows)
        col0, col1 = max(cs[:, 1].min() - P, 0), min(cs[:, 1].max() + P + 1, cols)
        h, w = row1 - row0, col1 - col0
        mask = np.zeros((h, w))
        np.add.at(mask, (cs[:, 0] - row0, cs[:, 1] - col0), 1.0)
        blurred = ndi.gaussian_filter(mask, sigma, mode="reflect", truncate=4).astype(np.float32).astype(np.float64)
        region = padded[row0:row1 + 2 * span, col0:col1 + 2 * span]
        region_side = side_of_column[col0:col1 + 2 * span]
        mask_side = np.arange(col0, col1) >= split
        for side in (0, 1):
            m = blurred * (mask_side == side)
            windows = sliding_window_view(region * (region_side == side), (h, w))
            acc = np.tensordot(windows, m, axes=([2, 3], [0, 1])).ravel()
            j = int(np.argmax(acc))
            out[s, side] = (acc[j], j, math.sqrt(float(np.sum(m * m))))
    return out


def stamps(rng, shape, k, cells_per_stamp):
    cells, starts = [], [0]
    for _ in range(k):
        centre = rng.integers(20, np.array(shape) - 20)
        c = centre + rng.integers(-6, 7, (cells_per_stamp, 2))
        cells.append(c)
        starts.append(starts[-1] + cells_per_stamp)
    return np.concatenate(cells).astype(np.int64), np.array(starts, np.int64)


def main():
    header("Gaussian blur, FFT correlation and best stamp shifts")
    rng = np.random.default_rng(0)
    grid = rng.random((4096, 4096))
    for sigma in (2, 8):
        ours = lambda: probe.gaussian_blur_grid(grid, sigma)
        peer = lambda: ndi.gaussian_filter(grid, sigma, mode="reflect", truncate=4)
        a, b = best_pair(ours, peer, 3)
        row(f"blur 4096^2 sigma {sigma}", a, b, "scipy", one_thread(ours, 1))

    window = rng.random((240, 240))
    patch = rng.random((64, 64))
    spectrum = np.fft.fft2(np.pad(window, ((0, 16), (0, 16))))
    reach, n = 8, 200

    def peer_corr():
        g = np.fft.ifft2(np.conj(np.fft.fft2(np.pad(patch, ((0, 192), (0, 192))))) * spectrum)
        idx = np.arange(-reach, reach + 1) % 256
        return g.real[np.ix_(idx, idx)]

    t0 = time.perf_counter()
    probe.spectrum_correlate(window, patch, 8, reach, 1)
    t1 = time.perf_counter()
    probe.spectrum_correlate(window, patch, 8, reach, n + 1)
    t2 = time.perf_counter()
    ours_t = ((t2 - t1) - (t1 - t0)) / n
    peer_t = min(timeit_once(peer_corr) for _ in range(20))
    row("correlate 64^2 patch on 256^2 spectrum", ours_t, peer_t, "np.fft")

    image = rng.normal(size=(2048, 2048)).astype(np.float32)
    cells, starts = stamps(rng, image.shape, 2000, 100)
    ours = lambda: vh.grid_best_shifts(image, cells, starts, 2.0, 8, 1024)
    peer = lambda: numpy_best_shifts(image, cells, starts, 2.0, 8, 1024)
    a, b = best_pair(ours, peer, 1)
    row("grid_best_shifts 2048^2, 2000 stamps", a, b, "numpy", one_thread(ours, 1))
    got, want = ours(), peer()
    print(f"  (best shift indices agree on {np.mean(got[:, :, 1] == want[:, :, 1]) * 100:.1f}% of stamp sides)")


def timeit_once(f):
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


if __name__ == "__main__":
    main()

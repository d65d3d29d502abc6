"""Image-grid functions against their SciPy peers: best of a few runs, ratios printed.

Run: make bench (or .venv/bin/python bench/bench_grids.py after make build)
"""
import os

import numpy as np
import scipy.ndimage as ndi

import vanto_hairkit_native as vh

from common import best_of as best, one_thread  # noqa: E402


def main():
    rng = np.random.default_rng(0)
    mask = rng.random((4096, 4096)) < 0.01
    grid2k = rng.random((2048, 2048))
    grid4k = rng.random((4096, 4096))
    rows = np.arange(4096) * (2047 / 4095)
    yy, xx = np.meshgrid(rows, rows, indexing="ij")

    cases = [
        ("grid_distance_transform 4096^2, 1% set", lambda: vh.grid_distance_transform(mask),
         lambda: ndi.distance_transform_edt(~mask), 4.0),
        ("grid_median_filter 2048^2, size 5", lambda: vh.grid_median_filter(grid2k, 5),
         lambda: ndi.median_filter(grid2k, 5, mode="reflect"), 5.0),
        ("grid_median_filter 2048^2, size 9", lambda: vh.grid_median_filter(grid2k, 9),
         lambda: ndi.median_filter(grid2k, 9, mode="reflect"), 5.0),
        ("grid_minimum_filter 4096^2, size 15", lambda: vh.grid_minimum_filter(grid4k, 15),
         lambda: ndi.minimum_filter(grid4k, 15, mode="reflect"), 3.0),
        ("grid_zoom_linear 2048^2 -> 4096^2", lambda: vh.grid_zoom_linear(grid2k, 4096, 4096),
         lambda: ndi.map_coordinates(grid2k, [yy, xx], order=1), 4.0),
    ]
    print(f"cores: {os.cpu_count()}")
    print(f"{'case':40s} {'ours':>9s} {'1 thread':>9s} {'scipy':>9s} {'ratio':>7s} {'goal':>6s}")
    for name, ours, peer, goal in cases:
        ours()  # warm the pool and the allocator
        t_ours = best(ours, 5)
        t_one = one_thread(ours, 2)
        t_peer = best(peer, 2)
        ratio = t_peer / t_ours
        print(f"{name:40s} {t_ours * 1e3:7.1f}ms {t_one * 1e3:7.1f}ms {t_peer * 1e3:7.1f}ms {ratio:6.1f}x "
              f"{goal:5.1f}x{'' if ratio >= goal else '  (below goal)'}")


if __name__ == "__main__":
    main()

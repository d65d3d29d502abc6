"""rod_step on 5,000 guides of 32 points, 8 iterations, 20 capsules and a count-32 velocity grid
with 10,000 still rows: time per call on all workers and on one, time per point and iteration,
and the peak memory of a call against its working copies plus the grid.

No NumPy or SciPy routine does this work, so there is no peer to set beside it; the one-thread
time is the reference for the parallel speed-up. Goals: at most 200 ns per point and iteration on
one thread, at least 5x on 8 cores.

Run: make bench (or .venv/bin/python bench/bench_rods.py after make build)
"""
import numpy as np

import vanto_hairkit_native as vh

from common import best_of, header, one_thread, peak_growth, probe


def rod_set(guides=5000, per=32, iterations=8, capsules=20, grid_count=32, still=10000, seed=0):
    rng = np.random.default_rng(seed)
    n = guides * per
    spacing = 0.01
    roots = rng.normal(size=(guides, 3))
    roots = 0.1 * roots / np.linalg.norm(roots, axis=1, keepdims=True)
    down = np.c_[rng.normal(scale=0.2, size=(guides, 2)), -np.ones(guides)]
    down /= np.linalg.norm(down, axis=1, keepdims=True)
    pts = (roots[:, None, :] + spacing * np.arange(per)[None, :, None] * down[:, None, :]).reshape(n, 3)
    frames = np.tile([0.0, 0.0, 0.0, 1.0], (n, 1))
    flags = np.full(n, 1 | 8 | 64, np.uint8)  # constrained, free, spun
    flags[::per] = 32  # the roots are held, their frames placed
    values = np.zeros((n, 14))
    values[:, 0] = spacing
    values[:, 1:3] = 0.5
    values[:, 3] = 1.0
    values[:, 4] = 0.002
    values[:, 5] = 0.3
    values[:, 7] = 0.5
    values[:, 8] = 1.5 * spacing
    values[:, 9] = 0.05
    values[:, 10] = 0.3
    values[:, 12] = -9.8
    caps = np.zeros((capsules, 14))
    caps[:, 0:3] = rng.normal(scale=0.08, size=(capsules, 3))
    axes = rng.normal(size=(capsules, 3))
    caps[:, 3:6] = axes / np.linalg.norm(axes, axis=1, keepdims=True)
    caps[:, 6] = 0.05
    caps[:, 7] = 0.04
    lo, hi = pts.min(axis=0), pts.max(axis=0)
    still_rows = np.c_[rng.uniform(lo, hi, size=(still, 3)), np.zeros((still, 3)), np.ones(still)]
    return dict(points=pts, frames=frames, before=pts + rng.normal(scale=1e-4, size=pts.shape),
                frames_before=frames.copy(), rest_points=pts.copy(), rest_frames=frames.copy(),
                counts=np.full(guides, per, np.int64), flags=flags, values=values,
                turns=np.tile([0.0, 0.0, 0.0, 1.0], (n, 1)), capsules=caps,
                iterations=np.full(guides, iterations, np.int64), rotation=np.eye(3), translation=(0.0, 0.0, 0.001),
                head=(0.0, 0.0, 0.0, 1.0), dt=1.0 / 60.0, ratio=0.98,
                grid=(tuple(lo - 0.01), float((hi - lo).max() + 0.02), grid_count), still=still_rows)


def one_thread_cpu(f, repeat):
    """The least CPU time of the process over `repeat` calls of f with the pool at one worker: on
    a busy machine the wall time also counts the scheduler's waits."""
    import time

    if probe is None:
        return float("nan")
    probe.set_threads(1)
    try:
        best = float("inf")
        for _ in range(repeat):
            t = time.process_time()
            f()
            best = min(best, time.process_time() - t)
        return best
    finally:
        probe.set_threads(0)


def main():
    header("rods")
    kw = rod_set()
    n = len(kw["flags"])
    iterations = int(kw["iterations"][0])
    call = lambda: vh.rod_step(**kw)
    grown, _ = peak_growth(call)  # the first call, before the allocator holds any freed memory
    t_all = best_of(call, 5)
    t_one = one_thread(call, 3)
    count = kw["grid"][2]
    working = n * (3 + 4 + 3 + 4) * 8
    grid = count ** 3 * 32 + n * 24
    unit = lambda t: f"{t * 1e3:8.2f} ms"
    print(f"  rod_step, {len(kw['counts'])} guides x 32 points, {iterations} iterations, 20 capsules, grid {count}, "
          f"10000 still rows")
    print(f"    all workers {unit(t_all)}   1 thread {unit(t_one)}   speed-up {t_one / t_all:5.2f}x")
    cpu_one = one_thread_cpu(call, 3)
    print(f"    per point and iteration: {t_all / (n * iterations) * 1e9:6.1f} ns (1 thread "
          f"{t_one / (n * iterations) * 1e9:6.1f} ns; its CPU time {cpu_one / (n * iterations) * 1e9:6.1f} ns, "
          f"goal <= 200)")
    print(f"    peak growth of a first call {grown / 1024:7.1f} MiB (its four results included)   working copies + "
          f"grid {(working + grid) / 2 ** 20:7.1f} MiB")
    kw["grid"] = None
    t_plain = best_of(call, 5)
    t_plain_one = one_thread(call, 3)
    print(f"    without the grid: all workers {unit(t_plain)}   1 thread {unit(t_plain_one)}   "
          f"speed-up {t_plain_one / t_plain:5.2f}x")


if __name__ == "__main__":
    main()

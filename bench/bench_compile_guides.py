"""cloth_compile_guides on 250 guides x 128 rows (64,000 points).

Nothing else compiles guide ribbons, so the side-by-side peer is the part of the work that NumPy
and SciPy can do: stacking the ribbons' points in the compiled order and the shortest paths
(csgraph dijkstra) over the same rung-and-rail graph. Also printed:
- time per point (aim: under 0.5 us);
- 240 guides against 120 (the grouping is linear: aim at most 2.2x);
- the peak memory of one call above its inputs, in a fresh process, against the compiled record's
  size (aim: under three times).
The entry keeps the interpreter lock and runs on the calling thread; the one-thread time caps
the pool, which only the inner measures use.

Run: make bench (or .venv/bin/python bench/bench_compile_guides.py after make build)
"""
import subprocess
import sys

import numpy as np
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import dijkstra

import vanto_hairkit_native as vh
from common import best_of, best_pair, header, one_thread, probe, row

ROWS = 128


def ribbons(guides, seed=0):
    rng = np.random.default_rng(seed)
    out = []
    for g in range(guides):
        rows = np.zeros((ROWS, 2, 3), np.float32)
        rows[:, 1, 0] = 0.02
        rows[:, :, 0] += g * 0.1
        rows[:, :, 1] = -np.arange(ROWS)[:, None] * 0.01
        rows += rng.normal(scale=1e-3, size=rows.shape).astype(np.float32)
        out.append((rows, *[rng.random((ROWS, 2)).astype(np.float32) for _ in range(5)]))
    return out


def peer(rbs):
    """The ribbons' points in compiled order and the shortest paths from the fixed points."""
    g = len(rbs)
    rows = np.stack([rb[0] for rb in rbs])  # (g, R, 2, 3)
    fixed = 2 * g
    number = np.empty((g, ROWS, 2), np.int64)
    number[:, 0] = np.arange(fixed).reshape(g, 2)
    number[:, 1:] = fixed + np.arange(g * (ROWS - 1) * 2).reshape(g, ROWS - 1, 2)
    n = g * ROWS * 2
    points = np.empty((n, 3), np.float32)
    points[number] = rows
    rail_a = np.concatenate([number[:, :-1, 0].ravel(), number[:, :-1, 1].ravel(), number[:, 1:, 0].ravel()])
    rail_b = np.concatenate([number[:, 1:, 0].ravel(), number[:, 1:, 1].ravel(), number[:, 1:, 1].ravel()])
    p = points.astype(float)
    w = np.sqrt(((p[rail_a] - p[rail_b]) ** 2).sum(1))
    graph = coo_matrix((w, (rail_a, rail_b)), shape=(n, n)).tocsr()
    return points, dijkstra(graph, directed=False, indices=range(fixed), min_only=True).astype(np.float32)


def record_bytes(d):
    total = 0
    for v in d.values():
        if isinstance(v, np.ndarray):
            total += v.nbytes
        elif isinstance(v, dict):
            total += record_bytes(v)
        elif isinstance(v, list):
            total += sum(record_bytes(x) if isinstance(x, dict) else x.nbytes for x in v)
    return total


def status_kb(key):
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def peak_child():
    rbs = ribbons(250)
    vh.cloth_compile_guides(rbs[:2], [])  # the type object and the pool, made once
    try:
        with open("/proc/self/clear_refs", "w") as fh:
            fh.write("5")  # resets the peak resident size to the current one
    except OSError:
        pass  # then the peak since start-up, which the inputs' making may have set
    before = status_kb("VmRSS")
    d = vh.cloth_compile_guides(rbs, [])
    print((status_kb("VmHWM") - before) * 1024, len(d.points))


def main():
    if sys.argv[1:] == ["--peak"]:
        peak_child()
        return
    header(f"cloth_compile_guides, 250 guides x {ROWS} rows")
    rbs = ribbons(250)
    d = vh.cloth_compile_guides(rbs, [])
    n = len(d.points)
    points, dist = peer(rbs)
    np.testing.assert_array_equal(d.points, points)
    np.testing.assert_allclose(d.distances, dist, rtol=1e-6)

    ours = lambda: vh.cloth_compile_guides(rbs, [])  # noqa: E731
    a, b = best_pair(ours, lambda: peer(rbs))
    row(f"cloth_compile_guides {n:,} points", a, b, "numpy+csgraph (part)", one_thread(ours))
    print(f"  per point: {a / n * 1e6:.3f} us (aim: under 0.5 us)")

    small, large = ribbons(120, 1), ribbons(240, 2)
    t120 = best_of(lambda: vh.cloth_compile_guides(small, []))
    t240 = best_of(lambda: vh.cloth_compile_guides(large, []))
    print(f"  120 guides {t120 * 1e3:.2f} ms, 240 guides {t240 * 1e3:.2f} ms: {t240 / t120:.2f}x (aim: at most 2.2x)")

    if probe is not None:
        rec = record_bytes(probe.guides_compile(rbs, []))
        out = subprocess.run([sys.executable, __file__, "--peak"], capture_output=True, text=True, check=True)
        peak = int(out.stdout.split()[0])
        print(f"  peak memory of one call above its inputs: {peak / 2**20:.1f} MiB; compiled record "
              f"{rec / 2**20:.1f} MiB: {peak / rec:.2f}x (aim: under 3x)")


if __name__ == "__main__":
    main()

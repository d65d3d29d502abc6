"""Solver.step on a 100 x 100 grid cloth: time per step and per pass kind, and peak memory.

No library runs the same sequential Gauss-Seidel passes, so there is no side-by-side peer; the
NumPy transcription of the tests (pure Python per scalar) is timed on a small cloth for scale.
The step holds the interpreter lock and runs on one core by design.

Run: make bench (or .venv/bin/python bench/bench_solver.py after make build)
"""
import os
import sys

import numpy as np

import vanto_hairkit_native as vh

from common import best_of, header  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from solver_reference import reference_step  # noqa: E402

I64 = np.int64
KINDS = ["anchor", "long_range", "stretch", "shear", "fold", "surface", "contact"]


def matchings(pairs_by_class):
    """Pairs ordered class after class; inside one class no two pairs share a point, so any four
    consecutive pairs of a class share none."""
    pairs = np.concatenate(pairs_by_class)
    return pairs[:, 0].astype(I64).copy(), pairs[:, 1].astype(I64).copy()


def grid_cloth(side, spacing=0.004):
    n = side * side
    idx = np.arange(n).reshape(side, side)
    h = np.c_[idx[:, :-1].ravel(), idx[:, 1:].ravel()].reshape(side, side - 1, 2)
    v = np.c_[idx[:-1].ravel(), idx[1:].ravel()].reshape(side - 1, side, 2)
    stretch = matchings([h[:, 0::2].reshape(-1, 2), h[:, 1::2].reshape(-1, 2), v[0::2].reshape(-1, 2),
                         v[1::2].reshape(-1, 2)])
    d1 = np.c_[idx[:-1, :-1].ravel(), idx[1:, 1:].ravel()].reshape(side - 1, side - 1, 2)
    d2 = np.c_[idx[:-1, 1:].ravel(), idx[1:, :-1].ravel()].reshape(side - 1, side - 1, 2)
    shear = matchings([d1[0::2].reshape(-1, 2), d1[1::2].reshape(-1, 2), d2[0::2].reshape(-1, 2),
                       d2[1::2].reshape(-1, 2)])
    f = np.c_[idx[:, :-2].ravel(), idx[:, 2:].ravel()].reshape(side, side - 2, 2)
    g = np.c_[idx[:-2].ravel(), idx[2:].ravel()].reshape(side - 2, side, 2)
    fold = matchings([f[:, (np.arange(side - 2) % 4) < 2].reshape(-1, 2), f[:, (np.arange(side - 2) % 4) >= 2].reshape(-1, 2),
                      g[(np.arange(side - 2) % 4) < 2].reshape(-1, 2), g[(np.arange(side - 2) % 4) >= 2].reshape(-1, 2)])
    xy = np.stack(np.meshgrid(np.arange(side), np.arange(side), indexing="ij"), -1).reshape(-1, 2) * spacing
    pts = np.zeros((n, 4))
    pts[:, 0] = xy[:, 1] - spacing * side / 2
    pts[:, 2] = xy[:, 0] - spacing * side / 2
    pts[:, 1] = 0.06  # the middle of the cloth lies on the colliders
    pts[:, 3] = 1.0

    def with_rest(pair):
        a, b = pair
        return (a, b, np.linalg.norm(pts[a, :3] - pts[b, :3], axis=1), 0)

    tris = np.r_[np.c_[idx[:-1, :-1].ravel(), idx[1:, :-1].ravel(), idx[:-1, 1:].ravel()],
                 np.c_[idx[1:, 1:].ravel(), idx[:-1, 1:].ravel(), idx[1:, :-1].ravel()]].astype(I64)
    free = np.arange(side, n, dtype=I64)
    lra = [(free, free.copy(), np.full(len(free), 0.02), True, 0.5, 0.1)]
    sets = (with_rest(stretch), with_rest(shear), with_rest(fold))
    return sets, lra, tris, pts


def collider_rows():
    """Head-space rows of every kind around the cloth's middle."""
    rows = []
    for k, code in enumerate((0, 1, 3, 5, 0, 2, 3, 4)):
        r = np.zeros(19)
        r[0:3] = [0.05 * np.cos(k), 0.0, 0.05 * np.sin(k)]
        r[3:6] = [0.0, 1.0, 0.0] if code == 5 else [1.0, 0.2, 0.1]
        r[6:9] = [0.05, 0.04, 0.06]
        r[9] = 0.5
        r[10] = code
        r[11:14] = [0.0, 0.0, 1.0]
        r[14:17] = [0.0, 1.0, 0.0]
        rows.append(r)
    return np.array(rows)


def colliders():
    turn = 0.05
    now = np.array([[np.cos(turn), 0, -np.sin(turn)], [0, 1, 0], [np.sin(turn), 0, np.cos(turn)]])
    return vh.colliders(collider_rows(), now, [0.001, 0.0, 0.0], np.eye(3), [0.0, 0.0, 0.0], 1.0)


def packed(counts, final=-1.0):
    p = np.zeros(48)
    p[1] = -9.81
    p[3:10] = counts
    p[10:16] = 1.0
    p[16:18] = [1.0, 0.5]
    p[19:25] = [0.1, 1.0, 0.2, 0.2, 1.0, 1.0]
    p[25:33] = [0.3, 0.0, 0.5, 1.0, 0.002, 0.01, 0.001, 1.0]
    p[33:39] = [0.5, 0.0, 0.2, 1.0, 1 / 60, 0.98]
    p[39] = 1.0
    p[43:47] = [1.0, 0.5, 0.1, 1.0]
    p[47] = final
    return p


def best_of_cpu(f, repeat):
    """The least CPU time of the calling thread over `repeat` calls of f."""
    import time

    best = float("inf")
    for _ in range(repeat):
        t = time.thread_time()
        f()
        best = min(best, time.thread_time() - t)
    return best


def peak_rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def main():
    header("solver")
    side = 100
    sets, lra, tris, pts = grid_cloth(side)
    n = len(pts)
    fixed = side
    solver = vh.Solver(n, fixed, *sets, lra, tris)
    rng = np.random.default_rng(0)
    cur = pts.copy()
    cur[:, :3] += rng.normal(scale=0.0005, size=(n, 3))
    prev = cur.copy()
    prev[:, :3] += rng.normal(scale=0.0005, size=(n, 3))
    normals = np.tile([0.0, 1.0, 0.0, 0.0], (n, 1))
    cols = colliders()
    base = dict(prev=prev, cur=cur, anchors=pts, anchors_prev=pts, normals=normals, new_origin=(0.0, 0.0, 0.0),
                colliders=cols, travel=np.full(n, 0.01), distances=np.linspace(0, 1, n), springs=np.full(n, 0.05),
                radii=np.full(n, 0.001), penetration=np.full(n, 0.001))
    m = [n, len(lra[0][0]), len(sets[0][0]), len(sets[1][0]), len(sets[2][0]), n, None]
    print(f"  cloth: {n} points, {sum(len(s[0]) for s in sets)} constraints, {len(tris)} aero triangles, "
          f"{len(cols)} colliders")

    full = lambda: solver.step(**base, packed=packed([5] * 7))
    t_full = best_of(full, 30)
    none = lambda: solver.step(**base, packed=packed([0] * 7))
    t_none = best_of(none, 30)
    print(f"  step, 5 passes of every kind: {t_full * 1e3:8.3f} ms; without passes (shift, predict, aero): "
          f"{t_none * 1e3:8.3f} ms ({t_none / n * 1e9:5.1f} ns per point)")
    # The budget: 10 ns per point or constraint and pass (the contact pass counted per point, the
    # prediction as one pass over the points, the aero force one over its triangles) and 15 ns per
    # point and collider for building the contacts.
    # The step runs on the calling thread alone, so that thread's CPU time is the step's time
    # without the waits of a busy machine's scheduler (the wall time above includes them).
    cpu = best_of_cpu(full, 30)
    per_round = 3 * n + len(lra[0][0]) + sum(len(s[0]) for s in sets)
    budget = 10e-9 * (5 * per_round + n + len(tris)) + 15e-9 * n * len(cols)
    print(f"  step against its budget: ours {cpu * 1e3:8.3f} ms (thread CPU time)   budget {budget * 1e3:8.3f} ms   "
          f"ratio {cpu / budget:5.2f} (goal <= 1; one thread by design)")
    for k, name in enumerate(KINDS):
        counts = [0] * 7
        counts[k] = 5
        t = best_of(lambda: solver.step(**base, packed=packed(counts)), 5)
        if name == "contact":
            t_build = best_of(lambda: solver.step(**base, packed=packed([0] * 7, final=6)), 7)
            build = t_build - t_none
            per_pass = (t - t_build) / 4
            print(f"  {name:<11} building {build * 1e3:7.3f} ms ({build / (n - 96) / len(cols) * 1e9:5.1f} ns per point "
                  f"and collider, goal 15); one pass {per_pass * 1e6:8.1f} us")
        else:
            per_pass = (t - t_none) / 5
            print(f"  {name:<11} one pass {per_pass * 1e6:8.1f} us ({per_pass / m[k] * 1e9:5.2f} ns per item, goal 10)")

    # Peak memory of the first step in a fresh process against the size of the step's work lists.
    import subprocess

    child = subprocess.run([sys.executable, os.path.abspath(__file__), "--memory"], capture_output=True, text=True)
    print("  " + (child.stdout.strip() or child.stderr.strip().splitlines()[-1]))

    # For scale: the scalar transcription of the tests on a 12 x 12 cloth.
    sets_s, lra_s, tris_s, pts_s = grid_cloth(12)
    ns = len(pts_s)
    small = vh.Solver(ns, 12, *sets_s, lra_s, tris_s)
    layout = dict(points=ns, fixed=12, stretch=sets_s[0], shear=sets_s[1], fold=sets_s[2], lra=lra_s, aero=tris_s)
    args = dict(prev=pts_s, cur=pts_s, anchors=pts_s, anchors_prev=pts_s, normals=np.tile([0.0, 1.0, 0.0, 0.0], (ns, 1)),
                new_origin=(0.0, 0.0, 0.0), packed=packed([5] * 7), colliders=cols, travel=np.full(ns, 0.01),
                distances=np.zeros(ns), springs=np.full(ns, 0.05), radii=np.full(ns, 0.001),
                penetration=np.full(ns, 0.001))
    assert np.array_equal(small.step(**args), reference_step(layout, **args)[0])
    a = best_of(lambda: small.step(**args), 5)
    b = best_of(lambda: reference_step(layout, **args), 1)
    print(f"  12 x 12 cloth, 5 passes of every kind: ours {a * 1e6:9.1f} us   python transcription "
          f"{b * 1e3:9.1f} ms   ratio {b / a:8.0f}x   (one thread by design)")


def memory():
    import vanto_hairkit_probe as probe

    sets, lra, tris, pts = grid_cloth(100)
    n = len(pts)
    solver = vh.Solver(n, 100, *sets, lra, tris)
    args = dict(prev=pts, cur=pts, anchors=pts, anchors_prev=pts, normals=np.tile([0.0, 1.0, 0.0, 0.0], (n, 1)),
                new_origin=(0.0, 0.0, 0.0), packed=packed([5] * 7), colliders=colliders(), travel=np.full(n, 0.01),
                distances=np.zeros(n), springs=np.full(n, 0.05), radii=np.full(n, 0.001),
                penetration=np.full(n, 0.001))
    if not reset_peak():
        print("peak memory: /proc/self/clear_refs not writable, not measured")
        return
    before = peak_rss_kib() * 1024
    out = solver.step(**args)
    grown = peak_rss_kib() * 1024 - before
    wk = probe.solver_work(solver, **args)
    lists = (3 * n * 32 + len(tris) * 24 + n * 24 + len(wk["contacts"]) * 80 + len(wk["ranges"]) * 24
             + len(wk["program"]))
    print(f"peak memory growth of the first step {grown / 2**20:6.2f} MiB; its work lists {lists / 2**20:6.2f} MiB "
          f"({len(wk['contacts'])} contacts), ratio {grown / lists:5.2f}")
    del out


if __name__ == "__main__":
    if "--memory" in sys.argv:
        memory()
    else:
        main()

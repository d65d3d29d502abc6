"""Stepper.run over head poses: time per solver step against Solver.step, peak memory over 10 and
200 poses, and a 16 x 16 cloth against the same loop written in Python (colliders() and
Solver.step per step, pose blending, anchors and normals in NumPy).

The stepping runs on the calling thread by design (one Gauss-Seidel step after another), so the
one-thread time is the time.

Run: make bench (or .venv/bin/python bench/bench_stepper.py after make build)
"""
import os
import subprocess
import sys

import numpy as np

import vanto_hairkit_native as vh

from bench_solver import collider_rows, grid_cloth, packed, peak_rss_kib, reset_peak  # noqa: E402
from common import best_of, header, probe  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from stepper_reference import PyStepper  # noqa: E402


def poses(k, seed=0):
    rng = np.random.default_rng(seed)
    out = np.empty((k, 3, 3))
    for i, a in enumerate(np.cumsum(rng.normal(0, 0.02, k))):
        c, s = np.cos(a), np.sin(a)
        out[i] = [[c, 0.0, -s], [0.0, 1.0, 0.0], [s, 0.0, c]]
    trans = np.cumsum(rng.normal(0, 0.001, (k, 3)), axis=0)
    return out, trans


def setup(side, counts):
    sets, lra, tris, pts = grid_cloth(side)
    n = len(pts)
    solver = vh.Solver(n, side, *sets, lra, tris)
    rest = pts[:, :3].copy()
    normals = np.tile([0.0, 1.0, 0.0], (n, 1))
    args = (solver, rest, 1.0, np.ones(n), normals, np.eye(3), (0.0, 0.0, 0.0))
    reads = (4, packed(counts), packed(counts), np.full(n, 0.01), np.linspace(0, 1, n), np.full(n, 0.05),
             np.full(n, 0.001), np.full(n, 0.001), collider_rows())
    return args, reads


def main():
    header("stepper")
    counts = [5] * 7
    args, reads = setup(100, counts)
    solver, rest = args[0], args[1]
    n = len(rest)
    rots, trans = poses(200)
    steps = 200 * reads[0]

    def run():
        vh.Stepper(*args).run(rots, trans, reads)

    t_run = best_of(run, 3)
    # Solver.step per call on the inputs of one of the run's steps: the state after 100 poses and the
    # first step towards the next pose (without the probe: the cloth at rest).
    st = vh.Stepper(*args)
    st.run(rots[:100], trans[:100], reads)
    r0, t0, r1, t1 = rots[99], trans[99], rots[99] + 0.25 * (rots[100] - rots[99]), trans[99] + 0.25 * (trans[100] - trans[99])
    placed = vh.colliders(reads[8], r1, t1, r0, t0, 1.0)
    settings = reads[1].copy()
    if probe is not None:
        s = probe.stepper_state(st)
        settings[40:43] = s["origin"]
        anchors = np.c_[rest[:, 0:1] * r1[0] + rest[:, 1:2] * r1[1] + rest[:, 2:3] * r1[2] + t1, np.ones(n)]
        normals = np.c_[np.tile([0.0, 1.0, 0.0], (n, 1)) @ r1, np.zeros(n)]
        step_args = (s["previous"], s["current"], anchors, s["anchors"], normals, t1, settings, placed, *reads[3:8])
    else:
        rows = np.c_[rest, np.ones(n)]
        step_args = (rows, rows, rows, rows, np.tile([0.0, 1.0, 0.0, 0.0], (n, 1)), (0.0, 0.0, 0.0), settings, placed,
                     *reads[3:8])
    t_step = best_of(lambda: solver.step(*step_args), 5)
    per = t_run / steps
    print(f"  100 x 100 cloth ({n} points), 200 poses x 4 substeps, 5 passes of every kind:")
    print(f"  Stepper.run {t_run * 1e3:9.1f} ms = {per * 1e3:7.3f} ms per step   Solver.step {t_step * 1e3:7.3f} ms "
          f"per call   ratio {t_step / per:5.2f}x (goal >= 1; one thread by design)")

    grown = {}
    for k in (10, 200):
        child = subprocess.run([sys.executable, os.path.abspath(__file__), "--memory", str(k)], capture_output=True,
                               text=True)
        out = child.stdout.strip()
        grown[k] = float(out) if out and out != "nan" else float("nan")
    print(f"  peak memory growth of a run: 10 poses {grown[10] / 2**20:6.2f} MiB, 200 poses "
          f"{grown[200] / 2**20:6.2f} MiB (flat when equal)")

    # A 16 x 16 cloth against the Python loop, one pass of every kind; then without colliders (the
    # contacts are most of the step there).
    args, reads = setup(16, [1] * 7)
    rots, trans = poses(50, seed=1)
    for label, rd in (("8 colliders", reads), ("no colliders", reads[:8] + (np.zeros((0, 19)),))):
        ours, ref = vh.Stepper(*args), PyStepper(*args)
        ours.run(rots, trans, rd)
        ref.run(rots, trans, rd)
        assert np.array_equal(ours.model(np.eye(3), (0.0, 0.0, 0.0)), ref.cur[:, :3] + ref.origin)
        a = best_of(lambda: vh.Stepper(*args).run(rots, trans, rd), 5)
        b = best_of(lambda: PyStepper(*args).run(rots, trans, rd), 2)
        print(f"  16 x 16 cloth, 50 poses x 4 substeps, {label:<12}: ours {a * 1e3:8.2f} ms   python loop "
              f"{b * 1e3:8.2f} ms   ratio {b / a:6.1f}x (goal >= 3; one thread by design)")


def memory(k):
    args, reads = setup(100, [5] * 7)
    rots, trans = poses(k)
    st = vh.Stepper(*args)
    if not reset_peak():
        print("nan")
        return
    before = peak_rss_kib() * 1024
    st.run(rots, trans, reads)
    print(peak_rss_kib() * 1024 - before)


if __name__ == "__main__":
    if "--memory" in sys.argv:
        memory(int(sys.argv[-1]))
    else:
        main()

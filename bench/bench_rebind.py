"""Rebinding an edited hair mesh, side by side with binding all its points afresh.

A 30,000-triangle sphere head in 16 regions; a 100,000-vertex hair mesh in 2,000 pieces of
50 vertices near it. qs_rebind of the mesh with 5% of its pieces moved 5 mm and 2% added, and of
the unchanged mesh, against qs_bind of all new points (no outside library does the rebind; the
bind is the closest peer). Also: a one-thread time, the serial part (the point tree over all
old points, built once per call; the per-region trees add about as much again), and the peak
memory of one call in a fresh process beyond its inputs.

Run: make bench (or .venv/bin/python bench/bench_rebind.py after make build)
"""
import os
import subprocess
import sys

import numpy as np

import vanto_hairkit_native as vh

from common import best_of, best_pair, header, one_thread, probe, row  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_bind import sphere_head  # noqa: E402


def hair_mesh(rest, tris, pieces=2000, seed=0):
    """Pieces of 5 x 10 vertices (72 faces), 1 cm by 2 cm, lying 5 mm off the head."""
    rng = np.random.default_rng(seed)
    u, v = np.meshgrid(np.linspace(0, 0.01, 5), np.linspace(0, 0.02, 10), indexing="ij")
    local = np.stack([u.ravel(), v.ravel(), np.zeros(50)], 1)
    i, j = np.meshgrid(np.arange(4), np.arange(9), indexing="ij")
    a = (i * 10 + j).ravel()
    faces1 = np.concatenate([np.stack([a, a + 10, a + 1], 1), np.stack([a + 1, a + 10, a + 11], 1)])
    k = rng.integers(0, len(tris), pieces)
    base = rest[tris[k]].astype(np.float64).mean(1) * 1.05
    pts = (base[:, None, :] + local[None]).reshape(-1, 3)
    faces = (faces1[None] + 50 * np.arange(pieces)[:, None, None]).reshape(-1, 3)
    return pts.astype(np.float32), faces.astype(np.int64)


def old_binding(rest, tris, tregions, pts, faces, seed=1):
    rng = np.random.default_rng(seed)
    w, s, _ = vh.qs_bind(rest, tris, tregions, pts, np.full(len(pts), -1, np.int64))
    rows = np.zeros((len(pts), 8), np.uint8)
    rows[:, :4] = w
    rows[:, 5] = rng.integers(0, 256, len(pts))
    tag = ((tregions[s[:, 0]] & 0xFFFF) % 7) << 13
    rows[:, 6], rows[:, 7] = tag & 0xFF, tag >> 8
    return rows, s, vh.mesh_pieces(len(pts), faces)


def edited(pts, faces, pieces, seed=2):
    rng = np.random.default_rng(seed)
    n = pieces.max() + 1
    new = pts.copy()
    moved = rng.choice(n, n // 20, replace=False)
    sel = np.isin(pieces, moved)
    new[sel] += np.float32(0.005 / np.sqrt(3))
    add = rng.choice(n, n // 50, replace=False)
    extra = np.concatenate([pts[pieces == p] + np.float32(0.03) for p in add])
    extra_faces = np.concatenate([faces[pieces[faces[:, 0]] == p] - 50 * p + len(pts) + 50 * q
                                  for q, p in enumerate(add)])
    return np.concatenate([new, extra]), np.concatenate([faces, extra_faces])


PEAK = """
import sys, threading, time
sys.path.insert(0, {here!r})
import numpy as np
import vanto_hairkit_native as vh
from bench_rebind import sphere_head, hair_mesh, old_binding, edited
rest, tris, tregions = sphere_head(100, 150)
pts, faces = hair_mesh(rest, tris)
rows, slots, pieces = old_binding(rest, tris, tregions, pts, faces)
new, new_faces = edited(pts, faces, pieces)
page = 4096
rss = lambda: int(open("/proc/self/statm").read().split()[1]) * page
base = rss()
peak = [base]
done = threading.Event()
def watch():
    while not done.is_set():
        peak[0] = max(peak[0], rss())
        time.sleep(0.0005)
w = threading.Thread(target=watch)
w.start()
out = vh.qs_rebind(rest, tris, tregions, pts, rows, slots, pieces, new, new_faces)
done.set()
w.join()
print((max(peak[0], rss()) - base) // 1024)
"""


def peak_kib():
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, "-c", PEAK.format(here=here)], capture_output=True, text=True)
    return int(out.stdout.strip()) if out.returncode == 0 else float("nan")


def main():
    header("rebinding an edited hair mesh")
    rest, tris, tregions = sphere_head(100, 150)
    pts, faces = hair_mesh(rest, tris)
    rows, slots, pieces = old_binding(rest, tris, tregions, pts, faces)
    new, new_faces = edited(pts, faces, pieces)
    n = len(new)

    rebind_edit = lambda: vh.qs_rebind(rest, tris, tregions, pts, rows, slots, pieces, new, new_faces)
    rebind_same = lambda: vh.qs_rebind(rest, tris, tregions, pts, rows, slots, pieces, pts, faces)
    bind_all = lambda: vh.qs_bind(rest, tris, tregions, new, np.full(n, -1, np.int64))
    print(f"  edited: {rebind_edit()[2]} of {n} vertices bound afresh")
    a, b = best_pair(rebind_edit, bind_all)
    row(f"qs_rebind edited ({n} vertices)", a, b, "qs_bind", one_thread(rebind_edit, 2))
    print(f"    {a / n * 1e6:.3f} us per vertex")
    a2, b2 = best_pair(rebind_same, bind_all)
    row(f"qs_rebind unchanged ({len(pts)} vertices)", a2, b2, "qs_bind", one_thread(rebind_same, 2))
    print(f"    {a2 / len(pts) * 1e6:.3f} us per vertex")
    if probe is not None:
        p64 = pts.astype(np.float64)
        idx = np.arange(len(pts), dtype=np.int64)
        t_tree = best_of(lambda: probe.rebind_tree_nodes(p64, idx), 3)
        print(f"  serial tree build over all old points: {t_tree * 1e3:.2f} ms "
              f"({t_tree / a:.0%} of the edited rebind; the region trees about as much again)")
    kib = peak_kib()
    print(f"  peak memory beyond the inputs: {kib} KiB ({kib * 1024 / n:.0f} bytes per vertex)")


if __name__ == "__main__":
    main()

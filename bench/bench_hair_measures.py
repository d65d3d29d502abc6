"""Mesh measures against their best NumPy versions: best of a few runs, ratios printed.

Run: make bench (or .venv/bin/python bench/bench_hair_measures.py after make build)
"""
import os
import sys

import numpy as np

import vanto_hairkit_native as vh

from common import best_pair, header, one_thread, row  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
import hair_fixtures as hf  # noqa: E402


def face_vectors(p, t):
    a = p[t[:, 0]]
    return np.cross(p[t[:, 1]] - a, p[t[:, 2]] - a)


def numpy_areas(p, t):
    n = len(p)
    w = np.sqrt(np.einsum("ij,ij->i", f := face_vectors(p, t), f)) / 6.0
    return np.bincount(t[:, 0], w, n) + np.bincount(t[:, 1], w, n) + np.bincount(t[:, 2], w, n)


def numpy_normals(p, t):
    n = len(p)
    f = face_vectors(p, t)
    sums = np.empty((n, 3))
    for k in range(3):
        sums[:, k] = np.bincount(t[:, 0], f[:, k], n) + np.bincount(t[:, 1], f[:, k], n) + \
            np.bincount(t[:, 2], f[:, k], n)
    length = np.sqrt(np.einsum("ij,ij->i", sums, sums))
    normals = sums / np.maximum(length, 1e-12)[:, None]
    s = np.einsum("ij,ij->", p - p.mean(axis=0), normals)
    return -normals if s < 0 else normals


def numpy_samples(p, t, count):
    f = face_vectors(p, t)
    cum = np.cumsum(np.sqrt(np.einsum("ij,ij->i", f, f)))
    cum /= cum[-1]
    g, u, v = np.random.default_rng(0).random((3, count))
    k = np.minimum(np.searchsorted(cum, g, side="right"), len(t) - 1)
    fold = u + v > 1
    u[fold] = 1 - u[fold]
    v[fold] = 1 - v[fold]
    tri = t[k]
    a = p[tri[:, 0]]
    return v[:, None] * (p[tri[:, 2]] - a) + (u[:, None] * (p[tri[:, 1]] - a) + a), k


def main():
    head = hf.head_mesh(rings=448, segments=448)
    p, t = head.points, head.triangles
    header(f"mesh measures: {len(p)} vertices, {len(t)} triangles")
    cases = [
        ("cloth_vertex_areas", lambda: vh.cloth_vertex_areas(p, t), lambda: numpy_areas(p, t), 5.0),
        ("cloth_head_normals", lambda: vh.cloth_head_normals(p, t), lambda: numpy_normals(p, t), 5.0),
        ("cloth_surface_samples 1,000,000", lambda: vh.cloth_surface_samples(p, t, 1_000_000),
         lambda: numpy_samples(p, t, 1_000_000), 8.0),
    ]
    assert np.allclose(vh.cloth_vertex_areas(p, t), numpy_areas(p, t))
    assert np.allclose(vh.cloth_head_normals(p, t), numpy_normals(p, t))
    for name, ours, peer, goal in cases:
        ours()  # warm the pool and the allocator
        a, b = best_pair(ours, peer, repeat=5)
        row(name, a, b, "numpy", one_thread(ours, 3))
        print(f"    goal {goal:.0f}x{'' if b / a >= goal else '  (below goal)'}")


if __name__ == "__main__":
    main()

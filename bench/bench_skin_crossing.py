"""Skin and Skin.crossing: a 40,000-triangle head with a hair cap against 200,000 hair faces, and
2,000 x 2,000 triangles against a vectorised NumPy all-pairs transcription of the six segment tests."""
import time

import numpy as np

import vanto_hairkit_native as vh

from common import best_of, header, one_thread, peak_growth, row


def sphere(rings, sectors, radius):
    th = np.pi * (np.arange(rings) + 0.5) / rings
    ph = 2 * np.pi * np.arange(sectors) / sectors
    v = np.stack([np.outer(np.sin(th), np.cos(ph)), np.repeat(np.cos(th), sectors).reshape(rings, sectors),
                  np.outer(np.sin(th), np.sin(ph))], -1).reshape(-1, 3) * radius
    ids = np.arange(rings * sectors).reshape(rings, sectors)
    a, b = ids[:-1], ids[1:]
    a2, b2 = np.roll(a, -1, 1), np.roll(b, -1, 1)
    tris = np.concatenate([np.stack([a, a2, b], -1).reshape(-1, 3), np.stack([a2, b2, b], -1).reshape(-1, 3)])
    return v, tris.astype(np.int64)


def hair_shell(faces, rng):
    """Small hair triangles 0 to 6 mm off a 10 cm head, a few dipping into it."""
    d = rng.normal(size=(faces, 3))
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    d[:, 1] = np.abs(d[:, 1])  # the upper half
    centre = d * rng.uniform(0.0985, 0.106, (faces, 1))
    pts = centre[:, None, :] + rng.normal(scale=0.003, size=(faces, 3, 3))
    return pts.reshape(-1, 3), np.arange(3 * faces, dtype=np.int64).reshape(faces, 3)


def cross(a, b):
    return np.stack([a[..., 1] * b[..., 2] - a[..., 2] * b[..., 1],
                     a[..., 2] * b[..., 0] - a[..., 0] * b[..., 2],
                     a[..., 0] * b[..., 1] - a[..., 1] * b[..., 0]], axis=-1)


def dot(a, b):
    return (a[..., 0] * b[..., 0] + a[..., 1] * b[..., 1]) + a[..., 2] * b[..., 2]


def segment_hits(p, q, a, b, c):
    e1, e2, d = b - a, c - a, q - p
    h = cross(d, e2)
    det = dot(e1, h)
    inv = 1.0 / det
    s = p - a
    u = dot(s, h) * inv
    k = cross(s, e1)
    v = dot(d, k) * inv
    t = dot(e2, k) * inv
    return (np.abs(det) > 1e-14) & (t >= 0) & (t <= 1) & (u >= 0) & (v >= 0) & (u + v <= 1)


def numpy_all_pairs(skin, faces, block=250):
    """The six segment tests over every (face, skin triangle) pair."""
    hit = np.zeros(len(faces), bool)
    s = skin[None]
    with np.errstate(all="ignore"):
        for b in range(0, len(faces), block):
            f = faces[b:b + block, None]
            touch = np.zeros((len(f), len(skin)), bool)
            for e, n in ((0, 1), (1, 2), (2, 0)):
                touch |= segment_hits(f[..., e, :], f[..., n, :], s[..., 0, :], s[..., 1, :], s[..., 2, :])
                touch |= segment_hits(s[..., e, :], s[..., n, :], f[..., 0, :], f[..., 1, :], f[..., 2, :])
            hit[b:b + block] = touch.any(axis=1)
    return np.flatnonzero(hit)


def main():
    header("skin crossing (shared machine: timings are noisy)")
    rng = np.random.default_rng(0)
    head, tris = sphere(100, 201, 0.1)
    cap = head[head[:, 1] > 0.06] * 1.02
    hair, faces = hair_shell(200_000, rng)
    print(f"  head {len(tris)} triangles, cap {len(cap)} points, hair {len(faces)} faces")

    build = best_of(lambda: vh.Skin(head, tris, cap), repeat=5)
    build1 = one_thread(lambda: vh.Skin(head, tris, cap), repeat=3)
    grow, skin = peak_growth(lambda: vh.Skin(head, tris, cap))
    print(f"  Skin build {build * 1e3:.2f} ms (1 thread {build1 * 1e3:.2f} ms; goal < 20 ms), peak +{grow} KiB")

    n = len(skin.crossing(hair, faces))
    cr = best_of(lambda: skin.crossing(hair, faces), repeat=5)
    cr1 = one_thread(lambda: skin.crossing(hair, faces), repeat=2)
    grow, _ = peak_growth(lambda: skin.crossing(hair, faces))
    print(f"  crossing {cr * 1e3:.2f} ms = {cr / len(faces) * 1e6:.3f} us per face (goal < 0.5), "
          f"1 thread {cr1 * 1e3:.2f} ms; {n} crossing; peak +{grow} KiB")

    # 2,000 x 2,000 against NumPy all pairs.
    sub_head, sub_tris = sphere(21, 51, 0.1)
    sub_tris = sub_tris[:2000]
    hair2, faces2 = hair_shell(2000, rng)
    small = vh.Skin(sub_head, sub_tris)
    ours = best_of(lambda: small.crossing(hair2, faces2), repeat=5)
    ours1 = one_thread(lambda: small.crossing(hair2, faces2), repeat=3)
    t = time.perf_counter()
    ref = numpy_all_pairs(sub_head[sub_tris], hair2[faces2])
    peer = time.perf_counter() - t
    mine = small.crossing(hair2, faces2)
    print(f"  2,000 x 2,000: ours {len(mine)} crossing, NumPy {len(ref)}, equal {np.array_equal(mine, ref)}")
    row("crossing, 2,000 x 2,000 triangles", ours, peer, "numpy all pairs", ours1)


if __name__ == "__main__":
    main()

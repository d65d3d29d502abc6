"""Packed strand stream: pack and unpack+decode of 3,200,000 points against np.copy of the
same bytes (the memory-bound limit). Prints our time, the copy's time and the ratio."""

import os
import time

import numpy as np

import vanto_hairkit_probe as probe

STRANDS, PER_STRAND = 100_000, 32
REPEATS = 5


def best(f):
    t = float("inf")
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        f()
        t = min(t, time.perf_counter() - t0)
    return t


def main():
    rng = np.random.default_rng(0)
    counts = np.full(STRANDS, PER_STRAND, np.int64)
    roots = rng.normal(0, 0.1, (STRANDS, 3))
    steps = rng.normal(0, 0.004, (STRANDS, PER_STRAND, 3))
    steps[:, 0] = 0
    points = (roots[:, None, :] + np.cumsum(steps, axis=1)).reshape(-1, 3)
    exps = np.full(STRANDS, 13, np.uint32)
    x, y, z, widths, offsets, _ = probe.pack_bits(points, counts, roots, exps, 1)
    first = np.concatenate([[0], np.cumsum(counts)[:-1]])
    rec = np.zeros((STRANDS, 3), np.uint32)
    rec[:, 0] = (first & 0xFFFFFF) << 8
    rec[:, 1] = 13 | (widths << 8) | (counts.astype(np.uint32) << 16) | ((first & 0xFF) << 24).astype(np.uint32)
    rec[:, 2] = offsets.astype(np.uint32)
    n = len(points)
    packed_bytes = len(x) * 3
    print(f"cores: {os.cpu_count()}; {n:,} points in {STRANDS:,} strands; packed streams {packed_bytes / 1e6:.1f} MB "
          f"(mean width {widths.mean():.1f} bits); points {points.nbytes / 1e6:.1f} MB")

    offs, _ = probe.unpack(rec, x, y, z, 1)
    expect = points - np.repeat(roots, counts, axis=0)
    assert np.max(np.abs(offs - expect)) <= 0.5 / 8192 + 1e-12

    copy_points = best(lambda: np.copy(points))
    packed = np.frombuffer(x + y + z, np.uint8)
    copy_packed = best(lambda: np.copy(packed))

    def run(label, f, limit, limit_label):
        t = best(f)
        probe.set_threads(1)
        try:
            t1 = best(f)
        finally:
            probe.set_threads(0)
        print(f"{label:<28} {t * 1e3:8.2f} ms (1 thread {t1 * 1e3:8.2f} ms)  np.copy of {limit_label} "
              f"{limit * 1e3:7.2f} ms  ratio {t / limit:5.2f} (1 thread {t1 / limit:5.2f})")

    run("unpack + decode", lambda: probe.unpack(rec, x, y, z, 1), copy_points, "the decoded points")
    run("pack (strand_pack_bits)", lambda: probe.pack_bits(points, counts, roots, exps, 1), copy_points,
        "the points")
    print(f"(np.copy of the packed streams: {copy_packed * 1e3:.2f} ms)")


if __name__ == "__main__":
    main()

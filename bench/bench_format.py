"""Packed strand stream: pack and unpack+decode of 3,200,000 points against np.copy of the
same bytes (the memory-bound limit). Prints our time, the copy's time and the ratio."""

import os

import numpy as np

from common import best_of as best, packed_groom, probe

STRANDS, PER_STRAND = 100_000, 32


def main():
    points, counts, roots, (x, y, z), rec = packed_groom(STRANDS, PER_STRAND)
    exps = np.full(STRANDS, 13, np.uint32)
    widths = (rec[:, 1] >> 8) & 0xFF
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

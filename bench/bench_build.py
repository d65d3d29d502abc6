"""Groom writer and group fitting.

format_build of 100,000 strands of 32 points over small templates against the packing of the
same points alone (strand_pack_bits), with the peak memory of the call against the decoded
points (24 bytes a point) plus 3x the result bytes; format_fit_groups of 1,000,000 strands
against NumPy's ceil + searchsorted + unique."""

import os
import sys

import numpy as np

from common import best_of, best_pair, header, one_thread, packed_groom, probe, row

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
import resource_fixtures as fx  # noqa: E402

import vanto_hairkit_native as vh  # noqa: E402

STRANDS, PER_STRAND = 100_000, 32


def templates():
    groom = vh.StrandSet(*fx.strand_set(0))
    sim = vh.SimResource(*fx.sim_resource(cpu={c: (0, b"") for c in range(504, 625, 12)}))
    bind = vh.StrandSet(*fx.strand_set(1, flag=1))
    res = vh.BindResource(*fx.bind_resource())
    return groom, sim, bind, res


def peak_rss_delta(f):
    """Peak resident memory of f above the resident memory before it (Linux)."""
    def status(key):
        with open("/proc/self/status") as s:
            for line in s:
                if line.startswith(key):
                    return int(line.split()[1]) * 1024
        return 0

    try:
        with open("/proc/self/clear_refs", "w") as c:
            c.write("5")  # resets the peak
    except OSError:
        return float("nan")
    before = status("VmRSS:")
    out = f()
    return status("VmHWM:") - before, out


def main():
    header("format_build and format_fit_groups")
    points, counts, roots, _, _ = packed_groom(STRANDS, PER_STRAND)
    counts32 = counts.astype(np.uint32)
    rng = np.random.default_rng(0)
    uvs = rng.random((STRANDS, 2))
    groups = rng.integers(0, 32, STRANDS).astype(np.uint32)
    first_rec = rng.uniform(-1, 1, (STRANDS, 4))
    second_rec = rng.normal(0, 1, (STRANDS, 4))
    groom, sim, bind, res = templates()
    exps = np.full(STRANDS, 13, np.uint32)

    def ours():
        return vh.format_build(groom, sim, bind, res, 32, False, 0, roots, points, counts32, uvs, groups,
                               first_rec, second_rec, None)

    def pack():
        return probe.pack_bits(points, counts, roots, exps, 1)

    a, b = best_pair(ours, pack)
    row(f"format_build {len(points):,} points (vs pack alone)", a, b, "pack", one_thread(ours))
    print(f"    per point: {a / len(points) * 1e9:.1f} ns; build / pack = {a / b:.2f} (goal at most 3)")
    peak, out = peak_rss_delta(ours)
    result_bytes = sum(len(out[k][0]) for k in ("groom", "sim", "bind", "bind_res"))
    limit = 24 * len(points) + 3 * result_bytes
    print(f"    peak memory {peak / 1e6:.1f} MB; decoded points + 3x result {limit / 1e6:.1f} MB "
          f"(result {result_bytes / 1e6:.1f} MB)")

    n = 1_000_000
    lengths = rng.random(n) * 0.25
    own = rng.integers(2, 64, n).astype(np.uint32)
    allowed = np.array([3, 5, 8, 12, 21, 32, 48, 64])

    def numpy_fit():
        wanted = np.ceil(lengths / 0.003) + 1
        snapped = allowed[np.minimum(np.searchsorted(allowed, wanted), len(allowed) - 1)]
        values, groups = np.unique(snapped, return_inverse=True)
        return values, groups

    def fit():
        return vh.format_fit_groups(lengths, own, 16, False)

    np.testing.assert_array_equal(fit()[0], numpy_fit()[0])
    a, b = best_pair(fit, numpy_fit)
    row(f"format_fit_groups {n:,} strands", a, b, "numpy", one_thread(fit))


if __name__ == "__main__":
    main()

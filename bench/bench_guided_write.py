"""GuidedGroom.write on the groom of bench_guided (100,000 strands of 32 points, half skin-bound,
half follow strands):
- identity write (the points `strands(head)` returns) against `strands(head)` itself on the
  same groom (the write compares every point, places the follow once, computes the arc
  parameters and copies the groom bytes: goal at most 3x);
- the refit path, every follow point moved by 0.5 mm (a groom that is not mesh-driven, so the
  roots may move), against the identity write, and its peak memory.
Prints our time (all workers and one), the peer's time and the ratio (peer / ours)."""

import os
import sys

import numpy as np

import vanto_hairkit_native as vh
from bench_guided import FOLLOW, HEAD, PER_STRAND, SKIN, peak_growth_mb
from common import best_pair, header, one_thread, packed_groom, row

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import resource_fixtures as fx  # noqa: E402
import resource_fixtures_follow as ff  # noqa: E402


def images():
    """The groom of bench_guided, its simulation with the guide streams a write rewrites (132
    segment lengths, 240 frame-to-frame turns; every guide framed, so 120 stays empty)."""
    rng = np.random.default_rng(1)
    strands, sim = ff.random_follow(rng, strands=FOLLOW, blocks=256, guides=3, every=4,
                                    counts=(PER_STRAND, PER_STRAND))
    _, _, _, (x, y, z), rec = packed_groom(SKIN, PER_STRAND)
    groom = ff.groom_follow_streams(strands, width16=True)
    codes = np.zeros((SKIN, 3), np.uint16).tobytes()
    uvs = rng.random((SKIN + FOLLOW, 2)).astype(np.float16).tobytes()
    groom.update({196: codes, 212: x, 228: y, 244: z, 452: rec.tobytes(), 580: uvs})
    n = len(sim["guide_points"])
    streams, cpu = ff.sim_follow_streams(dict(sim, runs=[(0, PER_STRAND)], run_end=n, tags=[0]))
    streams[204] = fx.u32s([0b110])
    streams[132] = bytes(4 * n)
    streams[240] = bytes(16 * len(sim["frames"]))
    head = rng.normal(size=(HEAD, 3)) * 0.1
    b, t = fx.binding_streams(rng.random((SKIN, 2)) * 0.5, rng.integers(0, HEAD, (SKIN, 3)))
    guides = n // PER_STRAND
    gb, gt = fx.binding_streams(rng.random((guides, 2)) * 0.5, rng.integers(0, HEAD, (guides, 3)))
    return (fx.strand_set(0, groom), fx.sim_resource(streams, cpu=cpu), fx.strand_set(1, {4: b, 100: t}),
            fx.bind_resource({0: gb, 72: gt}), head)


def main():
    header(f"GuidedGroom.write, {SKIN:,} skin-bound + {FOLLOW:,} follow strands x {PER_STRAND} points")
    gi, si, bi, ri, head = images()
    groom, simr, bind, bres = vh.StrandSet(*gi), vh.SimResource(*si), vh.StrandSet(*bi), vh.BindResource(*ri)
    g = vh.GuidedGroom(groom, simr, bind, bres, True, True)
    pts, counts, _ = g.strands(head)

    identity = lambda: g.write(pts, counts, head)
    view = lambda: g.strands(head)
    (_, _), (sim, _), fit = identity()
    assert sim == si[0] and fit == 0.0
    ours, peer = best_pair(identity, view, repeat=5)
    row("identity write vs strands(head)", ours, peer, "strands", one_thread(identity))

    free = vh.GuidedGroom(groom, simr, bind, bres, False, True)
    fpts, fcounts, _ = free.strands(head)
    moved = fpts.copy()
    moved[SKIN * PER_STRAND:] += 0.0005
    refit = lambda: free.write(moved, fcounts, head)
    free_identity = lambda: free.write(fpts, fcounts, head)
    fit = refit()[2]
    assert 0.0 < fit <= 0.0015
    ours, peer = best_pair(refit, free_identity, repeat=3)
    row("refit write (follow moved 0.5 mm) vs identity", ours, peer, "identity", one_thread(refit, repeat=1))
    print(f"  refit peak memory: {peak_growth_mb(refit):.1f} MB (identity write: {peak_growth_mb(free_identity):.1f} MB;"
          f" groom + sim images {(len(gi[0]) + len(si[0])) / 2**20:.1f} MB)")


if __name__ == "__main__":
    main()

"""GuidedGroom.write on the groom of bench_guided (100,000 strands of 32 points, half skin-bound,
half follow strands):
- identity write (the points `strands(head)` returns) against `strands(head)` itself on the
  same groom (the write compares every point, places the follow once, computes the arc
  parameters and copies the groom bytes: goal at most 3x);
- the refit path, every follow point moved by 0.5 mm (a groom that is not mesh-driven, so the
  roots may move), against the identity write, and its peak memory.
Prints our time (all workers and one), the peer's time and the ratio (peer / ours)."""

import vanto_hairkit_native as vh
from bench_guided import FOLLOW, PER_STRAND, SKIN, images, peak_growth_mb
from common import best_pair, header, one_thread, row



def main():
    header(f"GuidedGroom.write, {SKIN:,} skin-bound + {FOLLOW:,} follow strands x {PER_STRAND} points")
    gi, si, bi, ri, head, _ = images(rewritten=True)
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

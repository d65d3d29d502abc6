"""GuidedGroom on a groom of 100,000 strands of 32 points, half skin-bound, half follow strands
(mode-0 sample points every 4th point, mode-2 points between them, one group in five mode 1),
mesh-driven, with a bind set and a bind resource:
- the constructor against StrandSet.offsets() + StrandFollow.read + place in a row, and its
  peak memory;
- `strands(head)` against a NumPy reference given the decoded parts (barycentric roots plus
  offsets, placed follow points plus translations), and against allocating and filling the
  (P + Q, 3) result alone.
Prints our time (all workers and one), the peer's time and the ratio."""

import os
import sys

import numpy as np

import vanto_hairkit_native as vh
from common import best_pair, header, one_thread, packed_groom, peak_growth, probe, row

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import resource_fixtures as fx  # noqa: E402
import resource_fixtures_follow as ff  # noqa: E402

SKIN, FOLLOW, PER_STRAND, HEAD = 50_000, 50_000, 32, 20_000


def images(rewritten=False):
    """The resource images; `rewritten` adds the guide streams a write rewrites (132 segment
    lengths, 240 frame-to-frame turns; every guide framed, so 120 stays empty)."""
    rng = np.random.default_rng(1)
    strands, sim = ff.random_follow(rng, strands=FOLLOW, blocks=256, guides=3, every=4,
                                    counts=(PER_STRAND, PER_STRAND))
    # Skin-bound strands: stored roots, packed offsets, records; one UV pair per strand.
    _, _, _, (x, y, z), rec = packed_groom(SKIN, PER_STRAND)
    groom = ff.groom_follow_streams(strands, width16=True)
    codes = np.zeros((SKIN, 3), np.uint16).tobytes()
    uvs = rng.random((SKIN + FOLLOW, 2)).astype(np.float16).tobytes()
    groom.update({196: codes, 212: x, 228: y, 244: z, 452: rec.tobytes(), 580: uvs})
    # Simulation: every guide 32 points wide, all framed, one root-lock mask.
    n = len(sim["guide_points"])
    streams, cpu = ff.sim_follow_streams(dict(sim, runs=[(0, PER_STRAND)], run_end=n, tags=[0]))
    streams[204] = fx.u32s([0b110])
    if rewritten:
        streams[132] = bytes(4 * n)
        streams[240] = bytes(16 * len(sim["frames"]))
    # Head, bind set and bind resource.
    head = rng.normal(size=(HEAD, 3)) * 0.1
    bary = rng.random((SKIN, 2)) * 0.5
    tris = rng.integers(0, HEAD, (SKIN, 3))
    b, t = fx.binding_streams(bary, tris)
    guides = n // PER_STRAND
    gb, gt = fx.binding_streams(rng.random((guides, 2)) * 0.5, rng.integers(0, HEAD, (guides, 3)))
    return (fx.strand_set(0, groom), fx.sim_resource(streams, cpu=cpu), fx.strand_set(1, {4: b, 100: t}),
            fx.bind_resource({0: gb, 72: gt}), head, sim)


def peak_growth_mb(f):
    return peak_growth(f)[0] / 1024


def main():
    header(f"GuidedGroom, {SKIN:,} skin-bound + {FOLLOW:,} follow strands x {PER_STRAND} points")
    gi, si, bi, ri, head, sim = images()
    groom, simr, bind, bres = vh.StrandSet(*gi), vh.SimResource(*si), vh.StrandSet(*bi), vh.BindResource(*ri)
    gp, fr = sim["guide_points"], sim["frames"]

    build = lambda: vh.GuidedGroom(groom, simr, bind, bres, True, True)
    parts = lambda: (groom.offsets(), vh.StrandFollow.read(groom, simr, True).place(gp, fr))
    ours, peer = best_pair(build, parts)
    row("constructor vs offsets + read + place", ours, peer, "parts", one_thread(build))
    print(f"  constructor peak memory: {peak_growth_mb(build):.1f} MB "
          f"(offsets + read + place: {peak_growth_mb(parts):.1f} MB; images {sum(len(x[0]) for x in (gi, si, bi, ri)) / 2**20:.1f} MB)")

    g = build()
    offsets = groom.offsets()[0]
    counts = np.full(SKIN, PER_STRAND)
    f = vh.StrandFollow.read(groom, simr, True)
    placed = f.place(gp, fr)
    moves = g.moving_parts(head)[3]
    bary_h = fx.stream(bi[0], "strand1", 4)
    tris_h = fx.stream(bi[0], "strand1", 100)
    w = np.frombuffer(bary_h, np.float16).astype(np.float64).reshape(-1, 2)
    w = np.column_stack([w, 1.0 - (w[:, 0] + w[:, 1])])
    t = np.frombuffer(tris_h, np.uint16).astype(np.int64).reshape(-1, 3)
    fcounts = f.counts

    def numpy_strands():
        roots = (w[:, 0:1] * head[t[:, 0]] + w[:, 1:2] * head[t[:, 1]]) + w[:, 2:3] * head[t[:, 2]]
        skin = offsets + np.repeat(roots, counts, axis=0)
        follow = placed.astype(np.float64) + np.repeat(moves, fcounts, axis=0)
        return np.concatenate([skin, follow])

    total = SKIN * PER_STRAND + len(placed)
    view = lambda: g.strands(head)
    ours, peer = best_pair(view, numpy_strands, repeat=5)
    row("strands(head) vs numpy", ours, peer, "numpy", one_thread(view))
    fill = lambda: np.full((total, 3), 1.0)
    ours, peer = best_pair(view, fill, repeat=5)
    row(f"strands(head) vs allocate + fill ({total / 1e6:.1f}M rows)", ours, peer, "np.full", None)
    assert np.array_equal(g.strands(head)[0], numpy_strands())


if __name__ == "__main__":
    main()

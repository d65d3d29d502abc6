"""GuidedGroom.regroom on a groom of 100,000 strands of 32 points (half skin-bound, half follow
strands), mesh-driven with a bind set, lighting rows and a bind resource:
- the identity regroom (the points `strands(head)` returns) against the identity
  `GuidedGroom.write` of the same groom (goal: at most 3x);
- a regroom that removes every tenth strand and adds as many shifted copies (goal: at most 2 s on
  8 cores): its time and peak memory; its lighting bake shades the added strands only, against the
  density of every render point, and `strand_bake` of all the render points is timed apart for
  scale;
- a small regroom whose one added strand lies 1.3 m off on every axis, against the same call with
  the strand next to the others (goal: under 1 s and 300 MB).
Prints our time (all workers and one), the peer's time and the ratio (peer / ours). The machine
is shared: the numbers are noisy."""

import os
import struct
import sys

import numpy as np

import vanto_hairkit_native as vh
from common import best_of, best_pair, copy_row, header, one_thread, packed_groom, peak_growth, row

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import resource_fixtures as fx  # noqa: E402
import resource_fixtures_follow as ff  # noqa: E402

SKIN, FOLLOW, PER_STRAND, HEAD = 50_000, 50_000, 32, 20_000
DENSITY = 1.0


def images():
    rng = np.random.default_rng(1)
    strands, sim = ff.random_follow(rng, strands=FOLLOW, blocks=256, guides=3, every=4,
                                    counts=(PER_STRAND, PER_STRAND))
    sim["guide_points"] = (sim["guide_points"] * 0.05).astype(np.float32)  # a head-sized box
    # Render keys: skin-bound strands first, then the follow strands; residuals shrunk with the
    # guides.
    for k, s in enumerate(strands):
        s["key"] = (SKIN + k) * PER_STRAND
        e = 2.0 ** (s["scale"] & 0xF)
        s["residuals"] = np.round(s["residuals"] * 0.05 * e) / e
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
    cpu.update({c: (0, b"") for c in range(504, 625, 12)})
    head = rng.normal(size=(HEAD, 3)) * 0.1
    bary = rng.random((SKIN, 2)) * 0.5
    tris = rng.integers(0, HEAD, (SKIN, 3))
    b, t = fx.binding_streams(bary, tris)
    light = rng.integers(0, 256, 12 * (SKIN + FOLLOW) * PER_STRAND, dtype=np.uint8).tobytes()
    guides = n // PER_STRAND
    gb, gt = fx.binding_streams(rng.random((guides, 2)) * 0.5, rng.integers(0, HEAD, (guides, 3)))
    head_tris = rng.integers(0, HEAD, (HEAD, 3))
    return (fx.strand_set(0, groom), fx.sim_resource(streams, cpu=cpu), fx.strand_set(1, {4: b, 100: t, 292: light},
                                                                                      flag=1),
            fx.bind_resource({0: gb, 72: gt}), head, head_tris)


def main():
    header(f"GuidedGroom.regroom, {SKIN:,} skin-bound + {FOLLOW:,} follow strands x {PER_STRAND} points")
    gi, si, bi, ri, head_points, head_tris = images()
    sim, bind, bres = vh.SimResource(*si), vh.StrandSet(*bi), vh.BindResource(*ri)
    g = vh.GuidedGroom(vh.StrandSet(*gi), sim, bind, bres, True, False)
    pts, counts, _ = g.strands(head_points)
    (data, meta), _, _ = g.write(pts, counts, head_points)  # the render streams of the groom
    g = vh.GuidedGroom(vh.StrandSet(data, meta), sim, bind, bres, True, False)
    pts, counts, _ = g.strands(head_points)
    head = vh.StrandHead([(head_points, head_tris, np.zeros((HEAD, 3, 2)))])

    identity = lambda: g.regroom(pts, counts, head, 1, DENSITY)
    write = lambda: g.write(pts, counts, head_points)
    stats = identity()[3]
    assert stats["Added"] == 0 and stats["Removed"] == 0
    ours, peer = best_pair(identity, write, repeat=3)
    row("identity regroom vs identity write", ours, peer, "write", one_thread(identity, repeat=1))
    copy_row("identity regroom: copy of the points", identity, [pts], repeat=3)
    print(f"  goal: regroom at most 3x the write (ratio >= 0.33x); now {ours / peer:.1f}x")

    # Every tenth strand removed, as many shifted copies of skin-bound strands added (the bench's
    # simulation guides one group only, so added follow strands would find no guides).
    off = np.concatenate([[0], np.cumsum(counts, dtype=np.int64)])
    strands = [pts[off[i]:off[i + 1]] for i in range(len(counts))]
    kept = [s for i, s in enumerate(strands) if i % 10 != 0]
    added = [strands[i % SKIN] + 3e-4 for i in range(5, len(strands), 10)]
    new = kept[:len(kept) // 2] + added + kept[len(kept) // 2:]
    npts = np.ascontiguousarray(np.concatenate(new))
    ncounts = np.array([len(s) for s in new], np.uint32)
    edited = lambda: g.regroom(npts, ncounts, head, 1, DENSITY, seed=1)
    kib, res = peak_growth(edited)
    stats = res[3]
    assert stats["Added"] == len(added) and stats["Removed"] == len(strands) - len(kept)
    t_edit = best_of(edited, 2)
    back = vh.GuidedGroom(vh.StrandSet(*res[0]["Groom"]), vh.SimResource(*res[0]["Sim"]),
                          vh.StrandSet(*res[0]["BindSet"]), vh.BindResource(*res[0]["BindResource"]), True, False)
    rp, rc, _ = back.strands(head_points)
    rc = np.asarray(rc, np.int64)
    bake = lambda: vh.strand_bake(rp, rc, head_points, head_tris, DENSITY)
    t_bake = best_of(bake, 2)
    row("regroom, 10% removed, 10% added", t_edit, t_bake, "strand_bake of all", one_thread(edited, repeat=1))
    print(f"  goal: at most 2 s on 8 cores ({'met' if t_edit <= 2.0 else 'missed'} here); strand_bake of every render"
          f" point {t_bake * 1e3:.1f} ms (the regroom bakes the added strands only); regroom peak memory"
          f" {kib / 1024:.1f} MB (groom + sim + bind images {(len(gi[0]) + len(si[0]) + len(bi[0])) / 2**20:.1f} MB)")
    far_strand()


def far_strand():
    import resource_fixtures_guided as fg
    from resource_fixtures_regroom import regroom_set

    s = regroom_set(seed=2)
    g = fg.load(s)
    pts, counts, _ = g.strands(s.head)
    pts, counts = np.array(pts), np.array(counts, np.int64)
    calls = []
    for off in (1.3, 3e-4):
        npts = np.concatenate([pts, pts[: counts[0]] + off])
        ncounts = np.append(counts, counts[0]).astype(np.uint32)
        calls.append(lambda npts=npts, ncounts=ncounts: g.regroom(npts, ncounts, s.head_object, 1, 1.0))
    ours, peer = best_pair(*calls)
    row("regroom, 17 strands, one 1.3 m off", ours, peer, "same strand near")
    print(f"  peak memory growth of the far case {max(0, peak_growth(calls[0])[0]) / 1024:.0f} MB (goal under 300 MB and 1 s)")


if __name__ == "__main__":
    main()

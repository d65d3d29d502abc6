"""cloth_generate on a kit head (20k vertices) with 400 hanging cards (100k level-0 vertices, three
levels of detail) and the kit's template: end to end with its peak memory, the one-thread time and
the time of each stage (through the probe's stage entries); the region pass and the hold values
side by side with a NumPy/SciPy transcription of those two stages.

Run: make bench (or .venv/bin/python bench/bench_generate.py after make build)
"""
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import hair_fixtures as hf  # noqa: E402
import region_reference as ref  # noqa: E402
import sim_image as si  # noqa: E402
import vanto_hairkit_native as vh  # noqa: E402
from bench_hold import numpy_hold  # noqa: E402
from common import best_of, best_pair, copy_row, header, one_thread, peak_growth, probe  # noqa: E402

SKIN = np.array([[0.0, 1.72, 0.0, 0.0, 1.0, 0.0, 0.085, 0.075, 0.03]])
NECK = np.array([[0.0, 1.52, -0.01, 0.0, 1.0, 0.0, 0.05, 0.05, 0.05]])


def kit(strips=12, rows=10):
    head = hf.head_mesh(rings=100, segments=200)
    hair = hf.hair_mesh(head, cap=(20, 64), cards=400, card_rows=25, card_columns=10, beard=2, strays=3, seed=5)
    levels = hf.hair_lods(hair)
    kinds0 = levels[0][2]
    r = np.linspace(0.0, 1.0, rows)
    profile = (r, np.array([0.3]), 0.1 + r, np.array([0.002]), 0.2 + r, 0.3 + r, strips, True)
    return dict(
        lods=[(p, t) for p, t, _ in levels], head=head.points, head_triangles=head.triangles, covers=head.cover,
        hidden0=kinds0 == hf.INSIDE, free0=np.where(kinds0 == hf.BEARD, 0.0, 1.0),
        blend_in=[np.where(k == hf.HANGING_CARD, 0.9, 0.1) for _, _, k in levels], skin_colliders=SKIN,
        body_colliders=NECK, profile=profile, ref_slices=si.template_slices(), tip_travel=0.12, raise_long=False,
        long_strips=0.5, near_ears=0.03, hang_in=True, moving_only=False, ears=head.ears)


def timed(f):
    t = time.perf_counter()
    out = f()
    return out, time.perf_counter() - t


def stages(kw):
    """The stages one after another through the probe, each timed once."""
    lods, head, prof = kw["lods"], kw["head"], kw["profile"]
    p0, t0 = lods[0]
    nf = kw["free0"] < 0.5
    pieces0 = [vh.mesh_pieces(len(p0), t0)]
    times = {}
    hanging, times["hanging hair"] = timed(
        lambda: probe.generate_hanging(p0, pieces0[0], head, nf, kw["blend_in"][0] > 0.5, False))
    n = prof[6]
    (strips, regions0, raised), times["region pass"] = timed(
        lambda: probe.regions_assign(p0, t0, pieces0[0], head, prof[0], n, SKIN, nf, 0.005, kw["ears"], 0.03,
                                     hanging))
    (pieces, regions), times["level regions"] = timed(
        lambda: probe.generate_level_regions(lods, pieces0[0], regions0, n))
    (_, holds), times["hold values"] = timed(
        lambda: probe.generate_hold_values(lods, list(strips), regions, pieces, kw["blend_in"]))
    (cols, _, _), times["head fit"] = timed(lambda: probe.fit_head_capsules(kw["covers"], p0, holds[0], NECK))
    shape_rows = np.array([[*c, *a, r0, r1, h] for _, c, a, r0, r1, h in cols])
    all_rows = np.vstack([shape_rows, NECK])
    lifted, times["strip lifts"] = timed(
        lambda: probe.lift_strips([s.reshape(-1, 6) for s in strips], raised.astype(np.uint8), False, shape_rows,
                                  all_rows))
    lifted = [np.ascontiguousarray(s.reshape(-1, 2, 3)) for s in lifted]
    (ribbons, tether, _), times["guides"] = timed(
        lambda: probe.generate_guides(lifted, all_rows, head, kw["head_triangles"], kw["ears"], p0, regions[0], prof,
                                      True))
    _, times["tuning"] = timed(
        lambda: probe.generate_tune(ribbons, [tether], 0.3, kw["tip_travel"], kw["ref_slices"], cols))
    _, times["binding"] = timed(
        lambda: probe.generate_bind(ribbons, [tether], [p for p, _ in lods], regions, holds, lifted))
    return times, (hanging, strips, regions0, regions, pieces)


def main():
    header("cloth generation")
    kw = kit()
    p0 = kw["lods"][0][0]
    print(f"  kit: head {len(kw['head'])} v, levels {[len(p) for p, _ in kw['lods']]} v, "
          f"{kw['profile'][6]} strips of {len(kw['profile'][0])} rows")
    out = vh.cloth_generate(**kw)
    assert out[2]["locks"] == kw["profile"][6]
    end = best_of(lambda: vh.cloth_generate(**kw), 3)
    end1 = one_thread(lambda: vh.cloth_generate(**kw), 1)
    peak, _ = peak_growth(lambda: vh.cloth_generate(**kw))
    print(f"  cloth_generate end to end: {end * 1e3:9.1f} ms (target under 1 s; 1 thread {end1 * 1e3:.1f} ms, "
          f"{end1 / end:.2f}x), peak memory growth {peak / 1024:.1f} MB")
    copied = [p for p, _ in kw["lods"]] + kw["blend_in"] + list(kw["profile"][:6]) + [
        kw["head"], kw["covers"], kw["hidden0"], kw["free0"], kw["ears"]]
    copy_row("cloth_generate: copies of its inputs", lambda: vh.cloth_generate(**kw), copied, repeat=3)
    if probe is None:
        return
    times, (hanging, strips, regions0, regions, pieces) = stages(kw)
    print("  stages (probe, one run each): " + ", ".join(f"{k} {v * 1e3:.1f} ms" for k, v in times.items()))

    # The region pass and the hold values against their NumPy/SciPy transcription.
    p0, t0 = kw["lods"][0]
    nf = kw["free0"] < 0.5
    n, rows = kw["profile"][6], kw["profile"][0]
    pieces0 = pieces[0]
    areas = vh.cloth_vertex_areas(p0, t0)

    def ours():
        s, r0, _ = probe.regions_assign(p0, t0, pieces0, kw["head"], rows, n, SKIN, nf, 0.005, kw["ears"], 0.03,
                                        hanging)
        return probe.generate_hold_values(kw["lods"], list(s), regions, pieces, kw["blend_in"])[1]

    def peer():
        s, r0, _ = ref.assign_regions(p0, areas, pieces0, kw["head"], rows, n, SKIN, nf, 0.005, kw["ears"], 0.03,
                                      hanging)
        return [numpy_hold(p, t, pc, rg, list(s), b) for (p, t), pc, rg, b in
                zip(kw["lods"], pieces, regions, kw["blend_in"])]

    want = peer()
    got = ours()
    assert all(np.max(np.abs(g - w)) < 1e-9 for g, w in zip(got, want))
    a, b = best_pair(ours, peer, repeat=2)
    a1 = one_thread(ours, 2)
    print(f"  region pass + hold values (3 levels): ours {a * 1e3:9.1f} ms   numpy/scipy {b * 1e3:9.1f} ms   "
          f"ratio {b / a:6.2f}x   (1 thread: {a1 * 1e3:.1f} ms, {b / a1:.2f}x)   goal 5x"
          f"{'' if b / a >= 5 else '  (below goal)'}")


def retry_case():
    """The region loop's retries: one triangle and 48,000 lone vertices (no area) hanging round the
    head, a 2-row profile asking for 16,000 strips. Every count above 2 leaves a strip empty; the
    loop must settle them without a region pass each. The peer is one NumPy region pass (the
    transcription at the count the loop ends on), the least any loop has to run."""
    from test_generate import lone_vertex_scene

    kw = lone_vertex_scene(48000, 16000)
    p0, t0 = kw["lods"][0]
    header(f"cloth_generate retry loop: 1 triangle + {len(p0) - 3} lone vertices, {kw['profile'][6]} strips")

    def ours():
        try:
            vh.cloth_generate(**kw)
        except vh.EmptyStrip as e:
            assert str(e) == "Too little hanging hair for 2 strips"

    areas = vh.cloth_vertex_areas(p0, t0)
    pieces0 = vh.mesh_pieces(len(p0), t0)
    everything = np.ones(len(p0), bool)

    def peer():
        return ref.assign_regions(p0, areas, pieces0, kw["head"], kw["profile"][0], 2, np.zeros((0, 9)),
                                  ~everything, 0.005, None, 0.03, everything)

    assert peer()[0] == "fail"
    a, b = best_pair(ours, peer, repeat=2)
    print(f"  cloth_generate (down to 2 strips): ours {a * 1e3:9.1f} ms   numpy one region pass {b * 1e3:9.1f} ms   "
          f"ratio {b / a:6.2f}x   goal under 2 s{'' if a < 2.0 else '  (missed)'}")

    # The lone vertices as 16,000 triangles of 10 um: almost no area, but not none.
    specks = lone_vertex_scene(48000, 16000, specks=True)
    p1, t1 = specks["lods"][0]
    areas1 = vh.cloth_vertex_areas(p1, t1)
    pieces1 = vh.mesh_pieces(len(p1), t1)
    ours = lambda: vh.cloth_generate(**specks)
    locks = ours()[2]["locks"]
    peer = lambda: ref.assign_regions(p1, areas1, pieces1, specks["head"], specks["profile"][0], locks,
                                      np.zeros((0, 9)), ~everything, 0.005, None, 0.03, everything)
    a, b = best_pair(ours, peer, repeat=2)
    print(f"  the same with 16,000 specks (ends on {locks} strips): ours {a * 1e3:9.1f} ms   "
          f"numpy one region pass {b * 1e3:9.1f} ms   ratio {b / a:6.2f}x   goal under 2 s"
          f"{'' if a < 2.0 else '  (missed)'}")

    # The specks with 2,000 triangles of 10 cm grouped behind the head: most counts leave a region
    # short or a strip without length, and each is settled by a count of the regions, not a pass.
    medium = lone_vertex_scene(48000, 16000, triangles=2000, specks=True)
    p2, t2 = medium["lods"][0]
    areas2 = vh.cloth_vertex_areas(p2, t2)
    pieces2 = vh.mesh_pieces(len(p2), t2)
    free2 = np.ones(len(p2), bool)
    ours = lambda: vh.cloth_generate(**medium)
    locks = ours()[2]["locks"]
    peer = lambda: ref.assign_regions(p2, areas2, pieces2, medium["head"], medium["profile"][0], locks,
                                      np.zeros((0, 9)), ~free2, 0.005, None, 0.03, free2)
    a, b = best_pair(ours, peer, repeat=1)
    print(f"  specks + 2,000 triangles in one sector (ends on {locks} strips): ours {a * 1e3:9.1f} ms   "
          f"numpy one region pass {b * 1e3:9.1f} ms   ratio {b / a:6.2f}x   goal a few s"
          f"{'' if a < 3.0 else '  (missed)'}")


if __name__ == "__main__":
    main()
    retry_case()

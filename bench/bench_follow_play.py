"""StrandFollow.place_play on 50,000 strands of 32 points (mode-0 sample points every 4th point,
mode-2 points between them, one group in five mode 1) against a NumPy float64 transcription whose
turns are SciPy rotations (`Rotation.apply`); then the moving-hair workflow on 60,000 strands
(lay-out, build, load, write, regroom, moving parts, play placement), one line per step with its
time and the rise of the process's peak memory. Prints our time (all workers and one), the
peer's time and the ratio."""

import os
import sys
import time

import numpy as np

import vanto_hairkit_native as vh
from common import best_pair, header, one_thread, peak_growth, probe, row

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import follow_play_workflow as wf  # noqa: E402
import resource_fixtures_follow as ff  # noqa: E402
from follow_play_reference import play_oracle  # noqa: E402

STRANDS, PER_STRAND = 50_000, 32
WORKFLOW_STRANDS = 60_000


def main():
    header(f"StrandFollow.place_play, {STRANDS:,} strands x {PER_STRAND} points")
    rng = np.random.default_rng(1)
    strands, sim = ff.random_follow(rng, strands=STRANDS, blocks=256, guides=3, every=4,
                                    counts=(PER_STRAND, PER_STRAND))
    (g, gm), (s, sm) = ff.follow_images(strands, sim, width16=True)
    f = vh.StrandFollow.read(vh.StrandSet(g, gm), vh.SimResource(s, sm), True)
    v = probe.follow_vectors(f) if probe else ff.numpy_read_follow(g, s, True)
    G = len(sim["guide_points"])
    gp = sim["guide_points"].astype(np.float64) + rng.normal(size=(G, 3)) * 1e-3
    q = rng.normal(size=(G, 4))
    fr = q / np.linalg.norm(q, axis=1, keepdims=True)
    play = lambda: f.place_play(gp, fr)
    ours, peer = best_pair(play, lambda: play_oracle(v, gp, fr))
    row("place_play", ours, peer, "numpy f64 + scipy", one_thread(play))

    print(f"\nworkflow, {WORKFLOW_STRANDS:,} strands")
    print(f"  {'step':<16}{'time s':>10}{'peak rise MiB':>16}")

    def timer(name, fn):
        t = time.perf_counter()
        kib, out = peak_growth(fn)
        print(f"  {name:<16}{time.perf_counter() - t:>10.3f}{kib / 1024:>16.1f}")
        return out

    t = time.perf_counter()
    w = wf.run_workflow(strands=WORKFLOW_STRANDS, timer=timer)
    print(f"  {'whole run':<16}{time.perf_counter() - t:>10.3f}   (with the script's own NumPy work)")
    print(f"  regroom: {w['regroom_stats']}")


if __name__ == "__main__":
    main()

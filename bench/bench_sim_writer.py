"""CompiledDraft.write_simulation of a 64,000-point draft (250 guides x 128 rows, one tether
tying every point to its root) into the kit's template, with the three head colliders.

Nothing else writes this image; the side-by-side peer is the memory-bound limit: a NumPy copy
of a buffer of the image's size (goal: within 6x of it). Also printed: MB/s of both, and the
one-thread time (the writer runs on the calling thread with the lock held, so it is the same
work).

Run: make bench (or .venv/bin/python bench/bench_sim_writer.py after make build)
"""
import pathlib
import sys

import numpy as np

import vanto_hairkit_native as vh
from bench_compile_guides import ROWS, ribbons
from common import best_pair, header, one_thread, row

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
import sim_image as si  # noqa: E402

GUIDES = 250


def draft(seed=0):
    tether = (True, 1.0, 0.0, [((g, r, s), (g, 0, s)) for g in range(GUIDES) for r in range(1, ROWS) for s in (0, 1)])
    return vh.cloth_compile_guides(ribbons(GUIDES, seed), [tether])


def main():
    header("write_simulation")
    d = draft()
    slices = si.template_slices()
    image = d.write_simulation(slices, si.HEAD_COLLIDERS)
    size = len(image)
    src = np.frombuffer(image, np.uint8).copy()
    dst = np.empty_like(src)
    ours, peer = best_pair(lambda: d.write_simulation(slices, si.HEAD_COLLIDERS), lambda: np.copyto(dst, src), repeat=7)
    ours_1t = one_thread(lambda: d.write_simulation(slices, si.HEAD_COLLIDERS), repeat=5)
    print(f"  draft: {len(d.points)} points, image {size / 1e6:.2f} MB")
    row("write_simulation vs copy of the image's size", ours, peer, "numpy copy", ours_1t)
    print(f"  MB/s: ours {size / ours / 1e6:8.0f}   numpy copy {size / peer / 1e6:8.0f}   "
          f"(ours at {ours / peer:.1f}x the copy's time; goal within 6x)")


if __name__ == "__main__":
    main()

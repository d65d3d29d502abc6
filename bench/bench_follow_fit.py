"""Follow fitting on 50,000 strands of 32 points in lay-out shape (mode-0 sample points every 4th
point and the last, mode-2 points between them), every strand starting at byte 124, targets
placed from stored values that need 0 to 3 refinements (mode-2 radii from 1 mm to 50 cm):
- the fit alone (timed on the native clock, each run on a fresh copy of the follow) against
  `place` of the same follow (goal: at most 6x; a fit evaluates each strand up to four times,
  each a placement plus the double-precision inverse turns);
- the probe's round trip (copy, fit, new object) against the tests' vectorised NumPy float32
  placement (one evaluation's worth of work in NumPy).
Prints our time (all workers and one), the peer's time and the ratio."""

import os
import sys
import time

import numpy as np

import vanto_hairkit_native  # noqa: F401
from common import best_of, best_pair, header, one_thread, probe, row

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import resource_fixtures_follow as ff  # noqa: E402

STRANDS, PER_STRAND, TOLERANCE = 50_000, 32, 0.0005


def lay_out_follow(rng):
    """Vectors of the follow, guide points, frames and targets."""
    c = PER_STRAND
    samples = sorted(set(range(0, c, 4)) | {c - 1})
    modes1 = np.full(c, 2, np.uint8)
    modes1[samples] = 0
    anchors1 = np.zeros((c, 2), np.int32)
    for i in range(c):
        if modes1[i] == 2:
            prev = max(x for x in samples if x <= i)
            nxt = min(x for x in samples if x > i)
            anchors1[i] = (prev - i, nxt - i)
    # Guides of c rows 6 mm apart; a strand blends three guides row by row at its samples.
    NG = 3000
    roots = rng.normal(size=(NG, 1, 3)) * 0.1
    dirs = rng.normal(size=(NG, 1, 3))
    dirs /= np.linalg.norm(dirs, axis=2, keepdims=True)
    gp = (roots + np.arange(c)[None, :, None] * 0.006 * dirs).reshape(-1, 3).astype(np.float32)
    q = rng.normal(size=(len(gp), 4))
    fr = (q / np.linalg.norm(q, axis=1, keepdims=True)).astype(np.float32)
    counts = np.full(STRANDS, c, np.uint32)
    modes = np.tile(modes1, STRANDS)
    anchors = np.tile(anchors1, (STRANDS, 1))
    three = rng.integers(0, NG, (STRANDS, 3))
    rows = np.tile(np.arange(c), STRANDS)
    guides = (np.repeat(three, c, axis=0) * c + rows[:, None]).astype(np.uint32)
    weights = np.stack([rng.integers(0, 128, STRANDS), rng.integers(0, 128, STRANDS)], axis=1).astype(np.uint8)
    n = STRANDS * c
    res = rng.normal(size=(n, 3)) * 0.01
    two = modes == 2
    radius = np.exp(rng.uniform(np.log(1e-3), np.log(0.5), STRANDS))
    res[two, 0] = np.repeat(radius, c)[two] * rng.uniform(0.5, 1.0, two.sum())
    res[two, 1:] = rng.random((two.sum(), 2)) / 8  # byte 63: m = 8
    seeded = probe.follow_from_parts(counts, np.full(STRANDS, 63, np.uint8), weights, modes, guides, anchors,
                                     np.round(res * 2.0 ** 15) / 2.0 ** 15)
    targets = seeded.place(gp, fr).astype(np.float64)
    start = probe.follow_from_parts(counts, np.full(STRANDS, 124, np.uint8), weights, modes, guides, anchors,
                                    np.zeros((n, 3)))
    return start, gp, fr, targets


def main():
    if probe is None:
        print("follow fitting needs the probe build")
        return
    header(f"Follow fitting, {STRANDS:,} strands x {PER_STRAND} points, tolerance {TOLERANCE}")
    rng = np.random.default_rng(1)
    f, gp, fr, targets = lay_out_follow(rng)
    fitted, errors = probe.follow_fit(f, targets, gp, fr, TOLERANCE)
    got = probe.follow_vectors(fitted)["scales"]
    refined = {124: 0, 61: 1, 62: 2, 63: 3}
    hist = np.bincount([refined[int(b)] for b in got], minlength=4)
    print(f"  strands by refinements 0/1/2/3: {' / '.join(f'{h:,}' for h in hist)}; worst error {errors.max():.2e} m")

    # The fit alone (timed natively, each run on a fresh copy of the follow) against `place`.
    fit_core = lambda: probe.follow_fit_seconds(f, targets, gp, fr, TOLERANCE, 5)
    place = lambda: fitted.place(gp, fr)
    peer = best_of(place, 5)
    time.sleep(0.3)
    ours = fit_core()
    probe.set_threads(1)
    try:
        ours_1t, peer_1t = fit_core(), best_of(place, 3)
    finally:
        probe.set_threads(0)
    row("fit (native clock) vs place", ours, peer, "place", ours_1t)
    print(f"  fit / place: {ours / peer:.2f}x (goal <= 6x); one thread: {ours_1t / peer_1t:.2f}x "
          f"({ours_1t * 1e3:.1f} ms / {peer_1t * 1e3:.1f} ms)")

    # The probe's round trip (copy, fit, new object) against the NumPy float32 placement.
    fit = lambda: probe.follow_fit(f, targets, gp, fr, TOLERANCE)
    v = probe.follow_vectors(fitted)
    ours, peer = best_pair(fit, lambda: ff.numpy_place(v, gp, fr, exact_sines=False))
    row("probe fit (copy + fit) vs NumPy placement", ours, peer, "numpy f32", one_thread(fit))

if __name__ == "__main__":
    main()

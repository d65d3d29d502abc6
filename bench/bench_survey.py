"""cloth_survey and its classifier.

1. Three levels of detail (about 100k, 50k and 20k vertices) over a 20k-vertex head with 5,000
   upper points: time per level (each level surveyed alone, the head fit included), the three
   together, the one-thread ratio and the peak memory growth per vertex. No peer.
2. survey_scores of 1,000,000 feature rows (probe entry) against the vectorised NumPy walk of the
   same table (tests/survey_reference.py: all rows one node level at a time), side by side.

Run: make bench (or .venv/bin/python bench/bench_survey.py after make build)
"""
import os
import sys
import time

import numpy as np

import vanto_hairkit_native as vh

from common import best_of, header, one_thread, peak_growth, probe, row  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
import survey_reference as sr  # noqa: E402
from hair_fixtures import hair_mesh, head_mesh  # noqa: E402

TABLE = os.path.join(os.path.dirname(__file__), "..", "src", "cloth", "survey", "survey_forest.bin")


def level(head, cards, rows, columns, cap, seed):
    h = hair_mesh(head, cap=cap, cards=cards, card_rows=rows, card_columns=columns, beard=4, inside=1, strays=20,
                  seed=seed)
    return h.points, h.triangles


def groom():
    head = head_mesh(rings=126, segments=160, seed=1)  # 20,002 vertices
    order = np.argsort(-head.points[head.upper, 1], kind="stable")
    upper = np.ascontiguousarray(head.upper[order[:5000]])
    lods = [level(head, 400, 50, 4, (100, 200), 1), level(head, 200, 50, 4, (50, 200), 2),
            level(head, 100, 30, 4, (40, 200), 3)]
    return head, upper, lods


def main():
    head, upper, lods = groom()
    sizes = [len(p) for p, _ in lods]
    total = sum(sizes)
    header(f"cloth_survey, head {len(head.points)} vertices, {len(upper)} upper points, levels {sizes}")
    run = lambda ls: vh.cloth_survey(ls, head.points, head.triangles, upper, head.ears)  # noqa: E731
    run(lods[2:])  # warm-up (and the table's one unpacking)
    for lv, n in zip(lods, sizes):
        t = best_of(lambda: run([lv]), 3)
        print(f"  level of {n:>7} vertices (fit included)      {t * 1e3:9.3f} ms   {t / n * 1e9:7.1f} ns/vertex")
    t_all = best_of(lambda: run(lods), 3)
    t_one = one_thread(lambda: run(lods), 1)
    print(f"  three levels, {total} vertices                {t_all * 1e3:9.3f} ms   "
          f"{t_all / total * 1e9:7.1f} ns/vertex   (1 thread: {t_one * 1e3:.1f} ms, {t_one / t_all:.2f}x)")
    kib, _ = peak_growth(lambda: run(lods))
    print(f"  peak memory growth: {kib} KiB, {kib * 1024 / total:.0f} bytes per vertex")

    if probe is None:
        print("the scores comparison needs the probe module (make build)")
        return
    # Feature rows of real levels, repeated with a little noise up to a million rows.
    base = np.vstack([r for r, _, _, _ in probe.survey_level_details(lods, head.points, head.triangles, upper,
                                                                      head.ears)])
    rng = np.random.default_rng(0)
    rows = base[rng.integers(len(base), size=1_000_000)]
    rows = (rows * (1 + rng.normal(0, 0.02, rows.shape))).astype(np.float32).astype(np.float64)
    trees = sr.read_forest(open(TABLE, "rb").read())
    header(f"survey_scores, {len(rows)} rows of 16 features, 200 trees")
    t = time.perf_counter()
    ref = sr.forest_scores(trees, rows)
    t_peer = time.perf_counter() - t
    time.sleep(0.3)
    ours = best_of(lambda: probe.survey_scores(rows), 3)
    ours_1t = one_thread(lambda: probe.survey_scores(rows), 1)
    assert np.allclose(probe.survey_scores(rows), ref, rtol=0, atol=1e-15)
    row("survey_scores (1M rows)", ours, t_peer, "numpy", ours_1t)
    print("  (timings on a shared machine are noisy)")


if __name__ == "__main__":
    main()

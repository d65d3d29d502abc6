"""Guided groom sets a regroom can take: the sets of resource_fixtures_guided with every strand of
two points or more, render keys that number the points of a shuffled render order (each kind in
its stored order), the render streams of an identity write (500, 532, 564), lighting rows in the
bind set (292) and the CPU arrays a regroom writes relocated.

    s = regroom_set(seed=0)
    g = fg.load(s)
    res, meta, bind_meta, stats = g.regroom(pts, counts, s.head_object, 1, 1.0)
"""

import numpy as np

import resource_fixtures as fx
import resource_fixtures_follow as ff
import resource_fixtures_guided as fg
import vanto_hairkit_native as vh

# Runs tagged with their own group (group 0 has three guides, 2 two and 4 one; 1 and 3 are not
# guided).
TAGGED_RUNS = [(8, 3, 0), (5, 2, 1), (6, 2, 2), (1, 1, 3), (3, 1, 4)]
WRITTEN_CPU = list(range(504, 625, 12))


def strand_head(points):
    tris = np.array([[0, 1, 2], [1, 2, 3]], np.int64)
    return vh.StrandHead([(np.ascontiguousarray(points), tris, np.zeros((2, 3, 2)))])


def regroom_set(seed=0, skin=6, follow=10, halves=True, relocate=WRITTEN_CPU, light_rows=None, **options):
    """A guided set a regroom can take: every strand two points or more, render keys that number
    the points of a shuffled render order, render streams (from an identity write), lighting rows
    and relocated CPU arrays."""
    s = fg.guided_set(seed=seed, skin=skin, follow=follow, runs=TAGGED_RUNS, **options)
    rng = np.random.default_rng(seed + 1000)
    # Skin-bound strands of one point get a second one.
    if skin and min(s.counts) < 2:
        pts, at, counts = [], 0, []
        for c in s.counts:
            strand = s.skin_points[at:at + c]
            if c == 1:
                strand = np.vstack([strand, strand + 0.003])
            pts.append(strand)
            counts.append(len(strand))
            at += c
        gs, roots = fx.groom_streams(np.concatenate(pts), counts)
        s.skin_points, s.counts, s.roots = np.concatenate(pts), counts, np.array(roots).reshape(-1, 3)
        s.groom_streams.update(gs)
    counts = list(s.counts) + [len(x["residuals"]) for x in s.strands]
    # A render order that interleaves the two kinds, each kind in its stored order.
    kinds = rng.permutation(np.array([0] * skin + [1] * follow))
    order = np.empty(len(counts), np.int64)
    order[kinds == 0], order[kinds == 1] = np.arange(skin), skin + np.arange(follow)
    keys, at = np.zeros(len(counts), np.int64), 0
    for i in order:
        keys[i] = at
        at += counts[i]
    strands = [dict(x, key=int(keys[skin + k])) for k, x in enumerate(s.strands)]
    gs = ff.groom_follow_streams(strands)
    if skin:
        rec = np.frombuffer(s.groom_streams[452], "<u4").reshape(-1, 3).copy()
        rec[:, 0] = (rec[:, 0] & 0xFF) | (keys[:skin].astype(np.uint32) << 8)
        gs[452] = rec.tobytes()
    cpu = {c: (0, b"") for c in relocate if c not in s.cpu}
    t = fg.rebuilt(s, groom_streams=gs, cpu=cpu)
    t.strands, t.total_points = strands, at
    t.row = 12 if halves else 4
    t.light = rng.integers(0, 256, t.row * (at if light_rows is None else light_rows), dtype=np.uint8).tobytes()
    bary, tris = fx.binding_streams(s.bind_bary, s.bind_tris)
    t.bind_image = fx.strand_set(1, {4: bary, 100: tris, 292: t.light}, flag=1 if halves else 0)
    t.bind = lambda: vh.StrandSet(*t.bind_image)
    # The render streams (500, 532, 564) as a write makes them.
    g = fg.load(t)
    pts, cnt, _ = g.strands(t.head)
    (data, meta), _, _ = g.write(np.array(pts), np.array(cnt, np.uint32), t.head)
    t.groom_image = (data, meta)
    t.groom = lambda: vh.StrandSet(*t.groom_image)
    t.head_object = strand_head(t.head)
    return t

"""Regroom's moving strands: the guides of added moving strands (through the probe module)."""

import numpy as np
import pytest

import vanto_hairkit_probe as probe

NO_GUIDES = "A new strand's group has no guides"
BLOCK_PAST = "The resource is damaged: a moving strand's block reaches past the simulation's follow rows"
GUIDE_PAST = "The resource is damaged: a guide reaches past the simulation's guide points"
U32 = 1 << 32


def brute_force(t, guide_points, blocks, points, counts):
    """Costs of every guide (summed in point order from -0.0), the three lowest with strict
    replacement, and the inverse-cost weights."""
    off = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    guides, weights = [], []
    for k, n in enumerate(blocks):
        pts = points[off[k]:off[k + 1]]
        if t["kinds"][n] >= 65536:
            guides.append((0, 0, 0))
            weights.append((255, 0))
            continue
        rows = [(i, t["rows"][n * 256 + i]) for i in range(len(pts)) if t["anchors"][n * 256 + i] == 0]
        d, ids = [np.inf] * 3, [None] * 3
        for g in range(t["counts"][n]):
            cost = -0.0
            for i, r in rows:
                at = (r + t["firsts"][n] + g * t["strides"][n]) % U32
                diff = pts[i] - guide_points[at]
                cost = cost + ((diff[0] * diff[0] + diff[1] * diff[1]) + diff[2] * diff[2])
            for s in range(3):
                if cost < d[s]:
                    d[s + 1:] = d[s:2]
                    ids[s + 1:] = ids[s:2]
                    d[s], ids[s] = cost, g
                    break
        ids = [ids[0] if x is None else x for x in ids]
        guides.append(tuple(ids))
        m = d[0] * d[1] + (d[0] * d[2] + d[1] * d[2])
        if m > 0 and np.isfinite(m):
            wa = int(np.rint(d[1] * d[2] / m * 255))
            wb = min(int(np.rint(d[0] * d[2] / m * 255)), 255 - wa)
            weights.append((wa, wb))
        else:
            weights.append((255, 0))
    return np.array(guides, np.int64).reshape(-1, 3), np.array(weights, np.int64).reshape(-1, 2)


def run(t, guide_points, blocks, points, counts):
    return probe.regroom_new_strand_guides(
        np.asarray(t["rows"], np.int64), np.asarray(t["anchors"], np.int64), np.asarray(t["kinds"], np.int64),
        np.asarray(t["firsts"], np.int64), np.asarray(t["strides"], np.int64), np.asarray(t["counts"], np.int64),
        np.ascontiguousarray(guide_points, np.float64), np.asarray(blocks, np.int64),
        np.ascontiguousarray(points, np.float64), np.asarray(counts, np.int64))


def tables(rng, groups, guides_per_group, points_per_guide=8, anchored=0.5):
    """Groups of guides laid out back to back; rows name points below the stride."""
    firsts = np.concatenate([[0], np.cumsum(np.asarray(guides_per_group) * points_per_guide)[:-1]])
    rows = rng.integers(0, points_per_guide, groups * 256)
    anchors = np.where(rng.random(groups * 256) < anchored, 0, rng.integers(1, 5, groups * 256))
    return dict(rows=rows, anchors=anchors, kinds=[0] * groups, firsts=firsts, strides=[points_per_guide] * groups,
                counts=list(guides_per_group)), int(np.sum(np.asarray(guides_per_group) * points_per_guide))


def strands(rng, n, lo=2, hi=12):
    counts = rng.integers(lo, hi, n)
    return rng.normal(size=(int(counts.sum()), 3)) * 0.1, counts


@pytest.mark.parametrize("seed", [0, 1])
def test_guides_equal_brute_force(seed):
    rng = np.random.default_rng(seed)
    t, total = tables(rng, 5, [7, 1, 2, 3, 40])
    t["kinds"][3] = 70000  # not guided
    guide_points = rng.normal(size=(total, 3)) * 0.1
    # Integer grids make ties and exact zero costs likely.
    guide_points[: total // 2] = np.round(guide_points[: total // 2] * 10) / 10
    pts, counts = strands(rng, 60)
    pts[: len(pts) // 2] = np.round(pts[: len(pts) // 2] * 10) / 10
    blocks = rng.integers(0, 5, len(counts))
    g, w = run(t, guide_points, blocks, pts, counts)
    want_g, want_w = brute_force(t, guide_points, blocks, pts, counts)
    assert np.array_equal(g, want_g) and np.array_equal(w, want_w)
    probe.set_threads(1)
    try:
        one = run(t, guide_points, blocks, pts, counts)
    finally:
        probe.set_threads(0)
    assert np.array_equal(one[0], g) and np.array_equal(one[1], w)


def one_group(guides, anchors=0, kind=0, stride=2):
    return dict(rows=[0] * 256, anchors=[anchors] * 256, kinds=[kind], firsts=[0], strides=[stride],
                counts=[guides])


@pytest.mark.parametrize("guides, anchors, kind, want_g", [
    (5, 0, 70000, (0, 0, 0)),      # not guided
    (5, 0, 65536, (0, 0, 0)),
    (5, 3, 0, (0, 1, 2)),          # no anchored point: the first three, cost -0.0
    (2, 3, 0, (0, 1, 0)),
    (1, 0, 0, (0, 0, 0)),          # one guide
    (2, 0, 0, (0, 1, 0)),          # two guides: the third repeats the first (costs 10, 226)
])
def test_group_cases(guides, anchors, kind, want_g):
    gp = np.arange(guides * 2 * 3, dtype=np.float64).reshape(-1, 3)
    pts = np.array([[2.0, 2.0, 2.0], [0.0, 0.0, 0.0]])
    g, w = run(one_group(guides, anchors, kind), gp, [0], pts, [2])
    assert tuple(g[0]) == want_g and tuple(w[0]) == (255, 0)


def test_a_perfect_match_takes_all_weight():
    gp = np.array([[5.0, 0, 0], [9, 9, 9], [0, 0, 0], [9, 9, 9], [1.0, 0, 0], [9, 9, 9]])
    pts = np.array([[0.0, 0, 0], [9, 9, 9]])
    t = one_group(3, stride=2)
    t["anchors"] = [0, 1] + [0] * 254
    g, w = run(t, gp, [0], pts, [2])
    assert tuple(g[0]) == (1, 2, 0) and tuple(w[0]) == (255, 0)


@pytest.mark.parametrize("change, text", [
    (lambda t, b: t.update(counts=[0]), NO_GUIDES),
    (lambda t, b: b.__setitem__(0, 1), BLOCK_PAST),
    (lambda t, b: t.update(rows=[0], anchors=[0]), BLOCK_PAST),
    (lambda t, b: t.update(firsts=[2 ** 32 - 1]), GUIDE_PAST),
    (lambda t, b: t.update(strides=[100]), GUIDE_PAST),
])
def test_bad_tables_raise(change, text):
    gp = np.zeros((6, 3))
    t = one_group(3)
    blocks = [0]
    change(t, blocks)
    with pytest.raises(ValueError) as e:
        run(t, gp, blocks, np.zeros((2, 3)), [2])
    assert str(e.value) == text


def test_the_first_failing_strand_names_the_error():
    t = dict(rows=[0] * 512, anchors=[0] * 512, kinds=[0, 0], firsts=[0, 1000], strides=[1, 1], counts=[0, 1])
    with pytest.raises(ValueError, match="group has no guides"):
        run(t, np.zeros((4, 3)), [0, 1], np.zeros((4, 3)), [2, 2])
    with pytest.raises(ValueError, match="guide points"):
        run(t, np.zeros((4, 3)), [1, 0], np.zeros((4, 3)), [2, 2])


@pytest.mark.parametrize("kind, count, worst, text", [
    (1, 0, 0.0, "Some moving strands fold back onto themselves: smooth them"),
    (2, 0, 0.0, "Some moving strands can't be stored close enough to their guides"),
    (3, 4, 2.25, "4 moving strands miss their shape by up to 2.2 mm"),
])
def test_fitting_failures_carry_the_regroom_texts(kind, count, worst, text):
    assert probe.regroom_moving_error_text(kind, count, worst) == text


def test_moved_guide_points_round_through_float32():
    rng = np.random.default_rng(3)
    pts = rng.normal(size=(7, 3)).astype(np.float32)
    moves = rng.normal(size=(5, 3)) * 1e-3
    got = probe.regroom_moved_guide_points(pts, moves)
    assert got.dtype == np.float32 and got.shape == (5, 3)
    assert np.array_equal(got, (pts[:5].astype(np.float64) + moves).astype(np.float32))

"""strand_simplify: wanted counts from length and bending, the point budget, and the paths kept."""
import math

import numpy as np
import pytest

import vanto_hairkit_native as vh

I64 = np.int64


def straight(length, n, axis=0):
    p = np.zeros((n, 3))
    p[:, axis] = np.linspace(0.0, length, n)
    return p


def half_circle(length, n):
    t = np.linspace(0.0, math.pi, n)
    r = length / math.pi
    return np.stack([r * np.cos(t), r * np.sin(t), np.zeros(n)], 1)


def one(p):
    return p, np.array([len(p)], I64)


NAN_AFTER_ROOT = np.array([[1.0, 2.0, 3.0], [np.nan, 0.0, 0.0], [0.0, 0.1, 0.0]])
NAN_ROOT = np.array([[np.nan, 2.0, 3.0], [0.0, 0.0, 0.0], [0.0, 0.1, 0.0]])


@pytest.mark.parametrize("name, points, counts, want", [
    ("empty", np.zeros((0, 3)), np.zeros(0, I64), []),
    ("one point", *one(np.array([[1.0, 2.0, 3.0]])), [1]),
    ("two points", *one(np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])), [2]),
    ("straight 0.1 m, 50 points", *one(straight(0.1, 50)), [16]),
    ("straight 7 mm: the floor", *one(straight(0.007, 10)), [3]),
    ("three points 0.5 m: the ceiling", *one(straight(0.5, 3, axis=2)), [64]),
    ("coinciding points", *one(np.full((6, 3), 0.25)), [4]),
    ("half circle 10 mm", *one(half_circle(0.01, 100)), [4]),
    ("NaN after the root", *one(NAN_AFTER_ROOT), [4]),
    ("NaN root", *one(NAN_ROOT), [3]),
])
def test_edge_cases(name, points, counts, want):
    out, n = vh.strand_simplify(points, counts)
    assert n.dtype == I64 and out.dtype == np.float64 and out.shape == (sum(want), 3)
    assert n.tolist() == want
    if len(points) in (1, 2) or name == "empty":
        np.testing.assert_array_equal(out, points)
    elif name.startswith(("coinciding", "NaN")):
        np.testing.assert_array_equal(out, np.repeat(points[:1], want[0], 0))
    else:
        # The path is kept: the same rows as resampling the strand by arc length.
        np.testing.assert_array_equal(out, vh.strand_resample(points, counts, np.array(want, I64)))
        np.testing.assert_array_equal(out[[0, -1]], points[[0, -1]])
    if name.startswith("straight 0.1"):
        np.testing.assert_allclose(out[:, 0], np.linspace(0, 0.1, 16), atol=1e-15)


def test_budget_scales_every_strand():
    strands = 20_000
    points = np.tile(straight(0.5, 3), (strands, 1))
    out, n = vh.strand_simplify(points, np.full(strands, 3, I64))
    assert (n == 40).all() and out.shape == (40 * strands, 3)


def wanted_count(strand):
    """The count rule, step by step in Python (the measuring resample is strand_resample's)."""
    c = len(strand)
    if c < 3:
        return c
    seg = np.diff(strand, axis=0)
    length = -0.0
    for dx, dy, dz in seg:
        length = length + math.sqrt((dx * dx + dy * dy) + dz * dz)
    q = length / 0.004
    spacing = max(3, (0 if math.isnan(q) else int(q)) + 1)
    m = vh.strand_resample(strand, np.array([c], I64), np.array([spacing], I64))
    dirs = []
    for dx, dy, dz in np.diff(m, axis=0):
        ln = math.sqrt((dx * dx + dy * dy) + dz * dz)
        ln = ln if ln > 1e-12 else 1e-12
        dirs.append((dx / ln, dy / ln, dz / ln))
    turning = -0.0
    for (ax, ay, az), (bx, by, bz) in zip(dirs, dirs[1:]):
        dot = (ax * bx + ay * by) + az * bz
        if not math.isnan(dot):
            dot = min(1.0, max(-1.0, dot))
        turning = turning + (math.acos(dot) if not math.isnan(dot) else math.nan)
    a, b = length / 0.007, turning / 0.6981317007977318
    x = a if (math.isnan(b) or a > b) else b
    if math.isnan(x):
        return 0
    return int(min(64.0, max(3.0, math.ceil(x) + 1.0)))


def test_counts_and_points_against_the_rule(probe):
    rng = np.random.default_rng(7)
    parts = []
    for s in range(300):
        n = int(rng.integers(1, 60))
        step = rng.normal(size=(n, 3)) * rng.choice([0.0005, 0.002, 0.01])
        walk = np.cumsum(step, 0) if s % 5 else np.repeat(step[:1], n, 0)
        parts.append(walk)
    counts = np.array([len(p) for p in parts], I64)
    points = np.concatenate(parts)
    wanted = [wanted_count(p) for p in parts]
    total = max(sum(wanted), 1)
    scale = min(800000 / total, 1.0)
    expect = [c if c < 3 else max(3, int(np.rint(w * scale))) for c, w in zip(counts, wanted)]
    out, n = vh.strand_simplify(points, counts)
    assert n.tolist() == expect
    assert {3, 64} <= set(expect) and len(set(expect)) > 10
    np.testing.assert_array_equal(out, vh.strand_resample(points, counts, n))
    probe.set_threads(1)
    try:
        one_out, one_n = vh.strand_simplify(points, counts)
    finally:
        probe.set_threads(0)
    np.testing.assert_array_equal(one_n, n)
    np.testing.assert_array_equal(one_out, out)


@pytest.mark.wheel
def test_budget_rounding_against_numpy():
    """Straight three-point strands of many lengths: wanted counts from the length alone, a total
    over the budget, and the scaled counts rounded half to even."""
    rng = np.random.default_rng(3)
    strands = 30_000
    lengths = rng.uniform(0.0, 0.6, strands)
    points = np.zeros((strands, 3, 3))
    points[:, 1, 0] = lengths / 2
    points[:, 2, 0] = lengths
    points = points.reshape(-1, 3)
    counts = np.full(strands, 3, I64)
    half = points[1::3, 0] - points[0::3, 0]
    rest = points[2::3, 0] - points[1::3, 0]
    length = (-0.0 + half) + rest
    wanted = np.clip(np.ceil(length / 0.007) + 1, 3, 64)
    scale = 800000 / wanted.sum()
    assert scale < 1
    expect = np.maximum(3, np.rint(wanted * scale)).astype(I64)
    out, n = vh.strand_simplify(points, counts)
    np.testing.assert_array_equal(n, expect)
    assert out.shape == (int(expect.sum()), 3)

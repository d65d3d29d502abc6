"""Strand lengths, arc-length resampling and arc-length parameters against NumPy references."""
import numpy as np
import pytest

import vanto_hairkit_native as vh
from conftest import random_strands, run_python

I64 = np.int64


def reference_lengths(points, counts):
    """Segment lengths as sqrt((dx^2 + dy^2) + dz^2), summed from the root starting at -0.0."""
    out = np.empty(len(counts))
    start = 0
    for i, c in enumerate(counts):
        d = np.diff(points[start:start + c], axis=0)
        seg = np.sqrt((d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1]) + d[:, 2] * d[:, 2])
        out[i] = np.cumsum(np.concatenate([[-0.0], seg]))[-1] if c > 1 else -0.0
        start += c
    return out


def reference_resample(points, counts, targets):
    out = []
    start = 0
    for c, n in zip(counts, targets):
        p = points[start:start + c]
        start += c
        d = np.diff(p, axis=0)
        s = np.concatenate([[0.0], np.cumsum(np.sqrt((d[:, 0] ** 2 + d[:, 1] ** 2) + d[:, 2] ** 2))])
        total = s[-1]
        if c == 1 or not total > 0:
            out.append(np.repeat(p[:1], n, axis=0))
            continue
        u = np.arange(n) * (total / (n - 1)) if n >= 2 else np.zeros(n)
        if n >= 2:
            u[-1] = total
        out.append(np.stack([np.interp(u, s, p[:, k]) for k in range(3)], axis=1))
    return np.concatenate(out) if out else np.zeros((0, 3))


@pytest.mark.wheel
def test_lengths_bit_identical_to_reference():
    rng = np.random.default_rng(1)
    points, counts = random_strands(rng, 3000)
    got = vh.strand_lengths(points, counts)
    assert got.dtype == np.float64 and got.shape == (3000,)
    assert np.array_equal(got.view(np.uint64), reference_lengths(points, counts).view(np.uint64))


@pytest.mark.parametrize("points,counts,expected", [
    (np.array([[1.0, 2.0, 3.0]]), [1], [-0.0]),
    (np.array([[1.0, 2.0, 3.0]] * 2), [2], [0.0]),
    (np.zeros((0, 3)), [], []),
    (np.array([[0, 0, 0], [3, 4, 0], [3, 4, 12.0]]), [3], [17.0]),
])
def test_length_edge_cases(points, counts, expected):
    got = vh.strand_lengths(points, np.array(counts, I64))
    assert got.shape == (len(expected),)
    assert np.array_equal(np.signbit(got), np.signbit(expected)) and np.array_equal(got, expected)


@pytest.mark.wheel
def test_resample_matches_np_interp():
    rng = np.random.default_rng(2)
    points, counts = random_strands(rng, 2000)
    targets = rng.integers(1, 50, size=len(counts)).astype(I64)
    got = vh.strand_resample(points, counts, targets)
    assert got.shape == (targets.sum(), 3)
    ref = reference_resample(points, counts, targets)
    assert np.array_equal(got, ref)


def test_resample_edge_cases():
    seg = np.array([[0.0, 0.0, 0.0], [4.0, 8.0, -4.0]])
    two = vh.strand_resample(seg, np.array([2], I64), np.array([2], I64))
    assert np.array_equal(two, seg)
    five = vh.strand_resample(seg, np.array([2], I64), np.array([5], I64))
    assert np.array_equal(five, [[0, 0, 0], [1, 2, -1], [2, 4, -2], [3, 6, -3], [4, 8, -4]])
    # Coincident points, one-point strands, NaN lengths: copies of the root.
    same = np.array([[1.0, 2.0, 3.0]] * 4)
    nan = np.array([[1.0, 2.0, 3.0], [np.nan, 0, 0], [5.0, 5.0, 5.0]])
    for pts, cnt in ((same, 4), (same[:1], 1), (nan, 3)):
        r = vh.strand_resample(pts, np.array([cnt], I64), np.array([6], I64))
        assert np.array_equal(r, np.repeat(pts[:1], 6, axis=0))
    # A target of one point is the root, whatever the strand.
    rng = np.random.default_rng(3)
    pts = rng.normal(size=(9, 3))
    assert np.array_equal(vh.strand_resample(pts, np.array([9], I64), np.array([1], I64)), pts[:1])
    # Repeated points: a position on a shared cumulative length copies the last of them.
    rep = np.array([[0.0, 0, 0], [1.0, 0, 0], [1.0, 0, 0], [2.0, 0, 0]])
    r = vh.strand_resample(rep, np.array([4], I64), np.array([3], I64))
    assert np.array_equal(r, [[0, 0, 0], [1, 0, 0], [2, 0, 0]])


@pytest.mark.parametrize("counts,targets,message", [
    ([2, 2], [1, 1], "The strands' point counts don't add up to their points"),
    ([3, 0, 2], [1, 1, 1], "Every strand needs a point"),
    ([2, 3], [2, 0], "Every strand needs a point"),
    ([2, 3], [2], "Every strand needs a target point count"),
    ([2, 3], [2, 3, 4], "Every strand needs a target point count"),
    # the count sum is checked before any target
    ([4, 4], [0], "The strands' point counts don't add up to their points"),
])
def test_resample_refusals(counts, targets, message):
    with pytest.raises(ValueError) as e:
        vh.strand_resample(np.zeros((5, 3)), np.array(counts, I64), np.array(targets, I64))
    assert str(e.value) == message


def test_resample_conversion_errors_name_the_argument():
    with pytest.raises(TypeError) as e:
        vh.strand_resample(np.zeros((2, 3)), np.array([2], I64), np.array([2.0]))
    assert e.value.__notes__ == ["while processing 'targets'"]


def test_resample_refuses_unallocatable_targets():
    with pytest.raises((MemoryError, ValueError)):
        vh.strand_resample(np.zeros((2, 3)), np.array([1, 1], I64), np.array([2**61, 2**61], I64))
    with pytest.raises((MemoryError, ValueError)):
        vh.strand_resample(np.zeros((2, 3)), np.array([1, 1], I64), np.array([2**62, 2**62 + 7], I64))


@pytest.mark.parametrize("counts, skip", [
    ([3], [1]),
    ([1, 2, 5, 16, 40], [0, 1, 0, 1, 0]),
    ([40, 1, 2, 17], [1, 1, 0, 0]),
    ([7, 7, 7], [0, 0, 0]),
])
def test_arc_params_skip_leaves_zeros_and_the_rest_as_measured(probe, counts, skip):
    rng = np.random.default_rng(len(counts))
    pts = rng.normal(size=(sum(counts), 3))
    lengths, params = probe.arc_params(pts, np.array(counts, I64))
    got_l, got_p = probe.arc_params(pts, np.array(counts, I64), np.array(skip, I64))
    per = np.minimum(counts, 16)
    flags = np.repeat(np.array(skip, bool), per)
    assert np.array_equal(got_l, np.where(skip, 0.0, lengths))
    assert np.array_equal(got_p, np.where(flags, 0.0, params))
    with pytest.raises(ValueError):
        probe.arc_params(pts, np.array(counts, I64), np.array(skip + [0], I64))


def test_arc_params(probe):
    pts = np.array([[0.0, 0, 0], [1.0, 0, 0], [1.0, 3.0, 0]])
    lengths, params = probe.arc_params(pts, np.array([3], I64))
    assert np.array_equal(lengths, [4.0]) and np.array_equal(params, [0.0, 0.25, 1.0])
    lengths, params = probe.arc_params(np.zeros((1, 3)), np.array([1], I64))
    assert np.array_equal(lengths, [1e-6]) and np.array_equal(params, [0.0])
    lengths, params = probe.arc_params(np.ones((5, 3)), np.array([5], I64))
    assert np.array_equal(lengths, [1e-6]) and np.array_equal(params, np.zeros(5))
    # 31 points: 16 parameters at point positions 0, 2, ..., 30.
    x = np.cumsum(np.random.default_rng(4).uniform(0.1, 1.0, 31)) - 0.1
    pts = np.stack([x, np.zeros(31), np.zeros(31)], axis=1)
    lengths, params = probe.arc_params(pts, np.array([31], I64))
    s = np.concatenate([[0.0], np.cumsum(np.diff(x))])
    assert params.shape == (16,)
    assert np.array_equal(params, s[::2] / lengths[0])
    # Several strands: each takes min(count, 16) slots, in strand order.
    rng = np.random.default_rng(5)
    points, counts = random_strands(rng, 300, high=40)
    lengths, params = probe.arc_params(points, counts)
    assert params.shape == (np.minimum(counts, 16).sum(),)
    assert np.array_equal(lengths, np.maximum(reference_lengths(points, counts), 1e-6))


def test_arc_params_equal_interpolation_over_point_keys(probe):
    # The samples are interpolate_sorted over the keys 0 .. n - 1 at i (n - 1) / (m - 1).
    rng = np.random.default_rng(3)
    for trial in range(200):
        c = int(rng.integers(2, 60))
        pts = np.cumsum(rng.normal(size=(c, 3)) * rng.choice([1e-3, 1.0, 1e-8]), axis=0)
        if trial % 7 == 0:
            pts[rng.integers(0, c)] = np.nan
        lengths, params = probe.arc_params(pts, np.array([c], I64))
        s = [0.0]
        for d in np.diff(pts, axis=0):
            s.append(s[-1] + np.sqrt((d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]))
        values = np.array(s) / (s[-1] if s[-1] > 1e-6 else 1e-6)  # a NaN length gives the floor
        m = min(c, 16)
        want = [probe.interpolate(np.arange(c, dtype=float), values, float(c - 1) if k == m - 1 else k * ((c - 1) / (m - 1)))
                for k in range(m)]
        np.testing.assert_array_equal(params, want)


def test_interpolate_sorted_rules(probe):
    keys = np.array([0.0, 1.0, 1.0, 3.0])
    vals = np.array([10.0, 20.0, 30.0, 50.0])
    assert probe.interpolate(keys, vals, -1.0) == 10.0  # before the first key
    assert probe.interpolate(keys, vals, 1.0) == 30.0  # exactly on a repeated key: the last one
    assert probe.interpolate(keys, vals, 2.0) == 40.0
    assert probe.interpolate(keys, vals, 5.0) == 50.0  # past the end
    assert probe.interpolate(keys, vals, np.nan) == 10.0  # unordered comparisons: k = 0
    assert probe.interpolate(keys[:1], vals[:1], 7.0) == 10.0


THREAD_CODE = """
import numpy as np, hashlib, vanto_hairkit_native as vh
rng = np.random.default_rng(7)
counts = rng.integers(1, 60, size=20000).astype(np.int64)
points = rng.normal(size=(int(counts.sum()), 3))
targets = rng.integers(1, 70, size=counts.size).astype(np.int64)
h = hashlib.sha256()
h.update(vh.strand_lengths(points, counts).tobytes())
h.update(vh.strand_resample(points, counts, targets).tobytes())
print(h.hexdigest())
"""


@pytest.mark.wheel
def test_results_do_not_depend_on_the_thread_count():
    one = run_python(THREAD_CODE, threads=1)
    many = run_python(THREAD_CODE, threads=8)
    assert one.returncode == 0 and many.returncode == 0, one.stderr + many.stderr
    assert one.stdout == many.stdout

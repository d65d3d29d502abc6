"""Shared numeric helpers against Python transcriptions and NumPy."""
import math

import numpy as np
import pytest

import vanto_hairkit_native as vh
from conftest import probe_or_stand_in

probe = probe_or_stand_in()

MASK = (1 << 64) - 1


def splitmix(state):
    state = (state + 0x9E3779B97F4A7C15) & MASK
    z = state
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return state, z ^ (z >> 31)


def py_permutation(state, n):
    out = list(range(n))
    for j in range(n - 1, 0, -1):
        state, d = splitmix(state)
        r = (d * (j + 1)) >> 64
        out[j], out[r] = out[r], out[j]
    return out, state


def py_sample(state, n, k):
    out = list(range(n))
    for i in range(k):
        state, d = splitmix(state)
        r = i + ((d * (n - i)) >> 64)
        out[i], out[r] = out[r], out[i]
    return out[:k], state


def test_splitmix_draws():
    draws, state = probe.splitmix_draws(0, 5)
    assert int(draws[0]) == 0xE220A8397B1DCDAF
    s = 0
    for x in draws:
        s, d = splitmix(s)
        assert int(x) == d
    assert state == s
    for seed in (1, 12345, MASK, 0x9E3779B97F4A7C15):
        draws, state = probe.splitmix_draws(seed, 3)
        s = seed
        for x in draws:
            s, d = splitmix(s)
            assert int(x) == d
        assert state == s


@pytest.mark.parametrize("seed", [0, 7, 2**63 + 5])
@pytest.mark.parametrize("n", [0, 1, 2, 3, 10, 1000])
def test_permutation(seed, n):
    got, state = probe.random_permutation(seed, n)
    ref, ref_state = py_permutation(seed, n)
    assert got.tolist() == ref and state == ref_state
    if n <= 1:
        assert state == seed  # nothing drawn


@pytest.mark.parametrize("n,k", [(0, 0), (1, 1), (5, 0), (5, 5), (10, 3), (1000, 999), (20000, 2000)])
def test_sample(n, k):
    got, state = probe.random_sample(99, n, k)
    ref, ref_state = py_sample(99, n, k)
    assert got.tolist() == ref and state == ref_state
    assert len(set(ref)) == k
    # a state passed through two calls continues where the first stopped
    _, s1 = probe.random_sample(99, n, k)
    a, _ = probe.random_permutation(s1, 4)
    b, _ = py_permutation(ref_state, 4)
    assert a.tolist() == b


def test_sample_draws_one_more_than_permutation():
    _, sp = probe.random_permutation(3, 6)
    _, ss = probe.random_sample(3, 6, 6)
    assert ss == splitmix(sp)[0]


def test_sample_past_n_is_internal_fault():
    with pytest.raises(vh.PanicException):
        probe.random_sample(0, 3, 4)


def test_prefix_offsets():
    assert probe.prefix_offsets(np.array([3, 1, 2])).tolist() == [0, 3, 4]
    assert probe.prefix_offsets(np.zeros(0, np.int64)).tolist() == []
    c = np.random.default_rng(0).integers(1, 50, size=1000)
    assert probe.prefix_offsets(c).tolist() == np.concatenate([[0], np.cumsum(c)[:-1]]).tolist()


def py_arc(a, b):
    s = ((a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]) + 1.0
    c = (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])
    r = math.sqrt(s * s + ((c[0] * c[0] + c[1] * c[1]) + c[2] * c[2]))
    if not r < 1e-8:
        return (c[0] / r, c[1] / r, c[2] / r, s / r)
    ax, ay, az = abs(a[0]), abs(a[1]), abs(a[2])
    e = (0.0, 0.0, 1.0) if az < min(ax, ay) else (0.0, 1.0, 0.0) if ax > ay else (1.0, 0.0, 0.0)
    v = (a[1] * e[2] - a[2] * e[1], a[2] * e[0] - a[0] * e[2], a[0] * e[1] - a[1] * e[0])
    n = math.sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2])
    return (v[0] / n, v[1] / n, v[2] / n, 0.0)


def rotate(q, v):
    x, y, z, w = q
    u = np.array([x, y, z])
    return 2 * np.dot(u, v) * u + (w * w - np.dot(u, u)) * v + 2 * w * np.cross(u, v)


def test_shortest_arc_rotation():
    s45 = math.sin(math.pi / 4)
    assert probe.shortest_arc(np.array([0.0, 0, 1]), np.array([0.0, 0, 1])) == (0, 0, 0, 1)
    got = probe.shortest_arc(np.array([1.0, 0, 0]), np.array([0.0, 1, 0]))
    np.testing.assert_allclose(got, (0, 0, s45, s45), atol=1e-16)
    assert probe.shortest_arc(np.array([1.0, 0, 0]), np.array([-1.0, 0, 0])) == (0, 0, 1, 0)
    assert probe.shortest_arc(np.array([0.0, 0, 1]), np.array([0.0, 0, -1])) == py_arc((0.0, 0, 1), (0.0, 0, -1))
    rng = np.random.default_rng(4)
    for _ in range(200):
        a, b = rng.normal(size=(2, 3))
        a /= np.linalg.norm(a)
        b /= np.linalg.norm(b)
        if rng.random() < 0.2:
            b = -a
        got = probe.shortest_arc(a, b)
        assert got == py_arc(tuple(a), tuple(b))  # same operations, same bits
        np.testing.assert_allclose(rotate(got, a), b, atol=1e-12)


def test_triangle_corners():
    rng = np.random.default_rng(2)
    v = rng.random((30, 3))
    t = rng.integers(0, 30, size=(50, 3))
    corners, centroids = probe.triangle_corners(v, t)
    np.testing.assert_array_equal(corners, v[t].reshape(50, 9))
    np.testing.assert_array_equal(centroids, ((v[t[:, 0]] + v[t[:, 1]]) + v[t[:, 2]]) / 3)
    c, m = probe.triangle_corners(v, np.zeros((0, 3), np.int64))
    assert c.shape == (0, 9) and m.shape == (0, 3)


@pytest.mark.parametrize("n", [1, 2, 3, 4, 7, 100, 1001])
def test_percentile_matches_numpy_bit_for_bit(n):
    rng = np.random.default_rng(n)
    values = rng.normal(size=n) * 10.0 ** rng.integers(-3, 4, size=n)
    ps = [0, 1, 2.5, 10, 25, 33.3, 50, 66.7, 75, 90, 99.9, 100] + list(rng.uniform(0, 100, size=30))
    for p in ps:
        got = probe.percentile(values, p)
        ref = np.percentile(values, p)
        assert got == ref or (np.isnan(got) and np.isnan(ref)), (p, got, ref)


def test_percentile_edges():
    assert probe.percentile(np.array([3.0, 1, 2]), 50) == 2
    assert probe.percentile(np.array([1.0, 2, 3, 4]), 50) == 2.5
    assert probe.percentile(np.array([1.0, 2, 3, 4]), 100) == 4
    for p in (0, 37, 100):
        assert probe.percentile(np.array([5.5]), p) == 5.5
    assert np.isnan(probe.percentile(np.array([np.inf, 1.0]), 0))
    assert np.isnan(probe.percentile(np.array([np.nan, 1.0, 2.0]), 100))
    assert probe.percentile(np.array([np.nan, 1.0, 2.0]), 0) == 1.0
    assert probe.percentile(np.array([-np.nan, 1.0, 2.0]), 100) == 2.0  # negative NaN sorts first
    with pytest.raises(vh.PanicException):
        probe.percentile(np.zeros(0), 50)

"""format_fit_groups: the snapped point counts, the exact grouping of least total points, the
worked examples, the edge cases and the argument errors."""

import itertools
import math

import numpy as np
import pytest

vh = pytest.importorskip("vanto_hairkit_native")

BASE = [3, 5, 8, 12, 21, 32, 48, 64]


def snapped_counts(lengths, own, keep):
    """Per strand its snapped count, written from the description with plain Python."""
    allowed = sorted(set(BASE) | ({int(o) for o in own if o <= 64} if keep else set()))
    spacing = 0.006 if keep else 0.003
    out = []
    for i, length in enumerate(lengths):
        x = float(length) / spacing
        if math.isnan(x):
            q = 0
        elif x == math.inf:
            q = 2**32 - 1
        else:
            q = min(max(math.ceil(x), 0), 2**32 - 1)
        w = q if q == 2**32 - 1 else q + 1
        if keep:
            w = max(w, int(own[i]))
        out.append(next((a for a in allowed if a >= w), allowed[-1]))
    return out


def brute_force(lengths, own, group_count, keep):
    """Every grouping of at most group_count groups that ends with the largest count; least
    cost, then the lexicographically smallest index list."""
    snapped = snapped_counts(lengths, own, keep)
    if not snapped:
        return [], []
    values = sorted(set(snapped))
    n = len(values)
    best = None
    for size in range(1, min(group_count, n) + 1):
        for rest in itertools.combinations(range(n - 1), size - 1):
            chosen = list(rest) + [n - 1]
            cost = sum(min(values[c] for c in chosen if values[c] >= v) for v in snapped)
            if best is None or (cost, chosen) < best:
                best = (cost, chosen)
    counts = [values[c] for c in best[1]]
    groups = [next(g for g, c in enumerate(counts) if c >= v) for v in snapped]
    return counts, groups


def fit(lengths, own, group_count, keep):
    counts, groups = vh.format_fit_groups(np.asarray(lengths, np.float64), np.asarray(own, np.uint32),
                                          group_count, keep)
    assert counts.dtype == np.uint32 and groups.dtype == np.uint32
    return counts.tolist(), groups.tolist()


def test_worked_examples():
    assert fit([0.004, 0.01, 0.02, 0.05, 0.2], [0] * 5, 2, False) == ([21, 64], [0, 0, 0, 0, 1])
    assert fit([0.03], [10], 1, True) == ([10], [0])


@pytest.mark.parametrize("seed", range(6))
def test_matches_brute_force_on_random_cases(seed):
    rng = np.random.default_rng(seed)
    for _ in range(60):
        s = int(rng.integers(1, 40))
        lengths = rng.random(s) * rng.choice([0.02, 0.1, 0.3])
        special = rng.random(s)
        lengths[special < 0.05] = np.nan
        lengths[(special > 0.05) & (special < 0.08)] = -0.01
        lengths[special > 0.97] = np.inf
        keep = bool(rng.integers(0, 2))
        own = rng.choice([0, 1, 2, 4, 7, 10, 30, 64, 70], s) if keep else rng.integers(0, 100, s)
        group_count = int(rng.integers(1, 8))
        assert fit(lengths, own, group_count, keep) == brute_force(lengths, own, group_count, keep)


def test_ties_prefer_the_lexicographically_smaller_grouping():
    # counts 3, 5 and 8 in every small multiplicity; two groups: (3, 8) and (5, 8) tie when
    # 3a + 8(b + c) == 5(a + b) + 8c, e.g. a = 3, b = 2, c any: then (3, 8) comes first
    assert fit([0.006] * 3 + [0.012] * 2 + [0.02], [0] * 6, 2, False) == ([3, 8], [0, 0, 0, 1, 1, 1])
    for a, b, c in itertools.product(range(1, 6), repeat=3):
        lengths = [0.006] * a + [0.012] * b + [0.02] * c
        assert fit(lengths, [0] * len(lengths), 2, False) == brute_force(lengths, [0] * len(lengths), 2, False)


@pytest.mark.parametrize("length,expected", [
    (0.006, 3), (0.012, 5), (0.0, 3), (np.nan, 3), (-1.0, 3), (np.inf, 64), (-np.inf, 3), (1e300, 64),
    (0.0061, 5), (0.2, 64),
])
def test_snapped_count_of_one_strand(length, expected):
    assert fit([length], [0], 4, False) == ([expected], [0])


def test_keep_counts_limits():
    # a strand that owns 70 points and is short still gets 64; one that owns 2 and is short gets 2
    assert fit([0.001, 0.001], [70, 2], 5, True) == ([2, 64], [1, 0])
    # an own count of 0 is allowed but never wanted: a zero length wants one point
    assert fit([0.0], [0], 3, True) == ([3], [0])


def test_enough_groups_keeps_every_distinct_count():
    lengths = [0.2, 0.004, 0.05, 0.004, 0.01]
    assert fit(lengths, [0] * 5, 10, False) == ([3, 5, 21, 64], [3, 0, 2, 0, 1])
    # all strands snapping alike: one group
    assert fit([0.01] * 7, [0] * 7, 3, False) == ([5], [0] * 7)


@pytest.mark.parametrize("group_count", [0, 1, 2**64 - 1])
def test_no_strands(group_count):
    assert fit([], [], group_count, False) == ([], [])


def test_group_count_zero_with_strands_is_refused():
    with pytest.raises(ValueError, match="^There must be at least one group$"):
        fit([0.01], [3], 0, False)


def test_argument_errors():
    with pytest.raises(ValueError, match="^Lengths and counts must match$"):
        vh.format_fit_groups(np.zeros(3), np.zeros(4, np.uint32), 2, False)
    with pytest.raises(TypeError, match="not contiguous"):
        vh.format_fit_groups(np.zeros(6)[::2], np.zeros(3, np.uint32), 2, False)
    with pytest.raises(TypeError, match="not contiguous"):
        vh.format_fit_groups(np.zeros(3), np.zeros(6, np.uint32)[::2], 2, False)
    with pytest.raises(TypeError) as e:
        vh.format_fit_groups(np.zeros(3), np.zeros(3, np.int64), 2, False)
    assert "while processing 'own'" in str(e.value.__notes__)
    with pytest.raises(TypeError):
        vh.format_fit_groups(np.zeros(3), np.zeros(3, np.uint32), 2, 1)
    with pytest.raises(OverflowError):
        vh.format_fit_groups(np.zeros(3), np.zeros(3, np.uint32), -1, False)
    # keywords and a NumPy bool
    counts, groups = vh.format_fit_groups(lengths=np.array([0.01]), own=np.array([4], np.uint32),
                                          group_count=np.int64(1), keep_counts=np.bool_(True))
    assert counts.tolist() == [4] and groups.tolist() == [0]  # the own count is allowed


def test_large_input_matches_numpy():
    rng = np.random.default_rng(1)
    lengths = rng.random(200_000) * 0.25
    counts, groups = vh.format_fit_groups(lengths, np.zeros(len(lengths), np.uint32), 100, False)
    allowed = np.array(BASE)
    wanted = np.ceil(lengths / 0.003) + 1
    snapped = allowed[np.minimum(np.searchsorted(allowed, wanted), len(allowed) - 1)]
    np.testing.assert_array_equal(counts, np.unique(snapped))
    np.testing.assert_array_equal(counts[groups], snapped)

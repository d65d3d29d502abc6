"""Regroom's first stage: checks, matching of the new strands to the current ones, the added
strands' sources and the new strand order (through the probe module)."""

import re

import numpy as np
import pytest
from scipy.spatial import cKDTree

import resource_fixtures_guided as fg
import vanto_hairkit_native as vh
import vanto_hairkit_probe as probe

COMPLEX = "These strands move in a way that can't take new strands or lose any: load them with Keep It Moving off"
FEW = "Some strands have fewer than two points"
EMPTY = "Regroom needs at least one strand"
LODS = "LOD count must be from 1 to 6"
NOTHING = "The groom has no strands for new strands to copy"
SUM = "The strands' point counts don't add up to their points"
OTHER_HEAD = "The head isn't an Orvel head with the groom's vertices (use the head Quarn exports)"
MASK = (1 << 64) - 1


def strand_head(points):
    tris = np.array([[0, 1, 2], [1, 2, 3]], np.int64)
    return vh.StrandHead([(np.ascontiguousarray(points), tris, np.zeros((2, 3, 2)))])


def with_render_keys(s, seed):
    """The set with shuffled render keys on the skin-bound strands (low byte kept)."""
    rec = np.frombuffer(s.groom_streams[452], "<u4").reshape(-1, 3).copy()
    keys = np.random.default_rng(seed).permutation(len(rec)) % 3  # ties on purpose
    rec[:, 0] = (rec[:, 0] & 0xFF) | (keys.astype(np.uint32) << 8)
    return fg.rebuilt(s, groom_streams={452: rec.tobytes()})


@pytest.fixture(scope="module")
def setup():
    s = with_render_keys(fg.guided_set(seed=0), 5)
    g = fg.load(s)
    head = strand_head(s.head)
    pts, counts, _ = g.strands(s.head)
    return s, g, head, pts, counts


def plan(g, pts, counts, head, lod=1, seed=0):
    return probe.regroom_plan_probe(g, np.ascontiguousarray(pts), np.asarray(counts, np.uint32), head, lod, 1.0,
                                    seed=seed)


def split(pts, counts):
    off = np.concatenate([[0], np.cumsum(np.asarray(counts, np.int64))])
    return [pts[off[i]:off[i + 1]] for i in range(len(counts))]


def join(strands):
    return np.concatenate(strands), np.array([len(x) for x in strands], np.uint32)


# --- references ----------------------------------------------------------------------------------


def mix(z):
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9 & MASK
    z = (z ^ (z >> 27)) * 0x94D049BB133111EB & MASK
    return z ^ (z >> 31)


def added_priorities(seed, a, kept):
    state = mix((seed + 0x910A2DEC89025CC1) & MASK)
    out = []
    for _ in range(a):
        state = (state + 0x9E3779B97F4A7C15) & MASK
        out.append((mix(state) >> 11) * 2.0 ** -53 * float(kept))
    return out


def render_order(keys):
    return sorted(range(len(keys)), key=lambda i: (keys[i], i))


def expected_order(r, seed):
    keys = list(r["render_keys"])
    kept = [(k + 0.5, (0, i)) for k, i in enumerate(i for i in render_order(keys) if r["current_match"][i] >= 0)]
    pr = added_priorities(seed, len(r["added"]), len(kept))
    added = [(p, (1, l)) for l, p in enumerate(pr)]
    entries = kept + added
    return [e[1] for e in sorted(entries, key=lambda e: e[0])]  # stable


def chain_dp(offsets, cur, cost):
    """O(C^2): the longest strictly increasing chain, cheapest among the longest."""
    cands = [(j, int(cur[k]), float(cost[k])) for j in range(len(offsets) - 1) for k in range(offsets[j], offsets[j + 1])]
    best = []
    for a, (j, i, c) in enumerate(cands):
        length, total, pred = 1, c, -1
        for b in range(a):
            jb, ib, _ = cands[b]
            if jb < j and ib < i:
                lb, cb = best[b][0], best[b][1]
                if lb + 1 > length or (lb + 1 == length and cb + c < total):
                    length, total, pred = lb + 1, cb + c, b
        best.append((length, total, pred))
    if not best:
        return 0, 0.0, {}
    top = max(range(len(best)), key=lambda a: (best[a][0], -best[a][1]))
    pairs, a = {}, top
    while a >= 0:
        pairs[cands[a][0]] = cands[a][1]
        a = best[a][2]
    return best[top][0], best[top][1], pairs


# --- the call's edge cases -----------------------------------------------------------------------


def test_identity_keeps_everything_in_render_order(setup):
    s, g, head, pts, counts = setup
    r = plan(g, pts, counts, head)
    n = len(counts)
    assert r["skin"] == len(s.counts) and r["skin"] + r["follow"] == n
    assert list(r["render_order"]) == render_order(list(r["render_keys"]))
    assert list(r["render_order"]) != list(range(n))  # the keys do reorder
    assert list(r["new_match"]) == list(range(n)) and list(r["current_match"]) == list(range(n))
    assert r["chain_length"] == n and r["chain_cost"] == 0.0
    assert len(r["added"]) == 0 and r["removed"] == 0
    assert [tuple(p) for p in r["order"]] == [(0, i) for i in r["render_order"]]
    assert list(r["priority"]) == [k + 0.5 for k in range(n)]
    assert r["unchanged"].all()
    # Another seed draws nothing here: the same plan.
    r2 = plan(g, pts, counts, head, seed=99)
    assert np.array_equal(r2["order"], r["order"])
    # The kept strands' points are the call's.
    strands = split(pts, counts)
    want = np.concatenate([strands[i] for i in r["render_order"]])
    assert np.array_equal(r["order_points"], want)


@pytest.mark.parametrize("shift, kept", [(4e-5, True), (6e-5, False)])
@pytest.mark.parametrize("t", [2, 9])  # a skin-bound strand, a follow strand
def test_a_moved_root(setup, shift, kept, t):
    s, g, head, pts, counts = setup
    strands = split(pts.copy(), counts)
    strands[t] = strands[t] + np.array([shift, 0.0, 0.0])
    new_pts, new_counts = join(strands)
    r = plan(g, new_pts, new_counts, head, seed=3)
    if kept:
        assert r["new_match"][t] == t and len(r["added"]) == 0
    else:
        assert list(r["added"]) == [t] and r["removed"] == 1 and r["current_match"][t] == -1
        # Nearest shape is its old self: same role, same count, own points bit for bit.
        assert r["added_source"][0] == t and r["added_target"][0] == counts[t]
        assert np.array_equal(r["added_points"], strands[t])
        pos = [p for p, o in enumerate(r["order"]) if tuple(o) == (1, 0)][0]
        assert pos in (r["moving_list"] if t >= r["skin"] else r["skin_list"])
        assert r["source"][pos] == t
    assert [tuple(p) for p in r["order"]] == expected_order(r, 3)


def test_one_point_more_is_added_and_resampled(setup):
    s, g, head, pts, counts = setup
    strands = split(pts.copy(), counts)
    t = 3
    old = strands[t]
    # The same polyline with one more point (the first segment split in two).
    strands[t] = np.insert(old, 1, (old[0] + old[1]) / 2, axis=0)
    new_pts, new_counts = join(strands)
    r = plan(g, new_pts, new_counts, head)
    assert list(r["added"]) == [t] and r["removed"] == 1 and r["current_match"][t] == -1
    # The source is the nearest current strand by shape key (brute force, ties to the lower index).
    keys = probe.regroom_shape_keys(pts, counts.astype(np.int64))
    mine = probe.regroom_shape_keys(strands[t], np.array([len(strands[t])]))
    d = ((keys - mine) ** 2).sum(1)
    src = int(np.argmin(d))
    assert r["added_source"][0] == src and r["added_target"][0] == counts[src]
    assert len(r["added_points"]) == counts[src]
    assert np.allclose(r["added_points"][0], strands[t][0])
    assert np.allclose(r["added_points"][-1], strands[t][-1])


def test_swapped_strands_keep_the_lower_new_index(setup):
    s, g, head, pts, counts = setup
    strands = split(pts.copy(), counts)
    a, b = 7, 8
    strands[a], strands[b] = strands[b], strands[a]
    new_pts, new_counts = join(strands)
    r = plan(g, new_pts, new_counts, head)
    assert r["new_match"][a] == b and r["new_match"][b] == -1
    assert list(r["added"]) == [b] and r["removed"] == 1 and r["current_match"][a] == -1
    assert r["chain_length"] == len(counts) - 1 and r["chain_cost"] == 0.0


def test_nothing_kept_gives_call_order(setup):
    s, g, head, pts, counts = setup
    r = plan(g, pts + 1.0, counts, head, seed=12345)
    n = len(counts)
    assert list(r["added"]) == list(range(n)) and r["removed"] == n
    assert [tuple(p) for p in r["order"]] == [(1, l) for l in range(n)]
    assert not r["priority"].any()


def test_priorities_follow_the_seeded_stream(setup):
    s, g, head, pts, counts = setup
    strands = split(pts.copy(), counts)
    # Three new strands far away, the rest kept.
    extra = [x + 0.5 for x in strands[:3]]
    new_pts, new_counts = join(strands + extra)
    results = {}
    for seed in (0, 1, MASK):
        r = plan(g, new_pts, new_counts, head, seed=seed)
        kept = len(counts) - r["removed"]
        pr = added_priorities(seed, len(r["added"]), kept)
        got = sorted(p for p, o in zip(r["priority"], r["order"]) if o[0] == 1)
        assert got == sorted(pr)
        assert [tuple(p) for p in r["order"]] == expected_order(r, seed)
        results[seed] = r
    # Another seed moves only the added strands.
    a, b = results[0], results[1]
    kept_a = [tuple(o) for o in a["order"] if o[0] == 0]
    kept_b = [tuple(o) for o in b["order"] if o[0] == 0]
    assert kept_a == kept_b and not np.array_equal(a["order"], b["order"])


def test_same_result_at_any_thread_count(setup):
    s, g, head, pts, counts = setup
    rng = np.random.default_rng(4)
    strands = split(pts.copy(), counts)
    strands = [x + rng.normal(size=3) * 3e-5 for x in strands] + [x[::-1] + 0.3 for x in strands]
    new_pts, new_counts = join(strands)
    probe.set_threads(1)
    try:
        one = plan(g, new_pts, new_counts, head, seed=8)
    finally:
        probe.set_threads(0)
    many = plan(g, new_pts, new_counts, head, seed=8)
    for k in one:
        assert np.array_equal(np.asarray(one[k]), np.asarray(many[k])), k


# --- candidates and chain ------------------------------------------------------------------------


def random_clumps(rng, n, centres, lo=2, hi=4):
    clumps = len(centres)
    counts = rng.integers(lo, hi + 1, n)
    roots = centres[rng.integers(0, clumps, n)] + rng.normal(size=(n, 3)) * 3e-5
    pts = []
    for r, c in zip(roots, counts):
        pts.append(np.vstack([r, r + rng.normal(size=(c - 1, 3)) * 1e-3]))
    return np.concatenate(pts), counts.astype(np.int64)


def test_candidates_equal_ball_query_with_equal_counts():
    rng = np.random.default_rng(11)
    centres = rng.normal(size=(40, 3)) * 0.01
    cp, cc = random_clumps(rng, 600, centres)
    np_, nc = random_clumps(rng, 500, centres)
    off, cur, cost = probe.regroom_candidates(cp, cc, np_, nc)
    croots = cp[np.concatenate([[0], np.cumsum(cc)[:-1]])]
    nstarts = np.concatenate([[0], np.cumsum(nc)[:-1]])
    cstarts = np.concatenate([[0], np.cumsum(cc)[:-1]])
    d2 = ((np_[nstarts][:, None, :] - croots[None, :, :]) ** 2).sum(-1)
    assert not np.any(np.abs(d2 - 2.5e-9) < 1e-15)  # nothing on the exact reach
    balls = cKDTree(croots).query_ball_point(np_[nstarts], 5e-5)
    total = 0
    for j in range(len(nc)):
        want = sorted(i for i in balls[j] if cc[i] == nc[j])
        got = cur[off[j]:off[j + 1]]
        assert sorted(got) == want
        for i, c in zip(got, cost[off[j]:off[j + 1]]):
            a = np_[nstarts[j]:nstarts[j] + nc[j]]
            b = cp[cstarts[i]:cstarts[i] + cc[i]]
            assert c == pytest.approx(((a - b) ** 2).sum(), rel=1e-12, abs=1e-300)
        total += len(want)
    assert total > 500  # clumps give several candidates each


@pytest.mark.parametrize("seed", range(6))
def test_chain_equals_the_quadratic_programme(seed):
    rng = np.random.default_rng(seed)
    n, m = 40, 35
    lists = [sorted(rng.choice(m, rng.integers(0, 5), replace=False), key=lambda _: rng.random()) for _ in range(n)]
    off = np.concatenate([[0], np.cumsum([len(x) for x in lists])]).astype(np.int64)
    cur = np.array([i for x in lists for i in x], np.int64)
    cost = rng.random(len(cur))  # tie-free
    length, total, pairs = chain_dp(off, cur, cost)
    for block in (1, 3, n):
        nm, cm, ln, c, _ = probe.regroom_chain(off, cur, cost, m, block)
        assert ln == length and c == pytest.approx(total, abs=1e-12)
        assert {j: int(i) for j, i in enumerate(nm) if i >= 0} == pairs
        for j, i in enumerate(nm):
            if i >= 0:
                assert cm[i] == j
        assert (cm >= 0).sum() == len(pairs)


def test_chain_over_one_dense_clump_keeps_few_records():
    # Every new strand a candidate of every current strand: the records a chain can still reach
    # stay few although the candidates are quadratic.
    n = 300
    off = np.arange(n + 1, dtype=np.int64) * n
    cur = np.tile(np.arange(n), n).astype(np.int64)
    cost = np.abs(np.subtract.outer(np.arange(n), np.arange(n))).ravel().astype(np.float64)
    nm, cm, ln, c, live = probe.regroom_chain(off, cur, cost, n, 7)
    assert ln == n and c == 0.0 and list(nm) == list(range(n))
    assert live < 4 * n


# --- failures --------------------------------------------------------------------------------


def test_failures_come_in_order(setup):
    s, g, head, pts, counts = setup
    small = strand_head(s.head[:4])  # names too few vertices for the bind set
    gc = fg.load(s, complex_structure=True)
    with pytest.raises(ValueError, match="^" + re.escape(COMPLEX)):
        plan(gc, pts, counts, head)
    c1 = counts.copy()
    c1[0], c1[1] = 1, c1[1] + c1[0] - 1
    with pytest.raises(ValueError, match="^" + re.escape(COMPLEX)):
        plan(gc, pts, c1, small)
    with pytest.raises(ValueError, match="^" + re.escape(FEW)):
        plan(g, pts, c1, small)
    with pytest.raises(ValueError, match="^" + re.escape(OTHER_HEAD)):
        plan(g, pts, counts, small)
    with pytest.raises(ValueError, match="^" + re.escape(EMPTY)):
        plan(g, np.zeros((0, 3)), np.zeros(0, np.uint32), small)
    for lod in (0, 7, MASK):
        with pytest.raises(ValueError, match="^" + re.escape(LODS)):
            plan(g, pts, counts, small, lod=lod)
    # A groom that is not mesh-driven never reads the LOD count.
    gn = fg.load(s, mesh_driven=False)
    pn, cn, _ = gn.strands(s.head)
    assert plan(gn, pn, cn, small, lod=0)["removed"] == 0


def test_a_groom_without_strands_cannot_take_new_ones(setup):
    s, g, head, pts, counts = setup
    e = fg.guided_set(seed=0, skin=0, follow=0)
    ge = fg.load(e, mesh_driven=False)
    with pytest.raises(ValueError, match="^" + re.escape(NOTHING)):
        plan(ge, pts, counts, head)


def test_argument_errors(setup):
    s, g, head, pts, counts = setup
    with pytest.raises(ValueError, match="^" + re.escape(SUM)):
        plan(g, pts[:-1], counts, head)
    with pytest.raises(TypeError, match="not contiguous"):
        probe.regroom_plan_probe(g, pts, np.repeat(counts.astype(np.uint32), 2)[::2], head, 1, 1.0)
    with pytest.raises(TypeError, match="not contiguous"):
        probe.regroom_plan_probe(g, np.asfortranarray(pts), counts.astype(np.uint32), head, 1, 1.0)
    with pytest.raises(TypeError):
        probe.regroom_plan_probe(g, pts, counts.astype(np.int64), head, 1, 1.0)
    with pytest.raises(TypeError):
        probe.regroom_plan_probe(g, pts, counts.astype(np.uint32), s.head, 1, 1.0)
    with pytest.raises(OverflowError):
        probe.regroom_plan_probe(g, pts, counts.astype(np.uint32), head, -1, 1.0)
    with pytest.raises(TypeError):
        probe.regroom_plan_probe(g, pts, counts.astype(np.uint32), head, 1, 1.0, seed=None)
    # By keyword, seed left out.
    r = probe.regroom_plan_probe(g, points=pts, counts=counts.astype(np.uint32), head=head, lod_count=1,
                                 density=2.0)
    assert r["removed"] == 0


def test_a_current_strand_without_points_is_never_matched_nor_a_source(setup):
    s, g, head, pts, counts = setup
    rec = np.frombuffer(s.groom_streams[452], "<u4").reshape(-1, 3).copy()
    last = len(rec) - 1  # its root would lie past the skin-bound points
    rec[last, 1] &= ~np.uint32(255 << 16)
    t = fg.rebuilt(s, groom_streams={452: rec.tobytes()})
    ge = fg.load(t)
    p2, c2, _ = ge.strands(s.head)
    assert c2[last] == 0
    strands = [x for x in split(p2, c2) if len(x)]
    # The new strands: the others as they are, plus copies far away to be added.
    new_pts, new_counts = join(strands + [x + 0.5 for x in strands])
    r = plan(ge, new_pts, new_counts, head)
    assert r["current_match"][last] == -1 and r["removed"] == 1
    assert len(r["added"]) == len(strands) and last not in set(r["added_source"])


def test_new_points_with_nan_are_added_and_placed_alike_at_any_thread_count(setup):
    s, g, head, pts, counts = setup
    strands = split(pts.copy(), counts)
    bad = strands[4].copy()
    bad[0, 1] = np.nan
    worse = strands[9].copy()
    worse[2] = np.nan
    new_pts, new_counts = join(strands + [bad, worse])
    r = plan(g, new_pts, new_counts, head)
    n = len(counts)
    assert list(r["added"]) == [n, n + 1] and r["removed"] == 0
    probe.set_threads(1)
    try:
        one = plan(g, new_pts, new_counts, head)
    finally:
        probe.set_threads(0)
    for k in ("added_source", "order", "source"):
        assert np.array_equal(one[k], r[k])
    # The sources are those of a search started at current strand 0.
    keys = probe.regroom_shape_keys(pts, counts.astype(np.int64))
    mine = probe.regroom_shape_keys(np.concatenate([bad, worse]), np.array([len(bad), len(worse)]))
    assert list(r["added_source"]) == list(probe.kd_hinted(keys, mine, np.zeros(2, np.int64)))


def test_match_stage_sources_are_the_nearest_shapes():
    rng = np.random.default_rng(21)
    centres = rng.normal(size=(300, 3)) * 0.05
    cp, cc = random_clumps(rng, 2000, centres, 2, 9)
    np_, nc = random_clumps(rng, 1500, centres, 2, 9)
    match, added, source = probe.regroom_match_stage(cp, cc, np_, nc)
    assert 0 < len(added) < len(nc) and (match >= 0).sum() + len(added) == len(nc)
    keys = probe.regroom_shape_keys(cp, cc)
    off = np.concatenate([[0], np.cumsum(nc)])
    strands = [np_[off[j]:off[j + 1]] for j in added]
    mine = probe.regroom_shape_keys(np.concatenate(strands), nc[added])
    d = ((mine[:, None, :] - keys[None, :, :]) ** 2).sum(-1)
    assert list(source) == list(np.argmin(d, 1))


@pytest.mark.parametrize("kept, added, want", [
    # An added priority exactly k + 0.5 comes right after the k-th kept strand.
    ([0.5, 1.5, 2.5], [1.5], [0, 1, 3, 2]),
    ([0.5, 1.5, 2.5], [0.5, 0.5], [0, 3, 4, 1, 2]),
    ([0.5, 1.5], [0.0, 2.0, 1.9999999999999998], [2, 0, 1, 4, 3]),
    # No kept strand: every priority is 0 and the call order stays.
    ([], [0.0, 0.0, 0.0], [0, 1, 2]),
    # Total order: -0.0 before +0.0.
    ([0.5], [0.0, -0.0], [2, 1, 0]),
    # Already in order, ties included: the given order stays.
    ([0.5, 1.5, 2.5], [], [0, 1, 2]),
    ([0.5], [0.5, 0.5, 3.0], [0, 1, 2, 3]),
    ([], [-0.0, 0.0], [0, 1]),
    ([], [0.0, -0.0], [1, 0]),
    # One step out of order at the end, then at the start.
    ([0.5, 1.5, 2.5], [2.0], [0, 1, 3, 2]),
    ([0.5, 1.5], [0.25], [2, 0, 1]),
    # NaN: a positive one after every number, a negative one before.
    ([0.5, 1.5], [np.nan], [0, 1, 2]),
    ([0.5, 1.5], [-np.nan], [2, 0, 1]),
])
def test_priority_order_ties(kept, added, want):
    got = probe.regroom_order_by_priority(np.array(kept + added, np.float64))
    assert list(got) == want


def total_order_keys(values):
    """IEEE total-order keys of float64 values as signed integers (negative values reversed)."""
    bits = np.asarray(values, np.float64).view(np.int64)
    return np.where(bits < 0, bits ^ np.int64(0x7FFFFFFFFFFFFFFF), bits)


@pytest.mark.parametrize("seed, n, presorted", [(0, 1, True), (1, 500, True), (2, 500, False), (3, 2000, False)])
def test_priority_order_is_the_stable_total_order(seed, n, presorted):
    # Few distinct values (many ties), both zeros and both NaN signs among them.
    rng = np.random.default_rng(seed)
    pool = np.array([-np.nan, -1.5, -0.0, 0.0, 0.5, 0.5000000000000001, 2.0, np.inf, np.nan])
    values = pool[rng.integers(0, len(pool), n)]
    if presorted:
        values = values[np.argsort(total_order_keys(values), kind="stable")]
    want = np.argsort(total_order_keys(values), kind="stable")
    assert list(probe.regroom_order_by_priority(values)) == list(want)


def test_a_clump_past_one_candidate_block_matches_like_one_block():
    # 1,100 strands on one root: 1.21 million candidates, more than one block of the stage.
    rng = np.random.default_rng(5)
    n, per = 1100, 3
    cur = np.zeros((n, per, 3))
    cur[:, 1:] = rng.normal(0, 0.004, (n, per - 1, 3))
    new = cur[rng.permutation(n)] + rng.normal(0, 1e-6, cur.shape)
    new[:, 0] = rng.normal(0, 1e-6, (n, 3))
    counts = np.full(n, per, np.int64)
    cp, np_ = cur.reshape(-1, 3), new.reshape(-1, 3)
    off, ci, cost = probe.regroom_candidates(cp, counts, np_, counts)
    assert len(ci) > (1 << 20)
    want = probe.regroom_chain(off, ci, cost, n, n)
    match, added, _ = probe.regroom_match_stage(cp, counts, np_, counts)
    assert np.array_equal(match, want[0])
    assert list(added) == [j for j in range(n) if want[0][j] < 0]


@pytest.mark.parametrize("new_count, centres, duplicated", [(40000, 3000, False), (36000, 800, True)])
def test_many_new_strands_match_like_one_pass(new_count, centres, duplicated):
    # Enough new strands for the match to scan them in pieces while the chain takes the ones
    # before: the chain over one pass of every candidate is the reference. Duplicated current
    # strands tie in cost.
    rng = np.random.default_rng(new_count)
    c = rng.normal(size=(centres, 3)) * 0.05
    cp, cc = random_clumps(rng, 30000, c, 2, 3)
    if duplicated:
        cp, cc = np.concatenate([cp, cp]), np.concatenate([cc, cc])
    np_, nc = random_clumps(rng, new_count, c, 2, 3)
    off, ci, cost = probe.regroom_candidates(cp, cc, np_, nc)
    assert np.count_nonzero(np.diff(off) > 1) > 1000
    want = probe.regroom_chain(off, ci, cost, len(cc), len(nc))  # one block of every candidate
    match, added, _ = probe.regroom_match_stage(cp, cc, np_, nc)
    assert np.array_equal(match, want[0])
    assert list(added) == [j for j in range(len(nc)) if want[0][j] < 0]


# Roots crowded (many in reach: a scan of every key, or with many such queries the tree) or
# spread out (a few roots in reach).
@pytest.mark.parametrize("spread, far_count", [(1e-3, 100), (0.05, 100), (1e-3, 12000)])
def test_shape_sources_equal_brute_force(spread, far_count):
    rng = np.random.default_rng(8)
    n, per = 1500, 5
    cur = np.cumsum(rng.normal(0, 0.004, (n, per, 3)), axis=1)
    cur += rng.normal(0, spread, (n, 1, 3)) - cur[:, :1]
    near = cur[rng.integers(0, n, 200)] + rng.normal(0, 5e-4, (200, 1, 3))
    far = np.cumsum(rng.normal(0, 0.01, (far_count, per, 3)), axis=1)
    add = np.concatenate([near, far])
    cc, ac = np.full(n, per, np.int64), np.full(len(add), per, np.int64)
    got = probe.regroom_shape_sources(cur.reshape(-1, 3), cc, add.reshape(-1, 3), ac)
    keys = probe.regroom_shape_keys(cur.reshape(-1, 3), cc)
    mine = probe.regroom_shape_keys(add.reshape(-1, 3), ac)
    assert list(got) == list(probe.kd_hinted(keys, mine, np.zeros(len(add), np.int64)))
    if far_count <= 100:
        d = ((mine[:, None, :] - keys[None, :, :]) ** 2).sum(-1)
        assert list(got) == list(np.argmin(d, 1))

"""Regroom's moving strands: the guides of added moving strands, and the whole stage on a loaded
groom (edits, guide displacement, the new follow, translations, targets, refit and packing),
through the probe module."""

import re

import numpy as np
import pytest

import resource_fixtures_guided as fg
import vanto_hairkit_native as vh
import vanto_hairkit_probe as probe

NO_GUIDES = "A new strand's group has no guides"
BLOCK_PAST = "The resource is damaged: a moving strand's block reaches past the simulation's follow rows"
GUIDE_PAST = "The resource is damaged: a guide reaches past the simulation's guide points"
SHAPE = re.compile(r"^\d+ moving strands miss their shape by up to (\d+\.\d|inf) mm$")
MOVING_TEXTS = {
    "Some moving strands fold back onto themselves: smooth them",
    "Some moving strands can't be stored close enough to their guides",
    "Some strands fold back onto themselves: smooth them",  # the guide encoding's
    "A strand reaches too far from its root to pack",
}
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


# --- the whole stage on a loaded groom -----------------------------------------------------------

# Runs tagged with their own group: group 0 has three guides, 2 two and 4 one; 1 and 3 are not
# guided (their kind words are 65536).
TAGGED_RUNS = [(8, 3, 0), (5, 2, 1), (6, 2, 2), (1, 1, 3), (3, 1, 4)]
TOL = 0.0015


def strand_head(points):
    tris = np.array([[0, 1, 2], [1, 2, 3]], np.int64)
    return vh.StrandHead([(np.ascontiguousarray(points), tris, np.zeros((2, 3, 2)))])


@pytest.fixture(scope="module")
def gset():
    return fg.guided_set(seed=0, runs=TAGGED_RUNS, follow=10)


def loaded(s, mesh_driven=True, bind_res=True):
    g = fg.load(s, mesh_driven=mesh_driven, bind_res=bind_res)
    pts, counts, _ = g.strands(s.head)
    return g, np.array(pts), np.array(counts, np.uint32)


def stage(g, pts, counts, s, seed=0):
    return probe.regroom_moving_probe(g, np.ascontiguousarray(pts, np.float64), np.asarray(counts, np.uint32),
                                      strand_head(s.head), 1, 1.0, seed=seed)


def split(pts, counts):
    off = np.concatenate([[0], np.cumsum(np.asarray(counts, np.int64))])
    return [pts[off[i]:off[i + 1]].copy() for i in range(len(counts))]


def join(strands):
    return np.concatenate(strands), np.array([len(x) for x in strands], np.uint32)


def starts(counts):
    return np.concatenate([[0], np.cumsum(np.asarray(counts, np.int64))])


def stored_follow(s):
    return probe.follow_vectors(vh.StrandFollow.read(s.groom(), s.sim(), False))


def follow_records(s):
    return np.frombuffer(s.groom_streams[468], "<u4").reshape(-1, 3)


def placed(r):
    """The result's follow placed on its guides."""
    f = probe.follow_from_parts(r["counts"].astype(np.uint32), r["scales"].astype(np.uint8),
                                r["weights"].astype(np.uint8), r["modes"].astype(np.uint8),
                                r["guide_indices"].astype(np.uint32), r["anchor_offsets"].astype(np.int32),
                                np.ascontiguousarray(r["residuals"]))
    return np.asarray(f.place(r["guide_points"], r["guide_frames"]), np.float64)


def assert_fitted(r):
    per = np.repeat(np.arange(len(r["counts"])), r["counts"])
    miss = np.linalg.norm(placed(r) - r["targets"], axis=1)
    worst = np.zeros(len(r["counts"]))
    np.maximum.at(worst, per, miss)
    assert worst.max(initial=0.0) <= TOL and r["worst"] == pytest.approx(worst.max(initial=0.0), abs=1e-9)


def expected_translations(s, r, mesh_driven, bind_res):
    if not (mesh_driven and bind_res):
        return np.zeros((len(r["counts"]), 3))
    return fg.guide_translations(s, s.head, r)


@pytest.mark.parametrize("mesh_driven, bind_res", [(True, True), (False, True), (True, False)])
def test_identity_keeps_the_stored_follow_and_codes(gset, mesh_driven, bind_res):
    s = gset
    g, pts, counts = loaded(s, mesh_driven, bind_res)
    r = stage(g, pts, counts, s)
    skin, v = len(s.counts), stored_follow(s)
    assert r["unchanged"].all() and r["kept"].all() and not r["delta"].any()
    pairs = r["order"][r["moving_list"]]
    assert (pairs[:, 0] == 0).all()
    fs = pairs[:, 1] - skin
    assert sorted(fs) == list(range(len(s.strands)))
    off = starts(v["counts"])
    idx = np.concatenate([np.arange(off[f], off[f + 1]) for f in fs])
    for key in ("counts", "scales", "weights"):
        assert np.array_equal(r[key], v[key][fs]), key
    for key in ("modes", "guide_indices", "anchor_offsets", "residuals"):
        assert np.array_equal(r[key], v[key][idx]), key
    rec = follow_records(s)
    assert np.array_equal(r["follow_guides"], np.frombuffer(s.groom_streams[4], "<u8")[fs])
    assert np.array_equal(r["blocks"], rec[fs, 0] & 0xFF)
    # Unmoved guides give the simulation data back; the targets are the stored placement.
    assert r["sim"] == s.sim_image[0] and np.array_equal(r["guide_points"], s.guide_points)
    rest = np.asarray(vh.StrandFollow.read(s.groom(), s.sim(), False).place(s.guide_points, s.frames), np.float64)
    assert np.array_equal(r["targets"], rest[idx])
    np.testing.assert_allclose(r["translations"], expected_translations(s, r, mesh_driven, bind_res), atol=1e-12)
    # Every strand packs to its stored codes.
    for k, f in enumerate(fs):
        assert r["widths"][k] == (rec[f, 1] >> 8) & 0xFF
        n = (int(v["counts"][f]) * int(r["widths"][k]) + 7) // 8
        for key, d in (("x", 52), ("y", 100), ("z", 148)):
            assert r[key][r["byte_offsets"][k]:][:n] == s.groom_streams[d][rec[f, 2]:][:n]
    assert r["worst"] <= TOL


def boundary_step(o):
    """The smallest x with x - o >= 1e-6 (differences exact), and the largest below it."""
    x = o + 1e-6
    while x - o < 1e-6:
        x = np.nextafter(x, np.inf)
    while np.nextafter(x, -np.inf) - o >= 1e-6:
        x = np.nextafter(x, -np.inf)
    return x, np.nextafter(x, -np.inf)


@pytest.mark.parametrize("move, edited", [
    (5e-7, False), (2e-6, True), ("at", True), ("below", False), ("root", False)])
def test_edits_of_kept_moving_points(gset, move, edited):
    s = gset
    g, pts, counts = loaded(s, mesh_driven=False)  # translations zero: the call's points are the placement
    skin, v = len(s.counts), stored_follow(s)
    k = 2
    row = int(np.sum(s.counts)) + int(starts(v["counts"])[k]) + (0 if move == "root" else 1)
    new = pts.copy()
    if move == "root":
        new[row, 0] += 3e-5
    elif isinstance(move, str):
        at, below = boundary_step(pts[row, 0])
        new[row, 0] = at if move == "at" else below
    else:
        new[row, 1] += move
    r = stage(g, new, counts, s)
    want_flags = np.ones(skin + len(s.strands), bool)
    want_flags[skin + k] = not edited
    assert np.array_equal(r["unchanged"].astype(bool), want_flags) and r["kept"].all()
    q = row - int(np.sum(s.counts))
    others = np.delete(np.arange(len(r["delta"])), q)
    assert not r["delta"][others].any()
    if not edited:
        assert not r["delta"][q].any() and r["sim"] == s.sim_image[0]
        return
    assert np.array_equal(r["delta"][q], new[row] - pts[row]) and np.array_equal(r["edited"][q], new[row])
    # The guides move by the tables of the displacements (roots kept, kept strands only).
    want = fg.reference_guide_tables(v, len(s.guide_points), s.guides, s.masks, r["delta"], True, r["kept"])
    assert np.array_equal(r["guide_points"], (s.guide_points.astype(np.float64) + want).astype(np.float32))
    m = int(np.flatnonzero(r["order"][r["moving_list"]][:, 1] == skin + k)[0])
    at = int(starts(r["counts"])[m]) + 1
    assert np.array_equal(r["targets"][at], new[row].astype(np.float32).astype(np.float64))
    assert_fitted(r)
    # Points whose stored values the moved guides still place on their targets keep them.
    fs = r["order"][r["moving_list"]][:, 1] - skin
    idx = np.concatenate([np.arange(starts(v["counts"])[f], starts(v["counts"])[f + 1]) for f in fs])
    stored = dict(r, residuals=v["residuals"][idx], scales=v["scales"][fs])
    same = (placed(stored) == r["targets"]).all(axis=1)
    assert 0 < same.sum() < len(same)
    assert np.array_equal(r["residuals"][same], stored["residuals"][same])


def copies(s, pts, counts, follow_strands, shift=3e-4, extra=()):
    """The current strands plus shifted copies of some follow strands (too far to be matched,
    nearest in shape to their original)."""
    strands = split(pts, counts)
    skin = len(s.counts)
    added = [strands[skin + f] + np.array([shift, 0.0, 0.0]) for f in follow_strands]
    return join(strands + added + list(extra))


def guide_tables_of(s):
    d = s.sim_desc
    rows = np.zeros(d["entry_count"], np.int64)
    anchors = np.zeros(d["entry_count"], np.int64)
    for e, (row, first, _, _) in d["entries"].items():
        rows[e], anchors[e] = row, first
    counts = np.zeros(len(d["kinds"]), np.int64)
    for _, _, tag in s.guides:
        if tag < len(counts):
            counts[tag] += 1
    return dict(rows=rows, anchors=anchors, kinds=d["kinds"], firsts=d["firsts"], strides=d["strides"],
                counts=counts)


@pytest.mark.parametrize("mesh_driven", [True, False])
def test_added_moving_strands_take_their_sources_block_and_nearest_guides(gset, mesh_driven):
    s = gset
    g, pts, counts = loaded(s, mesh_driven)
    skin, v, rec = len(s.counts), stored_follow(s), follow_records(s)
    chosen = [0, 1, 2, 4, 5]  # blocks 0 (three guides), 1 (not guided), 2 (two), 4 (one), 0
    new, new_counts = copies(s, pts, counts, chosen)
    r = stage(g, new, new_counts, s)
    assert r["unchanged"].all() and not r["delta"].any()
    pairs = r["order"][r["moving_list"]]
    added = np.flatnonzero(pairs[:, 0] == 1)
    sources = r["source"][r["moving_list"]][added] - skin
    assert sorted(sources) == chosen
    t = guide_tables_of(s)
    d = s.sim_desc
    blocks = rec[sources, 0] & 0xFF
    first_new = int(np.sum(counts))
    call_points = [new[first_new + int(starts(new_counts[len(counts):])[pairs[a, 1]]):][:int(v["counts"][f])]
                   for a, f in zip(added, sources)]
    want_g, want_w = brute_force(t, r["guide_points"].astype(np.float64), blocks, np.concatenate(call_points),
                                 v["counts"][sources])
    assert np.array_equal(r["added_guides"], want_g) and np.array_equal(r["added_weights"], want_w)
    unguided = np.asarray(d["kinds"])[blocks] >= 65536
    assert (want_g[unguided] == 0).all() and (want_w[unguided] == [255, 0]).all()
    off = starts(r["counts"])
    for j, (a, f) in enumerate(zip(added, sources)):
        n, c = int(blocks[j]), int(v["counts"][f])
        assert r["blocks"][a] == n and r["counts"][a] == c and r["scales"][a] == rec[f, 1] & 0xFF
        assert tuple(r["weights"][a]) == tuple(want_w[j])
        ga, gb, gc = (int(x) for x in want_g[j])
        assert r["follow_guides"][a] == ga | gb << 16 | gc << 32 | int(want_w[j][0]) << 48 | int(want_w[j][1]) << 56
        for i in range(c):
            row, first, second, _ = d["entries"][n * 256 + i]
            base = (row + d["firsts"][n]) % 2 ** 32
            mode = 1 if d["kinds"][n] >= 65536 else (2 if first != 0 else 0)
            gi = [base + d["strides"][n] * x for x in (ga, gb, gc)] if mode == 0 else [base] * 3
            K = off[a] + i
            assert r["modes"][K] == mode and list(r["guide_indices"][K]) == gi
            assert list(r["anchor_offsets"][K]) == [first, second]
        # Targets: the call's points minus the strand's translation, through float32.
        want_t = (call_points[j] - r["translations"][a]).astype(np.float32).astype(np.float64)
        assert np.array_equal(r["targets"][off[a]:off[a + 1]], want_t)
    np.testing.assert_allclose(r["translations"], expected_translations(s, r, mesh_driven, True), atol=1e-12)
    assert_fitted(r)


def test_a_group_without_guides_refuses_an_added_strand():
    s = fg.guided_set(seed=0, follow=10)  # group 4's run is tagged 1: the group has no guides
    g, pts, counts = loaded(s)
    stage(g, *copies(s, pts, counts, [0, 1]), s)
    with pytest.raises(ValueError) as e:
        stage(g, *copies(s, pts, counts, [0, 4]), s)
    assert str(e.value) == NO_GUIDES


def test_guides_counted_past_the_guide_points_are_damage(gset):
    # Every run tagged 0: group 0 counts nine guides of stride 8, reaching past the 50 points.
    s = fg.rebuilt(gset, sim_streams={0: np.zeros(len(TAGGED_RUNS), "<u4").tobytes()})
    g, pts, counts = loaded(s)
    stage(g, *copies(s, pts, counts, [1, 3]), s)  # groups not guided
    with pytest.raises(ValueError) as e:
        stage(g, *copies(s, pts, counts, [0]), s)
    assert str(e.value) == GUIDE_PAST


@pytest.mark.parametrize("follow", [0, 10])
def test_no_moving_strands(follow):
    s = fg.guided_set(seed=0, runs=TAGGED_RUNS, follow=follow)
    g, pts, counts = loaded(s)
    skin = len(s.counts)
    new, new_counts = join(split(pts, counts)[:skin])
    r = stage(g, new, new_counts, s)
    assert len(r["moving_list"]) == 0 and len(r["counts"]) == 0 and len(r["targets"]) == 0
    assert r["worst"] == 0.0 and r["sim"] == s.sim_image[0]
    assert len(r["follow_guides"]) == 0 and len(r["translations"]) == 0


def test_same_result_at_any_thread_count(gset):
    s = gset
    g, pts, counts = loaded(s)
    new, new_counts = copies(s, pts, counts, [0, 2, 4, 1])
    new[int(np.sum(s.counts)) + 3] += [2e-3, -1e-3, 0.0]  # an edit of a kept moving point
    many = stage(g, new, new_counts, s)
    probe.set_threads(1)
    try:
        one = stage(g, new, new_counts, s)
    finally:
        probe.set_threads(0)
    assert many.keys() == one.keys()
    for key in many:
        assert np.array_equal(np.asarray(many[key]), np.asarray(one[key])) if not isinstance(many[key], bytes) \
            else many[key] == one[key], key


@pytest.mark.parametrize("value", [np.nan, 1e4, 1e7])
def test_wild_edits_end_in_a_value_error_or_a_fit(gset, value):
    s = gset
    g, pts, counts = loaded(s)
    new = pts.copy()
    new[int(np.sum(s.counts)) + 2] = value
    try:
        r = stage(g, new, counts, s)
    except ValueError as e:
        assert str(e) in MOVING_TEXTS or SHAPE.match(str(e)), str(e)
        return
    assert not r["unchanged"][len(s.counts):].all()


@pytest.mark.parametrize("seed", range(24))
def test_mutated_simulations_only_succeed_or_raise_value_errors(gset, seed):
    rng = np.random.default_rng(seed)
    s = gset
    d = [312, 264, 144, 156, 36, 0][seed % 6]
    b = bytearray(s.sim_streams[d])
    at = int(rng.integers(0, len(b) // 4)) * 4
    b[at:at + 4] = int(rng.choice([0, 1, 2, 7, 255, 65536, 2 ** 31, 2 ** 32 - 1])).to_bytes(4, "little")
    if seed % 4 == 3:
        b = b[: len(b) // 2]
    t = fg.rebuilt(s, sim_streams={d: bytes(b)})
    try:
        g, pts, counts = loaded(t)
    except ValueError:
        return
    try:
        stage(g, *copies(t, pts, counts, [0, 1, 2, 4, 7]), t)
    except ValueError:
        pass

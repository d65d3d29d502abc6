"""cloth_generate end to end: the argument and input stages with their error order, the region
loop (retries, the raised pass, the strip-count cap), the result tuple and summary, and the two
cloth failures. The oracle of a whole run is the same generation chained stage by stage through
the probe's entries, with the hanging hair's pieces found by SciPy."""
import math
import os
import textwrap
import time

import numpy as np
import pytest
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components

import hair_fixtures as hf
import sim_image as si
import vanto_hairkit_native as vh
from conftest import run_python
from test_work_bounds import run_bounded

probe = pytest.importorskip("vanto_hairkit_probe")

NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
TOO_LITTLE = "This hair has too little hair hanging off the head for a cloth"
CLOTH_SIZE = "A cloth holds at most 65526 points"
SKIN = np.array([[0.0, 1.72, 0.0, 0.0, 1.0, 0.0, 0.085, 0.075, 0.03]])
NECK = np.array([[0.0, 1.52, -0.01, 0.0, 1.0, 0.0, 0.05, 0.05, 0.05]])
KEYS = ["locks", "points", "fixed", "spring_attenuation", "anchor_distance_scale", "spring_limit", "facial_hair",
        "hidden", "colliders", "guide_clearance_mm"]
NAMES = ["lods", "head", "head_triangles", "covers", "hidden0", "free0", "blend_in", "skin_colliders",
         "body_colliders", "profile", "ref_slices", "tip_travel", "raise_long", "long_strips", "near_ears", "hang_in",
         "moving_only", "ears"]


def make_profile(rows=6, strips=4, lengths=(0.2, 0.3), clearance=(0.002,), tether=True):
    r = np.linspace(0.0, 1.0, rows) if np.isscalar(rows) else np.asarray(rows, np.float64)
    return (r, np.asarray(lengths, np.float64), 0.1 + r, np.asarray(clearance, np.float64), 0.2 + r, 0.3 + r, strips,
            tether)


def scene(cards=16, card_rows=10, card_columns=3, seed=3, **over):
    """The keyword arguments of a kit call: hanging cards round a kit head, a scalp cap, a beard
    (not free) and a piece inside the head (hidden), three levels of detail."""
    head = hf.head_mesh(rings=12, segments=16)
    hair = hf.hair_mesh(head, cap=(4, 12), cards=cards, card_rows=card_rows, card_columns=card_columns, beard=1,
                        strays=2, seed=seed)
    levels = hf.hair_lods(hair)
    kinds0 = levels[0][2]
    kw = dict(
        lods=[(p, t) for p, t, _ in levels], head=head.points, head_triangles=head.triangles, covers=head.cover,
        hidden0=kinds0 == hf.INSIDE, free0=np.where(kinds0 == hf.BEARD, 0.0, 1.0),
        blend_in=[np.where(k == hf.HANGING_CARD, 0.9, 0.1) for _, _, k in levels], skin_colliders=SKIN,
        body_colliders=NECK, profile=make_profile(), ref_slices=si.template_slices(), tip_travel=0.12,
        raise_long=False, long_strips=0.5, near_ears=0.03, hang_in=True, moving_only=False, ears=head.ears)
    kw.update(over)
    return kw


def call(kw):
    return vh.cloth_generate(**kw)


# --- the chained oracle -------------------------------------------------------------------------


def scipy_pieces(n, triangles):
    """Connected components numbered in the order of their smallest vertex."""
    t = np.asarray(triangles, np.int64)
    rows = np.concatenate([t[:, 0], t[:, 1], t[:, 2]]) if len(t) else np.zeros(0, np.int64)
    cols = np.concatenate([t[:, 1], t[:, 2], t[:, 0]]) if len(t) else np.zeros(0, np.int64)
    _, labels = connected_components(coo_matrix((np.ones(len(rows)), (rows, cols)), shape=(n, n)), directed=False)
    first = np.full(labels.max() + 1 if n else 0, n)
    np.minimum.at(first, labels, np.arange(n))
    rank = np.empty_like(first)
    rank[np.argsort(first, kind="stable")] = np.arange(len(first))
    return rank[labels].astype(np.uint16)


def centre_length(strip):
    mids = (strip[:, 0] + strip[:, 1]) * 0.5
    d = np.diff(mids, axis=0)
    return float(np.sum(np.sqrt((d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1]) + d[:, 2] * d[:, 2]))) if len(d) else 0.0


def chained(kw):
    """The generation stage by stage through the probe: ('fail', kind, count) or (bytes, pairs,
    summary values without the colliders, colliders, region passes tried as (n, offset))."""
    lods, head, prof = kw["lods"], kw["head"], kw["profile"]
    p0, t0 = lods[0]
    ears = kw.get("ears")
    pieces0 = scipy_pieces(len(p0), t0)
    not_free = kw["free0"] < 0.5
    hanging = probe.generate_hanging(p0, pieces0, head, not_free, kw["blend_in"][0] > 0.5, kw["moving_only"])
    n, d, check, second, tried = prof[6], 0.005, kw["raise_long"], False, []
    while True:
        tried.append((n, d))
        r = probe.regions_assign(p0, t0, pieces0, head, prof[0], n, kw["skin_colliders"], not_free, d, ears,
                                 kw["near_ears"], hanging)
        if len(r) == 2:
            if r[0] == 1 and n >= 3:
                n -= 1
                continue
            return ("fail",) + tuple(r)
        strips, regions0, raised = r
        if check:
            lengths = np.sort([centre_length(s) for s in strips])
            if kw["long_strips"] <= np.median(lengths):
                d, check, second = -0.005, False, True
                continue
        break
    pieces, regions = probe.generate_level_regions(lods, pieces0, regions0, n)
    _, holds = probe.generate_hold_values(lods, list(strips), regions, pieces, kw["blend_in"][:len(lods)])
    colliders, _, _ = probe.fit_head_capsules(kw["covers"], p0, holds[0], kw["body_colliders"])
    shape_rows = np.array([[*c, *a, r0, r1, h] for _, c, a, r0, r1, h in colliders])
    all_rows = np.vstack([shape_rows, kw["body_colliders"]])
    lifted = probe.lift_strips([s.reshape(-1, 6) for s in strips], raised.astype(np.uint8), second, shape_rows,
                               all_rows)
    lifted = [np.ascontiguousarray(s.reshape(-1, 2, 3)) for s in lifted]
    ribbons, tether, draft = probe.generate_guides(lifted, all_rows, head, kw["head_triangles"], ears, p0, regions[0],
                                                   prof, kw["hang_in"])
    target = prof[1][-1] if len(prof[1]) else 0.0
    tuned, message = probe.generate_tune(ribbons, [tether], target, kw["tip_travel"], kw["ref_slices"], colliders)
    if tuned is None:
        return ("fail", 0, 0, message)
    pairs = probe.generate_bind(ribbons, [tether], [p for p, _ in lods], regions, holds, lifted)
    summary = dict(locks=n, points=draft["points"], fixed=draft["fixed"],
                   spring_attenuation=tuned["spring_attenuation"],
                   anchor_distance_scale=tuned["anchor_distance_scale"], spring_limit=tuned["spring_limit"],
                   facial_hair=int(np.sum(kw["free0"] < 0.5)), hidden=int(np.sum(kw["hidden0"])),
                   guide_clearance_mm=tuned["guide_clearance_mm"])
    return tuned["simulation"], pairs, summary, colliders, tried, (ribbons, tether)


def assert_same_as_chain(got, want):
    data, pairs, summary = got
    assert data == want[0]
    assert len(pairs) == len(want[1])
    for (w, s), (ww, ws) in zip(pairs, want[1]):
        np.testing.assert_array_equal(w, ww)
        np.testing.assert_array_equal(s, ws)
    assert {k: v for k, v in summary.items() if k != "colliders"} == want[2]
    assert summary["colliders"] == want[3]


def assert_same_result(a, b):
    assert a[0] == b[0] and a[2] == b[2] and len(a[1]) == len(b[1])
    for (w, s), (ww, ws) in zip(a[1], b[1]):
        np.testing.assert_array_equal(w, ww)
        np.testing.assert_array_equal(s, ws)


@pytest.fixture(scope="module")
def kit():
    kw = scene()
    return kw, call(kw), chained(kw)


# --- results ------------------------------------------------------------------------------------


def test_kit_result_matches_the_chained_stages(kit):
    kw, got, want = kit
    assert isinstance(got, tuple) and len(got) == 3 and isinstance(got[0], bytes)
    assert_same_as_chain(got, want)
    data, pairs, summary = got
    assert len(pairs) == len(kw["lods"]) == 3
    for (weights, slots), (p, _) in zip(pairs, kw["lods"]):
        assert weights.dtype == np.uint8 and weights.shape == (len(p), 8)
        assert slots.dtype == np.uint16 and slots.shape == (len(p), 4)
    assert list(summary) == KEYS
    R = len(kw["profile"][0])
    assert summary["locks"] == 4 and summary["fixed"] == 2 * 4 and summary["points"] == 2 * 4 * R
    assert summary["facial_hair"] == int(np.sum(kw["free0"] < 0.5)) > 0
    assert summary["hidden"] == int(np.sum(kw["hidden0"])) > 0
    cols = summary["colliders"]
    assert [c[0] for c in cols] == [1, 2, 2]
    for c in cols:
        assert len(c) == 6 and isinstance(c, tuple) and isinstance(c[1], list) and isinstance(c[2], list)
        assert all(isinstance(x, float) for x in (*c[1], *c[2], *c[3:]))
    for k in ("locks", "points", "fixed", "facial_hair", "hidden"):
        assert type(summary[k]) is int
    # The bytes read back hold the cloth's points and fixed count.
    image = si.read_image(data, [len(s) for s in kw["ref_slices"]])
    assert len(image["points"]) == summary["points"] and image["fixed"] == summary["fixed"]
    # The colliders are accepted by the writer of a compiled draft.
    ribbons, tether = want[5]
    draft = vh.cloth_compile_guides(ribbons, [tether])
    assert isinstance(draft.write_simulation(kw["ref_slices"], summary["colliders"]), bytes)


def test_same_result_at_any_thread_count(kit):
    kw, many, _ = kit
    try:
        probe.set_threads(1)
        one = call(kw)
    finally:
        probe.set_threads(0)
    assert_same_result(one, many)


def test_ears_absent_or_empty_and_counts():
    kw = scene(cards=8, card_rows=8, profile=make_profile(strips=3), ears=None)
    kw["hidden0"] = np.zeros(len(kw["free0"]), bool)
    kw["hidden0"][::7] = True
    kw["free0"] = kw["free0"].copy()
    kw["free0"][:5] = [np.nan, 0.49, 0.5, 0.51, -1.0]
    first = call(kw)
    assert first[2]["hidden"] == len(kw["hidden0"][::7])
    assert first[2]["facial_hair"] == int(np.sum(kw["free0"] < 0.5))
    kw2 = dict(kw)
    del kw2["ears"]
    assert_same_result(call(kw2), first)
    assert_same_result(call(dict(kw, ears=np.zeros((0, 3)))), first)
    # Scalars: an int float argument and a NumPy boolean are taken.
    assert_same_result(call(dict(kw, near_ears=0, hang_in=np.bool_(True))), first)


# --- the region loop ----------------------------------------------------------------------------


def test_retries_down_to_the_count_that_fits():
    # Four cards: the passes with 6 and 5 strips leave a strip empty, the pass with 4 stands.
    kw = scene(cards=4, card_rows=5, card_columns=3, seed=3, moving_only=True, profile=make_profile(strips=6))
    want = chained(kw)
    assert want[4] == [(6, 0.005), (5, 0.005), (4, 0.005)]
    got = call(kw)
    assert_same_as_chain(got, want)
    assert got[2]["locks"] == 4 and got[2]["fixed"] == 8


def two_sample_scene(strips):
    """50 free hanging vertices in one clump and 2 far round the head: any two regions leave one
    with fewer than 3 samples."""
    head = hf.head_mesh(rings=8, segments=12)
    rng = np.random.default_rng(12)

    def card(az, k):
        y = np.linspace(1.65, 1.4, k)
        return np.stack([0.1 * np.sin(az) + rng.normal(0, 1e-3, k), y, 0.1 * np.cos(az) + rng.normal(0, 1e-3, k)], 1)

    pts = np.vstack([card(math.pi, 50), card(math.pi / 2, 2), card(-math.pi / 2, 2)])
    tris = np.array([[i, i + 1, i + 2] for i in range(48)] + [[50, 51, 52], [51, 52, 53]], np.int64)
    blend = np.zeros(len(pts))
    blend[:52] = 1.0
    return dict(scene(), lods=[(pts, tris)], head=head.points, head_triangles=head.triangles, covers=head.cover,
                hidden0=np.zeros(len(pts), bool), free0=np.ones(len(pts)), blend_in=[blend],
                skin_colliders=np.zeros((0, 9)), moving_only=True, ears=None, profile=make_profile(strips=strips))


@pytest.mark.parametrize("strips", [2, 5, 4680])
def test_empty_strip_at_two(strips):
    kw = two_sample_scene(strips)
    assert chained(kw) == ("fail", 1, 2)
    with pytest.raises(vh.EmptyStrip) as e:
        call(kw)
    assert str(e.value) == "Too little hanging hair for 2 strips" and e.value.args == (str(e.value),)
    assert isinstance(e.value, vh.TooLittleHair) and isinstance(e.value, ValueError)


def test_too_little_hair_is_not_retried():
    kw = two_sample_scene(10)
    kw["blend_in"] = [np.where(np.arange(54) < 49, 1.0, 0.0)]  # 49 free hanging vertices
    assert chained(kw) == ("fail", 0, 0)
    with pytest.raises(vh.TooLittleHair) as e:
        call(kw)
    assert type(e.value) is vh.TooLittleHair and str(e.value) == TOO_LITTLE
    assert e.value.__cause__ is None


def test_raised_pass_from_the_median_strip_length():
    kw = scene(cards=12, card_rows=8, profile=make_profile(strips=4), raise_long=True)
    first = chained(dict(kw, raise_long=False))
    # The first pass's median centre-line length, as the loop measures it.
    p0, t0 = kw["lods"][0]
    r = probe.regions_assign(p0, t0, scipy_pieces(len(p0), t0), kw["head"], kw["profile"][0], 4, SKIN,
                             kw["free0"] < 0.5, 0.005, kw["ears"], kw["near_ears"],
                             probe.generate_hanging(p0, scipy_pieces(len(p0), t0), kw["head"], kw["free0"] < 0.5,
                                                    kw["blend_in"][0] > 0.5, False))
    median = float(np.median(np.sort([centre_length(s) for s in r[0]])))
    assert len(r[0]) % 2 == 0 and median > 0  # an even count: the mean of the two middle lengths
    at = dict(kw, long_strips=median)
    raised = chained(at)
    assert raised[4] == [(4, 0.005), (4, -0.005)]
    got = call(at)
    assert_same_as_chain(got, raised)
    assert got[0] != first[0]
    below = dict(kw, long_strips=math.nextafter(median, math.inf))
    assert chained(below)[4] == [(4, 0.005)]
    assert_same_as_chain(call(below), first)


def test_refused_template_is_too_little_hair_with_the_writer_cause():
    kw = scene(cards=8, card_rows=8, profile=make_profile(strips=3))
    for table, text in ((si.collider_table(types=(0, 1, 2, 5)), si.DIFFERENT),
                        (si.collider_table(types=(0, 1, 7, 2, 2)), si.UNKNOWN)):
        slices = si.template_slices(table=table)
        assert chained(dict(kw, ref_slices=slices))[3] == text
        with pytest.raises(vh.TooLittleHair) as e:
            call(dict(kw, ref_slices=slices))
        assert type(e.value) is vh.TooLittleHair and str(e.value) == TOO_LITTLE
        cause = e.value.__cause__
        assert type(cause) is ValueError and str(cause) == text and e.value.__suppress_context__


def region_passes(kw):
    """The strip counts of the region passes that a generation ran in full, in order (the counts
    the loop tried, less those settled without a pass)."""
    before = probe.regions_passes()
    try:
        locks = call(kw)[2]["locks"]
    except vh.EmptyStrip:
        locks = 2
    ran = probe.regions_passes() - before
    return list(range(locks + ran - 1, locks - 1, -1))


def lone_vertex_scene(lone, strips, triangles=1, seed=5, specks=False):
    """`triangles` small hanging triangles behind the head and `lone` vertices that no triangle
    uses (no area) hanging all round it, all blended in, with a 2-row profile of `strips`. With
    `specks` the lone vertices become triangles of 10 um (by threes): hair all round the head
    with almost no area."""
    head = hf.head_mesh(rings=12, segments=16)
    rng = np.random.default_rng(seed)
    az = rng.uniform(-math.pi, math.pi, lone)
    loose = np.stack([0.12 * np.sin(az), rng.uniform(1.4, 1.65, lone), 0.12 * np.cos(az)], 1)
    corners = []
    for k in range(triangles):
        a = math.pi + 0.6 * (k - (triangles - 1) / 2) / max(triangles, 1)
        c = np.array([0.12 * math.sin(a), 1.55, 0.12 * math.cos(a)])
        corners += [c + [0.0, 0.05, 0.0], c + [0.01, -0.05, 0.0], c + [-0.01, -0.05, 0.0]]
    pts = np.ascontiguousarray(np.vstack([np.array(corners).reshape(-1, 3), loose]))
    tris = np.arange(3 * triangles, dtype=np.int64).reshape(-1, 3)
    if specks:
        first = 3 * triangles + 3 * np.arange(lone // 3)
        pts[first + 1] = pts[first] + [1e-5, 0.0, 0.0]
        pts[first + 2] = pts[first] + [0.0, 1e-5, 0.0]
        tris = np.vstack([tris, np.stack([first, first + 1, first + 2], 1)])
    n = len(pts)
    return dict(scene(), lods=[(pts, tris)], head=head.points, head_triangles=head.triangles, covers=head.cover,
                hidden0=np.zeros(n, bool), free0=np.ones(n), blend_in=[np.ones(n)],
                skin_colliders=np.zeros((0, 9)), moving_only=True, ears=None,
                profile=make_profile(rows=2, strips=strips))


def region_shortfall(points, triangles, head, free, n):
    """Whether a region pass of n strips leaves a region with fewer than 3 free hanging vertices:
    the regions worked out in NumPy (angles, the cut, equal shares of area, boundaries), the
    small pieces merged by the probe."""
    cx, cz = head[:, 0].mean(), head[:, 2].mean()
    angle = np.arctan2(points[:, 0] - cx, cz - points[:, 2])
    free_angles = np.sort(angle[free])
    gaps = np.r_[np.diff(free_angles), free_angles[0] + 2 * math.pi - free_angles[-1]]
    at = int(np.argmax(gaps))
    cut = free_angles[at] + 0.5 * gaps[at]
    shifted = np.fmod(angle - cut, 2 * math.pi)
    shifted = np.where(shifted < 0, shifted + 2 * math.pi, shifted)
    areas = vh.cloth_vertex_areas(points, triangles)
    ids = np.flatnonzero(free)
    order = ids[np.argsort(shifted[ids], kind="stable")]
    fractions = np.cumsum(areas[order] / areas[ids].sum())
    bounds = probe.regions_interp(np.arange(n + 1) / n, fractions, shifted[order])
    bounds[0], bounds[n] = -1e-9, 2 * math.pi
    first = np.minimum(np.maximum(np.searchsorted(bounds, shifted, side="right") - 1, 0), n - 1)
    regions = probe.regions_merge_areas(areas, scipy_pieces(len(points), triangles), first.astype(np.int64), n)
    return np.bincount(regions[free], minlength=n).min() < 3


@pytest.mark.parametrize("lone, triangles, specks", [
    (300, 1, False), (300, 6, False), (200, 20, False), (300, 1, True), (600, 4, True), (300, 30, True)])
def test_counts_settled_without_a_pass_leave_a_region_short(lone, triangles, specks):
    """Hair with many vertices of no or almost no area: the counts that the loop settles without a
    region pass are exactly counts whose pass would leave a region short, and the loop ends where
    the first full pass from the top stands."""
    strips = (lone + 3 * triangles) // 3
    kw = lone_vertex_scene(lone, strips, triangles, specks=specks)
    (p0, t0), head = kw["lods"][0], kw["head"]
    free = np.ones(len(p0), bool)
    passes = region_passes(kw)
    # No pass at all: every count down to 2 was settled (the call ends in an empty strip at 2).
    skipped = [n for n in range(strips, passes[0] if passes else 1, -1)]
    assert len(skipped) > (strips // 2 if triangles < 10 else 0)
    assert all(region_shortfall(p0, t0, head, free, n) for n in skipped)
    for n in passes[:-1]:
        assert region_shortfall(p0, t0, head, free, n)
    assert not passes or passes[-1] == 2 or not region_shortfall(p0, t0, head, free, passes[-1])


def loop_outcome(kw):
    """(result or the EmptyStrip text, full region passes run) of one generation."""
    before = probe.regions_passes()
    try:
        got = call(kw)
    except vh.EmptyStrip as e:
        got = str(e)
    return got, probe.regions_passes() - before


@pytest.mark.parametrize("lone, triangles, specks, flat", [
    (300, 1, False, False), (300, 6, True, False), (600, 30, True, False), (900, 100, True, True),
    (1500, 200, True, True)])
def test_settled_counts_end_where_a_pass_per_count_ends(lone, triangles, specks, flat):
    """Speck or lone-vertex hair all round the head and triangles of 10 cm grouped behind it
    (bottom corners at one height): the loop with its counts settled without a pass ends on the
    count, and with the result, of the loop running a full pass for every count, after at most
    one pass. With `flat` some settled counts leave no region short but a strip without length
    (all its hair at the triangles' bottom height)."""
    strips = (lone + 3 * triangles) // 3
    kw = lone_vertex_scene(lone, strips, triangles, specks=specks)
    fast, ran = loop_outcome(kw)
    was = probe.regions_shortcuts(False)
    try:
        slow, ran_slow = loop_outcome(kw)
    finally:
        probe.regions_shortcuts(was)
    assert ran <= 1 and ran_slow > strips // 2
    if isinstance(slow, str):
        assert fast == slow
        return
    assert_same_result(fast, slow)
    (p0, t0), locks = kw["lods"][0], fast[2]["locks"]
    free = np.ones(len(p0), bool)
    settled_flat = [n for n in range(strips, locks, -1) if not region_shortfall(p0, t0, kw["head"], free, n)]
    assert bool(settled_flat) == flat


@pytest.mark.parametrize("where, value, named", [
    ("hanging", np.nan, True), ("hanging", np.inf, True), ("next to hanging", np.nan, True),
    ("beard", np.nan, False)])
def test_hanging_vertex_not_finite_is_named(where, value, named):
    """A NaN would spoil the running area sums of every region pass (and so end in an empty strip
    at 2): a hanging vertex that is not finite, or one giving area to hanging hair, is named."""
    kw = scene()
    p0, t0 = kw["lods"][0]
    hanging = np.flatnonzero((kw["blend_in"][0] > 0.5) & (kw["free0"] >= 0.5))
    if where == "hanging":
        at = int(hanging[7])
    elif where == "next to hanging":
        # A vertex that does not hang itself, in a triangle with one that does.
        blend = kw["blend_in"][0].copy()
        tri = next(t for t in t0 if all(v in set(hanging.tolist()) for v in t))
        at = int(tri[1])
        blend[at] = 0.1
        kw["blend_in"] = [blend] + kw["blend_in"][1:]
    else:
        at = int(np.flatnonzero(kw["free0"] < 0.5)[0])
    points = p0.copy()
    points[at, 1] = value
    kw["lods"] = [(points, t0)] + kw["lods"][1:]
    if named:
        with pytest.raises(ValueError) as e:
            call(kw)
        assert type(e.value) is ValueError
        assert str(e.value) == f"Hanging hair vertex {at} has a coordinate that is not finite"
    else:
        assert call(kw)[2]["locks"] == 4


def test_strip_count_cap():
    # 2 x strips x rows above 65526 points can never compile: refused before any region pass
    # (a loop down from 2^64 - 1 would never end), however large.
    run_bounded(
        "import pytest, test_generate as g\n"
        "kw = g.two_sample_scene(2**40)\n"
        "for strips in (2**40, 2**64 - 1, 65526 // 12 + 1):\n"
        "    with pytest.raises(ValueError, match='^' + g.CLOTH_SIZE + '$'):\n"
        "        g.call(dict(kw, profile=g.make_profile(strips=strips)))\n", 10, 300)


def test_largest_count_under_the_cap_starts_at_a_third_of_the_free_hair():
    kw = scene(cards=40, card_rows=25, card_columns=3, profile=make_profile(rows=6, strips=65526 // 12),
               moving_only=True, hang_in=False)
    p0 = kw["lods"][0][0]
    assert len(p0) > 3000
    free = int(np.sum((kw["blend_in"][0] > 0.5) & (kw["free0"] >= 0.5)))
    big = call(kw)
    small = call(dict(kw, profile=make_profile(rows=6, strips=free // 3)))
    assert_same_result(big, small)
    # Every count above a third of the free hanging hair fails before a region pass: the region
    # passes the probe sees are those from the third down.
    passes = region_passes(kw)
    assert passes[0] <= free // 3 and passes == list(range(passes[0], passes[0] - len(passes), -1))


# --- arguments and inputs -----------------------------------------------------------------------


def strided(a):
    """The same values in a view that is not contiguous."""
    return np.repeat(a, 2, axis=0)[::2]


def small():
    return two_sample_scene(2)


CASES = [
    # (change, exception, message, note)
    ("head (n, 4) and body (n, 8)", lambda kw: kw.update(head=np.zeros((3, 4)), body_colliders=np.zeros((1, 8))),
     ValueError, "Expected (n, 3) array", None),
    ("bad blend_in before bad covers", lambda kw: kw.update(blend_in=[strided(kw["blend_in"][0])],
                                                            covers=np.zeros((2, 4))),
     TypeError, NOT_CONTIGUOUS, None),
    ("int32 head_triangles before a bad head", lambda kw: kw.update(head_triangles=kw["head_triangles"].astype(np.int32),
                                                                   head=np.zeros((3, 4))),
     TypeError, None, "head_triangles"),
    ("raise_long=1", lambda kw: kw.update(raise_long=1), TypeError, None, "raise_long"),
    ("strided free0", lambda kw: kw.update(free0=strided(kw["free0"])), TypeError, NOT_CONTIGUOUS, None),
    ("Fortran head", lambda kw: kw.update(head=np.asfortranarray(kw["head"])), TypeError, NOT_CONTIGUOUS, None),
    ("profile of 7", lambda kw: kw.update(profile=kw["profile"][:7]), ValueError,
     "expected tuple of length 8, but got tuple of length 7", "profile"),
    ("profile as a list", lambda kw: kw.update(profile=list(kw["profile"])), TypeError, None, "profile"),
    ("negative strip count", lambda kw: kw.update(profile=make_profile(strips=-1)), OverflowError, None, "profile"),
    ("blend_in a str", lambda kw: kw.update(blend_in="abc"), TypeError, None, "blend_in"),
    ("lods item of 3", lambda kw: kw.update(lods=[kw["lods"][0] + (None,)]), ValueError,
     "expected tuple of length 2, but got tuple of length 3", "lods"),
    ("ref_slices of 6", lambda kw: kw.update(ref_slices=kw["ref_slices"][:6]), ValueError,
     "expected tuple of length 7, but got tuple of length 6", "ref_slices"),
    ("triangle past the head", lambda kw: kw.update(head_triangles=kw["head_triangles"] + len(kw["head"])),
     ValueError, "A triangle names a vertex past the count", None),
    ("collider of 8 columns", lambda kw: kw.update(skin_colliders=np.zeros((1, 8))), ValueError,
     "Every collider needs its shape: centre, axis, the two radii and half length", None),
    ("strided profile item", lambda kw: kw.update(profile=(strided(kw["profile"][0]),) + kw["profile"][1:]),
     TypeError, NOT_CONTIGUOUS, None),
    # The generation's own needs, after the checks above.
    ("no levels", lambda kw: kw.update(lods=[]), ValueError, "Cloth generation needs at least one level of detail",
     None),
    ("no head", lambda kw: kw.update(head=np.zeros((0, 3)), head_triangles=np.zeros((0, 3), np.int64)), ValueError,
     "Cloth generation needs head points", None),
    ("free0 short", lambda kw: kw.update(free0=kw["free0"][:-1]), ValueError,
     "free0 needs one value per level-0 vertex", None),
    ("no blend_in", lambda kw: kw.update(blend_in=[]), ValueError,
     "blend_in needs one array per level of detail, one value per vertex", None),
    ("blend_in long", lambda kw: kw.update(blend_in=[np.append(kw["blend_in"][0], 1.0)]), ValueError,
     "blend_in needs one array per level of detail, one value per vertex", None),
    ("strip count 0", lambda kw: kw.update(profile=make_profile(strips=0)), ValueError,
     "The profile's strip count must be at least 1", None),
    ("one row", lambda kw: kw.update(profile=make_profile(rows=[1.0])), ValueError,
     "The profile needs at least two row positions", None),
    ("NaN row", lambda kw: kw.update(profile=make_profile(rows=[0.0, np.nan, 1.0])), ValueError,
     "The profile's row positions must be finite, the last one above 0", None),
    ("last row below 0", lambda kw: kw.update(profile=make_profile(rows=[0.0, -1.0])), ValueError,
     "The profile's row positions must be finite, the last one above 0", None),
    ("infinite last row", lambda kw: kw.update(profile=make_profile(rows=[0.0, np.inf])), ValueError,
     "The profile's last row position must be finite and other than 0", None),
    ("item 2 short", lambda kw: kw.update(profile=kw["profile"][:2] + (kw["profile"][2][:-1],) + kw["profile"][3:]),
     ValueError, "Profile items 2, 4 and 5 need one value per row position", None),
    ("item 3 empty", lambda kw: kw.update(profile=make_profile(clearance=())), ValueError,
     "Profile item 3 needs a value", None),
    ("guide length NaN", lambda kw: kw.update(profile=make_profile(lengths=(0.1, np.nan))), ValueError,
     "The profile's guide length must be a number no larger than 0.8", None),
    ("guide length 0.9", lambda kw: kw.update(profile=make_profile(lengths=(0.9,))), ValueError,
     "The profile's guide length must be a number no larger than 0.8", None),
]


@pytest.mark.parametrize("change, exc, message, note", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_argument_and_input_errors(change, exc, message, note):
    kw = small()
    change(kw)
    with pytest.raises(exc) as e:
        call(kw)
    assert type(e.value) is exc
    if message is not None:
        assert str(e.value) == message
    notes = getattr(e.value, "__notes__", [])
    assert notes == ([f"while processing '{note}'"] if note else [])


def test_blend_in_items_dropped_by_the_sequence_stay_readable():
    """A later argument's conversion (the strip count's __index__) empties the blend_in list and
    so drops its arrays, a large one among them: the call keeps them alive and gives the result
    of an untouched list (blend_in arrays past the levels are unused)."""
    code = textwrap.dedent(f"""
        import gc, sys
        sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
        import numpy as np, vanto_hairkit_native as vh
        from test_generate import assert_same_result, make_profile, small

        class Strips:
            def __init__(self, blend):
                self.blend = blend

            def __index__(self):
                self.blend.clear()
                gc.collect()
                return 1

        kw = small()
        base = vh.cloth_generate(**dict(kw, profile=make_profile(strips=1)))
        # Arrays past the levels are unused; a block this large goes back to the system when freed.
        blend = [kw.pop("blend_in")[0].copy(), np.zeros(1 << 23)]
        profile = make_profile(strips=1)
        got = vh.cloth_generate(**dict(kw, profile=profile[:6] + (Strips(blend), profile[7]), blend_in=blend))
        assert blend == []
        assert_same_result(got, base)
        print("same")
    """)
    r = run_python(code)
    assert r.returncode == 0, r.stderr[-4000:]
    assert r.stdout.split() == ["same"]


def test_accepted_layouts_and_positions():
    kw = small()
    base = call(dict(kw, profile=make_profile(strips=1)))
    # Strided triangles, empty collider arrays, a tuple subclass profile, arguments by position.
    t = kw["head_triangles"]
    wide = np.zeros((len(t), 6), np.int64)
    wide[:, ::2] = t

    class Profile(tuple):
        pass

    same = dict(kw, head_triangles=wide[:, ::2], profile=Profile(make_profile(strips=1)))
    assert_same_result(call(same), base)
    bare = call(dict(kw, profile=make_profile(strips=1), body_colliders=np.zeros((0, 9)),
                     skin_colliders=np.zeros((0, 9))))
    assert bare[2]["locks"] == 1 and bare[0] != base[0]
    # A level without vertices gets a pair of empty arrays; blend_in arrays past the levels are unused.
    empty = (np.zeros((0, 3)), np.zeros((0, 3), np.int64))
    more = call(dict(kw, profile=make_profile(strips=1), lods=kw["lods"] + [empty],
                     blend_in=kw["blend_in"] + [np.zeros(0), np.zeros(5)]))
    assert more[0] == base[0] and len(more[1]) == 2
    np.testing.assert_array_equal(more[1][0][0], base[1][0][0])
    w, s = more[1][1]
    assert w.shape == (0, 8) and w.dtype == np.uint8 and s.shape == (0, 4) and s.dtype == np.uint16
    args = [kw[n] for n in NAMES[:-1]]
    args[9] = make_profile(strips=1)
    assert_same_result(vh.cloth_generate(*args), base)
    assert_same_result(vh.cloth_generate(*args, None), base)
    with pytest.raises(TypeError):
        vh.cloth_generate(*args[:-1])
    with pytest.raises(TypeError):
        vh.cloth_generate(*args, ears=None, colour=1)
    assert vh.cloth_generate.__text_signature__ is not None or "cloth_generate(" in vh.cloth_generate.__doc__

"""Cloth generation's guide stages through the probe: the guide ribbons of lifted strips (fields,
clearances, the hang-in adjustment, the tether), the tuning of the compiled cloth with its
simulation bytes, and the binding of levels of detail to the cloth."""
import functools
import math

import numpy as np
import pytest
from scipy.spatial import cKDTree

import hair_fixtures as hf
import region_reference as rr
import sim_image as si
import vanto_hairkit_native as vh
from collider_reference import np_capsules, np_clearance

F32 = np.float32


def profile(rows=(0.0, 0.5, 1.0), lengths=(0.3,), clearance=(0.002,), strips=3, tether=True, fields=None):
    rows = np.asarray(rows, np.float64)
    R = len(rows)
    f2, f4, f5 = fields if fields is not None else (0.1 + rows, 0.2 + rows, 0.3 + rows)
    return (rows, np.asarray(lengths, np.float64), np.asarray(f2, np.float64), np.asarray(clearance, np.float64),
            np.asarray(f4, np.float64), np.asarray(f5, np.float64), strips, tether)


NO_HEAD = (np.zeros((0, 3)), np.zeros((0, 3), np.int64))
# One capsule along x: a cylinder of radius 0.1 around the x axis from x = -0.05 to 0.05.
BAR = np.array([[0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.1, 0.1, 0.05]])


def guides(probe, strips, shapes, head=NO_HEAD, ears=None, points0=np.zeros((0, 3)), regions0=None, prof=None,
           hang_in=False):
    regions0 = np.zeros(len(points0), np.int64) if regions0 is None else np.asarray(regions0, np.int64)
    prof = profile(rows=np.linspace(0, 1, len(strips[0]))) if prof is None else prof
    strips = [np.ascontiguousarray(s, np.float64) for s in strips]
    return probe.generate_guides(strips, np.asarray(shapes, np.float64).reshape(-1, 9), head[0], head[1], ears,
                                 points0, regions0, prof, hang_in)


def bar_strip(ys, x=0.0, width=0.01):
    """Rows straight above the bar at heights ys (distance to the bar: y - 0.1)."""
    return np.array([[[x, y, 0.0], [x + width, y, 0.0]] for y in ys])


# --- ribbons: fields, clearances, tether ------------------------------------------------------


def test_clearance_table_and_profile_fields(probe):
    strip = bar_strip([0.3, 0.1, 0.11, 0.1005, 0.5])  # row 0 replaced; on the bar; 1 cm out; ...
    strip[3, 1] = [0.0, 0.05, 0.0]                      # inside the bar
    prof = profile(rows=(0.0, 0.25, 0.5, 0.75, 1.0), lengths=(0.1, 0.3), clearance=(0.0042, 9.0))
    ribbons, tether, draft = guides(probe, [strip], BAR, prof=prof)
    rows, f1, f2, f3, f4, f5 = ribbons[0]
    np.testing.assert_array_equal(rows, strip.astype(F32))
    assert rows.dtype == F32 and all(f.dtype == F32 and f.shape == (5, 2) for f in (f1, f2, f3, f4, f5))
    raw = np_clearance(strip.reshape(-1, 3), np_capsules(BAR)) - 0.0005
    want = np.where(raw > 0.001, raw, 0.001).astype(F32).reshape(5, 2)
    want[0] = F32(0.0042)
    np.testing.assert_array_equal(f3, want)
    assert f3[1, 0] == F32(0.001) and f3[3, 1] == F32(0.001)
    assert f3[2, 0] == pytest.approx(0.0095, abs=1e-9)
    # Fields 1, 2, 4, 5: both sides equal, from the profile.
    np.testing.assert_array_equal(f1[:, 0], (prof[0] * 0.3 / 1.0).astype(F32))
    for f, item in ((f2, prof[2]), (f4, prof[4]), (f5, prof[5])):
        np.testing.assert_array_equal(f, np.repeat(item.astype(F32)[:, None], 2, 1))
    np.testing.assert_array_equal(f1[:, 0], f1[:, 1])
    assert draft["points"] == 10 and draft["fixed"] == 2


def test_field_one_and_empty_guide_length(probe):
    strip = bar_strip([0.3, 0.25, 0.2])
    (r,), _, _ = guides(probe, [strip], BAR, prof=profile(lengths=(0.9, 0.3)))
    np.testing.assert_array_equal(r[1][:, 0], np.array([0, 0.15, 0.3], F32))
    # An empty item 1 counts as 0; the last row position scales.
    (r,), _, _ = guides(probe, [strip], BAR, prof=profile(rows=(0.0, 1.0, 2.0), lengths=()))
    np.testing.assert_array_equal(r[1], np.zeros((3, 2), F32))
    (r,), _, _ = guides(probe, [strip], BAR, prof=profile(rows=(0.0, 1.0, 2.0), lengths=(0.5,)))
    np.testing.assert_array_equal(r[1][:, 0], np.array([0, 0.25, 0.5], F32))


def test_tether_ties_every_row_to_row_zero(probe):
    strips = [bar_strip(0.2 - 0.01 * np.arange(4), x=0.03 * g) for g in range(3)]
    ribbons, tether, draft = guides(probe, strips, BAR, prof=profile(rows=np.linspace(0, 1, 4), tether=False))
    flag, v0, v1, pairs = tether
    assert (flag, v0, v1) == (False, 1.0, 0.0)
    want = [((g, r, s), (g, 0, s)) for g in range(3) for r in range(1, 4) for s in (0, 1)]
    assert pairs == want and len(pairs) == 3 * 2 * (4 - 1)
    # The compiled cloth is the one the module compiles from the same ribbons and tether.
    d = vh.cloth_compile_guides(ribbons, [tether])
    assert draft["points"] == d.points.shape[0] == 24 and draft["fixed"] == d.fixed == 6
    np.testing.assert_array_equal(draft["distances"], d.distances)
    assert guides(probe, strips, BAR, prof=profile(rows=np.linspace(0, 1, 4), tether=True))[1][0] is True


def test_no_capsules_gives_infinite_clearance(probe):
    (r,), _, _ = guides(probe, [bar_strip([0.3, 0.2])], np.zeros((0, 9)), prof=profile(rows=(0, 1)))
    assert np.isposinf(r[3][1]).all() and (r[3][0] == F32(0.002)).all()


# --- the hang-in adjustment -------------------------------------------------------------------


def kd_capsule_distance(cap, p):
    """The head-distance member's capsule distance, in its own operation order."""
    a, u, r0, r1, L = cap
    e = p - a
    e2 = (e[:, 0] * e[:, 0] + e[:, 1] * e[:, 1]) + e[:, 2] * e[:, 2]
    t = (e[:, 0] * u[0] + e[:, 1] * u[1]) + e[:, 2] * u[2]
    off = e2 - t * t
    dp = np.sqrt(np.where(off > 0, off, 0.0))
    s = t - dp * ((r0 - r1) / L)
    s = np.where(s > 0, s, 0.0)
    s = np.where(s < L, s, L)
    v = e2 - (2.0 * t - s) * s
    return np.sqrt(np.where(v > 0, v, 0.0)) - (r0 + ((r1 - r0) / L) * s)


def head_distances(points, caps, samples):
    h = np.full(len(points), np.inf)
    for c in caps:
        v = kd_capsule_distance(c, points)
        h = np.where(v < h, v, h)
    near = samples[cKDTree(samples).query(points)[1]]
    e = points - near
    d = np.sqrt((e[:, 0] * e[:, 0] + e[:, 1] * e[:, 1]) + e[:, 2] * e[:, 2])
    return np.where(d < h, d, h)


def ribbon_field3(strip, shapes, head, ears, points0, regions0, s, row0, hang_in):
    """Field 3 of strip s, step by step."""
    caps = np_capsules(np.asarray(shapes).reshape(-1, 9))
    raw = (np_clearance(strip.reshape(-1, 3), caps) - 0.0005).reshape(-1, 2)
    clear = np.where(raw > 0.001, raw, 0.001)
    ear_y = [y for y in (ears[:, 1] if ears is not None else []) if not math.isnan(y)]
    E = -math.inf if ears is None or len(ears) == 0 else min(ear_y, default=math.inf)
    hair = points0[np.asarray(regions0) == s]
    if hang_in and len(head[1]) and len(hair):
        samples = vh.cloth_surface_samples(head[0], head[1], 40000)[0]
        mids = (strip[:, 0] + strip[:, 1]) * 0.5
        seg = np.diff(mids, axis=0)
        arc = np.concatenate([[0.0], np.cumsum(np.sqrt((seg[:, 0] ** 2 + seg[:, 1] ** 2) + seg[:, 2] ** 2))])
        row_pos = arc / arc[-1]
        pos = rr.project(hair, mids)[1]
        row_of = np.argmin(np.abs(pos[:, None] - row_pos[None, :]), axis=1)
        dist = head_distances(hair, caps, samples)
        for r in range(len(strip)):
            mine = np.sort(dist[row_of == r])
            q = rr.quantile(list(mine), 5 / 100) if len(mine) >= 4 else 0.0
            q = max(q, 0.0) if not math.isnan(q) else 0.0
            for side in (0, 1):
                if strip[r, side, 1] < E:
                    v = raw[r, side] - q
                    clear[r, side] = min(clear[r, side], v if v > 0.001 else 0.001)
    out = clear.astype(F32)
    out[0] = F32(row0)
    return out


@functools.lru_cache(maxsize=None)
def scene(per_strip):
    """A head, three head capsules and a body capsule, six strips hanging round the back and the
    level-0 hair of each strip (some of it inside the head, some of it far out, some repeated)."""
    head = hf.head_mesh()
    c = head.centre
    shapes = np.array([
        [c[0], c[1] + 0.01, c[2], 1.0, 0.0, 0.0, 0.075, 0.075, 0.01],
        [0.02, c[1] - 0.02, c[2], 0.0, -0.9, 0.3, 0.06, 0.045, 0.03],
        [-0.02, c[1] - 0.02, c[2], 0.0, -0.9, 0.3, 0.061, 0.044, 0.031],
        [0.0, c[1] - 0.2, 0.0, 1.0, 0.0, 0.0, 0.08, 0.08, 0.1],
    ])
    rng = np.random.default_rng(5)
    strips, pts, regs = [], [], []
    R = 6
    for s in range(6):
        az = np.pi * (0.6 + 0.8 * s / 5)
        out = np.array([np.sin(az), 0.0, np.cos(az)])
        side = np.array([np.cos(az), 0.0, -np.sin(az)])
        y = c[1] + 0.05 - 0.04 * np.arange(R)
        rad = 0.1 + 0.008 * np.arange(R)
        mid = c + rad[:, None] * out + (y - c[1])[:, None] * [0, 1, 0]
        strips.append(np.stack([mid - 0.01 * side, mid + 0.01 * side], 1))
        t = rng.uniform(0, 1, per_strip)
        along = mid[0] + t[:, None] * (mid[-1] - mid[0])
        depth = rng.uniform(-0.04, 0.01, per_strip)
        p = along + depth[:, None] * out + rng.normal(0, 0.005, (per_strip, 3))
        p[-per_strip // 10:] = p[:per_strip // 10]
        pts.append(p)
        regs.append(np.full(per_strip, s))
    pts.append(rng.normal(c, 0.1, (10, 3)))  # hair of no strip
    regs.append(np.full(10, 99))
    points0 = np.ascontiguousarray(np.vstack(pts))
    regions0 = np.concatenate(regs).astype(np.int64)
    order = rng.permutation(len(points0))
    return head, shapes, strips, points0[order], regions0[order]


@pytest.mark.parametrize("per_strip, ears, hang_in", [
    (60, "fixture", True), (60, "none", True), (60, "high", True), (60, "all_nan", True), (60, "fixture", False),
    (60, "high", False), (900, "fixture", True), (900, "high", True)])
def test_hang_in_matches_step_by_step(probe, per_strip, ears, hang_in):
    head, shapes, strips, points0, regions0 = scene(per_strip)
    e = {"fixture": head.ears, "none": None, "high": head.ears + [0, 1.0, 0],
         "all_nan": np.full((2, 3), np.nan)}[ears]
    prof = profile(rows=np.linspace(0, 1, 6), clearance=(0.003,))
    ribbons, _, _ = guides(probe, strips, shapes, (head.points, head.triangles), e, points0, regions0, prof, hang_in)
    plain, _, _ = guides(probe, strips, shapes, (head.points, head.triangles), e, points0, regions0, prof, False)
    changed = 0
    for s, strip in enumerate(strips):
        want = ribbon_field3(strip, shapes, (head.points, head.triangles), e, points0, regions0, s, 0.003, hang_in)
        np.testing.assert_array_equal(ribbons[s][3], want)
        assert (ribbons[s][3] <= plain[s][3]).all()
        changed += int((ribbons[s][3] != plain[s][3]).sum())
    # Only rows below the lowest ear move, and the fixture's hair does move some.
    if not hang_in or ears == "none":
        assert changed == 0
    else:
        assert changed > 0


def hang_in_case(probe, hair, head_far=True):
    """One strip of three rows above the bar (row 2 is 5 cm off it), ears far above, the head
    mesh one triangle far away; `hair` the strip's level-0 points."""
    strip = bar_strip([0.3, 0.25, 0.15])
    tri = (np.array([[5.0, 5, 5], [6, 5, 5], [5, 6, 5]]), np.array([[0, 1, 2]], np.int64)) if head_far else NO_HEAD
    hair = np.asarray(hair, np.float64).reshape(-1, 3)
    (r,), _, _ = guides(probe, [strip], BAR, tri, np.array([[0.0, 1.0, 0.0]]), hair, None, profile(), True)
    return r[3]


def below_last_row(depths):
    """Hair right below the strip's last row, `depths` off the bar."""
    d = np.asarray(depths, np.float64)
    return np.stack([np.linspace(0, 0.01, len(d)), 0.1 + d, np.zeros(len(d))], 1)


def test_hang_in_row_needs_four_hair_vertices(probe):
    # Hair of the last row lying about 1 cm off the bar: its clearance drops from 0.0495 to
    # 0.0495 - q; three vertices are too few.
    depths = [0.01, 0.012, 0.014, 0.016]
    four = hang_in_case(probe, below_last_row(depths))
    three = hang_in_case(probe, below_last_row(depths[:3]))
    q = rr.quantile(depths, 0.05)
    assert three[2, 0] == pytest.approx(0.0495, abs=1e-7)
    assert four[2, 0] == pytest.approx(0.0495 - q, abs=1e-6)
    # Row 1 has no hair and keeps its clearance; row 0 is the profile's.
    assert four[1, 0] == three[1, 0] == pytest.approx(0.1495, abs=1e-7)
    assert (four[0] == F32(0.002)).all()


def test_hang_in_hair_inside_or_far(probe):
    # Negative head distances clamp q to 0: the row keeps its clearance.
    inside = hang_in_case(probe, below_last_row([-0.02, -0.01, -0.03, -0.005, -0.001]))
    assert inside[2, 0] == pytest.approx(0.0495, abs=1e-7)
    # Hair off the end of the bar, level with the last row: q beyond raw gives the floor.
    far = hang_in_case(probe, [[0.3, 0.15, z] for z in (0.0, 0.01, 0.02, 0.03)])
    assert (far[2] == F32(0.001)).all()


def test_hang_in_without_head_triangles_changes_nothing(probe):
    a = hang_in_case(probe, below_last_row([0.01, 0.012, 0.014, 0.016]), head_far=False)
    assert a[2, 0] == pytest.approx(0.0495, abs=1e-7)


# --- profile checks -----------------------------------------------------------------------------


@pytest.mark.parametrize("kw, message", [
    (dict(rows=(0.0,), fields=((1.0,),) * 3), "The profile needs at least two row positions"),
    (dict(rows=(0.0, 0.0, 0.0)), "The profile's last row position must be finite and other than 0"),
    (dict(rows=(0.0, 0.5, np.nan)), "The profile's last row position must be finite and other than 0"),
    (dict(fields=((1, 2, 3), (1, 2), (1, 2, 3))), "Profile items 2, 4 and 5 need one value per row position"),
    (dict(clearance=()), "Profile item 3 needs a value"),
    (dict(lengths=(0.2, 0.81)), "The profile's guide length must be a number no larger than 0.8"),
    (dict(lengths=(np.nan,)), "The profile's guide length must be a number no larger than 0.8"),
])
def test_profile_refusals(probe, kw, message):
    with pytest.raises(ValueError, match="^" + message.replace("(", r"\(") + "$"):
        guides(probe, [bar_strip([0.3, 0.2, 0.1])], BAR, prof=profile(**kw))


def test_profile_edges_accepted_and_strip_rows_checked(probe):
    guides(probe, [bar_strip([0.3, 0.2, 0.1])], BAR, prof=profile(lengths=(0.8,)))
    guides(probe, [bar_strip([0.3, 0.2, 0.1])], BAR, prof=profile(lengths=()))
    with pytest.raises(ValueError, match="^Every strip needs one row per row position$"):
        guides(probe, [bar_strip([0.3, 0.2])], BAR, prof=profile())


# --- tuning ---------------------------------------------------------------------------------------

SLICES = si.template_slices()
HEAD = [(1, (0.0, 0.0, 0.0), (1.0, 0.0, 0.0), 0.1, 0.1, 0.05),
        (2, (5.0, 5.0, 5.0), (0.0, -1.0, 0.0), 0.01, 0.01, 0.01),
        (2, (-5.0, 5.0, 5.0), (0.0, -1.0, 0.0), 0.01, 0.01, 0.01)]


def ladder(x, length, R=4, top=0.5, fields=None):
    y = top - length * np.arange(R) / max(R - 1, 1)
    rows = np.array([[[x, yy, 0.0], [x + 0.01, yy, 0.0]] for yy in y], F32)
    f = [np.full((R, 2), 0.5, F32) for _ in range(5)]
    return (rows, *f)


def tethers_of(ribbons):
    return [(True, 1.0, 0.0, [((g, r, s), (g, 0, s)) for g, rb in enumerate(ribbons) for r in range(1, len(rb[0]))
                              for s in (0, 1)])]


def balanced(probe, ribbons):
    """The compiled record and its distances balanced step by step."""
    rec = probe.guides_compile(ribbons, tethers_of(ribbons))
    d = rec["distances"].astype(np.float64)
    M = np.array([max([0.0] + [d[p] for p in rows.ravel() if not math.isnan(d[p])]) for rows in rec["ribbon_rows"]])
    G = rr.median(sorted(M))
    out = rec["distances"].copy()
    for g, rows in enumerate(rec["ribbon_rows"]):
        if M[g] != 0:
            out[rows.ravel()] = (d[rows.ravel()] * (G / M[g])).astype(F32)
    M2 = np.array([out[rows.ravel()].astype(np.float64).max() for rows in rec["ribbon_rows"]])
    return rec, out, G, rr.median(sorted(M2))


def tune(probe, ribbons, target=0.5, tip_travel=0.2, slices=SLICES, head=HEAD):
    return probe.generate_tune(ribbons, tethers_of(ribbons), target, tip_travel, slices, head)


@pytest.mark.parametrize("lengths", [(0.2, 0.3, 0.4), (0.12, 0.12, 0.12), (0.3, 0.3), (0.1, 0.2, 0.3, 0.5),
                                     (0.0, 0.3, 0.4)])
def test_balancing_and_tuning_values(probe, lengths):
    ribbons = [ladder(0.2 + 0.05 * g, L) for g, L in enumerate(lengths)]
    t, failure = tune(probe, ribbons)
    assert failure is None
    rec, want, G, G2 = balanced(probe, ribbons)
    np.testing.assert_array_equal(t["distances"], want)
    assert not np.isnan(t["distances"]).any()
    for g, rows in enumerate(rec["ribbon_rows"]):
        if lengths[g] > 0:
            assert t["distances"][rows.ravel()].max() == pytest.approx(G, rel=1e-6)
    att = min(7.0, max(5.0, 1.0 / (0.85 * G))) if G > 0 else 7.0
    assert t["spring_attenuation"] == att
    v = 1.0 - G2 * att
    assert t["spring_limit"] == (0.1 / v if v > 0.1 else 1.0)
    assert t["anchor_distance_scale"] == min(min(0.8, max(0.5, 2 * G)) / 0.5, 0.2 / 0.5)
    # The bytes are the writer's image of the balanced cloth with the head colliders.
    rec["distances"] = want
    assert t["simulation"] == probe.guides_write_simulation(rec, SLICES, HEAD)
    back = si.read_image(t["simulation"], [len(s) for s in SLICES])
    np.testing.assert_array_equal(back["distances"], want)


def test_tuning_closed_forms(probe):
    t, _ = tune(probe, [ladder(0.2, 0.3), ladder(0.3, 0.3), ladder(0.4, 0.3)])
    assert t["spring_attenuation"] == 5.0 and t["spring_limit"] == 1.0  # v = 1 - 0.3 x 5 < 0.1
    assert t["anchor_distance_scale"] == pytest.approx(0.4)  # min(1.2, 0.4)
    t, _ = tune(probe, [ladder(0.2, 0.12)] * 3)
    assert t["spring_attenuation"] == 7.0 and t["spring_limit"] == pytest.approx(0.625, rel=1e-6)
    # tip_travel / T NaN: the first term; T = 0.8 exactly is fine.
    t, _ = tune(probe, [ladder(0.2, 0.3)], target=0.5, tip_travel=math.nan)
    assert t["anchor_distance_scale"] == pytest.approx(1.2)
    t, _ = tune(probe, [ladder(0.2, 0.3)], target=0.8, tip_travel=10.0)
    assert t["anchor_distance_scale"] == 1.0


@pytest.mark.parametrize("y, mm", [(0.10234, 2.3), (0.099, -1.0), (0.10125, 1.3), (0.2, 100.0)])
def test_guide_clearance_mm(probe, y, mm):
    # Row 0 (fixed) sits inside the capsule; only the moving row counts.
    rb = ladder(0.0, 0.1, R=2, top=0.0)
    rb[0][0, :, 1] = 0.0
    rb[0][1, :, 1] = y
    rb[0][:, 1, 0] = 0.001
    t, _ = tune(probe, [rb])
    d = np_clearance(rb[0][1].astype(np.float64), np_capsules(np.array([[0, 0, 0, 1, 0, 0, 0.1, 0.1, 0.05]])))
    want = math.floor(abs(1000 * d.min() * 10) + 0.5) / 10 * math.copysign(1, d.min())
    assert t["guide_clearance_mm"] == want == pytest.approx(mm)


def test_guide_clearance_all_fixed(probe):
    t, _ = tune(probe, [ladder(0.0, 0.1, R=1), ladder(0.1, 0.1, R=1)])
    assert t["guide_clearance_mm"] == math.inf
    assert t["spring_attenuation"] == 7.0  # G = 0


def test_writer_failure_carries_its_message(probe):
    slices = si.template_slices(table=si.collider_table((0, 1, 2, 5)))
    t, failure = tune(probe, [ladder(0.2, 0.3)], slices=slices)
    assert t is None and failure == "The simulation has a different set of head colliders"
    slices = si.template_slices(table=si.collider_table((0, 1, 9, 2, 2)))
    assert tune(probe, [ladder(0.2, 0.3)], slices=slices) == (None, "Unknown collider type")


# --- level binding ----------------------------------------------------------------------------------


def bind_scene(guides_count=10, R=4):
    ribbons, strips = [], []
    for g in range(guides_count):
        rb = ladder(0.05 * g, 0.12, R=R, top=1.7)
        ribbons.append(rb)
        strips.append(rb[0].astype(np.float64))
    return ribbons, strips


def held_weights(points, regions, holds, strips):
    """Byte 5 vertex by vertex: the hold faded out by the height above the strip's root."""
    out = []
    for p, s, hold in zip(np.asarray(points, np.float64), regions, holds):
        rows = strips[s]
        root = (rows[0, 0] + rows[0, 1]) * 0.5
        nxt = (rows[1, 0] + rows[1, 1]) * 0.5
        e = nxt - root
        u = e / math.sqrt((e[0] * e[0] + e[1] * e[1]) + e[2] * e[2])
        d = -(((p[0] - root[0]) * u[0] + (p[1] - root[1]) * u[1]) + (p[2] - root[2]) * u[2])
        t = min(max((max(d, 0.0) - 0.01) / 0.03, 0.0), 1.0)
        h = min(max((1.0 - (3.0 - 2.0 * t) * (t * t)) * hold, 0.0), 1.0)
        out.append(np.rint(255.0 * h))
    return np.array(out, np.uint8)


def bind(probe, ribbons, strips, levels, regions, holds):
    return probe.generate_bind(ribbons, tethers_of(ribbons), [np.asarray(p, np.float64) for p in levels],
                               [np.asarray(r, np.int64) for r in regions],
                               [np.asarray(h, np.float64) for h in holds], strips)


def test_held_weights_tags_and_own_guides(probe):
    ribbons, strips = bind_scene()
    rng = np.random.default_rng(3)
    # Level 0: vertices at set heights above each strip's root; level 1: random hair near the strips.
    heights = np.array([-0.05, 0.0, 0.005, 0.01, 0.025, 0.03, 0.04, 0.1])
    holds0 = np.array([0.5, 1.0, 0.5, 0.25, 1.0, 0.75, 1.0, 1.0])
    pts0, reg0, hold0 = [], [], []
    for g, s in enumerate(strips):
        root = (s[0, 0] + s[0, 1]) * 0.5
        for h, hv in zip(heights, holds0):
            pts0.append(root + [0.0, h, 0.002])
            reg0.append(g)
            hold0.append(hv)
    reg1 = rng.integers(0, 10, 200)
    pts1 = np.array([strips[g][rng.integers(0, 4), rng.integers(0, 2)] for g in reg1]) + rng.normal(0, 0.01, (200, 3))
    hold1 = rng.uniform(0, 1.2, 200)
    out = bind(probe, ribbons, strips, [pts0, pts1, np.zeros((0, 3))], [reg0, reg1, []], [hold0, hold1, []])
    assert len(out) == 3
    (w0, s0), (w1, s1), (w2, s2) = out
    assert w0.dtype == np.uint8 and w0.shape == (80, 8) and s0.dtype == np.uint16 and s0.shape == (80, 4)
    assert w2.shape == (0, 8) and s2.shape == (0, 4)
    # Held weights along the fade: full up to 1 cm above the root, none from 4 cm.
    want = held_weights(pts0, reg0, hold0, strips)
    for g in range(10):
        np.testing.assert_array_equal(w0[8 * g: 8 * g + 8, 5], want[8 * g: 8 * g + 8])
    assert list(want[:4]) == [128, 255, 128, 64] and list(want[6:8]) == [0, 0]
    assert want[4] in (127, 128)  # 0.025 m: about half of hold 1 (t is 0.5 to rounding)
    np.testing.assert_array_equal(w1[:, 5], held_weights(pts1, reg1, hold1, strips))
    # Byte 4 is 0, the tag word holds the slot-0 triangle's guide mod 7 in its top 3 bits.
    rec = probe.guides_compile(ribbons, tethers_of(ribbons))
    tg = rec["triangle_guides"]
    for w, s, reg in ((w0, s0, np.array(reg0)), (w1, s1, reg1)):
        assert (w[:, 4] == 0).all() and (w[:, 6] == 0).all()
        guide0 = tg[s[:, 0]]
        np.testing.assert_array_equal(w[:, 7], ((guide0 % 7) << 5).astype(np.uint8))
        # Every weighted slot names a triangle of the vertex's own guide.
        own = (tg[s] == reg[:, None]) | (w[:, :4] == 0)
        assert own.all()
        # Weights and slots as the point binder gives them for the cloth mesh.
        rest = np.asarray(rec["points"], F32)
        bw, bs, *_ = vh.qs_bind(rest, rec["triangles"], tg.astype(np.uint32),
                                np.asarray(pts0 if w is w0 else pts1, np.float64).astype(F32), reg.astype(np.int64))
        np.testing.assert_array_equal(w[:, :4], bw)
        np.testing.assert_array_equal(s, bs)
    nine = np.flatnonzero(tg[s0[:, 0]] == 9)
    assert len(nine) and (w0[nine, 6] == 0).all() and (w0[nine, 7] == 0x40).all()


def test_binding_without_root_direction_and_short_lists(probe):
    ribbons, strips = bind_scene(guides_count=2)
    one_row = [strips[0][:1], strips[1]]  # strip 0 has no direction: every vertex at its root
    pts = [strips[0][0, 0] + [0, 0.2, 0], strips[1][0, 0] + [0, 0.2, 0]]
    (w, s), = bind(probe, ribbons, one_row, [pts], [[0, 1]], [[0.5, 0.5]])
    assert list(w[:, 5]) == [128, 0]
    # Regions shorter than the points bind the shorter list; missing hold values hold nothing.
    (w, s), = bind(probe, ribbons, strips, [np.vstack([pts, pts])], [[0, 1, 0]], [[1.0]])
    assert w.shape == (3, 8) and list(w[:, 5]) == [0, 0, 0]
    # A strip number past the strips binds among all triangles and counts as at its root.
    (w, s), = bind(probe, ribbons, strips, [pts], [[7, 7]], [[1.0, 1.0]])
    assert list(w[:, 5]) == [255, 255]


def test_degenerate_inputs_do_not_fail(probe):
    # No triangles at all (one-row guides), NaN and infinite points: plain rows, nothing raised.
    rb = [ladder(0, 0.1, R=1), ladder(0.1, 0.1, R=1)]
    (w, s), = bind(probe, rb, [r[0].astype(np.float64) for r in rb], [[[0, 0, 0], [np.nan, 0, 0]]], [[0, 1]],
                   [[1.0, 1.0]])
    assert w.shape == (2, 8) and (w[:, 4] == 0).all() and (w[:, 6:] == 0).all()
    rb = [ladder(0, 0.1, R=3), ladder(0.1, 0.1, R=3)]
    (w, s), = bind(probe, rb, [r[0].astype(np.float64) for r in rb], [[[0, 0, 0], [np.nan, 0, 0], [np.inf, 0, 0]]],
                   [[0, 1, 1]], [[1.0, np.nan, 1.0]])
    assert w[1, 5] == 0 and (w[:, 4] == 0).all()
    # Guides of no strips; strips and hair with NaN points under hang-in.
    ribbons, tether, draft = guides(probe, [], BAR, prof=profile())
    assert ribbons == [] and tether[3] == [] and draft["points"] == 0
    strip = bar_strip([0.3, 0.25, 0.15])
    strip[2, 1] = np.nan
    hair = below_last_row([0.01, 0.02, 0.03, 0.04, 0.05])
    hair[1] = np.nan
    head = (np.array([[5.0, 5, 5], [6, 5, 5], [5, 6, 5]]), np.array([[0, 1, 2]], np.int64))
    (r,), _, _ = guides(probe, [strip], BAR, head, np.array([[0.0, 1.0, 0.0]]), hair, None, profile(), True)
    assert r[3][2, 1] == F32(0.001) and np.isfinite(r[3]).all()

import numpy as np
import pytest

import vanto_hairkit_native as vh
import vanto_hairkit_probe as probe
from solver_reference import contacts_array, reference_step

CONTIG_MSG = "The given array is not contiguous or is misaligned."
POINT_MSG = "The cloth refers to a point it doesn't have"
I64 = np.int64


def empty_set(held=0):
    return (np.zeros(0, I64), np.zeros(0, I64), np.zeros(0), held)


def plain_packed(**entries):
    """Settings with every pass count 0, no final pass and the given entries."""
    p = np.zeros(48)
    p[47] = -1.0
    for k, v in entries.items():
        p[int(k[1:])] = v
    return p


def make_solver(n, fixed=0, stretch=None, shear=None, fold=None, lra=(), aero=None):
    return vh.Solver(n, fixed, stretch or empty_set(), shear or empty_set(), fold or empty_set(), list(lra),
                     np.zeros((0, 3), I64) if aero is None else np.asarray(aero, I64))


def step_args(cur, prev=None, anchors=None, anchors_prev=None, normals=None, origin=(0.0, 0.0, 0.0), packed=None,
              colliders=None, travel=None, distances=None, springs=None, radii=None, penetration=None):
    cur = np.asarray(cur, dtype=np.float64)
    n = len(cur)
    z = np.zeros(n)
    anchors = cur.copy() if anchors is None else np.asarray(anchors, dtype=np.float64)
    return dict(prev=cur.copy() if prev is None else np.asarray(prev, dtype=np.float64), cur=cur, anchors=anchors,
                anchors_prev=anchors.copy() if anchors_prev is None else np.asarray(anchors_prev, dtype=np.float64),
                normals=np.tile([0.0, 1.0, 0.0, 0.0], (n, 1)) if normals is None else np.asarray(normals, np.float64),
                new_origin=origin, packed=plain_packed() if packed is None else packed,
                colliders=np.zeros((0, 27)) if colliders is None else np.asarray(colliders, np.float64),
                travel=np.ones(n) if travel is None else np.asarray(travel, np.float64),
                distances=z.copy() if distances is None else np.asarray(distances, np.float64),
                springs=z.copy() if springs is None else np.asarray(springs, np.float64),
                radii=z.copy() if radii is None else np.asarray(radii, np.float64),
                penetration=z.copy() if penetration is None else np.asarray(penetration, np.float64))


def run(solver, **kw):
    return solver.step(**step_args(**kw))


def work(solver, **kw):
    return probe.solver_work(solver, **step_args(**kw))


def rows(*points, w=1.0):
    return np.array([[*p, w] for p in points], dtype=np.float64)


def placed(kind, centre=(0, 0, 0), axis=(1, 0, 0), r0=0.1, r1=0.1, half=0.0, friction=0.0, a=(0, 1, 0),
           b=(0, 0, 1), sweep=0.0, disp=(0, 0, 0), rot=(0, 0, 0), axis_before=None):
    code = {"sphere": 0, "capsule": 1, "box": 3, "plane": 5}[kind]
    return np.array([*centre, *axis, *(axis if axis_before is None else axis_before), *disp, *rot, r0, r1, half,
                     friction, code, *a, *b, sweep], dtype=np.float64)


# --- settings and the pass program -------------------------------------------------------


@pytest.mark.parametrize("counts, final, want", [
    ((0, 0, 4, 0, 0, 0, 1), -1, [2, 2, 2, 2, 6]),
    ((3, 1, 2, 0, 0, 0, 0), -1, [0, 0, 2, 0, 1, 2]),
    ((0,) * 7, -1, []),
    ((0,) * 7, 6, [6]),
    ((0,) * 7, -0.0, [0]),
    ((0,) * 7, 3.0, [3]),
    ((0,) * 7, 7.0, []),
    ((0,) * 7, 1e30, []),
    ((1, 0, 0, 0, 0, 0, 0), np.nan, [0]),
    ((1, 0, 0, 0, 0, 0, 0), -np.inf, [0]),
    ((1, 0, 0, 0, 0, 0, 0), -0.5, [0]),
    ((-0.0, 0, 2, 0, 0, 0, 0), 4, [2, 2, 4]),
])
def test_program(counts, final, want):
    p = plain_packed(e47=final)
    p[3:10] = counts
    assert probe.solver_program(p).tolist() == want


def test_program_spreads_every_kind_evenly():
    rng = np.random.default_rng(1)
    for _ in range(50):
        c = rng.integers(0, 9, size=7)
        p = plain_packed()
        p[3:10] = c
        prog = probe.solver_program(p).tolist()
        m = c.max()
        want = [k for r in range(m) for k in range(7) if ((r + 1) * c[k]) // m > (r * c[k]) // m]
        assert prog == want
        assert [prog.count(k) for k in range(7)] == c.tolist()


@pytest.mark.parametrize("size", [47, 49, 0])
def test_settings_length(size):
    with pytest.raises(ValueError, match="^The packed solver settings have the wrong length$"):
        probe.solver_program(np.zeros(size))


@pytest.mark.parametrize("entry, value, message", [
    (3, 2.5, "A pass count isn't a whole number"),
    (5, -1.0, "A pass count isn't a whole number"),
    (9, np.nan, "A pass count isn't a whole number"),
    (4, np.inf, "A pass count isn't a whole number"),
    (47, 2.5, "A pass count isn't a whole number"),
    (47, np.inf, "A pass count isn't a whole number"),
    (8, 65537.0, "A pass count is too large"),
    (3, 1e18, "A pass count is too large"),
])
def test_settings_refused(entry, value, message):
    p = plain_packed()
    p[entry] = value
    with pytest.raises(ValueError, match=f"^{message}$"):
        probe.solver_program(p)


def test_settings_order_and_largest_count():
    p = plain_packed(e3=65536.0)
    assert len(probe.solver_program(p)) == 65536
    # Entries are checked in order, each whole-number test followed by its size test.
    p = plain_packed(e3=1e9, e4=0.5)
    with pytest.raises(ValueError, match="too large"):
        probe.solver_program(p)
    p = plain_packed(e3=0.5, e4=1e9)
    with pytest.raises(ValueError, match="whole number"):
        probe.solver_program(p)
    p = plain_packed(e3=1e9, e47=0.5)
    with pytest.raises(ValueError, match="too large"):
        probe.solver_program(p)


@pytest.mark.parametrize("value, on", [(0.0, False), (-0.0, False), (1e-300, True), (-1.0, True), (np.nan, True)])
def test_switches(value, on):
    # predict (entry 39) as the switch under test: a free point at rest falls only when it is on.
    s = make_solver(1)
    out = run(s, cur=rows((0, 0, 0)), packed=plain_packed(e1=-9.81, e37=0.01, e38=1.0, e39=value))
    assert (out[0, 1] != 0.0) == on


# --- the step: worked values -------------------------------------------------------------


def test_no_passes_only_shifts():
    s = make_solver(3, fixed=1)
    cur = rows((0.1, 0.2, 0.3), (1, 2, 3), (-1, 0, 5))
    cur[1, 3] = 0.0
    out = run(s, cur=cur, prev=cur + 1.0, packed=plain_packed(e40=1.0, e41=2.0, e42=3.0), origin=(0.5, 0.5, 0.5))
    want = cur.copy()
    want[:, :3] -= np.array([0.5, 0.5, 0.5]) - np.array([1.0, 2.0, 3.0])
    np.testing.assert_array_equal(out, want)


def test_free_fall():
    s = make_solver(1)
    packed = plain_packed(e1=-9.81, e37=0.01, e38=1.0, e39=1.0)
    prev = cur = rows((0, 0.0, 0))
    assert run(s, cur=cur, packed=packed)[0, 1] == pytest.approx(-0.000981, abs=1e-18)
    for k in range(1, 21):
        nxt = run(s, cur=cur, prev=prev, packed=packed)
        prev, cur = cur, nxt
        assert abs(cur[0, 1] - (-9.81 * 1e-4 * k * (k + 1) / 2)) < 1e-12


@pytest.mark.parametrize("held, want", [(0, [[0.1, 0, 0], [1.1, 0, 0]]), (2, [[0.2, 0, 0], [1.2, 0, 0]])])
def test_stretch_constraint(held, want):
    s = make_solver(2, stretch=(np.array([0], I64), np.array([1], I64), np.array([1.0]), held))
    out = run(s, cur=rows((0, 0, 0), (1.2, 0, 0)), packed=plain_packed(e5=1, e10=1.0))
    np.testing.assert_allclose(out[:, :3], want, atol=1e-15)


def test_held_counts_whole_groups_and_second_point_moves_with_zero_mass():
    pts = rows(*[(2.0 * i, 0, 0) for i in range(8)])
    first, second = np.arange(0, 8, 2, dtype=I64), np.arange(1, 8, 2, dtype=I64)
    s = make_solver(8, stretch=(first, second, np.full(4, 1.0), 2))  # 2 holds the whole first group
    out = run(s, cur=pts, packed=plain_packed(e5=1, e10=1.0))
    np.testing.assert_allclose(out[first, 0] + 1.0, out[second, 0])
    np.testing.assert_array_equal(out[second], pts[second])
    pts[:, 3] = [0, 1, 0, 1, 0, 1, 0, 1]  # first points with w 0 are skipped
    s = make_solver(8, stretch=(first, second, np.full(4, 1.0), 0))
    np.testing.assert_array_equal(run(s, cur=pts, packed=plain_packed(e5=1, e10=1.0)), pts)
    pts[:, 3] = [1, 0, 1, 0, 1, 0, 1, 0]  # second points with w 0 still move
    out = run(s, cur=pts, packed=plain_packed(e5=1, e10=1.0))
    np.testing.assert_allclose(out[second, 0] - out[first, 0], 1.0)


@pytest.mark.parametrize("tension, compression, moved", [(0.0, 0.0, set()), (0.0, 1.0, {1}), (1.0, 0.0, {0})])
def test_tension_and_compression(tension, compression, moved):
    # constraint 0 stretched (2 apart, rest 1), constraint 1 compressed (0.5 apart, rest 1).
    s = make_solver(4, stretch=(np.array([0, 2], I64), np.array([1, 3], I64), np.array([1.0, 1.0]), 0))
    cur = rows((0, 0, 0), (2, 0, 0), (5, 0, 0), (5.5, 0, 0))
    out = run(s, cur=cur, packed=plain_packed(e5=1, e10=tension, e11=compression))
    changed = {k for k in range(2) if not np.array_equal(out[2 * k:2 * k + 2], cur[2 * k:2 * k + 2])}
    assert changed == moved


def test_anchor_travel_and_pinned_block():
    # point 0 is pinned (fixed 8 pins points 0-7 onto their anchors); point 8 may travel 0.05.
    n = 9
    anchors = rows(*[(i, 0, 0) for i in range(n)])
    cur = anchors.copy()
    cur[:, 1] = 0.15
    s = make_solver(n, fixed=8)
    out = run(s, cur=cur, anchors=anchors, travel=np.full(n, 0.05),
              packed=plain_packed(e3=1, e16=1.0, e17=1.0))
    np.testing.assert_array_equal(out[:8, :3], anchors[:8, :3])
    np.testing.assert_allclose(out[8, :3], [8, 0.05, 0], atol=1e-15)
    # travel not above 0 pins a free point too; a NaN travel does not
    out = run(s, cur=cur, anchors=anchors, travel=np.r_[np.zeros(8), np.nan],
              packed=plain_packed(e3=1, e16=1.0, e17=1.0))
    np.testing.assert_array_equal(out[8], cur[8])
    out = run(s, cur=cur, anchors=anchors, travel=np.zeros(n), packed=plain_packed(e3=1, e16=1.0, e17=1.0))
    np.testing.assert_array_equal(out[:, :3], anchors[:, :3])


@pytest.mark.parametrize("from_anchors", [False, True])
def test_long_range_puts_point_on_root(from_anchors):
    s = make_solver(3, lra=[(np.array([2], I64), np.array([0], I64), np.array([0.0]), from_anchors, 1.0, 0.0)])
    cur = rows((0, 0, 0), (1, 0, 0), (0.3, 0.4, 0))
    anchors = rows((0.5, 0.5, 0.5), (0, 0, 0), (0, 0, 0))
    out = run(s, cur=cur, anchors=anchors, packed=plain_packed(e4=1))
    want = anchors[0, :3] if from_anchors else cur[0, :3]
    np.testing.assert_array_equal(out[2, :3], want)
    # a set without stiffness does nothing
    s = make_solver(3, lra=[(np.array([2], I64), np.array([0], I64), np.array([0.0]), from_anchors, 0.0, 0.0)])
    np.testing.assert_array_equal(run(s, cur=cur, anchors=anchors, packed=plain_packed(e4=1)), cur)


def test_surface_push_onto_plane():
    s = make_solver(1)
    cur = rows((0, -0.01, 0))
    out = run(s, cur=cur, anchors=rows((0, 0, 0)), packed=plain_packed(e8=1, e44=1.0))
    np.testing.assert_allclose(out[0, :3], [0, 0, 0], atol=1e-17)
    # a surface_push of 0 skips the pass
    np.testing.assert_array_equal(run(s, cur=cur, anchors=rows((0, 0, 0)), packed=plain_packed(e8=1)), cur)


def test_sphere_contact():
    s = make_solver(2)
    col = placed("sphere", r0=0.1)[None]
    packed = plain_packed(e9=1, e29=0.01, e30=1.0)
    wk = work(s, cur=rows((0.105, 0, 0), (0.09, 0, 0)), colliders=col, packed=packed)
    np.testing.assert_allclose(wk["contacts"][:, 1:4], [[0.1, 0, 0], [0.1, 0, 0]])
    np.testing.assert_array_equal(wk["contacts"][:, 0], [0, 1])
    np.testing.assert_allclose(wk["rows"][:, :3], [[0.105, 0, 0], [0.1, 0, 0]], atol=1e-16)
    assert wk["ranges"].tolist() == [[0.0, 2.0, 0.0]]
    # a program without a contact pass builds none, whatever the colliders
    wk = work(s, cur=rows((0.105, 0, 0), (0.09, 0, 0)), colliders=col, packed=plain_packed(e29=0.01, e30=1.0))
    assert wk["contacts"].shape == (0, 10)


def test_contacts_skip_pinned_and_massless_points():
    s = make_solver(10, fixed=9)  # pinned block 0-7
    cur = rows(*[(0.05, 0, 0)] * 10)
    cur[9, 3] = 0.0
    wk = work(s, cur=cur, colliders=placed("sphere", r0=0.1)[None], packed=plain_packed(e47=6))
    assert wk["contacts"][:, 0].tolist() == [8.0]


def test_box_faces_in_axis_order():
    s = make_solver(3)
    box = placed("box", r0=0.5, r1=0.5, half=0.5)[None]
    # point 0: 0.01 below the +b face; point 1: equal depths on all axes; point 2: nearest -a face.
    cur = rows((0.1, 0.2, 0.49), (0.3, 0.3, 0.3), (0.0, -0.45, 0.1))
    wk = work(s, cur=cur, colliders=box, packed=plain_packed(e47=6))
    np.testing.assert_array_equal(wk["contacts"][:, 4:7], [[0, 0, 1], [1, 0, 0], [0, -1, 0]])
    np.testing.assert_allclose(wk["contacts"][:, 1:4], [[0.1, 0.2, 0.5], [0.5, 0.3, 0.3], [0, -0.5, 0.1]])


def test_plane_hit_at_margin_and_friction_cap():
    s = make_solver(1)
    plane = placed("plane", axis=(0, 1, 0))[None]
    wk = work(s, cur=rows((0, 0.25, 0)), colliders=plane, packed=plain_packed(e47=6, e29=0.25, e30=np.nan))
    assert len(wk["contacts"]) == 1
    # a point moved 1 sideways and 0.5 into a rough plane: pushed out, friction limited to 0.001
    plane = placed("plane", axis=(0, 1, 0), friction=10.0)[None]
    out = run(s, cur=rows((1, -0.5, 0)), prev=rows((1, -0.5, 0)), colliders=plane,
              packed=plain_packed(e47=6, e29=1.0, e30=1.0, e31=0.001), origin=(0, 0, 0))
    np.testing.assert_allclose(out[0, :3], [1, 0, 0])  # no sliding relative to its start: no friction
    wk = work(s, cur=rows((0, 0.1, 0)), colliders=plane, packed=plain_packed(
        e0=100.0, e1=-1500.0, e37=0.01, e38=1.0, e39=1.0, e47=6, e29=1.0, e30=1.0, e31=0.001))
    np.testing.assert_allclose(wk["rows"][0, :3], [0.01 - 0.001, 0, 0], atol=1e-15)


def test_capsule_normal_turns_with_axis():
    # the axis turned from x to y during the step; a point above the old axis's side
    s = make_solver(1)
    cap = placed("capsule", axis=(0, 1, 0), axis_before=(1, 0, 0), r0=0.1, r1=0.1, half=0.5)[None]
    wk = work(s, cur=rows((0.2, 0, 0.105)), colliders=cap, packed=plain_packed(e47=6, e29=0.01, e30=1.0),
              radii=np.zeros(1))
    np.testing.assert_allclose(wk["contacts"][0, 4:7], [0, 0, 1], atol=1e-15)
    # the turned normal at the turned axis point: start now (0, -0.5, 0) + t (0, 1, 0) + r n'
    np.testing.assert_allclose(wk["contacts"][0, 1:4], [0, 0.2, 0.1], atol=1e-15)


@pytest.mark.parametrize("two_sided", [0.0, 1.0])
def test_aero_moving_along_normal(two_sided):
    # a triangle in the x-z plane with normal -y moving down: along its normal (c = +1)
    s = make_solver(3, aero=[[0, 1, 2]])
    start = rows((0, 0, 0), (1, 0, 0), (0, 0, 1))
    prev = start.copy()
    prev[:, 1] += 0.1
    packed = plain_packed(e27=1.0, e28=1.0, e36=1.0, e37=0.01, e38=1.0, e39=1.0, e25=1.0, e26=two_sided)
    wk = work(s, cur=start, prev=prev, packed=packed)
    forces = wk["aero_forces"][0]
    if two_sided:
        np.testing.assert_allclose(forces, [0, 0.5 * 0.01, 0])
    else:
        np.testing.assert_array_equal(forces, [0, 0, 0])


def test_aero_drag_against_motion_and_limit():
    s = make_solver(3, aero=[[0, 2, 1]])  # normal +y, moving down: c = -1
    start = rows((0, 0, 0), (1, 0, 0), (0, 0, 1))
    prev = start.copy()
    prev[:, 1] += 0.1
    packed = plain_packed(e27=1.0, e28=1.0, e36=1.0, e37=0.01, e38=1.0, e39=1.0)
    wk = work(s, cur=start, prev=prev, packed=packed)
    np.testing.assert_allclose(wk["aero_forces"][0], [0, 0.5 * 0.01, 0])
    # each point moved by min(|F|, half its shortfall to the still air's motion 0.1) = 0.005
    np.testing.assert_allclose(wk["rows"][:, 1], -0.1 + 0.005)
    # a still triangle in still air, strength 0 or dt 0: nothing
    for p in (plain_packed(e27=1.0, e28=1.0, e36=1.0, e37=0.01), plain_packed(e27=0.0, e37=0.01, e39=1.0, e38=1.0),
              plain_packed(e27=1.0, e28=1.0, e36=1.0, e39=1.0, e38=1.0)):
        np.testing.assert_array_equal(run(s, cur=start, prev=prev, packed=p)[:, 1],
                                      start[:, 1] if p[39] == 0 else -0.1)


def test_aero_group_keeps_last_corner_and_fixed():
    # four triangles sharing corner 0 in one group: its sum holds only the last triangle's force
    pts = rows((0, 0, 0), (1, 0, 0), (0, 0, 1), (1, 0, 1), (2, 0, 0), (0, 0, 2), (2, 0, 2), (3, 0, 0), (0, 0, 3))
    tris = [[0, 2, 1], [0, 5, 4], [0, 6, 3], [0, 8, 7]]
    s = make_solver(9, fixed=1, aero=tris)
    prev = pts.copy()
    prev[:, 1] += np.linspace(0.1, 0.3, 9)
    packed = plain_packed(e27=1.0, e28=1.0, e36=1.0, e37=0.01, e38=1.0, e39=1.0, e25=0.5)
    wk = work(s, cur=pts, prev=prev, packed=packed)
    np.testing.assert_array_equal(wk["aero_sums"][0], wk["aero_forces"][3])
    # fixed = 1: point 0 is never moved by the aero force (its prediction is its own)
    predicted = 2 * pts[0, 1] - prev[0, 1]
    assert wk["rows"][0, 1] == predicted


# --- against the transcription ---------------------------------------------------------------


def grid_cloth(rng, side=6, fixed=13):
    n = side * side
    idx = np.arange(n).reshape(side, side)
    pairs = {
        "stretch": np.r_[np.c_[idx[:, :-1].ravel(), idx[:, 1:].ravel()], np.c_[idx[:-1].ravel(), idx[1:].ravel()]],
        "shear": np.r_[np.c_[idx[:-1, :-1].ravel(), idx[1:, 1:].ravel()], np.c_[idx[:-1, 1:].ravel(), idx[1:, :-1].ravel()]],
        "fold": np.r_[np.c_[idx[:, :-2].ravel(), idx[:, 2:].ravel()], np.c_[idx[:-2].ravel(), idx[2:].ravel()]],
    }
    pts = np.zeros((n, 4))
    g = np.stack(np.meshgrid(np.arange(side), np.arange(side), indexing="ij"), -1).reshape(-1, 2) * 0.06
    pts[:, 0] = g[:, 0] - 0.15
    pts[:, 2] = g[:, 1] - 0.15
    pts[:, 1] = 0.12 + rng.normal(scale=0.01, size=n)
    pts[:, 3] = rng.choice([1.0, 1.0, 1.0, 0.0, 0.5], size=n)
    sets = {}
    for name, pr in pairs.items():
        pr = pr[rng.permutation(len(pr))]
        rest = np.linalg.norm(pts[pr[:, 0], :3] - pts[pr[:, 1], :3], axis=1) * rng.uniform(0.8, 1.2, len(pr))
        sets[name] = (pr[:, 0].copy(), pr[:, 1].copy(), rest, int(rng.integers(0, 12)))
    lra = []
    for from_anchors in (False, True):
        m = int(rng.integers(3, 11))
        teth = rng.integers(0, n, m)
        root = rng.integers(0, n, m)
        lra.append((teth, root, rng.uniform(0.0, 0.3, m), from_anchors, float(rng.uniform(0.2, 1.0)),
                    float(rng.uniform(-0.1, 0.3))))
    lra.append((np.zeros(0, I64), np.zeros(0, I64), np.zeros(0), True, 1.0, 0.0))
    tris = np.r_[np.c_[idx[:-1, :-1].ravel(), idx[1:, :-1].ravel(), idx[:-1, 1:].ravel()],
                 np.c_[idx[1:, 1:].ravel(), idx[:-1, 1:].ravel(), idx[1:, :-1].ravel()]]
    tris = tris[rng.permutation(len(tris))]
    layout = dict(points=n, fixed=fixed, lra=lra, aero=tris, **sets)
    solver = vh.Solver(n, fixed, sets["stretch"], sets["shear"], sets["fold"], lra, tris)
    return solver, layout, pts


def random_packed(rng):
    p = rng.uniform(0.0, 1.0, 48)
    p[0:3] = [rng.normal(), -9.81, rng.normal()]
    p[3:10] = rng.integers(0, 4, 7)
    p[9] = rng.integers(1, 3)
    p[10:16] = rng.uniform(0.0, 1.0, 6)
    p[16] = rng.uniform(-0.2, 2.0)
    p[18] = rng.choice([0.0, 1.0])
    p[21:23] = rng.choice([0.0, 0.3], 2)
    p[23:25] = rng.uniform(0.0, 5.0, 2)
    p[25] = rng.uniform(0, 2)
    p[26] = rng.choice([0.0, 1.0])
    p[27] = rng.choice([0.0, 2.0, 50.0])
    p[28] = rng.uniform(0.5, 2)
    p[29] = rng.uniform(0.0, 0.05)
    p[30] = rng.choice([0.05, 1.0, np.nan])
    p[31] = rng.choice([0.001, 0.1, np.nan])
    p[32] = rng.choice([0.0, 0.5, 1.0, -1.0])
    p[33:36] = rng.normal(scale=2.0, size=3)
    p[36] = rng.uniform(0.5, 2)
    p[37] = rng.choice([0.01, 0.02, 0.0])
    p[38] = rng.uniform(0.8, 1.0)
    p[39] = rng.choice([1.0, 1.0, 0.0, np.nan])
    p[40:43] = rng.normal(scale=0.02, size=3)
    p[43] = rng.uniform(0, 1)
    p[44] = rng.choice([0.0, 0.5, 1.0])
    p[45] = rng.choice([0.0, 0.5])
    p[46] = rng.choice([0.0, 1.0])
    p[47] = rng.choice([-1.0, 0.0, 2.0, 5.0, 6.0, 9.0])
    # now and then a NaN among the plain entries
    if rng.uniform() < 0.3:
        p[rng.choice([10, 11, 17, 19, 20, 22, 25, 32, 36, 43, 44])] = np.nan
    return p


def random_colliders(rng, moving):
    rows19 = []
    for code in (0, 1, 3, 5, 0, 2, 3, 4):
        r = np.zeros(19)
        r[0:3] = rng.normal(scale=0.08, size=3)
        r[3:6] = rng.normal(size=3) if code != 5 else [0.0, 1.0, 0.0] + rng.normal(scale=0.2, size=3)
        r[6:9] = rng.uniform(0.05, 0.15, 3)
        r[9] = rng.choice([0.0, 0.5, 2.0])
        r[10] = code
        a = rng.normal(size=3)
        a -= a.dot(r[3:6]) * r[3:6] / r[3:6].dot(r[3:6])
        r[11:14] = a
        r[14:17] = np.cross(r[3:6], a)
        r[17] = rng.choice([0.0, 0.01, 0.5])
        r[18] = rng.choice([0.0, 0.0, 1.0])
        rows19.append(r)
    rows19 = np.array(rows19)
    turn = rng.normal(scale=0.2 if moving else 0.0, size=3)
    c, s = np.cos(turn[1]), np.sin(turn[1])
    now = np.array([[c, 0, -s], [0, 1, 0], [s, 0, c]])
    shift = rng.normal(scale=0.03, size=3) if moving else np.zeros(3)
    return vh.colliders(rows19, now, shift, np.eye(3), np.zeros(3), 1.0 + 0.1 * moving)


@pytest.fixture(params=[True, False], ids=["four-wide", "one-by-one"])
def lanes(request):
    """Runs a test with the passes' four-wide routines (where the machine has them) and without."""
    probe.solver_lanes(request.param)
    yield request.param
    probe.solver_lanes(True)


@pytest.mark.parametrize("seed", range(24))
def test_step_matches_transcription(seed, lanes):
    rng = np.random.default_rng(seed)
    solver, layout, cur = grid_cloth(rng, fixed=13 if seed % 3 else int(rng.integers(0, 40)))
    n = len(cur)
    prev = cur.copy()
    prev[:, :3] += rng.normal(scale=0.01, size=(n, 3))
    anchors = cur.copy()
    anchors[:, :3] += rng.normal(scale=0.02, size=(n, 3))
    anchors_prev = anchors.copy()
    anchors_prev[:, :3] += rng.normal(scale=0.005, size=(n, 3))
    normals = np.c_[rng.normal(scale=0.2, size=(n, 3)) + [0, 1, 0], np.zeros(n)]
    args = dict(prev=prev, cur=cur, anchors=anchors, anchors_prev=anchors_prev, normals=normals,
                new_origin=tuple(rng.normal(scale=0.02, size=3)), packed=random_packed(rng),
                colliders=random_colliders(rng, moving=seed % 2 == 1),
                travel=rng.choice([0.0, 0.02, 0.1, np.nan], n + 3), distances=rng.uniform(0, 2, n),
                springs=rng.uniform(0, 0.5, n + 1), radii=rng.uniform(0, 0.02, n), penetration=rng.uniform(0, 0.01, n))
    keep = {k: np.copy(v) for k, v in args.items() if isinstance(v, np.ndarray)}
    want, wk_want = reference_step(layout, **args)
    got = solver.step(**args)
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(solver.step(**args), got)
    wk = probe.solver_work(solver, **args)
    assert wk["program"].tolist() == wk_want["program"]
    np.testing.assert_array_equal(wk["contacts"], contacts_array(wk_want["contacts"]))
    np.testing.assert_array_equal(wk["ranges"], np.array(wk_want["ranges"], dtype=np.float64).reshape(-1, 3))
    if wk_want["aero_forces"] is not None:
        np.testing.assert_array_equal(wk["aero_forces"], np.array(wk_want["aero_forces"], dtype=np.float64))
        np.testing.assert_array_equal(wk["aero_sums"], np.array(wk_want["aero_sums"], dtype=np.float64))
    for k, v in keep.items():
        np.testing.assert_array_equal(args[k], v)


def test_transcription_sees_contacts_of_every_kind():
    # the random cases above are only worth something when colliders of all kinds make contacts
    hits = {0: 0, 1: 0, 3: 0, 5: 0}
    for seed in range(0, 24, 3):
        rng = np.random.default_rng(seed)
        _, _, cur = grid_cloth(rng)
        cols = random_colliders(rng, moving=True)
        s = make_solver(len(cur))
        for c in cols:
            wk = work(s, cur=cur, colliders=c[None], packed=plain_packed(e47=6, e29=0.02, e30=1.0))
            hits[int(c[19])] += len(wk["contacts"])
    assert all(v > 0 for v in hits.values()), hits


# --- refusals ----------------------------------------------------------------------------------


def good_set(n=3):
    return (np.array([0, 1], I64), np.array([1, 2], I64), np.array([1.0, 1.0]), 0)


def ctor(**kw):
    a = dict(points=3, fixed=0, stretch=good_set(), shear=good_set(), fold=good_set(), lra=[],
             aero=np.array([[0, 1, 2]], I64))
    a.update(kw)
    return vh.Solver(**a)


def noncontig(dtype, k=4):
    return np.zeros(2 * k, dtype)[::2]


def lra_set(**kw):
    a = dict(t=np.array([0], I64), a=np.array([1], I64), l=np.array([0.5]), f=False, s=1.0, k=0.0)
    a.update(kw)
    return (a["t"], a["a"], a["l"], a["f"], a["s"], a["k"])


@pytest.mark.parametrize("kw, exc, message, note", [
    (dict(points=-1), OverflowError, None, "points"),
    (dict(fixed=1.5), TypeError, None, "fixed"),
    (dict(stretch=list(good_set())), TypeError, None, "stretch"),
    (dict(shear=good_set()[:3]), ValueError, "^expected tuple of length 4, but got tuple of length 3\n", "shear"),
    (dict(fold=(*good_set()[:3], -1)), OverflowError, None, "fold"),
    (dict(stretch=(np.array([0], np.int32), np.array([1], I64), np.array([1.0]), 0)), TypeError, "type mismatch",
     "stretch"),
    (dict(stretch=(np.array([0], I64), np.array([1], I64), np.array([1.0], np.float32), 0)), TypeError,
     "type mismatch", "stretch"),
    (dict(stretch=(np.array([[0]], I64), np.array([1], I64), np.array([1.0]), 0)), TypeError, "dimensionality",
     "stretch"),
    (dict(lra="ab"), TypeError, None, "lra"),
    (dict(lra=5), TypeError, None, "lra"),
    (dict(lra=[lra_set()[:5]]), ValueError, "^expected tuple of length 6, but got tuple of length 5\n", "lra"),
    (dict(lra=[list(lra_set())]), TypeError, None, "lra"),
    (dict(lra=[lra_set(f=1)]), TypeError, None, "lra"),
    (dict(lra=[lra_set(s="x")]), TypeError, None, "lra"),
    (dict(aero=np.array([0, 1, 2], I64)), TypeError, "dimensionality", "aero"),
    (dict(aero=np.array([[0, 1, 2]], np.int32)), TypeError, "type mismatch", "aero"),
    # conversions come first: a bad stretch before the aero width and a later set's length
    (dict(stretch=[1], aero=np.zeros((1, 4), I64)), TypeError, None, "stretch"),
])
def test_constructor_conversion_errors(kw, exc, message, note):
    with pytest.raises(exc, match=message) as e:
        ctor(**kw)
    assert e.value.__notes__ == [f"while processing '{note}'"]


ONE_OFF = (np.array([3], I64), np.array([0], I64), np.array([1.0]), 0)
UNEVEN = (np.array([0], I64), np.array([1, 2], I64), np.array([1.0]), 0)


@pytest.mark.parametrize("kw, exc, message", [
    (dict(aero=np.zeros((1, 4), I64), stretch=UNEVEN), ValueError, "^Aero triangles must be \\(triangles, 3\\)$"),
    (dict(aero=np.array([[0, 1, 3]], I64), stretch=UNEVEN), ValueError, f"^{POINT_MSG}$"),
    (dict(aero=np.array([[0, -1, 2]], I64)), ValueError, f"^{POINT_MSG}$"),
    (dict(aero=np.asfortranarray(np.zeros((2, 3), I64))), TypeError, CONTIG_MSG),
    (dict(stretch=(np.array([3, 0], I64), np.array([0], I64), np.array([1.0]), 0)), ValueError, f"^{POINT_MSG}$"),
    (dict(shear=UNEVEN), ValueError, "^A constraint set's arrays differ in length$"),
    (dict(fold=(np.array([0], I64), np.array([1], I64), np.array([1.0, 2.0]), 0)), ValueError,
     "^A constraint set's arrays differ in length$"),
    (dict(stretch=UNEVEN, shear=ONE_OFF), ValueError, "^A constraint set's arrays differ in length$"),
    (dict(shear=ONE_OFF, stretch=(noncontig(I64), noncontig(I64), noncontig(np.float64), 0)), TypeError,
     CONTIG_MSG),
    (dict(stretch=(np.array([0, 1], I64), noncontig(I64, 2), np.array([1.0, 1.0]), 0)), TypeError, CONTIG_MSG),
    (dict(stretch=(np.array([0, 1], I64), np.array([1, 2], I64), noncontig(np.float64, 2), 0)), TypeError, CONTIG_MSG),
    (dict(lra=[lra_set(t=np.array([3], I64))]), ValueError, f"^{POINT_MSG}$"),
    (dict(lra=[lra_set(a=np.array([3], I64), f=True)]), ValueError, f"^{POINT_MSG}$"),
    (dict(lra=[lra_set(l=np.array([1.0, 2.0]))]), ValueError, "^An LRA set's arrays differ in length$"),
    (dict(lra=[lra_set(), lra_set(a=noncontig(I64, 2), t=np.array([0, 1], I64), l=np.ones(2))]), TypeError,
     CONTIG_MSG),
    (dict(lra=[lra_set(t=np.array([3], I64))], fold=UNEVEN), ValueError,
     "^A constraint set's arrays differ in length$"),
])
def test_constructor_check_order(kw, exc, message):
    with pytest.raises(exc, match=message) as e:
        ctor(**kw)
    assert getattr(e.value, "__notes__", []) == []


def test_constructor_accepts():
    empty = make_solver(0)
    out = empty.step(**step_args(np.zeros((0, 4))))
    assert out.shape == (0, 4) and out.dtype == np.float64
    # held beyond the length, fixed beyond the points, NumPy bools, integer floats, any sequence of
    # tuples, empty non-contiguous arrays
    s = ctor(points=3, fixed=10, stretch=(*good_set()[:3], 99),
             lra=(lra_set(f=np.bool_(True), s=2, k=np.float32(0.5)), lra_set()),
             shear=(noncontig(I64, 0), noncontig(I64, 0), noncontig(np.float64, 0), 0), aero=np.zeros((0, 3), I64))
    cur = rows((0, 0, 0), (1, 0, 0), (2, 0, 0))
    np.testing.assert_array_equal(s.step(**step_args(cur, packed=plain_packed(e8=1, e44=1.0, e39=1.0))), cur)
    assert vh.Solver.__text_signature__ == "(points, fixed, stretch, shear, fold, lra, aero)"
    assert vh.Solver.step.__text_signature__ == (
        "($self, prev, cur, anchors, anchors_prev, normals, new_origin, packed, colliders, travel, distances, "
        "springs, radii, penetration)")
    assert [m for m in dir(s) if not m.startswith("_")] == ["step"]


def test_lra_sequence_read_item_by_item():
    def gen():
        yield lra_set()
        raise RuntimeError("broken sequence")

    class Seq:
        def __len__(self):
            return 10**12

        def __getitem__(self, i):
            if i < 2:
                return lra_set()
            raise IndexError

    assert ctor(lra=Seq()) is not None
    with pytest.raises(TypeError):
        ctor(lra=gen())  # an iterator is not a sequence


def bad_step(**kw):
    s = make_solver(3)
    a = step_args(rows((0, 0, 0), (1, 0, 0), (2, 0, 0)))
    a.update(kw)
    return s.step(**a)


SHORT = np.zeros(2)
ROW3 = np.zeros((3, 3))
F_ROWS = np.asfortranarray(np.zeros((3, 4)))


@pytest.mark.parametrize("kw, exc, message, note", [
    (dict(prev=np.zeros(12)), TypeError, "dimensionality", "prev"),
    (dict(normals=np.zeros((3, 4), np.float32)), TypeError, "type mismatch", "normals"),
    (dict(new_origin=(1.0, 2.0)), ValueError, "^expected a sequence of length 3 \\(got 2\\)\n", "new_origin"),
    (dict(new_origin=5.0), TypeError, None, "new_origin"),
    (dict(new_origin=(1.0, "x", 2.0)), TypeError, None, "new_origin"),
    (dict(packed=np.zeros((48, 1))), TypeError, "dimensionality", "packed"),
    (dict(colliders=np.zeros(27)), TypeError, "dimensionality", "colliders"),
    (dict(penetration=np.zeros(3, np.float32)), TypeError, "type mismatch", "penetration"),
    # every conversion before any check
    (dict(colliders=np.zeros((1, 26)), travel=np.zeros(3, np.int64)), TypeError, "type mismatch", "travel"),
])
def test_step_conversion_errors(kw, exc, message, note):
    with pytest.raises(exc, match=message) as e:
        bad_step(**kw)
    assert e.value.__notes__ == [f"while processing '{note}'"]


@pytest.mark.parametrize("kw, exc, message", [
    (dict(colliders=np.zeros((1, 26)), travel=SHORT, prev=ROW3, packed=np.zeros(47)), ValueError,
     "^Collider rows have the wrong length$"),
    (dict(colliders=np.asfortranarray(np.zeros((2, 27))), travel=SHORT), TypeError, CONTIG_MSG),
    (dict(travel=SHORT, prev=ROW3), ValueError, "^A per-point array is shorter than the cloth$"),
    (dict(distances=SHORT), ValueError, "^A per-point array is shorter than the cloth$"),
    (dict(springs=np.zeros(4)[::2], radii=SHORT), TypeError, CONTIG_MSG),
    (dict(radii=SHORT), ValueError, "^A per-point array is shorter than the cloth$"),
    (dict(penetration=SHORT, prev=ROW3), ValueError, "^A per-point array is shorter than the cloth$"),
    (dict(prev=np.zeros((4, 4)), packed=np.zeros(47)), ValueError, "^Point rows must be \\(points, 4\\)$"),
    (dict(cur=ROW3), ValueError, "^Point rows must be \\(points, 4\\)$"),
    (dict(anchors=F_ROWS), TypeError, CONTIG_MSG),
    (dict(anchors_prev=np.zeros((2, 4))), ValueError, "^Point rows must be \\(points, 4\\)$"),
    (dict(normals=np.zeros((3, 8))[:, ::2], packed=np.zeros(47)), TypeError, CONTIG_MSG),
    (dict(packed=np.zeros(47)), ValueError, "^The packed solver settings have the wrong length$"),
    (dict(packed=np.zeros(96)[::2]), TypeError, CONTIG_MSG),
    (dict(packed=plain_packed(e6=0.5)), ValueError, "^A pass count isn't a whole number$"),
    (dict(packed=plain_packed(e6=65537.0)), ValueError, "^A pass count is too large$"),
])
def test_step_check_order(kw, exc, message):
    with pytest.raises(exc, match=message):
        bad_step(**kw)


def test_step_accepts_and_leaves_inputs():
    n = 3
    a = step_args(rows((0, 0, 0), (1, 0, 0), (2, 0, 0)), packed=plain_packed(e1=-9.81, e37=0.01, e38=1.0, e39=1.0))
    a["travel"] = np.zeros(n + 5)
    a["new_origin"] = np.array([0.1, 0.2, 0.3])
    a["colliders"] = np.zeros((0, 27))
    keep = {k: np.copy(v) for k, v in a.items()}
    s = make_solver(n)
    out = s.step(**a)
    assert out.flags.writeable and out.flags.c_contiguous and out.shape == (n, 4)
    assert out is not a["cur"] and not np.shares_memory(out, a["cur"])
    np.testing.assert_array_equal(s.step(**a), out)
    for k, v in keep.items():
        np.testing.assert_array_equal(a[k], v)
    with pytest.raises(TypeError, match="unexpected keyword"):
        s.step(**a, extra=1)
    with pytest.raises(TypeError):
        s.step(*list(a.values())[:12])


def test_fixed_beyond_points(lanes):
    # every point is pinned (fixed rounded down to 8 reaches past n = 6) and the aero force starts
    # past the end: anchors pin everything, nothing else moves any point
    rng = np.random.default_rng(5)
    cur = np.c_[rng.normal(size=(6, 3)), np.ones(6)]
    anchors = np.c_[rng.normal(size=(6, 3)), np.ones(6)]
    s = make_solver(6, fixed=9, aero=[[0, 1, 2], [3, 4, 5]],
                    stretch=(np.array([0, 2], I64), np.array([1, 3], I64), np.array([0.1, 0.1]), 0))
    packed = plain_packed(e1=-9.81, e37=0.01, e38=1.0, e39=1.0, e27=5.0, e28=1.0, e36=1.0, e44=1.0, e47=6)
    packed[3:10] = [0, 0, 0, 0, 0, 1, 0]
    out = run(s, cur=cur, anchors=anchors, packed=packed, colliders=placed("sphere", r0=5.0)[None])
    np.testing.assert_array_equal(out, cur)
    packed[3] = 1
    out = run(s, cur=cur, anchors=anchors, packed=packed, origin=(0.5, 0, 0))
    np.testing.assert_array_equal(out[:, :3], anchors[:, :3] - [0.5, 0, 0])


@pytest.mark.parametrize("sweep, normal", [(0.1, [0.05, 0.1, 0]), (1.0, [0.35, 0.1, 0])])
def test_sphere_normal_at_closest_approach(sweep, normal, lanes):
    # the sphere moves 0.3 along x during the step toward a still point
    s = make_solver(1)
    col = placed("sphere", centre=(0.3, 0, 0), disp=(0.3, 0, 0), r0=0.1, sweep=sweep)[None]
    wk = work(s, cur=rows((0.35, 0.1, 0)), colliders=col, packed=plain_packed(e47=6, e29=0.01, e30=1.0))
    want = np.array(normal) / np.linalg.norm(normal)
    np.testing.assert_allclose(wk["contacts"][0, 4:7], want, atol=1e-15)
    np.testing.assert_allclose(wk["contacts"][0, 1:4], 0.1 * want + [0.3, 0, 0], atol=1e-15)


@pytest.mark.parametrize("kind", ["sphere", "box", "plane", "capsule"])
@pytest.mark.parametrize("weight", [0.0, 1.0, np.nan])
def test_radius_weight_widens_tests(kind, weight, lanes):
    # a point 0.04 outside each collider, radius 0.05, no margin: a hit only when the radius counts
    col = {"sphere": placed("sphere", r0=0.1), "box": placed("box", r0=0.1, r1=0.1, half=0.1),
           "plane": placed("plane", axis=(1, 0, 0), centre=(0.1, 0, 0)),
           "capsule": placed("capsule", axis=(0, 0, 1), r0=0.1, r1=0.1, half=0.2)}[kind]
    s = make_solver(4)
    cur = rows(*[(0.14, 0, 0)] * 4)
    wk = work(s, cur=cur, colliders=col[None], radii=np.full(4, 0.05),
              packed=plain_packed(e47=6, e29=0.0, e30=1.0, e32=weight))
    assert len(wk["contacts"]) == (4 if kind == "capsule" or weight != 0 else 0)

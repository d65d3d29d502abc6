"""Concurrent-write cases (see caller_writes.py) for the cloth entries.

The fixtures are the small ones of the areas' own tests; the heavier ones (a groom, a cloth) are
built once per interpreter on first use and shared by the cases that need them."""
import functools

import numpy as np

import caller_writes
from caller_writes import racing
import hair_fixtures as hf
import vanto_hairkit_native as vh

CASES = {}
case = caller_writes.case_registry(CASES)
KEEPS_LOCK = {
    "CompiledDraft.write_simulation",
    "DonorRanker.__iter__",
    "DonorRanker.__new__",
    "DonorRanker.__next__",
    "Solver.__new__",
    "Solver.step",
    "Stepper.__new__",
    "Stepper.model",
    "StrandFollow.only",
    "Wrap.__new__",
    "cloth_angle_sums",
    "cloth_arc_lengths",
    "cloth_compile_guides",
    "cloth_guide_fault",
    "cloth_inverse_frame",
    "cloth_ladders",
    "cloth_locks",
    "cloth_path_lengths",
    "cloth_rotation_between",
    "cloth_slerp_rotations",
    "colliders",
}
# Entries that take no array (no case).
NO_ARRAYS = {
    "CompiledDraft.write_simulation",
    "DonorRanker.__iter__",
    "DonorRanker.__next__",
}


def arrays_in(*objs):
    """The NumPy arrays among `objs`, looking into lists, tuples and dicts, each once."""
    out, seen = [], set()

    def walk(o):
        if isinstance(o, np.ndarray):
            if id(o) not in seen and o.flags.writeable:
                seen.add(id(o))
                out.append(o)
        elif isinstance(o, (list, tuple)):
            for x in o:
                walk(x)
        elif isinstance(o, dict):
            for x in o.values():
                walk(x)

    for o in objs:
        walk(o)
    return out


def call_of(f, *args, **kw):
    racing()
    return (lambda: f(*args, **kw)), arrays_in(args, kw)


@functools.cache
def small_head():
    return hf.head_mesh(rings=10, segments=12)


@functools.cache
def small_hair():
    return hf.hair_mesh(small_head(), cap=(4, 8), cards=4, card_rows=5, beard=1, strays=1, inside=1)


def head_and_hair():
    """Fresh (writeable, unshared) copies of the small head and hair."""
    head, hair = small_head(), small_hair()
    return (head.points.copy(), head.triangles.copy(), head.ears.copy(), hair.points.copy(),
            hair.triangles.copy())


# --- mesh measures and analyses --------------------------------------------------------------

@case("cloth_vertex_areas")
def _vertex_areas():
    _, _, _, pts, tris = head_and_hair()
    return call_of(vh.cloth_vertex_areas, pts, tris)


@case("cloth_head_normals")
def _head_normals():
    head, tris, _, _, _ = head_and_hair()
    return call_of(vh.cloth_head_normals, head, tris)


@case("cloth_surface_samples")
def _surface_samples():
    _, _, _, pts, tris = head_and_hair()
    return call_of(vh.cloth_surface_samples, pts, tris, 200)


@case("cloth_hidden_pieces")
def _hidden_pieces():
    head, head_tris, _, pts, tris = head_and_hair()
    return call_of(vh.cloth_hidden_pieces, pts, tris, head, head_tris)


@case("cloth_facial_hair")
def _facial_hair():
    head, _, ears, pts, tris = head_and_hair()
    return call_of(vh.cloth_facial_hair, pts, tris, head, ears)


@case("cloth_extent")
def _extent():
    head, _, ears, pts, tris = head_and_hair()
    hidden = np.zeros(len(pts), bool)
    hidden[::7] = True
    return call_of(vh.cloth_extent, pts, tris, head, hidden, ears)


@case("cloth_is_flat")
def _is_flat():
    head, head_tris, ears, pts, tris = head_and_hair()
    hidden = np.zeros(len(pts), bool)
    hidden[::7] = True
    return call_of(vh.cloth_is_flat, pts, tris, head, head_tris, hidden, ears)


@case("hair_views_depth")
def _views_depth():
    rng = np.random.default_rng(107)
    pos = rng.normal(scale=0.6, size=(60, 3))
    tris = np.array([rng.choice(60, 3, replace=False) for _ in range(80)], dtype=np.int64)
    rots = np.tile(np.eye(3), (2, 1, 1))
    rots[1] = rots[1][::-1]
    centre = np.zeros(3)
    return call_of(vh.hair_views_depth, pos, tris, centre, 1.0, rots, 16)


# --- transfers ---------------------------------------------------------------------------------

@case("cloth_mirrored_values")
def _mirrored_values():
    rng = np.random.default_rng(2)
    positions = rng.normal(size=(200, 3))
    values = rng.normal(size=200)
    return call_of(vh.cloth_mirrored_values, values, positions, True)


@case("cloth_nearest_indices")
def _nearest_indices():
    rng = np.random.default_rng(3)
    return call_of(vh.cloth_nearest_indices, rng.normal(size=(300, 3)), rng.normal(size=(100, 3)))


@case("cloth_onto_nearest")
def _onto_nearest():
    points = np.array([[0, 0, 0], [2, 0, 0], [1, 1, 0], [10, 0, 0], [11, 0, 0], [10, 1, 0]], np.float64)
    triangles = np.array([[0, 1, 2], [3, 4, 5]], np.int64)
    guide_points = np.array([[0, 0, 0], [2, 0, 0], [1, -0.5, 0], [10, 0, 0]], np.float64)
    guide_of = np.array([10, 11, 12, 13], np.int64)
    lost = np.array([1, 1, 0, 0, 1, 0], bool)
    return call_of(vh.cloth_onto_nearest, points, triangles, lost, guide_points, guide_of)


# --- colliders ---------------------------------------------------------------------------------

def capsule_rows(rng, m):
    shapes = np.empty((m, 9))
    shapes[:, 0:3] = rng.normal(scale=0.3, size=(m, 3))
    shapes[:, 3:6] = rng.normal(size=(m, 3))
    shapes[:, 6:8] = rng.uniform(0.02, 0.15, size=(m, 2))
    shapes[:, 8] = rng.uniform(0.0, 0.4, size=m)
    return shapes


@case("clearance")
def _clearance():
    rng = np.random.default_rng(3)
    return call_of(vh.clearance, rng.normal(scale=0.4, size=(300, 3)), capsule_rows(rng, 6))


@case("cloth_lifted")
def _lifted():
    rng = np.random.default_rng(4)
    return call_of(vh.cloth_lifted, rng.normal(scale=0.4, size=(300, 3)), capsule_rows(rng, 6), 0.005)


# --- limits ------------------------------------------------------------------------------------

def level_strip(nx, ny, seed):
    rng = np.random.default_rng(seed)
    x, y = np.meshgrid(np.arange(nx) * 0.004, np.arange(ny) * 0.005, indexing="ij")
    pts = np.stack([x.ravel(), y.ravel(), 0.01 * np.sin(x.ravel() * 30)], 1)
    pts += rng.uniform(-3e-4, 3e-4, pts.shape)
    idx = np.arange(nx * ny).reshape(nx, ny)
    a, b, c, d = idx[:-1, :-1].ravel(), idx[1:, :-1].ravel(), idx[:-1, 1:].ravel(), idx[1:, 1:].ravel()
    return pts, np.concatenate([np.stack([a, b, c], 1), np.stack([b, d, c], 1)]).astype(np.int64)


@case("cloth_limit_held")
def _limit_held():
    head, _, ears, pts, tris = head_and_hair()
    n = len(pts)
    rng = np.random.default_rng(5)
    w = rng.integers(0, 256, (n + 3, 8), dtype=np.uint8)
    s = rng.integers(0, 12, (n + 3, 4), dtype=np.uint16)
    regions = rng.integers(0, 6, 12).astype(np.uint32)
    play = pts + rng.normal(0, 0.006, (n, 3))
    edit = pts + rng.normal(0, 0.004, (n, 3))
    upper = np.flatnonzero(head[:, 1] > 1.7).astype(np.int64)
    return call_of(vh.cloth_limit_held, pts, tris, head, upper, w, s, regions, play, edit, True, ears)


@case("cloth_together_lod")
def _together_lod():
    a, ta = level_strip(10, 3, 1)
    b, tb = level_strip(10, 3, 2)
    b[:, 2] -= 0.003
    hair, tris = np.vstack([a, b]), np.vstack([ta, tb + len(a)])
    n = len(hair)
    moved = [np.zeros_like(hair), np.zeros_like(hair)]
    moved[0][len(a):] += [0.0, 0.0, 0.05]
    w = np.zeros((n, 8), np.uint8)
    w[:, 0] = 200
    w[:, 5] = np.arange(n) % 256
    s = np.zeros((n, 4), np.uint16)
    s[:, 0] = np.arange(n) % 3
    return call_of(vh.cloth_together_lod, hair, tris, moved, w, s, np.array([10, 11, 12], np.uint32))


@case("cloth_limit_finish")
def _limit_finish():
    p0, t0 = level_strip(12, 16, 1)
    p1, t1 = level_strip(6, 8, 2)
    p1 *= 2.0
    n0, n1 = len(p0), len(p1)
    rng = np.random.default_rng(6)
    return call_of(vh.cloth_limit_finish, [(p0, t0), (p1, t1)], rng.uniform(0, 1, n0), np.full(n0, 0.3),
                   [rng.integers(0, 256, n0).astype(np.uint8), np.full(n1, 255, np.uint8)],
                   ear=np.array([[0.0, 0.05, 0.0]]), nape=rng.uniform(0, 1, n0), short=0.5,
                   swing=rng.uniform(0, 1, n0))


# --- guides and generation -----------------------------------------------------------------------

@case("cloth_new_guide")
def _new_guide():
    rng = np.random.default_rng(0)
    n = 60
    t = np.sort(rng.uniform(0, 0.15, n))
    direction = np.array([0.0, -1.0, 0.05]) / np.linalg.norm([0.0, -1.0, 0.05])
    pts = np.array([0.055, 0.1, 0.01]) + t[:, None] * direction + rng.normal(0, 0.01 / 3, (n, 3))
    rest, ribs = [], []
    for g in range(3):
        rib = []
        for r in range(6):
            rest.append([0.05 * g, 0.1 - 0.03 * r, 0.0])
            rest.append([0.05 * g + 0.02, 0.1 - 0.03 * r, 0.0])
            rib.append([len(rest) - 2, len(rest) - 1])
        ribs.append(np.array(rib, np.int64))
    head = np.array([[0.0, 0.15, 0.0], [0.05, 0.15, 0.02], [-0.05, 0.14, -0.02]])
    regions = np.where(np.arange(n) % 2 == 0, 1, -1).astype(np.int64)
    return call_of(vh.cloth_new_guide, pts, np.ones(n, bool), head, np.zeros((0, 9)), np.array(rest), ribs, regions)


def generate_kw():
    import sim_image as si
    head = hf.head_mesh(rings=8, segments=10)
    hair = hf.hair_mesh(head, cap=(3, 6), cards=6, card_rows=5, card_columns=2, beard=1, strays=1, seed=3)
    levels = hf.hair_lods(hair)[:1]  # one level: a call is dominated by its fixed work
    kinds0 = levels[0][2]
    r = np.linspace(0.0, 1.0, 5)
    profile = (r, np.array([0.2, 0.3]), 0.1 + r, np.array([0.002]), 0.2 + r, 0.3 + r, 3, True)
    return dict(
        lods=[(p, t) for p, t, _ in levels], head=head.points, head_triangles=head.triangles, covers=head.cover,
        hidden0=kinds0 == hf.INSIDE, free0=np.where(kinds0 == hf.BEARD, 0.0, 1.0),
        blend_in=[np.where(k == hf.HANGING_CARD, 0.9, 0.1) for _, _, k in levels],
        skin_colliders=np.array([[0.0, 1.72, 0.0, 0.0, 1.0, 0.0, 0.085, 0.075, 0.03]]),
        body_colliders=np.array([[0.0, 1.52, -0.01, 0.0, 1.0, 0.0, 0.05, 0.05, 0.05]]), profile=profile,
        ref_slices=si.template_slices(), tip_travel=0.12, raise_long=False, long_strips=0.5, near_ears=0.03,
        hang_in=False, moving_only=False, ears=head.ears)


@case("cloth_generate")
def _generate():
    return call_of(vh.cloth_generate, **generate_kw())


# --- guided grooms, follow, moving hair --------------------------------------------------------------

@functools.cache
def regroom_kit():
    from resource_fixtures_regroom import regroom_set
    return regroom_set(seed=0)


def guided():
    import resource_fixtures_guided as fg
    s = regroom_kit()
    return s, fg.load(s)


@case("GuidedGroom.__new__")
def _guided_new():
    import resource_fixtures_guided as fg
    s = regroom_kit()
    racing()
    return (lambda: fg.load(s)), []


@case("GuidedGroom.strands")
def _guided_strands():
    s, g = guided()
    return call_of(g.strands, s.head.copy())


@case("GuidedGroom.moving_parts")
def _guided_moving_parts():
    s, g = guided()
    return call_of(g.moving_parts, s.head.copy())


@case("GuidedGroom.write")
def _guided_write():
    s, g = guided()
    head = s.head * 1.05
    pts, counts, _ = g.strands(head)
    return call_of(g.write, np.array(pts), np.array(counts), head)


@case("GuidedGroom.regroom")
def _guided_regroom():
    s, g = guided()
    pts, counts, _ = g.strands(s.head)
    return call_of(g.regroom, np.array(pts, np.float64), np.array(counts, np.uint32), s.head_object, 1, 1.0, seed=0)


@case("StrandFollow.read")
def _follow_read():
    s = regroom_kit()
    groom, sim = s.groom(), s.sim()
    racing()
    return (lambda: vh.StrandFollow.read(groom, sim, False)), []


def follow_and_guides():
    s = regroom_kit()
    return vh.StrandFollow.read(s.groom(), s.sim(), False), s


@case("StrandFollow.place")
def _follow_place():
    f, s = follow_and_guides()
    return call_of(f.place, np.array(s.guide_points, np.float32), np.array(s.frames, np.float32))


@case("StrandFollow.place_play")
def _follow_place_play():
    f, s = follow_and_guides()
    return call_of(f.place_play, np.array(s.guide_points, np.float64), np.array(s.frames, np.float64))


@functools.cache
def laid_kit():
    from follow_play_workflow import curved_groom, heightfield, sim_template
    pts, cnt = curved_groom(40, pts=10)
    head = vh.StrandHead([heightfield(8, 7), heightfield(5, 4)])
    return pts, cnt, sim_template, head


@case("moving_lay_out")
def _lay_out():
    pts, cnt, sim_template, _ = laid_kit()
    return call_of(vh.moving_lay_out, sim_template(), pts.copy(), cnt.copy(), 0.005, seed=3)


def laid_hair():
    pts, cnt, sim_template, head = laid_kit()
    return vh.moving_lay_out(sim_template(), pts, cnt, 0.005, seed=3), head


@case("LaidHair.on_head")
def _laid_on_head():
    h, head = laid_hair()
    racing()
    return (lambda: h.on_head(head)), []


@case("LaidHair.build")
def _laid_build():
    import resource_fixtures as fx
    h, head = laid_hair()
    groom = vh.StrandSet(*fx.strand_set(0, {260: b"carried", 292: b"stays", 196: b"old"}))
    bind = vh.StrandSet(*fx.strand_set(1, {292: b"old values", 20: b"level one", 84: b"level five"}, flag=1))
    res = vh.BindResource(*fx.bind_resource({0: b"keep", 300: b"also kept", 216: b"old used"}))
    rng = np.random.default_rng(1)
    return call_of(h.build, groom, bind, res, head, 2, rng.uniform(-1.2, 1.2, (7, 4)),
                   rng.uniform(-1.2, 1.2, (9, 4)))


# --- stepping, wrapping, rods ------------------------------------------------------------------------

def stepper_kit():
    from test_stepper import SCALE, START_R, START_T, grid_cloth, make_reads, pose_batch
    solver, rest, masses, normals = grid_cloth(5)
    st = vh.Stepper(solver, rest, SCALE, masses, normals, START_R, START_T)
    return st, rest, make_reads(len(rest), substeps=2), pose_batch(3)


@case("Stepper.frame")
def _stepper_frame():
    st, _, reads, (rots, trans) = stepper_kit()
    return call_of(st.frame, rots[0].copy(), trans[0].copy(), reads)


@case("Stepper.run")
def _stepper_run():
    st, _, reads, (rots, trans) = stepper_kit()
    return call_of(st.run, rots, trans, reads)


def wrap_kit(rest, seed=1, h=60):
    from test_wrap import grid_triangles, random_binding, rest_inverse
    side = int(round(np.sqrt(len(rest))))
    tris = grid_triangles(side)
    rng = np.random.default_rng(seed)
    active, used, weights, slots, blend = random_binding(rng, len(tris), h)
    hair = rest.mean(axis=0) + rng.normal(0, 0.02, (h, 3))
    return vh.Wrap(len(rest), tris, active, rest_inverse(rest, tris), used, weights, slots, blend), hair


@case("Stepper.furthest")
def _stepper_furthest():
    st, rest, reads, (rots, trans) = stepper_kit()
    w, hair = wrap_kit(rest)
    start = hair + np.random.default_rng(2).normal(0, 0.01, hair.shape)
    return call_of(st.furthest, rots, trans, reads, 2, w, hair, start)


@case("Wrap.wrap")
def _wrap():
    _, rest, _, _ = stepper_kit()
    w, hair = wrap_kit(rest)
    points = rest + np.random.default_rng(7).normal(0, 0.004, rest.shape)
    return call_of(w.wrap, hair, points)


@case("rod_step")
def _rod_step():
    from test_rods import random_set
    kw = random_set(np.random.default_rng(1), guides=12, grid=True, still=4, capsules=2, max_points=5)
    return call_of(vh.rod_step, **kw)


# --- survey ------------------------------------------------------------------------------------------

@case("cloth_survey")
def _survey():
    head = hf.head_mesh(rings=10, segments=12, seed=1)
    hair = hf.hair_mesh(head, cap=None, cards=2, beard=0, inside=0, strays=1, seed=2)
    return call_of(vh.cloth_survey, [(hair.points.copy(), hair.triangles.copy())], head.points, head.triangles,
                   head.upper.astype(np.int64), ears=head.ears, accessory=None)

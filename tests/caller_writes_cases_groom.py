"""Concurrent-write cases (see caller_writes.py) for the groom and simulation entries that keep the
interpreter lock: the cloth solver, the Stepper's construction and model, the follow selection, the
Wrap's construction and the collider placement. On the standard interpreter they cannot race the
writer; on a free-threaded one they run beside it like every other entry.

Each call returns something that shows what the entry built (a step's rows, the carried hair, the
selected counts), so that the result after the writes is compared with the serial one."""

import numpy as np

import caller_writes
from caller_writes import racing
import vanto_hairkit_native as vh

CASES = {}
case = caller_writes.case_registry(CASES)
KEEPS_LOCK = set()
# Entries that take no array (no case).
NO_ARRAYS = set()


# --- the cloth solver ------------------------------------------------------------------------------

def solver_kit(seed=0):
    from test_solver import grid_cloth, random_colliders, random_packed
    rng = np.random.default_rng(seed)
    solver, layout, cur = grid_cloth(rng)
    n = len(cur)
    prev = cur.copy()
    prev[:, :3] += rng.normal(scale=0.01, size=(n, 3))
    anchors = cur.copy()
    anchors[:, :3] += rng.normal(scale=0.02, size=(n, 3))
    step = dict(prev=prev, cur=cur, anchors=anchors, anchors_prev=anchors.copy(),
                normals=np.c_[rng.normal(scale=0.2, size=(n, 3)) + [0, 1, 0], np.zeros(n)],
                new_origin=np.array([0.01, -0.02, 0.0]), packed=random_packed(rng),
                colliders=random_colliders(rng, moving=True), travel=np.full(n, 0.02),
                distances=rng.uniform(0, 2, n), springs=rng.uniform(0, 0.5, n), radii=rng.uniform(0, 0.02, n),
                penetration=rng.uniform(0, 0.01, n))
    step["packed"][3:10] = [1, 1, 2, 1, 1, 1, 1]  # every pass kind, contacts included
    step["packed"][37] = 0.01
    return solver, layout, step


@case("Solver.__new__")
def _solver_new():
    _, layout, step = solver_kit(1)
    sets = [layout[k] for k in ("stretch", "shear", "fold")]
    lra = [tuple(t) for t in layout["lra"]]
    aero = np.ascontiguousarray(layout["aero"], np.int64)
    args = (layout["points"], layout["fixed"], *sets, lra, aero)
    racing()
    # The new solver steps fixed inputs: its result shows every index list it read.
    return (lambda: vh.Solver(*args).step(**step)), [a for s in sets for a in s[:3]] + \
        [a for t in lra for a in t[:3]] + [aero]


@case("Solver.step")
def _solver_step():
    solver, _, step = solver_kit(2)
    racing()
    return (lambda: solver.step(**step)), [v for v in step.values() if isinstance(v, np.ndarray)]


# --- the Stepper -------------------------------------------------------------------------------------

def stepper_parts():
    from test_stepper import START_R, START_T, grid_cloth
    solver, rest, masses, normals = grid_cloth(5)
    return solver, rest.copy(), masses.copy(), normals.copy(), START_R.copy(), START_T.copy()


@case("Stepper.__new__")
def _stepper_new():
    from test_stepper import SCALE
    solver, rest, masses, normals, rotation, translation = stepper_parts()
    eye = np.eye(3)
    racing()
    return (lambda: vh.Stepper(solver, rest, SCALE, masses, normals, rotation, translation).model(eye, (0, 0, 0))), \
        [rest, masses, normals, rotation, translation]


@case("Stepper.model")
def _stepper_model():
    from test_stepper import SCALE, make_reads, pose_batch
    solver, rest, masses, normals, rotation, translation = stepper_parts()
    st = vh.Stepper(solver, rest, SCALE, masses, normals, rotation, translation)
    st.run(*pose_batch(2), make_reads(len(rest), 2))
    turn = rotation.T.copy()
    racing()
    return (lambda: st.model(turn, translation)), [turn, translation]


# --- follow and wrap -----------------------------------------------------------------------------------

@case("StrandFollow.only")
def _follow_only():
    import resource_fixtures_follow as ff
    rng = np.random.default_rng(11)
    strands, sim = ff.random_follow(rng, strands=60)
    (g, gm), (s, sm) = ff.follow_images(strands, sim, pairs_extra=3)
    f = vh.StrandFollow.read(vh.StrandSet(g, gm), vh.SimResource(s, sm), True)
    keep = rng.random(len(f.counts)) < 0.3
    racing()
    # The selection's counts, and a second selection of it by every flag (it holds one
    # record per strand it counted).
    return (lambda: (lambda s: (s.counts, s.only(np.ones(len(s.counts), bool)).counts))(f.only(keep))), [keep]


@case("Wrap.__new__")
def _wrap_new():
    from test_stepper import grid_cloth
    from test_wrap import grid_triangles, random_binding, rest_inverse
    _, rest, _, _ = grid_cloth(6)
    tris = grid_triangles(6)
    rng = np.random.default_rng(4)
    active, used, weights, slots, blend = random_binding(rng, len(tris), 120)
    inverse = rest_inverse(rest, tris)
    hair = rest.mean(axis=0) + rng.normal(0, 0.02, (120, 3))
    points = rest + rng.normal(0, 0.004, rest.shape)
    arrays = [tris, active, inverse, used, weights, slots, blend]
    racing()
    # The carried hair shows every list and frame number the binding holds.
    return (lambda: vh.Wrap(len(rest), *arrays).wrap(hair, points)), arrays


# --- colliders -----------------------------------------------------------------------------------------

@case("colliders")
def _colliders():
    from test_stepper import START_R, START_T, collider_rows, turn_y
    placed = collider_rows()
    now, now_t = turn_y(0.3, 0.1), START_T + [0.01, 0.0, -0.02]
    before, before_t = START_R.copy(), START_T.copy()
    racing()
    return (lambda: vh.colliders(placed, now, now_t, before, before_t, 1.25)), [placed, now, now_t, before, before_t]

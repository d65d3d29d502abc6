"""Concurrent-write cases (see caller_writes.py) for the guide entries of the cloth: the guide
measures, the guide checks, the compiler and the draft's distances.

They all keep the interpreter lock: on the standard interpreter the cases check the results, on a
free-threaded one every call races the writer. The fixtures are those of the areas' own tests."""

import numpy as np

import caller_writes
from caller_writes import racing
import vanto_hairkit_native as vh
from caller_writes_cases_cloth import call_of

CASES = {}
case = caller_writes.case_registry(CASES)
# Entries of this module that never release the interpreter lock (the functions of the guide
# measures, checks and compiler stand in caller_writes_cases_cloth.KEEPS_LOCK).
KEEPS_LOCK = {
    "CompiledDraft.distances",
}
# Entries that take no array (no case).
NO_ARRAYS = set()


F32 = np.float32


def guide_ribbons(seed=3, counts=(2, 5, 9, 0, 4)):
    """Ribbon tuples (rows, then five fields) of the compile tests, fresh writeable arrays."""
    from test_compile_guides import random_ribbon
    r = np.random.default_rng(seed)
    return [tuple(a.copy() for a in random_ribbon(r, R, x=0.1 * g)) for g, R in enumerate(counts)]


# --- guide measures -------------------------------------------------------------------------------

@case("cloth_angle_sums")
def _angle_sums():
    rng = np.random.default_rng(11)
    points = rng.normal(size=(40, 3))
    triangles = np.array([rng.choice(40, 3, replace=False) for _ in range(70)], np.int64)
    return call_of(vh.cloth_angle_sums, points, triangles)


@case("cloth_inverse_frame")
def _inverse_frame():
    return call_of(vh.cloth_inverse_frame, np.array([[0.1, 0.2, 0.0], [1.0, 0.1, 0.3], [0.2, 1.1, -0.2]]))


@case("cloth_path_lengths")
def _path_lengths():
    rng = np.random.default_rng(12)
    rest = rng.normal(size=(30, 3))
    pairs = [(int(a), int(b)) for a, b in rng.integers(0, 32, size=(60, 2))]  # some past the points
    return call_of(vh.cloth_path_lengths, rest, pairs, 4)


@case("cloth_arc_lengths")
def _arc_lengths():
    return call_of(vh.cloth_arc_lengths, np.random.default_rng(13).normal(size=(50, 3)))


# --- guide checks --------------------------------------------------------------------------------

@case("cloth_ladders")
def _ladders():
    from test_guide_checks import random_ladders
    points, edges, rooted = random_ladders(np.random.default_rng(14), 6, 5)
    return call_of(vh.cloth_ladders, points.copy(), edges, rooted.copy())


@case("cloth_guide_fault")
def _guide_fault():
    from test_guide_checks import ladder
    rows = ladder(9)
    rows[4, 1, 2] = 0.003  # a sound guide that is not flat
    return call_of(vh.cloth_guide_fault, rows)


# --- compiler and draft ----------------------------------------------------------------------------

@case("cloth_compile_guides")
def _compile_guides():
    ribbons = guide_ribbons()
    tethers = [(True, 0.5, 1.0, [((1, 4, 1), (0, 0, 0)), ((2, 8, 0), (4, 3, 1))])]
    compile_ = call_of(vh.cloth_compile_guides, ribbons, tethers)[0]

    def call():
        d = compile_()
        return d.fixed, d.points, d.distances, d.ribbon_rows
    return call, [a for rb in ribbons for a in rb]


@case("CompiledDraft.distances")
def _draft_distances():
    racing()
    draft = vh.cloth_compile_guides(guide_ribbons(), [])
    values = np.linspace(0.0, 2.0, len(draft.points), dtype=F32)

    def call():
        draft.distances = values
        return draft.distances
    return call, [values]

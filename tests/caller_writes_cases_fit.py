"""Concurrent-write cases (see caller_writes.py) for the strand fitter's and the skin's entries that
keep the interpreter lock (their other entries have cases in caller_writes_cases_core.py). On a
free-threaded interpreter these run without any lock and race the writer too.

The fixtures are the small ones of the core cases."""
import numpy as np

import caller_writes
from caller_writes_cases_core import sphere, strands
from test_fit import plane_head
import vanto_hairkit_native as vh

CASES = {}
case = caller_writes.case_registry(CASES)
KEEPS_LOCK = {
    "Skin.crossing",
    "StrandFitter.__new__",
}
# Entries that take no array (no case).
NO_ARRAYS = set()


@case("StrandFitter.__new__")
def _fitter_new():
    """A new fitter on every call, used at once: its snap reads the head's points and triangles,
    its facial-hair patches the corner UVs, all as the constructor copied them."""
    points, tris, corner_uv = plane_head(5)
    rng = np.random.default_rng(51)
    pts, counts = strands(rng, 40)
    places = np.column_stack([rng.uniform(0.01, 0.09, (40, 2)), rng.uniform(0, 0.003, 40)])

    def call():
        f = vh.StrandFitter(points, tris, corner_uv)
        return f.snap(pts, counts, places), f.patches("facialhair", pts, counts)
    return call, [points, tris, corner_uv]


@case("Skin.crossing")
def _skin_crossing():
    """Hair pulled part-way into a sphere head: some of its faces cross the skin."""
    head, tris = sphere(2)
    skin = vh.Skin(head, tris, head[head[:, 2] > 0.06].copy())
    hair, faces = sphere(1, 0.104)
    hair = np.ascontiguousarray(hair * np.random.default_rng(52).uniform(0.9, 1.0, (len(hair), 1)))
    faces = faces.copy()
    return (lambda: skin.crossing(hair, faces)), [hair, faces]

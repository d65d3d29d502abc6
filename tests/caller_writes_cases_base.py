"""Concurrent-write cases (see caller_writes.py) for the base entries that keep the interpreter lock:
the point tree and the head built from caller arrays, mesh pieces, and the resource rebuilds given
a NumPy array where they take a sequence of bytes.

On the standard interpreter these calls cannot overlap the writer (their cases check the results);
on a free-threaded one they race it. A constructor's case fingerprints the object it builds through
one query of it."""

import numpy as np

import caller_writes
from caller_writes import racing
from caller_writes_cases_core import sheet, sphere
import resource_fixtures as fx
import resource_fixtures_ext as fe
import vanto_hairkit_native as vh

I64 = np.int64
CASES = {}
case = caller_writes.case_registry(CASES)
KEEPS_LOCK = {
    "BindResource.rebuild",
    "PointTree.__new__",
    "SimResource.rebuild",
    "StrandHead.__new__",
    "StrandSet.rebuild",
    "mesh_pieces",
}
# Entries that take no array (no case).
NO_ARRAYS = set()


@case("PointTree.__new__")
def _point_tree_new():
    racing()
    rng = np.random.default_rng(50)
    points = rng.random((3000, 3))
    q = rng.random((200, 3))
    return (lambda: vh.PointTree(points).query(q, k=3)), [points]


@case("StrandHead.__new__")
def _strand_head_new():
    racing()
    lods = [sheet(8, 7, seed=1), sheet(5, 5, seed=2), sheet(4, 4, seed=3)]
    q = np.random.default_rng(51).uniform(-0.1, 0.1, (300, 3))
    roots = q * [1, 1, 0.1]

    def call():
        head = vh.StrandHead(lods)
        bound = head.bind(roots, 3)
        return head.nearest(q, candidates=8), bound.uvs

    return call, [a for lod in lods for a in lod]


@case("mesh_pieces")
def _mesh_pieces():
    racing()
    points, triangles = sphere(2)
    # Three separate copies of the sphere: pieces 0, 1 and 2.
    tris = np.ascontiguousarray(np.concatenate([triangles + k * len(points) for k in range(3)]))
    return (lambda: vh.mesh_pieces(3 * len(points), tris)), [tris]


def _byte_values(seed, n=12):
    return np.random.default_rng(seed).integers(0, 256, n).astype(I64)


@case("StrandSet.rebuild")
def _strand_set_rebuild():
    racing()
    s = vh.StrandSet(*fe.groom_set(strands=3)[:2])
    values = _byte_values(52)
    return (lambda: s.rebuild({196: values})), [values]


@case("BindResource.rebuild")
def _bind_resource_rebuild():
    racing()
    r = vh.BindResource(*fx.bind_resource({0: bytes(8)}))
    values = _byte_values(53, 8)
    return (lambda: r.rebuild({0: values})), [values]


@case("SimResource.rebuild")
def _sim_resource_rebuild():
    racing()
    r = vh.SimResource(*fx.sim_resource())
    gpu, cpu = _byte_values(54, 3), _byte_values(55, 3)
    return (lambda: r.rebuild({36: gpu}, {504: (3, cpu)})), [gpu, cpu]

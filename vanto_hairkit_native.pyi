"""Reference of the vanto_hairkit_native extension module: every public name with its parameters
(names, order and defaults as the module declares them), their types and what each call does.

Conventions shared by every call:
- Lengths are metres (float64); millimetres appear only in reported figures such as
  "MaximumErrorMm" and "guide_clearance_mm".
- Arrays must have exactly the dtype and number of dimensions given here: nothing is cast. A
  wrong dtype, dimension count or a non-array raises TypeError ("type mismatch: from=float32,
  to=float64") with a note naming the argument ("while processing 'points'"). Row arrays
  need their column count ("Expected (n, 3) array" is a ValueError) and must be contiguous
  (TypeError "The given array is not contiguous or is misaligned.").
- Strand sets are points (N, 3) float64, strand after strand with the root first, plus one
  count per strand (each at least 1, adding up to N).
- Triangles are (t, 3) int64 vertex numbers, each below the vertex count ("A triangle names a
  vertex past the count").
- Caller mistakes raise ValueError, TypeError or MemoryError with a short sentence; an internal
  fault raises PanicException (a BaseException, not an Exception).
- Heavy calls release the interpreter lock and run on the worker pool; results are the same
  whatever the number of threads.
- The classes other than the exceptions cannot be subclassed (`@final`).
"""
from collections.abc import Sequence
from typing import Any, Optional, final

import numpy as np
import numpy.typing as npt

_F64 = npt.NDArray[np.float64]
_F32 = npt.NDArray[np.float32]
_I64 = npt.NDArray[np.int64]
_U32 = npt.NDArray[np.uint32]
_U16 = npt.NDArray[np.uint16]
_U8 = npt.NDArray[np.uint8]
_Bool = npt.NDArray[np.bool_]
_Bytes = bytes | bytearray
_ResourceBytes = tuple[bytes, bytes]
_Lods = Sequence[tuple[_F64, _I64]]
_NewHeadCollider = tuple[int, list[float], list[float], float, float, float]

# Every public name, in the order of this file.
__all__ = [
    "TooLittleHair", "EmptyStrip", "PanicException", "CLOTH_OUT_OF_PLACE", "strand_lengths",
    "strand_resample", "strand_simplify", "strand_bake", "strand_nearest_triangles",
    "strand_uv_triangles", "even_spots", "strand_scalp", "format_build", "format_fit_groups",
    "groom_editable", "moving_lay_out", "qs_bind", "qs_rebind", "mesh_pieces", "clearance",
    "cloth_lifted", "colliders", "rod_step", "cloth_extent", "cloth_is_flat", "cloth_facial_hair",
    "cloth_hidden_pieces", "cloth_head_normals", "cloth_vertex_areas", "cloth_surface_samples",
    "cloth_mirrored_values", "cloth_nearest_indices", "cloth_locks", "cloth_onto_nearest",
    "cloth_slerp_rotations", "cloth_rotation_between", "hair_views_depth", "cloth_limit_held",
    "cloth_together_lod", "cloth_limit_finish", "cloth_angle_sums", "cloth_inverse_frame",
    "cloth_path_lengths", "cloth_arc_lengths", "cloth_ladders", "cloth_guide_fault", "cloth_new_guide",
    "cloth_compile_guides", "cloth_survey", "cloth_generate", "grid_distance_transform",
    "grid_median_filter", "grid_minimum_filter", "grid_zoom_linear", "grid_best_shifts",
    "generate_normal", "card_strands", "face_through_skin", "fit_roots_to_skin", "fit_mirror",
    "fit_trimmed", "convert_linear_sum_assignment", "convert_bipartite_matching", "convert_solve_nnqp",
    "convert_nearest_cells", "convert_self_crossings", "convert_mouth_crossings", "PointTree",
    "RbfSystem", "StrandHead", "BoundRoots", "StrandSet", "SimResource", "BindResource", "StrandFollow",
    "LaidHair", "GuidedGroom", "Solver", "Stepper", "Wrap", "DonorRanker", "CompiledDraft",
    "StrandFitter", "Skin", "ConvertLaplacian",
]


class TooLittleHair(ValueError):
    """Raised by `cloth_generate` when the hair mesh cannot make a cloth: "This hair has too
    little hair hanging off the head for a cloth".

    When the simulation template was refused, that ValueError is chained as `__cause__`.
    A subclass of ValueError, so `except ValueError` catches it too."""


class EmptyStrip(TooLittleHair):
    """Raised by `cloth_generate` when a strip comes out empty: "Too little hanging hair for
    {n} strips", n the strip count of the attempt that failed. A subclass of `TooLittleHair`."""


class PanicException(BaseException):
    """An internal fault of the module (a broken invariant), never a reaction to bad input.

    It derives from BaseException, so `except Exception` does not catch it. A short report is
    written to stderr first (with a backtrace when VANTO_HAIRKIT_BACKTRACE=1)."""


CLOTH_OUT_OF_PLACE: float
"""A float constant the cloth tools share: 0.01 (metres)."""


# --- strand sets ------------------------------------------------------------------------------

def strand_lengths(points: _F64, counts: _I64) -> _F64:
    """Polyline length of every strand.

    points: float64 (N, 3), strand after strand, root first. counts: int64 (S), each >= 1,
    adding up to N.
    Returns float64 (S): the sum of each strand's segment lengths (-0.0 for a one-point strand).
    Raises ValueError "Every strand needs a point" (a count below 1) or "The strands' point
    counts don't add up to their points"."""
    ...

def strand_resample(points: _F64, counts: _I64, targets: _I64) -> _F64:
    """Resamples every strand by arc length to its target point count.

    points: float64 (N, 3); counts: int64 (S); targets: int64 (S), each >= 1.
    Returns float64 (T, 3), T = targets.sum(), strand after strand: the root, points evenly
    spaced along the strand, and the tip exactly. A one-point or zero-length strand gives copies
    of its root.
    Raises ValueError for bad counts (as `strand_lengths`), "Every strand needs a point" for a
    target below 1, "Every strand needs a target point count" when len(targets) != S."""
    ...

def strand_simplify(points: _F64, counts: _I64) -> tuple[_F64, _I64]:
    """Gives every strand as many points as its shape needs (a segment per 7 mm or per 40
    degrees of bending, 3 to 64 points), then scales all counts down together to stay near a
    budget of 800,000 points; strands of one or two points stay as they are.

    points: float64 (N, 3); counts: int64 (S).
    Returns (points float64 (M, 3), counts int64 (S)), M = the sum of the new counts.
    Raises ValueError for bad counts (as `strand_lengths`)."""
    ...

def strand_bake(points: _F64, counts: _I64, head_points: _F64, head_triangles: _I64,
                density: float) -> tuple[_F64, _F64]:
    """Bakes the shading of every strand point against the hair itself and a head mesh.

    points: float64 (N, 3); counts: int64 (S); head_points: float64 (H, 3); head_triangles:
    int64 (F, 3); density: hair density (float).
    Returns (transmittance, optical_depth), each float64 (N, 4): one row of spherical-harmonic
    coefficients per point, in point order.
    Raises ValueError for bad counts or triangles, "The head needs at least one triangle"."""
    ...

def strand_nearest_triangles(points: _F64, corners: _F64, centres: _F64,
                             candidates: int) -> tuple[_I64, _F64, _F64]:
    """Closest triangle of a mesh to every point, searched among the `candidates` triangles
    whose centres are nearest.

    points: float64 (n, 3); corners: float64 (t, 9), the three corners of each triangle;
    centres: float64 (t, 3); candidates: int, 1 <= candidates <= t.
    Returns (triangle int64 (n,), barycentric weights float64 (n, 3), distance float64 (n,)).
    Raises ValueError "Every triangle needs its three corners and a centre", "There must be
    between one candidate and one per triangle"."""
    ...

def strand_uv_triangles(points: _F64, corners: _F64, centres: _F64,
                        candidates: int) -> tuple[_I64, _F64]:
    """UV triangle holding every UV point (or the closest one), searched among the
    `candidates` triangles whose UV centres are nearest.

    points: float64 (n, 2) UVs; corners: float64 (t, 6), three UV corners per triangle;
    centres: float64 (t, 2); candidates: int, 1 <= candidates <= t.
    Returns (triangle int64 (n,), barycentric weights float64 (n, 3)).
    Raises ValueError "UV points, triangle corners and centres must be (n, 2), (t, 6) and (t, 2)"
    or the candidate-count error of `strand_nearest_triangles`."""
    ...

def even_spots(points: _F64, triangles: _I64, covered: _Bool, count: int,
               seed: int) -> tuple[_F64, _F64]:
    """Spreads `count` spots evenly over the covered part of a head mesh (the triangles whose
    three vertices are covered), each with the unit normal of its triangle.

    points: float64 (n, 3) head vertices; triangles: int64 (t, 3); covered: bool (n,), one flag
    per vertex; count: number of spots; seed: int, the random stream (equal seeds repeat).
    Returns (positions float64 (k, 3), normals float64 (k, 3)).
    Raises ValueError "Every head vertex needs to say whether it is covered" or a triangle
    error."""
    ...

def strand_scalp(points: _F64, head_points: _F64,
                 head_triangles: _I64) -> tuple[_F64, _F64, _Bool, _U32, _F64]:
    """Projects points (usually strand roots) onto a head surface.

    points: float64 (n, 3); head_points: float64 (h, 3); head_triangles: int64 (t, 3).
    Returns (signed distance to the surface float64 (n,), height above the neighbourhood's
    usual level float64 (n,), lifted bool (n,) (more than 0.006 above that level), closest
    triangle uint32 (n,), barycentric weights float64 (n, 3)).
    Raises ValueError "The head needs at least one triangle" or a triangle error."""
    ...

# --- hair resources ---------------------------------------------------------------------------

def format_build(groom: StrandSet, sim: SimResource, bind: StrandSet, bind_res: Optional[BindResource],
                 group_count: int, mesh_driven: bool, lod_count: int, roots: _F64, points: _F64,
                 counts: _U32, uvs: _F64, groups: _U32, first_rec: _F64, second_rec: _F64,
                 binding: Optional[BoundRoots]) -> dict[str, Any]:
    """Writes a new groom resource set from a strand set, over template resources.

    groom, bind: StrandSet templates; sim: SimResource template; bind_res: BindResource or None.
    group_count: simulation groups; mesh_driven: bool; lod_count: head levels bound.
    roots: float64 (S, 3); points: float64 (N, 3); counts: uint32 (S), points per strand (1 to
    255, adding up to N); uvs: float64 (S, 2); groups: uint32 (S), a group per strand;
    first_rec, second_rec: float64 (M, 4) rows stored as signed bytes and as half floats;
    binding: BoundRoots or None (mesh-driven grooms).
    Returns a dict: "groom", "sim", "bind" and "bind_res" as (data, meta) bytes pairs
    ("bind_res" None without a template), "zvx" the render metadata, "bind_zvx" the bind metadata.
    Raises TypeError for a wrong class, ValueError for inconsistent sizes."""
    ...

def format_fit_groups(lengths: _F64, own: _U32, group_count: int,
                      keep_counts: bool) -> tuple[_U32, _U32]:
    """Chooses a point count for every strand from its length (snapped up to 3, 5, 8, 12, 21, 32,
    48 or 64) and merges the counts into at most `group_count` groups, fewest points overall.

    lengths: float64 (S,), strand lengths in metres; own: uint32 (S,), each strand's own point
    count; group_count: most groups; keep_counts: keep at least every strand's own count.
    Returns (counts uint32 (S,), groups uint32 (S,)): the fitted point count and group of every
    strand.
    Raises ValueError "Lengths and counts must match"."""
    ...

def groom_editable(groom: StrandSet, sim: SimResource, proc_gen: bool, mesh_adapted: bool) -> bool:
    """Whether a loaded groom may be edited: not when it is procedurally generated or adapted to
    a mesh, nor when its resources hold data that `format_build` does not write.

    groom: StrandSet; sim: SimResource; proc_gen, mesh_adapted: the caller's flags.
    Returns a bool. Raises TypeError when an argument is not of its class."""
    ...

# --- moving hair ------------------------------------------------------------------------------

def moving_lay_out(sim_tpl: SimResource, points: _F64, counts: _U32, still_below: float,
                   seed: int = 0) -> LaidHair:
    """Lays out the strands that move with the simulation: chooses still and moving strands,
    clusters the moving ones into guides with frames and rest data, packs the still strands,
    writes the simulation streams into the template and fits the follow data (to 0.5 mm).

    sim_tpl: SimResource template; points: float64 (N, 3); counts: uint32 (S), each >= 1;
    still_below: strands shorter than this (metres) stay still, the others move; seed: the
    random stream (the strands are shuffled into their laid order).
    Returns a LaidHair.
    Raises ValueError "Every strand needs a point", "The strands' point counts don't add up to
    their points"."""
    ...

# --- mesh binding -----------------------------------------------------------------------------

def qs_bind(rest: _F32, triangles: _I64, triangle_regions: _U32, points: _F32,
            regions: _I64) -> tuple[_U8, _U16, float]:
    """Binds points to up to four weighted triangles of a head's rest mesh, within their
    region: the nearest triangle first, weights falling off as a Gaussian of width sigma.

    rest: float32 (n, 3) rest vertices; triangles: int64 (t, 3), t <= 65536; triangle_regions:
    uint32 (t,); points: float32 (p, 3); regions: int64 (p,), the region of each point.
    Returns (weights uint8 (p, 4), slots uint16 (p, 4) triangle numbers, sigma float).
    Raises ValueError "Every triangle needs a region", "Every triangle and point needs a
    region", "A head for binding has at most 65536 triangles", triangle errors."""
    ...

def qs_rebind(rest: _F32, triangles: _I64, triangle_regions: _U32, old_points: _F32,
              old_bindings: _U8, old_slots: _U16, old_pieces: _U16, points: _F32,
              faces: _I64) -> tuple[_U8, _U16, int]:
    """Carries a hair mesh's binding over to an edited mesh: unchanged pieces keep their
    rows, other vertices take them from the nearest old vertices of a voted region, moved
    vertices are bound afresh.

    rest, triangles, triangle_regions: the head as for `qs_bind`; old_points: float32 (o, 3);
    old_bindings: uint8 (o, 8); old_slots: uint16 (o, 4); old_pieces: uint16 (o,) piece numbers;
    points: float32 (p, 3) the edited mesh; faces: int64 (f, 3) its triangles.
    Returns (weights uint8 (p, 8), slots uint16 (p, 4), count int of vertices bound afresh).
    Raises ValueError "Every triangle needs a region, and every old vertex a binding, slots and
    a piece" and triangle errors."""
    ...

def mesh_pieces(vertex_count: int, triangles: _I64) -> _U16:
    """Connected pieces of a triangle mesh.

    vertex_count: number of vertices; triangles: int64 (t, 3).
    Returns uint16 (vertex_count,): a piece number per vertex, pieces numbered in the order of
    their smallest vertex.
    Raises ValueError "A triangle names a vertex past the count, or the mesh has over 65536
    pieces"."""
    ...

# --- simulation and colliders -----------------------------------------------------------------

def clearance(points: _F64, colliders: _F64) -> _F64:
    """Signed distance of every point to the nearest of a set of tapered capsules.

    points: float64 (n, 3); colliders: float64 (c, 9) shapes: centre (3), axis (3), radius at
    either end (2), half length (1).
    Returns float64 (n,): positive outside every capsule, negative inside one.
    Raises ValueError "Every collider needs its shape: centre, axis, the two radii and half
    length"."""
    ...

def cloth_lifted(points: _F64, colliders: _F64, gap: float) -> _F64:
    """Points pushed out of a set of tapered capsules to at least `gap` from their surface.

    points: float64 (n, 3); colliders: float64 (c, 9) shapes as for `clearance`; gap: metres.
    Returns float64 (n, 3): the lifted points (points already clear are unchanged).
    Raises ValueError for collider rows of the wrong width."""
    ...

def colliders(placed: _F64, now_rotation: _F64, now_translation: Sequence[float],
              before_rotation: _F64, before_translation: Sequence[float], scale: float) -> _F64:
    """Places head-space collider rows for a step of the head: each collider placed by the
    pose now, with the motion it made since the pose before.

    placed: float64 (c, 19) head-space rows: centre (0-2), axis (3-5), r0, r1, half length
    (6-8), friction (9), type code (10: 0 sphere, 1/2/4 capsule, 3 box, 5 plane), frame vectors
    a (11-13) and b (14-16), sweep threshold (17), world flag (18: non-zero keeps the row as given);
    now_rotation, before_rotation: float64 (3, 3); now_translation, before_translation: three
    numbers; scale: the head's scale.
    Returns float64 (c, 27): the placed colliders, as `Solver.step` takes them.
    Raises ValueError "Placed collider rows have the wrong length", "A rotation must be 3 by 3"."""
    ...

def rod_step(points: _F64, frames: _F64, before: _F64, frames_before: _F64, rest_points: _F64,
             rest_frames: _F64, counts: _I64, flags: _U8, values: _F64, turns: _F64,
             capsules: _F64, iterations: _I64, rotation: _F64, translation: Sequence[float],
             head: Sequence[float], dt: float, ratio: float, grid: Any,
             still: _F64) -> tuple[_F64, _F64, _F64, _F64]:
    """One step of a set of guide rods: held points carried with the head, an optional
    velocity grid, prediction, then stretch-shear, bend-twist, length-limit and capsule passes.

    n = points of all guides, guide after guide, root first. points, before (one step
    earlier), rest_points: float64 (n, 3); frames, frames_before, rest_frames, turns: float64
    (n, 4) quaternions (x, y, z, w); counts: int64 (g,) points per guide; flags: uint8 (n,)
    (bit 3 set: free, clear: held); values: float64 (n, 14) per-point settings; capsules:
    float64 (m, 14); iterations: int64 (g,) per guide (at most 65536); rotation: float64 (3, 3)
    and translation: 3 numbers, the head's pose; head: its rotation as a quaternion; dt: the
    step's duration; ratio: factor on the carried-over displacement; grid: None or (origin,
    edge length, cells per axis); still: float64 (k, 7) extra grid particles.
    Returns new (points (n, 3), frames (n, 4), before (n, 3), frames_before (n, 4)), float64.
    Raises ValueError when shapes or counts disagree, "The velocity grid is too large"."""
    ...

# --- cloth: hair mesh analysis and limits -----------------------------------------------------

def cloth_extent(points: _F64, triangles: _I64, head: _F64, hidden: _Bool,
                 ears: Optional[_F64] = None) -> tuple[float, float, float]:
    """How far a polygon hair mesh reaches over a head.

    points: float64 (n, 3) hair vertices; triangles: int64 (t, 3); head: float64 (h, 3) head
    vertices; hidden: bool (n,), vertices to leave out; ears: None or float64 (k, 3).
    Returns three floats: how far the hair at the back hangs below the lowest ear point (mm),
    the share of the hair's area more than 0.04 m off the head, and the 99th percentile of the
    hair's distance from the head (mm); (0.0, 0.0, 0.0) without ears or with under 50 vertices.
    Raises ValueError "Hidden mask must match vertex count" and triangle errors."""
    ...

def cloth_is_flat(hair: _F64, triangles: _I64, head: _F64, head_triangles: _I64, hidden: _Bool,
                  ears: Optional[_F64] = None) -> bool:
    """Whether the hair above the ears lies flat on the head.

    hair: float64 (n, 3); triangles: int64 (t, 3); head: float64 (h, 3); head_triangles: int64
    (f, 3); hidden: bool (n,); ears: None or float64 (k, 3).
    Returns a bool. Raises ValueError for mismatched lengths or triangle errors."""
    ...

def cloth_facial_hair(points: _F64, triangles: _I64, head: _F64,
                      ears: Optional[_F64] = None) -> _F64:
    """Facial-hair weight of every hair vertex: 1 for ordinary hair, 0 for facial hair, a ramp
    for face-zone vertices 12 to 25 mm off the head.

    points: float64 (n, 3); triangles: int64 (t, 3); head: float64 (h, 3); ears: None or
    float64 (k, 3).
    Returns float64 (n,); all ones without ears or head points.
    Raises ValueError for triangle errors or over 65536 pieces."""
    ...

def cloth_hidden_pieces(points: _F64, triangles: _I64, head: _F64, head_triangles: _I64) -> _Bool:
    """Marks the vertices of mesh pieces wholly inside the head (over 3 mm under it) and of
    small pieces (under 2 cm) lying 2 cm or more from the larger pieces.

    points: float64 (n, 3); triangles: int64 (t, 3); head: float64 (h, 3); head_triangles:
    int64 (f, 3).
    Returns bool (n,). Raises ValueError "The head needs at least one point" and triangle
    errors."""
    ...

def cloth_head_normals(points: _F64, triangles: _I64) -> _F64:
    """Unit vertex normals (area-weighted face normals) turned away from the mesh's centroid.

    points: float64 (n, 3); triangles: int64 (t, 3).
    Returns float64 (n, 3); zero vectors for vertices no triangle uses."""
    ...

def cloth_vertex_areas(points: _F64, triangles: _I64) -> _F64:
    """The area every vertex stands for (a share of the area of each triangle that uses it).

    points: float64 (n, 3); triangles: int64 (t, 3).
    Returns float64 (n,), square metres."""
    ...

def cloth_surface_samples(points: _F64, triangles: _I64, count: int) -> tuple[_F64, _I64]:
    """`count` random points spread over a mesh surface by area, from a stream with a fixed
    start (equal inputs give equal samples).

    points: float64 (n, 3); triangles: int64 (t, 3); count: number of samples.
    Returns (samples float64 (count, 3), triangle int64 (count,)); empty without triangles.
    Raises MemoryError "The surface samples do not fit in memory" for a huge count."""
    ...

def cloth_mirrored_values(values: _F64, positions: _F64, left_to_right: bool) -> _F64:
    """Per-vertex values made symmetric across the plane x = 0: every vertex on the receiving
    side takes the value of the source vertex nearest its mirror image.

    values: float64 (n,); positions: float64 (n, 3); left_to_right: True takes the side x >= 0
    as the source, False the side x <= 0.
    Returns float64 (n,).
    Raises ValueError "Values and positions must match length"."""
    ...

def cloth_nearest_indices(reference: _F64, query: _F64) -> _I64:
    """Index of the nearest reference point for every query point (ties to the lower index).

    reference: float64 (r, 3); query: float64 (q, 3).
    Returns int64 (q,)."""
    ...

def cloth_locks(selected: _Bool, piece_ids: _U16, guide: _I64) -> _Bool:
    """Per-vertex lock flags from a selection: within a mesh piece that does not span two or
    more guides, the selection is evened out by a majority vote.

    selected: bool (n,); piece_ids: uint16 (n,) as `mesh_pieces` gives; guide: int64 (n,) the
    guide of each vertex (negative: none).
    Returns bool (n,). Raises ValueError "Selection, pieces, and guide must match length"."""
    ...

def cloth_onto_nearest(points: _F64, triangles: _I64, lost: _Bool, guide_points: _F64,
                       guide_of: _I64) -> _I64:
    """Hands the lost vertices of a hair mesh to guides: all lost vertices of a mesh piece go
    to the owner of the guide point nearest the centroid of that piece's lost vertices.

    points: float64 (n, 3); triangles: int64 (t, 3); lost: bool (n,); guide_points: float64
    (g, 3); guide_of: int64 (g,) the guide owning each guide point.
    Returns int64, one guide number per lost vertex, in vertex order.
    Raises ValueError "Lost mask or guide owners mismatch", "Lost vertices need guide points"."""
    ...

def cloth_slerp_rotations(times: _F64, rotations: _F64, at: _F64) -> _F64:
    """Rotations interpolated by slerp between keyed rotations.

    times: float64 (k,), ascending key times; rotations: float64 (k, 3, 3); at: float64 (q,)
    query times (clamped to the keys).
    Returns float64 (q, 3, 3).
    Raises ValueError "Rotations must be (n, 3, 3)", "Every key time needs a rotation"."""
    ...

def cloth_rotation_between(a: _F64, b: _F64) -> _F64:
    """The shortest-arc rotation turning direction a onto direction b.

    a, b: float64 (3,), unit directions (used as they are, not normalised).
    Returns float64 (3, 3), R with R @ a == b. Raises ValueError "Vectors must have three components"."""
    ...

def hair_views_depth(positions: _F64, triangles: _I64, centre: Sequence[float], scale: float,
                     rotations: _F64, resolution: int) -> _F32:
    """Depth images of a triangle mesh seen through several rotations: the mesh centred on
    `centre`, rotated, scaled into a square raster; each sample keeps the largest depth.

    positions: float64 (n, 3); triangles: int64 (t, 3); centre: three numbers; scale: the
    half-width of the viewed square; rotations: float64 (v, 3, 3); resolution: samples per side.
    Returns float32 (v * resolution * resolution,): the views one after another."""
    ...

def cloth_limit_held(hair: _F64, triangles: _I64, head: _F64, upper: _I64, weights0: _U8,
                     slots0: _U16, regions: _U32, settled_play: _F64, settled_edit_player: _F64,
                     hang_in: bool, ears: Optional[_F64] = None) -> tuple[_F64, float, Optional[_F64]]:
    """Held limits of a bound hair mesh from two settled states.

    Each vertex gets a limit between 0 (held) and 1 (free) from how far it moved up, away from
    the head centre and sideways when the cloth settled in two settings.
    hair: float64 (n, 3); triangles: int64 (t, 3); head: float64 (h, 3); upper: int64 (u,) upper
    head vertices; weights0: uint8 (n, 8) and slots0: uint16 (n, 4) the binding; regions: uint32
    (k,) the region of every head triangle the slots name; settled_play, settled_edit_player: float64 (n, 3) settled positions;
    hang_in: bool; ears: None or float64 (k, 3).
    Returns (limits float64 (n,), short-hair factor float, nape weights float64 (n,) or None).
    Raises ValueError "<name> needs a row for every hair vertex" and triangle errors."""
    ...

def cloth_together_lod(hair: _F64, triangles: _I64, moved: Sequence[_F64], weights: _U8,
                       slots: _U16, regions: _U32) -> Optional[tuple[_U8, _U16, int]]:
    """Pieces of one level that do not stay with the hair around them in any moved state take
    over the binding of their nearest neighbours.

    hair: float64 (n, 3); triangles: int64 (t, 3); moved: sequence of float64 (n, 3) moved
    states; weights: uint8 (n, 8); slots: uint16 (n, 4); regions: uint32 (k,) the region of
    every head triangle the slots name.
    Returns (weights uint8 (n, 8), slots uint16 (n, 4), count int of vertices changed), or None
    when no piece moves apart.
    Raises ValueError "<name> needs a row for every hair vertex"."""
    ...

def cloth_limit_finish(lods: _Lods, held: _F64, reach: _F64, blend_lods: Sequence[_U8],
                       ear: Optional[_F64] = None, nape: Optional[_F64] = None, short: float = 0.0,
                       swing: Optional[_F64] = None) -> list[_U8]:
    """Finishes the per-vertex limits: nape limits lowered against the hem's raggedness,
    level-0 limits carried to every level and allowances spread along the surface.

    lods: sequence of (points float64 (n, 3), triangles int64 (t, 3)), level 0 first; held,
    reach: float64, one per level-0 vertex (limit fraction, reach in metres); blend_lods: one
    uint8 array per level, a byte weight per vertex capping its limit; ear: None or float64
    (k, 3); nape, swing: None or float64 per level-0 vertex; short: short-hair factor (the nape
    stage runs only when ear, nape and swing are all given).
    Returns a list of uint8 arrays, one limit byte per vertex of every level (255 = free).
    Raises ValueError "held needs an entry for every vertex of level 0" and the like."""
    ...

# --- cloth: guides and ribbons ----------------------------------------------------------------

def cloth_angle_sums(points: _F64, triangles: _I64) -> _F64:
    """Per vertex, the sum of the unit normals of its triangles, each weighted by the
    triangle's corner angle at that vertex.

    points: float64 (n, 3); triangles: int64 (t, 3).
    Returns float64 (n, 3)."""
    ...

def cloth_inverse_frame(corners: _F64) -> _F64:
    """The inverse frame of a triangle: it turns a world point into coordinates along the
    first edge, the normal and the second edge, measured from the centroid.

    corners: float64 (3, 3), one corner per row.
    Returns float64 (4, 3), rows R0 to R3. Raises ValueError "A triangle needs three corners"."""
    ...

def cloth_path_lengths(rest: _F64, pairs: Sequence[tuple[int, int]], fixed: int) -> _F64:
    """For every point, the shortest distance along the given point pairs (edges) from the
    leading run of fixed points.

    rest: float64 (n, 3); pairs: sequence of (point, point) ints; fixed: the number of leading
    fixed points.
    Returns float64 (n,)."""
    ...

def cloth_arc_lengths(path: _F64) -> _F64:
    """Cumulative arc lengths along a polyline.

    path: float64 (n, 3).
    Returns float64 (n,): 0 at the first point, the total length at the last."""
    ...

def cloth_ladders(points: _F64, edges: Sequence[tuple[int, int]], rooted: _Bool) -> list[_I64]:
    """The ladders of an edited guide graph: one per connected piece, rows of (left, right)
    points, row 0 the edge marked as the scalp row. A broken guide raises ValueError with a
    message that names the edit that broke it.

    points: float64 (n, 3); edges: sequence of (point, point); rooted: bool (len(edges),), True
    for scalp-row edges.
    Returns a list of int64 (R, 2) arrays, one per ladder.
    Raises ValueError "Rooted flags must match edge count", "An edge names a point past the
    count"."""
    ...

def cloth_guide_fault(rows: _F64) -> Optional[str]:
    """The first fault that keeps one guide from compiling into cloth, as text, or None for a
    sound guide; the message is returned, not raised.

    rows: float64 (r, 2, 3): per row the two side points.
    Returns a str or None. Raises ValueError "Guide rows must be (rows, 2, 3)"."""
    ...

def cloth_new_guide(points: _F64, chosen: _Bool, head: _F64, colliders: _F64, old_rest: _F64,
                    old_ribbons: Sequence[_I64], hair_regions: _I64) -> tuple[int, _F64, list[int], _Bool]:
    """One more guide ribbon grown along the hair the user chose, after a template guide.

    points: float64 (n, 3) hair vertices; chosen: bool (n,); head: float64 (h, 3); colliders:
    float64 (c, 9) capsule shapes; old_rest: float64 (m, 3) the cloth's rest points;
    old_ribbons: the current guides, int64 (R, 2) rows of point numbers into old_rest (as
    `CompiledDraft.ribbon_rows`); hair_regions: int64 (n,) the guide of each hair vertex.
    Returns (template guide int, rows float64 (R, 2, 3), row map: the template row of each new
    row, used bool (n,)).
    Raises ValueError "old_ribbons needs at least one guide", "hair_regions names a guide that
    old_ribbons doesn't have", "old_ribbons names a point that old_rest doesn't have"."""
    ...

def cloth_compile_guides(ribbons: Sequence[tuple[Any, ...]], tethers: Sequence[tuple[Any, ...]]) -> CompiledDraft:
    """Checks guide ribbons and tethers and compiles them into a cloth.

    ribbons: sequence of 6-tuples (rows float32 (r, 2, 3), then five ribbon fields, each float32
    (r, 2)); tethers: sequence of (flag bool, value float, value float, pairs), pairs a sequence
    of ((guide, row, side), (guide, row, side)).
    Returns a CompiledDraft.
    Raises ValueError "Ribbon rows must be (rows, 2, 3)", "Ribbon field must match rows shape",
    "A tether names a guide point the guides don't have"."""
    ...

# --- cloth: survey and generation -------------------------------------------------------------

def cloth_survey(lods: _Lods, head: _F64, head_triangles: _I64, upper: _I64,
                 ears: Optional[_F64] = None,
                 accessory: Optional[_F64] = None) -> tuple[_F64, list[_Bool], list[_F64], list[_F64], list[_NewHeadCollider]]:
    """Surveys a polygon hair mesh on a head: fits the head model to the upper head and scores
    every vertex of every level with the built-in classifier.

    lods: sequence of (points float64 (n, 3), triangles int64 (t, 3)), level 0 first; head:
    float64 (h, 3); head_triangles: int64 (f, 3); upper: int64 (u,) upper head vertices, at
    least one; ears, accessory: None or float64 (k, 3).
    Returns (anchors float64 (a, 3), per level: hidden bool (n,), hair weights float64 (n,),
    survey weights float64 (n,); head colliders as (kind, centre, axis, r0, r1, half length)).
    Raises ValueError "upper needs at least one head point" and triangle errors."""
    ...

def cloth_generate(lods: _Lods, head: _F64, head_triangles: _I64, covers: _F64, hidden0: _Bool,
                   free0: _F64, blend_in: Sequence[_F64], skin_colliders: _F64, body_colliders: _F64,
                   profile: tuple[Any, ...], ref_slices: tuple[bytes, ...], tip_travel: float,
                   raise_long: bool, long_strips: float, near_ears: float, hang_in: bool,
                   moving_only: bool, ears: Optional[_F64] = None) -> tuple[bytes, list[tuple[_U8, _U16]], dict[str, Any]]:
    """Generates the complete cloth set-up of a polygon hair mesh on a head.

    lods: sequence of (points float64 (n, 3), triangles int64 (t, 3)), level 0 first; head:
    float64 (h, 3); head_triangles: int64 (f, 3); covers: float64 (c, 3) points the head model
    is fitted to; hidden0: bool, free0: float64, one per level-0 vertex (free0 < 0.5: not free);
    blend_in: one float64 array per level (> 0.5 at level 0: hanging hair); skin_colliders,
    body_colliders: float64 (k, 9) capsule shapes; profile: 8-tuple (row positions, guide
    length target, ribbon fields 2 to 5 as 1-D float64, strip count int, tether flag bool);
    ref_slices: 7 bytes objects of a simulation template; the options are floats and bools;
    ears: None or float64 (k, 3).
    Returns (simulation bytes, per level (weights uint8 (n, 8), slots uint16 (n, 4)), summary
    dict: locks, points, fixed, spring_attenuation, anchor_distance_scale, spring_limit,
    facial_hair, hidden, colliders, guide_clearance_mm).
    Raises TooLittleHair or EmptyStrip when the hair cannot fill the strips, ValueError for bad
    input."""
    ...

# --- image grids ------------------------------------------------------------------------------

def grid_distance_transform(mask: _Bool) -> _F64:
    """Exact Euclidean distance transform: for every cell the distance (in cells) to the
    nearest True cell (a site).

    mask: bool (rows, columns), C- or F-contiguous.
    Returns float64 (rows, columns)."""
    ...

def grid_median_filter(grid: _F64, size: int) -> _F64:
    """Median filter over a size x size window (even sizes reach one more cell back than
    forward); cells outside the grid are reflected back into it.

    grid: float64 (rows, columns); size: window side, >= 1.
    Returns float64 (rows, columns). Raises ValueError "Filter size must be at least 1"."""
    ...

def grid_minimum_filter(grid: _F64, size: int) -> _F64:
    """Minimum filter over a size x size window (NaN ignored); edges reflected as in
    `grid_median_filter`.

    grid: float64 (rows, columns); size: window side, >= 1.
    Returns float64 (rows, columns). Raises ValueError "Filter size must be at least 1"."""
    ...

def grid_zoom_linear(grid: _F64, out_rows: int, out_columns: int) -> _F64:
    """Resizes a grid by bilinear interpolation with the corners aligned.

    grid: float64 (rows, columns), not empty; out_rows, out_columns: the new shape.
    Returns float64 (out_rows, out_columns).
    Raises ValueError "Grid dimensions must be non-empty"."""
    ...

def grid_best_shifts(image: _F32, cells: _I64, starts: _I64, sigma: float, span: int,
                     split: int) -> _F64:
    """Best shift of every stamp on an image: the stamp's cells, blurred into a soft mask, are
    correlated with the image at every shift up to `span`, separately on the two sides of
    column `split`.

    image: float32 (rows, columns); cells: int64 (c, 2) (row, column) cells of all stamps;
    starts: int64 (k + 1,) rising to c, stamp i owning cells starts[i]:starts[i+1];
    sigma: the blur in cells (<= 256); span: the largest shift in cells (<= 256); split: column.
    Returns float64 (k, 2, 3): per stamp and side (best correlation, shift index, mask norm).
    Raises ValueError "A stamp cell is outside the image", "Stamp starts must rise to the cell
    count", "The blur sigma must be at most 256", "The shift span must be at most 256"."""
    ...

def generate_normal(color: _U8, base: _U8, red_reference: _U8, green_reference: _U8,
                    detail_strength: float) -> _U8:
    """A normal map: the fine detail of a colour texture turned into slopes (matched to the
    reference images) and laid onto a base normal map.

    color: uint8 (h, w, c), c >= 3, h and w >= 16; base: uint8 (h, w, 3); red_reference,
    green_reference: uint8 (h, w); detail_strength: float.
    Returns uint8 (h, w, 3).
    Raises ValueError "The color texture must have at least 3 channels", "Reference images must
    match the color texture's size", "The color texture must be at least 16 pixels wide and
    high"."""
    ...

# --- hair cards -------------------------------------------------------------------------------

def card_strands(beard: bool, points: _F64, triangles: _I64, colour_uv: _F64, coverage_uv: _F64,
                 coverage: _U8, colour_map: Optional[_U8], left: Optional[_Bool], head_points: _F64,
                 head_triangles: _I64, covered: Optional[_Bool], zone: _I64, strands: int,
                 density: float, curl: float, seed: int) -> tuple[_F64, _I64, Optional[tuple[_F64, _F64]], int]:
    """Grows the scalp hair (or the beard) of a polygon hair mesh of textured cards as
    coloured strands on a head.

    beard: True grows the beard over its zone, False the scalp hair from the other cards;
    points: float64 (n, 3); triangles: int64 (t, 3); colour_uv, coverage_uv: float64 (t, 3, 2)
    corner UVs; coverage: uint8 (h, w, >= 2); colour_map: None (no colours) or uint8 sRGB
    (h, w, >= 3); left: None or bool (t,), triangles the user left out; head_points: float64
    (m, 3); head_triangles: int64 (f, 3); covered: None or bool (m,), where the scalp is
    covered; zone: int64 head triangles of the beard's zone; strands: how many strands the
    scalp hair is to have; density: the beard's density (x 0.36 strands per mm^2); curl: the
    curl factor; seed: the random stream.
    Returns (points float64 (N, 3), counts int64 (S,), colours: None, or (root, tip) rows of
    one colour per strand when a colour map is given, target int: the strand count aimed at).
    Raises ValueError "The head needs at least one triangle", "Curl and density must be finite",
    "The beard's zone names a triangle the head doesn't have", "A per-triangle or per-vertex flag
    array has the wrong length", texture and triangle errors."""
    ...

# --- strand fitting and skin ------------------------------------------------------------------

def face_through_skin(points: _F64, triangles: _I64, skin: _Bool, wrong: _Bool, part: _I64,
                      wide: _F64, views: _F64, spots: _F64, fine: _F64, least: float, off: float,
                      far: float) -> tuple[_F64, _F64]:
    """For every face, the depth at which it stands in front of the skin over a set of views,
    and per part and view the area that counts (ray casts on bounding-volume hierarchies).

    points: float64 (n, 3) skin and hair together; triangles: int64 (t, 3); skin: bool (t,),
    the skin faces; wrong: bool (t,), the flag the side tests ask of the faces they hit; part:
    int64 (t,) hair part per face (negative: left out); wide: float64 (p,) width per part
    (metres); views: float64 (v, 3) view directions; spots, fine: float64 (s, 3) barycentric
    weights of the quick-test and the measured sample points; least: smallest depth that
    counts (metres); off: ray start offset, positive and finite; far: side-ray offset.
    Returns (values float64 (t,) per face, sums float64 (p, v) per part and view).
    Raises ValueError "A triangle's part has no width", "The ray offset must be positive and
    finite"."""
    ...

def fit_roots_to_skin(strands: _F64, counts: _I64, points: _F64, triangles: _I64) -> tuple[_F64, int]:
    """Moves every strand whose root is off the head rigidly so that its root lands on the
    closest point of the head; strands already on it are unchanged.

    strands: float64 (N, 3); counts: int64 (S,); points: float64 (h, 3) head; triangles: int64
    (f, 3).
    Returns (points float64 (N, 3), number of strands moved).
    Raises ValueError "The head needs at least one triangle" and strand-count errors."""
    ...

def fit_mirror(strands: _F64, counts: _I64, own: _I64, other: _I64, points: _F64,
               triangles: _I64) -> tuple[_F64, _I64, _I64]:
    """Copies strands to the other side of a head: drops the `other` strands and adds, for every
    `own` entry, a copy mirrored across the head's middle plane (x = the median x of its
    points), moved so that its root sits on the head.

    strands: float64 (N, 3); counts: int64 (S,); own: int64 strands to mirror (repeats make
    more copies); other: int64 strands to drop; points: float64 (h, 3); triangles: int64 (f, 3).
    Returns (points float64 (M, 3), counts int64 (S',), sources int64 (S',)): the kept strands,
    then the copies; sources names the input strand of each."""
    ...

def fit_trimmed(strands: _F64, counts: _I64, lengths: _F64) -> tuple[_F64, _I64, int]:
    """Cuts every strand longer than its target length back to that length along its own
    polyline, ending on an interpolated point.

    strands: float64 (N, 3); counts: int64 (S,); lengths: float64 (S,).
    Returns (points float64 (M, 3), counts int64 (S,), number of strands trimmed).
    Raises ValueError "Lengths must match strand count"."""
    ...

# --- conversion solvers -----------------------------------------------------------------------

def convert_linear_sum_assignment(cost: _F64) -> tuple[_I64, _I64]:
    """Minimum-cost assignment of rows to columns of a cost matrix.

    cost: float64 (r, c).
    Returns (rows int64 (k,), columns int64 (k,)), k = min(r, c), rows ascending."""
    ...

def convert_bipartite_matching(adjacency: _Bool) -> _I64:
    """Maximum bipartite matching of rows to columns.

    adjacency: bool (r, c), True where row i may match column j.
    Returns int64 (r,): the matched column of every row, -1 when unmatched."""
    ...

def convert_solve_nnqp(gram: _F64, target: _F64) -> _F64:
    """Non-negative quadratic program: the x >= 0 that minimises 1/2 x'Gx + t'x.

    gram: float64 (n, n) G, symmetric positive semidefinite (not checked); target: float64 (n,) t.
    Returns float64 (n,).
    Raises ValueError "Gram matrix shape does not match target length", "NNQP inputs contain
    non-finite values"."""
    ...

def convert_nearest_cells(mask: _Bool) -> tuple[_I64, _I64]:
    """For every cell of a grid, the nearest True cell.

    mask: bool (rows, columns) with at least one True cell.
    Returns (row int64 (rows, columns), column int64 (rows, columns)).
    Raises ValueError "Mask has no valid cells"."""
    ...

def convert_self_crossings(positions: _F64, triangles: _I64, logical: _I64) -> _I64:
    """Pairs of triangles of a mesh that pass through each other (triangles sharing a logical
    vertex do not count).

    positions: float64 (n, 3); triangles: int64 (t, 3); logical: int64 (n,) logical vertex of
    every vertex.
    Returns int64 (k,), ascending: the key min(a, b) * t + max(a, b) of every crossing pair.
    Raises ValueError "Logical vertex map must match vertex count"."""
    ...

def convert_mouth_crossings(head_p: _F64, head_t: _I64, exterior: _Bool, mouth_p: _F64,
                            mouth_t: _I64, selected: Optional[_I64] = None) -> tuple[_I64, _I64, _F64]:
    """Triangles of a mouth mesh that cross the exterior triangles of a head.

    head_p: float64 (n, 3); head_t: int64 (t, 3); exterior: bool (t,); mouth_p: float64 (m, 3);
    mouth_t: int64 (u, 3); selected: None or int64 mouth triangles to test.
    Returns (head triangle int64 (k,), mouth triangle int64 (k,), a crossing point float64 (k, 3)
    in millimetres).
    Raises ValueError "Exterior mask must match head triangle count", "Selected triangle index
    out of range"."""
    ...


# --- classes ----------------------------------------------------------------------------------

@final
class PointTree:
    """A kd-tree over a fixed set of 2-D or 3-D points (its own copy) for neighbour and radius
    queries."""

    def __new__(cls, points: _F64) -> PointTree:
        """points: float64 (n, 2) or (n, 3), copied.

        Raises ValueError "Points must have 2 or 3 columns", "A tree holds fewer than 2^32
        points"."""
        ...

    def query(self, points: _F64, k: int = 1, reach: float = ...) -> tuple[_F64, _I64]:
        """The k nearest tree points of every query point, nearest first (ties to the lower
        index), only those within `reach` (default: no limit).

        points: float64 (m, d), d the tree's dimension; k: >= 1; reach: metres.
        Returns (distances float64, indices int64), shape (m,) when k == 1 else (m, k);
        missing neighbours are (inf, n).
        Raises ValueError "k must be at least 1", "Expected (n, 3) array" (or (n, 2)), and
        MemoryError when m * k results cannot fit."""
        ...

    def within(self, points: _F64, reach: float | _F64) -> list[list[int]]:
        """Every tree point within `reach` of every query point.

        points: float64 (m, d); reach: a float, or float64 (m,) one reach per point.
        Returns a list of m lists of point indices.
        Raises ValueError "Give one reach, or one for every point"."""
        ...


@final
class RbfSystem:
    """A linear radial-basis-function interpolant with an affine part, factorised once over its
    control points."""

    def __new__(cls, controls: _F64) -> RbfSystem:
        """controls: float64 (n, 3) control points, n >= 1."""
        ...

    def solve(self, values: _F64) -> _F64:
        """Coefficients that interpolate value columns at the control points (kernel -r plus
        an affine part).

        values: float64 (n, k), C-contiguous, one row per control point.
        Returns float64 (n + 4, k).
        Raises ValueError "Values must have one row per control point"."""
        ...

    def evaluate(self, points: _F64, coefficients: _F64) -> _F64:
        """The interpolant at points.

        points: float64 (m, 3); coefficients: float64 (n + 4, k), C-contiguous, from `solve`.
        Returns float64 (m, k).
        Raises ValueError "Coefficients must match the RBF system size"."""
        ...


@final
class StrandHead:
    """A head in levels of detail (each at most 65,535 vertices) to which strand roots bind."""

    def __new__(cls, lods: Sequence[tuple[_F64, _I64, _F64]]) -> StrandHead:
        """lods: sequence of (points float64 (n, 3), triangles int64 (t, 3), corner UVs float64
        (t, 3, 2)), level 0 first.

        Raises ValueError "A head needs at least LOD0", "Each head LOD needs (points, triangles,
        uv)", "A head LOD has more than 65,535 vertices: ...", "A head LOD has inconsistent
        vertices, triangles or UVs"."""
        ...

    def nearest(self, points: _F64, candidates: int = 16) -> tuple[_U32, _F64, _F64]:
        """Closest level-0 triangle of every point among the `candidates` nearest by centre.

        points: float64 (n, 3).
        Returns (triangle uint32 (n,), barycentric weights float64 (n, 3), distance float64 (n,))."""
        ...

    def bind(self, roots: _F64, lod_count: int) -> BoundRoots:
        """Binds strand roots to the first `lod_count` levels.

        roots: float64 (S, 3).
        Returns BoundRoots.
        Raises ValueError "These strands are bound to {L} head LODs and the head has {n}: ..."."""
        ...

    @property
    def lods(self) -> list[tuple[_F64, _I64, _F64]]:
        """The levels the head was made from: (points, triangles, corner UVs) per level."""
        ...


@final
class BoundRoots:
    """Strand roots bound to a StrandHead (made by `StrandHead.bind`): per level a triangle and
    barycentric coordinates; `format_build` writes them."""

    @property
    def uvs(self) -> _F64:
        """float64 (S, 2): the head UV of every root, from level 0."""
        ...


@final
class StrandSet:
    """A strand set resource (groom or bind set) opened from its bytes and 16-byte metadata."""

    def __new__(cls, data: bytes, meta: bytes | str) -> StrandSet:
        """data: the resource image (bytes); meta: its 16 metadata bytes, or their hexadecimal
        text. The resource's bytes are checked (offsets, sizes, counts) before any use.

        Raises ValueError "Resource meta must be 16 bytes or a hex string", "Not a StrandHairSet",
        "The resource is shorter than its layout: the file is damaged or cut off" and the like."""
        ...

    def guided(self) -> bool:
        """Whether the set has follow (moving) strands."""
        ...

    def stream(self, off: int) -> bytes:
        """The bytes of the stream whose descriptor is at header offset `off`.

        Raises ValueError "No stream at 0x..." for an offset that names no descriptor."""
        ...

    def metadata_words(self) -> _U32:
        """uint32 (S, 3): the 12-byte record of every skin-bound strand, as three words."""
        ...

    def roots(self) -> _F64:
        """float64 (S, 3): the stored root of every skin-bound strand."""
        ...

    def uvs(self) -> _F64:
        """float64 (S, 2): the stored UV of every strand."""
        ...

    def offsets(self) -> tuple[_F64, _U32]:
        """The skin-bound strands decoded: (offsets float64 (N, 3), each point relative to its
        root, roots (0, 0, 0); counts uint32 (S,))."""
        ...

    def bind_roots(self, lod: int) -> tuple[_F64, _U32]:
        """The root bindings of head level `lod`: (barycentrics float64 (n, 3), triangles uint32
        (m, 3))."""
        ...

    def rebuild(self, replacements: dict[int, _Bytes | Sequence[int]]) -> _ResourceBytes:
        """A copy of the set with streams replaced.

        replacements: {descriptor offset: bytes, bytearray or a sequence of ints 0..255}; other
        streams are carried over, an offset that names no stream is not written.
        Returns (data, meta) bytes."""
        ...


@final
class SimResource:
    """A simulation resource opened from its bytes and 16-byte metadata."""

    CPU: list[int]
    """The header offsets of the 19 CPU arrays, as `rebuild` takes them."""

    def __new__(cls, data: bytes, meta: bytes | str) -> SimResource:
        """data: the resource image; meta: 16 bytes, or their hexadecimal text.

        Raises ValueError for a damaged image (as StrandSet)."""
        ...

    def group_count(self) -> int:
        """The number of simulation groups."""
        ...

    def stream(self, off: int) -> bytes:
        """The bytes of the stream at descriptor offset `off`; ValueError "No stream at 0x..."."""
        ...

    def guide_points(self) -> _F32:
        """float32 (n, 3): the guide points."""
        ...

    def guide_frames(self) -> _F32:
        """float32 (n, 4): the guide frames, quaternions (x, y, z, w)."""
        ...

    def guides(self) -> tuple[_U32, _U32, _U32]:
        """(starts, widths, tags), each uint32 (G,): every guide's first point, point count and
        group word."""
        ...

    def rebuild(self, gpu: dict[int, _Bytes | Sequence[int]],
                cpu: dict[int, tuple[int, _Bytes | Sequence[int]]]) -> _ResourceBytes:
        """A copy with streams and CPU arrays replaced.

        gpu: {descriptor offset: bytes}; cpu: {CPU array offset (see CPU): (count, bytes)}.
        Returns (data, meta) bytes."""
        ...

    @property
    def fixups(self) -> list[int]:
        """The header offsets of the resource's pointer slots."""
        ...


@final
class BindResource:
    """A bind resource opened from its bytes and 16-byte metadata."""

    def __new__(cls, data: bytes, meta: bytes | str) -> BindResource:
        """data: the resource image; meta: 16 bytes, or their hexadecimal text.

        Raises ValueError for a damaged image."""
        ...

    def guided(self) -> bool:
        """Whether any of its binding streams is non-empty."""
        ...

    def stream(self, off: int) -> bytes:
        """The bytes of the stream at descriptor offset `off`; ValueError "No stream at 0x..."."""
        ...

    def rebuild(self, replacements: dict[int, _Bytes | Sequence[int]]) -> _ResourceBytes:
        """A copy with streams replaced; returns (data, meta) bytes."""
        ...


@final
class StrandFollow:
    """How render strands follow simulated guide points (made by `read`, `GuidedGroom` and
    `LaidHair`)."""

    @staticmethod
    def read(groom: StrandSet, sim: SimResource, complex_structure: bool) -> StrandFollow:
        """Reads the follow data of a groom and its simulation resource.

        Raises TypeError for a wrong class, ValueError for inconsistent resources."""
        ...

    def only(self, keep: _Bool) -> StrandFollow:
        """The follow data of the kept strands only.

        keep: bool (S,), one flag per follow strand."""
        ...

    def place(self, points: _F32, frames: _F32) -> _F32:
        """Places the follow strands on guide points and frames.

        points: float32 (g, 3) guide points; frames: float32 (g, 4) quaternions.
        Returns float32 (N, 3): the strand points."""
        ...

    def place_play(self, points: _F64, frames: _F64) -> _F64:
        """`place` in double precision, for guides stepped while the hair plays.

        points: float64 (g, 3); frames: float64 (g, 4).
        Returns float64 (N, 3)."""
        ...

    @property
    def counts(self) -> _U32:
        """uint32 (S,): the point count of every follow strand."""
        ...


@final
class LaidHair:
    """The result of `moving_lay_out`: a strand set laid out into still and moving strands with
    its simulation data."""

    def build(self, groom_tpl: StrandSet, bind_tpl: StrandSet, bind_res_tpl: BindResource,
              head: StrandHead, lod_count: int, first_rec: _F64,
              second_rec: _F64) -> tuple[dict[str, _ResourceBytes], dict[str, Any], dict[str, Any], dict[str, Any]]:
        """Writes the groom, bind set and bind resource over templates.

        head: StrandHead the roots bind to; lod_count: levels bound; first_rec, second_rec:
        float64 (N, 4) lighting rows.
        Returns (resources {"Groom", "Sim", "BindSet", "BindResource": (data, meta)}, simulation
        metadata, bind metadata, statistics {"Strands", "Points", "Moving", "Guides",
        "MaximumErrorMm"})."""
        ...

    def on_head(self, head: StrandHead) -> tuple[_F64, _U32, StrandFollow, _F64, SimResource]:
        """The hair placed on a head: (still points float64 (n, 3), each still strand moved onto
        its bound root; still counts uint32; the follow data; per follow strand its translation
        float64 (m, 3); a copy of the simulation resource)."""
        ...

    @property
    def points(self) -> _F64:
        """float64 (N, 3): the strand points in laid-out order."""
        ...

    @property
    def counts(self) -> _I64:
        """int64 (S,): the point count of every strand."""
        ...

    @property
    def blocks(self) -> int:
        """The number of render blocks."""
        ...

    @property
    def max_segment_lengths(self) -> list[float]:
        """Longest guide segment per class: [0.0, class 1, class 2]."""
        ...

    @property
    def top(self) -> dict[str, Any]:
        """The simulation metadata dictionary ("SimStrandsTotalCount" and the like)."""
        ...


@final
class GuidedGroom:
    """A loaded groom: strand set, simulation resource, bind set and bind resource."""

    def __new__(cls, groom: StrandSet, sim: SimResource, bind: StrandSet, bind_res: Optional[BindResource],
                mesh_driven: bool, complex_structure: bool) -> GuidedGroom:
        """Loads a groom. bind_res may be None.

        Raises TypeError for a wrong class, ValueError for inconsistent resources."""
        ...

    def strands(self, head_points: _F64) -> tuple[_F64, _U32, _F64]:
        """Every strand on a head: the skin-bound strands, then the follow strands.

        head_points: float64 (h, 3) level-0 head vertices.
        Returns (points float64 (N, 3), counts uint32 (S,), stored uvs float64 (U, 2)).
        Raises ValueError "The head isn't an Orvel head with the groom's vertices ..."."""
        ...

    def moving_parts(self, head_points: _F64) -> tuple[_F64, _U32, StrandFollow, _F64]:
        """The skin-bound strands on a head with the follow data: (points float64 (N, 3), counts
        uint32 (S,), StrandFollow, the guides' translations onto the head float64 (g, 3))."""
        ...

    def write(self, points: _F64, counts: _U32, head_points: _F64) -> tuple[_ResourceBytes, _ResourceBytes, float]:
        """Writes edited strands back into the groom and its simulation resource; unchanged
        strands keep their bytes, moved follow strands are refitted.

        points: float64 (N, 3) and counts: uint32 (S,), as `strands` returned them, edited
        (`pts, counts, _ = g.strands(head); ...; g.write(pts, counts, head)`); head_points:
        float64 (h, 3), the same head.
        Returns (groom (data, meta), sim (data, meta), fit distance in metres).
        Raises ValueError "A strand point isn't finite", "Strands that move keep every strand and
        its points: no adding, deleting or resampling" and the like."""
        ...

    def regroom(self, points: _F64, counts: _U32, head: StrandHead, lod_count: int, density: float,
                seed: int = 0) -> tuple[dict[str, _ResourceBytes], dict[str, Any], dict[str, Any], dict[str, Any]]:
        """Rebuilds the groom around a new strand set at a given density.

        points: float64 (N, 3); counts: uint32 (S,); head: StrandHead; lod_count: levels bound;
        density: float; seed: the random stream.
        Returns (resources {"Groom", "Sim", "BindSet"[, "BindResource"]: (data, meta)}, render
        metadata, bind metadata, statistics {"Strands", "Points", "Moving", "Added", "Removed",
        "MaximumErrorMm"}).
        Raises ValueError "The strands' point counts don't add up to their points"."""
        ...


@final
class Solver:
    """A position-based cloth solver: constraint sets, long-range attachments and aero
    triangles over a fixed number of points."""

    def __new__(cls, points: int, fixed: int, stretch: tuple[_I64, _I64, _F64, int],
                shear: tuple[_I64, _I64, _F64, int], fold: tuple[_I64, _I64, _F64, int],
                lra: Sequence[tuple[_I64, _I64, _F64, bool, float, float]], aero: _I64) -> Solver:
        """points: the cloth's point count; fixed: how many leading points are pinned; stretch,
        shear, fold: distance constraints (first int64 (c,), second int64 (c,), rest lengths
        float64 (c,), held: leading one-sided constraints, in groups of four); lra: sequence of
        long-range attachments (tethered points int64, anchors int64 (rows of `step`'s anchors
        when from_anchors, else points), lengths float64, from_anchors bool, stiffness float,
        slack float); aero: int64 (t, 3) aero triangles. Nothing changes after construction.

        Raises ValueError "A constraint set's arrays differ in length", "An LRA set's arrays
        differ in length", "Aero triangles must be (triangles, 3)", index errors."""
        ...

    def step(self, prev: _F64, cur: _F64, anchors: _F64, anchors_prev: _F64, normals: _F64,
             new_origin: Sequence[float], packed: _F64, colliders: _F64, travel: _F64,
             distances: _F64, springs: _F64, radii: _F64, penetration: _F64) -> _F64:
        """One solver step: prediction, aero force, anchor, long-range, distance and surface
        passes, and collider contacts.

        prev, cur: float64 (n, 4) positions of the previous step and now, relative to the
        settings' origin (cur's fourth value: inverse mass); anchors, anchors_prev: float64 (n, 4)
        world anchors now and before; normals: float64 (n, 4); new_origin: 3 numbers, the new
        frame's origin; packed: float64 (48,) settings; colliders: float64 (c, 27) placed
        colliders (as `colliders` gives); travel, distances, springs, radii, penetration:
        float64, at least n values each (per-point allowances).
        Returns float64 (n, 4): the new positions, relative to new_origin; nothing is changed in
        place.
        Raises ValueError "Point rows must be (points, 4)", "A per-point array is shorter than
        the cloth", "Collider rows have the wrong length", "The packed solver settings have the
        wrong length"."""
        ...


@final
class Stepper:
    """A cloth on its Solver, stepped through head poses."""

    def __new__(cls, solver: Solver, rest: _F64, scale: float, masses: _F64, normals: _F64,
                rotation: _F64, translation: Sequence[float]) -> Stepper:
        """solver: Solver; rest: float64 (n, 3) rest points; scale: float; masses: float64 (n,);
        normals: float64 (n, 3); rotation: float64 (3, 3); translation: 3 numbers, the first pose.

        Raises ValueError "The cloth's rest points, masses and normals must be one a point"."""
        ...

    def frame(self, rotation: _F64, translation: Sequence[float], reads: tuple[Any, ...]) -> None:
        """Steps the cloth to one more head pose (`substeps` solver steps, the pose blended from
        the last one, colliders placed for every step); read the cloth with `model`.

        rotation: float64 (3, 3); translation: 3 numbers; reads: 9-tuple (substeps, settings of
        the first step and of later steps (float64 (48,) each), travel, distances, springs,
        radii, penetration (float64, one per point), collider rows float64 (c, 19)).
        Raises ValueError "A pose takes at most 65536 substeps" and shape errors."""
        ...

    def run(self, rotations: _F64, translations: _F64, reads: tuple[Any, ...]) -> None:
        """Steps the cloth through a sequence of head poses, as `frame` does for each.

        rotations: float64 (k, 3, 3); translations: float64 (k, 3); reads: as `frame`.
        Raises ValueError "Head poses must be rotations (k, 3, 3) and translations (k, 3)"."""
        ...

    def model(self, rotation: _F64, translation: Sequence[float]) -> _F64:
        """The current cloth points mapped back into the head's unposed, unscaled frame for a
        pose (rotation float64 (3, 3), translation 3 numbers).

        Returns float64 (n, 3)."""
        ...

    def furthest(self, rotations: _F64, translations: _F64, reads: tuple[Any, ...], every: int,
                 wrap: Wrap, hair: _F64, start: _F64) -> _F64:
        """Runs the poses and, every `every`-th pose, carries the hair on the cloth: the largest
        distance of each hair vertex from its start.

        rotations, translations, reads: as `run`; every: >= 1; wrap: Wrap; hair, start: float64
        (h, 3).
        Returns float64 (h,).
        Raises ValueError "Every hair vertex needs a start, and frames are kept every 1 or
        more", "The hair or the cloth doesn't match the binding"."""
        ...


@final
class Wrap:
    """Hair vertices bound to up to four cloth triangles, carried by the triangles' frames."""

    def __new__(cls, points: int, triangles: _I64, active: _Bool, inverse: _F64, used: _Bool,
                weights: _F64, slots: _I64, blend: _F64) -> Wrap:
        """points: the cloth's point count; triangles: int64 (t, 3); active: bool (t,); inverse:
        float64 (t, 4, 4) inverse rest frames; used: bool (h,), the bound hair vertices; weights:
        float64 (b, 4) and slots: int64 (b, 4) triangle numbers, one row per bound vertex (b =
        used.sum()); blend: float64 (h,), how far each vertex follows its frames.

        Raises ValueError "Triangles must be (t, 3), their frames (t, 4, 4) and weights and
        slots (b, 4)" and the like."""
        ...

    def wrap(self, hair: _F64, points: _F64) -> _F64:
        """The hair carried by the cloth's current points.

        hair: float64 (h, 3) rest hair; points: float64 (n, 3) current cloth.
        Returns float64 (h, 3).
        Raises ValueError "The hair or the cloth doesn't match the binding"."""
        ...


@final
class DonorRanker:
    """An iterator over donor strands, best chamfer match to the hair first."""

    def __new__(cls, hair_points: _F64, donors: _F64) -> DonorRanker:
        """hair_points: float64 (h, 3) the hair; donors: float64 (d, s, 3), s sample points each.
        A donor's score is its chamfer distance to the hair (forward plus backward mean nearest
        distance).

        Raises ValueError "Donor samples need three coordinates"."""
        ...

    def __iter__(self) -> DonorRanker:
        """The ranker itself."""
        ...

    def __next__(self) -> tuple[int, float]:
        """(donor index, score) of the next best donor; StopIteration when none is left."""
        ...


@final
class CompiledDraft:
    """Guide ribbons and tethers compiled into a cloth (made by `cloth_compile_guides`)."""

    def write_simulation(self, ref_slices: tuple[bytes, ...],
                         new_colliders: Optional[Sequence[_NewHeadCollider]] = None) -> bytes:
        """The compiled cloth written into a simulation template's seven slices.

        ref_slices: 7 bytes objects; new_colliders: None, or head colliders (kind, centre,
        axis, r0, r1, half length) that replace the template's.
        Returns the simulation bytes."""
        ...

    @property
    def fixed(self) -> int:
        """The number of fixed points: the row-0 points of the guides, which lead the order."""
        ...

    @property
    def points(self) -> _F32:
        """float32 (n, 3): the compiled points."""
        ...

    @property
    def distances(self) -> _F32:
        """float32 (n,): a distance per point; settable with a float32 (n,) array.

        Setting raises ValueError "Distances must match point count"."""
        ...

    @distances.setter
    def distances(self, values: _F32) -> None: ...

    @property
    def ribbon_rows(self) -> list[_I64]:
        """Per guide, int64 (R, 2): the compiled point numbers of its rows (side 0, side 1)."""
        ...


@final
class StrandFitter:
    """A head mesh (with optional corner UVs) that strands are fitted to on 1024 x 1024 UV
    rasters."""

    def __new__(cls, points: _F64, triangles: _I64, corner_uv: Optional[_F64] = None) -> StrandFitter:
        """points: float64 (n, 3); triangles: int64 (t, 3); corner_uv: None or float64
        (t, 3, 2). Fits that need UVs raise ValueError "Corner UVs are required for this fit
        operation" without them."""
        ...

    def snap(self, strands: _F64, counts: _I64, places: _F64) -> tuple[_F64, Any]:
        """Moves every strand rigidly so that its root goes to its place: onto the head, or,
        for a place lifted over its neighbourhood, lowered by the usual height only.

        strands: float64 (N, 3); counts: int64 (S,); places: float64 (S, 3), finite.
        Returns (points float64 (N, 3), per-strand moved values (S,)).
        Raises ValueError "Places must match strand count", "Places must be finite"."""
        ...

    def cap_lift(self, cap_points: _F64) -> float:
        """The median signed distance of a hair cap's points above the head.

        cap_points: float64 (n, 3). Returns a float (0.0 without points)."""
        ...

    def hair_texture(self, strands: _F64, counts: _I64, tex_pixels: _U8, fh_zone_tris: _I64,
                     hair_zone_tris: _I64) -> tuple[_F64, _F64, _F64]:
        """Roots pushed into uncovered hair of the face texture, then spread evenly.

        strands: float64 (N, 3); counts: int64 (S,); tex_pixels: uint8 (h, w, >= 3);
        fh_zone_tris, hair_zone_tris: int64 triangle numbers.
        Returns (points float64 (N, 3), push float64 (S,), spread float64 (S,)): how far each root
        moved in the two phases; lifted roots never move.
        Raises ValueError "The face texture must have at least 3 channels"."""
        ...

    def eyebrows(self, strands: _F64, counts: _I64, darkness: _F64, brow_zone_tris: _I64,
                 only: Optional[_Bool] = None) -> tuple[_F64, _F64]:
        """Fits eyebrows and lash lines onto the dark areas of a darkness map.

        strands: float64 (N, 3); counts: int64 (S,); darkness: float64 (h, w); brow_zone_tris:
        int64 triangle numbers; only: None or bool (S,) strands that may move.
        Returns (points float64 (N, 3), how far each root moved float64 (S,)).
        Raises ValueError "The darkness map has no pixels"."""
        ...

    def beard(self, strands: _F64, counts: _I64, darkness8: _F64, fh_zone_tris: _I64,
              made: Optional[_F64] = None, only: Optional[_Bool] = None) -> tuple[_F64, _F64]:
        """Fits beard patches onto the dark area of a darkness map (spread, shifted, shortened,
        tilted towards the skin).

        strands: float64 (N, 3); counts: int64 (S,); darkness8: float64 (h, w); fh_zone_tris:
        int64; made: None or float64 (k, 3) reference points; only: None or bool (S,).
        Returns (points float64 (N, 3), displacement float64 (S,)).
        Raises ValueError "The darkness map has no pixels", "Only mask must match strand count"."""
        ...

    def patches(self, kind: str, strands: _F64, counts: _I64) -> list[tuple[str, str, _I64]]:
        """Strand patches (scalp halves, eyebrow and facial-hair clumps) with side and class.

        kind: "hair", "eyebrow" or "facialhair"; strands: float64 (N, 3); counts: int64 (S,).
        Returns a list of (side, class, strand numbers int64) tuples, e.g. ("left", "hair", ...).
        Raises ValueError "Unknown strand part kind: expected 'hair', 'eyebrow', or 'facialhair'"."""
        ...

    def coverage(self, kind: str, strands: _F64, counts: _I64, zone_tris: _I64, fh_zone_tris: _I64,
                 tex_pixels: Optional[_U8] = None, darkness: Optional[_F64] = None) -> tuple[_F32, float, float]:
        """An RGBA overlay of the UV layout marking target cells no strand covers and stray
        roots.

        kind: as `patches`; zone_tris, fh_zone_tris: int64; tex_pixels (for "hair"): uint8
        (h, w, >= 3); darkness (other kinds): float64 (h, w).
        Returns (image float32 (1024, 1024, 4), covered share float, in-zone share float).
        Raises ValueError "Missing texture data for strand fitting"."""
        ...

    def fill(self, kind: str, strands: _F64, counts: _I64, zone_tris: _I64, fh_zone_tris: _I64,
             tex_pixels: Optional[_U8] = None, darkness: Optional[_F64] = None) -> tuple[_F64, _I64, _I64]:
        """Copies of the nearest strands added on the uncovered target cells.

        Arguments as `coverage`.
        Returns (points float64 (M, 3), counts int64 (K,), donor strand int64 (K,)) of the added
        strands."""
        ...


@final
class Skin:
    """A head's skin outside an optional hair cap, for crossing tests."""

    def __new__(cls, head: _F64, head_triangles: _I64, haircap: Optional[_F64] = None) -> Skin:
        """head: float64 (n, 3); head_triangles: int64 (t, 3); haircap: None or float64 (k, 3);
        triangles whose centroid lies within 0.015 of a cap point are not skin."""
        ...

    def crossing(self, hair: _F64, faces: _I64) -> _I64:
        """The hair faces that pass through an exposed skin triangle.

        hair: float64 (n, 3), C-contiguous; faces: int64 (f, 3).
        Returns int64: the numbers of the crossing faces."""
        ...


@final
class ConvertLaplacian:
    """A graph Laplacian over free vertices, factorised once (envelope Cholesky)."""

    def __new__(cls, size: int, edges: _I64, weights: _F64, free: _I64) -> ConvertLaplacian:
        """size: vertex count; edges: int64 (e, 2); weights: float64 (e,); free: int64 free
        vertices.

        Raises ValueError "Weights must match edge count", "Edge and free indices must be
        non-negative"."""
        ...

    def solve(self, rhs: _F64) -> _F64:
        """Solves the system for right-hand-side columns.

        rhs: float64 (f, k), one row per free vertex.
        Returns float64 (f, k).
        Raises ValueError "RHS row count must match the free vertex count"."""
        ...

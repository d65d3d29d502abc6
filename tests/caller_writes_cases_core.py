"""Concurrent-write cases (see caller_writes.py) for the core entries: trees and searches, strands and
heads, grids and images, binding, the resource writer, the strand fitter and the conversion solvers.

Every fixture is tiny: a case makes a few dozen calls per array it lists."""
import struct

import numpy as np

import caller_writes
import hair_fixtures as hf
import resource_fixtures as fx
import resource_fixtures_ext as fe
from test_card_strands_entry import card
from test_fit import plane_head
import vanto_hairkit_native as vh

I64 = np.int64
CASES = {}
case = caller_writes.case_registry(CASES)
KEEPS_LOCK = {
    "BindResource.__new__",
    "BindResource.guided",
    "BindResource.rebuild",
    "BindResource.stream",
    "PointTree.__new__",
    "SimResource.__new__",
    "SimResource.group_count",
    "SimResource.guide_frames",
    "SimResource.guide_points",
    "SimResource.guides",
    "SimResource.rebuild",
    "SimResource.stream",
    "Skin.crossing",
    "StrandFitter.__new__",
    "StrandHead.__new__",
    "StrandSet.__new__",
    "StrandSet.bind_roots",
    "StrandSet.guided",
    "StrandSet.metadata_words",
    "StrandSet.rebuild",
    "StrandSet.roots",
    "StrandSet.stream",
    "StrandSet.uvs",
    "groom_editable",
    "mesh_pieces",
}
# Entries that take no array (no case).
NO_ARRAYS = {
    "BindResource.__new__",
    "BindResource.guided",
    "BindResource.stream",
    "SimResource.__new__",
    "SimResource.group_count",
    "SimResource.guide_frames",
    "SimResource.guide_points",
    "SimResource.guides",
    "SimResource.stream",
    "StrandSet.__new__",
    "StrandSet.bind_roots",
    "StrandSet.guided",
    "StrandSet.metadata_words",
    "StrandSet.roots",
    "StrandSet.stream",
    "StrandSet.uvs",
    "groom_editable",
}


# --- shared fixtures ---------------------------------------------------------------------------


def sheet(nx=6, ny=5, size=0.2, seed=0):
    """A wavy sheet of 2 (nx - 1)(ny - 1) triangles and its corner UVs (a non-overlapping layout)."""
    rng = np.random.default_rng(seed)
    X, Y = np.meshgrid(np.linspace(-size / 2, size / 2, nx), np.linspace(-size / 2, size / 2, ny))
    Z = 0.02 * np.sin(X * 20) * np.cos(Y * 15) + rng.normal(0, 1e-4, X.shape)
    points = np.stack([X, Y, Z], -1).reshape(-1, 3)
    i, j = np.meshgrid(np.arange(nx - 1), np.arange(ny - 1))
    a = (j * nx + i).ravel()
    triangles = np.concatenate([np.stack([a, a + 1, a + nx + 1], 1), np.stack([a, a + nx + 1, a + nx], 1)]).astype(I64)
    uv = (points[:, :2] + size / 2) / size
    return points, triangles, np.ascontiguousarray(uv[triangles])


def strands(rng, s=6, n=4, roots=None, scale=0.005):
    """s upright strands of n points each from `roots` (random over the plane head by default)."""
    if roots is None:
        roots = np.column_stack([rng.uniform(0.01, 0.09, (s, 2)), np.zeros(s)])
    walk = np.cumsum(rng.normal(0, scale, (len(roots), n, 3)), axis=1) + [0, 0, 0.004]
    walk[:, 0] = 0
    points = (roots[:, None, :] + walk).reshape(-1, 3)
    return np.ascontiguousarray(points), np.full(len(roots), n, I64)


def sphere(subdivisions=1, radius=0.1):
    points, triangles = hf.unit_sphere(subdivisions)
    return np.ascontiguousarray(points * radius), np.ascontiguousarray(triangles, dtype=I64)


# --- trees and the RBF system ------------------------------------------------------------------


@case("PointTree.query")
def _point_tree_query():
    rng = np.random.default_rng(1)
    tree = vh.PointTree(rng.random((2000, 3)))
    q = rng.random((2000, 3))
    return (lambda: tree.query(q, k=3)), [q]


@case("PointTree.within")
def _point_tree_within():
    rng = np.random.default_rng(2)
    tree = vh.PointTree(rng.random((2000, 2)))
    q = rng.random((1000, 2))
    reach = np.full(1000, 0.03)
    return (lambda: tree.within(q, reach)), [q, reach]


@case("RbfSystem.__new__")
def _rbf_new():
    controls = np.random.default_rng(3).random((150, 3))
    return (lambda: vh.RbfSystem(controls)), [controls]


@case("RbfSystem.solve")
def _rbf_solve():
    rng = np.random.default_rng(4)
    r = vh.RbfSystem(rng.random((150, 3)))
    values = rng.random((150, 40))
    return (lambda: r.solve(values)), [values]


@case("RbfSystem.evaluate")
def _rbf_evaluate():
    rng = np.random.default_rng(5)
    r = vh.RbfSystem(rng.random((150, 3)))
    coef = r.solve(rng.random((150, 2)))
    points = rng.random((2000, 3))
    return (lambda: r.evaluate(points, coef)), [points, coef]


# --- strands and heads ---------------------------------------------------------------------------


def _strand_rows(seed=0, counts=(3, 5, 2, 6), repeat=500):
    rng = np.random.default_rng(seed)
    counts = np.tile(np.array(counts, I64), repeat)
    return rng.normal(scale=0.01, size=(int(counts.sum()), 3)), counts


@case("strand_resample")
def _strand_resample():
    points, counts = _strand_rows()
    targets = np.tile(np.array([4, 2, 6, 3], I64), 500)
    return (lambda: vh.strand_resample(points, counts, targets)), [points, counts, targets]


@case("strand_lengths")
def _strand_lengths():
    points, counts = _strand_rows(1)
    return (lambda: vh.strand_lengths(points, counts)), [points, counts]


@case("strand_simplify")
def _strand_simplify():
    points, counts = _strand_rows(2, (8, 12, 3), 200)
    return (lambda: vh.strand_simplify(points, counts)), [points, counts]


@case("strand_bake")
def _strand_bake():
    rng = np.random.default_rng(3)
    head, tris = sphere(0, 0.02)
    points = np.array([0.0, 0.03, 0.0]) + np.cumsum(rng.normal(scale=0.004, size=(9, 3)), 0)
    counts = np.array([4, 5], I64)
    return (lambda: vh.strand_bake(points, counts, head, tris, 2e4)), [points, counts, head, tris]


@case("strand_nearest_triangles")
def _strand_nearest_triangles():
    points, triangles, _ = sheet(20, 20)
    tri = points[triangles]
    corners = np.ascontiguousarray(tri.reshape(-1, 9))
    centres = tri.mean(1)
    q = np.random.default_rng(6).uniform(-0.1, 0.1, (3000, 3))
    return (lambda: vh.strand_nearest_triangles(q, corners, centres, 6)), [q, corners, centres]


@case("strand_uv_triangles")
def _strand_uv_triangles():
    _, _, uv = sheet(20, 20)
    corners = np.ascontiguousarray(uv.reshape(-1, 6))
    centres = uv.mean(1)
    q = np.random.default_rng(7).uniform(0.01, 0.99, (3000, 2))
    return (lambda: vh.strand_uv_triangles(q, corners, centres, 6)), [q, corners, centres]


@case("even_spots")
def _even_spots():
    points, triangles, _ = sheet(20, 20)
    covered = points[:, 0] < 0.03
    return (lambda: vh.even_spots(points, triangles, covered, 1000, 5)), [points, triangles, covered]


def _head():
    return vh.StrandHead([sheet(6, 5), sheet(4, 4)])


@case("StrandHead.nearest")
def _head_nearest():
    head = _head()
    q = np.random.default_rng(8).uniform(-0.1, 0.1, (3000, 3))
    return (lambda: head.nearest(q, candidates=8)), [q]


@case("StrandHead.bind")
def _head_bind():
    head = _head()
    roots = np.random.default_rng(9).uniform(-0.09, 0.09, (1000, 3)) * [1, 1, 0.1]
    return (lambda: head.bind(roots, 2)), [roots]


@case("strand_scalp")
def _strand_scalp():
    head, tris = sphere(1)
    d = np.random.default_rng(10).normal(size=(300, 3))
    q = d / np.linalg.norm(d, axis=1, keepdims=True) * 0.105
    return (lambda: vh.strand_scalp(q, head, tris)), [q, head, tris]


@case("face_through_skin")
def _face_through_skin():
    rng = np.random.default_rng(11)
    sp, st = sphere(1, 1.0)
    hp, ht = sphere(1, 1.12)
    hp[hp[:, 2] > 0.7] *= 0.85
    points = np.concatenate([sp, hp])
    triangles = np.concatenate([st, ht + len(sp)])
    t = len(triangles)
    skin = np.arange(t) < len(st)
    wrong = rng.random(t) < 0.6
    part = np.where(skin, -1, rng.integers(0, 3, t)).astype(I64)
    wide = np.array([0.0, 0.06, -1.0])
    views = np.array([[1, 0, 0], [0, 0, 1], [0.3, 0.8, 0.5]], float)
    spots = np.array([[1 / 3, 1 / 3, 1 / 3], [0.6, 0.2, 0.2]])
    fine = np.array([[0.2, 0.2, 0.6], [0.25, 0.5, 0.25]])
    arrays = [points, triangles, skin, wrong, part, wide, views, spots, fine]
    return (lambda: vh.face_through_skin(*arrays, 0.02, 1e-4, 0.5)), arrays


# --- grids and images --------------------------------------------------------------------------------


@case("grid_best_shifts")
def _grid_best_shifts():
    rng = np.random.default_rng(12)
    image = rng.random((64, 64)).astype(np.float32)
    cells = rng.integers(0, 64, (600, 2)).astype(I64)
    starts = np.arange(0, 601, 100, dtype=I64)
    return (lambda: vh.grid_best_shifts(image, cells, starts, 1.0, 3, 32)), [image, cells, starts]


@case("grid_distance_transform")
def _grid_distance_transform():
    mask = np.zeros((300, 400), bool)
    mask[5, 7] = True
    return (lambda: vh.grid_distance_transform(mask)), [mask]


@case("grid_zoom_linear")
def _grid_zoom_linear():
    grid = np.random.default_rng(13).random((90, 70))
    return (lambda: vh.grid_zoom_linear(grid, 300, 250)), [grid]


@case("grid_median_filter")
def _grid_median_filter():
    grid = np.random.default_rng(14).random((100, 120))
    return (lambda: vh.grid_median_filter(grid, 3)), [grid]


@case("grid_minimum_filter")
def _grid_minimum_filter():
    grid = np.random.default_rng(15).random((300, 320))
    return (lambda: vh.grid_minimum_filter(grid, 3)), [grid]


@case("generate_normal")
def _generate_normal():
    rng = np.random.default_rng(16)
    color = rng.integers(0, 256, (64, 72, 3), dtype=np.uint8)
    base = rng.integers(0, 256, (64, 72, 3), dtype=np.uint8)
    red = rng.integers(0, 256, (64, 72), dtype=np.uint8)
    green = rng.integers(0, 256, (64, 72), dtype=np.uint8)
    return (lambda: vh.generate_normal(color, base, red, green, 0.5)), [color, base, red, green]


# --- binding -------------------------------------------------------------------------------------------


def _bind_head(n=6):
    rng = np.random.default_rng(17)
    x, y = np.meshgrid(np.linspace(0, 1, n), np.linspace(0, 1, n), indexing="ij")
    rest = np.stack([x, y, 0.02 * rng.normal(size=x.shape)], -1).reshape(-1, 3).astype(np.float32)
    i, j = np.meshgrid(np.arange(n - 1), np.arange(n - 1), indexing="ij")
    a = (i * n + j).ravel()
    tris = np.concatenate([np.stack([a, a + n, a + 1], 1), np.stack([a + 1, a + n, a + n + 1], 1)]).astype(I64)
    centre = rest[tris].mean(1)
    tregions = ((centre[:, 0] > 0.5) * 1 + (centre[:, 1] > 0.5) * 2).astype(np.uint32)
    return rest, tris, tregions


def _bind_hair(rng, pieces=4):
    u, v = np.meshgrid([0, 0.01], [0, 0.005, 0.01], indexing="ij")
    strip = np.stack([u.ravel(), v.ravel(), np.zeros(6)], 1)
    faces = np.array([[0, 1, 3], [1, 4, 3], [1, 2, 4], [2, 5, 4]])
    centres = np.column_stack([rng.uniform(0.1, 0.9, (pieces, 2)), np.full(pieces, 0.05)])
    pts = np.concatenate([strip + c + rng.normal(0, 0.001, (6, 3)) for c in centres]).astype(np.float32)
    return pts, np.concatenate([faces + 6 * k for k in range(pieces)]).astype(I64)


@case("qs_bind")
def _qs_bind():
    rest, tris, tregions = _bind_head(16)
    rng = np.random.default_rng(18)
    points = np.column_stack([rng.random((2000, 2)), np.full(2000, 0.03)]).astype(np.float32)
    regions = rng.integers(-1, 4, 2000).astype(I64)
    arrays = [rest, tris, tregions, points, regions]
    return (lambda: vh.qs_bind(*arrays)), arrays


@case("qs_rebind")
def _qs_rebind():
    rest, tris, tregions = _bind_head(12)
    rng = np.random.default_rng(19)
    pts, faces = _bind_hair(rng, 60)
    w, slots, _ = vh.qs_bind(rest, tris, tregions, pts, np.full(len(pts), -1, I64))
    rows = np.zeros((len(pts), 8), np.uint8)
    rows[:, :4] = w
    rows[:, 5] = rng.integers(0, 256, len(pts))
    pieces = vh.mesh_pieces(len(pts), faces)
    new = pts + rng.normal(0, 0.002, pts.shape).astype(np.float32)
    arrays = [rest, tris, tregions, pts, rows, np.ascontiguousarray(slots), pieces, new, faces]
    return (lambda: vh.qs_rebind(*arrays)), arrays


# --- the resource writer -----------------------------------------------------------------------------


@case("StrandSet.offsets")
def _strand_set_offsets():
    data, meta, _ = fe.groom_set(strands=5, seed=3)
    s = vh.StrandSet(data, meta)
    return (lambda: s.offsets()), []


@case("format_fit_groups")
def _format_fit_groups():
    rng = np.random.default_rng(21)
    lengths = rng.uniform(0.001, 0.3, 20000)
    own = rng.integers(1, 80, 20000).astype(np.uint32)
    return (lambda: vh.format_fit_groups(lengths, own, 4, True)), [lengths, own]


@case("format_build")
def _format_build():
    groom = vh.StrandSet(*fx.strand_set(0, {196: b"old roots!", 260: b"carried", 292: b"stays"}))
    cpu = {408: (2, struct.pack("<2I", 7, 9)), 420: (1, struct.pack("<3f", 1, 2, 3))}
    cpu.update({c: (0, b"") for c in range(504, 625, 12)})
    cpu[516] = (2, struct.pack("<2I", 5, 5))
    sim = vh.SimResource(*fx.sim_resource({0: b"tag0", 228: b"carried stream"}, cpu=cpu))
    bind = vh.StrandSet(*fx.strand_set(1, {292: b"old values", 20: b"level one"}, flag=1))
    res = vh.BindResource(*fx.bind_resource({0: b"keep", 216: b"old used"}))
    rng = np.random.default_rng(22)
    s = 5
    counts = rng.integers(2, 6, s).astype(np.uint32)
    roots = np.column_stack([rng.uniform(-0.09, 0.09, (s, 2)), rng.uniform(-0.02, 0.02, s)])
    points = np.concatenate([roots[i] + np.cumsum(rng.normal(0, 0.01, (int(n), 3)), 0) for i, n in enumerate(counts)])
    uvs = rng.random((s, 2))
    groups = rng.integers(0, 3, s).astype(np.uint32)
    first, second = rng.uniform(-1.2, 1.2, (s, 4)), rng.normal(0, 2, (s, 4))
    arrays = [roots, points, counts, uvs, groups, first, second]
    return (lambda: vh.format_build(groom, sim, bind, res, 3, False, 0, *arrays, None)), arrays


# --- the strand fitter ------------------------------------------------------------------------------------


def _fitter(uv=True):
    points, tris, corner_uv = plane_head(5)
    return vh.StrandFitter(points, tris, corner_uv if uv else None), len(tris)


@case("StrandFitter.snap")
def _fitter_snap():
    f, _ = _fitter()
    rng = np.random.default_rng(23)
    pts, counts = strands(rng, 300)
    places = np.column_stack([rng.uniform(0.01, 0.09, (300, 2)), rng.uniform(0, 0.003, 300)])
    return (lambda: f.snap(pts, counts, places)), [pts, counts, places]


@case("StrandFitter.cap_lift")
def _fitter_cap_lift():
    f, _ = _fitter()
    cap = np.column_stack([np.random.default_rng(24).uniform(0.01, 0.09, (3000, 2)), np.full(3000, 0.002)])
    return (lambda: f.cap_lift(cap)), [cap]


@case("StrandFitter.hair_texture", calls=2)
def _fitter_hair_texture():
    f, t = _fitter()
    rng = np.random.default_rng(25)
    pts, counts = strands(rng)
    tex = rng.integers(0, 256, (16, 16, 3), dtype=np.uint8)
    fh = np.array([0, 1], I64)
    hair = np.array([2, 3, 5], I64)
    return (lambda: f.hair_texture(pts, counts, tex, fh, hair)), [pts, counts, tex, fh, hair]


@case("StrandFitter.eyebrows", calls=2)
def _fitter_eyebrows():
    f, t = _fitter()
    rng = np.random.default_rng(26)
    pts, counts = strands(rng)
    dark = rng.random((16, 16))
    zone = np.arange(0, t, 4, dtype=I64)
    only = np.array([True, False] * 3)
    return (lambda: f.eyebrows(pts, counts, dark, zone, only)), [pts, counts, dark, zone, only]


@case("StrandFitter.beard", calls=6)
def _fitter_beard():
    f, t = _fitter()
    rng = np.random.default_rng(27)
    pts, counts = strands(rng)
    dark = rng.random((16, 16)) * 255
    zone = np.arange(t, dtype=I64)
    made = pts[::4].copy()
    only = np.ones(6, bool)
    return (lambda: f.beard(pts, counts, dark, zone, made, only)), [pts, counts, dark, zone, made, only]


@case("StrandFitter.patches", calls=8)
def _fitter_patches():
    f, _ = _fitter()
    pts, counts = strands(np.random.default_rng(28), s=10)
    return (lambda: f.patches("facialhair", pts, counts)), [pts, counts]


def _fit_args(seed, kind):
    f, t = _fitter()
    rng = np.random.default_rng(seed)
    pts, counts = strands(rng)
    zone = np.arange(t, dtype=I64)
    fh = np.arange(0, t, 3, dtype=I64)
    if kind == "hair":
        extra = [rng.integers(0, 256, (16, 16, 3), dtype=np.uint8)]
        call = lambda m: (lambda: m(kind, pts, counts, zone, fh, extra[0]))
    else:
        extra = [rng.random((16, 16))]
        call = lambda m: (lambda: m(kind, pts, counts, zone, fh, None, extra[0]))
    return f, call, [pts, counts, zone, fh] + extra


@case("StrandFitter.coverage", calls=3)
def _fitter_coverage():
    f, call, arrays = _fit_args(29, "eyebrow")
    return call(f.coverage), arrays


@case("StrandFitter.fill", calls=3)
def _fitter_fill():
    f, call, arrays = _fit_args(30, "hair")
    return call(f.fill), arrays


@case("fit_roots_to_skin")
def _fit_roots_to_skin():
    points, tris, _ = plane_head(5)
    pts, counts = strands(np.random.default_rng(31), 500)
    pts[::4, 2] -= 0.002
    return (lambda: vh.fit_roots_to_skin(pts, counts, points, tris)), [pts, counts, points, tris]


@case("fit_mirror")
def _fit_mirror():
    points, tris, _ = plane_head(5)
    pts, counts = strands(np.random.default_rng(32), 400)
    own = np.arange(0, 400, 2, dtype=I64)
    other = np.arange(1, 400, 2, dtype=I64)
    arrays = [pts, counts, own, other, points, tris]
    return (lambda: vh.fit_mirror(*arrays)), arrays


@case("fit_trimmed")
def _fit_trimmed():
    pts, counts = strands(np.random.default_rng(33), 2000)
    lengths = np.linspace(0.001, 0.03, 2000)
    return (lambda: vh.fit_trimmed(pts, counts, lengths)), [pts, counts, lengths]


# --- skins, crossings and the conversion solvers -----------------------------------------------------------


@case("Skin.__new__")
def _skin_new():
    head, tris = sphere(3)
    cap = np.random.default_rng(34).normal(scale=0.1, size=(500, 3))
    return (lambda: vh.Skin(head, tris, cap)), [head, tris, cap]


@case("convert_linear_sum_assignment")
def _convert_assignment():
    cost = np.random.default_rng(35).random((60, 70))
    return (lambda: vh.convert_linear_sum_assignment(cost)), [cost]


@case("convert_bipartite_matching")
def _convert_matching():
    adjacency = np.random.default_rng(36).random((200, 220)) < 0.05
    return (lambda: vh.convert_bipartite_matching(adjacency)), [adjacency]


@case("convert_solve_nnqp")
def _convert_nnqp():
    a = np.random.default_rng(37).normal(size=(80, 60))
    gram = a.T @ a
    target = a.T @ np.linspace(-1, 1, 80)
    return (lambda: vh.convert_solve_nnqp(gram, target)), [gram, target]


@case("convert_nearest_cells")
def _convert_nearest_cells():
    mask = np.zeros((200, 240), bool)
    mask[3, 4] = mask[180, 1] = True
    return (lambda: vh.convert_nearest_cells(mask)), [mask]


@case("convert_self_crossings")
def _convert_self_crossings():
    rng = np.random.default_rng(38)
    pos = rng.random((300, 3))
    tris = np.arange(300, dtype=I64).reshape(100, 3)
    logical = np.arange(300, dtype=I64)
    logical[1::7] = logical[0::7][: len(logical[1::7])]
    return (lambda: vh.convert_self_crossings(pos, tris, logical)), [pos, tris, logical]


@case("convert_mouth_crossings")
def _convert_mouth_crossings():
    rng = np.random.default_rng(39)
    hp = rng.random((300, 3))
    ht = rng.integers(0, 300, (300, 3)).astype(I64)
    exterior = rng.random(300) < 0.7
    mp = rng.random((90, 3))
    mt = np.arange(90, dtype=I64).reshape(30, 3)
    selected = np.arange(0, 30, 2, dtype=I64)
    arrays = [hp, ht, exterior, mp, mt, selected]
    return (lambda: vh.convert_mouth_crossings(*arrays)), arrays


def _laplacian_graph(n=30):
    """The edges of an n x n grid graph, their weights and the free vertices (all but one border row)."""
    k = np.arange(n * n).reshape(n, n)
    edges = np.concatenate([np.stack([k[:, :-1].ravel(), k[:, 1:].ravel()], 1),
                            np.stack([k[:-1].ravel(), k[1:].ravel()], 1)]).astype(I64)
    weights = np.random.default_rng(40).uniform(0.5, 2.0, len(edges))
    return n * n, edges, weights, k[1:].ravel().astype(I64)


@case("ConvertLaplacian.__new__")
def _laplacian_new():
    size, edges, weights, free = _laplacian_graph()
    return (lambda: vh.ConvertLaplacian(size, edges, weights, free)), [edges, weights, free]


@case("ConvertLaplacian.solve")
def _laplacian_solve():
    system = vh.ConvertLaplacian(*_laplacian_graph())
    rhs = np.random.default_rng(41).random((870, 3))
    return (lambda: system.solve(rhs)), [rhs]


# --- card strands ------------------------------------------------------------------------------------------


@case("card_strands")
def _card_strands():
    cards = [card(0.5, 0.3, segs=3), card(0.7, 1.5, segs=3)]
    pts = np.concatenate([c[0] for c in cards])
    tris = np.concatenate([cards[0][1], cards[1][1] + len(cards[0][0])])
    cuv = np.concatenate([c[2] for c in cards])
    coverage = np.zeros((64, 64, 2), np.uint8)
    coverage[..., 1] = 210
    coverage[:, ::4, 1] = 60
    colour = np.random.default_rng(41).integers(0, 256, (8, 8, 3), dtype=np.uint8)
    hp, ht = sphere(1)
    zone = np.zeros(0, I64)
    colour_uv = cuv.copy()
    left = np.arange(len(tris)) == 0  # one triangle of the first card: not enough to leave it out
    covered = hp[:, 1] > 0.0  # the spots spread over this half of the head
    arrays = [pts, tris, colour_uv, cuv, coverage, colour, left, hp, ht, covered]
    return (lambda: vh.card_strands(False, pts, tris, colour_uv, cuv, coverage, colour, left, hp, ht, covered, zone,
                                    40, 1.0, 1.0, 7)), arrays

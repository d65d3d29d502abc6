"""Head-and-hair fixture kit: seeded synthetic heads and polygon hair meshes (NumPy only).

Everything is in metres in the head frame: +y up, +z towards the face, x across the head.

- `head_mesh`: a closed, outward-wound head (a lumpy ellipsoid near y = 1.7 m) with ear
  points, the numbers of its upper vertices and cover points (where hair sits on the head).
- `hair_mesh`: a polygon hair mesh over a head made of labelled pieces (a scalp cap, hanging
  cards, beard pieces in the face zone, a piece inside the head, stray triangles), with each
  vertex's piece kind and piece number.
- `lod_by_clustering` / `hair_lods`: coarser levels of detail by vertex clustering.
- `one_triangle`, `unit_sphere`: the tiny meshes of the edge cases.

Equal arguments give equal arrays. Points are float64 (n, 3), triangles int64 (t, 3), both
C-contiguous.
"""
from dataclasses import dataclass, field

import numpy as np

# Piece kinds of hair vertices.
SCALP_CAP, HANGING_CARD, BEARD, INSIDE, STRAY = range(5)
KIND_NAMES = ("scalp_cap", "hanging_card", "beard", "inside", "stray")

HEAD_CENTRE = (0.0, 1.7, 0.0)
HEAD_RADII = (0.075, 0.115, 0.095)  # half width (x), half height (y), half depth (z)


@dataclass
class Head:
    points: np.ndarray     # (n, 3) float64
    triangles: np.ndarray  # (t, 3) int64, wound so that face vectors point out of the head
    ears: np.ndarray       # (k, 3) float64: points on both ears
    upper: np.ndarray      # int64 numbers of the vertices above the ears
    cover: np.ndarray      # (m, 3) float64: points 3 mm above the upper head, where hair sits
    centre: np.ndarray
    radii: np.ndarray

    def surface(self, polar, azimuth, lift=0.0):
        """Points on the smooth ellipsoid (no lumps) at polar angle from +y and azimuth from +z
        towards +x, lifted outward by `lift` along the ellipsoid's radius direction."""
        return ellipsoid_point(self.centre, self.radii, polar, azimuth, lift)


@dataclass
class Hair:
    points: np.ndarray     # (n, 3) float64
    triangles: np.ndarray  # (t, 3) int64
    kinds: np.ndarray      # (n,) int64: piece kind of every vertex (SCALP_CAP ... STRAY)
    pieces: np.ndarray     # (n,) int64: piece number of every vertex, in the order of smallest vertex
    piece_kinds: list = field(default_factory=list)  # kind of every piece

    def of_kind(self, kind):
        return np.flatnonzero(self.kinds == kind)


def ellipsoid_point(centre, radii, polar, azimuth, lift=0.0):
    """Points of the ellipsoid at polar angle from +y and azimuth from +z towards +x, moved out
    by `lift` metres along their direction from the centre."""
    polar = np.asarray(polar, np.float64)
    azimuth = np.asarray(azimuth, np.float64)
    d = np.stack([np.sin(polar) * np.sin(azimuth), np.cos(polar), np.sin(polar) * np.cos(azimuth)], axis=-1)
    p = d * np.asarray(radii)
    norm = np.linalg.norm(p, axis=-1, keepdims=True)
    return np.asarray(centre) + p * (1.0 + np.asarray(lift, np.float64)[..., None] / norm)


def _grid_triangles(rows, cols, start=0, wrap=False):
    """Two triangles per quad of a rows x cols vertex grid (row-major): with a, b the quad's
    corners on row r and d, e below them on row r + 1, (a, d, b) and (b, d, e), so every face
    vector is (down the rows) x (along the columns). `wrap` joins the last column to the first."""
    c_hi = cols if wrap else cols - 1
    r, c = np.meshgrid(np.arange(rows - 1), np.arange(c_hi), indexing="ij")
    r, c = r.ravel(), c.ravel()
    c1 = (c + 1) % cols
    a = r * cols + c
    b = r * cols + c1
    d = (r + 1) * cols + c
    e = (r + 1) * cols + c1
    tris = np.stack([np.stack([a, d, b], 1), np.stack([b, d, e], 1)], 1).reshape(-1, 3)
    return (tris + start).astype(np.int64)


def _outward(points, triangles, centre):
    """Flips the triangles whose face vector points towards `centre` (for convex pieces)."""
    a, b, c = (points[triangles[:, k]] for k in range(3))
    f = np.cross(b - a, c - a)
    inward = np.einsum("ij,ij->i", f, (a + b + c) / 3 - centre) < 0
    out = triangles.copy()
    out[inward] = out[inward][:, [0, 2, 1]]
    return out


def head_mesh(rings=24, segments=32, centre=HEAD_CENTRE, radii=HEAD_RADII, lumps=0.002, seed=0):
    """A closed head of 2 + (rings - 1) * segments vertices: a top and a bottom pole and rings
    of `segments` vertices, lumpy by up to about `lumps` metres, outward wound."""
    rng = np.random.default_rng(seed)
    centre = np.asarray(centre, np.float64)
    radii = np.asarray(radii, np.float64)
    polar = np.linspace(0.0, np.pi, rings + 1)[1:-1]
    azimuth = np.arange(segments) * (2 * np.pi / segments)
    pp, aa = np.meshgrid(polar, azimuth, indexing="ij")
    lift = np.clip(rng.normal(0.0, lumps / 2, pp.shape), -lumps, lumps)
    ring_pts = ellipsoid_point(centre, radii, pp, aa, lift).reshape(-1, 3)
    top = centre + [0.0, radii[1], 0.0]
    bottom = centre - [0.0, radii[1], 0.0]
    points = np.vstack([top, ring_pts, bottom])
    n_ring = (rings - 1) * segments
    tris = [_grid_triangles(rings - 1, segments, start=1, wrap=True)]
    s = np.arange(segments)
    tris.append(np.stack([np.zeros(segments, np.int64), 1 + s, 1 + (s + 1) % segments], 1))
    last = 1 + n_ring - segments
    tris.append(np.stack([np.full(segments, n_ring + 1), last + (s + 1) % segments, last + s], 1))
    triangles = np.ascontiguousarray(np.vstack(tris).astype(np.int64))
    if signed_volume(points, triangles) < 0:
        triangles = np.ascontiguousarray(triangles[:, [0, 2, 1]])
    # Ears: a small cluster on each side, a little below the centre.
    ear_polar = np.full(6, np.pi / 2 + 0.12) + rng.normal(0, 0.03, 6)
    ear_az = np.concatenate([np.full(3, np.pi / 2), np.full(3, -np.pi / 2)]) + rng.normal(0, 0.05, 6) - 0.1
    ears = ellipsoid_point(centre, radii, ear_polar, ear_az, 0.004)
    ear_y = ears[:, 1].mean()
    upper = np.flatnonzero(points[:, 1] > ear_y + 0.02).astype(np.int64)
    up_pts = points[upper]
    d = up_pts - centre
    cover = up_pts + 0.003 * d / np.linalg.norm(d, axis=1, keepdims=True)
    return Head(points, triangles, np.ascontiguousarray(ears), upper, np.ascontiguousarray(cover), centre, radii)


def hair_mesh(head, cap=(8, 16), cards=12, card_rows=8, card_columns=2, card_length=(0.15, 0.3), beard=2,
              inside=1, strays=3, seed=0):
    """Hair over `head`, pieces in this order: the scalp cap ((rings, segments) or None), `cards`
    hanging cards of card_rows x card_columns vertices round the back and sides, `beard` patches
    on the chin and jaw, `inside` patches inside the head, `strays` lone triangles 5 to 10 cm off
    the head. Pieces do not share vertices."""
    rng = np.random.default_rng(seed)
    c, r = head.centre, head.radii
    parts = []  # (points, triangles (local), kind)

    if cap is not None:
        rings, segs = cap
        polar = np.linspace(0.0, 1.1, rings + 1)[1:]
        az = np.arange(segs) * (2 * np.pi / segs)
        pp, aa = np.meshgrid(polar, az, indexing="ij")
        pts = head.surface(pp, aa, 0.005 + rng.uniform(0, 0.001, pp.shape)).reshape(-1, 3)
        pts = np.vstack([head.surface(0.0, 0.0, 0.005)[None], pts])
        tris = [_grid_triangles(rings, segs, start=1, wrap=True)]
        s = np.arange(segs)
        tris.append(np.stack([np.zeros(segs, np.int64), 1 + s, 1 + (s + 1) % segs], 1))
        parts.append((pts, _outward(pts, np.vstack(tris), c), SCALP_CAP))

    for k in range(cards):
        # Roots round the back half of the head, from one ear to the other.
        az = np.pi / 2 + (k + 0.5) * np.pi / max(cards, 1) + rng.normal(0, 0.02)
        root_polar = 1.15 + rng.uniform(-0.05, 0.05)
        length = rng.uniform(*card_length)
        width = 0.02
        root_y = head.surface(root_polar, az)[1]
        out_dir = np.array([np.sin(az), 0.0, np.cos(az)])
        side = np.array([np.cos(az), 0.0, -np.sin(az)])
        # Rows hang straight down, 8 mm outside the smooth head at their height (more below
        # the head's widest line), swaying a little further out towards the tip.
        t = np.linspace(0.0, 1.0, card_rows)
        y = root_y - t * length
        r_az = 1.0 / np.hypot(np.sin(az) / r[0], np.cos(az) / r[2])
        rho = r_az * np.sqrt(np.clip(1.0 - ((y - c[1]) / r[1]) ** 2, 0.0, None))
        rho = np.maximum.accumulate(np.where(y < c[1], rho.max(), rho)) + 0.008 + 0.02 * t ** 2
        centre_line = c + rho[:, None] * out_dir + (y - c[1])[:, None] * np.array([0.0, 1.0, 0.0])
        w = np.linspace(-0.5, 0.5, card_columns) * width
        pts = centre_line[:, None, :] + w[None, :, None] * side
        pts = pts + rng.normal(0, 0.0005, pts.shape)
        pts = pts.reshape(-1, 3)
        parts.append((pts, _grid_triangles(card_rows, card_columns), HANGING_CARD))

    for k in range(beard):
        # Chin and jaw patches: in front (z > 0) and low on the face.
        az = (k - (beard - 1) / 2) * 0.5
        pp, aa = np.meshgrid(np.linspace(2.35, 2.7, 4), az + np.linspace(-0.2, 0.2, 4), indexing="ij")
        pts = head.surface(pp, aa, 0.003).reshape(-1, 3)
        parts.append((pts, _outward(pts, _grid_triangles(4, 4), c), BEARD))

    for k in range(inside):
        g = np.linspace(-0.02, 0.02, 3)
        xx, zz = np.meshgrid(g, g, indexing="ij")
        pts = np.stack([xx.ravel(), np.full(9, 0.01 * k), zz.ravel()], 1) + c
        parts.append((pts, _grid_triangles(3, 3), INSIDE))

    for k in range(strays):
        direction = rng.normal(size=3)
        direction /= np.linalg.norm(direction)
        base = c + direction * (r.max() + rng.uniform(0.05, 0.1))
        pts = base + rng.normal(0, 0.01, (3, 3))
        parts.append((pts, np.array([[0, 1, 2]], np.int64), STRAY))

    points, triangles, kinds, pieces, piece_kinds = [], [], [], [], []
    start = 0
    for i, (pts, tris, kind) in enumerate(parts):
        points.append(pts)
        triangles.append(np.asarray(tris, np.int64) + start)
        kinds.append(np.full(len(pts), kind, np.int64))
        pieces.append(np.full(len(pts), i, np.int64))
        piece_kinds.append(kind)
        start += len(pts)
    if not parts:
        return Hair(np.zeros((0, 3)), np.zeros((0, 3), np.int64), np.zeros(0, np.int64), np.zeros(0, np.int64), [])
    return Hair(np.ascontiguousarray(np.vstack(points)), np.ascontiguousarray(np.vstack(triangles)),
                np.concatenate(kinds), np.concatenate(pieces), piece_kinds)


def lod_by_clustering(points, triangles, cell, kinds=None):
    """One coarser level: vertices in the same cube of side `cell` merge into their mean (the
    clusters numbered in the order of their first vertex), triangles that lose a corner or
    repeat an earlier one are dropped, unused clusters are removed. Returns (points, triangles,
    kinds or None, cluster number of every input vertex (-1 when removed))."""
    points = np.asarray(points, np.float64)
    keys = np.floor(points / cell).astype(np.int64)
    _, first, inverse = np.unique(keys, axis=0, return_index=True, return_inverse=True)
    inverse = inverse.ravel()
    order = np.argsort(first, kind="stable")
    rank = np.empty_like(order)
    rank[order] = np.arange(len(order))
    cluster = rank[inverse]
    m = len(order)
    sums = np.zeros((m, 3))
    np.add.at(sums, cluster, points)
    counts = np.bincount(cluster, minlength=m)
    merged = sums / np.maximum(counts, 1)[:, None]
    tris = cluster[np.asarray(triangles, np.int64)] if len(triangles) else np.zeros((0, 3), np.int64)
    keep = (tris[:, 0] != tris[:, 1]) & (tris[:, 1] != tris[:, 2]) & (tris[:, 0] != tris[:, 2])
    tris = tris[keep]
    if len(tris):
        _, uniq = np.unique(np.sort(tris, axis=1), axis=0, return_index=True)
        tris = tris[np.sort(uniq)]
    used = np.zeros(m, bool)
    used[tris.ravel()] = True
    renumber = np.full(m, -1, np.int64)
    renumber[used] = np.arange(used.sum())
    out_kinds = None
    if kinds is not None:
        first_of = np.full(m, len(cluster), np.int64)
        np.minimum.at(first_of, cluster, np.arange(len(cluster)))
        out_kinds = np.asarray(kinds)[first_of[used]]
    return (np.ascontiguousarray(merged[used]), np.ascontiguousarray(renumber[tris].astype(np.int64)), out_kinds,
            renumber[cluster])


def hair_lods(hair, cells=(0.01, 0.02)):
    """Levels of detail of a hair mesh: level 0 itself, then one level per cell size.
    Returns a list of (points, triangles, kinds)."""
    levels = [(hair.points, hair.triangles, hair.kinds)]
    for cell in cells:
        p, t, k, _ = lod_by_clustering(hair.points, hair.triangles, cell, hair.kinds)
        levels.append((p, t, k))
    return levels


def one_triangle():
    """Corners (0, 0, 0), (1, 0, 0), (0, 1, 0): face vector (0, 0, 1)."""
    return np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]]), np.array([[0, 1, 2]], np.int64)


def unit_sphere(subdivisions=2, outward=True):
    """An icosphere of radius 1 round the origin (12, 42, 162, ... vertices), its triangles
    wound outwards or, with outward=False, inwards."""
    g = (1 + 5 ** 0.5) / 2
    v = [(-1, g, 0), (1, g, 0), (-1, -g, 0), (1, -g, 0), (0, -1, g), (0, 1, g), (0, -1, -g), (0, 1, -g),
         (g, 0, -1), (g, 0, 1), (-g, 0, -1), (-g, 0, 1)]
    f = [(0, 11, 5), (0, 5, 1), (0, 1, 7), (0, 7, 10), (0, 10, 11), (1, 5, 9), (5, 11, 4), (11, 10, 2),
         (10, 7, 6), (7, 1, 8), (3, 9, 4), (3, 4, 2), (3, 2, 6), (3, 6, 8), (3, 8, 9), (4, 9, 5), (2, 4, 11),
         (6, 2, 10), (8, 6, 7), (9, 8, 1)]
    points = [np.array(p, np.float64) / np.linalg.norm(p) for p in v]
    faces = list(f)
    for _ in range(subdivisions):
        mid = {}

        def middle(a, b):
            key = (min(a, b), max(a, b))
            if key not in mid:
                p = points[a] + points[b]
                points.append(p / np.linalg.norm(p))
                mid[key] = len(points) - 1
            return mid[key]

        new = []
        for a, b, c in faces:
            ab, bc, ca = middle(a, b), middle(b, c), middle(c, a)
            new += [(a, ab, ca), (b, bc, ab), (c, ca, bc), (ab, bc, ca)]
        faces = new
    pts = np.ascontiguousarray(np.array(points))
    tris = np.array(faces, np.int64)
    if not outward:
        tris = tris[:, [0, 2, 1]]
    return pts, np.ascontiguousarray(tris)


def signed_volume(points, triangles):
    """The enclosed volume of a closed mesh (positive when it is wound outwards)."""
    a, b, c = (points[triangles[:, k]] for k in range(3))
    return float(np.einsum("ij,ij->i", a, np.cross(b, c)).sum() / 6.0)


def facial_chain(pieces, step=0.006, turn_gap=0.009, size=1e-4):
    """A chain of `pieces` tiny triangles 2 cm in front of a two-vertex face, laid along a flat
    spiral: each piece 6 mm (arc) from the one before and more than 8 mm from every other, so the
    facial-hair growth takes one piece per pass. The first pieces lie within 12 mm of the face
    (facial hair, the growth's seeds); the rest stand off it. Returns points, triangles, head
    points and ear points; every weight of the chain ends at 0."""
    r0 = 0.05
    b = turn_gap / (2.0 * np.pi)
    s = step * np.arange(pieces, dtype=np.float64)
    theta = (np.sqrt(r0 * r0 + 2.0 * b * s) - r0) / b
    r = r0 + b * theta
    centres = np.stack([r * np.cos(theta), r * np.sin(theta), np.full(pieces, 0.02)], axis=1)
    corners = np.array([[0.0, 0.0, 0.0], [size, 0.0, 0.0], [0.0, size, 0.0]])
    points = np.ascontiguousarray((centres[:, None, :] + corners[None, :, :]).reshape(-1, 3))
    triangles = np.arange(3 * pieces, dtype=np.int64).reshape(-1, 3)
    head = np.array([[0.0, 0.0, 0.0], [r0, 0.0, 0.01]])
    ears = np.array([[0.05, 0.0, -0.05]])
    return points, triangles, head, ears

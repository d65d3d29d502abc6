"""Seeded generator of labelled grooms for the survey classifier's training.

A groom is a head (drawn from the head model's prior, each parameter within 2 SD, turned into a
lumpy ellipsoid head with ear points and upper vertices) and a polygon hair mesh made of labelled
pieces, at three levels of detail. Every vertex carries its piece kind, its arc length from the
piece's root (hanging pieces) and its label; LABELS.md states the rule."""
import math
import pathlib
import sys
from dataclasses import dataclass

import numpy as np

TESTS = pathlib.Path(__file__).resolve().parents[2] / "tests"
sys.path.insert(0, str(TESTS))

from hair_fixtures import _grid_triangles, _outward, ellipsoid_point, head_mesh, lod_by_clustering  # noqa: E402
from headfit_reference import PRIOR_MEAN, PRIOR_SD  # noqa: E402

# Piece kinds.
KINDS = ("cap", "card", "ribbon", "tail", "fringe", "crop", "bun", "facial", "inner", "clip", "stray")
CAP, CARD, RIBBON, TAIL, FRINGE, CROP, BUN, FACIAL, INNER, CLIP, STRAY = range(len(KINDS))
HANGING = (CARD, RIBBON, TAIL)

# The label rule: a vertex of a hanging piece more than this far along the piece from its root
# and more than this far from the head surface.
ARC_BELOW_ROOT = 0.03
OFF_HEAD = 0.008

LOD_CELLS = (0.01, 0.02)


@dataclass
class Groom:
    style: str
    head_points: np.ndarray
    head_triangles: np.ndarray
    ears: np.ndarray
    upper: np.ndarray
    levels: list  # (points, triangles, kinds, labels) per level of detail


class HeadSurface:
    """A drawn head: the kit's lumpy ellipsoid with its smooth surface densely sampled, for the
    distance of a point from the head."""

    def __init__(self, rng):
        z = rng.normal(size=16)
        z = np.where(np.abs(z) > 2.0, rng.uniform(-2.0, 2.0, 16), z)
        p = PRIOR_MEAN + PRIOR_SD * z
        self.params = p
        centre = np.array([0.0, p[4] - 0.0039, p[5] - 0.0166])
        radii = np.array([0.075 + 0.5 * (p[2] - 0.038) + 0.5 * (p[3] - 0.06),
                          0.115 + (p[9] - 0.055) + 0.5 * (p[7] - 0.086),
                          0.095 + 0.5 * (p[13] - 0.083) + 0.5 * (p[11] - 0.0593)])
        self.head = head_mesh(rings=28, segments=40, centre=centre, radii=radii, lumps=0.002,
                              seed=int(rng.integers(1 << 31)))
        self.c, self.r = centre, radii
        pol, az = np.meshgrid(np.linspace(0, np.pi, 160), np.linspace(0, 2 * np.pi, 240, endpoint=False),
                              indexing="ij")
        from scipy.spatial import cKDTree

        self.tree = cKDTree(ellipsoid_point(centre, radii, pol, az).reshape(-1, 3))

    def surface(self, polar, azimuth, lift=0.0):
        return ellipsoid_point(self.c, self.r, polar, azimuth, lift)

    def off_head(self, points):
        d, _ = self.tree.query(np.asarray(points).reshape(-1, 3), k=1)
        inside = (((np.asarray(points) - self.c) / self.r) ** 2).sum(axis=1) < 1.0
        return np.where(inside, -d, d)

    def radius_at(self, az, y):
        """Horizontal distance from the vertical axis to the smooth head at azimuth az, height y."""
        r_az = 1.0 / np.hypot(np.sin(az) / self.r[0], np.cos(az) / self.r[2])
        return r_az * np.sqrt(np.clip(1.0 - ((y - self.c[1]) / self.r[1]) ** 2, 0.0, None))


def _arc(line):
    seg = np.linalg.norm(np.diff(line, axis=0), axis=1)
    return np.concatenate([[0.0], np.cumsum(seg)])


def hanging_line(hs, rng, az, root_polar, length, lift0, lift1, drape):
    """The centre line of a hanging piece: from its root on the scalp it follows the head at lift0,
    then hangs down, lift1 out from the head's widest line, with `drape` (a horizontal vector)
    swinging the tip. Rows about every 2 cm. Returns the line and its arc lengths."""
    rows = int(np.clip(round(length / 0.02), 3, 40)) + 1
    root = hs.surface(root_polar, az)
    t = np.linspace(0.0, 1.0, rows)
    y = root[1] - t * length * 0.92
    rho = hs.radius_at(az, y)
    rho = np.maximum.accumulate(np.where(y < hs.c[1], hs.radius_at(az, hs.c[1]), rho))
    below = np.clip((hs.c[1] - y) / hs.r[1], 0.0, 1.0)
    lift = lift0 + (lift1 - lift0) * below ** 2 * (3 - 2 * below)
    out = np.array([np.sin(az), 0.0, np.cos(az)])
    line = hs.c + (rho + lift)[:, None] * out + (y - hs.c[1])[:, None] * np.array([0.0, 1.0, 0.0])
    line = line + (t ** 2)[:, None] * np.asarray(drape)
    line[:, 1] = np.minimum(line[:, 1], line[0, 1])
    return line, _arc(line)


def strip(line, side, width, columns, twist=0.0):
    """A grid of len(line) rows by `columns` vertices across `width` along `side`, optionally
    turning about the vertical by `twist` radians from root to tip."""
    t = np.linspace(0.0, 1.0, len(line))
    ang = twist * t
    s = np.asarray(side, float)
    sides = np.stack([s[0] * np.cos(ang) - s[2] * np.sin(ang), np.full_like(t, s[1]),
                      s[0] * np.sin(ang) + s[2] * np.cos(ang)], 1)
    w = np.linspace(-0.5, 0.5, columns) * width
    pts = line[:, None, :] + w[None, :, None] * sides[:, None, :]
    return pts.reshape(-1, 3), _grid_triangles(len(line), columns)


def hanging_piece(hs, rng, kind, az, root_polar, length):
    lift0 = rng.uniform(0.003, 0.007)
    lift1 = rng.uniform(0.005, 0.03)
    drape = np.array([rng.normal(0, 0.04), 0.0, rng.normal(0.02, 0.05)]) * min(length / 0.3, 1.5)
    line, arc = hanging_line(hs, rng, az, root_polar, length, lift0, lift1, drape)
    side = np.array([np.cos(az), 0.0, -np.sin(az)])
    if kind == CARD:
        pts, tris = strip(line, side, rng.uniform(0.012, 0.03), int(rng.integers(2, 4)), rng.normal(0, 0.3))
        arcs = np.repeat(arc, len(pts) // len(line))
    elif kind == RIBBON:
        cols = int(rng.integers(3, 6))
        pts, tris = strip(line, side, rng.uniform(0.03, 0.07), cols, rng.normal(0, 0.8))
        arcs = np.repeat(arc, cols)
    else:  # a tail: a tube of six round the line, tied near the root
        ring = 6
        radius = rng.uniform(0.008, 0.025) * (1.0 - 0.5 * np.linspace(0, 1, len(line)))
        radius[0] *= 0.5
        ang = np.arange(ring) * 2 * np.pi / ring
        outv = np.array([np.sin(az), 0.0, np.cos(az)])
        line = line + (radius[0] * 2 + 0.005) * outv
        pts = (line[:, None, :] + radius[:, None, None] * (np.cos(ang)[None, :, None] * side
                                                          + np.sin(ang)[None, :, None] * outv)).reshape(-1, 3)
        tris = _grid_triangles(len(line), ring, wrap=True)
        arcs = np.repeat(arc, ring)
    pts = pts + rng.normal(0, 0.0007, pts.shape)
    return pts, tris, arcs


def shell(hs, rng, polar_max, lift, rings=7, segs=16, jag=0.0):
    polar = np.linspace(0.0, polar_max, rings + 1)[1:]
    az = np.arange(segs) * (2 * np.pi / segs) + rng.uniform(0, 0.3)
    pp, aa = np.meshgrid(polar, az, indexing="ij")
    lifts = lift + rng.uniform(-jag, jag, pp.shape)
    pts = np.vstack([hs.surface(0.0, 0.0, lift)[None], hs.surface(pp, aa, lifts).reshape(-1, 3)])
    tris = [_grid_triangles(rings, segs, start=1, wrap=True)]
    s = np.arange(segs)
    tris.append(np.stack([np.zeros(segs, np.int64), 1 + s, 1 + (s + 1) % segs], 1))
    return pts, _outward(pts, np.vstack(tris), hs.c)


def patch(hs, rng, polar, az, dpolar, daz, lift, n=4, m=4):
    pp, aa = np.meshgrid(polar + np.linspace(-dpolar, dpolar, n), az + np.linspace(-daz, daz, m), indexing="ij")
    pts = hs.surface(pp, aa, lift + rng.uniform(-0.001, 0.001, pp.shape)).reshape(-1, 3)
    return pts, _outward(pts, _grid_triangles(n, m), hs.c)


def blob(centre, radius, rings=5, segs=8):
    polar = np.linspace(0, np.pi, rings + 1)[1:-1]
    az = np.arange(segs) * 2 * np.pi / segs
    pp, aa = np.meshgrid(polar, az, indexing="ij")
    ring_pts = ellipsoid_point(centre, (radius, radius, radius), pp, aa).reshape(-1, 3)
    pts = np.vstack([centre + [0, radius, 0], ring_pts, centre - [0, radius, 0]])
    n_ring = (rings - 1) * segs
    s = np.arange(segs)
    last = 1 + n_ring - segs
    tris = np.vstack([_grid_triangles(rings - 1, segs, start=1, wrap=True),
                      np.stack([np.zeros(segs, np.int64), 1 + s, 1 + (s + 1) % segs], 1),
                      np.stack([np.full(segs, n_ring + 1), last + (s + 1) % segs, last + s], 1)])
    return pts, _outward(pts, tris, centre)


def box(centre, size, rng):
    corners = np.array([[i, j, k] for i in (-1, 1) for j in (-1, 1) for k in (-1, 1)], float) * 0.5
    pts = centre + corners * size * rng.uniform(0.5, 1.0, 3)
    faces = [(0, 1, 3, 2), (4, 6, 7, 5), (0, 4, 5, 1), (2, 3, 7, 6), (0, 2, 6, 4), (1, 5, 7, 3)]
    tris = np.array([[a, b, c] for a, b, c, d in faces] + [[a, c, d] for a, b, c, d in faces], np.int64)
    return pts, _outward(pts, tris, centre)


# ---------------------------------------------------------------- pieces of a style


def add_cards(hs, rng, parts, kind, count, length, az_range=(0.7, 2 * np.pi - 0.7), polar=(0.5, 1.5)):
    for _ in range(count):
        az = rng.uniform(*az_range)
        parts.append((kind, *hanging_piece(hs, rng, kind, az, rng.uniform(*polar), rng.uniform(*length))))


def add_tail(hs, rng, parts, az, length):
    parts.append((TAIL, *hanging_piece(hs, rng, TAIL, az, rng.uniform(1.2, 1.9), length)))


def add_fringe(hs, rng, parts, count):
    for _ in range(count):
        az = rng.uniform(-0.9, 0.9)
        root = rng.uniform(0.55, 0.9)
        length = rng.uniform(0.03, 0.09)
        rows = max(3, int(length / 0.015)) + 1
        pol = root + np.linspace(0, 1, rows) * length / hs.r[1]
        line = hs.surface(pol, np.full(rows, az), rng.uniform(0.003, 0.008) + np.linspace(0, 0.004, rows))
        pts, tris = strip(line, np.array([np.cos(az), 0.0, -np.sin(az)]), rng.uniform(0.015, 0.035),
                          int(rng.integers(2, 4)))
        parts.append((FRINGE, pts, tris, None))


def add_common(hs, rng, parts, strays=(0, 4), clips=(0, 1)):
    for _ in range(int(rng.integers(*clips, endpoint=True))):
        c = hs.surface(rng.uniform(0.4, 1.5), rng.uniform(0, 2 * np.pi), rng.uniform(0.006, 0.012))
        parts.append((CLIP, *box(c, rng.uniform(0.01, 0.03), rng), None))
    for _ in range(int(rng.integers(*strays, endpoint=True))):
        d = rng.normal(size=3)
        d /= np.linalg.norm(d)
        base = hs.c + d * (hs.r.max() + rng.uniform(0.0, 0.1))
        parts.append((STRAY, base + rng.normal(0, 0.01, (3, 3)), np.array([[0, 1, 2]], np.int64), None))


def add_cap(hs, rng, parts, inner_prob=0.4):
    parts.append((CAP, *shell(hs, rng, rng.uniform(1.0, 1.5), rng.uniform(0.004, 0.007),
                              rings=int(rng.integers(6, 10)), segs=int(rng.integers(12, 20))), None))
    if rng.uniform() < inner_prob:
        parts.append((INNER, *shell(hs, rng, rng.uniform(0.8, 1.3), rng.uniform(0.0005, 0.002), rings=5, segs=12),
                      None))


def add_crop(hs, rng, parts):
    if rng.uniform() < 0.5:
        parts.append((CROP, *shell(hs, rng, rng.uniform(1.1, 1.6), rng.uniform(0.006, 0.015),
                                   rings=int(rng.integers(6, 10)), segs=16, jag=0.004), None))
    else:
        for _ in range(int(rng.integers(8, 25))):
            parts.append((CROP, *patch(hs, rng, rng.uniform(0.1, 1.5), rng.uniform(0, 2 * np.pi), 0.12, 0.15,
                                       rng.uniform(0.005, 0.015), 3, 3), None))


def add_facial(hs, rng, parts):
    for _ in range(int(rng.integers(1, 4))):
        lift = rng.uniform(0.002, 0.008)
        parts.append((FACIAL, *patch(hs, rng, rng.uniform(2.25, 2.7), rng.uniform(-0.8, 0.8), 0.15, 0.25, lift),
                      None))


def style_long_cards(hs, rng, parts):
    add_cap(hs, rng, parts)
    add_cards(hs, rng, parts, CARD, int(rng.integers(12, 30)), (0.12, 0.6))
    add_common(hs, rng, parts)


def style_ponytail(hs, rng, parts):
    add_cap(hs, rng, parts, 0.2)
    add_tail(hs, rng, parts, np.pi + rng.normal(0, 0.2), rng.uniform(0.1, 0.6))
    add_fringe(hs, rng, parts, int(rng.integers(0, 5)))
    add_common(hs, rng, parts, clips=(0, 3))


def style_ribbons(hs, rng, parts):
    add_cap(hs, rng, parts)
    add_cards(hs, rng, parts, RIBBON, int(rng.integers(4, 11)), (0.1, 0.5))
    add_fringe(hs, rng, parts, int(rng.integers(0, 4)))
    add_common(hs, rng, parts)


def style_bob(hs, rng, parts):
    add_crop(hs, rng, parts)
    add_cards(hs, rng, parts, CARD, int(rng.integers(10, 24)), (0.05, 0.16), polar=(0.9, 1.6))
    add_fringe(hs, rng, parts, int(rng.integers(1, 6)))
    add_common(hs, rng, parts)


def style_updo(hs, rng, parts):
    add_cap(hs, rng, parts)
    for _ in range(int(rng.integers(1, 3))):
        radius = rng.uniform(0.02, 0.045)
        c = hs.surface(rng.uniform(0.4, 1.5), np.pi + rng.normal(0, 0.4), radius * 0.8)
        parts.append((BUN, *blob(c, radius), None))
    add_cards(hs, rng, parts, CARD, int(rng.integers(2, 7)), (0.05, 0.2), az_range=(0.5, 2.0), polar=(1.0, 1.5))
    add_common(hs, rng, parts, clips=(1, 4))


def style_bearded(hs, rng, parts):
    (add_cap if rng.uniform() < 0.5 else add_crop)(hs, rng, parts)
    add_facial(hs, rng, parts)
    add_cards(hs, rng, parts, CARD, int(rng.integers(8, 18)), (0.1, 0.45))
    add_common(hs, rng, parts)


def style_crop_beard(hs, rng, parts):
    add_crop(hs, rng, parts)
    add_facial(hs, rng, parts)
    add_common(hs, rng, parts, strays=(0, 6))


def style_twin_tails(hs, rng, parts):
    add_cap(hs, rng, parts, 0.3)
    for sign in (-1, 1):
        add_tail(hs, rng, parts, sign * np.pi / 2 + np.pi + sign * rng.normal(-0.5, 0.2), rng.uniform(0.08, 0.5))
    add_fringe(hs, rng, parts, int(rng.integers(1, 5)))
    add_common(hs, rng, parts, clips=(0, 2))


def style_layered(hs, rng, parts):
    add_cap(hs, rng, parts, 0.8)
    add_cards(hs, rng, parts, CARD, int(rng.integers(6, 14)), (0.05, 0.15), polar=(0.9, 1.5))
    add_cards(hs, rng, parts, CARD, int(rng.integers(6, 14)), (0.25, 0.6))
    add_cards(hs, rng, parts, RIBBON, int(rng.integers(1, 4)), (0.2, 0.5))
    add_common(hs, rng, parts)


STYLES = {
    "long_cards": style_long_cards, "ponytail": style_ponytail, "ribbons": style_ribbons, "bob": style_bob,
    "updo": style_updo, "bearded": style_bearded, "crop_beard": style_crop_beard,
    "twin_tails": style_twin_tails, "layered": style_layered,
}
HELD_OUT_STYLES = ("twin_tails", "layered")
TRAINING_STYLES = tuple(s for s in STYLES if s not in HELD_OUT_STYLES)
# How often each training style is drawn (long hair is the common case the weights are for).
STYLE_WEIGHTS = {"long_cards": 3, "ponytail": 2, "ribbons": 2, "bob": 2, "updo": 1, "bearded": 2, "crop_beard": 1}


def labels_of(hs, kinds, arcs, points):
    hanging = np.isin(kinds, HANGING)
    return (hanging & (arcs > ARC_BELOW_ROOT) & (hs.off_head(points) > OFF_HEAD)).astype(np.int8)


def make_groom(seed, style):
    rng = np.random.default_rng(seed)
    hs = HeadSurface(rng)
    parts = []
    STYLES[style](hs, rng, parts)
    points, triangles, kinds, arcs = [], [], [], []
    start = 0
    for kind, pts, tris, arc in parts:
        points.append(pts)
        triangles.append(np.asarray(tris, np.int64) + start)
        kinds.append(np.full(len(pts), kind, np.int64))
        arcs.append(np.zeros(len(pts)) if arc is None else arc)
        start += len(pts)
    points = np.ascontiguousarray(np.vstack(points))
    triangles = np.ascontiguousarray(np.vstack(triangles))
    kinds = np.concatenate(kinds)
    arcs = np.concatenate(arcs)
    levels = [(points, triangles, kinds, labels_of(hs, kinds, arcs, points))]
    for cell in LOD_CELLS:
        p, t, first, _ = lod_by_clustering(points, triangles, cell, np.arange(len(points)))
        levels.append((p, t, kinds[first], labels_of(hs, kinds[first], arcs[first], p)))
    h = hs.head
    return Groom(style, h.points, h.triangles, h.ears, h.upper, levels)

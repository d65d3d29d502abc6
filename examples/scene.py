"""The demo's own small scene: a sphere head, a groom of strands on it, the empty resource images the
moving-hair workflow writes into, and a head with a polygon hair mesh for the cloth survey.

Lengths are in metres. The strand scene is z-up with the head's centre at the origin; the polygon
hair scene is y-up with the head near y = 1.7 m (a standing person), as the cloth entries expect.
Needs NumPy and the module only.
"""
import struct

import numpy as np

import vanto_hairkit_native as vh

HEAD_RADIUS = 0.09


# --- the sphere head --------------------------------------------------------------------------


def sphere_head(rings, segments, radius=HEAD_RADIUS):
    """A UV sphere as a (rings + 1) x (segments + 1) vertex grid (the seam column repeated, the poles
    left open): points float64 (n, 3), triangles int64 (t, 3), corner UVs float64 (t, 3, 2) with u
    following the longitude and v running from the bottom (0) up to the crown (1)."""
    lat = np.linspace(0.02, np.pi - 0.02, rings + 1)
    lon = np.linspace(0.0, 2 * np.pi, segments + 1)
    la, lo = np.meshgrid(lat, lon, indexing="ij")
    points = radius * np.column_stack([(np.sin(la) * np.cos(lo)).ravel(), (np.sin(la) * np.sin(lo)).ravel(),
                                       np.cos(la).ravel()])
    w = segments + 1
    j, i = np.meshgrid(np.arange(rings), np.arange(segments), indexing="ij")
    a = (j * w + i).ravel()
    triangles = np.concatenate([np.column_stack([a, a + 1, a + w + 1]), np.column_stack([a, a + w + 1, a + w])])
    uv = np.column_stack([lo.ravel() / (2 * np.pi), 1.0 - la.ravel() / np.pi])
    return points, triangles.astype(np.int64), np.ascontiguousarray(uv[triangles])


HEAD_LEVELS = ((40, 80), (20, 40), (10, 20))


def strand_head():
    """The sphere head in three levels of detail, the finest first: (StrandHead, level-0 points)."""
    levels = [sphere_head(r, s) for r, s in HEAD_LEVELS]
    return vh.StrandHead(levels), levels[0][0]


def head_grid(points):
    """Level-0 head points (or a moved copy) as x, y, z grids for a surface plot."""
    rings, segments = HEAD_LEVELS[0]
    return tuple(points[:, k].reshape(rings + 1, segments + 1) for k in range(3))


# --- the groom --------------------------------------------------------------------------------

# The bald patch the groom leaves: longitude (radians, -pi..pi) and root height z / radius.
BALD_LONGITUDE = (0.6, 1.3)
BALD_HEIGHT = (0.45, 0.7)


def groom(strands=4000, seed=0):
    """Strands rooted on the upper part of the head (z above a quarter of the radius), except for
    one bald patch, leaving along the normal and bending down under their weight.
    Returns points float64 (N, 3) and counts int64 (S,)."""
    rng = np.random.default_rng(seed)
    z = rng.uniform(0.25, 1.0, 2 * strands)
    phi = rng.uniform(-np.pi, np.pi, 2 * strands)
    bald = ((phi > BALD_LONGITUDE[0]) & (phi < BALD_LONGITUDE[1]) & (z > BALD_HEIGHT[0]) & (z < BALD_HEIGHT[1]))
    z, phi = z[~bald][:strands], phi[~bald][:strands]
    r = np.sqrt(1 - z * z)
    normals = np.stack([r * np.cos(phi), r * np.sin(phi), z], axis=1)
    roots = HEAD_RADIUS * normals
    counts = rng.integers(8, 40, strands).astype(np.int64)
    steps = rng.uniform(0.004, 0.009, strands)
    points = np.empty((counts.sum(), 3))
    at = 0
    gravity = np.array([0.0, 0.0, -1.0])
    for i, c in enumerate(counts):
        d = normals[i].copy()
        p = roots[i].copy()
        for k in range(c):
            points[at + k] = p
            d = d + 0.18 * gravity + rng.normal(scale=0.05, size=3)
            d /= np.linalg.norm(d)
            p = p + steps[i] * d
        at += c
    return points, counts


# --- empty resource images --------------------------------------------------------------------
# Each image is (data, meta): a header whose stream descriptors are all empty (offset 0, size 0,
# alignment 16), then the fixup table naming the header's pointer slots; meta holds the fixup
# table's offset and size and 8 spare bytes.


def _image(header, fixups):
    fix = struct.pack(f"<{len(fixups)}I", *fixups)
    return bytes(header) + fix, struct.pack("<II", len(header), len(fix)) + bytes(8)


def _empty_descriptors(header, first, end, stride):
    for d in range(first, end, stride):
        if stride == 16:
            struct.pack_into("<IIII", header, d, 0, 0, 16, 0)
        else:
            struct.pack_into("<III", header, d, 0, 0, 16)


def _strand_set(layout, flag=0):
    """An empty strand set: layout 0 is a groom, layout 1 a bind set. After its (empty) stream area
    comes a trailer of four 16-byte records that the four-entry table names (one entry each)."""
    base_slot, table_end, four, header_end = (636, 628, 644, 692) if layout == 0 else (316, 308, 332, 380)
    base = (header_end + 15) // 16 * 16
    header = bytearray(base + 4 * 16)
    struct.pack_into("<I", header, 0, layout)
    _empty_descriptors(header, 4, table_end, 16)
    struct.pack_into("<IIQ", header, base_slot - 8, 0, 0, base)
    if layout == 1:
        struct.pack_into("<I", header, 324, flag)
    for k in range(4):
        struct.pack_into("<QI", header, four + 12 * k, base + 16 * k, 1)
    return _image(header, [base_slot, four, four + 12, four + 24, four + 36])


SIM_CPU_ARRAYS = [408 + 12 * k for k in range(19)]  # (count, pointer) slots of the CPU arrays


def _sim_resource():
    """An empty simulation resource whose CPU arrays are all empty and relocated (each pointer slot
    in the fixup table, pointing at the end of the header)."""
    base = 640
    header = bytearray(base)
    _empty_descriptors(header, 0, 396, 12)
    struct.pack_into("<IQ", header, 396, 0, base)
    for c in SIM_CPU_ARRAYS:
        struct.pack_into("<IQ", header, c, 0, base)
    return _image(header, [400] + [c + 4 for c in SIM_CPU_ARRAYS])


def _bind_resource():
    base = 624
    header = bytearray(base)
    _empty_descriptors(header, 0, 600, 12)
    struct.pack_into("<IQ", header, 600, 0, base)
    return _image(header, [604])


def sim_template():
    return vh.SimResource(*_sim_resource())


def build_templates():
    """The groom, bind set and bind resource templates `LaidHair.build` writes over."""
    return vh.StrandSet(*_strand_set(0)), vh.StrandSet(*_strand_set(1, flag=1)), vh.BindResource(*_bind_resource())


def load(resources):
    """A GuidedGroom from the resources `build` or `regroom` returned."""
    bind_res = vh.BindResource(*resources["BindResource"]) if "BindResource" in resources else None
    return vh.GuidedGroom(vh.StrandSet(*resources["Groom"]), vh.SimResource(*resources["Sim"]),
                          vh.StrandSet(*resources["BindSet"]), bind_res, True, False)


def rest_guides(sim_data):
    """The simulation's rest guide points float32 (g, 3) and frames float32 (g, 4): its CPU arrays
    at 420 and 444 (a count, then the array's offset in the image)."""
    n, pa = struct.unpack_from("<IQ", sim_data, 420)
    m, fa = struct.unpack_from("<IQ", sim_data, 444)
    points = np.frombuffer(sim_data, np.float32, 3 * n, pa).reshape(n, 3)
    frames = np.frombuffer(sim_data, np.float32, 4 * m, fa).reshape(m, 4)
    return points, frames


# --- a head with a polygon hair mesh (y up) ---------------------------------------------------

SURVEY_CENTRE = np.array([0.0, 1.7, 0.0])
SURVEY_RADII = np.array([0.075, 0.115, 0.095])  # half width (x), half height (y), half depth (z)
PIECE_KINDS = ("scalp cap", "hanging card", "beard", "stray")


def _ellipsoid(polar, azimuth, lift=0.0):
    """Points on the head ellipsoid at a polar angle from +y and an azimuth from +z towards +x,
    lifted `lift` metres outward."""
    d = np.stack([np.sin(polar) * np.sin(azimuth), np.cos(polar), np.sin(polar) * np.cos(azimuth)], axis=-1)
    p = d * SURVEY_RADII
    return SURVEY_CENTRE + p * (1.0 + np.asarray(lift)[..., None] / np.linalg.norm(p, axis=-1, keepdims=True))


def _grid(rows, cols, wrap=False):
    """Two triangles per quad of a row-major rows x cols vertex grid."""
    r, c = np.meshgrid(np.arange(rows - 1), np.arange(cols if wrap else cols - 1), indexing="ij")
    r, c = r.ravel(), c.ravel()
    a, b = r * cols + c, r * cols + (c + 1) % cols
    d, e = a + cols, b + cols
    return np.concatenate([np.stack([a, d, b], 1), np.stack([b, d, e], 1)]).astype(np.int64)


def _outward(points, triangles):
    a, b, c = (points[triangles[:, k]] for k in range(3))
    inward = np.einsum("ij,ij->i", np.cross(b - a, c - a), (a + b + c) / 3 - SURVEY_CENTRE) < 0
    out = triangles.copy()
    out[inward] = out[inward][:, [0, 2, 1]]
    return out


def survey_head(rings=24, segments=32):
    """A closed ellipsoid head: points, outward triangles, the vertices above the ears, ear points."""
    pp, aa = np.meshgrid(np.linspace(0, np.pi, rings + 1)[1:-1], np.arange(segments) * 2 * np.pi / segments,
                         indexing="ij")
    points = np.vstack([SURVEY_CENTRE + [0, SURVEY_RADII[1], 0], _ellipsoid(pp, aa).reshape(-1, 3),
                        SURVEY_CENTRE - [0, SURVEY_RADII[1], 0]])
    s = np.arange(segments)
    last = 1 + (rings - 2) * segments
    triangles = np.vstack([_grid(rings - 1, segments, wrap=True) + 1,
                           np.stack([np.zeros(segments, np.int64), 1 + s, 1 + (s + 1) % segments], 1),
                           np.stack([np.full(segments, len(points) - 1), last + (s + 1) % segments, last + s], 1)])
    triangles = _outward(points, triangles)
    ears = _ellipsoid(np.full(6, np.pi / 2 + 0.12), np.repeat([np.pi / 2, -np.pi / 2], 3) + [-.1, 0, .1] * 2, 0.004)
    upper = np.flatnonzero(points[:, 1] > ears[:, 1].mean() + 0.02).astype(np.int64)
    return points, np.ascontiguousarray(triangles), upper, ears


def hair_mesh(cards=16, card_rows=12, seed=3):
    """A polygon hair mesh: a scalp cap 5 mm over the head, `cards` two-column cards hanging down the
    back and sides, two beard patches on the chin and three stray triangles off the head.
    Returns points float64 (n, 3), triangles int64 (t, 3) and every vertex's piece kind (an index
    into PIECE_KINDS)."""
    rng = np.random.default_rng(seed)
    parts = []
    pp, aa = np.meshgrid(np.linspace(0.0, 1.1, 9)[1:], np.arange(16) * np.pi / 8, indexing="ij")
    cap = np.vstack([_ellipsoid(0.0, 0.0, 0.005)[None], _ellipsoid(pp, aa, 0.005).reshape(-1, 3)])
    s = np.arange(16)
    tris = np.vstack([_grid(8, 16, wrap=True) + 1, np.stack([np.zeros(16, np.int64), 1 + s, 1 + (s + 1) % 16], 1)])
    parts.append((cap, _outward(cap, tris), 0))
    for k in range(cards):
        # A card from one ear round the back to the other, hanging straight down 8 mm off the head and
        # swaying out towards its tip.
        az = np.pi / 2 + (k + 0.5) * np.pi / cards
        length = rng.uniform(0.15, 0.3)
        t = np.linspace(0.0, 1.0, card_rows)
        y = _ellipsoid(1.15, az)[1] - t * length
        reach = 1.0 / np.hypot(np.sin(az) / SURVEY_RADII[0], np.cos(az) / SURVEY_RADII[2])
        rho = reach * np.sqrt(np.clip(1.0 - ((y - SURVEY_CENTRE[1]) / SURVEY_RADII[1]) ** 2, 0.0, None))
        rho = np.maximum.accumulate(np.where(y < SURVEY_CENTRE[1], rho.max(), rho)) + 0.008 + 0.02 * t ** 2
        line = np.column_stack([rho * np.sin(az), y, rho * np.cos(az)])
        side = np.array([np.cos(az), 0.0, -np.sin(az)])
        card = (line[:, None, :] + np.array([-0.01, 0.01])[None, :, None] * side).reshape(-1, 3)
        parts.append((card + rng.normal(0, 0.0005, card.shape), _grid(card_rows, 2), 1))
    for az in (-0.25, 0.25):
        pp, aa = np.meshgrid(np.linspace(2.35, 2.7, 4), az + np.linspace(-0.2, 0.2, 4), indexing="ij")
        patch = _ellipsoid(pp, aa, 0.003).reshape(-1, 3)
        parts.append((patch, _outward(patch, _grid(4, 4)), 2))
    for _ in range(3):
        d = rng.normal(size=3)
        base = SURVEY_CENTRE + d / np.linalg.norm(d) * (SURVEY_RADII.max() + rng.uniform(0.05, 0.1))
        parts.append((base + rng.normal(0, 0.01, (3, 3)), np.array([[0, 1, 2]], np.int64), 3))
    starts = np.cumsum([0] + [len(p) for p, _, _ in parts])
    points = np.vstack([p for p, _, _ in parts])
    triangles = np.vstack([t + s for (_, t, _), s in zip(parts, starts)])
    kinds = np.concatenate([np.full(len(p), kind) for p, _, kind in parts])
    return np.ascontiguousarray(points), np.ascontiguousarray(triangles), kinds


def coarser(points, triangles, cell):
    """A coarser level of a mesh: the vertices in each cube of side `cell` merge into their mean;
    triangles that lose a corner or repeat are dropped, as are unused vertices."""
    _, first, cluster = np.unique(np.floor(points / cell).astype(np.int64), axis=0, return_index=True,
                                  return_inverse=True)
    cluster = cluster.ravel()
    merged = np.zeros((len(first), 3))
    np.add.at(merged, cluster, points)
    merged /= np.bincount(cluster)[:, None]
    tris = cluster[triangles]
    tris = tris[(tris[:, 0] != tris[:, 1]) & (tris[:, 1] != tris[:, 2]) & (tris[:, 0] != tris[:, 2])]
    _, once = np.unique(np.sort(tris, axis=1), axis=0, return_index=True)
    tris = tris[np.sort(once)]
    used = np.unique(tris)
    renumber = np.full(len(merged), -1, np.int64)
    renumber[used] = np.arange(len(used))
    return np.ascontiguousarray(merged[used]), np.ascontiguousarray(renumber[tris])

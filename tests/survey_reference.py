"""NumPy transcription of the survey classifier: the feature rows of a level (survey points,
direction bins, piece surveys, float32 rounding) and a reader and scorer of the packed tree table.

Used by the tests and by the training of the built-in table (training/survey_forest/), so the
table is trained on the very features that the module computes.

Table layout: blocks back to back, each a node count byte n, then n nodes of 10 bytes: feature
(u8, 255 for a leaf), right child index (u8, 0 in a leaf), value (float64 LE: the threshold of an
inner node, the score of a leaf). Nodes are in pre-order, a node's left child is the next node.
A row goes left when row[feature] <= value (NaN goes right); the score is the logistic function of
BASE plus the leaf values, added one tree at a time in table order."""
import math
import struct

import numpy as np

BASE = 0.34544407889560536
TABLE_BYTES = 122_200
TREE_COUNT = 200
NODE_COUNT = 61
FEATURE_COUNT = 16
LEAF = 255
SECTORS, BANDS = 24, 16
BIN_COUNT = SECTORS * BANDS

FEATURE_NAMES = (
    "head distance", "capsule distance", "height above the ears", "depth below the head top",
    "distance from the mid-plane", "offset along z", "height in the hair", "relative reach",
    "piece height", "piece size", "piece vertex count", "piece area", "piece mean head distance",
    "piece largest head distance", "depth in the piece", "head distance above the piece's least",
)


# ---------------------------------------------------------------- the packed table


class Tree:
    """One unpacked tree: parallel arrays over its nodes in pre-order."""

    def __init__(self, feature, right, value):
        self.feature = np.asarray(feature, np.uint8)
        self.right = np.asarray(right, np.uint8)
        self.value = np.asarray(value, np.float64)

    def __len__(self):
        return len(self.feature)

    def depth(self):
        """Levels below the root of the deepest leaf (walked from the pre-order layout)."""
        depth = np.zeros(len(self), np.int64)
        for k in range(len(self)):
            if self.feature[k] != LEAF:
                depth[k + 1] = depth[k] + 1
                depth[self.right[k]] = depth[k] + 1
        return int(depth.max()) if len(self) else 0


def read_forest(data, size=TABLE_BYTES):
    """The trees of a packed table. Refuses a table of another size than `size` (None: any), a
    block that runs past the end, a feature above 15 that is not 255, and a right index that does
    not point forward inside its tree."""
    data = bytes(data)
    if size is not None and len(data) != size:
        raise ValueError(f"The tree table must be {size} bytes, not {len(data)}")
    trees, pos = [], 0
    while pos < len(data):
        n = data[pos]
        if n * 10 > len(data) - pos - 1:
            raise ValueError(f"Tree block at byte {pos} runs past the end of the table")
        raw = np.frombuffer(data, np.uint8, n * 10, pos + 1).reshape(n, 10)
        feature = raw[:, 0].copy()
        right = raw[:, 1].copy()
        value = raw[:, 2:].copy().view("<f8").reshape(n).astype(np.float64)
        for k in range(n):
            if feature[k] == LEAF:
                continue
            if feature[k] >= FEATURE_COUNT:
                raise ValueError(f"Tree {len(trees)} node {k} tests feature {feature[k]}")
            if not (k + 1 < right[k] < n) or k + 1 >= n:
                raise ValueError(f"Tree {len(trees)} node {k} has right child {right[k]} outside the tree")
        trees.append(Tree(feature, right, value))
        pos += 1 + 10 * n
    return trees


def pack_forest(trees):
    """The bytes of a list of trees (the inverse of `read_forest`)."""
    out = bytearray()
    for t in trees:
        out.append(len(t))
        for f, r, v in zip(t.feature, t.right, t.value):
            out += struct.pack("<BBd", int(f), int(r), float(v))
    return bytes(out)


def forest_sums(trees, rows, base=BASE):
    """Per row the base plus the leaf values of the trees, added in table order."""
    rows = np.asarray(rows, np.float64).reshape(-1, FEATURE_COUNT)
    idx = np.arange(len(rows))
    s = np.full(len(rows), base)
    for t in trees:
        node = np.zeros(len(rows), np.int64)
        for _ in range(len(t)):
            f = t.feature[node]
            inner = f != LEAF
            if not inner.any():
                break
            fi = np.where(inner, f, 0).astype(np.int64)
            x = rows[idx, fi]
            with np.errstate(invalid="ignore"):
                left = x <= t.value[node]
            node = np.where(inner, np.where(left, node + 1, t.right[node].astype(np.int64)), node)
        s = s + t.value[node]
    return s


def forest_scores(trees, rows, base=BASE):
    """Scores in [0, 1]: 1 / (1 + exp(-sum))."""
    with np.errstate(over="ignore"):
        return 1.0 / (1.0 + np.exp(-forest_sums(trees, rows, base)))


# ---------------------------------------------------------------- the feature rows


def vector_length(v):
    v = np.asarray(v, np.float64)
    return np.sqrt((v[..., 0] * v[..., 0] + v[..., 1] * v[..., 1]) + v[..., 2] * v[..., 2])


def mesh_pieces(n, triangles):
    """Connected pieces numbered from 0 in the order of their smallest vertex."""
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components

    t = np.asarray(triangles, np.int64).reshape(-1, 3)
    a = np.concatenate([t[:, 0], t[:, 1]])
    b = np.concatenate([t[:, 1], t[:, 2]])
    g = coo_matrix((np.ones(len(a)), (a, b)), shape=(n, n))
    _, labels = connected_components(g, directed=False)
    _, first = np.unique(labels, return_index=True)
    rank = np.empty(len(first), np.int64)
    rank[np.argsort(first, kind="stable")] = np.arange(len(first))
    return rank[labels] if n else np.zeros(0, np.int64)


def vertex_areas(points, triangles):
    """A third of every triangle's area added to its corners in triangle order."""
    p = np.asarray(points, np.float64)
    t = np.asarray(triangles, np.int64).reshape(-1, 3)
    areas = np.zeros(len(p))
    if len(t):
        a, b, c = p[t[:, 0]], p[t[:, 1]], p[t[:, 2]]
        share = vector_length(np.cross(b - a, c - a)) / 6.0
        np.add.at(areas, t.ravel(), np.repeat(share, 3))
    return areas


def nearest_head_distance(points, head_points):
    """Distance from every point to its nearest head vertex."""
    from scipy.spatial import cKDTree

    p = np.asarray(points, np.float64).reshape(-1, 3)
    h = np.asarray(head_points, np.float64).reshape(-1, 3)
    if len(p) == 0:
        return np.zeros(0)
    _, j = cKDTree(h).query(p, k=1)
    return vector_length(p - h[j])


def sequential_mean(points):
    p = np.asarray(points, np.float64).reshape(-1, 3)
    total = np.cumsum(p, axis=0)[-1] if len(p) else np.zeros(3)
    with np.errstate(invalid="ignore"):
        return total / len(p)


def survey_points(points, head_distance, centre, capsules):
    """Per vertex: head distance, capsule distance, offset (dx, dy, dz), reach and direction bin."""
    from collider_reference import np_clearance

    p = np.asarray(points, np.float64).reshape(-1, 3)
    off = p - np.asarray(centre, np.float64)
    reach = vector_length(off)
    with np.errstate(invalid="ignore", divide="ignore"):
        yaw = np.arctan2(off[:, 0], off[:, 2])
        pitch = np.arcsin(np.clip(off[:, 1] / np.maximum(reach, 1e-9), -1.0, 1.0))
        sector_f = np.floor((yaw + math.pi) / (2.0 * math.pi) * SECTORS)
        band_f = np.trunc((pitch + math.pi / 2) / math.pi * BANDS)
    sector = np.where(np.isnan(sector_f) | (sector_f < 0), 0, sector_f).astype(np.int64) % SECTORS
    band = np.minimum(np.where(np.isnan(band_f) | (band_f < 0), 0, band_f), BANDS - 1).astype(np.int64)
    capsule = np_clearance(p, capsules) if len(capsules) else np.full(len(p), np.inf)
    return dict(head_distance=np.asarray(head_distance, np.float64), capsule_distance=capsule, offset=off,
                reach=reach, bin=band + BANDS * sector)


def direction_bins(survey):
    bins = np.zeros(BIN_COUNT)
    reach = survey["reach"]
    ok = ~np.isnan(reach)
    np.maximum.at(bins, survey["bin"][ok], reach[ok])
    return bins


def piece_surveys(points, pieces, areas, head_distance):
    p = np.asarray(points, np.float64).reshape(-1, 3)
    P = int(pieces.max()) + 1 if len(pieces) else 0
    lo = np.full((P, 3), np.inf)
    hi = np.full((P, 3), -np.inf)
    for k in range(3):
        np.fmin.at(lo[:, k], pieces, p[:, k])
        np.fmax.at(hi[:, k], pieces, p[:, k])
    count = np.bincount(pieces, minlength=P).astype(np.uint64)
    area = np.zeros(P)
    np.add.at(area, pieces, areas)
    hsum = np.zeros(P)
    np.add.at(hsum, pieces, head_distance)
    hmax = np.zeros(P)
    np.fmax.at(hmax, pieces, head_distance)
    hmin = np.full(P, np.inf)
    np.fmin.at(hmin, pieces, head_distance)
    return dict(lo=lo, hi=hi, count=count, area=area, hsum=hsum, hmax=hmax, hmin=hmin)


def survey_features(points, pieces, survey, piece, ear_level, head_top, hair_bottom, hair_height, bins):
    """The 16 float32-valued features of every vertex (float64 array (n, 16))."""
    p = np.asarray(points, np.float64).reshape(-1, 3)
    x, y = p[:, 0], p[:, 1]
    hd, cd = survey["head_distance"], survey["capsule_distance"]
    lo, hi = piece["lo"][pieces], piece["hi"][pieces]
    count = piece["count"][pieces].astype(np.float64)
    ext = hi - lo
    ph = ext[:, 1]
    with np.errstate(all="ignore"):
        cols = [
            hd * 1000.0,
            cd * 1000.0,
            (y - ear_level) * 1000.0,
            (head_top - y) * 1000.0,
            np.abs(x) * 1000.0,
            survey["offset"][:, 2] * 1000.0,
            (y - hair_bottom) / hair_height,
            survey["reach"] / np.maximum(bins[survey["bin"]], 1e-9),
            ph * 1000.0,
            np.maximum(np.maximum(ext[:, 0], ext[:, 1]), ext[:, 2]) * 1000.0,
            np.log1p(count),
            np.log1p(piece["area"][pieces] * 1000000.0),
            piece["hsum"][pieces] / count * 1000.0,
            piece["hmax"][pieces] * 1000.0,
            (hi[:, 1] - y) / np.maximum(ph, 1e-6),
            (hd - piece["hmin"][pieces]) * 1000.0,
        ]
        rows = np.stack(cols, axis=1) if len(p) else np.zeros((0, FEATURE_COUNT))
        return rows.astype(np.float32).astype(np.float64)


def survey_constants(head_points, upper, ears, capsules):
    """The per-call values: centre of the upper points, ear level, head top and the capsules."""
    head_points = np.asarray(head_points, np.float64).reshape(-1, 3)
    up = head_points[np.asarray(upper, np.int64)]
    if ears is not None:
        ey = np.asarray(ears, np.float64).reshape(-1, 3)[:, 1]
    else:
        ey = up[:, 1]
    ey = ey[~np.isnan(ey)]
    hy = head_points[:, 1][~np.isnan(head_points[:, 1])]
    return dict(centre=sequential_mean(up), ear_level=float(ey.min()) if len(ey) else math.inf,
                head_top=float(hy.max()) if len(hy) else -math.inf, capsules=capsules, head_points=head_points)


def level_features(points, triangles, constants):
    """The feature rows of one level of detail."""
    p = np.asarray(points, np.float64).reshape(-1, 3)
    pieces = mesh_pieces(len(p), triangles)
    areas = vertex_areas(p, triangles)
    hd = nearest_head_distance(p, constants["head_points"])
    survey = survey_points(p, hd, constants["centre"], constants["capsules"])
    bins = direction_bins(survey)
    piece = piece_surveys(p, pieces, areas, hd)
    ys = p[:, 1][~np.isnan(p[:, 1])]
    bottom = float(ys.min()) if len(ys) else math.inf
    height = max(float(ys.max()) - bottom, 1e-6) if len(ys) else 1e-6
    return survey_features(p, pieces, survey, piece, constants["ear_level"], constants["head_top"], bottom, height,
                           bins)


# ---------------------------------------------------------------- from scores to survey weights


def total_order_key(values):
    """Integers ordered as the IEEE total order of the float64 values."""
    bits = np.asarray(values, np.float64).view(np.int64).astype(object)
    return [b if b >= 0 else b ^ 0x7FFFFFFFFFFFFFFF for b in bits]


def score_window(scores, hair_weights, areas):
    """(lo, hi): 0.5..0.8 moved down by 0.65 minus the score of the ordinary-hair vertex (hair
    weight > 0.5) at which the highest-scoring ordinary hair first covers 35 % of its area."""
    scores = np.asarray(scores, np.float64)
    idx = np.flatnonzero(np.asarray(hair_weights, np.float64) > 0.5)
    if len(idx) == 0:
        return 0.5, 0.8
    key = total_order_key(scores)
    order = np.array(sorted(idx, key=lambda i: (-key[i], i)), np.int64)
    sums = np.cumsum(np.asarray(areas, np.float64)[order])
    e = int(np.searchsorted(sums, 0.35 * sums[-1], side="left"))
    gap = 0.65 - scores[order[min(e, len(order) - 1)]]
    shift = gap if gap > 0 else 0.0
    return 0.5 - shift, 0.8 - shift


def smoothstep(t):
    with np.errstate(invalid="ignore"):
        t = np.where(t < 0, 0.0, np.where(t > 1, 1.0, t))
    return (t * t) * (3.0 - 2.0 * t)


def smoothed_scores(scores, lo, hi):
    with np.errstate(invalid="ignore"):
        return smoothstep((np.asarray(scores, np.float64) - lo) / (hi - lo))


def scalp_falloff(points, anchors):
    """0 within 4 mm of the nearest anchor point, 1 from 16 mm on, smooth between."""
    from scipy.spatial import cKDTree

    p = np.asarray(points, np.float64).reshape(-1, 3)
    a = np.asarray(anchors, np.float64).reshape(-1, 3)
    if len(p) == 0:
        return np.zeros(0)
    _, j = cKDTree(a).query(p, k=1)
    return smoothstep((vector_length(p - a[j]) - 0.004) / 0.012)


def survey_weights(scores, hair_weights, areas, points, anchors):
    lo, hi = score_window(scores, hair_weights, areas)
    return (smoothed_scores(scores, lo, hi) * hair_weights) * scalp_falloff(points, anchors)

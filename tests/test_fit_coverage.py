"""StrandFitter.coverage and StrandFitter.fill: the checks before the body, the coverage analysis
(darkness and scalp-hair targets, covered mask), the overlay with its two shares, and the added
strands (against NumPy/SciPy recomputations)."""
import numpy as np
import pytest
from scipy import ndimage

import vanto_hairkit_native as vh
from test_fit import plane_head

probe = pytest.importorskip("vanto_hairkit_probe")

KIND_ERROR = "Unknown strand part kind: expected 'hair', 'eyebrow', or 'facialhair'"
NO_UV = "Corner UVs are required for this fit operation"
CHANNELS = "The face texture must have at least 3 channels"
MISSING = "Missing texture data for strand fitting"
ZONE = "The cloth refers to a point it doesn't have"
CONTIGUOUS = "The given array is not contiguous or is misaligned."
NO_TRIANGLE = "The head needs at least one triangle"
NO_PIXELS = "The darkness map has no pixels"
NO_FACE = "The facial-hair zone covers no part of the UV layout"
CROSS = ndimage.generate_binary_structure(2, 1)
MISSING_COLOUR = np.array([1.0, 0.05, 0.05, 0.75], np.float32)
STRAY_COLOUR = np.array([1.0, 0.85, 0.0, 1.0], np.float32)
MASK64 = (1 << 64) - 1
SIZE = 0.1
METHODS = ["coverage", "fill"]


# --- fixtures and NumPy transcriptions -------------------------------------------------------------

@pytest.fixture(scope="module")
def head():
    points, tris, uv = plane_head(9, SIZE)
    return points, tris, uv, vh.StrandFitter(points, tris, uv)


ALL = np.arange(128, dtype=np.int64)
NONE = np.array([], np.int64)


def upright(cells, height=0.01, points=2):
    """One straight strand standing up from the centre of every (x, y) cell of the plane."""
    cells = np.asarray(cells, float).reshape(-1, 2)
    roots = np.column_stack([(cells + 0.5) / 1024 * SIZE, np.zeros(len(cells))])
    t = np.linspace(0.0, height, points)
    strands = (roots[:, None, :] + t[None, :, None] * np.array([0.0, 0.0, 1.0])).reshape(-1, 3)
    return np.ascontiguousarray(strands), np.full(len(cells), points, np.int64)


def round_away(x):
    return np.sign(x) * np.floor(np.abs(x) + 0.5)


def uv_cells(uv):
    """(rows, columns) of UV points by the raster's cell rule."""
    def axis(a):
        return np.minimum(1023, np.floor(np.maximum(0.0, np.nan_to_num(1024.0 * a, nan=0.0)))).astype(int)
    return axis(uv[:, 1]), axis(uv[:, 0])


def darkness_samples(dark):
    """The darkness map's value for every raster cell [y, x], V flipped."""
    r, c = dark.shape
    centre = (np.arange(1024) + 0.5) / 1024
    cols = np.minimum(c - 1, np.floor(centre * c)).astype(int)
    rows = np.minimum(r - 1, np.floor(np.maximum(0.0, (1.0 - centre) * r))).astype(int)
    return dark[rows[:, None], cols[None, :]]


def dilate(mask, r):
    return ndimage.binary_dilation(mask, CROSS, iterations=r) if r > 0 and mask.any() else mask.copy()


def mix64(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
    return z ^ (z >> 31)


def key_uniform(key):
    z1 = mix64((key + 0x9E3779B97F4A7C15) & MASK64)
    z2 = mix64((z1 + 1) & MASK64)
    z3 = mix64((z2 + 0x9E3779B97F4A7C15) & MASK64)
    return (z3 >> 11) * 2.0 ** -53


def permutation(state, n):
    out = list(range(n))
    for j in range(n - 1, 0, -1):
        state = (state + 0x9E3779B97F4A7C15) & MASK64
        r = (mix64(state) * (j + 1)) >> 64
        out[j], out[r] = out[r], out[j]
    return out


def distances(a, b):
    d = a[:, None, :] - b[None, :, :]
    return np.sqrt((d[..., 0] * d[..., 0] + d[..., 1] * d[..., 1]) + d[..., 2] * d[..., 2])


def oracle_overlay(state, samples, r):
    """Missing cells, overlay and both shares from the target, the strands' UV samples, the
    covering radius and the root UVs, with SciPy dilations."""
    target = state["target"].astype(bool)
    covered = np.zeros((1024, 1024), bool)
    if len(samples):
        covered[uv_cells(samples)] = True
    missing = target & ~dilate(covered, r)
    roots = state["root_uvs"]
    stray = ~dilate(target, 2)[uv_cells(roots)] if len(roots) else np.zeros(0, bool)
    marks = np.zeros((1024, 1024), bool)
    if len(roots):
        ry, rx = uv_cells(roots)
        marks[ry[stray], rx[stray]] = True
    marks = dilate(marks, 1)
    image = np.zeros((1024, 1024, 4), np.float32)
    image[missing] = MISSING_COLOUR
    image[marks] = STRAY_COLOUR
    coverage = 1.0 - missing.sum() / max(target.sum(), 1)
    inside = 1.0 - stray.sum() / len(roots) if len(roots) else 1.0
    return missing, image, coverage, inside


def call(fitter, method, kind, strands, counts, zone=ALL, fh=NONE, tex=None, dark=None):
    return getattr(fitter, method)(kind, strands, counts, zone, fh, tex_pixels=tex, darkness=dark)


def state_of(fitter, kind, strands, counts, zone=ALL, fh=NONE, tex=None, dark=None):
    return probe.fitter_coverage_raster(fitter, kind, strands, counts, zone, fh, tex_pixels=tex, darkness=dark)


# --- checks before the body ------------------------------------------------------------------------

TEX = np.zeros((4, 5, 3), np.uint8)
TEX2 = np.zeros((4, 5, 2), np.uint8)
DARK = np.ones((3, 6))
S2 = upright([[100, 100], [200, 200]])


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("with_uv, kwargs, error, text", [
    (True, dict(kind="Hair"), ValueError, KIND_ERROR),
    (True, dict(kind=" hair"), ValueError, KIND_ERROR),
    (True, dict(kind="eyebrow "), ValueError, KIND_ERROR),
    (True, dict(kind=""), ValueError, KIND_ERROR),
    # The strand set before the corner UVs before the zones.
    (False, dict(kind="Hair", counts=np.array([3], np.int64), zone=np.array([-1], np.int64)), ValueError, KIND_ERROR),
    (False, dict(counts=np.array([3], np.int64), zone=np.array([-1], np.int64)), ValueError,
     "The strands' point counts don't add up to their points"),
    (False, dict(zone=np.array([-1], np.int64)), ValueError, NO_UV),
    (True, dict(zone=np.array([-1], np.int64), tex=TEX2), ValueError, ZONE),
    (True, dict(zone=np.array([128], np.int64)), ValueError, ZONE),
    (True, dict(fh=np.array([0, 128], np.int64)), ValueError, ZONE),
    (True, dict(zone=np.arange(20, dtype=np.int64)[::2], tex=TEX2), TypeError, CONTIGUOUS),
    (True, dict(fh=np.arange(20, dtype=np.int64)[::2]), TypeError, CONTIGUOUS),
    (True, dict(kind="eyebrow", tex=TEX2, dark=DARK), ValueError, CHANNELS),
    (True, dict(kind="hair", tex=None, dark=DARK), ValueError, MISSING),
    (True, dict(kind="facialhair", tex=TEX, dark=None), ValueError, MISSING),
    (True, dict(kind="eyebrow", dark=np.ones((4, 6))[:, ::2]), TypeError, CONTIGUOUS),
    # New refusals come after every argument check.
    (True, dict(kind="eyebrow", dark=np.zeros((0, 4))), ValueError, NO_PIXELS),
    (True, dict(kind="facialhair", dark=np.zeros((5, 0)), strands=np.zeros((0, 3)), counts=NONE), ValueError,
     NO_PIXELS),
    (True, dict(kind="hair", fh=NONE), ValueError, NO_FACE),
    # A zone of one small triangle near the border is cleared by the closing: no cell either.
    (True, dict(kind="hair", fh=np.array([0], np.int64), squeeze=True), ValueError, NO_FACE),
    (True, dict(kind="hair", fh=np.array([0], np.int64), squeeze=True, strands=np.zeros((0, 3)), counts=NONE),
     ValueError, NO_FACE),
])
def test_checks_in_order(head, method, with_uv, kwargs, error, text):
    points, tris, uv, fitter = head
    if not with_uv:
        fitter = vh.StrandFitter(points, tris)
    kwargs = dict(kwargs)
    if kwargs.pop("squeeze", False):
        uv = uv.copy()
        uv[0] = [[0.001, 0.001], [0.003, 0.001], [0.001, 0.003]]
        fitter = vh.StrandFitter(points, tris, uv)
    args = dict(kind="hair", strands=S2[0], counts=S2[1], zone=ALL, fh=ALL, tex=TEX, dark=None)
    args.update(kwargs)
    with pytest.raises(error) as e:
        call(fitter, method, **args)
    assert str(e.value) == text


@pytest.mark.parametrize("method", METHODS)
def test_head_without_triangles(method):
    bare = vh.StrandFitter(np.zeros((3, 3)), np.zeros((0, 3), np.int64), np.zeros((0, 3, 2)))
    one = upright([[5, 5]])
    # The argument checks come first, then the triangles, then the darkness map's pixels.
    for kwargs, text in [(dict(dark=None), MISSING), (dict(zone=np.array([0], np.int64)), ZONE),
                         (dict(), NO_TRIANGLE), (dict(dark=np.zeros((0, 2))), NO_TRIANGLE)]:
        args = dict(zone=NONE, fh=NONE, dark=np.ones((2, 2)))
        args.update(kwargs)
        with pytest.raises(ValueError) as e:
            call(bare, method, "eyebrow", *one, **args)
        assert str(e.value) == text
    # Without strands there is nothing to place: the target alone (empty here) answers.
    out = call(bare, method, "eyebrow", np.zeros((0, 3)), NONE, zone=NONE, fh=NONE, dark=np.ones((2, 2)))
    if method == "coverage":
        assert not out[0].any() and out[1:] == (1.0, 1.0)
    else:
        assert [a.shape for a in out] == [(0, 3), (0,), (0,)]


def test_method_signatures():
    for m in METHODS:
        sig = getattr(vh.StrandFitter, m).__text_signature__
        assert sig == "($self, kind, strands, counts, zone_tris, fh_zone_tris, tex_pixels=None, darkness=None)"


# --- coverage --------------------------------------------------------------------------------------

@pytest.mark.parametrize("kind, threshold", [("eyebrow", 0.25), ("facialhair", 0.12)])
def test_darkness_threshold_is_strict(head, kind, threshold):
    *_, fitter = head
    dark = np.full((1024, 1024), threshold)
    dark[:, 512:] = np.nextafter(threshold, 1.0) if kind == "facialhair" else 0.2500001
    dark[:100, :] = np.nan  # v near 1: NaN is not dark
    zone = probe.fitter_zone_raster(head[2], ALL, 0).astype(bool)
    image, coverage, inside = call(fitter, "coverage", kind, np.zeros((0, 3)), NONE, dark=dark)
    expect = zone.copy()
    expect[:, :512] = False
    expect[924:, :] = False  # image rows 0..99 are raster rows 1023..924
    assert image.shape == (1024, 1024, 4) and image.dtype == np.float32 and image.flags.c_contiguous
    np.testing.assert_array_equal(image[expect], np.broadcast_to(MISSING_COLOUR, (expect.sum(), 4)))
    assert not image[~expect].any()
    assert (coverage, inside) == (0.0, 1.0)
    st = state_of(fitter, kind, np.zeros((0, 3)), NONE, dark=dark)
    assert st["threshold"] == threshold and np.isnan(st["texel"])
    np.testing.assert_array_equal(st["darkness"], darkness_samples(dark))


def test_no_target_and_all_strays(head):
    *_, fitter = head
    # Roots in the corners, the edge and the middle; no target at all.
    cells = [[0, 0], [1023, 1023], [0, 500], [500, 500], [501, 500]]
    strands, counts = upright(cells)
    image, coverage, inside = call(fitter, "coverage", "eyebrow", strands, counts, zone=NONE, dark=DARK)
    assert coverage == 1.0 and inside == 0.0
    marks = np.zeros((1024, 1024), bool)
    for x, y in cells:
        marks[y, x] = True
    marks = dilate(marks, 1)  # the cell and its four neighbours, clipped at the edge
    np.testing.assert_array_equal(image[marks], np.broadcast_to(STRAY_COLOUR, (marks.sum(), 4)))
    assert not image[~marks].any()
    assert marks.sum() == 3 + 3 + 4 + 5 + 5 - 2


def test_coverage_matches_numpy(head):
    points, tris, uv, fitter = head
    # Darkness: a dark disc and a dark band; strands inside, near and far from them.
    yy, xx = np.mgrid[0:700, 0:900]
    dark = np.where((yy - 350) ** 2 + (xx - 300) ** 2 < 150 ** 2, 0.6, 0.05)
    dark[100:140, 500:880] = 0.3
    rng = np.random.default_rng(3)
    cells = np.column_stack([rng.integers(200, 400, 12), rng.integers(300, 500, 12)])
    target_cells = np.argwhere(probe.fitter_zone_raster(uv, ALL, 0) & (darkness_samples(dark) > 0.25))
    ty, tx = target_cells[np.argmin(target_cells[:, 1])]  # the leftmost target cell
    extra = [[5, 5], [1020, 30], [tx - 2, ty], [tx - 3, ty], [600, 860]]
    strands, counts = upright(np.vstack([cells, extra]), height=0.004, points=3)
    strands[-3:] += [0.003, 0.0, 0.0]  # a leaning strand: its samples move off the root's cell
    st = state_of(fitter, "eyebrow", strands, counts, dark=dark)
    r = int(max(round_away(0.0012 / st["texel"]), 1))
    assert r == 12
    samples = probe.fitter_strand_sample_uvs(strands, counts, points, tris, uv, 8)
    missing, image, coverage, inside = oracle_overlay(st, samples, r)
    np.testing.assert_array_equal(st["missing"].astype(bool), missing)
    got_image, got_coverage, got_inside = call(fitter, "coverage", "eyebrow", strands, counts, dark=dark)
    assert got_image.tobytes() == image.tobytes()
    assert got_coverage == coverage and 0 < coverage < 1
    assert got_inside == inside == 1 - 3 / 17  # 2 away is near, 3 away is a stray


def test_covered_target_and_no_strands(head):
    *_, fitter = head
    dark = np.zeros((1024, 1024))
    dark[1023 - 513:1023 - 505, 506:514] = 1.0  # target: cells x, y in 506..513
    strands, counts = upright([[509, 509]])
    image, coverage, inside = call(fitter, "coverage", "facialhair", strands, counts, dark=dark)
    assert (coverage, inside) == (1.0, 1.0) and not image.any()
    out = call(fitter, "fill", "facialhair", *upright([[509, 509], [511, 511]]), dark=dark)
    assert [a.shape for a in out] == [(0, 3), (0,), (0,)] and out[0].dtype == np.float64
    assert out[1].dtype == np.int64 and out[2].dtype == np.int64
    # No strands: the overlay of the whole target, covered share 0, root share 1.
    image, coverage, inside = call(fitter, "coverage", "facialhair", np.zeros((0, 3)), NONE, dark=dark)
    assert (coverage, inside) == (0.0, 1.0)
    assert (image[..., 3] == MISSING_COLOUR[3]).sum() == 64
    out = call(fitter, "fill", "facialhair", np.zeros((0, 3)), NONE, dark=dark)
    assert [a.shape for a in out] == [(0, 3), (0,), (0,)]
    # One strand: nothing to fill from, however much is missing.
    out = call(fitter, "fill", "facialhair", *upright([[100, 100]]), dark=dark)
    assert [a.shape for a in out] == [(0, 3), (0,), (0,)]


# --- the scalp-hair target -------------------------------------------------------------------------

def oracle_lightness(tex):
    """The box-filtered lightness [y, x] of a texture: weights are multiples of 2^-20, so the
    sums are exact in any order."""
    h, w = tex.shape[:2]

    def weights(n, flip):
        s = n / 1024
        out = np.zeros((1024, n))
        for k in range(1024):
            lo, hi = ((1023 - k) * s, (1024 - k) * s) if flip else (k * s, (k + 1) * s)
            i = np.arange(min(int(np.floor(lo)), n - 1), min(int(np.ceil(hi)), n))
            out[k, i] = np.maximum(0.0, np.minimum(hi, i + 1.0) - np.maximum(lo, i))
        return out

    wr, wc = weights(h, True), weights(w, False)
    total = np.maximum(wr.sum(1)[:, None] * wc.sum(1)[None, :], 1e-12)
    ch = [np.clip(round_away((wr @ tex[..., k].astype(float) @ wc.T) / total), 0, 255) for k in range(3)]
    return ((ch[0] + ch[1]) + ch[2]) / 3


@pytest.mark.parametrize("shape", [(1024, 1024, 3), (2048, 2048, 3), (512, 1024, 4), (1024, 2048, 3),
                                   (700, 1500, 3), (3, 5, 3)])
def test_hair_lightness(shape):
    rng = np.random.default_rng(sum(shape))
    tex = rng.integers(0, 256, shape, dtype=np.uint8)
    light = probe.fitter_hair_lightness(tex, False)
    np.testing.assert_array_equal(light, oracle_lightness(tex))
    h, w = shape[:2]
    if (h, w) == (1024, 1024):
        direct = probe.fitter_hair_lightness(tex, True)
        assert direct.tobytes() == light.tobytes()
        np.testing.assert_array_equal(direct, tex[::-1, :, :3].astype(float).sum(2) / 3)
    if (h, w) == (2048, 2048):  # the rounded means of 2 x 2 blocks
        blocks = tex[::-1].reshape(1024, 2, 1024, 2, 3).astype(float).mean((1, 3))
        np.testing.assert_array_equal(light, round_away(blocks).sum(2) / 3)
    if (h, w) == (512, 1024):  # raster row R reads half of source row (1023 - R) // 2
        rows = (1023 - np.arange(1024)) // 2
        np.testing.assert_array_equal(light, tex[rows, :, :3].astype(float).sum(2) / 3)
    # Fortran order reads the same pixels.
    assert probe.fitter_hair_lightness(np.asfortranarray(tex), False).tobytes() == light.tobytes()


def test_hair_lightness_of_an_empty_texture():
    assert not probe.fitter_hair_lightness(np.zeros((0, 7, 3), np.uint8), False).any()
    assert not probe.fitter_hair_lightness(np.zeros((7, 0, 3), np.uint8), False).any()


def hair_texture(rng, rows=1024, columns=1024):
    """Skin (bright, noisy) with dark patches of hair in the top half."""
    tex = rng.integers(150, 230, (rows, columns, 3)).astype(np.uint8)
    yy, xx = np.mgrid[0:rows, 0:columns] / np.array([rows, columns])[:, None, None]
    hair = ((yy < 0.45) & (np.sin(xx * 17) > -0.3)) | ((xx - 0.7) ** 2 + (yy - 0.75) ** 2 < 0.004)
    tex[hair] = rng.integers(10, 90, (hair.sum(), 3))
    return tex


@pytest.mark.parametrize("shape", [(1024, 1024), (1536, 640)])
def test_hair_target_matches_numpy(head, shape):
    points, tris, uv, fitter = head
    tex = hair_texture(np.random.default_rng(5), *shape)
    fh = np.arange(0, 64, dtype=np.int64)       # the lower half of the UV square
    zone = np.arange(96, 112, dtype=np.int64)   # a band in the upper half
    light = probe.fitter_hair_lightness(tex, False)
    face = probe.fitter_zone_raster(uv, fh, 0).astype(bool)
    limit = 0.5 * np.percentile(light[face], 70)
    dark = ndimage.binary_erosion(light < limit, CROSS, iterations=2, border_value=0)
    dark = dilate(dark, 2)
    expect = dark & probe.fitter_zone_raster(uv, zone, 26).astype(bool)
    target = probe.fitter_hair_target(tex, uv, fh, zone)
    assert expect.sum() > 1000 and (~expect & probe.fitter_zone_raster(uv, zone, 26).astype(bool)).any()
    np.testing.assert_array_equal(target.astype(bool), expect)
    st = state_of(fitter, "hair", np.zeros((0, 3)), NONE, zone=zone, fh=fh, tex=tex)
    np.testing.assert_array_equal(st["target"], target)
    assert st["darkness"] is None and st["threshold"] == 0.0
    # The overlay without strands shows the target as missing.
    image, coverage, inside = call(fitter, "coverage", "hair", np.zeros((0, 3)), NONE, zone=zone, fh=fh, tex=tex)
    np.testing.assert_array_equal(image[..., 0] == 1.0, expect)
    assert (coverage, inside) == (0.0, 1.0)


def test_hair_target_of_an_empty_texture(head):
    *_, fitter = head
    out = call(fitter, "coverage", "hair", *S2, fh=ALL, tex=np.zeros((0, 4, 3), np.uint8))
    assert out[1] == 1.0 and out[2] == 0.0  # no target: every root is a stray


# --- fill --------------------------------------------------------------------------------------------

def test_key_hash_is_splitmix():
    for key in [0, 1, 2, 1023, 1024, 523776, 1048575, 2 ** 63, MASK64]:
        assert probe.fitter_fill_key_uniform(key) == key_uniform(key)


@pytest.mark.parametrize("texel, r", [(0.0012 / 2.5, 3), (0.0012 / 2.4999, 2), (0.01, 1), (float("nan"), 1),
                                      (0.0, 2 ** 64 - 1), (0.0012, 1), (0.0012 / 7, 7)])
def test_covering_radius(texel, r):
    assert probe.fitter_covering_radius(texel) == r


def oracle_fill(st, strands, counts, dark_kind):
    """The added strands' donors and spots on the flat plane, by the fill rules in NumPy."""
    cells = np.flatnonzero(st["missing"].ravel())
    starts = np.concatenate([[0], np.cumsum(counts)[:-1]])
    roots = strands[starts]
    spacing = np.sort(distances(roots, roots), axis=1)[:, 1]
    g = np.median(spacing)
    b = int(max(round_away(g / st["texel"]), 1))
    picked, seen = [], set()  # (y, x, key) per block, in visit order
    for k in permutation(0x04B0BB10B9EEF531, len(cells)):
        y, x = divmod(int(cells[k]), 1024)
        key = (y // b) * 1024 + x // b
        if key not in seen:
            seen.add(key)
            picked.append((y, x, key))
    blocks = len(picked)
    if dark_kind:
        d = st["darkness"]
        thr = st["threshold"]
        ry, rx = uv_cells(st["root_uvs"])
        dr = d[ry, rx][d[ry, rx] > thr]
        m = np.median(dr) if len(dr) else thr + 0.1
        w = lambda s: min(max((s - thr) / max(m - thr, 1e-6), 0.0), 1.0)
        picked = [p for p in picked if w(d[p[0], p[1]]) > key_uniform(p[2])]
    spots = np.array([[(x + 0.5) / 1024 * SIZE, (y + 0.5) / 1024 * SIZE, 0.0] for y, x, _ in picked]).reshape(-1, 3)
    dist = distances(spots, roots)
    donor = np.argmin(dist, axis=1)
    keep = dist[np.arange(len(spots)), donor] > g * 0.5
    return donor[keep], spots[keep], g, starts, (blocks, len(picked))


@pytest.mark.parametrize("kind", ["facialhair", "eyebrow"])
def test_fill_matches_numpy(head, kind):
    *_, fitter = head
    # A dark square with graded darkness, strands over it except for holes.
    yy, xx = np.mgrid[0:1024, 0:1024]
    dark = np.where((abs(yy - 400) < 150) & (abs(xx - 500) < 200), 0.2 + (xx % 97) / 120, 0.0)
    rng = np.random.default_rng(11)
    cells = np.column_stack([rng.integers(320, 690, 30), rng.integers(1024 - 540, 1024 - 260, 30)])
    cells = cells[~((abs(cells[:, 0] - 420) < 50) & (abs(cells[:, 1] - 600) < 60))]
    cells = cells + rng.uniform(-0.4, 0.4, cells.shape)  # off the cell centres: no equidistant roots
    strands, counts = upright(cells, height=0.003, points=2)
    counts = counts.copy()
    counts[::3] = 1  # some one-point strands
    keep = np.ones(len(strands), bool)
    keep[np.flatnonzero(np.repeat(counts == 1, 2) & (np.arange(len(strands)) % 2 == 1))] = False
    strands = np.ascontiguousarray(strands[keep])
    st = state_of(fitter, kind, strands, counts, dark=dark)
    assert st["missing"].sum() > 500
    donors, spots, g, starts, (blocks, thinned) = oracle_fill(st, strands, counts, True)
    out_points, out_counts, out_donors = call(fitter, "fill", kind, strands, counts, dark=dark)
    assert 0 < len(donors) < thinned < blocks  # the thinning and the spacing each drop some spots
    np.testing.assert_array_equal(out_donors, donors)
    np.testing.assert_array_equal(out_counts, counts[donors])
    assert len(out_points) == out_counts.sum()
    first = np.concatenate([[0], np.cumsum(out_counts)[:-1]])
    np.testing.assert_allclose(out_points[first], spots, atol=1e-15)
    for k, d in enumerate(out_donors):
        copy = out_points[first[k]:first[k] + out_counts[k]]
        donor = strands[starts[d]:starts[d] + counts[d]]
        np.testing.assert_allclose(copy - copy[0], donor - donor[0], atol=1e-15)
    roots = strands[starts]
    assert (distances(out_points[first], roots).min(1) > g * 0.5).all()
    # The same arrays on every call and at any thread count.
    again = call(fitter, "fill", kind, strands, counts, dark=dark)
    probe.set_threads(1)
    try:
        one = call(fitter, "fill", kind, strands, counts, dark=dark)
        cov_one = call(fitter, "coverage", kind, strands, counts, dark=dark)
    finally:
        probe.set_threads(0)
    cov = call(fitter, "coverage", kind, strands, counts, dark=dark)
    for a, b, c in zip((out_points, out_counts, out_donors), again, one):
        assert a.tobytes() == b.tobytes() == c.tobytes()
    assert cov[0].tobytes() == cov_one[0].tobytes() and cov[1:] == cov_one[1:]


def test_fill_hair_and_shared_roots(head):
    points, tris, uv, fitter = head
    tex = hair_texture(np.random.default_rng(9))
    fh = np.arange(0, 64, dtype=np.int64)
    zone = np.arange(96, 128, dtype=np.int64)
    # All roots at one place: every spacing is 0, so each missing cell is its own block and every
    # spot not on that place receives a copy (no darkness thinning for hair).
    strands, counts = upright([[600, 900]] * 3, points=4)
    st = state_of(fitter, "hair", strands, counts, zone=zone, fh=fh, tex=tex)
    out_points, out_counts, out_donors = call(fitter, "fill", "hair", strands, counts, zone=zone, fh=fh, tex=tex)
    donors, spots, g, _, (blocks, thinned) = oracle_fill(st, strands, counts, False)
    assert g == 0.0 and blocks == thinned == st["missing"].sum() == len(donors) > 1000
    assert (out_donors == 0).all() and (out_counts == 4).all()  # ties go to the lower strand
    np.testing.assert_allclose(out_points[::4], spots, atol=1e-15)

"""StrandFitter: the object, the argument layer of its methods, the UV rasters and mask operations,
and the moves between strands, the head and UV space (probe entries for the native pieces)."""
import math

import numpy as np
import pytest
from scipy import ndimage

import hair_fixtures as hf
import vanto_hairkit_native as vh
from conftest import probe_or_stand_in

probe = probe_or_stand_in()

KIND_ERROR = "Unknown strand part kind: expected 'hair', 'eyebrow', or 'facialhair'"
NO_UV = "Corner UVs are required for this fit operation"
CHANNELS = "The face texture must have at least 3 channels"
MISSING = "Missing texture data for strand fitting"
ZONE = "The cloth refers to a point it doesn't have"
CONTIGUOUS = "The given array is not contiguous or is misaligned."
CROSS = ndimage.generate_binary_structure(2, 1)


# --- fixtures -------------------------------------------------------------------------------------

def plane_head(n=9, size=0.1):
    """A flat n x n vertex grid on z = 0 over [0, size]^2, UV = position / size."""
    xs = np.linspace(0.0, size, n)
    gx, gy = np.meshgrid(xs, xs)
    points = np.column_stack([gx.ravel(), gy.ravel(), np.zeros(n * n)])
    tris = []
    for j in range(n - 1):
        for i in range(n - 1):
            a, b, c, d = j * n + i, j * n + i + 1, (j + 1) * n + i, (j + 1) * n + i + 1
            tris += [(a, b, d), (a, d, c)]
    tris = np.array(tris, np.int64)
    uv = np.ascontiguousarray(points[tris][:, :, :2] / size)
    return points, tris, uv


def icosphere(levels=3, radius=0.1):
    points, triangles = hf.unit_sphere(levels)
    return points * radius, triangles


def closest_on_triangles(p, a, b, c):
    """Closest point of every triangle (a, b, c rows) to point p, by brute force: the plane
    projection when it lies inside, else the nearest of the three edges' closest points."""
    n = np.cross(b - a, c - a)
    n = n / np.linalg.norm(n, axis=1, keepdims=True)
    q = p - np.einsum("ij,ij->i", p - a, n)[:, None] * n
    inside = np.ones(len(a), bool)
    for u, w in ((a, b), (b, c), (c, a)):
        inside &= np.einsum("ij,ij->i", np.cross(w - u, q - u), n) >= 0
    best, best_d = q.copy(), np.full(len(a), np.inf)
    for u, w in ((a, b), (b, c), (c, a)):
        e = w - u
        t = np.clip(np.einsum("ij,ij->i", p - u, e) / np.einsum("ij,ij->i", e, e), 0, 1)
        s = u + t[:, None] * e
        d = np.linalg.norm(p - s, axis=1)
        take = ~inside & (d < best_d)
        best[take], best_d[take] = s[take], d[take]
    return best


@pytest.fixture(scope="module")
def flat():
    return plane_head()


def fitter_args(fitter, kind="hair", strands=None, counts=None, zone=None, fh=None, tex=None, dark=None):
    strands = np.zeros((2, 3)) if strands is None else strands
    counts = np.array([1, 1], np.int64) if counts is None else counts
    zone = np.array([0], np.int64) if zone is None else zone
    fh = np.array([], np.int64) if fh is None else fh
    return probe.fitter_args(fitter, kind, strands, counts, zone, fh, tex_pixels=tex, darkness=dark)


# --- the object -----------------------------------------------------------------------------------

@pytest.mark.wheel
def test_constructor_accepts_empty_and_full_heads(flat):
    points, tris, uv = flat
    vh.StrandFitter(np.zeros((0, 3)), np.zeros((0, 3), np.int64))
    vh.StrandFitter(np.zeros((0, 3)), np.zeros((0, 3), np.int64), np.zeros((0, 3, 2)))
    vh.StrandFitter(points, tris)
    vh.StrandFitter(points, tris, corner_uv=None)
    vh.StrandFitter(points=points, triangles=tris, corner_uv=uv.copy())
    assert vh.StrandFitter.__text_signature__ == "(points, triangles, corner_uv=None)"
    # Methods come with their fits, in the class's member order.
    members = ["snap", "cap_lift", "hair_texture", "eyebrows", "beard", "patches", "coverage", "fill"]
    public = [m for m in vars(vh.StrandFitter) if not m.startswith("_")]
    assert public == [m for m in members if m in public]


@pytest.mark.parametrize("make, error, text", [
    (lambda p, t, uv: (p[:, :2], t, uv), ValueError, "Expected (n, 3) array"),
    (lambda p, t, uv: (p, t[:, :2], uv), ValueError, "Triangles need three columns"),
    (lambda p, t, uv: (p, np.where(t == 3, -1, t), uv), ValueError, "A triangle names a negative or too large vertex"),
    (lambda p, t, uv: (p, np.where(t == 3, 2 ** 32, t), uv), ValueError, "A triangle names a negative or too large vertex"),
    (lambda p, t, uv: (p, np.where(t == 3, len(p), t), uv), ValueError, "A triangle names a vertex past the count"),
    (lambda p, t, uv: (p, t, np.ascontiguousarray(uv.transpose(0, 2, 1))), ValueError,
     "Every triangle needs a UV at each corner"),
    (lambda p, t, uv: (p, t, uv[1:]), ValueError, "Every triangle needs a UV at each corner"),
    (lambda p, t, uv: (p, t, np.zeros((len(t), 3, 2, 2))[..., 0]), TypeError, CONTIGUOUS),
    (lambda p, t, uv: (p, t, np.asfortranarray(uv)), TypeError, CONTIGUOUS),  # rows: C order only
    (lambda p, t, uv: (np.asfortranarray(p), t, uv), TypeError, CONTIGUOUS),
    # The first failing test wins: points before triangles before corner UVs.
    (lambda p, t, uv: (p[:, :2], t[:, :2], uv[1:]), ValueError, "Expected (n, 3) array"),
    (lambda p, t, uv: (p, t[:, :2], uv[1:]), ValueError, "Triangles need three columns"),
])
@pytest.mark.wheel
def test_constructor_errors(flat, make, error, text):
    p, t, uv = make(*flat)
    with pytest.raises(error) as e:
        vh.StrandFitter(p, t, uv)
    assert str(e.value) == text


@pytest.mark.parametrize("args, param", [
    ((np.zeros((0, 3), np.float32), np.zeros((0, 3), np.int64)), "points"),
    ((np.zeros((0, 3)), np.zeros((0, 3), np.int32)), "triangles"),
    ((np.zeros((0, 3)), np.zeros((0, 3), np.int64), np.zeros((0, 6))), "corner_uv"),
])
def test_constructor_converts_by_type(args, param):
    with pytest.raises(TypeError) as e:
        vh.StrandFitter(*args)
    assert any(param in n for n in getattr(e.value, "__notes__", []))


def test_head_without_triangles_is_refused(flat):
    points, tris, uv = flat
    probe.fitter_head_check(vh.StrandFitter(points, tris))
    with pytest.raises(ValueError, match="^The head needs at least one triangle$"):
        probe.fitter_head_check(vh.StrandFitter(points, np.zeros((0, 3), np.int64), np.zeros((0, 3, 2))))
    with pytest.raises(TypeError):
        probe.fitter_head_check(object())


# --- kind and fit arguments -----------------------------------------------------------------------

@pytest.mark.parametrize("kind, code", [("hair", 0), ("eyebrow", 1), ("facialhair", 2), ("Hair", None),
                                        ("hair ", None), (" hair", None), ("", None), ("FACIALHAIR", None),
                                        ("eyebrows", None), ("hair\0", None), ("facial hair", None)])
def test_kind_parse(kind, code):
    if code is None:
        with pytest.raises(ValueError, match=None) as e:
            probe.fitter_kind(kind)
        assert str(e.value) == KIND_ERROR
    else:
        assert probe.fitter_kind(kind) == code


def test_kind_must_be_str():
    with pytest.raises(TypeError):
        probe.fitter_kind(b"hair")


@pytest.fixture(scope="module")
def fitters(flat):
    points, tris, uv = flat
    return vh.StrandFitter(points, tris, uv), vh.StrandFitter(points, tris)


TEX = np.zeros((4, 5, 3), np.uint8)
TEX2 = np.zeros((4, 5, 2), np.uint8)
DARK = np.zeros((3, 6))


@pytest.mark.parametrize("with_uv, kwargs, text", [
    # Unknown kind first, then the strand set, then the corner UVs, then the zones, then the images.
    (False, dict(kind="Hair", counts=np.array([3], np.int64), zone=np.array([-1], np.int64)), KIND_ERROR),
    (False, dict(counts=np.array([3], np.int64), zone=np.array([-1], np.int64)),
     "The strands' point counts don't add up to their points"),
    (False, dict(counts=np.array([2, 0], np.int64)), "Every strand needs a point"),
    (False, dict(strands=np.zeros((2, 2))), "Expected (n, 3) array"),
    (False, dict(zone=np.array([-1], np.int64), tex=TEX), NO_UV),
    (True, dict(zone=np.array([-1], np.int64), tex=TEX2), ZONE),
    (True, dict(zone=np.array([128], np.int64), tex=TEX), ZONE),
    (True, dict(fh=np.array([0, 128], np.int64), tex=TEX), ZONE),
    (True, dict(kind="eyebrow", tex=TEX2, dark=DARK), CHANNELS),
    (True, dict(kind="facialhair", tex=TEX2), CHANNELS),
    (True, dict(kind="hair", dark=DARK), MISSING),
    (True, dict(kind="eyebrow", tex=TEX), MISSING),
    (True, dict(kind="facialhair"), MISSING),
    (True, dict(kind="hair", tex=np.zeros((0, 0, 2), np.uint8)), CHANNELS),
])
def test_fit_argument_errors(fitters, with_uv, kwargs, text):
    fitter = fitters[0] if with_uv else fitters[1]
    with pytest.raises(ValueError) as e:
        fitter_args(fitter, **kwargs)
    assert str(e.value) == text


@pytest.mark.parametrize("kwargs", [
    dict(zone=np.arange(20, dtype=np.int64)[::2]),
    dict(fh=np.arange(20, dtype=np.int64)[::2]),
    dict(tex=np.zeros((4, 6, 3), np.uint8)[:, ::2]),
    dict(kind="eyebrow", dark=np.zeros((4, 6))[:, ::2]),
    dict(kind="hair", tex=TEX, dark=np.zeros((4, 6))[::2]),
])
def test_fit_argument_contiguity(fitters, kwargs):
    with pytest.raises(TypeError) as e:
        fitter_args(fitters[0], **kwargs)
    assert str(e.value) == CONTIGUOUS


def test_fit_arguments_reach_the_body(fitters):
    rng = np.random.default_rng(1)
    tex = rng.integers(0, 256, (5, 7, 4), dtype=np.uint8)
    dark = rng.random((6, 3))
    zone = np.array([5, 5, 0, 127], np.int64)
    for t, d in ((tex, dark), (np.asfortranarray(tex), np.asfortranarray(dark))):
        kind, counts, z, fh, t_out, d_out = fitter_args(
            fitters[0], "hair", np.zeros((6, 3)), np.array([3, 1, 2], np.int64), zone, np.array([], np.int64),
            tex=t, dark=d)
        assert kind == 0 and counts.tolist() == [3, 1, 2] and z.tolist() == [5, 5, 0, 127] and fh.size == 0
        np.testing.assert_array_equal(t_out, tex)
        np.testing.assert_array_equal(d_out, dark)
    # Only the kind's own image is required; empty ones pass.
    out = fitter_args(fitters[0], "eyebrow", zone=np.array([], np.int64), dark=np.zeros((0, 4)))
    assert out[0] == 1 and out[2].size == 0 and out[4] is None and out[5].shape == (0, 4)
    out = fitter_args(fitters[0], "hair", tex=np.zeros((0, 3, 3), np.uint8))
    assert out[4].shape == (0, 3, 3) and out[5] is None
    out = fitter_args(fitters[0], "facialhair", np.zeros((0, 3)), np.array([], np.int64), dark=DARK)
    assert out[0] == 2 and out[1].size == 0


# --- UV cells and image lookup --------------------------------------------------------------------

@pytest.mark.parametrize("uv, cell", [((1.0, 1.0), (1023, 1023)), ((-0.2, 0.5), (0, 512)), ((math.nan, 0.25), (0, 256)),
                                      ((0.5 / 1024, 2.0), (0, 1023)), ((1023.999 / 1024, -math.inf), (1023, 0)),
                                      ((math.inf, 1e300), (1023, 1023))])
def test_uv_cell(uv, cell):
    assert probe.fitter_uv_cell(*uv) == cell


@pytest.mark.parametrize("x, y, rows, columns, pixel", [
    (0, 0, 2048, 2048, (2047, 1)), (1023, 1023, 2048, 2048, (1, 2047)),
    (0, 0, 1, 1, (0, 0)), (1023, 0, 3, 5, (2, 4)), (511, 512, 1024, 1024, (511, 511)),
])
def test_image_pixel(x, y, rows, columns, pixel):
    assert probe.fitter_image_pixel(x, y, rows, columns) == pixel


def test_uv_point_rasters():
    uvs = np.array([[0.3, 0.7], [0.3, 0.7], [0.3, 0.7], [1.0, 1.0], [math.nan, 0.25], [-0.2, 0.5]])
    count = probe.fitter_uv_count_raster(uvs)
    marks = probe.fitter_uv_points_raster(uvs)
    assert count.shape == marks.shape == (1024, 1024)
    # Row y follows v, column x follows u.
    expected = np.zeros((1024, 1024))
    for y, x, k in ((716, 307, 3.0), (1023, 1023, 1.0), (256, 0, 1.0), (512, 0, 1.0)):
        expected[y, x] = k
    np.testing.assert_array_equal(count, expected)
    np.testing.assert_array_equal(marks, (expected > 0).astype(np.uint8))
    assert probe.fitter_uv_points_raster(np.zeros((0, 2))).sum() == 0


# --- masks ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("shape, density", [((64, 48), 0.02), ((33, 70), 0.3), ((1, 40), 0.1), ((40, 1), 0.1),
                                            ((50, 50), 0.9)])
@pytest.mark.parametrize("r", [1, 2, 3, 7])
def test_dilate_and_erode_match_scipy(shape, density, r):
    rng = np.random.default_rng(r * 1000 + shape[0])
    mask = (rng.random(shape) < density).astype(np.uint8)
    d = ndimage.binary_dilation(mask, CROSS, iterations=r)
    e = ndimage.binary_erosion(mask, CROSS, iterations=r)
    np.testing.assert_array_equal(probe.fitter_mask_dilate(mask, r), d.astype(np.uint8))
    np.testing.assert_array_equal(probe.fitter_mask_erode(mask, r), e.astype(np.uint8))
    np.testing.assert_array_equal(probe.fitter_mask_close(mask, r),
                                  ndimage.binary_erosion(d, CROSS, iterations=r).astype(np.uint8))
    # Fortran memory is read in logical order.
    np.testing.assert_array_equal(probe.fitter_mask_dilate(np.asfortranarray(mask), r), d.astype(np.uint8))


def test_dilate_and_erode_match_scipy_on_the_uv_raster():
    rng = np.random.default_rng(7)
    mask = (rng.random((1024, 1024)) < 0.001).astype(np.uint8)
    for r in (3, 26):
        np.testing.assert_array_equal(probe.fitter_mask_dilate(mask, r),
                                      ndimage.binary_dilation(mask, CROSS, iterations=r).astype(np.uint8))
    full = ndimage.binary_dilation(mask, CROSS, iterations=5).astype(np.uint8)
    np.testing.assert_array_equal(probe.fitter_mask_erode(full, 4),
                                  ndimage.binary_erosion(full, CROSS, iterations=4).astype(np.uint8))


@pytest.mark.parametrize("r", [2050, 5000, 2 ** 32 - 1, 2 ** 32, 2 ** 64 - 1])
def test_large_radii(r):
    empty = np.zeros((1024, 1024), np.uint8)
    assert probe.fitter_mask_dilate(empty, r).sum() == 0
    one = empty.copy()
    one[5, 900] = 1
    assert probe.fitter_mask_dilate(one, r).all()  # saturated, never wrapped to 0
    assert probe.fitter_mask_erode(np.ones((1024, 1024), np.uint8), r).sum() == 0
    assert probe.fitter_mask_close(one, r).sum() == 0  # the erosion takes everything back


def test_small_mask_cases():
    one = np.zeros((9, 9), np.uint8)
    one[4, 4] = 1
    assert probe.fitter_mask_dilate(one, 2).sum() == 13
    block = np.zeros((9, 9), np.uint8)
    block[2:7, 2:7] = 1
    inner = np.zeros((9, 9), np.uint8)
    inner[3:6, 3:6] = 1
    np.testing.assert_array_equal(probe.fitter_mask_erode(block, 1), inner)
    for op in (probe.fitter_mask_erode, probe.fitter_mask_dilate, probe.fitter_mask_close):
        np.testing.assert_array_equal(op(block, 0), block)
    # A set cell on the border does not survive erosion (the outside counts as unset).
    assert probe.fitter_mask_erode(np.ones((3, 3), np.uint8), 1).tolist() == [[0] * 3, [0, 1, 0], [0] * 3]
    assert probe.fitter_mask_dilate(np.zeros((0, 5), np.uint8), 3).shape == (0, 5)
    # Bytes other than 0 and 1: set for dilation, unset for erosion (its complement is byte XOR 1).
    odd = block.copy()
    odd[4, 4] = 2
    np.testing.assert_array_equal(probe.fitter_mask_dilate(odd, 1), probe.fitter_mask_dilate(block, 1))
    assert probe.fitter_mask_erode(odd, 0)[4, 4] == 0 and probe.fitter_mask_erode(odd, 1)[3:6, 3:6].sum() == 4


@pytest.mark.parametrize("shape", [(1, 40000), (40000, 1), (2, 17000)])
def test_long_grids(shape):
    rng = np.random.default_rng(shape[0])
    mask = (rng.random(shape) < 0.001).astype(np.uint8)
    for r in (1, 9):
        np.testing.assert_array_equal(probe.fitter_mask_dilate(mask, r),
                                      ndimage.binary_dilation(mask, CROSS, iterations=r).astype(np.uint8))
        full = 1 - mask
        np.testing.assert_array_equal(probe.fitter_mask_erode(full, r),
                                      ndimage.binary_erosion(full, CROSS, iterations=r).astype(np.uint8))


# --- zone raster ----------------------------------------------------------------------------------

def reference_zone_raster(uv, zone, grow):
    """A NumPy transcription of the rasteriser, closed and grown with SciPy."""
    mask = np.zeros((1024, 1024), bool)
    for t in zone:
        (u0, v0), (u1, v1), (u2, v2) = uv[t] * 1024.0
        d = (v0 - v2) * (u2 - u1) + (u0 - u2) * (v1 - v2)
        if not abs(d) >= 1e-12:
            continue
        x0, x1 = (int(np.clip(math.floor(min(u0, u1, u2)), 0, 1023)), int(np.clip(math.ceil(max(u0, u1, u2)), 0, 1023)))
        y0, y1 = (int(np.clip(math.floor(min(v0, v1, v2)), 0, 1023)), int(np.clip(math.ceil(max(v0, v1, v2)), 0, 1023)))
        X, Y = np.meshgrid(np.arange(x0, x1 + 1) + 0.5, np.arange(y0, y1 + 1) + 0.5)
        l0 = ((X - u2) * (v1 - v2) + (Y - v2) * (u2 - u1)) / d
        l1 = ((X - u2) * (v2 - v0) + (Y - v2) * (u0 - u2)) / d
        mask[y0:y1 + 1, x0:x1 + 1] |= (l0 >= -1e-6) & (l1 >= -1e-6) & (l0 + l1 <= 1.000001)
    mask = ndimage.binary_erosion(ndimage.binary_dilation(mask, CROSS, iterations=3), CROSS, iterations=3)
    if grow:
        mask = ndimage.binary_dilation(mask, CROSS, iterations=grow)
    return mask.astype(np.uint8)


def rect(u0, v0, u1, v1):
    return [[(u0, v0), (u1, v0), (u1, v1)], [(u0, v0), (u1, v1), (u0, v1)]]


@pytest.mark.parametrize("grow", [0, 4])
def test_zone_raster_matches_reference(grow):
    rng = np.random.default_rng(11 + grow)
    centres = rng.uniform(-0.05, 1.05, (60, 1, 2))
    uv = centres + rng.normal(0, 0.03, (60, 3, 2))
    uv[3] = [[0.2, 0.2], [0.4, 0.4], [0.6, 0.6]]   # collinear: nothing
    uv[4] = [[0.1, 0.1], [math.nan, 0.2], [0.3, 0.1]]  # a NaN corner: nothing
    zone = np.concatenate([np.arange(60), [7, 7, 3, 4]]).astype(np.int64)
    got = probe.fitter_zone_raster(uv, zone, grow)
    np.testing.assert_array_equal(got, reference_zone_raster(uv, zone, grow))
    assert got[:, :3].any() == bool(grow)  # the closing clears the frame; only the growth reaches it


def test_zone_raster_edge_cases():
    s = 1.0 / 1024
    # Collinear corners draw nothing.
    line = np.array([[[0.2, 0.2], [0.4, 0.4], [0.6, 0.6]]])
    assert probe.fitter_zone_raster(line, np.array([0], np.int64), 0).sum() == 0
    # A cell centre exactly on an edge is drawn: the hypotenuse x = y runs through the centres.
    tri = np.array([[[100.5 * s, 100.5 * s], [600.5 * s, 100.5 * s], [600.5 * s, 600.5 * s]]])
    got = probe.fitter_zone_raster(tri, np.array([0], np.int64), 0)
    assert got[300, 300] == 1 and got[301, 300] == 0 and got[100, 100] == 1
    # Gaps of 6 cells close, gaps of 7 stay.
    for gap, joined in ((6, True), (7, False)):
        uv = np.array(rect(100 * s, 100 * s, 400 * s, 700 * s) + rect((400 + gap) * s, 100 * s, 800 * s, 700 * s))
        got = probe.fitter_zone_raster(uv, np.arange(4, dtype=np.int64), 0)
        assert got[400, 400:400 + gap].all() == joined and got[400, 400:400 + gap].any() == joined
    # The whole UV square: the outer frame of 3 cells stays clear.
    got = probe.fitter_zone_raster(np.array(rect(0, 0, 1, 1), float), np.array([0, 1], np.int64), 0)
    expected = np.zeros((1024, 1024), np.uint8)
    expected[3:1021, 3:1021] = 1
    np.testing.assert_array_equal(got, expected)
    assert probe.fitter_zone_raster(np.zeros((0, 3, 2)), np.array([], np.int64), 5).sum() == 0


# --- texel size and percentile --------------------------------------------------------------------

def test_zone_texel_size():
    points = np.array([[0, 0, 0], [2, 0, 0], [0, 2, 0], [0, 0, 3], [3, 0, 3], [0, 3, 3]], float)
    tris = np.array([[0, 1, 2], [3, 4, 5]], np.int64)
    uv = np.array([[[0, 0], [1, 0], [0, 1]], [[0, 0], [1, 0], [0, 1]]], float)
    # 3-D area four times the UV area: two cells of UV per world cell.
    assert probe.fitter_texel_size(points, tris, uv, np.array([0], np.int64)) == 2 / 1024
    assert probe.fitter_texel_size(points, tris, uv, np.array([0, 0, 1], np.int64)) == 2 / 1024
    assert probe.fitter_texel_size(points, tris, uv, np.array([1, 1, 0], np.int64)) == 3 / 1024
    assert probe.fitter_texel_size(points, tris, uv, np.array([0, 1], np.int64)) == 2.5 / 1024
    # A degenerate UV triangle divides by 1e-12.
    flat_uv = uv.copy()
    flat_uv[1] = 0.25
    assert probe.fitter_texel_size(points, tris, flat_uv, np.array([1], np.int64)) == math.sqrt(9 / 1e-12) / 1024


def test_zone_texel_size_matches_numpy():
    points, tris = icosphere(2)
    rng = np.random.default_rng(3)
    uv = rng.random((len(tris), 3, 2))
    lst = rng.integers(0, len(tris), 101)
    p = points[tris]
    a = np.linalg.norm(np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0]), axis=1)
    e1, e2 = uv[:, 1] - uv[:, 0], uv[:, 2] - uv[:, 0]
    b = np.abs(e1[:, 0] * e2[:, 1] - e1[:, 1] * e2[:, 0])
    expected = np.median(np.sqrt(a / np.maximum(b, 1e-12))[lst]) / 1024
    assert probe.fitter_texel_size(points, tris, uv, lst.astype(np.int64)) == pytest.approx(expected, rel=1e-14)


def test_percentile_copy():
    values = np.array([3.0, 1.0, 2.0])
    assert probe.fitter_percentile_copy(values, 50) == 2.0
    assert values.tolist() == [3.0, 1.0, 2.0]
    rng = np.random.default_rng(5)
    for n in (1, 2, 7, 100):
        v = rng.normal(size=n)
        for p in (0, 12.5, 50, 90, 100):
            assert probe.fitter_percentile_copy(v, p) == pytest.approx(np.percentile(v, p), rel=1e-15, abs=1e-15)


# --- roots and strands ----------------------------------------------------------------------------

def test_strand_roots():
    pts = np.arange(18, dtype=float).reshape(6, 3)
    roots = probe.fitter_strand_roots(pts, np.array([3, 1, 2], np.int64))
    np.testing.assert_array_equal(roots, pts[[0, 3, 4]])
    assert probe.fitter_strand_roots(np.zeros((0, 3)), np.array([], np.int64)).shape == (0, 3)


def test_closest_points_match_brute_force():
    verts, tris = icosphere(3, 0.1)
    rng = np.random.default_rng(9)
    d = rng.normal(size=(150, 3))
    q = d / np.linalg.norm(d, axis=1, keepdims=True) * rng.uniform(0.08, 0.13, (150, 1))
    t, w, dist = probe.fitter_closest_points(q, verts, tris)
    a, b, c = (verts[tris[:, k]] for k in range(3))
    for i in range(len(q)):
        cand = closest_on_triangles(q[i], a, b, c)
        brute = np.linalg.norm(cand - q[i], axis=1)
        assert dist[i] == pytest.approx(brute.min(), abs=1e-12)
        got = np.einsum("k,kj->j", w[i], verts[tris[t[i]]])
        np.testing.assert_allclose(got, cand[np.argmin(brute)], atol=1e-12)
    # Without queries a head needs no triangle.
    out = probe.fitter_closest_points(np.zeros((0, 3)), np.zeros((0, 3)), np.zeros((0, 3), np.int64))
    assert [x.shape[0] for x in out] == [0, 0, 0]


def test_root_uvs_on_a_vertex(flat):
    points, tris, uv = flat
    rng = np.random.default_rng(2)
    uv = rng.random(uv.shape)  # any layout: the root UV is the mix of its triangle's corners
    strands = np.vstack([points[40] + [0, 0, 0.01], points[40] + [0, 0, 0.02], points[13] + [0, 0, -0.003]])
    roots, ruv, rt = probe.fitter_root_uvs(strands, np.array([2, 1], np.int64), points, tris, uv)
    np.testing.assert_array_equal(roots, strands[[0, 2]])
    for k, v in ((0, 40), (1, 13)):
        corner = list(tris[rt[k]]).index(v)
        np.testing.assert_array_equal(ruv[k], uv[rt[k], corner])


def test_barycentric_weights(flat):
    points, tris, uv = flat
    rng = np.random.default_rng(4)
    q = rng.random((200, 2))
    t, w = probe.fitter_barycentric_weights(q, uv)
    assert (w >= 0).all()
    np.testing.assert_allclose(w.sum(axis=1), 1.0, atol=1e-15)
    np.testing.assert_allclose(np.einsum("nk,nkj->nj", w, uv[t]), q, atol=1e-12)
    # Outside every triangle: the clamped weights of the one it lies least outside of, so the
    # point lands on the layout's border.
    t, w = probe.fitter_barycentric_weights(np.array([[1.3, 0.5], [-0.2, -0.1]]), uv)
    got = np.einsum("nk,nkj->nj", w, uv[t])
    assert (w >= 0).all() and got[0, 0] == pytest.approx(1.0, abs=1e-12) and 0.3 < got[0, 1] < 0.7
    np.testing.assert_allclose(got[1], [0.0, 0.0], atol=1e-12)


def test_move_strands_to_roots():
    pts = np.array([[0, 0, 0], [0, 0, 1], [1, 1, 1], [1, 1, 2], [5, 5, 5]], float)
    counts = np.array([2, 2, 1], np.int64)
    old = pts[[0, 2, 4]]
    new = old + np.array([[0.003, 0.004, 0], [0, 0, 0], [-1, 0, 0]])
    out, moved = probe.fitter_move_strands_to_roots(pts, counts, old, new)
    np.testing.assert_array_equal(moved, [0.005, 0.0, 1.0])
    np.testing.assert_array_equal(out[:2], pts[:2] + [0.003, 0.004, 0])
    np.testing.assert_array_equal(out[2:4], pts[2:4])
    np.testing.assert_array_equal(out[4], [4, 5, 5])


def on_plane_strands(flat, where):
    """Two-point strands standing 5 mm tall on the plane at the given UVs."""
    size = flat[0][:, 0].max()
    roots = np.array([[u * size, v * size, 0.0] for u, v in where])
    pts = np.repeat(roots, 2, axis=0)
    pts[1::2, 2] = 0.005
    return pts, np.full(len(where), 2, np.int64), roots


def test_move_roots_to_uvs_rules(flat):
    points, tris, uv = flat  # 0.1 m per UV unit
    cur = np.array([[0.5, 0.5], [0.25, 0.5], [0.5, 0.25], [0.75, 0.75], [0.125, 0.125], [0.375, 0.875]])
    pts, counts, roots = on_plane_strands(flat, cur)
    roots[5, 2] = 0.03           # this root stands 3 cm above the head point it would move to
    new = cur.copy()
    new[0] += [0.1, 0.0]         # 1 cm: moves
    new[1] += [0.3, 0.0]         # 3 cm: refused
    new[2] += [0.2, 0.0]         # 2 cm, but kept
    new[4] += [0.0, 0.25]        # 2.5 cm: moves
    new[5] += [1e-12, 0.0]       # 3 cm straight down: refused
    cur_in = cur.copy()
    cur_in[3] = [math.nan, 0.75]  # NaN counts as changed: moves onto its (unchanged) head point
    keep = np.array([False, False, True, False, False, False])
    out, moved = probe.fitter_move_roots_to_uvs(pts, counts, roots, cur_in, new, points, tris, uv, keep)
    expect_move = {0: [0.01, 0, 0], 4: [0, 0.025, 0], 3: [0, 0, 0]}
    for s in range(6):
        strand = out[2 * s:2 * s + 2]
        if s in expect_move:
            np.testing.assert_allclose(strand, pts[2 * s:2 * s + 2] + expect_move[s], atol=1e-15)
            assert moved[s] == pytest.approx(np.linalg.norm(expect_move[s]), abs=1e-15)
        else:
            np.testing.assert_array_equal(strand, pts[2 * s:2 * s + 2])
            assert moved[s] == 0.0
    # 0.03 exactly is refused (strictly less moves), a hair less moves.
    roots[5, 2] = 0.0299999
    out, moved = probe.fitter_move_roots_to_uvs(pts, counts, roots, cur, cur + np.array([[0, 0]] * 5 + [[1e-9, 0]]),
                                                points, tris, uv, np.zeros(6, bool))
    assert moved[5] == pytest.approx(0.0299999, abs=1e-9) and (moved[:5] == 0).all()
    # New UVs equal to the current ones: the input comes back bit for bit.
    pts[0] = [-0.0, 0.05, -0.0]
    out, moved = probe.fitter_move_roots_to_uvs(pts, counts, roots, cur, cur.copy(), points, tris, uv, np.zeros(6, bool))
    assert out.tobytes() == pts.tobytes() and (moved == 0).all()


def test_strand_sample_uvs(flat):
    points, tris, uv = flat
    # A straight two-point strand of 7 mm lying on the head: samples 1 mm apart, root first.
    strands = np.array([[0.02, 0.03, 0.0], [0.027, 0.03, 0.0], [0.05, 0.05, 0.0], [0.05, 0.05, 0.0]])
    out = probe.fitter_strand_sample_uvs(strands, np.array([2, 1, 1], np.int64), points, tris, uv, 8)
    assert out.shape == (24, 2)
    np.testing.assert_allclose(out[:8, 0], 0.2 + np.arange(8) * 0.01, atol=1e-12)
    np.testing.assert_allclose(out[:8, 1], 0.3, atol=1e-12)
    np.testing.assert_allclose(out[8:], 0.5, atol=1e-12)  # one-point and zero-length strands repeat the root


def test_strand_sample_uvs_any_thread_count():
    verts, tris = icosphere(3, 0.1)
    rng = np.random.default_rng(8)
    uv = rng.random((len(tris), 3, 2))
    counts = rng.integers(1, 9, 300).astype(np.int64)
    strands = rng.normal(0, 0.06, (int(counts.sum()), 3))
    many = probe.fitter_strand_sample_uvs(strands, counts, verts, tris, uv, 8)
    probe.set_threads(1)
    try:
        one = probe.fitter_strand_sample_uvs(strands, counts, verts, tris, uv, 8)
    finally:
        probe.set_threads(0)
    assert many.tobytes() == one.tobytes()

"""StrandFitter.hair_texture: its checks and their order, the gap push toward uncovered hair of
the face texture, the bounded spread, lifted roots, and the empty and degenerate cases."""

import numpy as np
import pytest

import vanto_hairkit_native as vh
from test_fit import plane_head
from conftest import ends

probe = pytest.importorskip("vanto_hairkit_probe")

NO_UV = "Corner UVs are required for this fit operation"
CHANNELS = "The face texture must have at least 3 channels"
CONTIGUOUS = "The given array is not contiguous or is misaligned."
ZONE = "The cloth refers to a point it doesn't have"
NO_TRIANGLE = "The head needs at least one triangle"
NO_FACE = "The facial-hair zone covers no part of the UV layout"
SIZE = 0.1
N = 17
# Sanitizer builds run many times slower: timing bounds do not hold there.


def triangles_where(uv, pred):
    centre = uv.mean(1)
    return np.flatnonzero(pred(centre[:, 0], centre[:, 1])).astype(np.int64)


def band_texture(u0=0.15, u1=0.85, v0=0.1, v1=0.9):
    """White, with black hair painted over u0..u1, v0..v1 (row 0 of the image at v = 1)."""
    tex = np.full((1024, 1024, 3), 255, np.uint8)
    tex[int((1 - v1) * 1024):int((1 - v0) * 1024), int(u0 * 1024):int(u1 * 1024)] = 0
    return tex


@pytest.fixture(scope="module")
def scene():
    points, tris, uv = plane_head(N, SIZE)
    fitter = vh.StrandFitter(points, tris, uv)
    fh = triangles_where(uv, lambda u, v: v < 0.08)
    hair = np.arange(len(tris), dtype=np.int64)
    # Roots covering the lower part of the band, every 5 cells.
    us = np.arange(0.15 + 0.0025, 0.85, 5 / 1024)
    vs = np.arange(0.1 + 0.0025, 0.6, 5 / 1024)
    gu, gv = np.meshgrid(us, vs)
    roots = np.column_stack([gu.ravel() * SIZE, gv.ravel() * SIZE, np.zeros(gu.size)])
    return fitter, band_texture(), fh, hair, roots


def strands_at(roots, height=0.01):
    roots = np.asarray(roots, float).reshape(-1, 3)
    pts = np.stack([roots, roots + [0.0, 0.0, height], roots + [0.001, 0.0, 2 * height]], 1).reshape(-1, 3)
    return np.ascontiguousarray(pts), np.full(len(roots), 3, np.int64)


def test_hair_texture_pushes_edges_into_the_band(scene):
    fitter, tex, fh, hair, roots = scene
    roots = roots.copy()
    # A few edge roots stand lifted off the skin.
    top = np.flatnonzero(roots[:, 1] > 0.059)
    lifted = top[::17]
    roots[lifted, 2] = 0.01
    strands, counts = strands_at(roots)
    out, push, spread = fitter.hair_texture(strands, counts, tex, fh, hair)
    assert out.shape == strands.shape and push.shape == spread.shape == (len(roots),)
    starts = np.concatenate([[0], np.cumsum(counts)[:-1]])
    moved = out[starts] - strands[starts]
    total = np.sqrt((moved ** 2).sum(1))
    # Rigid strand moves, bounded root moves.
    np.testing.assert_allclose(out - np.repeat(moved, counts, 0), strands, atol=1e-15)
    assert (push <= 0.012 * (1 + 1e-9)).all() and (spread <= 0.0015 * (1 + 1e-9)).all()
    assert (total < 0.03).all() and (total <= push + spread + 1e-12).all()
    # Lifted roots never move.
    assert (push[lifted] == 0).all() and (spread[lifted] == 0).all()
    assert out.reshape(-1, 3, 3)[lifted].tobytes() == strands.reshape(-1, 3, 3)[lifted].tobytes()
    # Roots at the top edge move up into the uncovered band; roots 0.02 m or more inside do not.
    # (Near the band's sides the nearest uncovered cells are free space: the push fades there.)
    u, v = roots[:, 0] / SIZE, roots[:, 1] / SIZE
    edge = np.setdiff1d(top[np.abs(u[top] - 0.5) < 0.2], lifted)
    assert len(edge) > 50 and (push[edge] > 0.008).all()
    assert (moved[edge, 1] > 0.008).all() and (np.abs(moved[edge, 0]) < 1e-3).all()
    pushed_y = np.flatnonzero(push > 0)
    inner = (np.abs(u - 0.5) < 0.1) & (np.abs(v - 0.35) < 0.04)
    assert inner.sum() > 100 and (push[inner] == 0).all()
    assert len(pushed_y) < len(roots) // 2
    # The same arrays at one thread and on every call.
    probe.set_threads(1)
    try:
        one = fitter.hair_texture(strands, counts, tex, fh, hair)
    finally:
        probe.set_threads(0)
    for a, b in zip((out, push, spread), one):
        assert a.tobytes() == b.tobytes()
    fortran = fitter.hair_texture(strands, counts, np.asfortranarray(tex), fh, hair)
    assert fortran[0].tobytes() == out.tobytes()


def test_spread_moves_stay_within_sigma(scene):
    fitter, tex, fh, hair, roots = scene
    target = np.zeros((1024, 1024), np.uint8)
    target[100:900, 150:870] = 1
    rng = np.random.default_rng(5)
    uvs = np.ascontiguousarray(np.vstack([rng.normal(0.5, 0.02, (3000, 2)), rng.uniform(0, 1, (200, 2))]))
    for sigma in [0.5, 4.0, 15.4]:
        m = probe.fitter_spread_moves(target, uvs, sigma)
        length = np.sqrt((m ** 2).sum(1)) * 1024
        assert (length <= sigma * (1 + 1e-9)).all() and (length > 0).sum() > 1000
        # A root ends on the target grown by one cell, or stays where it was.
        end = uvs + m
        cy = np.minimum(1023, np.floor(np.maximum(0, end[:, 1] * 1024))).astype(int)
        cx = np.minimum(1023, np.floor(np.maximum(0, end[:, 0] * 1024))).astype(int)
        grown = np.zeros_like(target)
        grown[99:901, 149:871] = 1
        grown[99, 149] = grown[99, 870] = grown[900, 149] = grown[900, 870] = 0
        assert ((grown[cy, cx] == 1) | (length == 0)).all()
    for sigma in [0.0, float("nan")]:
        assert not probe.fitter_spread_moves(target, uvs, sigma).any()
    # Nothing to accept: nobody moves.
    assert not probe.fitter_spread_moves(np.zeros_like(target), uvs, 4.0).any()


def test_gap_push_rules():
    target = np.zeros((1024, 1024), np.uint8)
    target[200:800, 200:800] = 1
    us, vs = np.meshgrid(np.arange(0.2, 0.5, 4 / 1024), np.arange(0.2, 0.8, 4 / 1024))
    uvs = np.ascontiguousarray(np.column_stack([us.ravel(), vs.ravel()]))
    texel = SIZE / 1024
    m = probe.fitter_gap_push_moves(target, uvs, texel)
    cells = np.sqrt((m ** 2).sum(1)) * 1024
    assert (cells <= int(0.012 / texel) + 1e-9).all()
    right = (uvs[:, 0] > 0.49) & (np.abs(uvs[:, 1] - 0.5) < 0.15)
    # Toward the uncovered half of the target (away from its corners, where free space is near).
    assert right.sum() > 50 and (m[right, 0] > 0).all() and (np.abs(m[right, 1]) < 0.1 * m[right, 0]).all()
    deep = uvs[:, 0] < 0.49 - 0.2 - 1 / 1024      # 0.02 m inside the covered area
    assert deep.any() and (cells[deep] == 0).all()
    # A gap that does not touch the covered area counts as free space: no push.
    far = np.zeros_like(target)
    far[200:800, 600:800] = 1
    assert not probe.fitter_gap_push_moves(far, uvs, texel).any()
    # A texel of 0.012 m or more gives no reach; an empty target no gap.
    assert not probe.fitter_gap_push_moves(target, uvs, 0.0121).any()
    assert not probe.fitter_gap_push_moves(np.zeros_like(target), uvs, texel).any()
    assert not probe.fitter_gap_push_moves(target, uvs, float("nan")).any()


def test_hair_texture_empty_cases(scene):
    fitter, tex, fh, hair, roots = scene
    strands, counts = strands_at(roots[:500])
    # An empty hair zone leaves every root where it is.
    out, push, spread = fitter.hair_texture(strands, counts, tex, fh, np.zeros(0, np.int64))
    assert out.tobytes() == strands.tobytes() and not push.any() and not spread.any()
    # No strands: empty arrays.
    out, push, spread = fitter.hair_texture(np.zeros((0, 3)), np.zeros(0, np.int64), tex, fh, hair)
    assert out.shape == (0, 3) and push.shape == spread.shape == (0,)
    assert out.dtype == push.dtype == spread.dtype == np.float64
    with pytest.raises(ValueError, match=NO_FACE):
        fitter.hair_texture(strands, counts, tex, np.zeros(0, np.int64), hair)


def test_hair_texture_checks_in_order(scene):
    fitter, tex, fh, hair, roots = scene
    points, tris, uv = plane_head(N, SIZE)
    strands, counts = strands_at(roots[:10])
    two = np.zeros((4, 4, 2), np.uint8)
    bare = vh.StrandFitter(points, tris)
    with pytest.raises(ValueError, match=r"Expected \(n, 3\) array"):
        bare.hair_texture(np.zeros((3, 2)), counts, two, fh, hair)
    with pytest.raises(TypeError, match=CONTIGUOUS):
        fitter.hair_texture(np.asfortranarray(strands), counts, two, fh, hair)
    with pytest.raises(ValueError, match="The strands' point counts don't add up to their points"):
        bare.hair_texture(strands, counts[:-1], two, fh, hair)
    # Corner UVs come before the channel count.
    with pytest.raises(ValueError, match=NO_UV):
        bare.hair_texture(strands, counts, two, fh, hair)
    with pytest.raises(ValueError, match=CHANNELS):
        fitter.hair_texture(strands, counts, two, np.array([-1]), hair)
    with pytest.raises(TypeError, match=CONTIGUOUS):
        fitter.hair_texture(strands, counts, tex[:, ::2], np.array([-1]), hair)
    for bad in ([-1], [len(tris)]):
        with pytest.raises(ValueError, match=ZONE):
            fitter.hair_texture(strands, counts, tex, np.array(bad, np.int64), hair)
        with pytest.raises(ValueError, match=ZONE):
            fitter.hair_texture(strands, counts, tex, fh, np.array(bad, np.int64))
    with pytest.raises(TypeError, match=CONTIGUOUS):
        fitter.hair_texture(strands, counts, tex, np.repeat(fh, 2)[::2], hair)
    with pytest.raises(TypeError):
        fitter.hair_texture(strands, counts, tex.astype(np.float64), fh, hair)
    empty_head = vh.StrandFitter(points, np.zeros((0, 3), np.int64), np.zeros((0, 3, 2)))
    with pytest.raises(ValueError, match=NO_TRIANGLE):
        empty_head.hair_texture(strands, counts, tex, np.zeros(0, np.int64), np.zeros(0, np.int64))
    assert vh.StrandFitter.hair_texture.__text_signature__ == \
        "($self, strands, counts, tex_pixels, fh_zone_tris, hair_zone_tris)"


def test_hair_texture_degenerate_texel(scene):
    """Root triangles without area give a texel of 0: the spread's blur width is capped."""
    _, tex, fh, hair, roots = scene
    points, tris, uv = plane_head(N, SIZE)
    flat = points.copy()
    flat[:, 1] = 0.0
    fitter = vh.StrandFitter(flat, tris, uv)
    r = roots[::7].copy()
    r[:, 1] = 0.0
    strands, counts = strands_at(r)
    out, push, spread = ends(lambda: fitter.hair_texture(strands, counts, tex, fh, hair))
    assert np.isfinite(out).all() and (push < 0.03).all() and (spread < 0.03).all()


def uv_cells(uv):
    def axis(a):
        return np.minimum(1023, np.floor(np.maximum(0.0, np.nan_to_num(1024.0 * a, nan=0.0)))).astype(int)
    return axis(uv[:, 1]), axis(uv[:, 0])


def numpy_spread(target, uvs, sigma):
    """The spread phase transcribed: six iterations of count raster, blur (the module's own), NumPy
    gradients and the bounded, accepted steps."""
    grown = target.astype(bool)
    if grown.any():
        from scipy import ndimage
        grown = ndimage.binary_dilation(grown, ndimage.generate_binary_structure(2, 1))
    cur = uvs.copy()
    for _ in range(6):
        counts = np.zeros((1024, 1024))
        y, x = uv_cells(cur)
        np.add.at(counts, (y, x), 1.0)
        dens = probe.gaussian_blur_grid(counts, sigma)
        gv, gu = np.gradient(dens)
        d = np.fmax(dens[y, x], 0.001)
        su = gu[y, x] * (-0.6 * sigma) / d
        sv = gv[y, x] * (-0.6 * sigma) / d
        s = np.fmax(np.sqrt(su * su + sv * sv), 1.0)
        su, sv = su / s, sv / s
        ou = (cur[:, 0] + su / 1024.0) - uvs[:, 0]
        ov = (cur[:, 1] + sv / 1024.0) - uvs[:, 1]
        keep = np.fmin(sigma / np.fmax(1024.0 * np.sqrt(ou * ou + ov * ov), 1e-9), 1.0)
        cand = np.column_stack([uvs[:, 0] + ou * keep, uvs[:, 1] + ov * keep])
        cy, cx = uv_cells(cand)
        ok = grown[cy, cx]
        cur[ok] = cand[ok]
    return cur - uvs


@pytest.mark.parametrize("sigma", [0.4, 5.5, 40.0, 256.0])
def test_spread_moves_match_numpy(sigma):
    rng = np.random.default_rng(int(sigma * 10))
    target = np.zeros((1024, 1024), np.uint8)
    target[40:1000, 10:1020] = 1
    target[300:310] = 0
    uvs = np.vstack([rng.normal(0.5, 0.05, (3000, 2)), rng.uniform(0, 1, (300, 2)),
                     [[0.0, 0.0], [1.0, 1.0], [0.0001, 0.9999], [0.5, 0.0]]])
    uvs = np.ascontiguousarray(uvs)
    got = probe.fitter_spread_moves(target, uvs, sigma)
    assert got.tobytes() == numpy_spread(target, uvs, sigma).tobytes()


def city_dilate(mask, r):
    from scipy import ndimage
    if r == 0 or not mask.any():
        return mask.copy()
    return ndimage.distance_transform_cdt(~mask, metric="taxicab") <= r


def city_erode(mask, r):
    from scipy import ndimage
    padded = np.pad(mask, 1)
    return (ndimage.distance_transform_cdt(padded, metric="taxicab") > r)[1:-1, 1:-1]


def numpy_gap_push(target, uvs, t):
    """The gap push transcribed with SciPy masks and the module's transforms and blur."""
    from scipy import ndimage
    r1 = max(int(np.floor(0.0012 / t + 0.5)), 1)
    r2 = int(0.012 / t)
    y, x = uv_cells(uvs)
    pts = np.zeros((1024, 1024), bool)
    pts[y, x] = True
    filled = ndimage.binary_fill_holes(city_dilate(pts, r1))
    cov = city_dilate(city_erode(filled, r1), r1)
    gap = target.astype(bool) & ~cov & city_dilate(cov, r2)
    labels, _ = ndimage.label(gap)
    touching = np.isin(labels, np.unique(labels[city_dilate(cov, 2) & (labels > 0)])) & (labels > 0)
    if not touching.any():
        return np.zeros_like(uvs)
    free = ~(cov | touching)
    nr, nc = probe.grid_nearest_sites((~cov).astype(np.uint8))
    fd = probe.grid_distance_core(free.astype(np.uint8))
    yy, xx = np.indices((1024, 1024))
    a = (nc - xx).astype(float)
    b = (nr - yy).astype(float)
    edge = np.sqrt(a * a + b * b)
    depth = np.where(cov, fd[nr, nc], 0.0)
    blur = lambda g: probe.gaussian_blur_grid(g, 3.0)
    push = np.fmin(float(r2), np.fmax(0.0, blur(depth) / np.fmax(blur(cov.astype(float)), 1e-6) - 0.001 / t))
    A, B = blur(a)[y, x], blur(b)[y, x]
    fade = np.fmin(np.fmax(1.0 - edge[y, x] * t / 0.02, 0.0), 1.0)
    L = np.fmax(np.sqrt(A * A + B * B), 1e-9)
    scale = fade * push[y, x] / 1024.0
    return np.column_stack([scale * A / L, scale * B / L])


@pytest.mark.parametrize("texel", [SIZE / 1024, 0.00025])
def test_gap_push_matches_numpy(texel):
    rng = np.random.default_rng(11)
    target = np.zeros((1024, 1024), np.uint8)
    target[150:850, 100:900] = 1
    target[400:420, 600:900] = 0     # splits the uncovered part into two gaps
    target[900:960, 100:200] = 1     # a gap that stays away from the roots
    blob = rng.normal([0.4, 0.45], [0.08, 0.1], (6000, 2))
    holes = np.linalg.norm(blob - [0.4, 0.45], axis=1) < 0.03  # an enclosed hole gets filled
    uvs = np.ascontiguousarray(np.vstack([blob[~holes], rng.uniform(0, 1, (40, 2))]))
    got = probe.fitter_gap_push_moves(target, uvs, texel)
    want = numpy_gap_push(target, uvs, texel)
    assert (np.abs(got).sum(1) > 0).sum() > 200
    assert got.tobytes() == want.tobytes()

"""Hair cards in texture space: samplers, orientation field, wave, card analysis (probe entries)."""
import math
import os

import numpy as np
import pytest
import scipy.ndimage as ndi
from scipy.signal import hilbert

probe = pytest.importorskip("vanto_hairkit_probe")

FAR = "A card's coverage UVs reach far outside the texture"
MASK64 = (1 << 64) - 1


# --- fixtures ----------------------------------------------------------------------------------


def quad_card(u0, u1, v0, v1, point=None):
    """Two triangles over the UV rectangle; 3-D points from `point(u, v)` (default: a plane)."""
    point = point or (lambda u, v: (u * 0.1, v * 0.2, 0.0))
    uvs = [(u0, v0), (u1, v0), (u1, v1), (u0, v1)]
    pts = np.array([point(u, v) for u, v in uvs], float)
    tris = np.array([[0, 1, 2], [0, 2, 3]], np.int64)
    cuv = np.array([[uvs[i] for i in t] for t in tris], float)
    return pts, tris, cuv


def merge(*meshes):
    pts, tris, cuv, off = [], [], [], 0
    for p, t, c in meshes:
        pts.append(p)
        tris.append(t + off)
        cuv.append(c)
        off += len(p)
    return np.concatenate(pts), np.concatenate(tris), np.concatenate(cuv)


def texture(h, w, value=255, channels=2):
    t = np.zeros((h, w, channels), np.uint8)
    t[..., 1] = value
    return t


def analyse(mesh, tex, group=None, up=None, colour=None):
    pts, tris, cuv = mesh
    group = np.arange(len(tris), dtype=np.int64) if group is None else np.asarray(group, np.int64)
    return probe.analyse_card(pts, tris, cuv if colour is None else colour, cuv, tex, group, up)


# --- sampling ------------------------------------------------------------------------------------


GRID = np.arange(20.0).reshape(4, 5) ** 1.5


@pytest.mark.parametrize(
    "x, y, expected",
    [
        (2.0, 1.0, GRID[1, 2]),
        (4.0, 1.0, 0.001 * GRID[1, 3] + 0.999 * GRID[1, 4]),
        (-3.0, -7.0, GRID[0, 0]),
        (float("nan"), 2.0, GRID[2, 0]),
        (1.25, 2.5, 0.5 * (0.75 * GRID[2, 1] + 0.25 * GRID[2, 2]) + 0.5 * (0.75 * GRID[3, 1] + 0.25 * GRID[3, 2])),
        (99.0, 99.0, None),
    ],
)
def test_sample_grid(x, y, expected):
    got = probe.card_sample_grid(GRID, np.array([x]), np.array([y]))[0]
    if expected is None:  # both clamps: mostly the last cell
        fx = fy = 0.999
        a, b, c, d = GRID[2, 3], GRID[2, 4], GRID[3, 3], GRID[3, 4]
        expected = (1 - fy) * ((1 - fx) * a + fx * b) + fy * ((1 - fx) * c + fx * d)
    assert got == pytest.approx(expected, rel=1e-14)
    # The same value through a Fortran-ordered copy and through each component of a vector grid.
    assert probe.card_sample_grid(np.asfortranarray(GRID), np.array([x]), np.array([y]))[0] == got
    vg = np.stack([GRID, -GRID, 2 * GRID], axis=2)
    assert np.array_equal(probe.card_sample_grid(vg, np.array([x]), np.array([y]))[0], [got, -got, 2 * got])


def srgb(b):
    s = b / 255
    return s / 12.92 if s <= 0.04045 else ((s + 0.055) / 1.055) ** 2.4


def test_sample_texture_corners_and_conversions():
    rng = np.random.default_rng(1)
    tex = rng.integers(0, 256, size=(5, 7, 3), dtype=np.uint8)

    def one(u, v, ch, s):
        return probe.card_sample_texture(tex, np.array([u]), np.array([v]), ch, s)[0]

    # (0, 0): the bottom-left texel of the image at full weight.
    assert one(0.0, 0.0, 2, False) == tex[4, 0, 2] / 255
    assert one(0.0, 0.0, 0, True) == srgb(tex[4, 0, 0])
    # (1, 1): clamped to W - 1.001 and H - 1.001, mostly the top-right texel.
    tx, ty = 7 - 1.001, 5 - 1.001
    fx, fy = tx - 5, ty - 3
    lo, up = tex[1, 5:7, 1] / 255, tex[0, 5:7, 1] / 255
    want = (1 - fy) * ((1 - fx) * lo[0] + fx * lo[1]) + fy * ((1 - fx) * up[0] + fx * up[1])
    assert one(1.0, 1.0, 1, False) == pytest.approx(want, rel=1e-14)
    # Blending after conversion (linear light), against a NumPy transcription at random spots.
    u = rng.uniform(-0.2, 1.2, 50)
    v = rng.uniform(-0.2, 1.2, 50)
    table = np.array([srgb(b) for b in range(256)])
    tx = np.clip(u * 7 - 0.5, 0, 7 - 1.001)
    ty = np.clip(v * 5 - 0.5, 0, 5 - 1.001)
    ix, iy = tx.astype(int), ty.astype(int)
    fx, fy = tx - ix, ty - iy
    lower, upper = 4 - iy, 3 - iy
    conv = table[tex[..., 2]]
    want = (1 - fy) * ((1 - fx) * conv[lower, ix] + fx * conv[lower, ix + 1]) + fy * (
        (1 - fx) * conv[upper, ix] + fx * conv[upper, ix + 1]
    )
    got = probe.card_sample_texture(tex, u, v, 2, True)
    assert np.allclose(got, want, rtol=1e-14, atol=0)
    assert np.array_equal(probe.card_sample_texture(np.asfortranarray(tex), u, v, 2, True), got)


def test_srgb_bytes():
    tex = np.zeros((2, 2, 1), np.uint8)
    for b, want in ((10, (10 / 255) / 12.92), (255, 1.0), (0, 0.0), (128, srgb(128))):
        tex[...] = b
        assert probe.card_sample_texture(tex, np.array([0.3]), np.array([0.6]), 0, True)[0] == want


# --- random streams and statistics --------------------------------------------------------------


def splitmix_normals(state, count):
    out = []

    def draw():
        nonlocal state
        state = (state + 0x9E3779B97F4A7C15) & MASK64
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
        return (z ^ (z >> 31)) >> 11

    for _ in range(count):
        u1 = draw() * 2.0**-53
        u2 = draw() * 2.0**-53
        out.append(math.sqrt(-2.0 * math.log(1.0 - u1)) * math.cos(2.0 * math.pi * u2))
    return out, state


@pytest.mark.parametrize("seed", [0, 1, 0xDEADBEEF, MASK64])
def test_normal_draw_matches_splitmix_transcription(seed):
    got, state = probe.draw_normals(seed, 200)
    want, want_state = splitmix_normals(seed, 200)
    assert got.tolist() == want and state == want_state


def test_median_of_and_gap():
    rng = np.random.default_rng(3)
    for n in (1, 2, 7, 100, 101):
        x = rng.normal(size=n)
        assert probe.median_of(x) == np.median(x)
    # Total order: -0 before +0, NaN last (positive NaN) or first (negative NaN).
    assert math.copysign(1, probe.median_of(np.array([0.0, -0.0, -0.0]))) == -1
    assert math.copysign(1, probe.median_of(np.array([0.0, -0.0, 0.0]))) == 1
    assert probe.median_of(np.array([np.nan, 1.0, 2.0])) == 2.0
    assert probe.median_of(np.array([-np.nan, 1.0, 2.0])) == 1.0
    assert probe.median_of(np.array([1.0, np.inf])) == np.inf
    a, b, lab = np.array([1.0, 5, 2]), np.array([0.0, 1, 4]), np.array([0, 1, 0], np.uint64)
    assert probe.median_gap(a, b, lab, 0) == 0.5
    assert probe.median_gap(a, b, lab, 2) == math.inf
    assert probe.median_gap(a, b[:2], lab, 0) == 1.0  # the shortest list bounds the entries


def test_band_mean_point():
    pts = np.arange(18.0).reshape(6, 3)
    flags = np.array([1, 0, 1, 1, 0, 1], np.uint8)
    assert probe.card_band_mean_point(flags, pts, 1, 4) == tuple(pts[[2, 3]].mean(axis=0))
    assert probe.card_band_mean_point(flags, pts, 1, 2) is None
    assert probe.card_band_mean_point(flags, pts, 4, 1) is None  # end before start: empty


# --- orientation ------------------------------------------------------------------------------


def orientation_reference(cov, rs, cs):
    def blur(x, s):
        return ndi.gaussian_filter(x, s, mode="reflect", truncate=4.0)

    b = blur(cov, 1.0)
    gy, gx = np.gradient(b, axis=0), np.gradient(b, axis=1)
    jxx, jxy, jyy = blur(gx * gx, 2.0), blur(gx * gy, 2.0), blur(gy * gy, 2.0)
    theta = 0.5 * np.arctan2(2 * jxy, jxx - jyy)
    t = jxx + jyy
    c = np.sqrt(4 * jxy**2 + (jxx - jyy) ** 2) / (t + 1e-9) * np.clip(t / 1e-4, 0, 1)
    coherence = (c * t).sum() / max(t.sum(), 1e-9)
    mask = cov > 0.12
    a, bb, k = jxx / cs**2, jyy / rs**2, jxy / (rs * cs)
    d = a - bb
    w = np.sqrt(4 * k**2 + d**2)
    s = np.abs(np.sin(0.5 * np.arctan2(2 * k, d)))
    mis = (s * w)[mask].sum() / w[mask].sum() if w[mask].sum() > 0 else 0.0
    m = np.where(mask, c, 0.0)
    vx, vy = m * np.cos(2 * theta), m * np.sin(2 * theta)
    rows = cov.shape[0]
    maxlag = min(max(rows // 2, 1), 40)
    length, prev = math.inf, 1.0
    for lag in range(1, maxlag):
        num = (vx[:-lag] * vx[lag:] + vy[:-lag] * vy[lag:]).sum()
        den = (m[:-lag] * m[lag:]).sum()
        rho = num / max(den, 1e-9)
        if rho < 0.5:
            length = ((prev - 0.5) / max(prev - rho, 1e-9) + (lag - 1)) * rs
            break
        prev = rho
    x = c * np.where(np.cos(theta) >= 0, -np.sin(theta), np.sin(theta))
    y = np.maximum(1 - c + c * np.abs(np.cos(theta)), 0.2)
    x = np.minimum(1.5 * y, np.maximum(-1.5 * y, x))
    h = np.hypot(x, y)
    return np.stack([x / h, y / h], axis=2), coherence, mis, length


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_orientation_matches_scipy_transcription(seed):
    rng = np.random.default_rng(seed)
    cov = ndi.gaussian_filter(rng.uniform(0, 1, (60, 20)), 0.7)
    cov[:, :3] = 0.0
    for rs, cs in ((1e-3, 1e-3), (2.5e-4, 7e-4)):
        flow, coh, mis, length = probe.card_orientation(cov, rs, cs)
        rflow, rcoh, rmis, rlength = orientation_reference(cov, rs, cs)
        assert np.allclose(flow, rflow, rtol=0, atol=1e-10)
        assert coh == pytest.approx(rcoh, abs=1e-10)
        assert mis == pytest.approx(rmis, abs=1e-10)
        assert length == pytest.approx(rlength, rel=1e-10)
        assert (flow[..., 1] > 0).all()


def test_orientation_edge_cases():
    # Constant: no gradient anywhere.
    flow, coh, mis, length = probe.card_orientation(np.full((20, 8), 0.7), 0.002, 0.001)
    assert (flow == [0.0, 1.0]).all() and coh == 0.0 and mis == 0.0 and length == 0.001
    # Column stripes: strands straight down the card.
    cols = (np.arange(30) % 6 < 3).astype(float)
    flow, coh, mis, length = probe.card_orientation(np.tile(cols, (40, 1)), 0.001, 0.001)
    assert np.allclose(flow, [0.0, 1.0], atol=1e-12) and coh > 0.9 and mis == 0.0 and length == math.inf
    # Row stripes: the flow turned at most atan(1.5) from straight down, misalignment near 1.
    flow, coh, mis, length = probe.card_orientation(np.tile(cols[:, None], (1, 40)), 0.001, 0.001)
    ang = np.degrees(np.arctan2(np.abs(flow[..., 0]), flow[..., 1]))
    assert ang.max() == pytest.approx(math.degrees(math.atan(1.5)), abs=1e-9)
    assert (flow[..., 0] <= 0).all() and mis > 0.99


def test_orientation_lag_count():
    """A 6-row grid tries lags 1 and 2 only; 100 rows try 1 to 39 (a field that never decorrelates)."""
    rng = np.random.default_rng(5)
    for rows in (6, 7, 100):
        cov = ndi.gaussian_filter(rng.uniform(0, 1, (rows, 12)), 1.0)
        assert probe.card_orientation(cov, 1e-3, 1e-3)[3] == pytest.approx(orientation_reference(cov, 1e-3, 1e-3)[3])


# --- wave -------------------------------------------------------------------------------------


def band(rows, cols, centre, half=3.5):
    c = np.arange(cols)
    return np.clip(half - np.abs(c[None, :] - np.asarray(centre, float)[:, None]), 0, 1)


def swinging(rows=200, cols=40, period=20, amp=3.0):
    r = np.arange(rows)
    return band(rows, cols, cols / 2 + amp * np.sin(2 * np.pi * r / period))


def test_wave_example_and_short_wavelength():
    cov = swinging()
    w = probe.card_wave(cov, 0.001, 0.001)
    assert w is not None and w["score"] == 1.0
    assert all(len(w[k]) == 200 for k in ("centre", "shift", "quadrature", "spread"))
    ac = [np.dot(w["shift"][: 200 - k], w["shift"][k:]) for k in range(100)]
    assert int(np.argmax(ac[4:99])) + 4 == 20  # a 20 mm wavelength at 1 mm a row
    assert min(w["spread"]) >= 1.0
    assert np.allclose(w["quadrature"], hilbert(w["shift"]).imag, atol=1e-10)
    assert probe.card_wave(cov, 0.0001, 0.001) is None


def test_wave_covered_row_count_and_tip_rows():
    # A swing of period 5 rows: 15 covered rows give none, 16 give the wave (over rows 0 .. 15).
    r = np.arange(40)
    base = band(40, 60, 30 + 4 * np.sin(2 * np.pi * r / 5))
    for covered in (15, 16):
        cov = base.copy()
        cov[covered:] = 0.0
        w = probe.card_wave(cov, 0.001, 0.001)
        assert (w is None) if covered == 15 else (w["score"] == 1.0 and len(w["shift"]) == 16)
    # Rows after the last covered row are left out; rows before the first take its centre.
    base = swinging(rows=60, cols=40, period=10, amp=3.0)
    cov = base.copy()
    cov[:5] = 0.0
    cov[50:] = 0.0
    w = probe.card_wave(cov, 0.0005, 0.001)
    assert w is not None and len(w["centre"]) == 50
    # Faint coverage (below the threshold) at the edge of the leading rows changes nothing.
    cov2 = cov.copy()
    cov2[:5, 0] = 0.05
    assert probe.card_wave(cov2, 0.0005, 0.001)["centre"].tolist() == w["centre"].tolist()


def test_wave_straight_and_wide_bands_give_none():
    assert probe.card_wave(band(200, 40, np.full(200, 20.0)), 0.001, 0.001) is None
    # Two swinging bands along opposite edges of a 20-column card: spread too wide.
    r = np.arange(200)
    sw = 1.5 * np.sin(2 * np.pi * r / 20)
    cov = np.maximum(band(200, 20, 2 + sw, 2.5), band(200, 20, 17 + sw, 2.5))
    assert probe.card_wave(cov, 0.001, 0.003) is None
    assert probe.card_wave(band(200, 20, 10 + sw, 2.5), 0.001, 0.003) is not None


@pytest.mark.parametrize("n", [1, 2, 31, 32, 257])
def test_quadrature_is_hilbert(n):
    x = np.random.default_rng(n).normal(size=n)
    assert np.allclose(probe.card_quadrature(x), hilbert(x).imag, atol=1e-10)
    j = np.arange(32)
    assert np.allclose(probe.card_quadrature(np.cos(2 * np.pi * j / 8)), np.sin(2 * np.pi * j / 8), atol=1e-12)


# --- card analysis --------------------------------------------------------------------------------


def test_single_quad_card():
    mesh = quad_card(0.25, 0.5, 0.1, 0.6, lambda u, v: (u * 0.08, v * 0.2, 0.01))
    a = analyse(mesh, texture(1024, 1024))
    assert (a["rows"], a["cols"]) == (math.ceil(0.5 * 1024 * 0.5) + 1, math.ceil(0.25 * 1024 * 0.5) + 1)
    area = (0.25 * 0.08) * (0.5 * 0.2)
    assert a["areas"].sum() == pytest.approx(area, rel=1e-3)
    assert a["covered_area"] == pytest.approx(area, rel=1e-3)
    assert a["covered_width"] == pytest.approx(0.25 * 0.08, rel=1e-3)
    assert np.allclose(a["normals"], [0.0, 0.0, -1.0], atol=1e-12)  # columns along +x, rows down -y
    assert (a["areas"][-1] == 0).all() and (a["areas"][:, -1] == 0).all()
    assert np.allclose(a["root_point"], (0.375 * 0.08, 0.6 * 0.2, 0.01))
    assert a["column_spacing"] == pytest.approx(0.25 * 0.08 / (a["cols"] - 1))
    assert a["widths"] is None and a["wave"] is None
    assert a["triangles"].size == 0 and a["card"] == 0 and a["left_out"] is False


@pytest.mark.parametrize(
    "du, dv, shape",
    [(0.001, 0.5, None), (0.004, 0.5, (257, 4)), (0.5, 0.0078, None), (0.5, 0.0098, (7, 257))],
)
def test_grid_size_limits(du, dv, shape):
    a = analyse(quad_card(0.1, 0.1 + du, 0.2, 0.2 + dv), texture(1024, 1024))
    assert (a is None) if shape is None else ((a["rows"], a["cols"]) == shape)


def flip_texture(top, middle, bottom, size=64):
    t = texture(size, size, middle)
    t[: size // 4, :, 1] = top
    t[-size // 4 :, :, 1] = bottom
    return t


@pytest.mark.parametrize("bottom, flips", [(80, True), (77, False), (60, False)])
def test_root_end_by_coverage(bottom, flips):
    a = analyse(quad_card(0.0, 1.0, 0.0, 1.0), flip_texture(60, 70, bottom))
    assert a["coverage"][0, 16] * 255 == pytest.approx(bottom if flips else 60)
    # The positions flip with the coverage: row 0 lies at v = 0 (y = 0) after a flip.
    assert a["positions"][0, 0, 1] == pytest.approx(0.0 if flips else 0.2)


@pytest.mark.parametrize(
    "end, bottom, flips",
    [
        ((0.0, 0.1, 0.01), 60, True),  # clearly further along up: flips against the coverage rule
        ((0.1, 0.01, 0.0), 60, False),  # not clear: the coverage decides (no flip)
        ((0.1, 0.01, 0.0), 80, True),  # not clear: the coverage decides (flip)
    ],
)
def test_root_end_with_up(end, bottom, flips):
    e = np.array(end)
    mesh = quad_card(0.0, 1.0, 0.0, 1.0, lambda u, v: tuple(e * (1 - v) + np.array([0.0, 0.0, u * 0.01])))
    a = analyse(mesh, flip_texture(60, 70, bottom), up=(0.0, 1.0, 0.0))
    row0 = a["positions"][0].mean(axis=0)
    assert np.allclose(row0, e * (1 if flips else 0) + [0, 0, 0.005], atol=1e-9)


def cells_mesh(extra_cells):
    """A 64-texel texture; a degenerate triangle spans the grid (17 x 17 cells) and a quad covers
    rows 2..3 of columns 1..5 (10 cells); every extra cell gets its own small quad."""
    cell = 1 / 32  # cell pitch in UV
    deg = (np.array([[0, 0, 0], [1, 1, 0], [2, 2, 0]], float), np.array([[0, 1, 2]], np.int64),
           np.array([[[0.0, 0.0], [0.5, 0.5], [0.25, 0.25]]]))
    pt = lambda u, v: (u, v, 0.0)
    # Rows run down from v = 0.5: row r sits at v = 0.5 - r * cell.
    main = quad_card(0.7 * cell, 5.3 * cell, 0.5 - 3.3 * cell, 0.5 - 1.7 * cell, pt)
    parts = [deg, main]
    for r, c in extra_cells:
        parts.append(quad_card((c - 0.3) * cell, (c + 0.3) * cell, 0.5 - (r + 0.3) * cell, 0.5 - (r - 0.3) * cell, pt))
    return merge(*parts)


def test_on_card_cell_count():
    tex = texture(64, 64)
    assert analyse(cells_mesh([(8, 10)]), tex) is None  # 11 cells
    a = analyse(cells_mesh([(8, 10), (8, 12)]), tex)  # 12 cells
    assert a is not None and (a["rows"], a["cols"]) == (17, 17)
    # Row 0 has no on-card cell: the root point is the mean of all of row 0 (filled copies).
    assert not (a["coverage"][0] > 0).any()
    assert np.allclose(a["root_point"], a["positions"][0].mean(axis=0), rtol=1e-14)


def test_left_out_rule_and_card_numbers():
    pts, tris, cuv = merge(quad_card(0.0, 0.5, 0.0, 0.5), quad_card(0.5, 1.0, 0.5, 1.0))
    groups = [np.array([0, 1, 2, 3]), np.array([], np.int64), np.array([0, 1])]
    tex = texture(64, 64)
    for flagged, left_out in (([0, 1], False), ([0, 1, 3], True)):
        left = np.zeros(4, bool)
        left[flagged] = True
        recs = probe.analyse_cards(pts, tris, cuv, cuv, tex, groups, left)
        assert [r["card"] for r in recs] == [0, 2]
        assert recs[0]["left_out"] is left_out and recs[1]["left_out"] is True
        assert recs[0]["triangles"].tolist() == [0, 1, 2, 3]
    recs = probe.analyse_cards(pts, tris, cuv, cuv, tex, groups)
    assert [r["left_out"] for r in recs] == [False, False]


def test_widths_are_twice_the_distance_to_bare_cells():
    tex = texture(128, 128, 200)
    tex[:, ::9, 1] = 0
    tex[40:50, :, 1] = 10
    mesh = quad_card(0.0, 0.7, 0.0, 0.9, lambda u, v: (u * 0.05 + v * v * 0.01, v * 0.3, u * u * 0.02))
    a = analyse(mesh, tex)
    pos = a["positions"]
    rs = np.median(np.linalg.norm(pos[1:] - pos[:-1], axis=2))
    bare = a["coverage"] <= 0.12
    assert bare.any() and not bare.all()
    want = 2 * ndi.distance_transform_edt(~bare, sampling=(rs, a["column_spacing"]))
    assert np.allclose(a["widths"], want, rtol=1e-12, atol=0)


@pytest.mark.parametrize(
    "u1, v1, ok",
    [(1.4, 1.4, True), (3.0, 3.0, False), (1e300, 0.5, False), (np.inf, 0.5, False), (0.5, -np.inf, False)],
)
def test_oversized_cards(u1, v1, ok):
    mesh = quad_card(0.0, u1, 0.0, v1) if np.isfinite(v1) else quad_card(0.0, u1, v1, 0.5)
    tex = texture(64, 64)
    if ok:
        assert analyse(mesh, tex) is not None
    else:
        with pytest.raises(ValueError, match=FAR):
            analyse(mesh, tex)
        pts, tris, cuv = mesh
        with pytest.raises(ValueError, match=FAR):
            probe.analyse_cards(pts, tris, cuv, cuv, tex, [np.array([0, 1])])


@pytest.mark.parametrize("bad", ["nan_uv", "nan_point", "inf_point", "nan_colour", "all_nan_uv"])
def test_non_finite_inputs_never_fault(bad):
    pts, tris, cuv = quad_card(0.1, 0.6, 0.1, 0.6)
    colour = cuv.copy()
    if bad == "nan_uv":
        cuv = cuv.copy()
        cuv[1, 2, 0] = np.nan
    elif bad == "all_nan_uv":
        cuv = np.full_like(cuv, np.nan)
    elif bad == "nan_point":
        pts[2, 1] = np.nan
    elif bad == "inf_point":
        pts[0, 0] = np.inf
    else:
        colour[0, 0, 1] = np.nan
    a = analyse((pts, tris, cuv), texture(64, 64, 180), colour=colour)
    assert a is None or a["rows"] >= 6


def test_no_hair_gives_none():
    assert analyse(quad_card(0.1, 0.6, 0.1, 0.6), texture(64, 64, 0)) is None


def test_shared_edge_takes_the_later_triangle():
    # Two triangles meet on the diagonal with different colour UVs; cells on it take the later one.
    pts, tris, cuv = quad_card(0.0, 0.5, 0.0, 0.5)
    colour = cuv.copy()
    colour[1] += 10.0
    a = analyse((pts, tris, cuv), texture(64, 64), colour=colour)
    assert a["rows"] == a["cols"] == 17
    diag = a["colour_uvs"][np.arange(17), 16 - np.arange(17)]  # cells on the shared edge (0,0)-(1,1)
    assert (diag > 5).all()


def test_identical_records_at_any_thread_count():
    rng = np.random.default_rng(11)
    parts = []
    for k in range(6):
        u0, v0 = rng.uniform(0, 0.5, 2)
        parts.append(quad_card(u0, u0 + 0.3, v0, v0 + 0.45, lambda u, v, k=k: (u + k, v * v, u * v)))
    pts, tris, cuv = merge(*parts)
    tex = texture(256, 256)
    tex[..., 1] = ndi.gaussian_filter(rng.uniform(0, 255, (256, 256)), 2).astype(np.uint8)
    tex[:, ::7, 1] = 0
    groups = [np.array([2 * k, 2 * k + 1]) for k in range(6)]
    runs = []
    for threads in (1, 3, 0):
        probe.set_threads(threads)
        try:
            runs.append(probe.analyse_cards(pts, tris, cuv, cuv, tex, groups))
        finally:
            probe.set_threads(0)
    assert len(runs[0]) == 6
    for other in runs[1:]:
        for a, b in zip(runs[0], other):
            for key, value in a.items():
                if isinstance(value, np.ndarray):
                    assert value.tobytes() == b[key].tobytes(), key
                elif isinstance(value, dict):
                    assert all(np.array_equal(value[k], b[key][k]) for k in value), key
                else:
                    assert value == b[key] or (value != value and b[key] != b[key]), key


def test_cards_whose_records_cannot_fit_together_are_refused_up_front():
    pts, tris, cuv = quad_card(0.0, 1.4, 0.0, 1.4)
    tex = texture(2048, 2048)
    cells = (math.ceil(1.4 * 2048 * 0.5) + 1) ** 2
    physical = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    count = physical // (cells * 104) + 1
    with pytest.raises(MemoryError):
        probe.analyse_cards(pts, tris, cuv, cuv, tex, [np.array([0, 1])] * count, None, True)


def test_random_hostile_cards():
    """Random strips with wild, NaN and infinite UVs and points: records or the card error, never a fault."""
    rng = np.random.default_rng(21)
    tex = texture(96, 80, 0)
    tex[..., 1] = rng.integers(0, 256, (96, 80))
    specials = np.array([np.nan, np.nan, np.inf, -np.inf, 1e300, -0.0, 0.5])
    for trial in range(24):
        t = int(rng.integers(1, 12))
        pts = rng.normal(0, 0.05, (t * 3, 3))
        cuv = rng.uniform(-0.1, 1.1, (t, 3, 2))
        colour = rng.uniform(0, 1, (t, 3, 2))
        for arr in (pts, cuv, colour):
            flat = arr.reshape(-1)
            k = int(rng.integers(0, 3))
            flat[rng.integers(0, flat.size, k)] = rng.choice(specials, k)
        tris = np.arange(t * 3, dtype=np.int64).reshape(t, 3)
        groups = [np.arange(t), np.arange(0, t, 2), np.array([], np.int64)]
        try:
            recs = probe.analyse_cards(pts, tris, colour, cuv, tex, groups, np.ones(t, bool))
        except ValueError as e:
            assert str(e) == FAR
            continue
        for r in recs:
            assert r["positions"].shape == (r["rows"], r["cols"], 3) and r["rows"] >= 6 and r["cols"] >= 3


def brute_nearest(on):
    """Nearest set cell of every cell; ties to the lowest column, then the lowest row."""
    sr, sc = np.nonzero(on)
    order = np.lexsort((sr, sc))
    sr, sc = sr[order], sc[order]
    rows, cols = on.shape
    out = np.empty((rows, cols, 2), np.int64)
    for r in range(rows):
        for c in range(cols):
            k = int(np.argmin((sr - r) ** 2 + (sc - c) ** 2))
            out[r, c] = sr[k], sc[k]
    return out


def test_record_of_a_triangle_card_against_its_parts():
    """One triangle covers about half the grid: the fill, the sampling at grid UVs, the spacings,
    areas, normals and root point, and the orientation and wave of the record's own coverage."""
    rng = np.random.default_rng(4)
    tex = np.zeros((80, 64, 3), np.uint8)
    rr, cc = np.mgrid[0:80, 0:64]
    tex[..., 1] = np.clip(128 + 120 * np.sin(cc * 0.9 + 2 * np.sin(rr * 0.3)), 1, 255)
    u0, u1, v0, v1 = 0.1, 0.8, 0.05, 0.9
    uv = np.array([[[u0, v1], [u1, v1], [u0, v0]]])  # wide at the top: the top stays the root end
    point = lambda u, v: (u * 0.1, v * 0.3, (u - 0.4) ** 2 * 0.05)
    pts = np.array([point(*c) for c in uv[0]])
    colour = rng.uniform(0, 1, (1, 3, 2))
    a = probe.analyse_card(pts, np.array([[0, 1, 2]], np.int64), colour, uv, tex, np.array([0]), None)
    rows, cols = a["rows"], a["cols"]
    assert (rows, cols) == (math.ceil((v1 - v0) * 80 * 0.5) + 1, math.ceil((u1 - u0) * 64 * 0.5) + 1)
    cov, pos = a["coverage"], a["positions"]
    on = cov > 0
    assert 0 < on.sum() < rows * cols
    band = max(rows // 6, 2)
    assert not cov[-band:].mean() > 1.3 * cov[:band].mean()
    assert pos[0, 0, 1] == pytest.approx(v1 * 0.3)
    # Coverage of on-card cells: the texture at the cell's own grid UV.
    r, c = np.nonzero(on)
    ug = np.where(c < cols - 1, u0 + c * ((u1 - u0) / (cols - 1)), u1)
    vg = np.where(r < rows - 1, v1 + r * ((v0 - v1) / (rows - 1)), v0)
    assert np.array_equal(cov[on], probe.card_sample_texture(tex, ug, vg, 1, False))
    # Off-card cells repeat their nearest on-card cell.
    near = brute_nearest(on)
    assert np.array_equal(pos, pos[near[..., 0], near[..., 1]])
    assert np.array_equal(a["colour_uvs"], a["colour_uvs"][near[..., 0], near[..., 1]])
    # Spacings, areas, covered area and root point.
    vert = np.linalg.norm(pos[1:] - pos[:-1], axis=2)
    horiz = np.linalg.norm(pos[:, 1:] - pos[:, :-1], axis=2)
    rs, cs = max(np.median(vert), 1e-6), max(np.median(horiz), 1e-6)
    assert a["column_spacing"] == cs
    areas = np.zeros((rows, cols))
    areas[:-1, :-1] = vert[:, :-1] * horiz[:-1, :]
    areas[~on] = 0
    assert np.allclose(a["areas"], areas, rtol=1e-15, atol=0)
    assert a["covered_area"] == pytest.approx((cov * areas).sum(), rel=1e-12)
    assert a["covered_width"] == pytest.approx(a["covered_area"] / vert.mean(axis=1).sum(), rel=1e-12)
    row0 = pos[0][on[0]] if on[0].any() else pos[0]
    assert np.allclose(a["root_point"], row0.mean(axis=0), rtol=1e-14)
    n = np.cross(np.gradient(pos, axis=1), np.gradient(pos, axis=0))
    n /= np.maximum(np.linalg.norm(n, axis=2), 1e-12)[..., None]
    assert np.allclose(a["normals"], n, atol=1e-12)
    # The orientation and the wave of the record's coverage with its spacings.
    flow, coh, mis, length = probe.card_orientation(cov, rs, cs)
    assert np.array_equal(a["flow"], flow)
    assert (a["coherence"], a["misalignment"], a["correlation_length"]) == (coh, mis, length)
    w = probe.card_wave(cov, rs, cs)
    assert (w is None) == (a["wave"] is None)

"""StrandFitter.eyebrows: its checks and their order, the `only` flags, the brow search (moment
match, candidate scoring against SciPy's correlation, the choice), the lash-line fit with its
quadratic (against numpy.polyfit), the darkness read, and the degenerate cases."""
import math

import numpy as np
import pytest
from scipy import ndimage, signal

import vanto_hairkit_native as vh
from test_fit import plane_head
from conftest import ends

probe = pytest.importorskip("vanto_hairkit_probe")

NO_UV = "Corner UVs are required for this fit operation"
CONTIGUOUS = "The given array is not contiguous or is misaligned."
ZONE = "The cloth refers to a point it doesn't have"
ONLY = "Only mask must match strand count"
NO_TRIANGLE = "The head needs at least one triangle"
NO_PIXELS = "The darkness map has no pixels"
SIZE = 0.25  # the head plane's side: a cell is SIZE / 1024 m, the shift reach 20 cells
CELL = 1 / 1024
# Sanitizer builds run many times slower: timing bounds do not hold there.


def lying_strands(uvs, length=0.008):
    """A three-point strand lying on the plane along +u from every root UV."""
    roots = np.column_stack([uvs[:, 0] * SIZE, uvs[:, 1] * SIZE, np.zeros(len(uvs))])
    step = np.array([length / 2, length / 16, 0.0])
    pts = np.stack([roots, roots + step, roots + 2 * step], 1).reshape(-1, 3)
    return np.ascontiguousarray(pts), np.full(len(uvs), 3, np.int64)


def paint(dark, u0, u1, v0, v1, value=0.9):
    """Darkness over u0..u1, v0..v1 (image row 0 at v = 1)."""
    dark[int(round((1 - v1) * 1024)):int(round((1 - v0) * 1024)), int(round(u0 * 1024)):int(round(u1 * 1024))] = value
    return dark


BROW = (0.30, 0.42, 0.78, 0.80)   # u0, u1, v0, v1 of the brow's roots
LASH = (0.55, 0.75, 0.600, 0.604)  # a thin band low in UV: a lash line


@pytest.fixture(scope="module")
def face():
    points, tris, uv = plane_head(17, SIZE)
    fitter = vh.StrandFitter(points, tris, uv)
    rng = np.random.default_rng(3)
    brow = np.column_stack([rng.uniform(BROW[0], BROW[1], 200), rng.uniform(BROW[2], BROW[3], 200)])
    lash = np.column_stack([rng.uniform(LASH[0], LASH[1], 150), rng.uniform(LASH[2], LASH[3], 150)])
    strands, counts = lying_strands(np.vstack([brow, lash]))
    zone = np.arange(len(tris), dtype=np.int64)
    return fitter, strands, counts, zone, (points, tris, uv)


def roots_of(points, counts):
    return points[np.concatenate([[0], np.cumsum(counts)[:-1]])]


def both_dark(brow_dv=5 * CELL, lash_v=0.6055):
    """The brow's dark area moved by brow_dv in v, and a dark line just above the lash band."""
    dark = np.zeros((1024, 1024))
    paint(dark, BROW[0], BROW[1], BROW[2] + brow_dv, BROW[3] + brow_dv)
    return paint(dark, LASH[0] - 0.01, LASH[1] + 0.01, lash_v - 0.001, lash_v + 0.001)


# --- the darkness read and strand gathering ------------------------------------------------------

def test_darkness_at_corners():
    rng = np.random.default_rng(1)
    dark = rng.random((3, 5))
    uvs = np.array([[1.0, 0.5], [0.5, 1.0], [0.5, 0.0], [-0.5, 0.5], [np.nan, 0.2], [0.3, np.nan],
                    [0.999, 0.001], [2.0, -3.0]])
    uvs = np.vstack([uvs, rng.uniform(-0.2, 1.2, (200, 2))])
    got = probe.fitter_darkness_at(dark, uvs)

    def whole(x, top):
        x = np.where(np.isnan(x), 0.0, x)
        return np.minimum(top, np.maximum(0.0, x)).astype(int)

    cols = whole(uvs[:, 0] * 5, 4)
    rows = whole((1 - uvs[:, 1]) * 3, 2)
    assert got.tobytes() == dark[rows, cols].tobytes()
    # u = 1 reads the last column, v = 1 row 0, v = 0 the last row, u = -0.5 column 0.
    assert got[:4].tolist() == [dark[1, 4], dark[0, 2], dark[2, 2], dark[1, 0]]
    assert probe.fitter_darkness_at(np.asfortranarray(dark), uvs).tobytes() == got.tobytes()
    assert probe.fitter_darkness_at(np.zeros((0, 5)), uvs[:3]).tolist() == [0.0] * 3


def test_gather_strands():
    pts = np.arange(18, dtype=float).reshape(6, 3)
    out, counts = probe.fitter_gather_strands(pts, np.array([3, 1, 2], np.int64), np.array([2, 0], np.int64))
    assert counts.tolist() == [2, 3]
    assert out.tolist() == pts[[4, 5, 0, 1, 2]].tolist()


# --- the candidates' worker and the choice -------------------------------------------------------

def moved(p, pivot, angle, scale):
    s, c = math.sin(angle), math.cos(angle)
    du, dv = p[:, 0] - pivot[0], p[:, 1] - pivot[1]
    return np.column_stack([pivot[0] + scale * (c * du - s * dv), pivot[1] + scale * (c * dv + s * du)])


def window_grid(uvs, x0, y0, h, w, add=False):
    x = np.minimum(1023, np.floor(np.maximum(0, uvs[:, 0] * 1024))).astype(int) - x0
    y = np.minimum(1023, np.floor(np.maximum(0, uvs[:, 1] * 1024))).astype(int) - y0
    inside = (x >= 0) & (x < w) & (y >= 0) & (y < h)
    g = np.zeros((h, w))
    if add:
        np.add.at(g, (y[inside], x[inside]), 1.0)
    else:
        g[y[inside], x[inside]] = 1.0
    return g


def test_match_worker_against_correlate2d():
    rng = np.random.default_rng(11)
    x0, y0, h, w, r = 300, 700, 23, 37, 6
    weight = rng.random((h, w)) * (rng.random((h, w)) < 0.5)
    mask = (rng.random((h, w)) < 0.4) * 1.0
    # Samples and roots at cell centres (no rounding near a cell edge), some outside the window.
    cells = np.column_stack([rng.integers(x0 - 4, x0 + w + 4, 120), rng.integers(y0 - 3, y0 + h + 3, 120)])
    samples = (cells + 0.5) / 1024
    roots = samples[::6].copy()
    pivot = samples.mean(0)
    cands = np.array([[0.0, 1.0], [0.0, 0.85], [4 * math.pi / 90, 1.2], [-2 * math.pi / 90, 0.95]])
    window = np.array([x0, x0 + w, y0, y0 + h], np.int64)
    zero = np.zeros((h, w))
    # The weight term alone (mask window empty, total 1): c1.
    got = probe.fitter_eyebrow_match(cands, pivot, window, samples, roots, weight, zero, 1.0, r)
    # The root term alone (weight window empty, total 1): c2 / n.
    got2 = probe.fitter_eyebrow_match(cands, pivot, window, samples, roots, zero, mask, 1.0, r)
    cross = ndimage.generate_binary_structure(2, 1)
    for (angle, scale), (s1, d1, q1, best1), (s2, _, q2, _) in zip(cands, got, got2):
        q = moved(roots, pivot, angle, scale)
        np.testing.assert_allclose(q1, q, rtol=0, atol=1e-15)
        assert q1.tobytes() == q2.tobytes()
        cover = ndimage.binary_dilation(window_grid(moved(samples, pivot, angle, scale), x0, y0, h, w) > 0,
                                        cross, iterations=2) * 1.0
        full = signal.correlate2d(weight, cover)  # shift (dx, dy) at [h - 1 + dy, w - 1 + dx]
        c1 = full[h - 1 - r:h + r, w - 1 - r:w + r]
        np.testing.assert_allclose(s1, c1, rtol=0, atol=1e-10)
        full = signal.correlate2d(mask, window_grid(q, x0, y0, h, w, add=True))
        c2 = full[h - 1 - r:h + r, w - 1 - r:w + r]
        np.testing.assert_allclose(s2 * len(roots), c2, rtol=0, atol=1e-10)
        assert best1 == s1.max()
        # Distances: the mean root move plus half the mean city-block move.
        d = q - roots
        dy, dx = np.mgrid[-r:r + 1, -r:r + 1] / 1024
        want = np.hypot(dx + d[:, 0].sum() / len(q), dy + d[:, 1].sum() / len(q)) + np.abs(d).sum() / (2 * len(q))
        np.testing.assert_allclose(d1, want, rtol=1e-12, atol=1e-15)
    # Angle 0 and scale 1: the pure shift distance, roots unmoved.
    scores, dist, q, _ = got[0]
    assert q.tobytes() == roots.tobytes()
    dy, dx = np.mgrid[-r:r + 1, -r:r + 1]
    assert dist.tobytes() == np.hypot(dx / 1024, dy / 1024).tobytes()


def test_match_worker_full_cover_scores_two():
    x0, y0, h, w, r = 100, 200, 12, 20, 3
    rows = np.arange(3, 9)
    samples = np.array([[(x0 + x + 0.5) / 1024, (y0 + y + 0.5) / 1024] for y in rows for x in range(4, 16)])
    roots = np.ascontiguousarray(samples[::5])
    cover = ndimage.binary_dilation(window_grid(samples, x0, y0, h, w) > 0,
                                    ndimage.generate_binary_structure(2, 1), iterations=2)
    weight = cover * np.random.default_rng(2).uniform(0.1, 1.0, (h, w))
    mask = window_grid(roots, x0, y0, h, w)
    cands = np.array([[0.0, 1.0]])
    (scores, _, _, best), = probe.fitter_eyebrow_match(cands, samples.mean(0), np.array([x0, x0 + w, y0, y0 + h]),
                                                       samples, roots, weight, mask, weight.sum(), r)
    centre = scores[r, r]
    assert abs(centre - 2.0) < 1e-12 and best == scores.max() and abs(best - centre) < 1e-12


def test_candidates_and_choice_table():
    cands = probe.fitter_brow_candidates()
    assert cands.shape == (72, 2)
    assert cands[:, 0].tolist() == [k * (math.pi / 90) for k in range(-4, 5) for _ in range(8)]
    assert cands[:8, 1].tolist() == [0.85, 0.9, 0.95, 1.0, 1.05, 1.1, 1.15, 1.2]
    nan = float("nan")
    cases = [
        # Equal nearest distances: the earlier candidate keeps the choice.
        ([[1.0, 2.0], [2.0, 1.0]], [[0.5, 0.2], [0.2, 0.9]], (0, 1)),
        # Within a candidate the first of equal distances; a nearer shift below the bar is ignored.
        ([[1.9, 2.0, 1.99]], [[0.1, 0.3, 0.3]], (0, 1)),
        ([[1.95, 2.0]], [[0.1, 0.3]], (0, 0)),
        # A strictly nearer later candidate wins; NaN scores never qualify.
        ([[2.0, nan], [nan, 1.97]], [[0.3, 0.0], [0.0, 0.1]], (1, 1)),
        ([[nan, nan], [nan, nan]], [[0.0, 0.0], [0.0, 0.0]], None),
    ]
    for scores, dist, want in cases:
        assert probe.fitter_brow_choice(np.array(scores), np.array(dist)) == want


# --- the moment match ------------------------------------------------------------------------

def test_moment_match_moves_ten_cells_a_pass():
    rng = np.random.default_rng(4)
    uvs = np.column_stack([rng.uniform(0.30, 0.40, 300), rng.uniform(0.50, 0.52, 300)])
    owned = np.ones((1024, 1024), np.uint8)
    excess = np.zeros((1024, 1024))
    excess[534:600, 300:420] = 0.5  # rows are v: the dark area starts just above the roots
    passes = probe.fitter_moment_passes(uvs, owned, excess)
    assert len(passes) == 3
    means = [uvs.mean(0)] + [p.mean(0) for p in passes]
    steps = [np.hypot(*(b - a)) for a, b in zip(means, means[1:])]
    assert max(steps) <= 0.009765625 * (1 + 1e-9) and steps[0] > 0.0097
    assert means[-1][1] > means[0][1] + 0.012
    # The spread follows the dark area's within the per-pass scale limits [0.7, 1.6].
    spread0, spread1 = uvs.std(0), passes[0].std(0)
    assert ((spread1 / spread0 >= 0.7 - 1e-9) & (spread1 / spread0 <= 1.6 + 1e-9)).all()
    # No excess near the roots, or none owned: the match ends in its first pass.
    assert probe.fitter_moment_passes(uvs, owned, np.zeros((1024, 1024))) == []
    assert probe.fitter_moment_passes(uvs, np.zeros((1024, 1024), np.uint8), excess) == []


# --- the lash-line fit -----------------------------------------------------------------------

def lash_band(n=50, u0=0.3, u1=0.5, v=0.5, gap=0.002):
    us = np.linspace(u0, u1, n)
    return np.vstack([np.column_stack([us, np.full(n, v - gap / 2)]), np.column_stack([us, np.full(n, v + gap / 2)])])


@pytest.mark.parametrize("dark_profiles, placed", [(15, True), (14, False), (24, True), (0, False)])
def test_lash_line_needs_fifteen_dark_profiles(dark_profiles, placed):
    uvs = lash_band()
    m = uvs.mean(0)
    t = uvs[:, 0] - m[0]
    p2, p98 = np.percentile(t, 2), np.percentile(t, 98)
    along = np.sort(m[0] + p2 + (p98 - p2) * np.arange(24) / 23)
    dark = np.zeros((1024, 1024))
    # A dark line across the band's upper half, only under the first `dark_profiles` profiles.
    edge = 0.0 if dark_profiles == 0 else (along[dark_profiles - 1] + along[min(dark_profiles, 23)]) / 2
    if dark_profiles == 24:
        edge = 1.0
    dark[509:511, :int(edge * 1024)] = 1.0
    got = probe.fitter_lash_line_fit(dark, uvs)
    assert (got is not None) == placed
    if placed:
        assert got.shape == uvs.shape
        np.testing.assert_allclose(got[:, 0], uvs[:, 0], atol=1e-9)
        assert (np.abs(got[:, 1] - 0.5019) < 0.0015).all()


def tent_darkness(v_line, rows=65536, columns=4, width=0.002):
    v = 1 - (np.arange(rows) + 0.5) / rows
    return np.repeat(np.maximum(0.0, 1 - np.abs(v - v_line) / width)[:, None], columns, 1)


def test_lash_line_keeps_forty_percent_of_the_offset():
    # Row A lies on the dark line, row B 1 mm of UV above it: A defines the root line and stays
    # on the dark line; B keeps 40 % of its offset. Nothing moves along the band.
    v_line = 0.5
    us = np.linspace(0.3, 0.5, 40)
    uvs = np.vstack([np.column_stack([us, np.full(40, v_line)]), np.column_stack([us, np.full(40, v_line + 0.001)])])
    got = probe.fitter_lash_line_fit(tent_darkness(v_line), uvs)
    np.testing.assert_allclose(got[:, 0], uvs[:, 0], atol=1e-9)
    np.testing.assert_allclose(got[:40, 1], v_line, atol=1e-4)
    np.testing.assert_allclose(got[40:, 1] - got[:40, 1], 0.0004, atol=1e-6)
    # The dark line 1 mm below: every root moves down by about 1 mm, keeping its row.
    got = probe.fitter_lash_line_fit(tent_darkness(v_line - 0.001), uvs)
    np.testing.assert_allclose(got[:40, 1], v_line - 0.001, atol=1e-4)
    np.testing.assert_allclose(got[40:, 1] - got[:40, 1], 0.0004, atol=1e-6)


def test_lash_line_nan_member_stays():
    uvs = lash_band()
    dark = np.zeros((1024, 1024))
    dark[509:511] = 1.0
    assert probe.fitter_lash_line_fit(dark, uvs) is not None
    uvs[7, 1] = np.nan
    assert probe.fitter_lash_line_fit(dark, uvs) is None
    # Without a dark line the patch stays.
    assert probe.fitter_lash_line_fit(np.zeros((64, 64)), lash_band()) is None


def test_quadratic_fit_against_polyfit():
    rng = np.random.default_rng(8)
    for n, weighted in [(24, True), (15, True), (200, False), (3, False)]:
        t = rng.uniform(-1, 1, n)
        s = 0.3 * t ** 2 - 0.2 * t + 0.1 + rng.normal(0, 0.05, n)
        w = rng.uniform(0.2, 1.0, n) if weighted else None
        got = probe.fitter_quadratic_fit(t, s, w)
        np.testing.assert_allclose(got, np.polyfit(t, s, 2, w=w), rtol=0, atol=1e-9)
    # Positions 0 and 1 only: the second pivot is exactly 0.
    assert probe.fitter_quadratic_fit(np.array([0.0, 1.0, 1.0, 0.0]), np.array([1.0, 2.0, 3.0, 4.0])) == (0.0, 0.0, 0.0)
    t = np.linspace(-2, 3, 9)
    got = probe.fitter_quadratic_fit(t, 2 * t ** 2 - t + 3, rng.uniform(0.5, 2, 9))
    np.testing.assert_allclose(got, (2, -1, 3), atol=1e-12)
    # Only the first len(t) pairs count.
    assert probe.fitter_quadratic_fit(t[:4], np.append(2 * t[:4] ** 2 - t[:4] + 3, [9, 9])) == pytest.approx((2, -1, 3))
    assert probe.fitter_quadratic_fit(np.zeros(0), np.zeros(0)) == (0.0, 0.0, 0.0)


# --- the fit ---------------------------------------------------------------------------------

def test_brow_search_follows_its_dark_area(face):
    fitter, strands, counts, zone, _ = face
    roots = roots_of(strands, counts)
    # On its own dark area the brow keeps its UVs, and its points their bits.
    out, dist = fitter.eyebrows(strands, counts, both_dark(0.0), zone)
    assert out[:600].tobytes() == strands[:600].tobytes() and (dist[:200] == 0).all()
    # A dark area 5 cells up moves the whole brow 5 cells up.
    out, dist = fitter.eyebrows(strands, counts, both_dark(5 * CELL), zone)
    move = (roots_of(out, counts) - roots)[:200] / SIZE * 1024
    assert np.abs(move[:, 1] - 5).max() < 0.5 and np.abs(move[:, 0]).max() < 0.5 and (move[:, 2] == 0).all()
    np.testing.assert_allclose(dist[:200], np.hypot(*(move[:, :2].T)) * SIZE / 1024, rtol=1e-9)
    # Rigid moves.
    shift = np.repeat(roots_of(out, counts) - roots, counts, 0)
    np.testing.assert_allclose(out - shift, strands, atol=1e-15)


def test_lash_line_patch_follows_the_dark_line(face):
    fitter, strands, counts, zone, _ = face
    out, dist = fitter.eyebrows(strands, counts, both_dark(0.0, lash_v=0.6055), zone)
    move = (roots_of(out, counts) - roots_of(strands, counts))[200:] / SIZE
    before = roots_of(strands, counts)[200:, 1] / SIZE
    after = before + move[:, 1]
    # The band closes on the line: 40 % of its spread is left.
    assert after.std() < 0.5 * before.std() and abs(after.mean() - 0.6055) < 0.001
    assert (dist[200:] > 0).all() and np.abs(move[:, 0]).max() < 1e-4
    # An empty brow zone keeps the brows (no excess darkness) but not the lash lines.
    out2, dist2 = fitter.eyebrows(strands, counts, both_dark(5 * CELL), np.zeros(0, np.int64))
    assert (dist2[:200] == 0).all() and dist2[200:].tobytes() == dist[200:].tobytes()


def test_only_flags_move_whole_patches(face):
    fitter, strands, counts, zone, _ = face
    dark = both_dark()
    full, full_d = fitter.eyebrows(strands, counts, dark, zone)
    assert (full_d[:200] > 0).all() and (full_d[200:] > 0).all()
    s = len(counts)
    out, dist = fitter.eyebrows(strands, counts, dark, zone, np.zeros(s, bool))
    assert out.tobytes() == strands.tobytes() and (dist == 0).all()
    # One flag in the brow moves the whole brow, the lash line stays.
    only = np.zeros(s, bool)
    only[17] = True
    out, dist = fitter.eyebrows(strands, counts, dark, zone, only=only)
    assert out[:600].tobytes() == full[:600].tobytes() and out[600:].tobytes() == strands[600:].tobytes()
    assert dist[:200].tobytes() == full_d[:200].tobytes() and (dist[200:] == 0).all()
    # A flag counts only when its byte is 1.
    raw = np.zeros(s, np.uint8)
    raw[17], raw[250] = 2, 255
    out, dist = fitter.eyebrows(strands, counts, dark, zone, raw.view(bool))
    assert (dist == 0).all()
    raw[250] = 1
    out, dist = fitter.eyebrows(strands, counts, dark, zone, raw.view(bool))
    assert (dist[:200] == 0).all() and dist[200:].tobytes() == full_d[200:].tobytes()


def test_lifted_root_keeps_its_strand(face):
    fitter, strands, counts, zone, _ = face
    lifted = strands.copy()
    lifted[3 * 40:3 * 41, 2] += 0.01  # strand 40 stands 1 cm off the skin
    out, dist = fitter.eyebrows(lifted, counts, both_dark(), zone)
    assert dist[40] == 0 and out[120:123].tobytes() == lifted[120:123].tobytes()
    assert (np.delete(dist[:200], 40) > 0).all()


def test_small_patches_and_threads(face):
    fitter, strands, counts, zone, _ = face
    dark = both_dark()
    # 24 roots per patch at most: nothing moves.
    few = np.concatenate([np.arange(24), 200 + np.arange(24)])
    idx = (few[:, None] * 3 + np.arange(3)).ravel()
    sub = np.ascontiguousarray(strands[idx])
    out, dist = fitter.eyebrows(sub, counts[few], dark, zone)
    assert out.tobytes() == sub.tobytes() and (dist == 0).all()
    # The same bits at one thread, and from a Fortran-ordered darkness map.
    many = fitter.eyebrows(strands, counts, dark, zone)
    probe.set_threads(1)
    try:
        one = fitter.eyebrows(strands, counts, dark, zone)
    finally:
        probe.set_threads(0)
    fortran = fitter.eyebrows(strands, counts, np.asfortranarray(dark), zone)
    for a, b, c in zip(many, one, fortran):
        assert a.tobytes() == b.tobytes() == c.tobytes()


def test_degenerate_texel_head_returns(face):
    """Root triangles without area: a texel of 0, capped reach and growth; nothing hangs."""
    _, strands, counts, _, (points, tris, uv) = face
    flat = points.copy()
    flat[:, 1] = 0.0
    squeezed = uv.copy()
    squeezed[..., 1] = 0.55 + 0.1 * uv[..., 1]  # every root in the lash-line range
    fitter = vh.StrandFitter(flat, tris, squeezed)
    roots = strands.copy()
    roots[:, 1] = 0.0
    dark = np.zeros((1024, 1024))
    dark[400:460] = 0.9
    out, dist = ends(lambda: fitter.eyebrows(roots, counts, dark, np.arange(len(tris), dtype=np.int64)))
    assert np.isfinite(out).all() and np.isfinite(dist).all() and (dist < 0.03).all()


@pytest.mark.parametrize("change, error, text", [
    (dict(strands=np.zeros((6, 2))), ValueError, r"Expected \(n, 3\) array"),
    (dict(strands="fortran"), TypeError, CONTIGUOUS),
    (dict(counts=np.array([3, 3, 0], np.int64)), ValueError, "Every strand needs a point"),
    (dict(counts=np.array([3, 2], np.int64)), ValueError, "The strands' point counts don't add up to their points"),
    (dict(fitter="no uv"), ValueError, NO_UV),
    (dict(darkness="strided"), TypeError, CONTIGUOUS),
    (dict(zone="strided"), TypeError, CONTIGUOUS),
    (dict(zone=np.array([0, 512], np.int64)), ValueError, ZONE),
    (dict(zone=np.array([-1], np.int64)), ValueError, ZONE),
    (dict(only=np.zeros(3, bool)), ValueError, ONLY),
    (dict(only=np.zeros(0, bool)), ValueError, ONLY),
    (dict(only="strided"), TypeError, CONTIGUOUS),
    (dict(darkness=np.zeros((0, 4))), ValueError, NO_PIXELS),
    (dict(darkness=np.zeros((4, 0))), ValueError, NO_PIXELS),
    (dict(fitter="no triangle"), ValueError, NO_TRIANGLE),
    (dict(darkness=np.zeros((4, 4), np.float32)), TypeError, "darkness"),
    (dict(only=np.zeros(2, np.uint8)), TypeError, "only"),
])
def test_eyebrow_checks(face, change, error, text):
    fitter, _, _, _, (points, tris, uv) = face
    strands, counts = lying_strands(np.array([[0.3, 0.8], [0.4, 0.8]]))
    args = dict(strands=strands, counts=counts, darkness=np.zeros((8, 8)), zone=np.arange(4, dtype=np.int64),
                only=None)
    args.update(change)
    def named(key, name):
        return isinstance(args[key], str) and args[key] == name

    if named("strands", "fortran"):
        args["strands"] = np.asfortranarray(np.ones((3, 3)))
        args["counts"] = np.array([3], np.int64)
    if named("darkness", "strided"):
        args["darkness"] = np.zeros((8, 8))[::2, ::2]
    if named("zone", "strided"):
        args["zone"] = np.arange(8, dtype=np.int64)[::2]
    if named("only", "strided"):
        args["only"] = np.zeros(4, bool)[::2]
    if change.get("fitter") == "no uv":
        fitter = vh.StrandFitter(points, tris)
    if change.get("fitter") == "no triangle":
        fitter = vh.StrandFitter(points, np.zeros((0, 3), np.int64), np.zeros((0, 3, 2)))
        args["zone"] = np.zeros(0, np.int64)
    with pytest.raises(error, match=text):
        fitter.eyebrows(args["strands"], args["counts"], args["darkness"], args["zone"], args["only"])


def test_eyebrows_empty_and_signature(face):
    fitter, _, _, zone, (points, tris, uv) = face
    empty = (np.zeros((0, 3)), np.zeros(0, np.int64))
    for f in (fitter, vh.StrandFitter(points, np.zeros((0, 3), np.int64), np.zeros((0, 3, 2)))):
        out, dist = f.eyebrows(*empty, np.zeros((0, 0)), np.zeros(0, np.int64), np.zeros(0, bool))
        assert out.shape == (0, 3) and dist.shape == (0,) and out.dtype == dist.dtype == np.float64
    out, dist = fitter.eyebrows(strands=empty[0], counts=empty[1], darkness=np.zeros((2, 2)), brow_zone_tris=zone)
    assert out.shape == (0, 3)
    assert vh.StrandFitter.eyebrows.__text_signature__ == "($self, strands, counts, darkness, brow_zone_tris, only=None)"


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf, 1e308])
def test_nonfinite_darkness(face, bad):
    fitter, strands, counts, zone, _ = face
    dark = both_dark()
    dark[np.random.default_rng(2).random(dark.shape) < 0.01] = bad
    out, dist = fitter.eyebrows(strands, counts, dark, zone)
    assert np.isfinite(out).all() and ((dist >= 0) & (dist < 0.03)).all()
    shift = np.repeat(roots_of(out, counts) - roots_of(strands, counts), counts, 0)
    np.testing.assert_allclose(out - shift, strands, atol=1e-15)


def test_placement_score(face):
    _, strands, counts, _, (points, tris, uv) = face
    sub, sub_counts = np.ascontiguousarray(strands[:9]), counts[:3]
    r = roots_of(sub, sub_counts)[:, :2] / SIZE
    ones, zeros = np.ones((1024, 1024), np.uint8), np.zeros((1024, 1024), np.uint8)
    listed = np.array([2, 0], np.int64)
    step = np.array([[0.004, 0.0]])
    # One new UV for two listed strands: strand 2 moves, strand 0 keeps its UV; the median of an
    # even count is the mean of the two middle moves.
    share, median = probe.fitter_eyebrow_score(sub, sub_counts, points, tris, uv, listed, r[[2]] + step, ones)
    assert share == 1.0 and median == pytest.approx(0.004 * SIZE / 2, rel=1e-9)
    # New UVs past the listed strands are ignored; a kept root does not move.
    extra = np.vstack([r[[2]] + step, r[[0]] + step, [[0.9, 0.9]]])
    share, median = probe.fitter_eyebrow_score(sub, sub_counts, points, tris, uv, listed, extra, zeros,
                                               np.array([True, False, False]))
    assert share == 0.0 and median == pytest.approx(0.004 * SIZE / 2, rel=1e-9)
    # The share counts the 12 samples of every listed strand on the mask.
    half = zeros.copy()
    y = int(r[2, 1] * 1024)
    half[y, :] = 1
    share, median = probe.fitter_eyebrow_score(sub, sub_counts, points, tris, uv, listed[:1], r[[2]], half)
    assert median == 0.0 and 0 < share < 1 and share * 12 == round(share * 12)


def test_eyebrow_check_order(face):
    fitter, _, _, _, (points, tris, uv) = face
    strands, counts = lying_strands(np.array([[0.3, 0.8], [0.4, 0.8]]))
    no_uv = vh.StrandFitter(points, tris)
    no_tri = vh.StrandFitter(points, np.zeros((0, 3), np.int64), np.zeros((0, 3, 2)))
    dark, zone, strided = np.zeros((8, 8)), np.arange(4, dtype=np.int64), np.zeros((8, 8))[::2, ::2]
    cases = [
        (no_uv, (strands, np.array([3, 2], np.int64), strided, np.array([-1]), None), ValueError, "don't add up"),
        (no_uv, (strands, counts, strided, np.array([-1]), None), ValueError, NO_UV),
        (fitter, (strands, counts, strided, np.array([-1]), None), TypeError, CONTIGUOUS),
        (fitter, (strands, counts, dark, np.arange(8)[::2], None), TypeError, CONTIGUOUS),
        (fitter, (strands, counts, np.zeros((0, 8)), np.array([-1]), np.zeros(1, bool)), ValueError, ZONE),
        (fitter, (strands, counts, np.zeros((0, 8)), zone, np.zeros(1, bool)), ValueError, ONLY),
        (no_tri, (strands, counts, np.zeros((0, 8)), np.zeros(0, np.int64), None), ValueError, NO_TRIANGLE),
    ]
    for f, args, error, text in cases:
        with pytest.raises(error, match=text):
            f.eyebrows(*args)

"""StrandFitter.beard: its checks and their order, the patch spread and whole-cell shift toward the
darkness, shortening of narrowed patches, lifted roots, the `only` filter, the tilt against
reference points, and (through probe entries) the reference elevations and shift scores against
NumPy transcriptions."""
import math

import numpy as np
import pytest
from scipy.spatial import cKDTree

import vanto_hairkit_native as vh
from test_fit import plane_head
from conftest import ends

probe = pytest.importorskip("vanto_hairkit_probe")

NO_UV = "Corner UVs are required for this fit operation"
ZONE = "The cloth refers to a point it doesn't have"
CONTIGUOUS = "The given array is not contiguous or is misaligned."
ONLY = "Only mask must match strand count"
NO_PIXELS = "The darkness map has no pixels"
NO_TRIANGLE = "The head needs at least one triangle"
SIZE = 0.1  # the plane head spans [0, SIZE]^2 with UV = position / SIZE: one cell is SIZE / 1024
DEG = 57.29577951308232


# --- scene helpers ----------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def head():
    points, tris, uv = plane_head(9, SIZE)
    return vh.StrandFitter(points, tris, uv), np.arange(len(tris), dtype=np.int64), points, tris, uv


def block_roots(x0, y0, w, h):
    """One root at the centre of every cell of columns x0 .. x0 + w - 1 and rows y0 .. y0 + h - 1."""
    gx, gy = np.meshgrid(np.arange(x0, x0 + w), np.arange(y0, y0 + h))
    uv = np.column_stack([(gx.ravel() + 0.5) / 1024, (gy.ravel() + 0.5) / 1024])
    return np.column_stack([uv * SIZE, np.zeros(len(uv))])


def upright(roots, height=0.004, per=4):
    """Straight strands standing on the plane (their UV samples all lie at the root)."""
    roots = np.asarray(roots, float)
    t = np.linspace(0.0, height, per)
    pts = roots[:, None, :] + t[None, :, None] * np.array([0.0, 0.0, 1.0])
    return np.ascontiguousarray(pts.reshape(-1, 3)), np.full(len(roots), per, np.int64)


def darkness_at(cells, value=1.0):
    """A 1024^2 darkness image dark (value) under the given raster cells (column, row); image row 0
    lies at v = 1, so cell (x, y) reads pixel (1023 - y, x)."""
    d = np.zeros((1024, 1024))
    for x, y in cells:
        d[1023 - y, x] = value
    return d


def block_cells(x0, y0, w, h):
    return [(x, y) for y in range(y0, y0 + h) for x in range(x0, x0 + w)]


def firsts(counts):
    return np.concatenate([[0], np.cumsum(counts)[:-1]])


# --- argument checks --------------------------------------------------------------------------------

def test_checks_and_their_order(head):
    fitter, zone, points, tris, uv = head
    strands, counts = upright(block_roots(500, 500, 2, 2))
    dark = np.zeros((8, 8))
    good = dict(strands=strands, counts=counts, darkness8=dark, fh_zone_tris=zone)

    def fails(exc, text, f=fitter, **kw):
        args = dict(good)
        args.update(kw)
        with pytest.raises(exc, match=text) as e:
            f.beard(**args)
        return e

    fails(ValueError, r"Expected \(n, 3\) array", strands=np.zeros((4, 2)), made=np.zeros((4, 2)))
    fails(TypeError, CONTIGUOUS, strands=np.asfortranarray(strands))
    fails(ValueError, "don't add up", counts=counts + 1, fh_zone_tris=np.array([len(tris)]))
    no_uv = vh.StrandFitter(points, tris)
    fails(ValueError, NO_UV, f=no_uv, fh_zone_tris=np.array([len(tris)]), only=np.ones(1, bool))
    fails(TypeError, CONTIGUOUS, darkness8=np.zeros((8, 16))[:, ::2], fh_zone_tris=np.array([len(tris)]))
    fails(TypeError, CONTIGUOUS, fh_zone_tris=np.arange(20, dtype=np.int64)[::2])
    fails(ValueError, ZONE, fh_zone_tris=np.array([len(tris)], np.int64), made=np.zeros((4, 2)))
    fails(ValueError, ZONE, fh_zone_tris=np.array([-1], np.int64))
    fails(ValueError, r"Expected \(n, 3\) array", made=np.zeros((4, 2)), only=np.ones(1, bool))
    fails(TypeError, CONTIGUOUS, made=np.asfortranarray(np.zeros((4, 3))))
    fails(ValueError, ONLY, only=np.ones(3, bool))
    fails(ValueError, ONLY, only=np.ones(0, bool))
    fails(TypeError, CONTIGUOUS, only=np.ones(8, bool)[::2])
    fails(ValueError, NO_PIXELS, darkness8=np.zeros((0, 5)))
    fails(ValueError, NO_PIXELS, darkness8=np.zeros((5, 0)))
    fails(TypeError, "darkness8", darkness8=dark.astype(np.float32))
    fails(TypeError, "only", only=np.ones(4, np.uint8))
    flat = vh.StrandFitter(points, np.zeros((0, 3), np.int64), np.zeros((0, 3, 2)))
    fails(ValueError, NO_TRIANGLE, f=flat, fh_zone_tris=np.zeros(0, np.int64))
    # No strands: empty results, whatever the darkness map or the head.
    for f, d in [(fitter, np.zeros((0, 5))), (flat, dark)]:
        out, moved = f.beard(np.zeros((0, 3)), np.zeros(0, np.int64), d, np.zeros(0, np.int64), None,
                             np.zeros(0, bool))
        assert out.shape == (0, 3) and out.dtype == np.float64 and moved.shape == (0,) and moved.dtype == np.float64
    # Optional arguments by position and keyword, None as omitted; a made of any row count passes.
    a = fitter.beard(strands, counts, dark, zone, None, None)
    b = fitter.beard(strands, counts, dark, zone, made=np.zeros((7, 3)), only=np.ones(4, bool))
    assert a[0].tobytes() == b[0].tobytes() == strands.tobytes() and not a[1].any() and not b[1].any()
    assert vh.StrandFitter.beard.__text_signature__ == "($self, strands, counts, darkness8, fh_zone_tris, made=None, only=None)"


# --- the patch fit ----------------------------------------------------------------------------------

def test_dark_blob_three_cells_off_moves_the_patch(head):
    fitter, zone, *_ = head
    roots = block_roots(500, 500, 10, 10)
    # Sparse strands far from the patch (no region of 25 roots): never touched.
    loose = np.array([[0.02, 0.09, 0.0], [0.09, 0.02, 0.0], [0.01, 0.01, 0.0]])
    strands, counts = upright(np.vstack([roots, loose]))
    dark = darkness_at(block_cells(503, 500, 10, 10))
    out, moved = fitter.beard(strands, counts, dark, zone)
    shift = (out - strands).reshape(-1, 4, 3)
    step = 3 / 1024 * SIZE
    np.testing.assert_allclose(shift[:100], np.broadcast_to([step, 0.0, 0.0], (100, 4, 3)), atol=1e-12)
    np.testing.assert_allclose(moved[:100], step, atol=1e-12)
    assert out[-12:].tobytes() == strands[-12:].tobytes() and (moved[-3:] == 0).all()
    # Fortran-ordered darkness reads the same; one thread gives the same bits.
    again = fitter.beard(strands, counts, np.asfortranarray(dark), zone)
    assert again[0].tobytes() == out.tobytes() and again[1].tobytes() == moved.tobytes()
    probe.set_threads(1)
    try:
        one = fitter.beard(strands, counts, dark, zone)
    finally:
        probe.set_threads(0)
    assert one[0].tobytes() == out.tobytes() and one[1].tobytes() == moved.tobytes()


@pytest.mark.parametrize("value, moves", [(0.12 + 1.99, False), (0.12 + 2.05, True)])
def test_too_little_darkness_leaves_the_patch(head, value, moves):
    fitter, zone, *_ = head
    strands, counts = upright(block_roots(300, 600, 10, 10))
    # Ten dark cells beside the patch: an excess of 19.9 in all stays below 20, 20.5 does not.
    dark = darkness_at(block_cells(312, 600, 1, 10), value)
    out, moved = fitter.beard(strands, counts, dark, zone)
    assert moved.any() == moves
    if not moves:
        assert out.tobytes() == strands.tobytes() and not moved.any()


def spread_scene(width, blob_width, height=0.004):
    roots = block_roots(400, 400, width, 10)
    strands, counts = upright(roots, height)
    x0 = 400 + (width - blob_width) // 2
    dark = darkness_at(block_cells(x0, 400, blob_width, 10))
    # The expected scale: the blob's U spread over the roots' (the target stays the blob in all
    # three passes, since the patch's grown region holds it whatever the scale).
    u_roots = (np.arange(400, 400 + width) + 0.5) / 1024
    u_blob = (np.arange(x0, x0 + blob_width) + 0.5) / 1024
    ratio = u_blob.std() / u_roots.std()
    return strands, counts, dark, ratio


def test_narrowed_patch_gets_shorter_and_widened_keeps_its_length(head):
    fitter, zone, *_ = head
    # A blob 32 cells wide under a patch 50 cells wide: scale about 0.64, strands about 0.8 long.
    strands, counts, dark, ratio = spread_scene(50, 32)
    assert abs(ratio - 0.64) < 1e-3
    lifted = 205  # one root stands 1 cm off the skin
    strands = strands.copy()
    strands[4 * lifted:4 * lifted + 4, 2] += 0.01
    out, moved = fitter.beard(strands, counts, dark, zone)
    s_in, s_out = strands.reshape(-1, 4, 3), out.reshape(-1, 4, 3)
    keep = np.arange(len(counts)) != lifted
    # The roots spread by the scale about their centre (and shift as a whole).
    u0, u1 = s_in[keep, 0, 0], s_out[keep, 0, 0]
    scale = (u1.max() - u1.min()) / (u0.max() - u0.min())
    assert abs(scale - ratio) < 1e-6
    # Every strand is shortened by sqrt(scale) about its new root; the lifted one stays put.
    f = math.sqrt(scale)
    want = s_out[:, :1] + (s_in - s_in[:, :1]) * f
    np.testing.assert_allclose(s_out, want, atol=1e-9)
    assert s_out[lifted, 0].tobytes() == s_in[lifted, 0].tobytes()
    assert abs(np.linalg.norm(s_out[lifted, 3] - s_out[lifted, 0]) - 0.004 * f) < 1e-12
    np.testing.assert_allclose(moved[lifted], 0.004 * (1 - f), atol=1e-12)
    # A wider blob widens the patch (scale above 1.1) and keeps the strands' lengths.
    strands, counts, dark, ratio = spread_scene(50, 58)
    assert 1.1 < ratio < 1.3
    out, moved = fitter.beard(strands, counts, dark, zone)
    s_in, s_out = strands.reshape(-1, 4, 3), out.reshape(-1, 4, 3)
    u0, u1 = s_in[:, 0, 0], s_out[:, 0, 0]
    assert abs((u1.max() - u1.min()) / (u0.max() - u0.min()) - ratio) < 1e-6
    np.testing.assert_allclose(s_out - s_out[:, :1], s_in - s_in[:, :1], atol=1e-15)


def test_spread_scale_table(probe):
    scale = probe.fitter_beard_spread_scale
    assert scale(0.9, 1.0) == 1.0 and scale(1.1, 1.0) == 1.1  # |ratio - 1| < 0.1 in float64
    assert scale(0.95, 1.0) == 1.0 and scale(1.05, 1.0) == 1.0
    assert scale(1.31, 1.0) == 1.3 and scale(7.0, 1.0) == 1.3 and scale(1.0, 0.0) == 1.3
    assert scale(0.54, 1.0) == 0.55 and scale(0.0, 1.0) == 0.55 and scale(0.7, 1.0) == 0.7
    assert scale(0.0, 0.0) == 1.0 and scale(float("nan"), 1.0) == 1.0


def patch_rasters(cells_dark, label_cells, value=1.0):
    labels = np.zeros((1024, 1024), np.uint32)
    for x, y in label_cells:
        labels[y, x] = 1
    excess = np.zeros((1024, 1024))
    target = np.zeros((1024, 1024), np.uint8)
    for x, y in cells_dark:
        excess[y, x] = value
        target[y, x] = 1
    return labels, excess, target


def test_patch_with_all_samples_at_one_u(probe):
    # Roots in one column, all darkness in one column three cells over: spread 0 over 0 keeps
    # the scale 1, and the patch moves onto the darkness.
    ys = np.arange(300, 330)
    roots = np.column_stack([np.full(30, 600.5), ys + 0.5]) / 1024
    samples = np.repeat(roots, 16, 0)
    labels, excess, target = patch_rasters([(603, y) for y in ys], [(600, y) for y in ys])
    uvs, scales = probe.fitter_beard_patch(1, np.ones(30, np.uint32), labels, excess, target, samples, roots, 8, 4, 6)
    assert (scales == 1.0).all()
    np.testing.assert_allclose(uvs - roots, np.broadcast_to([3 / 1024, 0.0], roots.shape), atol=1e-15)
    # Under 20 in all (30 x 0.66 = 19.8) leaves the roots and the scale as they were.
    uvs, scales = probe.fitter_beard_patch(1, np.ones(30, np.uint32), labels, excess * 0.66, target, samples, roots,
                                           8, 4, 6)
    assert uvs.tobytes() == roots.tobytes() and (scales == 1.0).all()
    # Strands of other labels are never written.
    uvs, scales = probe.fitter_beard_patch(2, np.ones(30, np.uint32), labels, excess, target, samples, roots, 8, 4, 6)
    assert uvs.tobytes() == roots.tobytes()


def test_shift_list_and_choice(probe):
    for e in [0, 1, 3, 7]:
        want = [(dx, dy) for dy in range(-e, e + 1) for dx in range(-e, e + 1) if dx * dx + dy * dy <= e * e]
        assert probe.fitter_beard_shifts(e).tolist() == [list(w) for w in want]
    # The radius is capped at 128 cells.
    assert probe.fitter_beard_shifts(10 ** 9).tobytes() == probe.fitter_beard_shifts(128).tobytes()
    assert len(probe.fitter_beard_shifts(128)) == sum(2 * math.isqrt(128 * 128 - dy * dy) + 1
                                                     for dy in range(-128, 129))
    shifts = probe.fitter_beard_shifts(3)
    index = {tuple(s): i for i, s in enumerate(shifts.tolist())}
    choose = probe.fitter_beard_choice

    def pick(scores):
        return tuple(shifts[choose(shifts, np.array(scores, float))])

    base = np.zeros(len(shifts))
    s = base.copy()
    s[index[(3, 0)]] = 1.0
    assert pick(s) == (3, 0)
    s[index[(2, 0)]] = 0.96  # within 0.05 of the best and shorter
    assert pick(s) == (2, 0)
    s[index[(0, 2)]] = 0.97  # equally short, higher score
    assert pick(s) == (0, 2)
    s[index[(-2, 0)]] = 0.97  # equally short and equal score, earlier (smaller dy, then dx)
    s[index[(0, -2)]] = 0.97
    assert pick(s) == (0, -2)
    s[index[(0, 0)]] = 0.949  # the shortest, but just outside the slack
    assert pick(s) == (0, -2)
    s[index[(0, 0)]] = 0.951
    assert pick(s) == (0, 0)
    # NaN scores never count; with nothing but NaN the first shift is taken.
    s = np.full(len(shifts), np.nan)
    s[index[(1, 1)]] = 0.5
    assert pick(s) == (1, 1)
    assert choose(shifts, np.full(len(shifts), np.nan)) == 0


# --- workers against NumPy ----------------------------------------------------------------------------

def numpy_frames(made, normals, strands, counts):
    k = min(12, len(made))
    idx = cKDTree(made).query(made, k=k)[1].reshape(len(made), k)
    nb = made[idx]
    d = nb - nb.sum(1)[:, None, :] * (1.0 / k)
    w, v = np.linalg.eigh(np.einsum("nki,nkj->nij", d, d))
    col = np.where(w[:, 0] > w[:, 1], 1, 0)
    col = np.where(np.where(col == 1, w[:, 1], w[:, 0]) > w[:, 2], 2, col)
    n = v[np.arange(len(made)), :, col]
    side = (n * normals).sum(1)[:, None]
    n = np.where(side < 0, -n, np.where(side == 0, 0.0, n))
    first = firsts(counts)
    chord = strands[first + counts - 1] - strands[first]
    chord /= np.maximum(np.linalg.norm(chord, axis=1), 1e-12)[:, None]
    return np.arcsin(np.clip((n * chord).sum(1), -1, 1)) * DEG


def random_frames_case(rng, S):
    made = rng.normal(size=(S, 3)) * [1.0, 0.7, 0.2]
    normals = rng.normal(size=(S, 3))
    normals /= np.linalg.norm(normals, axis=1)[:, None]
    counts = rng.integers(1, 6, S).astype(np.int64)
    strands = rng.normal(size=(int(counts.sum()), 3))
    return made, normals, strands, counts


def test_frames_against_numpy(probe):
    rng = np.random.default_rng(7)
    for S in [1, 4, 5, 12, 13, 300, 4000]:
        made, normals, strands, counts = random_frames_case(rng, S)
        got = probe.fitter_beard_frames(made, normals, strands, counts)
        want = numpy_frames(made, normals, strands, counts)
        assert np.abs(got - want).max() <= 1e-9, S
        probe.set_threads(1)
        try:
            assert probe.fitter_beard_frames(made, normals, strands, counts).tobytes() == got.tobytes()
        finally:
            probe.set_threads(0)
    # A chord in the plane of its neighbours gives 0, one along the oriented normal 90.
    made = np.column_stack([rng.normal(size=(20, 2)), np.zeros(20)])
    normals = np.tile([0.0, 0.0, 1.0], (20, 1))
    strands = np.vstack([[[0, 0, 0], [1, 2, 0]] if i % 2 else [[0, 0, 0], [0, 0, -3]] for i in range(20)]).astype(float)
    got = probe.fitter_beard_frames(made, np.where(np.arange(20)[:, None] % 4 == 0, -normals, normals), strands,
                                    np.full(20, 2, np.int64))
    assert (got[1::2] == 0).all() and (got[0::4] == 90).all() and (got[2::4] == -90).all()


def test_frames_tie_and_zero_normal(probe):
    # Points on one line: the two smallest eigenvalues tie and column 0 is the normal.
    S = 6
    made = np.column_stack([np.arange(S, dtype=float), np.zeros(S), np.zeros(S)])
    normals = np.tile([0.0, 0.6, 0.8], (S, 1))
    strands = np.tile([[0.0, 0.0, 0.0], [0.3, 0.5, 0.1]], (S, 1))
    counts = np.full(S, 2, np.int64)
    got = probe.fitter_beard_frames(made, normals, strands, counts)
    np.testing.assert_allclose(got, numpy_frames(made, normals, strands, counts), atol=1e-9)
    # A plane normal perpendicular to the head normal turns into zero: the angle is 0.
    made = np.column_stack([np.zeros(15), np.random.default_rng(2).normal(size=(15, 2))])
    normals = np.tile([0.0, 0.0, 1.0], (15, 1))
    strands = np.tile([[0.0, 0.0, 0.0], [0.4, 0.1, 0.9]], (15, 1))
    got = probe.fitter_beard_frames(made, normals, strands, np.full(15, 2, np.int64))
    assert (got == 0).all()
    # NaN reference points end quickly with NaN angles where they are used.
    for bad in [np.full((2000, 3), np.nan), np.vstack([made, [[np.nan, 0, 0]]])]:
        n = len(bad)
        got = ends(lambda: probe.fitter_beard_frames(bad, np.tile([0.0, 0.0, 1.0], (n, 1)),
                                                     np.tile([[0.0, 0, 0], [1, 1, 1]], (n, 1)), np.full(n, 2, np.int64)))
        assert got.shape == (n,)
        assert np.isnan(got).any()


def numpy_spots(shifts, cells, weights, window, roots, target, total):
    H, W = window.shape
    out = []
    for dx, dy in shifts:
        hit = window[(cells[:, 0] - dy) % H, (cells[:, 1] - dx) % W] != 0
        covered = np.cumsum(np.where(hit, weights, 0.0))[-1] if len(cells) else 0.0
        moved = roots + np.array([dx, dy]) / 1024
        col = np.minimum(1023, np.floor(np.maximum(0, moved[:, 0] * 1024))).astype(int)
        row = np.minimum(1023, np.floor(np.maximum(0, moved[:, 1] * 1024))).astype(int)
        out.append(covered / total + target[row, col].astype(np.int64).sum() / len(roots))
    return np.array(out)


def test_spots_against_numpy(probe):
    rng = np.random.default_rng(11)
    for case in range(6):
        H, W = rng.integers(5, 40, 2)
        window = (rng.random((H, W)) < 0.4).astype(np.uint8)
        c = rng.integers(1, 150)
        cells = np.column_stack([rng.integers(0, H, c), rng.integers(0, W, c)]).astype(np.int64)
        weights = rng.uniform(0.01, 2.0, c)
        target = (rng.random((1024, 1024)) < 0.5).astype(np.uint8)
        # Roots near the raster's edges too, so that shifted cells clamp there.
        roots = np.vstack([rng.uniform(0, 1, (20, 2)), rng.uniform(0, 0.004, (5, 2)), rng.uniform(0.996, 1, (5, 2))])
        e = int(rng.integers(0, 9))
        shifts = probe.fitter_beard_shifts(e)
        total = weights.sum()
        got = probe.fitter_beard_spots(shifts, cells, weights, window, roots, target, total)
        want = numpy_spots(shifts, cells, weights, window, roots, target, total)
        assert got.tobytes() == want.tobytes()
    # Wrap-around: a window whose covered column sits at its left edge is read at the right edge
    # by a shift to the left.
    window = np.zeros((3, 6), np.uint8)
    window[:, 0] = 1
    cells = np.array([[1, 5]], np.int64)
    got = probe.fitter_beard_spots(np.array([[-1, 0], [0, 0], [5, 0]], np.int64), cells, np.array([2.0]), window,
                                   np.array([[0.5, 0.5]]), np.zeros((1024, 1024), np.uint8), 2.0)
    assert got.tolist() == [1.0, 0.0, 1.0]


# --- only, tilt -----------------------------------------------------------------------------------------

def test_only_keeps_the_patches_of_flagged_strands(head):
    fitter, zone, *_ = head
    a, b = block_roots(200, 200, 10, 10), block_roots(700, 700, 10, 10)
    strands, counts = upright(np.vstack([a, b]))
    dark = darkness_at(block_cells(203, 200, 10, 10) + block_cells(700, 703, 10, 10))
    both, moved = fitter.beard(strands, counts, dark, zone)
    assert (moved > 0).all()
    only = np.zeros(200, bool)
    only[57] = True  # one flagged strand brings its whole patch
    out, moved_a = fitter.beard(strands, counts, dark, zone, only=only)
    assert out[:400].tobytes() == both[:400].tobytes() and (moved_a[:100] > 0).all()
    assert out[400:].tobytes() == strands[400:].tobytes() and (moved_a[100:] == 0).all()
    # A non-zero byte counts as set.
    bytes_ = np.zeros(200, np.uint8)
    bytes_[57] = 7
    again = fitter.beard(strands, counts, dark, zone, only=bytes_.view(bool))
    assert again[0].tobytes() == out.tobytes()
    out, moved = fitter.beard(strands, counts, dark, zone, only=np.zeros(200, bool))
    assert out.tobytes() == strands.tobytes() and not moved.any()


def leaning(roots, elevation, exact=False):
    """Strands of three points from each root leaning in +y by a chord of the given elevation over
    the normal +z; with `exact`, one whose elevation as the fit computes it is exactly that value
    (searched ulp by ulp around it)."""
    def elevation_of(r, dz):
        d = (r + np.array([0.0, 0.01, dz])) - r
        z = d[2] / max(math.sqrt((d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]), 1e-12)
        return math.asin(max(-1.0, min(1.0, z))) * DEG

    out = []
    for r in roots:
        dz0 = math.tan(math.radians(elevation)) * 0.01
        if exact:
            up = down = dz0
            for _ in range(5000):
                if elevation_of(r, up) == elevation:
                    dz0 = up
                    break
                if elevation_of(r, down) == elevation:
                    dz0 = down
                    break
                up, down = math.nextafter(up, math.inf), math.nextafter(down, -math.inf)
            else:
                raise AssertionError("no chord of that exact elevation")
        last = r + np.array([0.0, 0.01, dz0])
        out.append([r, (r + last) / 2, last])
    return np.ascontiguousarray(np.array(out).reshape(-1, 3)), np.full(len(roots), 3, np.int64)


def angle_between(a, b):
    c = (a * b).sum(-1) / (np.linalg.norm(a, axis=-1) * np.linalg.norm(b, axis=-1))
    return np.degrees(np.arccos(np.clip(c, -1, 1)))


def test_tilt_against_reference_points(head):
    fitter, zone, *_ = head
    roots = block_roots(500, 500, 6, 6)
    S = len(roots)
    # Reference points on the plane x = 0: their plane normal lies perpendicular to the head's,
    # so every reference elevation is 0 and the patch's difference is its own elevation.
    made = np.column_stack([np.zeros(S), np.random.default_rng(3).normal(size=(S, 2))])
    dark = np.zeros((4, 4))
    strands, counts = leaning(roots, 5.0, exact=True)
    out, moved = fitter.beard(strands, counts, dark, zone, made)
    assert out.tobytes() == strands.tobytes() and not moved.any()
    strands, counts = leaning(roots, 5.01)
    # Three strands standing along the normal are not turned; the median stays 5.01.
    strands = strands.reshape(-1, 3, 3)
    upright_ = [4, 17, 30]
    strands[upright_, 1:] = strands[upright_, :1] + np.array([[[0, 0, 0.005]], [[0, 0, 0.01]]]).reshape(2, 3)
    strands = np.ascontiguousarray(strands.reshape(-1, 3))
    out, moved = fitter.beard(strands, counts, dark, zone, made)
    s_in, s_out = strands.reshape(-1, 3, 3), out.reshape(-1, 3, 3)
    turned = np.setdiff1d(np.arange(S), upright_)
    assert s_out[:, 0].tobytes() == s_in[:, 0].tobytes()  # roots stay
    assert s_out[upright_].tobytes() == s_in[upright_].tobytes() and (moved[upright_] == 0).all()
    for j in (1, 2):
        v_in, v_out = s_in[turned, j] - s_in[turned, 0], s_out[turned, j] - s_out[turned, 0]
        np.testing.assert_allclose(angle_between(v_in, v_out), 5.01, atol=1e-9)
        np.testing.assert_allclose(np.linalg.norm(v_out, axis=1), np.linalg.norm(v_in, axis=1), rtol=1e-12)
    # Turned down onto the skin: the chords now lie flat.
    chord = s_out[turned, 2] - s_out[turned, 0]
    assert np.abs(chord[:, 2]).max() < 1e-12 and (chord[:, 1] > 0).all()
    # A made of S - 1 rows skips the tilt; so do three strands (no patch can form either).
    out, moved = fitter.beard(strands, counts, dark, zone, made[:-1])
    assert out.tobytes() == strands.tobytes() and not moved.any()
    out, moved = fitter.beard(strands[:9], counts[:3], dark, zone, made[:3])
    assert out.tobytes() == strands[:9].tobytes()
    # NaN reference points end quickly and turn nothing.
    out, moved = ends(lambda: fitter.beard(strands, counts, dark, zone, np.full((S, 3), np.nan)))
    assert out.tobytes() == strands.tobytes()


def test_tiny_head_caps_the_shift(head):
    # A head 2 mm across: 0.0025 / texel is about 1300 cells, capped at 128 (some 51,000 shifts),
    # and the other radii saturate; the fit ends and shifts the patch by whole cells toward its
    # darkness (the closing by some 600 cells widens the target mask, so a shorter shift ties).
    fitter_big, zone, points, tris, uv = head
    scale = 0.002 / SIZE
    fitter = vh.StrandFitter(points * scale, tris, uv)
    roots = block_roots(500, 500, 10, 10)
    strands, counts = upright(roots * scale, 0.004 * scale)
    dark = darkness_at(block_cells(503, 500, 10, 10))
    out, moved = ends(lambda: fitter.beard(strands, counts, dark, zone))
    cells = (out[::4, :2] - strands[::4, :2]) / (SIZE * scale / 1024)
    np.testing.assert_allclose(cells, np.broadcast_to(np.round(cells[0]), cells.shape), atol=1e-6)
    assert 1 <= round(cells[0, 0]) <= 3 and round(cells[0, 1]) == 0

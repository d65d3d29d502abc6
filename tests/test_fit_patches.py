"""StrandFitter.patches, the root regions behind it (against SciPy's blur and labels), and the
darkness target and nearest-label rasters the facial-hair fits share."""
import numpy as np
import pytest
from scipy import ndimage

import vanto_hairkit_native as vh

probe = pytest.importorskip("vanto_hairkit_probe")

KIND_ERROR = "Unknown strand part kind: expected 'hair', 'eyebrow', or 'facialhair'"
NO_UV = "Corner UVs are required for this fit operation"
NO_TRIANGLE = "The head needs at least one triangle"
CONTIGUOUS = "The given array is not contiguous or is misaligned."


def grid_head(xs, vs, depth=0.2):
    """A flat vertex grid on z = 0: columns at x = xs, rows at y = v * depth, corner UVs
    u = (x - xs[0]) / (xs[-1] - xs[0]) and v = vs exactly."""
    xs, vs = np.asarray(xs, float), np.asarray(vs, float)
    gx, gv = np.meshgrid(xs, vs)
    points = np.column_stack([gx.ravel(), gv.ravel() * depth, np.zeros(gx.size)])
    vert_uv = np.column_stack([(gx.ravel() - xs[0]) / (xs[-1] - xs[0]), gv.ravel()])
    n = len(xs)
    tris = []
    for j in range(len(vs) - 1):
        for i in range(n - 1):
            a, b, c, d = j * n + i, j * n + i + 1, (j + 1) * n + i, (j + 1) * n + i + 1
            tris += [(a, b, d), (a, d, c)]
    tris = np.array(tris, np.int64)
    return points, tris, np.ascontiguousarray(vert_uv[tris])


# Columns about the mid plane MID (the middle column): one at exactly 0.035 from it on either
# side (the sums of 25 equal roots there stay exact) and one just beyond; rows at the class bounds
# of v.
MID = 0.0625 - 0.035
X = {"mid": MID, "in": 0.0625, "out": MID + 0.0351, "-in": MID - 0.035, "-out": MID - 0.0351,
     "l": MID + 0.0001, "r": MID - 0.0001, "ll": MID + 0.001, "rr": MID - 0.02}
XS = [MID - 0.1, X["-out"], X["-in"], MID, X["in"], X["out"], MID + 0.1]
VS = [0.0, 0.3, 0.42, 0.5, 0.6, 0.69, 0.8, 1.0]


@pytest.fixture(scope="module")
def face():
    points, tris, uv = grid_head(XS, VS)
    return points, tris, uv, vh.StrandFitter(points, tris, uv)


def strands_at(roots, height=0.01):
    """One two-point strand standing up from every root."""
    roots = np.asarray(roots, float).reshape(-1, 3)
    tips = roots + np.array([0.0, 0.0, height])
    pts = np.stack([roots, tips], 1).reshape(-1, 3)
    return np.ascontiguousarray(pts), np.full(len(roots), 2, np.int64)


def clump(x, v, n, depth=0.2):
    return np.tile([x, v * depth, 0.0], (n, 1))


def as_plain(result):
    return [(s, c, list(a)) for s, c, a in result]


# --- patches -------------------------------------------------------------------------------------

@pytest.mark.parametrize("kind, roots, expect", [
    # Scalp hair: halves at the mid plane (x > MID strictly is left), larger first, left on a tie.
    ("hair", [("r", 0.5), ("mid", 0.5), ("rr", 0.2)], [("right", "hair", [0, 1, 2])]),
    ("hair", [("l", 0.5), ("r", 0.5)] * 3, [("left", "hair", [0, 2, 4]), ("right", "hair", [1, 3, 5])]),
    ("hair", [("ll", 0.5), ("r", 0.5), ("rr", 0.5)], [("right", "hair", [1, 2]), ("left", "hair", [0])]),
    ("hair", [("l", 0.5)] * 2, [("left", "hair", [0, 1])]),
    # A region needs 25 roots: 24 give no patch at all.
    ("facialhair", [("mid", 0.5)] * 25, [("right", "moustache", list(range(25)))]),
    ("facialhair", [("mid", 0.5)] * 24, []),
    ("eyebrow", [("mid", 0.69)] * 24, []),
    # Class bounds: v 0.5 moustache, 0.42 below the lips, lower the chin; exactly 0.035 from the
    # mid plane is central, beyond it a cheek.
    ("facialhair", [("mid", 0.42)] * 25, [("right", "below_lips", list(range(25)))]),
    ("facialhair", [("mid", 0.3)] * 25, [("right", "chin", list(range(25)))]),
    ("facialhair", [("in", 0.6)] * 25, [("left", "moustache", list(range(25)))]),
    ("facialhair", [("-in", 0.3)] * 25, [("right", "chin", list(range(25)))]),
    ("facialhair", [("out", 0.6)] * 25, [("left", "cheek", list(range(25)))]),
    ("facialhair", [("-out", 0.3)] * 25, [("right", "cheek", list(range(25)))]),
    # Eyebrows: mean v exactly 0.69 is eyelashes, above it a brow.
    ("eyebrow", [("mid", 0.69)] * 30, [("right", "eyelashes", list(range(30)))]),
    ("eyebrow", [("-in", 0.8)] * 25, [("right", "brow", list(range(25)))]),
    # Largest first; equal sizes in label order (the first cell met row by row from v = 0).
    ("eyebrow", [("in", 0.8)] * 26 + [("-in", 0.3)] * 30, [("right", "eyelashes", list(range(26, 56))),
                                                          ("left", "brow", list(range(26)))]),
    ("facialhair", [("in", 0.8)] * 25 + [("-out", 0.3)] * 25 + [("mid", 0.3)] * 3,
     [("right", "cheek", list(range(25, 50))), ("left", "moustache", list(range(25)))]),
])
def test_patches_table(face, kind, roots, expect):
    points, tris, uv, fitter = face
    r = np.array([clump(X[x], v, 1)[0] for x, v in roots])
    strands, counts = strands_at(r)
    got = fitter.patches(kind, strands, counts)
    assert as_plain(got) == expect
    for _, _, members in got:
        assert members.dtype == np.int64 and members.ndim == 1


def test_patches_root_uvs_are_exact(face):
    """The class table relies on roots at grid vertices landing on their exact corner UVs."""
    points, tris, uv, _ = face
    strands, counts = strands_at(np.array([clump(x, v, 1)[0] for x in XS for v in VS]))
    _, uvs, _ = probe.fitter_root_uvs(strands, counts, points, tris, uv)
    assert uvs[:, 1].tolist() == [v for _ in XS for v in VS]



def test_patches_head_search_per_fitter(face):
    """A fitter keeps the search over its own head: first calls racing from several threads, and
    calls alternating between two heads, give what a new fitter gives."""
    from concurrent.futures import ThreadPoolExecutor

    points, tris, uv, _ = face
    roots = np.vstack([clump(X["in"], 0.8, 26), clump(X["-out"], 0.3, 30), clump(X["mid"], 0.5, 25)])
    strands, counts = strands_at(roots)
    deep = grid_head(XS, VS, depth=0.3)  # the same roots land at other v on this head
    expect = {}
    for name, head in [("flat", (points, tris, uv)), ("deep", deep)]:
        expect[name] = {k: as_plain(vh.StrandFitter(*head).patches(k, strands, counts))
                        for k in ["eyebrow", "facialhair"]}
    assert expect["flat"] != expect["deep"]
    fresh = {"flat": vh.StrandFitter(points, tris, uv), "deep": vh.StrandFitter(*deep)}
    with ThreadPoolExecutor(4) as pool:
        racing = list(pool.map(lambda k: as_plain(fresh["flat"].patches(k, strands, counts)),
                               ["eyebrow", "facialhair"] * 4))
    assert racing == [expect["flat"][k] for k in ["eyebrow", "facialhair"]] * 4
    for name in ["deep", "flat", "deep", "flat"]:
        for k in ["eyebrow", "facialhair"]:
            assert as_plain(fresh[name].patches(k, strands, counts)) == expect[name][k]


def test_patches_first_calls_released_together():
    """Threads let go at once on a new fitter of a larger head (its search takes a while to build):
    one builds it, the others wait for it and read it, round after round, and every call gives what
    the serial calls gave (on a free-threaded interpreter they run truly side by side)."""
    import threading

    xs, vs = np.linspace(-0.1, 0.1, 90), np.linspace(0.0, 1.0, 90)
    head = grid_head(xs, vs)
    rng = np.random.default_rng(61)
    roots = np.column_stack([rng.uniform(-0.09, 0.09, 400), rng.uniform(0.01, 0.19, 400), np.zeros(400)])
    strands, counts = strands_at(roots)
    kinds = ["facialhair", "eyebrow"]
    expect = {k: as_plain(vh.StrandFitter(*head).patches(k, strands, counts)) for k in kinds}
    threads, rounds = 6, 12
    for _ in range(rounds):
        fitter = vh.StrandFitter(*head)
        start = threading.Barrier(threads)
        got, failed = [None] * threads, []

        def run(i):
            try:
                start.wait()
                got[i] = as_plain(fitter.patches(kinds[i % 2], strands, counts))
            except BaseException as e:  # reported below, in the test's thread
                failed.append(e)

        workers = [threading.Thread(target=run, args=(i,)) for i in range(threads)]
        for t in workers:
            t.start()
        for t in workers:
            t.join()
        assert not failed, failed
        assert got == [expect[kinds[i % 2]] for i in range(threads)]

@pytest.mark.parametrize("left, right, side", [(27, 3, "left"), (3, 27, "right"), (26, 3, "both"),
                                               (3, 26, "both"), (30, 0, "left"), (0, 25, "right")])
def test_patches_side_share(face, left, right, side):
    """A clump straddling the mid plane: 90% of the roots on one side give that side."""
    fitter = face[3]
    roots = np.vstack([clump(X["l"], 0.5, left), clump(X["r"], 0.5, right)])
    strands, counts = strands_at(roots)
    got = fitter.patches("facialhair", strands, counts)
    assert as_plain(got) == [(side, "moustache", list(range(left + right)))]


def test_patches_errors_and_empty(face):
    points, tris, uv, fitter = face
    strands, counts = strands_at(clump(MID, 0.5, 3))
    for kind in ["hair", "eyebrow", "facialhair"]:
        assert fitter.patches(kind, np.zeros((0, 3)), np.zeros(0, np.int64)) == []
    assert fitter.patches(kind="facialhair", strands=strands, counts=counts) == []
    with pytest.raises(ValueError, match=KIND_ERROR):
        fitter.patches("beard", np.zeros((0, 2)), counts)
    with pytest.raises(ValueError, match=r"Expected \(n, 3\) array"):
        fitter.patches("hair", np.zeros((4, 2)), counts)
    with pytest.raises(TypeError, match=CONTIGUOUS):
        fitter.patches("hair", np.asfortranarray(strands), counts)
    with pytest.raises(ValueError, match="Every strand needs a point"):
        fitter.patches("hair", strands, np.array([2, 2, 0, 2], np.int64))
    with pytest.raises(ValueError, match=NO_UV):
        vh.StrandFitter(points, tris).patches("hair", strands, counts)
    with pytest.raises(ValueError, match=NO_TRIANGLE):
        vh.StrandFitter(points, np.zeros((0, 3), np.int64), np.zeros((0, 3, 2))).patches("hair", strands, counts)
    assert vh.StrandFitter(points, np.zeros((0, 3), np.int64), np.zeros((0, 3, 2))).patches(
        "eyebrow", np.zeros((0, 3)), np.zeros(0, np.int64)) == []
    assert vh.StrandFitter.patches.__text_signature__ == "($self, kind, strands, counts)"


def cells_of(uvs):
    def axis(a):
        return np.minimum(1023, np.floor(np.maximum(0.0, 1024.0 * a))).astype(int)
    return axis(uvs[:, 1]), axis(uvs[:, 0])


def test_root_regions_match_scipy():
    rng = np.random.default_rng(7)
    centres = rng.uniform(0.05, 0.95, (40, 2))
    sizes = rng.integers(1, 60, 40)
    uvs = np.vstack([c + rng.normal(0, 0.004, (s, 2)) for c, s in zip(centres, sizes)])
    uvs = np.vstack([uvs, rng.uniform(0, 1, (300, 2)), [[-0.2, 1.3], [1.0, 0.0]]])
    root_label, image, kept = probe.fitter_root_patch_labels(np.ascontiguousarray(uvs))
    counts = np.zeros((1024, 1024))
    ry, rx = cells_of(uvs)
    np.add.at(counts, (ry, rx), 1.0)
    mask = ndimage.gaussian_filter(counts, 3, mode="reflect", truncate=4) > 0.01
    labels, n = ndimage.label(mask)
    assert (image == labels).all() and image.dtype == np.uint32
    assert (root_label == labels[ry, rx]).all()
    carried = np.bincount(root_label, minlength=n + 1)
    assert kept.tolist() == [l for l in range(1, n + 1) if carried[l] >= 25]
    assert len(kept) > 3
    # The upper labels: mean v above 0.69, in the given order; labels without roots are left out.
    given = np.array(list(kept[::-1]) + [n + 5, 2**32 - 1], np.uint32)
    upper = probe.fitter_upper_labels(np.ascontiguousarray(uvs), root_label, given)
    expect = [l for l in given if (root_label == l).any() and uvs[root_label == l, 1].sum() / (root_label == l).sum() > 0.69]
    assert upper.tolist() == expect and 0 < len(expect) < len(kept)
    # Only the first min(uvs, labels) roots count.
    short = probe.fitter_upper_labels(np.ascontiguousarray(uvs[:10]), root_label, given)
    expect = [l for l in given if (root_label[:10] == l).any() and uvs[:10][root_label[:10] == l, 1].mean() > 0.69]
    assert short.tolist() == expect



@pytest.mark.parametrize("spots", [
    [(0.5, 0.5)],                                    # one clump in the middle
    [(0.0, 0.0), (1.0, 1.0)],                        # corners: the blur reflects at every side
    [(0.004, 0.5), (0.996, 0.3)],                    # within the blur's reach of the left and right
    [(0.3, 0.006), (0.7, 0.995), (0.5, 0.5)],        # ... and of the bottom and top
    [(0.2, 0.3), (0.215, 0.3), (0.8, 0.31)],         # a row band; two clumps just touching or not
    [(0.5, 0.02), (0.5, 0.06)],                      # a column band near the bottom
    [(-0.3, 0.5), (1.4, 0.5), (np.nan, 0.4)],        # outside the square and NaN: border cells
    # Thousands of roots in one cell: the region reaches the blur's full width (12 cells).
    [(0.5, 0.5, 5000, 0.0), (0.01, 0.99, 3000, 0.0)],
])
def test_root_regions_any_box_match_scipy(spots):
    """Roots gathered anywhere (near the sides, in one band, outside the square) give SciPy's
    regions over the whole raster, the label image included."""
    rng = np.random.default_rng(len(spots))
    spots = [(u, v, 30, 0.002) if len(spot) == 2 else spot for spot in spots for u, v in [spot[:2]]]
    uvs = np.vstack([np.array([u, v]) + rng.normal(0, spread, (n, 2)) for u, v, n, spread in spots]
                    + [np.array(spots[0][:2]) + np.zeros((3, 2))])
    uvs = np.ascontiguousarray(uvs)
    root_label, image, kept = probe.fitter_root_patch_labels(uvs)
    counts = np.zeros((1024, 1024))
    ry, rx = cells_of(np.nan_to_num(uvs, nan=0.0))
    np.add.at(counts, (ry, rx), 1.0)
    mask = ndimage.gaussian_filter(counts, 3, mode="reflect", truncate=4) > 0.01
    labels, n = ndimage.label(mask)
    assert (image == labels).all()
    assert (root_label == labels[ry, rx]).all()
    carried = np.bincount(root_label, minlength=n + 1)
    assert kept.tolist() == [l for l in range(1, n + 1) if carried[l] >= 25] and len(kept) > 0

def test_mid_plane_median():
    pts = np.zeros((4, 3))
    pts[:, 0] = [3.0, -1.0, 2.0, 0.5]
    assert probe.fitter_head_mid_plane(pts) == (0.5 + 2.0) * 0.5
    assert probe.fitter_head_mid_plane(pts[:3]) == 2.0


# --- darkness targets and nearest labels ------------------------------------------------------

def darkness_samples(dark):
    r, c = dark.shape
    centre = (np.arange(1024) + 0.5) / 1024
    cols = np.minimum(c - 1, np.floor(centre * c)).astype(int)
    rows = np.minimum(r - 1, np.floor(np.maximum(0.0, (1.0 - centre) * r))).astype(int)
    return dark[rows[:, None], cols[None, :]]


@pytest.mark.parametrize("shape", [(1, 1), (7, 13), (1024, 1024), (1500, 700), (3, 2000)])
def test_excess_darkness(shape):
    rng = np.random.default_rng(shape[0] * 31 + shape[1])
    dark = rng.uniform(0.0, 0.5, shape)
    dark.flat[::5] = 0.25  # exactly the threshold: not above it
    dark.flat[::11] = np.nan
    zone = (rng.uniform(size=(1024, 1024)) < 0.7).astype(np.uint8)
    got = probe.fitter_excess_darkness(dark, zone, 0.25)
    d = darkness_samples(dark) - 0.25
    expect = np.where((zone != 0) & (d > 0), d, 0.0)
    assert got.tobytes() == expect.tobytes()
    assert probe.fitter_excess_darkness(np.asfortranarray(dark), np.asfortranarray(zone), 0.25).tobytes() == got.tobytes()
    assert not probe.fitter_excess_darkness(dark, np.zeros((1024, 1024), np.uint8), 0.25).any()
    assert not probe.fitter_excess_darkness(dark, zone, 0.5).any()


def test_excess_darkness_corners():
    dark = np.arange(6.0).reshape(3, 2)
    got = probe.fitter_excess_darkness(dark, np.ones((1024, 1024), np.uint8), -1.0)
    # Raster row 0 reads the image's bottom row, row 1023 its top row; column 0 the first column.
    assert got[0, 0] == 5.0 and got[0, 1023] == 6.0 and got[1023, 0] == 1.0 and got[1023, 1023] == 2.0
    assert (probe.fitter_excess_darkness(np.array([[0.7]]), np.ones((1024, 1024), np.uint8), 0.2) == 0.7 - 0.2).all()
    # An image without pixels has nothing above any threshold.
    assert not probe.fitter_excess_darkness(np.zeros((0, 4)), np.ones((1024, 1024), np.uint8), -1.0).any()


def test_nearest_labels():
    rng = np.random.default_rng(3)
    labels = np.zeros((1024, 1024), np.uint32)
    for l in range(1, 8):
        y, x = rng.integers(0, 1000, 2)
        labels[y:y + rng.integers(1, 20), x:x + rng.integers(1, 20)] = l
    labels[rng.integers(0, 1024, 30), rng.integers(0, 1024, 30)] = rng.integers(1, 8, 30)
    got = probe.fitter_nearest_labels(labels)
    _, (iy, ix) = ndimage.distance_transform_edt(labels == 0, return_indices=True)
    edt = labels[iy, ix]
    assert (got[labels != 0] == labels[labels != 0]).all()
    # The label given is one whose nearest cell is at the least distance; where a single label
    # holds that distance, it is SciPy's too.
    per = np.stack([ndimage.distance_transform_edt(labels != l) for l in range(1, 8)])
    best = per.min(0)
    chosen = np.take_along_axis(per, (got.astype(int) - 1)[None], 0)[0]
    assert (chosen == best).all()
    unique = (per == best).sum(0) == 1
    assert unique.mean() > 0.9 and (got[unique] == edt[unique]).all()
    # One cell spreads over the whole raster; no label gives zeros.
    one = np.zeros((1024, 1024), np.uint32)
    one[500, 3] = 9
    assert (probe.fitter_nearest_labels(one) == 9).all()
    assert not probe.fitter_nearest_labels(np.zeros((1024, 1024), np.uint32)).any()

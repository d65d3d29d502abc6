"""Growing whole heads from cards: strand shares, head gaps, root bridges, root placement and the
whole growing (probe entries), against plain-Python transcriptions."""
import math
import resource

import numpy as np
import pytest

import card_strand_reference as ref
from test_card_strands import colour_texture, make_card
from test_head_surface import brute_distances, icosphere
from conftest import ends

probe = pytest.importorskip("vanto_hairkit_probe")

TOO_MANY = "The grown strands would need too many points: are the hair and the head in the same units?"


@pytest.fixture(scope="module")
def head():
    return icosphere(3, 0.1)


def head_card(rows=20, cols=8, seed=0, lift=0.004, number=0, at=(0.0, 0.0), **kw):
    """A card floating `lift` above the top of the 0.1 sphere, strands running along -y."""
    card = make_card(rows, cols, seed=seed, **kw)
    pos = card["positions"].copy()
    pos[..., 0] += at[0]
    pos[..., 1] += at[1]
    pos[..., 2] += 0.1 + lift
    card["positions"] = pos
    card["covered_width"] = 0.01 + 0.002 * seed
    card["covered_area"] = 1e-4 * (1 + seed)
    card["card"] = number
    return card


def spots_near(n, seed=0, centre=(0.005, -0.02), spread=0.02, levels=3):
    """n spots on the icosphere head around `centre` (x, y) with their triangles' normals."""
    rng = np.random.default_rng(seed)
    xy = np.asarray(centre) + rng.uniform(-spread, spread, (n, 2))
    p = np.column_stack([xy, np.full(n, 0.1)])
    p /= np.linalg.norm(p, axis=1, keepdims=True)
    return probe.closest_surface_points(*icosphere(levels, 0.1), p * 0.1)


def on_head(points, verts, tris):
    return brute_distances(np.asarray(points), verts, tris).min(axis=1)


# --- shares ------------------------------------------------------------------------------------


def total_median(v):
    s = sorted(v, key=lambda x: (math.isnan(x), x))
    k = len(s)
    return s[k // 2] if k % 2 else (s[k // 2 - 1] + s[k // 2]) * 0.5


@pytest.mark.parametrize(
    "widths, areas, target, beard",
    [
        ([0.01], [5.0], 7, False),  # one card: rint(target)
        ([0.01], [5.0], 7, True),
        ([0.01, 0.03, 0.002, 0.02], [1, 2, 3, 4], 1000, False),  # a thin card gets the m/2 floor
        ([0.01, 0.03, 0.002, 0.02], [1, 2, 0, 4], 1001, True),
        ([0.01, math.nan, 0.02], [1, 1, 1], 300, False),  # a NaN width counts as m/2
        ([0.0, 0.0], [0, 0], 50, False),  # W = 0: no strands
        ([0.01, 0.02], [math.nan, 1], 50, True),  # a NaN weight: no strands
        ([0.01, 0.01, 0.01], [1, 1, 1], 2**64 - 1, False),
    ],
)
def test_card_strand_counts(widths, areas, target, beard):
    cards = []
    for i, (w, a) in enumerate(zip(widths, areas)):
        c = make_card(6, 3)
        c["covered_width"], c["covered_area"] = w, float(a)
        cards.append(c)
    got = probe.card_strand_counts(cards, target, beard)
    m = total_median(widths)
    weights = [float(a) for a in areas] if beard else [math.sqrt(np.fmax(w, m / 2) * m) for w in widths]
    total = -0.0
    for w in weights:
        total += w
    want = []
    for w in weights:
        x = np.rint(np.float64(float(target) * w) / np.float64(total)) if total != 0 or math.isnan(total) else math.nan
        want.append(0 if not x > 0 else min(int(x), 2**64 - 1))
    assert got == want
    if len(widths) == 1:
        assert got == [target]


# --- head gaps ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "rows, cols, steps, coarse_rows, coarse_cols",
    [
        (6, 3, (5, 2), [0, 5], [0, 2]),
        (20, 5, (8, 4), [0, 8, 16], [0, 4]),  # row 19 is not sampled
        (2, 2, (1, 1), [0, 1], [0, 1]),
        (30, 17, (8, 8), [0, 8, 16, 24], [0, 8, 16]),
    ],
)
def test_head_gaps_coarse_grids(head, rows, cols, steps, coarse_rows, coarse_cols):
    verts, tris = head
    cards = [head_card(rows, cols, lift=0.003), head_card(6, 3, seed=1, lift=0.02, at=(-0.03, 0.01))]
    (dist, sr, sc), (dist2, _, _) = probe.card_head_gaps(verts, tris, cards)
    assert (sr, sc) == steps and dist.shape == (len(coarse_rows), len(coarse_cols)) and dist2.shape == (2, 2)
    cells = cards[0]["positions"][np.ix_(coarse_rows, coarse_cols)].reshape(-1, 3)
    np.testing.assert_allclose(dist.ravel(), on_head(cells, verts, tris), rtol=0, atol=1e-12)
    cells2 = cards[1]["positions"][np.ix_([0, 5], [0, 2])].reshape(-1, 3)
    np.testing.assert_allclose(dist2.ravel(), on_head(cells2, verts, tris), rtol=0, atol=1e-12)


# --- bridges -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "gap, count",
    [(0.0025, 2), (0.0105, 10), (0.00009, 0), (0.0, 0), (0.00011, 2), (0.0411, 41)],
)
@pytest.mark.parametrize("beard", [False, True])
def test_root_bridge_counts_and_points(gap, count, beard):
    R, N = np.array([0.01, 0.02, 0.1]), np.array([0.0, 0.0, 1.0])
    u = np.array([0.6, 0.0, 0.8])
    P0, d = R + gap * u, np.array([0.0, -1.0, 0.0])
    pts, tangent = probe.card_root_bridge(R, N, P0, d, beard)
    assert pts.shape == (count, 3)
    want, want_t = ref.root_bridge(R, N, P0, d, beard)
    np.testing.assert_array_equal(pts, want)
    np.testing.assert_array_equal(tangent, want_t)
    if count:
        np.testing.assert_array_equal(pts[0], R)
        assert not (pts == P0).all(axis=1).any()


@pytest.mark.parametrize(
    "normal, direction, elevation",
    [
        ((0, 0, 1), (0, -1, 0), None),
        ((0, 0, 1), (1, 0, 0.8), None),
        ((0, 0, 1), (0.96, 0, 0.28), math.radians(90)),  # mirrored straight along the normal
        ((0, 0, 1), (0, -0.1, -1), math.radians(3)),  # mirrored into the head: raised to 3 degrees
    ],
)
def test_root_bridge_elevation(normal, direction, elevation):
    N = np.array(normal, float)
    d = np.array(direction, float) / np.linalg.norm(direction)
    R, P0 = np.zeros(3), np.array([0.003, 0.0, 0.004])
    _, T = probe.card_root_bridge(R, N, P0, d, False)
    assert abs(np.linalg.norm(T) - 1) < 1e-12
    th = math.asin(min(1.0, T @ N))
    assert 0.05235987755982988 - 1e-12 <= th <= math.pi / 2 + 1e-12
    if elevation is not None:
        assert abs(th - elevation) < 1e-7


def test_beard_bridge_against_the_normal():
    """With N = -u the beard tangent is the unit vector of 0.4 u."""
    u = np.array([0.0, 0.6, 0.8])
    _, T = probe.card_root_bridge(np.zeros(3), -u, 0.003 * u, np.array([1.0, 0, 0]), True)
    np.testing.assert_allclose(T, u, atol=1e-15)


# --- root placement ----------------------------------------------------------------------------


def floating_strands(n, seed, heights, length=8):
    """Strands over the top of the head running along -y, first point `heights` above the sphere."""
    rng = np.random.default_rng(seed)
    out = []
    for i in range(n):
        x, y = rng.uniform(-0.02, 0.02), rng.uniform(-0.03, 0.0)
        h = heights[i % len(heights)]
        p0 = np.array([x, y, 0.0])
        p0[2] = math.sqrt(max(0.0, 0.1**2 - x * x - y * y)) + h
        t = np.arange(length)[:, None]
        pts = p0 + t * np.array([0.0, -0.003, -0.0015 * (i % 3)])
        d = pts[1] - pts[0]
        out.append({"points": pts, "root_direction": d / np.linalg.norm(d), "side_direction": (1.0, 0.0, 0.0)})
    return out


def check_place_roots(head, strands, spots, amount, beard, seed):
    verts, tris = head
    sp, sn = spots if spots is not None else (None, None)
    got = probe.place_roots(verts, tris, strands, sp, sn, amount, beard, seed)
    want = ref.place_roots(probe, verts, tris, strands, sp, sn, amount, beard, seed)
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])
    assert len(got[2]) == len(want[2])
    for g, w in zip(got[2], want[2]):
        np.testing.assert_array_equal(g, w)
    np.testing.assert_array_equal(got[3], want[3])
    return got, want


@pytest.mark.parametrize("beard", [False, True])
@pytest.mark.parametrize("height", [0.001, 0.1, 0.003])
def test_place_roots_without_spots(head, beard, height):
    verts, tris = head
    strands = floating_strands(30, 2, [height])
    got, want = check_place_roots(head, strands, None, 0.5, beard, 11)
    assert (on_head(got[0], verts, tris) <= 1e-9).all()
    for g, s in zip(got[2], strands):  # nothing is cut
        np.testing.assert_array_equal(g, s["points"])
    backs = np.array(want[4])
    if beard:
        delta = on_head([s["points"][0] for s in strands], verts, tris)
        assert np.all((backs >= 0.7 * delta * math.sqrt(3) - 1e-12) & (backs <= 1.3 * delta * math.sqrt(3) + 1e-12))
    elif height == 0.1:
        assert backs.min() >= 0.021 - 1e-12 and backs.max() <= 0.039 + 1e-12
    elif height == 0.001:
        assert backs.min() >= 0 and backs.max() < 0.008


@pytest.mark.parametrize("amount", [0.0, 1.0])
@pytest.mark.parametrize("spot_count", [40, 400, 3])
def test_place_roots_with_spots(head, amount, spot_count):
    verts, tris = head
    strands = floating_strands(60, 5, [0.004, 0.012, 0.03, 0.001])
    spots = spots_near(spot_count, seed=spot_count)
    got, want = check_place_roots(head, strands, spots, amount, False, 3)
    claimed = want[5]
    assert any(c >= 0 for c in claimed) or spot_count == 3
    # No spot is taken twice; spot roots lie on their spots.
    on_spot = [tuple(r) for r in got[0] if (np.abs(spots[0] - r).max(axis=1) == 0).any()]
    assert len(on_spot) == len(set(on_spot))
    for s, (r, pts) in enumerate(zip(got[0], got[2])):
        hits = np.nonzero((spots[0] == r).all(axis=1))[0]
        if len(hits) and claimed[s] < 0:
            # Matched spots lie within 3 cm of the jittered point and less than 3 mm ahead.
            assert (spots[0][hits[0]] - pts[0]) @ got[3][s] < 0.003
        if claimed[s] >= 0:
            assert len(pts) >= 4
    # A strand far from the head has no entry point and keeps its points.
    for s in range(len(strands)):
        if s % 4 == 2:
            assert claimed[s] < 0


def test_two_spots_one_strand(head):
    """Two spots whose only candidates are one strand's: the first in the claim order takes it."""
    verts, tris = head
    strand = floating_strands(1, 9, [0.005], length=10)[0]
    entries = probe.surface_entry_points(verts, tris, [strand["points"]], 0.3490658503988659)[0][0]
    assert len(entries) >= 2
    spots = np.array([entries[0], entries[-1]])
    normals = spots / np.linalg.norm(spots, axis=1, keepdims=True)
    far = floating_strands(1, 4, [0.06])[0]
    for seed in range(6):
        got, want = check_place_roots(head, [strand, far], (spots, normals), 0.0, False, seed)
        order, _ = ref.random_permutation(ref.mix64((seed + ref.CLAIM_SALT) & ref.MASK64), 2)
        assert want[5][0] == order[0]
        np.testing.assert_array_equal(got[0][0], spots[order[0]])


@pytest.mark.parametrize("ahead, reachable", [(0.0045, False), (0.0015, True), (-0.01, True)])
def test_spots_ahead_of_the_strand_are_out_of_reach(head, ahead, reachable):
    """A spot 1 cm to the side (too far for a claim) is taken only when less than 3 mm ahead."""
    verts, tris = head
    strand = floating_strands(1, 1, [0.002])[0]
    p0, d, e = strand["points"][0], np.asarray(strand["root_direction"]), np.array([1.0, 0, 0])
    spot = (p0 + 0.01 * e + ahead * d)[None, :]
    spot, normal = probe.closest_surface_points(verts, tris, spot)
    got, want = check_place_roots(head, [strand], (spot, normal), 0.0, False, 1)
    assert want[5] == [-1]  # no claim
    assert (((spot[0] - p0) @ d) < 0.003) == reachable
    assert (got[0][0] == spot[0]).all() == reachable


# --- whole growing ------------------------------------------------------------------------------


def grow_cards():
    return [
        head_card(20, 8, seed=0, lift=0.004, number=0),
        head_card(24, 6, seed=1, lift=0.006, number=3, at=(0.02, 0.01), wave=True),
        head_card(14, 7, seed=2, lift=0.012, number=7, at=(-0.025, 0.0), widths=True),
    ]


def reference_bridges(head, cards, crown, target, curl, amount, curly, spots, beard, seed, tex):
    """The grown strands, their shortened points and each strand's bridge, stage by stage (None when
    no strand grows)."""
    verts, tris = head
    gaps = probe.card_head_gaps(verts, tris, cards)
    counts = probe.card_strand_counts(cards, target, beard)
    strands = []
    for card, (g, sr, sc), n in zip(cards, gaps, counts):
        st = ref.card_stream(card["card"], seed)
        got, _ = probe.grow_on_card(card, g, sr, sc, n, crown, curl, amount, curly, beard, st, tex)
        strands += got
    if not strands:
        return None
    sp, sn = spots if spots is not None else (None, None)
    R, N, pts, dirs = probe.place_roots(verts, tris, strands, sp, sn, amount, beard, seed)
    bridges = [ref.root_bridge(R[s], N[s], pts[s][0], dirs[s], beard)[0] for s in range(len(strands))]
    return strands, pts, bridges


def reference_grow(head, cards, crown, target, curl, amount, curly, spots, beard, seed, tex):
    verts, tris = head
    staged = reference_bridges(head, cards, crown, target, curl, amount, curly, spots, beard, seed, tex)
    if staged is None:
        return None
    strands, pts, bridges = staged
    out, cnt, flags = [], [], []
    for s in range(len(strands)):
        b = bridges[s]
        out += [b, pts[s]]
        cnt.append(len(b) + len(pts[s]))
        flags += [1] + [0] * (cnt[-1] - 1)
    out = probe.lift_points_off_head(verts, tris, np.concatenate(out), np.array(flags, np.uint8))
    colours = None
    if tex is not None:
        colours = (np.array([s["root_colour"] for s in strands]), np.array([s["tip_colour"] for s in strands]))
    return out, np.array(cnt), colours


@pytest.mark.parametrize(
    "beard, with_spots, coloured, curl",
    [(False, False, False, 1.0), (False, True, True, 1.3), (True, False, True, 1.0)],
)
def test_grow_strands_matches_its_stages(head, beard, with_spots, coloured, curl):
    verts, tris = head
    cards = grow_cards()
    spots = spots_near(150, seed=4, spread=0.035) if with_spots else None
    tex = colour_texture() if coloured else None
    sp, sn = spots if spots is not None else (None, None)
    crown = (0.0, 0.0, 0.02)
    got = probe.grow_strands(verts, tris, cards, crown, 60, curl, 0.4, False, sp, sn, beard, 21, tex)
    want = reference_grow(head, cards, crown, 60, curl, 0.4, False, spots, beard, 21, tex)
    np.testing.assert_array_equal(got[1], want[1])
    np.testing.assert_array_equal(got[0], want[0])
    assert got[1].sum() == len(got[0]) and (got[1] >= 1).all()
    roots = got[0][np.concatenate([[0], np.cumsum(got[1])[:-1]])]
    assert (on_head(roots, verts, tris) <= 1e-9).all()
    if coloured:
        assert got[2].shape == got[3].shape == (len(got[1]), 3)
        np.testing.assert_array_equal(got[2], want[2][0])
        np.testing.assert_array_equal(got[3], want[2][1])
    else:
        assert got[2] is None and got[3] is None


def test_grow_strands_repeats_at_any_thread_count(head):
    verts, tris = head
    cards = grow_cards() + [head_card(30, 9, seed=s, number=10 + s, at=(0.01 * s - 0.03, 0.02)) for s in range(4)]
    sp, sn = spots_near(300, seed=1, spread=0.04)

    def run(seed=5):
        out = probe.grow_strands(verts, tris, cards, (0, 0, 0), 400, 1.0, 0.3, False, sp, sn, False, seed,
                                 colour_texture())
        return b"".join(a.tobytes() for a in out)

    first = run()
    probe.set_threads(1)
    try:
        one = run()
    finally:
        probe.set_threads(0)
    assert one == first and run() == first
    assert run(6) != first


@pytest.mark.parametrize("target", [0, 1])
def test_grow_strands_with_nothing_to_grow(head, target):
    verts, tris = head
    cards = [head_card()]
    got = probe.grow_strands(verts, tris, cards, (0, 0, 0), target, 1.0, 0.3, False, None, None, False, 1)
    if target == 0:
        assert got is None
    else:
        assert got is None or len(got[1]) <= 1
    assert probe.grow_strands(verts, tris, [], (0, 0, 0), 10, 1.0, 0.3, False, None, None, False, 1) is None


def test_hair_far_from_the_head_is_refused_at_once(head):
    verts, tris = head
    card = head_card(40, 10, lift=1000.0)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

    def refuse():
        with pytest.raises(ValueError, match="^" + TOO_MANY.replace("?", r"\?") + "$"):
            probe.grow_strands(verts, tris, [card], (0, 0, 0), 1000, 1.0, 0.3, False, None, None, False, 1)

    ends(refuse)
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before < 200_000  # KiB


# One card a few metres off the head beside one on it: the strands' mean bridge straddles a metre
# (1000 points), the bound past which the hair is refused; below it, the stages' result.
@pytest.mark.parametrize("lift, beard", [(1.9, False), (2.0, False), (2.02, False), (2.2, False),
                                         (2.87, True), (2.88, True)])
def test_bridges_over_a_metre_on_average_are_refused(head, lift, beard):
    cards = [head_card(40, 10, lift=lift), head_card(20, 8, seed=1, lift=0.004, number=2, at=(0.02, 0.0))]
    call = (cards, (0, 0, 0), 80, 1.0, 0.3, False, None, beard, 1, None)
    _, _, bridges = reference_bridges(head, *call)
    points = sum(len(b) for b in bridges)
    if points > 1000 * len(bridges):
        with pytest.raises(ValueError, match="^" + TOO_MANY.replace("?", r"\?") + "$"):
            probe.grow_strands(*head, *call[:6], None, None, *call[7:])
    else:
        got = probe.grow_strands(*head, *call[:6], None, None, *call[7:])
        want = reference_grow(head, *call)
        assert points > 900 * len(bridges)  # near the bound
        np.testing.assert_array_equal(got[1], want[1])
        np.testing.assert_array_equal(got[0], want[0])

"""card_strands: the entry's checks in their order, the targets, the curl reading, the point budget and
whole growths over a sphere head."""
import math
import re
import resource

import numpy as np
import pytest

import vanto_hairkit_native as vh
from card_strand_reference import srgb
from test_head_surface import brute_distances, icosphere
from conftest import ends, probe_or_stand_in

probe = probe_or_stand_in()

NO_HAIR = "The hair's cards show no hair: is this the hair's own coeff texture?"
NO_BEARD = "The polygon hair has no beard cards"
NO_SCALP = "The polygon hair has no cards over the scalp"
LEFT_OUT = "Every card of this part is left out: press Use All"
PIECES = "A triangle names a vertex past the count, or the mesh has over 65536 pieces"
UVS = "Every triangle needs a UV at each corner"
TEXTURE = "A texture is too small or has too few channels"
FLAGS = "A per-triangle or per-vertex flag array has the wrong length"
CONTIGUOUS = "The given array is not contiguous or is misaligned."
ZONE = "The beard's zone names a triangle the head doesn't have"
NO_TRIANGLE = "The head needs at least one triangle"
FINITE = "Curl and density must be finite"
FAR = "A card's coverage UVs reach far outside the texture"


# --- fixtures ----------------------------------------------------------------------------------


def card(theta0, phi, lift=0.003, length=0.6, width=0.02, segs=4, uv=(0.1, 0.5, 0.1, 0.9)):
    """A strip hanging on the 0.1 sphere (y up) from polar angle theta0, its root row `lift` above the
    head and its tip 1 cm further out; the UV rectangle's top (v1) is the root end."""
    u0, u1, v0, v1 = uv
    pts, uvs = [], []
    for i in range(segs + 1):
        f = i / segs
        th = theta0 + length * f
        r = 0.1 + lift + 0.01 * f
        dphi = width / 2 / (r * math.sin(th))
        for ph, u in ((phi - dphi, u0), (phi + dphi, u1)):
            pts.append(r * np.array([math.sin(th) * math.cos(ph), math.cos(th), math.sin(th) * math.sin(ph)]))
            uvs.append((u, v1 - (v1 - v0) * f))
    tris = []
    for i in range(segs):
        a = 2 * i
        tris += [(a, a + 1, a + 3), (a, a + 3, a + 2)]
    tris = np.array(tris, np.int64)
    return np.array(pts), tris, np.array(uvs)[tris]


def merge(cards):
    pts, tris, cuv, off = [], [], [], 0
    for p, t, c in cards:
        pts.append(p)
        tris.append(t + off)
        cuv.append(c)
        off += len(p)
    return np.concatenate(pts), np.concatenate(tris), np.concatenate(cuv)


def coverage_texture(h=64, w=64):
    t = np.zeros((h, w, 2), np.uint8)
    t[..., 1] = 210
    t[:, ::4, 1] = 60
    return t


def colour_map(h=16, w=16, seed=3, channels=3):
    return np.random.default_rng(seed).integers(0, 256, (h, w, channels), dtype=np.uint8)


HEAD = icosphere(3, 0.1)


def args(cards, **kw):
    """The sixteen arguments (a dict in signature order) for `cards` over the sphere head."""
    pts, tris, cuv = merge(cards)
    hp, ht = HEAD
    a = dict(beard=False, points=pts, triangles=tris, colour_uv=cuv.copy(), coverage_uv=cuv,
             coverage=coverage_texture(), colour_map=colour_map(), left=None, head_points=hp,
             head_triangles=ht, covered=None, zone=np.zeros(0, np.int64), strands=400, density=1.0,
             curl=1.0, seed=7)
    a.update(kw)
    return a


def run(a):
    return vh.card_strands(*a.values())


def two_cards():
    return [card(0.4, 0.0), card(0.4, math.pi)]


def ring(count, theta0=0.35, **kw):
    return [card(theta0, 2 * math.pi * k / count, **kw) for k in range(count)]


# --- checks and their order ----------------------------------------------------------------------


def bad(name, value):
    return lambda a: a.update({name: value(a) if callable(value) else value})


# Failures before the work starts, each with its error, in check order.
ORDERED = [
    ("points", bad("points", lambda a: a["points"][:, :2].copy()), ValueError, "Expected (n, 3) array"),
    ("triangles", bad("triangles", lambda a: np.c_[a["triangles"], a["triangles"][:, :1]]), ValueError,
     "Triangles need three columns"),
    ("colour_uv", bad("colour_uv", lambda a: a["colour_uv"][:-1].copy()), ValueError, UVS),
    ("coverage_uv", bad("coverage_uv", lambda a: a["coverage_uv"][:, :, :1].copy()), ValueError, UVS),
    ("coverage", bad("coverage", np.zeros((1, 8, 2), np.uint8)), ValueError, TEXTURE),
    ("colour_map", bad("colour_map", np.zeros((4, 4, 2), np.uint8)), ValueError, TEXTURE),
    ("left", bad("left", lambda a: np.zeros(len(a["triangles"]) + 1, bool)), ValueError, FLAGS),
    ("head_points", bad("head_points", np.zeros((4, 2))), ValueError, "Expected (n, 3) array"),
    ("head_triangles", bad("head_triangles", lambda a: a["head_triangles"] + len(a["head_points"])), ValueError,
     "A triangle names a vertex past the count"),
    ("covered", bad("covered", np.ones(3, bool)), ValueError, FLAGS),
    ("zone", bad("zone", lambda a: np.array([0, len(a["head_triangles"])], np.int64)), ValueError, ZONE),
]


@pytest.mark.parametrize("k", range(len(ORDERED)), ids=[o[0] for o in ORDERED])
@pytest.mark.wheel
def test_checks_fail_in_their_order(k):
    name, apply, kind, text = ORDERED[k]
    a = args(two_cards())
    apply(a)
    with pytest.raises(kind, match="^" + re.escape(text) + "$"):
        run(a)
    # With any later fault as well, this one still wins.
    for _, later, _, _ in ORDERED[k + 1:]:
        b = args(two_cards())
        later(b)
        apply(b)
        with pytest.raises(kind) as e:
            run(b)
        assert str(e.value) == text


@pytest.mark.parametrize(
    "change, kind, text",
    [
        (bad("triangles", lambda a: a["triangles"] * -1), ValueError, "A triangle names a negative or too large vertex"),
        (bad("triangles", lambda a: a["triangles"] + 1000), ValueError, "A triangle names a vertex past the count"),
        (bad("coverage", np.zeros((8, 1, 2), np.uint8)), ValueError, TEXTURE),
        (bad("coverage", np.zeros((8, 8, 1), np.uint8)), ValueError, TEXTURE),
        (bad("coverage", lambda a: a["coverage"][:, ::2]), TypeError, CONTIGUOUS),
        (bad("colour_map", lambda a: a["colour_map"][::2]), TypeError, CONTIGUOUS),
        (bad("left", lambda a: np.zeros(2 * len(a["triangles"]), bool)[::2]), TypeError, CONTIGUOUS),
        (bad("left", np.zeros(0, bool)), ValueError, FLAGS),
        (bad("covered", lambda a: np.ones(2 * len(a["head_points"]), bool)[::2]), TypeError, CONTIGUOUS),
        (bad("zone", np.array([-1], np.int64)), ValueError, ZONE),
        (bad("zone", np.arange(4, dtype=np.int64)[::2]), TypeError, CONTIGUOUS),
        (bad("points", lambda a: np.asfortranarray(a["points"])), TypeError, CONTIGUOUS),
        (bad("colour_uv", lambda a: np.asfortranarray(a["colour_uv"])), TypeError, CONTIGUOUS),
        (bad("head_triangles", np.zeros((0, 3), np.int64)), ValueError, NO_TRIANGLE),
        (bad("curl", math.nan), ValueError, FINITE),
        (bad("density", math.inf), ValueError, FINITE),
        (bad("coverage", lambda a: np.zeros_like(a["coverage"])), ValueError, NO_HAIR),
        (bad("coverage", np.full((2, 2, 2), 255, np.uint8)), ValueError, NO_HAIR),  # 2 x 2 passes the check
        (lambda a: a.update(triangles=np.zeros((0, 3), np.int64), colour_uv=np.zeros((0, 3, 2)),
                            coverage_uv=np.zeros((0, 3, 2)), left=np.zeros(0, bool)), ValueError, NO_HAIR),
        (bad("beard", True), ValueError, NO_BEARD),
        (bad("left", lambda a: np.ones(len(a["triangles"]), bool)), ValueError, LEFT_OUT),
    ],
)
def test_failures(change, kind, text):
    a = args(two_cards())
    change(a)
    with pytest.raises(kind) as e:
        run(a)
    assert str(e.value) == text


def test_conversion_errors_name_their_argument():
    a = args(two_cards(), strands=-1)
    with pytest.raises((OverflowError, ValueError, TypeError)) as e:
        run(a)
    assert any("strands" in n for n in getattr(e.value, "__notes__", []))
    a = args(two_cards(), triangles=np.zeros((2, 3), np.int32))
    with pytest.raises(TypeError) as e:
        run(a)
    assert any("triangles" in n for n in getattr(e.value, "__notes__", []))


def test_piece_limit():
    # Vertices no triangle uses count as pieces: 65,536 pass the piece check, one more does not.
    for n, text in ((65536, NO_HAIR), (65537, PIECES)):
        a = args(two_cards(), points=np.zeros((n, 3)), triangles=np.zeros((0, 3), np.int64),
                 colour_uv=np.zeros((0, 3, 2)), coverage_uv=np.zeros((0, 3, 2)))
        with pytest.raises(ValueError) as e:
            run(a)
        assert str(e.value) == text


@pytest.mark.wheel
def test_texture_forms():
    a = args(two_cards())
    base = run(a)
    # A 2 x 2 colour texture of exactly three channels is accepted; a fourth channel is not read.
    assert run(args(two_cards(), colour_map=colour_map(2, 2)))[2] is not None
    four = np.concatenate([a["colour_map"], np.zeros(a["colour_map"].shape[:2] + (1,), np.uint8)], axis=2)
    four_out = run(args(two_cards(), colour_map=four))
    for x, y in zip(base[2], four_out[2]):
        assert np.array_equal(x, y)
    # Fortran-ordered textures give the same strands as their C-ordered copies.
    f = run(args(two_cards(), coverage=np.asfortranarray(a["coverage"]), colour_map=np.asfortranarray(a["colour_map"])))
    assert np.array_equal(f[0], base[0]) and np.array_equal(f[1], base[1]) and f[3] == base[3]
    assert all(np.array_equal(x, y) for x, y in zip(f[2], base[2]))
    # Without a colour texture the colours are None and the strands stay the same.
    none = run(args(two_cards(), colour_map=None))
    assert none[2] is None and np.array_equal(none[0], base[0])
    # The NumPy bool scalar is a bool; a repeated zone entry is accepted.
    same = run(args(two_cards(), beard=np.bool_(False), zone=np.array([3, 3], np.int64)))
    assert np.array_equal(same[0], base[0])


# --- targets, curl, budget ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "strands, left, want",
    [
        (0, None, 200),
        (150, None, 200),
        (1000, None, 1000),
        (1000, "second", 500),
        (10**12, None, 10**12),
    ],
)
def test_scalp_targets(strands, left, want):
    a = args(two_cards(), strands=strands)
    if left:
        flags = np.zeros(len(a["triangles"]), bool)
        flags[len(flags) // 2:] = True
        a["left"] = flags
    pts, counts, colours, target = ends(lambda: run(a))
    assert target == want and isinstance(target, int)
    assert counts.sum() == len(pts) and len(pts) <= 900000
    if strands == 10**12:  # grown at the capped count, then brought to the budget
        assert len(counts) <= 266666


@pytest.mark.parametrize(
    "mis, widths, lengths, curl, amount, curly",
    [
        ([0.2, 0.3], [1, 1], [0.01, 0.02], 1.0, 0.0, False),
        ([0.2, 0.3], [1, 1], [0.01, 0.02], 1.5, 0.5, True),  # quartile 0.01, median 0.01
        ([0.3, 0.3, 0.3, 0.3], [1, 1, 1, 1], [0.01, 0.02, 0.02, 0.05], 2.5, 1.0, True),
        ([0.3, 0.3, 0.3, 0.3], [1, 1, 1, 1], [0.008, 0.02, 0.02, 0.05], 2.5, 1.0, False),  # quartile 0.008
        ([0.3, 0.3, 0.3, 0.3], [1, 1, 1, 1], [0.01, 0.03, 0.03, 0.05], 2.5, 1.0, False),  # median 0.03
        ([0.3, 0.3], [1, 1], [math.nan, 0.01], 2.0, 1.0, True),  # NaN sorts last
        ([0.3, 0.3], [0.5, 3], [0.02, math.nan], 2.0, 1.0, False),  # quartile NaN
        ([0.47, 0.47], [1, 1], [0.02, 0.02], 1.0, 1.0, True),  # (0.47 - 0.35) / 0.12 = 1
        ([0.42, 0.42], [2, 2], [0.02, 0.02], 1.0, (0.42 - 0.35) / 0.12, True),
        ([0.4, 0.4], [2, 2], [0.02, 0.02], 1.0, (0.4 - 0.35) / 0.12, False),  # under 0.5: no curly test
        ([0.9], [0.0], [0.02], 1.2, 0.2, False),  # no width: the cards say nothing
        ([math.nan], [1.0], [0.02], 1.0, 0.0, False),  # a NaN mean reads as straight
        ([], [], [], 3.0, 1.0, False),  # no pairs: no median, not curly
    ],
)
def test_scalp_curl(mis, widths, lengths, curl, amount, curly):
    f = lambda v: np.array(v, float)
    t, c, threshold = probe.card_scalp_curl(f(mis), f(widths), f(lengths), curl)
    assert t == pytest.approx(amount, abs=1e-15)
    assert threshold == pytest.approx(0.3 - 0.15 * amount, abs=1e-15)
    assert c is curly


@pytest.mark.parametrize(
    "target, total, want",
    [
        (12001, 880001, 12000),  # 800000 * 12001 / 880001 = 10909.9, raised to 12000
        (12001, 880000, None),
        (12000, 10**9, None),
        (100000, 2000000, 40000),
        (266666, 17066624, 12500),
        (2**64 - 1, 2**64 - 1, 800000),
    ],
)
def test_regrow_target(target, total, want):
    assert probe.card_regrow_target(target, total) == want


def test_crown_centre():
    pts = np.array([[0, 1.0, 0], [1, 0.85, 2], [5, 0.8, 1], [3, np.nan, 3], [2, -1, 0]])
    assert probe.card_crown_centre(pts) == pytest.approx((0.5, 0.925, 1.0))
    assert all(math.isnan(v) for v in probe.card_crown_centre(np.full((2, 3), np.nan)))
    assert all(math.isnan(v) for v in probe.card_crown_centre(np.zeros((0, 3))))


# --- whole growths ------------------------------------------------------------------------------


def strands_of(pts, counts):
    starts = np.concatenate([[0], np.cumsum(counts)[:-1]])
    return [pts[s:s + c] for s, c in zip(starts, counts)]


def test_forty_cards_end_to_end():
    cards = ring(20, 0.35) + ring(20, 0.9)
    colour = np.zeros((8, 8, 3), np.uint8)
    colour[...] = (200, 120, 30)
    hp, ht = HEAD
    covered = hp[:, 1] > 0.0
    a = args(cards, colour_map=colour, strands=3000, covered=covered, curl=1.3)
    runs = []
    for threads in (1, 0):
        probe.set_threads(threads)
        try:
            runs.append(run(a))
        finally:
            probe.set_threads(0)
    pts, counts, (root_c, tip_c), target = runs[0]
    assert target == 3000 and len(counts) > 1000
    assert counts.dtype == np.int64 and counts.sum() == len(pts) and counts.min() >= 3
    roots = pts[np.concatenate([[0], np.cumsum(counts)[:-1]])]
    assert brute_distances(roots, hp, ht).min(axis=1).max() <= 1e-9
    want = [srgb(v) for v in (200, 120, 30)]
    for c in (root_c, tip_c):
        assert c.shape == (len(counts), 3)
        assert np.allclose(c, want, rtol=1e-12, atol=0)
    other = runs[1]
    assert other[0].tobytes() == pts.tobytes() and np.array_equal(other[1], counts) and other[3] == target
    assert all(x.tobytes() == y.tobytes() for x, y in zip(other[2], runs[0][2]))
    # The same seed gives the same hair, another seed other hair.
    assert run(a)[0].tobytes() == pts.tobytes()
    assert run(dict(a, seed=8))[0].tobytes() != pts.tobytes()


@pytest.mark.wheel
def test_beard_growth():
    hp, ht = HEAD
    zone = np.nonzero(hp[ht].mean(axis=1)[:, 1] < -0.02)[0].astype(np.int64)
    beard = [card(2.2, k * 0.4, length=0.4) for k in range(4)]
    scalp = two_cards()
    a = args(beard + scalp, beard=True, zone=zone, density=2.0, covered=hp[:, 1] > 0.02)
    pts, counts, colours, target = run(a)
    assert target >= 200 and counts.sum() == len(pts) and len(counts) > 0
    roots = pts[np.concatenate([[0], np.cumsum(counts)[:-1]])]
    assert brute_distances(roots, hp, ht).min(axis=1).max() <= 1e-9
    assert (roots[:, 1] < 0).all()  # grown from the beard cards only
    # The scalp of the same mesh grows from the other cards.
    s = run(dict(a, beard=False))
    sroots = s[0][np.concatenate([[0], np.cumsum(s[1])[:-1]])]
    assert (sroots[:, 1] > 0).all()
    # A covered zone triangle is no beard: with the whole head covered no card is a beard card.
    with pytest.raises(ValueError, match=NO_BEARD):
        run(dict(a, covered=np.ones(len(hp), bool)))
    # Beard cards 12 mm or more from the head are not beard cards.
    far = args([card(2.2, k * 0.4, lift=0.02) for k in range(2)], beard=True, zone=zone)
    with pytest.raises(ValueError, match=NO_BEARD):
        run(far)
    # Growing the scalp when every card is a beard card.
    with pytest.raises(ValueError) as e:
        run(args(beard, zone=zone))
    assert str(e.value) == NO_SCALP


def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


@pytest.mark.parametrize("case", ["huge_uv", "far_hair"])
def test_hostile_inputs_end_quickly(case):
    a = args(two_cards())
    if case == "huge_uv":
        a["coverage_uv"] = a["coverage_uv"] * 1e6
    else:
        a["points"] = a["points"] + np.array([0.0, 100.0, 0.0])
    try:
        pts, counts, _, _ = ends(lambda: run(a))
        assert counts.sum() == len(pts)
    except ValueError as e:
        assert str(e) in (FAR, NO_HAIR, NO_SCALP) or "too many points" in str(e)
        if case == "huge_uv":
            assert str(e) == FAR
    assert peak_kib() < 4 * 2**20


def test_beard_target_from_the_marked_head_area():
    """The beard's target against a NumPy count: the second analysis of every beard card (up = +y), the
    head triangles within 6 mm of its covered cells or nearest its root point, their area."""
    hp, ht = HEAD
    zone = np.nonzero(hp[ht].mean(axis=1)[:, 1] < -0.02)[0].astype(np.int64)
    beard = [card(2.0 + 0.15 * k, k * 0.7, length=0.35, lift=0.002 + 0.001 * k) for k in range(3)]
    a = args(beard + two_cards(), beard=True, zone=zone, density=1.7)
    target = run(a)[3]
    marks = np.zeros(len(ht), bool)
    for k in range(3):
        group = np.arange(8 * k, 8 * k + 8, dtype=np.int64)
        r = probe.analyse_card(a["points"], a["triangles"], a["colour_uv"], a["coverage_uv"], a["coverage"], group,
                               (0.0, 1.0, 0.0))
        on = (r["areas"] > 0) & (r["coverage"] >= 0.2)
        samples = r["positions"][on]
        d = brute_distances(samples, hp, ht)
        near = d.min(axis=1) < 0.006
        marks[d.argmin(axis=1)[near]] = True
        marks[brute_distances(np.array([r["root_point"]]), hp, ht).argmin()] = True
    c = hp[ht[marks]]
    area = (0.5 * np.linalg.norm(np.cross(c[:, 1] - c[:, 0], c[:, 2] - c[:, 0]), axis=1)).sum()
    assert target == max(200, round(1.7 * area * 1e6 * 0.36))
    # The density scales the target; a tiny one gives the floor of 200.
    assert run(dict(a, density=1e-6))[3] == 200

"""StrandFollow: reading follow records from a groom and its simulation resource, `counts`,
`only`, float32 placement on guide points, and guide placement on a head (probe)."""

import os
import struct

import numpy as np
import pytest

import resource_fixtures as fx
import resource_fixtures_ext as fe
import resource_fixtures_follow as ff
from conftest import run_python

import vanto_hairkit_native as vh

VECTORS = ("counts", "scales", "weights", "modes", "guide_indices", "anchor_offsets", "residuals")
DAMAGED = "The resource is damaged"


def open_follow(strands, sim, complex_structure=False, **options):
    (g, gm), (s, sm) = ff.follow_images(strands, sim, **options)
    return vh.StrandFollow.read(vh.StrandSet(g, gm), vh.SimResource(s, sm), complex_structure)


def assert_vectors(got, want):
    for k in VECTORS:
        assert got[k].dtype == want[k].dtype, k
        np.testing.assert_array_equal(got[k], want[k], err_msg=k)


def assert_resolved(got, want):
    if want is None:
        assert got is None
        return
    np.testing.assert_array_equal(got["point_weights"], want["point_weights"])
    np.testing.assert_array_equal(got["anchors"], want["anchors"])
    assert got["highest_guide_point"] == want["highest_guide_point"]
    # Float32 sines and cosines of two libraries, times the radius: two units in the last place.
    np.testing.assert_array_max_ulp(got["local_offsets"], want["local_offsets"], maxulp=2)


def from_parts(probe, counts, modes, guides, anchors=None, residuals=None, scales=None, weights=None):
    counts = np.asarray(counts, np.uint32)
    n = len(modes)
    return probe.follow_from_parts(
        counts, np.asarray(scales if scales is not None else [0x0C] * len(counts), np.uint8),
        np.asarray(weights if weights is not None else [(0, 0)] * len(counts), np.uint8).reshape(-1, 2),
        np.asarray(modes, np.uint8), np.asarray(guides, np.uint32).reshape(-1, 3),
        np.asarray(anchors if anchors is not None else [(0, 0)] * n, np.int32).reshape(-1, 2),
        np.asarray(residuals if residuals is not None else np.zeros((n, 3)), np.float64).reshape(-1, 3))


def random_frames(rng, n):
    q = rng.normal(size=(n, 4))
    return (q / np.linalg.norm(q, axis=1, keepdims=True)).astype(np.float32)


# --- read ------------------------------------------------------------------------------------


def described():
    """Strands over three blocks with every mode, wrapping guide indices, a count-0 strand and
    groups that differ from the blocks."""
    strands = [
        dict(block=0, scale=0x7C, weights=(100, 50), guides=(0, 1, 2),
             residuals=[(0.25, -0.5, 0.125), (0.0625, 0.5, 0.25), (-0.125, 0.0, 1.0), (0.5, 0.75, 0.5)]),
        dict(block=2, scale=0x0C, weights=(255, 0), guides=(3, 0, 65535), residuals=[(0.1, -0.2, 0.3), (0.01, 0.02, -0.03)]),
        dict(block=1, scale=0x31, weights=(7, 9), guides=(1, 1, 1), residuals=[]),
        dict(block=1, scale=0x55, weights=(0, 255), guides=(2, 0, 1), key=0xABCDEF,
             residuals=[(1e-3, 2e-3, 3e-3), (0.5, 0.5, 0.5), (-0.0, 0.0, -1.0)]),
    ]
    entries = {
        0: (0, 0, 0, 1), 1: (1, -1, 2, 1), 2: (2, 0, 7, 0), 3: (3, -1, -3, 1),
        256: (0, 2, 1, 2), 257: (4, 0, 0, 2), 258: (0xFFFFFFF0, -1, 0, 0),
        512: (0xFFFFFFFF, 0, 0, 0), 513: (5, 0, 0, 1),
    }
    sim = dict(entries=entries, entry_count=900, kinds=[0, 65536, 0x1234], firsts=[0xFFFFFFFE, 40, 7],
               strides=[0x40000000, 8, 3])
    return strands, sim


@pytest.mark.parametrize("complex_structure", [False, True])
def test_read_gives_the_described_vectors(probe, complex_structure):
    strands, sim = described()
    f = open_follow(strands, sim, complex_structure, pairs_extra=2, partial_record=b"\x01" * 7)
    got = probe.follow_vectors(f)
    want = ff.expected_follow(strands, sim, complex_structure, pairs_extra=2)
    assert_vectors(got, want)
    assert_resolved(got["resolved"], ff.expected_resolved(want))
    counts = f.counts
    assert counts.dtype == np.uint32 and counts.tolist() == [4, 2, 0, 3]
    counts[0] = 99  # a copy: the record stays
    assert f.counts.tolist() == [4, 2, 0, 3]


def test_read_groups_follow_the_complex_structure_flag(probe):
    strands, sim = described()
    plain = probe.follow_vectors(open_follow(strands, sim, False))
    rich = probe.follow_vectors(open_follow(strands, sim, True))
    # Block 0 is group 0 when the flag is unset; with it, the entries name group 1 (mode 1).
    assert plain["modes"][:4].tolist() == [0, 2, 0, 2]
    assert rich["modes"][:4].tolist() == [1, 1, 0, 1]


@pytest.mark.parametrize("complex_structure", [False, True])
def test_read_random_follows_match_the_oracle_and_the_numpy_reader(probe, complex_structure):
    rng = np.random.default_rng(5)
    strands, sim = ff.random_follow(rng, strands=40)
    (g, gm), (s, sm) = ff.follow_images(strands, sim)
    f = vh.StrandFollow.read(vh.StrandSet(g, gm), vh.SimResource(s, sm), complex_structure)
    got = probe.follow_vectors(f)
    want = ff.expected_follow(strands, sim, complex_structure)
    assert_vectors(got, want)
    assert_resolved(got["resolved"], ff.expected_resolved(want))
    peer = ff.numpy_read_follow(g, s, complex_structure)
    assert_vectors(got, peer)
    assert_resolved(got["resolved"], peer["resolved"])


@pytest.mark.parametrize("scale, m", [(0x7C, 128.0), (0x55, 32.0), (0x00, 1.0), (0x31, 2.0 ** -29)])
def test_scale_bytes_set_the_mode2_multiplier(probe, scale, m):
    lo = scale & 0xF
    strands = [dict(block=0, scale=scale, residuals=[(0, 0, 0), (2.0 ** -lo, 1.0, 0.5), (0, 0, 0)])]
    sim = dict(entries={1: (0, -1, 1, 0)}, kinds=[0], firsts=[0], strides=[1])
    lo_off = probe.follow_vectors(open_follow(strands, sim))["resolved"]["local_offsets"]
    assert lo_off[1, 2] == np.float32(m)


@pytest.mark.parametrize("angle, expect", [(0.5, (0.0, 0.25, 0.5)), (0.0, (None, -0.25, 0.5))])
def test_mode2_angle_code(probe, angle, expect):
    strands = [dict(block=0, scale=0x0C, residuals=[(0, 0, 0), (0.25, 0.5, angle), (0, 0, 0)])]
    sim = dict(entries={1: (0, -1, 1, 0)}, kinds=[0], firsts=[0], strides=[1])
    lo_off = probe.follow_vectors(open_follow(strands, sim))["resolved"]["local_offsets"][1]
    if expect[0] is None:
        assert abs(lo_off[0]) < 1e-7
    else:
        assert lo_off[0] == expect[0]
    assert lo_off[1] == np.float32(expect[1]) and lo_off[2] == np.float32(expect[2])


def test_read_edge_cases(probe):
    # A group of kind 65536 makes every point mode 1, even with a first anchor, and its stride
    # word is not read (the stride stream is empty).
    strands = [dict(block=0, residuals=[(0, 0, 0), (0, 0, 0)])]
    v = probe.follow_vectors(open_follow(strands, dict(entries={1: (3, 5, 0, 0)}, kinds=[65536], firsts=[10])))
    assert v["modes"].tolist() == [1, 1] and v["guide_indices"].tolist() == [[10] * 3, [13] * 3]
    assert v["resolved"]["highest_guide_point"] == 13
    # An empty groom: no strands, no resolution.
    f = open_follow([], dict(kinds=[0], firsts=[0], strides=[1]))
    assert f.counts.dtype == np.uint32 and f.counts.shape == (0,)
    assert probe.follow_vectors(f)["resolved"] is None
    # A count-0 strand keeps its per-strand entries and adds no point, even with no entries.
    f = open_follow([dict(block=200, scale=0x31, weights=(1, 2), residuals=[])], dict(kinds=[0], firsts=[0], strides=[1]))
    v = probe.follow_vectors(f)
    assert v["counts"].tolist() == [0] and v["scales"].tolist() == [0x31] and v["weights"].tolist() == [[1, 2]]
    assert len(v["modes"]) == 0 and v["resolved"] is None


@pytest.mark.parametrize("first, second", [(3, -1), (-2, 1), (1, -3), (1, 2)])
def test_anchor_outside_its_strand_is_refused(first, second):
    strands = [dict(block=0, residuals=[(0, 0, 0)] * 2), dict(block=1, residuals=[(0, 0, 0)] * 3)]
    entries = {256: (0, 0, 0, 0), 257: (0, first, second, 0), 258: (0, 0, 0, 0)}
    with pytest.raises(ValueError, match="^A strand's points sit between points of another strand$"):
        open_follow(strands, dict(entries=entries, kinds=[0, 0], firsts=[0, 0], strides=[1, 1]))
    # One inside the strand reads.
    entries[257] = (0, -1, 1, 0)
    open_follow(strands, dict(entries=entries, kinds=[0, 0], firsts=[0, 0], strides=[1, 1]))


def test_read_refuses_a_layout1_groom():
    data, meta = fx.strand_set(1, {4: bytes(8)})
    sim = vh.SimResource(*fx.sim_resource())
    with pytest.raises(ValueError, match=r"^No stream at 0x1d4 in a layout-1 strand set$"):
        vh.StrandFollow.read(vh.StrandSet(data, meta), sim, False)


def three_points():
    return [dict(block=1, guides=(0, 1, 2), residuals=[(0, 0, 0)] * 3)]


@pytest.mark.parametrize("case, complex_structure", [
    (dict(pairs_short=True), False),
    (dict(entry_count=256 + 2), False),   # entry 1 x 256 + 2 is missing
    (dict(kinds=[0]), False),             # group 1 past the kind words
    (dict(firsts=[0]), False),            # ... past the first-guide words
    (dict(strides=[1]), False),           # ... past the stride words of a mode-0 point
    (dict(group=9), True),                # an entry's group past the words
])
def test_streams_that_disagree_are_damage(case, complex_structure):
    strands = three_points()
    sim = dict(entries={256 + i: (i, 0, 0, case.get("group", 1)) for i in range(3)},
               entry_count=case.get("entry_count", 600), kinds=case.get("kinds", [0, 0]),
               firsts=case.get("firsts", [0, 0]), strides=case.get("strides", [1, 1]))
    extra = {4: b""} if case.get("pairs_short") else None
    with pytest.raises(ValueError, match=f"^{DAMAGED}: "):
        open_follow(strands, sim, complex_structure, groom_extra=extra)


def test_a_point_total_past_memory_is_a_memory_error():
    pages = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    strands = pages // (77 * 255) + 1
    if strands * 12 > 200 << 20:
        pytest.skip("the groom would be too large for a test")
    records = struct.pack("<III", 0, 255 << 16, 0) * strands
    data, meta = fx.strand_set(0, {468: records})
    with pytest.raises(MemoryError):
        vh.StrandFollow.read(vh.StrandSet(data, meta), vh.SimResource(*fx.sim_resource()), False)


@pytest.mark.parametrize("args, name", [
    ((None, "sim", False), "groom"),
    (("sim", "sim", False), "groom"),
    (("groom", "groom", False), "sim"),
    (("groom", "sim", 1), "complex_structure"),
    (("groom", "sim", None), "complex_structure"),
])
def test_read_argument_errors_name_the_argument(args, name):
    groom = vh.StrandSet(*fx.strand_set(0))
    sim = vh.SimResource(*fx.sim_resource())
    objs = {"groom": groom, "sim": sim}
    with pytest.raises(TypeError) as e:
        vh.StrandFollow.read(*[objs.get(a, a) if isinstance(a, str) else a for a in args])
    assert any(name in n for n in getattr(e.value, "__notes__", [])), e.value


def test_read_accepts_a_numpy_bool_and_keywords():
    strands, sim = described()
    (g, gm), (s, sm) = ff.follow_images(strands, sim)
    f = vh.StrandFollow.read(sim=vh.SimResource(s, sm), groom=vh.StrandSet(g, gm), complex_structure=np.bool_(True))
    assert f.counts.tolist() == [4, 2, 0, 3]
    with pytest.raises(TypeError):
        vh.StrandFollow()


# --- only and the copy ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def random_read():
    rng = np.random.default_rng(11)
    strands, sim = ff.random_follow(rng, strands=30)
    (g, gm), (s, sm) = ff.follow_images(strands, sim, pairs_extra=3)
    return vh.StrandFollow.read(vh.StrandSet(g, gm), vh.SimResource(s, sm), True), sim


def test_only_selects_strands(probe, random_read):
    f, _ = random_read
    src = probe.follow_vectors(f)
    S = len(src["counts"])
    everything = probe.follow_vectors(f.only(np.ones(S, bool)))
    for k in VECTORS:
        want = src[k][:S] if k == "weights" else src[k]  # exactly one weight pair per strand
        np.testing.assert_array_equal(everything[k], want, err_msg=k)
    assert_resolved(everything["resolved"], src["resolved"])

    rng = np.random.default_rng(3)
    a, b = rng.random(S) < 0.6, rng.random(S) < 0.5
    twice = probe.follow_vectors(f.only(a).only(b[a]))
    once = probe.follow_vectors(f.only(a & b))
    for k in VECTORS:
        np.testing.assert_array_equal(twice[k], once[k], err_msg=k)
    # The selection by hand.
    starts = np.concatenate([[0], np.cumsum(src["counts"])[:-1]])
    pts = np.concatenate([np.arange(starts[k], starts[k] + src["counts"][k], dtype=np.int64)
                          for k in np.nonzero(a & b)[0]] + [np.zeros(0, np.int64)])
    for k in ("modes", "guide_indices", "anchor_offsets", "residuals"):
        np.testing.assert_array_equal(once[k], src[k][pts], err_msg=k)
    assert_resolved(once["resolved"], ff.expected_resolved(once))

    none = f.only(np.zeros(S, bool))
    assert none.counts.shape == (0,) and probe.follow_vectors(none)["resolved"] is None


def test_only_without_residuals_stays_without(probe):
    f = from_parts(probe, [2, 1], [0, 0, 1], np.zeros((3, 3)), residuals=np.zeros((0, 3)))
    assert probe.follow_vectors(f)["resolved"] is None
    g = probe.follow_vectors(f.only(np.array([True, False])))
    assert g["counts"].tolist() == [2] and len(g["residuals"]) == 0 and g["resolved"] is None
    empty = from_parts(probe, [], [], np.zeros((0, 3)))
    assert empty.only(np.zeros(0, bool)).counts.shape == (0,)


@pytest.mark.parametrize("mask, error, text", [
    (np.ones(3, bool), ValueError, "^Selection mask must match strand count$"),
    (np.ones(1, bool), ValueError, "^Selection mask must match strand count$"),
    (np.ones(4, bool)[::2], TypeError, "^The given array is not contiguous or is misaligned.$"),
    (np.ones(2, np.uint8), TypeError, None),
    (np.ones((2, 1), bool), TypeError, None),
    ([True, True], TypeError, None),
])
def test_only_mask_errors(probe, mask, error, text):
    f = from_parts(probe, [1, 1], [0, 0], np.zeros((2, 3)))
    with pytest.raises(error, match=text) as e:
        f.only(mask)
    if text is None:
        assert any("keep" in n for n in getattr(e.value, "__notes__", []))


def test_clone_is_a_deep_equal_copy(probe, random_read):
    f, _ = random_read
    c = probe.follow_clone(f)
    a, b = probe.follow_vectors(f), probe.follow_vectors(c)
    for k in VECTORS:
        np.testing.assert_array_equal(a[k], b[k])
    for k in ("point_weights", "local_offsets", "anchors", "highest_guide_point"):
        np.testing.assert_array_equal(a["resolved"][k], b["resolved"][k])
    del f
    assert c.counts.sum() == len(b["modes"])


# --- place ---------------------------------------------------------------------------------------


def test_place_matches_the_numpy_transcription(probe, random_read):
    f, sim = random_read
    v = probe.follow_vectors(f)
    gp, fr = sim["guide_points"], sim["frames"]
    got = f.place(gp, fr)
    assert got.dtype == np.float32 and got.shape == (len(v["modes"]), 3)
    want = ff.numpy_place(v, gp, fr)
    exact = v["modes"] != 2
    np.testing.assert_array_equal(got[exact], want[exact])
    np.testing.assert_array_max_ulp(got[~exact], want[~exact], maxulp=2)
    assert (v["modes"] == 2).any() and (v["modes"] == 1).any()
    # Row arrays must be C-contiguous: F-ordered guide points are refused.
    with pytest.raises(TypeError, match="not contiguous"):
        f.place(np.asfortranarray(gp), fr)


def test_place_random_parts_in_every_mode(probe):
    rng = np.random.default_rng(8)
    counts = rng.integers(1, 9, 50)
    n = int(counts.sum())
    modes = rng.choice([0, 1, 2, 7], n, p=[0.4, 0.25, 0.3, 0.05]).astype(np.uint8)
    starts = np.repeat(np.concatenate([[0], np.cumsum(counts)[:-1]]), counts)
    ends = starts + np.repeat(counts, counts)
    own = np.arange(n)
    anchors = np.stack([rng.integers(starts, ends) - own, rng.integers(starts, ends) - own], axis=1)
    G = 40
    guides = rng.integers(0, G, (n, 3))
    res = rng.normal(size=(n, 3)) * 0.05
    res[modes == 2, 1:] = rng.random(((modes == 2).sum(), 2))
    weights = np.stack([rng.integers(0, 128, 50), rng.integers(0, 128, 50)], axis=1)
    scales = rng.choice([0x0C, 0x7C, 0x31, 0x55], 50)
    f = from_parts(probe, counts, modes, guides, anchors, res, scales, weights)
    v = probe.follow_vectors(f)
    gp = rng.normal(size=(G, 3)).astype(np.float32)
    fr = random_frames(rng, G)
    got = f.place(gp, fr)
    want = ff.numpy_place(v, gp, fr)
    exact = modes != 2
    np.testing.assert_array_equal(got[exact], want[exact])
    np.testing.assert_array_max_ulp(got[~exact], want[~exact], maxulp=2)
    assert (got[modes == 7] == 0).all()


def place_one(probe, modes, res, gp, fr=None, anchors=None, weights=(0, 0), guides=None, scale=0x0C):
    n = len(modes)
    guides = np.zeros((n, 3)) if guides is None else guides
    f = from_parts(probe, [n], modes, guides, anchors, res, [scale], [weights])
    fr = np.tile(np.float32([0, 0, 0, 1]), (len(gp), 1)) if fr is None else fr
    return f.place(np.asarray(gp, np.float32), np.asarray(fr, np.float32))


def test_place_edge_cases(probe):
    f32 = np.float32
    gp = np.array([[1.5, -2.25, 3.0], [7, 8, 9], [10, 11, 12]], np.float32)
    # Weights (255, 0): exactly guide point i0 plus the residual.
    r = [0.125, -0.25, 0.0625]
    out = place_one(probe, [0], [r], gp, weights=(255, 0), guides=[[0, 1, 2]])
    np.testing.assert_array_equal(out[0], gp[0] + np.float32(r))
    # Identity frame: mode 1 is guide point plus residual.
    out = place_one(probe, [1], [r], gp, guides=[[2, 2, 2]])
    np.testing.assert_array_equal(out[0], gp[2] + np.float32(r))
    # Anchors along +z (a above b): b + (x sin phi, x cos phi, y m L).
    x, y, z = 0.25, 0.5, 0.25
    res = [[0, 0, 0], [0, 0, 0], [x, y, z]]
    up = np.array([[0, 0, 1], [0, 0, 3]], np.float32)
    out = place_one(probe, [1, 1, 2], res, up, anchors=[(0, 0), (0, 0), (-2, -1)], guides=[[0] * 3, [1] * 3, [0] * 3])
    phi = (f32(z) * f32(1)) * f32(6.2831855) + f32(-3.1415927)
    want = up[0] + np.array([f32(x) * np.sin(phi), f32(x) * np.cos(phi), f32(y) * f32(2)], np.float32)
    np.testing.assert_array_max_ulp(out[2], want, maxulp=2)
    # Anchors along -z: the local vector turns into (-vx, vy, -vz).
    down = up[::-1].copy()
    out = place_one(probe, [1, 1, 2], res, down, anchors=[(0, 0), (0, 0), (-2, -1)], guides=[[0] * 3, [1] * 3, [0] * 3])
    v = np.array([f32(x) * np.sin(phi), f32(x) * np.cos(phi), f32(y) * f32(2)])
    np.testing.assert_allclose(out[2], down[0] + np.array([-v[0], v[1], -v[2]]), atol=1e-6)
    # Coincident anchors: the +z frame, finite (height zero).
    same = np.array([[1, 2, 3], [1, 2, 3]], np.float32)
    out = place_one(probe, [1, 1, 2], res, same, anchors=[(0, 0), (0, 0), (-2, -1)], guides=[[0] * 3, [1] * 3, [0] * 3])
    assert np.isfinite(out).all()
    np.testing.assert_array_max_ulp(out[2], same[0] + np.array([v[0], v[1], 0], np.float32), maxulp=2)
    # A mode-2 anchor placed later in pass 2 still reads as the origin.
    out = place_one(probe, [2, 1, 2], [[x, y, z], [0, 0, 0], [0, 0, 0.5]], up,
                    anchors=[(2, 1), (0, 0), (-1, -1)], guides=[[0] * 3, [1] * 3, [0] * 3])
    np.testing.assert_allclose(out[0], np.array([v[0], v[1], f32(y) * 3], np.float32), atol=1e-6)
    # Unknown modes stay at the origin.
    out = place_one(probe, [3, 255], [r, r], gp)
    assert (out == 0).all() and out.dtype == np.float32


def test_place_empty_and_refusals(probe):
    gp = np.zeros((4, 3), np.float32)
    fr = np.tile(np.float32([0, 0, 0, 1]), (4, 1))
    empty = from_parts(probe, [], [], np.zeros((0, 3)))
    out = empty.place(np.zeros((0, 3), np.float32), np.zeros((0, 4), np.float32))
    assert out.shape == (0, 3) and out.dtype == np.float32
    rows = "^The strands' rows do not match their guides$"
    cases = [
        (from_parts(probe, [2], [0, 0], np.zeros((2, 3)), residuals=np.zeros((0, 3))), gp, fr,
         "^Follow has no stored residuals$"),
        (from_parts(probe, [1], [0], [[0, 4, 0]]), gp, fr, rows),
        (from_parts(probe, [1], [1], [[4, 0, 0]]), gp, fr, rows),
        (from_parts(probe, [1], [1], [[3, 9, 9]]), gp, fr[:3], rows),
        (from_parts(probe, [1], [5], [[0, 0, 0]]), gp[:0], fr, rows),
    ]
    for f, p, q, text in cases:
        with pytest.raises(ValueError, match=text):
            f.place(p, q)
    f = from_parts(probe, [1], [1], [[3, 9, 9]])
    assert f.place(gp, fr).shape == (1, 3)  # the other two indices of mode 1 are not used
    with pytest.raises(ValueError, match=r"^Expected \(n, 4\) array$"):
        f.place(gp, np.zeros((4, 3), np.float32))
    with pytest.raises(ValueError, match=r"^Expected \(n, 3\) array$"):
        f.place(np.zeros((4, 4), np.float32), fr)
    for bad, name in ((gp.astype(np.float64), "points"), (fr.astype(np.float64), "frames"), (gp[0], "points")):
        args = (bad, fr) if name == "points" else (gp, bad)
        with pytest.raises(TypeError) as e:
            f.place(*args)
        assert any(name in n for n in getattr(e.value, "__notes__", []))
    with pytest.raises(TypeError, match="not contiguous"):
        f.place(gp, np.tile(np.float32([0, 0, 0, 1]), (8, 1))[::2])


THREAD_CODE = """
import sys; sys.path.insert(0, %r)
import numpy as np, hashlib, vanto_hairkit_native as vh, vanto_hairkit_probe as pr, resource_fixtures_follow as ff
rng = np.random.default_rng(2)
strands, sim = ff.random_follow(rng, strands=300, blocks=20, counts=(2, 40))
(g, gm), (s, sm) = ff.follow_images(strands, sim, width16=True)
f = vh.StrandFollow.read(vh.StrandSet(g, gm), vh.SimResource(s, sm), True)
h = hashlib.sha256(f.place(sim['guide_points'], sim['frames']).tobytes())
v = pr.follow_vectors(f)
for k in ("modes", "guide_indices", "anchor_offsets", "residuals"):
    h.update(v[k].tobytes())
for k in ("point_weights", "local_offsets", "anchors"):
    h.update(v["resolved"][k].tobytes())
print(h.hexdigest())
""" % os.path.dirname(os.path.abspath(__file__))


def test_read_and_place_do_not_depend_on_the_thread_count():
    one = run_python(THREAD_CODE, threads=1)
    many = run_python(THREAD_CODE, threads=8)
    assert one.returncode == 0, one.stderr
    assert one.stdout == many.stdout


# --- guide placement on a head -------------------------------------------------------------------


def guide_sim(runs, run_end, guide_points):
    streams, cpu = ff.sim_follow_streams(dict(runs=runs, run_end=run_end, guide_points=guide_points))
    return vh.SimResource(*fx.sim_resource(streams, cpu=cpu))


def place_guides_oracle(v, starts, widths, rest, bary, tris, head):
    T = np.zeros((len(rest), 3))
    for i in range(min(len(starts), len(bary))):
        t, w = tris[i], bary[i]
        root = (w[0] * head[t[0]] + w[1] * head[t[1]]) + w[2] * head[t[2]]
        T[starts[i]: starts[i] + widths[i]] = root - rest[starts[i]].astype(np.float64)
    out = np.zeros((len(v["counts"]), 3))
    p = 0
    for k, c in enumerate(v["counts"]):
        if p < len(v["modes"]):
            g = v["guide_indices"][p]
            if v["modes"][p] != 0:
                out[k] = T[g[0]]
            else:
                u, vv = v["weights"][k][0] / 255.0, v["weights"][k][1] / 255.0
                out[k] = (u * T[g[0]] + vv * T[g[1]]) + ((1.0 - u) - vv) * T[g[2]]
        p += int(c)
    return out


def test_place_guides(probe):
    rng = np.random.default_rng(4)
    runs = [(0, 4), (12, 3)]  # guides at 0, 4, 8 (width 4) and 12, 15 (width 3): 18 points
    rest = rng.normal(size=(18, 3)).astype(np.float32)
    sim = guide_sim(runs, 18, rest)
    head = rng.normal(size=(30, 3))
    tris = rng.integers(0, 30, (5, 3)).astype(np.uint32)
    bary = rng.random((5, 3))
    counts = [3, 2, 1, 0, 2, 0]
    modes = [0, 2, 2, 1, 0, 0, 2, 1]
    guides = [[1, 5, 13], [1, 1, 1], [1, 1, 1], [14, 0, 0], [0, 0, 0], [17, 9, 2], [0, 0, 0], [16, 16, 16]]
    weights = [(10, 20), (255, 0), (0, 0), (0, 0), (0, 0), (0, 0)]
    f = from_parts(probe, counts, modes, guides, weights=weights)
    v = probe.follow_vectors(f)
    starts, widths, _ = fe.reference_guides([(s << 6) | w for s, w in runs] + [18 << 6], [0, 0])
    for nb in (5, 3, 0):
        got = probe.follow_place_guides(f, sim, bary[:nb], tris[:nb], head)
        want = place_guides_oracle(v, starts, widths, rest, bary[:nb], tris[:nb], head)
        np.testing.assert_array_equal(got, want)
    # No bindings: all zero; a trailing count-0 strand has no first point: zero.
    assert (probe.follow_place_guides(f, sim, bary[:0], tris[:0], head) == 0).all()
    assert (got[-1] == 0).all()


def test_place_guides_edge_cases(probe):
    rest = np.array([[1, 2, 3], [1, 2, 4], [5, 5, 5], [5, 5, 6]], np.float32)
    sim = guide_sim([(0, 2)], 4, rest)  # two guides of two points
    head = np.array([[0, 0, 0], [10, 20, 30], [-1, -1, -1]], np.float64)
    # (1, 0, 0) on a head moves the guide by head point t0 minus its rest root; more bindings
    # than guides are ignored.
    bary = np.array([[1, 0, 0], [0, 1, 0], [0.5, 0.5, 0]])
    tris = np.array([[1, 0, 2], [2, 1, 0], [0, 0, 0]], np.uint32)
    f = from_parts(probe, [1, 1, 1], [0, 1, 2], [[1, 3, 0], [3, 0, 0], [0, 0, 0]],
                   weights=[(255, 0), (17, 99), (0, 0)])
    got = probe.follow_place_guides(f, sim, bary, tris, head)
    t0 = head[1] - rest[0].astype(np.float64)
    t1 = head[1] - rest[2].astype(np.float64)
    np.testing.assert_array_equal(got[0], t0)  # weights (255, 0): exactly guide point i0's
    np.testing.assert_array_equal(got[1], t1)  # mode 1: its first guide index, whatever the weights
    np.testing.assert_array_equal(got[2], t0)  # mode 2 likewise


def test_place_guides_limits_are_internal_faults(probe):
    """Callers screen the bindings: a breach ends in PanicException, never a wild read."""
    rest = np.zeros((4, 3), np.float32)
    sim = guide_sim([(0, 2)], 4, rest)
    f = from_parts(probe, [1], [1], [[3, 0, 0]])
    head = np.zeros((3, 3))
    bary = np.array([[1.0, 0, 0]] * 2)
    for tris, f2 in ((np.zeros((1, 3), np.uint32), f),                       # fewer triangles than guides
                     (np.array([[0, 0, 3], [0, 0, 0]], np.uint32), f),        # a vertex past the head
                     (np.zeros((2, 3), np.uint32), from_parts(probe, [1], [1], [[4, 0, 0]]))):  # guide index
        with pytest.raises(vh.PanicException):
            probe.follow_place_guides(f2, sim, bary, tris, head)
    short = guide_sim([(0, 2)], 6, rest)  # three guides of two points over four guide points
    with pytest.raises(vh.PanicException):
        probe.follow_place_guides(f, short, np.ones((3, 3)), np.zeros((3, 3), np.uint32), head)


# --- damaged follow images -----------------------------------------------------------------------

FOLLOW_STREAMS = {"strand0": [468, 52, 100, 148, 4], "sim": [312, 264, 144, 156]}


def test_damaged_follow_images_read_or_raise_value_error():
    rng = np.random.default_rng(77)
    strands, sim = ff.random_follow(rng, strands=12, blocks=4)
    (g, gm), (s, sm) = ff.follow_images(strands, sim)
    gp, fr = sim["guide_points"], sim["frames"]
    read = placed = 0
    for i in range(500):
        kind = "strand0" if i % 2 else "sim"
        src = (g, gm) if kind == "strand0" else (s, sm)
        data, meta = fe.mutate(kind, *src, rng, FOLLOW_STREAMS[kind])
        try:
            obj = vh.StrandSet(data, meta) if kind == "strand0" else vh.SimResource(data, meta)
        except ValueError:
            continue
        groom = obj if kind == "strand0" else vh.StrandSet(g, gm)
        simr = obj if kind == "sim" else vh.SimResource(s, sm)
        for flag in (False, True):
            try:
                f = vh.StrandFollow.read(groom, simr, flag)
            except ValueError:
                continue
            read += 1
            try:
                f.place(gp, fr)
                placed += 1
            except ValueError:
                pass
            f.only(np.ones(len(f.counts), bool))
    assert read > 100 and placed > 50

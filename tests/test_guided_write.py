"""GuidedGroom.write: edited points written back into the groom strand set and the simulation
resource. Identity writes keep every byte but the render streams, edits rewrite only what they
touch, refits land within the tolerance, and the layout and shape failures come in order."""

import os
import struct

import numpy as np
import pytest

import resource_fixtures as fx
import resource_fixtures_ext as fe
import resource_fixtures_guided as fg
from conftest import run_python

import vanto_hairkit_native as vh

LAYOUT = "Strands that move keep every strand and its points: no adding, deleting or resampling"
SHORT = "The strands' point counts don't add up to their points"
ROOTS = "Strands that move keep their roots where they are (Slide moves them)"
FOLD = "Some strands fold back onto themselves: smooth them"
PACK = "A strand reaches too far from its root to pack"
NOT_FINITE = "A strand point isn't finite"
NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
SKIN_STREAMS = (452, 212, 228, 244)
FOLLOW_STREAMS = (468, 52, 100, 148)
KEPT = (196,) + SKIN_STREAMS + FOLLOW_STREAMS + (4, 580)


@pytest.fixture(scope="module")
def gset():
    return fg.guided_set(seed=1)


def stream(data, doff):
    return fx.stream(data, "strand0", doff)


def records(data, doff):
    return np.frombuffer(stream(data, doff), "<u4").reshape(-1, 3)


def split(points, counts):
    ends = np.cumsum(np.asarray(counts, np.int64))
    return np.split(np.asarray(points, np.float64), ends[:-1]) if len(counts) else []


def reference_render(data, skin, skin_counts, moving, moving_counts):
    """Streams 532, 500 and 564 from NumPy: per strand in stable render-key order its length and
    min(n, 16) arc-length fractions as float16, and the running sample count."""
    keys = np.concatenate([records(data, 452)[:, 0] >> 8, records(data, 468)[:, 0] >> 8])
    strands = split(skin, skin_counts) + split(moving, moving_counts)
    lengths, samples, starts, run = [], [], [], 0
    for k in np.argsort(keys, kind="stable"):
        p = strands[k]
        n = len(p)
        d = np.diff(p, axis=0)
        s = np.cumsum(np.concatenate([[0.0], np.sqrt((d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1]) + d[:, 2] * d[:, 2])]))
        length = max(s[-1], 1e-6)
        m = min(n, 16)
        if n == 1:
            smp = [s[0] / length]
        else:
            pos = np.arange(m) * ((n - 1) / (m - 1))
            pos[-1] = n - 1
            smp = np.interp(pos, np.arange(n), s / length)
        lengths.append(length)
        samples.extend(smp)
        starts.append(run)
        run += m
    f16 = lambda v: np.asarray(v, np.float64).astype("<f2").tobytes()
    return {532: f16(lengths), 500: f16(samples), 564: np.asarray(starts, "<u4").tobytes()}


def stored_parts(s):
    """(skin-bound offsets, counts, follow points on the stored guides, follow counts)."""
    offsets, counts = s.groom().offsets()
    f = vh.StrandFollow.read(s.groom(), s.sim(), False)
    return offsets, counts, f.place(s.guide_points, s.frames).astype(np.float64), f.counts


def assert_streams(data, base, same=(), changed=()):
    for d in same:
        assert stream(data, d) == stream(base, d), d
    for d in changed:
        assert stream(data, d) != stream(base, d), d


def with_skin(s, points, counts, exponent=13):
    """The set with other skin-bound strands (same bind set: keep at most its bindings)."""
    streams, roots = fx.groom_streams(points, counts, exponent=exponent)
    t = fg.rebuilt(s, groom_streams=streams)
    t.skin_points, t.counts, t.roots = points, counts, np.array(roots).reshape(-1, 3)
    return t


# --- identity --------------------------------------------------------------------------------------


@pytest.mark.parametrize("mesh_driven,bind_res", [(True, True), (True, False), (False, True)])
def test_identity_write_keeps_every_byte_but_the_render_streams(gset, mesh_driven, bind_res):
    s = gset
    g = fg.load(s, mesh_driven, bind_res)
    head = s.head * 1.05
    pts, counts, _ = g.strands(head)
    (data, meta), (sim, sim_meta), fit = g.write(pts, counts, head)
    assert fit == 0.0 and type(fit) is float
    assert sim == s.sim_image[0] and sim_meta == s.sim_image[1]
    base = s.groom_image[0]
    assert_streams(data, base, same=KEPT)
    offsets, sc, placed, fc = stored_parts(s)
    want = reference_render(base, offsets, sc, placed, fc)
    for d in (532, 500, 564):
        assert stream(data, d) == want[d], d
    # The result reloads as the same groom.
    t = fg.rebuilt(s)
    t.groom_image = (data, meta)
    again = fg.load(t, mesh_driven, bind_res).strands(head)
    np.testing.assert_array_equal(again[0], pts)
    # Writing again, or from a copy of the arguments, gives the same bytes.
    assert g.write(pts.copy(), counts.copy(), head.copy()) == ((data, meta), (sim, sim_meta), fit)


def test_render_streams_order_equal_keys_and_sample_counts(gset):
    # Skin-bound strands of 20, 1 and 17 points; one follow strand shares a skin-bound key.
    rng = np.random.default_rng(4)
    counts = [20, 1, 17, 3, 2, 5]
    t = with_skin(gset, rng.normal(size=(sum(counts), 3)) * 0.02, counts)
    skin_keys = records(t.groom_image[0], 452)[:, 0] >> 8
    strands = [dict(x) for x in t.strands]
    strands[0]["key"] = int(skin_keys[1])
    strands[3]["key"] = int(skin_keys[0])
    t = fg.with_follow(t, strands)
    g = fg.load(t, mesh_driven=False)
    pts, c, _ = g.strands(t.head)
    (data, _), _, _ = g.write(pts, c, t.head)
    offsets, sc, placed, fc = stored_parts(t)
    want = reference_render(data, offsets, sc, placed, fc)
    for d in (532, 500, 564):
        assert stream(data, d) == want[d], d
    assert len(stream(data, 500)) == 2 * (np.minimum(sc, 16).sum() + np.minimum(fc, 16).sum())
    # Render order starts skin 0 (key 0, 20 points: 16 samples), follow 3 (key 0), skin 1 (key 20,
    # one point: 1 sample), follow 0 (key 20): equal keys keep the stored order.
    starts = np.frombuffer(stream(data, 564), "<u4")
    step = min(int(fc[3]), 16)
    assert list(starts[:5]) == [0, 16, 16 + step, 17 + step, 17 + step + min(int(fc[0]), 16)]


def test_a_groom_without_follow_strands(gset):
    t = fg.with_follow(gset, [])
    g = fg.load(t)
    pts, counts, _ = g.strands(t.head)
    pts = pts.copy()
    strand = next(k for k, c in enumerate(t.counts) if c > 1)
    row = int(np.sum(t.counts[:strand])) + 1
    pts[row] += 0.0005
    (data, _), (sim, _), fit = g.write(pts, counts, t.head)
    assert sim == t.sim_image[0] and fit == 0.0
    assert_streams(data, t.groom_image[0], same=(196,) + FOLLOW_STREAMS, changed=(212, 228, 244))
    # The render streams come from the edited offsets (as given, not as packed).
    offsets, sc = t.groom().offsets()
    rel = offsets.copy()
    rel[row] = pts[row] - fg.bound_roots(t.bind_bary, t.bind_tris, t.head)[strand]
    want = reference_render(data, rel, sc, np.zeros((0, 3)), [])
    for d in (532, 500, 564):
        assert stream(data, d) == want[d], d


@pytest.mark.parametrize("mesh_driven", [True, False])
def test_a_groom_without_skin_bound_strands(mesh_driven):
    s = fg.guided_set(seed=2, skin=0, bind_extra=0)
    g = fg.load(s, mesh_driven)
    pts, counts, _ = g.strands(s.head)
    (data, _), (sim, _), fit = g.write(pts, counts, s.head)
    assert sim == s.sim_image[0] and fit == 0.0
    assert_streams(data, s.groom_image[0], same=KEPT)
    _, _, placed, fc = stored_parts(s)
    want = reference_render(data, np.zeros((0, 3)), [], placed, fc)
    for d in (532, 500, 564):
        assert stream(data, d) == want[d], d
    # Moving every follow point but the roots refits.
    moved = pts.copy()
    starts = np.concatenate([[0], np.cumsum(fc)[:-1]]).astype(np.int64)
    keep = np.zeros(len(moved), bool)
    keep[starts] = True
    moved[~keep] += (0.0, 0.0005, 0.0)
    _, _, fit = g.write(moved, counts, s.head)
    assert 0.0 < fit <= 0.0015


# --- edits -----------------------------------------------------------------------------------------


def skin_start(s, k):
    return int(np.sum(s.counts[:k]))


def first_follow(s, g):
    """(first follow point row, first follow strand's count) in the points of `strands`."""
    return int(np.sum(s.counts)), int(g.moving_parts(s.head)[2].counts[0])


@pytest.mark.parametrize("mesh_driven,where,move,same,changed", [
    # A skin-bound first point within the root tolerance: nothing but the render streams.
    (False, "skin root", 4e-5, KEPT, ()),
    # Past it: every root is quantised again (a move below half a code step keeps the codes)...
    (False, "skin root", 6e-5, KEPT, ()),
    # ... and the moved strand's offsets are measured from its new root.
    (False, "skin root", 1e-4, FOLLOW_STREAMS, (196, 212)),
    # A mesh-driven groom takes its roots from the head.
    (True, "skin root", 0.01, KEPT, ()),
    # Skin-bound points: below 1e-6 m unchanged, from 1e-6 m repacked.
    (True, "skin point", 5e-7, KEPT, ()),
    (True, "skin point", 2e-6, (196,) + FOLLOW_STREAMS, ()),
    # A follow root of a groom that is not mesh-driven may move (the guides' roots move along).
    (False, "follow root", 6e-5, (196,) + SKIN_STREAMS, ()),
])
def test_edits_rewrite_only_what_they_touch(gset, mesh_driven, where, move, same, changed):
    s = gset
    g = fg.load(s, mesh_driven)
    pts, counts, _ = g.strands(s.head)
    pts = pts.copy()
    strand = 2 if s.counts[2] > 1 else 0
    row = {"skin root": skin_start(s, strand), "skin point": skin_start(s, strand) + 1,
           "follow root": first_follow(s, g)[0]}[where]
    pts[row, 0] += move
    (data, meta), (sim, _), fit = g.write(pts, counts, s.head)
    base = s.groom_image[0]
    assert_streams(data, base, same=same, changed=changed)
    if where == "skin root" and not mesh_driven and move > 5e-5:
        firsts = [pts[skin_start(s, k)] for k in range(len(s.counts))]
        assert stream(data, 196) == fx.vector_codes(firsts)[0]
        t = fg.rebuilt(s)
        t.groom_image = (data, meta)
        again = fg.load(t, mesh_driven).strands(s.head)[0]
        assert np.abs(again[: len(s.skin_points)] - pts[: len(s.skin_points)]).max() <= 2 ** -14
    if where == "skin point" and move > 1e-6:
        # Only that strand's codes change: the stored offsets elsewhere, the moved one packed.
        offsets, sc = s.groom().offsets()
        rel = offsets.copy()
        roots = fg.bound_roots(s.bind_bary, s.bind_tris, s.head)
        rel[row] = pts[row] - roots[strand]
        exps = records(base, 452)[:, 1] & 0xF
        (xs, ys, zs), widths, offs = fx.reference_pack(rel, sc, np.zeros((len(sc), 3)), exps, 1)
        assert (stream(data, 212), stream(data, 228), stream(data, 244)) == (xs, ys, zs)
        rec = records(data, 452)
        old = records(base, 452)
        np.testing.assert_array_equal(rec[:, 0], old[:, 0])
        np.testing.assert_array_equal(rec[:, 1], (old[:, 1] & ~np.uint32(0xFF00)) | (np.array(widths, np.uint32) << 8))
        np.testing.assert_array_equal(rec[:, 2], offs)
        t = fg.rebuilt(s)
        t.groom_image = (data, meta)
        new_offsets = t.groom().offsets()[0]
        others = np.ones(len(offsets), bool)
        others[skin_start(s, strand): skin_start(s, strand) + s.counts[strand]] = False
        np.testing.assert_array_equal(new_offsets[others], offsets[others])
    if where == "follow root":
        assert sim != s.sim_image[0]
        moved = fg.stored_guide_points(sim) != fg.stored_guide_points(s.sim_image[0])
        assert moved.any()


def test_a_mesh_driven_follow_root_stays(gset):
    g = fg.load(gset, True)
    pts, counts, _ = g.strands(gset.head)
    pts = pts.copy()
    pts[first_follow(gset, g)[0], 1] -= 6e-5
    with pytest.raises(ValueError, match=f"^{ROOTS.replace('(', '[(]').replace(')', '[)]')}$"):
        g.write(pts, counts, gset.head)
    pts[first_follow(gset, g)[0], 1] += 2e-5  # 4e-5 from the stored root: kept
    g.write(pts, counts, gset.head)


def test_a_too_coarse_exponent_misses_the_shape(gset):
    rng = np.random.default_rng(2)
    counts = [4, 3, 5, 2, 6, 3]
    t = with_skin(gset, rng.normal(size=(sum(counts), 3)) * 0.05, counts, exponent=8)
    g = fg.load(t, mesh_driven=False)
    pts, c, _ = g.strands(t.head)
    pts = pts.copy()
    # Point 2 of strand 1 moves by 1.8 mm in x: stored at 2^-8 m it packs 1.8 mm short.
    row = counts[0] + 2
    pts[row, 0] += 0.0018
    root = t.roots[1]
    d = pts[row] - root
    miss = np.linalg.norm(np.round(d * 256) / 256 - d)
    assert miss > 0.0015
    with pytest.raises(ValueError) as e:
        g.write(pts, c, t.head)
    assert str(e.value) == f"1 strands miss their shape by up to {1000 * miss:.1f} mm"
    # A second strand over the limit: the count and the worst of both.
    row2 = counts[0] + counts[1] + 1
    pts[row2, 1] -= 0.0019
    d2 = pts[row2] - t.roots[2]
    miss2 = np.linalg.norm(np.round(d2 * 256) / 256 - d2)
    with pytest.raises(ValueError) as e:
        g.write(pts, c, t.head)
    assert str(e.value) == f"2 strands miss their shape by up to {1000 * max(miss, miss2):.1f} mm"


@pytest.mark.parametrize("change", ["skin entry", "follow entry", "one more", "one less", "empty"])
def test_counts_must_keep_the_layout(gset, change):
    g = fg.load(gset)
    pts, counts, _ = g.strands(gset.head)
    c = counts.copy()
    if change == "skin entry":
        c[0] += 1
    elif change == "follow entry":
        c[-1] -= 1
    elif change == "one more":
        c = np.append(c, np.uint32(1))
    elif change == "one less":
        c = c[:-1]
    else:
        c = np.zeros(0, np.uint32)
    # The layout check comes before the head and the points.
    with pytest.raises(ValueError, match=f"^{LAYOUT}$"):
        g.write(pts, c, gset.head[:1])
    with pytest.raises(ValueError, match=f"^{LAYOUT}$"):
        g.write(pts[:3], c, gset.head)


def test_points_must_cover_the_counts(gset):
    g = fg.load(gset)
    pts, counts, _ = g.strands(gset.head)
    with pytest.raises(ValueError, match=f"^{SHORT}$"):
        g.write(pts[:-1], counts, gset.head)
    with pytest.raises(ValueError, match=f"^{SHORT}$"):
        g.write(np.zeros((0, 3)), counts, gset.head)
    # Extra rows are accepted and not read.
    more = np.concatenate([pts, np.full((4, 3), np.nan)])
    assert g.write(more, counts, gset.head) == g.write(pts, counts, gset.head)


def test_a_head_the_bind_set_does_not_fit(gset):
    g = fg.load(gset)
    pts, counts, _ = g.strands(gset.head)
    with pytest.raises(ValueError, match="^The head isn't an Orvel head"):
        g.write(pts, counts, gset.head[:3])


def test_guide_points_moved_onto_each_other_fold_back(probe):
    s = fg.guided_set(seed=1, masks=[0] * 6)
    g = fg.load(s, mesh_driven=False)
    pts, counts, _ = g.strands(s.head)
    f = g.moving_parts(s.head)[2]
    start = fg.run_table()[0][1][0]  # run 1: one framed guide of 5 points, followed by mode-1 strands only
    gp = s.guide_points.astype(np.float64)
    step = gp[start + 1] - gp[start + 2]  # moves guide point 2 onto guide point 1
    skin = int(np.sum(s.counts))
    at = skin
    hits = 0
    v = probe.follow_vectors(f)
    modes, guides = np.asarray(v["modes"]), np.asarray(v["guide_indices"])
    for k, c in enumerate(f.counts):
        for i in range(c):
            K = at - skin + i
            if modes[K] == 1 and guides[K][0] == start + 2:
                pts[at + i] += step
                hits += 1
        at += c
    assert hits
    with pytest.raises(ValueError, match=f"^{FOLD}$"):
        g.write(pts, counts, s.head)


# --- refit -----------------------------------------------------------------------------------------


def edited_follow(s, g, head, strands=(0, 2, 5), move=(0.001, 0.0, 0.0)):
    pts, counts, _ = g.strands(head)
    pts = pts.copy()
    skin = int(np.sum(s.counts))
    fc = g.moving_parts(head)[2].counts
    starts = skin + np.concatenate([[0], np.cumsum(fc)[:-1]]).astype(np.int64)
    for k in strands:
        pts[starts[k] + 1: starts[k] + int(fc[k])] += move  # the root stays
    return pts, counts


@pytest.mark.parametrize("mesh_driven", [True, False])
def test_moved_follow_strands_are_refitted(mesh_driven):
    s = fg.guided_set(seed=5, skin=6, follow=12)
    g = fg.load(s, mesh_driven)
    head = s.head + 0.01
    pts, counts = edited_follow(s, g, head)
    (data, meta), (sim, sim_meta), fit = g.write(pts, counts, head)
    assert 0.0 < fit <= 0.0015
    assert sim != s.sim_image[0] and sim_meta == s.sim_image[1]
    assert_streams(data, s.groom_image[0], same=(196,) + SKIN_STREAMS + (4, 580))
    assert any(stream(data, d) != stream(s.groom_image[0], d) for d in FOLLOW_STREAMS)
    t = fg.rebuilt(s)
    t.groom_image, t.sim_image = (data, meta), (sim, sim_meta)
    again = fg.load(t, mesh_driven)
    got, got_counts, _ = again.strands(head)
    np.testing.assert_array_equal(got_counts, counts)
    err = np.linalg.norm(got - pts, axis=1)
    assert err.max() <= 0.0015 + 1e-6
    # Records keep word 0 and bits 16-31 of their header word; the written ones decode.
    old, new = records(s.groom_image[0], 468), records(data, 468)
    np.testing.assert_array_equal(new[:, 0], old[:, 0])
    np.testing.assert_array_equal(new[:, 1] >> 16, old[:, 1] >> 16)
    # The render streams use the float32 targets of the edit.
    offsets, sc, _, fc = stored_parts(s)
    trans = g.moving_parts(head)[3]
    per = np.repeat(np.arange(len(fc)), fc)
    stored = vh.StrandFollow.read(s.groom(), s.sim(), False).place(s.guide_points, s.frames).astype(np.float64)
    targets = pts[int(np.sum(sc)):] - trans[per]
    near = np.linalg.norm(targets - stored, axis=1) < 1e-6
    firsts = np.concatenate([[0], np.cumsum(fc)[:-1]]).astype(np.int64)
    near[firsts] = True
    targets[near] = stored[near]
    want = reference_render(data, offsets, sc, targets.astype(np.float32).astype(np.float64), fc)
    for d in (532, 500, 564):
        assert stream(data, d) == want[d], d


def test_writes_match_across_thread_counts():
    code = f"""
import sys; sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
import hashlib, numpy as np, resource_fixtures_guided as fg
s = fg.guided_set(seed=7, skin=300, follow=200)
g = fg.load(s)
pts, counts, _ = g.strands(s.head)
pts = pts.copy()
fc = g.moving_parts(s.head)[2].counts
at = int(np.sum(s.counts))
for k, c in enumerate(fc):
    if k % 3 == 0:
        pts[at + 1: at + int(c)] += 0.0007
    at += int(c)
pts[5] += 0.0003
(a, b), (c, d), fit = g.write(pts, counts, s.head)
print(hashlib.sha256(a + b + c + d).hexdigest(), repr(fit))
"""
    one = run_python(code, threads=1)
    many = run_python(code, threads=8)
    assert one.returncode == 0 and many.returncode == 0, one.stderr + many.stderr
    assert one.stdout == many.stdout


# --- bad input -------------------------------------------------------------------------------------


def test_arguments(gset):
    g = fg.load(gset)
    pts, counts, _ = g.strands(gset.head)
    assert vh.GuidedGroom.write.__text_signature__ == "($self, points, counts, head_points)"
    g.write(points=pts, counts=counts, head_points=gset.head)
    for args, error, text in [
        ((pts.astype(np.float32), counts, gset.head), TypeError, "'points'"),
        ((pts, counts.astype(np.int64), gset.head), TypeError, "'counts'"),
        ((pts, counts, gset.head.ravel()), TypeError, "'head_points'"),
        # Conversions first, then the views: a bad head array beats a bad points view.
        ((pts[:, :2].copy(), counts, gset.head.astype(np.float32)), TypeError, "'head_points'"),
        ((pts[:, :2].copy(), counts[::2], gset.head), ValueError, "Expected (n, 3) array"),
        ((np.asfortranarray(pts), counts, gset.head), TypeError, NOT_CONTIGUOUS),
        ((pts, np.repeat(counts, 2)[::2], gset.head[:, :2].copy()), TypeError, NOT_CONTIGUOUS),
        ((pts, counts, np.asfortranarray(gset.head)), TypeError, NOT_CONTIGUOUS),
    ]:
        with pytest.raises(error) as e:
            g.write(*args)
        assert text in str(e.value) + " ".join(getattr(e.value, "__notes__", []))
    with pytest.raises(TypeError):
        g.write(pts, counts)


@pytest.mark.parametrize("value,text", [(np.inf, NOT_FINITE), (1e12, PACK), (np.nan, NOT_FINITE)])
def test_unpackable_and_nan_skin_points(gset, value, text):
    g = fg.load(gset, mesh_driven=False)
    pts, counts, _ = g.strands(gset.head)
    pts = pts.copy()
    pts[1, 2] = value
    with pytest.raises(ValueError, match=f"^{text}$"):
        g.write(pts, counts, gset.head)


@pytest.mark.parametrize("row", ["follow root", "follow point"])
def test_nan_follow_points_are_refused(gset, row):
    g = fg.load(gset, mesh_driven=False)
    pts, counts, _ = g.strands(gset.head)
    skin = int(np.sum(gset.counts))
    for r in range(skin if row == "follow root" else skin + 1, len(pts), 3):
        p = pts.copy()
        p[r, 0] = np.nan
        with pytest.raises(ValueError, match=f"^{NOT_FINITE}$"):
            g.write(p, counts, gset.head)


def test_a_strand_without_points_is_damage(gset):
    rec = bytearray(gset.groom_streams[452])
    w1 = struct.unpack_from("<I", rec, 12 + 4)[0]
    struct.pack_into("<I", rec, 12 + 4, w1 & ~0xFF0000)
    t = fg.rebuilt(gset, groom_streams={452: bytes(rec)})
    g = fg.load(t)
    pts, counts, _ = g.strands(t.head)
    assert counts[1] == 0
    with pytest.raises(ValueError, match="^The resource is damaged: a strand has no points$"):
        g.write(pts, counts, t.head)


def test_mutated_sets_only_write_or_raise_value_errors():
    s = fg.guided_set(seed=8)
    rng = np.random.default_rng(12)
    kinds = [("sim", [36, 0, 204, 312, 120, 132, 240, 264, 144, 156]), ("strand0", [468, 452, 196, 4, 52, 212, 580]),
             ("strand1", [4, 100]), ("bind", [0, 72])]
    written = 0
    for i in range(300):
        kind, streams = kinds[i % 4]
        images = dict(groom=s.groom_image, sim=s.sim_image, bind=s.bind_image, bind_res=s.bind_res_image)
        key = {"sim": "sim", "strand0": "groom", "strand1": "bind", "bind": "bind_res"}[kind]
        images[key] = fe.mutate(kind, *images[key], rng, streams=streams)
        try:
            g = vh.GuidedGroom(vh.StrandSet(*images["groom"]), vh.SimResource(*images["sim"]),
                               vh.StrandSet(*images["bind"]), vh.BindResource(*images["bind_res"]), bool(i % 3),
                               bool(i % 5 == 0))
            pts, counts, _ = g.strands(s.head)
        except ValueError:
            continue
        moved = pts.copy()
        moved[::2] += 0.0004
        for p in (pts, moved):
            try:
                g.write(p, counts, s.head)
                written += 1
            except ValueError:
                pass
    assert written > 20

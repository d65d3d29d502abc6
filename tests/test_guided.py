"""GuidedGroom: loading a guided groom set, the views `strands` and `moving_parts`, the checks
of the loaded resources, and (probe) the guide tables and the moving-strand encoding."""

import gc
import os
import re
import struct

import numpy as np
import pytest

import resource_fixtures as fx
import resource_fixtures_ext as fe
import resource_fixtures_follow as ff
import resource_fixtures_guided as fg
from conftest import run_python

import vanto_hairkit_native as vh

OTHER_HEAD = "The head isn't an Orvel head with the groom's vertices (use the head Quarn exports)"
FOLD = "Some strands fold back onto themselves: smooth them"
NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."


@pytest.fixture(scope="module")
def gset():
    return fg.guided_set(seed=1)


def reference_views(probe, s, head, mesh_driven=True, bind_res=True):
    """(points, counts, uvs, translations, follow vectors) from NumPy and the follow's own reader
    and placement."""
    f = vh.StrandFollow.read(s.groom(), s.sim(), False)
    v = probe.follow_vectors(f)
    placed = f.place(s.guide_points, s.frames).astype(np.float64)
    if mesh_driven and bind_res and len(v["counts"]):
        t = fg.guide_translations(s, head, v)
    else:
        t = np.zeros((len(v["counts"]), 3))
    per = np.repeat(np.arange(len(v["counts"])), v["counts"])
    skin = fg.skin_on_head(s, head, mesh_driven)
    points = np.concatenate([skin, placed + t[per]])
    counts = np.concatenate([np.asarray(s.counts, np.uint32), v["counts"]]).astype(np.uint32)
    return points, counts, s.uvs, t, v


# --- views -----------------------------------------------------------------------------------------


@pytest.mark.parametrize("mesh_driven,bind_res", [(True, True), (True, False), (False, True), (False, False)])
def test_views_equal_the_numpy_decode(probe, gset, mesh_driven, bind_res):
    s = gset
    g = fg.load(s, mesh_driven, bind_res)
    rng = np.random.default_rng(3)
    for head in (s.head, s.head + rng.normal(size=s.head.shape) * 0.05):
        want, counts, uvs, t, v = reference_views(probe, s, head, mesh_driven, bind_res)
        pts, got_counts, got_uvs = g.strands(head)
        assert pts.dtype == np.float64 and got_counts.dtype == np.uint32 and got_uvs.dtype == np.float64
        np.testing.assert_array_equal(pts, want)
        np.testing.assert_array_equal(got_counts, counts)
        np.testing.assert_array_equal(got_uvs, uvs)
        assert got_counts.sum() == len(pts)

        skin, skin_counts, follow, moves = g.moving_parts(head)
        P = int(np.sum(s.counts))
        np.testing.assert_array_equal(skin, want[:P])
        np.testing.assert_array_equal(skin_counts, np.asarray(s.counts, np.uint32))
        assert skin_counts.sum() == len(skin)
        np.testing.assert_array_equal(moves, t)
        assert isinstance(follow, vh.StrandFollow)
        got_v = probe.follow_vectors(follow)
        for k in ("counts", "scales", "weights", "modes", "guide_indices", "anchor_offsets", "residuals"):
            np.testing.assert_array_equal(got_v[k], v[k])
        # The first point of every skin-bound strand is its root, exactly.
        starts = np.concatenate([[0], np.cumsum(s.counts)[:-1]])
        roots = fg.bound_roots(s.bind_bary, s.bind_tris, head)[: len(s.counts)] if mesh_driven else s.roots
        assert (pts[starts] == roots).all()
    if not (mesh_driven and bind_res):
        assert not moves.any()
    if mesh_driven and bind_res:
        assert np.abs(moves).max() > 0


@pytest.mark.wheel
def test_a_groom_that_is_not_mesh_driven_ignores_the_head(gset):
    g = fg.load(gset, mesh_driven=False)
    a = g.strands(gset.head)
    b = g.strands(np.zeros((0, 3)))
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)
    assert not g.moving_parts(np.zeros((0, 3)))[3].any()


def test_views_refuse_a_head_the_bind_set_does_not_fit(gset):
    g = fg.load(gset)
    small = gset.head[: int(gset.bind_tris.max())]
    with pytest.raises(ValueError, match="^" + re.escape(OTHER_HEAD) + "$"):
        g.strands(small)
    with pytest.raises(ValueError, match="isn't an Orvel head"):
        g.moving_parts(small)


def test_bind_resource_past_the_head_leaves_follow_strands_in_place(probe):
    # The bind set names vertices 0-9 only, the guide bindings vertex 29.
    s = fg.guided_set(seed=4)
    s.bind_tris = s.bind_tris % 10
    s.bind_image = fe.bind_set({0: (s.bind_bary, s.bind_tris)})
    s.bind = lambda: vh.StrandSet(*s.bind_image)
    gt = s.guide_tris.copy()
    gt[-1, 2] = 29
    s.guide_tris = gt
    b, t = fx.binding_streams(s.guide_bary, gt)
    s.bind_res_image = fx.bind_resource({0: b, 72: t})
    g = fg.load(s)
    head = s.head[:20] * 1.5
    pts, _, _ = g.strands(head)
    want, _, _, _, _ = reference_views(probe, s, head, mesh_driven=True, bind_res=False)
    np.testing.assert_array_equal(pts, want)
    assert not g.moving_parts(head)[3].any()
    # With the whole head the guides move.
    assert np.abs(g.moving_parts(s.head)[3]).max() > 0


def test_bind_resource_with_fewer_triangles_uses_the_bound_guides_only(probe):
    s = fg.guided_set(seed=5)
    b, t = fx.binding_streams(s.guide_bary, s.guide_tris)
    s.bind_res_image = fx.bind_resource({0: b, 72: t[: 6 * 3]})  # three triangles for nine guides
    g = fg.load(s)
    s3 = fg.guided_set(seed=5)
    s3.guide_bary, s3.guide_tris = s.guide_bary[:3], s.guide_tris[:3]
    f = vh.StrandFollow.read(s.groom(), s.sim(), False)
    want = fg.guide_translations(s3, s.head, probe.follow_vectors(f))
    np.testing.assert_array_equal(g.moving_parts(s.head)[3], want)


def test_a_groom_without_follow_strands(probe, gset):
    s = fg.with_follow(gset, [])
    g = fg.load(s)
    pts, counts, uvs = g.strands(s.head)
    np.testing.assert_array_equal(pts, fg.skin_on_head(s, s.head))
    np.testing.assert_array_equal(counts, np.asarray(s.counts, np.uint32))
    skin, _, follow, moves = g.moving_parts(s.head)
    assert moves.shape == (0, 3) and moves.dtype == np.float64
    assert follow.counts.shape == (0,)


def test_a_groom_without_skin_bound_strands():
    s = fg.guided_set(seed=2, skin=0, bind_extra=0)
    g = fg.load(s)
    pts, counts, _ = g.strands(s.head)
    assert len(counts) == len(s.strands) and counts.sum() == len(pts)
    assert g.moving_parts(s.head)[0].shape == (0, 3)


@pytest.mark.wheel
def test_the_groom_keeps_private_copies(gset):
    groom, sim, bind, br = gset.groom(), gset.sim(), gset.bind(), gset.bind_res()
    g = vh.GuidedGroom(groom, sim, bind, br, True, False)
    before = g.strands(gset.head)
    del groom, sim, bind, br
    gc.collect()
    after = g.strands(gset.head)
    for x, y in zip(before, after):
        np.testing.assert_array_equal(x, y)
    # Results are new arrays: changing them leaves the groom as it was.
    after[0][:] = 7
    np.testing.assert_array_equal(g.strands(gset.head)[0], before[0])


@pytest.mark.wheel
def test_views_match_across_thread_counts():
    code = f"""
import sys; sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
import hashlib, numpy as np, resource_fixtures_guided as fg
s = fg.guided_set(seed=7, skin=300, follow=200)
g = fg.load(s)
pts, counts, uvs = g.strands(s.head * 1.1)
mp = g.moving_parts(s.head * 1.1)
print(hashlib.sha256(pts.tobytes() + counts.tobytes() + mp[0].tobytes() + mp[3].tobytes()).hexdigest())
"""
    one = run_python(code, threads=1)
    many = run_python(code, threads=8)
    assert one.returncode == 0 and many.returncode == 0, one.stderr + many.stderr
    assert one.stdout == many.stdout


# --- arguments -------------------------------------------------------------------------------------


def test_constructor_arguments(gset):
    s = gset
    args = [s.groom(), s.sim(), s.bind(), s.bind_res(), True, False]
    names = ["groom", "sim", "bind", "bind_res", "mesh_driven", "complex_structure"]
    g = vh.GuidedGroom(**dict(zip(names, args)))
    assert isinstance(g, vh.GuidedGroom)
    vh.GuidedGroom(*args[:4], np.bool_(True), np.bool_(False))
    for i, bad in [(0, s.sim()), (1, s.groom()), (2, s.bind_res()), (3, s.groom()), (4, 1), (5, "no")]:
        wrong = list(args)
        wrong[i] = bad
        with pytest.raises(TypeError) as e:
            vh.GuidedGroom(*wrong)
        assert names[i] in str(e.value) + "".join(getattr(e.value, "__notes__", []))
    with pytest.raises(TypeError):
        vh.GuidedGroom(*args[:5])
    assert vh.GuidedGroom.__text_signature__ == "(groom, sim, bind, bind_res, mesh_driven, complex_structure)"
    assert vh.GuidedGroom.strands.__text_signature__ == "($self, head_points)"
    assert vh.GuidedGroom.moving_parts.__text_signature__ == "($self, head_points)"


@pytest.mark.parametrize("make,error,text", [
    (np.asfortranarray, TypeError, NOT_CONTIGUOUS),
    (lambda h: h[::2], TypeError, NOT_CONTIGUOUS),
    (lambda h: h[:, :2].copy(), ValueError, "Expected (n, 3) array"),
    (lambda h: h.astype(np.float32), TypeError, "'head_points'"),
    (np.ravel, TypeError, "'head_points'"),
])
def test_head_points_are_checked(gset, make, error, text):
    g = fg.load(gset)
    for view in (g.strands, g.moving_parts):
        with pytest.raises(error) as e:
            view(make(gset.head))
        assert text in str(e.value) + " ".join(getattr(e.value, "__notes__", []))


# --- the checks of the load ------------------------------------------------------------------------


def damaged_sets():
    s = fg.guided_set(seed=1)
    n = len(s.guide_points)
    out = []
    # A simulation with fewer guide points than the follow names (another groom's simulation).
    out.append(("fewer guide points", fg.rebuilt(s, cpu={420: (20, s.guide_points[:20].tobytes())}),
                "the moving strands name guide points the simulation doesn't have"))
    # Fewer frames than the mode-1 points name.
    out.append(("fewer frames", fg.rebuilt(s, cpu={444: (10, s.frames[:10].tobytes())}),
                "the moving strands name guide points the simulation doesn't have"))
    # A strand whose first point is mode 2 on a row past the guide points.
    e = dict(s.sim_desc["entries"])
    e[2 * 256 + 0] = (5000, 1, 2, 2)
    e[2 * 256 + 1] = (0, 0, 0, 2)
    e[2 * 256 + 2] = (0, 0, 0, 2)
    desc = dict(s.sim_desc, entries=e)
    out.append(("mode-2 first point", fg.rebuilt(s, sim_streams={312: ff.sim_follow_streams(desc)[0][312]}),
                "the moving strands name guide points the simulation doesn't have"))
    # A guide run reaching past the guide points.
    runs = [(0, 8), (24, 5), (34, 6), (46, 1), (48, 3)]
    out.append(("run past points", fg.rebuilt(s, sim_streams={36: fe.run_words(runs, 51), 0: fx.u32s([0, 1, 2, 3, 1])}),
                "a guide reaches past the simulation's guide points"))
    out.append(("no mask", fg.rebuilt(s, sim_streams={204: fx.u32s([1, 2])}),
                "a guide names a group past its simulation's root-lock masks"))
    out.append(("short local encoding", fg.rebuilt(s, sim_streams={120: s.sim_streams[120][: 12 * (n - 34 - 1)]}),
                "a guide without frames has no entry"))
    out.append(("width 0", fg.rebuilt(s, sim_streams={36: fx.u32s([0 << 6, 47 << 6])}), "a guide run has width 0"))
    return out


@pytest.mark.parametrize("name,s,text", damaged_sets(), ids=lambda x: x if isinstance(x, str) else "")
def test_damaged_sets_are_refused_at_load(name, s, text):
    with pytest.raises(ValueError, match="^The resource is damaged: " + text):
        fg.load(s)


def test_root_checks_follow_the_mesh_driven_flag():
    s = fg.guided_set(seed=3, skin=6, bind_extra=-1)
    with pytest.raises(ValueError, match="^The resource is damaged: the bind set binds fewer roots than the groom has strands$"):
        fg.load(s)
    fg.load(s, mesh_driven=False).strands(s.head)
    t = fg.rebuilt(fg.guided_set(seed=3), groom_streams={196: fg.guided_set(seed=3).groom_streams[196][:12]})
    with pytest.raises(ValueError, match="root stream is shorter"):
        fg.load(t, mesh_driven=False)
    fg.load(t).strands(t.head)


def test_an_undecodable_follow_creates_no_object(gset):
    e = dict(gset.sim_desc["entries"])
    e[0 * 256 + 1] = (1, -1, 40, 0)  # a second anchor far past the strand
    t = fg.rebuilt(gset, sim_streams={312: ff.sim_follow_streams(dict(gset.sim_desc, entries=e))[0][312]})
    with pytest.raises(ValueError, match="^A strand's points sit between points of another strand$"):
        fg.load(t)


def test_mutated_sets_only_load_or_raise_value_errors(probe):
    s = fg.guided_set(seed=8)
    rng = np.random.default_rng(11)
    kinds = [("sim", [36, 0, 204, 312, 120, 132, 240, 264, 144, 156]), ("strand0", [468, 452, 196, 4, 52, 580]),
             ("strand1", [4, 100]), ("bind", [0, 72])]
    loaded = 0
    for i in range(600):
        kind, streams = kinds[i % 4]
        images = dict(groom=s.groom_image, sim=s.sim_image, bind=s.bind_image, bind_res=s.bind_res_image)
        key = {"sim": "sim", "strand0": "groom", "strand1": "bind", "bind": "bind_res"}[kind]
        images[key] = fe.mutate(kind, *images[key], rng, streams=streams)
        try:
            g = vh.GuidedGroom(vh.StrandSet(*images["groom"]), vh.SimResource(*images["sim"]),
                               vh.StrandSet(*images["bind"]), vh.BindResource(*images["bind_res"]), bool(i % 3),
                               bool(i % 5 == 0))
        except ValueError:
            continue
        loaded += 1
        for head in (s.head, s.head[:5]):
            for view in (g.strands, g.moving_parts):
                try:
                    view(head)
                except ValueError as e:
                    assert "Orvel head" in str(e) or "damaged" in str(e)
        n = struct.unpack_from("<I", images["sim"][0], 420)[0]
        pts = fg.stored_guide_points(images["sim"][0])
        for moved in (pts.copy(), pts + np.float32(1e-3)):
            try:
                probe.guided_encode(g, moved)
            except ValueError:
                pass
        if n:
            try:
                probe.guided_guide_tables(g, np.ones((int(g.moving_parts(s.head)[2].counts.sum()), 3)), True)
            except ValueError:
                pass
    assert loaded > 20


# --- guide tables (probe) --------------------------------------------------------------------------


@pytest.mark.parametrize("case", ["plus", "signed", "outside the mask", "last point", "first point"])
def test_guide_tables_of_zero_values(probe, gset, case):
    # Zero values (either sign) of the kept strands give rows of +0 exactly; one value that is not
    # zero, anywhere a kept strand reaches, gives the reference's rows.
    s = gset
    g = fg.load(s)
    v = probe.follow_vectors(vh.StrandFollow.read(s.groom(), s.sim(), False))
    counts = np.asarray(v["counts"], np.int64)
    n = len(v["modes"])
    values = np.zeros((n, 3))
    keep = np.ones(len(counts), bool)
    if case == "signed":
        values[::2] = -0.0
    if case == "outside the mask":
        keep[0] = False
        values[:counts[0]] = 1.0
    if case == "last point":
        values[-1, 2] = 1e-300
    if case == "first point":
        values[0, 0] = -1e-3
    got = probe.guided_guide_tables(g, values, False, keep)
    want = fg.reference_guide_tables(v, len(s.guide_points), s.guides, s.masks, values, False, keep)
    if case in ("plus", "signed", "outside the mask"):
        assert got.shape == (len(s.guide_points), 3) and not np.signbit(got).any() and not got.any()
    else:
        assert got.any()
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=0)


@pytest.mark.parametrize("roots_kept", [False, True])
@pytest.mark.parametrize("masked", [False, True])
def test_guide_tables_match_a_sequential_reference(probe, gset, roots_kept, masked):
    s = gset
    g = fg.load(s)
    f = vh.StrandFollow.read(s.groom(), s.sim(), False)
    v = probe.follow_vectors(f)
    rng = np.random.default_rng(2)
    values = rng.normal(size=(len(v["modes"]), 3))
    keep = rng.random(len(v["counts"])) < 0.6 if masked else None
    got = probe.guided_guide_tables(g, values, roots_kept, keep)
    want = fg.reference_guide_tables(v, len(s.guide_points), s.guides, s.masks, values, roots_kept, keep)
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12)
    if roots_kept:
        for st, w, tag in s.guides:
            assert not got[st].any()
            assert all(not got[st + j].any() for j in range(1, w) if (s.masks[tag] >> (j % 32)) & 1)


def test_guide_tables_mean_and_masks_on_a_long_guide(probe):
    # One framed run of one 40-point guide; group 0 all mode 1, group 1 mode 0 with weights (255, 0).
    s = fg.guided_set(seed=9, runs=[(40, 1, 0)], groups=[(0, 65536), (0, 0)], frames=40, follow=0,
                      masks=[(1 << 1) | (1 << 5)])
    strands = [dict(block=0, scale=0x0C, weights=(3, 4), guides=(0, 0, 0), residuals=np.zeros((40, 3))),
               dict(block=1, scale=0x0C, weights=(255, 0), guides=(0, 0, 0), residuals=np.zeros((40, 3)))]
    e = {b * 256 + i: (i, 0, 0, b) for b in range(2) for i in range(40)}
    desc = dict(s.sim_desc, entries=e, entry_count=512)
    t = fg.with_follow(fg.rebuilt(s, sim_streams={312: ff.sim_follow_streams(desc)[0][312]}), strands)
    g = fg.load(t)
    values = np.arange(240, dtype=np.float64).reshape(80, 3)
    got = probe.guided_guide_tables(g, values, False)
    mean = (values[:40] + values[40:]) / 2
    free = [j for j in range(40) if j % 32 not in (1, 5)]
    np.testing.assert_array_equal(got[free], mean[free])
    # Points 1, 5, 33 and 37 are root-locked (bit j mod 32): the root's row.
    for j in (1, 5, 33, 37):
        np.testing.assert_array_equal(got[j], mean[0])
    kept = probe.guided_guide_tables(g, values, True)
    assert not kept[[0, 1, 5, 33, 37]].any()
    np.testing.assert_array_equal(kept[free[1:]], mean[free[1:]])
    # Only the second strand: a guide point nobody references has row zero.
    only = probe.guided_guide_tables(g, values, False, np.array([False, True]))
    np.testing.assert_array_equal(only[free], values[40:][free])
    masked_out = probe.guided_guide_tables(g, values, False, np.array([False, False]))
    assert not masked_out.any()


# --- moving-strand encoding (probe) ----------------------------------------------------------------


def encode(probe, s, g, new):
    pts, frames, data, meta = probe.guided_encode(g, np.asarray(new, np.float32))
    return pts, frames, data, meta, fg.sim_pieces(data)


def test_unchanged_points_give_the_loaded_data_back(probe, gset):
    g = fg.load(gset)
    pts, frames, data, meta, _ = encode(probe, gset, g, gset.guide_points.copy())
    assert data == gset.sim_image[0] and meta == gset.sim_image[1]
    np.testing.assert_array_equal(frames, gset.frames)
    np.testing.assert_array_equal(pts, gset.guide_points)
    # -0.0 equals 0.0: still unchanged.
    z = gset.guide_points.copy()
    z[z == 0] = -0.0
    assert encode(probe, gset, g, z)[2] == gset.sim_image[0]


@pytest.mark.parametrize("frames", [fg.FRAMES, 37])
def test_moved_points_match_the_reference_encoding(probe, frames):
    s = fg.guided_set(seed=12, frames=frames)
    g = fg.load(s)
    rng = np.random.default_rng(4)
    new = s.guide_points + (rng.normal(size=s.guide_points.shape) * 2e-3).astype(np.float32)
    local0 = fg.sim_pieces(s.sim_image[0])[4]
    want = fg.reference_encode(new, s.guide_points, s.frames, s.guides, local0)
    pts, fr, data, meta, (p2, f2, lengths, rel, local) = encode(probe, s, g, new)
    assert meta == s.sim_image[1] and len(data) == len(s.sim_image[0])
    np.testing.assert_array_equal(pts, new)
    np.testing.assert_array_equal(p2, new)
    np.testing.assert_array_equal(fr, want["frames"])
    np.testing.assert_array_equal(f2, want["frames"])
    np.testing.assert_array_equal(lengths, want["lengths"])
    np.testing.assert_array_equal(rel, want["rel"])
    np.testing.assert_allclose(local, want["local"], rtol=0, atol=1e-7)
    # Nothing else in the data changed.
    old = np.frombuffer(s.sim_image[0], np.uint8)
    got = np.frombuffer(data, np.uint8)
    touched = np.zeros(len(old), bool)
    for d in (132, 240, 120):
        base = fx.base_of(data, "sim")
        for dd, off, size, _ in fx.descriptors(data, "sim"):
            if dd == d:
                touched[base + off: base + off + size] = True
    for c, el in ((420, 12), (444, 16)):
        n, at = struct.unpack_from("<IQ", data, c)
        touched[at: at + n * el] = True
    assert (got[~touched] == old[~touched]).all()


def test_one_moved_inner_point_changes_its_neighbourhood_only(probe, gset):
    s = gset
    g = fg.load(s)
    p = 3  # inside the first guide (points 0-7)
    new = s.guide_points.copy()
    new[p] += np.float32([0.002, -0.003, 0.001])
    _, frames, _, _, (_, _, lengths, rel, local) = encode(probe, s, g, new)
    _, _, _, _, (_, _, l0, r0, loc0) = encode(probe, s, g, s.guide_points.copy())
    changed = np.nonzero(np.any(frames != s.frames, axis=1))[0]
    assert set(changed) <= {p, p + 1} and len(changed) == 2
    np.testing.assert_array_equal(np.nonzero(lengths != l0)[0], [p, p + 1])
    assert set(np.nonzero(np.any(rel != r0, axis=1))[0]) <= {p, p + 1, p + 2}
    np.testing.assert_array_equal(local, loc0)  # no frameless guide moved
    for q in (p, p + 1):
        fq = frames[q].astype(np.float64)
        z = fg.qmul(fg.qmul(fq, (0, 0, 1, 0)), fg.qconj(fq))[:3]
        seg = new[q].astype(np.float64) - new[q - 1]
        np.testing.assert_allclose(np.array(z) / np.linalg.norm(z), seg / np.linalg.norm(seg), atol=1e-6)
    # Moving a guide's root never changes its first frame.
    root = s.guide_points.copy()
    root[8] += np.float32(0.004)
    frames = encode(probe, s, g, root)[1]
    assert (frames[8] == s.frames[8]).all() and (frames[9] != s.frames[9]).any()


@pytest.mark.parametrize("guide,want", [
    ([(0, 0, 0), (0, 0, 0.01), (0, 0, 0.03), (0, 0, 0.035)],
     [(1, 0, 0), (1, 0, 0), (0, 0, 0.02), (0, 0, 0.005)]),
    ([(0, 0, 0), (0, 0, 0.01), (0, 0, 0), (0.003, 0.002, -0.01)],
     [(1, 0, 0), (1, 0, 0), (0, 0, -0.01), (-0.003, 0.002, 0.01)]),
])
def test_frameless_examples(probe, guide, want):
    # One frameless guide of four points after one framed guide of two.
    s = fg.guided_set(seed=13, runs=[(2, 1, 0), (4, 1, 0)], groups=[(0, 0)], frames=2, follow=2)
    g = fg.load(s)
    new = s.guide_points.copy()
    new[2:6] = np.float32(guide)
    local = encode(probe, s, g, new)[4][4]
    np.testing.assert_allclose(local[:4], np.float32(want), rtol=0, atol=2e-9)


@pytest.mark.parametrize("where,value", [("framed", None), ("frameless", None), ("framed", np.nan),
                                         ("frameless", np.nan), ("neither", None)])
def test_folded_guides_are_refused(probe, where, value):
    s = fg.guided_set(seed=14, frames=37)
    g = fg.load(s)
    p = {"framed": 5, "frameless": 42, "neither": 36}[where]
    new = s.guide_points.copy()
    new[p] = new[p - 1] if value is None else value
    with pytest.raises(ValueError, match="^" + FOLD + "$"):
        probe.guided_encode(g, new)


def test_streams_without_room_are_refused_before_writing(probe, gset):
    t = fg.rebuilt(gset, sim_streams={132: gset.sim_streams[132][:-4]})
    g = fg.load(t)
    assert probe.guided_encode(g, t.guide_points.copy())[2] == t.sim_image[0]
    new = t.guide_points.copy()
    new[3] += np.float32(1e-3)
    with pytest.raises(ValueError, match="no room for the moved guides"):
        probe.guided_encode(g, new)
    t = fg.rebuilt(gset, sim_streams={240: gset.sim_streams[240][:-16]})
    with pytest.raises(ValueError, match="no room for the moved guides"):
        probe.guided_encode(fg.load(t), new)

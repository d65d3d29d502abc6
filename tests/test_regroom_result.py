"""GuidedGroom.regroom as a whole: the rebuilt groom, bind set, bind resource and simulation, the
metadata and the statistics."""

import struct

import numpy as np
import pytest

import resource_fixtures as fx
import resource_fixtures_guided as fg
from resource_fixtures_regroom import WRITTEN_CPU, regroom_set
import vanto_hairkit_native as vh
import vanto_hairkit_probe as probe

LIGHTING_SHORT = "The hair's lighting doesn't cover its strands"
META_KEYS = ["InterpolatedRenderPointCount", "InterpolationOffsetCount", "SkinOnlyRenderPointCount",
             "SkinOnlyRenderStrandCount", "TotalRenderStrandCount", "TotalRenderSegmentCount",
             "RenderStrandsDecimationBlockSize"]
STAT_KEYS = ["Strands", "Points", "Moving", "Added", "Removed", "MaximumErrorMm"]


def loaded(s, mesh_driven=True, bind_res=True):
    g = fg.load(s, mesh_driven=mesh_driven, bind_res=bind_res)
    pts, counts, _ = g.strands(s.head)
    return g, np.array(pts), np.array(counts, np.uint32)


def regroom(g, s, pts, counts, lod=1, density=1.0, seed=0):
    return g.regroom(np.ascontiguousarray(pts, np.float64), np.asarray(counts, np.uint32), s.head_object, lod,
                     density, seed=seed)


def split(pts, counts):
    off = np.concatenate([[0], np.cumsum(np.asarray(counts, np.int64))])
    return [pts[off[i]:off[i + 1]].copy() for i in range(len(counts))]


def join(strands):
    return np.concatenate(strands), np.array([len(x) for x in strands], np.uint32)


def groom_stream(pair, d):
    return fx.stream(pair[0], "strand0", d)


def bind_stream(pair, d):
    return fx.stream(pair[0], "strand1", d)


def sim_stream(pair, d):
    return fx.stream(pair[0], "sim", d)


def cpu_array(pair, c, size=4):
    n, at = struct.unpack_from("<IQ", pair[0], c)
    return n, pair[0][at:at + n * size]


def reload(res, s, mesh_driven=True):
    bind_res = vh.BindResource(*res["BindResource"]) if "BindResource" in res else None
    return vh.GuidedGroom(vh.StrandSet(*res["Groom"]), vh.SimResource(*res["Sim"]), vh.StrandSet(*res["BindSet"]),
                          bind_res, mesh_driven, False)


# --- NumPy references --------------------------------------------------------------------------


def new_order(groom):
    """Per output strand (first render point, count, skin-bound) from the records of 452 and 468."""
    rows = []
    for d, skin in ((452, True), (468, False)):
        rec = np.frombuffer(groom_stream(groom, d), "<u4").reshape(-1, 3)
        rows += [(int(r[0] >> 8), int((r[1] >> 16) & 0xFF), skin) for r in rec]
    return sorted(rows)


def expected_sim(groom):
    """The simulation's render arrays and the metadata counts of a regroomed groom."""
    order = new_order(groom)
    n = len(order)
    counts = np.array([c for _, c, _ in order], np.int64)
    skin = np.array([k for _, _, k in order], bool)
    ps, pm = int(counts[skin].sum()), int(counts[~skin].sum())
    b = -(-n // 200)
    k = -(-n // b)
    last = np.minimum(np.arange(1, k + 1) * b, n) - 1
    cs, cm = np.cumsum(np.where(skin, counts, 0)), np.cumsum(np.where(skin, 0, counts))
    cap = pm + -(-pm // 31)
    return dict(
        n=n, ps=ps, pm=pm, b=b, k=k, segments=ps + pm - n,
        skin_ends=np.minimum(cs[last] + 126, ps).astype(np.uint32),
        moving_ends=np.minimum(cm[last] + cm[last] // 31 + 126, cap).astype(np.uint32),
        running=np.cumsum(counts - 1).astype(np.uint32),
        singles={564: ps + pm, 576: ps, 588: cap, 600: 0, 612: n, 624: ps + pm - n},
        skin_counts=counts[skin], moving_counts=counts[~skin])


def word_table(counts):
    total = int(np.sum(counts))
    words = -(-total // 32)
    ends = np.cumsum(counts) - 1
    marks = np.zeros(words, np.uint32)
    np.bitwise_or.at(marks, ends // 32, (np.uint32(1) << (ends % 32).astype(np.uint32)))
    starts = np.concatenate([[0], np.cumsum(counts)])
    items = np.searchsorted(starts, np.arange(words) * 32, side="right") - 1
    return np.column_stack([items.astype(np.uint32), marks]).astype("<u4").tobytes()


def check_sim_and_meta(res, meta):
    e = expected_sim(res["Groom"])
    sim = res["Sim"]
    assert cpu_array(sim, 516) == (e["k"], e["skin_ends"].tobytes())
    assert cpu_array(sim, 528) == (e["k"], e["moving_ends"].tobytes())
    assert cpu_array(sim, 540) == (e["k"], bytes(4 * e["k"]))
    assert cpu_array(sim, 552) == (e["n"], e["running"].tobytes())
    for c, v in e["singles"].items():
        assert cpu_array(sim, c, 16) == (1, struct.pack("<I12x", v & 0xFFFFFFFF)), c
    assert sim_stream(sim, 276) == word_table(e["skin_counts"])
    assert sim_stream(sim, 288) == word_table(e["moving_counts"])
    assert list(meta)[:7] == META_KEYS and list(meta)[-1] == "AverageRenderVertexBitCount"
    assert [meta[k] for k in META_KEYS] == [e["pm"], e["pm"], e["ps"], int(len(e["skin_counts"])), e["n"],
                                             e["segments"], e["b"]]
    packed = sum(len(groom_stream(res["Groom"], d)) for d in (212, 228, 244, 52, 100, 148))
    assert meta["AverageRenderVertexBitCount"] == 8.0 * packed / max(1, e["segments"])
    return e


# --- identity ----------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def rset():
    return regroom_set(seed=0)


@pytest.mark.parametrize("mesh_driven, bind_res, halves", [(True, True, True), (False, True, False),
                                                           (True, False, False)])
def test_identity_regroom_keeps_everything(mesh_driven, bind_res, halves):
    s = regroom_set(seed=0, halves=halves)
    g, pts, counts = loaded(s, mesh_driven, bind_res)
    res, meta, bind_meta, stats = regroom(g, s, pts, counts)
    assert list(res) == ["Groom", "Sim", "BindSet"] + (["BindResource"] if mesh_driven and bind_res else [])
    assert list(stats) == STAT_KEYS
    assert (stats["Added"], stats["Removed"], stats["Strands"]) == (0, 0, len(counts))
    assert stats["Points"] == int(counts.sum()) and stats["Moving"] == len(s.strands)
    old = (s.groom_image[0], s.groom_image[1])
    for d in (500, 532, 564, 580, 196, 212, 228, 244, 452):
        assert groom_stream(res["Groom"], d) == groom_stream(old, d), d
    assert bind_stream(res["BindSet"], 292) == s.light
    for d in (168, 180):
        assert sim_stream(res["Sim"], d) == sim_stream(s.sim_image, d)
    assert "SkinOnlyGridSize" not in meta and "SkinOnlyGridCenter" not in meta
    check_sim_and_meta(res, meta)
    if mesh_driven and bind_res:
        assert list(bind_meta) == ["MaxVertexId", "UniqueVertexCount"]
        used = np.unique(np.concatenate([s.bind_tris[:len(s.counts)].ravel(), s.guide_tris.ravel()]))
        assert bind_meta == {"MaxVertexId": int(used.max()), "UniqueVertexCount": [len(used)]}
        assert fx.stream(res["BindResource"][0], "bind", 216) == used.astype("<u2").tobytes()
    else:
        assert bind_meta == {}
    if mesh_driven:
        bary, tris = fx.binding_streams(s.bind_bary[:len(s.counts)], s.bind_tris[:len(s.counts)])
        assert (bind_stream(res["BindSet"], 4), bind_stream(res["BindSet"], 100)) == (bary, tris)
    # The result reloads and shows the same strands.
    back = reload(res, s, mesh_driven)
    p2, c2, uv2 = back.strands(s.head)
    assert np.array_equal(np.array(c2), counts)
    p2 = np.array(p2)
    ps = int(np.sum(s.counts))
    assert np.array_equal(p2[:ps], pts[:ps])
    assert np.allclose(p2[ps:], pts[ps:], rtol=0, atol=1e-6)


# --- a regroom that resamples, removes and adds --------------------------------------------------


def edited_call(s, pts, counts, seed=3):
    """Every other strand resampled to one point more, every fifth removed, three copies added."""
    rng = np.random.default_rng(seed)
    strands = split(pts, counts)
    out = []
    for i, st in enumerate(strands):
        if i % 5 == 4:
            continue
        if i % 2 == 1:
            t = np.linspace(0.0, 1.0, len(st) + 1)
            u = np.linspace(0.0, 1.0, len(st))
            st = np.column_stack([np.interp(t, u, st[:, k]) for k in range(3)])
        out.append(st)
    for i in rng.choice(len(strands), 3, replace=False):
        out.insert(int(rng.integers(0, len(out) + 1)), strands[i] + 2e-4)
    return join(out)


def plan_of(g, s, pts, counts, seed=0):
    return probe.regroom_plan_probe(g, np.ascontiguousarray(pts), np.asarray(counts, np.uint32), s.head_object, 1,
                                    1.0, seed=seed)


def reloaded_strands(res, s, mesh_driven):
    p, c, _ = reload(res, s, mesh_driven).strands(s.head)
    return split(np.array(p), c)


@pytest.mark.parametrize("mesh_driven", [True, False])
def test_an_edited_regroom_reopens_near_its_call(rset, mesh_driven):
    s = rset
    g, pts, counts = loaded(s, mesh_driven)
    npts, ncounts = edited_call(s, pts, counts)
    res, meta, bind_meta, stats = regroom(g, s, npts, ncounts)
    plan = plan_of(g, s, npts, ncounts)
    assert stats["Added"] == len(plan["added"]) > 0 and stats["Removed"] == plan["removed"] > 0
    assert stats["Moving"] == len(plan["moving_list"]) and stats["Strands"] == len(ncounts)
    e = check_sim_and_meta(res, meta)
    assert stats["Points"] == e["ps"] + e["pm"]
    # Each reloaded strand (skin list, then moving list) against its pair's points.
    pair_points = split(plan["order_points"], plan["order_counts"])
    want = [pair_points[p] for p in plan["skin_list"]] + [pair_points[p] for p in plan["moving_list"]]
    got = reloaded_strands(res, s, mesh_driven)
    assert [len(x) for x in got] == [len(x) for x in want]
    order = plan["order"]
    for k, (a, b) in enumerate(zip(got, want)):
        skin = k < len(plan["skin_list"])
        added_skin = skin and order[plan["skin_list"][k]][0] == 1
        lo = 1 if (added_skin and mesh_driven) else 0  # the root moves onto the head
        miss = np.linalg.norm(a[lo:] - b[lo:], axis=1).max()
        assert miss <= 1.5e-3 + 2e-4, (k, miss)
    # The skin-only grid: the box of the stored skin-bound points.
    sp = np.concatenate(got[:len(plan["skin_list"])])
    lo, hi = sp.min(axis=0), sp.max(axis=0)
    assert meta["SkinOnlyGridSize"] == list(hi - lo) and meta["SkinOnlyGridCenter"] == list((hi + lo) * 0.5)
    grid_points = np.frombuffer(sim_stream(res["Sim"], 168), "<u4")
    assert len(grid_points) == 4096 and grid_points.sum() == e["ps"]
    n504, b504 = cpu_array(res["Sim"], 504)
    assert n504 == 4096 and np.frombuffer(b504, "<u4").sum() == e["ps"] - len(e["skin_counts"])
    # Lighting: kept strands copy their rows from their render keys.
    light = bind_stream(res["BindSet"], 292)
    row = s.row
    rows = new_order(res["Groom"])
    keys = plan["render_keys"]
    skin_k = moving_k = 0
    for p, (kind, index) in enumerate(order):
        first, c, _ = rows[p]
        if kind == 0:
            key = int(keys[index])
            assert light[row * first: row * (first + c)] == s.light[row * key: row * (key + c)]
    assert len(light) == row * (e["ps"] + e["pm"])
    if mesh_driven:
        assert len(bind_stream(res["BindSet"], 4)) == 4 * len(plan["skin_list"])
        used = np.unique(np.concatenate([np.frombuffer(bind_stream(res["BindSet"], 100), "<u2"), s.guide_tris.ravel()]))
        assert bind_meta == {"MaxVertexId": int(used.max()), "UniqueVertexCount": [len(used)]}


def pack_rows(t, d, halves):
    first = np.where(np.isnan(t), 0, np.clip(np.rint(t * 127), -128, 127)).astype(np.int8)
    if not halves:
        return first.tobytes()
    return b"".join(a.tobytes() + b.astype("<f2").tobytes() for a, b in zip(first, d))


@pytest.mark.parametrize("halves", [True, False])
def test_added_strands_bake_every_render_point(halves):
    # Skin-bound strands only and no mesh: the reloaded points are the render points exactly.
    s = regroom_set(seed=2, follow=0, halves=halves)
    g, pts, counts = loaded(s, mesh_driven=False)
    strands = split(pts, counts)
    npts, ncounts = join(strands + [strands[0] + 3e-4])
    res, meta, _, stats = regroom(g, s, npts, ncounts, density=2.0)
    assert stats["Added"] == 1 and stats["Moving"] == 0
    p, c, _ = reload(res, s, False).strands(s.head)
    p, c = np.array(p), np.array(c, np.int64)
    t, d = vh.strand_bake(p, c, s.head, np.array([[0, 1, 2], [1, 2, 3]], np.int64), 2.0)
    want = pack_rows(np.asarray(t), np.asarray(d), halves)
    light = bind_stream(res["BindSet"], 292)
    plan = plan_of(g, s, npts, ncounts)
    row = s.row
    at = np.concatenate([[0], np.cumsum(c)])
    for k, (kind, index) in enumerate(plan["order"]):
        piece = light[row * at[k]: row * at[k + 1]]
        if kind == 1:
            assert piece == want[row * at[k]: row * at[k + 1]]
        else:
            key = int(plan["render_keys"][index])
            assert piece == s.light[row * key: row * (key + c[k])]
    assert meta["SkinOnlyRenderStrandCount"] == len(ncounts) and meta["InterpolatedRenderPointCount"] == 0
    assert cpu_array(res["Sim"], 528)[1] == bytes(4 * cpu_array(res["Sim"], 528)[0])  # no moving points


# --- the edge cases ------------------------------------------------------------------------------


def test_a_new_set_without_skin_bound_strands(rset):
    s = rset
    g, pts, counts = loaded(s)
    ps = int(np.sum(s.counts))
    res, meta, bind_meta, stats = regroom(g, s, pts[ps:], counts[len(s.counts):])
    assert stats["Removed"] == len(s.counts) and stats["Added"] == 0
    for d in (212, 228, 244):
        assert groom_stream(res["Groom"], d) == bytes(8)
    assert groom_stream(res["Groom"], 196) == b"" and groom_stream(res["Groom"], 452) == b""
    assert meta["SkinOnlyGridSize"] == [0.0] * 3 and meta["SkinOnlyGridCenter"] == [0.0] * 3
    assert sim_stream(res["Sim"], 168) == bytes(4 * 4096) and sim_stream(res["Sim"], 180) == bytes(12 * 4096)
    assert cpu_array(res["Sim"], 504) == (4096, bytes(4 * 4096))
    e = check_sim_and_meta(res, meta)
    assert not e["skin_ends"].any() and sim_stream(res["Sim"], 276) == b""
    assert bind_stream(res["BindSet"], 4) == b"" and bind_meta == {"MaxVertexId": int(s.guide_tris.max()),
                                                                    "UniqueVertexCount": [len(np.unique(s.guide_tris))]}


def test_neither_set_has_skin_bound_strands():
    s = regroom_set(seed=1, skin=0)
    g, pts, counts = loaded(s)
    res, meta, _, stats = regroom(g, s, pts, counts)
    assert stats["Added"] == stats["Removed"] == 0
    for d in (196, 452, 212, 228, 244):
        assert groom_stream(res["Groom"], d) == groom_stream(s.groom_image, d)
    assert "SkinOnlyGridSize" not in meta
    check_sim_and_meta(res, meta)


@pytest.mark.parametrize("n, b, k", [(1, 1, 1), (200, 1, 200), (201, 2, 101)])
def test_decimation_blocks(rset, n, b, k):
    s = rset
    g, pts, counts = loaded(s)
    strands = split(pts, counts)
    if n < len(strands):
        strands = strands[:n]
    while len(strands) < n:
        strands.append(strands[len(strands) % len(counts)] + 1e-4 * (len(strands) // len(counts)))
    res, meta, _, stats = regroom(g, s, *join(strands))
    assert meta["RenderStrandsDecimationBlockSize"] == b and cpu_array(res["Sim"], 516)[0] == k
    assert stats["Strands"] == n
    check_sim_and_meta(res, meta)
    reload(res, s)


@pytest.mark.parametrize("cumulative, n, total, moving, want", [
    ([62], 1, 1000, True, [190]),
    ([62], 1, 62, True, [64]),              # capped at 62 + ceil(62 / 31)
    ([0, 0], 2, 0, True, [0, 0]),           # no moving points
    ([0, 0], 2, 0, False, [0, 0]),          # no skin-bound points
    ([10, 300], 2, 300, False, [136, 300]),
])
def test_block_ends(cumulative, n, total, moving, want):
    size, ends = probe.regroom_block_ends(np.array(cumulative, np.int64), n, total, moving)
    assert size == 1 and list(ends) == want


@pytest.mark.parametrize("counts", [[2], [3, 31, 2], [32, 32, 1, 64], list(range(2, 40))])
def test_word_tables(counts):
    assert probe.regroom_word_table(np.array(counts, np.int64)) == word_table(np.array(counts))


def test_refusals(rset):
    # Lighting one row short.
    s = regroom_set(seed=0)
    short = regroom_set(seed=0)
    short.bind_image = fx.strand_set(1, {4: bind_stream(s.bind_image, 4), 100: bind_stream(s.bind_image, 100),
                                         292: s.light[:-s.row]}, flag=1)
    g, pts, counts = loaded(short)
    with pytest.raises(ValueError, match="^" + LIGHTING_SHORT + "$"):
        regroom(g, short, pts, counts)
    # Two levels asked of a bind set binding one.
    g, pts, counts = loaded(s)
    with pytest.raises(ValueError, match="^The bind set doesn't bind its strands at 2 levels of detail$"):
        regroom(g, s, pts, counts, lod=2)
    # A simulation that doesn't relocate an array regroom writes.
    t = regroom_set(seed=0, relocate=[c for c in WRITTEN_CPU if c != 552])
    g, pts, counts = loaded(t)
    with pytest.raises(ValueError, match="^The simulation template doesn't relocate CPU array 552$"):
        regroom(g, t, pts, counts)
    # 504 only matters when the grid is written.
    t = regroom_set(seed=0, relocate=[c for c in WRITTEN_CPU if c != 504])
    g, pts, counts = loaded(t)
    regroom(g, t, pts, counts)
    with pytest.raises(ValueError, match="^The simulation template doesn't relocate CPU array 504$"):
        regroom(g, t, pts[int(np.sum(t.counts)):], counts[len(t.counts):])


def test_kept_halves_past_the_render_streams_are_damage(rset):
    s = rset
    t = fg.rebuilt(s)
    data, meta = s.groom_image
    cut = fx.reference_rebuild(data, meta, "strand0", {500: groom_stream(s.groom_image, 500)[:-2]})
    t.groom_image = cut
    t.groom = lambda: vh.StrandSet(*t.groom_image)
    t.bind, t.head_object = s.bind, s.head_object
    g, pts, counts = loaded(t)
    with pytest.raises(ValueError, match="^The resource is damaged"):
        regroom(g, t, pts, counts)


# --- determinism and bad input -------------------------------------------------------------------


def test_same_bytes_at_any_thread_count_and_seeds_only_reorder(rset):
    s = rset
    g, pts, counts = loaded(s)
    npts, ncounts = edited_call(s, pts, counts)
    probe.set_threads(1)
    try:
        one = regroom(g, s, npts, ncounts, seed=5)
    finally:
        probe.set_threads(0)
    many = regroom(g, s, npts, ncounts, seed=5)
    assert one == many
    other = regroom(g, s, npts, ncounts, seed=6)
    assert other[1:] == many[1:] and other[0]["Groom"] != many[0]["Groom"]
    a = sorted(x.tobytes() for x in reloaded_strands(many[0], s, True))
    b = sorted(x.tobytes() for x in reloaded_strands(other[0], s, True))
    assert a == b


@pytest.mark.parametrize("seed", range(4))
def test_mutated_bind_sets_and_grooms_only_succeed_or_raise_value_errors(rset, seed):
    s = rset
    rng = np.random.default_rng(seed)
    for target in ("bind", "groom"):
        image = bytearray(getattr(s, target + "_image")[0])
        meta = getattr(s, target + "_image")[1]
        for _ in range(3):
            image[int(rng.integers(0, len(image)))] = int(rng.integers(0, 256))
        t = fg.rebuilt(s)
        t.groom_image, t.bind_image = s.groom_image, s.bind_image
        setattr(t, target + "_image", (bytes(image), meta))
        t.groom = lambda: vh.StrandSet(*t.groom_image)
        t.bind = lambda: vh.StrandSet(*t.bind_image)
        t.head_object = s.head_object
        try:
            g, pts, counts = loaded(t)
            npts, ncounts = edited_call(t, pts, counts)
            regroom(g, t, npts, ncounts)
        except ValueError:
            pass


def test_the_method_checks_its_call(rset):
    s = rset
    g, pts, counts = loaded(s)
    with pytest.raises(ValueError, match="^The strands' point counts don't add up to their points$"):
        g.regroom(pts[:-1], counts, s.head_object, 1, 1.0)
    with pytest.raises(TypeError):
        g.regroom(pts, counts.astype(np.int64), s.head_object, 1, 1.0)
    with pytest.raises(TypeError):
        g.regroom(pts, np.repeat(counts, 2)[::2], s.head_object, 1, 1.0)
    complex_groom = fg.load(s, complex_structure=True)
    with pytest.raises(ValueError, match="^These strands move in a way that can't take new strands or lose any"):
        complex_groom.regroom(pts, counts, s.head_object, 1, 1.0)
    by_keyword = g.regroom(points=pts, counts=counts, head=s.head_object, lod_count=1, density=1.0)
    assert by_keyword == g.regroom(pts, counts, s.head_object, 1, 1.0, 0)

"""GuidedGroom.regroom as a whole: the rebuilt groom, bind set, bind resource and simulation, the
metadata and the statistics."""

import struct

import numpy as np
import pytest

import resource_fixtures as fx
import resource_fixtures_follow as ff
import resource_fixtures_guided as fg
import vanto_hairkit_native as vh
import vanto_hairkit_probe as probe

# Runs tagged with their own group (group 0 has three guides, 2 two and 4 one; 1 and 3 are not
# guided).
TAGGED_RUNS = [(8, 3, 0), (5, 2, 1), (6, 2, 2), (1, 1, 3), (3, 1, 4)]
WRITTEN_CPU = list(range(504, 625, 12))
LIGHTING_SHORT = "The hair's lighting doesn't cover its strands"
META_KEYS = ["InterpolatedRenderPointCount", "InterpolationOffsetCount", "SkinOnlyRenderPointCount",
             "SkinOnlyRenderStrandCount", "TotalRenderStrandCount", "TotalRenderSegmentCount",
             "RenderStrandsDecimationBlockSize"]
STAT_KEYS = ["Strands", "Points", "Moving", "Added", "Removed", "MaximumErrorMm"]


def strand_head(points):
    tris = np.array([[0, 1, 2], [1, 2, 3]], np.int64)
    return vh.StrandHead([(np.ascontiguousarray(points), tris, np.zeros((2, 3, 2)))])


def regroom_set(seed=0, skin=6, follow=10, halves=True, relocate=WRITTEN_CPU, light_rows=None):
    """A guided set a regroom can take: every strand two points or more, render keys that number
    the points of a shuffled render order, render streams (from an identity write), lighting rows
    and relocated CPU arrays."""
    s = fg.guided_set(seed=seed, skin=skin, follow=follow, runs=TAGGED_RUNS)
    rng = np.random.default_rng(seed + 1000)
    # Skin-bound strands of one point get a second one.
    if skin and min(s.counts) < 2:
        pts, at, counts = [], 0, []
        for c in s.counts:
            strand = s.skin_points[at:at + c]
            if c == 1:
                strand = np.vstack([strand, strand + 0.003])
            pts.append(strand)
            counts.append(len(strand))
            at += c
        gs, roots = fx.groom_streams(np.concatenate(pts), counts)
        s.skin_points, s.counts, s.roots = np.concatenate(pts), counts, np.array(roots).reshape(-1, 3)
        s.groom_streams.update(gs)
    counts = list(s.counts) + [len(x["residuals"]) for x in s.strands]
    # A render order that interleaves the two kinds, each kind in its stored order.
    kinds = rng.permutation(np.array([0] * skin + [1] * follow))
    order = np.empty(len(counts), np.int64)
    order[kinds == 0], order[kinds == 1] = np.arange(skin), skin + np.arange(follow)
    keys, at = np.zeros(len(counts), np.int64), 0
    for i in order:
        keys[i] = at
        at += counts[i]
    strands = [dict(x, key=int(keys[skin + k])) for k, x in enumerate(s.strands)]
    gs = ff.groom_follow_streams(strands)
    if skin:
        rec = np.frombuffer(s.groom_streams[452], "<u4").reshape(-1, 3).copy()
        rec[:, 0] = (rec[:, 0] & 0xFF) | (keys[:skin].astype(np.uint32) << 8)
        gs[452] = rec.tobytes()
    cpu = {c: (0, b"") for c in relocate if c not in s.cpu}
    t = fg.rebuilt(s, groom_streams=gs, cpu=cpu)
    t.strands, t.total_points = strands, at
    t.row = 12 if halves else 4
    t.light = rng.integers(0, 256, t.row * (at if light_rows is None else light_rows), dtype=np.uint8).tobytes()
    bary, tris = fx.binding_streams(s.bind_bary, s.bind_tris)
    t.bind_image = fx.strand_set(1, {4: bary, 100: tris, 292: t.light}, flag=1 if halves else 0)
    t.bind = lambda: vh.StrandSet(*t.bind_image)
    # The render streams (500, 532, 564) as a write makes them.
    g = fg.load(t)
    pts, cnt, _ = g.strands(t.head)
    (data, meta), _, _ = g.write(np.array(pts), np.array(cnt, np.uint32), t.head)
    t.groom_image = (data, meta)
    t.groom = lambda: vh.StrandSet(*t.groom_image)
    t.head_object = strand_head(t.head)
    return t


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

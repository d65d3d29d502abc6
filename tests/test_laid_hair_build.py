"""LaidHair.build (the groom, bind set and bind resource written over templates, the simulation
resource passed through, metadata and statistics) and LaidHair.on_head (still strands moved
onto a head, follow copy, translations, simulation copy)."""

import struct

import numpy as np
import pytest

import resource_fixtures as fx

vh = pytest.importorskip("vanto_hairkit_native")
probe = pytest.importorskip("vanto_hairkit_probe")

NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
HEAD_LODS = "These strands are bound to {} head LODs and the head has {}: import the face from Quarn with its head LODs"


# --- fixtures ----------------------------------------------------------------------------------

# The synthetic groom, heightfield head and simulation template are the workflow's own.
from follow_play_workflow import curved_groom, heightfield, sim_template  # noqa: E402


@pytest.fixture(scope="module")
def head():
    return vh.StrandHead([heightfield(16, 14), heightfield(9, 8), heightfield(5, 4)])


@pytest.fixture(scope="module")
def laid():
    pts, cnt = curved_groom(160)
    h = vh.moving_lay_out(sim_template(), pts, cnt, 0.005, seed=3)
    return h, probe.moving_laid_parts(h)


@pytest.fixture(scope="module")
def all_moving():
    pts, cnt = curved_groom(60, still=0.0, seed=2)
    h = vh.moving_lay_out(sim_template(), pts, cnt, 0.0, seed=5)
    return h, probe.moving_laid_parts(h)


def templates(flag=1):
    groom = vh.StrandSet(*fx.strand_set(0, {260: b"carried", 292: b"stays", 196: b"old"}))
    bind = vh.StrandSet(*fx.strand_set(1, {292: b"old values", 20: b"level one", 84: b"level five"}, flag=flag))
    res = vh.BindResource(*fx.bind_resource({0: b"keep", 300: b"also kept", 216: b"old used"}))
    return groom, bind, res


def rec_rows(seed, n):
    rng = np.random.default_rng(seed)
    return rng.uniform(-1.2, 1.2, (n, 4))


def build(h, head, lod_count=2, flag=1, first=None, second=None):
    groom, bind, res = templates(flag)
    first = rec_rows(1, 7) if first is None else first
    second = rec_rows(2, 9) if second is None else second
    return h.build(groom, bind, res, head, lod_count, first, second)


# --- Python oracles ----------------------------------------------------------------------------

def snorm_rows(flag, first, second):
    out = b""
    for i in range(min(len(first), len(second))):
        out += bytes(int(np.clip(np.rint(v * 127), -128, 127)) & 0xFF for v in first[i])
        if flag == 1:
            out += np.asarray(second[i], np.float64).astype("<f2").tobytes()
    return out


def guide_roots(parts):
    g1 = parts["class1_guides"].reshape(-1, 8, 3)
    g2 = parts["class2_guides"].reshape(-1, 8, 3)
    return np.ascontiguousarray(np.concatenate([g1[:, 0], g2[:, 0]]))


def binding(head, roots, levels):
    return probe.bound_roots_fields(head.bind(np.ascontiguousarray(roots, float), levels))


def laid_lists(h, parts):
    counts = np.asarray(h.counts, np.int64)
    first = np.r_[0, np.cumsum(counts)[:-1]]
    return counts, first, parts["classes"]


# --- build ------------------------------------------------------------------------------------

def test_groom_streams(laid, head):
    h, parts = laid
    res, meta, bind_meta, stats = build(h, head)
    counts, first, classes = laid_lists(h, parts)
    g = vh.StrandSet(*res["Groom"])
    fol = probe.follow_vectors(parts["follow"])
    still = np.flatnonzero(classes == 0)
    moving = np.flatnonzero(classes != 0)
    assert len(still) > 0 and len(moving) > 0

    # the lay-out's still streams, and the still records
    for d, key in [(196, "root_stream"), (212, "code_stream_x"), (228, "code_stream_y"), (244, "code_stream_z")]:
        assert g.stream(d) == parts[key]
    want, before = b"", 0
    for i, p in enumerate(still):
        c, b = int(counts[p]), int(parts["still_code_bits"][i])
        want += struct.pack("<III", (int(first[p]) << 8) & 0xFFFFFFFF,
                            (13 | b << 8 | c << 16 | before << 24) & 0xFFFFFFFF,
                            int(parts["still_code_offsets"][i]) & 0xFFFFFFFF)
        before += c
    assert g.stream(452) == want

    # guides and weights of the moving strands, and the fields of their records we can name
    want = b"".join(struct.pack("<HHHBB", *map(int, t), *map(int, w))
                    for t, w in zip(parts["guide_triples"], fol["weights"]))
    assert g.stream(4) == want
    recs = np.frombuffer(g.stream(468), "<u4").reshape(-1, 3)
    assert len(recs) == len(moving)
    np.testing.assert_array_equal(recs[:, 0], (first[moving] << 8) | classes[moving])
    np.testing.assert_array_equal(recs[:, 1] & 0xFF, fol["scales"])
    np.testing.assert_array_equal((recs[:, 1] >> 16) & 0xFF, counts[moving])
    np.testing.assert_array_equal(recs[:, 1] >> 24, np.r_[0, np.cumsum(counts[moving])[:-1]] & 0xFF)
    # the follow reads back exactly from the written groom and the simulation resource
    back = probe.follow_vectors(vh.StrandFollow.read(g, vh.SimResource(*res["Sim"]), False))
    for key in ("counts", "scales", "weights", "residuals"):
        np.testing.assert_array_equal(back[key], fol[key])
    widths = (recs[:, 1] >> 8) & 0xFF
    assert g.stream(52)[:4] and len(g.stream(52)) == len(g.stream(100)) == len(g.stream(148))

    # render streams: first points, counts, UVs of the roots' level-0 binding flipped in v
    assert np.array_equal(np.frombuffer(g.stream(548), "<u4"), first)
    assert g.stream(612)[:len(counts)] == bytes(counts.astype(np.uint8))
    roots = np.asarray(h.points)[first]
    uv = binding(head, roots, 1)[3]
    want = np.stack([uv[:, 0], 1.0 - uv[:, 1]], 1).astype("<f2").tobytes()
    assert g.stream(580) == want
    assert g.stream(260) == b"carried" and g.stream(292) == b"stays"

    # average bits: still strands without their root, moving strands with every point
    bits = sum((int(counts[p]) - 1) * int(parts["still_code_bits"][i]) * 3 for i, p in enumerate(still))
    bits += int(np.sum(widths.astype(np.int64) * fol["counts"] * 3))
    top = h.top
    assert list(meta) == list(top) + ["AverageRenderVertexBitCount"]
    assert meta["AverageRenderVertexBitCount"] == bits / max(top["TotalRenderSegmentCount"], 1)
    assert stats == {"Strands": top["TotalRenderStrandCount"], "Points": int(counts.sum()),
                     "Moving": len(moving), "Guides": len(guide_roots(parts)),
                     "MaximumErrorMm": parts["max_error"] * 1000.0}
    assert list(stats) == ["Strands", "Points", "Moving", "Guides", "MaximumErrorMm"]
    assert list(res) == ["Groom", "Sim", "BindSet", "BindResource"]
    assert res["Sim"] == parts["sim"]


@pytest.mark.parametrize("lod_count", [1, 3])
def test_bind_set_and_bind_resource(laid, head, lod_count):
    h, parts = laid
    res, meta, bind_meta, stats = build(h, head, lod_count)
    sb = binding(head, parts["still_roots"], lod_count)
    gb = binding(head, guide_roots(parts), lod_count)
    bind = vh.StrandSet(*res["BindSet"])
    br = vh.BindResource(*res["BindResource"])
    used = []
    for lod in range(lod_count):
        assert bind.stream(4 + 16 * lod) == sb[0][lod].astype("<u4").tobytes()
        assert bind.stream(100 + 16 * lod) == sb[1][lod].astype("<u2").tobytes()
        assert br.stream(12 * lod) == gb[0][lod].astype("<u4").tobytes()
        assert br.stream(72 + 12 * lod) == gb[1][lod].astype("<u2").tobytes()
        u = np.union1d(sb[1][lod].ravel(), gb[1][lod].ravel()).astype("<u2")
        assert br.stream(216 + 12 * lod) == u.tobytes()
        used.append(u)
    # levels not written keep the template's content
    if lod_count == 1:
        assert bind.stream(20) == b"level one"
    assert bind.stream(84) == b"level five"
    assert br.stream(300) == b"also kept"
    assert bind_meta == {"MaxVertexId": int(used[0].max()), "UniqueVertexCount": [len(u) for u in used]}
    assert list(bind_meta) == ["MaxVertexId", "UniqueVertexCount"]


@pytest.mark.parametrize("flag, nfirst, nsecond", [(1, 7, 9), (1, 5, 3), (0, 7, 9), (2, 4, 4), (1, 0, 4)])
def test_lighting_rows(laid, head, flag, nfirst, nsecond):
    h, _ = laid
    first, second = rec_rows(3, nfirst), rec_rows(4, nsecond)
    res = build(h, head, 1, flag, first, second)[0]
    assert vh.StrandSet(*res["BindSet"]).stream(292) == snorm_rows(flag, first, second)


def test_without_still_strands(all_moving, head):
    h, parts = all_moving
    assert not np.any(parts["classes"] == 0)
    res, meta, bind_meta, stats = build(h, head, 2)
    g = vh.StrandSet(*res["Groom"])
    bind = vh.StrandSet(*res["BindSet"])
    br = vh.BindResource(*res["BindResource"])
    assert g.stream(452) == b""
    assert len(g.stream(468)) == 12 * len(h.counts)
    gb = binding(head, guide_roots(parts), 2)
    for lod in range(2):
        assert bind.stream(4 + 16 * lod) == b"" and bind.stream(100 + 16 * lod) == b""
        assert br.stream(216 + 12 * lod) == gb[2][lod].astype("<u2").tobytes()
    assert bind_meta["UniqueVertexCount"] == [len(gb[2][0]), len(gb[2][1])]
    assert stats["Moving"] == len(h.counts)


def test_same_result_and_nothing_changed(laid, head):
    h, parts = laid
    groom, bind, res = templates()
    before = [groom.stream(260), bind.stream(292), res.stream(216)]
    args = (groom, bind, res, head, 2, rec_rows(1, 5), rec_rows(2, 5))
    a = h.build(*args)
    names = ["groom_tpl", "bind_tpl", "bind_res_tpl", "head", "lod_count", "first_rec", "second_rec"]
    assert h.build(**dict(zip(names, args))) == a
    probe.set_threads(1)
    try:
        assert h.build(*args) == a
        one = h.on_head(head)
    finally:
        probe.set_threads(0)
    many = h.on_head(head)
    for k in (0, 1, 3):
        np.testing.assert_array_equal(one[k], many[k])
    assert [groom.stream(260), bind.stream(292), res.stream(216)] == before
    assert probe.moving_laid_parts(h)["sim"] == parts["sim"]


def test_build_refusals(laid, head):
    h, _ = laid
    groom, bind, res = templates()
    args = [groom, bind, res, head, 2, rec_rows(1, 4), rec_rows(2, 4)]
    names = ["groom_tpl", "bind_tpl", "bind_res_tpl", "head", "lod_count", "first_rec", "second_rec"]

    def call(k, value):
        bad = list(args)
        bad[k] = value
        return h.build(*bad)

    for k, value in {0: res, 1: None, 2: None, 3: groom, 4: -1, 5: [[0.0] * 4], 6: None}.items():
        with pytest.raises((TypeError, OverflowError)) as e:
            call(k, value)
        assert f"while processing '{names[k]}'" in "".join(getattr(e.value, "__notes__", [])), names[k]
    with pytest.raises(TypeError):
        h.build(*args[:6])
    for k, value, error, text in [
        (5, np.zeros((4, 3)), ValueError, "Expected (n, 4) array"),
        (6, np.zeros((4, 5)), ValueError, "Expected (n, 4) array"),
        (5, np.asfortranarray(rec_rows(1, 4)), TypeError, NOT_CONTIGUOUS),
        (6, rec_rows(1, 8)[::2], TypeError, NOT_CONTIGUOUS),
        (4, 4, ValueError, HEAD_LODS.format(4, 3)),
        (4, 2 ** 64 - 1, ValueError, HEAD_LODS.format(2 ** 64 - 1, 3)),
        (4, 0, ValueError, "The number of head LODs to bind must be from 1 to 6"),
        (0, vh.StrandSet(*fx.strand_set(1)), ValueError, "The groom template must be a layout-0 strand set"),
    ]:
        with pytest.raises(error) as e:
            call(k, value)
        assert str(e.value) == text


def test_head_levels_message_names_both_counts(laid):
    h, _ = laid
    one = vh.StrandHead([heightfield(6, 6)])
    with pytest.raises(ValueError, match="^" + HEAD_LODS.format(2, 1).replace("(", r"\(") + "$"):
        build(h, one, 2)


# --- on_head ----------------------------------------------------------------------------------

def test_on_head(laid, head):
    h, parts = laid
    out = h.on_head(head)
    assert len(out) == 5
    pts, cnt, fol, tr, sim = out
    counts, first, classes = laid_lists(h, parts)
    still = np.flatnonzero(classes == 0)
    np.testing.assert_array_equal(cnt, counts[still])
    assert cnt.dtype == np.uint32 and pts.dtype == np.float64

    P = np.asarray(head.lods[0][0], float)
    b = binding(head, parts["still_roots"], 1)
    tri, w = b[1][0].astype(np.int64), b[4]
    new_root = (w[:, :1] * P[tri[:, 0]] + w[:, 1:2] * P[tri[:, 1]]) + w[:, 2:3] * P[tri[:, 2]]
    allp = np.asarray(h.points)
    want = []
    for i, p in enumerate(still):
        s = allp[first[p]: first[p] + counts[p]]
        want.append(s + (new_root[i] - s[0]))
    np.testing.assert_array_equal(pts, np.concatenate(want))

    gb = binding(head, guide_roots(parts), 1)
    ref = probe.follow_place_guides(parts["follow"], vh.SimResource(*parts["sim"]), gb[4],
                                    gb[1][0].astype(np.uint32), np.ascontiguousarray(P))
    np.testing.assert_array_equal(tr, ref)
    assert tr.shape == (len(probe.follow_vectors(fol)["counts"]), 3)

    a, want_f = probe.follow_vectors(fol), probe.follow_vectors(parts["follow"])
    for key in ("counts", "scales", "weights", "modes", "guide_indices", "residuals"):
        np.testing.assert_array_equal(a[key], want_f[key])
    assert sim.stream(312) == vh.SimResource(*parts["sim"]).stream(312)

    again = h.on_head(head=head)
    assert again[2] is not fol and again[4] is not sim
    for x, y in zip(again, out):
        if isinstance(x, np.ndarray):
            np.testing.assert_array_equal(x, y)


def test_on_head_many_strands_and_a_follow_that_outlives_its_laid_hair(head):
    """Enough still strands for the pool to share out their moves: one thread and many agree bit
    for bit; the follow handed out stays whole after the LaidHair is gone."""
    import gc

    pts, cnt = curved_groom(1500, still=0.6, seed=4)
    h = vh.moving_lay_out(sim_template(), pts, cnt, 0.005, seed=7)
    want_follow = probe.follow_vectors(probe.moving_laid_parts(h)["follow"])
    probe.set_threads(1)
    try:
        one = h.on_head(head)
    finally:
        probe.set_threads(0)
    many = h.on_head(head)
    assert len(one[1]) > 600
    for k in (0, 1, 3):
        np.testing.assert_array_equal(one[k], many[k])
    fol = many[2]
    del h, one, many
    gc.collect()
    got = probe.follow_vectors(fol)
    for key in ("counts", "scales", "weights", "modes", "guide_indices", "residuals"):
        np.testing.assert_array_equal(got[key], want_follow[key])


def test_on_head_without_still_strands(all_moving, head):
    h, parts = all_moving
    pts, cnt, fol, tr, sim = h.on_head(head)
    assert pts.shape == (0, 3) and cnt.shape == (0,)
    assert tr.shape == (len(h.counts), 3)


def test_on_head_refusals(laid):
    h, _ = laid
    with pytest.raises(TypeError):
        h.on_head()
    with pytest.raises(TypeError) as e:
        h.on_head(np.zeros((3, 3)))
    assert "while processing 'head'" in "".join(getattr(e.value, "__notes__", []))

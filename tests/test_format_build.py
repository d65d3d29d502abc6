"""format_build: the four resources of a groom written over templates, compared byte for byte
with a plain-Python build; the render and bind metadata; the edge cases; the refusals."""

import math
import struct

import numpy as np
import pytest

import resource_fixtures as fx
import resource_fixtures_ext as fe
from conftest import probe_or_stand_in

vh = pytest.importorskip("vanto_hairkit_native")
probe = probe_or_stand_in()

CPU_WRITTEN = list(range(504, 625, 12))


# --- templates and inputs ------------------------------------------------------------------


def templates(flag=1, with_bind_res=True, sim_cpu=CPU_WRITTEN, groom_layout=0):
    """Images (data, meta) of the four templates, each with something to carry over."""
    groom = fx.strand_set(groom_layout, {196: b"old roots!", 260: b"carried", 292: b"stays"} if groom_layout == 0
                          else {292: b"stays"})
    cpu = {408: (2, struct.pack("<2I", 7, 9)), 420: (1, struct.pack("<3f", 1, 2, 3))}
    cpu.update({c: (0, b"") for c in sim_cpu})
    cpu[516] = (2, struct.pack("<2I", 5, 5)) if 516 in sim_cpu else None
    cpu = {k: v for k, v in cpu.items() if v is not None}
    sim = fx.sim_resource({0: b"tag0", 228: b"carried stream", 312: b"old blocks"}, cpu=cpu)
    bind = fx.strand_set(1, {292: b"old values", 20: b"level one"}, flag=flag)
    bind_res = fx.bind_resource({0: b"keep", 300: b"also kept", 216: b"old used"}) if with_bind_res else None
    return {"groom": groom, "sim": sim, "bind": bind, "bind_res": bind_res}


def opened(t):
    return (vh.StrandSet(*t["groom"]), vh.SimResource(*t["sim"]), vh.StrandSet(*t["bind"]),
            vh.BindResource(*t["bind_res"]) if t["bind_res"] else None)


def heightfield(nx, ny, size=0.2):
    xs = np.linspace(-size / 2, size / 2, nx)
    ys = np.linspace(-size / 2, size / 2, ny)
    X, Y = np.meshgrid(xs, ys)
    Z = 0.02 * np.sin(X * 20) * np.cos(Y * 15)
    points = np.stack([X, Y, Z], -1).reshape(-1, 3)
    i, j = np.meshgrid(np.arange(nx - 1), np.arange(ny - 1))
    a = (j * nx + i).ravel()
    b, c, d = a + 1, a + nx + 1, a + nx
    triangles = np.concatenate([np.stack([a, b, c], 1), np.stack([a, c, d], 1)]).astype(np.int64)
    uv = (points[:, :2] + size / 2) / size
    return points, triangles, np.ascontiguousarray(uv[triangles])


@pytest.fixture(scope="module")
def head():
    return vh.StrandHead([heightfield(16, 14), heightfield(9, 8), heightfield(5, 4)])


def strands(seed, s, lo=2, hi=12, scale=0.01):
    rng = np.random.default_rng(seed)
    counts = rng.integers(lo, hi + 1, s).astype(np.uint32)
    counts[0] = max(counts[0], 2)
    roots = np.column_stack([rng.uniform(-0.09, 0.09, (s, 2)), rng.uniform(-0.02, 0.02, s)])
    pts = []
    for i, n in enumerate(counts):
        walk = np.cumsum(rng.normal(0, scale, (int(n), 3)), axis=0)
        walk[0] = 0
        pts.append(roots[i] + walk)
    return roots, np.concatenate(pts), counts


def inputs(seed=0, s=12, group_count=3, rows=None, **kw):
    rng = np.random.default_rng(seed + 100)
    roots, points, counts = strands(seed, s, **kw)
    rows = s if rows is None else rows
    return dict(group_count=group_count, roots=roots, points=points, counts=counts,
                uvs=rng.random((s, 2)), groups=rng.integers(0, group_count + 2, s).astype(np.uint32),
                first_rec=rng.uniform(-1.2, 1.2, (rows, 4)), second_rec=rng.normal(0, 2, (rows, 4)))


def build(t, a, mesh_driven=False, lod_count=0, binding=None, bind_res="template"):
    groom, sim, bind, res = opened(t)
    return vh.format_build(groom, sim, bind, res if bind_res == "template" else bind_res, a["group_count"],
                           mesh_driven, lod_count, a["roots"], a["points"], a["counts"], a["uvs"], a["groups"],
                           a["first_rec"], a["second_rec"], binding)


# --- the plain-Python build ----------------------------------------------------------------


def u32s(values):
    return np.asarray(values, np.uint64).astype("<u4").tobytes()


def decoded_points(points, counts, roots):
    out = []
    at = 0
    for i, n in enumerate(counts):
        d = points[at: at + n] - roots[i]
        q = roots[i] + np.copysign(np.round(np.abs(d) * 8192) / 8192, d)
        q[0] = roots[i]
        out.append(q)
        at += n
    return np.concatenate(out)


def bit_words(counts):
    ends = np.cumsum(np.asarray(counts, np.int64))
    words = (int(ends[-1]) + 31) // 32
    bits = np.zeros(words * 32, np.uint8)
    bits[ends - 1] = 1
    marks = np.packbits(bits, bitorder="little").view("<u4")
    items = np.searchsorted(ends, 32 * np.arange(words), side="right").astype("<u4")
    return np.column_stack([items, marks]).astype("<u4").tobytes()


def snorm_rows(flag, first, second):
    out = b""
    for i in range(min(len(first), len(second))):
        out += bytes(int(np.clip(np.rint(v * 127), -128, 127)) & 0xFF for v in first[i])
        if flag == 1:
            out += np.asarray(second[i], np.float64).astype("<f2").tobytes()
    return out


def reference_build(t, a, mesh_driven=False, lod_count=0, fields=None):
    """The four images and the figures, written from the description."""
    roots, points = a["roots"], a["points"]
    counts = [int(c) for c in a["counts"]]
    groups = [int(g) for g in a["groups"]]
    s, gc = len(counts), a["group_count"]
    root_bytes, deq = fx.vector_codes(roots)
    deq = np.array(deq).reshape(-1, 3)
    (xs, ys, zs), widths, offsets = fx.reference_pack(points, counts, deq, [13] * s, 1)
    firsts = np.concatenate([[0], np.cumsum(counts)[:-1]]).astype(np.uint32)
    records = b"".join(fx.strand_record(g, int(f), 13, w, n, o)
                       for g, f, w, n, o in zip(groups, firsts, widths, counts, offsets))
    decoded = decoded_points(points, counts, deq)
    render = dict(probe.render(decoded, np.array(counts, np.int64), firsts, a["uvs"]))
    groom = fe.reference_strand_rebuild(*t["groom"], {196: root_bytes, 212: xs, 228: ys, 244: zs, 452: records,
                                                      **render})

    p, g = sum(counts), sum(counts) - s
    blocks = bytearray(gc * 4096)
    seen = set()
    for i, grp in enumerate(groups):
        if grp < gc and grp not in seen:
            seen.add(grp)
            for k in range(counts[i]):
                struct.pack_into("<4I", blocks, grp * 4096 + 16 * k, k, 0, 1, grp)
    pc, dirs, sc, lo, hi = probe.grid(decoded, np.array(counts, np.int64))
    b = math.ceil(s / 200)
    k = math.ceil(s / b)
    cum = np.cumsum(counts)
    ends = [min(int(cum[min((j + 1) * b, s) - 1]) + 126, p) for j in range(k)]
    gpu = {36: bytes(4), 144: u32s([0] * gc), 156: u32s([0] * gc), 192: u32s([0] * gc), 204: u32s([3] * gc),
           264: u32s([0] * gc), 360: u32s([0xFFFFFFFF] * gc), 168: pc.astype("<u4").tobytes(),
           180: dirs.astype("<f4").tobytes(), 276: bit_words(counts), 312: bytes(blocks)}

    def first_word(v):
        return struct.pack("<I", v & 0xFFFFFFFF) + bytes(12)

    cpu = {504: (4096, sc.astype("<u4").tobytes()), 516: (k, u32s(ends)), 528: (k, u32s([0] * k)),
           540: (k, u32s([0] * k)), 552: (s, u32s(np.cumsum(np.array(counts) - 1))), 564: (1, first_word(p)),
           576: (1, first_word(p)), 588: (1, bytes(16)), 600: (1, bytes(16)), 612: (1, first_word(s)),
           624: (1, first_word(g))}
    sim = fe.reference_sim_rebuild(*t["sim"], gpu, cpu)

    flag = fe.u32(t["bind"][0], 324)
    bind_reps = {292: snorm_rows(flag, a["first_rec"], a["second_rec"])}
    res_reps = {}
    if mesh_driven:
        pairs, triples, used, _, _ = fields
        for lod in range(lod_count):
            bind_reps[4 + 16 * lod] = pairs[lod].astype("<u4").tobytes()
            bind_reps[100 + 16 * lod] = triples[lod].astype("<u2").tobytes()
            res_reps[216 + 12 * lod] = used[lod].astype("<u2").tobytes()
    bind = fe.reference_strand_rebuild(*t["bind"], bind_reps)
    bind_res = fe.reference_bind_rebuild(*t["bind_res"], res_reps) if t["bind_res"] else None
    high, low = np.nanmax(decoded, 0), np.nanmin(decoded, 0)  # NaN coordinates passed over
    size = high - low
    centre = (high + low) * 0.5
    zvx = {"SkinOnlyRenderPointCount": p, "SkinOnlyRenderStrandCount": s, "TotalRenderStrandCount": s,
           "TotalRenderSegmentCount": g,
           "AverageRenderVertexBitCount": sum(3 * w * (n - 1) for w, n in zip(widths, counts)) / max(g, 1),
           "RenderStrandsDecimationBlockSize": b, "SkinOnlyGridSize": size.tolist(),
           "SkinOnlyGridCenter": centre.tolist(), "DisplacementGridCenter": centre.tolist(),
           "DisplacementGridLength": 1.2 * max(size.tolist())}
    bind_zvx = {}
    if mesh_driven and len(fields[2][0]):
        bind_zvx = {"MaxVertexId": int(fields[2][0].max()),
                    "UniqueVertexCount": [len(fields[2][lod]) for lod in range(min(len(fields[2]), lod_count))]}
    return {"groom": groom, "sim": sim, "bind": bind, "bind_res": bind_res, "zvx": zvx, "bind_zvx": bind_zvx}


def assert_same(out, ref):
    assert list(out) == ["groom", "sim", "bind", "bind_res", "zvx", "bind_zvx"]
    for key in ("groom", "sim", "bind", "bind_res"):
        if ref[key] is None:
            assert out[key] is None
            continue
        data, meta = out[key]
        assert type(data) is bytes and type(meta) is bytes and len(meta) == 16
        assert data == ref[key][0], key
        assert meta == ref[key][1], key
    assert list(out["zvx"]) == list(ref["zvx"])
    for key, value in ref["zvx"].items():
        got = out["zvx"][key]
        assert type(got) is type(value), key
        if isinstance(value, list):
            assert all(type(v) is float for v in got)
            np.testing.assert_allclose(got, value, rtol=1e-12, atol=1e-15, err_msg=key)
        elif isinstance(value, float):
            assert got == pytest.approx(value, rel=1e-12), key
        else:
            assert got == value, key
    assert out["bind_zvx"] == ref["bind_zvx"]
    assert list(out["bind_zvx"]) == list(ref["bind_zvx"])


# --- whole builds --------------------------------------------------------------------------


@pytest.mark.parametrize("case", [
    dict(seed=1, s=12, group_count=3, flag=1),
    dict(seed=2, s=250, group_count=4, flag=0, hi=6),        # block size 2, 125 blocks
    dict(seed=3, s=200, group_count=1, flag=1, hi=4),        # block size 1, 200 blocks
    dict(seed=4, s=9, group_count=0, flag=1),                # no group streams
    dict(seed=5, s=7, group_count=5, flag=1, rows=3, lo=200, hi=255),  # long strands
    dict(seed=6, s=401, group_count=2, flag=1, hi=3),        # block size 3
])
def test_build_equals_the_plain_build(case):
    case = dict(case)
    flag = case.pop("flag")
    a = inputs(**case)
    t = templates(flag=flag)
    out = build(t, a)
    assert_same(out, reference_build(t, a))


@pytest.mark.wheel
def test_build_reopens_and_gives_the_points_back():
    a = inputs(seed=7, s=30, group_count=4)
    t = templates()
    out = build(t, a)
    groom = vh.StrandSet(*out["groom"])
    offsets, counts = groom.offsets()
    assert counts.tolist() == a["counts"].tolist()
    starts = np.repeat(np.arange(len(counts)), counts)
    np.testing.assert_allclose(offsets + groom.roots()[starts], a["points"], rtol=0, atol=2.0 ** -14)
    np.testing.assert_array_equal(groom.uvs(), a["uvs"].astype(np.float16).astype(np.float64))
    assert groom.stream(260) == b"carried" and groom.stream(292) == b"stays"
    words = groom.metadata_words()
    firsts = np.concatenate([[0], np.cumsum(a["counts"])[:-1]]).astype(np.int64)
    np.testing.assert_array_equal(words[:, 0], (firsts << 8) | (a["groups"] & 0xFF))
    sim = vh.SimResource(*out["sim"])
    assert sim.group_count() == 4 and sim.stream(228) == b"carried stream" and sim.stream(0) == b"tag0"
    np.testing.assert_array_equal(sim.guide_points(), [[1, 2, 3]])
    bind = vh.StrandSet(*out["bind"])
    assert bind.stream(20) == b"level one" and len(bind.stream(292)) == 12 * 30
    res = vh.BindResource(*out["bind_res"])
    assert res.stream(300) == b"also kept" and res.stream(216) == b"old used"
    assert out["bind_zvx"] == {}


@pytest.mark.parametrize("lod_count", [0, 1, 2, 3])
def test_mesh_driven_build_writes_the_bindings(head, lod_count):
    a = inputs(seed=8, s=25, group_count=2)
    bound = head.bind(a["roots"], max(lod_count, 3))
    fields = probe.bound_roots_fields(bound)
    t = templates()
    out = build(t, a, mesh_driven=True, lod_count=lod_count, binding=bound)
    ref = reference_build(t, a, True, lod_count, fields)
    assert_same(out, ref)
    used = fields[2]
    assert out["bind_zvx"]["MaxVertexId"] == int(used[0].max())
    assert out["bind_zvx"]["UniqueVertexCount"] == [len(used[k]) for k in range(lod_count)]
    bind = vh.StrandSet(*out["bind"])
    for lod in range(lod_count):
        w, tri = bind.bind_roots(lod)
        np.testing.assert_array_equal(tri, fields[1][lod])
    if lod_count == 0:
        assert vh.BindResource(*out["bind_res"]).stream(216) == b"old used"


def test_lod_count_below_the_binding_levels(head):
    a = inputs(seed=9, s=10)
    bound = head.bind(a["roots"], 3)
    used = probe.bound_roots_fields(bound)[2]
    out = build(templates(), a, mesh_driven=True, lod_count=2, binding=bound)
    assert out["bind_zvx"] == {"MaxVertexId": int(used[0].max()), "UniqueVertexCount": [len(used[0]), len(used[1])]}


def test_not_mesh_driven_without_bind_resource():
    a = inputs(seed=10, s=5)
    t = templates(with_bind_res=False)
    out = build(t, a, mesh_driven=False, lod_count=99, binding=None)
    assert out["bind_res"] is None and out["bind_zvx"] == {}
    assert_same(out, reference_build(t, a))


# --- edge cases ------------------------------------------------------------------------------


def test_strands_on_their_roots():
    # an offset of +0.0 codes as 1 (magnitude 0, sign flag set): width 1; a strand without stored
    # points (a single point) has width 0
    roots = np.array([[0.125, 0.0, -0.25], [-0.5, 0.25, 1.0], [3 / 8192, 0.5, -1.0]])  # on the code grid
    points = np.repeat(roots, [3, 1, 2], axis=0)
    a = dict(inputs(s=3), roots=roots, points=points, counts=np.array([3, 1, 2], np.uint32))
    t = templates()
    out = build(t, a)
    groom = vh.StrandSet(*out["groom"])
    assert ((groom.metadata_words()[:, 1] >> 8) & 0xFF).tolist() == [1, 0, 1]
    for off in (212, 228, 244):
        assert groom.stream(off) == bytes([0b11, 0b1, 0, 0]) + bytes(4)
    offsets, _ = groom.offsets()
    assert not np.signbit(offsets).any() and not offsets.any()
    assert out["zvx"]["AverageRenderVertexBitCount"] == 3 * (2 + 1) / 3
    assert_same(out, reference_build(t, a))


def test_root_component_clamps_and_offsets_follow_the_clamped_root():
    roots = np.array([[5.0, 0.0, -5.0]])
    points = np.array([[5.0, 0.0, -5.0], [5.001, 0.001, -5.0]])
    a = dict(inputs(s=1), roots=roots, points=points, counts=np.array([2], np.uint32))
    t = templates()
    out = build(t, a)
    groom = vh.StrandSet(*out["groom"])
    codes = np.frombuffer(groom.stream(196)[:6], "<u2")
    assert codes.tolist() == [2 * 32767 + 1, 1, 2 * 32767]
    clamped = 32767 / 8192
    np.testing.assert_array_equal(groom.roots(), [[clamped, 0.0, -clamped]])
    offsets, _ = groom.offsets()
    np.testing.assert_allclose(offsets[1], [5.001 - clamped, 0.001, -5.0 + clamped], atol=2.0 ** -14)
    assert_same(out, reference_build(t, a))


def test_render_figures_of_known_widths():
    # strands of 5, 3 and 4 points with widths 6, 1 and 9 bits
    root = np.zeros(3)
    s1 = [root] + [np.full(3, 31 / 8192)] * 4              # code 63: 6 bits
    s2 = [root] * 3                                        # +0.0 codes as 1: 1 bit
    s3 = [root] + [np.full(3, 200 / 8192)] * 3             # code 401: 9 bits
    points = np.array(s1 + s2 + s3)
    a = dict(inputs(s=3), roots=np.zeros((3, 3)), points=points, counts=np.array([5, 3, 4], np.uint32))
    out = build(templates(), a)
    widths = (vh.StrandSet(*out["groom"]).metadata_words()[:, 1] >> 8) & 0xFF
    assert widths.tolist() == [6, 1, 9]
    assert out["zvx"]["TotalRenderSegmentCount"] == 9
    assert out["zvx"]["AverageRenderVertexBitCount"] == (3 * 6 * 4 + 3 * 1 * 2 + 3 * 9 * 3) / 9


def test_grid_figures_of_a_known_box():
    roots = np.array([[-0.1, 1.5, -0.05], [0.1, 1.8, 0.05]])
    points = np.array([[-0.1, 1.5, -0.05], [-0.1, 1.6, 0.0], [0.1, 1.8, 0.05], [0.0, 1.7, 0.0]])
    a = dict(inputs(s=2), roots=roots, points=points, counts=np.array([2, 2], np.uint32))
    z = build(templates(), a)["zvx"]
    np.testing.assert_allclose(z["SkinOnlyGridSize"], [0.2, 0.3, 0.1], atol=2e-4)
    np.testing.assert_allclose(z["SkinOnlyGridCenter"], [0.0, 1.65, 0.0], atol=2e-4)
    assert z["SkinOnlyGridCenter"] == z["DisplacementGridCenter"]
    assert z["DisplacementGridLength"] == pytest.approx(1.2 * max(z["SkinOnlyGridSize"]), rel=1e-15)
    assert z["DisplacementGridLength"] == pytest.approx(0.36, abs=3e-4)


def test_nan_points_and_extra_uv_rows():
    a = inputs(seed=18, s=10)
    a["points"] = a["points"].copy()
    a["points"][[1, 5, 9], [0, 1, 2]] = [np.nan, -np.nan, np.nan]
    a["uvs"] = np.random.default_rng(3).random((13, 2))  # every row is stored
    t = templates()
    out = build(t, a)
    assert_same(out, reference_build(t, a))
    assert len(vh.StrandSet(*out["groom"]).stream(580)) == 13 * 4
    assert all(math.isfinite(v) for v in out["zvx"]["SkinOnlyGridSize"])


def test_group_numbers_and_blocks():
    a = inputs(seed=11, s=6, group_count=4)
    a["groups"] = np.array([3, 300, 3, 1, 7, 256 + 1], np.uint32)
    a["counts"] = np.array([4, 2, 5, 3, 2, 6], np.uint32)
    roots, points, _ = strands(11, 6)
    a["roots"] = roots
    a["points"] = np.concatenate([np.repeat(roots[i:i + 1], n, 0) + 0.001 * np.arange(n)[:, None]
                                  for i, n in enumerate(a["counts"])])
    t = templates()
    out = build(t, a)
    assert_same(out, reference_build(t, a))
    words = vh.StrandSet(*out["groom"]).metadata_words()
    assert (words[:, 0] & 0xFF).tolist() == [3, 300 & 0xFF, 3, 1, 7, 1]
    blocks = np.frombuffer(vh.SimResource(*out["sim"]).stream(312), "<u4").reshape(4, 256, 4)
    assert not blocks[0].any() and not blocks[2].any()
    assert blocks[3, :4].tolist() == [[k, 0, 1, 3] for k in range(4)] and not blocks[3, 4:].any()  # strand 0 only
    assert blocks[1, :3].tolist() == [[k, 0, 1, 1] for k in range(3)] and not blocks[1, 3:].any()


def test_fewer_second_rows_decide_the_stored_rows():
    for flag in (0, 1):
        a = inputs(seed=12, s=4)
        a["second_rec"] = a["second_rec"][:2]
        t = templates(flag=flag)
        out = build(t, a)
        assert len(vh.StrandSet(*out["bind"]).stream(292)) == 2 * (12 if flag == 1 else 4)
        assert_same(out, reference_build(t, a))


# --- refusals --------------------------------------------------------------------------------


def with_counts(a, counts, points=None):
    counts = np.asarray(counts, np.uint32)
    s = len(counts)
    out = dict(a, counts=counts, roots=np.zeros((s, 3)), groups=np.zeros(s, np.uint32), uvs=np.zeros((s, 2)))
    out["points"] = np.zeros((int(counts.sum(dtype=np.uint64)), 3)) if points is None else points
    return out


def far(a):
    points = a["points"].copy()
    points[1, 0] = 2.0e5  # 200 km from its root
    return dict(a, points=points)


def infinite(a):
    points = a["points"].copy()
    points[-1, 2] = np.inf
    return dict(a, points=points)


BIG = 1 << 24
REFUSALS = [
    ("no strands", lambda a: with_counts(a, []), {}, "A groom needs at least one strand"),
    ("short counts", lambda a: dict(a, counts=a["counts"][:-1]), {}, "Counts and groups need one entry per strand"),
    ("long groups", lambda a: dict(a, groups=np.zeros(13, np.uint32)), {},
     "Counts and groups need one entry per strand"),
    ("empty strand", lambda a: with_counts(a, [3, 300, 0, 2]), {}, "Every strand needs a point"),
    ("long strand", lambda a: with_counts(a, [3, 256, 2]), {}, "A strand has more than 255 points"),
    ("single first point", lambda a: with_counts(a, [1, 4]), {}, "The first strand needs at least two points"),
    ("points left over", lambda a: dict(a, points=np.zeros((len(a["points"]) + 1, 3))), {},
     "The strands' point counts don't add up to their points"),
    ("points missing", lambda a: dict(a, points=a["points"][:-1]), {},
     "The strands' point counts don't add up to their points"),
    ("first point index", lambda a: with_counts(a, [255] * (BIG // 255 + 1) + [2]), {},
     "The groom has more points than its strand records can number"),
    ("2^20 groups", lambda a: dict(a, group_count=1 << 20), {},
     "The rebuilt streams don't fit the resource's 32-bit offsets"),
    ("huge group count", lambda a: dict(a, group_count=2**64 - 1), {},
     "The rebuilt streams don't fit the resource's 32-bit offsets"),
    ("layout-1 groom", lambda a: a, {"groom_layout": 1}, "The groom template must be a layout-0 strand set"),
    ("sim array not relocated", lambda a: a, {"sim_cpu": [c for c in CPU_WRITTEN if c != 564]},
     "The simulation template doesn't relocate CPU array 564"),
    ("too far", far, {}, "A strand reaches too far from its root to pack"),
    ("infinite point", infinite, {}, "A strand reaches too far from its root to pack"),
]


@pytest.mark.parametrize("name,change,template,message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals(name, change, template, message):
    a = change(inputs(seed=13, s=12))
    with pytest.raises(ValueError) as e:
        build(templates(**template), a)
    assert str(e.value) == message


def test_mesh_driven_refusals(head):
    a = inputs(seed=14, s=8)
    bound = head.bind(a["roots"], 2)
    t = templates()
    cases = [
        (dict(binding=None), "Mesh-driven groom needs root binding"),
        (dict(binding=bound, bind_res=None), "Mesh-driven groom needs a bind resource"),
        (dict(binding=bound, lod_count=7), "LOD count must be at most 6"),
        (dict(binding=bound, lod_count=3), "The root binding has fewer levels than the LOD count"),
        (dict(binding=head.bind(a["roots"][:-1], 2), lod_count=2), "The root binding doesn't match the roots"),
        (dict(binding=head.bind(a["roots"][:-1], 2), lod_count=0), "The root binding doesn't match the roots"),
    ]
    for kw, message in cases:
        kw.setdefault("lod_count", 1)
        with pytest.raises(ValueError) as e:
            build(t, a, mesh_driven=True, **kw)
        assert str(e.value) == message, kw
    # a strand too far from its root is reported before any binding question
    with pytest.raises(ValueError, match="^A strand reaches too far from its root to pack$"):
        build(t, far(a), mesh_driven=True, lod_count=1, binding=None)


def test_argument_errors():
    a = inputs(seed=15, s=4)
    t = templates()
    groom, sim, bind, res = opened(t)
    args = [groom, sim, bind, res, 2, False, 0, a["roots"], a["points"], a["counts"], a["uvs"], a["groups"],
            a["first_rec"], a["second_rec"], None]
    names = ["groom", "sim", "bind", "bind_res", "group_count", "mesh_driven", "lod_count", "roots", "points",
             "counts", "uvs", "groups", "first_rec", "second_rec", "binding"]
    # every argument by keyword gives the same result as by position
    assert vh.format_build(**dict(zip(names, args))) == vh.format_build(*args)
    wrong = {0: sim, 1: groom, 2: res, 3: groom, 4: -1, 5: 1, 7: a["roots"].astype(np.float32),
             9: a["counts"].astype(np.int64), 11: a["groups"][None], 14: groom}
    for k, value in wrong.items():
        bad = list(args)
        bad[k] = value
        with pytest.raises((TypeError, OverflowError)) as e:
            vh.format_build(*bad)
        assert f"while processing '{names[k]}'" in "".join(getattr(e.value, "__notes__", [])), names[k]
    for k, value, error, text in [
        (7, np.zeros((4, 2)), ValueError, "Expected (n, 3) array"),
        (10, np.zeros((4, 3)), ValueError, "Expected (n, 2) array"),
        (12, np.zeros((4, 3)), ValueError, "Expected (n, 4) array"),
        (7, np.asfortranarray(a["roots"]), TypeError, "The given array is not contiguous or is misaligned."),
        (9, np.repeat(a["counts"], 2)[::2], TypeError, "The given array is not contiguous or is misaligned."),
        (11, np.repeat(a["groups"], 2)[::2], TypeError, "The given array is not contiguous or is misaligned."),
    ]:
        bad = list(args)
        bad[k] = value
        with pytest.raises(error) as e:
            vh.format_build(*bad)
        assert str(e.value) == text
    with pytest.raises(TypeError):
        vh.format_build(*args[:14])


def test_templates_stay_unchanged():
    a = inputs(seed=16, s=6)
    t = templates()
    groom, sim, bind, res = opened(t)
    before = [groom.stream(196), sim.stream(312), bind.stream(292), res.stream(216)]
    vh.format_build(groom, sim, bind, res, 3, False, 0, a["roots"], a["points"], a["counts"], a["uvs"],
                    a["groups"], a["first_rec"], a["second_rec"], None)
    assert [groom.stream(196), sim.stream(312), bind.stream(292), res.stream(216)] == before


def test_same_bytes_at_any_thread_count():
    a = inputs(seed=17, s=600, group_count=6, hi=40)
    t = templates()
    try:
        probe.set_threads(1)
        one = build(t, a)
        probe.set_threads(3)
        three = build(t, a)
    finally:
        probe.set_threads(0)
    assert one == build(t, a) == three

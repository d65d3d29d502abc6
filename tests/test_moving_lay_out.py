"""The moving lay-out (`moving_lay_out`) and the LaidHair class: laid order, classes and point
counts, the simulation streams and CPU arrays it writes, guide frames and rest data, the still
strands' codes, the fitted follow, metadata, determinism and refusals."""

import math
import struct

import numpy as np
import pytest

import vanto_hairkit_native as vh
import resource_fixtures as rf
from conftest import probe_or_stand_in

probe = probe_or_stand_in()
from scipy.spatial.transform import Rotation  # noqa: E402

M64 = (1 << 64) - 1
STEP = 0x9E3779B97F4A7C15
LAID_SEED = 0x910A2DEC89025CC1
NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
FEWER = "Fewer than two strands are longer than Still Below ({} mm): lower it or turn Moves off"
LAID_CPU = [420, 444, 504, 516, 528, 540, 552, 564, 576, 588, 600, 612, 624]


# --- Python transcriptions -------------------------------------------------------------------

def mix64(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


def laid_order(seed, n):
    state = mix64((seed + LAID_SEED) & M64)
    perm = list(range(n))
    for j in range(n - 1, 0, -1):
        state = (state + STEP) & M64
        h = (mix64(state) * (j + 1)) >> 64
        perm[j], perm[h] = perm[h], perm[j]
    return perm


def positions(n):
    s = (n - 2) / 6.0
    t = [s, s + s, 3 * s, 4 * s, 5 * s, s * 6]
    pos = [0, 1] + [max(int(np.rint(v)), 0) + 1 for v in t]
    pos[7] = n - 1
    return pos


def point_table(n0, n1, n2):
    out = np.zeros((768, 4), np.int64)
    for i in range(n0):
        out[i] = (i, 0, 1, 0)
    for c, n in ((1, n1), (2, n2)):
        pos = positions(n)
        for i in range(n):
            k = max(j for j in range(8) if pos[j] <= i)
            out[256 * c + i] = (k, pos[k] - i, pos[k + 1] - i, c) if k < 7 else (7, pos[7] - i, 1, c)
    return out


def bit_offsets(counts):
    total = int(sum(counts))
    words = -(-total // 32)
    ends, firsts = [0] * words, [0] * words
    t = 0
    for k, c in enumerate(counts):
        for p in range(t, t + c):
            if p % 32 == 0:
                firsts[p // 32] = k
        t += c
        ends[(t - 1) // 32] |= 1 << ((t - 1) % 32)
    return b"".join(struct.pack("<II", f, e) for f, e in zip(firsts, ends))


def class_count(median, floor):
    need = min(max(math.ceil(median / 0.003), 0), 4294967295) + 1
    return next((n for n in (3, 5, 8, 12, 21, 32, 48, 64) if n >= floor and n >= need), 64)


def quat_mul(r, q):
    rv, rw, qv, qw = r[:3], r[3], q[:3], q[3]
    return np.r_[rw * qv + qw * rv + np.cross(rv, qv), rw * qw - rv @ qv]


def arc(a, b):
    s = a @ b + 1.0
    c = np.cross(a, b)
    r = math.sqrt(s * s + c @ c)
    assert r >= 1e-8
    return np.r_[c, s] / r


def turn(q, v):
    t = 2 * np.cross(q[:3], v)
    return v + q[3] * t + np.cross(q[:3], t)


def frames_reference(g):
    """Frames (8, 4) and rest rotations (8, 4) of one guide (8, 3), float64."""
    d = np.diff(g, axis=0)
    lens = np.linalg.norm(d, axis=1)
    d = d / lens[:, None]
    z = np.array([0.0, 0.0, 1.0])
    q = [arc(z, d[0])]
    q[0] = q[0] / np.linalg.norm(q[0])
    for j in range(1, 7):
        r = arc(turn(q[j - 1], z), d[j])
        nq = quat_mul(r, q[j - 1])
        q.append(nq / np.linalg.norm(nq))
    f = np.array([q[0]] + q)
    rest = np.zeros((8, 4))
    for j in range(7):
        a, b = f[j], f[j + 1]
        conj = np.r_[-a[:3], a[3]]
        rest[j + 1] = lens[j] * quat_mul(conj, b)
    return f, rest


# --- fixtures ----------------------------------------------------------------------------------

def template(cpu=None, **options):
    cpu = {c: (0, b"") for c in rf.SIM_CPU} if cpu is None else cpu
    return vh.SimResource(*rf.sim_resource(cpu=cpu, **options))


def straight(roots, length, n=9):
    """Strands of n points going down -z from each root, lengths exactly `length` (dyadic)."""
    t = np.arange(n) * (length / (n - 1))
    pts = np.repeat(np.asarray(roots, float), n, axis=0)
    pts[:, 2] -= np.tile(t, len(roots))
    return pts, np.full(len(roots), n, np.uint32)


def groom(n, pts=24, still=0.3, seed=1):
    """A seeded curved groom on a half sphere: lengths 1 to 30 cm, a share of short strands."""
    rng = np.random.default_rng(seed)
    th = rng.uniform(0, 2 * np.pi, n)
    ph = rng.uniform(0.2, 1.2, n)
    roots = 0.1 * np.stack([np.cos(th) * np.sin(ph), np.sin(th) * np.sin(ph), np.cos(ph)], 1)
    length = rng.uniform(0.01, 0.3, n)
    short = rng.random(n) < still
    length[short] = rng.uniform(0.001, 0.004, short.sum())
    t = np.linspace(0, 1, pts)
    out = []
    for i in range(n):
        d = roots[i] / np.linalg.norm(roots[i])
        bend = np.outer(t, d) * 0.3 + np.outer(t ** 1.5, [0, 0, -1]) * 0.9 + np.outer(np.sin(3 * t), [0.1, 0.05, 0])
        out.append(roots[i] + length[i] * bend)
    return np.ascontiguousarray(np.concatenate(out)), np.full(n, pts, np.uint32)


def offsets_of(counts):
    return np.r_[0, np.cumsum(np.asarray(counts, np.int64))]


def cpu_array(data, c, element=4):
    count, ptr = struct.unpack_from("<IQ", data, c)
    return count, data[ptr: ptr + count * element]


def single(data, c):
    count, blob = cpu_array(data, c, 16)
    assert count == 1 and blob[4:] == bytes(12)
    return struct.unpack_from("<I", blob)[0]


@pytest.fixture(scope="module")
def laid():
    """A curved groom with still strands, laid out once."""
    pts, cnt = groom(450)
    h = vh.moving_lay_out(template(), pts, cnt, 0.005, seed=7)
    return pts, cnt, h, probe.moving_laid_parts(h)


@pytest.fixture(scope="module")
def grouped():
    """90 equal strands in nine far-apart groups (class 1) and 30 longer ones in three (class 2)."""
    roots = []
    for g in range(12):
        for i in range(10):
            roots.append((0.25 * (g % 4), 0.25 * (g // 4), i * 2.0 ** -10))
    p1, c1 = straight(roots[:90], 0.0625)
    p2, c2 = straight(roots[90:], 0.125)
    pts, cnt = np.concatenate([p1, p2]), np.concatenate([c1, c2])
    h = vh.moving_lay_out(template(), pts, cnt, 0.005)
    return h, probe.moving_laid_parts(h)


# --- laid order, classes, point counts --------------------------------------------------------

@pytest.mark.parametrize("seed", [0, 1, 2 ** 64 - 1])
@pytest.mark.wheel
def test_laid_order_is_the_seeded_permutation(seed):
    roots = [(0.25 * i, 0.0, 0.0) for i in range(7)]
    pts, cnt = straight(roots, 0.0625)
    h = vh.moving_lay_out(template(), pts, cnt, 0.005, seed)
    got = h.points[offsets_of(h.counts)[:-1]]
    np.testing.assert_array_equal(got, np.asarray(roots)[laid_order(seed, 7)])


@pytest.mark.wheel
def test_another_seed_gives_another_order():
    pts, cnt = straight([(0.25 * i, 0.0, 0.0) for i in range(12)], 0.0625)
    a = vh.moving_lay_out(template(), pts, cnt, 0.005, seed=1).points
    b = vh.moving_lay_out(template(), pts, cnt, 0.005, seed=2).points
    assert not np.array_equal(a, b)


@pytest.mark.parametrize("median, floor", [(m, f) for m in (0.02, 0.03, 0.05, 0.08, 0.12, 0.2, 1.0, 0.0, -0.0)
                                           for f in (8, 12)])
def test_class_point_count_rule(median, floor):
    assert probe.moving_class_point_count(median, floor) == class_count(median, floor)


@pytest.mark.parametrize("median, floor, want", [
    (0.02, 8, 8), (0.02, 12, 12), (0.03, 8, 12), (0.05, 8, 21), (0.05, 12, 21), (0.08, 8, 32), (0.12, 8, 48),
    (0.2, 8, 64),
    # A median too large for 32 bits asks for more than any entry (no wrap to the smallest).
    (math.inf, 8, 64), (1e300, 8, 64), (4294967295 * 0.003, 8, 64),
    # A NaN median asks for nothing: the floor count.
    (math.nan, 12, 12), (math.nan, 8, 8)])
def test_class_point_counts_of_the_lay_out(median, floor, want):
    assert probe.moving_class_point_count(median, floor) == want


def test_classes_and_counts_follow_the_medians():
    # Moving lengths 0.05 (class 1) and 0.125 (class 2) m, still strands 0.03 m below 0.04.
    roots = [(0.25 * i, 0.0, 0.0) for i in range(10)]
    p0, c0 = straight(roots[:4], 0.03125)
    p1, c1 = straight(roots[4:7], 0.046875)
    p2, c2 = straight(roots[7:], 0.125)
    pts, cnt = np.concatenate([p0, p1, p2]), np.concatenate([c0, c1, c2])
    h = vh.moving_lay_out(template(), pts, cnt, 0.04, seed=3)
    parts = probe.moving_laid_parts(h)
    order = laid_order(3, 10)
    want_class = np.array([0] * 4 + [1] * 3 + [2] * 3)[order]
    np.testing.assert_array_equal(parts["classes"], want_class)
    counts = {0: class_count(0.03125, 12), 1: class_count(0.046875, 8), 2: class_count(0.125, 8)}
    np.testing.assert_array_equal(h.counts, [counts[c] for c in want_class])
    assert h.counts.dtype == np.int64


def test_two_strands_of_different_lengths():
    pts, cnt = straight([(0, 0, 0), (0.5, 0, 0)], 0.0625)
    p2, c2 = straight([(0.5, 0, 0)], 0.125)
    pts = np.concatenate([pts[:9], p2])
    parts = probe.moving_laid_parts(vh.moving_lay_out(template(), pts, cnt, 0.005))
    order = laid_order(0, 2)
    np.testing.assert_array_equal(parts["classes"], np.array([1, 2])[order])


def test_equal_lengths_make_the_last_one_class_two():
    pts, cnt = straight([(0.25 * i, 0, 0) for i in range(5)], 0.0625)
    parts = probe.moving_laid_parts(vh.moving_lay_out(template(), pts, cnt, 0.005, seed=4))
    np.testing.assert_array_equal(parts["classes"], [1, 1, 1, 1, 2])


def test_a_strand_exactly_at_the_threshold_moves():
    pts, cnt = straight([(0, 0, 0), (0.5, 0, 0)], 0.0625)
    parts = probe.moving_laid_parts(vh.moving_lay_out(template(), pts, cnt, 0.0625))
    assert sorted(parts["classes"]) == [1, 2]


@pytest.mark.parametrize("still_below, shown", [
    (0.002, "2"), (0.005, "5"), (0.0125, "12"), (math.nan, "nan"), (math.inf, "inf"), (-0.0, "-0"), (0.0015, "2")])
def test_fewer_than_two_moving_strands(still_below, shown):
    pts, cnt = straight([(0, 0, 0)], 0.0625)
    p2, c2 = straight([(0.5, 0, 0)], 0.00390625)
    pts, cnt = np.concatenate([pts, p2]), np.concatenate([cnt, c2])
    assert format(still_below * 1000, ".0f") == shown
    with pytest.raises(ValueError, match=r"^" + FEWER.format(shown).replace("(", r"\(").replace(")", r"\)") + "$"):
        vh.moving_lay_out(template(), pts, cnt, still_below)


def test_empty_input_fails_with_fewer_than_two():
    with pytest.raises(ValueError, match=r"Fewer than two strands .*\(5 mm\)"):
        vh.moving_lay_out(template(), np.zeros((0, 3)), np.zeros(0, np.uint32), 0.005)


# --- refusals -------------------------------------------------------------------------------------

def test_argument_refusals():
    pts, cnt = straight([(0, 0, 0), (0.5, 0, 0)], 0.0625)
    tpl = template()
    with pytest.raises(ValueError, match="^Every strand needs a point$"):
        vh.moving_lay_out(tpl, pts, np.array([9, 0, 9], np.uint32), 0.005)
    with pytest.raises(ValueError, match="don't add up to their points"):
        vh.moving_lay_out(tpl, pts, np.array([9, 8], np.uint32), 0.005)
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        vh.moving_lay_out(tpl, np.asfortranarray(pts), cnt, 0.005)
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        vh.moving_lay_out(tpl, pts, np.repeat(cnt, 2)[::2], 0.005)
    with pytest.raises(ValueError, match=r"Expected \(n, 3\) array"):
        vh.moving_lay_out(tpl, np.zeros((18, 4)), cnt, 0.005)
    with pytest.raises(TypeError):
        vh.moving_lay_out(tpl, pts, cnt.astype(np.int64), 0.005)
    with pytest.raises(TypeError):
        vh.moving_lay_out(object(), pts, cnt, 0.005)
    with pytest.raises(OverflowError):
        vh.moving_lay_out(tpl, pts, cnt, 0.005, -1)
    with pytest.raises(TypeError):
        vh.moving_lay_out(tpl, pts, cnt)
    with pytest.raises(TypeError):
        vh.LaidHair()


@pytest.mark.parametrize("missing", [420, 504, 624])
def test_template_must_relocate_the_written_arrays(missing):
    cpu = {c: (0, b"") for c in rf.SIM_CPU if c != missing}
    pts, cnt = straight([(0, 0, 0), (0.5, 0, 0)], 0.0625)
    with pytest.raises(ValueError, match=f"^The simulation template doesn't relocate CPU array {missing}$"):
        vh.moving_lay_out(template(cpu), pts, cnt, 0.005)


def test_mutated_templates_succeed_or_raise_value_error():
    pts, cnt = groom(40, pts=12)
    data, meta = rf.sim_resource({36: struct.pack("<3I", 8, 520, 1024)},
                                 cpu={c: (2, bytes(32)) for c in rf.SIM_CPU})
    rng = np.random.default_rng(5)
    for _ in range(60):
        b = bytearray(data)
        for at in rng.integers(0, len(b), 4):
            b[at] = int(rng.integers(0, 256))
        try:
            tpl = vh.SimResource(bytes(b), meta)
        except ValueError:
            continue
        try:
            h = vh.moving_lay_out(tpl, pts, cnt, 0.005)
        except ValueError:
            continue
        vh.SimResource(*probe.moving_laid_parts(h)["sim"])


# --- simulation streams ----------------------------------------------------------------------------

def test_guide_runs_of_nine_and_three_guides(grouped):
    h, parts = grouped
    assert len(parts["class1_guides"]) == 72 and len(parts["class2_guides"]) == 24
    data = parts["sim"][0]
    words = lambda d: list(struct.unpack(f"<{len(rf.stream(data, 'sim', d)) // 4}I", rf.stream(data, "sim", d)))
    assert words(0) == [1, 1, 2]
    assert words(36) == [8, 4104, 4616, 6144]
    assert words(72) == [0, 8, 9]
    assert words(144) == [0, 0, 72]
    assert h.blocks == 3
    sim = vh.SimResource(*parts["sim"])
    starts, widths, tags = sim.guides()
    np.testing.assert_array_equal(starts, np.arange(12) * 8)
    np.testing.assert_array_equal(tags, [1] * 9 + [2] * 3)


def test_straight_guides_have_length_rests(grouped):
    h, parts = grouped
    data = parts["sim"][0]
    rest = np.frombuffer(rf.stream(data, "sim", 240), np.float32).reshape(-1, 4)
    lengths = np.frombuffer(rf.stream(data, "sim", 132), np.float32)
    guides = np.concatenate([parts["class1_guides"], parts["class2_guides"]])
    seg = np.r_[0.0, np.linalg.norm(np.diff(guides, axis=0), axis=1)[:-1]].reshape(1, -1)
    want_len = np.linalg.norm(np.diff(guides.reshape(-1, 8, 3), axis=1), axis=2)
    np.testing.assert_array_equal(lengths.reshape(-1, 8)[:, 0], 0)
    np.testing.assert_array_equal(lengths.reshape(-1, 8)[:, 1:], want_len.astype(np.float32))
    want = np.zeros((len(guides), 4), np.float32)
    want.reshape(-1, 8, 4)[:, 1:, 3] = want_len.astype(np.float32)
    np.testing.assert_array_equal(rest, want)
    del seg


@pytest.mark.parametrize("n, block, nb", [(200, 1, 200), (201, 2, 101), (450, 3, 150)])
def test_decimation_blocks_and_limits(n, block, nb):
    pts, cnt = groom(n, pts=12, seed=n)
    h = vh.moving_lay_out(template(), pts, cnt, 0.005, seed=1)
    parts = probe.moving_laid_parts(h)
    data = parts["sim"][0]
    top = h.top
    assert top["RenderStrandsDecimationBlockSize"] == block
    counts = np.asarray(h.counts)
    still = parts["classes"] == 0
    sp = np.cumsum(np.where(still, counts, 0))
    mp = np.cumsum(np.where(still, 0, counts))
    ends = np.minimum((np.arange(nb) + 1) * block, n) - 1
    sp_all, mp_all = int(sp[-1]), int(mp[-1])
    cap = mp_all + -(-mp_all // 31)
    still_lim = np.minimum(sp[ends] + 126, sp_all)
    moving_lim = np.minimum(mp[ends] + mp[ends] // 31 + 126, cap)
    for c, want in ((516, still_lim), (528, moving_lim), (540, np.zeros(nb))):
        count, blob = cpu_array(data, c)
        assert count == nb
        np.testing.assert_array_equal(np.frombuffer(blob, np.uint32), want)
    count, blob = cpu_array(data, 552)
    assert count == n
    np.testing.assert_array_equal(np.frombuffer(blob, np.uint32), np.cumsum(counts - 1))
    assert single(data, 564) == counts.sum()
    assert single(data, 576) == sp_all
    assert single(data, 588) == cap
    assert single(data, 600) == 0
    assert single(data, 612) == n
    assert single(data, 624) == (counts - 1).sum()


def test_streams_equal_transcriptions(laid):
    pts, cnt, h, parts = laid
    data = parts["sim"][0]
    classes = parts["classes"]
    counts = np.asarray(h.counts)
    n_c = [int(counts[classes == c][0]) if (classes == c).any() else 12 for c in range(3)]
    u32 = lambda d: np.frombuffer(rf.stream(data, "sim", d), np.uint32)
    k1, k2 = len(parts["class1_guides"]) // 8, len(parts["class2_guides"]) // 8
    k = k1 + k2
    np.testing.assert_array_equal(u32(156), [0, 8, 8])
    np.testing.assert_array_equal(u32(192), [0, 0, 0])
    np.testing.assert_array_equal(u32(204), [3, 3, 3])
    np.testing.assert_array_equal(u32(264), [0, 0, 0])
    np.testing.assert_array_equal(u32(360), [2 ** 32 - 1] * 3)
    np.testing.assert_array_equal(np.frombuffer(rf.stream(data, "sim", 228), np.float32), np.full(8 * k, 1e-4, np.float32))
    table = np.frombuffer(rf.stream(data, "sim", 312), np.int32).reshape(768, 4)
    np.testing.assert_array_equal(table, point_table(*n_c))
    assert rf.stream(data, "sim", 276) == bit_offsets(counts[classes == 0])
    assert rf.stream(data, "sim", 288) == bit_offsets(counts[classes != 0])
    assert probe.moving_interleave(np.array([1, 2, 3], np.uint32), np.array([7, 8], np.uint32)) == \
        struct.pack("<4I", 1, 7, 2, 8)
    # Guide points and frames (CPU 420, 444) are the float32 guides and their frames.
    guides = np.concatenate([parts["class1_guides"], parts["class2_guides"]])
    count, blob = cpu_array(data, 420, 12)
    assert count == 8 * k
    np.testing.assert_array_equal(np.frombuffer(blob, np.float32).reshape(-1, 3), guides.astype(np.float32))
    frames, rest = probe.moving_guide_frames(guides)
    count, blob = cpu_array(data, 444, 16)
    np.testing.assert_array_equal(np.frombuffer(blob, np.float32).reshape(-1, 4), frames.astype(np.float32))
    np.testing.assert_array_equal(np.frombuffer(rf.stream(data, "sim", 240), np.float32).reshape(-1, 4),
                                  rest.astype(np.float32))
    sim = vh.SimResource(*parts["sim"])
    np.testing.assert_array_equal(sim.guide_points(), guides.astype(np.float32))
    assert parts["sim_opened"] == parts["sim"]


def test_grid_cells_equal_add_at_counts(laid):
    pts, cnt, h, parts = laid
    data = parts["sim"][0]
    classes = parts["classes"]
    counts = np.asarray(h.counts)
    off = offsets_of(counts)
    still = np.concatenate([np.arange(off[s], off[s + 1]) for s in np.flatnonzero(classes == 0)])
    p = h.points[still]
    lo, hi = p.min(0), p.max(0)
    ext = np.maximum(hi - lo, 1e-9)
    cell = np.clip(np.floor((p - lo) / ext * 16), 0, 15).astype(np.int64)
    idx = cell[:, 0] + 16 * cell[:, 1] + 256 * cell[:, 2]
    want = np.zeros(4096, np.int64)
    np.add.at(want, idx, 1)
    np.testing.assert_array_equal(np.frombuffer(rf.stream(data, "sim", 168), np.uint32), want)
    last = np.cumsum(counts[classes == 0]) - 1
    first_of_segment = np.setdiff1d(np.arange(len(p)), last)
    seg = np.zeros(4096, np.int64)
    np.add.at(seg, idx[first_of_segment], 1)
    count, blob = cpu_array(data, 504)
    assert count == 4096
    np.testing.assert_array_equal(np.frombuffer(blob, np.uint32), seg)
    sums = np.zeros((4096, 3))
    np.add.at(sums, idx[first_of_segment], p[first_of_segment + 1] - p[first_of_segment])
    np.testing.assert_allclose(np.frombuffer(rf.stream(data, "sim", 180), np.float32).reshape(-1, 3), sums,
                               atol=1e-6)
    top = h.top
    np.testing.assert_array_equal(top["SkinOnlyGridSize"], hi - lo)
    np.testing.assert_array_equal(top["SkinOnlyGridCenter"], (hi + lo) * 0.5)


def test_no_still_strands(grouped):
    h, parts = grouped
    data = parts["sim"][0]
    assert parts["root_stream"] == b""
    for axis in "xyz":
        assert parts["code_stream_" + axis] == bytes(8)
    assert len(parts["still_code_bits"]) == 0 and len(parts["still_code_offsets"]) == 0
    assert rf.stream(data, "sim", 168) == bytes(16384) and rf.stream(data, "sim", 276) == b""
    assert cpu_array(data, 504)[1] == bytes(16384)
    top = h.top
    assert top["SkinOnlyGridSize"] == [0.0] * 3 and top["SkinOnlyGridCenter"] == [0.0] * 3
    assert top["SkinOnlyRenderStrandCount"] == 0
    assert np.all(np.frombuffer(cpu_array(data, 516)[1], np.uint32) == 0)


# --- frames and rest rotations ----------------------------------------------------------------------

def test_frames_and_rests_equal_a_float64_transcription():
    rng = np.random.default_rng(3)
    guides = np.cumsum(rng.normal(0, 0.01, (20, 8, 3)) + [0, 0, -0.01], axis=1)
    # A guide that starts straight down (the half-turn case of the first arc) and one along +z.
    guides[0] = np.outer(np.arange(8), [0, 0, -0.01])
    guides[1] = np.outer(np.arange(8), [0, 0, 0.01])
    frames, rest = probe.moving_guide_frames(guides.reshape(-1, 3))
    frames, rest = frames.reshape(-1, 8, 4), rest.reshape(-1, 8, 4)
    z = np.array([0.0, 0.0, 1.0])
    for g in range(2, len(guides)):
        f, r = frames_reference(guides[g])
        np.testing.assert_allclose(frames[g], f, rtol=0, atol=1e-12)
        np.testing.assert_allclose(rest[g], r, rtol=0, atol=1e-12)
        # Each segment's frame turns +z onto the segment (SciPy takes scalar-last quaternions).
        d = np.diff(guides[g], axis=0)
        d /= np.linalg.norm(d, axis=1)[:, None]
        np.testing.assert_allclose(Rotation.from_quat(frames[g][1:]).apply(z), d, atol=1e-12)
        lens = np.linalg.norm(np.diff(guides[g], axis=0), axis=1)
        np.testing.assert_allclose(rest[g][1], [0, 0, 0, lens[0]], atol=1e-15)
        np.testing.assert_array_equal(rest[g][0], 0)
        np.testing.assert_allclose(Rotation.from_quat(rest[g][2:]).as_quat(canonical=False) * lens[1:, None],
                                   rest[g][2:], atol=1e-12)
    np.testing.assert_allclose(Rotation.from_quat(frames[0]).apply(z), np.tile(-z, (8, 1)), atol=1e-12)
    np.testing.assert_allclose(frames[1], np.tile([0, 0, 0, 1.0], (8, 1)), atol=0)


# --- still strands, follow, getters, metadata --------------------------------------------------------

def test_still_strands_are_stored_codes(laid):
    pts, cnt, h, parts = laid
    classes = parts["classes"]
    counts = np.asarray(h.counts)
    off = offsets_of(counts)
    codes = np.frombuffer(parts["root_stream"], np.uint16)[: 3 * (classes == 0).sum()].reshape(-1, 3)
    roots = (codes >> 1) / 8192.0 * np.where(codes & 1, 1.0, -1.0)
    for i, s in enumerate(np.flatnonzero(classes == 0)):
        strand = h.points[off[s]: off[s + 1]]
        np.testing.assert_array_equal(strand[0], roots[i])
        steps = (strand - roots[i]) * 8192
        np.testing.assert_array_equal(steps, np.round(steps))
        assert np.abs(parts["still_roots"][i] - roots[i]).max() <= 2 ** -14
    assert len(parts["still_code_bits"]) == (classes == 0).sum()


def test_follow_is_fitted_within_tolerance(laid):
    pts, cnt, h, parts = laid
    classes = parts["classes"]
    counts = np.asarray(h.counts)
    assert 0 < parts["max_error"] <= 5e-4
    follow = parts["follow"]
    np.testing.assert_array_equal(follow.counts, counts[classes != 0])
    sim = vh.SimResource(*parts["sim"])
    placed = follow.place(sim.guide_points(), sim.guide_frames())
    off = offsets_of(counts)
    moving = np.concatenate([np.arange(off[s], off[s + 1]) for s in np.flatnonzero(classes != 0)])
    assert np.abs(placed - h.points[moving]).max() <= 5e-4 * 1.01
    assert len(parts["guide_triples"]) == (classes != 0).sum()


def test_top_equals_a_numpy_recomputation(laid):
    pts, cnt, h, parts = laid
    classes = parts["classes"]
    counts = np.asarray(h.counts)
    k = (len(parts["class1_guides"]) + len(parts["class2_guides"])) // 8
    moving = classes != 0
    p = h.points
    lo, hi = np.nanmin(p, 0), np.nanmax(p, 0)
    top = h.top
    assert list(top) == ["SimStrandsTotalCount", "RodSimPointCount", "InterpolatedRenderPointCount",
                         "InterpolationOffsetCount", "SkinOnlyRenderPointCount", "SkinOnlyRenderStrandCount",
                         "TotalRenderStrandCount", "TotalRenderSegmentCount", "RenderStrandsDecimationBlockSize",
                         "SkinOnlyGridSize", "SkinOnlyGridCenter", "DisplacementGridCenter",
                         "DisplacementGridLength", "SimToRenderStrandRatio"]
    assert top["SimStrandsTotalCount"] == k and top["RodSimPointCount"] == 8 * k
    assert top["InterpolatedRenderPointCount"] == top["InterpolationOffsetCount"] == counts[moving].sum()
    assert top["SkinOnlyRenderPointCount"] == counts[~moving].sum()
    assert top["SkinOnlyRenderStrandCount"] == (~moving).sum()
    assert top["TotalRenderStrandCount"] == len(counts)
    assert top["TotalRenderSegmentCount"] == (counts - 1).sum()
    assert top["DisplacementGridCenter"] == list((hi + lo) * 0.5)
    assert top["DisplacementGridLength"] == 1.2 * (hi - lo).max()
    assert top["SimToRenderStrandRatio"] == k / moving.sum()
    assert h.blocks == -(-len(parts["class1_guides"]) // 64) + -(-len(parts["class2_guides"]) // 64)
    msl = h.max_segment_lengths
    assert msl[0] == 0.0
    g1 = parts["class1_guides"].reshape(-1, 8, 3)
    assert msl[1] == np.linalg.norm(np.diff(g1, axis=1), axis=2).max()


def test_getters_are_new_copies(laid):
    pts, cnt, h, parts = laid
    a = h.points
    a[:] = 0
    assert h.points is not a and h.points.any()
    c = h.counts
    c[:] = 0
    assert h.counts.all()
    assert h.top is not h.top


def test_same_seed_same_bytes_at_any_thread_count():
    pts, cnt = groom(300, pts=16, seed=9)
    tpl = template()
    try:
        probe.set_threads(1)
        one = probe.moving_laid_parts(vh.moving_lay_out(tpl, pts, cnt, 0.005, seed=11))
    finally:
        probe.set_threads(0)
    many = probe.moving_laid_parts(vh.moving_lay_out(tpl, pts, cnt, 0.005, seed=11))
    assert one["sim"] == many["sim"]
    np.testing.assert_array_equal(one["follow"].counts, many["follow"].counts)
    assert one["max_error"] == many["max_error"]


@pytest.mark.parametrize("rows, value", [
    (slice(63, 64), np.nan), (slice(63, 64), np.inf), (slice(63, 64), [np.inf, np.nan, 0.0]), (slice(0, 360), np.nan),
    (slice(0, 720), np.inf), (slice(63, 64), 1e300)])
def test_non_finite_points_lay_out_or_raise_value_error(rows, value):
    pts, cnt = groom(60, pts=12, seed=4)
    pts[rows] = value
    try:
        h = vh.moving_lay_out(template(), pts, cnt, 0.005, seed=2)
    except ValueError as e:
        assert str(e).startswith(("Fewer than two", "A strand reaches too far", "Some moving strands", "The moving"))
        return
    top = h.top
    # NaN coordinates stay out of the boxes.
    assert not any(math.isnan(v) for v in top["DisplacementGridCenter"] + top["SkinOnlyGridCenter"])
    vh.SimResource(*probe.moving_laid_parts(h)["sim"])

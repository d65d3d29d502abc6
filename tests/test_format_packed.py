"""The packed strand stream: codes, widths, bit order, stream layout, records and decoding."""

import math
import struct

import numpy as np
import pytest

import resource_fixtures as fx

vh = pytest.importorskip("vanto_hairkit_native")
probe = pytest.importorskip("vanto_hairkit_probe")

TOO_FAR = "A strand reaches too far from its root to pack"


def pack(points, counts, roots, exponents, skip):
    return probe.pack_bits(np.asarray(points, np.float64).reshape(-1, 3), np.asarray(counts, np.int64),
                           np.asarray(roots, np.float64).reshape(-1, 3), np.asarray(exponents, np.uint32), skip)


def records_for(counts, widths, offsets, exponents):
    first = np.concatenate([[0], np.cumsum(counts)[:-1]]).astype(int) if len(counts) else []
    return np.array([probe.strand_record(0, f, e, b, n, o) for f, e, b, n, o in
                     zip(first, exponents, widths, counts, offsets)], np.uint32).reshape(-1, 3)


def quantised(points, counts, roots, exponents, skip):
    """The offsets a reader must get back: rint(d * 2^e) / 2^e, the skipped points zero."""
    out = np.zeros_like(points)
    at = 0
    for i, n in enumerate(counts):
        s = 2.0 ** exponents[i]
        d = points[at + skip: at + n] - roots[i]
        out[at + skip: at + n] = np.rint(d * s) / s
        at += n
    return out


def random_strands(rng, strands, max_points=12, spread=0.05):
    counts = rng.integers(1, max_points + 1, strands)
    roots = rng.normal(0, 0.1, (strands, 3))
    points = np.repeat(roots, counts, axis=0) + rng.normal(0, spread, (counts.sum(), 3))
    return points, counts, roots


def test_worked_example():
    pts = [(0, 0, 0), (0.001, -0.002, 0.0005), (0.003, 0, -0.0001)]
    x, y, z, widths, offsets, rec = pack(pts, [3], [(0, 0, 0)], [13], 1)
    assert x == bytes.fromhex("D10C000000000000")
    assert y == bytes.fromhex("6000000000000000")
    assert z == bytes.fromhex("8900000000000000")
    assert list(widths) == [6] and list(offsets) == [0]
    assert probe.strand_record(0, 0, 13, 6, 3, 0) == (0, 0x0003060D, 0)
    expect = [(0, 0, 0), (0.0009765625, -0.001953125, 0.00048828125), (0.0030517578125, 0, -0.0001220703125)]
    assert np.array_equal(rec, expect)
    offs, counts = probe.unpack(np.array([[0, 0x0003060D, 0]], np.uint32), x, y, z, 1)
    assert np.array_equal(offs, expect) and counts.tolist() == [3]


@pytest.mark.parametrize("skip", [0, 1])
@pytest.mark.parametrize("seed", [1, 2])
def test_pack_matches_reference_and_round_trips(skip, seed):
    rng = np.random.default_rng(seed)
    points, counts, roots = random_strands(rng, 60)
    exponents = rng.integers(0, 16, len(counts)).astype(np.uint32)
    exponents[:10] = 13
    x, y, z, widths, offsets, rec = pack(points, counts, roots, exponents, skip)
    (rx, ry, rz), rwidths, roffsets = fx.reference_pack(points, counts, roots, exponents, skip)
    assert (x, y, z) == (rx, ry, rz)
    assert widths.tolist() == rwidths and offsets.tolist() == roffsets
    q = quantised(points, counts, roots, exponents, skip)
    expect = np.repeat(roots, counts, axis=0) + q
    if skip:
        expect[np.concatenate([[0], np.cumsum(counts)[:-1]])] = roots
    assert np.array_equal(rec, expect)
    recs = records_for(counts, widths, offsets, exponents)
    offs, got_counts = probe.unpack(recs, x, y, z, skip)
    assert got_counts.tolist() == counts.tolist()
    assert np.array_equal(offs, q) and np.array_equal(np.signbit(offs), np.signbit(q))


def test_thread_count_does_not_change_results():
    rng = np.random.default_rng(7)
    points, counts, roots = random_strands(rng, 5000, max_points=20)
    exps = np.full(len(counts), 13, np.uint32)
    many = pack(points, counts, roots, exps, 1)
    try:
        probe.set_threads(1)
        one = pack(points, counts, roots, exps, 1)
    finally:
        probe.set_threads(0)
    assert many[:3] == one[:3] and all(np.array_equal(a, b) for a, b in zip(many[3:], one[3:]))


def test_empty_and_root_only_strands():
    x, y, z, w, o, rec = pack(np.zeros((0, 3)), [], np.zeros((0, 3)), [], 1)
    assert x == y == z == bytes(4) and len(w) == len(o) == 0 and rec.shape == (0, 3)
    pts = [(1, 1, 1), (2, 2, 2), (2.001, 2, 2)]
    x, y, z, w, o, rec = pack(pts, [1, 2], [(1, 1, 1), (2, 2, 2)], [13, 13], 1)
    assert w.tolist()[0] == 0 and o.tolist() == [0, 0]
    assert rec[0].tolist() == [1, 1, 1]


@pytest.mark.parametrize(
    "d, width, code",
    [
        (-0.0, 0, 0),
        (-0.3 / 8192, 0, 0),  # rounds to a negative zero
        (0.0, 1, 1),
        (0.5 / 8192, 1, 1),  # ties to even: magnitude 0
        (1.5 / 8192, 3, 5),
        (2.5 / 8192, 3, 5),
        (float("nan"), 1, 1),
        (-float("nan"), 0, 0),
        ((2**30 - 1) / 8192, 31, 2**31 - 1),
    ],
)
def test_single_codes(d, width, code):
    x, y, z, w, o, rec = pack([(0, 0, 0), (d, -0.0, -0.0)], [2], [(0, 0, 0)], [13], 1)
    assert w.tolist() == [width]
    assert int.from_bytes(x[:4], "little") == code
    offs, _ = probe.unpack(np.array([probe.strand_record(0, 0, 13, width, 2, 0)], np.uint32), x, y, z, 1)
    value = (code >> 1) / 8192 * (1 if code & 1 else -1)
    assert offs[1, 0] == value and math.copysign(1, offs[1, 0]) == math.copysign(1, value)
    assert np.all(np.signbit(offs[1, 1:]))  # -0.0 stays -0.0
    if d != d:
        assert math.isnan(rec[1, 0])  # a NaN coordinate stays NaN in the reconstructed points


@pytest.mark.parametrize("d", [2**30 / 8192, float("inf"), -float("inf"), 1e300])
def test_too_far_fails_whole_call(d):
    with pytest.raises(ValueError, match=f"^{TOO_FAR}$"):
        pack([(0, 0, 0), (0.001, 0, 0), (5, 5, 5), (5, 5 + d, 5)], [2, 2], [(0, 0, 0), (5, 5, 5)], [13, 13], 1)


@pytest.mark.parametrize("total_bytes, length", [(1, 8), (2, 8), (3, 8), (4, 8), (5, 12), (8, 12), (9, 16)])
def test_stream_length(total_bytes, length):
    # A strand with width 8 (codes up to 255) takes one byte per stored point.
    n = total_bytes
    pts = [(0, 0, 0)] + [(100 / 8192, 0, 0)] * n
    x, *_ = pack(pts, [n + 1], [(0, 0, 0)], [13], 1)
    assert len(x) == length and x[n:] == bytes(length - n)


def test_short_lists_and_faults():
    pts = np.zeros((4, 3))
    x, y, z, w, o, rec = pack(pts + 0.001, [2, 2], [(0, 0, 0)], [13, 13], 0)
    assert len(w) == 1 and np.all(rec[2:] == 0)  # the second strand has no root: not packed
    with pytest.raises(vh.PanicException):
        pack(pts, [2, 3], [(0, 0, 0)] * 2, [13, 13], 0)
    with pytest.raises(vh.PanicException):
        pack(pts, [2, 2], [(0, 0, 0)] * 2, [13, 16], 0)


def test_pack_strands_uses_low_nibble_and_stores_every_point():
    rng = np.random.default_rng(4)
    points = rng.normal(0, 0.01, (7, 3))
    counts = np.array([3, 4], np.uint32)
    scales = np.array([0xAD, 0x0C], np.uint8)
    got = probe.pack_strands(points, counts, scales)
    ref = pack(points, counts.astype(np.int64), np.zeros((2, 3)), [13, 12], 0)
    assert got[:3] == ref[:3] and all(np.array_equal(a, b) for a, b in zip(got[3:], ref[3:]))
    with pytest.raises(ValueError, match=f"^{TOO_FAR}$"):
        probe.pack_strands(np.full((1, 3), 1e9), np.array([1], np.uint32), np.array([15], np.uint8))


def reference_unpack(records, streams, skip):
    out = []
    for w0, w1, w2 in records:
        e, b, n = w1 & 15, (w1 >> 8) & 255, (w1 >> 16) & 255
        rows = [[0.0, 0.0, 0.0] for _ in range(n)]
        for k in range(max(n - skip, 0)):
            p = k * b
            for a in range(3):
                s = streams[a]
                at = w2 + p // 8
                word = int.from_bytes(s[at: at + 8].ljust(8, b"\0"), "little") if at < len(s) else 0
                code = (word >> (p % 8)) & ((1 << min(b, 64)) - 1)
                v = (code >> 1) * 2.0 ** -e
                rows[k + skip][a] = v if code & 1 else -v
        out += rows
    return np.array(out, np.float64).reshape(-1, 3)


@pytest.mark.parametrize("skip", [0, 1])
def test_unpack_hostile_records(skip):
    rng = np.random.default_rng(11 + skip)
    streams = [rng.integers(0, 256, n, dtype=np.uint8).tobytes() for n in (40, 33, 0)]
    recs = rng.integers(0, 2**32, (300, 3), dtype=np.uint64).astype(np.uint32)
    recs[:100, 2] %= 48  # offsets near and past the ends
    recs[100:200, 1] = (recs[100:200, 1] & 0xFFFF00FF) | (rng.integers(50, 70, 100).astype(np.uint32) << 8)
    offs, counts = probe.unpack(recs, *streams, skip)
    assert counts.tolist() == ((recs[:, 1] >> 16) & 255).tolist()
    ref = reference_unpack(recs.tolist(), streams, skip)
    assert np.array_equal(offs, ref) and np.array_equal(np.signbit(offs), np.signbit(ref))


def test_unpack_offset_past_end_reads_zero_codes():
    rec = np.array([probe.strand_record(0, 0, 13, 6, 4, 1000)], np.uint32)
    offs, _ = probe.unpack(rec, b"\xff" * 8, b"", b"\xff", 1)
    assert offs[0].tolist() == [0, 0, 0] and np.all(np.signbit(offs[1:])) and np.all(offs[1:] == 0)


def test_fixture_groom_set_decodes_through_the_container():
    rng = np.random.default_rng(31)
    points, counts, _ = random_strands(rng, 40, spread=0.02)
    streams, roots = fx.groom_streams(points, counts.tolist())
    data, meta = fx.strand_set(0, streams, alignments={452: 4})
    recs = probe.res_lookup(data, meta, "strand0", "records", 452)
    xyz = [probe.res_stream(data, meta, "strand0", d) for d in (212, 228, 244)]
    offs, got_counts = probe.unpack(recs, *xyz, 1)
    assert got_counts.tolist() == counts.tolist()
    roots = np.array(roots)
    assert np.array_equal(offs, quantised(points, counts, roots, [13] * len(counts), 1))
    # The native packer writes the same streams against the same roots.
    x, y, z, widths, offsets, _ = pack(points, counts, roots, [13] * len(counts), 1)
    assert [x, y, z] == xyz
    codes = np.frombuffer(probe.res_stream(data, meta, "strand0", 196), np.uint16)[: 3 * len(counts)]
    assert np.array_equal(probe.code_values(codes).reshape(-1, 3), roots)


@pytest.mark.parametrize("skip", [0, 1])
def test_wide_codes_across_byte_and_word_boundaries(skip):
    # Magnitudes below 2^k at scale 2^e, k up to 30: widths up to 31 bits, codes running
    # over 4- and 5-byte spans of the streams.
    rng = np.random.default_rng(40 + skip)
    counts = rng.integers(1, 30, 300)
    roots = rng.normal(0, 1, (len(counts), 3))
    exponents = rng.integers(0, 16, len(counts)).astype(np.uint32)
    spread = 0.999 * 2.0 ** (rng.integers(0, 31, len(counts)) - exponents.astype(np.int64))
    points = np.repeat(roots, counts, axis=0) + rng.uniform(-1, 1, (counts.sum(), 3)) * np.repeat(spread, counts)[:, None]
    x, y, z, widths, offsets, _ = pack(points, counts, roots, exponents, skip)
    (rx, ry, rz), rwidths, roffsets = fx.reference_pack(points, counts, roots, exponents, skip)
    assert (x, y, z) == (rx, ry, rz)
    assert widths.tolist() == rwidths and offsets.tolist() == roffsets
    assert len({b for b in rwidths if b > 24}) >= 5 and max(rwidths) == 31
    offs, _ = probe.unpack(records_for(counts, widths, offsets, exponents), x, y, z, skip)
    q = quantised(points, counts, roots, exponents, skip)
    assert np.array_equal(offs, q) and np.array_equal(np.signbit(offs), np.signbit(q))

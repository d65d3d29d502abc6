"""Stream encodings: 16-bit vector codes, halves, snorm8 rows, bindings, bit masks, the strand
grid and the render streams, against NumPy."""

import struct
import warnings

import numpy as np
import pytest

vh = pytest.importorskip("vanto_hairkit_native")
probe = pytest.importorskip("vanto_hairkit_probe")


def halves_of(values):
    values = np.ascontiguousarray(values, np.float64)
    return np.frombuffer(probe.halves(values), np.uint16)


def numpy_halves(values):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return np.asarray(values, np.float64).astype(np.float16).view(np.uint16)


def random_doubles(rng, n):
    """Doubles around the half range: random bits, exact ties and their neighbours."""
    exps = rng.integers(985, 1050, n, dtype=np.uint64)
    mant = rng.integers(0, 2**52, n, dtype=np.uint64)
    sign = rng.integers(0, 2, n, dtype=np.uint64) << np.uint64(63)
    raw = (sign | (exps << np.uint64(52)) | mant).view(np.float64)
    # Exact ties between two halves: normal (m + 1/2) * 2^(e - 10) and subnormal (k + 1/2) * 2^-24.
    m = rng.integers(1024, 2048, n // 4).astype(np.float64)
    e = rng.integers(-14, 16, n // 4).astype(np.float64)
    normal_ties = (m + 0.5) * 2.0 ** (e - 10)
    sub_ties = (rng.integers(0, 1024, n // 8) + 0.5) * 2.0**-24
    ties = np.concatenate([normal_ties, sub_ties])
    ties *= rng.choice([-1.0, 1.0], ties.size)
    near = np.concatenate([np.nextafter(ties, np.inf), np.nextafter(ties, -np.inf)])
    special = np.array([65504, 65519.99, 65520, 2**-25, 1.5 * 2**-25, np.nextafter(2**-25, 1), 2**-24, 2**-14,
                        np.nextafter(2**-14, 0), 0.0, -0.0, np.inf, -np.inf, 1 + 2**-11, 1 + 3 * 2**-11, 1e300,
                        -1e-300, 5e-324])
    return np.concatenate([raw, ties, near, special])


def test_halves_match_numpy_on_a_million_doubles():
    rng = np.random.default_rng(2024)
    values = random_doubles(rng, 600_000)
    assert values.size >= 1_000_000
    assert np.array_equal(halves_of(values), numpy_halves(values))


@pytest.mark.parametrize(
    "value, bits",
    [
        (65504.0, 0x7BFF), (65519.99, 0x7BFF), (65520.0, 0x7C00), (1 + 2**-11, 0x3C00), (1 + 3 * 2**-11, 0x3C02),
        (2**-25, 0x0000), (1.5 * 2**-25, 0x0001), (-0.0, 0x8000), (-np.inf, 0xFC00),
        # Just above a tie only in the low 32 bits of the mantissa: rounds up.
        (struct.unpack("<d", struct.pack("<Q", 0x3FF0020000000001))[0], 0x3C01),
    ],
)
def test_half_cases(value, bits):
    assert halves_of([value]).tolist() == [bits]


def test_half_nan_keeps_payload_with_quiet_bit():
    for raw, want in [(0x7FF8000000000000, 0x7E00), (0x7FF0000000000001, 0x7E00), (0xFFF4000000000000, 0xFE00 | 0x100),
                      (0x7FFFFC0000000000, 0x7FFF)]:
        v = struct.unpack("<d", struct.pack("<Q", raw))[0]
        assert halves_of([v]).tolist() == [want]


def test_halves_widen_exactly():
    codes = np.arange(65536, dtype=np.uint16)
    got = probe.halves_to_double(codes)
    want = codes.view(np.float16).astype(np.float64)
    finite = ~np.isnan(want)
    assert np.array_equal(got.view(np.uint64)[finite], want.view(np.uint64)[finite])
    nan_bits = got.view(np.uint64)[~finite]
    expect = ((codes[~finite].astype(np.uint64) & np.uint64(0x8000)) << np.uint64(48)) | np.uint64(0x7FF0000000000000) | (
        (codes[~finite].astype(np.uint64) & np.uint64(0x3FF)) << np.uint64(42))
    # The payload is carried over; widening binary32 to binary64 sets the quiet bit.
    assert np.array_equal(nan_bits, expect | np.uint64(1 << 51))
    # A half survives the round trip double -> half -> double.
    assert np.array_equal(halves_of(got[finite]), codes[finite])


def test_snorm8_against_numpy():
    rng = np.random.default_rng(3)
    v = np.concatenate([rng.uniform(-1.2, 1.2, 100_000), (np.arange(-300, 300) + 0.5) / 127,
                        [1.0, -1.0, 2.0, -2.0, 0.5, -127.5 / 127, np.nan, np.inf, -np.inf, -0.0]])
    got = probe.snorm8_values(v).view(np.int8)
    with np.errstate(invalid="ignore"):
        want = np.clip(np.rint(v * 127), -128, 127)
    want = np.where(np.isnan(want), 0, want).astype(np.int8)
    assert np.array_equal(got, want)
    assert probe.snorm8_values(np.array([1.0, -1.0, 2.0, -2.0, 0.5])).tolist() == [127, 0x81, 127, 0x80, 64]


@pytest.mark.parametrize("with_halves", [False, True])
def test_snorm8_rows(with_halves):
    rng = np.random.default_rng(5)
    first = rng.uniform(-1.1, 1.1, (5, 4))
    second = rng.normal(0, 10, (3, 4))
    out = probe.snorm8_rows(with_halves, first, second)
    width = 12 if with_halves else 4
    assert len(out) == 3 * width
    for i in range(3):
        row = out[i * width: (i + 1) * width]
        assert row[:4] == probe.snorm8_values(first[i]).tobytes()
        if with_halves:
            assert row[4:] == numpy_halves(second[i]).tobytes()
    assert probe.snorm8_rows(with_halves, first, np.zeros((0, 4))) == b""


def test_vector_codes():
    rows = np.array([[0.5 / 8192, 1.5 / 8192, -2.5 / 8192], [-0.0, 4.0, np.nan], [-np.nan, -4.0, 1.0]])
    data, rec = probe.quantise(rows)
    codes = np.frombuffer(data, np.uint16)
    assert len(data) == 20 and codes[9:].tolist() == [0]
    assert codes[:9].tolist() == [1, 5, 4, 0, 65535, 1, 0, 65534, 16385]
    assert rec[0].tolist() == [0, 0.000244140625, -0.000244140625]
    assert np.signbit(rec[1, 0]) and rec[1, 1] == 32767 / 8192 and rec[2, 1] == -32767 / 8192
    assert np.array_equal(probe.code_values(codes[:9]), np.nan_to_num(rec.ravel(), nan=0.0) * 1.0)
    assert probe.quantise(np.zeros((0, 3)))[0] == b"" and probe.quantise(np.zeros((0, 3)))[1].shape == (0, 3)
    assert len(probe.quantise(np.zeros((1, 3)))[0]) == 8 and len(probe.quantise(np.zeros((2, 3)))[0]) == 12
    # Random rows against NumPy; the reconstructed rows decode from the codes.
    rng = np.random.default_rng(8)
    rows = rng.normal(0, 2, (1001, 3))
    data, rec = probe.quantise(rows)
    m = np.minimum(np.rint(np.abs(rows) * 8192), 32767)
    want = (2 * m + ~np.signbit(rows)).astype(np.uint16)
    assert np.array_equal(np.frombuffer(data, np.uint16)[: rows.size], want.ravel())
    assert np.array_equal(rec, np.copysign(m / 8192, rows))
    assert np.array_equal(probe.code_values(want.ravel()), rec.ravel())
    assert probe.code_values(np.array([1, 0, 3, 2], np.uint16)).tolist() == [0.0, -0.0, 1 / 8192, -1 / 8192]
    assert np.signbit(probe.code_values(np.array([0], np.uint16)))[0]


def test_decode_bindings():
    rng = np.random.default_rng(9)
    halves = rng.integers(0, 65536, 40, dtype=np.uint16)
    tris = rng.integers(0, 65536, 21, dtype=np.uint16)
    w, v = probe.bindings(halves.tobytes() + b"\1\2\3", tris.tobytes() + b"\x09")
    assert w.shape == (20, 3) and v.shape == (7, 3) and v.dtype == np.uint32
    hv = halves.view(np.float16).astype(np.float64).reshape(-1, 2)
    with np.errstate(invalid="ignore", over="ignore"):
        third = 1.0 - (hv[:, 0] + hv[:, 1])
    assert np.array_equal(w, np.column_stack([hv, third]), equal_nan=True)
    assert np.array_equal(v, tris.reshape(-1, 3))
    w, v = probe.bindings(b"\0" * 7, b"\0" * 13)
    assert w.shape == (1, 3) and v.shape == (2, 3) and w[0].tolist() == [0, 0, 1]


def numpy_bit_offsets(values):
    values = np.asarray(values, np.uint64)
    total = int(values.sum())
    words = (total + 31) // 32
    ends = np.cumsum(values).astype(np.int64)
    bits = np.zeros(words * 32, np.uint8)
    bits[ends - 1] = 1
    marks = np.packbits(bits, bitorder="little").view(np.uint32)
    items = np.searchsorted(ends, 32 * np.arange(words), side="right").astype(np.uint32)
    return marks, items


@pytest.mark.parametrize(
    "values, marks, items",
    [([3, 2], [0x14], [0]), ([40, 1], [0, 0x180], [0, 0]), ([], [], []), ([1, 0, 0, 31, 0, 32], None, None),
     ([5] * 30, None, None), ([64, 1, 1], None, None)],
)
def test_bit_offsets(values, marks, items):
    got_marks, got_items = probe.bit_offsets(np.array(values, np.uint64))
    want_marks, want_items = numpy_bit_offsets(values)
    assert np.array_equal(got_marks, want_marks) and np.array_equal(got_items, want_items)
    if marks is not None:
        assert got_marks.tolist() == marks and got_items.tolist() == items


def test_bit_offsets_random_and_first_item():
    rng = np.random.default_rng(12)
    values = rng.integers(0, 70, 3000).astype(np.uint64)
    values[0] = 1
    got = probe.bit_offsets(values)
    want = numpy_bit_offsets(values)
    assert all(np.array_equal(a, b) for a, b in zip(got, want))
    with pytest.raises(vh.PanicException):
        probe.bit_offsets(np.array([0, 4], np.uint64))
    with pytest.raises(MemoryError):
        probe.bit_offsets(np.array([2**63, 2**63], np.uint64))


def test_words_and_shorts():
    assert probe.words_bytes(np.array([1, 0xDEADBEEF], np.uint32)) == struct.pack("<II", 1, 0xDEADBEEF)
    assert probe.shorts_bytes(np.array([1, 0xBEEF], np.uint16)) == struct.pack("<HH", 1, 0xBEEF)
    assert probe.words_bytes(np.zeros(0, np.uint32)) == b""


def numpy_grid(points, counts):
    point_counts = np.zeros(4096, np.uint32)
    seg_counts = np.zeros(4096, np.uint32)
    sums = np.zeros((4096, 3))
    if len(points) == 0:
        return point_counts, sums.astype(np.float32), seg_counts, (0, 0, 0), (0, 0, 0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        low, high = np.nanmin(points, axis=0), np.nanmax(points, axis=0)
    low = np.where(np.isnan(low), np.inf, low)
    high = np.where(np.isnan(high), -np.inf, high)
    extent = np.maximum(high - low, 1e-9)
    with np.errstate(invalid="ignore"):
        k = np.floor((points - low) / extent * 16)
    k = np.clip(np.nan_to_num(k, nan=0.0), 0, 15).astype(np.int64)
    cell = 256 * k[:, 2] + 16 * k[:, 1] + k[:, 0]
    np.add.at(point_counts, cell, 1)
    at = 0
    for n in counts:
        for j in range(at, at + n - 1):  # in order, so the float64 sums match
            sums[cell[j]] += points[j + 1] - points[j]
            seg_counts[cell[j]] += 1
        at += n
    return point_counts, sums.astype(np.float32), seg_counts, tuple(low), tuple(high)


@pytest.mark.parametrize("case", ["random", "empty", "equal", "nan_axis", "single_points"])
def test_strand_grid(case):
    rng = np.random.default_rng(13)
    counts = rng.integers(1, 9, 300)
    points = rng.normal(0, 1, (counts.sum(), 3))
    if case == "empty":
        counts, points = counts[:0], points[:0]
    elif case == "equal":
        points[:] = (0.25, -3, 7)
    elif case == "nan_axis":
        points[:, 1] = np.nan
    elif case == "single_points":
        counts = np.ones(len(points), np.int64)
    got = probe.grid(points, counts.astype(np.int64))
    want = numpy_grid(points, counts)
    for a, b in zip(got[:3], want[:3]):
        assert np.array_equal(a, b, equal_nan=True)
    assert got[3] == want[3] and got[4] == want[4]
    if case == "equal":
        assert got[0][0] == len(points)


def test_strand_grid_upper_face_and_segment_cells():
    points = np.array([[0, 0, 0], [1, 1, 1], [0.5, 0, 0], [0.5, 0.99, 0]], np.float64)
    pc, dirs, sc, low, high = probe.grid(points, np.array([2, 1, 1], np.int64))
    assert pc[4095] == 1 and pc[0] == 1 and pc[8] == 1 and pc[16 * 15 + 8] == 1
    assert sc.tolist() == [1] + [0] * 4095  # a segment counts in the cell of its start only
    assert dirs[0].tolist() == [1, 1, 1] and low == (0, 0, 0) and high == (1, 1, 1)


def test_strand_grid_counts_past_points():
    with pytest.raises(vh.PanicException):
        probe.grid(np.zeros((3, 3)), np.array([2, 2], np.int64))


def render(points, counts, firsts=None, uvs=None):
    counts = np.asarray(counts, np.int64)
    firsts = np.arange(len(counts), dtype=np.uint32) * 7 if firsts is None else firsts
    uvs = np.zeros((len(counts), 2)) if uvs is None else uvs
    return probe.render(np.asarray(points, np.float64), counts, firsts, uvs)


def test_render_streams_against_numpy():
    rng = np.random.default_rng(21)
    counts = np.array([3, 20, 5, 300, 2, 17, 1, 16], np.int64)
    points = np.cumsum(rng.normal(0, 0.01, (counts.sum(), 3)), axis=0)
    firsts = rng.integers(0, 2**32, len(counts), dtype=np.uint64).astype(np.uint32)
    uvs = rng.uniform(0, 1, (len(counts) + 2, 2))  # every pair given is written
    out = render(points, counts, firsts, uvs)
    assert [d for d, _ in out] == [516, 548, 580, 596, 612, 532, 500, 564]
    s = dict(out)
    marks, items = numpy_bit_offsets(counts - 1)
    lengths, params = probe.arc_params(points, counts)
    assert s[516] == marks.tobytes() and s[596] == items.tobytes()
    assert s[548] == firsts.tobytes()
    assert s[580] == numpy_halves(uvs.ravel()).tobytes()
    assert s[612] == bytes([3, 20, 5, 44, 2, 17, 1, 16])
    assert s[532] == numpy_halves(lengths).tobytes()
    assert s[500] == numpy_halves(params).tobytes() and len(params) == 3 + 16 + 5 + 16 + 2 + 16 + 1 + 16
    starts = np.concatenate([[0], np.cumsum(np.minimum(counts, 16))[:-1]]).astype(np.uint32)
    assert s[564] == starts.tobytes() and starts[:3].tolist() == [0, 3, 19]


def test_render_streams_edges():
    out = render(np.zeros((0, 3)), [])
    assert [b for _, b in out] == [b""] * 8
    s = dict(render(np.arange(15.0).reshape(5, 3), [2, 1, 1, 1]))
    assert s[612] == bytes([2, 1, 1, 1])
    s = dict(render(np.arange(18.0).reshape(6, 3), [2, 1, 1, 1, 1]))
    assert s[612] == bytes([2, 1, 1, 1, 1, 0, 0, 0])
    with pytest.raises(vh.PanicException):
        render(np.zeros((3, 3)), [1, 2])
    with pytest.raises(vh.PanicException):
        render(np.zeros((3, 3)), [2, 2])

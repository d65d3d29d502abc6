"""SimResource: guides, CPU arrays, group count, fixups and the rebuild with CPU arrays."""

import struct

import numpy as np
import pytest

import resource_fixtures as fx
import resource_fixtures_ext as fe

vh = pytest.importorskip("vanto_hairkit_native")

DAMAGED = "The resource is damaged: "


def sim(streams=None, **options):
    return vh.SimResource(*fx.sim_resource(streams, **options))


def guide_sim(words, tags, points=4096):
    """A resource with guide runs, their tags and `points` guide points."""
    return sim({36: words, 0: fx.u32s(tags)}, cpu={420: (points, bytes(12 * points))})


@pytest.mark.parametrize(
    "words, tags, expected",
    [
        ([(0 << 6) | 4, (12 << 6) | 4], [7], ([0, 4, 8], [4, 4, 4], [7, 7, 7])),
        ([(0 << 6) | 4], [7], ([], [], [])),
        ([], [], ([], [], [])),
        ([(0 << 6) | 5, (12 << 6) | 1], [1], ([0, 5], [5, 5], [1, 1])),
        ([(3 << 6) | 2, (7 << 6) | 3, (13 << 6) | 63, (13 << 6)], [9, 8, 6, 5], ([3, 5, 7, 10], [2, 2, 3, 3], [9, 9, 8, 8])),
        ([(5 << 6) | 1, (5 << 6) | 1], [2], ([], [], [])),
    ],
)
def test_guides(words, tags, expected):
    g = guide_sim(fx.u32s(words), tags).guides()
    assert all(a.dtype == np.uint32 for a in g)
    assert [a.tolist() for a in g] == [list(e) for e in expected]


def test_guides_against_reference():
    rng = np.random.default_rng(4)
    starts = np.cumsum(rng.integers(0, 40, 30))
    words = [(int(s) << 6) | int(w) for s, w in zip(starts, rng.integers(1, 64, 30))]
    tags = rng.integers(0, 2**32, 40, dtype=np.uint64).tolist()
    g = guide_sim(fx.u32s(words) + b"\1\2", tags).guides()
    assert [a.tolist() for a in g] == [list(e) for e in fe.reference_guides(words, tags)]


@pytest.mark.parametrize(
    "words, tags, message",
    [
        ([(0 << 6) | 0, (12 << 6) | 4], [1], "a guide run has width 0"),
        ([(0 << 6) | 4, (12 << 6) | 0, (16 << 6)], [1, 2], "a guide run has width 0"),
        ([(12 << 6) | 4, (0 << 6) | 4], [1], "a guide run starts before the previous one"),
        ([(0 << 6) | 1, (2**26 - 1 << 6) | 1, (1 << 6)], [1, 2], "a guide run starts before the previous one"),
        ([(0 << 6) | 4, (12 << 6) | 4, (16 << 6)], [1], "it has fewer guide tags than guide runs"),
        ([(0 << 6) | 4, (12 << 6) | 4], [], "it has fewer guide tags than guide runs"),
    ],
)
def test_damaged_guides(words, tags, message):
    with pytest.raises(ValueError, match=DAMAGED + message):
        guide_sim(fx.u32s(words), tags).guides()


def test_group_count_fixups_and_cpu():
    s = sim({204: bytes(10)}, cpu={420: (0, b""), 504: (2, bytes(8))})
    assert s.group_count() == 2
    assert sim().group_count() == 0
    assert s.fixups == [400, 424, 508]
    assert vh.SimResource.CPU == list(range(408, 625, 12)) and s.CPU == vh.SimResource.CPU
    assert vh.SimResource.rebuild.__text_signature__ == "($self, gpu, cpu)"


def test_guide_points_and_frames():
    rng = np.random.default_rng(1)
    pts = rng.normal(size=(5, 3)).astype(np.float32)
    frames = rng.normal(size=(3, 4)).astype(np.float32)
    s = sim(cpu={420: (5, pts.tobytes()), 444: (3, frames.tobytes())})
    got = s.guide_points()
    assert got.dtype == np.float32 and got.shape == (5, 3)
    np.testing.assert_array_equal(got, pts)
    np.testing.assert_array_equal(s.guide_frames(), frames)
    empty = sim()
    assert empty.guide_points().shape == (0, 3) and empty.guide_frames().shape == (0, 4)


@pytest.mark.parametrize("count_at, count, pointer",
                         [(420, 5, None), (420, 1, 2**64 - 8), (444, 2**32 - 1, 0), (444, 1, "end")])
def test_guide_arrays_outside_the_image(count_at, count, pointer):
    data, meta = fx.sim_resource(cpu={420: (1, bytes(12)), 444: (1, bytes(16))})
    img = bytearray(data)
    struct.pack_into("<I", img, count_at, count)
    if pointer is not None:
        struct.pack_into("<Q", img, count_at + 4, len(img) - 8 if pointer == "end" else pointer)
    s = vh.SimResource(bytes(img), meta)
    method = s.guide_points if count_at == 420 else s.guide_frames
    with pytest.raises(ValueError, match=DAMAGED + "a CPU array reaches past the end of the resource"):
        method()


def cpu_sample(rng):
    return {420: (3, rng.integers(0, 256, 36, dtype=np.uint8).tobytes()),
            432: (0, b""),
            444: (2, rng.integers(0, 256, 32, dtype=np.uint8).tobytes()),
            504: (1, b"ABCD" + bytes(12)),  # one 16-byte element: the next array starts 16 bytes on
            516: (1, b"EFGH" + bytes(28)),  # followed by a gap of 32: copied as 4 bytes
            528: (4, rng.integers(0, 256, 16, dtype=np.uint8).tobytes()),
            600: (0, b""), 624: (0, b"")}


def test_rebuild_with_empty_dicts():
    rng = np.random.default_rng(2)
    streams = {0: b"tags", 36: bytes(range(40)), 204: bytes(12), 384: b"last"}
    data, meta = fx.sim_resource(streams, cpu=cpu_sample(rng), order="reversed", spare=b"12345678")
    s = vh.SimResource(data, meta)
    out, out_meta = s.rebuild({}, {})
    assert (out, out_meta) == fe.reference_sim_rebuild(data, meta, {}, {})
    assert out_meta[8:] == bytes(8)
    fixup_offset = fe.meta_words(out_meta)[0]
    ptr = {c: fe.u64(out, c + 4) for c in [420, 432, 444, 504, 516, 528, 600, 624]}
    assert all(p % 16 == 0 for p in ptr.values())
    assert ptr[420] < ptr[444] < ptr[504] < ptr[516] < ptr[528]
    assert ptr[432] == ptr[444]  # an empty array points at the next array with bytes
    assert ptr[600] == ptr[624] == fixup_offset  # trailing empty arrays point at the end
    assert out[ptr[504]: ptr[504] + 16] == b"ABCD" + bytes(12)
    assert ptr[528] - ptr[516] == 16 and out[ptr[516]: ptr[516] + 4] == b"EFGH"
    base = fe.u64(out, 400)
    assert base == fe.u64(data, 400)
    assert fe.u32(out, 396) == max(off + size for _, off, size, _ in fx.descriptors(out, "sim"))
    # the guide arrays survive
    np.testing.assert_array_equal(vh.SimResource(out, out_meta).guide_points(), s.guide_points())
    # an image a rebuild produced comes back byte for byte
    again = vh.SimResource(out, out_meta).rebuild({}, {})
    assert again == (out, out_meta)


def test_rebuild_replacements():
    rng = np.random.default_rng(3)
    data, meta = fx.sim_resource({36: bytes(8), 120: b"x" * 300}, cpu=cpu_sample(rng))
    s = vh.SimResource(data, meta)
    big = bytes(range(256)) * 64
    gpu = {36: b"new words", 120: b"", 999: b"ignored"}
    cpu = {504: (4096, big), 405: (1, b"zzzz"), 420: (7, bytearray(b"short")), 600: (2, [1, 2, 3, 4, 5, 6, 7, 8])}
    out, out_meta = s.rebuild(gpu=gpu, cpu=cpu)
    assert (out, out_meta) == fe.reference_sim_rebuild(data, meta, gpu, {k: v for k, v in cpu.items() if k != 405})
    r = vh.SimResource(out, out_meta)
    assert r.stream(36) == b"new words" and r.stream(120) == b""
    assert fe.u32(out, 504) == 4096 and out[fe.u64(out, 508): fe.u64(out, 508) + len(big)] == big
    assert fe.u32(out, 420) == 7  # the count is written as given
    assert s.rebuild({}, {405: (9, b"abc")}) == s.rebuild({}, {})


def test_rebuild_skips_arrays_without_fixup():
    data, meta = fx.sim_resource(cpu={420: (1, bytes(12)), 504: (2, b"12345678")}, fixups=[400, 424])
    out, out_meta = vh.SimResource(data, meta).rebuild({}, {504: (1, b"abcd")})
    assert (out, out_meta) == fe.reference_sim_rebuild(data, meta, {}, {})
    assert out[504:516] == data[504:516]


@pytest.mark.parametrize("count_at, count, pointer", [(504, 5, 2**64 - 4), (504, 2**32 - 1, None),
                                                      (420, 1000, None), (456, 1, "end")])
def test_rebuild_refuses_arrays_outside_the_image(count_at, count, pointer):
    data, meta = fx.sim_resource(cpu={420: (1, bytes(12)), 456: (1, bytes(4)), 504: (1, bytes(4))})
    img = bytearray(data)
    struct.pack_into("<I", img, count_at, count)
    if pointer is not None:
        struct.pack_into("<Q", img, count_at + 4, len(img) - 2 if pointer == "end" else pointer)
    s = vh.SimResource(bytes(img), meta)
    with pytest.raises(ValueError, match=DAMAGED + "a CPU array reaches past the end of the resource"):
        s.rebuild({}, {})
    s.rebuild({}, {count_at: (0, b"")})  # a replaced array is not read


@pytest.mark.parametrize(
    "cpu, error, text",
    [
        ({504: [1, b"ab"]}, TypeError, "is not an instance of 'tuple'"),
        ({504: (1, b"ab", 3)}, ValueError, "expected tuple of length 2, but got tuple of length 3"),
        ({504: (2**32, b"ab")}, OverflowError, None),
        ({504: (-1, b"ab")}, OverflowError, None),
        ({504: (1, "ab")}, TypeError, None),
        ({504: (1, [256])}, ValueError, "bytes must be in range"),
        ({-4: (1, b"ab")}, OverflowError, None),
        ([(504, (1, b""))], TypeError, None),
    ],
)
def test_cpu_argument_errors(cpu, error, text):
    with pytest.raises(error, match=text) as e:
        sim().rebuild({}, cpu)
    assert "while processing 'cpu'" in "".join(getattr(e.value, "__notes__", []))


def test_open_errors():
    data, meta = fx.sim_resource(fixups=[424])
    with pytest.raises(ValueError, match="^No relocation at 190$"):
        vh.SimResource(data, meta)
    img = bytes(404)
    with pytest.raises(ValueError, match="^The resource is shorter than its layout"):
        vh.SimResource(img + struct.pack("<I", 400), fx.meta_bytes(404, 4))
    with pytest.raises(ValueError, match="^No stream at 0x1c4$"):
        sim().stream(452)


def test_guide_arrays_of_raw_images():
    probe = pytest.importorskip("vanto_hairkit_probe")
    pts = np.arange(6, dtype=np.float32).tobytes()
    img = bytearray(460)
    struct.pack_into("<IQ", img, 420, 2, 436)
    img[436:460] = pts
    np.testing.assert_array_equal(probe.res_guide_array(bytes(img), "points"), np.arange(6).reshape(2, 3))
    with pytest.raises(ValueError, match="shorter than its layout"):
        probe.res_guide_array(bytes(430), "points")
    assert probe.res_guide_array(bytes(456), "frames").shape == (0, 4)
    with pytest.raises(ValueError, match="shorter than its layout"):
        probe.res_guide_array(bytes(455), "frames")
    with pytest.raises(ValueError, match="a CPU array reaches past the end"):
        probe.res_guide_array(bytes(img[:459]), "points")

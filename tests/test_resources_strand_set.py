"""StrandSet: both layouts, the readers, guided, rebuild with the trailer, and damaged sets."""

import struct

import numpy as np
import pytest

import resource_fixtures as fx
import resource_fixtures_ext as fe

vh = pytest.importorskip("vanto_hairkit_native")

SHORTER = "The resource is shorter than its layout: the file is damaged or cut off"


@pytest.mark.wheel
def test_groom_set_readers_match_the_streams():
    data, meta, info = fe.groom_set(strands=9, seed=3)
    s = vh.StrandSet(data, meta)
    roots = s.roots()
    assert roots.dtype == np.float64 and roots.shape == (9, 3)
    np.testing.assert_array_equal(roots, info["roots"])
    words = s.metadata_words()
    assert words.dtype == np.uint32 and words.shape == (9, 3)
    np.testing.assert_array_equal(words, np.frombuffer(info["streams"][452], "<u4").reshape(-1, 3))
    offsets, counts = s.offsets()
    assert offsets.dtype == np.float64 and counts.dtype == np.uint32
    assert counts.tolist() == info["counts"]
    expected = fe.expected_offsets(info["points"], info["counts"], info["roots"])
    np.testing.assert_array_equal(offsets, expected)
    np.testing.assert_array_equal(np.signbit(offsets), np.signbit(expected))
    # offsets plus roots give the points back to within half a code step
    starts = np.repeat(np.arange(9), info["counts"])
    np.testing.assert_allclose(offsets + roots[starts], info["points"], atol=2.0 ** -14 + 2.0 ** -14)
    assert not s.guided() and s.uvs().shape == (0, 2)


def test_bind_set_opens_and_decodes_every_level():
    rng = np.random.default_rng(5)
    levels = {lod: (rng.random((3 + lod, 2)), rng.integers(0, 65536, (3 + lod, 3))) for lod in range(6)}
    data, meta = fe.bind_set(levels, flag=1)
    s = vh.StrandSet(data, meta)
    assert not s.guided()
    for lod, (bary, tris) in levels.items():
        w, t = s.bind_roots(lod)
        ew, et = fe.decoded_bindings(*fx.binding_streams(bary, tris))
        assert w.dtype == np.float64 and t.dtype == np.uint32
        np.testing.assert_array_equal(w, ew)
        np.testing.assert_array_equal(t, et)
    # keyword argument, and a remainder that is ignored
    data, meta = fx.strand_set(1, {4: bytes(10), 100: bytes(13)})
    w, t = vh.StrandSet(data, meta).bind_roots(lod=0)
    assert w.shape == (2, 3) and t.shape == (2, 3)
    np.testing.assert_array_equal(w, [[0, 0, 1], [0, 0, 1]])


@pytest.mark.parametrize("method", ["roots", "uvs", "offsets", "metadata_words"])
def test_layout_one_has_no_strands(method):
    data, meta = fe.bind_set({0: ([[0.25, 0.5]], [[1, 2, 3]])})
    s = vh.StrandSet(data, meta)
    with pytest.raises(ValueError, match=r"^No stream at 0x(1c4|244|d4) in a layout-1 strand set$"):
        getattr(s, method)()


@pytest.mark.parametrize("lod", [6, 12, 38, 2**60, 2**64 - 1])
def test_bind_roots_past_the_levels(lod):
    data, meta = fe.bind_set({0: ([[0.25, 0.5]], [[1, 2, 3]])})
    with pytest.raises(ValueError, match="levels of detail 0 to 5"):
        vh.StrandSet(data, meta).bind_roots(lod)
    with pytest.raises(OverflowError):
        vh.StrandSet(data, meta).bind_roots(-1)


def test_uvs_are_exact_halves():
    halves = np.array([0.5, 0.25, 2.0**-24, -0.0, np.inf, -np.inf, 65504.0, np.nan, 1.0, 0.0], np.float16)
    data, meta = fx.strand_set(0, {580: halves.tobytes() + b"\x01\x02"})
    uv = vh.StrandSet(data, meta).uvs()
    assert uv.shape == (5, 2)
    expected = halves.astype(np.float64).reshape(-1, 2)
    np.testing.assert_array_equal(uv, expected)
    assert np.signbit(uv[1, 1])


def test_root_codes():
    codes = [0x0001, 0x0000, 0x0003, 0x0002, 0xFFFF, 0xFFFE]
    records = b"".join(fx.strand_record(0, i, 13, 0, 1, 0) for i in range(2))
    data, meta = fx.strand_set(0, {196: struct.pack("<6H", *codes) + b"\xff\xff", 452: records})
    roots = vh.StrandSet(data, meta).roots()
    np.testing.assert_array_equal(roots.ravel(), fe.code_values(codes))
    assert roots[0, 0] == 0.0 and not np.signbit(roots[0, 0]) and np.signbit(roots[0, 1])
    assert roots[0, 2] == 1 / 8192 and roots[1, 0] == -1 / 8192


def test_empty_records_give_empty_results():
    data, meta = fx.strand_set(0, {196: bytes(64), 212: bytes(8)})
    s = vh.StrandSet(data, meta)
    assert s.roots().shape == (0, 3) and s.metadata_words().shape == (0, 3)
    o, n = s.offsets()
    assert o.shape == (0, 3) and n.shape == (0,)


def test_short_root_stream_is_refused():
    _, _, info = fe.groom_set(strands=4, seed=1)
    streams = dict(info["streams"])
    streams[196] = streams[196][:18]  # three roots for four records
    data, meta = fx.strand_set(0, streams)
    with pytest.raises(ValueError, match="root stream is shorter than its strand records"):
        vh.StrandSet(data, meta).roots()


@pytest.mark.parametrize("streams, guided", [({}, False), ({468: b"x"}, True), ({484: b"x"}, True),
                                             ({468: b"ab", 484: b"c"}, True), ({452: b"x" * 12}, False)])
def test_guided(streams, guided):
    assert vh.StrandSet(*fx.strand_set(0, streams)).guided() is guided


def test_guided_is_false_in_layout_one():
    streams = {d: b"data" for d in fx.descriptor_offsets("strand1")}
    assert vh.StrandSet(*fx.strand_set(1, streams)).guided() is False


@pytest.mark.parametrize("layout", [0, 1])
@pytest.mark.parametrize("order", ["table", "tight", "reversed"])
@pytest.mark.wheel
def test_rebuild_matches_reference_and_is_stable(layout, order):
    rng = np.random.default_rng(layout * 7 + len(order))
    offs = fx.descriptor_offsets(f"strand{layout}")
    streams = {int(d): rng.integers(0, 256, int(rng.integers(1, 400)), dtype=np.uint8).tobytes()
               for d in rng.choice(offs, 7, replace=False)}
    aligns = {d: int(rng.choice([0, 1, 3, 16, 512])) for d in streams}
    data, meta = fx.strand_set(layout, streams, alignments=aligns, order=order, spare=b"sparebyt")
    s = vh.StrandSet(data, meta)
    once = s.rebuild({})
    assert once == fe.reference_strand_rebuild(data, meta, {})
    assert once[1][8:] == bytes(8)
    twice = vh.StrandSet(*once).rebuild({})
    assert twice == once
    assert vh.StrandSet(*twice).rebuild({}) == once
    # a replacement, a removal and a key without a descriptor
    reps = {offs[3]: bytes(range(200)), offs[5]: b"", 3: b"ignored"}
    got = s.rebuild(reps)
    assert got == fe.reference_strand_rebuild(data, meta, reps)
    for d, b in reps.items():
        if d in offs:
            assert vh.StrandSet(*got).stream(d) == b


@pytest.mark.parametrize("layout", [0, 1])
@pytest.mark.parametrize("grow", [5000, -1])
def test_rebuild_moves_the_trailer(layout, grow):
    table = f"strand{layout}"
    offs = fx.descriptor_offsets(table)
    streams = {offs[2]: bytes(range(256)) * 4, offs[6]: b"abc"}
    data, meta = fx.strand_set(layout, streams)
    t, slot = fe.STRAND_T[layout], fe.STRAND_BASE_SLOT[layout]
    s = vh.StrandSet(data, meta)
    new = bytes(len(streams[offs[2]]) + grow) if grow > 0 else b""
    out, out_meta = s.rebuild({offs[2]: new})
    old_area = fe.u32(data, slot - 4)
    base = fe.u64(data, slot)
    area = fe.u32(out, slot - 4)
    assert fe.u32(out, slot - 8) == area and fe.u64(out, slot) == base
    old_trailer = (base + old_area + 15) // 16 * 16
    new_trailer = (base + area + 15) // 16 * 16
    shift = new_trailer - old_trailer
    assert (shift > 0) == (grow > 0)
    for k in range(4):
        assert fe.u64(out, t + 12 * k) == fe.u64(data, t + 12 * k) + shift
        assert fe.u32(out, t + 12 * k + 8) == fe.u32(data, t + 12 * k + 8)
    assert fe.u32(out, fe.u64(out, t + 24)) == area
    fixup_offset, fixup_size = fe.meta_words(out_meta)
    assert fixup_offset == new_trailer + (fe.meta_words(meta)[0] - old_trailer)
    assert out[fixup_offset:] == data[fe.meta_words(meta)[0]:] and fixup_size == 20
    # the rest of the trailer travels unchanged
    assert out[new_trailer + 36: fixup_offset] == data[old_trailer + 36: fe.meta_words(meta)[0]]
    assert (out, out_meta) == fe.reference_strand_rebuild(data, meta, {offs[2]: new})
    assert vh.StrandSet(out, out_meta).stream(offs[2]) == new


def test_rebuild_refuses_a_damaged_trailer():
    data, meta = fx.strand_set(0, {212: bytes(100)})
    img = bytearray(data)
    struct.pack_into("<I", img, 632, 10**6)  # the stored area size runs past the trailer
    s = vh.StrandSet(bytes(img), meta)
    with pytest.raises(ValueError, match="stream area reaches past its trailer"):
        s.rebuild({})
    img = bytearray(data)
    struct.pack_into("<Q", img, 644 + 24, 2**63)  # the size record lies outside the image
    with pytest.raises(ValueError, match="trailer pointers lie outside the resource"):
        vh.StrandSet(bytes(img), meta).rebuild({})
    struct.pack_into("<Q", img, 644 + 24, len(data) - 20 - 3)  # four bytes would pass the end
    with pytest.raises(ValueError, match="trailer pointers lie outside the resource"):
        vh.StrandSet(bytes(img), meta).rebuild({})


@pytest.mark.parametrize(
    "options, message",
    [
        ({"layout_word": 2}, "Not a StrandHairSet"),
        ({"layout_word": 0xFFFFFFFF}, "Not a StrandHairSet"),
        ({"fixups": [636, 656, 644, 668, 680]}, "Not the Orvel StrandHairSet layout"),
        ({"fixups": [636, 644, 656, 668]}, "Not the Orvel StrandHairSet layout"),
        ({"fixups": [636, 644, 656, 668, 680, 680]}, "Not the Orvel StrandHairSet layout"),
        ({"counts": (1, 2, 1, 1)}, "Only single-LOD resident sets are supported"),
        ({"counts": (1, 1, 0, 1)}, "Only single-LOD resident sets are supported"),
        ({"counts": (7, 1, 1, 9)}, None),
    ],
)
def test_open_errors(options, message):
    data, meta = fx.strand_set(0, {212: b"x"}, **options)
    if message is None:
        vh.StrandSet(data, meta)
    else:
        with pytest.raises(ValueError, match=f"^{message}$"):
            vh.StrandSet(data, meta)


def test_open_errors_of_short_images():
    with pytest.raises(ValueError, match=SHORTER):
        vh.StrandSet(b"\0\0\0", fx.meta_bytes(3, 0))
    # layout 1 words but the four-entry table cut off
    img = struct.pack("<I", 1) + bytes(360)
    fix = struct.pack("<5I", 316, 332, 344, 356, 368)
    with pytest.raises(ValueError, match=SHORTER):
        vh.StrandSet(img + fix, fx.meta_bytes(len(img), 20))
    with pytest.raises(ValueError, match="^No stream at 0x0$"):
        vh.StrandSet(*fx.strand_set(0)).stream(0)


def test_arguments():
    data, meta = fx.strand_set(1, {4: b"abcd"})
    s = vh.StrandSet(data=data, meta=meta.hex().upper())
    assert s.stream(off=4) == b"abcd"
    with pytest.raises(TypeError) as e:
        vh.StrandSet(bytearray(data), meta)
    assert "while processing 'data'" in "".join(getattr(e.value, "__notes__", []))
    with pytest.raises(ValueError, match="^Resource meta must be 16 bytes or a hex string$"):
        vh.StrandSet(data, 16)
    with pytest.raises(TypeError):
        s.rebuild({4: "text"})
    with pytest.raises(TypeError):
        s.rebuild([(4, b"")])
    assert s.rebuild(replacements={4: [1, 2, 3]})[0] == s.rebuild({4: b"\1\2\3"})[0]
    assert vh.StrandSet.__text_signature__ == "(data, meta)"
    assert vh.StrandSet.rebuild.__text_signature__ == "($self, replacements)"
    assert vh.StrandSet.bind_roots.__text_signature__ == "($self, lod)"
    with pytest.raises(TypeError):
        class Sub(vh.StrandSet):
            pass


def test_packed_stream_size():
    probe = pytest.importorskip("vanto_hairkit_probe")
    sizes = {212: 7, 228: 9, 244: 11, 52: 100, 100: 3, 148: 1, 36: 50, 196: 12}
    for layout in (0, 1):
        data, meta = fx.strand_set(layout, {d: bytes(n) for d, n in sizes.items()})
        assert probe.res_packed_size(data, meta) == 7 + 9 + 11 + 100 + 3 + 1

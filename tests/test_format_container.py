"""The relocatable resource container: open, streams, lookups, rebuild, metadata."""

import struct

import numpy as np
import pytest

import resource_fixtures as fx

vh = pytest.importorskip("vanto_hairkit_native")
probe = pytest.importorskip("vanto_hairkit_probe")

KINDS = ["strand0", "strand1", "sim", "bind"]

SHORTER = "The resource is shorter than its layout: the file is damaged or cut off"
PAST_END = "A stream reaches past the end of the resource: the file is damaged"


def sample_streams(kind, seed=0):
    """A few streams of assorted sizes on descriptors the kind has."""
    rng = np.random.default_rng(seed)
    offs = fx.descriptor_offsets(kind)
    picks = [offs[1], offs[2], offs[5], offs[-1], offs[len(offs) // 2]]
    sizes = [1, 7, 300, 4, 0]
    return {d: rng.integers(0, 256, n, dtype=np.uint8).tobytes() for d, n in zip(picks, sizes)}


ALIGNS = {0: None, 1: 0, 2: 3, 3: 512, 4: 1}  # index into the picked descriptors -> alignment


def sample_image(kind, order="table", seed=0):
    streams = sample_streams(kind, seed)
    keys = list(streams)
    alignments = {keys[i]: a for i, a in ALIGNS.items() if a is not None}
    return fx.write(kind, streams, alignments=alignments, order=order), streams


@pytest.mark.parametrize("kind", KINDS)
def test_open_reads_layout(kind):
    (data, meta), streams = sample_image(kind, order="reversed")
    info = probe.res_open(data, meta, kind)
    base_slot, start, end, stride, _ = fx.TABLES[kind]
    assert info["base"] == fx.base_of(data, kind)
    assert info["data_end"] == struct.unpack_from("<I", meta)[0]
    assert info["length"] == len(data) and info["meta"] == meta
    assert info["fixups"][0] == base_slot or kind == "sim" and 400 in info["fixups"]
    got = [(d[4], d[0], d[1], d[2]) for d in info["descriptors"]]
    assert got == [(d, o, s, a) for d, o, s, a in fx.descriptors(data, kind)]
    assert all(d[5] == stride // 4 for d in info["descriptors"])
    if stride == 16:
        assert all(d[3] == d[0] for d in info["descriptors"])  # the fixtures write the copy
    for d, s in streams.items():
        assert probe.res_stream(data, meta, kind, d) == s


def test_container_alone_and_empty_fixups():
    data = bytes(range(40))
    info = probe.res_open(data, fx.meta_bytes(40, 0))
    assert info["fixups"] == [] and info["descriptors"] == [] and info["base"] == 0 and info["data_end"] == 40
    info = probe.res_open(data + struct.pack("<II", 7, 9), fx.meta_bytes(40, 8, b"abcdefgh"))
    assert info["fixups"] == [7, 9] and info["meta"][8:] == b"abcdefgh"


@pytest.mark.parametrize(
    "meta_of, message",
    [
        (lambda m: m[:15], "Resource meta must be 16 bytes"),
        (lambda m: m + b"\0", "Resource meta must be 16 bytes"),
        (lambda m: m.hex()[:30], "Resource meta must be 16 bytes"),
        (lambda m: "", "Resource meta must be 16 bytes"),
        (lambda m: m.hex() + "0", "Resource meta must be 16 bytes or a hex string"),
        (lambda m: m.hex()[:-2] + "zz", "Resource meta must be 16 bytes or a hex string"),
        (lambda m: m.hex()[:-2] + "é", "Resource meta must be 16 bytes or a hex string"),
        (lambda m: bytearray(m), "Resource meta must be 16 bytes or a hex string"),
        (lambda m: 5, "Resource meta must be 16 bytes or a hex string"),
        (lambda m: struct.pack("<II", 1, 4) + m[8:], "Resource and relocation sizes disagree"),
        (lambda m: struct.pack("<II", struct.unpack_from("<I", m)[0] + 2, 2) + m[8:],
         "Resource and relocation sizes disagree"),
    ],
)
def test_meta_errors(meta_of, message):
    data, meta = fx.bind_resource({0: b"abcd"})
    with pytest.raises(ValueError) as e:
        probe.res_open(data, meta_of(meta), "bind")
    assert str(e.value) == message


def test_meta_as_text():
    data, meta = fx.strand_set(0, {196: b"\1\2\3\4\5\6\0\0"}, spare=bytes(range(0xA0, 0xA8)))
    ref = probe.res_open(data, meta, "strand0")
    for text in (meta.hex(), meta.hex().upper()):
        assert probe.res_open(data, text, "strand0") == ref
    assert probe.res_meta("+a0F") == bytes([10, 15])
    assert probe.res_meta("+aff") == bytes([10, 255])
    assert probe.res_meta(b"xyz") == b"xyz"
    for bad in ("a+", "++", "+g", "-1", " 1", "0x"):
        with pytest.raises(ValueError, match="or a hex string"):
            probe.res_meta(bad)


def test_fixup_pointer_errors():
    data, meta = fx.bind_resource({0: b"abcd"})
    assert probe.res_fixup_pointer(data, meta, None, 604) == fx.base_of(data, "bind")
    with pytest.raises(ValueError, match="^No relocation at 190$"):
        probe.res_fixup_pointer(data, meta, None, 400)
    # A listed slot whose 8 bytes pass the end of the data.
    fix = struct.pack("<II", 604, len(data) - 4 - 4)
    body = data[:-4]
    with pytest.raises(ValueError, match=f"^{SHORTER}$"):
        probe.res_fixup_pointer(body + fix, fx.meta_bytes(len(body), 8), None, len(body) - 4)
    # The bind open names its missing slot in hexadecimal.
    data, meta = fx.bind_resource({0: b"abcd"}, fixups=[608])
    with pytest.raises(ValueError, match="^No relocation at 25c$"):
        probe.res_open(data, meta, "bind")


def test_descriptor_table_errors():
    data, meta = fx.sim_resource({0: b"abcd"})
    base = fx.base_of(data, "sim")
    assert probe.res_read_descriptors(data, meta, None, base, 0, 396, 12) == 33
    data_end = struct.unpack_from("<I", meta)[0]
    with pytest.raises(ValueError, match=f"^{SHORTER}$"):
        probe.res_read_descriptors(data, meta, None, base, 0, (data_end // 12 + 1) * 12, 12)
    # A stream that ends exactly at the end of the image (over the fixup table) is accepted.
    img = bytearray(data)
    struct.pack_into("<III", img, 12, len(data) - base - 6, 6, 1)
    assert probe.res_stream(bytes(img), meta, "sim", 12) == bytes(img[-6:])
    struct.pack_into("<III", img, 12, len(data) - base - 6, 7, 1)
    with pytest.raises(ValueError, match=f"^{PAST_END}$"):
        probe.res_open(bytes(img), meta, "sim")
    for off, size in ((0xFFFFFFFF, 1), (1, 0xFFFFFFFF), (0xFFFFFFFF, 0xFFFFFFFF)):
        struct.pack_into("<III", img, 12, off, size, 1)
        with pytest.raises(ValueError, match=f"^{PAST_END}$"):
            probe.res_open(bytes(img), meta, "sim")
    # A huge base pointer.
    img = bytearray(data)
    struct.pack_into("<Q", img, 400, 0xFFFFFFFFFFFFFF00)
    with pytest.raises(ValueError, match=f"^{PAST_END}$"):
        probe.res_open(bytes(img), meta, "sim")


@pytest.mark.parametrize("kind", KINDS)
def test_stream_area_inside_header_is_refused(kind):
    header_end = fx.TABLES[kind][4]
    data, meta = fx.write(kind, {fx.descriptor_offsets(kind)[0]: b"abcd"})
    img = bytearray(data)
    struct.pack_into("<Q", img, fx.TABLES[kind][0], header_end - 4)
    with pytest.raises(ValueError, match="^The resource is damaged: its stream area starts inside the header$"):
        probe.res_open(bytes(img), meta, kind)


@pytest.mark.parametrize("alignment, ok", [(1 << 20, True), ((1 << 20) + 256, False), (4097, False),
                                           (0xFFFFFFFF, False), (1 << 31, False)])
def test_huge_alignments_are_refused(alignment, ok):
    doff = 36
    data, meta = fx.bind_resource({doff: b"x" * 5}, alignments={doff: alignment}, order="tight")
    if ok:
        probe.res_open(data, meta, "bind")
        rebuilt, _ = probe.res_rebuild(data, meta, "bind", {})
        assert struct.unpack_from("<I", rebuilt, doff)[0] % alignment == 0
    else:
        with pytest.raises(ValueError, match=f"^The resource is damaged: a stream asks for an alignment of {alignment} bytes$"):
            probe.res_open(data, meta, "bind")


def test_huge_alignment_of_an_empty_stream_matters_only_once_it_has_content():
    doff, other = 36, 24
    data, meta = fx.bind_resource({doff: b"", other: b"y" * 3}, alignments={doff: 1 << 31}, order="tight")
    probe.res_open(data, meta, "bind")  # an empty stream is never padded
    rebuilt, _ = probe.res_rebuild(data, meta, "bind", {})
    assert struct.unpack_from("<I", rebuilt, doff + 4)[0] == 0
    with pytest.raises(ValueError, match=f"^The resource is damaged: a stream asks for an alignment of {1 << 31} bytes$"):
        probe.res_rebuild(data, meta, "bind", {doff: b"z"})


def test_stream_by_name():
    data, meta = fx.strand_set(0, {452: b"r" * 24})
    assert probe.res_stream(data, meta, "strand0", 452) == b"r" * 24
    assert probe.res_stream(data, meta, "strand0", 468) == b""
    with pytest.raises(ValueError, match="^No stream at 0x0$"):
        probe.res_stream(data, meta, "strand0", 0)
    data, meta = fx.strand_set(1)
    with pytest.raises(ValueError, match="^No stream at 0x1c4$"):
        probe.res_stream(data, meta, "strand1", 452)
    with pytest.raises(OverflowError):
        probe.res_stream(data, meta, "strand1", -1)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("order", ["table", "tight", "reversed"])
def test_rebuild_matches_reference_and_is_idempotent(kind, order):
    (data, meta), streams = sample_image(kind, order)
    once, meta1 = probe.res_rebuild(data, meta, kind, {})
    assert (once, meta1) == fx.reference_rebuild(data, meta, kind, {})
    assert meta1[8:] == bytes(8)
    if order == "table":  # the fixtures lay streams out as a rebuild does
        body = struct.unpack_from("<I", meta1)[0]
        assert once[:body] == data[:body]
    assert probe.res_rebuild(once, meta1, kind, {}) == (once, meta1)
    assert probe.res_rebuild(once, meta1.hex(), kind, {}) == (once, meta1)
    for d, s in streams.items():
        assert probe.res_stream(once, meta1, kind, d) == s
    for d, off, size, a in fx.descriptors(once, kind):
        if size:
            assert off % fx.placement_unit(a) == 0 and off % 256 == 0


def test_rebuild_units_and_alignment_words():
    for alignment, unit in [(0, 256), (1, 256), (16, 256), (3, 768), (512, 512), (4096, 4096), (768, 768), (100, 6400)]:
        assert probe.res_stream_unit(alignment) == unit
    streams = {0: b"a", 12: b"bb", 24: b"c" * 3}
    data, meta = fx.bind_resource(streams, alignments={0: 0, 12: 3, 24: 512}, order="tight")
    out, _ = probe.res_rebuild(data, meta, "bind", {})
    entries = {d: (o, s, a) for d, o, s, a in fx.descriptors(out, "bind")}
    assert entries[0] == (0, 1, 0)  # alignment 0 is written back as 0
    assert entries[12] == (768, 2, 3)
    assert entries[24] == (1024, 3, 512)
    assert entries[36] == (1027, 0, 16)  # empty streams take the current end, no padding


@pytest.mark.parametrize("kind", KINDS)
def test_rebuild_with_replacements(kind):
    (data, meta), streams = sample_image(kind, "tight", seed=3)
    keys = list(streams)
    reps = {
        keys[0]: b"",  # emptied
        keys[1]: bytearray(b"\x01\x02\x03"),
        keys[4]: [0, 255, 7] * 100,  # an empty stream filled
        0xFFFF: b"nobody",  # names no descriptor
    }
    out, meta2 = probe.res_rebuild(data, meta, kind, reps)
    assert (out, meta2) == fx.reference_rebuild(data, meta, kind, {k: bytes(v) for k, v in reps.items()})
    assert probe.res_stream(out, meta2, kind, keys[0]) == b""
    assert probe.res_stream(out, meta2, kind, keys[1]) == b"\x01\x02\x03"
    assert probe.res_stream(out, meta2, kind, keys[4]) == bytes([0, 255, 7] * 100)
    assert probe.res_stream(out, meta2, kind, keys[2]) == streams[keys[2]]
    # An emptied stream takes the current end as its offset.
    entries = {d: (o, s) for d, o, s, _ in fx.descriptors(out, kind)}
    prev = [d for d in fx.descriptor_offsets(kind) if d < keys[0]]
    end = max((o + s for d, (o, s) in entries.items() if d in prev), default=0)
    assert entries[keys[0]] == (end, 0)


def test_replacement_dict_conversion():
    assert probe.res_replacements({4: b"ab", 20: bytearray(b"c"), 36: [1, 2], 52: (), 68: range(3)}) == {
        4: b"ab", 20: b"c", 36: b"\1\2", 52: b"", 68: b"\0\1\2"}
    for bad, exc in [({4: "text"}, TypeError), ({4: [256]}, ValueError), ({4: [-1]}, ValueError),
                     ({4: [1.5]}, TypeError), ({-1: b""}, OverflowError), ({"a": b""}, TypeError),
                     ([(4, b"")], TypeError), ({4: 5}, TypeError)]:
        with pytest.raises(exc) as e:
            probe.res_replacements(bad)
        assert "replacements" in "".join(getattr(e.value, "__notes__", []))


def test_lookups():
    rng = np.random.default_rng(5)
    recs = rng.integers(0, 2**32, (3, 3), dtype=np.uint32)
    pairs = rng.integers(0, 256, (4, 8), dtype=np.uint8)
    data, meta = fx.strand_set(0, {452: recs.tobytes() + b"xx", 4: pairs.tobytes() + b"\7" * 7})
    assert np.array_equal(probe.res_lookup(data, meta, "strand0", "records", 452), recs)
    assert np.array_equal(probe.res_lookup(data, meta, "strand0", "pairs"), pairs)
    words = probe.res_lookup(data, meta, "strand0", "words", 452)
    assert words.dtype == np.uint32 and np.array_equal(words, np.frombuffer(recs.tobytes() + b"xx"[:0], np.uint32))
    assert probe.res_lookup(data, meta, "strand0", "slice", 452) == recs.tobytes() + b"xx"
    assert probe.res_lookup(data, meta, "strand0", "records", 468).shape == (0, 3)
    quads = struct.pack("<IiiI", 1, -2, 3, 4) + struct.pack("<IiiI", 5, 6, -7, 8) + b"\0" * 15
    data, meta = fx.sim_resource({312: quads})
    assert probe.res_lookup(data, meta, "sim", "quads") == [(1, -2, 3, 4), (5, 6, -7, 8)]
    with pytest.raises(vh.PanicException, match="valid descriptor offset"):
        probe.res_lookup(data, meta, "sim", "words", 313)
    data, meta = fx.strand_set(1)
    with pytest.raises(vh.PanicException, match="valid descriptor offset"):
        probe.res_lookup(data, meta, "strand1", "records", 452)


@pytest.mark.parametrize("kind", KINDS)
def test_clone(kind):
    (data, meta), _ = sample_image(kind)
    assert probe.res_clone_equal(data, meta, kind)


def test_sim_fixture_cpu_arrays():
    pts = np.arange(6, dtype=np.float32).tobytes()
    data, meta = fx.sim_resource({36: b"\0" * 8}, cpu={420: (2, pts), 408: (0, b""), 504: (1, b"\1\0\0\0")})
    info = probe.res_open(data, meta, "sim")
    assert info["fixups"] == [400, 412, 424, 508]
    count, ptr = struct.unpack_from("<IQ", data, 420)
    assert count == 2 and data[ptr: ptr + 24] == pts and ptr % 16 == 0
    assert struct.unpack_from("<Q", data, 412)[0] == ptr  # an empty array points at the next one
    assert struct.unpack_from("<Q", data, 508)[0] == info["data_end"] - 16


def test_header_words_and_binding_fixture():
    bary, tris = fx.binding_streams([(0.25, 0.5), (1 / 3, 0.1)], [(1, 2, 3), (65535, 0, 7)])
    data, meta = fx.bind_resource({0: bary, 72: tris})
    fixup_offset = struct.unpack_from("<I", meta)[0]
    assert probe.res_header_word(data, meta, "bind", 600, 4) == 256 + len(tris)  # the stream-area size
    assert probe.res_header_word(data, meta, "bind", 604, 8) == fx.base_of(data, "bind")
    assert probe.res_header_word(data, meta, "bind", fixup_offset - 4, 4) == struct.unpack_from("<I", data, fixup_offset - 4)[0]
    for at, width in ((fixup_offset - 3, 4), (fixup_offset - 4, 8), (2**64 - 2, 4)):
        with pytest.raises(ValueError, match=f"^{SHORTER}$"):
            probe.res_header_word(data, meta, "bind", at, width)
    w, v = probe.bindings(probe.res_stream(data, meta, "bind", 0), probe.res_stream(data, meta, "bind", 72))
    assert v.tolist() == [[1, 2, 3], [65535, 0, 7]]
    assert w[0].tolist() == [0.25, 0.5, 0.25] and abs(w[1, 0] - 1 / 3) < 1e-3

"""BindResource: open, guided, rebuild, the level-0 bindings."""

import struct

import numpy as np
import pytest

import resource_fixtures as fx
import resource_fixtures_ext as fe

vh = pytest.importorskip("vanto_hairkit_native")

LAYOUT = "Not the Orvel StrandHairBindResource layout"


@pytest.mark.parametrize("fixups", [[604, 604], [604, 8], [8], [], [605]])
def test_other_fixup_tables_are_refused(fixups):
    with pytest.raises(ValueError, match=f"^{LAYOUT}$"):
        vh.BindResource(*fx.bind_resource({0: b"abcd"}, fixups=fixups))


@pytest.mark.parametrize(
    "streams, guided",
    [
        ({}, False),
        ({72: b"x" * 6, 216: b"ab", 84: b"y" * 6}, False),
        ({48: b"abcd"}, True),
        ({0: b"a"}, True),
        ({60: b"abcd", 72: b"x" * 6}, True),
        ({588: b"z"}, False),
    ],
)
def test_guided(streams, guided):
    assert vh.BindResource(*fx.bind_resource(streams)).guided() is guided


@pytest.mark.parametrize("order", ["table", "tight", "reversed"])
@pytest.mark.parametrize("gap", [0, 5, 40])
def test_rebuild(order, gap):
    rng = np.random.default_rng(len(order) + gap)
    streams = {d: rng.integers(0, 256, int(rng.integers(1, 300)), dtype=np.uint8).tobytes()
               for d in (0, 36, 72, 216, 300, 588)}
    aligns = {0: 4, 72: 2, 216: 0, 300: 3, 588: 512}
    data, meta = fx.bind_resource(streams, alignments=aligns, order=order, gap=gap, spare=b"abcdefgh")
    b = vh.BindResource(data, meta)
    out, out_meta = b.rebuild({})
    assert (out, out_meta) == fe.reference_bind_rebuild(data, meta, {})
    assert out_meta[8:] == bytes(8) and fe.meta_words(out_meta)[1] == 4
    base = fe.u64(out, 604)
    assert fe.u32(out, 600) == max(o + s for _, o, s, _ in fx.descriptors(out, "bind"))
    assert all(o % fx.placement_unit(a) == 0 for _, o, s, a in fx.descriptors(out, "bind") if s)
    assert len(out) == fe.meta_words(out_meta)[0] + 4 and fe.meta_words(out_meta)[0] % 16 == 0
    assert base == fe.u64(data, 604)
    assert vh.BindResource(out, out_meta).rebuild({}) == (out, out_meta)
    emptied = vh.BindResource(*b.rebuild({72: b""}))
    assert emptied.stream(72) == b""
    descs = {d: (o, s) for d, o, s, _ in fx.descriptors(b.rebuild({72: b""})[0], "bind")}
    assert descs[72] == (descs[36][0] + descs[36][1], 0)  # the current end as offset


def test_level_zero_bindings():
    probe = pytest.importorskip("vanto_hairkit_probe")
    rng = np.random.default_rng(8)
    bary, tris = fx.binding_streams(rng.random((7, 2)), rng.integers(0, 65536, (5, 3)))
    data, meta = fx.bind_resource({0: bary + b"\1\2", 72: tris + b"\3", 12: b"other"})
    w, t = probe.res_bind_bindings(data, meta)
    ew, et = fe.decoded_bindings(bary, tris)
    np.testing.assert_array_equal(w, ew)
    np.testing.assert_array_equal(t, et)
    assert w.shape == (7, 3) and t.shape == (5, 3) and t.dtype == np.uint32


def test_open_errors_and_stream():
    data, meta = fx.bind_resource({0: b"abcd"})
    img = bytearray(data)
    struct.pack_into("<Q", img, 604, len(img) + 1)
    with pytest.raises(ValueError, match="^A stream reaches past the end of the resource"):
        vh.BindResource(bytes(img), meta)
    b = vh.BindResource(data, meta.hex())
    assert b.stream(0) == b"abcd"
    with pytest.raises(ValueError, match="^No stream at 0x258$"):
        b.stream(600)
    assert vh.BindResource.__text_signature__ == "(data, meta)"
    assert vh.BindResource.guided.__text_signature__ == "($self)"

"""Mutated resource images (fixed seeds): every one must open cleanly or raise ValueError.

An image that opens is read stream by stream, rebuilt, reopened and rebuilt again (the second
rebuild must equal the first); `res_exercise` returns False when the open refuses the image.
Anything else (PanicException, a crash, a sanitizer report in `make test-asan`) is a failure.
"""

import struct

import numpy as np
import pytest

import resource_fixtures as fx

vh = pytest.importorskip("vanto_hairkit_native")
probe = pytest.importorskip("vanto_hairkit_probe")

KINDS = ["strand0", "strand1", "sim", "bind"]
PER_KIND = 3000

KNOWN = (
    "Resource meta must be 16 bytes",
    "Resource and relocation sizes disagree",
    "No relocation at ",
    "The resource is shorter than its layout: the file is damaged or cut off",
    "A stream reaches past the end of the resource: the file is damaged",
    "The resource is damaged: ",
)

HUGE = [0xFFFFFFFF, 0xFFFFFFF0, 0x80000000, 0x7FFFFFFF, 0x10000000, 1 << 20, (1 << 20) + 1, 4096, 768, 3, 0]


def seeds(kind, rng):
    offs = fx.descriptor_offsets(kind)
    out = []
    for order in ("table", "tight", "reversed"):
        streams = {int(d): rng.integers(0, 256, int(rng.integers(0, 600)), dtype=np.uint8).tobytes()
                   for d in rng.choice(offs, 6, replace=False)}
        aligns = {d: int(rng.choice([0, 1, 3, 16, 256, 512, 4096])) for d in streams}
        extra = {"cpu": {420: (2, bytes(24)), 444: (1, bytes(16)), 504: (0, b"")}} if kind == "sim" else {}
        out.append(fx.write(kind, streams, alignments=aligns, order=order, **extra))
    return out


def pick(rng, values):
    return values[int(rng.integers(0, len(values)))]


def put(buf, fmt, at, value):
    if at + struct.calcsize(fmt) <= len(buf):
        struct.pack_into(fmt, buf, at, value)


def mutate(kind, data, meta, rng):
    img = bytearray(data)
    meta = bytearray(meta)
    base_slot, start, end, stride, header_end = fx.TABLES[kind]
    what = rng.integers(0, 8)
    if what == 0 and img:  # flipped bytes anywhere
        for _ in range(rng.integers(1, 9)):
            img[rng.integers(0, len(img))] ^= int(rng.integers(1, 256))
    elif what == 1 and len(img) >= header_end:  # flipped bytes in the header
        for _ in range(rng.integers(1, 5)):
            img[rng.integers(0, header_end)] ^= 1 << int(rng.integers(0, 8))
    elif what == 2:  # a cut tail, with the meta kept or made to agree
        cut = int(rng.integers(0, len(img)))
        fixup_size = struct.unpack_from("<I", meta, 4)[0]
        img = img[:cut]
        if rng.integers(0, 2) and cut >= fixup_size:
            struct.pack_into("<I", meta, 0, cut - fixup_size)
    elif what == 3:  # huge or odd offsets and sizes
        d = start + stride * int(rng.integers(0, (end - start) // stride))
        word = int(rng.integers(0, 2))
        value = pick(rng, HUGE) if rng.integers(0, 2) else int(rng.integers(0, 2**32))
        put(img, "<I", d + 4 * word, value)
    elif what == 4:  # huge alignments
        d = start + stride * int(rng.integers(0, (end - start) // stride))
        value = pick(rng, HUGE) if rng.integers(0, 2) else 1 << int(rng.integers(0, 32))
        put(img, "<I", d + 8, value)
    elif what == 5:  # the base pointer
        value = pick(rng, [0, header_end - 1, header_end, len(img), len(img) + 1, 2**63, 2**64 - 1,
                           int(rng.integers(0, 2**63))])
        put(img, "<Q", base_slot, value)
    elif what == 6:  # the metadata words
        word = int(rng.integers(0, 2))
        value = pick(rng, HUGE) if rng.integers(0, 2) else int(rng.integers(0, len(img) + 8))
        struct.pack_into("<I", meta, 4 * word, value)
    elif what == 7:  # the fixup table words
        fixup_offset = struct.unpack_from("<I", meta)[0]
        n = (len(img) - fixup_offset) // 4
        if n > 0:
            k = int(rng.integers(0, n))
            value = pick(rng, [base_slot, base_slot + 4, header_end, len(img), 0xFFFFFFFF,
                               int(rng.integers(0, 2**32))])
            put(img, "<I", fixup_offset + 4 * k, value)
    return bytes(img), bytes(meta)


@pytest.mark.parametrize("kind", KINDS)
def test_mutated_images_open_or_refuse(kind):
    rng = np.random.default_rng(["strand0", "strand1", "sim", "bind"].index(kind) + 100)
    originals = seeds(kind, rng)
    for data, meta in originals:
        assert probe.res_exercise(data, meta, kind)
    opened = 0
    for i in range(PER_KIND):
        data, meta = originals[i % len(originals)]
        for _ in range(int(rng.integers(1, 3))):
            data, meta = mutate(kind, data, meta, rng)
        opened += probe.res_exercise(data, meta, kind)
        if i % 10 == 0:  # the Python road: the refusal is a ValueError with one of the texts
            try:
                probe.res_open(data, meta.hex() if i % 20 == 0 else meta, kind)
            except ValueError as e:
                assert str(e).startswith(KNOWN), str(e)
    assert 0 < opened < PER_KIND  # both roads were taken

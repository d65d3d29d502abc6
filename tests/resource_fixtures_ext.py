"""More of the resource fixture kit: images with content for the resource classes, and pure
Python references of the kinds' rebuilds and readers (independent oracles).

    data, meta, info = groom_set(strands=5, seed=1)     # layout-0 set with packed strands
    data, meta = bind_set({0: (bary, tris)})             # layout-1 set with level bindings
    out, out_meta = reference_strand_rebuild(data, meta, {452: records})
"""

import struct

import numpy as np

import resource_fixtures as fx

STRAND_T = {0: 644, 1: 332}
STRAND_BASE_SLOT = {0: 636, 1: 316}


def u32(data, at):
    return struct.unpack_from("<I", data, at)[0]


def u64(data, at):
    return struct.unpack_from("<Q", data, at)[0]


def meta_words(meta):
    return struct.unpack_from("<II", meta)


def random_strands(rng, strands, lo=1, hi=12, scale=0.02):
    counts = [int(c) for c in rng.integers(lo, hi + 1, strands)]
    points = rng.normal(size=(sum(counts), 3)) * scale
    return points, counts


def groom_set(strands=5, seed=0, extra=None, **options):
    """A layout-0 strand set holding `strands` random strands. Returns (data, meta, info) with
    info = {"points", "counts", "roots", "streams"}."""
    rng = np.random.default_rng(seed)
    points, counts = random_strands(rng, strands)
    streams, roots = fx.groom_streams(points, counts)
    streams.update(extra or {})
    data, meta = fx.strand_set(0, streams, **options)
    return data, meta, {"points": points, "counts": counts, "roots": np.array(roots).reshape(-1, 3),
                        "streams": streams}


def bind_set(levels, **options):
    """A layout-1 strand set: levels = {lod: (barycentric pairs (n, 2), triangles (m, 3))}."""
    streams = {}
    for lod, (bary, tris) in levels.items():
        b, t = fx.binding_streams(bary, tris)
        streams[4 + 16 * lod] = b
        streams[100 + 16 * lod] = t
    return fx.strand_set(1, streams, **options)


def decoded_bindings(bary_bytes, tri_bytes):
    """(u, v, 1 - (u + v)) per 4 bytes and three vertex numbers per 6 bytes, with NumPy."""
    uv = np.frombuffer(bary_bytes[: len(bary_bytes) // 4 * 4], np.float16).astype(np.float64).reshape(-1, 2)
    w = np.column_stack([uv, 1.0 - (uv[:, 0] + uv[:, 1])]) if len(uv) else np.zeros((0, 3))
    t = np.frombuffer(tri_bytes[: len(tri_bytes) // 6 * 6], np.uint16).astype(np.uint32).reshape(-1, 3)
    return w, t


def code_values(codes):
    """16-bit vector codes read back: (code >> 1) / 8192, negative when the low bit is 0."""
    codes = np.asarray(codes, np.uint16)
    mag = (codes >> 1).astype(np.float64) / 8192
    return np.where(codes & 1, mag, -mag)


def expected_offsets(points, counts, roots, exponent=13):
    """The offsets a reader decodes: rint((p - r) 2^e) / 2^e with the root row zero."""
    rows = []
    at = 0
    for i, n in enumerate(counts):
        d = points[at: at + n] - roots[i]
        q = np.round(d * 2.0 ** exponent) / 2.0 ** exponent
        q = np.copysign(q, d)
        q[0] = 0.0
        rows.append(q)
        at += n
    return np.concatenate(rows) if rows else np.zeros((0, 3))


def reference_strand_rebuild(data, meta, replacements):
    """A strand set's rebuild, written from its description with struct."""
    layout = u32(data, 0)
    table = f"strand{layout}"
    t, slot = STRAND_T[layout], STRAND_BASE_SLOT[layout]
    fixup_offset, fixup_size = meta_words(meta)
    base = fx.base_of(data, table)
    stored = u32(data, slot - 4)
    body, _ = fx.reference_rebuild(data[:fixup_offset] + b"", fx.meta_bytes(fixup_offset, 0), table, replacements)
    out = bytearray(body)
    end = len(out)
    out += bytes(fx.align_up(end, 16) - end)
    f = len(out)
    p = (base + stored + 15) // 16 * 16
    out += data[p:fixup_offset]
    d = (f - p) % 2**64
    size = end - base
    struct.pack_into("<II", out, slot - 8, size, size)
    for k in range(4):
        struct.pack_into("<Q", out, t + 12 * k, (u64(data, t + 12 * k) + d) % 2**64)
    r = (u64(data, t + 24) + d) % 2**64
    struct.pack_into("<I", out, r, size)
    return bytes(out) + data[fixup_offset:], fx.meta_bytes(len(out), fixup_size)


def reference_bind_rebuild(data, meta, replacements):
    fixup_offset, fixup_size = meta_words(meta)
    body, _ = fx.reference_rebuild(data[:fixup_offset], fx.meta_bytes(fixup_offset, 0), "bind", replacements)
    out = bytearray(body)
    struct.pack_into("<I", out, 600, len(out) - fx.base_of(data, "bind"))
    out += bytes(fx.align_up(len(out), 16) - len(out))
    return bytes(out) + data[fixup_offset:], fx.meta_bytes(len(out), fixup_size)


def reference_sim_rebuild(data, meta, gpu, cpu):
    fixup_offset, fixup_size = meta_words(meta)
    fixups = [u32(data, fixup_offset + 4 * k) for k in range(fixup_size // 4)]
    body, _ = fx.reference_rebuild(data[:fixup_offset], fx.meta_bytes(fixup_offset, 0), "sim", gpu)
    out = bytearray(body)
    struct.pack_into("<I", out, 396, len(out) - fx.base_of(data, "sim"))
    out += bytes(fx.align_up(len(out), 16) - len(out))
    listed = [c for c in fx.SIM_CPU if c + 4 in fixups]
    old = {c: u64(data, c + 4) for c in listed}
    pending = []
    for c in listed:
        if c in cpu:
            count, blob = cpu[c]
            blob = bytes(blob)
        else:
            count = u32(data, c)
            size = {420: 12, 444: 16}.get(c, 4)
            if count == 1 and c not in (420, 444):
                higher = [q for q in old.values() if q > old[c]]
                nxt = min(higher) if higher else fixup_offset
                size = 16 if nxt - old[c] == 16 else 4
            blob = data[old[c]: old[c] + count * size] if count else b""
            assert len(blob) == count * size
        struct.pack_into("<I", out, c, count)
        pending.append(c)
        if blob:
            for q in pending:
                struct.pack_into("<Q", out, q + 4, len(out))
            pending = []
            out += blob
            out += bytes(fx.align_up(len(out), 16) - len(out))
    for q in pending:
        struct.pack_into("<Q", out, q + 4, len(out))
    return bytes(out) + data[fixup_offset:], fx.meta_bytes(len(out), fixup_size)


def reference_guides(words, tags):
    starts, widths, out_tags = [], [], []
    for j in range(len(words) - 1):
        width, start = words[j] & 63, words[j] >> 6
        n = ((words[j + 1] >> 6) - start) // width
        for i in range(n):
            starts.append(start + width * i)
            widths.append(width)
            out_tags.append(tags[j])
    return starts, widths, out_tags


def run_words(runs, end):
    """Guide run words for runs [(first point, width)] closed by a last word at `end`."""
    return fx.u32s([(s << 6) | w for s, w in runs] + [end << 6])


# --- mutated images ---------------------------------------------------------------------------

HUGE = [0xFFFFFFFF, 0xFFFFFFF0, 0x80000000, 0x7FFFFFFF, 0x10000000, 1 << 20, 4096, 255, 16, 12, 3, 1, 0]


def _put(buf, fmt, at, value):
    if 0 <= at and at + struct.calcsize(fmt) <= len(buf):
        struct.pack_into(fmt, buf, at, value)


def _pick(rng, values):
    return values[int(rng.integers(0, len(values)))]


def _stream_span(img, kind, doff):
    """(start, size) of a stream in a (possibly damaged) image, or None."""
    try:
        base = fx.base_of(img, kind)
        for d, off, size, _ in fx.descriptors(img, kind):
            if d == doff and base + off + size <= len(img):
                return base + off, size
    except struct.error:
        pass
    return None


# Header words worth damaging, per kind: (offset, format).
KIND_WORDS = {
    "strand0": [(0, "<I"), (628, "<I"), (632, "<I"), (644, "<Q"), (652, "<I"), (656, "<Q"), (664, "<I"),
                (668, "<Q"), (676, "<I"), (680, "<Q")],
    "strand1": [(0, "<I"), (308, "<I"), (312, "<I"), (332, "<Q"), (340, "<I"), (344, "<Q"), (352, "<I"),
                (356, "<Q"), (364, "<I"), (368, "<Q")],
    "sim": [(c, "<I") for c in fx.SIM_CPU] + [(c + 4, "<Q") for c in fx.SIM_CPU],
    "bind": [(600, "<I")],
}
# Streams whose contents the readers interpret.
KIND_STREAMS = {"strand0": [452, 196, 212, 580], "strand1": [4, 100, 52], "sim": [36, 0, 252], "bind": [0, 72]}


def mutate(kind, data, meta, rng, streams=None):
    """One random damage: flipped bytes, odd header words, descriptor words, the base pointer,
    the metadata, the fixup table, or the contents of a stream the readers interpret (`streams`,
    default KIND_STREAMS[kind])."""
    streams = streams or KIND_STREAMS[kind]
    img = bytearray(data)
    meta = bytearray(meta)
    base_slot, start, end, stride, header_end = fx.TABLES[kind]
    what = int(rng.integers(0, 9))
    if what == 0 and img:
        for _ in range(int(rng.integers(1, 9))):
            img[int(rng.integers(0, len(img)))] ^= int(rng.integers(1, 256))
    elif what == 1:
        at, fmt = _pick(rng, KIND_WORDS[kind])
        bits = 8 * struct.calcsize(fmt)
        value = _pick(rng, HUGE + [len(img), len(img) - 4, len(img) + 16]) if rng.integers(0, 2) else \
            int(rng.integers(0, 2**63)) % (1 << bits)
        _put(img, fmt, at, value % (1 << bits))
    elif what == 2:
        d = start + stride * int(rng.integers(0, (end - start) // stride))
        _put(img, "<I", d + 4 * int(rng.integers(0, 3)), _pick(rng, HUGE) if rng.integers(0, 2)
             else int(rng.integers(0, 2**32)))
    elif what == 3:
        _put(img, "<Q", base_slot, _pick(rng, [0, header_end - 16, header_end, len(img), 2**64 - 1]))
    elif what == 4 and img:
        cut = int(rng.integers(0, len(img)))
        fixup_size = struct.unpack_from("<I", meta, 4)[0]
        img = img[:cut]
        if rng.integers(0, 2) and cut >= fixup_size:
            struct.pack_into("<I", meta, 0, cut - fixup_size)
    elif what == 5:
        fixup_offset = struct.unpack_from("<I", meta)[0]
        n = (len(img) - fixup_offset) // 4
        if n > 0:
            k = int(rng.integers(0, n))
            _put(img, "<I", fixup_offset + 4 * k, _pick(rng, [base_slot, base_slot + 4, 424, 508, 0xFFFFFFFF]))
    else:  # stream contents
        span = _stream_span(img, kind, _pick(rng, streams))
        if span and span[1]:
            s, n = span
            for _ in range(int(rng.integers(1, 4))):
                at = s + int(rng.integers(0, n))
                if kind == "sim" and rng.integers(0, 4) == 0:  # keep guide counts small
                    img[at] ^= 1 << int(rng.integers(0, 8))
                else:
                    img[at] = int(rng.integers(0, 256))
            if rng.integers(0, 3) == 0:  # a stream shorter or longer than the readers expect
                d = _pick(rng, streams)
                if start <= d < end:
                    old = struct.unpack_from("<I", img, d + 4)[0]
                    _put(img, "<I", d + 4, min(max(0, old + int(rng.integers(-13, 14))), 0xFFFFFFFF))
    return bytes(img), bytes(meta)

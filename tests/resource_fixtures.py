"""Minimal valid resource images for the tests, written with `struct` from a short description.

Every writer returns `(data, meta)`: the image bytes and its 16 metadata bytes. Streams are
given as a dict {descriptor offset: bytes}; every other descriptor of the layout is empty.

    data, meta = strand_set(0, {196: roots, 452: records, 212: xs, 228: ys, 244: zs})
    data, meta = strand_set(1, {4: bary, 100: tris}, flag=1)
    data, meta = sim_resource({36: words, 0: tags}, cpu={420: (2, points_bytes)})
    data, meta = bind_resource({0: bary, 72: tris}, alignments={72: 16})

Options shared by the writers:
- `alignments`: {descriptor offset: alignment word} (default 16 for every descriptor);
- `order`: "table" lays the streams out in table order at their placement unit (what a
  rebuild produces), "tight" puts them back to back in table order without padding,
  "reversed" back to back in reverse table order;
- `base`: start of the stream area (default: the end of the header rounded up to 16);
- `spare`: the 8 spare metadata bytes.

The module also holds small reference implementations used as independent oracles: the
container's rebuild (`reference_rebuild`), the descriptor table reader (`descriptors`) and the
strand packer (`reference_pack`).
"""

import math
import struct

# (base_slot, first descriptor, end of the descriptor table, stride, header end)
TABLES = {
    "strand0": (636, 4, 628, 16, 692),
    "strand1": (316, 4, 308, 16, 380),
    "sim": (400, 0, 396, 12, 636),
    "bind": (604, 0, 600, 12, 612),
}
SIM_CPU = [408 + 12 * k for k in range(19)]


def align_up(n, unit):
    return (n + unit - 1) // unit * unit


def placement_unit(alignment):
    a = alignment or 1
    return a * 256 // math.gcd(a, 256)


def meta_bytes(fixup_offset, fixup_size, spare=b"\0" * 8):
    assert len(spare) == 8
    return struct.pack("<II", fixup_offset, fixup_size) + bytes(spare)


def descriptor_offsets(table):
    _, start, end, stride, _ = TABLES[table]
    return list(range(start, end, stride))


def _stream_area(table, streams, alignments, order):
    """Lays out the streams; returns (area bytes, {doff: (offset, size, alignment)})."""
    offs = descriptor_offsets(table)
    unknown = set(streams) - set(offs)
    assert not unknown, f"no descriptor at {sorted(unknown)} in {table}"
    seq = list(reversed(offs)) if order == "reversed" else offs
    area = bytearray()
    entries = {}
    for d in seq:
        s = bytes(streams.get(d, b""))
        a = alignments.get(d, 16)
        if order == "table" and s:
            area += bytes(align_up(len(area), placement_unit(a)) - len(area))
        entries[d] = (len(area), len(s), a)
        area += s
    return bytes(area), entries


def _write_descriptors(header, table, entries):
    _, start, end, stride, _ = TABLES[table]
    for d in range(start, end, stride):
        off, size, a = entries[d]
        if stride == 16:
            struct.pack_into("<IIII", header, d, off, size, a, off)
        else:
            struct.pack_into("<III", header, d, off, size, a)


def strand_set(layout=0, streams=None, *, alignments=None, order="table", base=None, counts=(1, 1, 1, 1),
               flag=0, layout_word=None, fixups=None, spare=b"\0" * 8, trailer_records=4):
    """A StrandHairSet image of layout 0 (groom set) or 1 (bind set).

    The trailer holds `trailer_records` records of 16 bytes after the 16-aligned end of the
    stream area; the four table pointers name the first four of them, and the first word of
    record 2 is the stream-area size. `counts` are the four table counts (entries 1 and 2
    must be 1 for the set to open).
    """
    table = f"strand{layout}"
    streams = streams or {}
    alignments = alignments or {}
    base_slot, _, _, _, header_end = TABLES[table]
    t = 644 if layout == 0 else 332  # the four-entry table
    base = align_up(header_end, 16) if base is None else base
    area, entries = _stream_area(table, streams, alignments, order)
    header = bytearray(base)
    struct.pack_into("<I", header, 0, layout if layout_word is None else layout_word)
    _write_descriptors(header, table, entries)
    struct.pack_into("<IIQ", header, base_slot - 8, len(area), len(area), base)
    if layout == 1:
        struct.pack_into("<I", header, 324, flag)
    trailer_at = align_up(base + len(area), 16)
    for k in range(4):
        struct.pack_into("<QI", header, t + 12 * k, trailer_at + 16 * k, counts[k])
    trailer = bytearray(16 * trailer_records)
    for k in range(trailer_records):
        struct.pack_into("<I", trailer, 16 * k + 4, 0xA000 + k)  # something to carry along
    if trailer_records > 2:
        struct.pack_into("<I", trailer, 32, len(area))
    body = bytes(header) + area + bytes(trailer_at - base - len(area)) + bytes(trailer)
    words = [base_slot, t, t + 12, t + 24, t + 36] if fixups is None else list(fixups)
    fix = struct.pack(f"<{len(words)}I", *words)
    return body + fix, meta_bytes(len(body), len(fix), spare)


def sim_resource(streams=None, *, alignments=None, order="table", base=None, cpu=None, fixups=None,
                 spare=b"\0" * 8):
    """A simulation resource image.

    `cpu` maps CPU offsets (408, 420, ..., 624) to (count, bytes); listed arrays get their
    pointer slot into the fixup table (unless `fixups` is given) and are laid out after the
    16-aligned end of the stream area in count-offset order, each at a multiple of 16.
    """
    streams = streams or {}
    alignments = alignments or {}
    cpu = cpu or {}
    base = align_up(636, 16) if base is None else base
    area, entries = _stream_area("sim", streams, alignments, order)
    header = bytearray(base)
    _write_descriptors(header, "sim", entries)
    struct.pack_into("<IQ", header, 396, len(area), base)
    out = bytearray(header) + area
    out += bytes(align_up(len(out), 16) - len(out))
    pending = []
    for c in SIM_CPU:
        if c not in cpu:
            continue
        count, blob = cpu[c]
        struct.pack_into("<I", out, c, count)
        pending.append(c)
        if blob:
            for p in pending:
                struct.pack_into("<Q", out, p + 4, len(out))
            pending = []
            out += bytes(blob)
            out += bytes(align_up(len(out), 16) - len(out))
    for p in pending:
        struct.pack_into("<Q", out, p + 4, len(out))
    words = [400] + [c + 4 for c in SIM_CPU if c in cpu] if fixups is None else list(fixups)
    fix = struct.pack(f"<{len(words)}I", *words)
    return bytes(out) + fix, meta_bytes(len(out), len(fix), spare)


def bind_resource(streams=None, *, alignments=None, order="table", base=None, fixups=None, spare=b"\0" * 8,
                  gap=0):
    """A bind resource image; `gap` zero bytes stand between the stream area and the fixups
    (before the padding to 16)."""
    streams = streams or {}
    alignments = alignments or {}
    base = align_up(612, 16) if base is None else base
    area, entries = _stream_area("bind", streams, alignments, order)
    header = bytearray(base)
    _write_descriptors(header, "bind", entries)
    struct.pack_into("<IQ", header, 600, len(area), base)
    out = bytearray(header) + area + bytes(gap)
    out += bytes(align_up(len(out), 16) - len(out))
    words = [604] if fixups is None else list(fixups)
    fix = struct.pack(f"<{len(words)}I", *words)
    return bytes(out) + fix, meta_bytes(len(out), len(fix), spare)


def write(kind, streams=None, **options):
    """One writer by name: "strand0", "strand1", "sim" or "bind"."""
    if kind == "strand0":
        return strand_set(0, streams, **options)
    if kind == "strand1":
        return strand_set(1, streams, **options)
    if kind == "sim":
        return sim_resource(streams, **options)
    if kind == "bind":
        return bind_resource(streams, **options)
    raise ValueError(kind)


# --- reference readers and writers (independent oracles) -------------------------------------


def descriptors(data, table):
    """[(descriptor offset, offset, size, alignment)] of an image, read with struct."""
    _, start, end, stride, _ = TABLES[table]
    return [(d,) + struct.unpack_from("<III", data, d) for d in range(start, end, stride)]


def base_of(data, table):
    return struct.unpack_from("<Q", data, TABLES[table][0])[0]


def stream(data, table, doff):
    base = base_of(data, table)
    for d, off, size, _ in descriptors(data, table):
        if d == doff:
            return data[base + off: base + off + size]
    raise KeyError(doff)


def reference_rebuild(data, meta, table, replacements):
    """The container's rebuild plus the old fixup table appended, as (data, meta)."""
    fixup_offset, fixup_size = struct.unpack_from("<II", meta)
    base = base_of(data, table)
    stride = TABLES[table][3]
    out = bytearray(data[:base])
    for d, off, size, a in descriptors(data, table):
        src = bytes(replacements[d]) if d in replacements else data[base + off: base + off + size]
        if src:
            out += bytes(align_up(len(out) - base, placement_unit(a)) - (len(out) - base))
        new = len(out) - base
        out += src
        struct.pack_into("<III", out, d, new, len(src), a)
        if stride == 16:
            struct.pack_into("<I", out, d + 12, new)
    body = bytes(out)
    return body + data[fixup_offset:], meta_bytes(len(body), fixup_size)


def code_of(d, e):
    """The packed code of one coordinate difference at exponent e (None when it needs 32 bits)."""
    if math.isnan(d):
        m = 0
    else:
        s = abs(d) * 2.0 ** e
        if math.isinf(s):
            return None
        m = round(s)  # Python rounds halves to even
    if m >= 1 << 30:
        return None
    return 2 * m + (0 if math.copysign(1.0, d) < 0 else 1)


def reference_pack(points, counts, roots, exponents, skip):
    """Pure-Python strand packer: (x, y, z stream bytes, widths, offsets) or None."""
    per_strand = []
    at = 0
    for i, n in enumerate(counts):
        pts = points[at: at + n]
        at += n
        codes = []
        for p in pts[skip:]:
            row = [code_of(float(p[a]) - float(roots[i][a]), exponents[i]) for a in range(3)]
            if None in row:
                return None
            codes.append(row)
        largest = max((c for row in codes for c in row), default=0)
        per_strand.append((codes, largest.bit_length()))
    streams = [bytearray(), bytearray(), bytearray()]
    widths, offsets = [], []
    for codes, b in per_strand:
        offsets.append(len(streams[0]))
        widths.append(b)
        for a in range(3):
            bits = 0
            for k, row in enumerate(codes):
                bits |= row[a] << (k * b)
            nbytes = (len(codes) * b + 7) // 8
            streams[a] += bits.to_bytes(nbytes, "little") if nbytes else b""
    total = len(streams[0])
    length = align_up(total, 4) + 4
    return tuple(bytes(s) + bytes(length - total) for s in streams), widths, offsets


# --- stream contents -------------------------------------------------------------------------


def vector_codes(rows):
    """16-bit codes of (x, y, z) rows, 6 bytes a row padded to a multiple of 4, and the rows as
    a reader reconstructs them."""
    out = bytearray()
    back = []
    for row in rows:
        rec = []
        for v in row:
            v = float(v)
            m = 0 if math.isnan(v) else min(round(abs(v) * 8192), 32767)
            out += struct.pack("<H", 2 * m + (0 if math.copysign(1.0, v) < 0 else 1))
            rec.append(math.copysign(m / 8192, v))
        back.append(tuple(rec))
    out += bytes(align_up(len(out), 4) - len(out))
    return bytes(out), back


def strand_record(group, first_point, exponent, width, count, byte_offset):
    """One StrandRecord as bytes."""
    w0 = (group & 0xFF) | ((first_point & 0xFFFFFF) << 8)
    w1 = (exponent & 0xF) | ((width & 0xFF) << 8) | ((count & 0xFF) << 16) | ((first_point & 0xFF) << 24)
    return struct.pack("<III", w0, w1, byte_offset & 0xFFFFFFFF)


def groom_streams(points, counts, groups=None, exponent=13):
    """The streams of a groom strand set (layout 0) holding these strands: roots in 196 as
    16-bit codes, the points packed against the reconstructed roots without the root (212, 228,
    244), and one record per strand in 452. Returns (streams dict, reconstructed roots)."""
    starts = [sum(counts[:i]) for i in range(len(counts))]
    roots_bytes, roots = vector_codes([points[s] for s in starts])
    packed = reference_pack(points, counts, roots, [exponent] * len(counts), 1)
    assert packed is not None, "a strand reaches too far from its root"
    (xs, ys, zs), widths, offsets = packed
    groups = groups or [0] * len(counts)
    records = b"".join(strand_record(g, s, exponent, w, n, o)
                       for g, s, w, n, o in zip(groups, starts, widths, counts, offsets))
    return {196: roots_bytes, 212: xs, 228: ys, 244: zs, 452: records}, roots


def binding_streams(barycentrics, triangles):
    """A root binding's two streams: (u, v) as half floats (4 bytes a root) and the triangles
    as three u16 vertex numbers (6 bytes a root)."""
    import numpy as np

    bary = np.asarray(barycentrics, np.float64).reshape(-1, 2).astype(np.float16).tobytes()
    tris = np.asarray(triangles, np.uint16).reshape(-1, 3).tobytes()
    return bary, tris


def u32s(values):
    return struct.pack(f"<{len(values)}I", *values)

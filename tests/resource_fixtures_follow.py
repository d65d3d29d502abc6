"""Follow data for the tests: a groom strand set (streams 468, 52, 100, 148, 4) and a simulation
resource (streams 312, 264, 144, 156, guide runs 36 / 0, CPU arrays 420 / 444) written from a
short description, the follow vectors a reader must get from them (the oracle of
`StrandFollow.read`), a vectorised NumPy reader of the images, and a NumPy float32
transcription of placement.

    strands = [dict(block=0, scale=0x0C, weights=(255, 0), guides=(0, 1, 2), residuals=[(0.1, 0, 0)])]
    sim = dict(entries={0: (0, 0, 0, 0)}, kinds=[0], firsts=[0], strides=[4])
    (groom, gmeta), (simd, smeta) = follow_images(strands, sim)
    want = expected_follow(strands, sim, complex_structure=False)

Strand fields: block (byte 0 of the record), scale (header bits 0-7), weights (a, b),
guides (guide_a, guide_b, guide_c), residuals (rows of three), key (render key, bits 8-31).
Simulation fields: entries {entry index: (row, first anchor, second anchor, group)} (missing
entries are zero; `entry_count` entries in all, by default up to the end of the last block named), kinds / firsts / strides (one word per group),
guide_points (G, 3), frames (G, 4), runs [(first guide point, width)] closed at run_end, tags.
"""

import struct

import numpy as np

import resource_fixtures as fx

ENTRY = np.dtype([("row", "<u4"), ("a", "<i4"), ("b", "<i4"), ("g", "<u4")])
Q255 = np.float32(1.0 / 255.0)


def sin32(x):
    """Float32 sine rounded from the double-precision one (NumPy's own float32 sine may be a
    few units in the last place off, more than the module's)."""
    return np.sin(np.asarray(x, np.float32).astype(np.float64)).astype(np.float32)


def cos32(x):
    return np.cos(np.asarray(x, np.float32).astype(np.float64)).astype(np.float32)


def decoded(value, e):
    """A residual coordinate as the packed stream gives it back at exponent e."""
    m = round(abs(float(value)) * 2.0 ** e)
    v = m / 2.0 ** e
    return -v if np.signbit(value) else v


def _pack_fixed16(residuals, counts, exponents):
    """Every code in 16 bits: byte-aligned streams written with NumPy (large fixtures)."""
    res = np.asarray(residuals, np.float64).reshape(-1, 3)
    e = np.repeat(np.asarray(exponents, np.float64), counts)[:, None]
    m = np.rint(np.abs(res) * 2.0 ** e)
    assert (m < 2 ** 15).all(), "a residual needs more than 16 bits"
    codes = (2 * m + (~np.signbit(res)).astype(np.float64)).astype("<u2")
    streams = tuple(np.ascontiguousarray(codes[:, a]).tobytes() + bytes(4 + (-2 * len(codes)) % 4) for a in range(3))
    offsets = 2 * np.concatenate([[0], np.cumsum(counts)[:-1]]).astype(np.int64) if len(counts) else []
    return streams, [16] * len(counts), [int(o) for o in offsets]


def groom_follow_streams(strands, pairs_extra=0, width16=False, partial_record=b""):
    """The follow streams of a groom: {468, 52, 100, 148, 4: bytes}."""
    counts = [len(s["residuals"]) for s in strands]
    exps = [s.get("scale", 0) & 0xF for s in strands]
    if width16:
        res = np.concatenate([np.asarray(s["residuals"], np.float64).reshape(-1, 3) for s in strands]) \
            if strands else np.zeros((0, 3))
        (xs, ys, zs), widths, offsets = _pack_fixed16(res, counts, exps)
    else:
        res = [tuple(r) for s in strands for r in s["residuals"]]
        packed = fx.reference_pack(res, counts, [(0.0, 0.0, 0.0)] * len(strands), exps, 0)
        assert packed is not None, "a residual reaches too far to pack"
        (xs, ys, zs), widths, offsets = packed
    records = b"".join(
        struct.pack("<III", (s.get("block", 0) & 0xFF) | ((s.get("key", 0) & 0xFFFFFF) << 8),
                    (s.get("scale", 0) & 0xFF) | ((w & 0xFF) << 8) | ((n & 0xFF) << 16), o)
        for s, w, n, o in zip(strands, widths, counts, offsets))
    pairs = b"".join(struct.pack("<HHHBB", *s.get("guides", (0, 0, 0)), *s.get("weights", (0, 0))) for s in strands)
    pairs += bytes(range(8)) * pairs_extra
    return {468: records + partial_record, 52: xs, 100: ys, 148: zs, 4: pairs}


def sim_follow_streams(sim):
    entries = sim.get("entries", {})
    n = sim.get("entry_count", (max(entries, default=-1) // 256 + 1) * 256)
    table = np.zeros(n, ENTRY)
    for i, e in entries.items():
        if i < n:
            table[i] = e
    streams = {312: table.tobytes(), 264: fx.u32s(sim.get("kinds", [])), 144: fx.u32s(sim.get("firsts", [])),
               156: fx.u32s(sim.get("strides", []))}
    runs = sim.get("runs")
    if runs:
        streams[36] = fx.u32s([(s << 6) | w for s, w in runs] + [sim["run_end"] << 6])
        streams[0] = fx.u32s(sim.get("tags", [0] * len(runs)))
    cpu = {}
    if sim.get("guide_points") is not None:
        gp = np.asarray(sim["guide_points"], np.float32).reshape(-1, 3)
        cpu[420] = (len(gp), gp.tobytes())
    if sim.get("frames") is not None:
        fr = np.asarray(sim["frames"], np.float32).reshape(-1, 4)
        cpu[444] = (len(fr), fr.tobytes())
    return streams, cpu


def follow_images(strands, sim, *, pairs_extra=0, width16=False, partial_record=b"", groom_extra=None,
                  order="table"):
    """((groom data, meta), (sim data, meta)) holding the described follow."""
    gs = groom_follow_streams(strands, pairs_extra, width16, partial_record)
    gs.update(groom_extra or {})
    ss, cpu = sim_follow_streams(sim)
    return fx.strand_set(0, gs, order=order), fx.sim_resource(ss, cpu=cpu, order=order)


# --- the oracle of the reader ------------------------------------------------------------------


def expected_follow(strands, sim, complex_structure, pairs_extra=0):
    """The seven follow vectors of the description, computed point by point."""
    entries = sim.get("entries", {})
    kinds, firsts, strides = sim.get("kinds", []), sim.get("firsts", []), sim.get("strides", [])
    counts, scales, weights, modes, guides, anchors, residuals = [], [], [], [], [], [], []
    for s in strands:
        n, block = len(s["residuals"]), s.get("block", 0) & 0xFF
        ga, gb, gc = s.get("guides", (0, 0, 0))
        e = s.get("scale", 0) & 0xF
        counts.append(n)
        scales.append(s.get("scale", 0) & 0xFF)
        weights.append(s.get("weights", (0, 0)))
        for i in range(n):
            row, first, second, group = entries.get(block * 256 + i, (0, 0, 0, 0))
            g = group if complex_structure else block
            base = (row + firsts[g]) % 2 ** 32
            if kinds[g] >= 65536:
                mode, gi = 1, (base, base, base)
            elif first != 0:
                mode, gi = 2, (base, base, base)
            else:
                st = strides[g]
                mode, gi = 0, tuple((base + st * x) % 2 ** 32 for x in (ga, gb, gc))
            modes.append(mode)
            guides.append(gi)
            anchors.append((first, second))
            residuals.append([decoded(v, e) for v in s["residuals"][i]])
    extra = [(6, 7)] * pairs_extra
    return {"counts": np.array(counts, np.uint32), "scales": np.array(scales, np.uint8),
            "weights": np.array(weights + extra, np.uint8).reshape(-1, 2), "modes": np.array(modes, np.uint8),
            "guide_indices": np.array(guides, np.uint32).reshape(-1, 3),
            "anchor_offsets": np.array(anchors, np.int32).reshape(-1, 2),
            "residuals": np.array(residuals, np.float64).reshape(-1, 3)}


def multiplier(scale):
    lo, hi = scale & 0xF, scale >> 4
    return np.float32(2.0 ** (lo - ((lo - hi) % 32)))


def strand_weights(a, b):
    wa = np.float32(a) * Q255
    wb = np.float32(b) * Q255
    return wa, wb, (np.float32(1) - wa) - wb


def expected_resolved(v):
    """The resolution of a record's vectors (None without residuals), float32 as described."""
    n = len(v["modes"])
    if n == 0 or len(v["residuals"]) != n:
        return None
    pw = np.zeros((n, 3), np.float32)
    lo = np.zeros((n, 3), np.float32)
    an = np.zeros((n, 2), np.uint32)
    highest = 0
    start = 0
    for k, c in enumerate(v["counts"]):
        c = int(c)
        w = strand_weights(*v["weights"][k])
        m = multiplier(int(v["scales"][k]))
        for K in range(start, start + c):
            s = v["residuals"][K].astype(np.float32)
            mode, g = int(v["modes"][K]), v["guide_indices"][K]
            if mode == 0:
                pw[K], lo[K] = w, s
                highest = max(highest, int(g.max()))
            elif mode == 1:
                lo[K] = s
                highest = max(highest, int(g[0]))
            elif mode == 2:
                phi = (s[2] * m) * np.float32(6.2831855) + np.float32(-3.1415927)
                lo[K] = (s[0] * sin32(phi), s[0] * cos32(phi), s[1] * m)
                first, second = K + int(v["anchor_offsets"][K][0]), K + int(v["anchor_offsets"][K][1])
                if not (start <= first < start + c and start <= second < start + c):
                    raise ValueError("A strand's points sit between points of another strand")
                an[K] = (first, second)
        start += c
    return {"point_weights": pw, "local_offsets": lo, "anchors": an, "highest_guide_point": highest}


# --- vectorised NumPy reader (benchmark peer) ----------------------------------------------------


def _unpack_codes(stream, bitpos, width):
    """Codes of `width` bits at bit positions `bitpos` of a byte stream (zero past its end)."""
    buf = np.frombuffer(bytes(stream) + bytes(16), np.uint8)
    at = np.minimum(bitpos // 8, len(buf) - 9)
    word = np.zeros(len(bitpos), np.uint64)
    for k in range(8):
        word |= buf[at + k].astype(np.uint64) << np.uint64(8 * k)
    word = np.where(bitpos // 8 < len(buf) - 9, word, 0)
    mask = np.where(width >= 64, np.uint64(2 ** 64 - 1), (np.uint64(1) << width.astype(np.uint64)) - np.uint64(1))
    return (word >> (bitpos % 8).astype(np.uint64)) & mask


def numpy_read_follow(groom_data, sim_data, complex_structure):
    """The follow vectors and resolution of two images, vectorised (no checks of damage)."""
    st = lambda d: fx.stream(groom_data, "strand0", d)
    ss = lambda d: fx.stream(sim_data, "sim", d)
    rec_b = st(468)
    rec = np.frombuffer(rec_b[: len(rec_b) // 12 * 12], "<u4").reshape(-1, 3)
    w1 = rec[:, 1]
    counts = ((w1 >> 16) & 0xFF).astype(np.uint32)
    scales = (w1 & 0xFF).astype(np.uint8)
    widths = ((w1 >> 8) & 0xFF).astype(np.int64)
    exps = (w1 & 0xF).astype(np.int64)
    blocks = (rec[:, 0] & 0xFF).astype(np.int64)
    starts = np.concatenate([[0], np.cumsum(counts, dtype=np.int64)[:-1]]) if len(counts) else np.zeros(0, np.int64)
    strand = np.repeat(np.arange(len(counts)), counts)
    i = np.arange(len(strand)) - starts[strand]
    bitpos = rec[strand, 2].astype(np.int64) * 8 + i * widths[strand]
    unit = np.ldexp(1.0, -exps[strand])
    res = np.empty((len(strand), 3))
    for a, d in enumerate((52, 100, 148)):
        code = _unpack_codes(st(d), bitpos, widths[strand])
        mag = (code >> np.uint64(1)).astype(np.float64) * unit
        res[:, a] = np.where(code & np.uint64(1), mag, -mag)
    p4 = st(4)
    pairs = np.frombuffer(p4[: len(p4) // 8 * 8], np.uint8).reshape(-1, 8)
    weights = pairs[:, 6:8].copy()
    g16 = pairs[:, :6].copy().view("<u2").reshape(-1, 3).astype(np.uint32)
    q = np.frombuffer(ss(312)[: len(ss(312)) // 16 * 16], ENTRY)[blocks[strand] * 256 + i]
    words = lambda d: np.frombuffer(ss(d)[: len(ss(d)) // 4 * 4], "<u4")
    kinds, firsts, strides = words(264), words(144), words(156)
    g = q["g"].astype(np.int64) if complex_structure else blocks[strand]
    base = q["row"] + firsts[g]
    modes = np.where(kinds[g] >= 65536, 1, np.where(q["a"] != 0, 2, 0)).astype(np.uint8)
    stride = strides[np.minimum(g, len(strides) - 1)] if len(strides) else np.zeros(len(g), np.uint32)
    gi = np.repeat(base[:, None], 3, axis=1)
    zero = modes == 0
    gi[zero] = base[zero, None] + stride[zero, None] * g16[strand[zero]]
    anchors = np.stack([q["a"], q["b"]], axis=1)
    v = {"counts": counts, "scales": scales, "weights": weights, "modes": modes, "guide_indices": gi,
         "anchor_offsets": anchors, "residuals": res}
    # Resolution.
    wa = weights[strand, 0].astype(np.float32) * Q255
    wb = weights[strand, 1].astype(np.float32) * Q255
    pw = np.zeros((len(strand), 3), np.float32)
    pw[zero] = np.stack([wa, wb, (np.float32(1) - wa) - wb], axis=1)[zero]
    s = res.astype(np.float32)
    lo_n, hi_n = (scales & 0xF).astype(np.int64), (scales >> 4).astype(np.int64)
    m = np.ldexp(1.0, lo_n - (lo_n - hi_n) % 32).astype(np.float32)[strand]
    two = modes == 2
    phi = (s[:, 2] * m) * np.float32(6.2831855) + np.float32(-3.1415927)
    lo = np.where((modes <= 1)[:, None], s, 0).astype(np.float32)
    lo[two] = np.stack([s[:, 0] * np.sin(phi), s[:, 0] * np.cos(phi), s[:, 1] * m], axis=1)[two]
    pt = np.arange(len(strand))
    an = np.zeros((len(strand), 2), np.int64)
    an[two] = pt[two, None] + anchors[two]
    highest = max(int(gi[zero].max(initial=0)), int(gi[modes == 1, 0].max(initial=0)))
    v["resolved"] = {"point_weights": pw, "local_offsets": lo, "anchors": an.astype(np.uint32),
                     "highest_guide_point": highest}
    return v


# --- NumPy float32 transcription of placement -----------------------------------------------------


def _turn(q, v):
    """v turned by unit quaternions q (rows), float32, in the order of the native code."""
    x, y, z, w = (q[:, k] for k in range(4))
    tx = np.float32(2) * (y * v[:, 2] - z * v[:, 1])
    ty = np.float32(2) * (z * v[:, 0] - x * v[:, 2])
    tz = np.float32(2) * (x * v[:, 1] - y * v[:, 0])
    return np.stack([(v[:, 0] + w * tx) + (y * tz - z * ty), (v[:, 1] + w * ty) + (z * tx - x * tz),
                     (v[:, 2] + w * tz) + (x * ty - y * tx)], axis=1)


def numpy_place(v, points, frames, exact_sines=True):
    """Placement of a follow's vectors on float32 guide points and frames: pass 1 vectorised over
    all points, pass 2 vectorised over strands one point position at a time. `exact_sines`:
    float32 sines and cosines rounded from double precision, else NumPy's float32 ones."""
    f32 = np.float32
    sin, cos = (sin32, cos32) if exact_sines else (np.sin, np.cos)
    counts = np.asarray(v["counts"], np.int64)
    P = len(v["modes"])
    out = np.zeros((P, 3), f32)
    if P == 0:
        return out
    strand = np.repeat(np.arange(len(counts)), counts)
    starts = np.concatenate([[0], np.cumsum(counts)[:-1]])
    pos = np.arange(P) - starts[strand]
    modes = np.asarray(v["modes"])
    s = np.asarray(v["residuals"]).astype(f32)
    gi = np.asarray(v["guide_indices"], np.int64)
    wts = np.asarray(v["weights"])[: len(counts)]
    wa = wts[:, 0].astype(f32) * Q255
    wb = wts[:, 1].astype(f32) * Q255
    wc = (f32(1) - wa) - wb
    z = modes == 0
    k = strand[z]
    out[z] = ((points[gi[z, 0]] * wa[k, None] + s[z]) + points[gi[z, 1]] * wb[k, None]) + points[gi[z, 2]] * wc[k, None]
    o = modes == 1
    out[o] = points[gi[o, 0]] + _turn(frames[gi[o, 0]], s[o])
    scales = np.asarray(v["scales"])[: len(counts)].astype(np.int64)
    lo, hi = scales & 0xF, scales >> 4
    m = np.ldexp(1.0, lo - (lo - hi) % 32).astype(f32)
    an = np.arange(P)[:, None] + np.asarray(v["anchor_offsets"], np.int64)
    two = np.nonzero(modes == 2)[0]
    for j in range(int(counts.max(initial=0))):
        sel = two[pos[two] == j]
        if not len(sel):
            continue
        b = out[an[sel, 0]]
        a = out[an[sel, 1]]
        d = a - b
        L = np.sqrt((d[:, 1] * d[:, 1] + d[:, 0] * d[:, 0]) + d[:, 2] * d[:, 2])
        with np.errstate(divide="ignore", invalid="ignore"):
            cz = d[:, 2] / L
            c = np.clip(cz, f32(-1), f32(1))
            ac = np.abs(c)
            r = np.sqrt(f32(1) - ac) * (ac * f32(-0.168577) + f32(1.56723))
            theta = np.where(c >= 0, r, f32(3.1415927) - r)
            nx, ny = -d[:, 1] / L, d[:, 0] / L
            nn = np.sqrt(nx * nx + ny * ny)
            nx, ny = nx / nn, ny / nn
        vert = np.abs(f32(1) - np.abs(cz)) < f32(1e-6)
        nx, ny = np.where(vert, f32(0), nx), np.where(vert, f32(1), ny)
        half = theta / f32(2)
        sn = sin(half)
        q = np.stack([sn * nx, sn * ny, np.zeros_like(sn), cos(half)], axis=1)
        q[L == 0] = (0, 0, 0, 1)
        ms = m[strand[sel]]
        phi = (s[sel, 2] * ms) * f32(6.2831855) + f32(-3.1415927)
        loc = np.stack([s[sel, 0] * sin(phi), s[sel, 0] * cos(phi), (s[sel, 1] * ms) * L], axis=1)
        out[sel] = b + _turn(q.astype(f32), loc.astype(f32))
    return out


# --- random follows ------------------------------------------------------------------------------


def random_follow(rng, strands=20, blocks=6, guides=3, every=3, counts=(2, 12), mode_one_every=5,
                  scales=(0x0C, 0x1D, 0x0E, 0x3C)):
    """A random valid follow description: `blocks` blocks (one point count each, at most 256
    entries), one group per block, every `mode_one_every`-th group of kind 65536 (mode 1), mode-0
    sample points every `every` points (and the last) and mode-2 points between them anchored on
    the samples around them. Entry groups differ from the block numbers, so complex_structure
    changes the result. Returns (strands, sim)."""
    rows = counts[1]
    groups = blocks
    per_block = [int(rng.integers(counts[0], counts[1] + 1)) for _ in range(blocks)]
    entries = {}
    for n, c in enumerate(per_block):
        samples = sorted(set(range(0, c, every)) | {c - 1})
        for i in range(c):
            prev = max(x for x in samples if x <= i)
            nxt = min((x for x in samples if x > i), default=prev)
            first, second = (0, 0) if i in samples else (prev - i, nxt - i)
            entries[n * 256 + i] = (i, first, second, (n * 7 + 3) % groups)
    kinds = [65536 if g % mode_one_every == mode_one_every - 1 else int(rng.integers(0, 65536)) for g in range(groups)]
    firsts = [g * guides * rows for g in range(groups)]
    strides = [rows] * groups
    total_guides = groups * guides * rows
    gp = rng.normal(size=(total_guides, 3)).astype(np.float32)
    q = rng.normal(size=(total_guides, 4))
    frames = (q / np.linalg.norm(q, axis=1, keepdims=True)).astype(np.float32)
    out = []
    for _ in range(strands):
        n = int(rng.integers(0, blocks))
        c = per_block[n]
        scale = int(scales[int(rng.integers(0, len(scales)))])
        a = int(rng.integers(0, 256))
        b = int(rng.integers(0, 256 - a))
        res = np.empty((c, 3))
        res[:, :] = rng.normal(size=(c, 3)) * 0.01
        mid = np.array([entries[n * 256 + i][1] != 0 for i in range(c)])
        res[mid, 0] = rng.random(mid.sum()) * 0.005
        res[mid, 1:] = rng.random((mid.sum(), 2))
        e = scale & 0xF
        res = np.round(res * 2.0 ** e) / 2.0 ** e
        out.append(dict(block=n, scale=scale, weights=(a, b), guides=tuple(int(x) for x in rng.integers(0, guides, 3)),
                        residuals=res, key=int(rng.integers(0, 2 ** 24))))
    sim = dict(entries=entries, entry_count=blocks * 256, kinds=kinds, firsts=firsts, strides=strides,
               guide_points=gp, frames=frames)
    return out, sim

"""strand_bake: density grid, head mask, rays and spherical-harmonic rows, against a slow transcription."""
import math

import numpy as np
import pytest

import vanto_hairkit_native as vh

I64 = np.int64
F32 = np.float32
OMEGA = 0.3141592653589793
Y0, Y1 = 0.2820949852466583, 0.48860299587249756
KT, KD = (OMEGA * Y1) * 0.75, (OMEGA * Y1) * 3e-4


def directions():
    out = []
    for i in range(40):
        h = i + 0.5
        theta = math.acos((h + h) / -40.0 + 1.0)
        phi = h * 10.166407384630519
        out.append((math.cos(phi) * math.sin(theta), math.cos(theta), math.sin(phi) * math.sin(theta)))
    return out


def cube(half=0.05, centre=(0.0, 0.0, 0.0)):
    """A closed box of 12 triangles, corners counter-clockwise seen from outside."""
    v = np.array([[x, y, z] for x in (-half, half) for y in (-half, half) for z in (-half, half)]) + centre
    quads = [(0, 1, 3, 2), (4, 6, 7, 5), (0, 4, 5, 1), (2, 3, 7, 6), (0, 2, 6, 4), (1, 5, 7, 3)]
    tris = [t for a, b, c, d in quads for t in ((a, b, c), (a, c, d))]
    return v, np.array(tris, I64)


def sphere(radius=0.1, rings=24, sectors=48):
    v = [[0.0, radius, 0.0]]
    for i in range(1, rings):
        th = math.pi * i / rings
        for j in range(sectors):
            ph = 2 * math.pi * j / sectors
            v.append([radius * math.sin(th) * math.cos(ph), radius * math.cos(th), radius * math.sin(th) * math.sin(ph)])
    v.append([0.0, -radius, 0.0])
    t = []
    for j in range(sectors):
        t.append((0, 1 + (j + 1) % sectors, 1 + j))
    for i in range(rings - 2):
        a, b = 1 + i * sectors, 1 + (i + 1) * sectors
        for j in range(sectors):
            j2 = (j + 1) % sectors
            t += [(a + j, a + j2, b + j), (a + j2, b + j2, b + j)]
    last = len(v) - 1
    base = 1 + (rings - 2) * sectors
    for j in range(sectors):
        t.append((last, base + j, base + (j + 1) % sectors))
    return np.array(v), np.array(t, I64)


def lerp(keys, rows, u):
    k = sum(1 for x in keys if x <= u)
    if k == 0:
        return rows[0]
    if k == len(keys) or u == keys[k - 1]:
        return rows[k - 1]
    ka, kb, a, b = keys[k - 1], keys[k], rows[k - 1], rows[k]
    return [a[e] + ((b[e] - a[e]) / (kb - ka)) * (u - ka) for e in range(4)]


def bake_reference(points, counts, head, tris, density):
    """Every step of the bake in plain Python / NumPy scalars, in the same operation order."""
    everything = np.concatenate([points, head])
    lo = np.nanmin(everything, 0) - 0.03
    ext = (np.nanmax(everything, 0) + 0.03) - lo
    size = [int(math.ceil(e / 0.002) + 85) for e in ext]
    dens = np.zeros(size, F32)
    inside = np.zeros(size, bool)

    def cell(p):
        return tuple(int(math.floor((p[a] - lo[a]) / 0.002)) + 42 for a in range(3))

    at = 0
    for c in counts:
        for k in range(1, c):
            p, q = points[at + k - 1], points[at + k]
            mid = [(p[a] + q[a]) * 0.5 for a in range(3)]
            dx, dy, dz = q[0] - p[0], q[1] - p[1], q[2] - p[2]
            ix = cell(mid)
            dens[ix] = F32(float(dens[ix]) + math.sqrt((dx * dx + dy * dy) + dz * dz))
        at += c
    nz = dens != 0
    dens[nz] = dens[nz] / F32(8e-9)

    a, b, c = head[tris[:, 0]], head[tris[:, 1]], head[tris[:, 2]]
    g = ((a + b) + c) / 3
    e1, e2 = b - a, c - a
    n = np.stack([e1[:, 1] * e2[:, 2] - e1[:, 2] * e2[:, 1], e1[:, 2] * e2[:, 0] - e1[:, 0] * e2[:, 2],
                  e1[:, 0] * e2[:, 1] - e1[:, 1] * e2[:, 0]], 1)
    ln = np.sqrt((n[:, 0] * n[:, 0] + n[:, 1] * n[:, 1]) + n[:, 2] * n[:, 2])
    n = n / np.maximum(ln, 1e-12)[:, None]
    first = [math.floor((head[:, k].min() - lo[k]) / 0.002) for k in range(3)]
    end = [math.ceil((head[:, k].max() - lo[k]) / 0.002) for k in range(3)]
    axes = [((np.arange(first[k], end[k]) + 0.5) * 0.002) + lo[k] for k in range(3)]
    cx, cy, cz = np.meshgrid(*axes, indexing="ij")
    d2 = ((cx[..., None] - g[:, 0]) ** 2 + (cy[..., None] - g[:, 1]) ** 2) + (cz[..., None] - g[:, 2]) ** 2
    t = np.argmin(d2, -1)
    side = ((cx - g[t, 0]) * n[t, 0] + (cy - g[t, 1]) * n[t, 1]) + (cz - g[t, 2]) * n[t, 2]
    inside[first[0] + 42:end[0] + 42, first[1] + 42:end[1] + 42, first[2] + 42:end[2] + 42] = side < 0

    dirs = directions()
    trans, depth = [], []
    at = 0
    for c in counts:
        strand = points[at:at + c]
        at += c
        k = min(c, 4)
        o = k - 1
        step = (c - 1) / o if c > 1 else 0.0
        keys, arows, brows = [], [], []
        for v in range(k):
            w = float(c - 1) if (v == o and v > 0) else v * step
            keys.append(w)
            p = strand[int(np.rint(w))]
            s = [0.0] * 8
            for d in dirs:
                acc = F32(0)
                for kk in range(40):
                    tk = 0.0015 + 0.002 * kk
                    ix = cell([tk * d[e] + p[e] for e in range(3)])
                    if inside[ix]:
                        break
                    acc = F32(acc + dens[ix])
                else:
                    tau = float(F32(acc * F32(0.002)))
                    tr = math.exp((density * -1.5e-6) * tau)
                    for m, val in enumerate((tr, tr * d[0], tr * d[1], tr * d[2], tau, tau * d[0], tau * d[1], tau * d[2])):
                        s[m] = s[m] + val
            arows.append([((s[0] * Y0) * OMEGA) * 0.75, s[2] * KT, s[3] * KT, s[1] * KT])
            brows.append([((s[4] * Y0) * OMEGA) * 3e-4, s[6] * KD, s[7] * KD, s[5] * KD])
        for j in range(c):
            row = list(lerp(keys, arows, float(j)))
            parts = [abs(x) for x in row[1:] if not math.isnan(x)]
            if parts and max(parts) < 0.003937007874015748:
                row[3] = 0.007874015748031496
            trans.append(row)
            depth.append(list(lerp(keys, brows, float(j))))
    return np.array(trans).reshape(-1, 4), np.array(depth).reshape(-1, 4)


def test_against_the_transcription(probe):
    head, tris = cube()
    rng = np.random.default_rng(5)
    strands = [np.array([[0.0, 0.05, 0.0]]) + np.cumsum(rng.normal(scale=0.004, size=(n, 3)), 0) for n in (5, 10, 2)]
    strands[1][:3] -= 0.03  # partly inside the box
    points = np.concatenate(strands)
    counts = np.array([len(s) for s in strands], I64)
    t, d = vh.strand_bake(points, counts, head, tris, 2e4)
    rt, rd = bake_reference(points, counts, head, tris, 2e4)
    np.testing.assert_array_equal(t, rt)
    np.testing.assert_array_equal(d, rd)
    assert (d[:, 0] > 0).any() and len(np.unique(t[:, 0])) > 3
    probe.set_threads(1)
    try:
        t1, d1 = vh.strand_bake(points, counts, head, tris, 2e4)
    finally:
        probe.set_threads(0)
    np.testing.assert_array_equal(t1, t)
    np.testing.assert_array_equal(d1, d)


def test_sample_positions_and_interpolation():
    head, tris = cube(centre=(1.0, 0.0, 0.0))
    for c, sampled in ((10, [0, 3, 6, 9]), (5, None), (3, [0, 1, 2]), (1, [0])):
        strand = np.cumsum(np.full((c, 3), 0.004), 0)
        strand[:, 1] += np.linspace(0, 0.03, c) ** 2
        t, d = vh.strand_bake(strand, np.array([c], I64), head, tris, 1e5)
        rt, rd = bake_reference(strand, [c], head, tris, 1e5)
        np.testing.assert_array_equal(t, rt)
        np.testing.assert_array_equal(d, rd)
        if sampled == [0, 3, 6, 9]:
            for j in (1, 2, 4, 5, 7, 8):
                a, b = (j // 3) * 3, (j // 3) * 3 + 3
                np.testing.assert_array_equal(d[j], d[a] + ((d[b] - d[a]) / 3.0) * (j - a))


def test_far_strand_without_density_gets_the_free_row():
    head, tris = cube(centre=(1.0, 0.0, 0.0))
    strand = np.array([[0.0, 0.0, 0.0], [0.0, 0.01, 0.0], [0.0, 0.02, 0.0]])
    t, d = vh.strand_bake(strand, np.array([3], I64), head, tris, 0.0)
    dirs = directions()
    sx = sy = sz = 0.0
    for x, y, z in dirs:
        sx, sy, sz = sx + x, sy + y, sz + z
    row = [((40.0 * Y0) * OMEGA) * 0.75, KT * sy, KT * sz, KT * sx]
    for r in t:
        assert r.tolist() == row
    assert abs(row[0] - 2.6587) < 1e-4


def test_strand_deep_inside_the_head():
    head, tris = sphere()
    strand = np.array([[0.0, 0.0, 0.0], [0.001, 0.002, 0.0], [0.002, 0.004, 0.001]])
    t, d = vh.strand_bake(strand, np.array([3], I64), head, tris, 5.0)
    assert (t == [0.0, 0.0, 0.0, 0.007874015748031496]).all()
    assert (d == 0).all()


def test_density_only_changes_transmittance():
    head, tris = sphere()
    rng = np.random.default_rng(2)
    points = rng.normal(scale=0.003, size=(40, 3)) + [0.0, 0.12, 0.0]
    counts = np.full(8, 5, I64)
    t1, d1 = vh.strand_bake(points, counts, head, tris, 1e4)
    t2, d2 = vh.strand_bake(points, counts, head, tris, 2e4)
    t0, _ = vh.strand_bake(points, counts, head, tris, 0.0)
    np.testing.assert_array_equal(d1, d2)
    assert (t1[:, 0] != t2[:, 0]).any()
    # Without density the hair doesn't matter: only the head stops rays.
    t0b, _ = vh.strand_bake(points[:5], counts[:1], head, tris, 0.0)
    np.testing.assert_array_equal(t0[:5], t0b)


def test_empty_strands():
    head, tris = cube()
    t, d = vh.strand_bake(np.zeros((0, 3)), np.zeros(0, I64), head, tris, 1.0)
    assert t.shape == d.shape == (0, 4) and t.dtype == np.float64


HEAD, TRIS = cube()
ONE = (np.zeros((2, 3)), np.array([2], I64))


@pytest.mark.parametrize("args, error, text", [
    ((np.zeros((2, 3)), np.array([3], I64), HEAD, TRIS, 1.0), ValueError, "The strands' point counts don't add up to their points"),
    ((*ONE, HEAD, TRIS[:, :2], 1.0), ValueError, "Triangles need three columns"),
    ((*ONE, HEAD, TRIS - 1, 1.0), ValueError, "A triangle names a negative or too large vertex"),
    ((*ONE, np.zeros((0, 3)), np.zeros((4, 3), I64), 1.0), ValueError, "A triangle names a vertex past the count"),
    ((*ONE, np.zeros((0, 3)), np.zeros((0, 3), I64), 1.0), ValueError, "The head needs at least one triangle"),
    ((*ONE, HEAD, np.zeros((0, 3), I64), 1.0), ValueError, "The head needs at least one triangle"),
    ((np.array([[0.0, 0.0, 0.0], [np.inf, 0.0, 0.0]]), ONE[1], HEAD, TRIS, 1.0), ValueError,
     "Strand points and head vertices must not be infinite"),
    ((*ONE, HEAD * [1, 1, -np.inf], TRIS, 1.0), ValueError, "Strand points and head vertices must not be infinite"),
    ((np.array([[0.0, 0.0, 0.0], [1e4, 1e4, 1e4]]), ONE[1], HEAD, TRIS, 1.0), MemoryError,
     "The strands and the head span too large a box to bake"),
    ((np.array([[0.0, 0.0, 0.0], [1e300, 0.0, 0.0]]), ONE[1], HEAD, TRIS, 1.0), MemoryError,
     "The strands and the head span too large a box to bake"),
    ((*ONE, HEAD, TRIS, "x"), TypeError, "must be real number, not str"),
])
def test_refusals_in_check_order(args, error, text):
    with pytest.raises(error, match=text) as e:
        vh.strand_bake(*args)
    if error is TypeError:
        assert "while processing 'density'" in e.value.__notes__[0]


def test_nan_coordinates_do_not_stop_the_bake():
    head, tris = cube()
    points = np.array([[0.0, 0.06, 0.0], [np.nan, 0.07, 0.0], [0.0, 0.08, 0.0]])
    t, d = vh.strand_bake(points, np.array([3], I64), head, tris, 1.0)
    assert t.shape == (3, 4)
    nan_everywhere = np.full((2, 3), np.nan)
    t, d = vh.strand_bake(nan_everywhere, np.array([2], I64), np.full((3, 3), np.nan), np.array([[0, 1, 2]], I64), 1.0)
    assert t.shape == (2, 4)

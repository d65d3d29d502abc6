"""Card orientation field against its NumPy/SciPy transcription; the analysis of many cards; the
per-card strand job (no peer: time per grown point and peak memory on one thread); the closest-surface
queries against cKDTree+NumPy; the growing of a whole head (no peer: time per strand and peak memory);
the whole card_strands call (no peer: time per final point and peak memory).

Run: .venv/bin/python bench/bench_cards.py (after make build; both run through the probe module);
`bench_cards.py card_strands` runs only the last.
"""
import math
import os
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # no idle BLAS threads spinning beside our pool

import numpy as np  # noqa: E402
import scipy.ndimage as ndi  # noqa: E402

from common import best_pair, header, one_thread, peak_growth as peak_growth_kib, probe, row  # noqa: E402


def numpy_orientation(cov, rs, cs):
    """The same formulas: SciPy blurs, np.gradient, vectorised lag sums."""
    def blur(x, s):
        return ndi.gaussian_filter(x, s, mode="reflect", truncate=4.0)

    b = blur(cov, 1.0)
    gy, gx = np.gradient(b, axis=0), np.gradient(b, axis=1)
    jxx, jxy, jyy = blur(gx * gx, 2.0), blur(gx * gy, 2.0), blur(gy * gy, 2.0)
    theta = 0.5 * np.arctan2(2 * jxy, jxx - jyy)
    t = jxx + jyy
    c = np.sqrt(4 * jxy**2 + (jxx - jyy) ** 2) / (t + 1e-9) * np.clip(t / 1e-4, 0, 1)
    coherence = (c * t).sum() / max(t.sum(), 1e-9)
    mask = cov > 0.12
    a, bb, k = jxx / cs**2, jyy / rs**2, jxy / (rs * cs)
    d = a - bb
    w = np.sqrt(4 * k**2 + d**2)
    s = np.abs(np.sin(0.5 * np.arctan2(2 * k, d)))
    ws = w[mask].sum()
    mis = (s * w)[mask].sum() / ws if ws > 0 else 0.0
    m = np.where(mask, c, 0.0)
    vx, vy = m * np.cos(2 * theta), m * np.sin(2 * theta)
    maxlag = min(max(cov.shape[0] // 2, 1), 40)
    length, prev = math.inf, 1.0
    for lag in range(1, maxlag):
        rho = (vx[:-lag] * vx[lag:] + vy[:-lag] * vy[lag:]).sum() / max((m[:-lag] * m[lag:]).sum(), 1e-9)
        if rho < 0.5:
            length = ((prev - 0.5) / max(prev - rho, 1e-9) + (lag - 1)) * rs
            break
        prev = rho
    x = c * np.where(np.cos(theta) >= 0, -np.sin(theta), np.sin(theta))
    y = np.maximum(1 - c + c * np.abs(np.cos(theta)), 0.2)
    x = np.minimum(1.5 * y, np.maximum(-1.5 * y, x))
    h = np.hypot(x, y)
    return np.stack([x / h, y / h], axis=2), coherence, mis, length


def striped_coverage(rows, cols, seed=0):
    rng = np.random.default_rng(seed)
    r, c = np.mgrid[0:rows, 0:cols]
    stripes = 0.5 + 0.5 * np.sin(c * 0.6 + 3 * np.sin(r * 0.02))
    return np.clip(stripes + ndi.gaussian_filter(rng.normal(0, 0.3, (rows, cols)), 1.5), 0, 1)


def quad_cards(count, rng):
    """`count` quad cards of about 64 x 250 cells each on a 2048-texel texture."""
    du, dv = 63 / 1024, 249 / 1024
    pts, tris, uvs = [], [], []
    for k in range(count):
        u0, v0 = rng.uniform(0, 1 - du), rng.uniform(0, 1 - dv)
        corners = [(u0, v0), (u0 + du, v0), (u0 + du, v0 + dv), (u0, v0 + dv)]
        base = rng.normal(0, 0.1, 3)
        for u, v in corners:
            pts.append(base + [(u - u0) * 0.3, (v - v0) * 0.8, ((v - v0) * 4) ** 2 * 0.02])
        t = np.array([[0, 1, 2], [0, 2, 3]]) + 4 * k
        tris.extend(t)
        uvs.extend([[corners[i - 4 * k] for i in tri] for tri in t])
    groups = [np.array([2 * k, 2 * k + 1], np.int64) for k in range(count)]
    return np.array(pts), np.array(tris, np.int64), np.array(uvs), groups


def main():
    header("Card orientation field and card analysis")
    cov = striped_coverage(1025, 1025)
    rs, cs = 0.0004, 0.0003
    ours = lambda: probe.card_orientation(cov, rs, cs)
    peer = lambda: numpy_orientation(cov, rs, cs)
    a, b = best_pair(ours, peer)
    row("card_orientation 1025 x 1025", a, b, "numpy", one_thread(ours, repeat=2))
    got, want = ours(), peer()
    print(f"    largest flow difference {np.abs(got[0] - want[0]).max():.2e}")

    rng = np.random.default_rng(7)
    pts, tris, uvs, groups = quad_cards(300, rng)
    tex = np.zeros((2048, 2048, 2), np.uint8)
    tex[..., 1] = (striped_coverage(2048, 2048, 1) * 255).astype(np.uint8)
    run = lambda: probe.analyse_cards(pts, tris, uvs, uvs, tex, groups, None, True)
    kib, (records, cells, record_bytes), t_n, t_1 = _measured(run, 3)
    print(f"  analyse_cards: {records} cards, {cells} cells ({cells / records:.0f} a card)")
    print(f"    {t_n * 1e3:8.1f} ms, {t_n / cells * 1e9:6.1f} ns a cell   (1 thread: {t_1 * 1e3:8.1f} ms, "
          f"{t_1 / cells * 1e9:6.1f} ns a cell, {t_1 / t_n:4.1f}x)")
    print(f"    peak memory growth {kib / 1024:8.1f} MiB against {record_bytes / 2**20:8.1f} MiB of records "
          f"({kib * 1024 / record_bytes:4.2f}x)")
    grow_bench()
    surface_bench()
    grow_head_bench()


def sphere_head(triangles):
    """A UV sphere of radius 0.1 with about `triangles` triangles."""
    n = int(math.sqrt(triangles / 2))
    th, ph = np.meshgrid(np.linspace(0.01, math.pi - 0.01, n + 1), np.linspace(0, 2 * math.pi, n + 1), indexing="ij")
    v = 0.1 * np.stack([np.sin(th) * np.cos(ph), np.sin(th) * np.sin(ph), np.cos(th)], axis=-1).reshape(-1, 3)
    i, j = np.mgrid[0:n, 0:n]
    a = (i * (n + 1) + j).ravel()
    b, c, d = a + 1, a + n + 1, a + n + 2
    return v, np.concatenate([np.stack([a, c, b], 1), np.stack([b, c, d], 1)]).astype(np.int64)


def numpy_closest(points, verts, tris, tree, k=16):
    """cKDTree candidates by centroid, then the exact distance to each of the k triangles."""
    _, idx = tree.query(points, k=k, workers=-1)
    a, b, c = (verts[tris[idx, m]] for m in range(3))
    p = points[:, None, :]
    n = np.cross(b - a, c - a)
    n /= np.maximum(np.linalg.norm(n, axis=-1, keepdims=True), 1e-12)
    h = np.einsum("...k,...k", p - a, n)
    q = p - h[..., None] * n
    inside = np.ones(h.shape, bool)
    best = np.full(h.shape, np.inf)
    for u, w in ((a, b), (b, c), (c, a)):
        inside &= np.einsum("...k,...k", np.cross(w - u, q - u), n) >= 0
        e = w - u
        t = np.clip(np.einsum("...k,...k", p - u, e) / np.maximum(np.einsum("...k,...k", e, e), 1e-300), 0, 1)
        best = np.minimum(best, np.linalg.norm(p - (u + t[..., None] * e), axis=-1))
    return np.where(inside, np.abs(h), best).min(axis=1)


def surface_bench():
    from scipy.spatial import cKDTree
    verts, tris = sphere_head(20000)
    rng = np.random.default_rng(3)
    count = 200_000  # the NumPy peer holds 16 candidates a point in memory
    d = rng.normal(size=(count, 3))
    pts = d / np.linalg.norm(d, axis=1, keepdims=True) * rng.uniform(0.08, 0.12, (count, 1))
    tree = cKDTree(verts[tris].mean(axis=1))
    ours = lambda: probe.nearest_surface_hits(verts, tris, pts)
    peer = lambda: numpy_closest(pts, verts, tris, tree)
    a, b = best_pair(ours, peer, repeat=2)
    row(f"nearest_surface_hits {count} points, {len(tris)} tris", a, b, "ckdtree+numpy", one_thread(ours, repeat=1))
    print(f"    largest distance difference {np.abs(ours()[2] - peer()).max():.2e}")


def strand_card(rows, cols, wave):
    """A curved 400 x 40-cell card with a covered band, a gentle flow field and optionally a wave."""
    r, c = np.mgrid[0:rows, 0:cols].astype(float)
    positions = np.stack([c * 0.0005, -r * 0.0005, 0.002 * np.sin(r * 0.01) + 0.0002 * c], axis=-1)
    normals = np.stack([0.0 * r, -0.02 * np.cos(r * 0.01), np.ones_like(r)], axis=-1)
    normals /= np.linalg.norm(normals, axis=-1, keepdims=True)
    coverage = np.clip(1.2 - np.abs(c - cols / 2) / (cols / 3), 0, 1) * (1.05 - 0.5 * r / rows)
    areas = np.full((rows, cols), 2.5e-7)
    areas[-1], areas[:, -1] = 0, 0
    ang = 0.2 * np.sin(r / 40 + c / 10)
    card = {
        "positions": positions, "normals": normals, "coverage": coverage, "areas": areas,
        "flow": np.stack([np.sin(ang), np.cos(ang)], axis=-1),
        "colour_uvs": np.stack([c / (cols - 1), 1 - r / (rows - 1)], axis=-1),
        "widths": np.full((rows, cols), 0.008), "wave": None,
        "coherence": 0.4, "correlation_length": 0.004, "column_spacing": 0.0005,
    }
    if wave:
        i = np.arange(rows, dtype=float)
        card["wave"] = {"centre": cols / 2 + 4 * np.sin(i * 0.05), "shift": 4 * np.sin(i * 0.05),
                        "quadrature": 4 * np.cos(i * 0.05), "spread": np.full(rows, 6.0)}
    sr, sc = min(rows - 1, 8), min(cols - 1, 8)
    gap = np.full((-(-rows // sr), -(-cols // sc)), 0.004)
    return card, gap, sr, sc


def grow_bench():
    tex = np.random.default_rng(2).integers(0, 256, (256, 256, 3), dtype=np.uint8)
    for wave in (False, True):
        card, gap, sr, sc = strand_card(400, 40, wave)
        run = lambda: probe.grow_on_card(card, gap, sr, sc, 10000, (0, 0, -1), 1.0, 1.0, False, False, 9, tex, True)
        kib, (strands, points, _) = peak_growth_kib(run)
        t = min(_timed(run) for _ in range(3))
        kind = "wave" if wave else "traced"
        print(f"  grow_on_card, {kind} 400 x 40 card: {strands} strands, {points} points, "
              f"{t * 1e3:8.1f} ms, {t / points * 1e9:6.1f} ns a point (one thread), "
              f"peak memory growth {kib / 1024:6.1f} MiB ({kib * 1024 / points:5.1f} bytes a point)")


def head_cards(count, rows=200, cols=40):
    """`count` cards laid from the crown down the 0.1 sphere, 4 mm above it, strands running down."""
    cards = []
    for k in range(count):
        card, _, _, _ = strand_card(rows, cols, False)
        p = card["positions"]
        theta = 0.15 + (-p[..., 1]) / 0.1
        phi = 2 * math.pi * k / count + p[..., 0] / (0.1 * np.sin(theta))
        radius = 0.104 + p[..., 2]
        d = np.stack([np.sin(theta) * np.cos(phi), np.cos(theta), np.sin(theta) * np.sin(phi)], axis=-1)
        card["positions"] = radius[..., None] * d
        card["normals"] = d
        card["covered_width"], card["covered_area"], card["card"] = 0.012, 0.002, k
        cards.append(card)
    return cards


def grow_head_bench():
    """Whole growing: 100,000 strands from 16 cards with 130,000 root spots on a 20,000-triangle head."""
    verts, tris = sphere_head(20000)
    rng = np.random.default_rng(5)
    d = rng.normal(size=(130000, 3))
    d[:, 1] = np.abs(d[:, 1])
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    spots, normals = 0.1 * d, d.copy()
    cards = head_cards(16)
    tex = rng.integers(0, 256, (256, 256, 3), dtype=np.uint8)
    run = lambda: probe.grow_strands(verts, tris, cards, (0, 0.05, 0), 100000, 1.0, 0.3, False, spots, normals,
                                     False, 9, tex, True)
    kib, (strands, points), t_n, t_1 = _measured(run, 2)
    out_bytes = points * 24
    print(f"  grow_strands: {strands} strands, {points} points ({points / strands:.1f} a strand), "
          f"{len(tris)} head triangles, {len(spots)} spots")
    print(f"    {t_n * 1e3:8.1f} ms, {t_n / strands * 1e6:6.2f} us a strand   (1 thread: {t_1 * 1e3:8.1f} ms, "
          f"{t_1 / strands * 1e6:6.2f} us a strand, {t_1 / t_n:4.1f}x)")
    print(f"    peak memory growth {kib / 1024:8.1f} MiB against {out_bytes / 2**20:8.1f} MiB of output points "
          f"({kib * 1024 / out_bytes:4.2f}x)")


def _measured(run, repeat):
    """(peak memory growth in KiB, result, best of `repeat` runs, one run on one thread)."""
    kib, out = peak_growth_kib(run)
    t_n = min(_timed(run) for _ in range(repeat))
    probe.set_threads(1)
    try:
        t_1 = _timed(run)
    finally:
        probe.set_threads(0)
    return kib, out, t_n, t_1


def _timed(f):
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


def strip_cards(count, rng, segs=8):
    """`count` strips of about 64 x 250 cells on a 2048-texel texture, hanging on the 0.1 sphere
    (y up) from polar angles 0.2 .. 1.2, 3 mm above it at the root and 1.5 cm out at the tip."""
    du, dv = 63 / 1024, 249 / 1024
    pts, tris, uvs = [], [], []
    for k in range(count):
        u0, v0 = rng.uniform(0, 1 - du), rng.uniform(0, 1 - dv)
        theta0, phi = rng.uniform(0.2, 1.2), rng.uniform(0, 2 * math.pi)
        base = len(pts)
        for i in range(segs + 1):
            f = i / segs
            th, r = theta0 + 0.8 * f, 0.103 + 0.012 * f
            dphi = 0.01 / (r * math.sin(th))
            for ph, u in ((phi - dphi, u0), (phi + dphi, u0 + du)):
                pts.append(r * np.array([math.sin(th) * math.cos(ph), math.cos(th), math.sin(th) * math.sin(ph)]))
                uvs.append((u, v0 + dv * (1 - f)))
        for i in range(segs):
            a = base + 2 * i
            tris += [(a, a + 1, a + 3), (a, a + 3, a + 2)]
    tris = np.array(tris, np.int64)
    return np.array(pts), tris, np.array(uvs)[tris]


def card_strands_bench():
    """card_strands: 300 strips on a 2048^2 coverage texture over a 20,000-triangle head, 100,000
    strands asked for (so that the point budget's regrow runs)."""
    import vanto_hairkit_native as vh

    header("card_strands")
    verts, tris = sphere_head(20000)
    verts = np.ascontiguousarray(np.c_[verts[:, 0], verts[:, 2], -verts[:, 1]])  # turned: the pole on +y
    rng = np.random.default_rng(11)
    pts, htris, uvs = strip_cards(300, rng)
    tex = np.zeros((2048, 2048, 2), np.uint8)
    tex[..., 1] = (striped_coverage(2048, 2048, 1) * 255).astype(np.uint8)
    colour = rng.integers(0, 256, (512, 512, 3), dtype=np.uint8)
    covered = verts[:, 1] > 0.0
    zone = np.zeros(0, np.int64)
    run = lambda: vh.card_strands(False, pts, htris, uvs, uvs, tex, colour, None, verts, tris, covered, zone,
                                  100000, 1.0, 1.0, 5)
    kib, out, t_n, t_1 = _measured(run, 2)
    points, counts = len(out[0]), len(out[1])
    print(f"  card_strands: {len(htris) // 16} cards, {len(tris)} head triangles, target {out[3]}, "
          f"{counts} strands, {points} points")
    print(f"    {t_n * 1e3:8.1f} ms, {t_n / points * 1e6:6.2f} us a point   (1 thread: {t_1 * 1e3:8.1f} ms, "
          f"{t_1 / t_n:4.1f}x)   peak memory growth {kib / 1024:8.1f} MiB")


def wide_cards_bench(count=24):
    """card_strands over cards whose coverage UVs each span a whole 2048^2 texture (a 1025 x 1025
    grid, about 100 MB of per-cell lists per card): the time and the peak, which the record and
    batch budgets keep near one batch's worth whatever the count."""
    import vanto_hairkit_native as vh

    header("card_strands, cards over the whole texture")
    verts, tris = sphere_head(5000)
    verts = np.ascontiguousarray(np.c_[verts[:, 0], verts[:, 2], -verts[:, 1]])
    pts, htris, uvs = strip_cards(count, np.random.default_rng(4))
    uvs = np.ascontiguousarray(np.clip((uvs - uvs.min(axis=(0, 1))) / np.ptp(uvs, axis=(0, 1)), 0, 1))
    for k in range(count):  # every card spans the whole UV square
        block = uvs[16 * k:16 * k + 16]
        uvs[16 * k:16 * k + 16] = (block - block.min(axis=(0, 1))) / np.ptp(block, axis=(0, 1))
    tex = np.zeros((2048, 2048, 2), np.uint8)
    tex[..., 1] = (striped_coverage(2048, 2048, 1) * 255).astype(np.uint8)
    run = lambda: vh.card_strands(False, pts, htris, uvs, uvs, tex, None, None, verts, tris, verts[:, 1] > 0.0,
                                  np.zeros(0, np.int64), 2000, 1.0, 1.0, 5)
    kib, out = peak_growth_kib(run)
    t = _timed(run)
    print(f"  {count} cards of 1025 x 1025 cells: {t * 1e3:8.1f} ms ({t / count * 1e3:6.1f} ms a card),"
          f" {len(out[1])} strands, peak memory growth {kib / 1024:8.1f} MiB")


if __name__ == "__main__":
    if sys.argv[1:] == ["card_strands"]:
        card_strands_bench()
    elif sys.argv[1:] == ["wide"]:
        wide_cards_bench()
    else:
        main()
        card_strands_bench()
        wide_cards_bench()

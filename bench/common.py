"""Shared timing helpers for the benchmarks."""
import os
import time

import vanto_hairkit_native  # noqa: F401  (imports the module before the probe name)

try:
    import vanto_hairkit_probe as probe
except ImportError:  # released builds have no probe
    probe = None


def best_of(f, repeat=5, number=1):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        for _ in range(number):
            f()
        best = min(best, (time.perf_counter() - t) / number)
    return best


def best_pair(ours, peer, repeat=3):
    """Best of `repeat` for both: the peer's block first, then ours after a pause (our pool's
    idle workers and the peer's BLAS threads must not compete)."""
    b = best_of(peer, repeat)
    time.sleep(0.3)
    a = best_of(ours, repeat)
    time.sleep(0.3)
    return a, b


def one_thread(f, repeat=3, number=1):
    """Time of f with the pool capped at one worker (NaN without the probe)."""
    if probe is None:
        return float("nan")
    probe.set_threads(1)
    try:
        return best_of(f, repeat, number)
    finally:
        probe.set_threads(0)


def peak_growth(f):
    """Runs f and returns (how many KiB the peak resident size rose above the size before, f's result)."""
    def status(key):
        with open("/proc/self/status") as s:
            return next(int(line.split()[1]) for line in s if line.startswith(key))

    with open("/proc/self/clear_refs", "w") as c:
        c.write("5")  # the peak starts again from the current size
    before = status("VmRSS")
    out = f()
    return status("VmHWM") - before, out


def header(title):
    print(f"{title} (cores: {os.cpu_count()})")


def row(name, ours, peer, peer_name, ours_1t=None):
    unit = lambda t: f"{t * 1e3:9.3f} ms" if t >= 1e-4 else f"{t * 1e6:9.3f} us"
    line = f"  {name:<44} ours {unit(ours)}   {peer_name} {unit(peer)}   ratio {peer / ours:6.2f}x"
    if ours_1t is not None:
        line += f"   (1 thread: {unit(ours_1t)}, {peer / ours_1t:5.2f}x)"
    print(line)


def packed_groom(strands, per_strand, exponent=13, seed=0):
    """A random groom packed into the three code streams plus one 12-byte record per strand.

    Returns (points, counts, roots, (x, y, z), records)."""
    import numpy as np

    rng = np.random.default_rng(seed)
    counts = np.full(strands, per_strand, np.int64)
    roots = rng.normal(0, 0.1, (strands, 3))
    steps = rng.normal(0, 0.004, (strands, per_strand, 3))
    steps[:, 0] = 0
    points = (roots[:, None, :] + np.cumsum(steps, axis=1)).reshape(-1, 3)
    x, y, z, widths, offsets, _ = probe.pack_bits(points, counts, roots, np.full(strands, exponent, np.uint32), 1)
    first = np.concatenate([[0], np.cumsum(counts)[:-1]])
    rec = np.zeros((strands, 3), np.uint32)
    rec[:, 0] = (first & 0xFFFFFF) << 8
    rec[:, 1] = exponent | (widths << 8) | (counts.astype(np.uint32) << 16) | ((first & 0xFF) << 24).astype(np.uint32)
    rec[:, 2] = offsets.astype(np.uint32)
    return points, counts, roots, (x, y, z), rec


def uv_sphere(rings=100, segments=200, radius=0.1):
    """A latitude-longitude sphere of 2 * rings * segments triangles with per-corner UVs."""
    import numpy as np

    lat = np.linspace(0.05, np.pi - 0.05, rings + 1)
    lon = np.linspace(0.0, 2 * np.pi, segments + 1)
    la, lo = np.meshgrid(lat, lon, indexing="ij")
    pts = np.column_stack([np.sin(la).ravel() * np.cos(lo).ravel(), np.sin(la).ravel() * np.sin(lo).ravel(),
                           np.cos(la).ravel()]) * radius
    uv = np.column_stack([lo.ravel() / (2 * np.pi), la.ravel() / np.pi])
    w = segments + 1
    j, i = np.meshgrid(np.arange(rings), np.arange(segments), indexing="ij")
    a = (j * w + i).ravel()
    b, c, d = a + 1, a + w, a + w + 1
    tris = np.concatenate([np.column_stack([a, b, d]), np.column_stack([a, d, c])]).astype(np.int64)
    return pts, tris, np.ascontiguousarray(uv[tris])


def upper_strands(rng, n, per):
    """n random strands of per points rooted on the upper part of uv_sphere's sphere (v < 0.45).

    Returns (points, counts)."""
    import numpy as np

    theta = rng.uniform(0.1, 0.45 * np.pi, n)
    phi = rng.uniform(0, 2 * np.pi, n)
    roots = np.column_stack([np.sin(theta) * np.cos(phi), np.sin(theta) * np.sin(phi), np.cos(theta)]) * 0.1
    steps = rng.normal(0, 0.002, (n, per, 3))
    steps[:, 0] = 0
    strands = np.ascontiguousarray((roots[:, None, :] + np.cumsum(steps, axis=1)).reshape(-1, 3))
    return strands, np.full(n, per, np.int64)


def copy_row(name, call, arrays, repeat=5):
    """The cost of the module copies an entry makes of its borrowed arrays before it releases the
    lock: the entry's time (the copies included) against the same bytes copied by NumPy into
    buffers of their own (the copies are the only work they add). Prints both and the share."""
    import numpy as np

    entry = best_of(call, repeat)
    copies = [np.empty_like(a) for a in arrays]
    copy = best_of(lambda: [np.copyto(c, a) for c, a in zip(copies, arrays)], 3 * repeat)
    size = sum(a.nbytes for a in arrays) / 2**20
    print(f"  {name:<44} call {entry * 1e3:9.3f} ms   its copies ({size:.1f} MB) {copy * 1e3:7.3f} ms"
          f"   share {100 * copy / entry:5.2f} %")

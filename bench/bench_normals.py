"""generate_normal against the same stages in NumPy with SciPy's mirror-mode Gaussian filters, and
its peak working memory.

Run: .venv/bin/python bench/bench_normals.py (after make build)
"""
import subprocess
import sys

import numpy as np
import scipy.ndimage as ndi

import vanto_hairkit_native as vh

from common import best_pair, header, one_thread, row  # noqa: E402


def to_byte(u):
    return np.clip(u * 255.0, 0, 255).astype(np.uint8)


def overlay(b, t):
    return np.where(b < 0.5, (2.0 * b) * t, 1.0 - (2.0 * (1.0 - b)) * (1.0 - t))


def match(slope, ref):
    blended = to_byte(overlay(ref / 255.0, slope / 255.0))
    ms, ss = blended.mean(), blended.std()
    mr, sr = ref.mean(), ref.std()
    v = np.arange(256.0)
    table = np.clip((v - ms) * (sr / ss) + mr, 0, 255).astype(np.uint8) if ss > 0 else np.full(256, int(mr), np.uint8)
    return table[blended]


def numpy_normal(color, base, red, green, strength):
    c = color.astype(np.float64)
    d = (0.299 * c[..., 0] + 0.587 * c[..., 1]) + 0.114 * c[..., 2]
    d = np.clip(d - ndi.gaussian_filter(d, 20, mode="mirror", truncate=4) + 128, 0, 255)
    p = np.pad(d, 1, mode="reflect")
    gx = (p[2:, 2:] - p[2:, :-2]) + (2 * (p[1:-1, 2:] - p[1:-1, :-2]) + (p[:-2, 2:] - p[:-2, :-2]))
    gy = (p[2:, 2:] - p[:-2, 2:]) + (2 * (p[2:, 1:-1] - p[:-2, 1:-1]) + (p[2:, :-2] - p[:-2, :-2]))
    sx, sy = -2 * gx, -2 * gy
    ln = np.sqrt(sy * sy + sx * sx + 65025)
    xs, ys = match(to_byte(sx / ln * 0.5 + 0.5), red), match(to_byte(sy / ln * 0.5 + 0.5), green)
    det = ((np.maximum(np.maximum(xs, ys), 128).astype(np.int64) + np.minimum(np.minimum(xs, ys), 128)) // 2).astype(float)
    det = np.trunc(np.clip(2 * det - ndi.gaussian_filter(det, 5, mode="mirror", truncate=4), 0, 255))
    det = np.trunc(np.clip(det - ndi.gaussian_filter(det, 8, mode="mirror", truncate=4) + 128, 0, 255))
    t = det / 255.0
    xs, ys = to_byte(overlay(xs / 255.0, t)), to_byte(overlay(ys / 255.0, t))
    h = color.shape[0]
    lo, hi = int(0.76 * h), int(0.82 * h)
    fade = np.clip(1 - (np.arange(h) - lo) / (hi - lo), 0, 1)[:, None]
    rx = (xs - xs.mean()) * strength * fade + 128
    ry = (ys - ys.mean()) * strength * fade + 128
    bx, by = 2 * (base[..., 0] / 255.0) - 1, 2 * (base[..., 1] / 255.0) - 1
    bz = np.sqrt(np.clip(1 - bx * bx - by * by, 0, 1))
    dx, dy = 2 * (rx / 255.0) - 1, 2 * (ry / 255.0) - 1
    dz = np.sqrt(np.clip(1 - dx * dx - dy * dy, 0, 1))
    cx, cy, cz = bx * dz + dx * bz, dz * by + dy * bz, dz * bz - (dy * by + dx * bx)
    ln = np.maximum(1e-8, np.sqrt(cx * cx + cy * cy + cz * cz))
    out = np.zeros(color.shape[:2] + (3,), np.uint8)
    out[..., 0], out[..., 1] = to_byte(cx / ln * 0.5 + 0.5), to_byte(cy / ln * 0.5 + 0.5)
    return out


def inputs(side, seed=0):
    r = np.random.default_rng(seed)
    color = r.integers(0, 256, (side, side, 3), dtype=np.uint8)
    base = r.integers(0, 256, (side, side, 3), dtype=np.uint8)
    red = r.integers(0, 256, (side, side), dtype=np.uint8)
    green = r.integers(0, 256, (side, side), dtype=np.uint8)
    return color, base, red, green


PEAK = """
import numpy as np, vanto_hairkit_native as vh
import bench_normals as b
def rss(field):
    for line in open("/proc/self/status"):
        if line.startswith(field):
            return int(line.split()[1]) * 1024
args = b.inputs({side})
vh.generate_normal(*[a[:16, :16].copy() for a in args], 1.0)  # pool and allocator up
open("/proc/self/clear_refs", "w").write("5")  # peak RSS back to the current RSS
before = rss("VmRSS")
out = vh.generate_normal(*args, 1.0)
print((rss("VmHWM") - before) / {side} ** 2)
"""


def main():
    header("generate_normal")
    side = 4096
    args = inputs(side)
    ours = lambda: vh.generate_normal(*args, 1.0)
    peer = lambda: numpy_normal(*args, 1.0)
    a, b = best_pair(ours, peer, 2)
    row("generate_normal 4096^2 RGB", a, b, "numpy+scipy", one_thread(ours, 1))
    res = subprocess.run([sys.executable, "-c", PEAK.format(side=side)], capture_output=True, text=True,
                         cwd=__import__("os").path.dirname(__file__))
    print(f"  peak memory growth during the call: {float(res.stdout.strip() or 'nan'):.1f} bytes per pixel "
          f"(result 3 bytes per pixel included)")


if __name__ == "__main__":
    main()

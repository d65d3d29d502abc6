"""The moving lay-out of 60,000 strands x 40 points (30 % still, lengths 1 to 30 cm) against the
NumPy/SciPy work of its main stages: arc-length resampling (cumsum, searchsorted, lerp) and the
two clusterings (kmeans2 from our sample and initial centres, cKDTree assignment and binding).
The peer does no packing, streams, frames or fitting, so the whole-call ratio is a lower bound.
Our stages are split by timing the resampling and the two clusterings on their own."""
import os
import subprocess
import sys

import numpy as np
from scipy.cluster.vq import kmeans2
from scipy.spatial import cKDTree

import vanto_hairkit_native as vh
from common import best_of, best_pair, copy_row, header, one_thread, probe, row

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import resource_fixtures as rf  # noqa: E402

STRANDS = 60_000
N = 40
SEED = 5


def groom(rng, strands=STRANDS, n=N):
    u = rng.normal(size=(strands, 3))
    u[:, 2] = np.abs(u[:, 2])
    u /= np.linalg.norm(u, axis=1, keepdims=True)
    length = rng.uniform(0.01, 0.30, strands)
    length[rng.random(strands) < 0.3] = 0.004
    t = np.linspace(0, 1, n)[None, :, None]
    bend = rng.normal(0, 0.3, (strands, 1, 3)) + [0, 0, -1.0]
    curl = 0.05 * np.sin(t * rng.uniform(3, 9, (strands, 1, 1)) + rng.uniform(0, 6, (strands, 1, 3)))
    shape = 0.3 * t * u[:, None, :] + bend * t * t + curl * t
    seg = np.linalg.norm(np.diff(shape, axis=1), axis=2).sum(axis=1)
    pts = 0.1 * u[:, None, :] + shape * (length / seg)[:, None, None]
    return np.ascontiguousarray(pts.reshape(-1, 3)), np.full(strands, n, np.uint32)


def template():
    return vh.SimResource(*rf.sim_resource(cpu={c: (0, b"") for c in rf.SIM_CPU}))


def numpy_resample(pts, n, targets):
    """Every strand of n points to targets[s] points by arc length (vectorised per target)."""
    s = pts.reshape(-1, n, 3)
    cum = np.concatenate([np.zeros((len(s), 1)), np.cumsum(np.linalg.norm(np.diff(s, axis=1), axis=2), axis=1)], 1)
    out = []
    for t in np.unique(targets):
        idx = np.flatnonzero(targets == t)
        c = cum[idx]
        want = c[:, -1:] * np.linspace(0, 1, t)[None, :]
        j = np.clip(np.array([np.searchsorted(c[i], want[i], side="right") for i in range(len(idx))]) - 1, 0, n - 2)
        a = np.take_along_axis(c, j, 1)
        b = np.take_along_axis(c, j + 1, 1)
        w = np.where(b > a, (want - a) / np.where(b > a, b - a, 1), 0)[..., None]
        p0 = np.take_along_axis(s[idx], j[..., None], 1)
        p1 = np.take_along_axis(s[idx], j[..., None] + 1, 1)
        out.append(p0 + w * (p1 - p0))
    return out


def positions(n):
    s = (n - 2) / 6.0
    return [0, 1] + [max(int(np.rint(v)), 0) + 1 for v in (s, s + s, 3 * s, 4 * s, 5 * s, s * 6)]


MEMORY_CHILD = r"""
import sys, numpy as np
sys.path.insert(0, sys.argv[1])
from bench_lay_out import groom, template
import vanto_hairkit_native as vh
pts, cnt = groom(np.random.default_rng(0))
tpl = template()
def hwm_kb():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
open("/proc/self/clear_refs", "w").write("5")
before = hwm_kb()
vh.moving_lay_out(tpl, pts, cnt, 0.005, seed=5)
print((hwm_kb() - before) / 1024.0)
"""


def main():
    header(f"moving lay-out, {STRANDS} strands x {N} points")
    pts, cnt = groom(np.random.default_rng(0))
    tpl = template()
    h = vh.moving_lay_out(tpl, pts, cnt, 0.005, seed=SEED)
    top = h.top
    counts = h.counts
    print(f"  guides {top['SimStrandsTotalCount']}, still {top['SkinOnlyRenderStrandCount']}, "
          f"laid points {len(h.points)}, class counts {sorted(set(counts.tolist()))}")

    def ours():
        vh.moving_lay_out(tpl, pts, cnt, 0.005, seed=SEED)

    # Our stages on their own: the resampling (lengths decide the targets) and, with the probe,
    # the two clusterings of the lay-out's classes.
    lengths = vh.strand_lengths(pts, cnt.astype(np.int64))
    moving = lengths >= 0.005
    med = np.median(lengths[moving])
    targets = np.where(~moving, 12, np.where(lengths <= med, 32, 64)).astype(np.int64)
    t_res = best_of(lambda: vh.strand_resample(pts, cnt.astype(np.int64), targets), 3)
    res = vh.strand_resample(pts, cnt.astype(np.int64), targets)
    offs = np.r_[0, np.cumsum(targets)]
    classes = [np.concatenate([res[offs[s]: offs[s + 1]] for s in np.flatnonzero(sel)])
               for sel in (moving & (lengths <= med), moving & (lengths > med))]
    t_cl = float("nan")
    traces = []
    if probe is not None:
        t_cl = best_of(lambda: [probe.moving_cluster(c, n, 1) for c, n in zip(classes, (32, 64))], 2)
        traces = [probe.moving_cluster(c, n, 1) for c, n in zip(classes, (32, 64))]

    def peer():
        numpy_resample(pts, N, targets)
        for c, n, tr in zip(classes, (32, 64), traces):
            desc = c.reshape(-1, n, 3)[:, positions(n)].reshape(-1, 24)
            sampled = desc[tr["sample"]]
            centres, _ = kmeans2(sampled, sampled[tr["initial"]], iter=10, minit="matrix")
            cKDTree(centres).query(desc, 3, workers=-1)

    a, b = best_pair(ours, peer, repeat=2)
    row("moving_lay_out (whole)", a, b, "numpy+scipy", one_thread(ours, repeat=1))
    copy_row("moving_lay_out: copy of the points", ours, [pts], repeat=2)
    print(f"  split: resampling {t_res * 1e3:.0f} ms, clustering {t_cl * 1e3:.0f} ms, "
          f"streams + fitting + rest {(a - t_res - t_cl) * 1e3:.0f} ms; "
          f"{a / len(pts) * 1e6:.2f} us per input point")
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, here], capture_output=True, text=True, check=True)
    print(f"  peak memory of the call: {float(out.stdout.strip()):.1f} MB "
          f"(input {pts.nbytes / 2**20:.1f} MB, laid points {len(h.points) * 24 / 2**20:.1f} MB)")



if __name__ == "__main__":
    main()

"""Moving-strand clustering of one class (60,000 strands x 32 points: a sample of 20,000, 2,000
clusters, ten iterations, final assignment, three-guide binding) against SciPy doing the same
work from our initial centres: kmeans2 (brute-force distances, one thread), then cKDTree queries
for the final assignment and the binding."""
import subprocess
import sys

import numpy as np
from scipy.cluster.vq import kmeans2
from scipy.spatial import cKDTree

from common import best_pair, header, one_thread, probe, row

STRANDS = 60_000
N = 32
SEED = 7


def hair(rng, strands, n):
    u = rng.normal(size=(strands, 3))
    u /= np.linalg.norm(u, axis=1, keepdims=True)
    t = np.linspace(0, 1, n)[None, :, None]
    bend = rng.normal(0, 0.02, (strands, 1, 3))
    curl = 0.01 * np.sin(t * rng.uniform(3, 9, (strands, 1, 1)) + rng.uniform(0, 6, (strands, 1, 3)))
    return (0.1 * u[:, None, :] + 0.15 * t * u[:, None, :] + bend * t * t + curl).reshape(-1, 3)


def positions(n):
    s = (n - 2) / 6.0
    return [0, 1] + [max(int(np.rint(v)), 0) + 1 for v in (s, s + s, 3 * s, 4 * s, 5 * s, s * 6)]


MEMORY_CHILD = r"""
import sys, numpy as np
sys.path.insert(0, sys.argv[2])
from bench_moving import hair, positions, STRANDS, N, SEED
import vanto_hairkit_native, vanto_hairkit_probe as probe
from scipy.cluster.vq import kmeans2
from scipy.spatial import cKDTree
pts = hair(np.random.default_rng(0), STRANDS, N)
# the peer starts from our sample and initial centres; ours starts cold
trace = probe.moving_cluster(pts, N, SEED) if sys.argv[1] != "ours" else None
def hwm_kb():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
open("/proc/self/clear_refs", "w").write("5")
before = hwm_kb()
if sys.argv[1] == "ours":
    probe.moving_cluster(pts, N, SEED)
else:
    desc = pts.reshape(-1, N, 3)[:, positions(N)].reshape(-1, 24)
    sampled = desc[trace["sample"]]
    c, _ = kmeans2(sampled, sampled[trace["initial"]], iter=10, minit="matrix")
    cKDTree(c).query(desc, workers=-1)
    cKDTree(c).query(desc, 3, workers=-1)
print((hwm_kb() - before) / 1024.0)
"""


def peak_mb(which):
    import os

    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, which, here], capture_output=True, text=True, check=True)
    return float(out.stdout.strip())


def main():
    header(f"moving-strand clustering, {STRANDS} strands x {N} points")
    if probe is None:
        print("  needs the probe build")
        return
    pts = hair(np.random.default_rng(0), STRANDS, N)
    trace = probe.moving_cluster(pts, N, SEED)
    print(f"  sample {len(trace['sample'])}, clusters {len(trace['initial'])} -> centres {len(trace['centres'])}, "
          f"guides {len(trace['guide_shapes'])}")

    def ours():
        probe.moving_cluster(pts, N, SEED)

    def peer():
        desc = pts.reshape(-1, N, 3)[:, positions(N)].reshape(-1, 24)
        sampled = desc[trace["sample"]]
        centres, _ = kmeans2(sampled, sampled[trace["initial"]], iter=10, minit="matrix")
        cKDTree(centres).query(desc, workers=-1)
        # the peer's guides: its centres (the representative step has no SciPy counterpart)
        cKDTree(centres).query(desc, 3, workers=-1)

    a, b = best_pair(ours, peer, repeat=2)
    row("cluster_moving_strands (whole)", a, b, "scipy", one_thread(ours, repeat=1))
    print(f"  peak memory: ours {peak_mb('ours'):.1f} MB, scipy {peak_mb('scipy'):.1f} MB")


if __name__ == "__main__":
    main()

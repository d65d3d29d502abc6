"""PointTree against scipy.spatial.cKDTree: build, k-nearest, radius search, memory."""
import os
import subprocess
import sys
import time

import numpy as np
from scipy.spatial import cKDTree

import vanto_hairkit_native as vh

from common import best_of as best, best_pair, one_thread, probe  # noqa: F401

N = 1_000_000
REPEATS = 3








def row(name, ours, peer, ours1=None):
    extra = f"   1 thread {ours1 * 1e3:9.1f} ms" if ours1 is not None else ""
    print(f"{name:44s} ours {ours * 1e3:9.1f} ms   scipy {peer * 1e3:9.1f} ms   ratio {peer / ours:5.2f}x{extra}")


MEMORY_CHILD = r"""
import sys, numpy as np
which = sys.argv[1]
pts = np.random.default_rng(0).random((1_000_000, 3))
def hwm_kb():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
open("/proc/self/clear_refs", "w").write("5")  # resets the peak to the current resident size
before = hwm_kb()
if which == "ours":
    import vanto_hairkit_native as vh
    t = vh.PointTree(pts)
else:
    from scipy.spatial import cKDTree
    t = cKDTree(pts)
after = hwm_kb()
print((after - before) / 1024.0)
"""


def peak_mb(which):
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, which], capture_output=True, text=True, check=True)
    return float(out.stdout.strip())


def main():
    print(f"cores: {os.cpu_count()}   points: {N}")
    rng = np.random.default_rng(0)
    pts = rng.random((N, 3))
    q = rng.random((N, 3))

    row("PointTree build, 1M points", *best_pair(lambda: vh.PointTree(pts), lambda: cKDTree(pts)),
        one_thread(lambda: vh.PointTree(pts)))

    tree, ref = vh.PointTree(pts), cKDTree(pts)
    row("query k=8, 1M queries", *best_pair(lambda: tree.query(q, k=8), lambda: ref.query(q, 8, workers=-1)),
        one_thread(lambda: tree.query(q, k=8), 1))

    q100 = q[:100_000]
    row("within r=1cm, 100k queries",
        *best_pair(lambda: tree.within(q100, 0.01), lambda: ref.query_ball_point(q100, 0.01, workers=-1)),
        one_thread(lambda: tree.within(q100, 0.01)))

    ours_mb, peer_mb = peak_mb("ours"), peak_mb("scipy")
    copy_mb, perm_mb = N * 24 / 2**20, N * 4 / 2**20
    nodes_mb = len(probe.kd_structure(pts)[1]) * 16 / 2**20 if probe is not None else float("nan")
    print(f"peak memory of the build: ours {ours_mb:.1f} MB, scipy {peer_mb:.1f} MB "
          f"(ours holds: copy {copy_mb:.1f} MB + permutation {perm_mb:.1f} MB + nodes {nodes_mb:.1f} MB = "
          f"{copy_mb + perm_mb + nodes_mb:.1f} MB)")

if __name__ == "__main__":
    main()

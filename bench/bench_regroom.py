"""Regroom's matching stage (new strands: 90 % of the groom jittered, 10 % grown among them) against cKDTree: the root candidate search, the whole stage (chain
and shape sources included), the shape sources alone, and a clump of strands on one root."""
import subprocess
import sys

import numpy as np
from scipy.spatial import cKDTree

from common import best_pair, header, one_thread, probe, row

S = 100_000
PER = 16


def groom(rng, n, per=PER):
    roots = rng.normal(0, 0.1, (n, 3))
    steps = rng.normal(0, 0.004, (n, per, 3))
    steps[:, 0] = 0
    return roots[:, None, :] + np.cumsum(steps, axis=1)


CLUMP_CHILD = r"""
import sys, time, numpy as np
import vanto_hairkit_native, vanto_hairkit_probe as probe
n, per = 20000, 4
rng = np.random.default_rng(1)
cur = np.zeros((n, per, 3)); cur[:, 1:] = rng.normal(0, 0.004, (n, per - 1, 3))
new = cur + rng.normal(0, 1e-7, cur.shape); new[:, 0] = 0
counts = np.full(n, per, np.int64)
def hwm_kb():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
open("/proc/self/clear_refs", "w").write("5")
before = hwm_kb()
t = time.perf_counter()
m, added, src = probe.regroom_match_stage(cur.reshape(-1, 3), counts, new.reshape(-1, 3), counts)
t = time.perf_counter() - t
print(t, (hwm_kb() - before) / 1024.0, len(added))
"""


def main():
    header(f"regroom matching: {S} strands of {PER} points, 90 % kept jittered by 1e-5 m, 10 % new")
    rng = np.random.default_rng(0)
    cur = groom(rng, S)
    keep = rng.permutation(S)[: S * 9 // 10]
    keep.sort()
    kept = cur[keep] + rng.normal(0, 1e-5 / np.sqrt(3), (len(keep), PER, 3))
    # New strands grow among the others (a denser groom): copies of random strands moved by ~2 mm.
    fresh = cur[rng.integers(0, S, S - len(keep))] + rng.normal(0, 0.002, (S - len(keep), 1, 3))
    new = np.concatenate([kept, fresh])[np.argsort(np.concatenate([keep, rng.integers(0, S, len(fresh))]),
                                                   kind="stable")]
    cp, cc = cur.reshape(-1, 3), np.full(S, PER, np.int64)
    npts, nc = new.reshape(-1, 3), np.full(len(new), PER, np.int64)
    croots, nroots = cur[:, 0], new[:, 0]

    peer = lambda: cKDTree(croots).query_ball_point(nroots, 5e-5, workers=-1)
    ours = lambda: probe.regroom_candidates(cp, cc, npts, nc)
    a, b = best_pair(ours, peer)
    row("candidate search", a, b, "cKDTree ball", one_thread(ours))
    stage = lambda: probe.regroom_match_stage(cp, cc, npts, nc)
    a, b = best_pair(stage, peer)
    row("whole stage (candidates, chain, sources)", a, b, "cKDTree ball", one_thread(stage))
    match, added, _ = stage()
    print(f"  kept {int((match >= 0).sum())}, added {len(added)}")

    ap, ac = new[added].reshape(-1, 3), np.full(len(added), PER, np.int64)
    keys = probe.regroom_shape_keys(cp, cc)
    added_keys = probe.regroom_shape_keys(ap, ac)
    peer = lambda: cKDTree(keys).query(added_keys, workers=-1)
    ours = lambda: probe.regroom_shape_sources(cp, cc, ap, ac)
    a, b = best_pair(ours, peer)
    row("shape sources (keys included)", a, b, "cKDTree 24-D", one_thread(ours))

    out = subprocess.run([sys.executable, "-c", CLUMP_CHILD], capture_output=True, text=True, check=True)
    t, mb, na = out.stdout.split()
    print(f"  20,000 strands on one root: {float(t) * 1e3:.0f} ms, peak +{float(mb):.0f} MB, added {na}")


if __name__ == "__main__":
    main()

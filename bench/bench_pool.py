"""The worker pool's own cost: small pooled calls from the main thread and from another thread (whose
loops a courier starts), against their NumPy transcriptions, and what a fork costs the parent's next
call and the child's first one.

Run: make bench (or .venv/bin/python bench/bench_pool.py after make build)
"""
import os
import threading
import time

import numpy as np
from scipy.spatial import cKDTree

import vanto_hairkit_native as vh

from common import best_of, header, row  # noqa: E402

rng = np.random.default_rng(0)
points = rng.random((2000, 3))
counts = np.full(200, 10, np.int64)
queries = rng.random((64, 3))
tree = vh.PointTree(points)
peer_tree = cKDTree(points)


def numpy_lengths(p, c):
    seg = np.linalg.norm(np.diff(p.reshape(len(c), -1, 3), axis=1), axis=2)
    return seg.sum(axis=1)


CALLS = [
    ("strand_lengths 200 x 10", lambda: vh.strand_lengths(points, counts), lambda: numpy_lengths(points, counts),
     "numpy"),
    ("PointTree.query 64 of 2000, k=3", lambda: tree.query(queries, 3), lambda: peer_tree.query(queries, 3),
     "cKDTree"),
]


def on_thread(f):
    out = []
    t = threading.Thread(target=lambda: out.append(f()))
    t.start()
    t.join()
    return out[0]


header("small pooled calls, main thread and another thread")
for name, ours, peer, peer_name in CALLS:
    ours()
    peer()
    t_peer = best_of(peer, 7, 2000)
    row(name + " (main)", best_of(ours, 7, 2000), t_peer, peer_name)
    row(name + " (thread)", on_thread(lambda: best_of(ours, 7, 2000)), t_peer, peer_name)

header("fork: the parent's next call and the child's first call (pool stopped and started again)")
big = rng.random((100_000, 3))
query_big = lambda: vh.PointTree(big).query(big, 4)
steady = best_of(query_big, 5)
after, child = [], []
for _ in range(5):
    query_big()
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        t = time.perf_counter()
        query_big()
        os.write(w, repr(time.perf_counter() - t).encode())
        os._exit(0)
    os.close(w)
    t = time.perf_counter()
    query_big()
    after.append(time.perf_counter() - t)
    os.waitpid(pid, 0)
    with os.fdopen(r) as f:
        child.append(float(f.read()))
peer_big = best_of(lambda: cKDTree(big).query(big, 4, workers=-1), 3)
row("PointTree 100k build+query, steady", steady, peer_big, "cKDTree")
row("  the parent's first call after a fork", min(after), peer_big, "cKDTree")
row("  the child's first call", min(child), peer_big, "cKDTree")

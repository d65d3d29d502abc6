"""Concurrent-write cases (see caller_writes.py) for the core entries."""
import numpy as np

import vanto_hairkit_native as vh

CASES = {}
KEEPS_LOCK = set()


def _strand_resample():
    rng = np.random.default_rng(0)
    counts = np.array([3, 5, 2], np.int64)
    points = rng.normal(size=(int(counts.sum()), 3))
    targets = np.array([4, 2, 6], np.int64)
    return (lambda: vh.strand_resample(points, counts, targets)), [points, counts, targets]


CASES["strand_resample"] = _strand_resample

"""Concurrent-write cases (see caller_writes.py) for the hair-mesh and limit entries that keep the
interpreter lock: piece locks, the rotation helpers and the donor ranker. On the standard
interpreter their calls cannot overlap the writer; on a free-threaded one they race it."""
import numpy as np

import caller_writes
from caller_writes import racing
import vanto_hairkit_native as vh
from caller_writes_cases_cloth import call_of

CASES = {}
case = caller_writes.case_registry(CASES)
# These entries keep the lock; their lines stand in caller_writes_cases_cloth.py.
KEEPS_LOCK = set()
NO_ARRAYS = set()


@case("cloth_locks")
def _locks():
    rng = np.random.default_rng(11)
    n = 400
    pieces = rng.integers(0, 12, n).astype(np.uint16)
    selected = rng.random(n) < 0.5
    guide = rng.integers(-1, 4, n).astype(np.int64)
    guide[pieces % 3 == 0] = -1  # pieces without guides: the majority vote
    return call_of(vh.cloth_locks, selected, pieces, guide)


@case("cloth_rotation_between")
def _rotation_between():
    return call_of(vh.cloth_rotation_between, np.array([0.3, -0.2, 0.9]), np.array([-0.5, 0.8, 0.1]))


@case("cloth_slerp_rotations")
def _slerp_rotations():
    rng = np.random.default_rng(12)
    times = np.sort(rng.uniform(0.0, 4.0, 9))
    q = rng.normal(size=(9, 4))
    q /= np.linalg.norm(q, axis=1, keepdims=True)
    x, y, z, w = q.T
    rotations = np.stack([
        np.stack([1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)], -1),
        np.stack([2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)], -1),
        np.stack([2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)], -1)], 1)
    at = rng.uniform(-0.5, 4.5, 40)
    return call_of(vh.cloth_slerp_rotations, times, np.ascontiguousarray(rotations), at)


@case("DonorRanker.__new__")
def _donor_ranker():
    rng = np.random.default_rng(13)
    hair = rng.normal(size=(80, 3))
    donors = rng.normal(size=(10, 6, 3)) + rng.normal(scale=2.0, size=(10, 1, 3))
    racing()
    # The instance is read out whole: its ranking is the result compared.
    return (lambda: list(vh.DonorRanker(hair, donors))), [hair, donors]

"""Small but odd inputs stay within the time and memory of a normal input of their size, or are
refused at once: each case runs in a child interpreter with a time limit and reports its peak
resident size."""

import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vanto_hairkit_native as vh
from test_strand_bake import bake_reference, cube

TESTS = os.path.dirname(os.path.abspath(__file__))
I64 = np.int64
# Under the sanitizer the child runs several times slower and its shadow memory counts in its
# resident size: the time limits stretch and the memory bounds are not checked there.
SANITIZED = os.environ.get("VH_ASAN") == "1"


def run_bounded(code, seconds=10, max_mb=None):
    """Runs `code` in a fresh interpreter (the tests' directory on its path) within `seconds`;
    fails when the child fails or its peak resident size passes `max_mb`. Returns the child's
    output without its peak line.

    The child reports the smaller of getrusage's ru_maxrss and /proc's VmHWM: Linux carries
    ru_maxrss over from the parent's image through exec (a child of a large test session starts
    with the session's peak), while VmHWM starts afresh with the new image."""
    child = textwrap.dedent(code) + textwrap.dedent("""
        import resource as _resource
        _peak = _resource.getrusage(_resource.RUSAGE_SELF).ru_maxrss
        try:
            with open("/proc/self/status") as _s:
                _peak = min(_peak, next(int(_l.split()[1]) for _l in _s if _l.startswith("VmHWM:")))
        except (OSError, StopIteration):
            pass
        print("peak-kib", _peak)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([TESTS, os.environ.get("PYTHONPATH", "")]))
    if SANITIZED:
        seconds, max_mb = seconds * 6, None
    try:
        out = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, env=env, cwd=TESTS,
                             timeout=seconds)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the case ran past {seconds} s")
    assert out.returncode == 0, out.stderr
    peak_mb = int(re.search(r"^peak-kib (\d+)$", out.stdout, re.M).group(1)) / 1024
    if max_mb is not None:
        assert peak_mb <= max_mb, f"peak {peak_mb:.0f} MB, bound {max_mb} MB"
    return out.stdout[: out.stdout.rindex("peak-kib")]


# --- the lighting bake: memory follows the strands, not their box --------------------------------

RING_HEAD = """
import math
import numpy as np
import vanto_hairkit_native as vh
from test_strand_bake import sphere
head, tris = sphere(0.1, rings=8, sectors=12)
"""

REGROOM_FAR = """
import numpy as np
from resource_fixtures_regroom import regroom_set
import resource_fixtures_guided as fg
s = regroom_set(seed=2)
g = fg.load(s)
pts, counts, _ = g.strands(s.head)
pts, counts = np.array(pts), np.array(counts, np.int64)
npts = np.concatenate([pts, pts[: counts[0]] + {off}])
ncounts = np.append(counts, counts[0]).astype(np.uint32)
res, meta, bind_meta, stats = g.regroom(npts, ncounts, s.head_object, 1, 1.0)
assert stats["Added"] == 1 and stats["Strands"] == 17, stats
"""

BAKE_CASES = {
    # Three strand points, one far out, against a 12 x 8-ring head: the box is 1.6 x 3.3 x 1.6 m.
    "strand_bake, one point 1.5 / 3.2 / 1.5 m out": RING_HEAD + """
t, d = vh.strand_bake(np.array([[0, 0.1, 0], [0, 0.12, 0], [1.5, 3.2, 1.5]]), np.array([3], np.int64), head, tris, 1.0)
assert np.isfinite(t).all() and np.isfinite(d).all()
""",
    "strand_bake, 2.8 m out on every axis": RING_HEAD + """
t, d = vh.strand_bake(np.array([[0, 0.1, 0], [2.8, 2.8, 2.8]]), np.array([2], np.int64), head, tris, 1.0)
assert np.isfinite(t).all()
""",
    # Eight strands at the corners of a 2 km cube: a dense grid would need 10^18 cells.
    "strand_bake, strands at the corners of a 2 km cube": RING_HEAD + """
corners = np.array([[x, y, z] for x in (-1e3, 1e3) for y in (-1e3, 1e3) for z in (-1e3, 1e3)])
strand = np.cumsum(np.full((16, 3), 0.002), axis=0)
points = (corners[:, None, :] + strand).reshape(-1, 3)
t, d = vh.strand_bake(points, np.full(8, 16, np.int64), head, tris, 1.0)
assert np.isfinite(t).all()
""",
    "regroom, a new strand 1.3 m off on every axis": REGROOM_FAR.replace("{off}", "1.3"),
}


@pytest.mark.parametrize("code", BAKE_CASES.values(), ids=BAKE_CASES.keys())
def test_bake_memory_follows_the_strands(code):
    run_bounded(code, seconds=10, max_mb=300)


def test_thinly_spread_strands_are_refused_at_once():
    # 300,000 two-point strands one per 64 mm tile of a 4.3 m cube: past the bake's budget.
    run_bounded("""
import numpy as np, pytest
import vanto_hairkit_native as vh
from test_strand_bake import cube
head, tris = cube()
g = np.arange(67) * 0.064
roots = np.stack(np.meshgrid(g, g, g, indexing="ij"), -1).reshape(-1, 3)[:300_000]
points = np.stack([roots, roots + 0.001], 1).reshape(-1, 3)
with pytest.raises(MemoryError, match="^The strands are spread over too many cells to bake within 1 GiB of grid memory$"):
    vh.strand_bake(points, np.full(len(roots), 2, np.int64), head, tris, 1.0)
""", seconds=10, max_mb=400)


def test_sparse_bake_against_the_transcription():
    # Strands in several tiles of the grid (one 20 cm away, a lone point),
    # with the head's cells reaching far past the strands' own: the transcription's dense grid.
    head, tris = cube(0.06)
    rng = np.random.default_rng(11)
    roots = [(0.0, 0.065, 0.0), (0.062, 0.05, 0.01), (0.0, 0.0, 0.07), (0.2, 0.15, -0.1)]
    strands = [np.array([r]) + np.cumsum(rng.normal(scale=0.004, size=(n, 3)), 0) for r, n in zip(roots, (9, 6, 4, 5))]
    strands.append(np.array([[0.03, -0.09, 0.02]]))
    points, counts = np.concatenate(strands), np.array([len(s) for s in strands], I64)
    t, d = vh.strand_bake(points, counts, head, tris, 30.0)
    wt, wd = bake_reference(points, counts, head, tris, 30.0)
    np.testing.assert_array_equal(t, wt)
    np.testing.assert_array_equal(d, wd)


def test_a_far_strand_leaves_the_near_rows_unchanged():
    # A strand 2 km off (beyond the near strand's and head's box, so the grid origin stays) adds
    # a few bricks far away: the near strand's rows do not change by a bit.
    head, tris = cube(0.05)
    strand = np.array([[0.0007, 0.0607, 0.0007], [0.0047, 0.0707, 0.0027], [0.0087, 0.0807, 0.0047]])
    alone_t, alone_d = vh.strand_bake(strand, np.array([3], I64), head, tris, 50.0)
    for shift in ([2e3, 0, 0], [0, 2e3, 0], [1e3, 1e3, 1e3]):
        t, d = vh.strand_bake(np.concatenate([strand, strand + shift]), np.array([3, 3], I64), head, tris, 50.0)
        np.testing.assert_array_equal(t[:3], alone_t)
        np.testing.assert_array_equal(d[:3], alone_d)
        assert np.isfinite(t[3:]).all() and np.isfinite(d[3:]).all()


# --- coordinates rewritten by another thread during a bake ---------------------------------------


def test_bake_coordinates_rewritten_during_the_call():
    run_bounded("""
import threading
import numpy as np
import vanto_hairkit_native as vh
from test_strand_bake import cube
head, tris = cube()
rng = np.random.default_rng(0)
good = np.array([0.0, 0.06, 0.0]) + np.cumsum(rng.normal(scale=0.003, size=(400, 3)), 0)
points = good.copy()
counts = np.full(50, 8, np.int64)
stop = False
def flip():
    k = 0
    while not stop:
        points[:] = (good + 40.0, np.nan, good)[k % 3]
        k += 1
w = threading.Thread(target=flip)
w.start()
try:
    for _ in range(40):
        t, d = vh.strand_bake(points, counts, head, tris, 1.0)
        assert t.shape == (400, 4)
finally:
    stop = True
    w.join()
""", seconds=20)

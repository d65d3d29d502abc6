"""Small but odd inputs whose work or memory used to grow far past their size: each runs in a child
process with a time limit and a bound on the child's peak resident memory, and either finishes or
refuses at once with its error. The unchanged results of normal inputs are held by the entries' own
tests."""
import os
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SANITIZED = os.environ.get("VH_ASAN") == "1"


def run_bounded(code, seconds=10, max_mb=1024):
    """Runs `code` in a fresh interpreter (tests/ on the path) and returns its output; fails when the
    child fails, runs past `seconds` or its peak resident memory passes `max_mb` megabytes.

    The child reports its peak as the high-water mark of its own address space (VmHWM): Linux keeps
    `getrusage(RUSAGE_SELF).ru_maxrss` across exec, so a child started from a large test process
    would report the parent's peak. `ru_maxrss` serves where /proc is missing."""
    tail = textwrap.dedent("""
        import resource as _r
        try:
            with open("/proc/self/status") as _s:
                _peak = next(int(l.split()[1]) for l in _s if l.startswith("VmHWM"))
        except (OSError, StopIteration):
            _peak = _r.getrusage(_r.RUSAGE_SELF).ru_maxrss
        print("PEAK_KB", _peak)
    """)
    env = dict(os.environ)
    env["PYTHONPATH"] = HERE + os.pathsep + env.get("PYTHONPATH", "")
    limit = seconds * (10 if SANITIZED else 1)
    try:
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(code) + tail], capture_output=True, text=True,
                              env=env, timeout=limit, cwd=HERE)
    except subprocess.TimeoutExpired:
        pytest.fail(f"ran past {limit} s")
    assert done.returncode == 0, done.stderr[-3000:]
    peak_kb = int(done.stdout.rsplit("PEAK_KB", 1)[1].split()[0])
    if not SANITIZED:
        assert peak_kb <= max_mb * 1024, f"peak {peak_kb // 1024} MB over {max_mb} MB"
    return done.stdout


# A flat 9 x 9 head scaled by 1e-9 (root triangles of almost no 3-D area), 360 two-point strands in
# six patches (three above v = 0.69: brows), a 64 x 64 darkness map.
DEGENERATE_FIT = """
import numpy as np
import vanto_hairkit_native as vh
from test_fit import plane_head
points, tris, uv = plane_head(9, 0.1)
scale = 1e-9
fitter = vh.StrandFitter(points * scale, tris, uv)
rng = np.random.default_rng(1)
centres = np.array([[0.3, 0.7], [0.5, 0.72], [0.7, 0.7], [0.3, 0.3], [0.5, 0.3], [0.7, 0.3]])
uvr = np.repeat(centres, 60, axis=0) + rng.uniform(-8, 8, (360, 2)) / 1024
roots = np.column_stack([uvr * 0.1 * scale, np.zeros(360)])
strands = np.repeat(roots, 2, axis=0)
strands[1::2, 2] += 0.004 * scale
counts = np.full(360, 2, np.int64)
dark = rng.random((64, 64))
zone = np.arange(len(tris), dtype=np.int64)
out, moved = getattr(fitter, METHOD)(strands, counts, dark, zone)
assert out.shape == strands.shape and np.isfinite(out).all()
print("MOVED", int((moved > 0).sum()))
"""

# A random graph of 20,000 vertices, three edges from each (an expander: any band order leaves rows
# thousands of columns wide).
EXPANDER = """
import numpy as np
import vanto_hairkit_native as vh
n = 20000
rng = np.random.default_rng(0)
edges = np.stack([np.repeat(np.arange(n), 3), rng.integers(0, n, 3 * n)], 1).astype(np.int64)
try:
    vh.ConvertLaplacian(n, edges, np.ones(len(edges)), np.arange(n, dtype=np.int64))
    print("FACTORED")
except MemoryError as e:
    print("REFUSED", e)
"""

# Cards whose coverage UVs span the whole of a 2048 x 2048 texture: a 1025 x 1025 grid each,
# some 100 MB of per-cell lists per card.
WIDE_CARDS = """
import numpy as np
from test_card_strands_entry import args, ring, run
cards = ring(COUNT, 0.35, uv=(0.0, 1.0, 0.0, 1.0))
tex = np.zeros((2048, 2048, 2), np.uint8)
tex[..., 1] = 210
tex[:, ::4, 1] = 60
pts, counts, colours, target = run(args(cards, coverage=tex, strands=2000))
assert counts.sum() == len(pts) and target == 2000
print("STRANDS", len(counts))
"""


@pytest.mark.parametrize("method", ["beard", "eyebrows"])
def test_fits_over_a_head_of_no_size(method):
    # Before: beard 76 s, eyebrows 30 s on two threads; now about a second each on a quiet machine
    # (the limit leaves room for a shared, oversubscribed one).
    out = run_bounded(DEGENERATE_FIT.replace("METHOD", repr(method)), seconds=20, max_mb=1024)
    assert "MOVED" in out


def test_matching_without_rows_makes_no_column_state():
    out = run_bounded("""
        import numpy as np
        import vanto_hairkit_native as vh
        for columns in (2**28, 2**40):
            m = vh.convert_bipartite_matching(np.empty((0, columns), bool))
            assert m.dtype == np.int64 and m.shape == (0,)
        print("EMPTY")
    """, seconds=10, max_mb=1000)
    assert "EMPTY" in out


@pytest.mark.skipif(SANITIZED, reason="the address-space limit is no measure under the sanitizer")
def test_a_failed_allocation_raises_memory_error_with_a_sentence():
    # 2 GiB of address space: the matching's column state of one 2^28-column row does not fit.
    out = run_bounded("""
        import resource
        import numpy as np
        import vanto_hairkit_native as vh
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
        try:
            vh.convert_bipartite_matching(np.zeros((1, 2**28), bool))
            print("MATCHED")
        except MemoryError as e:
            print("MESSAGE", repr(str(e)))
    """, seconds=10, max_mb=2100)
    assert "MATCHED" in out or "MESSAGE 'The call needs more memory than could be allocated'" in out


def test_laplacian_of_an_expander_is_refused_before_its_factor():
    out = run_bounded(EXPANDER, seconds=10, max_mb=600)
    assert "REFUSED The clearance system is too large to factor" in out


def test_cards_over_a_whole_large_texture_are_read_in_bounded_memory():
    # Eight such cards held about 1.1 GB at once before (200 of them passed the physical-memory
    # guard and then exhausted the machine); past the record budget the records keep summaries
    # and make their lists again a batch at a time, so the peak no longer grows with the count.
    out = run_bounded(WIDE_CARDS.replace("COUNT", "8"), seconds=60, max_mb=850)
    assert "STRANDS" in out

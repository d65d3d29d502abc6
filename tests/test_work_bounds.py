"""Work and memory bounded by the input: small but legal (or merely odd) inputs that once ran for
minutes or took gigabytes. Each case is a function of this module run in a fresh interpreter with
a time limit and a bound on its peak resident size (measured in the child); the case asserts its
own results. Add a case as a function and a row of CASES."""
import os
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from test_strand_bake import bake_reference, cube
import vanto_hairkit_native as vh

I64 = np.int64
HERE = os.path.dirname(os.path.abspath(__file__))
PEAK_MARK = "peak-kib:"
# Under the sanitizers a run is several times slower and its shadow memory counts as resident.
SANITIZED = os.environ.get("VH_ASAN") == "1"


# The child is started by a small launcher interpreter: a process's peak resident size
# (ru_maxrss) starts from the address space it was forked from, so a child forked by this (large)
# test process would report this process's size.
LAUNCHER = "import subprocess, sys; sys.exit(subprocess.run([sys.executable, '-c', sys.argv[1]]).returncode)"


def run_bounded(code, seconds=10, max_mb=None):
    """Runs `code` in a fresh interpreter (this directory importable) and fails the test when it
    runs past `seconds`, fails, or its peak resident size passes `max_mb` MiB (None: not checked).
    Returns the child's standard output without the peak line. Under the sanitizers the time limit
    is six times longer and the memory bound is not checked.

    The child reports the smaller of getrusage's ru_maxrss and /proc's VmHWM: Linux carries
    ru_maxrss over from the parent's image through exec, while VmHWM starts afresh."""
    if SANITIZED:
        seconds, max_mb = seconds * 6, None
    child = textwrap.dedent(code) + (
        "\nimport resource as _r\n"
        "_peak = _r.getrusage(_r.RUSAGE_SELF).ru_maxrss\n"
        "try:\n"
        "    with open('/proc/self/status') as _s:\n"
        "        _peak = min(_peak, next(int(_l.split()[1]) for _l in _s if _l.startswith('VmHWM:')))\n"
        "except (OSError, StopIteration):\n"
        "    pass\n"
        f"print({PEAK_MARK!r}, _peak, flush=True)\n"
    )
    env = dict(os.environ)
    env.pop("VANTO_HAIRKIT_THREADS", None)
    env["PYTHONPATH"] = HERE + os.pathsep + env.get("PYTHONPATH", "")
    proc = subprocess.Popen([sys.executable, "-c", LAUNCHER, child], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env, cwd=HERE, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        pytest.fail(f"ran past {seconds} s")
    assert proc.returncode == 0, err[-4000:]
    lines = out.splitlines()
    peak = [line for line in lines if line.startswith(PEAK_MARK)]
    assert peak, out[-2000:]
    peak_mb = int(peak[-1].split()[1]) / 1024.0  # KiB on Linux
    assert max_mb is None or peak_mb <= max_mb, f"peak {peak_mb:.0f} MiB, bound {max_mb} MiB"
    return "\n".join(line for line in lines if not line.startswith(PEAK_MARK))


# --- cloth stepping -----------------------------------------------------------------------------

POSE_PASSES = "A pose takes at most 1048576 solver passes (substeps times the passes of a step, plus one a step)"


def case_stepper_pass_product():
    """Every count at its own cap (65,536 substeps, 65,536 of every pass kind) on a tiny cloth:
    refused by frame, run and furthest before any step; the largest pose allowed runs."""
    import vanto_hairkit_native as vh
    from test_stepper import grid_cloth, packed
    from test_wrap import SIDE, grid_triangles, random_binding, rest_inverse

    solver, rest, masses, normals = grid_cloth(SIDE)
    stepper = vh.Stepper(solver, rest, 1.0, masses, normals, np.eye(3), (0.0, 0.0, 0.0))
    n = len(rest)
    per_point = [np.full(n, 0.01)] * 5
    cap = packed(counts=(65536,) * 7)

    def reads(substeps, first, later):
        return (substeps, first, later, *per_point, np.zeros((0, 19)))

    tris = grid_triangles(SIDE)
    rng = np.random.default_rng(1)
    binding = random_binding(rng, len(tris), 20)
    wrap = vh.Wrap(n, tris, binding[0], rest_inverse(rest, tris), *binding[1:])
    hair = rest.mean(axis=0) + rng.normal(0, 0.02, (20, 3))
    rots, trans = np.tile(np.eye(3), (3, 1, 1)), np.zeros((3, 3))
    before = stepper.model(np.eye(3), (0.0, 0.0, 0.0))
    fifteen = packed(counts=(3, 2, 2, 2, 2, 2, 2))  # 15 passes: 65,536 x 16 = 2^20 exactly
    sixteen = packed(counts=(3, 2, 2, 2, 2, 2, 3))
    for r in (reads(65536, cap, cap), reads(3, cap, cap), reads(65536, fifteen, sixteen)):
        for call in (lambda: stepper.frame(np.eye(3), (0.0, 0.1, 0.0), r), lambda: stepper.run(rots, trans, r),
                     lambda: stepper.furthest(rots, trans, r, 1, wrap, hair, hair)):
            with pytest.raises(ValueError) as e:
                call()
            assert str(e.value) == POSE_PASSES
    assert np.array_equal(stepper.model(np.eye(3), (0.0, 0.0, 0.0)), before)
    # Every count alone at its cap still steps: one step with all seven at 65,536 (458,753
    # passes), and 65,536 substeps of 15 passes (2^20).
    stepper.frame(np.eye(3), (0.0, 0.1, 0.0), reads(1, cap, cap))
    stepper.frame(np.eye(3), (0.0, 0.1, 0.0), reads(65536, fifteen, fifteen))
    assert np.isfinite(stepper.model(np.eye(3), (0.0, 0.1, 0.0))).all()


# --- facial hair --------------------------------------------------------------------------------


def case_facial_hair_chain():
    """32,000 tiny pieces in a chain in front of the face, each within 8 mm of the one before
    only: the growth takes one piece per pass and turns the whole chain to facial hair."""
    import hair_fixtures as hf
    import vanto_hairkit_native as vh

    points, tris, head, ears = hf.facial_chain(32000)
    w = vh.cloth_facial_hair(points, tris, head, ears)
    assert w.shape == (len(points),) and (w == 0.0).all()
    assert vh.cloth_extent(points, tris, head, np.zeros(len(points), bool), ears) == (0.0, 0.0, 0.0)
    _, hidden, hair_weights, _, _ = vh.cloth_survey([(points, tris)], head, np.array([[0, 1, 1]], np.int64),
                                                    np.array([0, 1]), ears)
    assert (np.asarray(hair_weights[0]) == 0.0).all()


# --- cloth generation ---------------------------------------------------------------------------


def case_generate_lone_vertices():
    """One triangle and 48,000 lone vertices hanging round the head, a 2-row profile asking for
    16,000 strips: every count above 2 leaves a strip empty, found without a region pass each."""
    import vanto_hairkit_native as vh
    import vanto_hairkit_probe as probe
    from test_generate import lone_vertex_scene

    kw = lone_vertex_scene(48000, 16000)
    before = probe.regions_passes()
    with pytest.raises(vh.EmptyStrip) as e:
        vh.cloth_generate(**kw)
    assert str(e.value) == "Too little hanging hair for 2 strips"
    assert probe.regions_passes() - before <= 1  # at most the pass with 2 strips runs


def case_generate_specks():
    """The same with the lone vertices made into 16,000 triangles of 10 um: hair all round the head
    with almost no area, so the boundaries of most counts crowd between two of the large
    triangle's vertices, leaving regions without a vertex. The loop ends on 4 strips, as a call
    asking for 4 does."""
    import vanto_hairkit_native as vh
    import vanto_hairkit_probe as probe
    from test_generate import assert_same_result, lone_vertex_scene, make_profile

    kw = lone_vertex_scene(48000, 16000, specks=True)
    before = probe.regions_passes()
    got = vh.cloth_generate(**kw)
    assert got[2]["locks"] == 4 and probe.regions_passes() - before == 1
    assert_same_result(got, vh.cloth_generate(**dict(kw, profile=make_profile(rows=2, strips=4))))


def case_generate_medium_triangles():
    """The specks with 2,000 triangles of 10 cm grouped behind the head: nearly all the area in
    one sector, so the boundaries of every count crowd there, and regions run short of hair or
    hold only triangle corners at one height (a strip without length) for most counts down to
    759. One full region pass (the count that stands), the result of a call asking for 759."""
    import vanto_hairkit_native as vh
    import vanto_hairkit_probe as probe
    from test_generate import assert_same_result, lone_vertex_scene, make_profile

    kw = lone_vertex_scene(48000, 16000, triangles=2000, specks=True)
    before = probe.regions_passes()
    got = vh.cloth_generate(**kw)
    assert got[2]["locks"] == 759 and probe.regions_passes() - before == 1
    assert_same_result(got, vh.cloth_generate(**dict(kw, profile=make_profile(rows=2, strips=759))))


# --- strands from hair cards --------------------------------------------------------------------


def case_cards_in_other_units():
    """Four cards hanging 240 m above a 10 cm head (the hair in other units than the head): 96
    million bridge points for 400 strands, refused from their count before any is made. Cards
    90 cm off the same head (bridges just under a metre) still grow."""
    from test_card_strands_entry import args, ring, run

    with pytest.raises(ValueError) as e:
        run(args(ring(4, lift=240.0)))
    assert str(e.value) == "The grown strands would need too many points: are the hair and the head in the same units?"
    pts, counts, _, target = run(args(ring(4, lift=0.9)))
    assert len(counts) == target == 400 and counts.sum() == len(pts)


CASES = [
    ("case_stepper_pass_product", 10, 200),
    ("case_facial_hair_chain", 10, 300),
    ("case_generate_lone_vertices", 10, 300),
    ("case_generate_specks", 10, 300),
    ("case_generate_medium_triangles", 10, 300),
    ("case_cards_in_other_units", 10, 300),
]


@pytest.mark.parametrize("name, seconds, max_mb", CASES, ids=[c[0] for c in CASES])
def test_work_bounded(name, seconds, max_mb):
    run_bounded(f"import test_work_bounds\ntest_work_bounds.{name}()", seconds, max_mb)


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


# --- fits over a head of no size, empty matchings, the clearance system, wide cards -----------------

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

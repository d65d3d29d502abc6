"""Work and memory bounded by the input: small but legal (or merely odd) inputs that once ran for
minutes or took gigabytes. Each case is a function of this module run in a fresh interpreter with
a time limit and a bound on its peak resident size (measured in the child); the case asserts its
own results. Add a case as a function and a row of CASES."""
import os
import signal
import subprocess
import sys

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
PEAK_MARK = "peak-kib:"
# Under the sanitizers a run is several times slower and its shadow memory counts as resident.
SANITIZED = os.environ.get("VH_ASAN") == "1"


# The child is started by a small launcher interpreter: a process's peak resident size
# (ru_maxrss) starts from the address space it was forked from, so a child forked by this (large)
# test process would report this process's size.
LAUNCHER = "import subprocess, sys; sys.exit(subprocess.run([sys.executable, '-c', sys.argv[1]]).returncode)"


def run_bounded(code, seconds, max_mb):
    """Runs `code` in a fresh interpreter (this directory importable) and fails the test when it
    runs past `seconds`, fails, or its peak resident size (getrusage in the child) passes
    `max_mb` MiB. Returns the child's standard output without the peak line. Under the
    sanitizers the time limit is six times longer and the memory bound is not checked."""
    if SANITIZED:
        seconds *= 6
    child = code + (
        "\nimport resource as _r\n"
        f"print({PEAK_MARK!r}, _r.getrusage(_r.RUSAGE_SELF).ru_maxrss, flush=True)\n"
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
    peak_mb = int(peak[-1].split()[1]) / 1024.0  # ru_maxrss is in KiB on Linux
    assert SANITIZED or peak_mb <= max_mb, f"peak {peak_mb:.0f} MiB, bound {max_mb} MiB"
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


CASES = [
    ("case_stepper_pass_product", 10, 200),
    ("case_facial_hair_chain", 10, 300),
    ("case_generate_lone_vertices", 10, 300),
    ("case_generate_specks", 10, 300),
    ("case_generate_medium_triangles", 10, 300),
]


@pytest.mark.parametrize("name, seconds, max_mb", CASES, ids=[c[0] for c in CASES])
def test_work_bounded(name, seconds, max_mb):
    run_bounded(f"import test_work_bounds\ntest_work_bounds.{name}()", seconds, max_mb)

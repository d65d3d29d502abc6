"""Time of the hostile-input and edge-case calls whose speed the tests used to bound in seconds.

The tests now only guard against runaway work (a generous limit on a helper thread, plus their
complexity and memory bounds); the timing goals live here. Each line is the test's call phase as
pytest measures it (the guarded call and the test's own checks, so an upper bound on the call)
against the bound the test used to assert.

Run: make bench (or .venv/bin/python bench/bench_bounds.py after make build)
"""
import os
import re
import subprocess
import sys

from common import header

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")

# (test node, or a parametrised test's name, goal in seconds)
GOALS = [
    ("tests/test_bind.py::test_huge_vertex_count_fails_at_once", 0.5),
    ("tests/test_card_growing.py::test_hair_far_from_the_head_is_refused_at_once", 5.0),
    ("tests/test_card_strands_entry.py::test_scalp_targets", 30.0),
    ("tests/test_card_strands_entry.py::test_hostile_inputs_end_quickly", 30.0),
    ("tests/test_fit_beard.py::test_frames_tie_and_zero_normal", 1.0),
    ("tests/test_fit_beard.py::test_tilt_against_reference_points", 1.0),
    ("tests/test_fit_beard.py::test_tiny_head_caps_the_shift", 10.0),
    ("tests/test_fit_eyebrows.py::test_degenerate_texel_head_returns", 1.0),
    ("tests/test_fit_hair_texture.py::test_hair_texture_degenerate_texel", 1.0),
    ("tests/test_hair_measures.py::test_too_many_samples_fail_at_once", 1.0),
    ("tests/test_hair_measures.py::test_the_kit_makes_every_mesh_quickly", 1.0),
    ("tests/test_skin_crossing.py::test_far_and_infinite_head_points", 1.0),
]


def main():
    header("bounds")
    nodes = [node for node, _ in GOALS]
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--durations=0",
                        "--durations-min=0", *nodes], cwd=ROOT, capture_output=True, text=True)
    if r.returncode != 0:
        print(r.stdout[-3000:] + r.stderr[-3000:])
        raise SystemExit(1)
    calls = {}
    for m in re.finditer(r"^([0-9.]+)s call\s+(\S+)$", r.stdout, re.M):
        calls[m.group(2)] = float(m.group(1))
    for node, goal in GOALS:
        times = [t for name, t in calls.items() if name == node or name.startswith(node + "[")]
        worst = max(times) if times else 0.0
        print(f"  {node.split('::')[1]:<52} slowest call {worst:7.3f} s   goal {goal:5.1f} s   "
              f"{'met' if worst <= goal else 'MISSED'} ({len(times)} calls)")


if __name__ == "__main__":
    main()

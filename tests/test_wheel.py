"""The wheel a user installs (`make wheel` puts it in dist/): installed into a fresh venv with only
NumPy, it runs with oneTBB and mimalloc from its own library folder, none from the system.

Building the wheel takes minutes, so this module uses the wheel that `make wheel` left in dist/ and
skips without one; CI builds it first and sets VH_REQUIRE_WHEEL=1, which turns a missing wheel into
a failure."""
import glob
import json
import os
import subprocess
import sys
import textwrap
import zipfile

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture(scope="module")
def wheel():
    found = sorted(glob.glob(os.path.join(ROOT, "dist", "vanto_hairkit_native-*.whl")), key=os.path.getmtime)
    if not found:
        if os.environ.get("VH_REQUIRE_WHEEL") == "1":
            pytest.fail("no wheel in dist/: run `make wheel` first")
        pytest.skip("no wheel in dist/ (make wheel)")
    return found[-1]


@pytest.fixture(scope="module")
def wheel_venv(wheel, tmp_path_factory):
    venv = tmp_path_factory.mktemp("wheel-venv") / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=300)
    py = str(venv / "bin" / "python")
    subprocess.run([py, "-m", "pip", "install", "-q", "--disable-pip-version-check", f"numpy=={np.__version__}",
                    wheel], check=True, timeout=600, capture_output=True)
    return py


RUN = textwrap.dedent("""
    import json, os, sys
    import vanto_hairkit_native as vh   # first, before NumPy is imported by anybody else
    import numpy as np

    counts = np.array([3, 4], np.int64)
    points = np.arange(21, dtype=np.float64).reshape(7, 3)
    assert vh.strand_resample(points, counts, np.array([5, 2], np.int64)).shape == (7, 3)
    tree = vh.PointTree(np.eye(3))
    _, index = tree.query(np.array([[0.9, 0.1, 0.0]]))
    assert int(np.ravel(index)[0]) == 0
    empty = (np.zeros(0, np.int64), np.zeros(0, np.int64), np.zeros(0), 0)
    solver = vh.Solver(2, 0, empty, empty, empty, [], np.zeros((0, 3), np.int64))
    cur = np.array([[0.0, 0.0, 0.0, 1.0], [1.0, 0.0, 0.0, 1.0]])
    packed = np.zeros(48)
    packed[47] = -1.0
    z = np.zeros(2)
    solver.step(prev=cur.copy(), cur=cur, anchors=cur.copy(), anchors_prev=cur.copy(),
                normals=np.tile([0.0, 1.0, 0.0, 0.0], (2, 1)), new_origin=(0.0, 0.0, 0.0), packed=packed,
                colliders=np.zeros((0, 27)), travel=np.ones(2), distances=z, springs=z.copy(), radii=z.copy(),
                penetration=z.copy())
    with open("/proc/self/maps") as f:
        libs = sorted({line.split()[-1] for line in f if ".so" in line.split()[-1]})
    print(json.dumps({"module": vh.__file__, "libs": libs}))
""")


def test_wheel_runs_with_its_own_libraries(wheel_venv):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "LD_"))}
    env["LD_LIBRARY_PATH"] = ""
    r = subprocess.run([wheel_venv, "-c", RUN], capture_output=True, text=True, env=env, timeout=300, cwd="/")
    assert r.returncode == 0, r.stderr[-4000:]
    seen = json.loads(r.stdout.strip().splitlines()[-1])
    own = os.path.join(os.path.dirname(seen["module"]), "vanto_hairkit_native.libs") + os.sep
    assert seen["module"].startswith(os.path.dirname(os.path.dirname(wheel_venv)))
    tbb = [p for p in seen["libs"] if "libtbb" in os.path.basename(p)]
    mimalloc = [p for p in seen["libs"] if "mimalloc" in os.path.basename(p)]
    assert tbb and all(p.startswith(own) for p in tbb), seen["libs"]
    assert mimalloc and all(p.startswith(own) for p in mimalloc), seen["libs"]


def test_wheel_needs_nothing_beyond_the_manylinux_policy(wheel):
    auditwheel = os.path.join(os.path.dirname(sys.executable), "auditwheel")
    r = subprocess.run([auditwheel, "show", wheel], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    text = " ".join(r.stdout.split())
    assert 'is consistent with the following platform tag: "manylinux_' in text, text
    assert "external shared libraries" not in text, text
    assert os.path.basename(wheel).split("-")[-1].startswith("manylinux_")


def test_wheel_carries_the_reference_stub(wheel):
    names = zipfile.ZipFile(wheel).namelist()
    assert "vanto_hairkit_native.pyi" in names

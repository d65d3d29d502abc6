"""The wheel a user installs (`make wheel` puts it in dist/): installed into a fresh venv with only
NumPy, it runs with oneTBB and mimalloc from its own library folder, none from the system. Type
checkers find its stub package (stubtest agrees with the installed module, mypy flags wrong calls),
it carries the bundled libraries' licences, and the suite's `wheel` part (README examples and a
cross-section of every area) passes against it.

Building the wheel takes minutes, so this module uses the wheel that `make wheel` left in dist/ and
skips without one; CI builds it first and sets VH_REQUIRE_WHEEL=1, which turns a missing wheel into
a failure."""
import glob
import importlib.metadata
import json
import os
import re
import subprocess
import sys
import textwrap
import xml.etree.ElementTree as ET
import zipfile

import numpy as np
import pytest

from conftest import FREE_THREADED

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The wheel is built for the standard interpreter (cp313) only.
pytestmark = pytest.mark.skipif(FREE_THREADED,
                                reason="the wheel is a cp313 wheel; this interpreter is free-threaded")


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


def clean_env():
    """The environment without Python or loader settings: the wheel's venv sees only itself."""
    return {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "LD_", "MYPY"))}


def test_wheel_runs_with_its_own_libraries(wheel_venv):
    env = clean_env()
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


def test_wheel_carries_the_reference_stub_as_a_stub_package(wheel):
    with zipfile.ZipFile(wheel) as z:
        stubs = [n for n in z.namelist() if n.endswith(".pyi")]
        assert stubs == ["vanto_hairkit_native-stubs/__init__.pyi"]
        with open(os.path.join(ROOT, "vanto_hairkit_native.pyi"), "rb") as f:
            assert z.read(stubs[0]) == f.read()


# The libraries auditwheel copies into the wheel, each with the licence file that covers it.
BUNDLED = {"libtbb": ("licenses/oneTBB.txt", ["Copyright: 2005-2021 Intel Corporation", "License: Apache-2.0",
                                              "Apache License\n                           Version 2.0, January 2004",
                                              "TERMS AND CONDITIONS FOR USE, REPRODUCTION, AND DISTRIBUTION",
                                              "END OF TERMS AND CONDITIONS"]),
           "libmimalloc": ("licenses/mimalloc.txt", ["Copyright: 2018-2023 Microsoft Corporation, Daan Leijen",
                                                     "License: MIT", "Permission is hereby granted, free of charge",
                                                     'THE SOFTWARE IS PROVIDED "AS IS"'])}


def test_wheel_carries_the_licences_of_the_libraries_it_bundles(wheel):
    with zipfile.ZipFile(wheel) as z:
        names = z.namelist()
        dist_info = next(n.split("/")[0] for n in names if n.endswith(".dist-info/METADATA"))
        metadata = z.read(f"{dist_info}/METADATA").decode()
        bundled = [n.split("/")[1] for n in names if n.startswith("vanto_hairkit_native.libs/") and n[-1] != "/"]
        # Every library in the wheel is one we ship a licence for.
        assert sorted(re.sub(r"-[0-9a-f]{8}\.so.*", "", b) for b in bundled) == sorted(BUNDLED), bundled
        head = metadata.split("\n\n", 1)[0]
        version = re.search(r"^Metadata-Version: (\d+)\.(\d+)$", head, re.M)
        assert version and (int(version[1]), int(version[2])) >= (2, 4), head
        assert sorted(re.findall(r"^License-File: (.+)$", head, re.M)) == sorted(f for f, _ in BUNDLED.values())
        assert not re.search(r"^License(-Expression)?:", head, re.M)  # the project's own licence is unset
        record = z.read(f"{dist_info}/RECORD").decode()
        for path, phrases in BUNDLED.values():
            text = z.read(f"{dist_info}/licenses/{path}").decode()
            with open(os.path.join(ROOT, path)) as f:
                assert text == f.read(), path
            assert [p for p in phrases if p not in text] == [], path
            assert f"{dist_info}/licenses/{path},sha256=" in record, path


@pytest.fixture(scope="module")
def wheel_tools(wheel_venv):
    """The wheel's venv with mypy, pytest and SciPy added (the versions of the development venv).
    Installed after the library check above has run on the venv with only NumPy."""
    try:
        pins = [f"{name}=={importlib.metadata.version(name)}" for name in ("mypy", "pytest", "scipy")]
    except importlib.metadata.PackageNotFoundError as e:
        pytest.fail(f"the development venv lacks {e} (requirements-dev.txt)")
    r = subprocess.run([wheel_venv, "-m", "pip", "install", "-q", "--disable-pip-version-check", *pins],
                       capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stderr[-4000:]
    return wheel_venv


def test_stubtest_finds_the_stub_package_and_agrees_with_the_installed_module(wheel_tools, tmp_path):
    # Run from an empty folder with the venv's own interpreter: stubtest imports the installed module
    # and mypy finds the stub only through the installed stub package.
    r = subprocess.run([wheel_tools, "-m", "mypy.stubtest", "vanto_hairkit_native"], capture_output=True,
                       text=True, timeout=600, cwd=tmp_path, env=clean_env())
    assert r.returncode == 0 and "Success: no issues found in 1 module" in r.stdout, r.stdout[-6000:] + r.stderr


CALLER = textwrap.dedent("""
    import numpy as np
    import vanto_hairkit_native as vh

    points = np.zeros((3, 3))
    points32 = np.zeros((3, 3), dtype=np.float32)
    counts = np.array([3], dtype=np.int64)
    lengths = vh.strand_lengths(points, counts)
    even = vh.strand_resample(points, counts, targets=np.array([5], dtype=np.int64))
    distances, indices = vh.PointTree(even).query(points, k=2)
    total: float = float(lengths.sum()) + float(distances[0, 0])
    first: int = int(indices[0, 0])
""")
# (line, mypy error code) of each wrong use; each line is added to CALLER on its own.
WRONG = [("vh.strand_lengths(points32, counts)", "arg-type"),
         ("vh.strand_resample(points, counts, target=counts)", "call-arg"),
         ("name: str = vh.strand_lengths(points, counts)", "assignment"),
         ("class Tree(vh.PointTree): ...", "misc")]


def test_mypy_reads_the_stub_package_for_callers(wheel_tools, tmp_path):
    (tmp_path / "good.py").write_text(CALLER)
    (tmp_path / "bad.py").write_text(CALLER + "".join(line + "\n" for line, _ in WRONG))
    first_wrong = CALLER.count("\n") + 1
    r = subprocess.run([wheel_tools, "-m", "mypy", "--strict", "--no-error-summary", "--hide-error-context",
                        "good.py", "bad.py"], capture_output=True, text=True, timeout=600, cwd=tmp_path,
                       env=clean_env())
    errors = re.findall(r"^(\w+\.py):(\d+): error: .*\[([\w-]+)\]$", r.stdout, re.M)
    assert sorted((f, int(n), code) for f, n, code in errors) == \
        [("bad.py", first_wrong + i, code) for i, (_, code) in enumerate(WRONG)], r.stdout + r.stderr
    assert r.returncode == 1, r.stderr


def test_the_suites_wheel_part_passes_on_the_installed_wheel(wheel_tools, tmp_path):
    """`pytest -m wheel` with the wheel venv's interpreter, from outside the repository: the README's
    examples and fast tests of every area, against the installed module (never the build folder)."""
    files = sorted(p for p in glob.glob(os.path.join(ROOT, "tests", "test_*.py"))
                   if re.search(r"^@pytest\.mark\.wheel$", open(p).read(), re.M))
    report = tmp_path / "report.xml"
    r = subprocess.run([wheel_tools, "-m", "pytest", "-m", "wheel", "-p", "no:cacheprovider", "-rs",
                        "--rootdir", ROOT, "-c", os.path.join(ROOT, "pyproject.toml"), f"--junitxml={report}",
                        *files], capture_output=True, text=True, timeout=900, cwd=tmp_path, env=clean_env())
    assert r.returncode == 0, r.stdout[-6000:] + r.stderr[-2000:]
    module = re.search(r"^vanto_hairkit_native: (.+)$", r.stdout, re.M)
    assert module and module[1].startswith(os.path.dirname(os.path.dirname(wheel_tools))), r.stdout[:2000]
    suite = ET.parse(report).getroot().find("testsuite")
    assert [suite.get(k) for k in ("failures", "errors", "skipped")] == ["0", "0", "0"]
    ran = {(case.get("classname"), case.get("name").split("[")[0]) for case in suite.iter("testcase")}
    assert ("tests.test_readme", "test_readme_block_runs") in ran, sorted(ran)
    assert {os.path.basename(f)[:-3] for f in files} == {c.split(".")[-1] for c, _ in ran}

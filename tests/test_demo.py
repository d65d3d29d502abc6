"""The demo stands on its own: examples/ copied away from the repository runs as `make demo` runs
it, with only the built module on the path (no tests/), and writes every picture it promises."""
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import vanto_hairkit_native as vh

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PICTURES = ["demo.png", "layout.png", "guided.png", "workflow.png", "regroom.png", "coverage.png", "survey.png",
            "card_strands.png"]


@pytest.fixture(scope="module")
def demo_run(tmp_path_factory):
    """The small demo run from a copy of examples/ in a fresh folder: (completed process, out folder)."""
    where = tmp_path_factory.mktemp("demo")
    shutil.copytree(os.path.join(ROOT, "examples"), where / "examples",
                    ignore=shutil.ignore_patterns("__pycache__", "out"))
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "VH_DEMO", "MPL"))}
    env.update(PYTHONPATH=os.path.dirname(vh.__file__), MPLBACKEND="Agg", PYTHONNOUSERSITE="1",
               VH_DEMO_OUT=str(where / "env-out"))
    # The demo is started by path from a folder with no tests/ beside or above its examples/.
    r = subprocess.run([sys.executable, "examples/demo.py", "--small", "--out", "pictures"], cwd=where, env=env,
                       capture_output=True, text=True, timeout=300)
    return r, where


def test_demo_runs_without_the_tests(demo_run):
    r, where = demo_run
    assert r.returncode == 0, r.stderr[-3000:]
    assert "Traceback" not in r.stderr
    # --out wins over the environment's folder.
    assert sorted(os.listdir(where / "pictures")) == sorted(PICTURES)
    assert not (where / "env-out").exists()


@pytest.mark.parametrize("name", PICTURES)
def test_demo_picture_is_drawn(demo_run, name):
    import matplotlib.image as mpimg

    r, where = demo_run
    assert r.returncode == 0, r.stderr[-3000:]
    assert f"wrote {name}" in r.stdout
    image = mpimg.imread(where / "pictures" / name)
    assert image.shape[0] >= 400 and image.shape[1] >= 400
    # A picture with content: many colours, not a blank canvas.
    rgb = (image[..., :3] * 255).astype(np.uint32)
    assert len(np.unique(rgb[..., 0] << 16 | rgb[..., 1] << 8 | rgb[..., 2])) > 200


def test_demo_reports_what_its_pictures_show(demo_run):
    r, _ = demo_run
    out = r.stdout
    # The groom's bald patch is found by the coverage grid, the lay-out splits still and moving strands,
    # the regroom both adds and removes.
    line = next(s for s in out.splitlines() if s.startswith("root coverage:"))
    bald_share = float(line.split("; ")[2].split("%")[0])
    assert 0.5 < bald_share < 10
    # ... where the groom left its roots out: most hatched cells lie in that patch, and they cover a good part of it
    # (its rim lies within reach of the roots around it).
    line = next(s for s in out.splitlines() if "the patch the groom left empty" in s)
    cover, inside = (float(part.split("%")[0].split()[-1]) for part in line.split(";"))
    assert inside > 80 and cover > 20
    line = next(s for s in out.splitlines() if s.startswith("moving lay-out:"))
    strands, moving = (int(line.split(w)[0].split()[-1]) for w in (" strands,", " moving"))
    assert 0 < moving < strands
    assert "SimStrandsTotalCount" in out
    line = next(s for s in out.splitlines() if s.startswith("regroom:"))
    assert int(line.split(" added")[0].split()[-1]) > 0 and int(line.split(" removed")[0].split()[-1]) > 0

"""The moving-hair workflow end to end: lay-out, build, load, write an edit, reload, regroom with
strands dropped, added and resampled, reload, moving parts and play placement on the rest guides,
with the invariants of each step, and the same bytes at any thread count."""

import os

import numpy as np
import pytest
from scipy.spatial import cKDTree

import follow_play_workflow as wf
from conftest import run_python

MM = 1.5e-3


@pytest.fixture(scope="module")
def w():
    return wf.run_workflow()


def polyline_distance(points, line, steps=64):
    """Largest distance of `points` to a polyline (densely sampled)."""
    dense = wf.resample(line, (len(line) - 1) * steps + 1) if len(line) > 1 else line
    d, _ = cKDTree(dense).query(points)
    return d.max()


def test_build_and_load(w):
    assert w["build_stats"]["Strands"] == len(w["groom_counts"]) == len(w["loaded_counts"])
    assert 0 < w["build_stats"]["Moving"] < len(w["groom_counts"])
    assert w["loaded_counts"].sum() == len(w["loaded_points"])


def test_the_written_edit_reloads_within_tolerance(w):
    np.testing.assert_array_equal(w["edit_counts"], w["loaded_counts"])
    err = np.linalg.norm(w["edit_points"] - w["edit"], axis=1).max()
    assert err < MM, err
    assert w["write_distance"] < MM
    # Skin-bound strands (listed first) that the edit left alone keep their points exactly; follow
    # strands may shift a little with the guides refitted under the edited ones.
    skin = int(w["loaded_counts"][: w["build_stats"]["Strands"] - w["build_stats"]["Moving"]].sum())
    same = np.all(w["edit"] == w["loaded_points"], axis=1)
    same[skin:] = False
    assert same.any()
    np.testing.assert_array_equal(w["edit_points"][same], w["loaded_points"][same])


def test_regroom_matches_the_oracle_and_reloads(w):
    st, meta = w["regroom_stats"], w["regroom_meta"]
    S = len(w["edit_counts"])
    N = len(w["new_counts"])
    kept = len(w["kept"])
    assert st["Added"] == N - kept and st["Removed"] == S - kept
    assert st["Strands"] == N == meta["TotalRenderStrandCount"] == len(w["final_counts"])
    assert st["Points"] == w["final_counts"].sum() == len(w["final_points"])
    assert st["MaximumErrorMm"] < 1.5
    # Every reloaded strand lies on the call's strand with the nearest root, within 1.5 mm; the
    # kept ones have the call's point counts.
    new = wf.split(w["new_points"], w["new_counts"])
    roots = np.array([a[0] for a in new])
    tree = cKDTree(roots)
    worst = 0.0
    for a in wf.split(w["final_points"], w["final_counts"]):
        _, j = tree.query(a[0])
        worst = max(worst, polyline_distance(a, new[j]))
    assert worst < MM, worst
    # The strands that came back unchanged are all there with their counts.
    finals = {tuple(np.round(a[0], 4)): len(a) for a in wf.split(w["final_points"], w["final_counts"])}
    current = wf.split(w["edit_points"], w["edit_counts"])
    for i in w["kept"]:
        assert finals.get(tuple(np.round(current[i][0], 4))) == len(current[i])


def test_play_placement_on_the_rest_guides(w):
    points, counts, follow, translations = w["parts"]
    st = w["regroom_stats"]
    assert follow.counts.sum() == len(w["play"]) and len(follow.counts) == st["Moving"] == len(translations)
    assert len(counts) == st["Strands"] - st["Moving"]
    np.testing.assert_allclose(w["play"], w["place"], rtol=0, atol=1e-6)
    # Carried onto the head by their strands' translations, the placed follow points are the
    # reloaded groom's follow strands (listed after the skin-bound ones).
    skin = int(counts.sum())
    on_head = w["play"] + np.repeat(translations, follow.counts.astype(np.int64), axis=0)
    np.testing.assert_allclose(on_head, w["final_points"][skin:], rtol=0, atol=1e-5)
    gp, fr = w["rest"]
    t = np.array([0.01, -0.02, 0.005])
    moved = follow.place_play(gp.astype(np.float64) + t, fr.astype(np.float64))
    np.testing.assert_allclose(moved, w["play"].astype(np.float64) + t, rtol=0, atol=8 * np.spacing(np.float32(1)))


CODE = """
import sys; sys.path.insert(0, %r)
import follow_play_workflow as wf
print(wf.digest(wf.run_workflow()))
""" % os.path.dirname(os.path.abspath(__file__))


def test_the_whole_run_gives_the_same_bytes_at_any_thread_count():
    one = run_python(CODE, threads=1)
    many = run_python(CODE, threads=8)
    assert one.returncode == 0, one.stderr
    assert many.returncode == 0, many.stderr
    assert one.stdout == many.stdout

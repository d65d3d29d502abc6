"""Regroom's second stage: roots, root codes, offsets, packing and the shape check of the new
skin-bound strands (through the probe module)."""

import re

import numpy as np
import pytest

import resource_fixtures_guided as fg
import vanto_hairkit_native as vh
import vanto_hairkit_probe as probe

HEAD_LODS = "These strands are bound to 2 head LODs and the head has 1: import the face from Quarn with its head LODs"
SHAPE = re.compile(r"^(\d+) strands miss their shape by up to (\d+\.\d) mm$")


def strand_head(points):
    tris = np.array([[0, 1, 2], [1, 2, 3]], np.int64)
    return vh.StrandHead([(np.ascontiguousarray(points), tris, np.zeros((2, 3, 2)))])


@pytest.fixture(scope="module")
def setup():
    s = fg.guided_set(seed=0)
    return s, strand_head(s.head)


def loaded(s, mesh_driven):
    g = fg.load(s, mesh_driven=mesh_driven)
    pts, counts, _ = g.strands(s.head)
    return g, np.array(pts), np.array(counts, np.uint32)


def skin(g, pts, counts, head, lod=1, seed=0):
    return probe.regroom_skin_probe(g, np.ascontiguousarray(pts), np.asarray(counts, np.uint32), head, lod, 1.0,
                                    seed=seed)


def split(pts, counts):
    off = np.concatenate([[0], np.cumsum(np.asarray(counts, np.int64))])
    return [pts[off[i]:off[i + 1]].copy() for i in range(len(counts))]


def join(strands):
    return np.concatenate(strands), np.array([len(x) for x in strands], np.uint32)


def grid(v):
    return np.round(np.asarray(v) * 8192.0) / 8192.0


@pytest.mark.parametrize("mesh_driven", [True, False])
def test_identity_gives_the_stored_bytes_back(setup, mesh_driven):
    s, head = setup
    g, pts, counts = loaded(s, mesh_driven)
    r = skin(g, pts, counts, head)
    ns = len(s.counts)
    assert len(r["skin_list"]) == ns and r["unchanged"].all()
    assert r["root_codes"] == s.groom_streams[196]
    for key, stream in (("x", 212), ("y", 228), ("z", 244)):
        assert r[key] == s.groom_streams[stream], key
    assert list(r["exponents"]) == [13] * ns
    assert list(r["counts"]) == list(s.counts)
    assert r["bound_levels"] == 0 and r["worst"] <= 1.5e-3
    if not mesh_driven:
        assert np.array_equal(r["roots"], s.roots)
    else:
        assert np.array_equal(r["roots"], pts[np.concatenate([[0], np.cumsum(counts, dtype=np.int64)[:-1]])][:ns])


@pytest.mark.parametrize("shift, kept", [(5e-7, True), (2e-6, False)])
def test_a_moved_point_keeps_or_loses_its_stored_offset(setup, shift, kept):
    s, head = setup
    g, pts, counts = loaded(s, False)
    base = skin(g, pts, counts, head)
    strands = split(pts, counts)
    t = int(np.argmax(np.asarray(s.counts) >= 3))
    strands[t][1] += np.array([0.0, shift, 0.0])
    r = skin(g, *join(strands), head)
    off = np.concatenate([[0], np.cumsum(r["counts"])])
    row = off[t] + 1
    assert bool(r["unchanged"][t]) == kept
    assert r["unchanged"].sum() == len(counts) - (0 if kept else 1)
    if kept:
        assert np.array_equal(r["offsets"], base["offsets"])
    else:
        assert np.array_equal(r["offsets"][row], strands[t][1] - r["roots"][t])
        others = np.ones(len(r["offsets"]), bool)
        others[row] = False
        assert np.array_equal(r["offsets"][others], base["offsets"][others])


@pytest.mark.parametrize("mesh_driven", [True, False])
def test_a_kept_root_moved_a_little_stays_where_the_groom_has_it(setup, mesh_driven):
    s, head = setup
    g, pts, counts = loaded(s, mesh_driven)
    base = skin(g, pts, counts, head)
    strands = split(pts, counts)
    strands[1] = strands[1] + np.array([3e-5, 0.0, 0.0])  # all points, root included
    r = skin(g, *join(strands), head)
    assert np.array_equal(r["roots"], base["roots"])
    assert r["root_codes"] == base["root_codes"]
    assert not r["unchanged"][1]
    off = np.concatenate([[0], np.cumsum(r["counts"])])
    got = r["offsets"][off[1] + 1:off[2]]
    want = strands[1][1:] - r["roots"][1]
    assert np.allclose(got, want, atol=1e-6, rtol=0)


@pytest.mark.parametrize("mesh_driven", [True, False])
def test_an_added_root_moves_onto_the_grid_or_the_head(setup, mesh_driven):
    s, head = setup
    g, pts, counts = loaded(s, mesh_driven)
    strands = split(pts, counts)
    t = 2
    strands[t] = strands[t] + np.array([1e-3, 2e-3, -1e-3])  # too far to match: added, source t
    r = skin(g, *join(strands), head)
    plan = probe.regroom_plan_probe(g, *[np.ascontiguousarray(x) for x in join(strands)], head, 1, 1.0)
    pos = [k for k, p in enumerate(plan["skin_list"]) if tuple(plan["order"][p]) == (1, 0)]
    assert len(pos) == 1
    k = pos[0]
    off = np.concatenate([[0], np.cumsum(r["counts"])])
    root = r["roots"][k]
    if mesh_driven:
        assert r["bound_levels"] == 1
        tri, w = r["bound_tris"][0], r["bound_weights"][0]
        h = s.head
        want = (w[0] * h[tri[0]] + w[1] * h[tri[1]]) + w[2] * h[tri[2]]
        assert np.array_equal(root, want)
        assert np.isclose(w.sum(), 1.0)
    else:
        assert r["bound_levels"] == 0
        assert np.array_equal(root, grid(strands[t][0]))
    assert np.array_equal(r["offsets"][off[k]], np.zeros(3))
    assert np.array_equal(r["offsets"][off[k] + 1:off[k + 1]], strands[t][1:] - root)
    assert r["exponents"][k] == 13


def test_head_levels_are_refused_only_with_added_skin_bound_strands(setup):
    s, head = setup
    g, pts, counts = loaded(s, True)
    r = skin(g, pts, counts, head, lod=2)  # nothing to bind: no refusal
    assert r["bound_levels"] == 0
    strands = split(pts, counts)
    strands[0] = strands[0] + 0.01
    with pytest.raises(ValueError, match=re.escape(HEAD_LODS)):
        skin(g, *join(strands), head, lod=2)
    # Added moving strands only: no binding either.
    strands = split(pts, counts)
    strands[-1] = strands[-1] + 0.01
    assert skin(g, *join(strands), head, lod=2)["bound_levels"] == 0


def test_a_too_coarse_exponent_misses_the_shape(setup):
    s, head = setup
    rec = np.frombuffer(s.groom_streams[452], "<u4").reshape(-1, 3).copy()
    t = int(np.argmax(np.asarray(s.counts) >= 3))
    rec[t, 1] = (rec[t, 1] & ~np.uint32(0xF)) | np.uint32(2)  # quarter-metre steps
    s2 = fg.rebuilt(s, groom_streams={452: rec.tobytes()})
    g, pts, counts = loaded(s2, False)
    assert skin(g, pts, counts, head)["unchanged"].all()  # what it stores still packs
    strands = split(pts, counts)
    strands[t][1] += np.array([0.0, 0.0, 0.01])
    with pytest.raises(ValueError) as e:
        skin(g, *join(strands), head)
    m = SHAPE.match(str(e.value))
    assert m and m.group(1) == "1" and abs(float(m.group(2)) - 10.0) <= 0.1


def test_no_skin_bound_strands_give_an_empty_packing(setup):
    s, head = setup
    g, pts, counts = loaded(s, True)
    ns = len(s.counts)
    strands = split(pts, counts)[ns:]
    r = skin(g, *join(strands), head)
    assert len(r["skin_list"]) == 0 and len(r["roots"]) == 0 and r["root_codes"] == b""
    assert len(r["widths"]) == 0 and r["worst"] == 0.0
    assert r["x"] == r["y"] == r["z"] and not any(r["x"])  # word padding only


def test_same_result_at_any_thread_count(setup):
    s, head = setup
    g, pts, counts = loaded(s, True)
    rng = np.random.default_rng(4)
    strands = split(pts, counts)
    strands = [x + rng.normal(size=3) * 2e-5 for x in strands] + [x + 0.02 for x in strands]
    new = join(strands)
    probe.set_threads(1)
    try:
        one = skin(g, *new, head, seed=8)
    finally:
        probe.set_threads(0)
    many = skin(g, *new, head, seed=8)
    for k in one:
        assert np.array_equal(np.asarray(one[k]), np.asarray(many[k])), k

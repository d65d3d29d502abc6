"""StrandFollow.place_play: follow points placed on float64 guide points and frames."""

import os

import numpy as np
import pytest
import resource_fixtures_follow as ff
from follow_play_reference import play_oracle
from conftest import run_python

import vanto_hairkit_native as vh

ROWS = "^The strands' rows do not match their guides$"


def from_parts(probe, counts, modes, guides, anchors=None, residuals=None, scales=None, weights=None):
    counts = np.asarray(counts, np.uint32)
    n = len(modes)
    return probe.follow_from_parts(
        counts, np.asarray(scales if scales is not None else [0x0C] * len(counts), np.uint8),
        np.asarray(weights if weights is not None else [(0, 0)] * len(counts), np.uint8).reshape(-1, 2),
        np.asarray(modes, np.uint8), np.asarray(guides, np.uint32).reshape(-1, 3),
        np.asarray(anchors if anchors is not None else [(0, 0)] * n, np.int32).reshape(-1, 2),
        np.asarray(residuals if residuals is not None else np.zeros((n, 3)), np.float64).reshape(-1, 3))


def unit_quaternions(rng, n):
    q = rng.normal(size=(n, 4))
    return q / np.linalg.norm(q, axis=1, keepdims=True)


def assert_float32_close(got, want, ulps=1, atol=1e-12):
    """Within `ulps` float32 units in the last place, or `atol` for values near zero."""
    diff = np.abs(got.astype(np.float64) - want.astype(np.float64))
    room = ulps * np.spacing(np.maximum(np.abs(got), np.abs(want))).astype(np.float64)
    bad = ~((diff <= room) | (diff <= atol))
    assert not bad.any(), (np.argwhere(bad)[:5], got[bad][:5], want[bad][:5])


@pytest.fixture(scope="module")
def random_read():
    rng = np.random.default_rng(21)
    strands, sim = ff.random_follow(rng, strands=60, blocks=8, counts=(2, 30), scales=(0x0C, 0x1D, 0x0E))
    (g, gm), (s, sm) = ff.follow_images(strands, sim)
    return vh.StrandFollow.read(vh.StrandSet(g, gm), vh.SimResource(s, sm), True), sim


def random_parts(probe, rng, strands=80, G=50):
    counts = rng.integers(1, 12, strands)
    n = int(counts.sum())
    modes = rng.choice([0, 1, 2, 9], n, p=[0.4, 0.25, 0.3, 0.05]).astype(np.uint8)
    starts = np.repeat(np.concatenate([[0], np.cumsum(counts)[:-1]]), counts)
    ends = starts + np.repeat(counts, counts)
    own = np.arange(n)
    anchors = np.stack([rng.integers(starts, ends) - own, rng.integers(starts, ends) - own], axis=1)
    res = rng.normal(size=(n, 3)) * 0.05
    res[modes == 2, 1:] = rng.random(((modes == 2).sum(), 2))
    weights = np.stack([rng.integers(0, 128, strands), rng.integers(0, 128, strands)], axis=1)
    scales = rng.choice([0x0C, 0x7C, 0x31, 0x55], strands)
    return from_parts(probe, counts, modes, rng.integers(0, G, (n, 3)), anchors, res, scales, weights), modes


def test_matches_the_float64_transcription(probe, random_read):
    rng = np.random.default_rng(3)
    f, sim = random_read
    G = len(sim["guide_points"])
    gp = sim["guide_points"].astype(np.float64) + rng.normal(size=(G, 3)) * 1e-3
    fr = unit_quaternions(rng, G)
    v = probe.follow_vectors(f)
    got = f.place_play(gp, fr)
    assert got.dtype == np.float32 and got.shape == (len(v["modes"]), 3) and got.flags.c_contiguous
    assert_float32_close(got, play_oracle(v, gp, fr))
    # Random parts in every mode (unknown ones stay at the origin), anchors anywhere in the strand.
    g, modes = random_parts(probe, rng)
    gp, fr = rng.normal(size=(50, 3)), unit_quaternions(rng, 50)
    got = g.place_play(gp, fr)
    assert_float32_close(got, play_oracle(probe.follow_vectors(g), gp, fr))
    assert (got[modes == 9] == 0).all() and np.isfinite(got).all()


def test_agrees_with_place_and_moves_with_the_guides(probe, random_read):
    f, sim = random_read
    # Guides at the scale of a head (a few tenths of a metre).
    gp32, fr32 = (sim["guide_points"] * np.float32(0.3)), sim["frames"]
    gp, fr = gp32.astype(np.float64), fr32.astype(np.float64)
    play = f.place_play(gp, fr)
    np.testing.assert_allclose(play, f.place(gp32, fr32), rtol=0, atol=1e-6)
    t = np.array([0.375, -1.25, 2.5])
    moved = f.place_play(gp + t, fr)
    # Each placement rounds its points (and the anchors its mode-2 points hang on) to float32:
    # a few units in the last place of the coordinates.
    np.testing.assert_allclose(moved, play.astype(np.float64) + t, rtol=0, atol=8 * np.spacing(np.float32(4)))


def test_anchor_geometry(probe):
    x, y, z = 0.25, 0.5, 0.25
    res = [[0, 0, 0], [0, 0, 0], [x, y, z]]
    guides = [[0] * 3, [1] * 3, [0] * 3]
    anchors = [(0, 0), (0, 0), (-2, -1)]
    f = from_parts(probe, [3], [1, 1, 2], guides, anchors, res)
    o = probe.follow_vectors(f)["resolved"]["local_offsets"][2].astype(np.float64)
    ident = np.tile([0.0, 0, 0, 1], (2, 1))
    # Anchors along +z: theta 0, Q identity, the point is b + (o.x, o.y, o.z L).
    up = np.array([[0.5, -1, 1], [0.5, -1, 3.5]])
    out = f.place_play(up, ident)
    np.testing.assert_array_equal(out[2], (up[0] + [o[0], o[1], o[2] * 2.5]).astype(np.float32))
    # Along -z: (vx, vy, vz) turns into (-vx, vy, -vz).
    down = up[::-1].copy()
    out = f.place_play(down, ident)
    np.testing.assert_allclose(out[2], down[0] + [-o[0], o[1], -o[2] * 2.5], atol=1e-6)
    # Coincident anchors: the +z frame, finite, height zero.
    same = np.array([[1.0, 2, 3], [1.0, 2, 3]])
    out = f.place_play(same, ident)
    assert np.isfinite(out).all()
    np.testing.assert_array_equal(out[2], (same[0] + [o[0], o[1], 0]).astype(np.float32))
    # A segment so short that its axis underflows stays finite too.
    tiny = np.array([[1.0, 2, 3], [1.0 + 1e-200, 2, 3]])
    assert np.isfinite(f.place_play(tiny, ident)).all()
    # Weights (255, 0): guide point i0 plus the offset; mode 1 with a frame turns the offset.
    g = from_parts(probe, [2], [0, 1], [[1, 0, 0], [0, 0, 0]], residuals=[[0.125, -0.25, 0.5]] * 2,
                   weights=[(255, 0)])
    gp = np.array([[1.0, 2, 3], [-4.0, 5, 6]])
    fr = np.array([[0, 0, np.sqrt(0.5), np.sqrt(0.5)], [0, 0, 0, 1]])  # a quarter turn about z
    out = g.place_play(gp, fr)
    np.testing.assert_array_equal(out[0], (gp[1] + [0.125, -0.25, 0.5]).astype(np.float32))
    np.testing.assert_allclose(out[1], gp[0] + [0.25, 0.125, 0.5], atol=1e-7)


def test_refusals_and_empty_follows(probe):
    def grid(n):
        return np.zeros((n, 3)), np.tile([0.0, 0, 0, 1], (n, 1))

    f = from_parts(probe, [2], [0, 1], [[0, 3, 2], [6, 6, 6]])
    assert f.place_play(*grid(7)).shape == (2, 3)  # highest guide point 6: one below the rows
    with pytest.raises(ValueError, match=ROWS):
        f.place_play(*grid(6))  # equal to the rows
    p, q = grid(8)
    with pytest.raises(ValueError, match=ROWS):
        f.place_play(p, q[:7])  # 8 vs 7 rows
    with pytest.raises(ValueError, match=ROWS):
        f.place_play(*grid(0))
    # No residuals: refused before the rows are looked at.
    bare = from_parts(probe, [2], [0, 0], np.zeros((2, 3)), residuals=np.zeros((0, 3)))
    with pytest.raises(ValueError, match="^Follow has no stored residuals$"):
        bare.place_play(p, q[:3])
    # A follow without points: (0, 3) whatever the rows.
    for empty in (from_parts(probe, [], [], np.zeros((0, 3))), from_parts(probe, [0, 0], [], np.zeros((0, 3)))):
        out = empty.place_play(p, q[:3])
        assert out.shape == (0, 3) and out.dtype == np.float32


def test_argument_errors(probe):
    f = from_parts(probe, [1], [0], [[0, 1, 2]])
    gp, fr = np.zeros((4, 3)), np.tile([0.0, 0, 0, 1], (4, 1))
    for bad, name in ((gp.astype(np.float32), "points"), (fr.astype(np.float32), "frames"), (gp[0], "points"),
                      (fr[None], "frames"), (gp.tolist(), "points")):
        args = (bad, fr) if name == "points" else (gp, bad)
        with pytest.raises(TypeError) as e:
            f.place_play(*args)
        assert any(name in n for n in getattr(e.value, "__notes__", [])), e.value
    with pytest.raises(ValueError, match=r"^Expected \(n, 4\) array$"):
        f.place_play(gp, np.zeros((4, 3)))
    with pytest.raises(ValueError, match=r"^Expected \(n, 3\) array$"):
        f.place_play(np.zeros((4, 4)), fr)
    # Row arrays with more than one row must be C-contiguous; one row in F order is both.
    for p, q in ((np.asfortranarray(gp), fr), (gp, np.asfortranarray(fr)), (gp, np.tile(fr, (2, 1))[::2])):
        with pytest.raises(TypeError, match="not contiguous"):
            f.place_play(p, q)
    one = from_parts(probe, [1], [1], [[0, 0, 0]])
    assert one.place_play(np.asfortranarray(gp[:1]), np.asfortranarray(fr[:1])).shape == (1, 3)
    # Keywords and read-only arrays.
    gp.flags.writeable = False
    assert f.place_play(frames=fr, points=gp).shape == (1, 3)


THREAD_CODE = """
import sys; sys.path.insert(0, %r)
import numpy as np, hashlib, vanto_hairkit_native as vh, resource_fixtures_follow as ff
rng = np.random.default_rng(2)
strands, sim = ff.random_follow(rng, strands=400, blocks=20, counts=(2, 60))
(g, gm), (s, sm) = ff.follow_images(strands, sim, width16=True)
f = vh.StrandFollow.read(vh.StrandSet(g, gm), vh.SimResource(s, sm), True)
G = len(sim['guide_points'])
q = rng.normal(size=(G, 4)); q /= np.linalg.norm(q, axis=1, keepdims=True)
print(hashlib.sha256(f.place_play(sim['guide_points'] + rng.normal(size=(G, 3)), q).tobytes()).hexdigest())
""" % os.path.dirname(os.path.abspath(__file__))


def test_the_thread_count_does_not_change_the_result():
    one = run_python(THREAD_CODE, threads=1)
    many = run_python(THREAD_CODE, threads=8)
    assert one.returncode == 0, one.stderr
    assert one.stdout == many.stdout

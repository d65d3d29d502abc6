"""Limit finish and limit propagation: welding, the allowance growth along edges, the nape
reduction with the hem raggedness, the carrying of limits to later levels and the bytes."""
import numpy as np
import pytest
import scipy.sparse as sp
from scipy.sparse.csgraph import dijkstra

import vanto_hairkit_native as vh
from conftest import run_python

TRI = np.array([[0, 1, 2]], dtype=np.int64)
NO_TRI = np.zeros((0, 3), dtype=np.int64)


# --- references ---------------------------------------------------------------------------

def ref_propagate(points, tris, w, reach):
    """Welding with np.unique, node values by minimum, csgraph Dijkstra from a super-source."""
    rounded = np.rint(points * 100000.0) / 100000.0 + 0.0
    _, node = np.unique(rounded, axis=0, return_inverse=True)
    node = node.ravel()
    N = node.max() + 1
    last = np.zeros(N, dtype=np.int64)
    np.maximum.at(last, node, np.arange(len(points)))
    pos = points[last]
    value = np.full(N, np.inf)
    np.minimum.at(value, node, w * reach)
    pairs = np.concatenate([tris[:, [0, 1]], tris[:, [1, 2]], tris[:, [0, 2]]])
    a, b = node[pairs[:, 0]], node[pairs[:, 1]]
    e = np.unique(np.stack([np.minimum(a, b), np.maximum(a, b)], 1), axis=0)
    e = e[e[:, 0] != e[:, 1]]
    d = pos[e[:, 0]] - pos[e[:, 1]]
    length = 3.0 * np.sqrt((d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1]) + d[:, 2] * d[:, 2])
    finite = np.isfinite(value)
    src = np.nonzero(finite)[0]
    # Super-source N with edges of value + 1 (explicit zeros would read as missing edges).
    rows = np.concatenate([e[:, 0], e[:, 1], np.full(len(src), N)])
    cols = np.concatenate([e[:, 1], e[:, 0], src])
    vals = np.concatenate([length, length, value[src] + 1.0])
    g = sp.csr_matrix((vals, (rows, cols)), shape=(N + 1, N + 1))
    best = dijkstra(g, directed=True, indices=N)[:N] - 1.0
    q = best[node] / np.maximum(reach, 1e-6)
    return np.minimum(w, q)


def strip_mesh(nx, ny, rng, seam=True):
    x, y = np.meshgrid(np.arange(nx) * 0.004, np.arange(ny) * 0.005, indexing="ij")
    pts = np.stack([x.ravel(), y.ravel(), 0.01 * np.sin(x.ravel() * 30)], 1)
    pts += rng.uniform(-3e-4, 3e-4, pts.shape)
    idx = np.arange(nx * ny).reshape(nx, ny)
    a, b, c, d = idx[:-1, :-1].ravel(), idx[1:, :-1].ravel(), idx[:-1, 1:].ravel(), idx[1:, 1:].ravel()
    tris = np.concatenate([np.stack([a, b, c], 1), np.stack([b, d, c], 1)])
    if seam:  # a second copy of the middle column, welded to it, carries the right half
        mid = idx[nx // 2]
        copy = np.arange(len(pts), len(pts) + ny)
        pts = np.concatenate([pts, pts[mid] + 2e-6])
        remap = np.arange(len(pts))
        remap[mid] = copy
        right = (tris >= idx[nx // 2, 0]).all(1)
        tris[right] = remap[tris[right]]
    return np.ascontiguousarray(pts), tris.astype(np.int64)


# --- propagation --------------------------------------------------------------------------

def P(*rows):
    return np.array(rows, dtype=float).reshape(-1, 3)


CASES = {
    "one triangle": (P(0, 0, 0, 0.0625, 0, 0, 0, 0.0625, 0), TRI, [0, 1, 1], [0.5] * 3, [0, 0.375, 0.375]),
    "empty": (P(), NO_TRI, [], [], []),
    "all free": (P(0, 0, 0, 1, 0, 0, 0, 1, 0), TRI, [1, 1, 1], [0.2] * 3, [1, 1, 1]),
    # 0 and 4e-6 weld; 1.5e-5 and 2.5e-5 both round to 2e-5; 6e-6 rounds to 1e-5.
    "weld 4e-6": (P(0, 0, 0, 4e-6, 0, 0), NO_TRI, [0, 1], [1, 1], [0, 0]),
    "weld ties to even": (P(1.5e-5, 0, 0, 2.5e-5, 0, 0), NO_TRI, [0, 1], [1, 1], [0, 0]),
    "no weld 6e-6": (P(0, 0, 0, 6e-6, 0, 0), NO_TRI, [0, 1], [1, 1], [0, 1]),
    # reach 0 holds its vertex and caps the others at three times their edge distance
    "reach 0": (P(0, 0, 0, 0.1, 0, 0, 0, 0.2, 0), TRI, [1, 1, 1], [0, 1, 1], [0, 0.3, 0.6]),
    # reach below 1e-6 or NaN divides by 1e-6
    "tiny reach": (P(0, 0, 0, 5, 0, 0), NO_TRI, [0.5, 1], [1e-9, np.nan], [5e-4, 1]),
    "isolated node": (P(0, 0, 0, 0.1, 0, 0, 0, 0.1, 0, 7, 7, 7), TRI, [0, 1, 1, 0.4], [1, 1, 1, 2],
                      [0, 0.3, 0.3, 0.4]),
    "duplicate triangles": (P(0, 0, 0, 0.1, 0, 0, 0, 0.1, 0), np.array([[0, 1, 2], [2, 1, 0], [0, 1, 2]]),
                            [0, 1, 1], [1, 1, 1], [0, 0.3, 0.3]),
    # two triangles touching only at a welded pair: the held vertex reaches the other one
    "touching pieces": (P(0, 0, 0, 0.1, 0, 0, 0, 0.1, 0, 0, 0, 0, -0.1, 0, 0, 0, -0.1, 0),
                        np.array([[0, 1, 2], [3, 4, 5]]), [0, 1, 1, 1, 1, 1], [1] * 6,
                        [0, 0.3, 0.3, 0, 0.3, 0.3]),
    "NaN coordinate": (P(np.nan, 0, 0, 0, 0, 0, 0.1, 0, 0), TRI, [0, 1, 0.5], [1, 1, 1], [0, 0.8, 0.5]),
}


@pytest.mark.parametrize("name", list(CASES))
def test_propagation_cases(probe, name):
    pts, tris, w, r, want = CASES[name]
    got = probe.limits_propagate(pts, np.asarray(tris, np.int64), np.array(w, float), np.array(r, float))
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-15)


def test_strip_mesh_matches_csgraph_and_is_a_fixed_point(probe):
    rng = np.random.default_rng(5)
    pts, tris = strip_mesh(100, 500, rng)
    w = rng.uniform(0, 1, len(pts)) ** 4
    reach = rng.uniform(0.05, 0.5, len(pts))
    got = probe.limits_propagate(pts, tris, w, reach)
    np.testing.assert_allclose(got, ref_propagate(pts, tris, w, reach), rtol=0, atol=1e-12)
    # (f × reach) / reach may move the last bit, nothing more
    np.testing.assert_allclose(probe.limits_propagate(pts, tris, got, reach), got, rtol=1e-12, atol=0)


def test_propagation_short_inputs(probe):
    with pytest.raises(ValueError, match="weights"):
        probe.limits_propagate(P(0, 0, 0), NO_TRI, np.zeros(0), np.ones(1))


# --- hem raggedness -----------------------------------------------------------------------

def saw_hem(cols=31, scale=1.0, tooth=0.01):
    top = np.stack([np.arange(cols) * 0.01, np.full(cols, 0.05), np.full(cols, -0.1)], 1)
    low = top.copy()
    low[:, 1] = -0.1 + tooth * (np.arange(cols) % 2)
    pts = np.concatenate([top, low]) * scale
    i = np.arange(cols - 1)
    tris = np.concatenate([np.stack([i, i + cols, i + 1], 1), np.stack([i + 1, i + cols, i + cols + 1], 1)])
    return np.ascontiguousarray(pts), tris.astype(np.int64)


def ref_hem(points, tris, ytop, zback):
    c = (points[tris[:, 0]] + points[tris[:, 1]] + points[tris[:, 2]]) / 3
    hem = tris[(c[:, 1] < ytop) & (c[:, 2] < zback)]
    a, b, cc = (points[hem[:, k]] for k in range(3))
    f = np.cross(b - a, cc - a)
    area = 0.0
    for v in f:
        area += 0.5 * np.sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2])
    if not area > 0:
        return 0.0
    m = int(np.floor((area * 9) / (0.003 * 0.003))) + 1
    s = vh.cloth_surface_samples(points, hem, m)[0]
    col = np.floor((s[:, 0] - s[:, 0].min()) / 0.003).astype(np.int64)
    C = col.max() + 1
    prof = np.full(C, ytop)
    np.minimum.at(prof, col, s[:, 1])
    if C < 25:
        return 0.0
    win = np.lib.stride_tricks.sliding_window_view(prof, 13)
    med = np.sort(win, axis=1)[:, 6]
    total = 0.0
    for x in np.abs(prof[6:C - 6] - med):
        total += x
    return total / (C - 12)


@pytest.mark.parametrize("cols,tooth", [(31, 0.01), (31, 0.0), (6, 0.01)])
def test_hem_raggedness_matches_numpy(probe, cols, tooth):
    pts, tris = saw_hem(cols, tooth=tooth)
    got = probe.limits_hem_raggedness(pts, tris, 0.1, 0.0)
    want = ref_hem(pts, tris, 0.1, 0.0)
    assert got == want
    if cols == 6:  # 5 cm of hem is fewer than 25 columns
        assert got == 0.0
    elif tooth:
        assert got > 0.0025


def test_hem_raggedness_without_hem_or_with_infinite_corner(probe):
    pts, tris = saw_hem()
    assert probe.limits_hem_raggedness(pts, tris, -np.inf, np.inf) == 0.0
    pts[3, 0] = np.inf
    assert probe.limits_hem_raggedness(pts, tris, 0.1, 0.0) == 0.0


@pytest.mark.parametrize("which", ["centimetres", "far vertex"])
def test_huge_hem_is_refused(probe, which):
    if which == "centimetres":
        pts, tris = saw_hem(scale=100.0)
    else:
        pts = P(0, 0, -1, 1e5, 0, -1, 1e5, 1e-9, -1)
        tris = TRI
    with pytest.raises(ValueError, match="The hair's hem is too large to measure"):
        probe.limits_hem_raggedness(pts, tris, 1e9, 0.0)
    n = len(pts)
    with pytest.raises(ValueError, match="The hair's hem is too large to measure"):
        vh.cloth_limit_finish([(pts, tris)], np.ones(n), np.ones(n), [np.full(n, 255, np.uint8)],
                              ear=P(0, 1e9, 0), nape=np.ones(n), short=1.0, swing=np.ones(n))


# --- limit finish -------------------------------------------------------------------------

def levels(rng):
    pts0, tris0 = strip_mesh(20, 30, rng, seam=False)
    pts1, tris1 = strip_mesh(10, 15, rng, seam=False)
    pts1 *= 2.0
    return [(pts0, tris0), (pts1, tris1)]


def test_free_everywhere_gives_255(probe):
    lods = levels(np.random.default_rng(1))
    n0, n1 = len(lods[0][0]), len(lods[1][0])
    out = vh.cloth_limit_finish(lods, np.ones(n0), np.full(n0, 0.3),
                                [np.full(n0, 255, np.uint8), np.full(n1, 255, np.uint8)])
    assert [o.dtype for o in out] == [np.uint8, np.uint8]
    assert [len(o) for o in out] == [n0, n1]
    assert all((o == 255).all() for o in out)
    # only as many levels as the shorter list
    assert len(vh.cloth_limit_finish(lods, np.ones(n0), np.ones(n0), [np.full(n0, 255, np.uint8)])) == 1
    assert vh.cloth_limit_finish([], np.ones(0), np.ones(0), []) == []


def test_nape_example_gives_64(probe):
    lods = levels(np.random.default_rng(2))
    n0, n1 = len(lods[0][0]), len(lods[1][0])
    blend = [np.full(n0, 255, np.uint8), np.full(n1, 255, np.uint8)]
    args = (lods, np.ones(n0), np.full(n0, 0.3), blend)
    out = vh.cloth_limit_finish(*args, ear=np.zeros((0, 3)), nape=np.ones(n0), short=1.0,
                                swing=np.full(n0, 0.02))
    assert all((o == 64).all() for o in out)
    # without any one of the group, or with short 0, nothing is lowered
    for kw in ({"nape": np.ones(n0), "swing": np.full(n0, 0.02), "short": 1.0},
               {"ear": np.zeros((0, 3)), "nape": np.ones(n0), "swing": np.full(n0, 0.02), "short": 0.0}):
        assert all((o == 255).all() for o in vh.cloth_limit_finish(*args, **kw))


def test_bytes_round_ties_to_even_and_nan_takes_the_blend_byte(probe):
    pts = P(0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0)
    held = np.array([0.375, 0.5, -0.2, np.nan, 1.0])
    blend = np.array([255, 255, 255, 51, 0], np.uint8)
    (out,) = vh.cloth_limit_finish([(pts, NO_TRI)], held, np.ones(5), [blend])
    assert out.tolist() == [96, 128, 0, 51, 0]


def test_later_level_takes_the_nearest_level0_values(probe):
    pts0 = P(0, 0, 0, 1, 0, 0, 2, 0, 0)
    pts1 = P(2, 0, 0, 0, 0, 0, 0.9, 0.1, 0)
    held = np.array([0.2, 0.6, 1.0])
    reach = np.array([1.0, 1.0, 1e-9])  # vertex 2's tiny reach, carried over, gives 1e-9 / 1e-6
    blend = [np.full(3, 255, np.uint8), np.array([255, 255, 102], np.uint8)]
    out = vh.cloth_limit_finish([(pts0, NO_TRI), (pts1, NO_TRI)], held, reach, blend)
    assert out[1].tolist() == [0, 51, 102]
    assert out[0].tolist() == [51, 153, 0]


THREADS_CODE = """
import sys
sys.path.insert(0, {tests!r})
import numpy as np, hashlib
import vanto_hairkit_native as vh
import test_limits as t
lods = t.levels(np.random.default_rng(3))
n0, n1 = len(lods[0][0]), len(lods[1][0])
rng = np.random.default_rng(4)
out = vh.cloth_limit_finish(lods, rng.uniform(0, 1, n0), rng.uniform(0.01, 0.3, n0),
                            [rng.integers(0, 256, n0).astype(np.uint8), rng.integers(0, 256, n1).astype(np.uint8)])
print(hashlib.sha256(b"".join(o.tobytes() for o in out)).hexdigest())
"""


def test_same_bytes_at_any_thread_count():
    import os
    code = THREADS_CODE.format(tests=os.path.dirname(__file__))
    one, many = run_python(code, threads=1), run_python(code, threads=4)
    assert one.returncode == 0 and many.returncode == 0, one.stderr + many.stderr
    assert one.stdout == many.stdout


def _finish_args(n0=3, n1=2):
    pts0 = P(*np.arange(3 * n0, dtype=float))
    pts1 = P(*np.arange(3 * n1, dtype=float))
    return dict(lods=[(pts0, NO_TRI), (pts1, NO_TRI)], held=np.ones(n0), reach=np.ones(n0),
                blend_lods=[np.full(n0, 255, np.uint8), np.full(n1, 255, np.uint8)],
                ear=np.zeros((0, 3)), nape=np.ones(n0), short=1.0, swing=np.ones(n0))


@pytest.mark.parametrize("arg,value,err,text", [
    ("held", np.ones(2), ValueError, "held"),
    ("reach", np.ones(2), ValueError, "reach"),
    ("nape", np.ones(2), ValueError, "nape"),
    ("swing", np.ones(2), ValueError, "swing"),
    ("blend_lods", [np.full(3, 255, np.uint8), np.full(1, 255, np.uint8)], ValueError, "blend_lods"),
    ("blend_lods", "ab", TypeError, None),
    ("short", None, TypeError, None),
    ("held", np.ones((2, 3))[:, 0], TypeError, "not contiguous"),
    ("lods", [(P(), NO_TRI), (P(0, 0, 0), NO_TRI)], ValueError, "lods"),
])
def test_bad_input(probe, arg, value, err, text):
    kw = _finish_args()
    kw[arg] = value
    if arg == "lods":
        for k in ("held", "reach", "nape", "swing"):
            kw[k] = np.ones(0)
        kw["blend_lods"] = [np.zeros(0, np.uint8), np.zeros(1, np.uint8)]
    with pytest.raises(err, match=text) as e:
        vh.cloth_limit_finish(**kw)
    if err is TypeError and arg in ("short", "blend_lods"):
        assert any(arg in n for n in getattr(e.value, "__notes__", []))

"""hair_views_depth: depth images of a triangle mesh seen through several rotations."""
import numpy as np
import pytest

import vanto_hairkit_native as vh

from depth_views_reference import reference_views

NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
NEG = -np.inf
EYE = np.eye(3)[None]


def rotation(axis, angle):
    axis = np.asarray(axis, float) / np.linalg.norm(axis)
    x, y, z = axis
    k = np.array([[0, -z, y], [z, 0, -x], [-y, x, 0]])
    return np.eye(3) + np.sin(angle) * k + (1 - np.cos(angle)) * (k @ k)


@pytest.fixture(scope="module")
def mesh():
    rng = np.random.default_rng(107)
    pos = rng.normal(scale=0.6, size=(120, 3))
    tris = np.array([rng.choice(120, 3, replace=False) for _ in range(150)], dtype=np.int64)
    rots = np.stack([rotation(rng.normal(size=3), rng.uniform(0, np.pi)) for _ in range(3)])
    return pos, tris, rots


TRI = (np.array([[-1.0, -1.0, 0.5], [1.0, -1.0, 0.5], [-1.0, 1.0, 0.5]]), np.array([[0, 1, 2]], dtype=np.int64))


def test_one_triangle_at_resolution_3():
    pos, tris = TRI
    out = vh.hair_views_depth(pos, tris, (0, 0, 0), 1.0, EYE, 3)
    assert out.dtype == np.float32 and out.shape == (9,)
    expected = np.full((3, 3), NEG, np.float32)
    for y in range(3):
        for x in range(3):
            if x + y <= 2:
                expected[y, x] = 0.5
    np.testing.assert_array_equal(out.reshape(3, 3), expected)
    # Either winding, and keywords.
    again = vh.hair_views_depth(
        positions=pos, triangles=tris[:, ::-1].copy(), centre=[0.0, 0.0, 0.0], scale=1, rotations=EYE, resolution=3
    )
    np.testing.assert_array_equal(again, out)


def test_matches_numpy_rasteriser(mesh):
    pos, tris, rots = mesh
    centre = (0.05, -0.1, 0.02)
    for res, scale in [(24, 1.0), (17, 0.7)]:  # 0.7: many triangles leave the raster
        got = vh.hair_views_depth(pos, tris, centre, scale, rots, res)
        ref = reference_views(pos, tris, centre, scale, rots, res)
        np.testing.assert_array_equal(got, ref)
        assert np.isfinite(got).any() and np.isneginf(got).any()


def test_triangle_order_and_winding_do_not_matter(mesh):
    pos, tris, rots = mesh
    out = vh.hair_views_depth(pos, tris, (0, 0, 0), 1.0, rots, 20)
    rng = np.random.default_rng(1)
    shuffled = tris[rng.permutation(len(tris))][:, [0, 2, 1]].copy()
    np.testing.assert_array_equal(vh.hair_views_depth(pos, shuffled, (0, 0, 0), 1.0, rots, 20), out)


def test_views_follow_one_another(mesh):
    pos, tris, rots = mesh
    both = vh.hair_views_depth(pos, tris, (0, 0, 0), 1.0, rots[:2], 4)
    assert both.shape == (32,)
    np.testing.assert_array_equal(both[16:], vh.hair_views_depth(pos, tris, (0, 0, 0), 1.0, rots[1:2], 4))
    # Fortran-ordered rotations are read in index order.
    f = np.asfortranarray(rots)
    np.testing.assert_array_equal(
        vh.hair_views_depth(pos, tris, (0, 0, 0), 1.0, f, 9), vh.hair_views_depth(pos, tris, (0, 0, 0), 1.0, rots, 9)
    )


@pytest.mark.parametrize(
    "rotations, res, size",
    [
        (np.zeros((0, 3, 3)), 5, 0),
        (np.eye(3).reshape(1, 1, 9)[..., :8].copy(), 5, 0),  # fewer than nine values
        (np.concatenate([np.eye(3).reshape(-1), [7.0]]).reshape(1, 2, 5), 3, 9),  # the extra value is ignored
        (EYE, 0, 0),
        (np.zeros((0, 3, 3)), 2**40, 0),
    ],
)
def test_sizes(rotations, res, size):
    pos, tris = TRI
    out = vh.hair_views_depth(pos, tris, (0, 0, 0), 1.0, rotations, res)
    assert out.dtype == np.float32 and out.shape == (size,)


def test_degenerate_inputs_draw_nothing():
    pos, tris = TRI
    # Resolution 1: every corner lands on (0, 0).
    out = vh.hair_views_depth(pos, tris, (0, 0, 0), 1.0, np.stack([np.eye(3)] * 2), 1)
    np.testing.assert_array_equal(out, [NEG, NEG])
    assert np.isneginf(vh.hair_views_depth(pos, np.zeros((0, 3), np.int64), (0, 0, 0), 1.0, EYE, 6)).all()
    nan = pos.copy()
    nan[1, 0] = np.nan
    assert np.isneginf(vh.hair_views_depth(nan, tris, (0, 0, 0), 1.0, EYE, 6)).all()
    nan_depth = pos.copy()
    nan_depth[1, 2] = np.nan  # every interpolated depth is NaN (0 * NaN too): nothing is written
    assert np.isneginf(vh.hair_views_depth(nan_depth, tris, (0, 0, 0), 1.0, EYE, 3)).all()
    # Huge coordinates clamp to the raster.
    far = np.array([[-1e300, -1e300, 1.0], [1e300, -1e300, 1.0], [-1e300, 1e300, 1.0]])
    out = vh.hair_views_depth(far, tris, (0, 0, 0), 1.0, EYE, 4)
    assert out.shape == (16,)


def test_two_triangles_keep_the_larger_depth():
    pos = np.array([[-1.0, -1.0, 0.2], [1.0, -1.0, 0.2], [-1.0, 1.0, 0.2], [-1.0, -1.0, 0.7], [1.0, -1.0, 0.7], [-1.0, 1.0, 0.7]])
    for tris in ([[0, 1, 2], [3, 4, 5]], [[3, 4, 5], [0, 1, 2]]):
        out = vh.hair_views_depth(pos, np.array(tris, np.int64), (0, 0, 0), 1.0, EYE, 5).reshape(5, 5)
        assert out[0, 0] == np.float32(0.7) and out[2, 2] == np.float32(0.7) and out[4, 4] == NEG


@pytest.mark.parametrize("res", [2**40, 2**64 - 1, 2**33])
def test_too_large_raises_memory_error(res):
    pos, tris = TRI
    with pytest.raises(MemoryError, match="The depth views do not fit in memory"):
        vh.hair_views_depth(pos, tris, (0, 0, 0), 1.0, EYE, res)


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"positions": np.zeros((3, 2))}, ValueError, "Expected (n, 3) array"),
        ({"triangles": np.array([[0, 1, 3]], np.int64)}, ValueError, "A triangle names a vertex past the count"),
        ({"triangles": np.array([[0, -1, 2]], np.int64)}, ValueError, "A triangle names a negative or too large vertex"),
        ({"triangles": np.zeros((1, 2), np.int64)}, ValueError, "Triangles need three columns"),
        ({"centre": (0.0, 0.0)}, ValueError, "expected a sequence of length 3 (got 2)"),
        ({"rotations": np.zeros((2, 3, 6))[..., ::2]}, TypeError, NOT_CONTIGUOUS),
        ({"positions": np.zeros((3, 6))[:, ::2]}, TypeError, NOT_CONTIGUOUS),
    ],
)
def test_errors(kwargs, error, text):
    pos, tris = TRI
    args = dict(positions=pos, triangles=tris, centre=(0, 0, 0), scale=1.0, rotations=EYE, resolution=3)
    args.update(kwargs)
    with pytest.raises(error) as e:
        vh.hair_views_depth(**args)
    assert str(e.value) == text


@pytest.mark.parametrize(
    "name, value, error",
    [
        ("resolution", -1, OverflowError),
        ("resolution", 2**64, OverflowError),
        ("resolution", 3.0, TypeError),
        ("scale", None, TypeError),
        ("centre", "abc", TypeError),
        ("rotations", np.eye(3), TypeError),
        ("triangles", TRI[1].astype(np.int32), TypeError),
    ],
)
def test_conversion_errors_name_the_argument(name, value, error):
    pos, tris = TRI
    args = dict(positions=pos, triangles=tris, centre=(0, 0, 0), scale=1.0, rotations=EYE, resolution=3)
    args[name] = value
    with pytest.raises(error) as e:
        vh.hair_views_depth(**args)
    assert name in "".join(getattr(e.value, "__notes__", []))

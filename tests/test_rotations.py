"""Rotation helpers: slerp over key rotations and the rotation between two directions."""
import numpy as np
import pytest
from scipy.spatial.transform import Rotation, Slerp

import vanto_hairkit_native as vh

NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."


def rz(angle):
    return Rotation.from_euler("z", angle).as_matrix()


def keys(n, seed):
    return Rotation.random(n, random_state=seed).as_matrix()


# --- cloth_slerp_rotations -------------------------------------------------------------------

@pytest.mark.wheel
def test_slerp_matches_scipy():
    rng = np.random.default_rng(7)
    times = np.sort(rng.uniform(0, 10, 40))
    rots = keys(40, 8)
    at = rng.uniform(-1, 11, 500)
    out = vh.cloth_slerp_rotations(times, rots, at)
    assert out.dtype == np.float64 and out.shape == (500, 3, 3)
    expected = Slerp(times, Rotation.from_matrix(rots))(np.clip(at, times[0], times[-1])).as_matrix()
    np.testing.assert_allclose(out, expected, rtol=0, atol=1e-12)


def test_slerp_keys_scaled_reflected_and_fortran():
    rng = np.random.default_rng(9)
    times = np.array([0.0, 1.0, 2.5, 4.0])
    rots = keys(4, 10)
    at = rng.uniform(-0.5, 4.5, 100)
    base = vh.cloth_slerp_rotations(times, rots, at)
    scaled = rots.copy()
    scaled[1] *= 2.0
    # R diag(3, 2, -1): a reflection whose nearest proper rotation is R.
    scaled[2] = rots[2] @ np.diag([3.0, 2.0, -1.0])
    np.testing.assert_allclose(vh.cloth_slerp_rotations(times, scaled, at), base, rtol=0, atol=1e-12)
    fortran = np.asfortranarray(rots)
    assert not fortran.flags.c_contiguous
    assert np.array_equal(vh.cloth_slerp_rotations(times, fortran, at), base)


def test_slerp_edge_cases():
    quarter = np.stack([np.eye(3), rz(np.pi / 2)])
    times = np.array([0.0, 1.0])
    out = vh.cloth_slerp_rotations(times, quarter, np.array([-1.0, 0.0, 0.5, 1.0, 3.0]))
    np.testing.assert_allclose(out[2], rz(np.pi / 4), atol=1e-15)
    np.testing.assert_allclose(out[[0, 1]], [np.eye(3)] * 2, atol=1e-15)
    np.testing.assert_allclose(out[[3, 4]], [rz(np.pi / 2)] * 2, atol=1e-15)
    # No key time: identities; an empty query: (0, 3, 3).
    out = vh.cloth_slerp_rotations(np.zeros(0), np.full((2, 3, 3), 7.0), np.array([0.0, 5.0]))
    assert np.array_equal(out, [np.eye(3)] * 2)
    assert vh.cloth_slerp_rotations(times, quarter, np.zeros(0)).shape == (0, 3, 3)
    # The same rotation twice, and keys whose quaternions come out with opposite signs.
    same = np.stack([rz(0.3), rz(0.3)])
    np.testing.assert_allclose(vh.cloth_slerp_rotations(times, same, np.array([0.25, 0.75])),
                               [rz(0.3)] * 2, atol=1e-15)
    far = np.stack([rz(np.pi - 0.1), rz(-np.pi + 0.1)])
    np.testing.assert_allclose(vh.cloth_slerp_rotations(times, far, np.array([0.5]))[0], rz(np.pi), atol=1e-12)


def test_slerp_nan_and_unbacked_times():
    times = np.array([0.0, 1.0])
    rots = np.stack([np.eye(3), rz(1.0)])
    out = vh.cloth_slerp_rotations(times, rots, np.array([np.nan, 0.5]))
    assert np.isnan(out[0]).all() and np.isfinite(out[1]).all()
    out = vh.cloth_slerp_rotations(np.array([np.nan, 1.0]), rots, np.array([0.5]))
    assert np.isnan(out).all()
    bad = rots.copy()
    bad[1, 0, 0] = np.inf
    out = vh.cloth_slerp_rotations(times, bad, np.array([-1.0, 0.5, 2.0]))
    assert np.array_equal(out[0], np.eye(3)) and np.isnan(out[1:]).all()
    with pytest.raises(ValueError, match="Every key time needs a rotation"):
        vh.cloth_slerp_rotations(np.array([0.0, 1.0, 2.0]), rots, np.array([0.5]))
    with pytest.raises(ValueError, match="Every key time needs a rotation"):
        vh.cloth_slerp_rotations(np.array([0.0]), np.zeros((0, 3, 3)), np.array([0.5]))


def test_slerp_argument_errors():
    with pytest.raises(ValueError, match=r"Rotations must be \(n, 3, 3\)"):
        vh.cloth_slerp_rotations(np.zeros(1), np.zeros((1, 3, 4)), np.zeros(1))
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        vh.cloth_slerp_rotations(np.zeros(2), np.zeros((4, 3, 3))[::2], np.zeros(1))
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        vh.cloth_slerp_rotations(np.zeros(4)[::2], np.zeros((2, 3, 3)), np.zeros(1))
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        vh.cloth_slerp_rotations(np.zeros(2), np.zeros((2, 3, 3)), np.zeros(4)[::2])
    with pytest.raises(TypeError):
        vh.cloth_slerp_rotations(np.zeros((2, 1)), np.zeros((2, 3, 3)), np.zeros(1))


# --- cloth_rotation_between ------------------------------------------------------------------

def unit(v):
    return v / np.linalg.norm(v, axis=-1, keepdims=True)


@pytest.mark.wheel
def test_rotation_between_matches_scipy():
    rng = np.random.default_rng(11)
    for a, b in zip(unit(rng.standard_normal((50, 3))), unit(rng.standard_normal((50, 3)))):
        r = vh.cloth_rotation_between(a, b)
        assert r.shape == (3, 3) and r.dtype == np.float64
        expected = Rotation.align_vectors([b], [a])[0].as_matrix()
        np.testing.assert_allclose(r, expected, rtol=0, atol=1e-12)


def test_rotation_between_quarter_turn_and_parallel():
    r = vh.cloth_rotation_between(np.array([1.0, 0, 0]), np.array([0, 1.0, 0]))
    assert np.array_equal(r, [[0, -1, 0], [1, 0, 0], [0, 0, 1]])
    a = unit(np.array([0.3, -0.2, 0.9]))
    assert np.array_equal(vh.cloth_rotation_between(a, a.copy()), np.eye(3))
    r = vh.cloth_rotation_between(np.array([np.nan, 0, 1.0]), np.array([0, 1.0, 0]))
    assert np.isnan(r).any()


def test_rotation_between_opposite_is_a_half_turn():
    rng = np.random.default_rng(12)
    dirs = np.vstack([np.eye(3), -np.eye(3), unit(rng.standard_normal((20, 3)))])
    for a in dirs:
        r = vh.cloth_rotation_between(a, -a)
        np.testing.assert_allclose(r @ a, -a, atol=1e-15)
        np.testing.assert_allclose(r @ r.T, np.eye(3), atol=1e-15)
        assert np.linalg.det(r) == pytest.approx(1.0)


@pytest.mark.parametrize("a", [np.zeros(2), np.zeros(0), np.zeros(4)])
def test_rotation_between_needs_three_components(a):
    with pytest.raises(ValueError, match="Vectors must have three components"):
        vh.cloth_rotation_between(a, np.zeros(3))
    with pytest.raises(ValueError, match="Vectors must have three components"):
        vh.cloth_rotation_between(np.zeros(3), a)


def test_rotation_between_contiguity():
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        vh.cloth_rotation_between(np.arange(6.0)[::2], np.zeros(3))

// Rotation helpers of the tool: a rotation track sampled by spherical linear interpolation
// between key rotations, and the rotation that turns one direction onto another.
//
// Matrices are 3 x 3 float64, row-major, acting on column vectors; quaternions are
// (x, y, z, w) with w the scalar part. Plain C++ without Python types; runs on the calling
// thread.
#pragma once
#include <array>
#include <cstddef>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"

namespace vh::fitted {

using M3 = std::array<double, 9>;

// The unit quaternion of the proper rotation nearest to `m` (3 x 3 SVD, the smallest singular
// direction flipped when det(U V^T) < 0), by the four-branch method. NaN for a matrix with a
// NaN or infinite entry.
P4 key_quaternion(const M3& m) noexcept;

// The rotation matrix of a quaternion, without dividing by its length.
M3 quaternion_matrix(const P4& q) noexcept;

// Per query time the interpolated rotation (9 values each). `rotations` holds at least
// times.size() key matrices (9 values each, row-major). No key time gives identities; a query
// that finds no key at or before it (a NaN query or first key time) gives a NaN matrix.
Buf<double> slerp_rotations(std::span<const double> times, std::span<const double> rotations,
                            std::span<const double> at);

// The rotation turning direction `a` onto `b` (used as unit vectors). Parallel directions give
// the identity, opposite ones the half turn about half_turn_axis(a).
M3 rotation_between(const P3& a, const P3& b) noexcept;

}  // namespace vh::fitted

/*
 * Converts key rotation matrices to quaternions through the nearest proper rotation, then samples
 * tracks by spherical interpolation and turns quaternions back into matrices. It also builds the
 * rotation that turns one direction onto another from the axis and angle between them.
 */
#include "cloth/limits/rotations.hpp"

#include <cmath>
#include <limits>

#include <Eigen/LU>
#include <Eigen/SVD>

#include "geometry/vectors/vectors.hpp"

namespace vh::fitted {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

constexpr M3 kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};

// A positive trace takes the first branch. Otherwise the largest diagonal entry picks the branch,
// keeping s away from zero. The identity gives t = 3, s = 4 and q = (0, 0, 0, 1).
P4 matrix_quaternion(const M3& r) noexcept {
  const double t = r[0] + r[4] + r[8];
  if (t > 0.0) {
    const double s = 2.0 * std::sqrt(t + 1.0);
    return P4{(r[7] - r[5]) / s, (r[2] - r[6]) / s, (r[3] - r[1]) / s, s / 4.0};
  }
  if (r[0] > r[4] && r[0] > r[8]) {
    const double s = 2.0 * std::sqrt(1.0 + r[0] - r[4] - r[8]);
    return P4{s / 4.0, (r[1] + r[3]) / s, (r[2] + r[6]) / s, (r[7] - r[5]) / s};
  }
  if (r[4] > r[8]) {
    const double s = 2.0 * std::sqrt(1.0 + r[4] - r[0] - r[8]);
    return P4{(r[1] + r[3]) / s, s / 4.0, (r[5] + r[7]) / s, (r[2] - r[6]) / s};
  }
  const double s = 2.0 * std::sqrt(1.0 + r[8] - r[0] - r[4]);
  return P4{(r[2] + r[6]) / s, (r[5] + r[7]) / s, s / 4.0, (r[3] - r[1]) / s};
}

}  // namespace

// Non-finite entries are rejected before the SVD runs.
P4 key_quaternion(const M3& m) noexcept {
  for (double v : m)
    if (!std::isfinite(v)) return P4{kNaN, kNaN, kNaN, kNaN};
  Eigen::Matrix3d a;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) a(r, c) = m[3 * r + c];
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(a, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::Matrix3d& u = svd.matrixU();
  const Eigen::Matrix3d& v = svd.matrixV();
  // d = -1 flips the last singular direction, so the result is a rotation rather than a
  // reflection.
  const double d = (u * v.transpose()).determinant() < 0.0 ? -1.0 : 1.0;
  M3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[3 * i + j] = (u(i, 0) * v(j, 0) + u(i, 1) * v(j, 1)) + d * (u(i, 2) * v(j, 2));
  return matrix_quaternion(r);
}

// A quaternion of length L gives the rotation scaled by L².
M3 quaternion_matrix(const P4& q) noexcept {
  const double x = q[0], y = q[1], z = q[2], w = q[3];
  return M3{w * w + x * x - y * y - z * z, 2.0 * (x * y - w * z),         2.0 * (x * z + w * y),
            2.0 * (x * y + w * z),         w * w - x * x + y * y - z * z, 2.0 * (y * z - w * x),
            2.0 * (x * z - w * y),         2.0 * (y * z + w * x),         w * w - x * x - y * y + z * z};
}

Buf<double> slerp_rotations(std::span<const double> times, std::span<const double> rotations,
                            std::span<const double> at) {
  const std::size_t h = times.size();
  vec<P4> keys(h);
  for (std::size_t i = 0; i < h; ++i) {
    M3 m;
    // rotations must hold 9 × h values.
    for (int k = 0; k < 9; ++k) m[k] = rotations[9 * i + k];
    keys[i] = key_quaternion(m);
  }
  Buf<double> out(at.size() * 9);
  for (std::size_t j = 0; j < at.size(); ++j) {
    const double a = at[j];
    M3 r;
    if (h == 0) {
      r = kIdentity;
    } else if (times[0] >= a) {
      r = quaternion_matrix(keys[0]);
    } else if (a >= times[h - 1]) {
      r = quaternion_matrix(keys[h - 1]);
    } else {
      // For sorted times {0, 1, 2} and a = 1.5, base ends at 1 and k becomes 2, giving f = 0.5. A
      // NaN query leaves base at 0 and k at 0.
      std::size_t base = 0, size = h;
      while (size > 1) {
        const std::size_t half = size / 2, mid = base + half;
        if (a >= times[mid]) base = mid;
        size -= half;
      }
      std::size_t k = base + (a >= times[base] ? 1 : 0);
      if (k > h - 1) k = h - 1;
      if (k == 0) {
        // No key at or before the query (a NaN time): nothing to interpolate from.
        r.fill(kNaN);
      } else {
        const double span = times[k] - times[k - 1];
        // Repeated key times give a zero span, and f = 0 then selects the earlier key.
        const double f = span > 0.0 ? (a - times[k - 1]) / span : 0.0;
        const P4& qa = keys[k - 1];
        P4 qb = keys[k];
        double c = (qa[0] * qb[0] + qa[2] * qb[2]) + (qa[3] * qb[3] + qa[1] * qb[1]);
        // q and -q are the same rotation. Flipping qb makes the interpolation take the shorter
        // arc.
        if (c < 0.0) {
          for (double& e : qb) e = -e;
          c = -c;
        }
        P4 q;
        // Keys that match give s = 0, and this branch avoids dividing by it.
        if (c >= 1.0) {
          q = qa;
        } else {
          const double theta = std::acos(c);
          const double s = std::sqrt(1.0 - c * c);
          const double wa = std::sin((1.0 - f) * theta), wb = std::sin(f * theta);
          for (int e = 0; e < 4; ++e) q[e] = qa[e] * wa / s + qb[e] * wb / s;
        }
        r = quaternion_matrix(q);
      }
    }
    for (int e = 0; e < 9; ++e) out[9 * j + e] = r[e];
  }
  return out;
}

M3 rotation_between(const P3& a, const P3& b) noexcept {
  const P3 kp{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  const double len = std::sqrt((kp[0] * kp[0] + kp[1] * kp[1]) + kp[2] * kp[2]);
  const double dot = (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2];
  // Below 1e-12, the cross product treats the directions as parallel or opposite.
  if (len < 1e-12) {
    // A NaN dot also returns the identity.
    if (!(dot < 0.0)) return kIdentity;
    // Opposite directions: the half turn 2 v v^T / |v|^2 - I about a line perpendicular to a.
    const P3 v = half_turn_axis(a);
    const double n2 = (v[0] * v[0] + v[1] * v[1]) + v[2] * v[2];
    if (!(n2 > 0.0)) return kIdentity;  // a is the zero vector
    M3 r;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) r[3 * i + j] = 2.0 * v[i] * v[j] / n2 - (i == j ? 1.0 : 0.0);
    return r;
  }
  const double kx = kp[0] / len, ky = kp[1] / len, kz = kp[2] / len;
  // For unit vectors, len is sin θ and c1 is 1 - cos θ, giving R = I + sin θ K + (1 - cos θ) K².
  const double c1 = 1.0 - dot;
  // [k]x and its square.
  const M3 k1{0, -kz, ky, kz, 0, -kx, -ky, kx, 0};
  M3 k2;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      k2[3 * i + j] = (k1[3 * i] * k1[j] + k1[3 * i + 1] * k1[3 + j]) + k1[3 * i + 2] * k1[6 + j];
  M3 r;
  // For a = x and b = y: len = 1 and dot = 0, so R = I + K + K², which maps (1, 0, 0) to (0, 1,
  // 0).
  for (int e = 0; e < 9; ++e) r[e] = (kIdentity[e] + len * k1[e]) + c1 * k2[e];
  return r;
}

}  // namespace vh::fitted

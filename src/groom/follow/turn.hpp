// The small rotation routines of follow placement, written once for every caller that must
// reproduce a placement bit for bit (placement, play placement, fitting, the frameless guide
// encoding). Templated on the float type: float for the single-precision paths, double for
// play placement. Quaternions are (x, y, z, w), scalar last.
#pragma once
#include <array>
#include <cmath>

namespace vh::follow {

template <class T>
using Vec3 = std::array<T, 3>;
template <class T>
using Quat = std::array<T, 4>;

// pi as the float32 value (widened unchanged for double).
template <class T>
inline constexpr T kFollowPi = static_cast<T>(3.1415927f);

// The polynomial arc cosine: sqrt(1 - |c|) (|c| * -0.168577 + 1.56723) for c >= 0, pi minus
// that for c < 0. NaN stays NaN.
template <class T>
inline T fast_acos(T c) noexcept {
  const T a = std::fabs(c);
  const T r = std::sqrt(T(1) - a) * (a * static_cast<T>(-0.168577) + static_cast<T>(1.56723));
  return c >= T(0) ? r : kFollowPi<T> - r;
}

// sqrt((dy dy + dx dx) + dz dz): the length of a segment in the order placement uses.
template <class T>
inline T segment_length(const Vec3<T>& d) noexcept {
  return std::sqrt((d[1] * d[1] + d[0] * d[0]) + d[2] * d[2]);
}

// The shortest turn of +z onto d, given L = segment_length(d): angle fast_acos(clamp(dz / L)),
// axis (-dy / L, dx / L, 0) normalised, or (0, 1, 0) when |1 - |dz / L|| < 1e-6. A segment of
// length zero has no direction: it gets the identity (the +z frame), so placement stays finite.
template <class T>
inline Quat<T> turn_from_z(const Vec3<T>& d, T L) noexcept {
  if (L == T(0)) return {T(0), T(0), T(0), T(1)};
  const T cz = d[2] / L;
  const T clamped = cz < T(-1) ? T(-1) : (cz > T(1) ? T(1) : cz);
  const T theta = fast_acos(clamped);
  T nx = T(0), ny = T(1);
  if (!(std::fabs(T(1) - std::fabs(cz)) < static_cast<T>(1e-6))) {
    nx = -d[1] / L;
    ny = d[0] / L;
    const T n = std::sqrt(nx * nx + ny * ny);
    nx = nx / n;
    ny = ny / n;
  }
  const T half = theta / T(2);
  const T s = std::sin(half);
  return {s * nx, s * ny, T(0), std::cos(half)};
}

// v turned by q: v + w t + (x, y, z) x t with t = 2 (x, y, z) x v.
template <class T>
inline Vec3<T> quat_turn(const Quat<T>& q, const Vec3<T>& v) noexcept {
  const T tx = T(2) * (q[1] * v[2] - q[2] * v[1]);
  const T ty = T(2) * (q[2] * v[0] - q[0] * v[2]);
  const T tz = T(2) * (q[0] * v[1] - q[1] * v[0]);
  return {(v[0] + q[3] * tx) + (q[1] * tz - q[2] * ty), (v[1] + q[3] * ty) + (q[2] * tx - q[0] * tz),
          (v[2] + q[3] * tz) + (q[0] * ty - q[1] * tx)};
}

// The Hamilton product p q, each component summed left to right as written.
template <class T>
inline Quat<T> quat_mul(const Quat<T>& p, const Quat<T>& q) noexcept {
  return {((p[3] * q[0] + p[0] * q[3]) + p[1] * q[2]) - p[2] * q[1],
          ((p[3] * q[1] - p[0] * q[2]) + p[1] * q[3]) + p[2] * q[0],
          ((p[3] * q[2] + p[0] * q[1]) - p[1] * q[0]) + p[2] * q[3],
          ((p[3] * q[3] - p[0] * q[0]) - p[1] * q[1]) - p[2] * q[2]};
}

template <class T>
inline Quat<T> quat_conj(const Quat<T>& q) noexcept {
  return {-q[0], -q[1], -q[2], q[3]};
}

// The mode-2 local vector of a residual (r, y, z) at multiplier m before the segment length:
// (r sin phi, r cos phi, y m), phi = (z m) 6.2831855 - 3.1415927.
template <class T>
inline Vec3<T> cylinder_offset(T r, T y, T z, T m) noexcept {
  const T phi = (z * m) * static_cast<T>(6.2831855f) + static_cast<T>(-3.1415927f);
  return {r * std::sin(phi), r * std::cos(phi), y * m};
}

}  // namespace vh::follow

/*
 * Provides geometry and statistics helpers: shortest-arc quaternions between unit directions, with
 * a half turn as fallback for opposite ones, and per-triangle corners and centroids. It also
 * computes percentile, quantile and median values under a total order. The statistics functions
 * assert non-empty input. percentile and median_in_place reorder the caller's span, while
 * median_of selects on a copy.
 */
#include "geometry/vectors/vectors.hpp"

#include <algorithm>
#include <cmath>

#include "core/errors.hpp"
#include "core/numeric.hpp"

namespace vh {

P3 half_turn_axis(const P3& a) noexcept {
  const double ax = std::fabs(a[0]), ay = std::fabs(a[1]), az = std::fabs(a[2]);
  P3 e{1.0, 0.0, 0.0};
  // Crossing with the axis on which a is smallest keeps the result far from zero length. E.g. a =
  // (1, 2, 0.5): |z| is below both others, so e = z and the axis is a x z = (2, -1, 0).
  if (az < std::min(ax, ay))
    e = P3{0.0, 0.0, 1.0};
  else if (ax > ay)
    e = P3{0.0, 1.0, 0.0};
  return P3{a[1] * e[2] - a[2] * e[1], a[2] * e[0] - a[0] * e[2], a[0] * e[1] - a[1] * e[0]};
}

P4 shortest_arc_rotation(const P3& a, const P3& b) noexcept {
  // s = 1 + a.b, and (a x b, s) is an unnormalised quaternion for half the angle; dividing by its
  // length r makes it unit. E.g. a = x, b = y: s = 1, c = (0, 0, 1), r = sqrt 2, giving (0, 0,
  // 0.707, 0.707), a quarter turn about z.
  const double s = ((a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]) + 1.0;
  const P3 c{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  const double r = std::sqrt(s * s + ((c[0] * c[0] + c[1] * c[1]) + c[2] * c[2]));
  // r is near 0 only when s and c both vanish, that is when b is close to -a. Because the test is
  // written negated, a NaN r returns here rather than taking the half turn.
  if (!(r < 1e-8)) return P4{c[0] / r, c[1] / r, c[2] / r, s / r};
  // Opposite directions: a half turn about a line perpendicular to `a`.
  const P3 v = half_turn_axis(a);
  const double len = std::sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]);
  return P4{v[0] / len, v[1] / len, v[2] / len, 0.0};
}

TriangleCorners triangle_corners_from_mesh(std::span<const P3> vertices, std::span<const Tri> triangles) {
  TriangleCorners out;
  out.corners.resize(triangles.size());
  out.centroids.resize(triangles.size());
  for (std::size_t t = 0; t < triangles.size(); ++t) {
    const Tri& tri = triangles[t];
    const P3& p0 = at(vertices, tri[0]);
    const P3& p1 = at(vertices, tri[1]);
    const P3& p2 = at(vertices, tri[2]);
    out.corners[t] = {p0, p1, p2};
    for (std::size_t a = 0; a < 3; ++a) out.centroids[t][a] = ((p0[a] + p1[a]) + p2[a]) / 3.0;
  }
  return out;
}

double percentile(std::span<double> values, double p) {
  VH_ASSERT(!values.empty(), "percentile of no values");
  // Under TotalLess every NaN has a fixed place, so the sort's ordering rule holds even with NaN
  // input.
  std::sort(values.begin(), values.end(), TotalLess{});
  return quantile_sorted(values, p / 100.0);
}

double quantile_sorted(std::span<const double> sorted, double f) {
  const std::size_t n = sorted.size();
  VH_ASSERT(n > 0, "quantile of no values");
  // E.g. n = 5, f = 0.3: x = 1.2, i = 1 and t = 0.2, so the result lies a fifth of the way from
  // sorted[1] to sorted[2]. f = 1 gives i = 4 = n - 1, the last entry.
  const double x = f * static_cast<double>(n - 1);
  const std::size_t i = saturating_cast<std::size_t>(std::floor(x));
  if (i >= n - 1) return sorted[n - 1];
  const double lo = sorted[i], hi = sorted[i + 1];
  const double t = x - static_cast<double>(i);
  // The step is taken from the nearer neighbour, from hi once t reaches 0.5.
  if (t >= 0.5) return hi - (1.0 - t) * (hi - lo);
  return lo + t * (hi - lo);
}

double median_sorted(std::span<const double> sorted) {
  const std::size_t n = sorted.size();
  VH_ASSERT(n > 0, "median of no values");
  if (n % 2 == 1) return sorted[n / 2];
  return (sorted[n / 2 - 1] + sorted[n / 2]) * 0.5;
}

double median_of(std::span<const double> values) {
  vec<double> v(values.begin(), values.end());
  return median_in_place(v);
}

double median_in_place(std::span<double> v) {
  const std::size_t n = v.size();
  VH_ASSERT(n > 0, "median of no values");
  const std::size_t mid = n / 2;
  // Selection under a total order picks the same element (the same bits) as a full sort.
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end(), TotalLess{});
  const double upper = v[mid];
  if (n % 2 == 1) return upper;
  // After nth_element no element before mid is above v[mid] in the total order, so the lower
  // middle value is the largest of that prefix. E.g. {4, 1, 3, 2}: mid = 2, upper = 3, lower = 2,
  // median 2.5.
  const double lower = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), TotalLess{});
  return (lower + upper) * 0.5;
}

}  // namespace vh

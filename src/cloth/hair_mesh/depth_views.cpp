/*
 * Renders a triangle mesh into one depth image per rotation matrix. depth_view_values sizes the
 * output and raises MemoryError before any work. views_depth then projects every position into the
 * raster coordinates and depth of each view and draws each triangle with a barycentric test,
 * keeping the largest depth per sample in a float64 buffer. That buffer is rounded to float32 at
 * the end.
 */
#include "cloth/hair_mesh/depth_views.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "core/numeric.hpp"

namespace vh::hair_mesh {

namespace {

constexpr const char* kTooLarge = "The depth views do not fit in memory";

// One projected vertex: raster coordinates u and v, and depth along the third rotated axis.
struct ViewVertex {
  double u, v, depth;
};

// The smallest (largest) of three values, a NaN ignored while another value is not NaN.
double low3(double a, double b, double c) { return std::fmin(std::fmin(a, b), c); }
double high3(double a, double b, double c) { return std::fmax(std::fmax(a, b), c); }

// [lo, hi] of the samples a corner range can reach along one axis, clamped to 0 .. last.
// Empty (lo > hi) when the range misses the raster.
void sample_range(double low, double high, std::int64_t last, std::int64_t& lo, std::int64_t& hi) {
  // Flooring the low end and ceiling the high end keeps samples on the range's boundary, e.g. u
  // from 2.3 to 5.7 gives samples 2 .. 6, and the barycentric test rejects any extra ones;
  // saturating_cast keeps huge coordinates from overflowing.
  lo = std::max<std::int64_t>(saturating_cast<std::int64_t>(std::floor(low)), 0);
  hi = std::min<std::int64_t>(saturating_cast<std::int64_t>(std::ceil(high)), last);
}

void draw_triangle(const ViewVertex& A, const ViewVertex& B, const ViewVertex& C, std::int64_t last, std::size_t side,
                   double* image) {
  // s is twice the signed raster area, and its sign follows the winding. Multiplying by q = 1 / s
  // makes the weights of interior samples positive for either winding.
  const double s = (A.v - C.v) * (C.u - B.u) + (A.u - C.u) * (B.v - C.v);
  if (std::fabs(s) < 1e-9) return;
  std::int64_t x0, x1, y0, y1;
  sample_range(low3(A.u, B.u, C.u), high3(A.u, B.u, C.u), last, x0, x1);
  sample_range(low3(A.v, B.v, C.v), high3(A.v, B.v, C.v), last, y0, y1);
  if (x0 > x1 || y0 > y1) return;
  const double q = 1.0 / s;
  constexpr double tol = -1e-7;
  for (std::int64_t yi = y0; yi <= y1; ++yi) {
    const double y = static_cast<double>(yi);
    double* row = image + static_cast<std::size_t>(yi) * side;
    for (std::int64_t xi = x0; xi <= x1; ++xi) {
      const double x = static_cast<double>(xi);
      const double a = ((B.v - C.v) * (x - C.u) + (C.u - B.u) * (y - C.v)) * q;
      // Written as !(a >= tol) so that a NaN weight is rejected along with a negative one.
      if (!(a >= tol)) continue;
      const double b = ((C.v - A.v) * (x - C.u) + (A.u - C.u) * (y - C.v)) * q;
      if (!(b >= tol)) continue;
      // c is taken as 1 - a - b so the three weights sum to one.
      const double c = (1.0 - a) - b;
      if (!(c >= tol)) continue;
      const double depth = c * C.depth + (b * B.depth + a * A.depth);
      double& slot = row[xi];
      // Only a strictly greater depth replaces the stored one; the starting value of -inf is
      // replaced by any finite depth.
      if (depth > slot) slot = depth;
    }
  }
}

}  // namespace

std::size_t depth_view_values(std::size_t views, std::uint64_t resolution) {
  // Zero views or zero resolution give zero values, and views_depth then returns an empty buffer.
  if (views == 0 || resolution == 0) return 0;
  std::size_t per_view, count;
  // Checks that resolution fits size_t and that neither product overflows, e.g. resolution 1024
  // gives 1,048,576 values per view, and 3 views give 3,145,728 values.
  if (resolution > std::numeric_limits<std::size_t>::max() || mul_overflows(resolution, resolution, &per_view) ||
      mul_overflows(per_view, views, &count))
    memory_error(kTooLarge);
  // The float64 buffer and the float32 result live side by side at the end.
  check_allocation(count, sizeof(double) + sizeof(float), kTooLarge);
  return count;
}

Buf<float> views_depth(std::span<const P3> positions, std::span<const Tri> triangles, const P3& centre, double scale,
                       std::span<const double> rotations, std::uint64_t resolution) {
  const std::size_t views = rotations.size() / 9;
  const std::size_t count = depth_view_values(views, resolution);
  if (count == 0) return Buf<float>();
  const std::size_t side = static_cast<std::size_t>(resolution);
  const std::size_t per_view = side * side;
  const std::int64_t last = static_cast<std::int64_t>(side) - 1;
  const double k = 1.0 / scale;
  // Maps a rotated coordinate x to (x / scale + 1) * h, e.g. at resolution 5, h = 2, so -scale
  // goes to sample 0, 0 to sample 2 and +scale to sample 4, the last.
  const double h = static_cast<double>(side - 1) * 0.5;

  // -inf marks samples that no triangle covers.
  Buf<double> depth(count, -std::numeric_limits<double>::infinity());
  vec<ViewVertex> frame(positions.size());
  for (std::size_t view = 0; view < views; ++view) {
    const double* m = rotations.data() + view * 9;
    for (std::size_t i = 0; i < positions.size(); ++i) {
      const P3& p = positions[i];
      const double dx = p[0] - centre[0], dy = p[1] - centre[1], dz = p[2] - centre[2];
      // The parentheses fix the order of summation of each projection.
      frame[i].u = (((m[0] * dx + m[1] * dy) + m[2] * dz) * k + 1.0) * h;
      frame[i].v = (((m[3] * dx + m[4] * dy) + m[5] * dz) * k + 1.0) * h;
      frame[i].depth = (m[6] * dx + m[7] * dy) + m[8] * dz;
    }
    double* image = depth.data() + view * per_view;
    for (const Tri& t : triangles) draw_triangle(frame[t[0]], frame[t[1]], frame[t[2]], last, side, image);
  }
  Buf<float> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(depth[i]);
  return out;
}

}  // namespace vh::hair_mesh

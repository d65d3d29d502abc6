// Clamped table lookup, projection onto a polyline and resampling by arc length.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "regions/regions.hpp"

namespace vh::regions {

double interp_clamped(double x, std::span<const double> xs, std::span<const double> ys) {
  const std::size_t n = xs.size();
  if (n == 0) return 0.0;
  VH_ASSERT(ys.size() >= n, "table values shorter than its knots");
  // A NaN has no bracket; without this the search below would find none and read before the table.
  if (std::isnan(x)) return x;
  if (x <= xs[0] || n == 1) return ys[0];
  if (x >= xs[n - 1]) return ys[n - 1];
  // The number of leading knots not above x. x > xs[0] here, so the search never ends at 0,
  // whatever NaN knots it meets.
  std::size_t i = static_cast<std::size_t>(std::upper_bound(xs.begin(), xs.end(), x) - xs.begin());
  if (i > n - 1) i = n - 1;
  if (i == 0) i = 1;
  const double x0 = xs[i - 1];
  const double dx = xs[i] - x0;
  if (dx == 0.0) return ys[i];
  return ys[i - 1] + (ys[i] - ys[i - 1]) * ((x - x0) / dx);
}

namespace {

struct Segment {
  P3 a;        // start point
  P3 d;        // end - start
  double dd;   // d . d
  double len;  // |d|
  double s;    // arc length up to the start
};
static_assert(sizeof(Segment) == 9 * sizeof(double));

inline void project_one(const P3& q, std::span<const Segment> segments, double total, double& distance,
                        double& position) {
  double best = std::numeric_limits<double>::infinity();
  double pos = 0.0;
  for (const Segment& g : segments) {
    double t = (((q[0] - g.a[0]) * g.d[0] + (q[1] - g.a[1]) * g.d[1]) + (q[2] - g.a[2]) * g.d[2]) / g.dd;
    if (t < 0.0) t = 0.0;  // a NaN t stays NaN and never wins
    if (t > 1.0) t = 1.0;
    const double ex = q[0] - (g.d[0] * t + g.a[0]);
    const double ey = q[1] - (g.d[1] * t + g.a[1]);
    const double ez = q[2] - (g.d[2] * t + g.a[2]);
    const double e = (ex * ex + ey * ey) + ez * ez;
    if (e < best) {
      best = e;
      pos = (t * g.len + g.s) / total;
    }
  }
  distance = std::sqrt(best);
  position = pos;
}

}  // namespace

PathProjection project_onto_path(std::span<const P3> queries, std::span<const P3> path) {
  vec<Segment> segments;
  double total = 1.0;
  if (!path.empty()) {
    segments.reserve(path.size() - 1);
    double s = 0.0;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      Segment g;
      g.a = path[i];
      g.d = {path[i + 1][0] - path[i][0], path[i + 1][1] - path[i][1], path[i + 1][2] - path[i][2]};
      g.dd = (g.d[0] * g.d[0] + g.d[1] * g.d[1]) + g.d[2] * g.d[2];
      g.len = std::sqrt(g.dd);
      g.s = s;
      segments.push_back(g);
      s = s + g.len;
    }
    total = s;
  }
  PathProjection out{Buf<double>(queries.size()), Buf<double>(queries.size())};
  const std::span<const Segment> segs(segments);
  double* dist = out.distances.data();
  double* pos = out.positions.data();
  par::for_each(
      queries.size(), [&](std::size_t i) { project_one(queries[i], segs, total, dist[i], pos[i]); }, 256);
  return out;
}

Buf<P3> resample_at_fractions(std::span<const P3> points, std::span<const double> fractions) {
  Buf<P3> out(fractions.size());
  const std::size_t n = points.size();
  if (n == 0) {
    for (std::size_t k = 0; k < fractions.size(); ++k) out[k] = {0.0, 0.0, 0.0};
    return out;
  }
  vec<double> u(n), xs(n), ys(n), zs(n);
  double s = 0.0;
  u[0] = 0.0;
  for (std::size_t j = 1; j < n; ++j) {
    s = s + point_distance(points[j - 1], points[j]);
    u[j] = s;
  }
  if (s == 0.0) {
    // No arc positions on a polyline without length: every fraction is its first point.
    for (std::size_t k = 0; k < fractions.size(); ++k) out[k] = points[0];
    return out;
  }
  for (std::size_t j = 0; j < n; ++j) {
    u[j] = u[j] / s;
    xs[j] = points[j][0];
    ys[j] = points[j][1];
    zs[j] = points[j][2];
  }
  for (std::size_t k = 0; k < fractions.size(); ++k) {
    const double f = fractions[k];
    out[k] = {interp_clamped(f, u, xs), interp_clamped(f, u, ys), interp_clamped(f, u, zs)};
  }
  return out;
}

}  // namespace vh::regions

// Clamped table lookup, projection onto a polyline and resampling by arc length.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "cloth/regions/regions.hpp"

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
  const std::size_t i = static_cast<std::size_t>(std::upper_bound(xs.begin(), xs.end(), x) - xs.begin());
  return interp_bracketed(x, i, xs, ys);
}

double interp_bracketed(double x, std::size_t i, std::span<const double> xs, std::span<const double> ys) {
  const std::size_t n = xs.size();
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

// Eight queries at a time in two vectors of four lanes: segments outside, queries inside. Every
// lane keeps the smallest squared distance, its t and its segment (the first of equal ones); the
// position is formed from those once at the end, the same operations as one query at a time.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double V4 __attribute__((vector_size(32)));
constexpr std::size_t kBlock = 8;

#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
[[gnu::target_clones("avx2", "default")]]
#endif
void project_block(const P3* q, std::size_t count, const Segment* segments, std::size_t nseg, double total,
                   double* distance, double* position) {
  const V4 zero = {0.0, 0.0, 0.0, 0.0};
  const V4 one = {1.0, 1.0, 1.0, 1.0};
  const double inf = std::numeric_limits<double>::infinity();
  V4 qx[2], qy[2], qz[2], best[2], best_t[2], best_k[2];
  for (std::size_t h = 0; h < 2; ++h) {
    for (std::size_t j = 0; j < 4; ++j) {
      const P3& p = q[4 * h + j < count ? 4 * h + j : 0];
      qx[h][j] = p[0];
      qy[h][j] = p[1];
      qz[h][j] = p[2];
    }
    best[h] = V4{inf, inf, inf, inf};
    best_t[h] = zero;
    best_k[h] = zero - one;
  }
  for (std::size_t k = 0; k < nseg; ++k) {
    const Segment& g = segments[k];
    const V4 ax = zero + g.a[0], ay = zero + g.a[1], az = zero + g.a[2];
    const V4 dx = zero + g.d[0], dy = zero + g.d[1], dz = zero + g.d[2];
    const V4 dd = zero + g.dd;
    const V4 kk = zero + static_cast<double>(k);
    for (std::size_t h = 0; h < 2; ++h) {
      V4 t = (((qx[h] - ax) * dx + (qy[h] - ay) * dy) + (qz[h] - az) * dz) / dd;
      t = t < zero ? zero : t;  // a NaN t stays NaN and never wins
      t = t > one ? one : t;
      const V4 ex = qx[h] - (dx * t + ax);
      const V4 ey = qy[h] - (dy * t + ay);
      const V4 ez = qz[h] - (dz * t + az);
      const V4 e = (ex * ex + ey * ey) + ez * ez;
      const auto win = e < best[h];
      best[h] = win ? e : best[h];
      best_t[h] = win ? t : best_t[h];
      best_k[h] = win ? kk : best_k[h];
    }
  }
  for (std::size_t j = 0; j < count; ++j) {
    const double e = best[j / 4][j % 4];
    const double t = best_t[j / 4][j % 4];
    const double k = best_k[j / 4][j % 4];
    distance[j] = std::sqrt(e);
    if (k < 0.0) {
      position[j] = 0.0;
    } else {
      const Segment& g = segments[static_cast<std::size_t>(k)];
      position[j] = (t * g.len + g.s) / total;
    }
  }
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
  const std::size_t blocks = (queries.size() + kBlock - 1) / kBlock;
  par::for_each(
      blocks,
      [&](std::size_t b) {
        const std::size_t first = b * kBlock;
        const std::size_t count = std::min(kBlock, queries.size() - first);
        project_block(queries.data() + first, count, segs.data(), segs.size(), total, dist + first, pos + first);
      },
      32);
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

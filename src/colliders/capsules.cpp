// Tapered capsules: the record of a row, clearances of many points, and lifting points out.
#include <algorithm>

#include "colliders/colliders.hpp"
#include "core/parallel.hpp"

namespace vh::colliders {

Capsule capsule_from_shape(const ColliderShape& row) {
  const double n = axis_length(row[3], row[4], row[5]);
  const double half = row[8];
  Capsule c;
  for (int k = 0; k < 3; ++k) c.axis[k] = row[3 + k] / n;
  for (int k = 0; k < 3; ++k) c.start[k] = row[k] - half * c.axis[k];
  c.r0 = row[6];
  c.r1 = row[7];
  const double length = 2.0 * half;
  c.length = length > 1e-6 ? length : 1e-6;  // NaN gives the floor
  return c;
}

vec<Capsule> capsules_from_shapes(std::span<const ColliderShape> rows) {
  vec<Capsule> out;
  out.reserve(rows.size());
  for (const ColliderShape& r : rows) out.push_back(capsule_from_shape(r));
  return out;
}

namespace {

// Points measured together: the capsule loop is outside, the point loop inside, so the
// compiler runs the point loop in vector lanes. Each lane visits the capsules in list order,
// the same operations as capsule_clearance.
constexpr std::size_t kBlock = 8;

void clearance_block(const P3* p, std::size_t n, std::span<const Capsule> capsules, double* out) {
  alignas(64) double xs[kBlock], ys[kBlock], zs[kBlock], m[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) {
    const P3& q = p[i < n ? i : 0];
    xs[i] = q[0];
    ys[i] = q[1];
    zs[i] = q[2];
    m[i] = std::numeric_limits<double>::infinity();
  }
  for (const Capsule& c : capsules) {
    for (std::size_t i = 0; i < kBlock; ++i) {
      const double v = capsule_signed_distance(P3{xs[i], ys[i], zs[i]}, c);
      m[i] = v < m[i] ? v : m[i];
    }
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = m[i];
}

void clearance_range(std::span<const P3> points, std::span<const Capsule> capsules, double* out, std::size_t b,
                     std::size_t e) {
  for (std::size_t i = b; i < e; i += kBlock) clearance_block(points.data() + i, std::min(kBlock, e - i), capsules, out + i);
}

}  // namespace

void capsule_clearances(std::span<const P3> points, std::span<const Capsule> capsules, double* out) {
  clearance_range(points, capsules, out, 0, points.size());
}

void capsule_clearances_parallel(std::span<const P3> points, std::span<const Capsule> capsules, double* out) {
  // Pieces of whole blocks; every point writes only its own slot.
  const std::size_t blocks = (points.size() + kBlock - 1) / kBlock;
  par::for_ranges(
      blocks,
      [&](std::size_t b, std::size_t e) {
        clearance_range(points, capsules, out, b * kBlock, std::min(e * kBlock, points.size()));
      },
      64);
}

namespace {

// The push of a point whose clearance d0 is known.
P3 push_measured(const P3& x, double d0, std::span<const Capsule> capsules, double gap, double step) {
  const double pen = gap - d0;
  const double depth = pen > 0.0 ? pen : 0.0;  // NaN gives 0
  if (depth == 0.0) return x;
  const double dx = capsule_clearance(P3{x[0] + step, x[1], x[2]}, capsules);
  const double dy = capsule_clearance(P3{x[0], x[1] + step, x[2]}, capsules);
  const double dz = capsule_clearance(P3{x[0], x[1], x[2] + step}, capsules);
  const double gx = (dx - d0) / step;
  const double gy = (dy - d0) / step;
  const double gz = (dz - d0) / step;
  const double len0 = std::sqrt((gx * gx + gy * gy) + gz * gz);
  const double len = len0 > kLiftGradientFloor ? len0 : kLiftGradientFloor;
  return P3{x[0] + depth * gx / len, x[1] + depth * gy / len, x[2] + depth * gz / len};
}

}  // namespace

P3 capsule_push_out(const P3& x, std::span<const Capsule> capsules, double gap, double step) {
  return push_measured(x, capsule_clearance(x, capsules), capsules, gap, step);
}

Buf<P3> lift_out_of_capsules(std::span<const P3> points, std::span<const Capsule> capsules, double gap) {
  const std::size_t n = points.size();
  Buf<P3> cur(n);
  std::copy(points.begin(), points.end(), cur.begin());
  if (n == 0 || capsules.empty()) return cur;
  Buf<double> clear(n);
  Buf<P3> next(n);
  for (int round = 0; round < kLiftRounds; ++round) {
    // Measure in this thread: the largest penetration, from 0.
    capsule_clearances(std::span<const P3>(cur.data(), n), capsules, clear.data());
    double worst = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double d = gap - clear[i];
      const double pen = d > 0.0 ? d : 0.0;  // NaN gives 0
      worst = pen > worst ? pen : worst;
    }
    if (worst < kLiftStop) break;
    // Push: point i reads the current list (and its clearance just measured, the value
    // capsule_push_out would measure again) and writes slot i of the next one.
    auto push = [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) next[i] = push_measured(cur[i], clear[i], capsules, gap, kLiftStep);
    };
    if (n < kLiftParallelPoints) push(0, n);
    else par::for_ranges(n, push, 64);
    std::swap(cur, next);
  }
  return cur;
}

}  // namespace vh::colliders

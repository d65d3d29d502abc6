// Tapered capsules: the record of a row, clearances of many points, and lifting points out.
#include <algorithm>

#include "simulation/colliders/colliders.hpp"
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

// Built for AVX2 too, chosen at load time where the processor has it (same operations, no
// contraction, so the same values).
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
[[gnu::target_clones("avx2", "default")]]
#endif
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

// The three forward samples of a point: each coordinate alone moved by the step.
void forward_samples(const P3& x, double step, P3* out) {
  out[0] = P3{x[0] + step, x[1], x[2]};
  out[1] = P3{x[0], x[1] + step, x[2]};
  out[2] = P3{x[0], x[1], x[2] + step};
}

// x moved by `depth` along the normalised forward-difference gradient of the clearance, from
// its clearance d0 and the clearances d of its three samples.
P3 push_along_gradient(const P3& x, double depth, double d0, const double* d, double step) {
  const double gx = (d[0] - d0) / step;
  const double gy = (d[1] - d0) / step;
  const double gz = (d[2] - d0) / step;
  const double len0 = std::sqrt((gx * gx + gy * gy) + gz * gz);
  const double len = len0 > kLiftGradientFloor ? len0 : kLiftGradientFloor;  // NaN too
  return P3{x[0] + depth * gx / len, x[1] + depth * gy / len, x[2] + depth * gz / len};
}

double depth_of(double gap, double clearance) {
  const double pen = gap - clearance;
  return pen > 0.0 ? pen : 0.0;  // NaN gives 0
}

// Pushes the points cur[idx[k]] (each with a depth) in place, their samples measured in
// blocks: the same values as capsule_push_out one point at a time.
void push_points(const std::size_t* idx, std::size_t count, P3* cur, const double* clear,
                 std::span<const Capsule> capsules, double gap, double step) {
  constexpr std::size_t kGroup = 8;
  P3 samples[3 * kGroup];
  double d[3 * kGroup];
  for (std::size_t g = 0; g < count; g += kGroup) {
    const std::size_t m = std::min(kGroup, count - g);
    for (std::size_t j = 0; j < m; ++j) forward_samples(cur[idx[g + j]], step, samples + 3 * j);
    capsule_clearances(std::span<const P3>(samples, 3 * m), capsules, d);
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t i = idx[g + j];
      cur[i] = push_along_gradient(cur[i], depth_of(gap, clear[i]), clear[i], d + 3 * j, step);
    }
  }
}

}  // namespace

P3 capsule_push_out(const P3& x, std::span<const Capsule> capsules, double gap, double step) {
  const double d0 = capsule_clearance(x, capsules);
  const double depth = depth_of(gap, d0);
  if (depth == 0.0) return x;
  P3 samples[3];
  forward_samples(x, step, samples);
  const double d[3] = {capsule_clearance(samples[0], capsules), capsule_clearance(samples[1], capsules),
                       capsule_clearance(samples[2], capsules)};
  return push_along_gradient(x, depth, d0, d, step);
}

Buf<P3> lift_out_of_capsules(std::span<const P3> points, std::span<const Capsule> capsules, double gap) {
  const std::size_t n = points.size();
  Buf<P3> cur(n);
  std::copy(points.begin(), points.end(), cur.begin());
  if (n == 0 || capsules.empty()) return cur;
  // clear[i] is the clearance of cur[i]. A push of point i reads only point i, so the list is
  // pushed in place; a point that was not pushed keeps its place and its clearance, and only
  // the pushed points are measured again (the same values a full measuring pass would give).
  Buf<double> clear(n);
  capsule_clearances(std::span<const P3>(cur.data(), n), capsules, clear.data());
  vec<std::size_t> pushed;
  Buf<P3> moved;
  Buf<double> moved_clear;
  for (int round = 0; round < kLiftRounds; ++round) {
    if (round > 0) {
      // Measure again in this thread: the points the last push moved.
      const std::size_t m = pushed.size();
      moved.resize(m);
      moved_clear.resize(m);
      for (std::size_t k = 0; k < m; ++k) moved[k] = cur[pushed[k]];
      capsule_clearances(std::span<const P3>(moved.data(), m), capsules, moved_clear.data());
      for (std::size_t k = 0; k < m; ++k) clear[pushed[k]] = moved_clear[k];
    }
    // The largest penetration, from 0, and the points with a depth.
    double worst = 0.0;
    pushed.clear();
    for (std::size_t i = 0; i < n; ++i) {
      const double pen = depth_of(gap, clear[i]);
      worst = pen > worst ? pen : worst;
      if (pen != 0.0) pushed.push_back(i);
    }
    if (worst < kLiftStop) break;
    // Push: on the pool from 128 points on; every point writes only its own slot.
    auto push = [&](std::size_t b, std::size_t e) {
      push_points(pushed.data() + b, e - b, cur.data(), clear.data(), capsules, gap, kLiftStep);
    };
    if (n < kLiftParallelPoints) push(0, pushed.size());
    else par::for_ranges(pushed.size(), push, 32);
  }
  return cur;
}

}  // namespace vh::colliders

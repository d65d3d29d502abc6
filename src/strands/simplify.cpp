// Strand simplification: wanted point counts from length and bending, then the budget.
#include <cmath>

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "strands/strands.hpp"

namespace vh::strands {

namespace {

constexpr double kDirectionFloor = 1e-12;
constexpr std::uint64_t kFewestPoints = 3;
constexpr double kMostPoints = 64.0;

// The unit direction of segment p -> q (zero for a segment shorter than the floor).
inline P3 direction(const P3& p, const P3& q) {
  const double dx = q[0] - p[0], dy = q[1] - p[1], dz = q[2] - p[2];
  const double len = std::sqrt((dx * dx + dy * dy) + dz * dz);
  const double l = len > kDirectionFloor ? len : kDirectionFloor;
  return {dx / l, dy / l, dz / l};
}

}  // namespace

std::uint64_t strand_turning_worker(std::span<const P3> measured, double length, std::size_t count) {
  if (count < 3) return count;
  const std::size_t g = measured.size();
  VH_ASSERT(g >= 3, "a measured strand has at least three points");
  // Turning: the angles between consecutive segment directions, summed from the root. The
  // clamp keeps NaN (IEEE comparisons are false for it).
  double turning = -0.0;
  P3 before = direction(measured[0], measured[1]);
  for (std::size_t k = 1; k + 1 < g; ++k) {
    const P3 next = direction(measured[k], measured[k + 1]);
    double dot = (before[0] * next[0] + before[1] * next[1]) + before[2] * next[2];
    if (dot < -1.0) dot = -1.0;
    if (dot > 1.0) dot = 1.0;
    turning = turning + std::acos(dot);
    before = next;
  }
  const double a = length / kLengthPerSegment;
  const double b = turning / kTurningPerSegment;
  const double x = (std::isnan(b) || a > b) ? a : b;
  double w = std::ceil(x) + 1.0;
  if (3.0 > w) w = 3.0;
  if (kMostPoints < w) w = kMostPoints;
  return saturating_cast<std::uint64_t>(w);
}

vec<std::uint64_t> resample_by_spacing(std::span<const P3> points, Counts counts) {
  const auto views = strand_slices(points, counts);
  vec<std::uint64_t> wanted(counts.size());
  // A strand whose length term alone asks for 64 points wants 64 whatever its turning, and a
  // strand of one or two points wants its own count: neither is measured. Every other strand
  // is measured at fewer than 0.441 / 0.004 + 1 points, in a buffer of its worker's.
  par::for_ranges(views.size(), [&](std::size_t b, std::size_t e) {
    vec<P3> measured;
    vec<double> scratch;
    for (std::size_t i = b; i < e; ++i) {
      const auto strand = views[i];
      const std::size_t c = strand.size();
      if (c < 3) {
        wanted[i] = c;
        continue;
      }
      // The length summed from -0.0 equals the last cumulative length (summed from +0.0) for
      // strands of two or more points: the first segment is never -0.0.
      cumulative_lengths(strand, scratch);
      const double length = scratch[c - 1];
      if (length / kLengthPerSegment >= kMostPoints - 1.0) {
        wanted[i] = static_cast<std::uint64_t>(kMostPoints);
        continue;
      }
      const std::uint64_t spacing = saturating_cast<std::uint64_t>(length / kMeasureSpacing) + 1;
      measured.resize(spacing > kFewestPoints ? spacing : kFewestPoints);
      resample_with_lengths(strand, scratch, measured);
      wanted[i] = strand_turning_worker(measured, length, c);
    }
  }, 64);
  return wanted;
}

Resampled resample_to_budget(std::span<const P3> points, Counts counts, std::span<const std::uint64_t> wanted) {
  std::uint64_t total = 0;
  for (std::uint64_t w : wanted)
    if (__builtin_add_overflow(total, w, &total)) total = UINT64_MAX;
  if (total == 0) total = 1;
  const double ratio = kPointBudget / static_cast<double>(total);
  const double scale = ratio < 1.0 ? ratio : 1.0;
  const std::size_t n = std::min(counts.size(), wanted.size());
  Resampled r;
  r.counts.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (counts[i] < 3) {
      r.counts[i] = counts[i];
      continue;
    }
    const std::uint64_t scaled =
        saturating_cast<std::uint64_t>(std::nearbyint(static_cast<double>(wanted[i]) * scale));
    r.counts[i] = scaled > kFewestPoints ? scaled : kFewestPoints;
  }
  r.points = strand_resample_run(points, counts.first(n), r.counts);
  return r;
}

}  // namespace vh::strands

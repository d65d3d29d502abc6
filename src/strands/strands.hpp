// Strand sets: flat point rows plus per-strand counts. Views per strand, lengths,
// arc-length resampling and the per-point arc-length parameters of the render streams.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"

namespace vh::strands {

using Counts = std::span<const std::size_t>;

// Strand view i starts at the sum of the counts before i. Counts running past the last row
// are an internal fault.
vec<std::span<const P3>> strand_slices(std::span<const P3> points, Counts counts);

// Consecutive writable views, one per count. A buffer shorter than the counts' sum faults.
template <class T>
vec<std::span<T>> split_by_counts_mut(Counts counts, std::span<T> buffer) {
  vec<std::span<T>> out;
  out.reserve(counts.size());
  std::size_t at = 0;
  for (std::size_t c : counts) {
    std::size_t end;
    if (__builtin_add_overflow(at, c, &end) || end > buffer.size())
      fault("an output view would pass the end of its buffer");
    out.push_back(buffer.subspan(at, c));
    at = end;
  }
  return out;
}

// Cumulative arc lengths of a strand into `s` (cleared first): s[0] = +0, then one segment
// at a time from the root, each segment sqrt((dx^2 + dy^2) + dz^2).
void cumulative_lengths(std::span<const P3> strand, vec<double>& s);
inline double segment_length(const P3& p, const P3& q) {
  const double dx = q[0] - p[0], dy = q[1] - p[1], dz = q[2] - p[2];
  return std::sqrt((dx * dx + dy * dy) + dz * dz);
}

// The one piecewise-linear lookup: keys non-decreasing, values of the same length.
double interpolate_sorted(std::span<const double> keys, std::span<const double> values, double u);
P3 interpolate_sorted(std::span<const double> keys, std::span<const P3> values, double u);
P4 interpolate_sorted(std::span<const double> keys, std::span<const P4> values, double u);

// Each strand's length (a one-point strand gives -0.0).
Buf<double> strand_lengths_run(std::span<const P3> points, Counts counts);

// Writes every row of `out` from `strand` by arc length (root first, last point last).
void resample_worker(std::span<const P3> strand, std::span<P3> out, vec<double>& scratch);
// The same from the strand's cumulative arc lengths `s` (one per point, as cumulative_lengths gives).
void resample_with_lengths(std::span<const P3> strand, std::span<const double> s, std::span<P3> out);

// Resamples strand i to targets[i] points; rows of targets without a strand stay zero.
Buf<P3> strand_resample_run(std::span<const P3> points, Counts counts, Counts targets);

// --- simplification ---------------------------------------------------------------------
// Every strand gets one segment per 7 mm of length or per 40 degrees of bending (measured on
// a copy resampled about every 4 mm), whichever asks for more, plus one, between 3 and 64
// points; strands of one or two points keep theirs. The whole set is then scaled towards a
// budget of 800,000 points (a target, not a bound).

inline constexpr double kMeasureSpacing = 0.004;
inline constexpr double kLengthPerSegment = 0.007;
inline constexpr double kTurningPerSegment = 0.6981317007977318;  // 40 degrees
inline constexpr double kPointBudget = 800000.0;

// The wanted count of one strand measured at `measured` (its 4 mm resampling), from its input
// length and count: its own count below 3, else 3 to 64, or 0 when its measures are NaN.
std::uint64_t strand_turning_worker(std::span<const P3> measured, double length, std::size_t count);
// Wanted counts, one per strand, in strand order.
vec<std::uint64_t> resample_by_spacing(std::span<const P3> points, Counts counts);

struct Resampled {
  Buf<P3> points;
  vec<std::size_t> counts;
};
// New counts for the first min(strands, wanted) strands, scaled towards the point budget, and
// the input strands resampled to them.
Resampled resample_to_budget(std::span<const P3> points, Counts counts, std::span<const std::uint64_t> wanted);

// --- baking -------------------------------------------------------------------------------
// Per point, how the hair around it and the head shade it: 40 rays from up to four samples
// of each strand through a 2 mm grid of hair length density, stopped where they enter the
// head, projected on the first two bands of spherical harmonics (constant, y, z, x).

struct BakeRows {
  Buf<P4> transmittance;
  Buf<P4> optical_depth;
};
// Strands against a head (vertex rows and triangles whose vertices are below their count).
// Infinite coordinates get a ValueError and a box wider than about 4.2 km on an axis a
// MemoryError, before any grid memory is allocated. The density grid is sparse (memory follows
// the strands, not their box) and refused with a MemoryError past 1 GiB. Every strand shapes the
// density; rows are made for the `chosen` strands only (strand numbers, in that order, rows one
// strand after another), or for every strand when `chosen` is empty. The points and head are
// read more than once: they must not change during the call.
BakeRows strand_bake_core(std::span<const P3> points, Counts counts, std::span<const P3> head_points,
                          std::span<const Tri> head_triangles, double density,
                          std::span<const std::uint32_t> chosen = {});

struct ArcParams {
  Buf<double> lengths;  // per strand, floored at 1e-6
  Buf<double> params;   // per strand min(count, 16) values, strands one after another
};
// Strands whose `skip` flag is set (when `skip` is given, one flag per strand) are not measured:
// their length and parameters stay zero, for a caller that has them already.
ArcParams strand_arc_params(std::span<const P3> points, Counts counts, std::span<const std::uint8_t> skip = {});

}  // namespace vh::strands

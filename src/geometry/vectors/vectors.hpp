// Small shared helpers on lists and vectors.
#pragma once
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"

namespace vh {

// Start offsets of strands in a flat point list: offset s = sum of counts 0 .. s-1; the total
// is not appended.
template <class C>
inline vec<std::size_t> prefix_offsets_of(std::span<const C> counts) {
  vec<std::size_t> out(counts.size());
  std::size_t run = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    out[i] = run;
    run += counts[i];
  }
  return out;
}
inline vec<std::size_t> prefix_offsets(std::span<const std::size_t> counts) { return prefix_offsets_of(counts); }
inline vec<std::size_t> prefix_offsets(std::span<const std::uint32_t> counts) { return prefix_offsets_of(counts); }

// Whether every coordinate of every point is finite.
inline bool all_finite(std::span<const P3> points) noexcept {
  for (const P3& p : points)
    if (!(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]))) return false;
  return true;
}

// The unit quaternion (x, y, z, w) of the shortest rotation turning direction `from` onto `to`
// (both unit length; not normalised here). Opposite directions give a half turn about
// from x e, e the coordinate axis on which `from` is smallest.
P4 shortest_arc_rotation(const P3& from, const P3& to) noexcept;

// The axis of the half turn that takes direction `a` onto -a: a x e, e the coordinate axis on
// which `a` is smallest (z when |z| is below both others, else y when |x| > |y|, else x).
// Unnormalised; perpendicular to `a`.
P3 half_turn_axis(const P3& a) noexcept;

// Per triangle its three corner points (in the triangle's corner order) and its centroid
// ((first + second) + third) / 3. Every vertex number must be below the vertex count
// (checked at the boundary; a number past it is an internal fault).
struct TriangleCorners {
  vec<std::array<P3, 3>> corners;
  vec<P3> centroids;
};
TriangleCorners triangle_corners_from_mesh(std::span<const P3> vertices, std::span<const Tri> triangles);

// Percentile p (0 .. 100) of `values` at position (p / 100) * (n - 1) with linear
// interpolation. Sorts `values` in place by IEEE totalOrder (positive NaNs last); pass a copy
// to keep the order. An empty list is an internal fault.
double percentile(std::span<double> values, double p);

// The quantile at fraction f of values sorted ascending: position p = (n - 1) f, i = floor(p);
// below the last entry the value between entries i and i + 1 at t = p - i, computed as
// b - (1 - t)(b - a) when t >= 0.5 and a + t (b - a) otherwise; from the last entry on, the
// last entry. `percentile` is this at p / 100. An empty list is an internal fault.
double quantile_sorted(std::span<const double> sorted, double f);

// The median of values sorted ascending: the middle entry of an odd count, (a + b) * 0.5 of
// the two middle entries of an even count. An empty list is an internal fault.
double median_sorted(std::span<const double> sorted);

// The median of `values` in IEEE totalOrder (-NaN first, -0 before +0, +NaN last): as median_sorted of
// the sorted values; the input keeps its order (the selection works on a copy).
double median_of(std::span<const double> values);
// The same median, selected in place: `values` (non-empty) is left reordered.
double median_in_place(std::span<double> values);

}  // namespace vh

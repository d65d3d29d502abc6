// Radius medians: for every query point, the median of the values attached to the tree points
// within a fixed reach of it. `radius_median_of_lists` gathers a whole list per neighbour within
// 0.02 (squared distance <= 0.02 * 0.02), `radius_median_of_values` one value per neighbour
// within 0.05 (squared distance <= 0.05 * 0.05 = 0.0025000000000000005); both bounds inclusive.
//
// One float64 per query, in query order, whatever the thread count: each query sorts its own
// gathering in IEEE totalOrder (the visiting order of the tree does not matter) and takes the
// middle value, or (a + b) * 0.5 of the two middle values. A query that gathers nothing (no tree
// point within reach, as for a query with a non-finite coordinate, or only empty lists) gets NaN.
//
// The root projection of the strand fitter runs the two passes back to back over the head
// vertices its roots use (`within_radius_candidates`).
#pragma once
#include <cstddef>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"
#include "geometry/kdtree/kdtree.hpp"

namespace vh::cards {

constexpr double kListReach2 = 0.02 * 0.02;
constexpr double kValueReach2 = 0.05 * 0.05;

// Lists attached to tree points: list j holds values[starts[j] .. starts[j + 1]) (starts has one
// entry more than the tree has points, ascending, the last at most values.size()).
struct PointLists {
  std::span<const std::size_t> starts;
  std::span<const double> values;
};

// `rows` are the tree's points; `values` and `lists` need an entry per tree point (an internal
// fault otherwise).
Buf<double> radius_median_of_values(std::span<const P3> queries, std::span<const P3> rows, const kd::KdTree& tree,
                                    std::span<const double> values);
Buf<double> radius_median_of_lists(std::span<const P3> queries, std::span<const P3> rows, const kd::KdTree& tree,
                                   const PointLists& lists);

// Both passes over the tree's own points: the list pass, then the value pass over its results.
Buf<double> within_radius_candidates(std::span<const P3> rows, const kd::KdTree& tree, const PointLists& lists);

}  // namespace vh::cards

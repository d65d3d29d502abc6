// Area-weighted sums over the neighbourhood of every vertex, restricted to vertices of other
// mesh pieces: the neighbour sums of the pieces-moving-together stage.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/views.hpp"
#include "geometry/kdtree/kdtree.hpp"

namespace vh::limits {

// For every vertex i, in parallel, one block of `width` = 1 + (values per vertex) entries of
// `out`: the summed area of the vertices j of another piece with |points[j] - points[i]|² <=
// bound, then the sums of their rows of `values` (values per vertex = width - 1, row j at
// values[j * (width - 1)]). The sums are added in the order the tree's within-radius search
// visits the points (kd_within over `tree`, built over `points`), so their bits follow that
// traversal.
void near_other_piece_sums(std::span<const P3> points, const kd::KdTree& tree, std::span<const std::uint16_t> pieces,
                           std::span<const double> area, std::span<const double> values, std::size_t width,
                           double bound, std::span<double> out);

}  // namespace vh::limits

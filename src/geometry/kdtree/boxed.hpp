// A search copy of a built 3-D kd-tree for k-nearest queries that lie away from the points, such
// as points near a surface queried from centimetres off it. The tree's own cells are bounded by
// splitting planes only and reach out along the axes that were never split, so a query off the
// surface sees every cell under it as near; this copy keeps the tight box of the points of every
// node and the points themselves in leaf order, and prunes by the distance to those boxes.
//
//   vh::kd::KdBoxed boxed = vh::kd::kd_boxed_new(rows, tree);   // rows all finite
//   vh::kd::kd_nearest_boxed(boxed, query, bound2, list, 4, len);
//
// The answer follows the rules of kd_nearest (order by squared distance summed in coordinate
// order, ties to the smaller point number, inclusive bound) and, over finite rows and a finite
// query, is the same list: every point of a box is at least as far as the box (rounding is
// monotone), and a box exactly at the current limit is still searched. Callers keep kd_nearest
// for rows or queries that are not finite.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"
#include "geometry/kdtree/kdtree.hpp"

namespace vh::kd {

struct KdBoxNode {
  double lo[3];
  double hi[3];
  std::uint32_t first = 0;  // split: right child; leaf: first position
  std::uint32_t count = 0;  // leaf: number of points; 0 for a split
};

struct KdBoxed {
  vec<KdBoxNode> nodes;    // the tree's nodes, same numbering
  vec<P3> rows;            // rows in position order
  vec<std::uint32_t> ids;  // point number of each position
  bool empty() const noexcept { return nodes.empty(); }
};

// The search copy of `tree` over `rows` (the rows it was built over).
KdBoxed kd_boxed_new(std::span<const P3> rows, const KdTree& tree);

void kd_nearest_boxed(const KdBoxed& boxed, const P3& query, double bound, KdNeighbour* list, std::size_t capacity,
                      std::size_t& len);

}  // namespace vh::kd

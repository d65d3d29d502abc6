// Batch neighbour queries: one kd-tree search per item of an input sequence, run on the worker
// pool, each item's answer written into that item's own output slot. Results are in input
// order and do not depend on the thread count or on how the pool divides the items.
//
// The tree context is always the rows the tree was built over plus the tree. Members that
// report or compare a distance also take reference rows (callers pass the tree's own rows) in
// which the found point number is looked up; a number past them is an internal fault.
// Distances to reference rows are sqrt((dx² + dy²) + dz²) with d = item - row.
//
// The hinted members (every member below the within lists) need a tree with at least one
// point; an empty tree is an internal fault there.
//
// `parallel = false` runs the items in order on the calling thread (same results).
#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <tuple>

#include "core/memory.hpp"
#include "core/parallel.hpp"
#include "core/views.hpp"
#include "geometry/kdtree/kdtree.hpp"

namespace vh::kd {

// --- visiting order -----------------------------------------------------------------------

// Batches at least this large, over trees at least this large, visit their items in the order
// of the leaves they fall into, so that neighbouring searches share cached rows. Each item still
// writes only its own slots, so the order changes nothing in the results.
constexpr std::size_t kOrderItems = 4096;
constexpr std::size_t kOrderPoints = 16384;

// The preorder leaf node that a query falls into when it follows the near child all the way.
// The tree must have a node.
template <std::size_t D>
inline std::uint32_t home_leaf(const KdTree& tree, const double* q) {
  const KdNode* nodes = tree.nodes.data();
  std::uint32_t node = 0;
  while (!nodes[node].is_leaf()) {
    const KdNode& nd = nodes[node];
    node = q[nd.axis] - nd.value < 0 ? node + 1 : nd.right();
  }
  return node;
}

// The items sorted by their home leaf (a stable counting sort); empty when not worth it (then
// the items go in input order). A batch loop visits position r of its range as item order[r].
template <class Row>
vec<std::uint32_t> visit_order(const KdTree& tree, std::span<const Row> queries, bool parallel) {
  constexpr std::size_t D = std::tuple_size_v<Row>;
  const std::size_t m = queries.size();
  vec<std::uint32_t> order;
  if (!parallel || m < kOrderItems || tree.size() < kOrderPoints || m > std::numeric_limits<std::uint32_t>::max())
    return order;
  vec<std::uint32_t> leaf(m);
  par::for_ranges(m, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) leaf[i] = home_leaf<D>(tree, queries[i].data());
  });
  vec<std::uint32_t> start(tree.nodes.size() + 1, 0);
  for (std::size_t i = 0; i < m; ++i) ++start[leaf[i] + 1];
  for (std::size_t j = 1; j < start.size(); ++j) start[j] += start[j - 1];
  order.resize(m);
  for (std::size_t i = 0; i < m; ++i) order[start[leaf[i]]++] = static_cast<std::uint32_t>(i);
  return order;
}

// --- k nearest ----------------------------------------------------------------------------

// For every query i, the k nearest points within squared distance `bound` (inclusive): for
// j < L, distances[i*k + j] = sqrt(distance2) and points[i*k + j] = point number of entry j,
// in ascending (distance2, point) order. The other slots keep what the caller preset there
// (by convention +inf and n). `distances` and `points` hold queries.size() * k entries; k >= 1.
// An empty tree leaves every slot untouched.
void kd_nearest_batch(std::span<const P2> rows, const KdTree& tree, std::span<const P2> queries, std::size_t k,
                      double bound, double* distances, std::int64_t* points, bool parallel = true);
void kd_nearest_batch(std::span<const P3> rows, const KdTree& tree, std::span<const P3> queries, std::size_t k,
                      double bound, double* distances, std::int64_t* points, bool parallel = true);

// The same, writing the fill values (+inf, n) into the slots past each item's neighbours
// itself, so the caller need not preset anything (every slot is written, by its own item).
void kd_nearest_batch_filled(std::span<const P2> rows, const KdTree& tree, std::span<const P2> queries,
                             std::size_t k, double bound, double* distances, std::int64_t* points,
                             bool parallel = true);
void kd_nearest_batch_filled(std::span<const P3> rows, const KdTree& tree, std::span<const P3> queries,
                             std::size_t k, double bound, double* distances, std::int64_t* points,
                             bool parallel = true);

// --- within -------------------------------------------------------------------------------

// Per item the point numbers found by kd_within, in the search's order, as one flat list:
// item i owns points[offsets[i] .. offsets[i + 1]).
struct WithinLists {
  vec<std::size_t> offsets;    // items + 1 entries
  vec<std::uint32_t> points;
  std::size_t items() const { return offsets.empty() ? 0 : offsets.size() - 1; }
};

// `reach` holds one value for every item, or a single value shared by all. The squared bound
// of an item is reach² (-1 for a negative reach; a NaN reach finds nothing). An empty tree
// gives empty lists.
WithinLists kd_within_batch(std::span<const P2> rows, const KdTree& tree, std::span<const P2> queries,
                            std::span<const double> reach, bool parallel = true);
WithinLists kd_within_batch(std::span<const P3> rows, const KdTree& tree, std::span<const P3> queries,
                            std::span<const double> reach, bool parallel = true);

// --- single answers -----------------------------------------------------------------------

// Nearest descriptor of every item, the search started at min(hints[i], n - 1).
Buf<std::size_t> kd_nearest_hinted_batch(std::span<const D24> rows, const KdTree& tree, std::span<const D24> queries,
                                         std::span<const std::size_t> hints);
// Nearest descriptor of every item, the search started at point 0.
Buf<std::size_t> kd_nearest_batch(std::span<const D24> rows, const KdTree& tree, std::span<const D24> queries);
// Nearest point number of every item.
Buf<std::size_t> kd_nearest_index_batch(std::span<const P3> rows, const KdTree& tree, std::span<const P3> queries);

// Distance to the nearest reference row and its number.
struct NearestHead {
  double distance;
  std::size_t index;
};
Buf<NearestHead> kd_nearest_distance_batch(std::span<const P3> rows, const KdTree& tree,
                                           std::span<const P3> reference, std::span<const P3> queries);

// Per item: false when skip[i] is non-zero; otherwise whether the squared distance to the
// nearest reference row is greater than `limit2`. skip holds one byte per item.
Buf<std::uint8_t> kd_far_flag_batch(std::span<const P3> rows, const KdTree& tree, std::span<const P3> reference,
                                    std::span<const P3> queries, std::span<const std::uint8_t> skip, double limit2);

// Per item, with d the distance to the nearest reference row: t = (d - 0.004) / 0.012 clamped
// to [0, 1] (NaN kept), weight (3 - 2t) * t².
Buf<double> kd_closeness_weight_batch(std::span<const P3> rows, const KdTree& tree, std::span<const P3> reference,
                                      std::span<const P3> queries);

// A tapered capsule: start point a, unit axis u, radius r0 at the start, r1 at the far end,
// length length (9 float64 in this order).
struct CapsuleRecord {
  P3 a;
  P3 u;
  double r0;
  double r1;
  double length;
};
static_assert(sizeof(CapsuleRecord) == 9 * sizeof(double));

// Signed distance from p to one capsule (negative inside).
double capsule_signed_distance(const CapsuleRecord& c, const P3& p) noexcept;

// Per item the smaller of the capsules' smallest signed distance (NaN distances ignored) and
// the distance to the nearest reference row (a NaN distance ignored).
Buf<double> kd_clearance_batch(std::span<const P3> rows, const KdTree& tree, std::span<const P3> reference,
                               std::span<const P3> queries, std::span<const CapsuleRecord> capsules);

}  // namespace vh::kd

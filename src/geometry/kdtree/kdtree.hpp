// The module's spatial index: a static, balanced kd-tree over float64 points of 2, 3 or 24
// coordinates, built once and then only queried (from any number of threads at once).
//
// The tree keeps only a permutation of the point numbers and its node list; the rows stay with
// the caller, who hands the same rows to every query and keeps them alive as long as the tree is
// used. The build partitions its own copy of the rows, so rows that change while it runs (caller
// memory written by another thread) give a meaningless tree, never a broken one; queries only
// measure distances to the rows:
//
//   std::span<const vh::P3> rows = ...;
//   vh::kd::KdTree tree = vh::kd::kd_tree_new(rows);
//   vh::kd::KdNeighbour list[8];
//   std::size_t len = 0;
//   vh::kd::kd_nearest(rows, tree, query, bound2, list, 8, len);   // list[0 .. len) sorted
//   vh::kd::kd_within(rows, tree, query, r * r, [&](std::uint32_t p) { ... });
//   bool some = vh::kd::kd_any_within(rows, tree, query, r * r);
//   std::uint32_t i = vh::kd::kd_nearest_hinted(rows, tree, query, 0);
//
// Rules every query follows:
// * squared distances are summed coordinate after coordinate from the first, with every
//   difference taken as query - point: (dx² + dy²) for 2-D, (dx² + dy²) + dz² for 3-D and
//   ((d0² + d1²) + d2²) + ... + d23² for descriptors, so a distance computed again elsewhere
//   with the same order has the same bits;
// * neighbours are ordered by squared distance, ties to the smaller point number;
// * radius and bound tests are inclusive (a point at squared distance exactly B qualifies);
// * leaves hold at most 8 points, splits are at the median (IEEE totalOrder) of the widest
//   axis, ties between axes to the lower axis; NaN coordinates take no part in the widths.
//
// kd_nearest and kd_within need a tree with at least one point (callers test `empty()` first);
// kd_nearest_hinted needs a start below the point count. Breaking either is an internal fault.
//
// The batch queries that run one search per item on the worker pool are in geometry/kdtree/batch.hpp.
#pragma once
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>
#include <type_traits>

#include "core/errors.hpp"
#include "core/memory.hpp"
#include "core/views.hpp"

namespace vh::kd {

// A 24-value strand descriptor row.
using D24 = std::array<double, 24>;

// One node of the tree, 16 bytes. Nodes are numbered in preorder from 0 (the root); a split's
// left child is the node right after it.
struct KdNode {
  double value = 0.0;          // split: the splitting coordinate
  std::uint32_t first = 0;     // split: right child; leaf: first position in `indices`
  std::uint16_t axis = 0;      // split: the axis (0 .. D - 1)
  std::uint16_t count = 0;     // leaf: number of points (1 .. 8); 0 for a split

  bool is_leaf() const noexcept { return count != 0; }
  std::uint32_t start() const noexcept { return first; }
  std::uint32_t end() const noexcept { return first + count; }
  std::uint32_t right() const noexcept { return first; }
};
static_assert(sizeof(KdNode) == 16);

struct KdTree {
  // The point numbers, arranged so that every leaf owns one contiguous range of positions.
  vec<std::uint32_t> indices;
  // Preorder node list; empty for an empty set of rows (not even a root).
  vec<KdNode> nodes;
  // Trees over 2 or 3 coordinates: the smallest and largest value of each coordinate over all
  // points (NaN values left out), which bounds the searches of queries outside the points.
  std::array<double, 3> box_lo{}, box_hi{};

  std::size_t size() const noexcept { return indices.size(); }
  bool empty() const noexcept { return indices.empty(); }
  // Bytes held by the tree (not counting the rows).
  std::size_t bytes() const noexcept {
    return indices.capacity() * sizeof(std::uint32_t) + nodes.capacity() * sizeof(KdNode);
  }
};

// One entry of a neighbour list.
struct KdNeighbour {
  double distance2;     // squared distance to the query
  std::uint32_t point;  // point number
};

constexpr std::size_t kLeafSize = 8;

// The rows as one flat block of coordinates (no row is touched; empty spans give NULL).
template <class Row>
inline const double* flat(std::span<const Row> rows) noexcept {
  return reinterpret_cast<const double*>(rows.data());
}

// Squared distance between a query and a point, summed in coordinate order.
template <std::size_t D>
inline double distance2(const double* q, const double* p) noexcept {
  double d = q[0] - p[0];
  double s = d * d;
  for (std::size_t j = 1; j < D; ++j) {
    d = q[j] - p[j];
    s = s + d * d;
  }
  return s;
}

// Squared distance between two 24-value descriptors: ((d0² + d1²) + d2²) + ... + d23².
inline double descriptor_distance24(const D24& a, const D24& b) noexcept { return distance2<24>(a.data(), b.data()); }

// --- build --------------------------------------------------------------------------------

// Builds the tree over `rows` (fewer than 2^32 rows; the caller checks). An empty span gives
// an empty tree. Large sets are built on the worker pool; the result does not depend on it.
KdTree kd_tree_new(std::span<const P2> rows);
KdTree kd_tree_new(std::span<const P3> rows);
KdTree kd_tree_new(std::span<const D24> rows);

// The number of nodes a tree over n points has (0 for n = 0).
std::size_t kd_node_count(std::size_t n);

// --- single queries -----------------------------------------------------------------------

// The k nearest points within squared distance `bound` (inclusive). `list` holds `capacity`
// entries (capacity >= 1; 0 is an internal fault once a point qualifies); its first `len` are
// kept sorted ascending by (distance2, point) and compete with the points of the tree: the
// caller may place entries before the search. On return list[0 .. len) is the answer.
void kd_nearest(std::span<const P2> rows, const KdTree& tree, const P2& query, double bound, KdNeighbour* list,
                std::size_t capacity, std::size_t& len);
void kd_nearest(std::span<const P3> rows, const KdTree& tree, const P3& query, double bound, KdNeighbour* list,
                std::size_t capacity, std::size_t& len);
// Descriptors have no bound.
void kd_nearest(std::span<const D24> rows, const KdTree& tree, const D24& query, KdNeighbour* list,
                std::size_t capacity, std::size_t& len);

// Successive k-nearest searches, each bounded by the answer of the one before. Over finite rows
// and a finite query every distance is a number, so the answer is the first `capacity` entries
// of one fixed nearest list, whatever the search visits. When the previous search found a full
// list, the largest squared distance from this query to those points is at least that of this
// query's capacity-th nearest, so a search bounded there too (inclusive) gives the same answer
// while pruning far cells from the start. Anything else (rows or query not finite, a list that
// was not full) runs the plain search. Loops give each piece of their work one KdPrevious and
// work through queries that lie close together one after another.
struct KdPrevious {
  vec<std::uint32_t> points;
  bool full = false;
};
template <class Row>
void kd_nearest_primed(std::span<const Row> rows, bool finite_rows, const KdTree& tree, const Row& query,
                       double bound, KdNeighbour* list, std::size_t capacity, std::size_t& len, KdPrevious& previous) {
  constexpr std::size_t D = std::tuple_size_v<Row>;
  bool finite = finite_rows;
  for (std::size_t j = 0; j < D && finite; ++j) finite = std::isfinite(query[j]);
  if (finite && previous.full) {
    double b = 0.0;
    for (const std::uint32_t p : previous.points) {
      const double d = distance2<D>(query.data(), rows[p].data());
      if (d > b) b = d;
    }
    if (b < bound) bound = b;
  }
  len = 0;
  kd_nearest(rows, tree, query, bound, list, capacity, len);
  previous.full = finite && capacity != 0 && len == capacity;
  if (previous.full) {
    previous.points.resize(len);
    for (std::size_t j = 0; j < len; ++j) previous.points[j] = list[j].point;
  }
}

// Whether every coordinate of every row is finite.
template <class Row>
bool rows_finite(std::span<const Row> rows) noexcept {
  for (const Row& r : rows)
    for (const double v : r)
      if (!std::isfinite(v)) return false;
  return true;
}

// The nearest point (ties to the lower number), the search primed by point `start` (< n).
// Callers without a candidate pass 0.
std::uint32_t kd_nearest_hinted(std::span<const P3> rows, const KdTree& tree, const P3& query, std::size_t start);
std::uint32_t kd_nearest_hinted(std::span<const D24> rows, const KdTree& tree, const D24& query, std::size_t start);

// Calls visit(point) for every point whose squared distance is at most `bound`, depth first
// (near child before far child, leaf points in position order); not sorted. A negative bound
// reports nothing; a NaN distance is never reported. A visit that returns a bool ends the
// search by returning true; the result says whether one did.
template <std::size_t D, class Visit>
bool kd_within_rows(const double* rows, const KdTree& tree, const double* q, double bound, Visit&& visit) {
  VH_ASSERT(!tree.nodes.empty(), "kd-tree query on an empty tree");
  constexpr bool kStops = std::is_same_v<std::invoke_result_t<Visit&, std::uint32_t>, bool>;
  const KdNode* nodes = tree.nodes.data();
  const std::uint32_t* idx = tree.indices.data();
  // Trees over 2 or 3 coordinates bound every far cell by its box, the per-axis gaps from the
  // query to the splitting planes on the way down (starting from the gaps to the points' box),
  // squared and summed in coordinate order like the point distances; every point of a cell is at
  // least that far (rounding is monotone), so a cell beyond the bound holds no point to report.
  // Other trees prune by the last plane alone. Either way the points reported, and their order,
  // are those of a search that prunes nothing.
  constexpr bool kBox = D <= 3;
  constexpr std::size_t G = kBox ? D : 1;
  struct Far {
    std::uint32_t node;
    double gap[G];
  };
  // Explicit stack of far children still to visit (depth < 64 for any tree below 2^32 points).
  Far stack[64];
  std::size_t top = 0;
  std::uint32_t node = 0;
  double gap[G] = {};
  if constexpr (kBox) {
    for (std::size_t j = 0; j < D; ++j) {
      if (q[j] < tree.box_lo[j]) gap[j] = q[j] - tree.box_lo[j];
      if (q[j] > tree.box_hi[j]) gap[j] = q[j] - tree.box_hi[j];
    }
    double r = gap[0] * gap[0];
    for (std::size_t j = 1; j < D; ++j) r = r + gap[j] * gap[j];
    if (!(bound >= r)) return false;
  }
  for (;;) {
    const KdNode* nd = &nodes[node];
    while (!nd->is_leaf()) {
      double diff = q[nd->axis] - nd->value;
      std::uint32_t near = diff < 0 ? node + 1 : nd->right();
      std::uint32_t far = diff < 0 ? nd->right() : node + 1;
      if constexpr (kBox) {
        double r = 0.0;
        for (std::size_t j = 0; j < D; ++j) {
          const double g = j == nd->axis ? diff : gap[j];
          r = j == 0 ? g * g : r + g * g;
        }
        if (bound >= r) {
          Far& f = stack[top++];
          f.node = far;
          for (std::size_t j = 0; j < D; ++j) f.gap[j] = gap[j];
          f.gap[nd->axis] = diff;
        }
      } else {
        if (bound >= diff * diff) stack[top++].node = far;
      }
      node = near;
      nd = &nodes[node];
    }
    for (std::uint32_t pos = nd->start(), e = nd->end(); pos < e; ++pos) {
      std::uint32_t i = idx[pos];
      if (bound >= distance2<D>(q, rows + std::size_t(i) * D)) {
        if constexpr (kStops) {
          if (visit(i)) return true;
        } else {
          visit(i);
        }
      }
    }
    if (top == 0) return false;
    const Far& f = stack[--top];
    node = f.node;
    if constexpr (kBox)
      for (std::size_t j = 0; j < D; ++j) gap[j] = f.gap[j];
  }
}

template <class Visit>
void kd_within(std::span<const P2> rows, const KdTree& tree, const P2& query, double bound, Visit&& visit) {
  kd_within_rows<2>(flat(rows), tree, query.data(), bound, visit);
}
template <class Visit>
void kd_within(std::span<const P3> rows, const KdTree& tree, const P3& query, double bound, Visit&& visit) {
  kd_within_rows<3>(flat(rows), tree, query.data(), bound, visit);
}

// Whether some point lies within squared distance `bound` (inclusive), the search ending at the
// first one found: the same test as kd_within reporting anything, without listing the rest.
inline bool kd_any_within(std::span<const P2> rows, const KdTree& tree, const P2& query, double bound) {
  return kd_within_rows<2>(flat(rows), tree, query.data(), bound, [](std::uint32_t) { return true; });
}
inline bool kd_any_within(std::span<const P3> rows, const KdTree& tree, const P3& query, double bound) {
  return kd_within_rows<3>(flat(rows), tree, query.data(), bound, [](std::uint32_t) { return true; });
}

}  // namespace vh::kd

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
#include <algorithm>
#include <cmath>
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

// The items sorted by their home leaf (a stable counting sort), and where each leaf's run of
// items starts: run j is order[runs[j] .. runs[j + 1]), the last entry of `runs` is the item
// count. Both empty when not worth it (then the items go in input order).
struct VisitRuns {
  vec<std::uint32_t> order;
  vec<std::uint32_t> runs;
};
template <class Row>
VisitRuns visit_runs(const KdTree& tree, std::span<const Row> queries, bool parallel) {
  constexpr std::size_t D = std::tuple_size_v<Row>;
  const std::size_t m = queries.size();
  VisitRuns out;
  if (!parallel || m < kOrderItems || tree.size() < kOrderPoints || m > std::numeric_limits<std::uint32_t>::max())
    return out;
  vec<std::uint32_t> leaf(m);
  par::for_ranges(m, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) leaf[i] = home_leaf<D>(tree, queries[i].data());
  });
  vec<std::uint32_t> start(tree.nodes.size() + 1, 0);
  for (std::size_t i = 0; i < m; ++i) ++start[leaf[i] + 1];
  for (std::size_t j = 1; j < start.size(); ++j) start[j] += start[j - 1];
  for (std::size_t j = 0; j + 1 < start.size(); ++j)
    if (start[j + 1] != start[j]) out.runs.push_back(start[j]);
  out.runs.push_back(static_cast<std::uint32_t>(m));
  out.order.resize(m);
  for (std::size_t i = 0; i < m; ++i) out.order[start[leaf[i]]++] = static_cast<std::uint32_t>(i);
  return out;
}

// The order alone: a batch loop visits position r of its range as item order[r].
template <class Row>
vec<std::uint32_t> visit_order(const KdTree& tree, std::span<const Row> queries, bool parallel) {
  return visit_runs(tree, queries, parallel).order;
}

// --- k nearest of a run of close queries -------------------------------------------------

// The k nearest points (k >= 1, at most the tree's size) of every query of a run that lie close
// together, such as one run of visit_runs, found from one shared set of candidates instead of one
// tree search each. Each query's list is what kd_nearest with no bound gives it: the k smallest
// (squared distance, point number) over all points.
//
// One query's k nearest (those of the middle item, m), L, bound every query: q's k nearest lie
// within b_q = max over L of d2(q, p), as L holds k points. Every point that close to some q lies
// within r = max over q of sqrt(b_q) + |q - m| of m, so one kd_within around m, with
// r widened well past the rounding of every distance involved (relative 1e-9, and 1e-150 for
// squares in the subnormal range), gathers them all; each query then keeps its k smallest entries
// among the gathered points within b_q. Where the queries spread too far for that to pay (r more
// than kShareReach times m's own k-th distance, or more than `most` points gathered), each query
// gets its own tree search bounded by b_q instead (the same lists).
//
// `visit(j, list, len)` receives the list of queries[j] (len = k over rows that do not change).
// Returns false, having visited nothing, when a query or the rows are not finite; the caller
// then searches each query alone. The queries are read many times: callers hand in their own
// copy, never memory another thread may write. `list` holds k entries.
inline constexpr double kShareReach = 3.0;
template <class Row>
struct KdSharedScratch {
  vec<KdNeighbour> gathered;  // (squared distance to m, point), nearest first
  vec<Row> near;              // their rows, in the same order
  vec<double> bounds;         // b_q per query
};
template <class Row, class Visit>
bool kd_nearest_shared(std::span<const Row> rows, bool finite_rows, const KdTree& tree, std::span<const Row> queries,
                       std::size_t k, std::size_t most, KdNeighbour* list, KdSharedScratch<Row>& scratch,
                       Visit&& visit) {
  vec<KdNeighbour>& gathered = scratch.gathered;
  vec<double>& bounds = scratch.bounds;
  constexpr std::size_t D = std::tuple_size_v<Row>;
  if (!finite_rows || queries.empty() || k == 0 || k > tree.size()) return false;
  for (const Row& q : queries)
    for (std::size_t j = 0; j < D; ++j)
      if (!std::isfinite(q[j])) return false;
  const std::size_t middle = queries.size() / 2;
  const double* q0 = queries[middle].data();
  std::size_t len = 0;
  kd_nearest(rows, tree, queries[middle], std::numeric_limits<double>::infinity(), list, k, len);
  if (len != k) return false;
  bounds.resize(queries.size());
  double reach = 0.0;
  for (std::size_t j = 0; j < queries.size(); ++j) {
    const double* q = queries[j].data();
    double b = 0.0;
    for (std::size_t e = 0; e < k; ++e) {
      const double d = distance2<D>(q, rows[list[e].point].data());
      if (d > b) b = d;
    }
    bounds[j] = b;
    const double r = std::sqrt(b) + std::sqrt(distance2<D>(q, q0));
    if (r > reach) reach = r;
  }
  // One bounded tree search per query; m's list is already at hand.
  const auto one_by_one = [&] {
    visit(middle, static_cast<const KdNeighbour*>(list), len);
    for (std::size_t j = 0; j < queries.size(); ++j) {
      if (j == middle) continue;
      std::size_t l = 0;
      kd_nearest(rows, tree, queries[j], bounds[j], list, k, l);
      visit(j, static_cast<const KdNeighbour*>(list), l);
    }
    return true;
  };
  if (!(reach <= kShareReach * std::sqrt(bounds[middle]))) return one_by_one();
  reach = reach * (1.0 + 1e-9) + 1e-150;
  const double bound = reach * reach * (1.0 + 1e-9);
  if (!(bound < std::numeric_limits<double>::infinity())) return one_by_one();
  gathered.clear();
  bool over = false;
  kd_within_rows<D>(flat(rows), tree, q0, bound, [&](std::uint32_t p) {
    if (gathered.size() < most) gathered.push_back(KdNeighbour{distance2<D>(q0, rows[p].data()), p});
    else over = true;
  });
  if (over) return one_by_one();
  // Nearest m first: each list fills with near points early, and a query stops once the points
  // left lie farther from m than its k-th entry can be reached from there (widened as above, so
  // every one of them is strictly farther from the query than that entry).
  std::sort(gathered.begin(), gathered.end(), [](const KdNeighbour& a, const KdNeighbour& b) {
    return a.distance2 < b.distance2 || (a.distance2 == b.distance2 && a.point < b.point);
  });
  scratch.near.resize(gathered.size());
  for (std::size_t e = 0; e < gathered.size(); ++e) scratch.near[e] = rows[gathered[e].point];
  for (std::size_t j = 0; j < queries.size(); ++j) {
    const double* q = queries[j].data();
    const double b = bounds[j];
    const double from_m = std::sqrt(distance2<D>(q, q0));
    double stop = std::numeric_limits<double>::infinity();
    len = 0;
    for (std::size_t e = 0; e < gathered.size(); ++e) {
      if (gathered[e].distance2 > stop) break;
      const std::uint32_t p = gathered[e].point;
      const double d = distance2<D>(q, scratch.near[e].data());
      if (d > b) continue;
      std::size_t at = len;
      if (len == k) {
        const KdNeighbour& last = list[k - 1];
        if (d > last.distance2 || (d == last.distance2 && p >= last.point)) continue;
        at = k - 1;
      }
      while (at > 0 && (list[at - 1].distance2 > d || (list[at - 1].distance2 == d && list[at - 1].point > p))) {
        list[at] = list[at - 1];
        --at;
      }
      list[at] = KdNeighbour{d, p};
      if (len < k) ++len;
      if (len == k) {
        const double r = (std::sqrt(list[k - 1].distance2) + from_m) * (1.0 + 1e-9) + 1e-150;
        stop = r * r * (1.0 + 1e-9);
      }
    }
    visit(j, list, len);  // len is k (rows that change meanwhile may give fewer)
  }
  return true;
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

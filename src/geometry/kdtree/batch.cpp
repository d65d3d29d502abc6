/*
 * Answers batches of queries against a kd tree: k nearest neighbours, lists of points within a
 * reach, nearest row indices, nearest distances, far flags, closeness weights and capsule
 * clearances. Every batch splits its items into index ranges, which run either through
 * par::for_ranges or in one serial call. Each result is written at the item's own index, so the
 * output keeps the input order even when nearest_k and within visit items in the order visit_order
 * gives. Searches that take a separate reference span look up the found row index there to measure
 * the distance.
 */
#include "geometry/kdtree/batch.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <tuple>

#include "core/errors.hpp"
#include "core/parallel.hpp"

namespace vh::kd {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// With `parallel` false, f runs once over the whole range [0, n); an empty batch calls f not at
// all.
template <class F>
void run_ranges(std::size_t n, bool parallel, F&& f) {
  if (n == 0) return;
  if (parallel)
    par::for_ranges(n, f);
  else
    f(std::size_t{0}, n);
}

// Memory per found point once it is a Python int in a list (bounds the within lists).
constexpr std::size_t kBytesPerHit = 44;

// Each query i owns the k slots starting at i * k in both output arrays. The found neighbours fill
// the first len slots as square roots of the squared distances that kd_nearest reports. With
// `fill` the rest get infinity and the point number tree.size(). Without it they keep whatever the
// caller left there.
template <class Row>
void nearest_k(std::span<const Row> rows, const KdTree& tree, std::span<const Row> queries, std::size_t k,
               double bound, double* distances, std::int64_t* points, bool parallel, bool fill) {
  if (queries.empty()) return;
  VH_ASSERT(k >= 1, "k-nearest batch with k = 0");
  const double fill_distance = std::numeric_limits<double>::infinity();
  // tree.size() is one past the last valid point number, so this marks a slot that holds no
  // neighbour.
  const std::int64_t fill_point = static_cast<std::int64_t>(tree.size());
  // With an empty tree nothing is searched, and only the filled variant writes anything.
  if (tree.empty()) {
    if (fill)
      run_ranges(queries.size(), parallel, [&](std::size_t b, std::size_t e) {
        for (std::size_t j = b * k; j < e * k; ++j) {
          distances[j] = fill_distance;
          points[j] = fill_point;
        }
      });
    return;
  }
  // Slots past the point count keep their preset, so the list never needs more than n entries.
  const std::size_t cap = k < tree.size() ? k : tree.size();
  // An empty order means the items are visited in input order. Either way i is the item's own
  // index, so the visiting order changes only the work pattern, never where results land.
  const vec<std::uint32_t> order = visit_order(tree, queries, parallel);
  run_ranges(queries.size(), parallel, [&](std::size_t b, std::size_t e) {
    // One neighbour list per range, reused by every query in it.
    vec<KdNeighbour> list(cap);
    for (std::size_t r = b; r < e; ++r) {
      const std::size_t i = order.empty() ? r : order[r];
      std::size_t len = 0;
      kd_nearest(rows, tree, queries[i], bound, list.data(), cap, len);
      double* dout = distances + i * k;
      std::int64_t* pout = points + i * k;
      for (std::size_t j = 0; j < len; ++j) {
        dout[j] = std::sqrt(list[j].distance2);
        pout[j] = static_cast<std::int64_t>(list[j].point);
      }
      if (fill)
        for (std::size_t j = len; j < k; ++j) {
          dout[j] = fill_distance;
          pout[j] = fill_point;
        }
    }
  });
}

// The reach is squared to match the squared distances. A negative reach maps to -1 instead.
inline double bound_of(double reach) { return reach >= 0 ? reach * reach : -1.0; }

// Builds compressed lists: item i's points are out.points[offsets[i] .. offsets[i + 1]). For
// example, counts 2, 0 and 3 become offsets 0, 2, 2, 5.
template <class Row>
WithinLists within(std::span<const Row> rows, const KdTree& tree, std::span<const Row> queries,
                   std::span<const double> reach, bool parallel) {
  const std::size_t m = queries.size();
  VH_ASSERT(reach.size() == m || reach.size() == 1 || m == 0, "within batch: one reach or one per item");
  WithinLists out;
  out.offsets.assign(m + 1, 0);
  if (m == 0 || tree.empty()) return out;
  const vec<std::uint32_t> order = visit_order(tree, queries, parallel);
  // Fixed pieces of the visiting order collect their points; item i remembers its piece and
  // where its points start there, and its count goes to offsets[i + 1].
  constexpr std::size_t kChunk = 512;
  const std::size_t pieces = (m + kChunk - 1) / kChunk;
  vec<vec<std::uint32_t>> found(pieces);
  vec<std::size_t> first(m);
  // Pieces run concurrently, so the total is atomic. Only the sum matters, which is why relaxed
  // ordering is enough.
  std::atomic<std::size_t> found_total{0};
  auto piece = [&](std::size_t p, std::size_t b, std::size_t e) {
    vec<std::uint32_t>& dst = found[p];
    for (std::size_t r = b; r < e; ++r) {
      const std::size_t i = order.empty() ? r : order[r];
      const double bound = bound_of(reach.size() == 1 ? reach[0] : reach[i]);
      first[i] = dst.size();
      kd_within(rows, tree, queries[i], bound, [&](std::uint32_t pt) { dst.push_back(pt); });
      const std::size_t count = dst.size() - first[i];
      out.offsets[i + 1] = count;
      // The lists, and the Python lists made from them, must fit in memory: refuse early
      // (the running total only grows, so the refusal does not depend on the scheduling).
      check_allocation(found_total.fetch_add(count, std::memory_order_relaxed) + count, kBytesPerHit,
                       "The points within reach do not fit in memory");
    }
  };
  if (parallel) {
    par::for_chunks(m, kChunk, piece);
  } else {
    // Serially, piece p holds ranks p * 512 up to min(m, p * 512 + 512), the layout the gather
    // below reads back.
    for (std::size_t p = 0; p < pieces; ++p) piece(p, p * kChunk, std::min(m, p * kChunk + kChunk));
  }
  // The prefix sum turns the per-item counts left in offsets[i + 1] into start positions.
  for (std::size_t i = 0; i < m; ++i) out.offsets[i + 1] += out.offsets[i];
  out.points.resize(out.offsets[m]);
  // Item order[r] was collected by piece r / 512. For example, if order[700] = 3, then item 3's
  // points sit in piece 1 from first[3] on.
  vec<std::uint32_t> rank_piece;
  if (!order.empty()) {
    rank_piece.resize(m);
    for (std::size_t r = 0; r < m; ++r) rank_piece[order[r]] = static_cast<std::uint32_t>(r / kChunk);
  }
  auto gather = [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      // Without an order an item's rank is its own index, so its piece is i / 512.
      const vec<std::uint32_t>& src = found[order.empty() ? i / kChunk : rank_piece[i]];
      const std::size_t count = out.offsets[i + 1] - out.offsets[i];
      for (std::size_t j = 0; j < count; ++j) out.points[out.offsets[i] + j] = src[first[i] + j];
    }
  };
  if (parallel)
    par::for_ranges(m, gather, 256);
  else
    gather(0, m);
  return out;
}

// The tree's row p is measured in `reference`, which may be a different point set from the rows
// the tree searched.
inline double distance_to(std::span<const P3> reference, std::size_t i, const P3& q) {
  const P3& r = at(reference, i);
  return std::sqrt(distance2<3>(q.data(), r.data()));
}

template <class T, class F>
Buf<T> per_item(std::size_t n, F&& f) {
  Buf<T> out(n);
  run_ranges(n, true, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) out[i] = f(i);
  });
  return out;
}

inline double max0(double x) { return x > 0 ? x : 0.0; }

// Per item f(i, p) with p the nearest row of item i (ties to the lower number). Each search is
// primed with the previous item's answer in its range: neighbouring items (mesh vertices in
// order) start from a near candidate and prune early. The answer does not depend on the primer.
template <class T, class F>
Buf<T> per_nearest(std::span<const P3> rows, const KdTree& tree, std::span<const P3> queries, F&& f) {
  Buf<T> out(queries.size());
  run_ranges(queries.size(), true, [&](std::size_t b, std::size_t e) {
    // The hint starts at 0 in each range and then carries the previous item's nearest row forward.
    std::size_t hint = 0;
    for (std::size_t i = b; i < e; ++i) {
      hint = kd_nearest_hinted(rows, tree, queries[i], hint);
      out[i] = f(i, hint);
    }
  });
  return out;
}

}  // namespace

void kd_nearest_batch(std::span<const P2> rows, const KdTree& tree, std::span<const P2> queries, std::size_t k,
                      double bound, double* distances, std::int64_t* points, bool parallel) {
  nearest_k(rows, tree, queries, k, bound, distances, points, parallel, false);
}
void kd_nearest_batch(std::span<const P3> rows, const KdTree& tree, std::span<const P3> queries, std::size_t k,
                      double bound, double* distances, std::int64_t* points, bool parallel) {
  nearest_k(rows, tree, queries, k, bound, distances, points, parallel, false);
}
void kd_nearest_batch_filled(std::span<const P2> rows, const KdTree& tree, std::span<const P2> queries,
                             std::size_t k, double bound, double* distances, std::int64_t* points, bool parallel) {
  nearest_k(rows, tree, queries, k, bound, distances, points, parallel, true);
}
void kd_nearest_batch_filled(std::span<const P3> rows, const KdTree& tree, std::span<const P3> queries,
                             std::size_t k, double bound, double* distances, std::int64_t* points, bool parallel) {
  nearest_k(rows, tree, queries, k, bound, distances, points, parallel, true);
}

WithinLists kd_within_batch(std::span<const P2> rows, const KdTree& tree, std::span<const P2> queries,
                            std::span<const double> reach, bool parallel) {
  return within(rows, tree, queries, reach, parallel);
}
WithinLists kd_within_batch(std::span<const P3> rows, const KdTree& tree, std::span<const P3> queries,
                            std::span<const double> reach, bool parallel) {
  return within(rows, tree, queries, reach, parallel);
}

Buf<std::size_t> kd_nearest_hinted_batch(std::span<const D24> rows, const KdTree& tree, std::span<const D24> queries,
                                         std::span<const std::size_t> hints) {
  VH_ASSERT(hints.size() == queries.size(), "hinted batch: one hint per item");
  return per_item<std::size_t>(queries.size(), [&](std::size_t i) -> std::size_t {
    std::size_t n = tree.size();
    // Hints are clamped to the last row, and an empty tree starts from 0.
    std::size_t start = n == 0 ? 0 : (hints[i] < n - 1 ? hints[i] : n - 1);
    return kd_nearest_hinted(rows, tree, queries[i], start);
  });
}

Buf<std::size_t> kd_nearest_batch(std::span<const D24> rows, const KdTree& tree, std::span<const D24> queries) {
  // Without hints every search starts from row 0.
  return per_item<std::size_t>(queries.size(),
                               [&](std::size_t i) -> std::size_t { return kd_nearest_hinted(rows, tree, queries[i], 0); });
}

Buf<std::size_t> kd_nearest_index_batch(std::span<const P3> rows, const KdTree& tree, std::span<const P3> queries) {
  return per_nearest<std::size_t>(rows, tree, queries, [](std::size_t, std::size_t p) { return p; });
}

Buf<NearestHead> kd_nearest_distance_batch(std::span<const P3> rows, const KdTree& tree,
                                           std::span<const P3> reference, std::span<const P3> queries) {
  return per_nearest<NearestHead>(rows, tree, queries, [&](std::size_t i, std::size_t p) {
    return NearestHead{distance_to(reference, p, queries[i]), p};
  });
}

Buf<std::uint8_t> kd_far_flag_batch(std::span<const P3> rows, const KdTree& tree, std::span<const P3> reference,
                                    std::span<const P3> queries, std::span<const std::uint8_t> skip, double limit2) {
  VH_ASSERT(skip.size() == queries.size(), "far flag batch: one skip byte per item");
  return per_item<std::uint8_t>(queries.size(), [&](std::size_t i) -> std::uint8_t {
    // A set skip byte gives 0 without searching. Otherwise the flag is 1 only when the squared
    // distance to the nearest reference point is strictly above limit2.
    if (skip[i] != 0) return 0;
    std::size_t p = kd_nearest_hinted(rows, tree, queries[i], 0);
    const P3& r = at(reference, p);
    return distance2<3>(queries[i].data(), r.data()) > limit2 ? 1 : 0;
  });
}

Buf<double> kd_closeness_weight_batch(std::span<const P3> rows, const KdTree& tree, std::span<const P3> reference,
                                      std::span<const P3> queries) {
  // Smoothstep weight 3t² - 2t³ with t = (d - 0.004) / 0.012 clamped to [0, 1]. It is 0 up to 4
  // mm, 1 from 16 mm, and d = 0.01 gives t = 0.5 and weight 0.5.
  return per_nearest<double>(rows, tree, queries, [&](std::size_t i, std::size_t p) {
    double d = distance_to(reference, p, queries[i]);
    double t = (d - 0.004) / 0.012;
    t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
    return (3.0 - 2.0 * t) * (t * t);
  });
}

double capsule_signed_distance(const CapsuleRecord& c, const P3& p) noexcept {
  double ex = p[0] - c.a[0], ey = p[1] - c.a[1], ez = p[2] - c.a[2];
  double e2 = (ex * ex + ey * ey) + ez * ez;
  double t = (ex * c.u[0] + ey * c.u[1]) + ez * c.u[2];
  double dperp = std::sqrt(max0(e2 - t * t));
  double s = max0(t - dperp * ((c.r0 - c.r1) / c.length));
  // The negated test also sends a NaN s to the far end.
  if (!(s < c.length)) s = c.length;
  return std::sqrt(max0(e2 - (2.0 * t - s) * s)) - (c.r0 + ((c.r1 - c.r0) / c.length) * s);
}

// The clearance is the smaller of the least capsule signed distance (negative inside a capsule)
// and the distance to the nearest reference point. With no capsules h stays infinite, and only the
// point distance counts.
Buf<double> kd_clearance_batch(std::span<const P3> rows, const KdTree& tree, std::span<const P3> reference,
                               std::span<const P3> queries, std::span<const CapsuleRecord> capsules) {
  return per_item<double>(queries.size(), [&](std::size_t i) {
    const P3& q = queries[i];
    double h = kInf;
    for (const CapsuleRecord& c : capsules) {
      double sd = capsule_signed_distance(c, q);
      if (sd < h) h = sd;
    }
    std::size_t p = kd_nearest_hinted(rows, tree, q, 0);
    double d = distance_to(reference, p, q);
    return d < h ? d : h;
  });
}

}  // namespace vh::kd

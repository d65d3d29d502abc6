#include "strands/surface.hpp"

#include <cmath>
#include <utility>

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "geometry/kdtree/batch.hpp"

namespace vh::strands {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// A later candidate must be better by more than this.
constexpr double kMargin = 1e-15;
// Points per piece of the parallel loops, at least.
constexpr std::size_t kGrain = 64;

inline double dot(const P3& a, const P3& b) noexcept { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }
inline P3 sub(const P3& a, const P3& b) noexcept { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline double nonzero(double d) noexcept { return d == 0.0 ? 1e-30 : d; }

// The nearest-triangle search: per point the k nearest centres, then `test` over them. Items go
// in the tree's leaf order when that helps the cache, and the items of one leaf share their
// candidates a few at a time (kd_nearest_shared) while those stay few; any other item is searched
// alone, each search bounded by the one before it (kd_nearest_primed): same lists, less searching.
constexpr std::size_t kSharedRun = 32;

template <class Hit, class Row, class Test>
Buf<Hit> candidate_search(std::span<const Row> points, const kd::KdTree& tree, std::span<const Row> centres,
                          std::size_t k, Test&& test) {
  const std::size_t n = points.size();
  Buf<Hit> out(n);
  if (k > tree.size()) k = tree.size();
  if (k == 0) {
    par::for_ranges(n, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) out[i] = test(points[i], std::span<const kd::KdNeighbour>{});
    }, 4096);
    return out;
  }
  kd::VisitRuns visit = kd::visit_runs(tree, points, true);
  // Within a leaf's run, items along the run's widest axis, so that the few that share their
  // candidates lie close together.
  par::for_each(visit.runs.empty() ? 0 : visit.runs.size() - 1, [&](std::size_t j) {
    const auto first = visit.order.begin() + visit.runs[j], last = visit.order.begin() + visit.runs[j + 1];
    if (last - first <= static_cast<std::ptrdiff_t>(kSharedRun)) return;
    Row lo = points[*first], hi = lo;
    for (auto it = first; it != last; ++it)
      for (std::size_t a = 0; a < lo.size(); ++a) {
        lo[a] = std::fmin(lo[a], points[*it][a]);
        hi[a] = std::fmax(hi[a], points[*it][a]);
      }
    std::size_t axis = 0;
    for (std::size_t a = 1; a < lo.size(); ++a)
      if (hi[a] - lo[a] > hi[axis] - lo[axis]) axis = a;
    // Keys read once into our own memory: the sort never compares values that may change.
    vec<std::pair<std::uint64_t, std::uint32_t>> keys(static_cast<std::size_t>(last - first));
    for (std::size_t t = 0; t < keys.size(); ++t) keys[t] = {total_order_key(points[first[t]][axis]), first[t]};
    std::sort(keys.begin(), keys.end());
    for (std::size_t t = 0; t < keys.size(); ++t) first[t] = keys[t].second;
  }, 8);
  const bool finite = kd::rows_finite(centres);
  // Pieces of at most kSharedRun items of one leaf each (the whole range when unordered).
  vec<std::uint32_t> pieces;
  if (visit.order.empty()) {
    for (std::size_t r = 0; r < n; r += kSharedRun) pieces.push_back(static_cast<std::uint32_t>(r));
  } else {
    for (std::size_t j = 0; j + 1 < visit.runs.size(); ++j)
      for (std::uint32_t r = visit.runs[j]; r < visit.runs[j + 1]; r += kSharedRun) pieces.push_back(r);
  }
  pieces.push_back(static_cast<std::uint32_t>(n));
  const std::size_t most = 8 * k + 64;
  par::for_ranges(pieces.size() - 1, [&](std::size_t b, std::size_t e) {
    vec<kd::KdNeighbour> list(k);
    kd::KdSharedScratch<Row> scratch;
    vec<std::uint32_t> items;
    vec<Row> run;  // the pieces' points, copied
    kd::KdPrevious previous;
    for (std::size_t piece = b; piece < e; ++piece) {
      const std::size_t r0 = pieces[piece], r1 = std::min<std::size_t>(pieces[piece + 1], r0 + kSharedRun);
      items.resize(r1 - r0);
      for (std::size_t r = r0; r < r1; ++r) items[r - r0] = visit.order.empty() ? static_cast<std::uint32_t>(r) : visit.order[r];
      run.resize(visit.order.empty() ? 0 : items.size());
      for (std::size_t j = 0; j < run.size(); ++j) run[j] = points[items[j]];
      if (run.size() > 1 &&
          kd::kd_nearest_shared(std::span<const Row>(centres), finite, tree, std::span<const Row>(run), k, most,
                                list.data(), scratch,
                                [&](std::size_t j, const kd::KdNeighbour* l, std::size_t len) {
                                  out[items[j]] = test(run[j], std::span<const kd::KdNeighbour>(l, len));
                                })) {
        previous.full = false;
        continue;
      }
      for (const std::uint32_t i : items) {
        std::size_t len = 0;
        kd::kd_nearest_primed(centres, finite, tree, points[i], kInf, list.data(), k, len, previous);
        out[i] = test(points[i], std::span<const kd::KdNeighbour>(list.data(), len));
      }
    }
  }, std::max<std::size_t>(1, kGrain / kSharedRun));
  return out;
}

template <class Row>
kd::KdTree centre_tree_of(std::span<const Row> centres) {
  if (centres.size() > std::numeric_limits<std::uint32_t>::max()) value_error("A mesh holds fewer than 2^32 triangles");
  return kd::kd_tree_new(centres);
}

// The first candidate holding the point, else the least-outside one (raw coordinates); `best`
// receives the winner's outside measure (+inf for no candidate).
UvHit best_uv_candidate(const P2& q, std::span<const UvCorners> corner_uvs, std::span<const kd::KdNeighbour> candidates,
                        double& best) {
  best = kInf;
  UvHit hit;
  for (const kd::KdNeighbour& c : candidates) {
    const UvContainment m = uv_containment(q, at(corner_uvs, c.point));
    if (best - kMargin > m.outside) {
      hit.triangle = c.point;
      hit.weights = m.weights;
      best = m.outside;
    }
  }
  return hit;
}

// Most UV points lie in one of the triangles with the nearest few centres. The candidates are
// taken nearest first, and once one holds the point (outside 0) no later one can replace it;
// so when one of the first kUvFirst candidates holds the point, the longer list would give the
// same hit. That holds while every distance is a number (the nearest lists are then exact
// prefixes of each other), so the short search runs only for finite points and centres.
constexpr std::size_t kUvFirst = 4;

void clamp_weights(UvHit& hit) {
  double w[3];
  for (std::size_t j = 0; j < 3; ++j) w[j] = std::fmax(hit.weights[j], 0.0);  // a NaN becomes 0
  const double s = (w[0] + w[1]) + w[2];
  for (std::size_t j = 0; j < 3; ++j) hit.weights[j] = w[j] / s;
}

Buf<UvHit> uv_search(std::span<const P2> points, std::span<const UvCorners> corner_uvs, const kd::KdTree& tree,
                     std::span<const P2> centres, std::size_t k, bool clamp) {
  const std::size_t n = points.size();
  Buf<UvHit> out(n);
  if (k > tree.size()) k = tree.size();
  const bool short_first = k > kUvFirst && kd::rows_finite(centres);
  const vec<std::uint32_t> order = k == 0 ? vec<std::uint32_t>{} : kd::visit_order(tree, points, true);
  par::for_ranges(n, [&](std::size_t b, std::size_t e) {
    vec<kd::KdNeighbour> list(k == 0 ? 1 : k);
    for (std::size_t r = b; r < e; ++r) {
      const std::size_t i = order.empty() ? r : order[r];
      const P2& q = points[i];
      UvHit hit;
      if (k != 0) {
        double best = kInf;
        std::size_t len = 0;
        if (short_first && std::isfinite(q[0]) && std::isfinite(q[1])) {
          kd::kd_nearest(centres, tree, q, kInf, list.data(), kUvFirst, len);
          hit = best_uv_candidate(q, corner_uvs, std::span<const kd::KdNeighbour>(list.data(), len), best);
        }
        if (!(best == 0.0)) {
          len = 0;
          kd::kd_nearest(centres, tree, q, kInf, list.data(), k, len);
          hit = best_uv_candidate(q, corner_uvs, std::span<const kd::KdNeighbour>(list.data(), len), best);
        }
      }
      if (clamp) clamp_weights(hit);
      out[i] = hit;
    }
  }, kGrain);
  return out;
}

}  // namespace

std::array<double, 3> closest_point_weights(const P3& p, const TriCorners& t) noexcept {
  const P3& a = t[0];
  const P3& b = t[1];
  const P3& c = t[2];
  const P3 ab = sub(b, a), ac = sub(c, a), ap = sub(p, a);
  const double d1 = dot(ab, ap), d2 = dot(ac, ap);
  if (d1 <= 0.0 && d2 <= 0.0) return {1.0, 0.0, 0.0};
  const P3 bp = sub(p, b);
  const double d3 = dot(ab, bp), d4 = dot(ac, bp);
  if (d3 >= 0.0 && d3 >= d4) return {0.0, 1.0, 0.0};
  const P3 cp = sub(p, c);
  const double d5 = dot(ab, cp), d6 = dot(ac, cp);
  if (d6 >= 0.0 && d6 >= d5) return {0.0, 0.0, 1.0};
  const double vc = d1 * d4 - d3 * d2;
  if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0) {
    const double v = d1 / nonzero(d1 - d3);
    return {1.0 - v, v, 0.0};
  }
  const double vb = d5 * d2 - d1 * d6;
  if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0) {
    const double w = d2 / nonzero(d2 - d6);
    return {1.0 - w, 0.0, w};
  }
  const double va = d3 * d6 - d4 * d5;
  if (va <= 0.0 && d4 - d3 >= 0.0 && d5 - d6 >= 0.0) {
    const double w = (d4 - d3) / nonzero((d4 - d3) + (d5 - d6));
    return {0.0, 1.0 - w, w};
  }
  double s = (va + vb) + vc;
  if (std::fabs(s) < 1e-30) s = 1e-30;
  const double v = vb / s, w = vc / s;
  return {(1.0 - v) - w, v, w};
}

namespace {
// The squared distance from p to (wA·A + wB·B) + wC·C, summed (dx² + dy²) + dz².
double distance2_to_weighted(const P3& p, const TriCorners& t, const std::array<double, 3>& w) noexcept {
  double s = 0.0;
  for (std::size_t a = 0; a < 3; ++a) {
    const double q = (w[0] * t[0][a] + w[1] * t[1][a]) + w[2] * t[2][a];
    const double d = q - p[a];
    s = a == 0 ? d * d : s + d * d;
  }
  return s;
}
}  // namespace

double distance_to_weighted(const P3& p, const TriCorners& t, const std::array<double, 3>& w) noexcept {
  return std::sqrt(distance2_to_weighted(p, t, w));
}

SurfaceHit nearest_triangle_candidates(const P3& point, std::span<const TriCorners> corners,
                                       std::span<const kd::KdNeighbour> candidates) {
  double best = kInf, best2 = kInf;
  SurfaceHit hit;
  for (const kd::KdNeighbour& c : candidates) {
    const TriCorners& t = at(corners, c.point);
    const std::array<double, 3> w = closest_point_weights(point, t);
    const double d2 = distance2_to_weighted(point, t, w);
    // sqrt is monotone: a square at least the best one's gives a distance at least the best,
    // which cannot beat it by more than the margin.
    if (d2 >= best2) continue;
    const double d = std::sqrt(d2);
    if (best - kMargin > d) {
      hit.weights = w;
      hit.triangle = c.point;
      hit.distance = d;
      best = d;
      best2 = d2;
    }
  }
  return hit;
}

Buf<SurfaceHit> nearest_triangle_search(std::span<const P3> points, std::span<const TriCorners> corners,
                                        std::span<const P3> centres, const kd::KdTree& tree, std::size_t k) {
  VH_ASSERT(centres.size() == corners.size() && tree.size() == centres.size(),
            "a triangle search needs one centre per corner row");
  return candidate_search<SurfaceHit>(points, tree, centres, k,
                                      [&](const P3& q, std::span<const kd::KdNeighbour> cand) {
                                        return nearest_triangle_candidates(q, corners, cand);
                                      });
}

Buf<SurfaceHit> nearest_triangle_search(std::span<const P3> points, std::span<const TriCorners> corners,
                                        std::span<const P3> centres, std::size_t k) {
  VH_ASSERT(centres.size() == corners.size(), "a triangle search needs one centre per corner row");
  // Without a search to run, an empty tree serves (every point gets the empty hit).
  const bool search = k != 0 && !points.empty();
  const kd::KdTree tree = search ? centre_tree_of(centres) : kd::KdTree{};
  return nearest_triangle_search(points, search ? corners : corners.first(0), search ? centres : centres.first(0),
                                 tree, k);
}

UvContainment uv_containment(const P2& q, const UvCorners& t) noexcept {
  const P2& a = t[0];
  const double e1u = t[1][0] - a[0], e1v = t[1][1] - a[1];
  const double e2u = t[2][0] - a[0], e2v = t[2][1] - a[1];
  const double pu = q[0] - a[0], pv = q[1] - a[1];
  double det = e1u * e2v - e2u * e1v;
  if (std::fabs(det) < 1e-20) det = 1e-20;
  const double beta = (e2v * pu - pv * e2u) / det;
  const double gamma = (e1u * pv - pu * e1v) / det;
  const double alpha = (1.0 - beta) - gamma;
  // fmin / fmax skip a NaN operand: the minimum keeps the other coordinate, and a NaN
  // minimum gives an outside of 0.
  const double m = std::fmin(std::fmin(alpha, beta), gamma);
  return {{alpha, beta, gamma}, std::fmax(0.0, -m)};
}

Buf<UvHit> uv_triangle_search(std::span<const P2> points, std::span<const UvCorners> corner_uvs,
                              std::span<const P2> centres, std::size_t k) {
  VH_ASSERT(centres.size() == corner_uvs.size(), "a UV search needs one centre per corner row");
  const bool search = k != 0 && !points.empty();
  const kd::KdTree tree = search ? centre_tree_of(centres) : kd::KdTree{};
  return uv_search(points, corner_uvs, tree, search ? centres : centres.first(0), k, false);
}

Buf<UvHit> uv_triangle_search_clamped(std::span<const P2> points, std::span<const UvCorners> corner_uvs,
                                      const kd::KdTree& uv_tree, std::span<const P2> centres, std::size_t k) {
  VH_ASSERT(centres.size() == corner_uvs.size() && uv_tree.size() == centres.size(),
            "a UV search needs one centre per corner row");
  return uv_search(points, corner_uvs, uv_tree, centres, k, true);
}

kd::KdTree centre_tree(std::span<const P3> centres) { return centre_tree_of(centres); }
kd::KdTree centre_tree(std::span<const P2> centres) { return centre_tree_of(centres); }

}  // namespace vh::strands

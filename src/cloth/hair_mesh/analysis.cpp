#include "cloth/hair_mesh/analysis.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "bind/pieces.hpp"
#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "cloth/hair_mesh/measures.hpp"
#include "geometry/kdtree/boxed.hpp"
#include "geometry/vectors/vectors.hpp"

namespace vh::hair_mesh {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kGrain = 1024;

// Face zone and ramp of the facial-hair weights.
constexpr double kZoneBelowEar = 0.01;
constexpr double kRampStart = 0.012;
constexpr double kRampWidth = 0.025 - 0.012;  // 0.013000000000000001
// Growth reach, squared (8 mm).
constexpr double kGrowReach2 = 0.000064;
// Depth from which a piece counts as outside the head, small-piece side, far distance squared.
constexpr double kOutsideDepth = -0.003;
constexpr double kSmallSide = 0.02;
constexpr double kFar2 = 0.0004;
// The far test's sample of large vertices (at least this many, or all), and its budget of pairs
// listed per large vertex before it falls back on a tree over every large vertex.
constexpr std::size_t kFarSample = 1024;
constexpr std::size_t kFarPairsPerLarge = 4;
// Extent figures.
constexpr std::size_t kMinKept = 50;
constexpr double kFarOff = 0.04;

std::size_t piece_count(std::span<const std::uint16_t> pieces, std::size_t n) {
  if (n == 0) return 0;
  std::size_t top = 0;
  for (std::size_t i = 0; i < n; ++i) top = std::max<std::size_t>(top, pieces[i]);
  return top + 1;
}

// A dot product summed ((x + y) + z).
inline double dot3(const P3& a, const P3& b) noexcept { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }

// The rows picked by `take`, in order.
template <class Take>
Buf<P3> gather(std::span<const P3> points, Take&& take) {
  std::size_t k = 0;
  for (std::size_t i = 0; i < points.size(); ++i) k += take(i) ? 1 : 0;
  Buf<P3> out(k);
  k = 0;
  for (std::size_t i = 0; i < points.size(); ++i)
    if (take(i)) out[k++] = points[i];
  return out;
}

// The growth passes of the facial-hair weights over the first pass's seeds and candidates
// (vertex order): zeroes w[i] of every candidate whose piece gets more near candidates than
// half its vertex count, pass after pass, until a pass zeroes nothing.
void grow_facial_hair(std::span<const P3> points, std::span<const std::uint16_t> pieces,
                      std::span<const std::uint64_t> count, std::span<const P3> seeds,
                      std::span<const std::uint32_t> candidates, Buf<double>& w) {
  const std::size_t n = points.size();
  const std::size_t P = count.size();
  // The candidates of every piece, in vertex order.
  vec<std::size_t> start(P + 1, 0);
  for (std::uint32_t i : candidates) ++start[pieces[i] + 1];
  for (std::size_t p = 0; p < P; ++p) start[p + 1] += start[p];
  Buf<std::uint32_t> by_piece(candidates.size());
  {
    vec<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::uint32_t i : candidates) by_piece[fill[pieces[i]]++] = i;
  }
  Buf<std::uint8_t> near;
  near.assign_zero(n);
  Buf<std::uint64_t> near_count;
  near_count.assign_zero(P);
  Buf<std::uint8_t> done;  // pieces zeroed already: no candidates left
  done.assign_zero(P);
  vec<std::uint32_t> touched;  // pieces whose near count grew in this pass

  // First pass: every candidate against the nearest seed.
  {
    const kd::KdTree tree = kd::kd_tree_new(seeds);
    par::for_each(
        candidates.size(),
        [&](std::size_t c) {
          kd::KdNeighbour best;
          std::size_t len = 0;
          kd::kd_nearest(seeds, tree, points[candidates[c]], kGrowReach2, &best, 1, len);
          if (len != 0) near[candidates[c]] = 1;
        },
        kGrain);
    for (std::uint32_t i : candidates) {
      if (!near[i]) continue;
      if (near_count[pieces[i]]++ == 0) touched.push_back(pieces[i]);
    }
  }

  // The candidates with finite coordinates, for the later passes' searches around new seeds.
  vec<std::uint32_t> finite_ids;
  Buf<P3> finite_rows;
  kd::KdTree tree;
  bool tree_built = false;
  vec<std::uint32_t> zeroed;
  vec<vec<std::uint32_t>> found;
  for (;;) {
    zeroed.clear();
    for (std::uint32_t p : touched) {
      if (done[p] || !(0.5 * static_cast<double>(count[p]) < static_cast<double>(near_count[p]))) continue;
      done[p] = 1;
      for (std::size_t k = start[p]; k < start[p + 1]; ++k) {
        w[by_piece[k]] = 0.0;
        zeroed.push_back(by_piece[k]);
      }
    }
    touched.clear();
    if (zeroed.empty()) break;
    if (!tree_built) {
      for (std::uint32_t i : candidates)
        if (std::isfinite(points[i][0]) && std::isfinite(points[i][1]) && std::isfinite(points[i][2]))
          finite_ids.push_back(i);
      finite_rows = Buf<P3>(finite_ids.size());
      for (std::size_t k = 0; k < finite_ids.size(); ++k) finite_rows[k] = points[finite_ids[k]];
      tree = kd::kd_tree_new(std::span<const P3>(finite_rows.data(), finite_rows.size()));
      tree_built = true;
    }
    if (tree.empty()) break;
    const std::span<const P3> rows(finite_rows.data(), finite_rows.size());
    // The zeroed candidates are the next pass's new seeds: every candidate still standing within
    // reach of one becomes near.
    const std::size_t chunks = (zeroed.size() + kGrain - 1) / kGrain;
    found.assign(chunks, {});
    par::for_chunks(zeroed.size(), kGrain, [&](std::size_t piece, std::size_t b, std::size_t e) {
      vec<std::uint32_t>& out = found[piece];
      for (std::size_t z = b; z < e; ++z)
        kd::kd_within(rows, tree, points[zeroed[z]], kGrowReach2, [&](std::uint32_t k) {
          const std::uint32_t i = finite_ids[k];
          if (!near[i] && !done[pieces[i]]) out.push_back(i);
        });
    });
    for (const vec<std::uint32_t>& list : found)
      for (std::uint32_t i : list) {
        if (near[i]) continue;
        near[i] = 1;
        ++near_count[pieces[i]];
        touched.push_back(pieces[i]);
      }
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  }
}

}  // namespace

Buf<double> facial_hair_weights(std::span<const P3> points, std::span<const double> areas,
                                std::span<const std::uint16_t> pieces, std::span<const P3> head,
                                std::span<const P3> ears, std::span<const kd::NearestHead> nearest) {
  const std::size_t n = points.size();
  Buf<double> w(n, 1.0);
  if (ears.empty() || head.empty() || n == 0) return w;
  VH_ASSERT(areas.size() >= n && pieces.size() >= n && nearest.size() <= n, "facial-hair weights: list lengths");

  // Ear extremes, NaN skipped.
  double ear_front = -kInf, ear_bottom = kInf;
  for (const P3& e : ears) {
    if (e[2] > ear_front) ear_front = e[2];
    if (e[1] < ear_bottom) ear_bottom = e[1];
  }

  // Face zone and the distance ramp.
  Buf<std::uint8_t> zone;
  zone.assign_zero(n);
  Buf<double> dist;
  dist.assign_zero(n);
  for (std::size_t j = 0; j < nearest.size(); ++j) {
    const double d = nearest[j].distance;
    dist[j] = d;
    VH_ASSERT(nearest[j].index < head.size(), "facial-hair weights: head vertex past the count");
    const P3& h = head[nearest[j].index];
    if (h[2] > ear_front && h[1] < ear_bottom + kZoneBelowEar) {
      zone[j] = 1;
      double r = (d - kRampStart) / kRampWidth;
      r = r < 0.0 ? 0.0 : (r > 1.0 ? 1.0 : r);  // NaN stays NaN
      w[j] = (3.0 - 2.0 * r) * (r * r);
    }
  }

  // Piece sums.
  const std::size_t P = piece_count(pieces, n);
  Buf<std::uint64_t> count, zone_count;
  count.assign_zero(P);
  zone_count.assign_zero(P);
  Buf<double> weight_sum, area_sum;
  weight_sum.assign_zero(P);
  area_sum.assign_zero(P);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t p = pieces[i];
    count[p] += 1;
    weight_sum[p] += w[i];
    area_sum[p] += areas[i];
    zone_count[p] += zone[i];
  }
  double total = 0.0;
  for (double a : areas) total += a;
  const double sixteenth = (total * 0.125) * 0.5;

  // Vote.
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t p = pieces[i];
    if (0.5 * static_cast<double>(count[p]) > weight_sum[p])
      w[i] = 0.0;
    else if (sixteenth > area_sum[p])
      w[i] = 1.0;
  }

  // Growth into whole-zone pieces. Seeds only grow and candidates only shrink, so a candidate
  // found near stays near and a piece's near count only grows: the first pass tests every
  // candidate against every seed (a tree over the seeds), each later pass only the candidates
  // within reach of the seeds the pass before added (a tree over the candidates, built once),
  // and only the pieces whose near count grew can tip over. Both tests compare the same squared
  // distances with the same bound, so which side the tree is built over changes nothing.
  // Candidates with a coordinate that is not finite are never within reach of anything.
  Buf<std::uint8_t> whole(P);
  for (std::size_t p = 0; p < P; ++p) whole[p] = zone_count[p] == count[p] ? 1 : 0;
  vec<std::uint32_t> candidates;
  for (std::size_t i = 0; i < n; ++i)
    if (whole[pieces[i]] && w[i] >= 0.5) candidates.push_back(static_cast<std::uint32_t>(i));
  if (!candidates.empty()) {
    const Buf<P3> seeds = gather(points, [&](std::size_t i) { return zone[i] && w[i] < 0.5; });
    if (!seeds.empty()) grow_facial_hair(points, pieces, std::span<const std::uint64_t>(count.data(), count.size()),
                                         std::span<const P3>(seeds.data(), seeds.size()), candidates, w);
  }

  // Front box: the head vertex with the largest z - 10|x| (total order, a later equal score
  // wins), and the pieces lying in a box before it.
  std::size_t front = 0;
  double best = head[0][2] + -10.0 * std::fabs(head[0][0]);
  for (std::size_t k = 1; k < head.size(); ++k) {
    const double s = head[k][2] + -10.0 * std::fabs(head[k][0]);
    if (!total_less(s, best)) {
      best = s;
      front = k;
    }
  }
  const P3& f = head[front];
  const PieceBounds box = piece_bounds(points.first(n), pieces.first(n), P);
  Buf<double> dist_sum;
  dist_sum.assign_zero(P);
  for (std::size_t i = 0; i < n; ++i) dist_sum[pieces[i]] += dist[i];
  Buf<std::uint8_t> in_box(P);
  for (std::size_t p = 0; p < P; ++p) {
    const P3& lo = box.lo[p];
    const P3& hi = box.hi[p];
    in_box[p] = (f[1] - 0.01 < lo[1] && f[1] + 0.06 > hi[1] && f[2] - 0.11 < (lo[2] + hi[2]) * 0.5) ? 1 : 0;
  }
  bool zero_box = false;
  for (std::size_t p = 0; p < P && !zero_box; ++p) {
    if (count[p] == 0 || !in_box[p]) continue;
    const P3& lo = box.lo[p];
    const P3& hi = box.hi[p];
    zero_box = dist_sum[p] / static_cast<double>(count[p]) > 0.005 && hi[0] - lo[0] >= 0.03 &&
               hi[1] - lo[1] >= 0.02 && hi[2] - lo[2] <= 0.025;
  }
  if (zero_box)
    for (std::size_t i = 0; i < n; ++i)
      if (in_box[pieces[i]]) w[i] = 0.0;
  return w;
}

// Far vertices of small pieces over finite points. A small vertex is far exactly when no large
// point lies at a squared distance below kFar2: over finite points every distance is a number,
// so the nearest is far exactly when none is nearer, and (a - b)² has the bits of (b - a)², so
// either side may be the query. When small vertices are few, building a tree over every large
// vertex costs far more than their searches; listing every (large, small) pair within reach
// instead costs more than both on dense hair, where a large vertex has a hundred small ones
// around it. So:
// 1. A tree over every stride-th large vertex, at least as many as there are small vertices
//    (and kFarSample), or every large vertex when there are not twice that many: a small vertex
//    with one of them within reach is near, and with stride 1 every other small vertex is far.
// 2. The small vertices left, each 2 cm or more from every sampled vertex, go into a tree, and
//    every other large vertex lists those within reach: in hair, few pairs.
// 3. Should the pairs run past kFarPairsPerLarge per large vertex, the small vertices not yet
//    found near are searched in a tree over every large vertex instead.
void mark_far_finite(std::span<const P3> points, std::span<const std::uint16_t> pieces,
                     std::span<const std::uint8_t> small, std::size_t small_vertices, Buf<std::uint8_t>& marks) {
  const std::size_t n = points.size();
  const std::size_t large_vertices = n - small_vertices;
  const double below_far = std::nextafter(kFar2, 0.0);
  Buf<std::uint32_t> small_ids(small_vertices), large_ids(large_vertices);
  {
    std::size_t s = 0, l = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (small[pieces[i]])
        small_ids[s++] = static_cast<std::uint32_t>(i);
      else
        large_ids[l++] = static_cast<std::uint32_t>(i);
    }
  }
  auto rows_of = [&](std::span<const std::uint32_t> ids) {
    Buf<P3> rows(ids.size());
    for (std::size_t k = 0; k < ids.size(); ++k) rows[k] = points[ids[k]];
    return rows;
  };

  // 1. The sample.
  const std::size_t stride = std::max<std::size_t>(1, large_vertices / std::max(small_vertices, kFarSample));
  Buf<std::uint32_t> sample_ids((large_vertices + stride - 1) / stride);
  for (std::size_t k = 0; k < sample_ids.size(); ++k) sample_ids[k] = large_ids[k * stride];
  {
    const Buf<P3> rows = rows_of(std::span<const std::uint32_t>(sample_ids.data(), sample_ids.size()));
    const std::span<const P3> sample_rows(rows.data(), rows.size());
    const kd::KdTree tree = kd::kd_tree_new(sample_rows);
    Buf<std::uint8_t> near(small_vertices);
    par::for_each(
        small_vertices,
        [&](std::size_t k) { near[k] = kd::kd_any_within(sample_rows, tree, points[small_ids[k]], below_far) ? 1 : 0; },
        kGrain);
    std::size_t left = 0;
    for (std::size_t k = 0; k < small_vertices; ++k)
      if (!near[k]) small_ids[left++] = small_ids[k];
    small_ids.resize(left);
  }
  if (small_ids.empty()) return;
  if (stride == 1) {
    for (const std::uint32_t i : small_ids) marks[i] = 1;
    return;
  }

  // 2. The small vertices left, listed from the large ones, within a budget of pairs.
  const std::size_t left = small_ids.size();
  const Buf<P3> rows = rows_of(std::span<const std::uint32_t>(small_ids.data(), left));
  const std::span<const P3> left_rows(rows.data(), rows.size());
  const kd::KdTree tree = kd::kd_tree_new(left_rows);
  Buf<std::uint8_t> near;
  near.assign_zero(left);
  const std::size_t budget = kFarPairsPerLarge * large_vertices;
  std::atomic<std::size_t> pairs{0};
  par::for_ranges(
      large_vertices,
      [&](std::size_t b, std::size_t e) {
        std::size_t own = 0;
        for (std::size_t k = b; k < e; ++k) {
          if (k % stride == 0) continue;  // sampled: no vertex left lies within reach
          const std::size_t before = pairs.load(std::memory_order_relaxed);
          if (before + own > budget) break;
          const std::size_t room = budget - before - own;
          std::size_t found = 0;
          kd::kd_within(left_rows, tree, points[large_ids[k]], below_far, [&](std::uint32_t p) {
            std::atomic_ref<std::uint8_t>(near[p]).store(1, std::memory_order_relaxed);
            return ++found > room;
          });
          own += found;
          if (own >= 256) {
            pairs.fetch_add(own, std::memory_order_relaxed);
            own = 0;
          }
        }
        pairs.fetch_add(own, std::memory_order_relaxed);
      },
      kGrain);

  // 3. Over budget: the rest against every large vertex.
  if (pairs.load() > budget) {
    const Buf<P3> all = rows_of(std::span<const std::uint32_t>(large_ids.data(), large_ids.size()));
    const std::span<const P3> large_rows(all.data(), all.size());
    const kd::KdTree large_tree = kd::kd_tree_new(large_rows);
    par::for_each(
        left,
        [&](std::size_t k) {
          if (!near[k] && kd::kd_any_within(large_rows, large_tree, left_rows[k], below_far)) near[k] = 1;
        },
        kGrain);
  }
  for (std::size_t k = 0; k < left; ++k)
    if (!near[k]) marks[small_ids[k]] = 1;
}

HiddenPieces hidden_pieces(std::span<const P3> points, std::span<const std::uint16_t> pieces, std::span<const P3> head,
                           std::span<const P3> normals, const kd::KdTree& tree) {
  const std::size_t n = points.size();
  HiddenPieces out;
  if (n == 0) return out;
  VH_ASSERT(!head.empty() && pieces.size() >= n && normals.size() >= head.size(), "hidden pieces: list lengths");
  const std::size_t k = std::min<std::size_t>(head.size(), 4);

  // Depths: the median signed distance to the k nearest head vertices.
  Buf<double> depth(n);
  out.nearest = Buf<kd::NearestHead>(n);
  // The k nearest of the previous vertex in a range bound the search: their largest squared
  // distance from this vertex is at least its k-th nearest, so the bounded search (inclusive)
  // finds the same list and prunes early on neighbouring vertices.
  // Over finite head points the searches of finite vertices run on the tight-box copy of the
  // tree (the same lists; hair lies centimetres off the head, where the tree's own cells prune
  // little).
  const kd::KdBoxed boxed = kd::rows_finite(head) ? kd::kd_boxed_new(head, tree) : kd::KdBoxed{};
  auto search = [&](const P3& p, double bound, kd::KdNeighbour* list, std::size_t& len) {
    if (!boxed.empty() && std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]))
      kd::kd_nearest_boxed(boxed, p, bound, list, k, len);
    else
      kd::kd_nearest(head, tree, p, bound, list, k, len);
  };
  par::for_ranges(
      n,
      [&](std::size_t b, std::size_t e) {
        std::uint32_t prev[4];
        std::size_t prev_len = 0;
        for (std::size_t i = b; i < e; ++i) {
          const P3& p = points[i];
          double bound = kInf;
          if (prev_len == k) {
            bound = -kInf;
            for (std::size_t j = 0; j < k; ++j) bound = std::max(bound, kd::distance2<3>(p.data(), head[prev[j]].data()));
            if (!(bound <= kInf)) bound = kInf;
          }
          kd::KdNeighbour list[4];
          std::size_t len = 0;
          search(p, bound, list, len);
          if (len < k && bound != kInf) {
            len = 0;
            search(p, kInf, list, len);
          }
          prev_len = len;
          for (std::size_t j = 0; j < len; ++j) prev[j] = list[j].point;
          if (len == 0) {
            // Only a point with a NaN coordinate finds no neighbour.
            depth[i] = kNaN;
            out.nearest[i] = {kNaN, 0};
            continue;
          }
          double s[4];
          for (std::size_t j = 0; j < len; ++j) {
            const P3& h = head[list[j].point];
            s[j] = dot3({p[0] - h[0], p[1] - h[1], p[2] - h[2]}, normals[list[j].point]);
          }
          std::sort(s, s + len, TotalLess{});
          depth[i] = (len & 1) ? s[len / 2] : (s[len / 2 - 1] + s[len / 2]) * 0.5;
          out.nearest[i] = {std::sqrt(list[0].distance2), list[0].point};
        }
      },
      kGrain);

  const std::size_t P = piece_count(pieces, n);
  Buf<std::uint8_t> outside;
  outside.assign_zero(P);
  for (std::size_t i = 0; i < n; ++i)
    if (depth[i] >= kOutsideDepth) outside[pieces[i]] = 1;

  // Small pieces: every side of the box below 2 cm (a NaN side skipped).
  const PieceBounds box = piece_bounds(points, pieces.first(n), P);
  Buf<std::uint8_t> small(P);
  for (std::size_t p = 0; p < P; ++p) {
    double side = -kInf;
    for (int a = 0; a < 3; ++a) {
      const double s = box.hi[p][a] - box.lo[p][a];
      if (s > side) side = s;
    }
    small[p] = side < kSmallSide ? 1 : 0;
  }
  std::size_t small_vertices = 0;
  for (std::size_t i = 0; i < n; ++i) small_vertices += small[pieces[i]];

  out.marks = Buf<std::uint8_t>(n);
  for (std::size_t i = 0; i < n; ++i) out.marks[i] = outside[pieces[i]] ? 0 : 1;

  // Far vertices of small pieces, only when some but not all vertices are in small pieces.
  if (small_vertices != 0 && small_vertices != n) {
    if (kd::rows_finite(points)) {
      mark_far_finite(points, pieces.first(n), std::span<const std::uint8_t>(small.data(), small.size()),
                      small_vertices, out.marks);
    } else {
      // Some point not finite: every small vertex's nearest large point, as the rule states it.
      const Buf<P3> large = gather(points, [&](std::size_t i) { return !small[pieces[i]]; });
      const std::span<const P3> large_rows(large.data(), large.size());
      const kd::KdTree large_tree = kd::kd_tree_new(large_rows);
      par::for_each(
          n,
          [&](std::size_t i) {
            if (!small[pieces[i]]) return;
            kd::KdNeighbour best;
            std::size_t len = 0;
            kd::kd_nearest(large_rows, large_tree, points[i], kInf, &best, 1, len);
            if (len != 0 && best.distance2 >= kFar2) out.marks[i] = 1;
          },
          kGrain);
    }
  }
  return out;
}

std::array<double, 3> hair_extent(std::span<const P3> points, std::span<const Tri> triangles, std::span<const P3> head,
                                  std::span<const std::uint8_t> hidden, std::span<const P3> ears) {
  const std::array<double, 3> neutral{0.0, 0.0, 0.0};
  if (ears.empty() || head.empty()) return neutral;
  const std::size_t n = points.size();
  VH_ASSERT(hidden.size() == n, "hair extent: one hidden flag per vertex");

  // Renumber the kept vertices.
  constexpr std::uint32_t kGone = 0xFFFFFFFFu;
  Buf<std::uint32_t> renumber(n);
  vec<P3> kept;
  for (std::size_t i = 0; i < n; ++i) {
    if (hidden[i]) {
      renumber[i] = kGone;
    } else {
      renumber[i] = static_cast<std::uint32_t>(kept.size());
      kept.push_back(points[i]);
    }
  }
  if (kept.size() < kMinKept) return neutral;
  vec<Tri> kept_tris;
  for (const Tri& t : triangles) {
    const std::uint32_t a = renumber[t[0]], b = renumber[t[1]], c = renumber[t[2]];
    if (a != kGone && b != kGone && c != kGone) kept_tris.push_back({a, b, c});
  }
  const std::span<const P3> rows(kept.data(), kept.size());
  const std::span<const Tri> tris(kept_tris.data(), kept_tris.size());
  const auto pieces = bind::find_mesh_pieces(rows.size(), tris);
  if (!pieces) return neutral;

  double y_ear = kInf;
  for (const P3& e : ears)
    if (e[1] < y_ear) y_ear = e[1];

  const Buf<double> areas = vertex_areas(rows, tris);
  const kd::KdTree tree = kd::kd_tree_new(head);
  const Buf<kd::NearestHead> nearest = nearest_points_parallel(rows, head, tree);
  const Buf<double> weights =
      facial_hair_weights(rows, areas, std::span<const std::uint16_t>(pieces->data(), pieces->size()), head, ears,
                          std::span<const kd::NearestHead>(nearest.data(), nearest.size()));

  double z_sum = -0.0;
  for (const P3& h : head) z_sum += h[2];
  const double z_cut = z_sum / static_cast<double>(head.size()) - kFarOff;

  vec<double> distances, heights;
  double total = 0.0, far = 0.0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!(weights[i] >= 0.5)) continue;
    const double d = nearest[i].distance;
    distances.push_back(d);
    total += areas[i];
    if (d > kFarOff) far += areas[i];
    if (z_cut > rows[i][2]) heights.push_back(rows[i][1]);
  }
  std::array<double, 3> out{0.0, 0.0, 0.0};
  if (!heights.empty()) out[0] = (y_ear - percentile(std::span<double>(heights.data(), heights.size()), 1.0)) * 1000.0;
  out[1] = (far * 10000.0) / std::max(total * 10000.0, 1e-9);
  if (!distances.empty()) out[2] = percentile(std::span<double>(distances.data(), distances.size()), 99.0) * 1000.0;
  return out;
}

}  // namespace vh::hair_mesh

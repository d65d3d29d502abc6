/*
 * Projects query points onto a triangle mesh: the closest surface point gives each query a
 * triangle, barycentric weights and a distance signed by the side of that triangle's plane.
 * `project_roots` then groups the signed distances by each query's heaviest triangle corner and
 * passes the groups, with the used vertices' positions and a kd-tree over them, to
 * `cards::within_radius_candidates` for one offset per vertex. A query is marked lifted when its
 * signed distance exceeds its vertex's offset by more than `kLiftedAbove`.
 */
#include "fit/projection.hpp"

#include <algorithm>
#include <cmath>

#include "cards/radius.hpp"
#include "core/errors.hpp"
#include "core/parallel.hpp"

namespace vh::fit {

P3 hit_point(const SurfaceHit& hit, const TriCorners& t) noexcept {
  const auto& w = hit.weights;
  P3 p;
  // Each axis is the weighted sum of the three corners, summed in a fixed order.
  for (std::size_t ax = 0; ax < 3; ++ax) p[ax] = (w[0] * t[0][ax] + w[1] * t[1][ax]) + w[2] * t[2][ax];
  return p;
}

// The cross product is not normalized; only its direction matters to the sign test in
// `signed_hit_distance`.
P3 triangle_normal(const TriCorners& t) noexcept {
  const P3 e1{t[1][0] - t[0][0], t[1][1] - t[0][1], t[1][2] - t[0][2]};
  const P3 e2{t[2][0] - t[0][0], t[2][1] - t[0][1], t[2][2] - t[0][2]};
  return {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
}

double signed_hit_distance(const P3& q, const SurfaceHit& hit, const TriCorners& t) noexcept {
  const P3 p = hit_point(hit, t);
  const P3 n = triangle_normal(t);
  const double dot = (n[0] * (q[0] - p[0]) + n[1] * (q[1] - p[1])) + n[2] * (q[2] - p[2]);
  // A dot of zero or NaN, such as a query lying on the plane, gives the negative distance.
  return dot > 0.0 ? hit.distance : -hit.distance;
}

Buf<double> signed_distances(std::span<const P3> queries, const SurfaceSearch& search) {
  const Buf<SurfaceHit> hits = closest_points_on_mesh(queries, search);
  Buf<double> out(queries.size());
  par::for_ranges(queries.size(), [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) out[i] = signed_hit_distance(queries[i], hits[i], at(search.corners, hits[i].triangle));
  }, 4096);
  return out;
}

RootProjection project_roots(std::span<const P3> queries, std::span<const P3> points, std::span<const Tri> triangles) {
  if (queries.empty()) return {};
  // The surface search is built only when there is a query.
  return project_roots(queries, points, triangles, surface_search(points, triangles));
}

RootProjection project_roots(std::span<const P3> queries, std::span<const P3> points, std::span<const Tri> triangles,
                             const SurfaceSearch& search) {
  const std::size_t n = queries.size();
  RootProjection out;
  if (n == 0) return out;
  VH_ASSERT(search.corners.size() == triangles.size(), "the search covers the head's triangles");
  const Buf<SurfaceHit> hits = closest_points_on_mesh(queries, search);

  out.signed_distance.resize(n);
  out.local_offset.resize(n);
  out.lifted.resize(n);
  out.triangle.resize(n);
  out.weights.resize(n);
  vec<std::uint32_t> vertex(n);
  par::for_ranges(n, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const SurfaceHit& h = hits[i];
      out.triangle[i] = h.triangle;
      out.weights[i] = h.weights;
      out.signed_distance[i] = signed_hit_distance(queries[i], h, at(search.corners, h.triangle));
      const auto& w = h.weights;
      // The corner with the largest weight wins, and w2 wins only if strictly larger. For example,
      // (0.2, 0.5, 0.3) picks corner 1 and (0.4, 0.4, 0.2) picks corner 0.
      const std::size_t corner = w[2] > std::max(w[0], w[1]) ? 2 : (w[0] < w[1] ? 1 : 0);
      vertex[i] = at(triangles, h.triangle)[corner];
    }
  }, 4096);

  // The used vertices, ascending, and per used vertex the signed distances of its queries
  // (grouped by a counting pass, in query order).
  vec<std::uint32_t> used(vertex.begin(), vertex.end());
  std::sort(used.begin(), used.end());
  // The used vertices are sorted and unique, so `lower_bound` finds each query's slot exactly.
  used.erase(std::unique(used.begin(), used.end()), used.end());
  const std::size_t u = used.size();
  vec<std::uint32_t> slot(n);
  vec<std::size_t> starts(u + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const auto it = std::lower_bound(used.begin(), used.end(), vertex[i]);
    slot[i] = static_cast<std::uint32_t>(it - used.begin());
    // Counting at slot + 1 makes the prefix sum leave `starts[j]` as the first bucket index of
    // slot j and `starts[u]` equal to n.
    ++starts[slot[i] + 1];
  }
  for (std::size_t j = 0; j < u; ++j) starts[j + 1] += starts[j];
  vec<double> bucket_values(n);
  {
    vec<std::size_t> fill(starts.begin(), starts.end() - 1);
    // `fill` walks the queries in order, so each bucket keeps its queries' order.
    for (std::size_t i = 0; i < n; ++i) bucket_values[fill[slot[i]]++] = out.signed_distance[i];
  }

  vec<P3> positions(u);
  for (std::size_t j = 0; j < u; ++j) positions[j] = at(points, used[j]);
  // Positions follow slot order, so the j-th offset belongs to `used[j]`.
  const kd::KdTree tree = kd::kd_tree_new(std::span<const P3>(positions));
  const Buf<double> offsets =
      cards::within_radius_candidates(positions, tree, cards::PointLists{starts, bucket_values});

  for (std::size_t i = 0; i < n; ++i) {
    out.local_offset[i] = offsets[slot[i]];
    // Lift is measured against the local offset, not the surface itself.
    out.lifted[i] = out.signed_distance[i] - out.local_offset[i] > kLiftedAbove ? 1 : 0;
  }
  return out;
}

}  // namespace vh::fit

// Root projection: every query point (a strand root, or a place a root is to go) onto a head,
// with its signed distance to the surface, the usual signed distance of the queries around it
// (its local offset) and whether it stands lifted above that level.
//
// The sign: with A, B, C the corners of the closest triangle in the order it names them and P
// the closest point, a query q is on the positive side when ((B - A) x (C - A)) . (q - P) > 0;
// zero (a query on the surface) and NaN count as the negative side, so a query on the surface
// gets -0.
//
// The local offset is computed per head vertex: each query belongs to the corner of its
// triangle with the largest weight (ties to the lower corner); every vertex some query uses
// gets the median of its queries' signed distances within 0.02 (the list pass), and then the
// median of those medians within 0.05 (the value pass), see cards/radius.hpp. A query is lifted
// when signed distance - local offset > 0.006 (a NaN difference is not).
//
// A query with a non-finite coordinate finds no closest point (triangle 0, weights 0, distance
// +inf): its signed distance is -inf and it is not lifted. A used vertex with a non-finite
// position finds no neighbour, not even itself: its medians are NaN and its queries are not
// lifted. The head needs a triangle whenever there are queries (an internal fault otherwise;
// the entries refuse such a head first).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"
#include "fit/fitter.hpp"
#include "fit/roots.hpp"

namespace vh::fit {

constexpr double kLiftedAbove = 0.006;

// Five vectors of one entry per query, in query order.
struct RootProjection {
  Buf<double> signed_distance;
  Buf<double> local_offset;
  Buf<std::uint8_t> lifted;  // 0 or 1
  Buf<std::uint32_t> triangle;
  Buf<std::array<double, 3>> weights;  // of the closest point: w0 A + w1 B + w2 C
  std::size_t size() const noexcept { return triangle.size(); }
};

// The closest point of a hit, (w0 A + w1 B) + w2 C.
P3 hit_point(const SurfaceHit& hit, const TriCorners& corners) noexcept;
// The hit's distance, negated unless q lies on the positive side of its triangle.
double signed_hit_distance(const P3& q, const SurfaceHit& hit, const TriCorners& corners) noexcept;
// (B - A) x (C - A).
P3 triangle_normal(const TriCorners& corners) noexcept;

// The signed distances of the queries to the head surface (closest points on the pool).
Buf<double> signed_distances(std::span<const P3> queries, const SurfaceSearch& search);

// `triangles` name vertices below points.size() (the entries' readers check it).
RootProjection project_roots(std::span<const P3> queries, std::span<const P3> points, std::span<const Tri> triangles);
// The same over a surface search the caller built for these points and triangles.
RootProjection project_roots(std::span<const P3> queries, std::span<const P3> points, std::span<const Tri> triangles,
                             const SurfaceSearch& search);
// The same over a fit's head search.
inline RootProjection project_roots(std::span<const P3> queries, const HeadSearch& head) {
  return project_roots(queries, head.head.points, head.head.triangles, head.surface);
}

}  // namespace vh::fit

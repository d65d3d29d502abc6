// The head surface seen from points near it: which head triangle is closest, where on it the
// closest point lies and the triangle's normal. Queries take the (at most 16) triangles whose
// centroids lie nearest in a kd-tree and test only those exactly.
//
// Also two passes over strands built on the queries: where a strand dipping close to the head
// would enter it, and lifting strand points that sank into the head back above its surface.
//
// Plain C++ without Python types. The lookup is read only once built; every parallel loop here
// writes slots owned by its index, so results are in input order at any thread count.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"
#include "geometry/kdtree/kdtree.hpp"
#include "strands/surface.hpp"

namespace vh::grow {

using strands::SurfaceHit;
using strands::TriCorners;

struct SurfaceLookup {
  vec<TriCorners> corners;     // per triangle A, B, C in vertex-number order
  vec<P3> normals;             // (B - A) x (C - A) / max(|.|, 1e-12)
  std::span<const P3> vertices;    // the head rows, by reference
  std::span<const Tri> triangles;  // the head triangles, by reference
  vec<P3> centroids;
  kd::KdTree tree;             // over the centroids
  double reach = 0.0;          // largest centroid-to-corner distance (NaN ignored); 0 without triangles
  bool finite_centroids = false;  // every centroid coordinate finite

  std::size_t size() const noexcept { return corners.size(); }
  // The candidate count of every query: min(16, triangle count).
  std::size_t candidates() const noexcept { return size() < 16 ? size() : 16; }
};

// Every vertex number must be below the vertex count (checked by the caller). The rows and
// triangles must outlive the lookup.
SurfaceLookup surface_lookup_new(std::span<const P3> vertices, std::span<const Tri> triangles);

// The closest of the (at most room.size()) triangles whose centroids lie within r + reach + 1e-9
// of p; nothing without such a triangle. The hit's distance may exceed r.
std::optional<SurfaceHit> surface_hit_within(const SurfaceLookup& lookup, const P3& p, double r,
                                             std::span<kd::KdNeighbour> room);

// One hit per point, in input order (the empty hit without triangles).
Buf<SurfaceHit> nearest_surface_hits(const SurfaceLookup& lookup, std::span<const P3> points);

// A closest point on the head with its triangle's unit normal.
struct SurfacePoint {
  P3 point;
  P3 normal;
};
// One surface point per point, in input order. The head must have a triangle.
Buf<SurfacePoint> closest_surface_points(const SurfaceLookup& lookup, std::span<const P3> points);

// Where strand point `index` would meet the scalp, continued below it at the entry angle.
struct EntryPoint {
  P3 point;
  std::size_t index;
};
// Per strand (points root first), in strand order, its entry points in increasing point number:
// every point i < L - 3 within 0.02 of the head gives one, at the angle `angle` (radians).
vec<vec<EntryPoint>> surface_entry_points(const SurfaceLookup& lookup, std::span<const std::span<const P3>> strands,
                                          double angle);

// Moves every point whose root flag is clear (`roots[i] == 0`) and which lies inside the head
// within 0.03 of it, less than 60 degrees off the normal below its closest point, to 1 mm above
// that closest point along the normal.
void lift_points_off_head(const SurfaceLookup& lookup, std::span<P3> points, std::span<const std::uint8_t> roots);

}  // namespace vh::grow

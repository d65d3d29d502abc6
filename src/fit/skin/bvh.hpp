// Ray casts against triangle sets: a bounding-volume hierarchy over a triangle corner list,
// the nearest-hit cast that passes through faces turned away from a facing vector, and the
// two-ray depth probe of the through-skin search.
//
//   vec<std::array<P3, 3>> tris = ...;                 // kept alive while the structure is used
//   TriangleBvh bvh = triangle_bvh_new(tris);
//   P3 o = origin;                                       // scratch: the cast advances it
//   if (auto h = bvh_nearest_hit(bvh, o, d, d, off)) { h->distance; h->triangle; }
//
// The structure is read-only after the build; any number of threads cast against it at once.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"

namespace vh::through_skin {

using Corners = std::array<P3, 3>;

struct BvhNode {
  P3 min;
  P3 max;
  std::uint32_t first_or_right;  // leaf: first position in `order`; inner node: right child
  std::uint32_t count;           // leaf: run length (>= 1); inner node: 0 (left child is the next node)
};

struct TriangleBvh {
  std::span<const Corners> triangles;  // the caller's list, not copied
  vec<P3> normals;                     // (b - a) x (c - a), not normalised
  vec<BvhNode> nodes;                  // pre-order, root is node 0; empty for no triangles
  vec<std::uint32_t> order;
};

struct Hit {
  double distance;
  std::uint32_t triangle;
};

// At most 2^32 - 1 triangles (checked by the caller; more is an internal fault).
TriangleBvh triangle_bvh_new(std::span<const Corners> triangles);

// Rearranges `run` so that position len / 2 holds what an ascending sort by the centroids'
// coordinate on `axis` (IEEE totalOrder) would put there, nothing before it greater, nothing
// after it smaller. Equal keys may land on either side.
void select_centroid_median(std::span<std::uint32_t> run, std::span<const P3> centroids, int axis);

// Nearest hit along `direction` on a face whose normal has a positive dot product with
// `facing`; nearer faces turned the other way are passed through, the origin (advanced in
// place) stepping `step` beyond each. The distance counts every passed hit plus one step each.
// A cast that has not ended after (triangle count + 1) passes, or whose origin stops moving
// (a step too small to leave a face), reports no hit.
std::optional<Hit> bvh_nearest_hit(const TriangleBvh& bvh, P3& origin, const P3& direction, const P3& facing,
                                   double step);

// What the depth probe reads of the search context.
struct ProbeScene {
  const TriangleBvh* all;
  const TriangleBvh* skin;
  double off;
  double least;
};

// 0 when the point is covered along `direction`; otherwise the distance to the skin behind it
// (from point - off * direction) when greater than `least`, else 0.
double skin_depth_probe(const ProbeScene& scene, const P3& point, const P3& direction);

}  // namespace vh::through_skin

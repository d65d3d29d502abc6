// A character head in levels of detail (`StrandHead`) and the binding of strand roots to it
// (`BoundRoots`): each root's closest point on LOD0, carried to every further level through
// UV space, stored as the engine's root bindings (two half-float weights and three 16-bit
// vertex numbers per root and level).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"
#include "geometry/kdtree/kdtree.hpp"
#include "strands/surface.hpp"

namespace vh::strands {

// Strands bind to 16-bit vertex numbers.
constexpr std::size_t kMaxHeadVertices = 65535;

using Tri16 = std::array<std::uint16_t, 3>;

// One level of detail.
struct HeadLod {
  vec<P3> points;              // at most 65,535
  vec<Tri16> triangles;        // each vertex number below points.size()
  vec<TriCorners> corners;     // per triangle
  vec<UvCorners> corner_uvs;   // per triangle
  vec<P2> uv_centres;          // LOD1 on: ((uvA + uvB) + uvC) / 3 per triangle; empty on LOD0
  std::optional<kd::KdTree> uv_tree;  // LOD1 on: over uv_centres
};

struct StrandHead {
  vec<P3> centres;      // LOD0 centroids ((A + B) + C) / 3
  kd::KdTree tree;      // over centres
  vec<HeadLod> levels;  // LOD0 first; at least one
};

// The input of one level: vertex rows, triangles (checked below the vertex count, which is at
// most 65,535) and one corner-UV row per triangle.
struct HeadLodInput {
  std::span<const P3> points;
  std::span<const Tri> triangles;
  std::span<const UvCorners> corner_uvs;
};
// Builds the head (copies everything). Breaking the input rules above is an internal fault.
StrandHead strand_head_new(std::span<const HeadLodInput> levels);

// LOD0's closest point of every point among min(candidates, t0) candidates, in input order.
// A LOD0 without triangles gives every point the empty hit; candidates = 0 with a point to
// search and triangles to search is a ValueError.
Buf<SurfaceHit> strand_head_nearest(const StrandHead& head, std::span<const P3> points, std::size_t candidates);

// The two weights as half floats (u in bits 0-15, v in bits 16-31), both divided by their
// rounded sum and rounded again when that sum exceeds 1.
std::uint32_t bary_to_f16_pair(double u, double v) noexcept;

// Roots bound to L levels of a head.
struct BoundRoots {
  vec<vec<std::uint32_t>> half_pairs;   // L lists of one half pair per root
  vec<vec<Tri16>> vertex_triples;       // L lists of the roots' triangles (corners A, B, C)
  vec<vec<std::uint16_t>> used_vertices;  // L lists: every vertex of the triples, ascending, once
  vec<P2> uvs;                          // per root: its LOD0 binding point in UV
  vec<P3> lod0_weights;                 // per root: (u', v', 1 - (u' + v')) from the LOD0 halves

  std::size_t levels() const { return half_pairs.size(); }
  std::size_t roots() const { return uvs.size(); }
};

// Binds the roots to max(1, lod_count) levels. ValueErrors: more levels than the head has, a
// root that is not a finite point, a bound level without triangles while there are roots.
BoundRoots strand_head_bind(const StrandHead& head, std::span<const P3> roots, std::size_t lod_count);

}  // namespace vh::strands

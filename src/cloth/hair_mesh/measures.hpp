// Measures of a triangle mesh shared by the hair mesh analyses, cloth survey and generation, the
// limit stages and the beard fit: per-vertex areas, area-weighted normal sums, unit normals
// turned away from the centroid, per-piece boxes, the nearest head vertex of every hair
// vertex, and area-weighted random points on the surface.
//
// The orders of accumulation, the 1e-12 floor, the -0.0 start of the orientation sum, the
// sign-bit flip and the sample stream are part of each interface: callers compare results bit
// for bit, so none of them may change.
//
// Every vertex number of `triangles` must be below the point count (the Python boundary checks
// it with mesh_triangles_from_array); a number past it is an internal fault here.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"
#include "geometry/kdtree/batch.hpp"
#include "geometry/kdtree/kdtree.hpp"

namespace vh::hair_mesh {

// The face vector of triangle (a, b, c): (b - a) x (c - a), unnormalised; its length is twice
// the triangle's area and it is the zero vector for a degenerate triangle.
inline P3 face_vector(const P3& a, const P3& b, const P3& c) noexcept {
  const double e1x = b[0] - a[0], e1y = b[1] - a[1], e1z = b[2] - a[2];
  const double e2x = c[0] - a[0], e2y = c[1] - a[1], e2z = c[2] - a[2];
  return {e1y * e2z - e1z * e2y, e1z * e2x - e2z * e1x, e1x * e2y - e2x * e1y};
}

// The length of a 3-vector: sqrt((x² + y²) + z²), summed in that order.
inline double vector_length(const P3& v) noexcept { return std::sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]); }

// Per vertex a third of the area of every triangle naming it, added triangle by triangle in
// order (corner 0, 1, 2). Unused vertices keep 0; the values add up to the mesh's area.
Buf<double> vertex_areas(std::span<const P3> points, std::span<const Tri> triangles);

// Per vertex the sum of the face vectors of the triangles naming it, triangle by triangle in
// order (corner 0, 1, 2); not normalised. Unused vertices keep the zero vector.
Buf<P3> vertex_normal_sums(std::span<const P3> points, std::span<const Tri> triangles);

// The normal sums divided by their length, or by 1e-12 when the length is not above 1e-12 (a
// NaN length too); they follow the triangles' winding, with no outward test.
Buf<P3> unit_vertex_normals(std::span<const P3> points, std::span<const Tri> triangles);

// unit_vertex_normals, all turned
// over together, by flipping every sign bit, when the centroid-relative sum
// s = -0.0 + sum over vertices of (p - C) . N is negative; C = (sum of points) * (1 / n).
Buf<P3> orient_normals(std::span<const P3> points, std::span<const Tri> triangles);

// The axis-aligned box of every piece: vertex i (below min(n, pieces.size())) widens the box
// of piece pieces[i] (below piece_count); a NaN coordinate leaves that bound as it is, and a
// piece without vertices keeps (+inf, +inf, +inf) .. (-inf, -inf, -inf).
struct PieceBounds {
  Buf<P3> lo;
  Buf<P3> hi;
};
PieceBounds piece_bounds(std::span<const P3> points, std::span<const std::uint16_t> pieces, std::size_t piece_count);

// The nearest head vertex of every query point (ties to the lower number) and its distance
// sqrt((dx² + dy²) + dz²), in query order, on the worker pool. `tree` is built over
// `head_points`, which must hold at least one point.
Buf<kd::NearestHead> nearest_points_parallel(std::span<const P3> queries, std::span<const P3> head_points,
                                             const kd::KdTree& tree);

// The sample stream: SplitMix64 from this state, three uniform draws per sample (g, u, v).
inline constexpr std::uint64_t kSurfaceSampleState = 0xE1BA9696A1C386FFull;

// `count` area-weighted random points of the surface and the number of each one's triangle, in
// draw order. Sample i draws g, u, v from the stream state kSurfaceSampleState + 3i x the
// SplitMix64 increment: its triangle is the first whose running area share is strictly above g
// (NaN counts as above; capped at t - 1), (u, v) is folded into the triangle when u + v > 1,
// and the point is v (c - a) + (u (b - a) + a). Empty when there is no triangle or no sample;
// a smaller count gives a prefix of a larger one. The caller bounds `count` (32 bytes a sample).
struct SurfaceSamples {
  Buf<P3> points;
  Buf<std::uint64_t> triangles;
};
SurfaceSamples surface_samples(std::span<const P3> points, std::span<const Tri> triangles, std::uint64_t count);

}  // namespace vh::hair_mesh

// Point-to-triangle queries on head meshes: the closest point of a mesh to a point in space
// (`SurfaceHit`) and the triangle whose UV image holds a UV point (`UvHit`).
//
// Both searches first take as candidates the k triangles whose centres lie nearest the query
// in a kd-tree over one centre per triangle (nearest first, ties to the lower triangle number),
// then test only those exactly: a triangle whose centre is not among them is never considered.
// A later candidate replaces the kept one only when it is better by more than 1e-15.
//
// Each search is one parallel loop over the query points (one k-entry candidate list per piece
// of the loop); every point writes its own result slot, so the results are in input order and
// identical at any thread count.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"
#include "geometry/kdtree/kdtree.hpp"

namespace vh::strands {

// A triangle's corners A, B, C in space: one row of 9 float64 (A.x, A.y, A.z, B.x, ...).
using TriCorners = std::array<P3, 3>;
// A triangle's corner UVs: one row of 6 float64 (A.u, A.v, B.u, B.v, C.u, C.v).
using UvCorners = std::array<P2, 3>;
static_assert(sizeof(TriCorners) == 9 * sizeof(double) && sizeof(UvCorners) == 6 * sizeof(double));

// The closest point of a mesh to a query point. The empty hit: weights (0, 0, 0), triangle 0,
// distance +inf.
struct SurfaceHit {
  std::array<double, 3> weights{0.0, 0.0, 0.0};  // barycentric weights of the corners A, B, C
  std::uint32_t triangle = 0;
  double distance = std::numeric_limits<double>::infinity();  // Euclidean, not squared
};

// The triangle whose UV image holds a UV point, with the point's barycentric coordinates
// (negative where it lies outside). The empty hit: triangle 0, weights (0, 0, 0).
struct UvHit {
  std::uint32_t triangle = 0;
  std::array<double, 3> weights{0.0, 0.0, 0.0};
};

// Barycentric weights of the point of triangle ABC closest to p (Voronoi regions, with the
// guards that keep a degenerate triangle free of divisions by zero).
std::array<double, 3> closest_point_weights(const P3& p, const TriCorners& t) noexcept;
// The distance from p to (wA·A + wB·B) + wC·C.
double distance_to_weighted(const P3& p, const TriCorners& t, const std::array<double, 3>& w) noexcept;

// The best of exactly these candidates (in list order); no candidate gives the empty hit. A
// candidate number not below corners.size() is an internal fault.
SurfaceHit nearest_triangle_candidates(const P3& point, std::span<const TriCorners> corners,
                                       std::span<const kd::KdNeighbour> candidates);

// For every point the best of the k triangles with the nearest centres (a tree over `centres`,
// one per corner row, built here). k = 0 or no triangle gives every point the empty hit; k is
// cut to the triangle count.
Buf<SurfaceHit> nearest_triangle_search(std::span<const P3> points, std::span<const TriCorners> corners,
                                        std::span<const P3> centres, std::size_t k);
// The same over a tree the caller built over `centres`.
Buf<SurfaceHit> nearest_triangle_search(std::span<const P3> points, std::span<const TriCorners> corners,
                                        std::span<const P3> centres, const kd::KdTree& tree, std::size_t k);

// (alpha, beta, gamma) of q in the UV triangle, and how far outside it lies (0 inside or on
// the border; NaN coordinates are skipped, a NaN result counts as 0).
struct UvContainment {
  std::array<double, 3> weights;
  double outside;
};
UvContainment uv_containment(const P2& q, const UvCorners& t) noexcept;

// For every UV point the first candidate that contains it, else the least-outside one, with
// the raw coordinates. k = 0 or no triangle gives the empty hit; k is cut to the triangle count.
Buf<UvHit> uv_triangle_search(std::span<const P2> points, std::span<const UvCorners> corner_uvs,
                              std::span<const P2> centres, std::size_t k);
// The same over a given tree (queried only when it holds a point), the chosen weights clamped
// at 0 and divided by their sum (so the empty hit's weights become NaN).
Buf<UvHit> uv_triangle_search_clamped(std::span<const P2> points, std::span<const UvCorners> corner_uvs,
                                      const kd::KdTree& uv_tree, std::span<const P2> centres, std::size_t k);

// A kd-tree over triangle centres (fewer than 2^32 of them; more is a ValueError).
kd::KdTree centre_tree(std::span<const P3> centres);
kd::KdTree centre_tree(std::span<const P2> centres);

}  // namespace vh::strands

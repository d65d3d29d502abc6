// The exposed skin of a head and the hair faces that cross it.
//
// A `Skin` keeps the head triangles that no hair cap covers, split by size into at most two
// `SkinGrid`s (small triangles, then large ones). Each grid files its triangles in a uniform
// grid of cubic cells by centroid, so that a hair face only looks at the skin triangles of the
// cells around it. `skin_crossing_job` runs that search over a list of hair faces on the worker
// pool; `segment_hits_triangle` is its exact test.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"

namespace vh::clipping {

// A triangle's three corner points, in the triangle's own order.
using Corners = std::array<P3, 3>;
// min x, min y, min z, max x, max y, max z.
using Box = std::array<double, 6>;

// Triangles whose centroid lies within this distance of a hair-cap point are under the cap.
constexpr double kCapReach = 0.015;
// Triangles of radius up to this go to the small grid, larger ones to the large grid.
constexpr double kSmallRadius = 0.006;
// The smallest cell edge of a grid.
constexpr double kMinCell = 0.01;
// Boxes are widened by this on every side.
constexpr double kBoxPad = 1e-6;
// Segments whose determinant is at most this in magnitude never hit (absolute threshold).
constexpr double kParallelDet = 1e-14;

// One size class of exposed triangles, numbered 0 .. t - 1 in head-triangle order.
struct SkinGrid {
  vec<Corners> corners;
  vec<P3> centroids;     // ((A + B) + C) / 3
  vec<Box> boxes;        // corner bounds (NaN skipped), widened by kBoxPad
  vec<std::uint32_t> cell_starts;  // cells + 1 running sums
  vec<std::uint32_t> cell_items;   // triangle numbers grouped by cell, ascending in a cell
  double max_radius = 0;
  P3 origin{};           // smallest finite centroid per axis
  double cell = kMinCell;
  std::size_t nx = 1, ny = 1, nz = 1;

  std::size_t size() const { return corners.size(); }
  std::size_t cells() const { return nx * ny * nz; }
};

struct Skin {
  vec<SkinGrid> grids;  // 0, 1 or 2, small then large
};

// Centroid ((A + B) + C) / 3 per axis.
P3 triangle_centroid(const Corners& c) noexcept;
// The largest corner distance from the centroid, NaN distances skipped, starting at the most
// negative finite float64.
double triangle_radius(const Corners& c, const P3& centroid) noexcept;
// Corner bounds per axis (NaN skipped, from +inf / -inf), each side widened by kBoxPad.
Box triangle_box(const Corners& c) noexcept;

// The cell along one axis of `n` cells of edge `cell` from `origin` that holds coordinate v:
// floor((v - origin) / cell), 0 when negative or NaN, saturated, at most n - 1.
std::size_t cell_coordinate(double v, double origin, double cell, std::size_t n) noexcept;

// The grid of size class `size_class` (0: radius <= kSmallRadius, 1: larger) over the exposed
// triangles (exposed[i] != 0), or nothing when that class holds none. A class holds fewer than
// 2^32 triangles (ValueError otherwise). The cell table is kept to at most 8·t + 4096 cells for
// t triangles: centroids that are not finite are left out of the grid's extent, and the cell
// edge is doubled until the table fits (the search only ever gets coarser, never different).
std::optional<SkinGrid> build_skin_grid(std::span<const Corners> corners, std::span<const P3> centroids,
                                        std::span<const double> radii, std::span<const std::uint8_t> exposed,
                                        int size_class);

// The whole build: corners, centroids and radii per head triangle, exposure against the hair
// cap (a triangle is exposed when its centroid is farther than kCapReach from every cap point;
// every triangle without a cap or with an empty one), then the small and the large grid.
Skin build_skin(std::span<const P3> head, std::span<const Tri> triangles, std::span<const P3> haircap);

// Whether the closed segment p-q meets the closed triangle A, B, C (both sides); a segment
// whose determinant is at most kParallelDet in magnitude never hits.
bool segment_hits_triangle(const P3& p, const P3& q, const P3& a, const P3& b, const P3& c) noexcept;

// Whether one hair face crosses any triangle of the skin (the grid search of one face).
bool face_crosses_skin(const Corners& face, const Skin& skin) noexcept;

// The numbers of the crossing faces, ascending, searched on the worker pool.
Buf<std::int64_t> skin_crossing_job(std::span<const Corners> faces, const Skin& skin);

}  // namespace vh::clipping

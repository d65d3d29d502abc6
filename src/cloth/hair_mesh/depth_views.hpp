// Depth views of a triangle mesh: the mesh is centred, turned by each view's 3 x 3 matrix
// (row-major, acting on column vectors), scaled so that rotated coordinates -scale .. +scale
// span samples 0 .. resolution - 1, and every sample keeps the largest depth of the triangles
// that cover it (-inf where none does).
//
// Coverage is inclusive with a tolerance of 1e-7 in barycentric weight, so a sample on an edge
// shared by two triangles is drawn by both; only a strictly greater depth replaces the stored
// one, so the result does not depend on the order of the triangles. Triangles of either winding
// are drawn; those with twice their raster area below 1e-9 are not. The buffer is float64 while
// drawing and is rounded to float32 once at the end.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"

namespace vh::hair_mesh {

// Values of `views` depth images at `resolution` (R * resolution², view, row along v, column
// along u), or MemoryError "The depth views do not fit in memory". The caller checks with it
// before doing anything else.
std::size_t depth_view_values(std::size_t views, std::uint64_t resolution);

// `rotations` holds R = size / 9 whole matrices (values past the last are ignored). Every
// corner of `triangles` must be below the position count. Runs on the calling thread.
Buf<float> views_depth(std::span<const P3> positions, std::span<const Tri> triangles, const P3& centre, double scale,
                       std::span<const double> rotations, std::uint64_t resolution);

}  // namespace vh::hair_mesh

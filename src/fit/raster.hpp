// UV rasters: every fit reasons on the head's UV layout through grids of 1024 x 1024 cells.
//
// Cell (x, y) has the number x + 1024 * y: x is the column and follows u, y is the row and
// follows v (row 0 at v = 0). Cell (x, y) covers raster coordinates U = 1024 u in [x, x + 1) and
// V = 1024 v in [y, y + 1); its centre is ((x + 0.5) / 1024, (y + 0.5) / 1024) in UV. A mask
// holds one byte (0 or 1) per cell, a value grid one float64 per cell, both in cell order.
//
// Distances between cells are city-block steps, with cells outside the grid counting as unset
// (dilation) or set (erosion). Dilation and erosion cost the same for every radius: one
// distance transform in line passes on the worker pool, then one threshold pass.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/memory.hpp"
#include "core/numeric.hpp"
#include "core/views.hpp"
#include "fit/fitter.hpp"

namespace vh::fit {

inline constexpr std::size_t kRasterSide = 1024;
inline constexpr std::size_t kRasterCells = kRasterSide * kRasterSide;

// The column (from u) or row (from v) of a UV coordinate: min(1023, floor(max(0, 1024 u))); NaN
// gives 0, points outside the unit square land in the border column or row.
inline std::uint32_t uv_cell_axis(double u) noexcept {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(kRasterSide - 1, saturating_cast<std::uint64_t>(1024.0 * u)));
}
struct RasterCell {
  std::uint32_t x;  // column
  std::uint32_t y;  // row
};
inline RasterCell uv_cell(const P2& uv) noexcept { return {uv_cell_axis(uv[0]), uv_cell_axis(uv[1])}; }
inline std::size_t uv_cell_index(const P2& uv) noexcept {
  const RasterCell c = uv_cell(uv);
  return static_cast<std::size_t>(c.x) + kRasterSide * c.y;
}

// The pixel of an image (rows x columns, row 0 at the top, that is v = 1) that cell (x, y)
// reads: column min(C - 1, floor((x + 0.5) / 1024 * C)), row
// min(R - 1, floor(max(0, (1 - (y + 0.5) / 1024) * R))). The image needs a pixel.
struct ImagePixel {
  std::size_t row;
  std::size_t column;
};
ImagePixel image_pixel(std::size_t x, std::size_t y, std::size_t rows, std::size_t columns);

// The zone's triangles drawn into a mask (cells whose centre lies in a triangle's UV image,
// within 1e-6 in barycentric terms; corners collinear within 1e-12 draw nothing), closed by 3
// cells, then dilated by `grow` cells when grow is not 0. A triangle number past the corner
// records is an internal fault.
Buf<std::uint8_t> zone_raster(std::span<const UvCorners> corner_uv, std::span<const std::uint32_t> zone,
                              std::uint64_t grow);

// 1 in the cell of every UV point.
Buf<std::uint8_t> uv_points_raster(std::span<const P2> uvs);
// Per cell the number of UV points in it.
Buf<double> uv_count_raster(std::span<const P2> uvs);

// The world length of one cell over the listed triangles: the median over the list of
// sqrt(3-D area / max(UV area, 1e-12)) per entry (a repeated triangle counts again), / 1024.
// Entries must be below min(triangles, corner records) and the list non-empty (internal faults).
double zone_texel_size(std::span<const P3> points, std::span<const Tri> triangles,
                       std::span<const UvCorners> corner_uv, std::span<const std::uint32_t> list);

// Sets exactly the cells within city-block distance r of a set (non-zero) cell; cells outside
// the grid count as unset. r = 0 gives a copy; a mask without a set cell stays empty for every r.
// r is compared as an unsigned 32-bit number, larger values saturate.
Buf<std::uint8_t> mask_dilate(std::span<const std::uint8_t> mask, std::size_t rows, std::size_t columns,
                              std::uint64_t r);
// Keeps exactly the cells of value 1 whose every cell within city-block distance r, and every
// point outside the grid within r, holds 1 (a border cell is 1 step from the outside). r = 0
// keeps the cells of value 1. r saturates as for mask_dilate.
Buf<std::uint8_t> mask_erode(std::span<const std::uint8_t> mask, std::size_t rows, std::size_t columns,
                             std::uint64_t r);
// Dilation by r, then erosion by r; r = 0 gives a copy.
Buf<std::uint8_t> mask_close(std::span<const std::uint8_t> mask, std::size_t rows, std::size_t columns,
                             std::uint64_t r);
// The same on a UV raster (1024 x 1024 cells; a shorter mask is an internal fault).
inline Buf<std::uint8_t> mask_erode(std::span<const std::uint8_t> mask, std::uint64_t r) {
  return mask_erode(mask, kRasterSide, kRasterSide, r);
}
inline Buf<std::uint8_t> mask_close(std::span<const std::uint8_t> mask, std::uint64_t r) {
  return mask_close(mask, kRasterSide, kRasterSide, r);
}

// The p-th percentile of a copy of `values` (the caller's order is kept). Empty: internal fault.
double percentile_copy(std::span<const double> values, double p);

}  // namespace vh::fit

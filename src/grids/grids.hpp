// Image grids: transforms of mask grids (nearest sites, Euclidean and city-block distances,
// component labels) and the float64 grid filters (median, minimum, linear zoom).
//
// Plain C++ without Python types; later subsystems include this header directly.
//
// Grid convention: a flat row-major array of rows x columns cells, cell (r, c) at index
// r * columns + c; r is the vertical coordinate (y), c the horizontal one (x). Masks hold one
// byte per cell; a non-zero byte is a set cell (a site).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/memory.hpp"

namespace vh::grids {

// Distance between neighbouring rows and between neighbouring columns.
struct Spacing {
  double row = 1.0;
  double column = 1.0;
};

// The nearest site of a cell.
struct Site {
  std::uint64_t row;
  std::uint64_t column;
};

// --- transforms -------------------------------------------------------------------------

// Exact Euclidean feature transform (linear time, columns first, then rows). For every cell in
// row-major order, the (row, column) of a nearest site under `spacing`; among equally near
// sites the one in the lowest column, then the lowest row; a site names itself. Nothing
// (nullopt) when no byte of the mask is set, also for a grid without cells. The mask must hold
// at least rows * columns bytes. Runs its line passes on the worker pool; the result does not
// depend on the thread count.
std::optional<vec<Site>> grid_nearest_sites(std::span<const std::uint8_t> mask, std::size_t rows,
                                            std::size_t columns, Spacing spacing);

// The same transform with the record-and-envelope arithmetic in float64 for every spacing
// (grid_nearest_sites takes an exact integer road for unit spacing; the two agree).
std::optional<vec<Site>> grid_nearest_sites_float(std::span<const std::uint8_t> mask, std::size_t rows,
                                                  std::size_t columns, Spacing spacing);

// Euclidean distance in cells from every cell to its nearest set cell (hypot of the row and
// column differences); +infinity everywhere when no cell is set.
Buf<double> grid_distance_transform_core(std::span<const std::uint8_t> mask, std::size_t rows,
                                         std::size_t columns);

// City-block steps from every cell to the nearest set cell, at most rows + columns + 2. With
// `outside_is_set` the cells outside the grid count as set (a border cell is at most 1 away).
// Single-threaded.
Buf<std::uint32_t> grid_city_block_distance(std::span<const std::uint8_t> mask, std::size_t rows,
                                            std::size_t columns, bool outside_is_set);

// 4-connected components of a 1024 x 1024 mask (at least 1,048,576 bytes read as 1024 rows of
// 1024), numbered from 1 in the order of their first cell in row-major order; 0 marks clear
// cells. Single-threaded.
constexpr std::size_t kLabelSide = 1024;
struct Labels {
  Buf<std::uint32_t> labels;  // 1024 * 1024 labels, row-major
  std::uint32_t count = 0;
};
Labels grid_label_components(std::span<const std::uint8_t> mask);

// --- filters ----------------------------------------------------------------------------

// Edge rule `reflect`: position j on a line of m cells (m >= 1) reads cell g = j mod 2m when
// g < m, else 2m - 1 - g (the edge value repeated: ... c b a | a b c ... c b a | a b c ...).
std::size_t reflect_index(__int128 j, std::size_t m) noexcept;

// Window offsets of a filter of `size` cells (size >= 1): lo = -(size / 2), hi = size - size / 2 - 1.
struct Window {
  std::int64_t lo;
  std::int64_t hi;
};
Window filter_window(std::uint64_t size) noexcept;

// Median of the size x size window of every cell under `reflect`: the value at position
// size * size / 2 (from 0) of the window's values in ascending IEEE total order (the upper middle
// value for an even size). `grid` and `out` hold rows * columns values; one output row per task
// on the worker pool. MemoryError when the window cannot be gathered.
void grid_median_rows(std::span<const double> grid, std::size_t rows, std::size_t columns, std::uint64_t size,
                      std::span<double> out);

// The two passes of the minimum filter (NaN ignored; equal values keep the later one in window
// order, so a window with -0 and +0 keeps the sign of the later zero; +inf for a window of NaN
// only). Rows pass: out[r][c] = running minimum of grid[r][reflect(c + j)], j = lo .. hi.
// Columns pass: out[r][c] = running minimum of grid[reflect(r + i)][c], i = lo .. hi.
void grid_minimum_rows(std::span<const double> grid, std::size_t rows, std::size_t columns, std::uint64_t size,
                       std::span<double> out);
void grid_minimum_columns(std::span<const double> grid, std::size_t rows, std::size_t columns,
                          std::uint64_t size, std::span<double> out);

// Whole filters: new rows x columns grids (size >= 1; sizes past the grid are fine).
Buf<double> grid_median_filter_core(std::span<const double> grid, std::size_t rows, std::size_t columns,
                                    std::uint64_t size);
Buf<double> grid_minimum_filter_core(std::span<const double> grid, std::size_t rows, std::size_t columns,
                                     std::uint64_t size);

// Bilinear resampling with the corners aligned to out_rows x out_columns cells. Every size must
// be at least 1 (the caller checks); MemoryError when the result cannot be held.
Buf<double> grid_zoom_linear_core(std::span<const double> grid, std::size_t rows, std::size_t columns,
                                  std::size_t out_rows, std::size_t out_columns);

}  // namespace vh::grids

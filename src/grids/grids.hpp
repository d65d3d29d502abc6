// Image grids: transforms of mask grids (nearest sites, Euclidean and city-block distances,
// component labels), the float64 grid filters (median, minimum, linear zoom), Gaussian smoothing,
// gradients, FFT correlation and the best-shift search of stamps.
//
// Plain C++ without Python types; later subsystems include this header directly.
//
// Grid convention: a flat row-major array of rows x columns cells, cell (r, c) at index
// r * columns + c; r is the vertical coordinate (y), c the horizontal one (x). Masks hold one
// byte per cell; a non-zero byte is a set cell (a site).
#pragma once
#include <cstddef>
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"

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
  Buf<std::uint32_t> labels;  // one label per cell (1024 * 1024 here), row-major
  std::uint32_t count = 0;
};
Labels grid_label_components(std::span<const std::uint8_t> mask);
// The same over a mask of rows x columns cells (fewer than 2^32; at least that many bytes).
Labels grid_label_components(std::span<const std::uint8_t> mask, std::size_t rows, std::size_t columns);

// --- filters ----------------------------------------------------------------------------

// Edge rules: where position j (any integer, before or past the ends) of a line of m cells
// (m >= 1) reads.
// `reflect`: g = j mod 2m; cell g when g < m, else 2m - 1 - g (the edge value repeated:
// ... c b a | a b c ... c b a | a b c ...).
std::size_t reflect_index(__int128 j, std::size_t m) noexcept;
// `mirror`: cell 0 when m = 1; else g = j mod (2m - 2); cell g when g < m, else 2m - 2 - g (the edge
// value not repeated: ... c b | a b c | b a ...).
std::size_t mirror_index(__int128 j, std::size_t m) noexcept;
// `nearest`: j clamped to 0 .. m - 1.
std::size_t nearest_index(__int128 j, std::size_t m) noexcept;

enum class EdgeMode : int { reflect = 0, mirror = 1, nearest = 2 };
// Mode codes as callers pass them: 0 reflect, 1 mirror, any other code nearest.
EdgeMode edge_mode_from_code(std::int64_t code) noexcept;
std::size_t edge_index(EdgeMode mode, __int128 j, std::size_t m) noexcept;

// rows * columns; an internal fault when the product overflows (callers pass grids that exist).
std::size_t grid_cells(std::size_t rows, std::size_t columns);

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

// --- Gaussian smoothing -------------------------------------------------------------------
//
// Every smoothed value is the sum over the kernel's taps, in tap order, of tap x value, formed
// from +0.0 with separate multiplies and adds; the passes split their work over the pool for
// speed only, so results are the same at any thread count.

// 2r + 1 taps for offsets -r .. r, r = 4 sigma + 0.5 truncated (saturating; NaN gives 0): exp of
// (k * k) * -0.5 / (sigma * sigma), divided by their sum taken in order from -0.0. Empty when r < 0
// (sigma <= -0.375); a sigma of 0 or NaN gives one NaN tap. MemoryError for a kernel that cannot
// be held.
vec<double> gaussian_kernel(double sigma);

// How a column pass combines the vertical sum b of a cell with the value t the target holds.
enum class Combine {
  replace,       // b
  sharpen_byte,  // (t - b) + t, clamped to 0 .. 255, truncated to a whole number
  detail_byte,   // (t - b) + 128, clamped to 0 .. 255, truncated to a whole number
  detail,        // (t - b) + 128, clamped to 0 .. 255
};

// target[r][c] = horizontal sum of source row r around column c (positions past the ends by
// `mode`). Both grids hold rows x columns cells (columns >= 1); one task per range of rows.
void gaussian_rows_pass(std::span<const double> source, std::span<double> target, std::size_t rows,
                        std::size_t columns, std::span<const double> kernel, EdgeMode mode);
// target[r][c] = combine(target[r][c], vertical sum of source column c around row r); bands of 64
// rows in tiles of 16 columns.
void gaussian_columns_pass(std::span<const double> source, std::span<double> target, std::size_t rows,
                           std::size_t columns, std::span<const double> kernel, EdgeMode mode, Combine combine);

// A new rows x columns grid: the rows pass and the columns pass of gaussian_kernel(sigma), both
// `reflect`, rule `replace`. The input is not changed; no rows gives an empty grid.
Buf<double> gaussian_blur_grid(std::span<const double> grid, std::size_t rows, std::size_t columns, double sigma);

// The profile smoothed with gaussian_kernel(sigma), positions past the ends by `mode`. An empty
// profile gives an empty result; an empty kernel is a fault (callers pass positive sigmas).
vec<double> gaussian_smooth_profile(std::span<const double> profile, double sigma, EdgeMode mode);

// --- gradients, FFT and spectrum correlation --------------------------------------------------

// Finite differences along each line: with `along_rows` between neighbouring columns of a row
// (d/dx), else between neighbouring rows of a column (d/dy); (next - this) at the first cell,
// (this - previous) at the last, (next - previous) / 2 inside. A line of one cell gives 0.
Buf<double> grid_gradient(std::span<const double> grid, std::size_t rows, std::size_t columns, bool along_rows);
// The same for cells of three values (x, y, z), each component on its own.
Buf<P3> grid_gradient_strided(std::span<const P3> grid, std::size_t rows, std::size_t columns, bool along_rows);

struct Complex {
  double re = 0.0;
  double im = 0.0;
};

// In-place radix-2 transform of n complex values (n a power of two, or 0): bit-reversed order,
// then stages whose twiddles come from one sine and cosine by rotation; the inverse is scaled by
// 1 / n, the forward transform is not.
void fft_radix2(Complex* values, std::size_t n, bool inverse);
// Rows, then columns, of a rows x columns complex grid (both powers of two).
void fft_2d(Complex* values, std::size_t rows, std::size_t columns, bool inverse);

// The forward 2-D transform of a window zero-padded to powers of two (at least rows + 2 pad by
// columns + 2 pad), the window in the top-left corner. Made once, read by any number of threads.
struct Spectrum {
  vec<Complex> values;
  std::size_t rows = 0;
  std::size_t columns = 0;
};
Spectrum padded_spectrum(std::span<const double> window, std::size_t rows, std::size_t columns, std::size_t pad);

// (2 reach + 1)^2 correlation scores of a patch (rows x columns, no larger than the spectrum's
// grid) with the window: for dy = -reach .. reach (outer), dx likewise (inner), the sum of
// patch(y, x) * window(y + dy, x + dx); shifts past the pad wrap around the padded grid.
vec<double> spectrum_correlate(const Spectrum& spectrum, std::span<const double> patch, std::size_t rows,
                               std::size_t columns, std::int64_t reach);
// The same with working memory a caller reuses over many correlations (a padded grid comes from
// the system, page faults and all, when it is allocated afresh).
struct CorrelateScratch {
  vec<Complex> grid;
  vec<Complex> twiddles;
  vec<Complex> columns;
};
vec<double> spectrum_correlate(const Spectrum& spectrum, std::span<const double> patch, std::size_t rows,
                               std::size_t columns, std::int64_t reach, CorrelateScratch& scratch);

// --- best stamp shifts ----------------------------------------------------------------------

// A stamp: cells of the image, (row, column) each.
using StampCell = std::array<std::int64_t, 2>;
using Stamp = std::span<const StampCell>;

// Per stamp, side 0 then side 1 (columns below `split`, then from `split` on): the best
// correlation of the image with the blurred stamp over shifts of up to `span` cells along each
// axis, the index of that shift ((drow + span) * (2 span + 1) + dcolumn + span) and the blurred
// stamp's norm on that side. Cells must lie inside the image; span is at most 256.
Buf<double> grid_best_shifts_core(std::span<const float> image, std::size_t rows, std::size_t columns,
                                  std::span<const Stamp> stamps, double sigma, std::uint64_t span,
                                  std::uint64_t split);

}  // namespace vh::grids

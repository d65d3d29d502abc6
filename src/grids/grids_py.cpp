// Python entries of the image-grid functions.
#include "grids/grids_py.hpp"

#include "grids/grids.hpp"
#include "lib/call.hpp"

namespace vh::grids {

namespace {
using namespace vh::py;

// Reads a 2-D bool mask, views its cells as bytes and returns the core's result as an array with
// the mask's rows and columns.
PyObject* grid_distance_transform(Call& c) {
  auto mask = c.array<bool, 2>(0);
  GridArg<std::uint8_t> g = grid_arg<bool, std::uint8_t>(mask);
  // Whether any cell is set decides the passes that follow: one read, into the module's memory.
  const vec<std::uint8_t> cells = owned_logical(g);
  // The lambda reads only the owned `cells` and the sizes, so no Python object is touched while
  // the lock is released.
  auto out = nogil([&] { return grid_distance_transform_core(cells, g.rows, g.columns); });
  return array_from_flat(std::move(out), g.rows, g.columns).release();
}
VH_FUNCTION(grid_distance_transform, "grid_distance_transform(mask)");

PyObject* grid_zoom_linear(Call& c) {
  auto grid = c.array<double, 2>(0);
  const std::uint64_t out_rows = c.u64(1);
  const std::uint64_t out_columns = c.u64(2);
  GridArg<double> g = grid_arg<double, double>(grid);
  // An empty input or output size on either axis raises ValueError before any work: a 0 x 5 grid
  // or a zoom to 3 x 0 both fail here.
  if (out_columns == 0 || out_rows == 0 || g.rows == 0 || g.columns == 0)
    value_error("Grid dimensions must be non-empty");
  auto out = nogil([&] {
    // `copy` lives inside the lambda, so a transposed copy made by logical_cells stays valid until
    // the core returns.
    vec<double> copy;
    return grid_zoom_linear_core(logical_cells(g, copy), g.rows, g.columns, out_rows, out_columns);
  });
  return array_from_flat(std::move(out), out_rows, out_columns).release();
}
VH_FUNCTION(grid_zoom_linear, "grid_zoom_linear(grid, out_rows, out_columns)");

// Shared entry for the size-based filters. The result has the input grid's shape, and a size of 0
// raises ValueError before the grid is read.
template <Buf<double> (*Filter)(std::span<const double>, std::size_t, std::size_t, std::uint64_t)>
PyObject* run_filter(Call& c) {
  auto grid = c.array<double, 2>(0);
  const std::uint64_t size = c.u64(1);
  if (size == 0) value_error("Filter size must be at least 1");
  GridArg<double> g = grid_arg<double, double>(grid);
  auto out = nogil([&] {
    vec<double> copy;
    return Filter(logical_cells(g, copy), g.rows, g.columns, size);
  });
  return array_from_flat(std::move(out), g.rows, g.columns).release();
}

PyObject* grid_median_filter(Call& c) { return run_filter<grid_median_filter_core>(c); }
VH_FUNCTION(grid_median_filter, "grid_median_filter(grid, size)");

PyObject* grid_minimum_filter(Call& c) { return run_filter<grid_minimum_filter_core>(c); }
VH_FUNCTION(grid_minimum_filter, "grid_minimum_filter(grid, size)");

// Checks the image, the stamp cells and the stamp starts, then builds stamps that view the
// module's copy of the cells. The search runs with the lock released.
PyObject* grid_best_shifts(Call& c) {
  auto image = c.array<float, 2>(0);
  auto cells_arr = c.array<std::int64_t, 2>(1);
  auto starts_arr = c.array<std::int64_t, 1>(2);
  const double sigma = c.f64(3);
  const std::uint64_t span = c.u64(4);
  const std::uint64_t split = c.u64(5);

  GridArg<float> g = grid_arg<float, float>(image);
  // The stamp jobs write at the cells they read: the checked cells are the module's copy.
  const vec<std::array<std::int64_t, 2>> cells = owned(rows_from_array<std::int64_t, 2>(cells_arr));
  // Checks every cell against the image bounds, so the core can index the image without checking
  // again.
  for (const auto& cell : cells) {
    if (cell[0] < 0 || cell[1] < 0 || static_cast<std::uint64_t>(cell[0]) >= g.rows ||
        static_cast<std::uint64_t>(cell[1]) >= g.columns)
      value_error("A stamp cell is outside the image");
  }
  const vec<std::size_t> starts = indices_from_array(contiguous(starts_arr), cells.size() + 1);
  // Starts must end at the cell count and never fall. With 3 cells, {0, 2, 3} gives stamps of 2
  // cells and 1 cell, {0, 0, 3} gives an empty first stamp, and {0, 3, 2} raises.
  if (starts.empty() || starts.back() != cells.size()) value_error("Stamp starts must rise to the cell count");
  for (std::size_t i = 1; i < starts.size(); ++i)
    if (starts[i] < starts[i - 1]) value_error("Stamp starts must rise to the cell count");
  // The kernel radius is 4 sigma: past 256 (or at +inf) it saturates and 2r + 1 overflows.
  if (sigma > 256.0) value_error("The blur sigma must be at most 256");
  // Every worker holds (2 span + 1)^2 accumulators per side.
  if (span > 256) value_error("The shift span must be at most 256");

  // `starts` is non-empty here, so k is at least 0. Stamp s covers cells starts[s] up to starts[s
  // + 1].
  const std::size_t k = starts.size() - 1;
  vec<grids::Stamp> stamps(k);
  // Each checked cell is a pair of int64 values and is viewed as a StampCell. The stamps point
  // into `cells`, which must outlive the call to the core.
  const auto* rows = reinterpret_cast<const grids::StampCell*>(cells.data());
  for (std::size_t s = 0; s < k; ++s) stamps[s] = grids::Stamp(rows + starts[s], starts[s + 1] - starts[s]);
  auto out = nogil([&] {
    vec<float> copy;
    return grid_best_shifts_core(logical_cells(g, copy), g.rows, g.columns, stamps, sigma, span, split);
  });
  return image_from_flat(std::move(out), k, 2).release();
}
VH_FUNCTION(grid_best_shifts, "grid_best_shifts(image, cells, starts, sigma, span, split)");

}  // namespace
}  // namespace vh::grids

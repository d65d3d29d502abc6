// Python entries of the image-grid functions.
#include "grids/grids_py.hpp"

#include "grids/grids.hpp"
#include "lib/call.hpp"

namespace vh::grids {

namespace {
using namespace vh::py;

PyObject* grid_distance_transform(Call& c) {
  auto mask = c.array<bool, 2>(0);
  GridArg<std::uint8_t> g = grid_arg<bool, std::uint8_t>(mask);
  auto out = nogil([&] {
    vec<std::uint8_t> copy;
    return grid_distance_transform_core(logical_cells(g, copy), g.rows, g.columns);
  });
  return array_from_flat(std::move(out), g.rows, g.columns).release();
}
VH_FUNCTION(grid_distance_transform, "grid_distance_transform(mask)");

PyObject* grid_zoom_linear(Call& c) {
  auto grid = c.array<double, 2>(0);
  const std::uint64_t out_rows = c.u64(1);
  const std::uint64_t out_columns = c.u64(2);
  GridArg<double> g = grid_arg<double, double>(grid);
  if (out_columns == 0 || out_rows == 0 || g.rows == 0 || g.columns == 0)
    value_error("Grid dimensions must be non-empty");
  auto out = nogil([&] {
    vec<double> copy;
    return grid_zoom_linear_core(logical_cells(g, copy), g.rows, g.columns, out_rows, out_columns);
  });
  return array_from_flat(std::move(out), out_rows, out_columns).release();
}
VH_FUNCTION(grid_zoom_linear, "grid_zoom_linear(grid, out_rows, out_columns)");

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

}  // namespace
}  // namespace vh::grids

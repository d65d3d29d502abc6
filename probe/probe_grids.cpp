// Probe entries of the native grid transforms that Python cannot reach otherwise.
#include "grids/grids.hpp"
#include "grids/grids_py.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "probe/probe.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;

// (site rows, site columns) as two int64 (rows, columns) arrays, or None without a site.
// `float_road` forces the float64 record road whatever the spacing.
PyObject* grid_nearest_sites(Call& c) {
  auto mask = c.array<std::uint8_t, 2>(0);
  const double row_spacing = c.f64_or(1, 1.0);
  const double column_spacing = c.f64_or(2, 1.0);
  const bool float_road = c.present(3) && c.boolean(3);
  auto g = grids::grid_arg<std::uint8_t, std::uint8_t>(mask);
  auto sites = nogil([&] {
    vec<std::uint8_t> copy;
    auto cells = grids::logical_cells(g, copy);
    const grids::Spacing s{row_spacing, column_spacing};
    return float_road ? grids::grid_nearest_sites_float(cells, g.rows, g.columns, s)
                      : grids::grid_nearest_sites(cells, g.rows, g.columns, s);
  });
  if (!sites) Py_RETURN_NONE;
  Buf<std::int64_t> rows(sites->size()), cols(sites->size());
  for (std::size_t i = 0; i < sites->size(); ++i) {
    rows[i] = static_cast<std::int64_t>((*sites)[i].row);
    cols[i] = static_cast<std::int64_t>((*sites)[i].column);
  }
  Ref a = array_from_flat(std::move(rows), g.rows, g.columns);
  Ref b = array_from_flat(std::move(cols), g.rows, g.columns);
  return PyTuple_Pack(2, a.get(), b.get());
}
VH_PROBE(grid_nearest_sites, "grid_nearest_sites(mask, row_spacing=None, column_spacing=None, float_road=None)");

PyObject* grid_city_block_distance(Call& c) {
  auto mask = c.array<std::uint8_t, 2>(0);
  const bool outside_is_set = c.boolean(1);
  auto g = grids::grid_arg<std::uint8_t, std::uint8_t>(mask);
  auto d = nogil([&] {
    vec<std::uint8_t> copy;
    return grids::grid_city_block_distance(grids::logical_cells(g, copy), g.rows, g.columns, outside_is_set);
  });
  return array_from_flat(std::move(d), g.rows, g.columns).release();
}
VH_PROBE(grid_city_block_distance, "grid_city_block_distance(mask, outside_is_set)");

// Labels of a (1024, 1024) uint8 mask: (uint32 labels, count).
PyObject* grid_label_components(Call& c) {
  auto mask = c.array<std::uint8_t, 2>(0);
  auto g = grids::grid_arg<std::uint8_t, std::uint8_t>(mask);
  if (g.rows != grids::kLabelSide || g.columns != grids::kLabelSide) value_error("The label mask must be 1024 by 1024");
  auto r = nogil([&] {
    vec<std::uint8_t> copy;
    return grids::grid_label_components(grids::logical_cells(g, copy));
  });
  Ref a = array_from_flat(std::move(r.labels), grids::kLabelSide, grids::kLabelSide);
  Ref n = Ref(PyLong_FromUnsignedLong(r.count));
  return PyTuple_Pack(2, a.get(), n.get());
}
VH_PROBE(grid_label_components, "grid_label_components(mask)");

PyObject* grid_distance_core(Call& c) {
  auto mask = c.array<std::uint8_t, 2>(0);
  auto g = grids::grid_arg<std::uint8_t, std::uint8_t>(mask);
  auto d = nogil([&] {
    vec<std::uint8_t> copy;
    return grids::grid_distance_transform_core(grids::logical_cells(g, copy), g.rows, g.columns);
  });
  return array_from_flat(std::move(d), g.rows, g.columns).release();
}
VH_PROBE(grid_distance_core, "grid_distance_core(mask)");

// One pass of the minimum filter: axis 1 runs along the rows, axis 0 along the columns.
PyObject* grid_minimum_pass(Call& c) {
  auto grid = c.array<double, 2>(0);
  const std::uint64_t size = c.u64(1);
  const std::int64_t axis = c.i64(2);
  if (size == 0) value_error("Filter size must be at least 1");
  auto g = grids::grid_arg<double, double>(grid);
  auto out = nogil([&] {
    vec<double> copy;
    auto cells = grids::logical_cells(g, copy);
    Buf<double> o(cells.size());
    if (axis == 1) grids::grid_minimum_rows(cells, g.rows, g.columns, size, {o.data(), o.size()});
    else grids::grid_minimum_columns(cells, g.rows, g.columns, size, {o.data(), o.size()});
    return o;
  });
  return array_from_flat(std::move(out), g.rows, g.columns).release();
}
VH_PROBE(grid_minimum_pass, "grid_minimum_pass(grid, size, axis)");

}  // namespace
}  // namespace vh::probe

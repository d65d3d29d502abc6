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
  // The row and column spacings default to 1.0 when they are absent.
  const double row_spacing = c.f64_or(1, 1.0);
  const double column_spacing = c.f64_or(2, 1.0);
  // The float road is used only when argument 3 is present and true.
  const bool float_road = c.present(3) && c.boolean(3);
  auto g = grids::grid_arg<std::uint8_t, std::uint8_t>(mask);
  auto sites = nogil([&] {
    // The copy is a scratch buffer for logical_cells. It is declared inside the lambda so it lives
    // as long as the cells that may point into it.
    vec<std::uint8_t> copy;
    auto cells = grids::logical_cells(g, copy);
    const grids::Spacing s{row_spacing, column_spacing};
    // The flag only chooses between the float64 road and the default road. Both roads take the
    // same cells, grid size and spacing.
    return float_road ? grids::grid_nearest_sites_float(cells, g.rows, g.columns, s)
                      : grids::grid_nearest_sites(cells, g.rows, g.columns, s);
  });
  // An empty optional result, meaning the grid has no site, is returned as None.
  if (!sites) Py_RETURN_NONE;
  // Sites are split into row and column arrays, each reshaped to the mask's shape. For example, a
  // 3 by 4 mask gives 12 sites and two (3, 4) arrays.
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
  // outside_is_set is passed straight to grid_city_block_distance.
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
  // The grid side is checked against grids::kLabelSide before the labelling runs.
  if (g.rows != grids::kLabelSide || g.columns != grids::kLabelSide) value_error("The label mask must be 1024 by 1024");
  auto r = nogil([&] {
    vec<std::uint8_t> copy;
    return grids::grid_label_components(grids::logical_cells(g, copy));
  });
  // The labels are reshaped to the fixed side. The count is returned beside them as a Python int.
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
  // The size is unsigned, so only zero needs rejecting.
  const std::uint64_t size = c.u64(1);
  // An axis of 1 runs grid_minimum_rows. Any other value, not only 0, runs grid_minimum_columns.
  const std::int64_t axis = c.i64(2);
  if (size == 0) value_error("Filter size must be at least 1");
  auto g = grids::grid_arg<double, double>(grid);
  auto out = nogil([&] {
    vec<double> copy;
    auto cells = grids::logical_cells(g, copy);
    // The output buffer has the same number of cells as the input and is filled by the chosen
    // pass.
    Buf<double> o(cells.size());
    if (axis == 1) grids::grid_minimum_rows(cells, g.rows, g.columns, size, {o.data(), o.size()});
    else grids::grid_minimum_columns(cells, g.rows, g.columns, size, {o.data(), o.size()});
    return o;
  });
  return array_from_flat(std::move(out), g.rows, g.columns).release();
}
VH_PROBE(grid_minimum_pass, "grid_minimum_pass(grid, size, axis)");

// --- Gaussian smoothing, gradients, FFT -------------------------------------------------------

Buf<double> to_buf(std::span<const double> v) {
  Buf<double> b(v.size());
  std::copy(v.begin(), v.end(), b.begin());
  return b;
}

PyObject* gaussian_kernel(Call& c) {
  const double sigma = c.f64(0);
  // The kernel is computed from sigma alone with the lock held, then copied into an array.
  auto k = grids::gaussian_kernel(sigma);
  return array_from_vec(to_buf(k)).release();
}
VH_PROBE(gaussian_kernel, "gaussian_kernel(sigma)");

PyObject* gaussian_blur_grid(Call& c) {
  auto grid = c.array<double, 2>(0);
  const double sigma = c.f64(1);
  auto g = grids::grid_arg<double, double>(grid);
  // Zero columns are rejected here, before the lock is released.
  if (g.columns == 0) value_error("A smoothed grid needs columns");
  auto out = nogil([&] {
    vec<double> copy;
    return grids::gaussian_blur_grid(grids::logical_cells(g, copy), g.rows, g.columns, sigma);
  });
  return array_from_flat(std::move(out), g.rows, g.columns).release();
}
VH_PROBE(gaussian_blur_grid, "gaussian_blur_grid(grid, sigma)");

// Codes 0 to 2 map to their named rules. Any other code, including negatives and values above 3,
// maps to detail.
grids::Combine combine_from(std::int64_t code) {
  switch (code) {
    case 0: return grids::Combine::replace;
    case 1: return grids::Combine::sharpen_byte;
    case 2: return grids::Combine::detail_byte;
    default: return grids::Combine::detail;
  }
}

// One pass: axis 1 is the rows pass (target ignored), axis 0 the columns pass with the combine
// rule (0 replace, 1 sharpen_byte, 2 detail_byte, 3 detail) over a copy of `target`.
PyObject* gaussian_pass(Call& c) {
  auto source = c.array<double, 2>(0);
  auto target = c.array<double, 2>(1);
  auto kernel = c.array<double, 1>(2);
  const std::int64_t mode = c.i64(3);
  const std::int64_t axis = c.i64(4);
  const std::int64_t combine = c.i64(5);
  auto s = grids::grid_arg<double, double>(source);
  auto t = grids::grid_arg<double, double>(target);
  // The output starts as a copy of the target and is filled through the source's shape, so the two
  // shapes must match.
  if (s.rows != t.rows || s.columns != t.columns) value_error("source and target differ in shape");
  if (s.columns == 0) value_error("A smoothed grid needs columns");
  auto k = contiguous(kernel);
  auto out = nogil([&] {
    vec<double> c1, c2;
    auto src = grids::logical_cells(s, c1);
    // The output begins as the target's values in logical order. The columns pass combines into
    // them under the chosen rule.
    Buf<double> o = to_buf(grids::logical_cells(t, c2));
    // An axis of 1 runs the rows pass. Any other value runs the columns pass, and only that pass
    // uses the combine code.
    if (axis == 1) grids::gaussian_rows_pass(src, {o.data(), o.size()}, s.rows, s.columns, k, grids::edge_mode_from_code(mode));
    else grids::gaussian_columns_pass(src, {o.data(), o.size()}, s.rows, s.columns, k, grids::edge_mode_from_code(mode), combine_from(combine));
    return o;
  });
  return array_from_flat(std::move(out), s.rows, s.columns).release();
}
VH_PROBE(gaussian_pass, "gaussian_pass(source, target, kernel, mode, axis, combine)");

PyObject* gaussian_smooth_profile(Call& c) {
  auto profile = c.array<double, 1>(0);
  const double sigma = c.f64(1);
  const std::int64_t mode = c.i64(2);
  auto p = contiguous(profile);
  // The profile is made contiguous first, and the edge mode is decoded from its code before
  // smoothing.
  auto out = nogil([&] { return grids::gaussian_smooth_profile(p, sigma, grids::edge_mode_from_code(mode)); });
  return array_from_vec(to_buf(out)).release();
}
VH_PROBE(gaussian_smooth_profile, "gaussian_smooth_profile(profile, sigma, mode)");

PyObject* grid_gradient(Call& c) {
  auto grid = c.array<double, 2>(0);
  // The along_rows flag is passed unchanged to grid_gradient.
  const bool along_rows = c.boolean(1);
  auto g = grids::grid_arg<double, double>(grid);
  auto out = nogil([&] {
    vec<double> copy;
    return grids::grid_gradient(grids::logical_cells(g, copy), g.rows, g.columns, along_rows);
  });
  return array_from_flat(std::move(out), g.rows, g.columns).release();
}
VH_PROBE(grid_gradient, "grid_gradient(grid, along_rows)");

// (rows, columns, 3) float64 grid of three-value cells.
PyObject* grid_gradient_strided(Call& c) {
  auto grid = c.array<double, 3>(0);
  const bool along_rows = c.boolean(1);
  auto g = logical_arg(grid);
  // Only the third dimension is checked here. The cells are then read as triples.
  if (g.shape[2] != 3) value_error("cells of three values");
  auto out = nogil([&] {
    vec<double> copy;
    auto v = logical_values(g, copy);
    // The logical values are viewed as P3 triples, giving v.size() / 3 cells. For example, a (2,
    // 5, 3) grid gives 30 values and 10 cells.
    std::span<const P3> cells{reinterpret_cast<const P3*>(v.data()), v.size() / 3};
    auto o = grids::grid_gradient_strided(cells, g.shape[0], g.shape[1], along_rows);
    Buf<double> flat(3 * o.size());
    // The three-value results are flattened back so that image_from_flat can shape them as (rows,
    // columns, 3).
    for (std::size_t i = 0; i < o.size(); ++i)
      for (int k = 0; k < 3; ++k) flat[3 * i + k] = o[i][k];
    return flat;
  });
  return image_from_flat(std::move(out), g.shape[0], g.shape[1]).release();
}
VH_PROBE(grid_gradient_strided, "grid_gradient_strided(grid, along_rows)");

// (rows, columns, 2) float64 complex grid (real, imaginary); rows == 0 means one 1-D transform of
// the first row's columns is not wanted: a grid of one row runs fft_radix2 on it.
PyObject* fft(Call& c) {
  auto grid = c.array<double, 3>(0);
  const bool inverse = c.boolean(1);
  auto g = logical_arg(grid);
  if (g.shape[2] != 2) value_error("complex cells");
  // n & (n - 1) clears the lowest set bit, so the result is zero only for powers of two. For
  // example, 8 & 7 = 0 passes, while 6 & 5 = 4 fails. Zero is excluded explicitly.
  auto pow2 = [](std::size_t n) { return n != 0 && (n & (n - 1)) == 0; };
  if (!pow2(g.shape[0]) || !pow2(g.shape[1])) value_error("sizes are powers of two");
  auto out = nogil([&] {
    vec<double> copy;
    auto v = logical_values(g, copy);
    Buf<double> o = to_buf(v);
    // The doubles are viewed in place as Complex cells of (real, imaginary).
    auto* cx = reinterpret_cast<grids::Complex*>(o.data());
    // A single row runs the 1-D transform over its columns. Any taller grid runs the 2-D
    // transform.
    if (g.shape[0] == 1) grids::fft_radix2(cx, g.shape[1], inverse);
    else grids::fft_2d(cx, g.shape[0], g.shape[1], inverse);
    return o;
  });
  npy_intp dims[3] = {static_cast<npy_intp>(g.shape[0]), static_cast<npy_intp>(g.shape[1]), 2};
  const std::size_t n = out.size();
  // An empty result passes a null pointer with its dims instead of the buffer.
  return array_from_memory(n ? out.release() : nullptr, 3, dims, NPY_FLOAT64).release();
}
VH_PROBE(fft, "fft(grid, inverse)");

// (spectrum rows, spectrum columns, scores) of a patch against a padded window.
PyObject* spectrum_correlate(Call& c) {
  auto window = c.array<double, 2>(0);
  auto patch = c.array<double, 2>(1);
  const std::uint64_t pad = c.u64(2);
  const std::int64_t reach = c.i64(3);
  // repeat - 1 extra correlations run, and their results are discarded. Only the last one is
  // returned, so a repeat of 1 or less runs exactly one.
  const std::int64_t repeat = c.i64_or(4, 1);  // benchmarks: one spectrum, many correlations
  auto w = grids::grid_arg<double, double>(window);
  auto p = grids::grid_arg<double, double>(patch);
  if (reach < 0) value_error("reach is not negative");
  // R and C are written inside the lambda and read after it returns, to report the spectrum's
  // size.
  std::size_t R = 0, C = 0;
  auto out = nogil([&] {
    vec<double> c1, c2;
    auto spectrum = grids::padded_spectrum(grids::logical_cells(w, c1), w.rows, w.columns, pad);
    R = spectrum.rows;
    C = spectrum.columns;
    // The patch must fit within the padded spectrum in both rows and columns.
    if (p.rows > R || p.columns > C) value_error("patch larger than the spectrum");
    auto cells = grids::logical_cells(p, c2);
    for (std::int64_t i = 1; i < repeat; ++i) grids::spectrum_correlate(spectrum, cells, p.rows, p.columns, reach);
    return to_buf(grids::spectrum_correlate(spectrum, cells, p.rows, p.columns, reach));
  });
  Ref scores = array_from_vec(std::move(out));
  // The "O" format adds its own reference to the scores, which the Ref then drops on return.
  return Py_BuildValue("(nnO)", static_cast<Py_ssize_t>(R), static_cast<Py_ssize_t>(C), scores.get());
}
VH_PROBE(spectrum_correlate, "spectrum_correlate(window, patch, pad, reach, repeat=None)");

// The values of a float64 array of 1 to 4 dimensions in logical order (through the reader the
// grid and texture entries use).
template <int ND>
PyObject* logical_flat(Call& c) {
  auto a = c.array<double, ND>(0);
  auto g = logical_arg(a);
  auto out = nogil([&] {
    vec<double> copy;
    return to_buf(logical_values(g, copy));
  });
  return array_from_vec(std::move(out)).release();
}
PyObject* logical_values(Call& c) {
  PyObject* o = c.raw(0);
  // Anything that is not a NumPy array, and any array whose dimension count is not 2, 3 or 4, goes
  // to the 1-D reader.
  const int nd = PyArray_Check(o) ? PyArray_NDIM(reinterpret_cast<PyArrayObject*>(o)) : 1;
  switch (nd) {
    case 2: return logical_flat<2>(c);
    case 3: return logical_flat<3>(c);
    case 4: return logical_flat<4>(c);
    default: return logical_flat<1>(c);
  }
}
VH_PROBE(logical_values, "logical_values(array)");

}  // namespace
}  // namespace vh::probe

// Python entries of the conversion solvers.
#include "convert/convert.hpp"
#include "convert/crossings.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "grids/grids.hpp"
#include "grids/grids_py.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "lib/classes.hpp"

namespace {
using namespace vh;
using namespace vh::py;

// A checked 2-D float64 argument as a matrix read in place (C or Fortran order).
convert::Matrix matrix_arg(const Array<double, 2>& a) {
  // logical_arg gives the data pointer, shape and layout; a C-order array steps by shape[1]
  // between rows and by 1 along a row, while a Fortran one is flipped, so in a 2 x 3 Fortran array
  // element (1, 2) lies at 1 + 2 * 2 = 5.
  const auto g = logical_arg(a);
  convert::Matrix m{g.data, g.shape[0], g.shape[1], g.shape[1], 1};
  if (g.fortran) {
    m.row_step = 1;
    m.column_step = g.shape[0];
  }
  return m;
}

PyObject* convert_linear_sum_assignment(Call& c) {
  auto cost = c.array<double, 2>(0);
  // The search compares costs again and again: it reads the module's copy, in C order.
  const auto g = logical_arg(cost);
  const vec<double> values = owned_logical(g);
  const convert::Matrix m{values.data(), g.shape[0], g.shape[1], g.shape[1], 1};
  // Non-finite or infeasible costs raise ValueError from inside the solve; the result pairs rows
  // and columns, min(R, C) entries each.
  auto out = nogil([&] { return convert::solve_assignment(m); });
  Ref rows = array_from_vec(std::move(out.rows));
  Ref columns = array_from_vec(std::move(out.columns));
  return check(PyTuple_Pack(2, rows.get(), columns.get())).release();
}
VH_FUNCTION(convert_linear_sum_assignment, "convert_linear_sum_assignment(cost)");

PyObject* convert_bipartite_matching(Call& c) {
  auto adjacency = c.array<bool, 2>(0);
  // The solver counts a cell as an edge only when its byte is 1, and the boolean grid is handed
  // over as uint8 bytes.
  auto g = grids::grid_arg<bool, std::uint8_t>(adjacency);
  // The search reads every cell once, into its own adjacency lists, before it walks them: the
  // cells are read in place.
  auto out = nogil([&] {
    // `copy` lives in the same lambda as the call, so whatever logical_cells places there stays
    // alive while hopcroft_karp reads it.
    vec<std::uint8_t> copy;
    return convert::hopcroft_karp(grids::logical_cells(g, copy), g.rows, g.columns);
  });
  // One entry per row, with the matched column or -1.
  return array_from_vec(std::move(out)).release();
}
VH_FUNCTION(convert_bipartite_matching, "convert_bipartite_matching(adjacency)");

PyObject* convert_solve_nnqp(Call& c) {
  auto gram = c.array<double, 2>(0);
  auto target = c.array<double, 1>(1);
  const auto g = logical_arg(gram);
  const auto t = logical_arg(target);
  // The solver relies on the finite values it checks: it reads the module's copies.
  const vec<double> gv = owned_logical(g);
  const vec<double> tv = owned_logical(t);
  auto out = nogil([&] {
    const std::size_t n = t.count;
    std::size_t cells;
    // Only the cell count is compared: a target of length 3 needs a gram with exactly 9 cells.
    if (mul_overflows(n, n, &cells) || g.count != cells) value_error("Gram matrix shape does not match target length");
    // These checks run on the copies, so a non-finite value anywhere in either input stops the
    // call before the solver starts.
    for (double v : gv)
      if (!std::isfinite(v)) value_error("NNQP inputs contain non-finite values");
    for (double v : tv)
      if (!std::isfinite(v)) value_error("NNQP inputs contain non-finite values");
    return convert::solve_nnqp(gv, tv);
  });
  return array_from_vec(std::move(out)).release();
}
VH_FUNCTION(convert_solve_nnqp, "convert_solve_nnqp(gram, target)");

PyObject* convert_nearest_cells(Call& c) {
  auto mask = c.array<bool, 2>(0);
  auto g = grids::grid_arg<bool, std::uint8_t>(mask);
  // grid_nearest_sites returns no value when the mask has no valid cell, which becomes the
  // ValueError below.
  const vec<std::uint8_t> cells = owned_logical(g);  // "any cell valid" and the passes read one mask
  auto sites = nogil([&] { return grids::grid_nearest_sites(cells, g.rows, g.columns, grids::Spacing{}); });
  if (!sites) value_error("Mask has no valid cells");
  const std::size_t n = sites->size();
  Buf<std::int64_t> rows(n), columns(n);
  // Each index writes only its own entries in both buffers, so the ranges can run at once; both
  // results come back shaped like the mask.
  par::for_ranges(n, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      rows[i] = static_cast<std::int64_t>((*sites)[i].row);
      columns[i] = static_cast<std::int64_t>((*sites)[i].column);
    }
  }, 1 << 16);
  Ref r = array_from_flat(std::move(rows), g.rows, g.columns);
  Ref k = array_from_flat(std::move(columns), g.rows, g.columns);
  return check(PyTuple_Pack(2, r.get(), k.get())).release();
}
VH_FUNCTION(convert_nearest_cells, "convert_nearest_cells(mask)");

PyObject* convert_self_crossings(Call& c) {
  auto positions = c.array<double, 2>(0);
  auto triangles = c.array<std::int64_t, 2>(1);
  auto logical = c.array<std::int64_t, 1>(2);
  // The positions are sorted into boxes and the map names vertices: both read once, here.
  const auto rows = owned(points_from_array(positions));
  // Triangle indices are checked against the vertex count read from the positions.
  const auto tris = mesh_triangles_from_array(rows.size(), triangles);
  const auto map = owned(contiguous(logical));
  // The crossing search skips any two triangles that share a logical vertex, so the map needs one
  // entry per vertex.
  if (map.size() != rows.size()) value_error("Logical vertex map must match vertex count");
  auto keys = nogil([&] { return convert::self_crossing_pairs(rows, tris, map); });
  return array_from_vec(std::move(keys)).release();
}
VH_FUNCTION(convert_self_crossings, "convert_self_crossings(positions, triangles, logical)");

PyObject* convert_mouth_crossings(Call& c) {
  auto head_p = c.array<double, 2>(0);
  auto head_t = c.array<std::int64_t, 2>(1);
  auto exterior = c.array<bool, 1>(2);
  auto mouth_p = c.array<double, 2>(3);
  auto mouth_t = c.array<std::int64_t, 2>(4);
  auto selected = c.opt_array<std::int64_t, 1>(5);
  // Points sorted into boxes and the mask that picks triangles: read once, here.
  const auto hp = owned(points_from_array(head_p));
  const auto ht = mesh_triangles_from_array(hp.size(), head_t);
  // One exterior flag per head triangle; only flagged triangles are tested against the mouth.
  const auto flags = owned_flags(contiguous(exterior));
  if (flags.size() != ht.size()) value_error("Exterior mask must match head triangle count");
  const auto mp = owned(points_from_array(mouth_p));
  const auto mt = mesh_triangles_from_array(mp.size(), mouth_t);
  vec<std::uint64_t> selection;
  // An explicit selection may repeat or reorder mouth triangles; each index is range-checked
  // before it is kept.
  if (selected) {
    const auto values = contiguous(*selected);
    selection.reserve(values.size());
    for (const std::int64_t& value : values) {
      const std::int64_t v = read_once(value);  // the index checked is the index kept
      if (v < 0 || static_cast<std::uint64_t>(v) >= mt.size()) value_error("Selected triangle index out of range");
      selection.push_back(static_cast<std::uint64_t>(v));
    }
  } else {
    // Without a selection every mouth triangle is tested, in index order.
    selection.resize(mt.size());
    for (std::size_t i = 0; i < mt.size(); ++i) selection[i] = i;
  }
  auto hits = nogil([&] { return convert::mouth_crossings(hp, ht, flags, mp, mt, selection); });
  Ref head = array_from_vec(std::move(hits.head));
  Ref mouth = array_from_vec(std::move(hits.mouth));
  Ref points = array_from_rows(std::move(hits.points));
  return check(PyTuple_Pack(3, head.get(), mouth.get(), points.get())).release();
}
VH_FUNCTION(convert_mouth_crossings,
            "convert_mouth_crossings(head_p, head_t, exterior, mouth_p, mouth_t, selected=None)");

// --- ConvertLaplacian -----------------------------------------------------------------------

VH_CLASS(ConvertLaplacian);

// Negative indices are rejected here and upper bounds inside build_laplacian, which also raises
// for singular or oversized systems.
PyObject* ConvertLaplacian_new(Call& c) {
  const std::uint64_t size = c.u64(0);
  auto edges = c.array<std::int64_t, 2>(1);
  auto weights = c.array<double, 1>(2);
  auto free = c.array<std::int64_t, 1>(3);
  const auto edge_rows = rows_from_array<std::int64_t, 2>(edges);
  const auto w = logical_arg(weights);
  if (w.count != edge_rows.size()) value_error("Weights must match edge count");
  // The edges, weights and free vertices decide the adjacency's sizes and addresses: they are
  // read once, here, into the module's own memory, and the factor is built from those copies.
  vec<convert::Edge> edge_copy(edge_rows.size());
  for (std::size_t k = 0; k < edge_rows.size(); ++k) {
    const std::int64_t a = read_once(edge_rows[k][0]), b = read_once(edge_rows[k][1]);
    if (a < 0 || b < 0) value_error("Edge and free indices must be non-negative");
    edge_copy[k] = {a, b};
  }
  vec<double> weight_copy;
  // When the data pointer is null the copy is left empty instead of being assigned from a null
  // range.
  if (w.data != nullptr) weight_copy.assign(w.data, w.data + w.count);
  const auto f = logical_arg(free);
  vec<std::int64_t> free_copy;
  if (f.data != nullptr) free_copy.assign(f.data, f.data + f.count);
  for (std::int64_t v : free_copy)
    if (v < 0) value_error("Edge and free indices must be non-negative");
  auto factor = nogil([&] { return convert::build_laplacian(size, edge_copy, weight_copy, free_copy); });
  return new_instance(ConvertLaplacian_class, std::move(factor));
}
VH_CONSTRUCTOR(ConvertLaplacian, "ConvertLaplacian(size, edges, weights, free)");

// The right-hand side is read in place in either layout; the solution is written to a fresh
// C-order buffer of the same shape.
PyObject* ConvertLaplacian_solve(Call& c) {
  auto self = borrow<convert::LaplacianFactor>(c.self());
  auto rhs = c.array<double, 2>(0);
  const convert::Matrix m = matrix_arg(rhs);
  const convert::LaplacianFactor& f = *self;
  if (m.rows != f.free_count) value_error("RHS row count must match the free vertex count");
  std::size_t cells;
  // The product of rows and columns is checked for overflow and then against available memory,
  // each failure raising MemoryError.
  if (mul_overflows(m.rows, m.columns, &cells)) memory_error("The solutions do not fit in memory");
  check_allocation(cells, sizeof(double), "The solutions do not fit in memory");
  Buf<double> out = nogil([&] {
    Buf<double> r(cells);
    convert::solve_laplacian(f, m, r.data());
    return r;
  });
  return array_from_flat(std::move(out), m.rows, m.columns).release();
}
VH_METHOD(ConvertLaplacian, solve, "solve($self, rhs)");

}  // namespace

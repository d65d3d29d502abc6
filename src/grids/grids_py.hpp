// Boundary helpers for 2-D grid arguments (the grid entries and the probe use them).
//
// A grid argument is read in its logical row-major order, cell (r, c) being a[r, c], whether its
// memory is in C or in Fortran order; a non-empty array that is misaligned or contiguous in
// neither order raises TypeError "The given array is not contiguous or is misaligned.".
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/memory.hpp"
#include "lib/arrays.hpp"

namespace vh::grids {

// The 2-D case of the logical reader (lib/arrays.hpp): rows, columns and the cells.
template <class T>
struct GridArg : py::Logical<T, 2> {
  std::size_t rows = 0;
  std::size_t columns = 0;
};

// Checks a borrowed 2-D array (element type A) and views its cells as T (same size).
template <class A, class T>
GridArg<T> grid_arg(const py::Array<A, 2>& a) {
  GridArg<T> g;
  static_cast<py::Logical<T, 2>&>(g) = py::logical_arg<T, A, 2>(a);
  g.rows = g.shape[0];
  g.columns = g.shape[1];
  return g;
}

// The cells in row-major order: the array's own memory, or a transposed copy kept in `copy`.
// Touches no Python object (call it with the interpreter lock released).
template <class T>
std::span<const T> logical_cells(const GridArg<T>& g, vec<T>& copy) {
  return py::logical_values<T, 2>(g, copy);
}

}  // namespace vh::grids

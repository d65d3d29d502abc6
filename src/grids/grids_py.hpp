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

template <class T>
struct GridArg {
  const T* data = nullptr;  // nullptr for a grid without cells
  std::size_t rows = 0;
  std::size_t columns = 0;
  bool fortran = false;  // column-major memory: read through a transposed copy
};

// Checks a borrowed 2-D array (element type A) and views its cells as T (same size).
template <class A, class T>
GridArg<T> grid_arg(const py::Array<A, 2>& a) {
  static_assert(sizeof(A) == sizeof(T));
  GridArg<T> g;
  g.rows = static_cast<std::size_t>(a.dim(0));
  g.columns = static_cast<std::size_t>(a.dim(1));
  if (a.empty()) return g;
  if (!PyArray_ISALIGNED(a.arr)) py::not_contiguous();
  if (PyArray_IS_C_CONTIGUOUS(a.arr)) {
    g.data = reinterpret_cast<const T*>(a.data);
  } else if (PyArray_IS_F_CONTIGUOUS(a.arr)) {
    g.data = reinterpret_cast<const T*>(a.data);
    g.fortran = true;
  } else {
    py::not_contiguous();
  }
  return g;
}

// The cells in row-major order: the array's own memory, or a transposed copy kept in `copy`.
// Touches no Python object (call it with the interpreter lock released).
template <class T>
std::span<const T> logical_cells(const GridArg<T>& g, vec<T>& copy) {
  const std::size_t n = g.rows * g.columns;
  if (g.data == nullptr) return {};
  if (!g.fortran) return {g.data, n};
  copy.resize(n);
  constexpr std::size_t kTile = 64;
  for (std::size_t c0 = 0; c0 < g.columns; c0 += kTile) {
    const std::size_t c1 = std::min(g.columns, c0 + kTile);
    for (std::size_t r0 = 0; r0 < g.rows; r0 += kTile) {
      const std::size_t r1 = std::min(g.rows, r0 + kTile);
      for (std::size_t c = c0; c < c1; ++c)
        for (std::size_t r = r0; r < r1; ++r) copy[r * g.columns + c] = g.data[c * g.rows + r];
    }
  }
  return {copy.data(), n};
}

}  // namespace vh::grids

// Stand-alone solvers of the asset conversion: linear sum assignment, bipartite matching, a
// non-negative quadratic program and a factored graph Laplacian. Single-threaded: the visiting
// orders, tie rules and summation orders below are part of the results.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/memory.hpp"

namespace vh::convert {

// --- linear sum assignment ------------------------------------------------------------------

// A matrix read in place in its logical order, whatever its memory layout: element (i, j) is
// values[i * row_step + j * column_step].
struct Matrix {
  const double* values = nullptr;
  std::size_t rows = 0;
  std::size_t columns = 0;
  std::size_t row_step = 0;
  std::size_t column_step = 1;
  double at(std::size_t i, std::size_t j) const { return values[i * row_step + j * column_step]; }
};

struct Assignment {
  Buf<std::int64_t> rows;
  Buf<std::int64_t> columns;
};

// Least-cost assignment of min(R, C) cells, no two in a row or column (shortest augmenting
// paths with dual potentials). ValueError "Assignment cost matrix contains non-finite values"
// or "Assignment cost matrix is infeasible".
Assignment solve_assignment(const Matrix& cost);

// --- bipartite matching ---------------------------------------------------------------------

// A maximum matching of the rows of a boolean matrix (a non-zero byte is an edge): per row its
// column, or -1. `cells` holds rows x columns bytes in logical order.
Buf<std::int64_t> hopcroft_karp(std::span<const std::uint8_t> cells, std::size_t rows, std::size_t columns);

// --- non-negative quadratic program ---------------------------------------------------------

// x >= 0 minimising x'Gx / 2 + t'x for the n x n matrix `gram` (row-major, n = target size).
// ValueError "Numerical clearance solve failed" when x is not finite. The caller checks sizes
// and finiteness.
Buf<double> solve_nnqp(std::span<const double> gram, std::span<const double> target);

// --- Laplacian system -----------------------------------------------------------------------

// The envelope Cholesky factor of the scaled Laplacian of the free vertices, rows in reverse
// Cuthill-McKee order.
struct LaplacianFactor {
  vec<std::uint64_t> order;      // row r belongs to free vertex order[r]
  vec<std::uint64_t> first;      // row r covers columns first[r] .. r
  vec<std::uint64_t> row_start;  // offsets of the rows in `values` (free_count + 1 entries)
  vec<double> values;            // L(r, first[r]) .. L(r, r) per row, the diagonal last
  std::uint64_t free_count = 0;
};

struct Edge {
  std::int64_t a;
  std::int64_t b;
};

// Builds and factors the system (the caller has checked the counts and the signs of the
// indices). ValueError "Free vertex index out of range", "Edge vertex index out of range",
// "Singular clearance system"; MemoryError "The clearance system is too large to factor" (its
// envelope does not fit in memory, or the sum of its squared row widths passes 2^36).
LaplacianFactor build_laplacian(std::uint64_t size, std::span<const Edge> edges, std::span<const double> weights,
                                std::span<const std::int64_t> free);

// Solves for the k columns of `rhs` (free_count x k, logical order) into `out` (same shape).
void solve_laplacian(const LaplacianFactor& f, const Matrix& rhs, double* out);

}  // namespace vh::convert

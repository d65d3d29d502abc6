// Radial-basis-function interpolation in 3-D with the kernel -r and an affine tail in
// coordinates normalised to the controls' bounding box:
//
//   f(x) = a0 + a1 x^ + a2 y^ + a3 z^ - sum_j w_j |x - p_j|,
//   sum w_j = sum w_j x^_j = sum w_j y^_j = sum w_j z^_j = 0.
//
// The (n + 4) x (n + 4) system is factorised once (blocked LU with partial pivoting, 64-column
// panels, the trailing update a dense matrix product); each solve reuses the factors for any
// number of value columns. Coefficients are N = n + 4 rows by k columns, row-major: rows
// 0 .. n-1 the kernel weights, row n the constant, rows n+1 .. n+3 the x^, y^, z^ terms.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"

namespace vh::rbf {

struct RbfFactors {
  vec<P3> controls;    // n rows, input order
  P3 centre{};         // middle of the bounding box per axis
  P3 half{};           // half extents per axis (never 0)
  std::size_t size = 0;  // N = n + 4
  vec<double> lu;      // N x N, column-major: multipliers of L below the diagonal, U on and above
  vec<std::size_t> piv;  // at step r, row r was exchanged with row piv[r] (>= r)

  std::size_t controls_count() const { return controls.size(); }
  // Normalised coordinate on `axis`: (v - centre) / half.
  double normalised(double v, std::size_t axis) const { return (v - centre[axis]) / half[axis]; }
};

// Builds and factorises the system of `controls` (copied). ValueError "RBF needs at least one
// control point" for none, "Singular RBF system" for a pivot of magnitude exactly 0. Runs the
// fill and the panel updates on the worker pool.
RbfFactors rbf_factorise(std::span<const P3> controls);

// The coefficients (N x k, row-major) for `values` (n x k, row-major). k may be 0.
Buf<double> rbf_solve(const RbfFactors& f, const double* values, std::size_t k);

// The interpolant at every point for every coefficient column: m x k, row-major, computed on
// the worker pool. `coefficients` is N x k, row-major.
Buf<double> rbf_evaluate(const RbfFactors& f, std::span<const P3> points, const double* coefficients, std::size_t k);


}  // namespace vh::rbf

// Bounded nonlinear least squares over 16 variables: a trust-region reflective solver.
//
// `lsq_solve` minimises 0.5 * sum f(i)^2 over 16 variables kept strictly between their bounds.
// Every iteration scales the variables by the distance to the bound the gradient points at and
// by the Jacobian's column norms, decomposes the augmented scaled Jacobian once, and tries
// trust-region steps (Gauss-Newton or regularised, then reflected, stepped back or steepest
// descent when a bound is in the way) until one lowers the cost.
//
// Everything is float64 and sequential; sums run over their index in increasing order, so the
// results are the same on every run. The problem's own operations may use the pool.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "core/errors.hpp"
#include "core/memory.hpp"

namespace vh::lsq {

inline constexpr std::size_t kLsqVars = 16;
using LsqVec = std::array<double, kLsqVars>;

// Jacobian of m residuals by the 16 variables, stored by columns: d f(i) / d x(j) at j * m + i.
struct LsqJacobian {
  vec<double> values;
  std::size_t m = 0;

  // Column j (m values); faults when the storage is shorter than 16 * m.
  const double* column(std::size_t j) const;
};

// What the solver needs of a problem. `residuals` returns m >= 1 values, the same m at every call
// (entries may be infinite or NaN). `jacobian` gets the residuals already computed at x, the bounds
// (so that difference steps can stay inside them) and a buffer that it may reuse as the storage of
// its result, resized to 16 * m: the solver hands over the storage of the Jacobian it no longer needs.
class LsqProblem {
 public:
  virtual vec<double> residuals(const LsqVec& x) = 0;
  virtual LsqJacobian jacobian(const LsqVec& x, std::span<const double> f, const LsqVec& lower, const LsqVec& upper,
                               vec<double>&& buffer) = 0;

 protected:
  ~LsqProblem() = default;
};

// Scratch buffers of the decompositions of one solve (allocated by the first one, then reused).
struct LsqWorkspace {
  vec<double> a;                 // augmented matrix, M = m + 16 rows, by columns: A(i, k) at k * M + i
  vec<double> f_aug;             // augmented residual, transformed in place
  vec<std::uint64_t> masks;      // row i of column k set: bit i % 64 of word k * W + i / 64, W = ceil(M / 64)
  vec<std::uint32_t> rows;       // rows of the current reflector, ascending
  vec<double> reflector;         // the reflector's values at those rows
};

// Decomposition of the augmented scaled Jacobian, largest singular value first.
struct LsqSvd {
  LsqVec s{};                              // singular values, descending (IEEE total order)
  std::array<double, 256> vt{};            // row k (right singular vector of s[k]): component c at k + 16 * c
  LsqVec uf{};                             // augmented residual along the left singular vector of s[k]
};

struct LsqBoundScaling {
  LsqVec v{}, dv{};
  std::size_t n = 0;
};

struct LsqBoundStep {
  double min_step = 0;
  std::array<std::int32_t, kLsqVars> hits{};
  std::size_t n = 0;
};

// The larger of a and b where a NaN operand gives the other one (the rule of every max here).
inline double max_ignoring_nan(double a, double b) {
  if (a != a) return b;
  if (b != b) return a;
  return b > a ? b : a;
}

// ---- kernels ----

// g(j) = sum over i < m of J(i, j) * w(i); w needs at least m entries.
LsqVec lsq_gradient(const LsqJacobian& j, std::span<const double> w);
// sqrt(sum over i < m of J(i, j)^2) per column.
LsqVec lsq_column_norms(const LsqJacobian& j);
// out(i) = sum over j < 16 of J(i, j) * (a(j) * b(j)), m values.
vec<double> lsq_jacobian_times(const LsqJacobian& j, const LsqVec& a, const LsqVec& b);
// Scaling of the variables near the bound the gradient points at (x: n <= 16 values).
LsqBoundScaling lsq_bound_scaling(std::span<const double> x, std::span<const double> g, const LsqVec& lower,
                                  const LsqVec& upper);
// SVD of [J diag(d); diag(sqrt(h))] through a masked Householder triangularisation. nullopt when a
// singular value is NaN (non-finite entries in J, d or h); the solver then ends.
std::optional<LsqSvd> lsq_augmented_svd(const LsqJacobian& j, const LsqVec& d, const LsqVec& h,
                                        std::span<const double> f, LsqWorkspace& ws);
// (phi, phi') of the secular equation at the regularisation alpha.
std::pair<double, double> lsq_secular_function(std::span<const double> s, std::span<const double> su, double delta,
                                               double alpha);
// Longest step along p (n <= 16 values) from x before a bound, and which variables reach it then.
LsqBoundStep lsq_step_to_bounds(const LsqVec& x, std::span<const double> p, const LsqVec& lower, const LsqVec& upper);

// The singular value decomposition of a 16 by 16 matrix (column-major): r = U diag(sigma) V^T, with
// V^T's rows the right vectors (column-major) and, when asked for, U's columns the left vectors;
// `uq`, when given, is turned into U^T uq. Householder bidiagonalisation, then implicit-shift QR
// steps until every superdiagonal entry is at most 5 * 2^-52 times the largest absolute entry of r,
// at most 64 steps per singular value (finite matrices need a few). Singular values unordered, not
// negative; NaN when r has non-finite entries.
void lsq_svd16(const std::array<double, 256>& r, LsqVec& sigma, std::array<double, 256>* u,
               std::array<double, 256>& vt, LsqVec* uq = nullptr);

// ---- trust-region step ----

struct LsqSelected {
  LsqVec step{}, step_h{};
  double predicted = 0;
};
struct LsqLine {
  double a = 0, b = 0, c = 0;
};

// Trust-region step in scaled variables and the regularisation that produced it.
std::pair<LsqVec, double> lsq_subproblem(const LsqSvd& svd, std::size_t m, double delta, double alpha);
LsqSelected lsq_select_step(const LsqVec& x, const LsqVec& p_h, const LsqVec& d, const LsqJacobian& j,
                            const LsqVec& g_h, const LsqVec& h, double delta, double theta, const LsqVec& lower,
                            const LsqVec& upper);
// Q(s) = 0.5 (|J (d o s)|^2 + sum h s^2) + g_h . s
double lsq_model_value(const LsqJacobian& j, const LsqVec& d, const LsqVec& g_h, const LsqVec& h, const LsqVec& s);
// Q(s0 + t r) = a t^2 + b t + c (c = 0 without s0).
LsqLine lsq_line_model(const LsqJacobian& j, const LsqVec& d, const LsqVec& g_h, const LsqVec& h, const LsqVec& r,
                       const LsqVec* s0);
// Minimum of (a t + b) t + c over [lo, hi] among lo, hi and the vertex: (t, y).
std::pair<double, double> lsq_line_minimum(double a, double b, double c, double lo, double hi);
// The larger t with |p + t r| = delta.
double lsq_radius_crossing(const LsqVec& p, const LsqVec& r, double delta);
// Moves every coordinate on or beyond a bound to the next representable number inside.
LsqVec lsq_nudge_inside(const LsqVec& x, const LsqVec& lower, const LsqVec& upper);

// ---- solver ----

inline constexpr std::size_t kLsqEvaluationLimit = 400;

// The final point: the last accepted one, x0 when no step was accepted. x0 must lie strictly
// inside every finite bound. At most 400 residual evaluations; a decomposition with a NaN singular
// value (non-finite entries in the Jacobian or the scaling) ends the solve at its last accepted point.
LsqVec lsq_solve(LsqProblem& problem, const LsqVec& x0, const LsqVec& lower, const LsqVec& upper);

}  // namespace vh::lsq

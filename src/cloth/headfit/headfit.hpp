// The three-shape head model: one capsule across the head along x and two tapered capsules
// standing in the y-z plane, all centred on x = 0, fitted to a cloud of head points (kept
// slightly inside) and optionally a cloud of extra points (kept a few millimetres outside) by
// bounded least squares over 16 parameters, each pulled toward a built-in prior.
//
// The solver works in scaled variables x(i) = p(i) / SD(i). Residual rows: every extra point
// first, then every head point, in input order, then one prior row per parameter. The row
// residuals and the Jacobian's distance table run on the pool in chunks of 512 rows, the
// Jacobian's 16 columns one task each; every slot is written by its own index, so the results
// are the same at any thread count. Plain C++, no Python.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "simulation/colliders/colliders.hpp"
#include "core/memory.hpp"
#include "core/views.hpp"
#include "geometry/lsq/lsq.hpp"

namespace vh::headfit {

using colliders::Capsule;
using lsq::LsqJacobian;
using lsq::LsqVec;

// One shape of the fitted model. Kind 1: capsule along +x with one radius; kind 2: tapered
// capsule whose axis (0, -cos a, sin a) lies in the y-z plane (not renormalised).
struct HeadShape {
  P3 centre;
  P3 axis;
  double r0;
  double r1;
  double half_length;
  std::uint8_t kind;
};

inline constexpr std::size_t kHeadShapes = 3;
inline constexpr std::array<std::uint8_t, kHeadShapes> kHeadKinds{1, 2, 2};

// The prior of the 16 parameters: means, standard deviations, and which are bounded below by
// 0.005 (radii and half lengths).
extern const LsqVec kHeadPriorMean;
extern const LsqVec kHeadPriorSd;
extern const std::array<bool, lsq::kLsqVars> kHeadBounded;

inline constexpr double kHeadFitExtraMargin = 0.003;
inline constexpr double kHeadFitHeadMargin = 0.009;
inline constexpr double kHeadFitExtraWeight = 10.0;
inline constexpr double kHeadFitInsideFactor = -0.3;
inline constexpr double kHeadFitPriorWeight = 0.001;
inline constexpr double kHeadFitLowerBound = 0.005;
inline constexpr std::size_t kHeadFitChunk = 512;

// One residual row: weight sqrt(max(n, 1)) with n the size of the row's set; set 0 = head
// point, 1 = extra point.
struct HeadFitRow {
  double weight;
  P3 point;
  std::uint8_t set;
};

struct HeadFitProblem final : lsq::LsqProblem {
  std::array<std::uint8_t, kHeadShapes> kinds = kHeadKinds;
  LsqVec prior_sd = kHeadPriorSd;
  LsqVec prior_mean = kHeadPriorMean;
  vec<HeadFitRow> rows;
  double extra_margin = kHeadFitExtraMargin;
  double head_margin = kHeadFitHeadMargin;

  vec<double> residuals(const LsqVec& x) override;
  LsqJacobian jacobian(const LsqVec& x, std::span<const double> f, const LsqVec& lower, const LsqVec& upper,
                       vec<double>&& buffer) override;
};

// The rows of a fit: extra points (set 1) first, then head points (set 0), each in input order.
HeadFitProblem head_fit_problem(std::span<const P3> head, std::span<const P3> extra);

// Start point x0 = mean / SD, lower bounds 0.005 / SD for radii and half lengths (-inf for the
// others), upper bounds +inf.
LsqVec head_fit_start();
LsqVec head_fit_lower();
LsqVec head_fit_upper();

// The three capsules of the scaled parameter vector x, in model order.
std::array<Capsule, kHeadShapes> head_model_capsules(const HeadFitProblem& problem, const LsqVec& x);

// The residual of a row at distance d (smallest signed distance to the model, +inf when none),
// before the division by its weight.
double head_fit_row_residual(const HeadFitProblem& problem, const HeadFitRow& row, double d);

// R row residuals followed by the 16 prior rows.
vec<double> head_fit_residuals(const HeadFitProblem& problem, const LsqVec& x);

// Two-point forward differences at x (f the residuals at x), column-stored in `buffer`'s storage.
LsqJacobian head_fit_jacobian(const HeadFitProblem& problem, const LsqVec& x, std::span<const double> f,
                              const LsqVec& lower, const LsqVec& upper, vec<double>&& buffer);

// The shapes of a scaled parameter vector, in model order.
std::array<HeadShape, kHeadShapes> head_shapes_of(const LsqVec& x, const LsqVec& prior_sd);

// Fits the model; always three shapes (kinds 1, 2, 2). Empty point sets give the prior model.
std::array<HeadShape, kHeadShapes> fit_head_model(std::span<const P3> head, std::span<const P3> extra);

}  // namespace vh::headfit

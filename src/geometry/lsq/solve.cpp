// The iteration of the bounded least-squares solver: start, scaling, one decomposition per outer
// iteration, trials until one lowers the cost, the radius update and the termination tests.
#include <cmath>

#include "geometry/lsq/lsq.hpp"

namespace vh::lsq {
namespace {

// Runs the bounded least-squares iteration: residuals and Jacobian at x0, then for each outer
// iteration a bound scaling, one decomposition of the augmented scaled Jacobian, and trials of
// lsq_subproblem plus lsq_select_step until one lowers the cost or a limit is reached. Only an
// accepted trial replaces x, f, the cost and the Jacobian, while delta and alpha carry over
// between trials and iterations.
constexpr std::size_t N = kLsqVars;
constexpr double kGradientTolerance = 1e-8;
constexpr double kCostTolerance = 1e-8;
constexpr double kStepTolerance = 1e-8;
constexpr double kStepBackFloor = 0.995;
constexpr double kPoorRatio = 0.25;
constexpr double kShrink = 0.25;
constexpr double kGoodRatio = 0.75;
constexpr double kBoundaryFraction = 0.95;

double sum_squares(std::span<const double> f) {
  double s = 0;
  for (double e : f) s += e * e;
  return s;
}
double norm(const LsqVec& a) { return std::sqrt(sum_squares(a)); }

// The row count must equal m and the storage must hold 16 * m values; the product is checked for
// overflow before the size comparison.
LsqJacobian checked_jacobian(LsqJacobian j, std::size_t m) {
  VH_ASSERT(j.m == m, "Jacobian rows differ from the residual count");
  std::size_t need;
  VH_ASSERT(!__builtin_mul_overflow(N, m, &need) && j.values.size() >= need, "Jacobian storage is too short");
  return j;
}

}  // namespace

LsqVec lsq_solve(LsqProblem& problem, const LsqVec& x0, const LsqVec& lower, const LsqVec& upper) {
  LsqVec x = x0;
  vec<double> f = problem.residuals(x);
  std::size_t count = 1;
  const std::size_t m = f.size();
  LsqJacobian jac = checked_jacobian(problem.jacobian(x, f, lower, upper, vec<double>{}), m);
  double cost = 0.5 * sum_squares(f);
  LsqVec g = lsq_gradient(jac, f);

  // Zero column norms become 1 so that scale stays finite.
  LsqVec scale_inv = lsq_column_norms(jac), scale;
  for (std::size_t i = 0; i < N; ++i) {
    if (scale_inv[i] == 0) scale_inv[i] = 1.0;
    scale[i] = 1 / scale_inv[i];
  }
  double delta;
  {
    // The first radius is the length of x0 in scaled variables; x0 = 0 gives a zero sum and so
    // delta = 1.
    LsqBoundScaling bs = lsq_bound_scaling(x, g, lower, upper);
    double sum = 0;
    for (std::size_t i = 0; i < N; ++i) {
      if (bs.dv[i] != 0) bs.v[i] = scale_inv[i] * bs.v[i];
      const double e = x0[i] * scale_inv[i] / std::sqrt(bs.v[i]);
      sum += e * e;
    }
    delta = sum == 0 ? 1.0 : std::sqrt(sum);
  }
  double alpha = 0;
  bool stop = false;
  LsqWorkspace ws;

  for (;;) {
    // g_norm uses v before the column-scale multiplication below.
    LsqBoundScaling bs = lsq_bound_scaling(x, g, lower, upper);
    double g_norm = 0;
    for (std::size_t i = 0; i < N; ++i) {
      const double e = std::fabs(g[i] * bs.v[i]);
      if (e > g_norm) g_norm = e;  // a NaN term never wins
    }
    if (g_norm < kGradientTolerance || stop || count >= kLsqEvaluationLimit) return x;

    LsqVec d, h, g_h;
    for (std::size_t i = 0; i < N; ++i) {
      if (bs.dv[i] != 0) bs.v[i] = scale_inv[i] * bs.v[i];
      d[i] = std::sqrt(bs.v[i]) * scale[i];
      h[i] = g[i] * bs.dv[i] * scale[i];
      g_h[i] = d[i] * g[i];
    }
    const std::optional<LsqSvd> svd = lsq_augmented_svd(jac, d, h, f, ws);
    // A NaN singular value (non-finite entries reached the Jacobian): no model can be built, so
    // the solve ends at its last accepted point, as at the evaluation limit.
    if (!svd) return x;
    // g_norm 0.001 gives theta 0.999, while g_norm 0.5 gives the floor 0.995.
    const double one_minus = 1 - g_norm;
    const double theta = one_minus > kStepBackFloor ? one_minus : kStepBackFloor;  // NaN gives the floor
    double actual = -1;
    LsqVec x_new{};
    vec<double> f_new;
    double cost_new = cost;

    while (count < kLsqEvaluationLimit && actual <= 0) {
      auto [p_h, alpha_new] = lsq_subproblem(*svd, m, delta, alpha);
      alpha = alpha_new;
      const LsqSelected sel = lsq_select_step(x, p_h, d, jac, g_h, h, delta, theta, lower, upper);
      LsqVec moved;
      for (std::size_t i = 0; i < N; ++i) moved[i] = x[i] + sel.step[i];
      x_new = lsq_nudge_inside(moved, lower, upper);
      f_new = problem.residuals(x_new);
      ++count;
      VH_ASSERT(f_new.size() == m, "residual count changed during the solve");
      const double step_h_norm = norm(sel.step_h);

      bool finite = true;
      for (double e : f_new)
        if (!std::isfinite(e)) finite = false;
      // Non-finite residuals reject the trial and cut delta to a quarter of the scaled step's
      // length; alpha and the cost stay as they were.
      if (!finite) {
        delta = kShrink * step_h_norm;
        continue;
      }
      cost_new = 0.5 * sum_squares(f_new);
      actual = cost - cost_new;

      const double pred = sel.predicted;
      // A zero prediction with zero actual change counts as a perfect fit; any other non-positive
      // prediction counts as a poor one.
      double ratio;
      if (pred > 0)
        ratio = actual / pred;
      else if (pred == 0 && actual == 0)
        ratio = 1;
      else
        ratio = 0;
      // Ratio 0.1 sets delta to 0.25 times the scaled step's length; ratio 0.9 with that length
      // above 0.95 * delta doubles it; otherwise delta stays.
      double delta_new;
      if (ratio < kPoorRatio)
        delta_new = kShrink * step_h_norm;
      else if (ratio > kGoodRatio && step_h_norm > kBoundaryFraction * delta)
        delta_new = 2 * delta;
      else
        delta_new = delta;

      const bool step_test = norm(sel.step) < kStepTolerance * (kStepTolerance + norm(x));
      const bool cost_test = actual < kCostTolerance * cost && ratio > kPoorRatio;
      // A converged trial breaks out; if it lowered the cost it is still accepted below, and the
      // next check at the top of the loop returns it.
      if (step_test || cost_test) {
        stop = true;
        break;
      }
      // Doubling delta halves alpha (0.4 becomes 0.2), which is where the next subproblem's search
      // starts.
      alpha = alpha * delta / delta_new;
      delta = delta_new;
    }

    if (actual > 0) {
      x = x_new;
      f = std::move(f_new);
      cost = cost_new;
      // The old Jacobian's storage is handed to the problem as its buffer.
      jac = checked_jacobian(problem.jacobian(x, f, lower, upper, std::move(jac.values)), m);
      g = lsq_gradient(jac, f);
      const LsqVec norms = lsq_column_norms(jac);
      // scale_inv keeps the larger of its previous value and the new column norm.
      for (std::size_t i = 0; i < N; ++i) {
        if (norms[i] > scale_inv[i]) scale_inv[i] = norms[i];  // a NaN norm keeps the old value
        scale[i] = 1 / scale_inv[i];
      }
    }
  }
}

}  // namespace vh::lsq

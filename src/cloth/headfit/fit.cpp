// The head model's residuals, their forward-difference Jacobian and the fit itself.
#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "cloth/headfit/headfit.hpp"

namespace vh::headfit {

using colliders::capsule_from_shape;
using colliders::capsule_signed_distance;
using colliders::ColliderShape;
using lsq::kLsqVars;

// Model order: the kind-1 shape's y, z, radius and half length, then for each kind-2 shape y, z,
// axis angle, r0, r1 and half length, as shape_row reads them.
const LsqVec kHeadPriorMean{1.7065, 0.0192, 0.038, 0.06,                                       //
                            1.7039, 0.0166, 0.05002331781533936, 0.086, 0.065, 0.055,         //
                            1.7136, 0.0593, 0.2633107520444187, 0.083, 0.07, 0.05};
const LsqVec kHeadPriorSd{0.0049, 0.0044, 0.0068, 0.006,                 //
                          0.014, 0.007, 0.132, 0.005, 0.0101, 0.0114,    //
                          0.004, 0.0063, 0.078, 0.007, 0.0065, 0.005};
// True exactly at the radius and half-length slots of that layout; only these get a finite lower
// bound in head_fit_lower.
const std::array<bool, kLsqVars> kHeadBounded{false, false, true, true,               //
                                              false, false, false, true, true, true,  //
                                              false, false, false, true, true, true};

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

std::size_t params_of_kind(std::uint8_t kind) { return kind == 1 ? 4 : 6; }

// The collider row of a shape's parameters (p in metres and radians), kind 1 from 4 values,
// any other kind from 6.
ColliderShape shape_row(std::uint8_t kind, const double* p) {
  // Centre (0, y, z), axis +x, both radii p[2], half length p[3].
  if (kind == 1) return {0.0, p[0], p[1], 1.0, 0.0, 0.0, p[2], p[2], p[3]};
  // Centre (0, y, z), axis (0, -cos a, sin a), which has unit length for any a, radii p[3] and
  // p[4], half length p[5].
  return {0.0, p[0], p[1], 0.0, -std::cos(p[2]), std::sin(p[2]), p[3], p[4], p[5]};
}

LsqVec unscaled(const LsqVec& x, const LsqVec& sd) {
  LsqVec p;
  for (std::size_t i = 0; i < kLsqVars; ++i) p[i] = x[i] * sd[i];
  return p;
}

// The shape a parameter belongs to.
std::size_t shape_of_param(const HeadFitProblem& problem, std::size_t j) {
  // Walks the shapes' cumulative parameter counts: with kinds 1, 2, 2, indices 0-3 give shape 0,
  // 4-9 shape 1 and 10-15 shape 2.
  std::size_t at = 0;
  for (std::size_t k = 0; k < kHeadShapes; ++k) {
    at += params_of_kind(problem.kinds[k]);
    if (j < at) return k;
  }
  fault("a head parameter belongs to no shape");
}

double prior_row(const HeadFitProblem& problem, const LsqVec& x, std::size_t i) {
  // The scaled distance from the prior mean, (p - mean) / SD, times 0.001, so each prior row
  // weighs little against the point rows.
  return (x[i] - problem.prior_mean[i] / problem.prior_sd[i]) * kHeadFitPriorWeight;
}

// Keeps a when v is NaN, so a NaN distance never replaces a distance already found.
inline double smaller(double a, double v) { return v < a ? v : a; }

}  // namespace

HeadFitProblem head_fit_problem(std::span<const P3> head, std::span<const P3> extra) {
  HeadFitProblem problem;
  // The Jacobian holds 16 values per row; refuse clouds whose Jacobian could not fit.
  check_allocation(head.size() + extra.size() + kLsqVars, kLsqVars * sizeof(double), "head fit Jacobian");
  problem.rows.reserve(head.size() + extra.size());
  // Dividing each row by the square root of its set's size turns each set's sum of squares into
  // its mean: 100 head points get weight 10, and each squared residual counts 1/100.
  const double we = std::sqrt(static_cast<double>(extra.size() > 1 ? extra.size() : 1));
  const double wh = std::sqrt(static_cast<double>(head.size() > 1 ? head.size() : 1));
  for (const P3& p : extra) problem.rows.push_back({we, p, 1});
  for (const P3& p : head) problem.rows.push_back({wh, p, 0});
  return problem;
}

LsqVec head_fit_start() {
  LsqVec x;
  // Starts at the prior mean in scaled form, e.g. 1.7065 / 0.0049 ≈ 348.27 for the first
  // parameter.
  for (std::size_t i = 0; i < kLsqVars; ++i) x[i] = kHeadPriorMean[i] / kHeadPriorSd[i];
  return x;
}
LsqVec head_fit_lower() {
  LsqVec lo;
  // 0.005 / SD in scaled units keeps the unscaled value at or above 0.005 m, e.g. 0.005 / 0.006 ≈
  // 0.833.
  for (std::size_t i = 0; i < kLsqVars; ++i) lo[i] = kHeadBounded[i] ? kHeadFitLowerBound / kHeadPriorSd[i] : -kInf;
  return lo;
}
LsqVec head_fit_upper() {
  LsqVec hi;
  hi.fill(kInf);
  return hi;
}

std::array<Capsule, kHeadShapes> head_model_capsules(const HeadFitProblem& problem, const LsqVec& x) {
  const LsqVec p = unscaled(x, problem.prior_sd);
  std::array<Capsule, kHeadShapes> caps;
  std::size_t at = 0;
  for (std::size_t k = 0; k < kHeadShapes; ++k) {
    const std::size_t n = params_of_kind(problem.kinds[k]);
    if (at + n > kLsqVars) fault("a head shape runs past the parameters");
    caps[k] = capsule_from_shape(shape_row(problem.kinds[k], p.data() + at));
    at += n;
  }
  return caps;
}

double head_fit_row_residual(const HeadFitProblem& problem, const HeadFitRow& row, double d) {
  if (row.set == 1) {
    // Extra points cost only when closer than the margin: d = 0.001 gives 10 × 0.002 = 0.02, and
    // any d ≥ 0.003 gives 0.
    const double s = problem.extra_margin - d;
    return kHeadFitExtraWeight * (s > 0.0 ? s : 0.0);
  }
  // Head points aim 9 mm inside the surface; a deeper point costs 0.3 per metre past that, e.g. d
  // = -0.019 gives e = -0.01 and residual 0.003.
  const double e = d + problem.head_margin;
  return e > 0.0 ? e : kHeadFitInsideFactor * e;
}

vec<double> head_fit_residuals(const HeadFitProblem& problem, const LsqVec& x) {
  const auto caps = head_model_capsules(problem, x);
  const std::size_t r = problem.rows.size();
  vec<double> f(r + kLsqVars);
  par::for_chunks(r, kHeadFitChunk, [&](std::size_t, std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const HeadFitRow& row = problem.rows[i];
      double d = kInf;
      for (const Capsule& c : caps) d = smaller(d, capsule_signed_distance(row.point, c));
      f[i] = head_fit_row_residual(problem, row, d) / row.weight;
    }
  });
  for (std::size_t i = 0; i < kLsqVars; ++i) f[r + i] = prior_row(problem, x, i);
  return f;
}

LsqJacobian head_fit_jacobian(const HeadFitProblem& problem, const LsqVec& x, std::span<const double> f,
                              const LsqVec& lower, const LsqVec& upper, vec<double>&& buffer) {
  const std::size_t r = problem.rows.size();
  const std::size_t m = r + kLsqVars;
  if (f.size() < m) fault("head fit residuals shorter than the rows");
  const auto caps = head_model_capsules(problem, x);

  // Distances at x to every capsule, row by row.
  vec<std::array<double, kHeadShapes>> table(r);
  par::for_chunks(r, kHeadFitChunk, [&](std::size_t, std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i)
      for (std::size_t k = 0; k < kHeadShapes; ++k) table[i][k] = capsule_signed_distance(problem.rows[i].point, caps[k]);
  });

  LsqJacobian jac;
  // The caller's buffer is reused; column j of the m rows starts at j * m.
  jac.values = std::move(buffer);
  jac.values.resize(kLsqVars * m);
  jac.m = m;
  double* out = jac.values.data();

  // Columns run in parallel; each task only reads caps, table and f and writes only its own
  // column.
  par::for_each(kLsqVars, [&](std::size_t j) {
    const double ax = std::fabs(x[j]);
    // The step is 1.49e-8 times max(|x|, 1), e.g. x = 348.27 gives h ≈ 5.19e-6; a negative or NaN
    // x steps downward.
    double h = 1.4901161193847656e-08 * (ax > 1.0 ? ax : 1.0);
    if (!(x[j] >= 0.0)) h = -h;
    // Only bounded coordinates adjust the step. If it fits on the roomier side, it flips when x +
    // h would leave the box; otherwise it becomes the whole room on the roomier side.
    if (!(lower[j] == -kInf && upper[j] == kInf)) {
      const double below = x[j] - lower[j];
      const double above = upper[j] - x[j];
      const bool fits = std::fabs(h) <= (below > above ? below : above);
      const double moved = x[j] + h;
      const bool outside = moved < lower[j] || moved > upper[j];
      if (fits) {
        if (outside) h = -h;
      } else {
        h = above >= below ? above : -below;
      }
    }
    LsqVec xs = x;
    xs[j] = x[j] + h;
    // This is the step actually taken after rounding x + h, so the quotient divides by the true
    // change.
    const double dx = xs[j] - x[j];
    // Only shape k depends on x[j], so the other capsules' distances come from the table computed
    // at x.
    const std::size_t k = shape_of_param(problem, j);
    const Capsule moved = head_model_capsules(problem, xs)[k];
    double* col = out + j * m;
    for (std::size_t i = 0; i < r; ++i) {
      const HeadFitRow& row = problem.rows[i];
      double d = kInf;
      for (std::size_t c = 0; c < kHeadShapes; ++c)
        d = smaller(d, c == k ? capsule_signed_distance(row.point, moved) : table[i][c]);
      col[i] = (head_fit_row_residual(problem, row, d) / row.weight - f[i]) / dx;
    }
    for (std::size_t i = 0; i < kLsqVars; ++i) col[r + i] = 0.0;
    // Each prior row depends on its own coordinate only, so column j has a single nonzero prior
    // entry.
    col[r + j] = (prior_row(problem, xs, j) - f[r + j]) / dx;
  });
  return jac;
}

vec<double> HeadFitProblem::residuals(const LsqVec& x) { return head_fit_residuals(*this, x); }

LsqJacobian HeadFitProblem::jacobian(const LsqVec& x, std::span<const double> f, const LsqVec& lower,
                                     const LsqVec& upper, vec<double>&& buffer) {
  return head_fit_jacobian(*this, x, f, lower, upper, std::move(buffer));
}

std::array<HeadShape, kHeadShapes> head_shapes_of(const LsqVec& x, const LsqVec& prior_sd) {
  const LsqVec p = unscaled(x, prior_sd);
  std::array<HeadShape, kHeadShapes> out;
  std::size_t at = 0;
  for (std::size_t k = 0; k < kHeadShapes; ++k) {
    // Uses the built-in kinds rather than a problem's, which matches the default kinds of
    // HeadFitProblem.
    const std::uint8_t kind = kHeadKinds[k];
    const ColliderShape row = shape_row(kind, p.data() + at);
    out[k] = {{row[0], row[1], row[2]}, {row[3], row[4], row[5]}, row[6], row[7], row[8], kind};
    at += params_of_kind(kind);
  }
  return out;
}

std::array<HeadShape, kHeadShapes> fit_head_model(std::span<const P3> head, std::span<const P3> extra) {
  HeadFitProblem problem = head_fit_problem(head, extra);
  // Solves from the prior mean within the bounds and turns the scaled result back into shapes.
  const LsqVec x = lsq::lsq_solve(problem, head_fit_start(), head_fit_lower(), head_fit_upper());
  return head_shapes_of(x, problem.prior_sd);
}

}  // namespace vh::headfit

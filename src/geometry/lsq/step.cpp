// The trust-region step of the least-squares solver: the subproblem in scaled variables, the
// choice between that step (cut and reflected, or stepped back) and the steepest-descent step
// when a bound is in the way, and the nudge that keeps a trial point strictly inside.
#include <cmath>
#include <limits>

#include "geometry/lsq/lsq.hpp"

namespace vh::lsq {
namespace {

// Builds one trust-region trial. lsq_subproblem gives the Gauss-Newton step in scaled variables
// when the decomposition has full rank and the step fits the radius; otherwise it gives a step of
// length delta, regularised by an alpha from a bracketed Newton search. lsq_select_step maps that
// step to x through d. When the step crosses a bound, it keeps whichever of a reflected, a
// stepped-back and a steepest-descent step has the lowest model value.
constexpr std::size_t N = kLsqVars;
constexpr double kEps = 2.220446049250313e-16;
constexpr int kSearchIterations = 10;
constexpr double kSearchTolerance = 0.01;
constexpr double kAlphaFloor = 0.001;

double dot(const LsqVec& a, const LsqVec& b) {
  double s = 0;
  for (std::size_t i = 0; i < N; ++i) s += a[i] * b[i];
  return s;
}
double dot(const vec<double>& a, const vec<double>& b) {
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}
double norm(const LsqVec& a) { return std::sqrt(dot(a, a)); }

// sum of (a(i) * h(i)) * b(i).
double weighted(const LsqVec& h, const LsqVec& a, const LsqVec& b) {
  double s = 0;
  for (std::size_t i = 0; i < N; ++i) s += (a[i] * h[i]) * b[i];
  return s;
}

LsqVec times(const LsqVec& a, const LsqVec& b) {
  LsqVec o;
  for (std::size_t i = 0; i < N; ++i) o[i] = a[i] * b[i];
  return o;
}
LsqVec scaled(double t, const LsqVec& a) {
  LsqVec o;
  for (std::size_t i = 0; i < N; ++i) o[i] = t * a[i];
  return o;
}

}  // namespace

std::pair<LsqVec, double> lsq_subproblem(const LsqSvd& svd, std::size_t m, double delta, double alpha) {
  const LsqVec& s = svd.s;
  LsqVec su;
  for (std::size_t k = 0; k < N; ++k) su[k] = s[k] * svd.uf[k];
  // Full rank needs m >= 16 and s[15] above s[0] * m * machine epsilon; m = 100 and s[0] = 10 give
  // a threshold of about 2.2e-13.
  const bool full_rank = m >= N && s[N - 1] > s[0] * (static_cast<double>(m) * kEps);
  if (full_rank) {
    LsqVec w, p;
    for (std::size_t k = 0; k < N; ++k) w[k] = svd.uf[k] / s[k];
    // p = -V diag(1/s) uf, where vt[k + 16 * c] is component c of right vector k.
    for (std::size_t c = 0; c < N; ++c) {
      double acc = 0;
      for (std::size_t k = 0; k < N; ++k) acc += svd.vt[k + 16 * c] * w[k];
      p[c] = -acc;
    }
    const double pn = norm(p);
    if (pn <= delta || pn != pn) return {p, 0.0};
  }
  // alpha is bracketed above by |su| / delta and below by a Newton step from 0 when of full rank,
  // or by 0 otherwise.
  double alpha_upper = norm(su) / delta;
  double alpha_lower = 0;
  if (full_rank) {
    auto [phi, dphi] = lsq_secular_function(s, su, delta, 0.0);
    alpha_lower = -phi / dphi;
  } else if (alpha == 0) {
    alpha = max_ignoring_nan(kAlphaFloor * alpha_upper, std::sqrt(alpha_upper * alpha_lower));
  }
  for (int it = 0; it < kSearchIterations; ++it) {
    // An alpha outside the bracket, including one carried over from an earlier call, restarts at
    // the larger of 0.001 * alpha_upper and the geometric mean of the ends.
    if (alpha < alpha_lower || alpha > alpha_upper)
      alpha = max_ignoring_nan(kAlphaFloor * alpha_upper, std::sqrt(alpha_lower * alpha_upper));
    auto [phi, dphi] = lsq_secular_function(s, su, delta, alpha);
    const double ratio = phi / dphi;
    // The update scales phi / phi' by (phi + delta) / delta; it is taken and the search ends once
    // |phi| < 0.01 * delta, or else after 10 rounds.
    const double alpha_next = alpha - (phi + delta) * ratio / delta;
    if (std::fabs(phi) < kSearchTolerance * delta) {
      alpha = alpha_next;
      break;
    }
    if (phi < 0) alpha_upper = alpha;
    alpha_lower = max_ignoring_nan(alpha_lower, alpha - ratio);  // a NaN keeps the old lower end
    alpha = alpha_next;
  }
  LsqVec w, p;
  for (std::size_t k = 0; k < N; ++k) w[k] = su[k] / (s[k] * s[k] + alpha);
  for (std::size_t c = 0; c < N; ++c) {
    double acc = 0;
    for (std::size_t k = 0; k < N; ++k) acc += svd.vt[k + 16 * c] * w[k];
    p[c] = -acc;
  }
  const double factor = delta / norm(p);
  for (std::size_t c = 0; c < N; ++c) p[c] = p[c] * factor;
  return {p, alpha};
}

double lsq_model_value(const LsqJacobian& j, const LsqVec& d, const LsqVec& g_h, const LsqVec& h, const LsqVec& s) {
  const vec<double> u = lsq_jacobian_times(j, d, s);
  return 0.5 * (dot(u, u) + weighted(h, s, s)) + dot(g_h, s);
}

// a is the quadratic part in r; b adds the cross terms (J d s0) . (J d r) and sum h s0 r to g_h .
// r; c is Q(s0).
LsqLine lsq_line_model(const LsqJacobian& j, const LsqVec& d, const LsqVec& g_h, const LsqVec& h, const LsqVec& r,
                       const LsqVec* s0) {
  const vec<double> v = lsq_jacobian_times(j, d, r);
  LsqLine q;
  q.a = 0.5 * (dot(v, v) + weighted(h, r, r));
  q.b = dot(g_h, r);
  if (s0 != nullptr) {
    const vec<double> u = lsq_jacobian_times(j, d, *s0);
    q.b = q.b + dot(u, v) + weighted(h, *s0, r);
    q.c = 0.5 * dot(u, u) + dot(g_h, *s0) + 0.5 * weighted(h, *s0, *s0);
  }
  return q;
}

// Ties keep the earlier candidate: lo before hi, hi before the vertex. Example a = 1, b = -2, c =
// 0 on [0, 3]: y(0) = 0, y(3) = 3, and the vertex 1 gives y = -1, so the result is (1, -1).
std::pair<double, double> lsq_line_minimum(double a, double b, double c, double lo, double hi) {
  auto y = [&](double t) { return (a * t + b) * t + c; };
  double best_t = lo, best_y = y(lo);
  const double yh = y(hi);
  if (yh < best_y) best_t = hi, best_y = yh;
  if (a != 0) {
    const double e = -0.5 * b / a;
    if (lo < e && e < hi) {
      const double ye = y(e);
      if (ye < best_y) best_t = e, best_y = ye;
    }
  }
  return {best_t, best_y};
}

double lsq_radius_crossing(const LsqVec& p, const LsqVec& r, double delta) {
  const double a = dot(r, r), b = dot(p, r), c = dot(p, p) - delta * delta;
  // The roots of a t^2 + 2 b t + c = 0 are taken as q / a and c / q, which avoids cancellation.
  // Example p = 0, |r| = 1, delta = 2: q = -2, the roots are -2 and 2, and the result is 2.
  const double q = -(b + std::copysign(std::sqrt(b * b - a * c), b));
  const double t1 = q / a, t2 = c / q;
  return t1 < t2 ? t2 : t1;
}

LsqVec lsq_nudge_inside(const LsqVec& x, const LsqVec& lower, const LsqVec& upper) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  LsqVec o = x;
  for (std::size_t i = 0; i < N; ++i) {
    if (x[i] <= lower[i])
      o[i] = std::nextafter(lower[i], upper[i] > lower[i] ? inf : -inf);
    else if (x[i] >= upper[i])
      o[i] = std::nextafter(upper[i], lower[i] <= upper[i] ? -inf : inf);
  }
  return o;
}

// p_h is in scaled variables and d * p_h is the step in x. An end point within the closed bounds
// is taken as is, with the negated model value as the predicted reduction.
LsqSelected lsq_select_step(const LsqVec& x, const LsqVec& p_h_in, const LsqVec& d, const LsqJacobian& j,
                            const LsqVec& g_h, const LsqVec& h, double delta, double theta, const LsqVec& lower,
                            const LsqVec& upper) {
  LsqVec p_h = p_h_in;
  LsqVec p = times(d, p_h);
  bool inside = true;
  for (std::size_t i = 0; i < N; ++i) {
    const double e = x[i] + p[i];
    if (!(lower[i] <= e && e <= upper[i])) inside = false;
  }
  if (inside) return {p, p_h, -lsq_model_value(j, d, g_h, h, p_h)};

  // p_stride is the multiple of p that reaches the first bound, so the cut point x_b lies on that
  // bound.
  const LsqBoundStep first = lsq_step_to_bounds(x, p, lower, upper);
  const double p_stride = first.min_step;

  // The reflected direction flips the components that reach their bound first.
  LsqVec r_h = p_h;
  for (std::size_t i = 0; i < N; ++i)
    if (first.hits[i] != 0) r_h[i] = -r_h[i];
  LsqVec r = times(d, r_h);

  // Cut at the bound.
  p = scaled(p_stride, p);
  p_h = scaled(p_stride, p_h);
  LsqVec x_b;
  for (std::size_t i = 0; i < N; ++i) x_b[i] = x[i] + p[i];

  const double to_tr = lsq_radius_crossing(p_h, r_h, delta);
  const double to_bound = lsq_step_to_bounds(x_b, r, lower, upper).min_step;
  const double r_stride = to_tr < to_bound ? to_tr : to_bound;
  double r_value = std::numeric_limits<double>::infinity();
  if (r_stride > 0) {
    // t runs from (1 - theta) * p_stride / r_stride up to the radius, or up to theta of the way to
    // the next bound. An empty range leaves r_value infinite, so the reflected step cannot win.
    const double lo = (1 - theta) * p_stride / r_stride;
    const double hi = r_stride == to_bound ? theta * to_bound : to_tr;
    if (lo <= hi) {
      const LsqLine q = lsq_line_model(j, d, g_h, h, r_h, &p_h);
      auto [t, value] = lsq_line_minimum(q.a, q.b, q.c, lo, hi);
      r_value = value;
      for (std::size_t i = 0; i < N; ++i) r_h[i] = p_h[i] + t * r_h[i];
      r = times(d, r_h);
    }
  }

  // Stepped back from the bound.
  p = scaled(theta, p);
  // With theta = 0.995 and p_stride = 0.5, the stepped-back step is 0.4975 of the original step.
  p_h = scaled(theta, p_h);
  const double p_value = lsq_model_value(j, d, g_h, h, p_h);

  // Steepest descent, limited by the radius and the bounds.
  LsqVec ag_h;
  for (std::size_t i = 0; i < N; ++i) ag_h[i] = -g_h[i];
  LsqVec ag = times(d, ag_h);
  // The descent line has no constant term, and t = 0 is among the candidates of its minimum over
  // [0, stride].
  const double ag_to_tr = delta / norm(ag_h);
  const double ag_to_bound = lsq_step_to_bounds(x, ag, lower, upper).min_step;
  const double stride = ag_to_bound < ag_to_tr ? theta * ag_to_bound : ag_to_tr;
  const LsqLine q = lsq_line_model(j, d, g_h, h, ag_h, nullptr);
  auto [t, ag_value] = lsq_line_minimum(q.a, q.b, 0.0, 0.0, stride);
  ag_h = scaled(t, ag_h);
  ag = scaled(t, ag);

  // Strict comparisons send ties and NaN values to the steepest-descent step.
  if (p_value < r_value && p_value < ag_value) return {p, p_h, -p_value};
  if (r_value < p_value && r_value < ag_value) return {r, r_h, -r_value};
  return {ag, ag_h, -ag_value};
}

}  // namespace vh::lsq

// The non-negative quadratic program: projected-gradient steps with a Barzilai-Borwein length,
// then conjugate-gradient steps on the free variables. Every dot product and every row of a
// matrix-vector product is summed in index order.
#include <algorithm>
#include <cmath>
#include <limits>

#include "convert/convert.hpp"
#include "core/errors.hpp"

namespace vh::convert {

namespace {

// Caps the rounds of gradient then conjugate phases; when the cap is reached, the current x is
// returned after the finiteness check.
constexpr int kOuterIterations = 4000;
constexpr int kGradientSteps = 4;
// Per round, the conjugate phase also stops after m steps, m being the size of the free set.
constexpr std::size_t kConjugateSteps = 64;

// b must be at least as long as a.
double dot(const vec<double>& a, const vec<double>& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s = s + a[i] * b[i];
  return s;
}

// out = G v, each row summed in order.
void product(std::span<const double> g, const vec<double>& v, vec<double>& out) {
  const std::size_t n = v.size();
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = g.data() + i * n;
    double s = 0.0;
    for (std::size_t j = 0; j < n; ++j) s = s + row[j] * v[j];
    out[i] = s;
  }
}

// The largest violation of the optimality conditions (NaN terms skipped).
double projected_gradient(const vec<double>& x, const vec<double>& g) {
  double worst = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double term = x[i] > 0 ? std::fabs(g[i]) : std::max(-g[i], 0.0);
    if (term > worst) worst = term;
  }
  return worst;
}

double clamp_step(double s) { return std::min(std::max(s, 1e-12), 1e12); }

}  // namespace

// Minimises 0.5 x'Gx + target'x over x >= 0: g starts as target, the gradient at x = 0, and is
// then kept as Gx + target by incremental updates, never recomputed.
Buf<double> solve_nnqp(std::span<const double> gram, std::span<const double> target) {
  const std::size_t n = target.size();
  Buf<double> result(n);
  if (n == 0) return result;
  vec<double> x(n, 0.0), g(target.begin(), target.end()), d(n), gd(n), p(n), q(n);
  vec<std::uint8_t> free(n);
  double largest_t = 0.0, largest_diagonal = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    largest_t = std::max(largest_t, std::fabs(target[i]));
    largest_diagonal = std::max(largest_diagonal, std::fabs(gram[i * n + i]));
  }
  // The tolerance scales with the largest target entry; 50 gives 5e-10.
  const double tol = 1e-11 * std::max(1.0, largest_t);
  const double tol2 = tol * tol;
  double sigma = largest_diagonal > 0 ? 1.0 / largest_diagonal : 1.0;

  for (int outer = 0; outer < kOuterIterations; ++outer) {
    if (projected_gradient(x, g) <= tol) break;
    // Projected-gradient phase.
    for (int step = 0; step < kGradientSteps; ++step) {
      bool moves = false;
      for (std::size_t i = 0; i < n; ++i) {
        // d is the projected point minus x; no move means x is a fixed point of the projection.
        d[i] = std::max(x[i] - sigma * g[i], 0.0) - x[i];
        moves = moves || d[i] != 0.0;
      }
      if (!moves) break;
      product(gram, d, gd);
      double u = dot(g, d), v = dot(d, gd);
      const double dd = dot(d, d);
      if (u < 0) {
        // The exact line minimum, capped at 1 so that x + tau d stays between x and the projected
        // point, both non-negative.
        const double tau = v > 0 ? std::min(1.0, -u / v) : 1.0;
        for (std::size_t i = 0; i < n; ++i) {
          x[i] = std::max(x[i] + tau * d[i], 0.0);
          g[i] = g[i] + tau * gd[i];
        }
        // The Barzilai-Borwein length for the next step, only when the curvature is clearly
        // positive.
        if (v > 1e-30 * dd) sigma = clamp_step(dd / v);
        if (projected_gradient(x, g) <= tol) break;
        continue;
      }
      // Steepest descent along the projected gradient instead.
      for (std::size_t i = 0; i < n; ++i) d[i] = (x[i] > 0 || g[i] < 0) ? -g[i] : 0.0;
      product(gram, d, gd);
      u = dot(g, d);
      v = dot(d, gd);
      if (u >= 0 || v <= 0) break;
      const double lambda = -u / v;
      // The exact minimiser is projected, then line-searched again like the first attempt.
      for (std::size_t i = 0; i < n; ++i) d[i] = std::max(x[i] + lambda * d[i], 0.0) - x[i];
      product(gram, d, gd);
      u = dot(g, d);
      v = dot(d, gd);
      if (u >= 0) break;
      const double tau = v > 0 ? std::min(1.0, -u / v) : 1.0;
      for (std::size_t i = 0; i < n; ++i) {
        x[i] = std::max(x[i] + tau * d[i], 0.0);
        g[i] = g[i] + tau * gd[i];
      }
      if (v > 0) sigma = clamp_step(dot(d, d) / v);
    }
    if (projected_gradient(x, g) <= tol) break;
    // Conjugate-gradient phase on the free set.
    double rho = 0.0;
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // Free are the positive variables and those at zero whose gradient pushes upward; rho is
      // their squared gradient norm.
      free[i] = (x[i] > 0 || g[i] < 0) ? 1 : 0;
      p[i] = free[i] ? -g[i] : 0.0;
      if (free[i]) {
        rho = rho + g[i] * g[i];
        ++m;
      }
    }
    if (m == 0 || rho <= tol2) break;
    const std::size_t steps = std::min(m, kConjugateSteps);
    for (std::size_t step = 0; step < steps; ++step) {
      product(gram, p, q);
      double kappa = 0.0, pi = 0.0;
      for (std::size_t i = 0; i < n; ++i)
        if (free[i]) {
          kappa = kappa + p[i] * q[i];
          pi = pi + p[i] * p[i];
        }
      // Stops when p shows no positive curvature relative to its length.
      if (kappa <= 1e-30 * pi) break;
      double bound = std::numeric_limits<double>::infinity();
      std::size_t bound_at = n;
      // Ratio test for the longest step keeping every free variable non-negative; x = 0.3, p =
      // -0.6 gives 0.5.
      for (std::size_t i = 0; i < n; ++i)
        if (free[i] && p[i] < 0) {
          const double ratio = -x[i] / p[i];
          if (ratio < bound) {
            bound = ratio;
            bound_at = i;
          }
        }
      const double alpha = rho / kappa;
      const double s = alpha < bound ? alpha : bound;
      // A free variable at zero with p < 0 makes the bound zero.
      if (s <= 0) break;
      for (std::size_t i = 0; i < n; ++i) {
        if (free[i]) x[i] = std::max(x[i] + s * p[i], 0.0);
        // Every gradient entry changes, since G p reaches fixed variables too.
        g[i] = g[i] + s * q[i];
      }
      // The blocking variable is set to exactly zero and the phase ends, so the next round
      // rebuilds the free set.
      if (bound_at != n && alpha >= bound) {
        x[bound_at] = 0.0;
        break;
      }
      double next = 0.0, largest = 0.0;
      for (std::size_t i = 0; i < n; ++i)
        if (free[i]) {
          next = next + g[i] * g[i];
          largest = std::max(largest, std::fabs(g[i]));
        }
      if (largest <= tol) break;
      for (std::size_t i = 0; i < n; ++i)
        if (free[i]) p[i] = (next / rho) * p[i] - g[i];
      rho = next;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(x[i])) value_error("Numerical clearance solve failed");
    result[i] = x[i];
  }
  return result;
}

}  // namespace vh::convert

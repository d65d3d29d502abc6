// Numeric kernels of the least-squares solver: products with the Jacobian, the bound scaling,
// the decomposition of the augmented scaled Jacobian, the secular function and the distance to
// the bounds. Every sum runs over its index in increasing order, starting from zero.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/numeric.hpp"
#include "lsq/lsq.hpp"

// The two heavy kernels are also built for AVX2 and picked at load time. Element-wise work only is
// vectorised (no sum is reassociated, no multiply-add is fused), so both builds give the same bits.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
#define VH_LSQ_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VH_LSQ_CLONES
#endif

namespace vh::lsq {
namespace {

constexpr std::size_t N = kLsqVars;

void check_storage(const LsqJacobian& j) {
  std::size_t need;
  if (mul_overflows(N, j.m, &need) || j.values.size() < need) fault("Jacobian storage is shorter than 16 columns of m rows");
}

}  // namespace

const double* LsqJacobian::column(std::size_t j) const {
  VH_ASSERT(j < N, "Jacobian column past the variables");
  check_storage(*this);
  return values.data() + j * m;
}

// The 16 sums advance together row by row (each one still in increasing row order), which keeps
// 16 independent chains in flight instead of one.
LsqVec lsq_gradient(const LsqJacobian& j, std::span<const double> w) {
  check_storage(j);
  VH_ASSERT(w.size() >= j.m, "gradient weights shorter than the rows");
  LsqVec g{};
  const double* c = j.values.data();
  const std::size_t m = j.m;
  for (std::size_t i = 0; i < m; ++i) {
    const double wi = w[i];
    for (std::size_t k = 0; k < N; ++k) g[k] += c[k * m + i] * wi;
  }
  return g;
}

LsqVec lsq_column_norms(const LsqJacobian& j) {
  check_storage(j);
  LsqVec s{};
  const double* c = j.values.data();
  const std::size_t m = j.m;
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t k = 0; k < N; ++k) {
      const double v = c[k * m + i];
      s[k] += v * v;
    }
  for (std::size_t k = 0; k < N; ++k) s[k] = std::sqrt(s[k]);
  return s;
}

vec<double> lsq_jacobian_times(const LsqJacobian& j, const LsqVec& a, const LsqVec& b) {
  check_storage(j);
  LsqVec c;
  for (std::size_t k = 0; k < N; ++k) c[k] = a[k] * b[k];
  const std::size_t m = j.m;
  vec<double> out(m, 0.0);
  const double* v = j.values.data();
  for (std::size_t k = 0; k < N; ++k) {
    const double ck = c[k];
    const double* col = v + k * m;
    for (std::size_t i = 0; i < m; ++i) out[i] += col[i] * ck;
  }
  return out;
}

LsqBoundScaling lsq_bound_scaling(std::span<const double> x, std::span<const double> g, const LsqVec& lower,
                                  const LsqVec& upper) {
  VH_ASSERT(x.size() <= N, "more than 16 variables");
  VH_ASSERT(g.size() >= x.size(), "gradient shorter than the variables");
  LsqBoundScaling out;
  out.n = x.size();
  for (std::size_t i = 0; i < x.size(); ++i) {
    out.v[i] = 1.0;
    out.dv[i] = 0.0;
    if (g[i] < 0 && std::isfinite(upper[i])) {
      out.v[i] = upper[i] - x[i];
      out.dv[i] = -1.0;
    }
    if (g[i] > 0 && std::isfinite(lower[i])) {
      out.v[i] = x[i] - lower[i];
      out.dv[i] = 1.0;
    }
  }
  return out;
}

std::pair<double, double> lsq_secular_function(std::span<const double> s, std::span<const double> su, double delta,
                                               double alpha) {
  const std::size_t n = std::min(s.size(), su.size());
  double w2 = 0, d3 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double denom = s[i] * s[i] + alpha;
    const double w = su[i] / denom;
    w2 += w * w;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double denom = s[i] * s[i] + alpha;
    d3 += (su[i] * su[i]) / (denom * denom * denom);
  }
  const double pn = std::sqrt(w2);
  return {pn - delta, -d3 / pn};
}

LsqBoundStep lsq_step_to_bounds(const LsqVec& x, std::span<const double> p, const LsqVec& lower, const LsqVec& upper) {
  VH_ASSERT(p.size() <= N, "more than 16 variables");
  LsqBoundStep out;
  out.n = p.size();
  std::array<double, N> t;
  out.min_step = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != 0)  // true for NaN
      t[i] = max_ignoring_nan((lower[i] - x[i]) / p[i], (upper[i] - x[i]) / p[i]);
    else
      t[i] = std::numeric_limits<double>::infinity();
    if (t[i] < out.min_step) out.min_step = t[i];
  }
  for (std::size_t i = 0; i < p.size(); ++i) {
    std::int32_t h = 0;
    if (t[i] == out.min_step && p[i] != 0 && p[i] == p[i]) h = std::signbit(p[i]) ? -1 : 1;
    out.hits[i] = h;
  }
  return out;
}

// ---- 16 by 16 singular value decomposition ----

namespace {
// Columns a, b (16 values each, distinct) become a * c00 + b * c01 and a * c10 + b * c11.
inline void rotate_columns(double* __restrict a, double* __restrict b, double c00, double c01, double c10,
                           double c11) {
  for (std::size_t i = 0; i < N; ++i) {
    const double e = a[i], f = b[i];
    a[i] = e * c00 + f * c01;
    b[i] = e * c10 + f * c11;
  }
}
}  // namespace

VH_LSQ_CLONES void lsq_svd16(const std::array<double, 256>& r, LsqVec& sigma, std::array<double, 256>* u,
               std::array<double, 256>& vt, LsqVec* uq) {
  // Column-major work matrix w and right vectors v, 16 by 16: element (i, j) at i + 16 * j. The left
  // rotations go to u when asked for, and to the vector uq (which becomes U^T uq) when given.
  std::array<double, 256> w = r, v{};
  for (std::size_t i = 0; i < N; ++i) v[i + 16 * i] = 1.0;
  if (u != nullptr) {
    u->fill(0.0);
    for (std::size_t i = 0; i < N; ++i) (*u)[i + 16 * i] = 1.0;
  }
  double largest = 0;
  for (double e : r) largest = max_ignoring_nan(largest, std::fabs(e));
  const double tolerance =
      std::max(1.1102230246251565e-15 * largest, 2 * std::numeric_limits<double>::denorm_min());

  // Two-sided Jacobi: each pair of rotations zeroes the off-diagonal pair (p, q). A sweep is 15 rounds
  // of 8 disjoint pairs (a round-robin tournament): the rotations of one round do not change each
  // other's 2 by 2 blocks, so all 8 are worked out first (independent computations the processor
  // overlaps) and then applied. The sweeps are capped: finite matrices converge in far fewer, and
  // non-finite entries must not keep it going.
  struct Rotation {
    std::size_t p, q;
    double l00, l01, l10, l11, cj, sj;
  };
  std::array<std::size_t, N> ring;
  for (std::size_t i = 0; i < N; ++i) ring[i] = i;
  for (int sweep = 0; sweep < kLsqSvdSweeps; ++sweep) {
    bool rotated = false;
    for (std::size_t round = 0; round + 1 < N; ++round) {
      std::array<Rotation, N / 2> rot;
      std::size_t nr = 0;
      for (std::size_t k = 0; k < N / 2; ++k) {
        const std::size_t p = ring[k], q = ring[N - 1 - k];
        // Block [[a, b], [c, d]] of rows and columns (p, q): b = w(p, q), c = w(q, p).
        const double a = w[p + 16 * p], b = w[p + 16 * q], c = w[q + 16 * p], d = w[q + 16 * q];
        if (!(std::fabs(b) > tolerance || std::fabs(c) > tolerance)) continue;
        // Left rotation that makes the block symmetric: tan = (c - b) / (a + d), sine not negative.
        double c1 = 1, s1 = 0;
        const double t = a + d, dd = c - b;
        if (std::fabs(dd) >= std::numeric_limits<double>::min()) {
          if (std::fabs(t) <= std::fabs(dd)) {
            const double uu = t / dd;
            const double n1 = std::sqrt(1 + uu * uu);
            s1 = 1 / n1;
            c1 = uu / n1;
          } else {
            const double ww = dd / t;
            const double n1 = std::sqrt(1 + ww * ww);
            s1 = std::fabs(ww) / n1;
            c1 = std::copysign(1.0, ww) / n1;
          }
        }
        const double x = c1 * a + s1 * c, y = c1 * b + s1 * d, z = -s1 * b + c1 * d;
        // Jacobi rotation of the symmetric block [[x, y], [y, z]].
        double cj = 1, sj = 0;
        if (y != 0) {
          const double tau = (z - x) / (2 * y);
          const double at = std::fabs(tau);
          const double root = at < 1e150 ? std::sqrt(1 + tau * tau) : at;
          const double tt = (tau >= 0 ? 1.0 : -1.0) / (at + root);
          cj = 1 / std::sqrt(1 + tt * tt);
          sj = tt * cj;
        }
        // Left factor L = J^T rot1 on rows (p, q), right factor J on columns (p, q).
        rot[nr++] = {p, q, cj * c1 + sj * s1, cj * s1 - sj * c1, sj * c1 - cj * s1, sj * s1 + cj * c1, cj, sj};
      }
      // The next round's pairs: index 0 stays, the others move one place around the ring.
      const std::size_t last = ring[N - 1];
      for (std::size_t k = N - 1; k > 1; --k) ring[k] = ring[k - 1];
      ring[1] = last;
      if (nr == 0) continue;
      rotated = true;
      for (std::size_t k = 0; k < nr; ++k) {
        const Rotation& o = rot[k];
        for (std::size_t col = 0; col < N; ++col) {
          const double e = w[o.p + 16 * col], f = w[o.q + 16 * col];
          w[o.p + 16 * col] = o.l00 * e + o.l01 * f;
          w[o.q + 16 * col] = o.l10 * e + o.l11 * f;
        }
      }
      for (std::size_t k = 0; k < nr; ++k) {
        const Rotation& o = rot[k];
        rotate_columns(w.data() + 16 * o.p, w.data() + 16 * o.q, o.cj, -o.sj, o.sj, o.cj);
        rotate_columns(v.data() + 16 * o.p, v.data() + 16 * o.q, o.cj, -o.sj, o.sj, o.cj);
        if (u != nullptr) rotate_columns(u->data() + 16 * o.p, u->data() + 16 * o.q, o.l00, o.l01, o.l10, o.l11);
        if (uq != nullptr) {
          const double e = (*uq)[o.p], f = (*uq)[o.q];
          (*uq)[o.p] = o.l00 * e + o.l01 * f;
          (*uq)[o.q] = o.l10 * e + o.l11 * f;
        }
      }
    }
    if (!rotated) break;
  }
  for (std::size_t i = 0; i < N; ++i) {
    const double e = w[i + 16 * i];
    if (e < 0) {
      sigma[i] = -e;
      if (u != nullptr)
        for (std::size_t k = 0; k < N; ++k) (*u)[k + 16 * i] = -(*u)[k + 16 * i];
      if (uq != nullptr) (*uq)[i] = -(*uq)[i];
    } else {
      sigma[i] = e;
    }
  }
  for (std::size_t k = 0; k < N; ++k)
    for (std::size_t c = 0; c < N; ++c) vt[k + 16 * c] = v[c + 16 * k];
}

// ---- decomposition of the augmented scaled Jacobian ----

namespace {
// A stretch of the reflector's row list over consecutive rows: list positions [begin, end), rows
// first, first + 1, ...
struct RowRun {
  std::size_t begin, end, first;
};
constexpr std::size_t kMaxRuns = 64;

// delta[g] = sum over the reflector's rows of v(r) * cols[g](row), G sums side by side, each in
// increasing row order. With runs, the rows are read run by run without the list.
template <std::size_t G>
void dots(double* const* cols, const std::uint32_t* ri, const double* rv, std::size_t count, const RowRun* runs,
          std::size_t nruns, double* delta) {
  const double* col[G];
  double acc[G];
  for (std::size_t g = 0; g < G; ++g) {
    col[g] = cols[g];
    acc[g] = 0;
  }
  if (runs != nullptr) {
    for (std::size_t u = 0; u < nruns; ++u) {
      const RowRun& run = runs[u];
      const double* v = rv + run.begin;
      const double* c[G];
      for (std::size_t g = 0; g < G; ++g) c[g] = col[g] + run.first;
      for (std::size_t r = 0; r < run.end - run.begin; ++r) {
        const double vi = v[r];
#pragma GCC unroll 8
        for (std::size_t g = 0; g < G; ++g) acc[g] += vi * c[g][r];
      }
    }
  } else {
    for (std::size_t r = 0; r < count; ++r) {
      const std::size_t i = ri[r];
      const double vi = rv[r];
#pragma GCC unroll 8
      for (std::size_t g = 0; g < G; ++g) acc[g] += vi * col[g][i];
    }
  }
  for (std::size_t g = 0; g < G; ++g) delta[g] = acc[g];
}

// t(r) -= v(r) * factor over one run.
inline void reflect_run(double* __restrict t, const double* __restrict v, std::size_t count, double factor) {
  for (std::size_t r = 0; r < count; ++r) t[r] = t[r] - v[r] * factor;
}
}  // namespace

VH_LSQ_CLONES std::optional<LsqSvd> lsq_augmented_svd(const LsqJacobian& j, const LsqVec& d, const LsqVec& h,
                                        std::span<const double> f, LsqWorkspace& ws) {
  check_storage(j);
  const std::size_t m = j.m;
  const std::size_t rows = m + N;
  const std::size_t words = (rows + 63) / 64;
  VH_ASSERT(rows <= std::numeric_limits<std::uint32_t>::max(), "too many residuals");

  // Augmented matrix by columns, its masks, and the augmented residual.
  ws.a.resize(N * rows);
  ws.masks.assign(N * words, 0);
  for (std::size_t k = 0; k < N; ++k) {
    double* col = ws.a.data() + k * rows;
    const double* jc = j.values.data() + k * m;
    std::uint64_t* mk = ws.masks.data() + k * words;
    for (std::size_t i = 0; i < m; ++i) {
      const double e = jc[i] * d[k];
      col[i] = e;
      if (e != 0) mk[i >> 6] |= std::uint64_t(1) << (i & 63);
    }
    for (std::size_t i = m; i < rows; ++i) col[i] = 0.0;
    col[m + k] = std::sqrt(h[k]);
    mk[(m + k) >> 6] |= std::uint64_t(1) << ((m + k) & 63);
  }
  ws.f_aug.assign(std::max(rows, f.size()), 0.0);
  std::copy(f.begin(), f.end(), ws.f_aug.begin());

  // Householder reflections without pivoting, skipping the rows that are exactly zero in the
  // reflector and the columns that share no row with it. The numbers equal the dense reflection's.
  std::array<std::size_t, N + 1> targets;
  std::array<double*, N + 1> cols;
  std::array<double, N + 1> delta;
  if (ws.rows.size() < rows) ws.rows.resize(rows);
  if (ws.reflector.size() < rows) ws.reflector.resize(rows);
  for (std::size_t k = 0; k < N; ++k) {
    double* col = ws.a.data() + k * rows;
    std::uint64_t* mk = ws.masks.data() + k * words;
    mk[k >> 6] |= std::uint64_t(1) << (k & 63);
    // The rows of the reflector: those at or below k whose bit is set, ascending.
    std::uint32_t* ri = ws.rows.data();
    std::size_t count = 0;
    for (std::size_t w = k >> 6; w < words; ++w) {
      std::uint64_t bits = mk[w];
      if (w == (k >> 6)) bits &= ~std::uint64_t(0) << (k & 63);
      while (bits) {
        ri[count++] = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
        bits &= bits - 1;
      }
    }
    double sigma = 0;
    for (std::size_t r = 0; r < count; ++r) sigma += col[ri[r]] * col[ri[r]];
    if (sigma == 0) continue;
    const double root = std::sqrt(sigma);
    const double alpha = col[k] > 0 ? -root : root;
    col[k] = col[k] - alpha;
    // The list as runs of consecutive rows (at most kMaxRuns of them, else the list is read row by
    // row); the reflector's values, read in place when the rows are one run.
    std::array<RowRun, kMaxRuns> run_store;
    std::size_t nruns = 0;
    for (std::size_t r = 0; r < count && nruns <= kMaxRuns; ++r) {
      if (r > 0 && ri[r] == ri[r - 1] + 1) {
        run_store[nruns - 1].end = r + 1;
      } else if (nruns < kMaxRuns) {
        run_store[nruns++] = {r, r + 1, ri[r]};
      } else {
        nruns = kMaxRuns + 1;
      }
    }
    const RowRun* runs = nruns <= kMaxRuns ? run_store.data() : nullptr;
    const double* rv = col + ri[0];
    if (nruns != 1) {
      for (std::size_t r = 0; r < count; ++r) ws.reflector[r] = col[ri[r]];
      rv = ws.reflector.data();
    }

    // The sums: the reflector with itself (v . v), every later column that shares a set row (at or
    // below k) with it, and the residual. They advance side by side, each in increasing row order.
    std::size_t nt = 0;
    cols[nt] = col;
    targets[nt++] = k;
    for (std::size_t jj = k + 1; jj < N; ++jj) {
      const std::uint64_t* mj = ws.masks.data() + jj * words;
      bool shared = false;
      for (std::size_t w = k >> 6; w < words && !shared; ++w) {
        std::uint64_t bits = mk[w] & mj[w];
        if (w == (k >> 6)) bits &= ~std::uint64_t(0) << (k & 63);
        shared = bits != 0;
      }
      if (shared) {
        cols[nt] = ws.a.data() + jj * rows;
        targets[nt++] = jj;
      }
    }
    cols[nt] = ws.f_aug.data();
    targets[nt++] = N;  // the residual
    for (std::size_t t0 = 0; t0 < nt;) {
      const std::size_t group = nt - t0 >= 8 ? 8 : nt - t0 >= 4 ? 4 : 1;
      if (group == 8)
        dots<8>(cols.data() + t0, ri, rv, count, runs, nruns, delta.data() + t0);
      else if (group == 4)
        dots<4>(cols.data() + t0, ri, rv, count, runs, nruns, delta.data() + t0);
      else
        dots<1>(cols.data() + t0, ri, rv, count, runs, nruns, delta.data() + t0);
      t0 += group;
    }
    const double vv = delta[0];
    // The targets with a non-zero product (NaN counts as non-zero) take the reflection.
    std::array<double*, N + 1> moved;
    std::array<double, N + 1> factors;
    std::size_t nm = 0;
    for (std::size_t t = 1; t < nt; ++t) {
      if (delta[t] == 0) continue;
      moved[nm] = cols[t];
      factors[nm++] = (delta[t] + delta[t]) / vv;
      if (targets[t] == N) continue;
      std::uint64_t* mj = ws.masks.data() + targets[t] * words;
      for (std::size_t w = k >> 6; w < words; ++w) {
        std::uint64_t bits = mk[w];
        if (w == (k >> 6)) bits &= ~std::uint64_t(0) << (k & 63);
        mj[w] |= bits;
      }
    }
    if (runs != nullptr) {
      for (std::size_t t = 0; t < nm; ++t)
        for (std::size_t u = 0; u < nruns; ++u)
          reflect_run(moved[t] + runs[u].first, rv + runs[u].begin, runs[u].end - runs[u].begin, factors[t]);
    } else {
      // Listed rows one by one, every target's entry of that row in turn.
      for (std::size_t r = 0; r < count; ++r) {
        const std::size_t i = ri[r];
        const double vi = rv[r];
        for (std::size_t t = 0; t < nm; ++t) moved[t][i] = moved[t][i] - vi * factors[t];
      }
    }
    col[k] = alpha;
  }

  // R: the upper triangle of the first 16 rows; q: the first 16 entries of the residual.
  std::array<double, 256> r{};
  for (std::size_t c = 0; c < N; ++c)
    for (std::size_t i = 0; i <= c; ++i) r[i + 16 * c] = ws.a[c * rows + i];
  LsqVec sigma, uq;
  std::array<double, 256> vt;
  for (std::size_t i = 0; i < N; ++i) uq[i] = ws.f_aug[i];
  lsq_svd16(r, sigma, nullptr, vt, &uq);
  for (double s : sigma)
    if (s != s) return std::nullopt;

  // Largest first: stable insertion sort under the total order.
  std::array<std::size_t, N> idx;
  for (std::size_t i = 0; i < N; ++i) {
    std::size_t k = i;
    while (k > 0 && total_less(sigma[idx[k - 1]], sigma[i])) {
      idx[k] = idx[k - 1];
      --k;
    }
    idx[k] = i;
  }
  LsqSvd out;
  for (std::size_t k = 0; k < N; ++k) {
    const std::size_t src = idx[k];
    out.s[k] = sigma[src];
    out.uf[k] = uq[src];
    for (std::size_t c = 0; c < N; ++c) out.vt[k + 16 * c] = vt[src + 16 * c];
  }
  return out;
}

}  // namespace vh::lsq

// Numeric kernels of the least-squares solver: products with the Jacobian, the bound scaling,
// the decomposition of the augmented scaled Jacobian, the secular function and the distance to
// the bounds. Every sum runs over its index in increasing order, starting from zero.
#include <algorithm>
#include <cstring>
#include <cmath>
#include <limits>

#include "core/numeric.hpp"
#include "geometry/lsq/lsq.hpp"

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
//
// Golub-Kahan-Reinsch: Householder reduction to an upper bidiagonal matrix B = U1^T r V1, then
// implicit-shift QR steps on B until every superdiagonal entry is at most the tolerance (5 * 2^-52
// times the largest absolute entry of r). The right rotations go to V, the left ones to U and uq.

namespace {

// Plane rotation of two columns a, b (16 values each, distinct): (a, b) <- (c a + s b, c b - s a).
inline void rotate_columns(double* __restrict a, double* __restrict b, double c, double s) {
  for (std::size_t i = 0; i < N; ++i) {
    const double e = a[i], f = b[i];
    a[i] = c * e + s * f;
    b[i] = c * f - s * e;
  }
}

// (c, s, h) with c y + s z = h = |(y, z)| and c z - s y = 0; (1, 0, y) when z is 0.
struct Givens {
  double c, s, h;
};
// |(y, z)|: the plain formula where its squares can neither overflow nor lose precision to underflow.
inline double length2(double y, double z) {
  const double a = std::fabs(y), b = std::fabs(z);
  const double big = a > b ? a : b;
  if (big < 1e150 && big > 1e-150) return std::sqrt(y * y + z * z);
  return std::hypot(y, z);
}
inline Givens givens(double y, double z) {
  if (z == 0) return {1.0, 0.0, y};
  const double h = length2(y, z);
  return {y / h, z / h, h};
}

inline constexpr int kLsqSvdStepsPerValue = 64;

}  // namespace

VH_LSQ_CLONES void lsq_svd16(const std::array<double, 256>& r, LsqVec& sigma, std::array<double, 256>* u,
                             std::array<double, 256>& vt, LsqVec* uq) {
  // Column-major work matrix w and right vectors v, 16 by 16: element (i, j) at i + 16 * j.
  std::array<double, 256> w = r, v{};
  for (std::size_t i = 0; i < N; ++i) v[i + 16 * i] = 1.0;
  if (u != nullptr) {
    u->fill(0.0);
    for (std::size_t i = 0; i < N; ++i) (*u)[i + 16 * i] = 1.0;
  }
  double largest = 0;
  for (double e : r) largest = max_ignoring_nan(largest, std::fabs(e));
  const double tolerance = 1.1102230246251565e-15 * largest;

  // Bidiagonalisation: a left reflection zeroes column k below the diagonal, a right one zeroes
  // row k right of the superdiagonal.
  std::array<double, N> hv;
  for (std::size_t k = 0; k < N; ++k) {
    {
      double ss = 0;
      for (std::size_t i = k; i < N; ++i) ss += w[i + 16 * k] * w[i + 16 * k];
      if (ss != 0) {
        const double root = std::sqrt(ss);
        const double head = w[k + 16 * k];
        const double alpha = head > 0 ? -root : root;
        for (std::size_t i = k; i < N; ++i) hv[i] = w[i + 16 * k];
        hv[k] = head - alpha;
        double vv = 0;
        for (std::size_t i = k; i < N; ++i) vv += hv[i] * hv[i];
        const double beta = 2 / vv;
        for (std::size_t j = k + 1; j < N; ++j) {
          double dd = 0;
          for (std::size_t i = k; i < N; ++i) dd += hv[i] * w[i + 16 * j];
          const double f = beta * dd;
          for (std::size_t i = k; i < N; ++i) w[i + 16 * j] -= f * hv[i];
        }
        if (uq != nullptr) {
          double dd = 0;
          for (std::size_t i = k; i < N; ++i) dd += hv[i] * (*uq)[i];
          const double f = beta * dd;
          for (std::size_t i = k; i < N; ++i) (*uq)[i] -= f * hv[i];
        }
        if (u != nullptr)
          for (std::size_t row = 0; row < N; ++row) {
            double dd = 0;
            for (std::size_t i = k; i < N; ++i) dd += (*u)[row + 16 * i] * hv[i];
            const double f = beta * dd;
            for (std::size_t i = k; i < N; ++i) (*u)[row + 16 * i] -= f * hv[i];
          }
        w[k + 16 * k] = alpha;
        for (std::size_t i = k + 1; i < N; ++i) w[i + 16 * k] = 0;
      }
    }
    if (k + 2 < N) {
      double ss = 0;
      for (std::size_t j = k + 1; j < N; ++j) ss += w[k + 16 * j] * w[k + 16 * j];
      if (ss != 0) {
        const double root = std::sqrt(ss);
        const double head = w[k + 16 * (k + 1)];
        const double alpha = head > 0 ? -root : root;
        for (std::size_t j = k + 1; j < N; ++j) hv[j] = w[k + 16 * j];
        hv[k + 1] = head - alpha;
        double vv = 0;
        for (std::size_t j = k + 1; j < N; ++j) vv += hv[j] * hv[j];
        const double beta = 2 / vv;
        for (std::size_t row = k + 1; row < N; ++row) {
          double dd = 0;
          for (std::size_t j = k + 1; j < N; ++j) dd += w[row + 16 * j] * hv[j];
          const double f = beta * dd;
          for (std::size_t j = k + 1; j < N; ++j) w[row + 16 * j] -= f * hv[j];
        }
        for (std::size_t row = 0; row < N; ++row) {
          double dd = 0;
          for (std::size_t j = k + 1; j < N; ++j) dd += v[row + 16 * j] * hv[j];
          const double f = beta * dd;
          for (std::size_t j = k + 1; j < N; ++j) v[row + 16 * j] -= f * hv[j];
        }
        w[k + 16 * (k + 1)] = alpha;
        for (std::size_t j = k + 2; j < N; ++j) w[k + 16 * j] = 0;
      }
    }
  }
  std::array<double, N> d, e{};
  for (std::size_t i = 0; i < N; ++i) d[i] = w[i + 16 * i];
  for (std::size_t i = 0; i + 1 < N; ++i) e[i] = w[i + 16 * (i + 1)];

  auto left = [&](std::size_t a, std::size_t b, double c, double s) {
    if (uq != nullptr) {
      const double x = (*uq)[a], y = (*uq)[b];
      (*uq)[a] = c * x + s * y;
      (*uq)[b] = c * y - s * x;
    }
    if (u != nullptr) rotate_columns(u->data() + 16 * a, u->data() + 16 * b, c, s);
  };
  auto right = [&](std::size_t a, std::size_t b, double c, double s) {
    rotate_columns(v.data() + 16 * a, v.data() + 16 * b, c, s);
  };

  // QR steps on the bidiagonal (d, e). The steps are capped: finite matrices need a few per
  // singular value, and non-finite entries must not keep the loop going.
  for (int step = 0; step < kLsqSvdStepsPerValue * static_cast<int>(N); ++step) {
    for (std::size_t i = 0; i + 1 < N; ++i)
      if (std::fabs(e[i]) <= tolerance) e[i] = 0;
    // The last block [lo, hi] with non-zero superdiagonal entries.
    std::size_t hi = N - 1;
    while (hi > 0 && e[hi - 1] == 0) --hi;
    if (hi == 0) break;
    std::size_t lo = hi - 1;
    while (lo > 0 && e[lo - 1] != 0) --lo;

    // A negligible diagonal entry splits the block: its superdiagonal entry is rotated away.
    bool split = false;
    for (std::size_t i = lo; i < hi && !split; ++i) {
      if (!(std::fabs(d[i]) <= tolerance)) continue;
      split = true;
      d[i] = 0;
      double f = e[i];
      e[i] = 0;
      for (std::size_t j = i + 1; j <= hi && f != 0; ++j) {
        const Givens g = givens(d[j], f);
        d[j] = g.h;
        left(j, i, g.c, g.s);
        if (j < hi) {
          f = -g.s * e[j];
          e[j] = g.c * e[j];
        }
      }
    }
    if (split) continue;
    if (std::fabs(d[hi]) <= tolerance) {
      d[hi] = 0;
      double f = e[hi - 1];
      e[hi - 1] = 0;
      for (std::size_t j = hi; j-- > lo && f != 0;) {
        const Givens g = givens(d[j], f);
        d[j] = g.h;
        right(j, hi, g.c, g.s);
        if (j > lo) {
          f = -g.s * e[j - 1];
          e[j - 1] = g.c * e[j - 1];
        }
      }
      continue;
    }

    // Wilkinson shift from the trailing 2 by 2 block of B^T B.
    const double t11 = d[hi - 1] * d[hi - 1] + (hi - 1 > lo ? e[hi - 2] * e[hi - 2] : 0.0);
    const double t12 = d[hi - 1] * e[hi - 1];
    const double t22 = d[hi] * d[hi] + e[hi - 1] * e[hi - 1];
    const double half = (t11 - t22) / 2;
    const double den = half + std::copysign(length2(half, t12), half);
    const double mu = den != 0 ? t22 - t12 * (t12 / den) : t22;
    double y = d[lo] * d[lo] - mu, z = d[lo] * e[lo];
    for (std::size_t k = lo; k < hi; ++k) {
      Givens g = givens(y, z);
      if (k > lo) e[k - 1] = g.h;
      const double dk = g.c * d[k] + g.s * e[k];
      const double ek = g.c * e[k] - g.s * d[k];
      const double bulge = g.s * d[k + 1];
      d[k + 1] = g.c * d[k + 1];
      right(k, k + 1, g.c, g.s);
      g = givens(dk, bulge);
      d[k] = g.h;
      e[k] = g.c * ek + g.s * d[k + 1];
      d[k + 1] = g.c * d[k + 1] - g.s * ek;
      left(k, k + 1, g.c, g.s);
      if (k + 1 < hi) {
        y = e[k];
        z = g.s * e[k + 1];
        e[k + 1] = g.c * e[k + 1];
      }
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (d[i] < 0) {
      sigma[i] = -d[i];
      if (u != nullptr)
        for (std::size_t k = 0; k < N; ++k) (*u)[k + 16 * i] = -(*u)[k + 16 * i];
      if (uq != nullptr) (*uq)[i] = -(*uq)[i];
    } else {
      sigma[i] = d[i];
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
// The sums of one reflection: itself, up to 15 columns and the residual, padded to quads.
constexpr std::size_t kMaxSums = 20;

// Four doubles as one value (element-wise arithmetic: the same bits as four scalar operations).
typedef double Quad __attribute__((vector_size(32)));
typedef long long QuadMask __attribute__((vector_size(32)));

// acc[t] += sum over r < n of v[r] * c[t][r] for 4 Q columns, each sum in increasing r. Four rows of
// four columns are loaded and turned so that one value holds one row of the four columns; lane g of
// quad q only ever sees column 4 q + g's terms, in order. The Q quads are independent sums in flight.
template <std::size_t Q>
[[gnu::always_inline]] inline void run_dots(const double* const* c, const double* v, std::size_t n, double* acc) {
  Quad a[Q];
  for (std::size_t q = 0; q < Q; ++q) std::memcpy(&a[q], acc + 4 * q, sizeof(Quad));
  std::size_t r = 0;
  for (; r + 4 <= n; r += 4) {
    const Quad v0 = {v[r], v[r], v[r], v[r]}, v1 = {v[r + 1], v[r + 1], v[r + 1], v[r + 1]};
    const Quad v2 = {v[r + 2], v[r + 2], v[r + 2], v[r + 2]}, v3 = {v[r + 3], v[r + 3], v[r + 3], v[r + 3]};
#pragma GCC unroll 5
    for (std::size_t q = 0; q < Q; ++q) {
      Quad x0, x1, x2, x3;
      std::memcpy(&x0, c[4 * q] + r, sizeof x0);
      std::memcpy(&x1, c[4 * q + 1] + r, sizeof x1);
      std::memcpy(&x2, c[4 * q + 2] + r, sizeof x2);
      std::memcpy(&x3, c[4 * q + 3] + r, sizeof x3);
      const Quad t0 = __builtin_shuffle(x0, x1, QuadMask{0, 4, 2, 6});
      const Quad t1 = __builtin_shuffle(x0, x1, QuadMask{1, 5, 3, 7});
      const Quad t2 = __builtin_shuffle(x2, x3, QuadMask{0, 4, 2, 6});
      const Quad t3 = __builtin_shuffle(x2, x3, QuadMask{1, 5, 3, 7});
      a[q] = a[q] + v0 * __builtin_shuffle(t0, t2, QuadMask{0, 1, 4, 5});
      a[q] = a[q] + v1 * __builtin_shuffle(t1, t3, QuadMask{0, 1, 4, 5});
      a[q] = a[q] + v2 * __builtin_shuffle(t0, t2, QuadMask{2, 3, 6, 7});
      a[q] = a[q] + v3 * __builtin_shuffle(t1, t3, QuadMask{2, 3, 6, 7});
    }
  }
  for (std::size_t q = 0; q < Q; ++q) std::memcpy(acc + 4 * q, &a[q], sizeof(Quad));
  for (; r < n; ++r)
    for (std::size_t t = 0; t < 4 * Q; ++t) acc[t] += v[r] * c[t][r];
}

// t(r) -= v(r) * factor over one run.
inline void reflect_run(double* __restrict t, const double* __restrict v, std::size_t count, double factor) {
  const Quad f = {factor, factor, factor, factor};
  std::size_t r = 0;
  for (; r + 4 <= count; r += 4) {
    Quad a, b;
    std::memcpy(&a, t + r, sizeof a);
    std::memcpy(&b, v + r, sizeof b);
    a = a - b * f;
    std::memcpy(t + r, &a, sizeof a);
  }
  for (; r < count; ++r) t[r] = t[r] - v[r] * factor;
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
  std::array<double*, kMaxSums> cols;
  std::array<double, kMaxSums> delta;
  if (ws.rows.size() < rows) ws.rows.resize(rows);
  if (ws.reflector.size() < rows) ws.reflector.resize(rows);
  for (std::size_t k = 0; k < N; ++k) {
    double* col = ws.a.data() + k * rows;
    std::uint64_t* mk = ws.masks.data() + k * words;
    mk[k >> 6] |= std::uint64_t(1) << (k & 63);
    // The rows of the reflector (those at or below k whose bit is set, ascending) as runs of
    // consecutive rows read straight from the mask words; past kMaxRuns runs, as a list instead.
    std::array<RowRun, kMaxRuns> run_store;
    std::size_t nruns = 0, count = 0;
    bool listed = false;
    for (std::size_t w = k >> 6; w < words && !listed; ++w) {
      std::uint64_t bits = mk[w];
      if (w == (k >> 6)) bits &= ~std::uint64_t(0) << (k & 63);
      while (bits) {
        const unsigned start = static_cast<unsigned>(std::countr_zero(bits));
        const std::uint64_t ones = ~(bits >> start);
        const unsigned len = ones == 0 ? 64 - start : static_cast<unsigned>(std::countr_zero(ones));
        const std::size_t first = w * 64 + start;
        if (nruns > 0 && run_store[nruns - 1].first + (run_store[nruns - 1].end - run_store[nruns - 1].begin) == first) {
          run_store[nruns - 1].end += len;
        } else if (nruns < kMaxRuns) {
          run_store[nruns++] = {count, count + len, first};
        } else {
          listed = true;
          break;
        }
        count += len;
        bits = len + start >= 64 ? 0 : bits & (~std::uint64_t(0) << (start + len));
      }
    }
    const RowRun* runs = listed ? nullptr : run_store.data();
    std::uint32_t* ri = ws.rows.data();
    if (listed) {
      count = 0;
      for (std::size_t w = k >> 6; w < words; ++w) {
        std::uint64_t bits = mk[w];
        if (w == (k >> 6)) bits &= ~std::uint64_t(0) << (k & 63);
        while (bits) {
          ri[count++] = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
          bits &= bits - 1;
        }
      }
    }
    double sigma = 0;
    if (runs != nullptr) {
      for (std::size_t u = 0; u < nruns; ++u)
        for (std::size_t i = runs[u].first; i < runs[u].first + (runs[u].end - runs[u].begin); ++i)
          sigma += col[i] * col[i];
    } else {
      for (std::size_t r = 0; r < count; ++r) sigma += col[ri[r]] * col[ri[r]];
    }
    if (sigma == 0) continue;
    const double root = std::sqrt(sigma);
    const double alpha = col[k] > 0 ? -root : root;
    col[k] = col[k] - alpha;
    // The reflector's values, read in place when the rows are one run.
    const double* rv = col + k;
    if (runs == nullptr) {
      for (std::size_t r = 0; r < count; ++r) ws.reflector[r] = col[ri[r]];
      rv = ws.reflector.data();
    } else if (nruns > 1) {
      for (std::size_t u = 0; u < nruns; ++u)
        std::memcpy(ws.reflector.data() + runs[u].begin, col + runs[u].first,
                    (runs[u].end - runs[u].begin) * sizeof(double));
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
    // The sums, in quads of columns (the last quad padded with repeats of the first column).
    const std::size_t padded = (nt + 3) & ~std::size_t(3);
    for (std::size_t t = nt; t < padded; ++t) cols[t] = cols[0];
    delta.fill(0.0);
    if (runs != nullptr) {
      std::array<const double*, kMaxSums> c;
      for (std::size_t u = 0; u < nruns; ++u) {
        for (std::size_t t = 0; t < padded; ++t) c[t] = cols[t] + runs[u].first;
        const double* v = rv + runs[u].begin;
        const std::size_t n = runs[u].end - runs[u].begin;
        switch (padded / 4) {
          case 1: run_dots<1>(c.data(), v, n, delta.data()); break;
          case 2: run_dots<2>(c.data(), v, n, delta.data()); break;
          case 3: run_dots<3>(c.data(), v, n, delta.data()); break;
          case 4: run_dots<4>(c.data(), v, n, delta.data()); break;
          default: run_dots<5>(c.data(), v, n, delta.data()); break;
        }
      }
    } else {
      for (std::size_t r = 0; r < count; ++r) {
        const std::size_t i = ri[r];
        const double vi = rv[r];
        for (std::size_t t = 0; t < nt; ++t) delta[t] += vi * cols[t][i];
      }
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

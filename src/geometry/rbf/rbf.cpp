#include "geometry/rbf/rbf.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "geometry/rbf/gemm.hpp"

namespace vh::rbf {
namespace {

constexpr std::size_t kPanel = 64;
constexpr std::size_t kColumnGroup = 128;
constexpr std::size_t kRowTile = 128;
constexpr double kInf = std::numeric_limits<double>::infinity();

inline double dist(const P3& a, const P3& b) {
  double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return std::sqrt((dx * dx + dy * dy) + dz * dz);
}

// Column groups of 128 from `begin` to `end`, on the pool.
template <class F>
void column_groups(std::size_t begin, std::size_t end, F&& f) {
  if (end <= begin) return;
  par::for_chunks(end - begin, kColumnGroup,
                  [&](std::size_t, std::size_t b, std::size_t e) { f(begin + b, begin + e); });
}

// y[i] -= x[i] * a for i < len: one multiply and one subtraction per element, two lanes at a
// time (the same bits as the scalar loop).
inline void sub_scaled(double* y, const double* x, double a, std::size_t len) {
  const __m128d av = _mm_set1_pd(a);
  std::size_t i = 0;
  for (; i + 4 <= len; i += 4) {
    __m128d y0 = _mm_loadu_pd(y + i), y1 = _mm_loadu_pd(y + i + 2);
    y0 = _mm_sub_pd(y0, _mm_mul_pd(_mm_loadu_pd(x + i), av));
    y1 = _mm_sub_pd(y1, _mm_mul_pd(_mm_loadu_pd(x + i + 2), av));
    _mm_storeu_pd(y + i, y0);
    _mm_storeu_pd(y + i + 2, y1);
  }
  for (; i < len; ++i) y[i] -= x[i] * a;
}

struct Lu {
  double* a;
  std::size_t n;
  std::size_t* piv;

  double& at(std::size_t i, std::size_t j) const { return a[i + j * n]; }
  double* col(std::size_t j) const { return a + j * n; }

  // Factorises the panel [b0, b1) column by column (the panel's own columns only).
  void panel(std::size_t b0, std::size_t b1) const {
    for (std::size_t r = b0; r < b1; ++r) {
      double* cr = col(r);
      std::size_t p = r;
      double best = std::fabs(cr[r]);
      for (std::size_t i = r + 1; i < n; ++i) {
        const double m = std::fabs(cr[i]);
        if (m > best) {  // strictly larger: the first largest wins, a NaN never does
          best = m;
          p = i;
        }
      }
      if (best == 0.0) value_error("Singular RBF system");
      piv[r] = p;
      if (p != r)
        for (std::size_t j = b0; j < b1; ++j) std::swap(at(r, j), at(p, j));
      const double inv = 1.0 / cr[r];
      for (std::size_t i = r + 1; i < n; ++i) cr[i] *= inv;
      for (std::size_t j = r + 1; j < b1; ++j) {
        double* cj = col(j);
        const double u = cj[r];
        if (u == 0.0) continue;  // exactly 0; a NaN still updates
        sub_scaled(cj + r + 1, cr + r + 1, u, n - r - 1);
      }
    }
  }

  // The panel's exchanges on the columns [c0, c1) left of it.
  void swaps_left(std::size_t b0, std::size_t b1, std::size_t c0, std::size_t c1) const {
    for (std::size_t j = c0; j < c1; ++j)
      for (std::size_t r = b0; r < b1; ++r)
        if (piv[r] != r) std::swap(at(r, j), at(piv[r], j));
  }

  // Right of the panel [b0, b1), for the columns [c0, c1): the exchanges, then the solve with
  // the panel's unit lower triangle.
  void swaps_solve(std::size_t b0, std::size_t b1, std::size_t c0, std::size_t c1) const {
    for (std::size_t j = c0; j < c1; ++j) {
      double* cj = col(j);
      for (std::size_t r = b0; r < b1; ++r)
        if (piv[r] != r) std::swap(cj[r], cj[piv[r]]);
      for (std::size_t r = b0; r < b1; ++r) {
        const double x = cj[r];
        if (x == 0.0) continue;
        sub_scaled(cj + r + 1, col(r) + r + 1, x, b1 - r - 1);
      }
    }
  }

  // Trailing update of rows [i0, i1) and columns [c0, c1): minus L21 * U12.
  void trailing(std::size_t b0, std::size_t b1, std::size_t i0, std::size_t i1, std::size_t c0,
                std::size_t c1) const {
    gemm_minus(&at(i0, b0), &at(b0, c0), &at(i0, c0), static_cast<long>(i1 - i0), static_cast<long>(b1 - b0),
               static_cast<long>(c1 - c0), static_cast<long>(n));
  }

  // Everything right of the panel [b0, b1) for the columns [c0, c1), in groups of 128 columns:
  // exchanges and triangular solves per column, then the product in tiles of 128 rows. The
  // tiling is fixed, so the result does not depend on the thread count.
  void update_right(std::size_t b0, std::size_t b1, std::size_t c0, std::size_t c1) const {
    if (c1 <= c0) return;
    const std::size_t row_tiles = b1 < n ? (n - b1 + kRowTile - 1) / kRowTile : 0;
    column_groups(c0, c1, [&](std::size_t g0, std::size_t g1) {
      swaps_solve(b0, b1, g0, g1);
      par::for_each(row_tiles, [&](std::size_t rt) {
        const std::size_t i0 = b1 + rt * kRowTile, i1 = std::min(n, i0 + kRowTile);
        trailing(b0, b1, i0, i1, g0, g1);
      });
    });
  }
};

void factorise(double* a, std::size_t n, std::size_t* piv) {
  const Lu lu{a, n, piv};
  for (std::size_t r = 0; r < n; ++r) piv[r] = r;
  if (n == 0) return;
  lu.panel(0, std::min(n, kPanel));
  for (std::size_t b0 = 0; b0 < n; b0 += kPanel) {
    const std::size_t b1 = std::min(n, b0 + kPanel);
    if (b0 > 0) column_groups(0, b0, [&](std::size_t c0, std::size_t c1) { lu.swaps_left(b0, b1, c0, c1); });
    if (b1 >= n) break;
    // The next panel's columns first; then the next panel is factorised while the columns
    // right of it are updated. Each column sees the same operations in the same order as
    // without the overlap, and the tiling is fixed, so the thread count changes nothing.
    const std::size_t nb1 = std::min(n, b1 + kPanel);
    lu.update_right(b0, b1, b1, nb1);
    par::invoke([&] { lu.panel(b1, nb1); }, [&] { lu.update_right(b0, b1, nb1, n); });
  }
}

}  // namespace

RbfFactors rbf_factorise(std::span<const P3> controls) {
  RbfFactors f;
  const std::size_t n = controls.size();
  if (n == 0) value_error("RBF needs at least one control point");
  std::size_t N = 0, entries = 0;
  if (add_overflows(n, 4, &N) || mul_overflows(N, N, &entries)) memory_error("Too many control points for an RBF system");
  check_allocation(entries, sizeof(double), "Too many control points for an RBF system");
  f.controls.assign(controls.begin(), controls.end());
  P3 lo{kInf, kInf, kInf}, hi{-kInf, -kInf, -kInf};
  for (const P3& p : f.controls)  // the copy: the box and the matrix see the same controls
    for (std::size_t a = 0; a < 3; ++a) {
      if (p[a] < lo[a]) lo[a] = p[a];
      if (p[a] > hi[a]) hi[a] = p[a];
    }
  for (std::size_t a = 0; a < 3; ++a) {
    f.centre[a] = (hi[a] + lo[a]) * 0.5;
    f.half[a] = (hi[a] - lo[a]) * 0.5;
    if (f.half[a] == 0.0) f.half[a] = 1.0;
  }
  f.size = N;
  f.lu.assign(entries, 0.0);
  f.piv.assign(N, 0);
  double* a = f.lu.data();
  const P3* p = f.controls.data();
  par::for_each(N, [&](std::size_t o) {
    double* col = a + o * N;
    if (o < n) {
      for (std::size_t i = 0; i < n; ++i) col[i] = -dist(p[i], p[o]);
      col[n] = 1.0;
      for (std::size_t ax = 0; ax < 3; ++ax) col[n + 1 + ax] = f.normalised(p[o][ax], ax);
    } else if (o == n) {
      for (std::size_t i = 0; i < n; ++i) col[i] = 1.0;
    } else {
      const std::size_t ax = o - n - 1;
      for (std::size_t i = 0; i < n; ++i) col[i] = f.normalised(p[i][ax], ax);
    }
  });
  factorise(a, N, f.piv.data());
  return f;
}

Buf<double> rbf_solve(const RbfFactors& f, const double* values, std::size_t k) {
  const std::size_t N = f.size, n = f.controls_count();
  std::size_t total = 0;
  if (mul_overflows(N, k, &total)) memory_error("Too many value columns");
  check_allocation(total, sizeof(double), "Too many value columns");
  Buf<double> b;
  b.assign_zero(total);
  if (k == 0) return b;
  for (std::size_t i = 0; i < n * k; ++i) b[i] = values[i];
  auto row = [&](std::size_t i) { return b.data() + i * k; };
  const double* lu = f.lu.data();
  for (std::size_t r = 0; r < N; ++r) {
    const std::size_t p = f.piv[r];
    if (p != r)
      for (std::size_t c = 0; c < k; ++c) std::swap(row(r)[c], row(p)[c]);
  }
  for (std::size_t r = 0; r < N; ++r) {
    const double* rr = row(r);
    const double* lcol = lu + r * N;
    for (std::size_t i = r + 1; i < N; ++i) {
      const double l = lcol[i];
      double* ri = row(i);
      for (std::size_t c = 0; c < k; ++c) ri[c] -= l * rr[c];
    }
  }
  for (std::size_t r = N; r-- > 0;) {
    const double* ucol = lu + r * N;
    double* rr = row(r);
    const double inv = 1.0 / ucol[r];
    for (std::size_t c = 0; c < k; ++c) rr[c] *= inv;
    for (std::size_t i = 0; i < r; ++i) {
      const double u = ucol[i];
      double* ri = row(i);
      for (std::size_t c = 0; c < k; ++c) ri[c] -= u * rr[c];
    }
  }
  return b;
}

Buf<double> rbf_evaluate(const RbfFactors& f, std::span<const P3> points, const double* coef, std::size_t k) {
  const std::size_t m = points.size(), n = f.controls_count();
  std::size_t total = 0;
  if (mul_overflows(m, k, &total)) memory_error("Too many points to evaluate");
  check_allocation(total, sizeof(double), "Too many points to evaluate");
  Buf<double> out(total);
  if (total == 0) return out;
  const P3* ctl = f.controls.data();
  // Two points per SSE2 lane pair; every lane adds its terms in the same order as the scalar
  // loop (the affine tail, then the controls one after another), so the bits do not depend on
  // how the points are grouped.
  constexpr std::size_t kGroup = 64;
  par::for_chunks(m, kGroup, [&](std::size_t, std::size_t b, std::size_t e) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"  // the allocator aligns to 16 bytes
    vec<__m128d> acc(k);
#pragma GCC diagnostic pop
    std::size_t i = b;
    for (; i + 2 <= e; i += 2) {
      const P3& p0 = points[i];
      const P3& p1 = points[i + 1];
      double nx0 = f.normalised(p0[0], 0), ny0 = f.normalised(p0[1], 1), nz0 = f.normalised(p0[2], 2);
      double nx1 = f.normalised(p1[0], 0), ny1 = f.normalised(p1[1], 1), nz1 = f.normalised(p1[2], 2);
      const __m128d nx = _mm_set_pd(nx1, nx0), ny = _mm_set_pd(ny1, ny0), nz = _mm_set_pd(nz1, nz0);
      for (std::size_t c = 0; c < k; ++c) {
        __m128d v = _mm_set1_pd(coef[n * k + c]);
        v = _mm_add_pd(v, _mm_mul_pd(_mm_set1_pd(coef[(n + 1) * k + c]), nx));
        v = _mm_add_pd(v, _mm_mul_pd(_mm_set1_pd(coef[(n + 2) * k + c]), ny));
        v = _mm_add_pd(v, _mm_mul_pd(_mm_set1_pd(coef[(n + 3) * k + c]), nz));
        acc[c] = v;
      }
      const __m128d px = _mm_set_pd(p1[0], p0[0]), py = _mm_set_pd(p1[1], p0[1]), pz = _mm_set_pd(p1[2], p0[2]);
      for (std::size_t j = 0; j < n; ++j) {
        const __m128d dx = _mm_sub_pd(px, _mm_set1_pd(ctl[j][0]));
        const __m128d dy = _mm_sub_pd(py, _mm_set1_pd(ctl[j][1]));
        const __m128d dz = _mm_sub_pd(pz, _mm_set1_pd(ctl[j][2]));
        const __m128d d = _mm_sqrt_pd(
            _mm_add_pd(_mm_add_pd(_mm_mul_pd(dx, dx), _mm_mul_pd(dy, dy)), _mm_mul_pd(dz, dz)));
        const double* cj = coef + j * k;
        for (std::size_t c = 0; c < k; ++c) acc[c] = _mm_sub_pd(acc[c], _mm_mul_pd(_mm_set1_pd(cj[c]), d));
      }
      for (std::size_t c = 0; c < k; ++c) {
        out[i * k + c] = _mm_cvtsd_f64(acc[c]);
        out[(i + 1) * k + c] = _mm_cvtsd_f64(_mm_unpackhi_pd(acc[c], acc[c]));
      }
    }
    for (; i < e; ++i) {
      const P3& p = points[i];
      const double nx = f.normalised(p[0], 0), ny = f.normalised(p[1], 1), nz = f.normalised(p[2], 2);
      double* o = out.data() + i * k;
      for (std::size_t c = 0; c < k; ++c) {
        double v = coef[n * k + c];
        v += coef[(n + 1) * k + c] * nx;
        v += coef[(n + 2) * k + c] * ny;
        v += coef[(n + 3) * k + c] * nz;
        o[c] = v;
      }
      for (std::size_t j = 0; j < n; ++j) {
        const double d = dist(p, ctl[j]);
        const double* cj = coef + j * k;
        for (std::size_t c = 0; c < k; ++c) o[c] -= cj[c] * d;
      }
    }
  });
  return out;
}

}  // namespace vh::rbf

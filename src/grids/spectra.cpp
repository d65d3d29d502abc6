// Finite-difference gradients of grids, the radix-2 FFT and the correlation of small patches
// against the spectrum of a zero-padded window. All single-threaded: their callers run them from
// pool tasks.
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "grids/grids.hpp"

namespace vh::grids {

namespace {

inline double diff(double a, double b) noexcept { return a - b; }
inline P3 diff(const P3& a, const P3& b) noexcept { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline double half(double a) noexcept { return a / 2.0; }
inline P3 half(const P3& a) noexcept { return {a[0] / 2.0, a[1] / 2.0, a[2] / 2.0}; }
template <class T>
T zero() noexcept {
  return T{};
}

template <class T>
Buf<T> gradient(std::span<const T> grid, std::size_t rows, std::size_t columns, bool along_rows) {
  const std::size_t n = grid_cells(rows, columns);
  VH_ASSERT(grid.size() >= n, "the grid holds every cell");
  check_allocation(n, sizeof(T), "The grid is too large");
  Buf<T> out(n);
  if (n == 0) return out;
  const std::size_t lines = along_rows ? rows : columns;
  const std::size_t len = along_rows ? columns : rows;
  const std::size_t step = along_rows ? 1 : columns;
  const std::size_t next_line = along_rows ? columns : 1;
  for (std::size_t l = 0; l < lines; ++l) {
    const T* g = grid.data() + l * next_line;
    T* o = out.data() + l * next_line;
    if (len == 1) {  // no neighbour to difference with
      o[0] = zero<T>();
      continue;
    }
    o[0] = diff(g[step], g[0]);
    for (std::size_t i = 1; i + 1 < len; ++i) o[i * step] = half(diff(g[(i + 1) * step], g[(i - 1) * step]));
    o[(len - 1) * step] = diff(g[(len - 1) * step], g[(len - 2) * step]);
  }
  return out;
}

// The twiddles of a stage of length c: w_0 = (1, 0), w_{k+1} = w_k rotated by theta.
void stage_twiddles(std::size_t c, bool inverse, vec<Complex>& w) {
  const double theta = (inverse ? 6.283185307179586 : -6.283185307179586) / static_cast<double>(c);
  const double sn = std::sin(theta), cs = std::cos(theta);
  w.resize(c / 2);
  Complex t{1.0, 0.0};
  for (std::size_t k = 0; k < c / 2; ++k) {
    w[k] = t;
    t = Complex{cs * t.re - sn * t.im, t.im * cs + t.re * sn};
  }
}

// The twiddles of every stage of an n-point transform in one table: stage c (2, 4, .., n) at
// offset c / 2 - 1, each stage's values as stage_twiddles makes them.
void twiddle_table(std::size_t n, bool inverse, vec<Complex>& table) {
  table.resize(n > 1 ? n - 1 : 0);
  vec<Complex> w;
  for (std::size_t c = 2; c <= n; c <<= 1) {
    stage_twiddles(c, inverse, w);
    std::copy(w.begin(), w.end(), table.begin() + static_cast<std::ptrdiff_t>(c / 2 - 1));
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define VH_FFT_AVX2 1
// A stage of butterflies two at a time in 256-bit registers. Every lane does the scalar code's
// operations: t = (b.re w.re - b.im w.im, w.re b.im + w.im b.re) with the subtraction as the
// addition of the negated product (the same IEEE result), then x + t and x - t; no fused
// multiply-adds. So the bits equal the scalar loop's.
__attribute__((target("avx2"))) void stage_avx2(Complex* v, std::size_t n, std::size_t c, const Complex* w) {
  const std::size_t h = c / 2;
  const __m256d flip = _mm256_set_pd(0.0, -0.0, 0.0, -0.0);
  for (std::size_t s = 0; s < n; s += c) {
    double* a = reinterpret_cast<double*>(v + s);
    double* b = reinterpret_cast<double*>(v + s + h);
    const double* tw = reinterpret_cast<const double*>(w);
    for (std::size_t k = 0; k < h; k += 2) {
      const __m256d wv = _mm256_loadu_pd(tw + 2 * k);
      const __m256d wr = _mm256_movedup_pd(wv);          // (w.re, w.re) per value
      const __m256d wi = _mm256_permute_pd(wv, 0xF);     // (w.im, w.im)
      const __m256d bv = _mm256_loadu_pd(b + 2 * k);
      const __m256d bs = _mm256_permute_pd(bv, 0x5);     // (b.im, b.re)
      const __m256d t = _mm256_add_pd(_mm256_mul_pd(bv, wr), _mm256_xor_pd(_mm256_mul_pd(bs, wi), flip));
      const __m256d x = _mm256_loadu_pd(a + 2 * k);
      _mm256_storeu_pd(a + 2 * k, _mm256_add_pd(x, t));
      _mm256_storeu_pd(b + 2 * k, _mm256_sub_pd(x, t));
    }
  }
}
bool avx2_ready() noexcept {
  static const bool ready = __builtin_cpu_supports("avx2");
  return ready;
}
#endif

// One transform with the table of its length.
void fft_table(Complex* v, std::size_t n, bool inverse, const vec<Complex>& table) {
  if (n >= 2) {
    std::size_t j = 0;
    for (std::size_t i = 1; i < n; ++i) {
      std::size_t bit = n >> 1;
      for (; j & bit; bit >>= 1) j ^= bit;
      j ^= bit;
      if (i < j) std::swap(v[i], v[j]);
    }
  }
  for (std::size_t c = 2; c <= n; c <<= 1) {
    const Complex* w = table.data() + (c / 2 - 1);
    const std::size_t h = c / 2;
#if VH_FFT_AVX2
    if (h >= 2 && avx2_ready()) {
      stage_avx2(v, n, c, w);
      continue;
    }
#endif
    for (std::size_t s = 0; s < n; s += c) {
      Complex* a = v + s;
      Complex* b = v + s + h;
      for (std::size_t k = 0; k < h; ++k) {
        const Complex wk = w[k];
        const Complex t{b[k].re * wk.re - b[k].im * wk.im, wk.re * b[k].im + wk.im * b[k].re};
        const Complex x = a[k];
        a[k] = Complex{x.re + t.re, x.im + t.im};
        b[k] = Complex{x.re - t.re, x.im - t.im};
      }
    }
  }
  if (inverse && n >= 1) {
    const double sc = 1.0 / static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = Complex{v[i].re * sc, v[i].im * sc};
  }
}

void fft_with(Complex* v, std::size_t n, bool inverse, vec<Complex>& w) {
  twiddle_table(n, inverse, w);
  fft_table(v, n, inverse, w);
}

bool power_of_two(std::size_t n) noexcept { return n == 0 || std::has_single_bit(n); }

// Transforms the listed rows of a rows x columns grid.
void fft_rows(Complex* v, std::size_t columns, std::size_t row_begin, std::size_t row_end, bool inverse,
              vec<Complex>& w) {
  if (row_begin >= row_end) return;
  twiddle_table(columns, inverse, w);
  for (std::size_t r = row_begin; r < row_end; ++r) fft_table(v + r * columns, columns, inverse, w);
}

// Transforms the given columns, a block of them at a time gathered row by row into temporary
// columns (the same transform of every column, read with fewer cache misses).
template <class Columns>
void fft_columns(Complex* v, std::size_t rows, std::size_t columns, const Columns& which, bool inverse,
                 vec<Complex>& w, vec<Complex>& tmp) {
  constexpr std::size_t kBlock = 16;
  twiddle_table(rows, inverse, w);
  tmp.resize(rows * kBlock);
  std::size_t block[kBlock];
  std::size_t k = 0;
  const auto flush = [&] {
    for (std::size_t r = 0; r < rows; ++r) {
      const Complex* row = v + r * columns;
      for (std::size_t j = 0; j < k; ++j) tmp[j * rows + r] = row[block[j]];
    }
    for (std::size_t j = 0; j < k; ++j) fft_table(tmp.data() + j * rows, rows, inverse, w);
    for (std::size_t r = 0; r < rows; ++r) {
      Complex* row = v + r * columns;
      for (std::size_t j = 0; j < k; ++j) row[block[j]] = tmp[j * rows + r];
    }
    k = 0;
  };
  for (std::size_t c : which) {
    block[k++] = c;
    if (k == kBlock) flush();
  }
  if (k > 0) flush();
}

struct AllColumns {
  std::size_t n;
  struct It {
    std::size_t i;
    std::size_t operator*() const { return i; }
    It& operator++() {
      ++i;
      return *this;
    }
    bool operator!=(const It& o) const { return i != o.i; }
  };
  It begin() const { return {0}; }
  It end() const { return {n}; }
};

// The smallest power of two >= a + 2 pad (a size of 0 or 1 gives 1).
std::size_t padded_size(std::size_t a, std::size_t pad) {
  std::size_t need = 0;
  if (mul_overflows(pad, 2, &need) || add_overflows(need, a, &need) || need > (std::size_t(1) << 62))
    memory_error("The padded grid is too large");
  return std::bit_ceil(std::max<std::size_t>(need, 1));
}

}  // namespace

Buf<double> grid_gradient(std::span<const double> grid, std::size_t rows, std::size_t columns, bool along_rows) {
  return gradient<double>(grid, rows, columns, along_rows);
}

Buf<P3> grid_gradient_strided(std::span<const P3> grid, std::size_t rows, std::size_t columns, bool along_rows) {
  return gradient<P3>(grid, rows, columns, along_rows);
}

void fft_radix2(Complex* values, std::size_t n, bool inverse) {
  VH_ASSERT(power_of_two(n), "an FFT length is a power of two");
  vec<Complex> w;
  fft_with(values, n, inverse, w);
}

void fft_2d(Complex* values, std::size_t rows, std::size_t columns, bool inverse) {
  VH_ASSERT(power_of_two(rows) && power_of_two(columns), "FFT sizes are powers of two");
  vec<Complex> w, tmp;
  fft_rows(values, columns, 0, rows, inverse, w);
  fft_columns(values, rows, columns, AllColumns{columns}, inverse, w, tmp);
}

Spectrum padded_spectrum(std::span<const double> window, std::size_t rows, std::size_t columns, std::size_t pad) {
  VH_ASSERT(window.size() >= grid_cells(rows, columns), "the window holds every cell");
  Spectrum s;
  s.rows = padded_size(rows, pad);
  s.columns = padded_size(columns, pad);
  std::size_t n = 0;
  if (mul_overflows(s.rows, s.columns, &n)) memory_error("The padded grid is too large");
  check_allocation(n, sizeof(Complex), "The padded grid is too large");
  s.values.assign(n, Complex{});
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < columns; ++c) s.values[r * s.columns + c].re = window[r * columns + c];
  fft_2d(s.values.data(), s.rows, s.columns, false);
  return s;
}

vec<double> spectrum_correlate(const Spectrum& spectrum, std::span<const double> patch, std::size_t rows,
                               std::size_t columns, std::int64_t reach) {
  CorrelateScratch scratch;
  return spectrum_correlate(spectrum, patch, rows, columns, reach, scratch);
}

vec<double> spectrum_correlate(const Spectrum& spectrum, std::span<const double> patch, std::size_t rows,
                               std::size_t columns, std::int64_t reach, CorrelateScratch& scratch) {
  const std::size_t R = spectrum.rows, C = spectrum.columns;
  VH_ASSERT(reach >= 0, "a correlation reach is not negative");
  VH_ASSERT(rows <= R && columns <= C, "the patch fits the spectrum's grid");
  VH_ASSERT(patch.size() >= grid_cells(rows, columns), "the patch holds every cell");
  VH_ASSERT(spectrum.values.size() == R * C, "a spectrum holds its grid");
  const std::uint64_t side = 2 * static_cast<std::uint64_t>(reach) + 1;
  std::size_t scores = 0;
  if (mul_overflows(side, side, &scores)) memory_error("The correlation reach is too large");
  check_allocation(scores, sizeof(double), "The correlation reach is too large");

  vec<Complex>& g = scratch.grid;
  vec<Complex>& w = scratch.twiddles;
  vec<Complex>& tmp = scratch.columns;
  g.assign(R * C, Complex{});
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < columns; ++c) g[r * C + c].re = patch[r * columns + c];
  // Forward: rows past the patch hold +0 only and stay +0 under their transform, so only the
  // patch's rows are transformed; then every column.
  fft_rows(g.data(), C, 0, std::min(rows, R), false, w);
  fft_columns(g.data(), R, C, AllColumns{C}, false, w, tmp);
  for (std::size_t i = 0; i < R * C; ++i) {
    const Complex a = g[i], s = spectrum.values[i];
    g[i] = Complex{a.re * s.re + a.im * s.im, a.re * s.im - a.im * s.re};
  }
  // Inverse: every row, then only the columns the scores read (each column is its own transform).
  fft_rows(g.data(), C, 0, R, true, w);
  const std::int64_t r = reach;
  auto wrap = [](std::int64_t d, std::size_t m) {
    const std::int64_t mm = static_cast<std::int64_t>(m);
    std::int64_t q = d % mm;
    return static_cast<std::size_t>(q < 0 ? q + mm : q);
  };
  if (side >= C) {
    fft_columns(g.data(), R, C, AllColumns{C}, true, w, tmp);
  } else {
    vec<std::size_t> used;
    for (std::int64_t dx = -r; dx <= r; ++dx) used.push_back(wrap(dx, C));
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    fft_columns(g.data(), R, C, used, true, w, tmp);
  }
  vec<double> out;
  out.reserve(scores);
  for (std::int64_t dy = -r; dy <= r; ++dy) {
    const std::size_t y = wrap(dy, R);
    for (std::int64_t dx = -r; dx <= r; ++dx) out.push_back(g[y * C + wrap(dx, C)].re);
  }
  return out;
}

}  // namespace vh::grids

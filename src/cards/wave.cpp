// The wave of a card's covered band: the band's centre line, its swing about the slow drift, the
// regularity and size tests, and the swing a quarter period ahead.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "cards/cards.hpp"
#include "core/errors.hpp"
#include "grids/grids.hpp"
#include "geometry/vectors/vectors.hpp"

namespace vh::cards {

vec<double> quadrature_of(std::span<const double> x) {
  const std::size_t N = x.size();
  vec<double> out(N, 0.0);
  if (N == 0) return out;
  const double two_pi = 2.0 * std::numbers::pi;
  const double dn = static_cast<double>(N);
  vec<double> cos_t(N), sin_t(N);
  for (std::size_t m = 0; m < N; ++m) {
    const double a = two_pi * static_cast<double>(m) / dn;
    cos_t[m] = std::cos(a);
    sin_t[m] = std::sin(a);
  }
  // Only the weighted half of the spectrum enters the result: k = 0 with weight 1, k = 1 ..
  // (N - 1) / 2 with weight 2, and k = N / 2 with weight 1 for an even N. The terms of weight 0
  // would add nothing.
  const std::size_t last = N / 2;
  vec<double> re(last + 1), im(last + 1), weight(last + 1);
  for (std::size_t k = 0; k <= last; ++k) {
    double sr = 0.0, si = 0.0;
    std::size_t idx = 0;  // (j k) mod N
    for (std::size_t j = 0; j < N; ++j) {
      sr += x[j] * cos_t[idx];
      si += x[j] * sin_t[idx];
      idx += k;
      if (idx >= N) idx -= N;
    }
    re[k] = sr;
    im[k] = -si;
    weight[k] = (k == 0 || (N % 2 == 0 && k == last)) ? 1.0 : 2.0;
  }
  for (std::size_t j = 0; j < N; ++j) {
    double s = 0.0;
    std::size_t idx = 0;  // (j k) mod N
    for (std::size_t k = 0; k <= last; ++k) {
      s += weight[k] * (re[k] * sin_t[idx] + im[k] * cos_t[idx]);
      idx += j;
      if (idx >= N) idx -= N;
    }
    out[j] = s / dn;
  }
  return out;
}

std::optional<CardWave> card_wave(std::span<const double> coverage, std::size_t rows, std::size_t cols,
                                  double row_spacing, double column_spacing) {
  const std::size_t cells = grids::grid_cells(rows, cols);
  VH_ASSERT(coverage.size() >= cells, "the coverage grid holds every cell");
  auto cov = [&](std::size_t r, std::size_t c) { return coverage[r * cols + c]; };

  // Row sums and the covered rows.
  vec<double> sums(rows);
  double smax = -std::numeric_limits<double>::infinity();
  for (std::size_t r = 0; r < rows; ++r) {
    double s = 0.0;
    for (std::size_t c = 0; c < cols; ++c) s += cov(r, c);
    sums[r] = s;
    if (s > smax) smax = s;
  }
  const double threshold = 0.15 * (smax > 1e-9 ? smax : 1e-9);
  vec<std::size_t> covered;
  for (std::size_t r = 0; r < rows; ++r)
    if (sums[r] > threshold) covered.push_back(r);
  if (covered.size() < 16) return std::nullopt;

  // Centres of the covered rows, and the centre line through them.
  vec<double> centres(covered.size());
  for (std::size_t k = 0; k < covered.size(); ++k) {
    const std::size_t r = covered[k];
    double s = 0.0;
    for (std::size_t c = 0; c < cols; ++c) s += static_cast<double>(c) * cov(r, c);
    centres[k] = s / sums[r];
  }
  const std::size_t last_row = covered.back();
  const std::size_t n = last_row + 1;
  vec<double> line(n);
  for (std::size_t r = 0; r < n; ++r) {
    const auto k = static_cast<std::size_t>(std::upper_bound(covered.begin(), covered.end(), r) - covered.begin());
    if (k == 0) {
      line[r] = centres.front();
    } else if (k == covered.size()) {
      line[r] = centres.back();
    } else {
      const double r0 = static_cast<double>(covered[k - 1]), r1 = static_cast<double>(covered[k]);
      line[r] = centres[k - 1] + (static_cast<double>(r) - r0) * (centres[k] - centres[k - 1]) / (r1 - r0);
    }
  }

  // Spread of the coverage about the centre line, per row.
  vec<double> spread(n);
  for (std::size_t r = 0; r < n; ++r) {
    double s = 0.0;
    for (std::size_t c = 0; c < cols; ++c) {
      const double d = static_cast<double>(c) - line[r];
      s += d * d * cov(r, c);
    }
    const double w = sums[r] > 1e-9 ? sums[r] : 1e-9;
    spread[r] = std::sqrt(s / w);
  }

  // Smooth, then take away the slow drift.
  vec<double> s1 = grids::gaussian_smooth_profile(line, 1.0, grids::EdgeMode::reflect);
  const double slow = static_cast<double>(n) * 0.125;
  const vec<double> s2 = grids::gaussian_smooth_profile(s1, slow > 6.0 ? slow : 6.0, grids::EdgeMode::nearest);
  vec<double> shift(n);
  for (std::size_t r = 0; r < n; ++r) shift[r] = s1[r] - s2[r];

  // Size: the amplitude in metres of a sine with the shift's spread.
  const double dn = static_cast<double>(n);
  double mean = 0.0;
  for (double v : shift) mean += v;
  mean /= dn;
  double var = 0.0;
  for (double v : shift) var += (v - mean) * (v - mean);
  const double amplitude = std::sqrt(var / dn) * std::numbers::sqrt2 * column_spacing;
  if (amplitude < 0.0012) return std::nullopt;

  // Autocorrelation and the period.
  double energy = 0.0;
  for (double v : shift) energy += v * v;
  const double norm = energy > 1e-12 ? energy : 1e-12;
  const std::size_t K = n / 2;
  if (K < 6) return std::nullopt;
  vec<double> ac(K);
  for (std::size_t k = 0; k < K; ++k) {
    double s = 0.0;
    for (std::size_t i = 0; i + k < n; ++i) s += shift[i] * shift[i + k];
    ac[k] = s / norm;
  }
  auto find_peak = [&](double floor) -> std::size_t {
    for (std::size_t L = 4; L + 2 <= K; ++L)
      if (ac[L] > ac[L - 1] && ac[L] > floor && ac[L] >= ac[L + 1]) return L;
    return 0;
  };
  double score = 1.0;
  std::size_t period = find_peak(0.3);
  if (period == 0) {
    period = find_peak(0.15);
    if (period == 0) return std::nullopt;
    score = ac[period];
  }
  const double wavelength = static_cast<double>(period) * row_spacing;
  if (!(wavelength >= 0.004 && wavelength <= 0.05)) return std::nullopt;
  if (2.0 * median_of(spread) > 0.6 * static_cast<double>(cols)) return std::nullopt;

  CardWave wave;
  wave.quadrature = quadrature_of(shift);
  for (double& s : spread) s = s > 1.0 ? s : 1.0;
  wave.centre = std::move(s1);
  wave.shift = std::move(shift);
  wave.spread = std::move(spread);
  wave.score = score;
  return wave;
}

}  // namespace vh::cards

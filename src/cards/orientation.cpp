// The orientation field of a card's painted strands: a structure tensor over the coverage grid,
// per cell the stripe angle and its coherence, and the card's summary values.
//
// Per-cell values are computed on the worker pool into slots owned by their cell; every sum runs
// over the cells in index order on one thread, so results repeat bit for bit at any thread count.
#include <cmath>
#include <limits>

#include "cards/cards.hpp"
#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "grids/grids.hpp"

namespace vh::cards {
namespace {

constexpr std::size_t kCellGrain = 2048;
constexpr double kBareCoverage = 0.12;

// max(x, lo) where a NaN x gives lo.
inline double at_least(double x, double lo) noexcept { return x > lo ? x : lo; }

// The correlation of the doubled-angle vectors between rows `lag` apart: sum of v(i) . v(i + lag
// cols) over sum of m(i) m(i + lag cols), both in index order.
double lag_correlation(const Buf<double>& vx, const Buf<double>& vy, const Buf<double>& m, std::size_t n,
                       std::size_t offset) {
  const std::size_t count = n - offset;
  double num = 0.0, den = 0.0;
  const double *ax = vx.data(), *ay = vy.data(), *am = m.data();
  const double *bx = ax + offset, *by = ay + offset, *bm = am + offset;
  for (std::size_t i = 0; i < count; ++i) {
    num += ax[i] * bx[i] + ay[i] * by[i];
    den += am[i] * bm[i];
  }
  return num / at_least(den, 1e-9);
}

}  // namespace

CardOrientation card_orientation(std::span<const double> coverage, std::size_t rows, std::size_t cols,
                                 double row_spacing, double column_spacing) {
  const std::size_t n = grids::grid_cells(rows, cols);
  VH_ASSERT(coverage.size() >= n && rows >= 1 && cols >= 1, "the coverage grid holds every cell");
  check_allocation(n, 16 * sizeof(double), "The card's grid is too large");

  // Derivatives of the lightly blurred coverage, then the tensor's products.
  Buf<double> gx, gy;
  {
    const Buf<double> b = grids::gaussian_blur_grid(coverage, rows, cols, 1.0);
    const std::span<const double> bs{b.data(), n};
    par::invoke([&] { gy = grids::grid_gradient(bs, rows, cols, false); },
                [&] { gx = grids::grid_gradient(bs, rows, cols, true); });
  }
  Buf<double> pxy(n);
  par::for_ranges(n, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const double x = gx[i], y = gy[i];
      pxy[i] = x * y;
      gx[i] = x * x;
      gy[i] = y * y;
    }
  }, kCellGrain);
  // The three products blurred in place: the rows pass into a scratch grid, the columns pass
  // back over the product.
  const vec<double> kernel = grids::gaussian_kernel(2.0);
  auto blur_in_place = [&](Buf<double>& grid) {
    Buf<double> between(n);
    grids::gaussian_rows_pass({grid.data(), n}, {between.data(), n}, rows, cols, kernel, grids::EdgeMode::reflect);
    grids::gaussian_columns_pass({between.data(), n}, {grid.data(), n}, rows, cols, kernel, grids::EdgeMode::reflect,
                                 grids::Combine::replace);
  };
  par::invoke([&] { blur_in_place(gx); }, [&] { blur_in_place(pxy); }, [&] { blur_in_place(gy); });
  Buf<double>& jxx = gx;
  Buf<double>& jxy = pxy;
  Buf<double>& jyy = gy;

  // Per cell: the stripe angle, the coherence, the flow, the terms of the sums and the doubled-
  // angle vectors. Each cell's terms overwrite its tensor entries once they are read. Terms of
  // cells outside a sum are +0, which leaves the sum unchanged.
  CardOrientation out;
  out.flow.resize(n);
  Buf<double> sw(n), vx(n), vy(n), m(n);
  Buf<double>& ct = jxx;
  Buf<double>& t_sum = jxy;
  Buf<double>& w_sum = jyy;
  const double rs = row_spacing, cs = column_spacing;
  const double cs2 = cs * cs, rs2 = rs * rs, rcs = rs * cs;
  par::for_ranges(n, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const double xx = jxx[i], xy = jxy[i], yy = jyy[i];
      const double theta = 0.5 * std::atan2(2.0 * xy, xx - yy);
      const double t = xx + yy;
      double fade = t / 1e-4;
      fade = fade > 0.0 ? (fade < 1.0 ? fade : 1.0) : 0.0;
      const double d = xx - yy;
      const double c = std::sqrt(4.0 * (xy * xy) + d * d) / (t + 1e-9) * fade;
      const bool covered = coverage[i] > kBareCoverage;
      if (covered) {
        const double a = xx / cs2, bb = yy / rs2, k = xy / rcs;
        const double dd = a - bb;
        const double w = std::sqrt(4.0 * (k * k) + dd * dd);
        const double s = std::fabs(std::sin(0.5 * std::atan2(2.0 * k, dd)));
        sw[i] = s * w;
        w_sum[i] = w;
        m[i] = c;
        vx[i] = c * std::cos(2.0 * theta);
        vy[i] = c * std::sin(2.0 * theta);
      } else {
        sw[i] = 0.0;
        w_sum[i] = 0.0;
        m[i] = 0.0;
        vx[i] = 0.0;
        vy[i] = 0.0;
      }
      ct[i] = c * t;
      t_sum[i] = t;
      const double cos_t = std::cos(theta), sin_t = std::sin(theta);
      double x = c * (cos_t >= 0.0 ? -sin_t : sin_t);
      const double y = at_least((1.0 - c) + c * std::fabs(cos_t), 0.2);
      // A NaN x stays NaN (and so does the flow vector).
      if (x < -1.5 * y) x = -1.5 * y;
      if (x > 1.5 * y) x = 1.5 * y;
      const double h = std::hypot(x, y);
      out.flow[i] = P2{x / h, y / h};
    }
  }, kCellGrain);

  // The summary sums, each in index order.
  double sum_ct = 0.0, sum_t = 0.0, sum_sw = 0.0, sum_w = 0.0;
  par::invoke(
      [&] {
        for (std::size_t i = 0; i < n; ++i) {
          sum_ct += ct[i];
          sum_t += t_sum[i];
        }
      },
      [&] {
        for (std::size_t i = 0; i < n; ++i) {
          sum_sw += sw[i];
          sum_w += w_sum[i];
        }
      });
  out.coherence = sum_ct / at_least(sum_t, 1e-9);
  out.misalignment = sum_w > 0.0 ? sum_sw / sum_w : 0.0;

  // The first lag whose correlation falls below one half. Lags are tried in growing blocks on
  // the pool (2, 4, 8, then 16 at a time) and read in order, so a field that decorrelates early
  // costs few sums.
  const std::size_t maxlag = std::min<std::size_t>(std::max<std::size_t>(rows / 2, 1), 40);
  out.correlation_length = std::numeric_limits<double>::infinity();
  double previous = 1.0;
  constexpr std::size_t kMaxBlock = 16;
  double rho[kMaxBlock];
  std::size_t block = 2;
  for (std::size_t first = 1; first < maxlag; first += block, block = std::min(2 * block, kMaxBlock)) {
    const std::size_t count = std::min(block, maxlag - first);
    par::for_each(count, [&](std::size_t j) { rho[j] = lag_correlation(vx, vy, m, n, (first + j) * cols); });
    for (std::size_t j = 0; j < count; ++j) {
      const std::size_t lag = first + j;
      if (rho[j] < 0.5) {
        out.correlation_length =
            ((previous - 0.5) / at_least(previous - rho[j], 1e-9) + static_cast<double>(lag - 1)) * rs;
        return out;
      }
      previous = rho[j];
    }
  }
  return out;
}

}  // namespace vh::cards

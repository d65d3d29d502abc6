// Best stamp shifts: every stamp (a set of image cells) becomes a soft mask, its Gaussian blur,
// which is correlated with the image at every shift of up to `span` cells along each axis, on
// each side of the split column separately.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "grids/grids.hpp"

namespace vh::grids {

namespace {

struct ShiftSearch {
  std::span<const float> image;
  std::int64_t rows;
  std::int64_t columns;
  double sigma;
  std::int64_t span;
  std::int64_t split;  // at most `columns`: a split past the last column puts every column on side 0
  std::int64_t margin;
};

// Adds image[y][x] * v over the valid shifts of one mask position to its side's accumulators.
// Rows of shifts outside the image, and columns outside it or across the split, add nothing.
__attribute__((target_clones("avx2", "default"))) void add_shifts(const float* image, std::int64_t columns,
                                                                    std::int64_t y0, std::int64_t a0,
                                                                    std::int64_t a1, std::int64_t x0,
                                                                    std::int64_t b0, std::int64_t b1,
                                                                    std::int64_t S, double v, double* acc) {
  for (std::int64_t a = a0; a < a1; ++a) {
    const float* row = image + (y0 + a) * columns + x0;
    double* out = acc + a * S;
    for (std::int64_t b = b0; b < b1; ++b) out[b] = out[b] + static_cast<double>(row[b]) * v;
  }
}

// Four float64 lanes; the helpers are inlined into the clones, so no vector crosses a call.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double V4 __attribute__((vector_size(32)));
__attribute__((always_inline)) inline V4 load4(const double* p) noexcept {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// One mask position with a non-zero blurred value, at local (y, x) of the window.
struct Position {
  std::size_t y;
  std::size_t x;
  double v;
};

// acc[a * S + b] = sum over the positions, in order, of v * region[(y + a) * width + x + b], for
// every shift (a, b). The region holds zeros where a shift reads nothing (outside the image or
// across the split); with v finite and non-zero those products are zeros of either sign, and
// adding them leaves a sum that starts at +0.0 unchanged, so every accumulator gets exactly the
// sum of the pairs that count, in position order.
__attribute__((target_clones("avx2", "default"))) void correlate_positions(const Position* pos, std::size_t count,
                                                                             const double* region,
                                                                             std::size_t width, std::int64_t S,
                                                                             double* acc) {
  const std::size_t blocks = (static_cast<std::size_t>(S) + 3) / 4;
  for (std::int64_t a = 0; a < S; ++a) {
    std::size_t b0 = 0;
    for (; b0 + 4 <= blocks; b0 += 4) {
      V4 s0 = {0.0, 0.0, 0.0, 0.0}, s1 = s0, s2 = s0, s3 = s0;
      for (std::size_t i = 0; i < count; ++i) {
        const double* r = region + (pos[i].y + static_cast<std::size_t>(a)) * width + pos[i].x + 4 * b0;
        const double v = pos[i].v;
        s0 = s0 + v * load4(r);
        s1 = s1 + v * load4(r + 4);
        s2 = s2 + v * load4(r + 8);
        s3 = s3 + v * load4(r + 12);
      }
      const V4 sums[4] = {s0, s1, s2, s3};
      for (std::size_t j = 0; j < 16; ++j) {
        const std::int64_t b = static_cast<std::int64_t>(4 * b0 + j);
        if (b < S) acc[a * S + b] = sums[j / 4][j % 4];
      }
    }
    for (; b0 < blocks; ++b0) {
      V4 s0 = {0.0, 0.0, 0.0, 0.0};
      for (std::size_t i = 0; i < count; ++i) {
        const double* r = region + (pos[i].y + static_cast<std::size_t>(a)) * width + pos[i].x + 4 * b0;
        s0 = s0 + pos[i].v * load4(r);
      }
      for (std::size_t j = 0; j < 4; ++j) {
        const std::int64_t b = static_cast<std::int64_t>(4 * b0 + j);
        if (b < S) acc[a * S + b] = s0[j];
      }
    }
  }
}

void stamp_shift_job(const ShiftSearch& q, Stamp stamp, double* result) {
  std::fill(result, result + 6, 0.0);
  if (stamp.empty()) return;
  std::int64_t rmin = stamp[0][0], rmax = rmin, cmin = stamp[0][1], cmax = cmin;
  for (const StampCell& c : stamp) {
    rmin = std::min(rmin, c[0]);
    rmax = std::max(rmax, c[0]);
    cmin = std::min(cmin, c[1]);
    cmax = std::max(cmax, c[1]);
  }
  const std::int64_t P = q.margin;
  const std::int64_t row0 = std::max<std::int64_t>(rmin - P, 0), row1 = std::min(rmax + P + 1, q.rows);
  const std::int64_t col0 = std::max<std::int64_t>(cmin - P, 0), col1 = std::min(cmax + P + 1, q.columns);
  const std::size_t h = static_cast<std::size_t>(row1 - row0), w = static_cast<std::size_t>(col1 - col0);
  // The mask, its blur with the blur's temporary grid, and a side's widened region.
  check_allocation(h * w, 4 * sizeof(double), "A stamp's window is too large");
  vec<double> mask(h * w, 0.0);
  for (const StampCell& c : stamp)
    mask[static_cast<std::size_t>(c[0] - row0) * w + static_cast<std::size_t>(c[1] - col0)] += 1.0;
  const Buf<double> blurred = gaussian_blur_grid(mask, h, w, q.sigma);
  mask = {};

  const std::int64_t S = 2 * q.span + 1;
  const std::size_t SS = static_cast<std::size_t>(S * S);
  vec<double> acc(2 * SS, 0.0);
  double sq[2] = {0.0, 0.0};
  // The positions that count, side by side in window order, and their sums of squares.
  vec<Position> pos[2];
  bool finite = true;
  for (std::size_t i = 0; i < h * w; ++i) {
    const double v = static_cast<double>(static_cast<float>(blurred[i]));
    if (v == 0.0) continue;
    const std::size_t y = i / w, x = i % w;
    const int side = col0 + static_cast<std::int64_t>(x) >= q.split ? 1 : 0;
    sq[side] += v * v;
    pos[side].push_back({y, x, v});
    finite = finite && std::isfinite(v);
  }
  for (int side = 0; side < 2; ++side) {
    const vec<Position>& ps = pos[side];
    double* a = acc.data() + static_cast<std::size_t>(side) * SS;
    if (ps.empty()) continue;
    if (finite) {
      // The window widened by the span on every side (plus three columns for the last lanes),
      // holding the image on this side of the split and zeros elsewhere.
      const std::size_t rh = h + static_cast<std::size_t>(2 * q.span);
      const std::size_t rw = w + static_cast<std::size_t>(2 * q.span) + 3;
      vec<double> region(rh * rw, 0.0);
      const std::int64_t xlo = side ? q.split : 0, xhi = side ? q.columns : q.split;
      for (std::size_t yy = 0; yy < rh; ++yy) {
        const std::int64_t Y = row0 - q.span + static_cast<std::int64_t>(yy);
        if (Y < 0 || Y >= q.rows) continue;
        const std::int64_t X0 = std::max(col0 - q.span, xlo);
        const std::int64_t X1 = std::min(col0 - q.span + static_cast<std::int64_t>(rw - 3), xhi);
        const float* src = q.image.data() + Y * q.columns;
        double* dst = region.data() + yy * rw - (col0 - q.span);
        for (std::int64_t X = X0; X < X1; ++X) dst[X] = static_cast<double>(src[X]);
      }
      correlate_positions(ps.data(), ps.size(), region.data(), rw, S, a);
    } else {
      for (const Position& p : ps) {
        const std::int64_t R = row0 + static_cast<std::int64_t>(p.y), C = col0 + static_cast<std::int64_t>(p.x);
        const std::int64_t y0 = R - q.span, x0 = C - q.span;
        const std::int64_t a0 = std::max<std::int64_t>(0, -y0), a1 = std::min(S, q.rows - y0);
        const std::int64_t xlo = side ? q.split : 0, xhi = side ? q.columns : q.split;
        const std::int64_t b0 = std::max<std::int64_t>(0, xlo - x0), b1 = std::min(S, xhi - x0);
        if (a0 >= a1 || b0 >= b1) continue;
        add_shifts(q.image.data(), q.columns, y0, a0, a1, x0, b0, b1, S, p.v, a);
      }
    }
  }
  for (int side = 0; side < 2; ++side) {
    const double* a = acc.data() + static_cast<std::size_t>(side) * SS;
    double best = -std::numeric_limits<double>::infinity();
    std::int64_t at = 0;
    for (std::int64_t j = 0; j < S * S; ++j) {
      if (a[j] > best) {
        best = a[j];
        at = j;
      }
    }
    result[3 * side] = best;
    result[3 * side + 1] = static_cast<double>(at);
    result[3 * side + 2] = std::sqrt(sq[side]);
  }
}

}  // namespace

Buf<double> grid_best_shifts_core(std::span<const float> image, std::size_t rows, std::size_t columns,
                                  std::span<const Stamp> stamps, double sigma, std::uint64_t span,
                                  std::uint64_t split) {
  VH_ASSERT(span <= 256, "the shift span is at most 256");
  VH_ASSERT(rows <= static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()) &&
                columns <= static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()),
            "image sizes fit signed arithmetic");
  const std::size_t k = stamps.size();
  check_allocation(k, 6 * sizeof(double), "Too many stamps");
  Buf<double> out(6 * k);
  // The kernel's length gives the window margin; the kernel itself is rebuilt by each blur.
  const std::size_t taps = gaussian_kernel(sigma).size();
  ShiftSearch q{image,
                static_cast<std::int64_t>(rows),
                static_cast<std::int64_t>(columns),
                sigma,
                static_cast<std::int64_t>(span),
                static_cast<std::int64_t>(std::min<std::uint64_t>(split, columns)),
                static_cast<std::int64_t>(taps / 2 + 1)};
  par::for_each(k, [&](std::size_t s) { stamp_shift_job(q, stamps[s], out.data() + 6 * s); });
  return out;
}

}  // namespace vh::grids

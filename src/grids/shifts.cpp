// Best stamp shifts: every stamp (a set of image cells) becomes a soft mask, its Gaussian blur,
// which is correlated with the image at every shift of up to `span` cells along each axis, on
// each side of the split column separately.
#include <algorithm>
#include <cmath>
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
  vec<double> mask(h * w, 0.0);
  for (const StampCell& c : stamp)
    mask[static_cast<std::size_t>(c[0] - row0) * w + static_cast<std::size_t>(c[1] - col0)] += 1.0;
  const Buf<double> blurred = gaussian_blur_grid(mask, h, w, q.sigma);
  mask = {};

  const std::int64_t S = 2 * q.span + 1;
  vec<double> acc(2 * static_cast<std::size_t>(S * S), 0.0);
  double sq[2] = {0.0, 0.0};
  for (std::size_t i = 0; i < h * w; ++i) {
    const double v = static_cast<double>(static_cast<float>(blurred[i]));
    if (v == 0.0) continue;
    const std::int64_t R = row0 + static_cast<std::int64_t>(i / w);
    const std::int64_t C = col0 + static_cast<std::int64_t>(i % w);
    const int side = C >= q.split ? 1 : 0;
    sq[side] += v * v;
    // Shift rows a with 0 <= R + a - span < rows; shift columns b with x = C + b - span inside the
    // image and on C's side of the split.
    const std::int64_t y0 = R - q.span, x0 = C - q.span;
    const std::int64_t a0 = std::max<std::int64_t>(0, -y0), a1 = std::min(S, q.rows - y0);
    const std::int64_t xlo = side ? q.split : 0, xhi = side ? q.columns : q.split;
    const std::int64_t b0 = std::max<std::int64_t>(0, xlo - x0), b1 = std::min(S, xhi - x0);
    if (a0 >= a1 || b0 >= b1) continue;
    add_shifts(q.image.data(), q.columns, y0, a0, a1, x0, b0, b1, S, v,
               acc.data() + static_cast<std::size_t>(side) * static_cast<std::size_t>(S * S));
  }
  for (int side = 0; side < 2; ++side) {
    const double* a = acc.data() + static_cast<std::size_t>(side) * static_cast<std::size_t>(S * S);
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

// Gaussian smoothing: the kernel, the separable row and column passes with their edge modes and
// combine rules, the plain grid blur and the smoothing of a profile.
//
// Every output value is one sum over the taps in tap order from +0.0, a multiply and an add per
// tap (the build never contracts them). The wide loops below keep several outputs in the lanes
// of vector registers; each lane is still its own sum in that order, so the values are those of
// the plain loop whatever the instruction set or the split of the work.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "grids/grids.hpp"

namespace vh::grids {

namespace {

// Four float64 lanes; the helpers are inlined into the clones, so no vector crosses a call.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double V4 __attribute__((vector_size(32)));

__attribute__((always_inline)) inline V4 load4(const double* p) noexcept {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
__attribute__((always_inline)) inline void store4(double* p, V4 v) noexcept { std::memcpy(p, &v, sizeof v); }

// out[c] = sum over t < taps of k[t] * line[c + t], for c < count.
__attribute__((target_clones("avx2", "default"))) void line_sums(const double* line, const double* k,
                                                                   std::size_t taps, std::size_t count,
                                                                   double* out) {
  std::size_t c = 0;
  // Eight independent sums in flight keep the adders busy.
  for (; c + 32 <= count; c += 32) {
    V4 a[8];
    for (auto& v : a) v = V4{0.0, 0.0, 0.0, 0.0};
    const double* p = line + c;
    for (std::size_t t = 0; t < taps; ++t) {
      const double w = k[t];
      for (int j = 0; j < 8; ++j) a[j] = a[j] + w * load4(p + t + 4 * j);
    }
    for (int j = 0; j < 8; ++j) store4(out + c + 4 * j, a[j]);
  }
  for (; c + 16 <= count; c += 16) {
    V4 a0 = {0.0, 0.0, 0.0, 0.0}, a1 = a0, a2 = a0, a3 = a0;
    const double* p = line + c;
    for (std::size_t t = 0; t < taps; ++t) {
      const double w = k[t];
      a0 = a0 + w * load4(p + t);
      a1 = a1 + w * load4(p + t + 4);
      a2 = a2 + w * load4(p + t + 8);
      a3 = a3 + w * load4(p + t + 12);
    }
    store4(out + c, a0);
    store4(out + c + 4, a1);
    store4(out + c + 8, a2);
    store4(out + c + 12, a3);
  }
  for (; c + 4 <= count; c += 4) {
    V4 a = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t t = 0; t < taps; ++t) a = a + k[t] * load4(line + c + t);
    store4(out + c, a);
  }
  for (; c < count; ++c) {
    double a = 0.0;
    for (std::size_t t = 0; t < taps; ++t) a = a + k[t] * line[c + t];
    out[c] = a;
  }
}

// Vertical sums of a tile of 16 columns: row q of the tile (its values `stride` apart from row to
// row) holds the 16 values of source row (first output row - radius + q); out row i gets the
// sums over tile rows i .. i + taps - 1.
constexpr std::size_t kTileColumns = 16;
constexpr std::size_t kBandRows = 64;

__attribute__((target_clones("avx2", "default"))) void tile_sums(const double* tile, std::size_t stride,
                                                                   const double* k, std::size_t taps,
                                                                   std::size_t out_rows, double* out) {
  std::size_t i = 0;
  // Two output rows at a time: eight independent sums in flight.
  for (; i + 2 <= out_rows; i += 2) {
    V4 a0 = {0.0, 0.0, 0.0, 0.0}, a1 = a0, a2 = a0, a3 = a0, b0 = a0, b1 = a0, b2 = a0, b3 = a0;
    const double* p = tile + i * stride;
    for (std::size_t t = 0; t < taps; ++t) {
      const double w = k[t];
      const double* q = p + t * stride;
      const double* r = q + stride;
      a0 = a0 + w * load4(q);
      a1 = a1 + w * load4(q + 4);
      a2 = a2 + w * load4(q + 8);
      a3 = a3 + w * load4(q + 12);
      b0 = b0 + w * load4(r);
      b1 = b1 + w * load4(r + 4);
      b2 = b2 + w * load4(r + 8);
      b3 = b3 + w * load4(r + 12);
    }
    double* o = out + i * kTileColumns;
    store4(o, a0);
    store4(o + 4, a1);
    store4(o + 8, a2);
    store4(o + 12, a3);
    store4(o + 16, b0);
    store4(o + 20, b1);
    store4(o + 24, b2);
    store4(o + 28, b3);
  }
  for (; i < out_rows; ++i) {
    V4 a0 = {0.0, 0.0, 0.0, 0.0}, a1 = a0, a2 = a0, a3 = a0;
    const double* p = tile + i * stride;
    for (std::size_t t = 0; t < taps; ++t) {
      const double w = k[t];
      const double* q = p + t * stride;
      a0 = a0 + w * load4(q);
      a1 = a1 + w * load4(q + 4);
      a2 = a2 + w * load4(q + 8);
      a3 = a3 + w * load4(q + 12);
    }
    double* o = out + i * kTileColumns;
    store4(o, a0);
    store4(o + 4, a1);
    store4(o + 8, a2);
    store4(o + 12, a3);
  }
}

// max(0, v) then min(255, v); NaN gives 0.
inline double clamp_byte_range(double v) noexcept { return v > 0.0 ? (v < 255.0 ? v : 255.0) : 0.0; }

inline double combine_value(Combine rule, double t, double b) noexcept {
  switch (rule) {
    case Combine::replace: return b;
    case Combine::sharpen_byte: return std::trunc(clamp_byte_range((t - b) + t));
    case Combine::detail_byte: return std::trunc(clamp_byte_range((t - b) + 128.0));
    default: return clamp_byte_range((t - b) + 128.0);
  }
}

// Source positions -radius .. count + radius - 1 of a line of m cells, mapped by the mode.
vec<std::size_t> extended_indices(std::size_t count, std::size_t radius, std::size_t m, EdgeMode mode) {
  std::size_t ext = 0;
  VH_ASSERT(!add_overflows(count, 2 * radius, &ext), "an extended line fits in memory");
  check_allocation(ext, sizeof(std::size_t), "The Gaussian kernel is too large for the grid");
  vec<std::size_t> idx(ext);
  for (std::size_t t = 0; t < ext; ++t)
    idx[t] = edge_index(mode, static_cast<__int128>(t) - static_cast<__int128>(radius), m);
  return idx;
}

}  // namespace

vec<double> gaussian_kernel(double sigma) {
  const std::int64_t r = saturating_cast<std::int64_t>(4.0 * sigma + 0.5);
  if (r < 0) return {};
  const std::uint64_t ur = static_cast<std::uint64_t>(r);
  const std::uint64_t taps = 2 * ur + 1;  // at most 2^64 - 1
  check_allocation(taps, 2 * sizeof(double), "The Gaussian kernel is too large");
  vec<double> k(taps);
  const double ss = sigma * sigma;
  for (std::uint64_t i = 0; i < taps; ++i) {
    const std::uint64_t d = i > ur ? i - ur : ur - i;
    const double kk = static_cast<double>(static_cast<unsigned __int128>(d) * d);
    k[i] = std::exp(kk * -0.5 / ss);
  }
  double sum = -0.0;
  for (double v : k) sum += v;
  for (double& v : k) v = v / sum;
  return k;
}

void gaussian_rows_pass(std::span<const double> source, std::span<double> target, std::size_t rows,
                        std::size_t columns, std::span<const double> kernel, EdgeMode mode) {
  if (rows == 0) return;
  VH_ASSERT(columns >= 1, "a smoothed grid has columns");
  const std::size_t n = grid_cells(rows, columns);
  VH_ASSERT(source.size() >= n && target.size() >= n, "the grids hold every cell");
  const std::size_t taps = kernel.size();
  if (taps == 0) {
    par::for_ranges(n, [&](std::size_t b, std::size_t e) { std::fill(target.data() + b, target.data() + e, 0.0); },
                    1 << 16);
    return;
  }
  const std::size_t radius = taps / 2;
  const vec<std::size_t> cidx = extended_indices(columns, radius, columns, mode);
  const std::size_t ext = cidx.size();
  par::for_ranges(rows, [&](std::size_t r0, std::size_t r1) {
    vec<double> line(ext);
    for (std::size_t r = r0; r < r1; ++r) {
      const double* s = source.data() + r * columns;
      // Positions 0 .. columns - 1 read themselves in every mode: one copy; the ends go through
      // the index table.
      for (std::size_t t = 0; t < radius; ++t) line[t] = s[cidx[t]];
      std::memcpy(line.data() + radius, s, columns * sizeof(double));
      for (std::size_t t = radius + columns; t < ext; ++t) line[t] = s[cidx[t]];
      line_sums(line.data(), kernel.data(), taps, columns, target.data() + r * columns);
    }
  }, std::max<std::size_t>(1, 8192 / columns));
}

void gaussian_columns_pass(std::span<const double> source, std::span<double> target, std::size_t rows,
                           std::size_t columns, std::span<const double> kernel, EdgeMode mode, Combine combine) {
  if (rows == 0) return;
  VH_ASSERT(columns >= 1, "a smoothed grid has columns");
  const std::size_t n = grid_cells(rows, columns);
  VH_ASSERT(source.size() >= n && target.size() >= n, "the grids hold every cell");
  const std::size_t taps = kernel.size();
  const std::size_t radius = taps == 0 ? 0 : taps / 2;
  const vec<std::size_t> ridx = extended_indices(rows, radius, rows, mode);
  const std::size_t bands = (rows + kBandRows - 1) / kBandRows;
  // The band's source rows are gathered a block of tiles at a time (whole cache lines of each
  // row, about 128 KiB per block); the sums run tile by tile over the gathered block.
  const std::size_t read_max = taps == 0 ? 0 : std::min(rows, kBandRows) + taps - 1;
  const std::size_t block_tiles =
      std::clamp<std::size_t>(read_max == 0 ? 16 : 16384 / (read_max * kTileColumns), 1, 16);
  const std::size_t block = block_tiles * kTileColumns;
  par::for_each(bands, [&](std::size_t b) {
    const std::size_t r0 = b * kBandRows, r1 = std::min(rows, r0 + kBandRows), h = r1 - r0;
    const std::size_t read = taps == 0 ? 0 : h + taps - 1;
    vec<double> gathered(read * block, 0.0), sums(h * kTileColumns, 0.0);
    for (std::size_t b0 = 0; b0 < columns; b0 += block) {
      const std::size_t bw = std::min(block, columns - b0);
      for (std::size_t q = 0; q < read; ++q)
        std::memcpy(gathered.data() + q * block, source.data() + ridx[r0 + q] * columns + b0, bw * sizeof(double));
      for (std::size_t c0 = 0; c0 < bw; c0 += kTileColumns) {
        const std::size_t w = std::min(kTileColumns, bw - c0);
        if (taps > 0) tile_sums(gathered.data() + c0, block, kernel.data(), taps, h, sums.data());
        for (std::size_t i = 0; i < h; ++i) {
          double* o = target.data() + (r0 + i) * columns + b0 + c0;
          const double* s = sums.data() + i * kTileColumns;
          if (combine == Combine::replace) std::memcpy(o, s, w * sizeof(double));
          else
            for (std::size_t j = 0; j < w; ++j) o[j] = combine_value(combine, o[j], s[j]);
        }
      }
    }
  });
}

Buf<double> gaussian_blur_grid(std::span<const double> grid, std::size_t rows, std::size_t columns, double sigma) {
  const std::size_t n = rows == 0 ? 0 : grid_cells(rows, columns);
  VH_ASSERT(grid.size() >= n, "the grid holds every cell");
  check_allocation(n, 2 * sizeof(double), "The grid is too large to blur");
  Buf<double> out(n);
  if (n == 0) return out;
  // The rows pass reads the grid itself and writes every cell of the temporary grid; rule
  // `replace` writes every cell of the result without reading it.
  Buf<double> between(n);
  mem::advise_huge_pages(out.data(), n * sizeof(double));
  mem::advise_huge_pages(between.data(), n * sizeof(double));
  const vec<double> kernel = gaussian_kernel(sigma);
  gaussian_rows_pass(grid.first(n), {between.data(), n}, rows, columns, kernel, EdgeMode::reflect);
  gaussian_columns_pass({between.data(), n}, {out.data(), n}, rows, columns, kernel, EdgeMode::reflect,
                        Combine::replace);
  return out;
}

vec<double> gaussian_smooth_profile(std::span<const double> profile, double sigma, EdgeMode mode) {
  const vec<double> kernel = gaussian_kernel(sigma);
  if (kernel.empty()) fault("window size must be non-zero");
  const std::size_t n = profile.size();
  vec<double> out(n);
  if (n == 0) return out;
  const std::size_t half = kernel.size() / 2;
  const vec<std::size_t> idx = extended_indices(n, half, n, mode);
  vec<double> line(idx.size());
  for (std::size_t t = 0; t < idx.size(); ++t) line[t] = profile[idx[t]];
  line_sums(line.data(), kernel.data(), kernel.size(), n, out.data());
  return out;
}

}  // namespace vh::grids

// Normal map generation. The luminance is high-pass filtered and turned into x and y slope images;
// each is overlaid on its reference and given the reference's mean and spread; the two are
// condensed into one detail value that is sharpened, high-pass filtered again and overlaid back
// on both; the slopes, centred, scaled and faded out towards the bottom of the texture, form a
// detail normal composed with the base normal of every pixel.
//
// Float64 throughout, every product and sum formed on its own in the order written; histogram
// counts and byte sums are exact integers, so the bytes are the same at any thread count.
#include "grids/normals/normals.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "grids/grids.hpp"

namespace vh::normals {

namespace {

using grids::Combine;
using grids::EdgeMode;

// Byte of a value in 0 .. 1: the integer part of min(255, max(0, u * 255)); NaN gives 0.
inline std::uint8_t to_byte(double u) noexcept { return saturating_cast<std::uint8_t>(u * 255.0); }

// Overlay blend of an upper value t over a lower value b (both in 0 .. 1).
inline double overlay(double b, double t) noexcept {
  return b < 0.5 ? (2.0 * b) * t : 1.0 - (2.0 * (1.0 - b)) * (1.0 - t);
}

// min(1, max(0, v)); NaN gives 0.
inline double clamp_unit(double v) noexcept { return v > 0.0 ? (v < 1.0 ? v : 1.0) : 0.0; }

constexpr std::size_t kChunk = 65536;

// byte(overlay(b / 255, t / 255)) for every pair of bytes: both blends of the generator take
// whole bytes, so one lookup gives exactly the value of the arithmetic.
struct OverlayTable {
  vec<std::uint8_t> v = vec<std::uint8_t>(256 * 256);
  OverlayTable() {
    for (unsigned b = 0; b < 256; ++b)
      for (unsigned t = 0; t < 256; ++t)
        v[b * 256 + t] = to_byte(overlay(static_cast<double>(b) / 255.0, static_cast<double>(t) / 255.0));
  }
  std::uint8_t operator()(unsigned b, unsigned t) const noexcept { return v[b * 256 + t]; }
};

// The mean and the sum of squared deviations of a 256-bin histogram of n bytes.
struct Moments {
  double mean;
  double spread;
};
Moments moments(const std::array<std::uint64_t, 256>& h, std::size_t n) {
  double s = 0.0;
  for (int k = 0; k < 256; ++k) s += static_cast<double>(k) * static_cast<double>(h[k]);
  const double mean = s / static_cast<double>(n);
  double q = 0.0;
  for (int k = 0; k < 256; ++k) {
    const double d = static_cast<double>(k) - mean;
    q += static_cast<double>(h[k]) * (d * d);
  }
  return {mean, q};
}

// Overlays the slope bytes on the reference and gives them the reference's mean and spread.
void match_reference(Buf<std::uint8_t>& slope, std::span<const std::uint8_t> reference, const OverlayTable& blend) {
  const std::size_t n = slope.size();
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  struct Counts {
    std::array<std::uint64_t, 256> slope{};
    std::array<std::uint64_t, 256> reference{};
  };
  vec<Counts> part(chunks);
  par::for_chunks(n, kChunk, [&](std::size_t p, std::size_t b, std::size_t e) {
    Counts& c = part[p];
    for (std::size_t i = b; i < e; ++i) {
      const std::uint8_t v = blend(reference[i], slope[i]);  // the reference below, the slope above
      slope[i] = v;
      ++c.slope[v];
      ++c.reference[reference[i]];
    }
  });
  std::array<std::uint64_t, 256> hs{}, hr{};
  for (const Counts& c : part)
    for (int k = 0; k < 256; ++k) {
      hs[k] += c.slope[k];
      hr[k] += c.reference[k];
    }
  const Moments ms = moments(hs, n), mr = moments(hr, n);
  const double nn = static_cast<double>(n);
  std::array<std::uint8_t, 256> table;
  if (ms.spread / nn > 0.0) {
    const double scale = std::sqrt(mr.spread / nn) / std::sqrt(ms.spread / nn);
    for (int v = 0; v < 256; ++v)
      table[v] = saturating_cast<std::uint8_t>((static_cast<double>(v) - ms.mean) * scale + mr.mean);
  } else {
    table.fill(saturating_cast<std::uint8_t>(mr.mean));
  }
  par::for_chunks(n, kChunk, [&](std::size_t, std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) slope[i] = table[slope[i]];
  });
}

// A rows pass into the scratch grid and a columns pass back into the detail grid (mirror edges).
void smooth_pass(Buf<double>& detail, Buf<double>& scratch, std::size_t h, std::size_t w, double sigma,
                 Combine rule) {
  const vec<double> k = grids::gaussian_kernel(sigma);
  const std::size_t n = detail.size();
  grids::gaussian_rows_pass({detail.data(), n}, {scratch.data(), n}, h, w, k, EdgeMode::mirror);
  grids::gaussian_columns_pass({scratch.data(), n}, {detail.data(), n}, h, w, k, EdgeMode::mirror, rule);
}

}  // namespace

Buf<std::uint8_t> generate_normal_core(std::span<const std::uint8_t> color, std::size_t channels, std::size_t width,
                                       std::size_t height, std::span<const std::uint8_t> base,
                                       std::span<const std::uint8_t> red_reference,
                                       std::span<const std::uint8_t> green_reference, double detail_strength) {
  if (width < 16 || height < 16) value_error("The color texture must be at least 16 pixels wide and high");
  std::size_t n = 0;
  if (mul_overflows(width, height, &n)) memory_error("The color texture is too large");
  check_allocation(n, 18, "The color texture is too large");
  VH_ASSERT(channels >= 3 && color.size() / channels >= n && base.size() / 3 >= n && red_reference.size() >= n &&
                green_reference.size() >= n,
            "the images hold every pixel");
  const std::size_t h = height, w = width;

  Buf<std::uint8_t> xs(n), ys(n);
  mem::advise_huge_pages(xs.data(), n);
  mem::advise_huge_pages(ys.data(), n);
  {
    // Every cell of both grids is written before it is read (the luminance fills the detail
    // grid, every rows pass fills the scratch grid).
    Buf<double> detail(n), scratch(n);
    mem::advise_huge_pages(detail.data(), n * sizeof(double));
    mem::advise_huge_pages(scratch.data(), n * sizeof(double));

    // Luminance.
    par::for_each(h, [&](std::size_t y) {
      const std::uint8_t* c = color.data() + y * w * channels;
      double* d = detail.data() + y * w;
      for (std::size_t x = 0; x < w; ++x, c += channels)
        d[x] = (0.299 * static_cast<double>(c[0]) + 0.587 * static_cast<double>(c[1])) +
               0.114 * static_cast<double>(c[2]);
    });

    // Coarse high-pass.
    smooth_pass(detail, scratch, h, w, 20.0, Combine::detail);

    // Slopes from the Sobel differences of the high-passed luminance.
    par::for_each(h, [&](std::size_t y) {
      const double* up = detail.data() + grids::mirror_index(static_cast<__int128>(y) - 1, h) * w;
      const double* mid = detail.data() + y * w;
      const double* down = detail.data() + grids::mirror_index(static_cast<__int128>(y) + 1, h) * w;
      for (std::size_t x = 0; x < w; ++x) {
        const std::size_t l = x == 0 ? 1 : x - 1;          // column -1 reads column 1
        const std::size_t r = x + 1 == w ? w - 2 : x + 1;  // column w reads column w - 2
        const double gx = (down[r] - down[l]) + (2.0 * (mid[r] - mid[l]) + (up[r] - up[l]));
        const double gy = (down[r] - up[r]) + (2.0 * (down[x] - up[x]) + (down[l] - up[l]));
        const double sx = -2.0 * gx, sy = -2.0 * gy;
        const double len = std::sqrt((sy * sy + sx * sx) + 65025.0);
        xs[y * w + x] = to_byte((sx / len) * 0.5 + 0.5);
        ys[y * w + x] = to_byte((sy / len) * 0.5 + 0.5);
      }
    });

    // Reference matching.
    const OverlayTable blend;
    match_reference(xs, red_reference.first(n), blend);
    match_reference(ys, green_reference.first(n), blend);

    // One detail value from the two slopes.
    par::for_ranges(n, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        const unsigned hi = std::max(xs[i], ys[i]), lo = std::min(xs[i], ys[i]);
        detail[i] = static_cast<double>((std::max(hi, 128u) + std::min(lo, 128u)) / 2);
      }
    }, kChunk);

    // Sharpening, then the fine high-pass.
    smooth_pass(detail, scratch, h, w, 5.0, Combine::sharpen_byte);
    smooth_pass(detail, scratch, h, w, 8.0, Combine::detail_byte);

    // Detail blend: the slopes below, the detail above.
    par::for_each(h, [&](std::size_t y) {
      for (std::size_t i = y * w; i < (y + 1) * w; ++i) {
        // A whole number 0 .. 255 after the fine high-pass.
        const unsigned t = static_cast<unsigned>(detail[i]);
        xs[i] = blend(xs[i], t);
        ys[i] = blend(ys[i], t);
      }
    });
  }  // the two grids are released here

  // Exact byte sums (per row, added in order).
  vec<std::array<std::uint64_t, 2>> row_sums(h);
  par::for_each(h, [&](std::size_t y) {
    std::uint64_t sx = 0, sy = 0;
    for (std::size_t i = y * w; i < (y + 1) * w; ++i) {
      sx += xs[i];
      sy += ys[i];
    }
    row_sums[y] = {sx, sy};
  });
  std::uint64_t sum_x = 0, sum_y = 0;
  for (const auto& s : row_sums) {
    sum_x += s[0];
    sum_y += s[1];
  }
  const double mean_x = static_cast<double>(sum_x) / static_cast<double>(n);
  const double mean_y = static_cast<double>(sum_y) / static_cast<double>(n);

  // Fade rows.
  const std::uint64_t lo = saturating_cast<std::uint64_t>(0.76 * static_cast<double>(h));
  const std::uint64_t hi = saturating_cast<std::uint64_t>(0.82 * static_cast<double>(h));
  const double band = static_cast<double>(hi - lo);

  Buf<std::uint8_t> out(3 * n);
  mem::advise_huge_pages(out.data(), 3 * n);
  // Per byte value, the base normal's component; per row and byte value, the detail normal's.
  std::array<double, 256> unit;
  for (int v = 0; v < 256; ++v) unit[v] = 2.0 * (static_cast<double>(v) / 255.0) - 1.0;
  par::for_each(h, [&](std::size_t y) {
    const double f = 1.0 - (static_cast<double>(y) - static_cast<double>(lo)) / band;
    const double fade = f > 0.0 ? (f < 1.0 ? f : 1.0) : 0.0;
    std::array<double, 256> ux, uy;
    for (int v = 0; v < 256; ++v) {
      const double rx = (((static_cast<double>(v) - mean_x) * detail_strength + 128.0) - 128.0) * fade + 128.0;
      const double ry = (((static_cast<double>(v) - mean_y) * detail_strength + 128.0) - 128.0) * fade + 128.0;
      ux[v] = 2.0 * (rx / 255.0) - 1.0;
      uy[v] = 2.0 * (ry / 255.0) - 1.0;
    }
    for (std::size_t i = y * w; i < (y + 1) * w; ++i) {
      const double bx = unit[base[3 * i]];
      const double by = unit[base[3 * i + 1]];
      const double bz = std::sqrt(clamp_unit((1.0 - bx * bx) - by * by));
      const double dx = ux[xs[i]];
      const double dy = uy[ys[i]];
      const double dz = std::sqrt(clamp_unit((1.0 - dx * dx) - dy * dy));
      const double cx = bx * dz + dx * bz;
      const double cy = dz * by + dy * bz;
      const double cz = dz * bz - (dy * by + dx * bx);
      const double norm = std::sqrt(cz * cz + (cy * cy + cx * cx));
      const double len = norm > 1e-8 ? norm : 1e-8;  // NaN gives 1e-8
      out[3 * i] = to_byte((cx / len) * 0.5 + 0.5);
      out[3 * i + 1] = to_byte((cy / len) * 0.5 + 0.5);
      out[3 * i + 2] = 0;
    }
  });
  return out;
}

}  // namespace vh::normals

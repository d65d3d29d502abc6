#include "fit/raster.hpp"

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <limits>

#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "grids/grids.hpp"
#include "geometry/vectors/vectors.hpp"

namespace vh::fit {
namespace {

// --- city-block distances in line passes ------------------------------------------------------
//
// The city-block distance separates: the distance of cell (r, c) to the nearest site is the
// minimum over the columns c' of |c - c'| + (the distance down column c' from row r to the
// nearest site of that column). So one pass down every column, then a one-dimensional min-plus
// pass along every row gives the exact distances; the points outside the grid enter as a bound
// on the border cells of each pass. Both passes run down the columns of a grid, eight
// neighbouring columns per vector (the row pass on a transposed copy); strips of columns and
// blocks of the transposes run in parallel. It is all integer arithmetic: the same at any
// thread count.

using Dist = std::int16_t;
// Beyond every distance of a grid with rows + columns below kNarrow; kFar + 1 still fits.
constexpr Dist kFar = 0x7ffe;
constexpr std::size_t kNarrow = 0x7ff0;
typedef Dist Lanes __attribute__((vector_size(16)));
typedef std::uint8_t Bytes __attribute__((vector_size(8)));
constexpr std::size_t kLanes = sizeof(Lanes) / sizeof(Dist);
// Columns per strip of a pass; cells per side of a transpose block (a multiple of 8).
constexpr std::size_t kStrip = 64;
constexpr std::size_t kBlock = 32;

inline Lanes load(const Dist* p) noexcept {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store(Dist* p, Lanes v) noexcept { std::memcpy(p, &v, sizeof v); }
inline Lanes vmin(Lanes a, Lanes b) noexcept { return a < b ? a : b; }
// Eight mask bytes as 0 where the byte is a site (differs from `unset`), else kFar.
inline Lanes site_lanes(const std::uint8_t* m, std::uint8_t unset) noexcept {
  Bytes b;
  std::memcpy(&b, m, sizeof b);
  const Lanes w = __builtin_convertvector(b, Lanes);
  return (w == static_cast<Dist>(unset)) & kFar;
}
inline Dist site_value(std::uint8_t b, std::uint8_t unset) noexcept { return b == unset ? kFar : Dist(0); }

// Runs f(c0, cv, c1) over strips of columns: [c0, cv) whole vectors, [cv, c1) the rest.
template <class F>
void over_strips(std::size_t columns, F&& f) {
  par::for_each((columns + kStrip - 1) / kStrip, [&](std::size_t s) {
    const std::size_t c0 = s * kStrip, c1 = std::min(columns, c0 + kStrip);
    f(c0, c0 + (c1 - c0) / kLanes * kLanes, c1);
  });
}

// g (rows x columns) = steps down each column to the nearest site of the mask's column, the
// first and last row bounded by `edge` (their distance to the outside). Sites: bytes other
// than `unset`.
void site_column_pass(const std::uint8_t* mask, Dist* g, std::size_t rows, std::size_t columns, std::uint8_t unset,
                      Dist edge) {
  over_strips(columns, [&](std::size_t c0, std::size_t cv, std::size_t c1) {
    const Lanes one = Lanes{} + Dist(1), far_edge = Lanes{} + edge;
    for (std::size_t c = c0; c < cv; c += kLanes) store(g + c, vmin(site_lanes(mask + c, unset), far_edge));
    for (std::size_t c = cv; c < c1; ++c) g[c] = std::min(site_value(mask[c], unset), edge);
    for (std::size_t r = 1; r < rows; ++r) {
      Dist* cur = g + r * columns;
      const Dist* up = cur - columns;
      const std::uint8_t* m = mask + r * columns;
      for (std::size_t c = c0; c < cv; c += kLanes) store(cur + c, vmin(site_lanes(m + c, unset), load(up + c) + one));
      for (std::size_t c = cv; c < c1; ++c)
        cur[c] = std::min(site_value(m[c], unset), static_cast<Dist>(up[c] + 1));
    }
    Dist* last = g + (rows - 1) * columns;
    for (std::size_t c = c0; c < cv; c += kLanes) store(last + c, vmin(load(last + c), far_edge));
    for (std::size_t c = cv; c < c1; ++c) last[c] = std::min(last[c], edge);
    for (std::size_t r = rows - 1; r-- > 0;) {
      Dist* cur = g + r * columns;
      const Dist* down = cur + columns;
      for (std::size_t c = c0; c < cv; c += kLanes) store(cur + c, vmin(load(cur + c), load(down + c) + one));
      for (std::size_t c = cv; c < c1; ++c) cur[c] = std::min<Dist>(cur[c], static_cast<Dist>(down[c] + 1));
    }
  });
}

// In place down every column of g (rows x columns): g[r] = min over r' of |r - r'| + g[r'],
// the first and last row first bounded by `edge`.
void min_plus_column_pass(Dist* g, std::size_t rows, std::size_t columns, Dist edge) {
  over_strips(columns, [&](std::size_t c0, std::size_t cv, std::size_t c1) {
    const Lanes one = Lanes{} + Dist(1), far_edge = Lanes{} + edge;
    for (std::size_t c = c0; c < cv; c += kLanes) store(g + c, vmin(load(g + c), far_edge));
    for (std::size_t c = cv; c < c1; ++c) g[c] = std::min(g[c], edge);
    for (std::size_t r = 1; r < rows; ++r) {
      Dist* cur = g + r * columns;
      const Dist* up = cur - columns;
      for (std::size_t c = c0; c < cv; c += kLanes) store(cur + c, vmin(load(cur + c), load(up + c) + one));
      for (std::size_t c = cv; c < c1; ++c) cur[c] = std::min<Dist>(cur[c], static_cast<Dist>(up[c] + 1));
    }
    Dist* last = g + (rows - 1) * columns;
    for (std::size_t c = c0; c < cv; c += kLanes) store(last + c, vmin(load(last + c), far_edge));
    for (std::size_t c = cv; c < c1; ++c) last[c] = std::min(last[c], edge);
    for (std::size_t r = rows - 1; r-- > 0;) {
      Dist* cur = g + r * columns;
      const Dist* down = cur + columns;
      for (std::size_t c = c0; c < cv; c += kLanes) store(cur + c, vmin(load(cur + c), load(down + c) + one));
      for (std::size_t c = cv; c < c1; ++c) cur[c] = std::min<Dist>(cur[c], static_cast<Dist>(down[c] + 1));
    }
  });
}

// The 8 x 8 block at src (row step `ss`) transposed to dst (row step `ds`).
inline void transpose8(const Dist* src, std::size_t ss, Dist* dst, std::size_t ds) noexcept {
#if defined(__SSE2__)
  __m128i a[8], b[8], c[8];
  for (int i = 0; i < 8; ++i) a[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * ss));
  for (int i = 0; i < 4; ++i) {
    b[2 * i] = _mm_unpacklo_epi16(a[2 * i], a[2 * i + 1]);
    b[2 * i + 1] = _mm_unpackhi_epi16(a[2 * i], a[2 * i + 1]);
  }
  // b0 = rows 0,1 cols 0-3; b1 = rows 0,1 cols 4-7; b2, b3 rows 2,3; b4, b5 rows 4,5; b6, b7 rows 6,7.
  c[0] = _mm_unpacklo_epi32(b[0], b[2]);  // cols 0-1 of rows 0-3
  c[1] = _mm_unpackhi_epi32(b[0], b[2]);  // cols 2-3
  c[2] = _mm_unpacklo_epi32(b[1], b[3]);  // cols 4-5
  c[3] = _mm_unpackhi_epi32(b[1], b[3]);  // cols 6-7
  c[4] = _mm_unpacklo_epi32(b[4], b[6]);  // cols 0-1 of rows 4-7
  c[5] = _mm_unpackhi_epi32(b[4], b[6]);
  c[6] = _mm_unpacklo_epi32(b[5], b[7]);
  c[7] = _mm_unpackhi_epi32(b[5], b[7]);
  for (int i = 0; i < 4; ++i) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (2 * i) * ds), _mm_unpacklo_epi64(c[i], c[i + 4]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (2 * i + 1) * ds), _mm_unpackhi_epi64(c[i], c[i + 4]));
  }
#else
  for (std::size_t i = 0; i < 8; ++i)
    for (std::size_t j = 0; j < 8; ++j) dst[j * ds + i] = src[i * ss + j];
#endif
}

// dst (columns x rows) = src (rows x columns) transposed, in blocks.
void transpose_grid(const Dist* src, Dist* dst, std::size_t rows, std::size_t columns) {
  const std::size_t br = (rows + kBlock - 1) / kBlock, bc = (columns + kBlock - 1) / kBlock;
  par::for_each(br * bc, [&](std::size_t t) {
    const std::size_t r0 = (t / bc) * kBlock, c0 = (t % bc) * kBlock;
    const std::size_t r1 = std::min(rows, r0 + kBlock), c1 = std::min(columns, c0 + kBlock);
    if (r1 - r0 == kBlock && c1 - c0 == kBlock) {
      for (std::size_t r = r0; r < r1; r += 8)
        for (std::size_t c = c0; c < c1; c += 8) transpose8(src + r * columns + c, columns, dst + c * rows + r, rows);
      return;
    }
    for (std::size_t r = r0; r < r1; ++r)
      for (std::size_t c = c0; c < c1; ++c) dst[c * rows + r] = src[r * columns + c];
  }, 4);
}

// 1 where the distance to the nearest site is at most `radius` (`within`), or above it (not
// `within`), else 0. Sites: the bytes other than `unset`; with `outside_is_site` the points
// outside the grid are sites too (a border cell is 1 step from them).
Buf<std::uint8_t> threshold_distance(std::span<const std::uint8_t> mask, std::size_t rows, std::size_t columns,
                                     std::uint8_t unset, bool outside_is_site, std::uint32_t radius, bool within) {
  const std::size_t n = grids::grid_cells(rows, columns);
  VH_ASSERT(mask.size() >= n, "a mask holds all cells of its grid");
  Buf<std::uint8_t> out(n);
  if (n == 0) return out;
  if (rows + columns >= kNarrow) {
    // Grids this long take the single-threaded transform.
    Buf<std::uint8_t> sites(n);
    for (std::size_t i = 0; i < n; ++i) sites[i] = mask[i] != unset ? 1 : 0;
    const Buf<std::uint32_t> d = grids::grid_city_block_distance(sites, rows, columns, outside_is_site);
    for (std::size_t i = 0; i < n; ++i) out[i] = (d[i] <= radius) == within ? 1 : 0;
    return out;
  }
  check_allocation(n, 2 * sizeof(Dist), "The grid is too large for its distances");
  const Dist edge = outside_is_site ? Dist(1) : kFar;
  Buf<Dist> a(n), b(n);
  site_column_pass(mask.data(), a.data(), rows, columns, unset, edge);
  transpose_grid(a.data(), b.data(), rows, columns);
  min_plus_column_pass(b.data(), columns, rows, edge);
  transpose_grid(b.data(), a.data(), columns, rows);
  // Every distance is at most kFar, so a larger radius acts as kFar.
  const Dist r = static_cast<Dist>(std::min<std::uint32_t>(radius, kFar));
  const Dist f = within ? 0 : 1;
  const Lanes rv = {r, r, r, r, r, r, r, r}, flip = {f, f, f, f, f, f, f, f}, ones = {1, 1, 1, 1, 1, 1, 1, 1};
  const Dist* d = a.data();
  std::uint8_t* o = out.data();
  par::for_ranges((n + kLanes - 1) / kLanes, [&](std::size_t lo, std::size_t hi) {
    const std::size_t end = std::min(n, hi * kLanes);
    std::size_t i = lo * kLanes;
    for (; i + kLanes <= end; i += kLanes) {
      const Lanes set = ((load(d + i) <= rv) & ones) ^ flip;
      const Bytes bytes = __builtin_convertvector(set, Bytes);
      std::memcpy(o + i, &bytes, sizeof bytes);
    }
    for (; i < end; ++i) o[i] = (d[i] <= r) == within ? 1 : 0;
  }, 8192);
  return out;
}

inline std::uint32_t radius32(std::uint64_t r) noexcept {
  return r > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(r);
}

Buf<std::uint8_t> copy_cells(std::span<const std::uint8_t> mask, std::size_t n) {
  VH_ASSERT(mask.size() >= n, "a mask holds all cells of its grid");
  Buf<std::uint8_t> out(n);
  if (n) std::copy(mask.begin(), mask.begin() + static_cast<std::ptrdiff_t>(n), out.begin());
  return out;
}

// --- zone triangles ---------------------------------------------------------------------------

// A zone triangle in raster coordinates with its determinant and box (both ends included).
struct RasterTriangle {
  double u0, v0, u1, v1, u2, v2, d;
  std::size_t x0, x1, y0, y1;
};

inline std::size_t clamp_cell(double c) noexcept {
  const auto i = saturating_cast<std::int64_t>(c);
  return static_cast<std::size_t>(std::clamp<std::int64_t>(i, 0, kRasterSide - 1));
}

// Rows per task of the rasteriser.
constexpr std::size_t kBand = 8;

}  // namespace

ImagePixel image_pixel(std::size_t x, std::size_t y, std::size_t rows, std::size_t columns) {
  VH_ASSERT(rows != 0 && columns != 0, "an image lookup needs a pixel");
  const double cx = std::floor((static_cast<double>(x) + 0.5) / 1024.0 * static_cast<double>(columns));
  const double cy = std::floor(std::fmax(0.0, (1.0 - (static_cast<double>(y) + 0.5) / 1024.0) * static_cast<double>(rows)));
  return {std::min(rows - 1, saturating_cast<std::size_t>(cy)), std::min(columns - 1, saturating_cast<std::size_t>(cx))};
}

Buf<std::uint8_t> zone_raster(std::span<const UvCorners> corner_uv, std::span<const std::uint32_t> zone,
                              std::uint64_t grow) {
  // Drawing only sets cells, so a triangle listed again adds nothing: each is drawn once.
  vec<std::uint8_t> listed(corner_uv.size(), 0);
  vec<RasterTriangle> tris;
  for (const std::uint32_t t : zone) {
    const UvCorners& c = at(corner_uv, t);
    if (listed[t]) continue;
    listed[t] = 1;
    RasterTriangle r;
    r.u0 = 1024.0 * c[0][0], r.v0 = 1024.0 * c[0][1];
    r.u1 = 1024.0 * c[1][0], r.v1 = 1024.0 * c[1][1];
    r.u2 = 1024.0 * c[2][0], r.v2 = 1024.0 * c[2][1];
    r.d = (r.v0 - r.v2) * (r.u2 - r.u1) + (r.u0 - r.u2) * (r.v1 - r.v2);
    // Collinear corners draw nothing; a NaN determinant (any NaN corner) fails every cell's test.
    if (!(std::fabs(r.d) >= 1e-12)) continue;
    r.x0 = clamp_cell(std::floor(std::fmin(std::fmin(r.u0, r.u1), r.u2)));
    r.x1 = clamp_cell(std::ceil(std::fmax(std::fmax(r.u0, r.u1), r.u2)));
    r.y0 = clamp_cell(std::floor(std::fmin(std::fmin(r.v0, r.v1), r.v2)));
    r.y1 = clamp_cell(std::ceil(std::fmax(std::fmax(r.v0, r.v1), r.v2)));
    if (r.x1 < r.x0 || r.y1 < r.y0) continue;
    tris.push_back(r);
  }
  Buf<std::uint8_t> mask;
  mask.assign_zero(kRasterCells);
  par::for_each(kRasterSide / kBand, [&](std::size_t band) {
    const std::size_t b0 = band * kBand, b1 = b0 + kBand;
    for (const RasterTriangle& r : tris) {
      const std::size_t y0 = std::max(r.y0, b0), y1 = std::min(r.y1 + 1, b1);
      for (std::size_t y = y0; y < y1; ++y) {
        const double Y = static_cast<double>(y) + 0.5;
        std::uint8_t* row = mask.data() + y * kRasterSide;
        for (std::size_t x = r.x0; x <= r.x1; ++x) {
          const double X = static_cast<double>(x) + 0.5;
          const double l0 = ((X - r.u2) * (r.v1 - r.v2) + (Y - r.v2) * (r.u2 - r.u1)) / r.d;
          const double l1 = ((X - r.u2) * (r.v2 - r.v0) + (Y - r.v2) * (r.u0 - r.u2)) / r.d;
          if (l0 >= -1e-6 && l1 >= -1e-6 && l0 + l1 <= 1.000001) row[x] = 1;
        }
      }
    }
  });
  Buf<std::uint8_t> closed = mask_close(mask, 3);
  if (grow == 0) return closed;
  return mask_dilate(closed, kRasterSide, kRasterSide, grow);
}

Buf<std::uint8_t> uv_points_raster(std::span<const P2> uvs) {
  Buf<std::uint8_t> mask;
  mask.assign_zero(kRasterCells);
  for (const P2& p : uvs) mask[uv_cell_index(p)] = 1;
  return mask;
}

Buf<double> uv_count_raster(std::span<const P2> uvs) {
  Buf<double> grid;
  grid.assign_zero(kRasterCells);
  for (const P2& p : uvs) grid[uv_cell_index(p)] += 1.0;
  return grid;
}

double zone_texel_size(std::span<const P3> points, std::span<const Tri> triangles,
                       std::span<const UvCorners> corner_uv, std::span<const std::uint32_t> list) {
  const std::size_t n = std::min(triangles.size(), corner_uv.size());
  VH_ASSERT(!list.empty(), "a texel size needs at least one triangle");
  vec<double> ratios(list.size());
  for (std::size_t k = 0; k < list.size(); ++k) {
    const std::uint32_t i = list[k];
    VH_ASSERT(i < n, "a texel triangle has corners and corner UVs");
    const Tri& tri = triangles[i];
    const P3& p0 = at(points, tri[0]);
    const P3& p1 = at(points, tri[1]);
    const P3& p2 = at(points, tri[2]);
    const P3 e1{p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
    const P3 e2{p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
    const P3 x{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    const double a = std::sqrt((x[0] * x[0] + x[1] * x[1]) + x[2] * x[2]);
    const UvCorners& t = corner_uv[i];
    const double du1 = t[1][0] - t[0][0], dv1 = t[1][1] - t[0][1];
    const double du2 = t[2][0] - t[0][0], dv2 = t[2][1] - t[0][1];
    const double b = std::fabs(du1 * dv2 - dv1 * du2);
    ratios[k] = std::sqrt(a / std::fmax(b, 1e-12));
  }
  return median_of(ratios) / 1024.0;
}

Buf<std::uint8_t> mask_dilate(std::span<const std::uint8_t> mask, std::size_t rows, std::size_t columns,
                              std::uint64_t r) {
  const std::size_t n = grids::grid_cells(rows, columns);
  if (r == 0) return copy_cells(mask, n);
  VH_ASSERT(mask.size() >= n, "a mask holds all cells of its grid");
  // Without a set cell every distance is the cap, which a large radius would reach: such a mask
  // stays empty whatever the radius.
  if (std::find_if(mask.begin(), mask.begin() + static_cast<std::ptrdiff_t>(n), [](std::uint8_t b) { return b != 0; }) ==
      mask.begin() + static_cast<std::ptrdiff_t>(n)) {
    Buf<std::uint8_t> out;
    out.assign_zero(n);
    return out;
  }
  const std::uint32_t radius = radius32(r);
  return threshold_distance(mask, rows, columns, 0, false, radius, true);
}

Buf<std::uint8_t> mask_erode(std::span<const std::uint8_t> mask, std::size_t rows, std::size_t columns,
                             std::uint64_t r) {
  const std::uint32_t radius = radius32(r);
  // The sites are the set cells of the complement (each byte XOR 1).
  return threshold_distance(mask, rows, columns, 1, true, radius, false);
}

Buf<std::uint8_t> mask_close(std::span<const std::uint8_t> mask, std::size_t rows, std::size_t columns,
                             std::uint64_t r) {
  if (r == 0) return copy_cells(mask, grids::grid_cells(rows, columns));
  const Buf<std::uint8_t> grown = mask_dilate(mask, rows, columns, r);
  return mask_erode(grown, rows, columns, r);
}

double percentile_copy(std::span<const double> values, double p) {
  vec<double> copy(values.begin(), values.end());
  return percentile(copy, p);
}

}  // namespace vh::fit

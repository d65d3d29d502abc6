#include "fit/raster.hpp"

#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "grids/grids.hpp"
#include "vectors/vectors.hpp"

namespace vh::fit {
namespace {

// --- city-block distances in line passes ------------------------------------------------------
//
// The city-block distance separates: the distance of cell (r, c) to the nearest site is the
// minimum over the rows r' of |r - r'| + (the distance along row r' from column c to the
// nearest site of that row). So one pass along every row (forward and backward), then one pass
// down every column (forward and backward) gives the exact distances. Rows run in parallel,
// columns in parallel strips; all of it is integer arithmetic, the same at any thread count.

// Beyond every real distance (grids have fewer than 2^31 rows plus columns).
constexpr std::uint32_t kFar = 0x7fffffffu;
// Columns per strip of the column pass.
constexpr std::size_t kStrip = 32;

inline std::uint32_t step(std::uint32_t d) noexcept { return d < kFar ? d + 1 : kFar; }

// Writes keep(distance) for every cell: `is_site(byte)` names the sites; with `outside_is_site`
// the points outside the grid are sites too (a border cell is 1 step from them).
template <class IsSite, class Keep>
Buf<std::uint8_t> threshold_distance(std::span<const std::uint8_t> mask, std::size_t rows, std::size_t columns,
                                     bool outside_is_site, IsSite is_site, Keep keep) {
  const std::size_t n = grids::grid_cells(rows, columns);
  VH_ASSERT(mask.size() >= n, "a mask holds all cells of its grid");
  VH_ASSERT(rows + columns < kFar, "the city-block distances fit in 31 bits");
  Buf<std::uint8_t> out(n);
  if (n == 0) return out;
  check_allocation(n, sizeof(std::uint32_t), "The grid is too large for its distances");
  Buf<std::uint32_t> d(n);
  const std::uint32_t edge = outside_is_site ? 0u : kFar;  // distance held by the point beside the grid
  // Along every row.
  par::for_ranges(rows, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      const std::uint8_t* m = mask.data() + r * columns;
      std::uint32_t* row = d.data() + r * columns;
      std::uint32_t run = edge;
      for (std::size_t c = 0; c < columns; ++c) {
        run = is_site(m[c]) ? 0u : step(run);
        row[c] = run;
      }
      run = edge;
      for (std::size_t c = columns; c-- > 0;) {
        run = is_site(m[c]) ? 0u : step(run);
        if (run < row[c]) row[c] = run;
      }
    }
  }, 8);
  // Down every column, in strips of neighbouring columns; the backward sweep gives the final
  // distance of each cell and writes its byte.
  const std::size_t strips = (columns + kStrip - 1) / kStrip;
  par::for_each(strips, [&](std::size_t s) {
    const std::size_t c0 = s * kStrip, c1 = std::min(columns, c0 + kStrip);
    const std::uint32_t top = step(edge);
    for (std::size_t c = c0; c < c1; ++c) d[c] = std::min(d[c], top);
    for (std::size_t r = 1; r < rows; ++r) {
      std::uint32_t* cur = d.data() + r * columns;
      const std::uint32_t* up = cur - columns;
      for (std::size_t c = c0; c < c1; ++c) cur[c] = std::min(cur[c], up[c] + 1);
    }
    {
      std::uint32_t* last = d.data() + (rows - 1) * columns;
      std::uint8_t* o = out.data() + (rows - 1) * columns;
      for (std::size_t c = c0; c < c1; ++c) {
        last[c] = std::min(last[c], top);
        o[c] = keep(last[c]) ? 1 : 0;
      }
    }
    for (std::size_t r = rows - 1; r-- > 0;) {
      std::uint32_t* cur = d.data() + r * columns;
      const std::uint32_t* down = cur + columns;
      std::uint8_t* o = out.data() + r * columns;
      for (std::size_t c = c0; c < c1; ++c) {
        const std::uint32_t v = std::min(cur[c], down[c] + 1);
        cur[c] = v;
        o[c] = keep(v) ? 1 : 0;
      }
    }
  });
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
  return threshold_distance(
      mask, rows, columns, false, [](std::uint8_t b) { return b != 0; },
      [radius](std::uint32_t d) { return d <= radius; });
}

Buf<std::uint8_t> mask_erode(std::span<const std::uint8_t> mask, std::size_t rows, std::size_t columns,
                             std::uint64_t r) {
  const std::uint32_t radius = radius32(r);
  // The sites are the set cells of the complement (each byte XOR 1).
  return threshold_distance(
      mask, rows, columns, true, [](std::uint8_t b) { return (b ^ 1u) != 0; },
      [radius](std::uint32_t d) { return d > radius; });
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

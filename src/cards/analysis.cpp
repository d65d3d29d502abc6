// The analysis of one hair card in its coverage texture's space: a grid of cells at half the
// texture's resolution over the card's coverage-UV rectangle, filled by rasterising the card's
// triangles, sampled from the coverage texture and measured in metres.
#include <algorithm>
#include <cmath>
#include <limits>

#include "cards/cards.hpp"
#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "grids/grids.hpp"
#include "geometry/vectors/vectors.hpp"

namespace vh::cards {
namespace {

// Cells whose coverage is at or below this count as bare; each cell's width is twice its distance
// to the nearest bare cell.
constexpr double kBareCoverage = 0.12;
// Size hint handed to par::for_ranges by the loops that run over rows.
constexpr std::size_t kRowGrain = 8;

// max(x, lo) where a NaN x gives lo.
inline double at_least(double x, double lo) noexcept { return x > lo ? x : lo; }

// Running minimum and maximum that skip NaN values (both start as NaN: nothing seen).
inline void take_min(double& m, double x) noexcept {
  // A NaN m fails `x >= m`, so the first non-NaN x replaces the NaN start, and a NaN x is skipped
  // by `x == x`; take_max below works the same way.
  if (x == x && !(x >= m)) m = x;
}
inline void take_max(double& m, double x) noexcept {
  if (x == x && !(x <= m)) m = x;
}

inline double distance(const P3& a, const P3& b) noexcept {
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return std::sqrt((dx * dx + dy * dy) + dz * dz);
}

// A grid dimension from a UV extent: the ceiling of extent x texels x 0.5 as an unsigned size
// (negative or NaN gives 0), plus one, saturating.
std::size_t grid_side(double extent, std::size_t texels) noexcept {
  // Example: extent 0.25 on 1024 texels gives ceil(128) = 128 and a side of 129; a NaN or negative
  // extent gives 0 + 1 = 1, which the caller then finds too small.
  const auto c = saturating_cast<std::size_t>(std::ceil(extent * static_cast<double>(texels) * 0.5));
  return c == std::numeric_limits<std::size_t>::max() ? c : c + 1;
}

// An index bound of the raster range: value raised to 0, then lowered to `last` (NaN gives 0).
std::size_t range_bound(double value, std::size_t last) noexcept {
  // Example with last = 3: 5.7 gives 3, 2.0 gives 2, -1 or NaN gives 0.
  if (!(value >= 0.0)) return 0;
  const double l = static_cast<double>(last);
  return value > l ? last : saturating_cast<std::size_t>(value);
}

// One triangle prepared for the raster: its corner grid positions, the determinant and its cell
// range.
struct RasterTriangle {
  std::size_t number;
  double x[3], y[3];
  double den;
  std::size_t row_lo, row_hi, col_lo, col_hi;
};

// The work cells of a card: on-card flags, points and colour UVs.
struct WorkCells {
  vec<std::uint8_t> on_card;
  vec<P3> points;
  vec<P2> uvs;
};

// Maps each triangle's coverage UVs to grid positions, x = (u - umin) * kx and y flipped so that v
// = vmax lands on row 0 and v = vmin on the last row. Drops flat triangles and those with an empty
// cell box. Each cell centre inside a triangle, judged by barycentric weights, then gets that
// triangle's interpolated mesh point and colour UV.
void rasterise(std::span<const std::size_t> triangles, const CardMesh& mesh, std::size_t rows, std::size_t cols,
               double umin, double vmin, double kx, double ky, WorkCells& w) {
  vec<RasterTriangle> prepared;
  prepared.reserve(triangles.size());
  const double last_row = static_cast<double>(rows - 1);
  for (std::size_t t : triangles) {
    RasterTriangle rt;
    rt.number = t;
    const CornerUvs& uv = mesh.coverage_uvs[t];
    double ylo = std::numeric_limits<double>::quiet_NaN(), yhi = ylo, xlo = ylo, xhi = ylo;
    for (int k = 0; k < 3; ++k) {
      rt.x[k] = (uv[k][0] - umin) * kx;
      rt.y[k] = last_row - (uv[k][1] - vmin) * ky;
      take_min(xlo, rt.x[k]);
      take_max(xhi, rt.x[k]);
      take_min(ylo, rt.y[k]);
      take_max(yhi, rt.y[k]);
    }
    // Twice the triangle's signed area in cell units. The weights below divide by it, so either
    // winding gives the same weights, and the 1e-12 test drops flat triangles before that
    // division.
    rt.den = (rt.x[2] - rt.x[1]) * (rt.y[0] - rt.y[2]) + (rt.x[0] - rt.x[2]) * (rt.y[1] - rt.y[2]);
    if (std::fabs(rt.den) <= 1e-12) continue;
    rt.row_lo = range_bound(std::floor(ylo), rows - 1);
    rt.row_hi = range_bound(std::ceil(yhi), rows - 1);
    rt.col_lo = range_bound(std::floor(xlo), cols - 1);
    rt.col_hi = range_bound(std::ceil(xhi), cols - 1);
    // range_bound keeps both bounds inside the grid; a box whose low bound is above its high bound
    // covers no cell.
    if (rt.row_lo > rt.row_hi || rt.col_lo > rt.col_hi) continue;
    prepared.push_back(rt);
  }
  // Bands of rows on the pool; inside a band the triangles go in list order, so the last
  // triangle covering a cell wins as in a plain pass.
  par::for_ranges(rows, [&](std::size_t r0, std::size_t r1) {
    for (const RasterTriangle& rt : prepared) {
      // Clips the triangle's inclusive row range to this band's half-open [r0, r1), so each band
      // writes only its own rows.
      const std::size_t lo = std::max(rt.row_lo, r0), hi = std::min(rt.row_hi + 1, r1);
      if (lo >= hi) continue;
      const Tri& tri = mesh.triangles[rt.number];
      const P3 &P0 = mesh.points[tri[0]], &P1 = mesh.points[tri[1]], &P2v = mesh.points[tri[2]];
      const CornerUvs& T = mesh.colour_uvs[rt.number];
      const double x0 = rt.x[0], x1 = rt.x[1], x2 = rt.x[2], y0 = rt.y[0], y1 = rt.y[1], y2 = rt.y[2];
      for (std::size_t r = lo; r < hi; ++r) {
        const double ry = static_cast<double>(r) - y2;
        for (std::size_t c = rt.col_lo; c <= rt.col_hi; ++c) {
          const double cx = static_cast<double>(c) - x2;
          const double l0 = ((y1 - y2) * cx + (x2 - x1) * ry) / rt.den;
          const double l1 = ((y2 - y0) * cx + (x0 - x2) * ry) / rt.den;
          const double l2 = 1.0 - l0 - l1;
          // The -1e-6 slack lets cells on a shared edge fall inside both triangles, and the
          // negated test also rejects NaN weights.
          if (!(l0 >= -1e-6 && l1 >= -1e-6 && l2 >= -1e-6)) continue;
          const std::size_t i = r * cols + c;
          w.on_card[i] = 1;
          // Point and colour UV use the same weights, so both describe the same spot on the
          // triangle.
          for (int a = 0; a < 3; ++a) w.points[i][a] = (l0 * P0[a] + l1 * P1[a]) + l2 * P2v[a];
          for (int a = 0; a < 2; ++a) w.uvs[i][a] = (l0 * T[0][a] + l1 * T[1][a]) + l2 * T[2][a];
        }
      }
    }
  }, kRowGrain);
}

// Reverses the order of the rows of a row-major grid.
template <class T>
void flip_rows(vec<T>& grid, std::size_t rows, std::size_t cols) {
  // Swaps row r with row rows - 1 - r. For 7 rows the pairs are (0, 6), (1, 5) and (2, 4); the
  // middle row 3 stays.
  par::for_each(rows / 2, [&](std::size_t r) {
    std::swap_ranges(grid.begin() + static_cast<std::ptrdiff_t>(r * cols),
                     grid.begin() + static_cast<std::ptrdiff_t>((r + 1) * cols),
                     grid.begin() + static_cast<std::ptrdiff_t>((rows - 1 - r) * cols));
  });
}

double sum_of(std::span<const double> v) noexcept {
  double s = 0.0;
  for (double x : v) s += x;
  return s;
}

}  // namespace

// Each side is ceil(n / 2) + 1, which is grid_side for a UV extent of 1, and the product is
// doubled. The 128-bit product cannot overflow and saturates to size_t. Example: 1024 x 512 texels
// gives 2 * 513 * 257 = 263682 cells.
std::size_t card_cell_limit(std::size_t columns, std::size_t rows) noexcept {
  const unsigned __int128 a = columns / 2 + columns % 2 + 1, b = rows / 2 + rows % 2 + 1;
  const unsigned __int128 cells = 2 * a * b;
  return cells > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                           : static_cast<std::size_t>(cells);
}

std::optional<P3> band_mean_point(std::span<const std::uint8_t> flags, std::span<const P3> points,
                                  std::size_t start, std::size_t end) {
  // max(start, end) turns a reversed range into an empty one, and the clamp to both list lengths
  // keeps every read in bounds.
  const std::size_t stop = std::min({std::max(start, end), flags.size(), points.size()});
  P3 sum{0.0, 0.0, 0.0};
  std::size_t k = 0;
  for (std::size_t i = start; i < stop; ++i) {
    if (flags[i] == 0) continue;
    for (int a = 0; a < 3; ++a) sum[a] += points[i][a];
    ++k;
  }
  if (k == 0) return std::nullopt;
  const double dk = static_cast<double>(k);
  return P3{sum[0] / dk, sum[1] / dk, sum[2] / dk};
}

double median_gap(std::span<const double> a, std::span<const double> b, std::span<const std::uint64_t> labels,
                  std::uint64_t label) {
  const std::size_t n = std::min({a.size(), b.size(), labels.size()});
  vec<double> d;
  for (std::size_t i = 0; i < n; ++i)
    if (labels[i] == label) d.push_back(a[i] - b[i]);
  if (d.empty()) return std::numeric_limits<double>::infinity();
  return std::fabs(median_of(d));
}

// The bounds start as NaN, and take_min/take_max skip NaN corners. If every corner is NaN the
// extents stay NaN, grid_side gives 1 and the grid is not usable.
CardGrid card_grid(std::span<const std::size_t> triangles, const CardMesh& mesh, const TextureView& tex) {
  CardGrid g;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  g.umin = g.umax = g.vmin = g.vmax = nan;
  for (std::size_t t : triangles)
    for (const P2& uv : at(mesh.coverage_uvs, t)) {
      take_min(g.umin, uv[0]);
      take_max(g.umax, uv[0]);
      take_min(g.vmin, uv[1]);
      take_max(g.vmax, uv[1]);
    }
  g.cols = grid_side(g.umax - g.umin, tex.columns);
  g.rows = grid_side(g.vmax - g.vmin, tex.rows);
  // A small grid is returned with its sides set but `cells` left 0 and `usable` false.
  if (g.cols < 3 || g.rows < 6) return g;
  // mul_overflows stores the product in g.cells when it fits.
  if (mul_overflows(g.rows, g.cols, &g.cells) || g.cells > card_cell_limit(tex.columns, tex.rows))
    value_error("A card's coverage UVs reach far outside the texture");
  g.usable = true;
  return g;
}

std::optional<CardAnalysis> analyse_card(std::span<const std::size_t> triangles, const CardMesh& mesh,
                                         const TextureView& tex, const std::optional<P3>& up) {
  VH_ASSERT(tex.columns >= 2 && tex.rows >= 2 && tex.channels >= 2, "a coverage texture of 2 x 2 texels or more");
  // The division form tests that rows x columns x channels bytes are present without multiplying,
  // so it cannot overflow.
  VH_ASSERT(tex.bytes.size() / tex.channels / tex.columns >= tex.rows, "the texture holds every texel");
  for (std::size_t t : triangles) {
    VH_ASSERT(t < mesh.triangles.size() && t < mesh.colour_uvs.size() && t < mesh.coverage_uvs.size(),
              "a card's triangle is one of the mesh's");
    for (std::uint32_t v : mesh.triangles[t]) VH_ASSERT(v < mesh.points.size(), "a triangle's vertex is one of the mesh's");
  }

  const CardGrid grid = card_grid(triangles, mesh, tex);
  if (!grid.usable) return std::nullopt;
  const std::size_t rows = grid.rows, cols = grid.cols, n = grid.cells;
  const double umin = grid.umin, umax = grid.umax, vmin = grid.vmin, vmax = grid.vmax;
  const double du = umax - umin, dv = vmax - vmin;
  // The record's lists and the analysis's work grids together.
  check_allocation(n, kCardWorkBytesPerCell, "The card's grid is too large");

  // Rasterise the triangles into the work cells.
  const double kx = static_cast<double>(cols - 1) / at_least(du, 1e-9);
  const double ky = static_cast<double>(rows - 1) / at_least(dv, 1e-9);
  WorkCells w;
  w.on_card.assign(n, 0);
  w.points.resize(n);
  w.uvs.resize(n);
  rasterise(triangles, mesh, rows, cols, umin, vmin, kx, ky, w);
  std::size_t on_card = 0;
  for (std::uint8_t f : w.on_card) on_card += f;
  // Fewer than 12 rasterised cells gives no analysis, which also guarantees the nearest-site
  // search below finds a site.
  if (on_card < 12) return std::nullopt;

  // Off-card cells take the point and colour UV of their nearest on-card cell.
  {
    // Unit spacing, because the distance here is counted in cells, not metres.
    const auto sites = grids::grid_nearest_sites(w.on_card, rows, cols, grids::Spacing{1.0, 1.0});
    VH_ASSERT(sites.has_value(), "cells on the card");
    // Only off-card cells are written, and they read only on-card cells, so the parallel ranges
    // never read a cell another range writes.
    par::for_ranges(n, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        if (w.on_card[i]) continue;
        const std::size_t j = (*sites)[i].row * cols + (*sites)[i].column;
        VH_ASSERT(w.on_card[j] != 0, "a cell on the card");
        w.points[i] = w.points[j];
        w.uvs[i] = w.uvs[j];
      }
    }, 4096);
  }

  // Coverage of the on-card cells at their own grid UVs.
  CardAnalysis out;
  out.rows = rows;
  out.cols = cols;
  out.up = up;
  out.coverage.assign(n, 0.0);
  {
    // vstep is negative because row 0 sits at vmax. The last row and column are pinned to vmin and
    // umax exactly, so rounding in the steps cannot drift past the rectangle. Example with 7 rows:
    // row 3 samples vmax - dv / 2.
    const double ustep = du / static_cast<double>(cols - 1), vstep = (vmin - vmax) / static_cast<double>(rows - 1);
    par::for_ranges(rows, [&](std::size_t r0, std::size_t r1) {
      for (std::size_t r = r0; r < r1; ++r) {
        const double v = r < rows - 1 ? vmax + static_cast<double>(r) * vstep : vmin;
        for (std::size_t c = 0; c < cols; ++c) {
          const std::size_t i = r * cols + c;
          if (!w.on_card[i]) continue;
          const double u = c < cols - 1 ? umin + static_cast<double>(c) * ustep : umax;
          // Channel 1 is read with plain conversion; off-card cells keep coverage 0.
          out.coverage[i] = sample_texture(tex, u, v, 1, TexelConversion::plain);
        }
      }
    }, kRowGrain);
  }

  // The root end.
  {
    // Each end band is rows / 6 rows, at least 2. Since rows >= 6, the top and bottom bands never
    // overlap; 30 rows give bands of 5.
    const std::size_t band = std::max<std::size_t>(rows / 6, 2);
    const std::size_t band_cells = band * cols;
    const double denom = static_cast<double>(band_cells);
    const double top = sum_of({out.coverage.data(), band_cells}) / denom;
    const double bottom = sum_of({out.coverage.data() + (n - band_cells), band_cells}) / denom;
    // Without a clear up direction, the end whose band has more than 1.3 times the other's mean
    // coverage becomes row 0.
    bool flip = bottom > 1.3 * top;
    if (up) {
      const auto A = band_mean_point(w.on_card, w.points, 0, band_cells);
      const auto B = band_mean_point(w.on_card, w.points, n - band_cells, n);
      if (A && B) {
        const P3& u = *up;
        // d is the offset from the top band's mean point A to the bottom band's B, measured along
        // `up`. When |d| is more than 0.3 of |B - A|, it overrides the coverage rule and row 0
        // becomes the end further along `up`. Example: A = (0, 0, 0), B = (0, 1, 0), up = (0, 1,
        // 0) gives d = 1 and e = 1, so the grid is flipped.
        const double d = (u[0] * ((*B)[0] - (*A)[0]) + u[1] * ((*B)[1] - (*A)[1])) + u[2] * ((*B)[2] - (*A)[2]);
        const double e = distance(*B, *A);
        if (std::fabs(d) > 0.3 * e) flip = d > 0.0;
      }
    }
    // All four grids are flipped together so a cell index means the same cell in each; everything
    // computed after this already sees the flipped order.
    if (flip) {
      flip_rows(w.on_card, rows, cols);
      flip_rows(w.points, rows, cols);
      flip_rows(w.uvs, rows, cols);
      flip_rows(out.coverage, rows, cols);
    }
  }
  out.positions = std::move(w.points);
  out.colour_uvs = std::move(w.uvs);
  // The on-card flags are not part of the record; they stay local for the areas and the root
  // point.
  const vec<std::uint8_t> on = std::move(w.on_card);
  const auto& pos = out.positions;

  // Distances between neighbouring cells, the card's length and the spacings.
  vec<double> vertical((rows - 1) * cols), horizontal(rows * (cols - 1)), row_sums(rows - 1);
  par::for_ranges(rows, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) {
      if (r + 1 < rows) {
        double s = 0.0;
        for (std::size_t c = 0; c < cols; ++c) {
          const std::size_t i = r * cols + c;
          vertical[i] = distance(pos[i + cols], pos[i]);
          s += vertical[i];
        }
        row_sums[r] = s / static_cast<double>(cols);
      }
      for (std::size_t c = 0; c + 1 < cols; ++c)
        horizontal[r * (cols - 1) + c] = distance(pos[r * cols + c + 1], pos[r * cols + c]);
    }
  }, kRowGrain);
  const double length = at_least(sum_of(row_sums), 1e-6);
  double row_spacing = 0.0;
  // Off-card cells carry copied points, so some gaps are 0; the 1e-6 floor keeps the median
  // spacings positive.
  par::invoke([&] { row_spacing = at_least(median_of(vertical), 1e-6); },
              [&] { out.column_spacing = at_least(median_of(horizontal), 1e-6); });

  // Areas and the covered area: a card that shows no hair stops here.
  out.areas.resize(n);
  par::for_ranges(rows, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r)
      for (std::size_t c = 0; c < cols; ++c) {
        const std::size_t i = r * cols + c;
        // Each on-card cell's area is its downward gap times its rightward gap. The last row and
        // last column have no such neighbour and get 0, as do off-card cells.
        out.areas[i] = (r + 1 < rows && c + 1 < cols && on[i]) ? vertical[i] * horizontal[r * (cols - 1) + c] : 0.0;
      }
  }, kRowGrain);
  double covered = 0.0;
  for (std::size_t i = 0; i < n; ++i) covered += out.coverage[i] * out.areas[i];
  out.covered_area = covered;
  // Dividing the covered area by the card's length gives its mean covered width; a zero or NaN
  // width gives no analysis.
  out.covered_width = covered / length;
  if (!(out.covered_width > 0.0)) return std::nullopt;
  // The gap grids are freed before the parallel stage below to lower peak memory.
  vertical = vec<double>();
  horizontal = vec<double>();

  // Root point: the on-card cells of row 0, else all of row 0.
  {
    // Falls back to the mean of all of row 0 when none of its cells is on the card; off-card cells
    // there hold copied points.
    auto mean = band_mean_point(on, pos, 0, cols);
    if (!mean) {
      P3 s{0.0, 0.0, 0.0};
      for (std::size_t c = 0; c < cols; ++c)
        for (int a = 0; a < 3; ++a) s[a] += pos[c][a];
      const double dc = static_cast<double>(cols);
      mean = P3{s[0] / dc, s[1] / dc, s[2] / dc};
    }
    out.root_point = *mean;
  }

  // Normals, the orientation field, the widths and the wave are independent of each other.
  const std::span<const double> cov{out.coverage.data(), n};
  CardOrientation orient;
  par::invoke(
      [&] {
        // The normal is the cross product of the two strided gradients, normalised. The 1e-12
        // floor turns a zero cross product into a zero normal rather than NaN.
        const Buf<P3> tc = grids::grid_gradient_strided(pos, rows, cols, true);
        const Buf<P3> tr = grids::grid_gradient_strided(pos, rows, cols, false);
        out.normals.resize(n);
        par::for_ranges(n, [&](std::size_t b, std::size_t e) {
          for (std::size_t i = b; i < e; ++i) {
            const P3 &a = tc[i], &q = tr[i];
            const P3 m{a[1] * q[2] - a[2] * q[1], a[2] * q[0] - a[0] * q[2], a[0] * q[1] - a[1] * q[0]};
            const double len = at_least(std::sqrt((m[0] * m[0] + m[1] * m[1]) + m[2] * m[2]), 1e-12);
            out.normals[i] = P3{m[0] / len, m[1] / len, m[2] / len};
          }
        }, 4096);
      },
      [&] { orient = card_orientation(cov, rows, cols, row_spacing, out.column_spacing); },
      [&] {
        // Each cell's width is twice its metric distance to the nearest bare cell; a card with no
        // bare cell leaves `widths` unset.
        vec<std::uint8_t> bare(n);
        for (std::size_t i = 0; i < n; ++i) bare[i] = cov[i] <= kBareCoverage ? 1 : 0;
        const auto sites = grids::grid_nearest_sites(bare, rows, cols, grids::Spacing{row_spacing, out.column_spacing});
        if (!sites) return;
        vec<double> widths(n);
        par::for_ranges(n, [&](std::size_t b, std::size_t e) {
          for (std::size_t i = b; i < e; ++i) {
            // Example: cell (4, 5) with its nearest bare cell at (4, 8) and column spacing 0.001
            // gives dc = 0.003 and a width of 0.006.
            const auto r = static_cast<std::int64_t>(i / cols), c = static_cast<std::int64_t>(i % cols);
            const double dr = static_cast<double>(static_cast<std::int64_t>((*sites)[i].row) - r) * row_spacing;
            const double dc = static_cast<double>(static_cast<std::int64_t>((*sites)[i].column) - c) * out.column_spacing;
            widths[i] = 2.0 * std::sqrt(dr * dr + dc * dc);
          }
        }, 4096);
        out.widths = std::move(widths);
      },
      [&] { out.wave = card_wave(cov, rows, cols, row_spacing, out.column_spacing); });
  out.flow = std::move(orient.flow);
  out.coherence = orient.coherence;
  out.misalignment = orient.misalignment;
  out.correlation_length = orient.correlation_length;
  return out;
}

// Greedy, in order: an item joins the current range while the running bytes stay within budget,
// otherwise it starts a new range. Example: budget 100, 10 bytes per cell and cells {4, 5, 20, 1}
// give [0, 2), [2, 3) and [3, 4), with the item of 200 bytes alone.
vec<std::pair<std::size_t, std::size_t>> card_batches(std::span<const std::size_t> cells, std::size_t bytes_per_cell,
                                                      std::size_t budget) {
  vec<std::pair<std::size_t, std::size_t>> out;
  std::size_t used = 0;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    std::size_t bytes = 0;
    // An overflowing byte count saturates, so that item always starts its own range and no later
    // item can join it.
    if (mul_overflows(cells[i], bytes_per_cell, &bytes)) bytes = std::numeric_limits<std::size_t>::max();
    std::size_t after = 0;
    if (out.empty() || add_overflows(used, bytes, &after) || after > budget) {
      out.push_back({i, i + 1});
      used = bytes;
    } else {
      out.back().second = i + 1;
      used = after;
    }
  }
  return out;
}

bool card_cells_held(const CardAnalysis& card) noexcept {
  // Dropped lists have size 0, so a record with cells no longer matches rows x cols.
  return card.rows * card.cols != 0 && card.positions.size() == card.rows * card.cols;
}

void drop_card_cells(CardAnalysis& card) {
  // Swapping with an empty vector releases the memory itself, which clear() would keep.
  vec<P3>().swap(card.positions);
  vec<P2>().swap(card.colour_uvs);
  vec<double>().swap(card.coverage);
  vec<double>().swap(card.areas);
  vec<P3>().swap(card.normals);
  vec<P2>().swap(card.flow);
  card.widths.reset();
}

void restore_card_cells(CardAnalysis& card, const CardMesh& mesh, const TextureView& coverage) {
  if (card_cells_held(card)) return;
  // Runs the whole analysis again and takes only the per-cell lists; the summary fields stay as
  // first computed. The assertion relies on the analysis being repeatable for the same triangles,
  // texture and up direction.
  std::optional<CardAnalysis> again = analyse_card(card.triangles, mesh, coverage, card.up);
  VH_ASSERT(again && again->rows == card.rows && again->cols == card.cols, "a card's analysis repeats itself");
  card.positions = std::move(again->positions);
  card.colour_uvs = std::move(again->colour_uvs);
  card.coverage = std::move(again->coverage);
  card.areas = std::move(again->areas);
  card.normals = std::move(again->normals);
  card.flow = std::move(again->flow);
  card.widths = std::move(again->widths);
}

vec<CardAnalysis> analyse_cards(std::span<const vec<std::size_t>> groups, const CardMesh& mesh,
                                const TextureView& coverage, std::optional<std::span<const std::uint8_t>> left) {
  // Every grid's size first (a card reaching far outside the texture is refused before any card
  // is analysed); the records keep their lists when all of them fit the record budget together.
  vec<std::size_t> cells(groups.size(), 0);
  std::size_t total = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (groups[g].empty()) continue;
    const CardGrid grid = card_grid(groups[g], mesh, coverage);
    if (!grid.usable) continue;
    cells[g] = grid.cells;
    // The total saturates, so check_allocation sees an overflow as a size too large to allocate.
    if (add_overflows(total, grid.cells, &total)) total = std::numeric_limits<std::size_t>::max();
  }
  // All records must fit in memory together, as if every one kept its lists.
  check_allocation(total, kCardRecordBytesPerCell, "The cards' grids are too large");
  std::size_t record_bytes = 0;
  // Per-cell lists are kept only when the records of all usable cards together fit
  // kCardRecordBytes.
  const bool keep = !mul_overflows(total, kCardRecordBytesPerCell, &record_bytes) && record_bytes <= kCardRecordBytes;
  vec<std::optional<CardAnalysis>> found(groups.size());
  for (const auto& [first, end] : card_batches(cells, kCardWorkBytesPerCell, kCardBatchBytes)) {
    // Each task writes only found[g] for its own group, so tasks in a batch share no output slot.
    par::for_each(end - first, [&](std::size_t k) {
      const std::size_t g = first + k;
      const vec<std::size_t>& group = groups[g];
      if (group.empty()) return;
      // analyse_cards always passes no up direction, so only the coverage rule picks each card's
      // root end.
      auto a = analyse_card(group, mesh, coverage, std::nullopt);
      if (!a) return;
      a->triangles = group;
      // Only the group index's low 16 bits are kept: group 65537 gets card number 1.
      a->card = static_cast<std::uint16_t>(g & 0xFFFF);
      if (left) {
        std::size_t flagged = 0;
        for (std::size_t t : group) flagged += at(*left, t) != 0 ? 1 : 0;
        // A strict majority is needed: 3 flagged of 5 gives 6 > 5, but 2 of 4 does not.
        a->left_out = 2 * flagged > group.size();
      }
      if (!keep) drop_card_cells(*a);
      found[g] = std::move(a);
    });
  }
  vec<CardAnalysis> out;
  std::size_t count = 0;
  for (const auto& f : found) count += f.has_value() ? 1 : 0;
  out.reserve(count);
  // Groups without an analysis are dropped, and the rest keep their group order.
  for (auto& f : found)
    if (f) out.push_back(std::move(*f));
  return out;
}

}  // namespace vh::cards

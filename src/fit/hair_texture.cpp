#include "fit/hair_texture.hpp"

#include <algorithm>
#include <cmath>

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "fit/coverage.hpp"
#include "fit/projection.hpp"
#include "fit/raster.hpp"
#include "grids/grids.hpp"

namespace vh::fit {
namespace {

// Gap push: the reach of the gap search (metres; also the 3-D limit of a push), the dilation of
// the coverage for the touching test, the blur of the push and direction rasters, the floor of
// the blurred coverage weight, the allowance taken off the push (metres), the depth at which the
// push fades out (metres), the floor of the direction length and the limiting passes.
constexpr double kGapReach = 0.012;
constexpr std::uint64_t kTouching = 2;
constexpr double kPushSigma = 3.0;
constexpr double kWeightFloor = 1e-6;
constexpr double kPushAllowance = 0.001;
constexpr double kFadeDepth = 0.02;
constexpr double kLengthFloor = 1e-9;
constexpr std::size_t kPushPasses = 2;
// Spread: sigma and 3-D limit (metres), iterations, step gain, density floor, limiting passes.
constexpr double kSpreadWidth = 0.0015;
constexpr int kSpreadIterations = 6;
constexpr double kSpreadGain = -0.6;
constexpr double kDensityFloor = 0.001;
constexpr std::size_t kSpreadPasses = 1;
// Floor of a measured root distance when limiting a move.
constexpr double kDistanceFloor = 1e-12;
constexpr double kCellsPerUv = 1024.0;

// Maxima and minima that skip NaN.
inline double max_of(double a, double b) noexcept { return std::fmax(a, b); }
inline double min_of(double a, double b) noexcept { return std::fmin(a, b); }

Buf<double> blur(std::span<const double> grid, double sigma) {
  return grids::gaussian_blur_grid(grid, kRasterSide, kRasterSide, sigma);
}

// Every cell that the flood from the raster's border through unset cells (4 neighbours) does
// not reach: the set cells and every hole they enclose.
Buf<std::uint8_t> fill_holes(std::span<const std::uint8_t> mask) {
  constexpr std::size_t n = kRasterSide;
  Buf<std::uint8_t> outside;
  outside.assign_zero(kRasterCells);
  vec<std::uint32_t> queue;
  queue.reserve(4 * n);
  const auto seed = [&](std::size_t c) {
    if (mask[c] == 0 && outside[c] == 0) {
      outside[c] = 1;
      queue.push_back(static_cast<std::uint32_t>(c));
    }
  };
  for (std::size_t i = 0; i < n; ++i) {
    seed(i);
    seed((n - 1) * n + i);
    seed(i * n);
    seed(i * n + n - 1);
  }
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::size_t c = queue[head];
    const std::size_t x = c % n, y = c / n;
    if (y > 0) seed(c - n);
    if (y + 1 < n) seed(c + n);
    if (x > 0) seed(c - 1);
    if (x + 1 < n) seed(c + 1);
  }
  Buf<std::uint8_t> filled(kRasterCells);
  for (std::size_t c = 0; c < kRasterCells; ++c) filled[c] = outside[c] ? 0 : 1;
  return filled;
}

// The limiting scale of a move whose root travelled d: min(limit / max(d, 1e-12), 1).
inline double limit_scale(double limit, double d) noexcept { return min_of(limit / max_of(d, kDistanceFloor), 1.0); }


// The root density (`gaussian_blur_grid` of the roots' count raster with the kernel) and its
// two gradients (`grid_gradient` along rows and along columns) at the cell of every UV, computed
// only where they are read. Every blurred value is a sum over the taps in tap order from +0.0
// of tap x value with values >= 0: a term of a row without roots is +0 and leaves the sum as it
// is, so the row pass runs over the rows with roots only and the column sums skip the other
// rows, with the bits of the whole-grid blur.
struct DensityAt {
  double d;
  double gu;
  double gv;
};
vec<DensityAt> density_at(std::span<const P2> uvs, std::span<const double> kernel) {
  constexpr std::size_t side = kRasterSide;
  const std::size_t n = uvs.size();
  vec<std::uint32_t> cell(n);
  vec<std::int32_t> slot(side, -1);
  for (std::size_t i = 0; i < n; ++i) {
    cell[i] = static_cast<std::uint32_t>(uv_cell_index(uvs[i]));
    slot[cell[i] / side] = 0;
  }
  std::size_t rows = 0;
  for (std::size_t y = 0; y < side; ++y)
    if (slot[y] == 0) slot[y] = static_cast<std::int32_t>(rows++);
  Buf<double> counts;
  counts.assign_zero(rows * side);
  for (std::size_t i = 0; i < n; ++i) counts[static_cast<std::size_t>(slot[cell[i] / side]) * side + cell[i] % side] += 1.0;
  Buf<double> across(rows * side);
  grids::gaussian_rows_pass(counts, across, rows, side, kernel, grids::EdgeMode::reflect);

  // The cells read: every root's cell and its neighbours along both axes.
  Buf<std::uint8_t> need;
  need.assign_zero(kRasterCells);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t x = cell[i] % side, y = cell[i] / side, c = cell[i];
    need[c] = 1;
    if (x > 0) need[c - 1] = 1;
    if (x + 1 < side) need[c + 1] = 1;
    if (y > 0) need[c - side] = 1;
    if (y + 1 < side) need[c + side] = 1;
  }
  Buf<double> value(kRasterCells);
  const std::size_t taps = kernel.size(), radius = taps / 2;
  par::for_each(side, [&](std::size_t y) {
    const std::uint8_t* row_need = need.data() + y * side;
    if (std::find(row_need, row_need + side, std::uint8_t{1}) == row_need + side) return;
    // The taps of this output row that read a row with roots, in tap order.
    vec<std::pair<double, const double*>> list;
    for (std::size_t t = 0; t < taps; ++t) {
      const std::size_t r = grids::reflect_index(static_cast<__int128>(y) + static_cast<__int128>(t) -
                                                     static_cast<__int128>(radius), side);
      if (slot[r] >= 0) list.emplace_back(kernel[t], across.data() + static_cast<std::size_t>(slot[r]) * side);
    }
    for (std::size_t x = 0; x < side; ++x) {
      if (!row_need[x]) continue;
      double acc = 0.0;
      for (const auto& [k, line] : list) acc = acc + k * line[x];
      value[y * side + x] = acc;
    }
  });
  vec<DensityAt> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t x = cell[i] % side, y = cell[i] / side, c = cell[i];
    const double* v = value.data();
    const double gu = x == 0 ? v[c + 1] - v[c] : x + 1 == side ? v[c] - v[c - 1] : (v[c + 1] - v[c - 1]) / 2.0;
    const double gv = y == 0 ? v[c + side] - v[c]
                      : y + 1 == side ? v[c] - v[c - side]
                                      : (v[c + side] - v[c - side]) / 2.0;
    out[i] = {v[c], gu, gv};
  }
  return out;
}
}  // namespace

vec<P2> gap_push_uv_moves(std::span<const std::uint8_t> target, std::span<const P2> uvs, double texel) {
  VH_ASSERT(target.size() >= kRasterCells, "a target holds every cell of the raster");
  const std::size_t n = uvs.size();
  vec<P2> moves(n, P2{0.0, 0.0});
  if (n == 0) return moves;
  const std::uint64_t r1 = covering_radius(texel);
  const std::uint64_t r2 = saturating_cast<std::uint64_t>(kGapReach / texel);  // truncated; NaN gives 0
  // The covered area: roots grown by r1, holes filled, opened by r1.
  const Buf<std::uint8_t> points = uv_points_raster(uvs);
  const Buf<std::uint8_t> grown = mask_dilate(points, kRasterSide, kRasterSide, r1);
  const Buf<std::uint8_t> filled = fill_holes(grown);
  const Buf<std::uint8_t> eroded = mask_erode(filled, r1);
  const Buf<std::uint8_t> coverage = mask_dilate(eroded, kRasterSide, kRasterSide, r1);
  const Buf<std::uint8_t> reach = mask_dilate(coverage, kRasterSide, kRasterSide, r2);
  Buf<std::uint8_t> gap(kRasterCells);
  for (std::size_t c = 0; c < kRasterCells; ++c) gap[c] = (target[c] != 0 && coverage[c] == 0 && reach[c] != 0) ? 1 : 0;
  const grids::Labels labels = grids::grid_label_components(gap);
  if (labels.count == 0) return moves;
  const Buf<std::uint8_t> near = mask_dilate(coverage, kRasterSide, kRasterSide, kTouching);
  vec<std::uint8_t> touches(static_cast<std::size_t>(labels.count) + 1, 0);
  for (std::size_t c = 0; c < kRasterCells; ++c)
    if (labels.labels[c] != 0 && near[c] != 0) touches[labels.labels[c]] = 1;
  Buf<std::uint8_t> free_mask(kRasterCells);
  bool any_touching = false;
  for (std::size_t c = 0; c < kRasterCells; ++c) {
    const bool touching = labels.labels[c] != 0 && touches[labels.labels[c]] != 0;
    any_touching = any_touching || touching;
    free_mask[c] = (coverage[c] != 0 || touching) ? 0 : 1;
  }
  // Without a touching gap every uncovered cell is free: the gap depth is 0 everywhere, and with
  // it the push of every root.
  if (!any_touching) return moves;

  // The nearest uncovered cell of every cell (some cell is uncovered: the gaps are).
  Buf<std::uint8_t> uncovered(kRasterCells);
  for (std::size_t c = 0; c < kRasterCells; ++c) uncovered[c] = coverage[c] == 0 ? 1 : 0;
  const auto sites = grids::grid_nearest_sites(uncovered, kRasterSide, kRasterSide, grids::Spacing{1.0, 1.0});
  VH_ASSERT(sites.has_value(), "a raster with a gap has an uncovered cell");
  const vec<grids::Site>& near_site = *sites;
  // Some cell is free unless coverage and touching gaps fill the raster; then every depth is 0.
  bool any_free = false;
  for (std::size_t c = 0; c < kRasterCells && !any_free; ++c) any_free = free_mask[c] != 0;
  Buf<double> free_distance;
  if (any_free)
    free_distance = grids::grid_distance_transform_core(free_mask, kRasterSide, kRasterSide);
  else
    free_distance.assign_zero(kRasterCells);

  Buf<double> depth(kRasterCells), weight(kRasterCells), a(kRasterCells), b(kRasterCells), edge(kRasterCells);
  par::for_ranges(kRasterCells, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t c = lo; c < hi; ++c) {
      const grids::Site& s = near_site[c];
      const std::size_t own = s.row * kRasterSide + s.column;
      const double dc = static_cast<double>(s.column) - static_cast<double>(c % kRasterSide);
      const double dr = static_cast<double>(s.row) - static_cast<double>(c / kRasterSide);
      const bool covered = coverage[c] != 0;
      depth[c] = covered ? free_distance[own] : 0.0;
      weight[c] = covered ? 1.0 : 0.0;
      a[c] = dc;
      b[c] = dr;
      edge[c] = std::sqrt(dc * dc + dr * dr);
    }
  }, 1 << 15);
  Buf<double> g_depth, g_weight, g_a, g_b;
  par::invoke([&] { g_depth = blur(depth, kPushSigma); }, [&] { g_weight = blur(weight, kPushSigma); },
              [&] { g_a = blur(a, kPushSigma); }, [&] { g_b = blur(b, kPushSigma); });
  const double reach_cells = static_cast<double>(r2);
  const double allowance = kPushAllowance / texel;
  par::for_ranges(n, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const std::size_t c = uv_cell_index(uvs[i]);
      const double push = min_of(reach_cells, max_of(0.0, g_depth[c] / max_of(g_weight[c], kWeightFloor) - allowance));
      const double fade = min_of(max_of(1.0 - edge[c] * texel / kFadeDepth, 0.0), 1.0);
      const double A = g_a[c], B = g_b[c];
      const double L = max_of(std::sqrt(A * A + B * B), kLengthFloor);
      const double scale = fade * push / kCellsPerUv;
      moves[i] = {scale * A / L, scale * B / L};
    }
  }, 1024);
  return moves;
}

vec<P2> spread_uv_moves(std::span<const std::uint8_t> target, std::span<const P2> uvs, double sigma) {
  VH_ASSERT(target.size() >= kRasterCells, "a target holds every cell of the raster");
  const std::size_t n = uvs.size();
  vec<P2> moves(n, P2{0.0, 0.0});
  if (n == 0 || !(sigma > 0.0)) return moves;
  const Buf<std::uint8_t> accept = mask_dilate(target, kRasterSide, kRasterSide, 1);
  vec<P2> current(uvs.begin(), uvs.end());
  const vec<double> kernel = grids::gaussian_kernel(sigma);
  for (int it = 0; it < kSpreadIterations; ++it) {
    const vec<DensityAt> at = density_at(current, kernel);
    par::for_ranges(n, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        const double d = max_of(at[i].d, kDensityFloor);
        double su = at[i].gu * (kSpreadGain * sigma) / d, sv = at[i].gv * (kSpreadGain * sigma) / d;
        const double s_len = max_of(std::sqrt(su * su + sv * sv), 1.0);
        su = su / s_len;
        sv = sv / s_len;
        const P2& base = uvs[i];
        double ou = (current[i][0] + su / kCellsPerUv) - base[0];
        double ov = (current[i][1] + sv / kCellsPerUv) - base[1];
        const double o_len = kCellsPerUv * std::sqrt(ou * ou + ov * ov);
        const double keep = min_of(sigma / max_of(o_len, kLengthFloor), 1.0);
        ou = ou * keep;
        ov = ov * keep;
        const P2 candidate{base[0] + ou, base[1] + ov};
        if (accept[uv_cell_index(candidate)] != 0) current[i] = candidate;
      }
    }, 1024);
  }
  for (std::size_t i = 0; i < n; ++i) moves[i] = {current[i][0] - uvs[i][0], current[i][1] - uvs[i][1]};
  return moves;
}

MovedStrands step_roots_in_uv(const StrandBuffer& strands, std::span<const P3> roots, std::span<const P2> uvs,
                              std::span<const P2> moves, const HeadSearch& head, std::span<const std::uint8_t> lifted,
                              double limit, std::size_t passes) {
  const std::size_t n = strands.size();
  VH_ASSERT(roots.size() >= n && uvs.size() >= n && moves.size() >= n && lifted.size() >= n,
            "every strand has a root, a UV, a move and a lifted flag");
  vec<P2> m(moves.begin(), moves.begin() + static_cast<std::ptrdiff_t>(n));
  vec<P2> target(n);
  const auto aim = [&] {
    for (std::size_t i = 0; i < n; ++i) target[i] = {uvs[i][0] + m[i][0], uvs[i][1] + m[i][1]};
  };
  // The trial passes measure the roots only: each root stands for its strand.
  const vec<std::size_t> ones(n, 1);
  const StrandBuffer root_set{roots.first(n), ones};
  for (std::size_t pass = 0; pass < passes; ++pass) {
    aim();
    const MovedStrands trial = move_roots_to_uvs(root_set, roots, uvs, target, head, lifted);
    for (std::size_t i = 0; i < n; ++i) {
      const double k = limit_scale(limit, trial.moved[i]);
      m[i] = {m[i][0] * k, m[i][1] * k};
    }
  }
  aim();
  return move_roots_to_uvs(strands, roots, uvs, target, head, lifted);
}

HairTextureResult fit_hair_texture(const StrandBuffer& strands, const HeadMesh& head, const FaceTexture& texture,
                                   std::span<const std::uint32_t> fh_zone, std::span<const std::uint32_t> hair_zone) {
  HairTextureResult out;
  const Buf<std::uint8_t> target = hair_target_raster(texture, head.corner_uv, fh_zone, hair_zone);
  const std::size_t n = strands.size();
  if (n == 0) return out;
  const HeadSearch search = head_search(head);

  // Gap push.
  const RootUvs first = root_uvs(strands, search);
  const RootProjection projection = project_roots(first.roots, search);
  const std::span<const std::uint8_t> lifted(projection.lifted.data(), projection.lifted.size());
  const double texel = zone_texel_size(head.points, head.triangles, head.corner_uv, first.triangles);
  const vec<P2> push = gap_push_uv_moves(target, first.uvs, texel);
  MovedStrands pushed = step_roots_in_uv(strands, first.roots, first.uvs, push, search, lifted, kGapReach, kPushPasses);

  // Spread.
  const StrandBuffer after{std::span<const P3>(pushed.points.data(), pushed.points.size()), strands.counts};
  const RootUvs second = root_uvs(after, search);
  const double texel2 = zone_texel_size(head.points, head.triangles, head.corner_uv, second.triangles);
  double sigma = kSpreadWidth / texel2;
  if (sigma > kSpreadSigmaCap) sigma = kSpreadSigmaCap;  // a NaN stays NaN and moves nothing
  const vec<P2> spread = spread_uv_moves(target, second.uvs, sigma);
  MovedStrands spreaded = step_roots_in_uv(after, second.roots, second.uvs, spread, search, lifted, kSpreadWidth,
                                           kSpreadPasses);
  out.points = std::move(spreaded.points);
  out.push = std::move(pushed.moved);
  out.spread = std::move(spreaded.moved);
  return out;
}

}  // namespace vh::fit

// Hold values: the blend weights faded with the distance from the own strip and capped near
// other mesh pieces.
#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "cloth/generate/generate.hpp"
#include "cloth/hair_mesh/measures.hpp"

namespace vh::generate {

namespace {

// A NaN fails both comparisons and is returned unchanged.
double clamp01(double t) { return t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t); }

// The smaller of a faded value and a cap; a NaN on one side gives the other.
double capped(double faded, double cap) {
  // When both values are NaN, faded is returned, so the result is NaN.
  if (std::isnan(cap)) return faded;
  if (std::isnan(faded)) return cap;
  return cap < faded ? cap : faded;
}

std::int64_t cell_coordinate(double x) { return saturating_cast<std::int64_t>(std::floor(x / kCellSize)); }

}  // namespace

// Each strip stores its rows as pts[2r] and pts[2r + 1], so point j belongs to row j / 2. Each
// parallel task writes only out[s].
vec<StripPoints> strip_point_sets(std::span<const vec<StripRow>> strips) {
  vec<StripPoints> out(strips.size());
  par::for_each(strips.size(), [&](std::size_t s) {
    const vec<StripRow>& rows = strips[s];
    Buf<P3> pts(2 * rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      pts[2 * r] = rows[r][0];
      pts[2 * r + 1] = rows[r][1];
    }
    out[s].tree = kd::kd_tree_new(std::span<const P3>(pts.data(), pts.size()));
    out[s].points = std::move(pts);
  });
  return out;
}

// d is the distance from vertex i to the nearest point of its own strip, regions[i]. t rescales d
// between kFadeNear and kFadeFar, and 3t^2 - 2t^3 is subtracted from 1 before multiplying by the
// blend. Example: d at kFadeNear plus half the span gives t = 0.5 and a value of half the blend. A
// strip with no points leaves d infinite, so the value is 0.
Buf<double> faded_values(std::span<const P3> points, std::span<const std::uint32_t> regions,
                         std::span<const StripPoints> strips, std::span<const double> blend) {
  const std::size_t n = points.size();
  VH_ASSERT(regions.size() >= n && blend.size() >= n, "hold values: regions and blend weights must cover the level");
  Buf<double> out(n);
  constexpr double span_width = kFadeFar - kFadeNear;  // 0.039999999999999994
  par::for_ranges(n, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const std::uint32_t s = regions[i];
      VH_ASSERT(s < strips.size(), "hold values: a strip number past the strips");
      const StripPoints& set = strips[s];
      double d = std::numeric_limits<double>::infinity();
      if (set.points.size() != 0) {
        const std::span<const P3> rows(set.points.data(), set.points.size());
        // The search is started from hint index 0.
        const std::uint32_t j = kd::kd_nearest_hinted(rows, set.tree, points[i], 0);
        d = regions::point_distance(points[i], rows[j]);
      }
      const double t = clamp01((d - kFadeNear) / span_width);
      out[i] = (1.0 - (3.0 - 2.0 * t) * (t * t)) * blend[i];
    }
  });
  return out;
}

// Sums area (w) and area times value (s) over cells within radius2 of the query whose piece
// differs from piece. The mean value of those cells is s / w; an empty tree gives {0, 0}.
std::array<double, 2> near_other_group_means(const kd::KdTree& tree, std::span<const P3> centres, const P3& query,
                                             std::uint16_t piece, double radius2,
                                             std::span<const std::uint16_t> cell_pieces,
                                             std::span<const double> cell_areas,
                                             std::span<const double> cell_values) {
  double w = 0.0, s = 0.0;
  if (tree.empty()) return {w, s};
  kd::kd_within(centres, tree, query, radius2, [&](std::uint32_t j) {
    if (cell_pieces[j] == piece) return;
    w += cell_areas[j];
    s += cell_areas[j] * cell_values[j];
  });
  return {w, s};
}

// Vertices are grouped into grid cells per piece. Each cell gets its area, its area-weighted
// centre and its mean faded value. A cell's cap moves from 1 toward kCapFactor times the mean of
// nearby cells of other pieces as their area grows. Vertices past m keep their faded value.
Buf<double> piece_overlap_cap(std::span<const P3> points, std::span<const Tri> triangles,
                              std::span<const std::uint16_t> pieces, std::span<const double> faded) {
  const std::size_t n = points.size();
  VH_ASSERT(faded.size() >= n, "piece overlap cap: one faded value per vertex");
  Buf<double> out(faded.size());
  std::copy(faded.begin(), faded.end(), out.begin());
  const Buf<double> areas = hair_mesh::vertex_areas(points, triangles);
  const std::size_t m = std::min(n, pieces.size());
  if (m == 0) return out;

  // Cells numbered by (piece, cx, cy, cz) ascending: every piece has cells of its own, and no
  // key arithmetic can overflow, whatever the coordinates.
  using Key = std::tuple<std::uint16_t, std::int64_t, std::int64_t, std::int64_t>;
  vec<Key> keys(m);
  par::for_ranges(m, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i)
      keys[i] = {pieces[i], cell_coordinate(points[i][0]), cell_coordinate(points[i][1]),
                 cell_coordinate(points[i][2])};
  });
  // Equal keys sort next to each other, so cell numbers are dense and follow key order. Example:
  // sorted keys A, A, B give cells 0, 0, 1 and a count of 2.
  vec<std::uint32_t> order(m);
  for (std::size_t i = 0; i < m; ++i) order[i] = static_cast<std::uint32_t>(i);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
  vec<std::uint32_t> cell(m);
  std::size_t cells = 0;
  for (std::size_t r = 0; r < m; ++r) {
    if (r > 0 && keys[order[r]] != keys[order[r - 1]]) ++cells;
    cell[order[r]] = static_cast<std::uint32_t>(cells);
  }
  // The last index becomes the count; since m > 0, there is at least one cell.
  ++cells;

  vec<double> area(cells, 0.0), value(cells, 0.0);
  vec<P3> weighted(cells, P3{0.0, 0.0, 0.0});
  Buf<P3> centre(cells);
  vec<std::uint16_t> piece(cells, 0);
  for (std::size_t i = 0; i < m; ++i) {
    const std::uint32_t k = cell[i];
    const double a = areas[i];
    area[k] += a;
    for (int c = 0; c < 3; ++c) weighted[k][c] += a * points[i][c];
    value[k] += a * faded[i];
    // The piece and centre of a cell are overwritten by each vertex in turn. The last vertex's
    // position remains the centre only when the cell's area is 0.
    piece[k] = pieces[i];
    centre[k] = points[i];
  }
  for (std::size_t k = 0; k < cells; ++k) {
    if (area[k] > 0.0)
      for (int c = 0; c < 3; ++c) centre[k][c] = weighted[k][c] / area[k];
    // kAreaFloor bounds the divisor. A cell whose vertices all have zero area gets the value 0.
    value[k] = value[k] / std::max(area[k], kAreaFloor);
  }

  const std::span<const P3> centres(centre.data(), cells);
  const kd::KdTree tree = kd::kd_tree_new(centres);
  const double radius2 = kNearRadius * kNearRadius;
  Buf<double> cap(cells);
  par::for_ranges(cells, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      const auto [w, s] = near_other_group_means(tree, centres, centres[k], piece[k], radius2, piece, area, value);
      const double t = clamp01(w / kFullNearArea);
      // Example: w at half of kFullNearArea gives t = 0.5 and a cap of 0.5 + 0.5 * kCapFactor *
      // mean. With w = 0 the cap is 1; from kFullNearArea upward it is kCapFactor * mean.
      cap[k] = (1.0 - t) + (s / std::max(w, kAreaFloor)) * kCapFactor * t;
    }
  });

  for (std::size_t i = 0; i < std::min(faded.size(), m); ++i) out[i] = capped(faded[i], cap[cell[i]]);
  return out;
}

// The strip point sets are built once and shared by every level. The values list gains exactly one
// entry per level, in level order.
HoldValues hold_values(std::span<const LevelMesh> levels, std::span<const vec<StripRow>> strips,
                       std::span<const Buf<std::uint32_t>> regions, std::span<const bind::MeshPieces> pieces,
                       std::span<const std::span<const double>> blend_in) {
  VH_ASSERT(regions.size() >= levels.size() && pieces.size() >= levels.size() && blend_in.size() >= levels.size(),
            "hold values: one list per level");
  HoldValues out;
  out.strips = strip_point_sets(strips);
  for (std::size_t k = 0; k < levels.size(); ++k) {
    const LevelMesh& level = levels[k];
    const std::span<const std::uint32_t> reg(regions[k].data(), regions[k].size());
    const std::span<const std::uint16_t> pcs(pieces[k].data(), pieces[k].size());
    Buf<double> faded = faded_values(level.points, reg, out.strips, blend_in[k]);
    // all_of is true for an empty list, so a level without piece entries also takes the uncapped
    // path.
    const bool single = std::all_of(pcs.begin(), pcs.end(), [](std::uint16_t p) { return p == 0; });
    if (single)
      out.values.push_back(std::move(faded));
    else
      out.values.push_back(piece_overlap_cap(level.points, level.triangles, pcs, faded));
  }
  return out;
}

}  // namespace vh::generate

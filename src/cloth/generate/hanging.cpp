// The hanging hair of level 0 and the strip numbers of every further level of detail.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "cloth/generate/generate.hpp"
#include "geometry/kdtree/batch.hpp"
#include "geometry/vectors/vectors.hpp"

namespace vh::generate {

namespace {

// Any nonzero byte becomes 1, so the result is a strict 0/1 mask of the same length as the input.
Buf<std::uint8_t> copy_mask(std::span<const std::uint8_t> m) {
  Buf<std::uint8_t> out(m.size());
  for (std::size_t i = 0; i < m.size(); ++i) out[i] = m[i] != 0 ? 1 : 0;
  return out;
}

// Sector 0 .. 35 of the angle atan2(x - cx, cz - z) around the vertical axis (cx, cz).
std::int64_t sector_of(const P3& p, double cx, double cz) {
  // Example: a point one unit along +x from the axis gives a = atan2(1, 0) = pi/2, then (pi/2 +
  // pi) / (2 pi) * 36 = 27, so it falls in sector 27.
  const double a = std::atan2(p[0] - cx, cz - p[2]);
  const double s = std::floor((a + std::numbers::pi) / (2.0 * std::numbers::pi) * 36.0);
  // When a equals pi, s is 36, and the modulo folds that top edge back to sector 0. The next line
  // corrects a negative remainder, because C++ % keeps the sign of the dividend.
  std::int64_t k = saturating_cast<std::int64_t>(s) % kSectors;
  if (k < 0) k += kSectors;
  return k;
}

}  // namespace

Buf<std::uint8_t> select_hanging_hair(std::span<const P3> points, std::span<const std::uint16_t> pieces,
                                      std::span<const P3> head, std::span<const std::uint8_t> not_free,
                                      std::span<const std::uint8_t> blend, bool moving_only) {
  // With moving_only, no geometry is tested: the result is the blend mask alone.
  if (moving_only) return copy_mask(blend);
  const std::size_t n = points.size();
  VH_ASSERT(pieces.size() >= n && not_free.size() >= n && blend.size() >= n,
            "hanging hair: pieces and masks must cover every vertex");

  // Piece heights: tops start at 0, not at the lowest value.
  std::size_t piece_count = 0;
  for (std::uint16_t p : pieces) piece_count = std::max<std::size_t>(piece_count, std::size_t(p) + 1);
  // Example: a piece whose heights run from -3 to -1 keeps top 0 and bottom -3, so its height
  // counts as 3, not 2.
  vec<double> top(piece_count, 0.0);
  vec<double> bottom(piece_count, std::numeric_limits<double>::infinity());
  for (std::size_t i = 0; i < std::min(n, pieces.size()); ++i) {
    const double y = points[i][1];
    const std::uint16_t p = pieces[i];
    if (y > top[p]) top[p] = y;
    if (y < bottom[p]) bottom[p] = y;
  }
  vec<std::uint8_t> tall(piece_count);
  // A piece number that no vertex uses keeps bottom at infinity, so top - bottom is -infinity and
  // the piece is never tall.
  for (std::size_t p = 0; p < piece_count; ++p) tall[p] = top[p] - bottom[p] > kTallPiece ? 1 : 0;

  // c counts free vertices and t counts those of them in tall pieces. The loop runs over the whole
  // of pieces and not_free, not only the first n.
  std::uint64_t c = 0, t = 0;
  for (std::size_t i = 0; i < std::min(pieces.size(), not_free.size()); ++i) {
    if (not_free[i] != 0) continue;
    ++c;
    if (tall[pieces[i]]) ++t;
  }

  Buf<std::uint8_t> candidate(n, 0);
  // The tall-piece rule applies only with two or more pieces and a large enough tall share.
  // Example: 80 of 100 free vertices in tall pieces gives 0.8, which is compared against
  // kTallShare. Otherwise candidates come from the head test in kd_far_flag_batch with kHeadGap2.
  if (c > 0 && piece_count > 1 && double(t) / double(c) > kTallShare) {
    for (std::size_t i = 0; i < n; ++i) candidate[i] = not_free[i] == 0 && tall[pieces[i]] ? 1 : 0;
  } else if (n > 0) {
    VH_ASSERT(!head.empty(), "hanging hair: the head has no point");
    const kd::KdTree tree = kd::kd_tree_new(head);
    candidate = kd::kd_far_flag_batch(head, tree, head, points.first(n), not_free.first(n), kHeadGap2);
  }
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) count += candidate[i] != 0;
  // When there are too few candidates, the result falls back to the blend mask, as with
  // moving_only.
  if (count < kMinCandidates) return copy_mask(blend);

  // Head centroid about the vertical axis.
  double sx = 0.0, sz = 0.0;
  for (const P3& h : head) {
    sx += h[0];
    sz += h[2];
  }
  // The head is asserted non-empty only in the head-test branch; after the tall-piece branch it
  // may be empty, and then the divisor 1 puts the axis at cx = cz = 0.
  const double m = head.empty() ? 1.0 : double(head.size());
  const double cx = sx / m, cz = sz / m;

  vec<std::uint8_t> sector(n);
  for (std::size_t i = 0; i < n; ++i) sector[i] = static_cast<std::uint8_t>(sector_of(points[i], cx, cz));
  // Only blend vertices give heights. A sector with none gets an infinite median, so no candidate
  // in it can pass the height test.
  vec<vec<double>> heights(kSectors);
  for (std::size_t i = 0; i < n; ++i)
    if (blend[i] != 0) heights[sector[i]].push_back(points[i][1]);
  std::array<double, kSectors> median;
  for (std::size_t k = 0; k < std::size_t(kSectors); ++k)
    median[k] = heights[k].empty() ? std::numeric_limits<double>::infinity() : median_of(heights[k]);

  Buf<std::uint8_t> out(n, 0);
  // Blend vertices are always kept. A candidate is kept only when it lies strictly above its
  // sector's median. Example: with a median of 1.2, y = 1.3 is kept and y = 1.2 is not.
  for (std::size_t i = 0; i < n; ++i) {
    if (blend[i] != 0)
      out[i] = 1;
    else if (candidate[i] != 0)
      out[i] = points[i][1] > median[sector[i]] ? 1 : 0;
  }
  return out;
}

// Returns one pieces list and one strip-number list per level, with matching indices. Level 0 gets
// plain copies of its inputs; every further level gets its strip numbers from level 0 by nearest
// vertex.
LevelRegions level_regions(std::span<const LevelMesh> levels, std::span<const std::uint16_t> pieces0,
                           std::span<const std::uint32_t> vertex_regions, std::size_t n) {
  LevelRegions out;
  if (levels.empty()) return out;
  {
    bind::MeshPieces p(pieces0.size());
    std::copy(pieces0.begin(), pieces0.end(), p.begin());
    Buf<std::uint32_t> r(vertex_regions.size());
    std::copy(vertex_regions.begin(), vertex_regions.end(), r.begin());
    out.pieces.push_back(std::move(p));
    out.regions.push_back(std::move(r));
  }
  // The level-0 tree is built only when a further level exists, and it is built once for all of
  // them.
  if (levels.size() < 2) return out;
  const std::span<const P3> points0 = levels[0].points;
  const kd::KdTree tree = kd::kd_tree_new(points0);
  for (std::size_t k = 1; k < levels.size(); ++k) {
    const LevelMesh& level = levels[k];
    const std::size_t nk = level.points.size();
    auto found = bind::find_mesh_pieces(nk, level.triangles);
    // When find_mesh_pieces returns nothing, every vertex of the level is in piece 0.
    bind::MeshPieces pieces = found ? std::move(*found) : bind::MeshPieces(nk, 0);
    Buf<std::uint32_t> strips(nk);
    if (nk > 0) {
      VH_ASSERT(!points0.empty() && vertex_regions.size() >= points0.size(),
                "level regions: level 0 needs a strip number for every vertex");
      // nearest[i] indexes the level-0 points; the assertion above guarantees that vertex_regions
      // has an entry for each of them.
      const Buf<std::size_t> nearest = kd::kd_nearest_index_batch(points0, tree, level.points);
      // Each index i is written by exactly one range.
      par::for_ranges(nk, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) strips[i] = vertex_regions[nearest[i]];
      });
    }
    // What is stored is the result of piece_region_areas over this level's pieces with count n,
    // not the raw nearest-vertex transfer.
    Buf<std::uint32_t> merged = regions::piece_region_areas(level.points, level.triangles, pieces, strips, n);
    out.pieces.push_back(std::move(pieces));
    out.regions.push_back(std::move(merged));
  }
  return out;
}

}  // namespace vh::generate

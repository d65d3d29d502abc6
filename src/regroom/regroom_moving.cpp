/*
 * For each added moving strand, picks the three guides of its group whose points lie nearest the
 * strand's anchored points, and turns their costs into byte weights. new_strand_guides splits the
 * strands over the worker pool; each range reuses two scratch vectors and calls strand_guides once
 * per strand. strand_guides reads the block's follow rows, sums squared distances per guide and
 * keeps the three cheapest. Failures are stored per strand during the parallel pass and raised
 * afterwards in input order. The last two functions are separate helpers for error text and
 * displaced guide points.
 */
#include "regroom/regroom_moving.hpp"

#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"

namespace vh::regroom {

namespace {

// Failure codes let the parallel pass record problems without raising; the serial pass after it
// turns the first one into a ValueError.
enum class GuideFailure : std::uint8_t { none, no_guides, block_past_rows, guide_past_points };

double distance2(const P3& a, const P3& b) noexcept {
  const double x = a[0] - b[0], y = a[1] - b[1], z = a[2] - b[2];
  return (x * x + y * y) + z * z;
}

GuideFailure strand_guides(const FollowTables& t, std::span<const P3> g, std::uint32_t n, std::span<const P3> pts,
                           vec<std::uint32_t>& anchored, vec<std::uint32_t>& rows, NewStrandGuides& out) {
  // Reset first, so an unguided or failing strand leaves the defaults: guides 0, 0, 0 and weights
  // 255, 0.
  out = NewStrandGuides{};
  // n is the strand's block number and indexes all four per-block tables, so each is
  // bounds-checked before any read.
  if (n >= t.kind.size() || n >= t.first.size() || n >= t.stride.size() || n >= t.guide_count.size())
    return GuideFailure::block_past_rows;
  if (t.kind[n] >= kUnguidedKind) return GuideFailure::none;
  const std::uint32_t count = t.guide_count[n];
  if (count == 0) return GuideFailure::no_guides;
  // Anchored points and their rows.
  anchored.clear();
  rows.clear();
  const std::size_t base = std::size_t{n} * kBlockRows;
  // Block n owns rows n·256 onward; for example, n = 3 gives rows 768 to 1023. A strand with more
  // than 256 points, or one that runs past the table, counts as damaged.
  if (pts.size() > kBlockRows || base + pts.size() > t.rows.size()) return GuideFailure::block_past_rows;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const FollowRow& e = t.rows[base + i];
    // Only points whose first_anchor is 0 count towards the cost.
    if (e.first_anchor != 0) continue;
    anchored.push_back(static_cast<std::uint32_t>(i));
    rows.push_back(e.row);
  }
  const std::uint32_t first = t.first[n], stride = t.stride[n];
  double d[3] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                 std::numeric_limits<double>::infinity()};
  std::uint32_t id[3] = {0, 0, 0};
  bool filled[3] = {false, false, false};
  for (std::uint32_t guide = 0; guide < count; ++guide) {
    // With no anchored points every cost stays -0.0, so guides 0, 1 and 2 fill the slots in order.
    double k = -0.0;
    for (std::size_t a = 0; a < anchored.size(); ++a) {
      // For example, row 5, first 100, guide 2 and stride 10 give point 125.
      const std::uint32_t at = rows[a] + first + guide * stride;  // wraps as the engine's u32 does
      if (at >= g.size()) return GuideFailure::guide_past_points;
      k = k + distance2(pts[anchored[a]], g[at]);
    }
    // Keeps the three lowest costs sorted. A strict < keeps the earlier guide on ties: costs 4, 1,
    // 4 give ids 1, 0, 2.
    if (k < d[0]) {
      d[2] = d[1], id[2] = id[1], filled[2] = filled[1];
      d[1] = d[0], id[1] = id[0], filled[1] = filled[0];
      d[0] = k, id[0] = guide, filled[0] = true;
    } else if (k < d[1]) {
      d[2] = d[1], id[2] = id[1], filled[2] = filled[1];
      d[1] = k, id[1] = guide, filled[1] = true;
    } else if (k < d[2]) {
      d[2] = k, id[2] = guide, filled[2] = true;
    }
  }
  // With fewer than three guides, the empty slots repeat the best guide and their cost stays +inf.
  for (int s = 1; s < 3; ++s)
    if (!filled[s]) id[s] = id[0];
  out.guide_a = id[0];
  out.guide_b = id[1];
  out.guide_c = id[2];
  // With a single guide, d1 and d2 are infinite, so m is not finite and the weights are 255, 0.
  const auto [wa, wb] = inverse_cost_weights(d[0], d[1], d[2]);
  out.weight_a = wa;
  out.weight_b = wb;
  return GuideFailure::none;
}

}  // namespace

// Each weight is proportional to 1/d. For d = 1, 2, 4: m = 14, wa = round(8/14·255) = 146, wb =
// round(4/14·255) = 73, and the third gets 36.
std::pair<std::uint8_t, std::uint8_t> inverse_cost_weights(double d0, double d1, double d2) noexcept {
  const double m = d0 * d1 + (d0 * d2 + d1 * d2);
  // Two zero costs make m 0, which falls back to 255, 0. A single zero cost gives wa = 255 and wb
  // = 0.
  if (!(m > 0.0) || !std::isfinite(m)) return {255, 0};
  const std::uint8_t wa = saturating_cast<std::uint8_t>(std::nearbyint(d1 * d2 / m * 255.0));
  const std::uint8_t wb0 = saturating_cast<std::uint8_t>(std::nearbyint(d0 * d2 / m * 255.0));
  // Caps wb so that wa + wb never exceeds 255.
  const std::uint8_t rest = static_cast<std::uint8_t>(255 - wa);
  return {wa, wb0 < rest ? wb0 : rest};
}

vec<NewStrandGuides> new_strand_guides(const FollowTables& tables, std::span<const P3> guide_points,
                                       std::span<const std::uint32_t> blocks, const StrandsView& strands) {
  const std::size_t n = blocks.size();
  VH_ASSERT(strands.counts.size() >= n, "a new moving strand without its points");
  vec<NewStrandGuides> out(n);
  // Each strand writes only its own slots in out and failed.
  vec<GuideFailure> failed(n, GuideFailure::none);
  par::for_ranges(n, [&](std::size_t lo, std::size_t hi) {
    vec<std::uint32_t> anchored, rows;
    for (std::size_t k = lo; k < hi; ++k)
      failed[k] = strand_guides(tables, guide_points, blocks[k], strands.strand(k), anchored, rows, out[k]);
  });
  // The first failure in input order.
  for (std::size_t k = 0; k < n; ++k) {
    switch (failed[k]) {
      case GuideFailure::none: continue;
      case GuideFailure::no_guides: value_error(kGroupWithoutGuidesText);
      case GuideFailure::block_past_rows: value_error(kBlockPastRowsText);
      case GuideFailure::guide_past_points: value_error(kGuidePastPointsText);
    }
  }
  return out;
}

std::string regroom_moving_error_text(const follow::MovingStrandsError& e) {
  // Only the fold-back kind gets regroom's own text.
  if (e.kind == follow::MovingStrandsError::Kind::FoldsBack) return kMovingFoldsBackText;
  return follow::moving_error_text(e);
}

Buf<F3> moved_guide_points(std::span<const F3> points, std::span<const P3> displacements) {
  const std::size_t n = points.size() < displacements.size() ? points.size() : displacements.size();
  Buf<F3> out(n);
  for (std::size_t i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c)
      out[i][c] = static_cast<float>(static_cast<double>(points[i][c]) + displacements[i][c]);
  return out;
}

}  // namespace vh::regroom

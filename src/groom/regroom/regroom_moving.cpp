/*
 * Runs regroom's moving-strand stage on a groom and its plan. edited_follow_points compares each
 * kept follow strand's matched new points with the stored ones and records per-point deltas.
 * regroom_moving turns those deltas into guide displacements, re-encodes the moved guides, and
 * gives each added strand the three nearest guides of its block's group (strand_guides, in
 * parallel). It then assembles the new follow in moving-list order, checks it, computes
 * float32-rounded targets, flags kept points that the moved guides still place exactly, refits and
 * packs. The edit step runs before the fit, and it clears the plan's unchanged flags of kept
 * strands whose points moved.
 */
#include "groom/regroom/regroom_moving.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <variant>

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "format/sim_resource.hpp"
#include "format/strand_set.hpp"
#include "groom/guided/guide_encoding.hpp"
#include "geometry/vectors/vectors.hpp"

namespace vh::regroom {

namespace fmt = vh::format;

namespace {

inline constexpr std::uint64_t kGuidesStream = 4;
// Simulation stream numbers read by sim_follow_tables and check_group_guide_numbers.
inline constexpr std::uint64_t kKindStream = 264;
inline constexpr std::uint64_t kFirstGuideStream = 144;
inline constexpr std::uint64_t kStrideStream = 156;
// Passed to par::for_ranges as the grain of its strand ranges.
inline constexpr std::size_t kStrandGrain = 64;

P3 widened(const F3& p) noexcept {
  return {static_cast<double>(p[0]), static_cast<double>(p[1]), static_cast<double>(p[2])};
}

// The sum is grouped as (x² + y²) + z², so every call adds in the same order.
double distance(const P3& a, const P3& b) noexcept {
  const double x = a[0] - b[0], y = a[1] - b[1], z = a[2] - b[2];
  return std::sqrt((x * x + y * y) + z * z);
}

F3 narrowed(const P3& p) noexcept { return {round_to_f32(p[0]), round_to_f32(p[1]), round_to_f32(p[2])}; }

// Exact comparison: a NaN coordinate never matches, and -0.0 equals 0.0.
bool same_point(const F3& a, const F3& b) noexcept { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

// Reads the eight bytes as a little-endian word; b = {1, 0, …, 0} gives 1.
std::uint64_t follow_guides_element(const std::array<std::uint8_t, 8>& b) noexcept {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[static_cast<std::size_t>(i)];
  return v;
}

// Guide numbers take bits 0–47, 16 each with their upper bits dropped; weight_a takes bits 48–55
// and weight_b bits 56–63. guide_a 2 with weights 255, 0 gives 2 | 255 << 48.
std::uint64_t follow_guides_element(const NewStrandGuides& g) noexcept {
  return std::uint64_t{g.guide_a & 0xFFFFu} | (std::uint64_t{g.guide_b & 0xFFFFu} << 16) |
         (std::uint64_t{g.guide_c & 0xFFFFu} << 32) | (std::uint64_t{g.weight_a} << 48) |
         (std::uint64_t{g.weight_b} << 56);
}

// The highest guide point that a strand's points name in modes 0 (all three) and 1 (the first),
// as its resolution records it.
std::uint64_t highest_guide_point(const std::uint8_t* modes, const follow::GuideTriple* guides, std::size_t n) {
  // Points of other modes, such as mode 2, add nothing; a strand of only such points gives 0.
  std::uint64_t top = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (modes[i] == 0) top = std::max<std::uint64_t>(top, std::max({guides[i][0], guides[i][1], guides[i][2]}));
    if (modes[i] == 1) top = std::max<std::uint64_t>(top, guides[i][0]);
  }
  return top;
}

// Each parallel worker records a failure here instead of raising, and the caller reports the
// failures in input order.
enum class GuideFailure : std::uint8_t { none, no_guides, block_past_rows, guide_past_points };

double distance2(const P3& a, const P3& b) noexcept {
  const double x = a[0] - b[0], y = a[1] - b[1], z = a[2] - b[2];
  return (x * x + y * y) + z * z;
}

// Fills `out` for the strand in block n, using `anchored` and `rows` as the caller's scratch
// space.
GuideFailure strand_guides(const FollowTables& t, std::span<const P3> g, std::uint32_t n, std::span<const P3> pts,
                           vec<std::uint32_t>& anchored, vec<std::uint32_t>& rows, NewStrandGuides& out) {
  // Reset first, so an unguided or failing strand leaves guides 0, 0, 0 and weights 255, 0.
  out = NewStrandGuides{};
  // n indexes the per-group tables; a block past any of them counts as damaged rows.
  if (n >= t.kind.size() || n >= t.first.size() || n >= t.stride.size() || n >= t.guide_count.size())
    return GuideFailure::block_past_rows;
  if (t.kind[n] >= kUnguidedKind) return GuideFailure::none;
  const std::uint32_t count = t.guide_count[n];
  if (count == 0) return GuideFailure::no_guides;
  // Anchored points and their rows.
  anchored.clear();
  rows.clear();
  // Block n owns rows n·256 to n·256 + 255; block 2, for example, starts at row 512.
  const std::size_t base = std::size_t{n} * kBlockRows;
  if (pts.size() > kBlockRows || base + pts.size() > t.rows.size()) return GuideFailure::block_past_rows;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const FollowRow& e = t.rows[base + i];
    // Only points whose first_anchor is zero are compared against the guides; the others are
    // skipped.
    if (e.first_anchor != 0) continue;
    anchored.push_back(static_cast<std::uint32_t>(i));
    rows.push_back(e.row);
  }
  const std::uint32_t first = t.first[n], stride = t.stride[n];
  // d holds the three lowest costs in ascending order, with id their guides; filled marks which
  // slots were set.
  double d[3] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                 std::numeric_limits<double>::infinity()};
  std::uint32_t id[3] = {0, 0, 0};
  bool filled[3] = {false, false, false};
  // A guide's cost is the sum, over the compared points, of the squared distance to guide point
  // row + first + guide·stride. Row 3, first 100, stride 10 and guide 2 give point 123.
  for (std::uint32_t guide = 0; guide < count; ++guide) {
    // With no compared points every cost is -0.0: the first guide takes slot 0 and the next two
    // take slots 1 and 2.
    double k = -0.0;
    for (std::size_t a = 0; a < anchored.size(); ++a) {
      // Unsigned 32-bit arithmetic may wrap, so the result is bounds-checked before g is read.
      const std::uint32_t at = rows[a] + first + guide * stride;  // wraps as the engine's u32 does
      if (at >= g.size()) return GuideFailure::guide_past_points;
      k = k + distance2(pts[anchored[a]], g[at]);
    }
    // The comparisons are strict, so on equal costs the earlier guide stays ahead.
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
  // A group of one or two guides repeats the best guide in its empty slots; their costs stay
  // infinite.
  for (int s = 1; s < 3; ++s)
    if (!filled[s]) id[s] = id[0];
  out.guide_a = id[0];
  out.guide_b = id[1];
  out.guide_c = id[2];
  // An infinite d[2] makes m infinite or NaN, so a group of fewer than three guides gets weights
  // 255, 0.
  const auto [wa, wb] = inverse_cost_weights(d[0], d[1], d[2]);
  out.weight_a = wa;
  out.weight_b = wb;
  return GuideFailure::none;
}

}  // namespace

// Each weight is proportional to the product of the other two costs. For d = 1, 2, 4: m = 14, wa =
// round(8/14·255) = 146, wb = round(4/14·255) = 73, and the third guide gets 36.
std::pair<std::uint8_t, std::uint8_t> inverse_cost_weights(double d0, double d1, double d2) noexcept {
  const double m = d0 * d1 + (d0 * d2 + d1 * d2);
  // Two zero costs make m zero; an infinite or NaN cost makes m non-finite. Either way all the
  // weight goes to the first guide.
  if (!(m > 0.0) || !std::isfinite(m)) return {255, 0};
  const std::uint8_t wa = saturating_cast<std::uint8_t>(std::nearbyint(d1 * d2 / m * 255.0));
  const std::uint8_t wb0 = saturating_cast<std::uint8_t>(std::nearbyint(d0 * d2 / m * 255.0));
  // wb is capped at 255 − wa, so the two stored weights never exceed 255 together.
  const std::uint8_t rest = static_cast<std::uint8_t>(255 - wa);
  return {wa, wb0 < rest ? wb0 : rest};
}

vec<NewStrandGuides> new_strand_guides(const FollowTables& tables, std::span<const P3> guide_points,
                                       std::span<const std::uint32_t> blocks, const StrandsView& strands) {
  const std::size_t n = blocks.size();
  VH_ASSERT(strands.counts.size() >= n, "a new moving strand without its points");
  vec<NewStrandGuides> out(n);
  vec<GuideFailure> failed(n, GuideFailure::none);
  // Each worker keeps its own scratch vectors, and each strand writes only its own slots of out
  // and failed.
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
  if (e.kind == follow::MovingStrandsError::Kind::FoldsBack) return kMovingFoldsBackText;
  return follow::moving_error_text(e);
}

// Counts guides per group from their run tags, and only for guided groups whose tag lies inside
// the kind stream. It raises once any count reaches kMaxGroupGuides + 1.
void check_group_guide_numbers(const fmt::Resource& sim) {
  const vec<std::uint32_t> kind = fmt::stream_words(sim, kKindStream);
  const fmt::SimGuides guides = fmt::sim_guides(sim);
  vec<std::uint64_t> count(kind.size(), 0);
  for (std::uint32_t tag : guides.tags)
    if (tag < kind.size() && kind[tag] < kUnguidedKind && ++count[tag] > kMaxGroupGuides)
      value_error(kGroupGuideNumbersText);
}

// The rows are copied from the simulation's quads. guide_count is sized by the kind stream, so
// tags past that stream are not counted.
SimFollowTables sim_follow_tables(const fmt::Resource& sim) {
  SimFollowTables t;
  const vec<fmt::SimQuad> quads = fmt::sim_quads(sim);
  t.rows.resize(quads.size());
  for (std::size_t i = 0; i < quads.size(); ++i)
    t.rows[i] = {quads[i].row, quads[i].first_anchor, quads[i].second_anchor, quads[i].group};
  t.kind = fmt::stream_words(sim, kKindStream);
  t.first = fmt::stream_words(sim, kFirstGuideStream);
  t.stride = fmt::stream_words(sim, kStrideStream);
  t.guide_count.assign(t.kind.size(), 0);
  const fmt::SimGuides guides = fmt::sim_guides(sim);
  for (std::uint32_t tag : guides.tags)
    if (tag < t.guide_count.size()) ++t.guide_count[tag];
  return t;
}

EditedFollow edited_follow_points(const guided::GuidedGroom& groom, RegroomPlan& plan,
                                  std::span<const P3> translations) {
  const follow::StrandFollow& f = groom.follow;
  const std::size_t strands = f.strand_count(), points = groom.follow_points.size();
  VH_ASSERT(plan.follow == strands && translations.size() == strands, "one translation per follow strand");
  // Exclusive prefix sums: counts {3, 2, 4} give starts {0, 3, 5}.
  const vec<std::size_t> starts = prefix_offsets(std::span<const std::uint32_t>(f.counts));
  VH_ASSERT(strands == 0 || starts.back() + f.counts[strands - 1] == points, "the follow counts cover its points");
  EditedFollow out;
  out.edited = Buf<P3>(points);
  out.delta = Buf<P3>(points);
  out.kept.assign(strands, 0);
  vec<std::uint8_t> moved(strands, 0);
  // current_match indexes into this view of the plan's new strands.
  const StrandsView fresh = plan.fresh();
  // Each strand fills its own slices (the counts cover every point), so the pages are first
  // touched by the workers.
  par::for_ranges(strands, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) {
      const std::size_t b = starts[k], c = f.counts[k];
      for (std::size_t q = b; q < b + c; ++q) {
        out.edited[q] = widened(groom.follow_points[q]);
        out.delta[q] = P3{0.0, 0.0, 0.0};
      }
      // Matches list the skin strands first, so follow strand k sits at plan.skin + k; a negative
      // entry means the strand is not kept.
      const std::int64_t j = plan.current_match[plan.skin + k];
      if (j < 0) continue;
      out.kept[k] = 1;
      const std::span<const P3> pts = fresh.strand(static_cast<std::size_t>(j));
      VH_ASSERT(pts.size() == c, "a kept strand keeps its point count");
      const P3& t = translations[k];
      // Starts at i = 1, so the root keeps its stored value.
      for (std::size_t i = 1; i < c; ++i) {
        const P3 o = out.edited[b + i];
        // Subtracting the translation brings the new point into the stored follow's frame.
        const P3 rel{pts[i][0] - t[0], pts[i][1] - t[1], pts[i][2] - t[2]};
        // Written as !(d < tol) so that a NaN distance counts as edited. A distance of 2e-6 is
        // edited; 5e-7 keeps the stored point and a zero delta.
        const bool edited = !(distance(rel, o) < kFollowUnchanged);
        const P3 used = edited ? rel : o;
        moved[k] |= static_cast<std::uint8_t>(edited);
        out.edited[b + i] = used;
        out.delta[b + i] = {used[0] - o[0], used[1] - o[1], used[2] - o[2]};
      }
    }
  }, kStrandGrain);
  // Points past every strand (none when the counts cover them).
  for (std::size_t q = strands == 0 ? 0 : starts.back() + f.counts[strands - 1]; q < points; ++q) {
    out.edited[q] = widened(groom.follow_points[q]);
    out.delta[q] = P3{0.0, 0.0, 0.0};
  }
  // The plan is written here, after the pool has finished, so no worker writes it.
  for (std::size_t k = 0; k < strands; ++k)
    if (moved[k]) plan.unchanged[plan.skin + k] = 0;
  return out;
}

namespace {

// The per-strand vectors of the new follow, with the block and stream-4 element of each strand.
struct FollowParts {
  Buf<std::uint32_t> counts;
  Buf<std::uint8_t> scales;
  Buf<follow::WeightPair> weights;
  Buf<std::uint8_t> modes;
  Buf<follow::GuideTriple> guide_indices;
  Buf<follow::AnchorOffsets> anchor_offsets;
  Buf<P3> residuals;
};

}  // namespace

// Runs the moving stage as described in the overview.
RegroomMoving regroom_moving(const guided::GuidedGroom& groom, RegroomPlan& plan, std::span<const P3> head_points) {
  const follow::StrandFollow& f = groom.follow;
  const std::size_t skin = plan.skin, moving = plan.moving_list.size();
  RegroomMoving out;

  // Edited follow points and their displacements; the guides moved by their tables.
  // The plan placed the current guides on the same head already.
  const Buf<P3> on_head = std::move(plan.current_guides_on_head);
  VH_ASSERT(on_head.size() == f.strand_count(), "the plan placed every current guide on the head");
  const EditedFollow edits = edited_follow_points(groom, plan, on_head);
  // guide_tables turns the per-follow-point deltas, together with the kept flags, into the
  // displacements that moved_guide_points adds to each stored guide point.
  const Buf<P3> displacements =
      guided::guide_tables(groom, edits.delta, true, std::span<const std::uint8_t>(edits.kept));
  const fmt::Bytes image(groom.sim.data.data(), groom.sim.data.size());
  guided::MovedGuides guides =
      guided::encode_moving_strands(groom, moved_guide_points(fmt::sim_guide_points(image), displacements));
  out.sim = std::move(guides.sim);
  out.guide_points = std::move(guides.points);
  out.guide_frames = std::move(guides.frames);

  // Follow tables, and the blocks and points of the added moving strands.
  const SimFollowTables tables = sim_follow_tables(groom.sim);
  const vec<std::size_t> starts = prefix_offsets(std::span<const std::uint32_t>(f.counts));
  out.blocks.resize(moving);
  vec<std::uint32_t> added_blocks;
  vec<std::size_t> added_counts, added_offsets;
  for (std::size_t k = 0; k < moving; ++k) {
    const OrderPair& pair = plan.order[plan.moving_list[k]];
    const std::uint32_t src = plan.source[plan.moving_list[k]];
    VH_ASSERT(src >= skin && src - skin < plan.follow, "a moving strand's source is a follow strand");
    // A moving strand's block is the low byte of its source's first record word.
    const std::uint32_t block = plan.follow_records[src - skin][0] & 0xFF;
    out.blocks[k] = static_cast<std::uint8_t>(block);
    // Kept strands skip the range check below; their rows are not read from the tables.
    if (pair.kind == 0) continue;
    const std::size_t c = plan.added_target[pair.index];
    // Every row the strand's points use, before the search reads any table.
    if (block >= tables.kind.size() || block >= tables.first.size() || c > kBlockRows ||
        std::uint64_t{block} * kBlockRows + c > tables.rows.size())
      value_error(kBlockPastRowsText);
    added_blocks.push_back(block);
    added_counts.push_back(c);
    added_offsets.push_back(plan.added_offsets[pair.index]);
  }

  // Guides of the added moving strands, in the call's coordinates.
  Buf<P3> g(out.guide_points.size());
  for (std::size_t p = 0; p < g.size(); ++p) g[p] = widened(out.guide_points[p]);
  const StrandsView added_view{plan.added_points, added_counts, added_offsets};
  out.added_guides = new_strand_guides(tables.view(), g, added_blocks, added_view);

  // The new follow over the moving list.
  const vec<std::array<std::uint8_t, 8>> pairs = fmt::first_stream_pairs(groom.groom.resource);
  VH_ASSERT(pairs.size() >= plan.follow && f.weights.size() >= plan.follow, "every follow strand has its guides");
  FollowParts parts;
  // Per-strand values and each strand's first point, in list order; then every strand fills
  // its own slices of the per-point vectors on the pool.
  vec<std::size_t> point_at(moving + 1), added_at(moving);
  parts.counts = Buf<std::uint32_t>(moving);
  parts.scales = Buf<std::uint8_t>(moving);
  parts.weights = Buf<follow::WeightPair>(moving);
  out.follow_guides.resize(moving);
  {
    // Serial, because each strand's first point depends on the counts of all strands before it.
    std::size_t points = 0, next_added = 0;
    for (std::size_t k = 0; k < moving; ++k) {
      const OrderPair& pair = plan.order[plan.moving_list[k]];
      point_at[k] = points;
      if (pair.kind == 0) {
        // Order indexes list the skin strands first; subtracting skin gives the follow strand.
        const std::size_t s = pair.index - skin;
        parts.counts[k] = f.counts[s];
        parts.scales[k] = f.scales[s];
        parts.weights[k] = f.weights[s];
        out.follow_guides[k] = follow_guides_element(pairs[s]);
        points += f.counts[s];
        continue;
      }
      const std::uint32_t src = plan.source[plan.moving_list[k]];
      const NewStrandGuides& ng = out.added_guides[next_added];
      const std::size_t c = added_counts[next_added];
      added_at[k] = next_added++;
      parts.counts[k] = static_cast<std::uint32_t>(c);
      // An added strand's scale is the low byte of its source's second record word.
      parts.scales[k] = static_cast<std::uint8_t>(plan.follow_records[src - skin][1] & 0xFF);
      parts.weights[k] = {ng.weight_a, ng.weight_b};
      out.follow_guides[k] = follow_guides_element(ng);
      points += c;
    }
    point_at[moving] = points;
    parts.modes = Buf<std::uint8_t>(points);
    parts.guide_indices = Buf<follow::GuideTriple>(points);
    parts.anchor_offsets = Buf<follow::AnchorOffsets>(points);
    parts.residuals = Buf<P3>(points);
  }
  // The new follow goes without its resolution: placement reads the kept strands' from the
  // stored follow, and nothing reads the added strands' placement. What resolving it would check
  // is checked here: per strand the highest guide point its modes 0 and 1 name, and that the
  // anchors of an added strand's mode-2 points lie inside it (a kept strand's were checked when
  // the groom was read).
  if (point_at[moving] > follow::kMaxAnchoredPoints) value_error(follow::kAnchorNumbersText);
  vec<std::uint64_t> highest(moving, 0);
  vec<std::uint8_t> anchors_outside(moving, 0);
  par::for_ranges(moving, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) {
      const OrderPair& pair = plan.order[plan.moving_list[k]];
      const std::size_t to = point_at[k], c = point_at[k + 1] - to;
      if (pair.kind == 0) {
        const std::size_t b = starts[pair.index - skin];
        std::copy_n(f.modes.data() + b, c, parts.modes.data() + to);
        std::copy_n(f.guide_indices.data() + b, c, parts.guide_indices.data() + to);
        std::copy_n(f.anchor_offsets.data() + b, c, parts.anchor_offsets.data() + to);
        std::copy_n(f.residuals.data() + b, c, parts.residuals.data() + to);
        // A kept strand copies its stored per-point slices unchanged.
        highest[k] = highest_guide_point(parts.modes.data() + to, parts.guide_indices.data() + to, c);
        continue;
      }
      const NewStrandGuides& ng = out.added_guides[added_at[k]];
      const std::uint32_t n = out.blocks[k];
      const bool unguided = tables.kind[n] >= kUnguidedKind;
      for (std::size_t i = 0; i < c; ++i) {
        const FollowRow& e = tables.rows[std::size_t{n} * kBlockRows + i];
        // Every guide index of the point starts from the group's first guide point plus the row.
        const std::uint32_t base = tables.first[n] + e.row;
        // Unguided groups give mode 1. Rows with a nonzero first anchor give mode 2: these are the
        // points the guide search skipped.
        const std::uint8_t mode = unguided ? 1 : (e.first_anchor != 0 ? 2 : 0);
        follow::GuideTriple gi{base, base, base};
        if (mode == 0) {
          // A guided group with anchored points was searched: its stride word exists.
          const std::uint32_t stride = tables.stride[n];
          // Base 103, stride 10 and guides 0, 2, 5 give points 103, 123 and 153.
          gi = {base + stride * ng.guide_a, base + stride * ng.guide_b, base + stride * ng.guide_c};
        }
        parts.modes[to + i] = mode;
        parts.guide_indices[to + i] = gi;
        parts.anchor_offsets[to + i] = {e.first_anchor, e.second_anchor};
        parts.residuals[to + i] = P3{0.0, 0.0, 0.0};
        if (mode == 2) {
          // Anchor offsets are relative to the point and must land inside the same strand. With to
          // = 10, c = 5, i = 1 and first_anchor = -2, the anchor falls on point 9, which lies
          // outside.
          const std::int64_t at = static_cast<std::int64_t>(to + i), b = static_cast<std::int64_t>(to),
                             end = static_cast<std::int64_t>(to + c);
          const std::int64_t first = at + e.first_anchor, second = at + e.second_anchor;
          if (first < b || first >= end || second < b || second >= end) anchors_outside[k] = 1;
        }
      }
      highest[k] = highest_guide_point(parts.modes.data() + to, parts.guide_indices.data() + to, c);
    }
  }, kStrandGrain);
  // Raised after the pool has finished, so no worker raises.
  if (std::find(anchors_outside.begin(), anchors_outside.end(), 1) != anchors_outside.end())
    value_error(follow::kBetweenStrandsText);
  std::uint64_t top = 0;
  // The largest guide point named by any strand; check_follow_guides compares it with the guide
  // count.
  for (std::uint64_t h : highest) top = std::max(top, h);
  // Residuals are passed empty and set right after, so the assembly does not take them.
  out.follow = follow::strand_follow_from_parts(std::move(parts.counts), std::move(parts.scales),
                                                std::move(parts.weights), std::move(parts.modes),
                                                std::move(parts.guide_indices), std::move(parts.anchor_offsets),
                                                Buf<P3>());
  follow::StrandFollow& nf = out.follow;
  nf.residuals = std::move(parts.residuals);
  // Added strands name guide points from the tables: placement needs them inside the guides.
  guided::check_follow_guides(nf, top, out.guide_points.size(), out.guide_frames.size());

  // Translations onto the head and the targets, rounded through float32.
  out.translations = guided::follow_on_head(groom, nf, head_points);
  const vec<std::size_t> new_starts = prefix_offsets(std::span<const std::uint32_t>(nf.counts));
  const std::size_t total = nf.point_count();
  out.targets = Buf<P3>(total);
  vec<std::uint8_t> kept_strand(moving, 0);
  par::for_ranges(moving, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) {
      const OrderPair& pair = plan.order[plan.moving_list[k]];
      const std::size_t b = new_starts[k], c = nf.counts[k];
      if (pair.kind == 0) {
        kept_strand[k] = 1;
        const std::size_t from = starts[pair.index - skin];
        // A kept strand's targets are its edited points, which are either new points or stored
        // ones.
        for (std::size_t i = 0; i < c; ++i) out.targets[b + i] = edits.edited[from + i];
      } else {
        // An added strand's targets are its new points minus its translation onto the head.
        const std::span<const P3> pts = regroom_strand_points(plan, pair);
        const P3& t = out.translations[k];
        for (std::size_t i = 0; i < c; ++i)
          out.targets[b + i] = {pts[i][0] - t[0], pts[i][1] - t[1], pts[i][2] - t[2]};
      }
      // Rounding through float32 makes the exact equality test of the keep flags meaningful.
      for (std::size_t i = b; i < b + c; ++i) out.targets[i] = widened(narrowed(out.targets[i]));
    }
  }, kStrandGrain);

  // Placement on the moved guides; kept points that land on their targets keep their values.
  // A kept strand is placed through the stored follow (the same values at its old place); an
  // added strand's placement is never read (it keeps no stored value) and stays zero.
  Buf<F3> placed(total);
  par::for_ranges(moving, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) {
      const OrderPair& pair = plan.order[plan.moving_list[k]];
      const std::span<F3> slice(placed.data() + new_starts[k], nf.counts[k]);
      // Every slice is zeroed; only kept strands are then placed.
      std::fill(slice.begin(), slice.end(), F3{0.0f, 0.0f, 0.0f});
      if (pair.kind == 0)
        follow::place_follow_strand(f, out.guide_points, out.guide_frames, starts[pair.index - skin], slice);
    }
  }, kStrandGrain);
  follow::KeptFollow kept;
  // The fit reads the stored values through `kept` only and gives the follow new ones when it
  // succeeds (a failure raises below, and the follow goes with it): they move instead of being
  // copied.
  kept.residuals = std::move(nf.residuals);
  kept.scales = Buf<std::uint8_t>(moving);
  // One scale byte per strand.
  if (moving) std::memcpy(kept.scales.data(), nf.scales.data(), moving);
  kept.keep_flags = Buf<std::uint8_t>(total);
  par::for_ranges(moving, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) {
      const std::size_t b = new_starts[k], e = b + nf.counts[k];
      // The targets are widened float32 values: narrowing gives those back exactly.
      for (std::size_t i = b; i < e; ++i)
        kept.keep_flags[i] = kept_strand[k] && same_point(placed[i], narrowed(out.targets[i])) ? 1 : 0;
    }
  }, kStrandGrain);

  // The refit and the packing of its stored values.
  // Only the fitted values are stored: the follow goes without its resolution.
  follow::FitOutcome fit = follow::fit_strand_follow(nf, out.targets, out.guide_points, out.guide_frames, &kept,
                                                     kMovingFitTolerance, false);
  if (const auto* e = std::get_if<follow::MovingStrandsError>(&fit)) error_from_string(regroom_moving_error_text(*e));
  // `d > worst` is false for NaN, so NaN errors never raise worst.
  for (double d : std::get<follow::FollowFitResult>(fit).errors)
    if (d > out.worst) out.worst = d;
  out.packed = fmt::pack_strands(nf.residuals, nf.counts, nf.scales, false);  // no decoded points: nothing reads them
  return out;
}

// Rows past the shorter input are dropped. Each sum is formed in double, then rounded to float.
Buf<F3> moved_guide_points(std::span<const F3> points, std::span<const P3> displacements) {
  const std::size_t n = points.size() < displacements.size() ? points.size() : displacements.size();
  Buf<F3> out(n);
  for (std::size_t i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c)
      out[i][c] = static_cast<float>(static_cast<double>(points[i][c]) + displacements[i][c]);
  return out;
}

}  // namespace vh::regroom

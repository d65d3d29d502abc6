/*
 * Assembles the regroom's final record. regroom_strands screens the inputs, then runs the plan,
 * skin, moving and build stages in that order and passes their records to regroom_result.
 * regroom_result opens the simulation resource that the moving stage encoded and checks that every
 * CPU array it will replace is relocated. It then derives word tables, per-block end values and
 * running totals over the new strand order, and rebuilds the resource with those replacements. The
 * skin-only grid is recomputed only when the skin-bound strands differ from the current ones. The
 * moving and build records are consumed: the build's groom and bind outputs are moved into the
 * result.
 */
#include "groom/regroom/regroom_result.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "format/build.hpp"
#include "format/sim_resource.hpp"
#include "format/strand_set.hpp"
#include "groom/moving/lay_out.hpp"
#include "geometry/vectors/vectors.hpp"

namespace vh::regroom {

namespace fmt = vh::format;

namespace {

// Positions of the replaced GPU streams and CPU arrays in the simulation resource. The written CPU
// arrays run from 516 to 624 in steps of 12, and the relocation loop in regroom_result walks them
// with that step.
constexpr std::uint64_t kSkinWordStream = 276, kMovingWordStream = 288;
constexpr std::uint64_t kGridPointStream = 168, kGridDirectionStream = 180;
constexpr std::uint64_t kGridSegmentCpu = 504;
constexpr std::uint64_t kFirstCpuWritten = 516, kLastCpuWritten = 624;

// Keeps the low 32 bits; a count above 2^32 - 1 wraps.
std::uint32_t low32(std::uint64_t v) noexcept { return static_cast<std::uint32_t>(v); }

// A CPU position counts as relocated when the resource's fixup list holds cpu + 4. The search is
// linear and runs at most eleven times per regroom.
bool relocates(const fmt::Resource& r, std::uint64_t cpu) noexcept {
  return std::find(r.fixups.begin(), r.fixups.end(), static_cast<std::uint32_t>(cpu + 4)) != r.fixups.end();
}

// Raises the resource's not-relocated text followed by the position, e.g. the text then " 540".
void check_relocated(const fmt::Resource& r, std::uint64_t cpu) {
  if (!relocates(r, cpu)) error_from_string(std::string(fmt::kSimCpuNotRelocatedText) + " " + std::to_string(cpu));
}

// all_finite over pieces of the points on the pool.
bool finite_on_pool(std::span<const P3> points) {
  // Pieces of 32768 points, so 100000 points give 4 flags. Each flag slot is written only by its
  // own piece's worker.
  constexpr std::size_t kPiece = std::size_t{1} << 15;
  vec<std::uint8_t> finite((points.size() + kPiece - 1) / kPiece, 1);
  par::for_chunks(points.size(), kPiece, [&](std::size_t piece, std::size_t b, std::size_t e) {
    finite[piece] = all_finite(points.subspan(b, e - b));
  });
  // The result is finite only if no piece reported a zero. An empty span makes no pieces and
  // counts as finite.
  return std::find(finite.begin(), finite.end(), 0) == finite.end();
}

}  // namespace

Buf<std::uint8_t> word_table_bytes(const fmt::BitOffsets& marks) {
  return moving::interleave_i32_pairs(marks.word_items, marks.end_marks);
}

// Ceiling of n / 200: n = 450 gives 3, n = 200 gives 1, n = 0 gives 0.
std::uint64_t decimation_block_size(std::uint64_t n) {
  return (n + kMaxDecimationBlocks - 1) / kMaxDecimationBlocks;
}

// With n = 0 the block size would be 0 and the next division would fail, hence the assert.
// Example: n = 401 gives b = 3 and k = 134 blocks, ending at strands 2, 5, ..., and the last at
// min(402, 401) - 1 = 400.
vec<std::uint64_t> decimation_block_last(std::uint64_t n) {
  VH_ASSERT(n > 0, "decimation blocks need a strand");
  const std::uint64_t b = decimation_block_size(n);
  const std::uint64_t k = (n + b - 1) / b;
  vec<std::uint64_t> out(k);
  for (std::uint64_t i = 1; i <= k; ++i) out[i - 1] = std::min(i * b, n) - 1;
  return out;
}

vec<std::uint32_t> skin_block_ends(std::span<const std::uint64_t> cumulative, std::span<const std::uint64_t> last,
                                   std::uint64_t total) {
  vec<std::uint32_t> out(last.size());
  // cumulative holds inclusive per-strand totals, so cumulative[last[i]] counts the skin points
  // through the block's last strand. Example: 500 + 126 with total 560 gives 560, because no end
  // may exceed the total.
  for (std::size_t i = 0; i < last.size(); ++i) out[i] = low32(std::min(cumulative[last[i]] + 126, total));
  return out;
}

vec<std::uint32_t> moving_block_ends(std::span<const std::uint64_t> cumulative, std::span<const std::uint64_t> last,
                                     std::uint64_t total) {
  // cap = total + ceil(total / 31): total 62 gives 64, and total 63 gives 63 + 3 = 66.
  const std::uint64_t cap = total + (total + 30) / 31;
  vec<std::uint32_t> out(last.size());
  for (std::size_t i = 0; i < last.size(); ++i) {
    const std::uint64_t m = cumulative[last[i]];
    // Example: m = 62 gives 62 + 2 + 126 = 190, then the cap is applied.
    out[i] = low32(std::min(m + m / 31 + 126, cap));
  }
  return out;
}

// assign_zero makes all 16 bytes zero first, so the 12 bytes after the stored u32 stay zero.
Buf<std::uint8_t> single_value_array(std::uint32_t value) {
  Buf<std::uint8_t> out;
  out.assign_zero(16);
  fmt::store_u32(out.data(), value);
  return out;
}

// Skin-list entry k passes only if it is a kept strand (kind 0), its index is k itself and its
// unchanged flag is still set. regroom_skin must run first, because it clears the flags of kept
// strands whose points moved.
bool skin_strands_unchanged(const RegroomPlan& plan) {
  for (std::size_t k = 0; k < plan.skin_list.size(); ++k) {
    const OrderPair& q = plan.order[plan.skin_list[k]];
    if (q.kind != 0 || q.index != k || !plan.unchanged[q.index]) return false;
  }
  return true;
}

// Walks the strands in skin-list order with a running start. Each strand's decoded packed offsets
// are passed with its root, so the output holds points as stored rather than the input points.
Buf<P3> skin_points_on_head(const RegroomSkin& skin) {
  Buf<P3> out(skin.packed.points.size());
  std::size_t at = 0;
  for (std::size_t k = 0; k < skin.counts.size(); ++k) {
    offset_strand_points(out, at, std::span<const P3>(skin.packed.points.data() + at, skin.counts[k]), skin.roots[k]);
    at += skin.counts[k];
  }
  VH_ASSERT(at == out.size(), "skin offsets and counts agree");
  return out;
}

RegroomResult regroom_result(const RegroomPlan& plan, const RegroomSkin& skin,
                             RegroomMoving&& moving, RegroomBuild&& build) {
  RegroomResult out;
  const std::size_t n = plan.order.size();
  const std::span<const std::uint32_t> moving_counts(moving.follow.counts);

  // 1. The encoding's simulation.
  const fmt::Resource sim = fmt::open_sim_resource(fmt::Bytes(moving.sim.data.data(), moving.sim.data.size()),
                                                   fmt::Bytes(moving.sim.meta.data(), moving.sim.meta.size()));
  moving.sim = {};
  // 2. Whether the skin-bound strands changed.
  const bool skin_same = plan.skin_list.size() == plan.skin && skin_strands_unchanged(plan);
  // All ten written CPU positions are checked before any replacement is built, so a bad resource
  // fails early.
  for (std::uint64_t c = kFirstCpuWritten; c <= kLastCpuWritten; c += 12) check_relocated(sim, c);
  if (!skin_same) check_relocated(sim, kGridSegmentCpu);

  // 4. Word tables.
  vec<std::uint64_t> skin_counts(skin.counts.begin(), skin.counts.end());
  vec<std::uint64_t> move_counts(moving_counts.begin(), moving_counts.end());
  Buf<std::uint8_t> skin_words = word_table_bytes(fmt::bit_offsets(skin_counts));
  Buf<std::uint8_t> moving_words = word_table_bytes(fmt::bit_offsets(move_counts));

  // 5. Running totals over the new order.
  vec<std::uint64_t> skin_run(n), moving_run(n);
  Buf<std::uint32_t> segment_run(n);
  std::uint64_t ps = 0, pm = 0, segments32 = 0;
  // Totals run in new-strand order. Strand p's render count goes to the skin total when its source
  // is below plan.skin, and to the moving total otherwise. Example: counts 10, 8, 12 with sources
  // skin, follow, skin give skin_run 10, 10, 22, moving_run 0, 8, 8 and segment_run 9, 16, 27.
  for (std::size_t p = 0; p < n; ++p) {
    const std::uint64_t c = build.render_counts[p];
    (plan.source[p] < plan.skin ? ps : pm) += c;
    skin_run[p] = ps;
    moving_run[p] = pm;
    segments32 += c - 1;
    segment_run[p] = low32(segments32);
  }
  // This is the sum of (count - 1) over all strands: in the example 30 - 3 = 27.
  const std::uint64_t segments = ps + pm - n;
  // Same cap as moving_block_ends computes for the moving total.
  const std::uint64_t pm_cap = pm + (pm + 30) / 31;

  // 6. CPU arrays, 7. streams, 8. the rebuild.
  {
    const vec<std::uint64_t> last = decimation_block_last(n);
    const std::uint32_t k32 = low32(last.size());
    const vec<std::uint32_t> skin_ends = skin_block_ends(skin_run, last, ps);
    const vec<std::uint32_t> moving_ends = moving_block_ends(moving_run, last, pm);
    const vec<std::uint32_t> zeros(last.size(), 0);
    // keep owns every buffer that a replacement's Bytes views, and it lives until
    // rebuild_sim_resource has run. At most 13 buffers are held, within the 16 reserved.
    vec<Buf<std::uint8_t>> keep;
    keep.reserve(16);
    const auto held = [&](Buf<std::uint8_t>&& b) {
      keep.push_back(std::move(b));
      return fmt::Bytes(keep.back().data(), keep.back().size());
    };
    // Each entry is a CPU position, an element count and the bytes. The block arrays have k32
    // elements and the segment run has one per strand. The single values are all points, skin
    // points, the capped moving total, 0, strands and segments.
    vec<fmt::CpuReplacement> cpu = {
        {516, k32, held(fmt::u32s_to_bytes(skin_ends))},
        {528, k32, held(fmt::u32s_to_bytes(moving_ends))},
        {540, k32, held(fmt::u32s_to_bytes(zeros))},
        {552, low32(n), held(fmt::u32s_to_bytes(segment_run))},
        {564, 1, held(single_value_array(low32(ps + pm)))},
        {576, 1, held(single_value_array(low32(ps)))},
        {588, 1, held(single_value_array(low32(pm_cap)))},
        {600, 1, held(single_value_array(0))},
        {612, 1, held(single_value_array(low32(n)))},
        {624, 1, held(single_value_array(low32(segments)))},
    };
    vec<fmt::StreamReplacement> gpu = {
        {kSkinWordStream, fmt::Bytes(skin_words.data(), skin_words.size())},
        {kMovingWordStream, fmt::Bytes(moving_words.data(), moving_words.size())},
    };
    // The grid streams and the segment-count array are replaced only when the skin strands
    // changed; otherwise the encoded ones stay and out.grid stays empty.
    if (!skin_same) {
      // 3. The skin-only grid; 10. its box.
      const Buf<P3> pts = skin_points_on_head(skin);
      const fmt::StrandGrid grid = fmt::strand_grid(pts, skin.counts);
      gpu.push_back({kGridPointStream, held(fmt::u32s_to_bytes(grid.point_counts))});
      Buf<std::uint8_t> dirs(grid.directions.size() * 12);
      if (!dirs.empty()) std::memcpy(dirs.data(), grid.directions.data(), dirs.size());
      gpu.push_back({kGridDirectionStream, held(std::move(dirs))});
      cpu.push_back({kGridSegmentCpu, low32(fmt::kGridCells), held(fmt::u32s_to_bytes(grid.segment_counts))});
      SkinOnlyGrid g;
      // Box from the grid's corners: low 0 and high 2 on an axis give size 2 and centre 1.
      for (int a = 0; a < 3; ++a) {
        g.size[a] = grid.high[a] - grid.low[a];
        g.centre[a] = (grid.high[a] + grid.low[a]) * 0.5;
      }
      out.grid = g;
    }
    out.sim = fmt::rebuild_sim_resource(sim, gpu, cpu);
  }

  // 9. The new groom reopened and measured.
  {
    // A failure caught while the build stage reopened the new groom surfaces here, after the
    // simulation rebuild.
    if (build.reopen_error) std::rethrow_exception(build.reopen_error);
    const std::uint64_t bytes = build.packed_bytes;
    // Bits per segment: 1000 bytes over 400 segments gives 20. max(1, ...) stops zero segments
    // from dividing by zero.
    out.average_bits = 8.0 * static_cast<double>(bytes) / static_cast<double>(std::max<std::uint64_t>(1, segments));
  }

  // 11. Bind metadata, with a new bind resource.
  if (build.bind_res) {
    RegroomBindMeta meta;
    // max_vertex is the last entry of level 0's list, and stays 0 when there is no level or it is
    // empty.
    if (!build.vertex_lists.empty() && !build.vertex_lists[0].empty()) meta.max_vertex = build.vertex_lists[0].back();
    // One count per level, in the build's level order.
    for (const vec<std::uint16_t>& l : build.vertex_lists) meta.unique_vertex_counts.push_back(l.size());
    out.bind_meta = std::move(meta);
  }

  out.interpolated_points = pm;
  out.skin_points = ps;
  out.skin_strands = plan.skin_list.size();
  out.strands = n;
  out.segments = segments;
  out.block_size = decimation_block_size(n);
  out.groom = std::move(build.groom);
  out.bind = std::move(build.bind);
  out.bind_res = std::move(build.bind_res);
  out.worst = moving.worst;
  out.added = plan.added.size();
  out.removed = plan.removed;
  out.moving = plan.moving_list.size();
  return out;
}

RegroomResult regroom_strands(const guided::GuidedGroom& groom, std::span<const P3> points,
                              std::span<const std::uint64_t> counts, const strands::StrandHead& head,
                              std::uint64_t lod_count, double density, std::uint64_t seed) {
  // Only the head's LOD0 points feed the stages' root placement.
  const std::span<const P3> h(head.levels[0].points);
  // What the written resources could not hold, before any work: non-finite points (packed as
  // offsets of zero), a group with more guides than new strands can number, a trailer the
  // rebuilds could not move.
  if (!finite_on_pool(points)) value_error(guided::kNonFinitePointText);
  if (!all_finite(h)) value_error(guided::kNonFiniteHeadText);
  check_group_guide_numbers(groom.sim);
  fmt::strand_set_trailer(groom.groom);
  fmt::strand_set_trailer(groom.bind);
  // Order matters: regroom_skin clears unchanged flags in plan, and regroom_result later reads
  // them through skin_strands_unchanged.
  RegroomPlan plan = regroom_plan(groom, points, counts, h, lod_count, seed);
  RegroomSkin skin = regroom_skin(groom, plan, head, lod_count);
  RegroomMoving moving = regroom_moving(groom, plan, h);
  RegroomBuild build = regroom_build(groom, plan, skin, moving, head, lod_count, density);
  return regroom_result(plan, skin, std::move(moving), std::move(build));
}

}  // namespace vh::regroom

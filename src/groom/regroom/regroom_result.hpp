// Regroom, fifth stage and the whole body.
//
//   RegroomResult r = regroom_strands(groom, points, counts, head, lod_count, density, seed);
//
// regroom_strands runs the five stages (plan, skin-bound strands, moving strands, rebuilt groom
// and bind set, simulation) and returns the result record. The fifth stage rebuilds the
// simulation resource that the guide encoding produced: the word tables of the skin-bound and
// moving points (276, 288), the decimation block ends (516, 528, 540), the running segment
// totals (552), the single point and strand totals (564 .. 624) and, only when the skin-bound
// strands changed, the skin-only grid (168, 180, 504). It then reopens the new groom to measure
// its packed streams. Failures are ValueErrors with the stages' texts.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"
#include "format/container.hpp"
#include "format/encodings.hpp"
#include "groom/guided/guided_groom.hpp"
#include "groom/regroom/regroom.hpp"
#include "groom/regroom/regroom_build.hpp"
#include "groom/regroom/regroom_moving.hpp"
#include "groom/regroom/regroom_skin.hpp"
#include "strands/head.hpp"

namespace vh::regroom {

// Strands per decimation block limit: at most this many blocks.
inline constexpr std::uint64_t kMaxDecimationBlocks = 200;

struct SkinOnlyGrid {
  P3 size{0.0, 0.0, 0.0};
  P3 centre{0.0, 0.0, 0.0};
};

struct RegroomBindMeta {
  std::uint16_t max_vertex = 0;
  vec<std::uint64_t> unique_vertex_counts;  // per level, level 0 first
};

struct RegroomResult {
  std::optional<SkinOnlyGrid> grid;
  std::uint64_t interpolated_points = 0;  // Pm
  std::uint64_t skin_points = 0;          // Ps
  std::uint64_t skin_strands = 0;         // Ns
  std::uint64_t strands = 0;              // N
  std::uint64_t segments = 0;             // Ps + Pm - N
  std::uint64_t block_size = 0;           // B
  double average_bits = 0.0;
  format::ResourceBytes groom, sim, bind;
  std::optional<format::ResourceBytes> bind_res;
  std::optional<RegroomBindMeta> bind_meta;
  double worst = 0.0;  // metres
  std::uint64_t added = 0, removed = 0, moving = 0;
};

// Per 32-position word: the item holding its first position, then its end-of-item mask, as
// little-endian u32 pairs.
Buf<std::uint8_t> word_table_bytes(const format::BitOffsets& marks);

// Decimation blocks of n strands: B = ceil(n / 200) strands a block, K = ceil(n / B) blocks;
// the strand each block ends at.
std::uint64_t decimation_block_size(std::uint64_t n);
vec<std::uint64_t> decimation_block_last(std::uint64_t n);
// Per block: min(cumulative skin points through its last strand + 126, total).
vec<std::uint32_t> skin_block_ends(std::span<const std::uint64_t> cumulative, std::span<const std::uint64_t> last,
                                   std::uint64_t total);
// Per block, m the cumulative moving points through its last strand: min(m + floor(m / 31) +
// 126, cap) with cap = total + ceil(total / 31).
vec<std::uint32_t> moving_block_ends(std::span<const std::uint64_t> cumulative, std::span<const std::uint64_t> last,
                                     std::uint64_t total);
// A one-element CPU array: the value, then 12 zero bytes.
Buf<std::uint8_t> single_value_array(std::uint32_t value);
// Every skin-list pair a kept current strand at its own place, its points unmoved.
bool skin_strands_unchanged(const RegroomPlan& plan);
// The skin list's points as stored: decoded offsets plus roots, strand after strand.
Buf<P3> skin_points_on_head(const RegroomSkin& skin);

// The fifth stage.
RegroomResult regroom_result(const RegroomPlan& plan, const RegroomSkin& skin,
                             RegroomMoving&& moving, RegroomBuild&& build);

// The whole body; `counts` add up to the rows of `points` (checked by the caller). Before the
// stages it refuses non-finite points or head LOD0 vertices (guided::kNonFinitePointText,
// kNonFiniteHeadText), a group of more guides than new strands can number
// (check_group_guide_numbers) and groom or bind set trailers a rebuild could not move.
RegroomResult regroom_strands(const guided::GuidedGroom& groom, std::span<const P3> points,
                              std::span<const std::uint64_t> counts, const strands::StrandHead& head,
                              std::uint64_t lod_count, double density, std::uint64_t seed);

}  // namespace vh::regroom

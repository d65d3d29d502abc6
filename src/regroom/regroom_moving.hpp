// Regroom, third stage (moving strands): the guides of added moving strands.
//
//   vec<NewStrandGuides> g = new_strand_guides(tables, guide_points, blocks, strands);
//
// Per added moving strand, from its block's follow rows: the three guides of its group whose
// points lie nearest (summed squared distances over the strand's anchored points) and
// inverse-cost weights. Runs on the worker pool; results in input order.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "core/memory.hpp"
#include "core/views.hpp"
#include "follow/fit.hpp"
#include "regroom/regroom.hpp"

namespace vh::regroom {

inline constexpr const char* kMovingFoldsBackText = "Some moving strands fold back onto themselves: smooth them";
inline constexpr const char* kGroupWithoutGuidesText = "A new strand's group has no guides";
inline constexpr const char* kBlockPastRowsText =
    "The resource is damaged: a moving strand's block reaches past the simulation's follow rows";
inline constexpr const char* kGuidePastPointsText =
    "The resource is damaged: a guide reaches past the simulation's guide points";

// Kind words at or above this mark a group that is not guided.
inline constexpr std::uint32_t kUnguidedKind = 65536;
// Follow rows per block.
inline constexpr std::size_t kBlockRows = 256;

// One follow row of the simulation (16 bytes).
struct FollowRow {
  std::uint32_t row;
  std::int32_t first_anchor;
  std::int32_t second_anchor;
  std::uint32_t group;
};
static_assert(sizeof(FollowRow) == 16);

// The simulation's follow tables: the rows, and per group its kind word, first guide point,
// guide stride and guide count.
struct FollowTables {
  std::span<const FollowRow> rows;
  std::span<const std::uint32_t> kind, first, stride, guide_count;
};

struct NewStrandGuides {
  std::uint32_t guide_a = 0, guide_b = 0, guide_c = 0;  // guide numbers inside the group
  std::uint8_t weight_a = 255, weight_b = 0;            // 1/255 units; the third gets the rest
  bool operator==(const NewStrandGuides&) const = default;
};

// The inverse-cost weights of three ascending costs (255, 0 unless their pair-product sum is
// positive and finite).
std::pair<std::uint8_t, std::uint8_t> inverse_cost_weights(double d0, double d1, double d2) noexcept;

// Per strand (block `blocks[k]`, points `strands.strand(k)`): its guides. ValueErrors:
// kGroupWithoutGuidesText for a guided group without guides (the first such strand in input
// order), kBlockPastRowsText / kGuidePastPointsText for tables that reach past their data.
vec<NewStrandGuides> new_strand_guides(const FollowTables& tables, std::span<const P3> guide_points,
                                       std::span<const std::uint32_t> blocks, const StrandsView& strands);

// A fitting failure as regroom reports it: its own fold-back text, otherwise the fitter's.
std::string regroom_moving_error_text(const follow::MovingStrandsError& e);

// Guide points moved by displacements: per row up to the shorter length, each coordinate
// float32(float64(point) + displacement).
Buf<F3> moved_guide_points(std::span<const F3> points, std::span<const P3> displacements);

}  // namespace vh::regroom

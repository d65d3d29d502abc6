// Regroom, third stage: the strands that move with the simulation.
//
//   RegroomMoving m = regroom_moving(groom, plan, head_points);
//
// It carries the edits of kept moving strands into the simulation's guides (the guide tables of
// the points' displacements, roots kept), encodes the moved guides, gives every added moving
// strand the guides of its source's block (new_strand_guides: per strand the three guides of
// its group whose points lie nearest, summed squared distances over its anchored points, with
// inverse-cost weights; worker pool, results in input order), assembles the follow of the new
// order's moving strands, refits it to their targets (stored values kept where the moved guides
// still place a kept point on its target) and packs it. Kept strands whose points moved lose
// their unchanged flag in the plan. Failures are ValueErrors with the texts below or those of
// the guide encoding, the follow assembly, the fit and the packer.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "core/memory.hpp"
#include "core/views.hpp"
#include "groom/follow/fit.hpp"
#include "groom/follow/follow.hpp"
#include "format/container.hpp"
#include "format/packed.hpp"
#include "groom/guided/guided_groom.hpp"
#include "groom/regroom/regroom.hpp"

namespace vh::regroom {

inline constexpr const char* kMovingFoldsBackText = "Some moving strands fold back onto themselves: smooth them";
inline constexpr const char* kGroupWithoutGuidesText = "A new strand's group has no guides";
inline constexpr const char* kBlockPastRowsText =
    "The resource is damaged: a moving strand's block reaches past the simulation's follow rows";
inline constexpr const char* kGuidePastPointsText =
    "The resource is damaged: a guide reaches past the simulation's guide points";

inline constexpr const char* kGroupGuideNumbersText =
    "A simulation group has more than 65,536 guides: new moving strands name their guides with 16 bits";
// Guides of one group that 16-bit guide numbers can name.
inline constexpr std::uint64_t kMaxGroupGuides = 65536;

// Kept moving points closer than this to their placement are unchanged.
inline constexpr double kFollowUnchanged = 0.000001;
// Refitted moving strands may miss their targets by this much.
inline constexpr double kMovingFitTolerance = 0.0015;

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

// Refuses (kGroupGuideNumbersText) a simulation with a guided group of more than
// kMaxGroupGuides guides: an added moving strand stores its guides' numbers in 16 bits.
void check_group_guide_numbers(const format::Resource& sim);

// A fitting failure as regroom reports it: its own fold-back text, otherwise the fitter's.
std::string regroom_moving_error_text(const follow::MovingStrandsError& e);

// Guide points moved by displacements: per row up to the shorter length, each coordinate
// float32(float64(point) + displacement).
Buf<F3> moved_guide_points(std::span<const F3> points, std::span<const P3> displacements);

// The follow tables read from a simulation resource (owned; `view()` for new_strand_guides).
struct SimFollowTables {
  vec<FollowRow> rows;
  vec<std::uint32_t> kind, first, stride, guide_count;
  FollowTables view() const { return {rows, kind, first, stride, guide_count}; }
};
// Streams 312, 264, 144 and 156, and per group (entry of 264) the number of guides whose run
// tag names it.
SimFollowTables sim_follow_tables(const format::Resource& sim);

// The edited follow points of the kept moving strands (step one of the stage).
struct EditedFollow {
  Buf<P3> edited;                 // per current follow point: the call's point or the stored one
  Buf<P3> delta;                  // per current follow point: edited minus stored
  vec<std::uint8_t> kept;         // per current follow strand: 1 when it was matched
};
// Per kept follow strand, each point after the first: the matched new point minus the strand's
// translation onto the head, where it moved by 1e-6 m or more from the stored placement (NaN
// counts as moved; the strand then loses its unchanged flag), else the stored placement.
EditedFollow edited_follow_points(const guided::GuidedGroom& groom, RegroomPlan& plan,
                                  std::span<const P3> translations);

struct RegroomMoving {
  follow::StrandFollow follow;            // the fitted follow of the moving list (no resolution)
  format::PackedStrands packed;           // its stored values (streams, widths, byte offsets)
  vec<std::uint8_t> blocks;               // per moving strand: its block of follow rows
  vec<std::uint64_t> follow_guides;       // per moving strand: its stream-4 element
  vec<NewStrandGuides> added_guides;      // per added moving strand, in moving-list order
  format::ResourceBytes sim;              // the simulation data with the moved guides
  Buf<F3> guide_points;                   // the moved guide points
  Buf<follow::F4> guide_frames;           // and their frames
  Buf<P3> translations;                   // per moving strand: onto the head
  Buf<P3> targets;                        // per moving point: float32-rounded, widened back
  double worst = 0.0;                     // the largest fitting error (m), NaN ignored
};

// The third stage, on the head points the plan was made with; clears `plan.unchanged` of kept
// follow strands whose points moved.
RegroomMoving regroom_moving(const guided::GuidedGroom& groom, RegroomPlan& plan, std::span<const P3> head_points);

}  // namespace vh::regroom

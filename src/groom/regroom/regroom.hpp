// Regroom, first stage: a loaded groom's strands against a new strand set made by the caller.
//
//   RegroomPlan plan = regroom_plan(groom, points, counts, head_points, lod_count, seed);
//
// It checks the call, takes the current strands on the head (skin-bound strands, then follow
// strands), matches every new strand to the current strand that comes back in place (root
// within 0.05 mm, same point count) along the longest chain that keeps the order of both sets
// (cheapest among the longest), gives every new strand without a match a source (the current
// strand nearest in shape) and that source's point count, and sets the new strand order: kept
// strands in render order, added strands placed among them by a seeded stream.
//
// Later stages read the plan; it keeps a view of the caller's new points, which must outlive it.
// Every failure is a ValueError with one of the texts below (or the head's text).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"
#include "groom/guided/guided_groom.hpp"
#include "geometry/kdtree/kdtree.hpp"

namespace vh::regroom {

inline constexpr const char* kComplexStructureText =
    "These strands move in a way that can't take new strands or lose any: load them with Keep It Moving off";
inline constexpr const char* kTooFewPointsText = "Some strands have fewer than two points";
inline constexpr const char* kNoStrandsText = "Regroom needs at least one strand";
inline constexpr const char* kNothingToCopyText = "The groom has no strands for new strands to copy";

// Squared reach of a root match: (0.05 mm)^2.
inline constexpr double kMatchReach2 = 2.5e-9;
// Stream constant of the added strands' priorities.
inline constexpr std::uint64_t kPlacementSeedKey = 0x910A2DEC89025CC1ull;
// Points per strand in a shape key.
inline constexpr std::size_t kShapePoints = 8;
// Candidates computed per block of new strands before the chain takes them (at least one
// strand per block): bounds the memory of dense clumps of roots.
inline constexpr std::size_t kCandidateBlock = std::size_t(1) << 20;

// A strand set as flat points with per-strand counts and start offsets.
struct StrandsView {
  std::span<const P3> points;
  std::span<const std::size_t> counts;
  std::span<const std::size_t> offsets;
  std::span<const P3> strand(std::size_t i) const { return points.subspan(offsets[i], counts[i]); }
};

// One candidate of a new strand: a current strand and the summed squared point distances.
struct Candidate {
  std::uint32_t current;
  double cost;
};

// The candidates of the new strands [first, first + items): item i owns
// items[offsets[i] .. offsets[i + 1]).
struct CandidateBlock {
  std::size_t first = 0;
  vec<std::size_t> offsets;
  vec<Candidate> items;
};

// Visits the current roots within kMatchReach2 of the query's root (near child first, the far
// child when its splitting plane is in reach, bounds inclusive) and appends every one whose
// strand has the query's point count, with its cost, in visiting order. The tree is over
// `roots` (one per current strand) and must not be empty.
void near_root_candidates(const kd::KdTree& tree, std::span<const P3> roots, std::span<const P3> query,
                          const StrandsView& current, vec<Candidate>& out);

// A first pass over the new strands (worker pool, input order): per strand its number of
// candidates and its first kInlineCandidates candidates, so that only strands with more need a
// second visit.
inline constexpr std::size_t kInlineCandidates = 2;
struct CandidateScan {
  vec<std::size_t> counts;
  vec<std::array<Candidate, kInlineCandidates>> first;
};
CandidateScan candidate_scan(const kd::KdTree& tree, std::span<const P3> roots, const StrandsView& fresh,
                             const StrandsView& current);

// The candidate lists of new strands [first, last) (worker pool, input order) from their scan.
CandidateBlock match_candidates_job(const kd::KdTree& tree, std::span<const P3> roots, const StrandsView& fresh,
                                    const StrandsView& current, const CandidateScan& scan, std::size_t first,
                                    std::size_t last);

// The longest chain of candidate pairs increasing in both indices, the cheapest among the
// longest (ties as the Fenwick table of prefix maxima meets them). Blocks are fed in new-strand
// order; `finish` walks the chain back.
class ChainBuilder {
 public:
  explicit ChainBuilder(std::size_t current_count);
  void add_block(const CandidateBlock& block);
  struct Result {
    vec<std::int64_t> new_match;      // per new strand: its current strand or -1
    vec<std::int64_t> current_match;  // per current strand: its new strand or -1
    std::uint64_t length = 0;
    double cost = 0.0;
  };
  Result finish(std::size_t new_count) const;
  // Records alive now (for the memory bound).
  std::size_t live_records() const { return records_.size() - free_.size(); }

 private:
  struct Record {
    std::size_t fresh;
    std::uint32_t current;
    std::uint32_t refs;
    std::int64_t pred;  // -1: none
  };
  struct Entry {
    std::uint64_t length = 0;  // 0: empty
    double cost = 0.0;
    std::int64_t record = -1;
  };
  std::int64_t new_record(std::size_t fresh, std::uint32_t current, std::int64_t pred);
  void retain(std::int64_t r) {
    if (r >= 0) ++records_[static_cast<std::size_t>(r)].refs;
  }
  void release(std::int64_t r);

  vec<Entry> table_;  // positions 1 .. S + F (slot 0 unused)
  vec<Record> records_;
  vec<std::int64_t> free_;
  Entry best_;
  // Per candidate of the current strand: what its lookup found.
  struct Noted {
    std::uint64_t length;
    double cost;
    std::int64_t pred;
    std::int64_t record;
  };
  vec<Noted> noted_;
};

// The matching of new strands to current strands: candidates in blocks of at most
// kCandidateBlock (at least one strand each), taken by the chain in new-strand order.
ChainBuilder::Result match_strands(const StrandsView& current, const StrandsView& fresh);

// One shape key per strand: the strand resampled by arc length to 8 points, their 24
// coordinates in order.
Buf<kd::D24> strand_shape_keys(std::span<const P3> points, std::span<const std::size_t> counts);

// Per added strand (new strands `added`, ascending): its source (the current strand nearest in
// shape, ties to the lower index), its target count (the source's) and its points resampled to
// it (its own points, bit for bit, when the counts agree). kNothingToCopyText when there are
// added strands but no current strand.
struct AddedStrands {
  vec<std::uint32_t> source;
  vec<std::size_t> target, offsets;
  Buf<P3> points;
};
AddedStrands added_strands(const StrandsView& current, const StrandsView& fresh, std::span<const std::size_t> added);

// A pair of the new strand order: kind 0 a kept strand (index = its current strand), kind 1 an
// added strand (index = its place in the added list).
struct OrderPair {
  std::uint32_t kind;
  std::uint64_t index;
  bool operator==(const OrderPair&) const = default;
};

// The entries sorted stably by priority, ascending in the IEEE total order: an entry after the
// entries before it whose priority is at most its own. Returns the permutation (entry numbers).
vec<std::size_t> order_by_priority(std::span<const double> priority);

struct RegroomPlan {
  // Current strands on head level 0: S skin-bound, then F follow.
  std::size_t skin = 0, follow = 0;
  Buf<P3> current_points;
  vec<std::size_t> current_counts, current_offsets;
  Buf<P2> current_uvs;
  Buf<P3> current_guides_on_head;  // per current follow strand: guides_on_head of the plan's head
  vec<std::array<std::uint32_t, 3>> skin_records, follow_records;  // streams 452 and 468
  vec<std::uint32_t> render_keys, render_order, render_position;
  // New strands (the caller's points).
  std::span<const P3> new_points;
  vec<std::size_t> new_counts, new_offsets;
  // Matching.
  vec<std::int64_t> new_match, current_match;
  std::uint64_t chain_length = 0;
  double chain_cost = 0.0;
  vec<std::size_t> added;  // new strands without a match, ascending
  std::size_t removed = 0;
  // Per added strand: its source, target count and resampled points.
  vec<std::uint32_t> added_source;
  vec<std::size_t> added_target, added_offsets;
  Buf<P3> added_points;
  // The new strand order, its sources, and the skin and moving lists (positions in the order).
  vec<OrderPair> order;
  vec<double> priority;  // per pair
  vec<std::uint32_t> source;
  vec<std::size_t> skin_list, moving_list;
  vec<std::uint8_t> unchanged;  // per current strand

  std::size_t current_count() const { return skin + follow; }
  StrandsView current() const { return {current_points, current_counts, current_offsets}; }
  StrandsView fresh() const { return {new_points, new_counts, new_offsets}; }
};

// The points of one pair of the new order: the matched new strand's points as the call gives
// them for a kept strand, the resampled points for an added one.
std::span<const P3> regroom_strand_points(const RegroomPlan& plan, const OrderPair& pair);

// The first stage. `counts` add up to the rows of `points` (checked by the caller).
RegroomPlan regroom_plan(const guided::GuidedGroom& groom, std::span<const P3> points,
                         std::span<const std::uint64_t> counts, std::span<const P3> head_points,
                         std::uint64_t lod_count, std::uint64_t seed);

}  // namespace vh::regroom

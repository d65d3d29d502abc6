// Donor ranking: candidate donors (D donors of S sample points each) ordered best match first
// by their symmetric mean nearest-point distance to a set of hair points.
//
// A donor's score is its forward score (the mean, over its samples in order, of the distance to
// the nearest hair point) plus its backward term (the sum, over the hair points in order, of the
// distance to the nearest of its samples, divided by max(n, 1)); the division comes first, then
// the addition. Distances are sqrt((dx² + dy²) + dz²); nearest points are kd-tree searches from
// point 0, ties to the lower index.
//
// Forward scores are computed for every donor when the ranker is made (on the worker pool, one
// slot per donor); the backward term only for a donor taken from the forward order, which
// happens while the heap of taken donors is empty or its best score is above the next forward
// score. No kd-tree outlives the step that builds it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"
#include "geometry/kdtree/boxed.hpp"
#include "geometry/kdtree/kdtree.hpp"

namespace vh::hair_mesh {

struct ScoredDonor {
  double score;
  std::uint64_t donor;
};

// Heap order: the smaller score in the IEEE total order first, then the lower donor index.
bool donor_before(const ScoredDonor& a, const ScoredDonor& b) noexcept;

struct DonorRanker {
  vec<ScoredDonor> heap;          // taken, not yet yielded; a binary min-heap under donor_before
  vec<P3> hair_points;            // n rows
  vec<P3> samples;                // D * S rows; donor d owns rows d*S .. d*S + S - 1
  vec<double> forward;            // D forward scores, by donor index
  vec<std::uint64_t> order;       // donor indices by forward score (stable, IEEE total order)
  std::uint64_t samples_per_donor = 0;
  std::uint64_t cursor = 0;       // donors taken from `order` so far
};

// The distances from each of `points`, summed in order, to its nearest point of `rows` (a tree
// over them, at least one point, and its tight-box copy when the rows are finite, else an empty
// one), the sum divided by `divisor`.
double donor_mean_distance(std::span<const P3> rows, const kd::KdTree& tree, const kd::KdBoxed& boxed,
                           std::span<const P3> points, double divisor);

// Builds the ranker over copies of the hair points and the samples (S per donor; D = rows / S,
// 0 when S is 0). Runs the forward scores on the worker pool. ValueError when donors with
// samples meet an empty set of hair points, or a tree would hold 2^32 points or more.
DonorRanker make_donor_ranker(vec<P3> hair_points, vec<P3> samples, std::uint64_t samples_per_donor);

// The next donor in ascending score, or nothing once every donor has been yielded.
std::optional<ScoredDonor> donor_ranker_next(DonorRanker& r);

}  // namespace vh::hair_mesh

// Moving-strand clustering: the simulated guides of one moving class and the binding of every
// class strand to its three nearest guides.
//
// Every strand of a class has the same point count n. Its shape is compared through a
// descriptor of 24 values: its points at eight sample positions (root, second point, then six
// points spread along the strand up to the tip). A seeded k-means over at most 20000 sampled
// descriptors with at most 2000 centres (exactly ten iterations) gives the clusters; the strand
// nearest to each centre that does not fold back becomes a guide.
//
//   MovingClusters mc = cluster_moving_strands(points, points.size(), n, seed);  // or kFoldBackText
//   vec<format::SimQuad> table = strand_sample_positions(n, 1);
//
// Equal points and seeds give equal results at any thread count: the descriptors, the
// assignments and the binding run one strand per task on the worker pool, the sums, the
// centres, the representatives and the random draws on the calling thread.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"
#include "groom/follow/follow.hpp"
#include "format/container.hpp"
#include "geometry/kdtree/kdtree.hpp"

namespace vh::moving {

inline constexpr const char* kFoldBackText =
    "The moving strands fold back onto themselves: smooth them, or raise Still Below";

// Seed offsets of the two random streams of the clustering (sample, initial centres).
inline constexpr std::uint64_t kSampleSeed = 0x975835de1c9756ceull;
inline constexpr std::uint64_t kCentreSeed = 0x1d0b14e4db018fedull;
// Limits of the k-means.
inline constexpr std::size_t kMaxSample = 20000;
inline constexpr std::size_t kMaxClusters = 2000;
inline constexpr std::size_t kIterations = 10;
// Consecutive sample points of a strand that does not fold back are further apart than this.
inline constexpr double kMinSpread = 1e-5;

using SamplePositions = std::array<std::size_t, 8>;
// A guide: a representative strand's points at the eight sample positions, root first.
using GuideShape = std::array<P3, 8>;
using follow::GuideTriple;  // three guide numbers, nearest first
using follow::WeightPair;   // weights of the first two guides out of 255

struct MovingClusters {
  Buf<GuideShape> guide_shapes;    // per guide, in the order of the final centres
  Buf<GuideTriple> guide_triples;  // per strand: its three nearest guides, nearest first
  Buf<WeightPair> guide_weights;   // per strand: weights of the first two out of 255
};

// What the clustering went through, for the tests.
struct ClusterTrace {
  vec<std::size_t> sample;           // the sampled strand numbers, in the order drawn
  vec<std::size_t> initial;          // sample positions of the initial centres, in the order drawn
  vec<kd::D24> centres;              // the final centres
  Buf<std::size_t> assignment;       // final centre of every strand
  Buf<std::uint8_t> spread;          // 1 where a strand passes the spread check
  vec<std::size_t> representatives;  // per guide: its strand number
};

// The eight sample positions of a strand of n points: 0, 1, then rint(k (n - 2) / 6) + 1 for
// k = 1 .. 6 (half to even, negative counting as 0), the last being n - 1 for n >= 2.
SamplePositions sample_positions(std::size_t n) noexcept;

// The 24 coordinates of strand `strand` (points strand * n ..) at the sample positions. The
// caller keeps (strand + 1) * n within the points and the positions below n.
kd::D24 strand_descriptor(std::span<const P3> points, std::size_t n, const SamplePositions& pos,
                          std::size_t strand) noexcept;

// True when all seven distances between consecutive sample points are greater than 1e-5 m (a
// NaN distance fails); a strand that fails folds back.
bool descriptor_spread_ok(std::span<const P3> points, std::size_t n, const SamplePositions& pos,
                          std::size_t strand) noexcept;

// The point template of a class for the simulation resource: 256 entries, entry i for point i
// below min(n, 256): (k, pos[k] - i, pos[k + 1] - i, cls) with k the last sample position not
// after i, and (7, pos[7] - i, 1, cls) past the last one; the rest zero.
vec<format::SimQuad> strand_sample_positions(std::size_t n, std::uint32_t cls);

// Clusters the S = count / n strands of points[0 .. count) (points past S n are ignored).
// ValueError kFoldBackText when no strand passes the spread check (S = 0 included). n below 2
// or a count past the points is an internal fault (the lay-out passes n >= 8). `trace`, when
// given, receives the intermediate results.
MovingClusters cluster_moving_strands(std::span<const P3> points, std::size_t count, std::size_t n,
                                      std::uint64_t seed, ClusterTrace* trace = nullptr);

// The number of clusters for S strands: rint(0.1 S), 3 below 4, then at most S and 2000.
std::size_t cluster_count(std::size_t strands) noexcept;

}  // namespace vh::moving

// Cloth regions: the polyline helpers that regions and guides share (clamped table lookup,
// projection onto a path, resampling by arc length), the height profile of one strip, the
// merging of small mesh pieces into one region, and the strip regions of a hair mesh's first
// level of detail (`assign_regions`).
//
// Plain C++ without Python types. Arithmetic is written in the order it is evaluated (sums left
// to right, no contraction); sorts use TotalLess; every result is the same at any thread count.
#pragma once
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "simulation/colliders/colliders.hpp"
#include "core/memory.hpp"
#include "core/views.hpp"
#include "geometry/kdtree/kdtree.hpp"

namespace vh::regions {

// --- polylines ---------------------------------------------------------------------------------

// The table (xs ascending, ys at least as long) at x, piecewise linear and held constant beyond
// both ends: 0 for an empty table; ys[0] for x <= xs[0] (and for every x of a one-knot table);
// ys[n - 1] for x >= xs[n - 1]; otherwise, with i the number of leading knots <= x (capped at
// n - 1), ys[i] when xs[i] - xs[i - 1] is 0, else ys[i - 1] + (ys[i] - ys[i - 1]) *
// ((x - xs[i - 1]) / dx). An inner knot gives its own value; of equal knots the last one's.
// A NaN x gives NaN.
double interp_clamped(double x, std::span<const double> xs, std::span<const double> ys);
// Its last step, for a caller that already knows i, the number of leading knots <= x, of a
// table of at least two knots with xs[0] < x < xs[n - 1].
double interp_bracketed(double x, std::size_t i, std::span<const double> xs, std::span<const double> ys);

// For every query its distance to the polyline `path` and the arc position of its closest place
// on it as a fraction of the path's length, in query order (worker pool). Per segment, in path
// order: t = (q - a) . d / (d . d) clamped to [0, 1] (NaN stays NaN), e = |q - (d t + a)|²,
// taken when e < best strictly; so ties go to the earlier segment and a zero-length segment
// never wins. No segment (fewer than two points, or all of length 0): distance +inf, position 0.
struct PathProjection {
  Buf<double> distances;
  Buf<double> positions;
};
PathProjection project_onto_path(std::span<const P3> queries, std::span<const P3> path);

// The points of the polyline at the given fractions of its arc length, one per fraction in
// order, coordinate by coordinate through interp_clamped over the knots s_j / L; fractions
// beyond [0, 1] give the nearer end. An empty polyline gives (0, 0, 0); a polyline of total
// length 0 (one point, or all points in one place) gives its first point for every fraction.
Buf<P3> resample_at_fractions(std::span<const P3> points, std::span<const double> fractions);

// The Euclidean distance sqrt((dx² + dy²) + dz²) between two points.
inline double point_distance(const P3& a, const P3& b) noexcept {
  const double dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
  return std::sqrt((dx * dx + dy * dy) + dz * dz);
}

// --- strip profile -----------------------------------------------------------------------------

constexpr std::size_t kProfileLevels = 25;
using ProfileColumn = std::array<double, kProfileLevels>;

// The hair of one strip summarised over 25 height levels from hi (level 0) to lo (level 24).
struct StripProfile {
  ProfileColumn heights;        // hi + (j / 24) (lo - hi)
  ProfileColumn median_angle;   // smoothed, then clamped to within 10 degrees of its median
  ProfileColumn low_angle;      // 10th percentile of the angles, smoothed
  ProfileColumn high_angle;     // 90th percentile of the angles, smoothed
  ProfileColumn median_radius;  // smoothed
};

// The profile of the samples (height, shifted angle, radial distance; the shortest of the three
// lengths counts) between hi and lo. The band of a level holds the samples within m of its
// height, m = max((hi - lo) / 24, 0.004), doubled until two levels hold 3 samples or m exceeds
// (hi - lo) + 0.1; the doubling also ends when (hi - lo) + 0.1 is not finite.
StripProfile strip_profile(std::span<const double> heights, std::span<const double> angles,
                           std::span<const double> radii, double hi, double lo);

// --- small-piece merging -----------------------------------------------------------------------

// Moves every piece whose area is below half an average region, (T / n) * 0.5 > A_p (T the area
// of all vertices), wholly into the region holding most of its area (ties and a piece without
// area to the lowest region). Vertex i (below the shortest of pieces, regions and areas) adds
// its area to its piece's entry for its region, in vertex order; the result has one region per
// vertex below the shorter of pieces and regions. Regions must be below n (n at least 1).
// The area sums are kept per piece for the regions it touches only, not as a dense table.
Buf<std::uint32_t> piece_region_areas(std::span<const P3> points, std::span<const Tri> triangles,
                                      std::span<const std::uint16_t> pieces, std::span<const std::uint32_t> regions,
                                      std::size_t n);
// The same with the vertex areas already measured (hair_mesh::vertex_areas of the mesh).
Buf<std::uint32_t> piece_region_areas(std::span<const double> areas, std::span<const std::uint16_t> pieces,
                                      std::span<const std::uint32_t> regions, std::size_t n);

// One piece of the merging: its vertices as (region << 32 | vertex) keys (sorted here), the
// vertex areas and the threshold (T / n) * 0.5. Small when the threshold is above the piece's
// area (its per-region sums, each in vertex order, added in region order); `region` is the one
// with the largest sum (the first of equal ones; 0 when no sum is positive).
struct PieceMerge {
  std::uint8_t small;
  std::uint32_t region;
};
PieceMerge merge_piece(std::uint64_t* begin, std::uint64_t* end, const double* areas, double threshold);

// --- strip regions -----------------------------------------------------------------------------

// One row of a strip: side 0 (the smaller angle) and side 1, both at the row's height.
using StripRow = std::array<P3, 2>;

struct StripRegions {
  vec<vec<StripRow>> strips;             // n strips of one row per row position, in region order
  Buf<std::uint32_t> vertex_regions;     // region of every level-0 vertex, after the merging
  vec<std::uint8_t> raised;              // per strip: 1 when its top kept a gap below 0.005
};

// Why no regions came out: kind 0 too little free hanging hair (not retried), kind 1 a region
// with fewer than 3 free hanging vertices; `count` is the strip count of the attempt.
constexpr std::uint8_t kTooLittleHair = 0;
// Free hanging vertices every region needs; with more than (free count / 3) regions some region
// is always short.
constexpr std::size_t kMinRegionSamples = 3;
constexpr std::uint8_t kEmptyStrip = 1;
struct RegionFailure {
  std::uint8_t kind;
  std::uint64_t count;
};
using RegionsResult = std::variant<StripRegions, RegionFailure>;

// The level-0 hair as the regions see it, independent of the strip count, gap and row
// positions: a retry with another count starts from here. `points` and `pieces` view the
// caller's lists, which must outlive the setup.
struct RegionSetup {
  std::span<const P3> points;
  std::span<const std::uint16_t> pieces;
  double cx = 0.0;   // head axis
  double cz = 0.0;
  double cut = 0.0;  // angle of the cut: the middle of the widest empty arc
  Buf<double> areas;        // vertex areas
  Buf<double> shifted;      // angle from the cut, in [0, 2 pi), per vertex
  Buf<double> radial;       // distance from the head axis, per vertex
  Buf<std::uint8_t> free;   // 1 for a free hanging vertex
  vec<std::uint32_t> order; // free hanging vertices by shifted angle (stable)
  Buf<double> fractions;    // running area fraction along `order`
  Buf<double> angles;       // shifted angle along `order`
  double total_area = 0.0;  // sum of `areas` in vertex order
  std::size_t free_with_area = 0;  // free hanging vertices of pieces with a vertex of non-zero area
  Buf<double> all_angles;   // shifted angles of all vertices but NaN ones, ascending
  vec<std::size_t> jumps;   // positions in `order` of the largest steps of `fractions`, a few
  Buf<std::uint32_t> by_angle;  // the vertex of every entry of `all_angles`
  bool fractions_ordered = false;  // `fractions` ascending without NaN
  // The pieces holding a free hanging vertex, by their smallest angle: their vertices in vertex
  // order (`piece_vertices` from `piece_start[j]` to `piece_start[j + 1]`) with each one's
  // place in `all_angles` (`piece_ranks`; kNoRank for a NaN angle), their free hanging vertex
  // count and the sum of their vertex areas in vertex order.
  static constexpr std::uint32_t kNoRank = 0xFFFFFFFFu;
  vec<std::size_t> piece_start;
  Buf<std::uint32_t> piece_vertices;
  Buf<std::uint32_t> piece_ranks;
  Buf<std::uint8_t> piece_entry_free;  // per entry: 1 for a free hanging vertex
  Buf<double> piece_heights;           // per entry: the vertex's height
  Buf<std::uint32_t> piece_free;
  Buf<double> piece_area;
};

// The setup of the first ten steps that do not depend on the strip count. Both masks must have
// one entry per point, pieces too, the head at least one point. Fails (kind 0) with fewer than
// 50 free hanging vertices (hanging and not not-free).
std::variant<RegionSetup, RegionFailure> prepare_regions(std::span<const P3> points, std::span<const Tri> triangles,
                                                         std::span<const std::uint16_t> pieces,
                                                         std::span<const P3> head,
                                                         std::span<const std::uint8_t> not_free,
                                                         std::span<const std::uint8_t> hanging);

// The regions and strips of n regions over a setup. `rows` are the row positions (finite), n is
// at least 1, `ears` may be empty; the gap d is 0.005 in a first pass and -0.005 in a raised
// pass, where a strip whose spine comes within `near_ears` of an ear keeps 0.005.
RegionsResult assign_regions(const RegionSetup& setup, std::span<const double> rows, std::size_t n,
                             std::span<const colliders::Capsule> skin, double d, std::span<const P3> ears,
                             double near_ears);

// How many region passes (boundaries, merging and sample counts) have run in this process: the
// counts that the quick tests above refuse run none. For tests of the retry loop's work.
std::size_t region_passes();
// Whether the quick tests above may settle a count (on by default; tests turn them off to run
// every count's pass); returns the previous setting.
bool set_region_shortcuts(bool on);

// Both stages in one call.
RegionsResult assign_regions(std::span<const P3> points, std::span<const Tri> triangles,
                             std::span<const std::uint16_t> pieces, std::span<const P3> head,
                             std::span<const double> rows, std::size_t n, std::span<const colliders::Capsule> skin,
                             std::span<const std::uint8_t> not_free, double d, std::span<const P3> ears,
                             double near_ears, std::span<const std::uint8_t> hanging);

}  // namespace vh::regions

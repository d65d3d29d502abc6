// Cloth generation: the hanging hair, the regions and hold values of every level of detail, the
// head capsules of the fitted head model and the lifting of the strips out of the colliders.
// Plain C++, no Python.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "bind/pieces.hpp"
#include "colliders/colliders.hpp"
#include "core/memory.hpp"
#include "core/views.hpp"
#include "headfit/headfit.hpp"
#include "kdtree/kdtree.hpp"
#include "regions/regions.hpp"

namespace vh::generate {

using colliders::Capsule;
using headfit::HeadShape;
using regions::StripRow;

// One level of detail of the hair mesh as the generation reads it: points and triangles whose
// corners all lie below the point count.
struct LevelMesh {
  std::span<const P3> points;
  std::span<const Tri> triangles;
};

// --- hanging hair -------------------------------------------------------------------------

inline constexpr double kTallPiece = 0.05;          // a piece taller than this (strictly) is tall
inline constexpr double kTallShare = 0.2;           // share of free hair in tall pieces (strictly above)
inline constexpr double kHeadGap2 = 0.000144;       // squared distance off the head (strictly above)
inline constexpr std::size_t kMinCandidates = 50;
inline constexpr std::int64_t kSectors = 36;

// The level-0 vertices that hang off the head: the blend mask, plus (unless `moving_only`) the
// free vertices of tall pieces or away from the head that lie above the median height of the
// blend-in hair in their sector around the head. Masks hold one byte per entry (non-zero =
// set). Without `moving_only` the pieces and both masks must cover every point and the head
// must have a point when the head-distance test runs. With `moving_only`, or with fewer than
// 50 candidates, the result is a copy of the blend mask (its own length).
Buf<std::uint8_t> select_hanging_hair(std::span<const P3> points, std::span<const std::uint16_t> pieces,
                                      std::span<const P3> head, std::span<const std::uint8_t> not_free,
                                      std::span<const std::uint8_t> blend, bool moving_only);

// --- level regions ------------------------------------------------------------------------

struct LevelRegions {
  vec<bind::MeshPieces> pieces;          // per level: its pieces (all 0 when the search failed)
  vec<Buf<std::uint32_t>> regions;       // per level: the strip of every vertex
};

// Carries the level-0 strip numbers over to every further level: each vertex takes the strip
// of its nearest level-0 vertex (ties to the lower number), then the level's small pieces move
// wholly into the strip holding most of their area. Level 0 keeps `pieces0` and
// `vertex_regions` (which must cover the level-0 points when another level has a vertex).
LevelRegions level_regions(std::span<const LevelMesh> levels, std::span<const std::uint16_t> pieces0,
                           std::span<const std::uint32_t> vertex_regions, std::size_t n);

// --- hold values --------------------------------------------------------------------------

inline constexpr double kFadeNear = 0.07;       // full weight up to here
inline constexpr double kFadeFar = 0.11;        // none from here
inline constexpr double kCellSize = 0.005;
inline constexpr double kNearRadius = 0.025;
inline constexpr double kFullNearArea = 0.0005;
inline constexpr double kCapFactor = 3.0;
inline constexpr double kAreaFloor = 1e-15;

// The points of one strip, two per row in row order (side 0 then side 1), with their tree.
struct StripPoints {
  Buf<P3> points;
  kd::KdTree tree;
};

struct HoldValues {
  vec<StripPoints> strips;
  vec<Buf<double>> values;   // per level, one per vertex
};

// The strip point set of every strip.
vec<StripPoints> strip_point_sets(std::span<const vec<StripRow>> strips);

// The blend weight of every vertex faded out between 0.07 and 0.11 m from its own strip's
// points. A strip without points counts as infinitely far (faded value 0).
Buf<double> faded_values(std::span<const P3> points, std::span<const std::uint32_t> regions,
                         std::span<const StripPoints> strips, std::span<const double> blend);

// Per level the faded values, capped near other mesh pieces on levels of several pieces.
// `regions`, `pieces` and `blend_in` hold one list per level, each covering its level.
HoldValues hold_values(std::span<const LevelMesh> levels, std::span<const vec<StripRow>> strips,
                       std::span<const Buf<std::uint32_t>> regions, std::span<const bind::MeshPieces> pieces,
                       std::span<const std::span<const double>> blend_in);

// The faded values of one level capped where other pieces lie near, cell by 5 mm cell. Cells
// are numbered by (piece, cx, cy, cz) ascending. `faded` holds one value per point; vertices
// past the pieces keep their faded value.
Buf<double> piece_overlap_cap(std::span<const P3> points, std::span<const Tri> triangles,
                              std::span<const std::uint16_t> pieces, std::span<const double> faded);

// (sum of areas, sum of area x value) over the cells within squared distance `radius2` of
// `query` (inclusive) whose piece differs from `piece`, summed in the tree's visiting order.
std::array<double, 2> near_other_group_means(const kd::KdTree& tree, std::span<const P3> centres, const P3& query,
                                             std::uint16_t piece, double radius2,
                                             std::span<const std::uint16_t> cell_pieces,
                                             std::span<const double> cell_areas,
                                             std::span<const double> cell_values);

// The capsule of each shape, in order, by the collider-row rule: unit axis = axis /
// axis_length (a zero or NaN length counts as 1e-12), start = centre - half length x unit axis,
// radii copied, length = max(2 x half length, 1e-6).
vec<Capsule> head_shape_capsule(std::span<const HeadShape> shapes);

// A new strip: rows 1 onward lifted out of the capsules by `gap` in one lift (side 0 before
// side 1 within a row); row 0 kept as it is. Strips of 0 or 1 rows come back as they are.
vec<StripRow> lift_strip_rows(std::span<const StripRow> strip, std::span<const Capsule> capsules, double gap);

inline constexpr double kHeadFitHoldThreshold = 0.05;  // hold strictly above makes a fit point
inline constexpr double kRaisedLiftGap = 0.005;
inline constexpr double kCommonLiftGap = 0.0015;

struct HeadCapsules {
  std::array<HeadShape, headfit::kHeadShapes> shapes;
  vec<Capsule> head;  // one per shape, in order
  vec<Capsule> all;   // the head capsules, then the body capsules
};

// Fits the head model to `covers` with the level-0 vertices whose hold value is above 0.05 as
// extra points (vertices below the smaller of the two counts, in order).
HeadCapsules fit_head_capsules(std::span<const P3> covers, std::span<const P3> points0,
                               std::span<const double> hold0, std::span<const Capsule> body);

// Every strip below the smaller of the strip count and raised's length: lifted out of the head
// capsules by 0.005 when it is raised and the second pass ran, then out of all capsules by
// 0.0015. Strips past raised's length are kept as they are.
vec<vec<StripRow>> lift_strips(std::span<const vec<StripRow>> strips, std::span<const std::uint8_t> raised,
                               bool second_pass, std::span<const Capsule> head, std::span<const Capsule> all);

}  // namespace vh::generate

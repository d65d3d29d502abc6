// The cloth survey of a polygon hair mesh: per vertex of every level of detail a hidden flag, a
// hair weight (facial-hair weight, 0 where hidden) and a survey weight in [0, 1] from the
// built-in boosted-tree classifier, plus the three-shape head model fitted to the upper head.
//
// The classifier reads 16 features per vertex (`survey_features`), each computed in float64 and
// rounded through float32. Its tree table (survey_table.hpp) is unpacked once per process into
// a `SurveyForest`; a row goes to a node's left child (the next node) when row[feature] <= value
// and to its `right` child otherwise (NaN goes right); the score is the logistic function of
// the base plus the leaf values, added one tree at a time in table order.
//
// Every parallel step writes slots owned by its index: the results are the same at any thread
// count. Plain C++ without Python types.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "simulation/colliders/colliders.hpp"
#include "core/memory.hpp"
#include "core/views.hpp"
#include "cloth/headfit/headfit.hpp"
#include "geometry/kdtree/batch.hpp"
#include "geometry/kdtree/kdtree.hpp"

namespace vh::survey {

// --- records of a level --------------------------------------------------------------------

inline constexpr std::size_t kSurveySectors = 24;
inline constexpr std::size_t kSurveyBands = 16;
inline constexpr std::size_t kSurveyBins = kSurveySectors * kSurveyBands;
inline constexpr std::size_t kSurveyFeatures = 16;

// One vertex measured against the head: nearest head vertex distance, smallest signed capsule
// distance (+inf without capsules), offset from the centre, its length and the direction bin
// (band + 16 x sector).
struct SurveyPoint {
  double head_distance;
  double capsule_distance;
  P3 offset;
  double reach;
  std::uint64_t bin;
};

// Per direction bin the largest reach of the level's vertices in it (0 for an empty bin).
using DirectionBins = std::array<double, kSurveyBins>;

// The summary of one mesh piece.
struct PieceSurvey {
  P3 lo{kInfinity, kInfinity, kInfinity};
  P3 hi{-kInfinity, -kInfinity, -kInfinity};
  std::uint64_t vertex_count = 0;
  double area = 0.0;
  double head_distance_sum = 0.0;
  double head_distance_max = 0.0;
  double head_distance_min = kInfinity;

  static constexpr double kInfinity = std::numeric_limits<double>::infinity();
};

// The scalars a feature row reads besides its vertex: of the call (ear level, head top) and of
// the level (lowest hair y and hair height).
struct SurveyScalars {
  double ear_level;
  double head_top;
  double hair_bottom;
  double hair_height;
};

using SurveyRow = std::array<double, kSurveyFeatures>;

// yaw = atan2(dx, dz), pitch = asin(clamp(dy / max(reach, 1e-9), -1, 1)); sector =
// floor((yaw + pi) / 2pi x 24) saturated to an unsigned integer, modulo 24; band = (pitch +
// pi/2) / pi x 16 truncated the same way, at most 15.
std::uint64_t survey_bin(const P3& offset, double reach);

// One SurveyPoint per vertex i < min(points, nearest), in parallel.
Buf<SurveyPoint> survey_points(std::span<const P3> points, std::span<const kd::NearestHead> nearest,
                               const P3& centre, std::span<const colliders::Capsule> capsules);

// The bins of a level's survey points in vertex order (NaN reaches leave their bin alone).
DirectionBins direction_bins(std::span<const SurveyPoint> survey);

// One record per piece number 0 .. (largest + 1), updated vertex by vertex in order; pieces,
// areas and survey hold one entry per point. NaN coordinates and head distances are skipped by
// the minima and maxima and summed by the sums.
vec<PieceSurvey> piece_surveys(std::span<const P3> points, std::span<const std::uint16_t> pieces,
                               std::span<const double> areas, std::span<const SurveyPoint> survey);

// The lowest y of the points (+inf for none) and max(highest - lowest, 1e-6); NaN skipped.
std::array<double, 2> hair_bottom_and_height(std::span<const P3> points);

// The 16 features of one vertex, each rounded through float32. A bin past the bins is an
// internal fault.
SurveyRow survey_feature_row(const P3& p, const SurveyPoint& sp, const PieceSurvey& piece, const SurveyScalars& s,
                             const DirectionBins& bins);

// One row per vertex i below min(points, pieces, survey), in parallel; a piece number past the
// piece surveys is an internal fault.
Buf<SurveyRow> survey_features(std::span<const P3> points, std::span<const std::uint16_t> pieces,
                               std::span<const SurveyPoint> survey, std::span<const PieceSurvey> piece_list,
                               const SurveyScalars& scalars, const DirectionBins& bins);

// --- the classifier -------------------------------------------------------------------------

inline constexpr std::uint8_t kSurveyLeaf = 255;

// One unpacked node: threshold (inner) or score (leaf), tested feature (255 for a leaf) and
// the index of the right child within its tree (0 in a leaf).
struct SurveyNode {
  double value;
  std::uint8_t feature;
  std::uint8_t right;
};

// A node as the scoring walk reads it: both children explicit, a leaf pointing at itself (its
// feature 0), so every row takes the same number of steps through a tree.
struct SurveyStep {
  double threshold;
  std::uint8_t feature;
  std::uint8_t left;
  std::uint8_t right;
};

// The trees back to back: tree t holds nodes[starts[t] .. starts[t + 1]) in pre-order, the same
// nodes as walk steps in `steps`, and `depths[t]` steps take every row of it to a leaf.
struct SurveyForest {
  vec<SurveyNode> nodes;
  vec<SurveyStep> steps;
  vec<std::uint32_t> starts;  // trees + 1 entries
  vec<std::uint8_t> depths;   // one per tree
  double base = 0.0;
  std::size_t trees() const { return starts.empty() ? 0 : starts.size() - 1; }
};

// Unpacks a packed table: blocks of a count byte n and n nodes of 10 bytes (feature, right,
// little-endian float64 value) back to back to the end. A block that runs past the end, a
// feature above 15 that is not 255, or an inner node whose next node or right child (which
// must lie past the next node) is not in its tree is an internal fault. A block of count 0 is
// an empty tree, which adds nothing to a score.
SurveyForest load_survey_forest(std::span<const std::uint8_t> table, double base);

// The built-in forest, unpacked on first use by exactly one caller (concurrent first callers
// wait for it) and shared read-only for the life of the process.
const SurveyForest& survey_forest();
// How many times the built-in table has been unpacked in this process (0 or 1).
std::size_t survey_forest_loads();

// Base plus leaves of one row, in tree order.
double survey_sum(const SurveyForest& forest, const double* row);
// 1 / (1 + exp(-sum)) per row, in parallel.
Buf<double> survey_scores(const SurveyForest& forest, std::span<const SurveyRow> rows);
// The same with the built-in forest.
Buf<double> survey_scores(std::span<const SurveyRow> rows);
// survey_features and survey_scores (built-in forest) in one pass: the rows are made a block at
// a time and scored at once, none kept. The same scores.
Buf<double> survey_feature_scores(std::span<const P3> points, std::span<const std::uint16_t> pieces,
                                  std::span<const SurveyPoint> survey, std::span<const PieceSurvey> piece_list,
                                  const SurveyScalars& scalars, const DirectionBins& bins);

// --- the survey ------------------------------------------------------------------------------

// The score window [lo, hi]: 0.5..0.8, moved down by 0.65 minus the score of the ordinary-hair
// vertex (hair weight > 0.5) at which the highest-scoring ordinary hair first covers 35 % of
// the ordinary-hair area (stable order by score, highest first, in IEEE total order). The three
// lists hold one entry per vertex.
struct ScoreWindow {
  double lo;
  double hi;
};
ScoreWindow score_window(std::span<const double> scores, std::span<const double> hair_weights,
                         std::span<const double> areas);

// t = clamp((s - lo) / (hi - lo), 0, 1), t² (3 - 2t); a NaN t stays NaN.
double smoothed_score(double s, const ScoreWindow& w);

// One level of detail: points and triangles (every corner below the point count).
struct SurveyLevel {
  std::span<const P3> points;
  std::span<const Tri> triangles;
};

inline constexpr double kScalpNear = 0.004;   // falloff 0 within this of an anchor point
inline constexpr double kScalpSpan = 0.012;   // and 1 from kScalpNear + kScalpSpan on

// Per point: with d the distance to the nearest anchor point, t = clamp((d - 0.004) / 0.012,
// 0, 1) and t² (3 - 2t); 1 from 16 mm on, NaN for a point with a NaN coordinate (and for every
// point when there are no anchors). `tree` is built over `anchors`.
Buf<double> scalp_falloff(std::span<const P3> points, std::span<const P3> anchors, const kd::KdTree& tree);

// Everything a call measures once and shares among its levels.
struct SurveyContext {
  std::span<const P3> head;
  std::span<const P3> ears;  // empty when absent
  Buf<P3> upper_points;
  Buf<P3> anchors;  // upper points, then the accessory rows
  std::array<headfit::HeadShape, headfit::kHeadShapes> first_fit{};
  vec<colliders::Capsule> capsules;
  Buf<P3> head_normals;
  kd::KdTree head_tree;
  kd::KdTree anchor_tree;
  P3 centre{};
  double ear_level = 0.0;
  double head_top = 0.0;
};

// The per-call values: upper points (`upper` numbers below head.size()), anchors, the first fit
// and its capsules, head normals, both trees, centre, ear level (lowest ear y when ears are
// given, else lowest upper y) and head top. Needs at least one upper number.
SurveyContext survey_context(std::span<const P3> head, std::span<const Tri> head_triangles,
                             std::optional<std::span<const P3>> ears, std::span<const std::size_t> upper,
                             std::optional<std::span<const P3>> accessory);

struct LevelSurvey {
  Buf<std::uint8_t> hidden;   // 1 = hidden
  Buf<double> hair_weights;   // facial-hair weight, 0 where hidden
  Buf<double> survey_weights;
};

// What a level's survey can hand back besides its results (for checks).
struct LevelDetail {
  Buf<SurveyRow> rows;
  Buf<double> scores;
  ScoreWindow window{};
};

// The survey of one level; fails with ValueError "Mesh piece limit exceeded" when the level has
// more than 65536 pieces. `detail`, when given, receives the feature rows, scores and window.
LevelSurvey survey_level(const SurveyContext& ctx, const SurveyLevel& level, LevelDetail* detail = nullptr);

struct SurveyOutput {
  Buf<P3> anchors;
  vec<LevelSurvey> levels;
  std::array<headfit::HeadShape, headfit::kHeadShapes> shapes{};
};

// The whole survey: the context, every level in order, and the head model (refitted to the
// anchor points when accessory rows are given, also none).
SurveyOutput survey_cloth(std::span<const SurveyLevel> levels, std::span<const P3> head,
                          std::span<const Tri> head_triangles, std::optional<std::span<const P3>> ears,
                          std::span<const std::size_t> upper, std::optional<std::span<const P3>> accessory);

}  // namespace vh::survey

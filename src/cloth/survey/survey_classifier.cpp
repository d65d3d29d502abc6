// The survey classifier: the per-vertex records of a level (survey points, direction bins, piece
// surveys), the feature rows, the unpacking of the tree table and the scoring.
#include <atomic>
#include <cmath>
#include <cstring>
#include <numbers>

#include "cloth/survey/survey.hpp"
#include "cloth/survey/survey_table.hpp"
#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"

namespace vh::survey {
namespace {

// Half-turn constant shared by the yaw and pitch mappings in survey_bin.
constexpr double kPi = std::numbers::pi;
// Grain passed to par::for_ranges by survey_points and survey_features.
constexpr std::size_t kRowGrain = 256;

inline double length3(const P3& v) { return std::sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]); }

// The larger of two values, NaN when either is NaN.
inline double max_nan(double a, double b) {
  // a != a is true only for NaN. Without this check, a NaN in a would lose to b, because a > b is
  // then false. For example, max_nan(NaN, 1e-9) stays NaN, so a NaN reach carries through to the
  // ratio and the feature.
  if (a != a || b != b) return std::numeric_limits<double>::quiet_NaN();
  return a > b ? a : b;
}

// Rounds to the nearest float and widens back, so each feature keeps only float precision.
inline double through_float(double v) { return static_cast<double>(static_cast<float>(v)); }

}  // namespace

// --- records of a level ------------------------------------------------------------------------

std::uint64_t survey_bin(const P3& offset, double reach) {
  // Yaw about the vertical axis, measured from +z toward +x, in [-pi, pi].
  const double yaw = std::atan2(offset[0], offset[2]);
  // The 1e-9 floor keeps an offset at the centre itself from dividing by zero; a NaN reach stays
  // NaN.
  const double ratio = offset[1] / max_nan(reach, 1e-9);
  // Guards asin against a ratio that rounding pushed past ±1; NaN passes through, since both
  // comparisons are false.
  const double clamped = ratio < -1.0 ? -1.0 : (ratio > 1.0 ? 1.0 : ratio);
  const double pitch = std::asin(clamped);
  // Maps yaw from [-pi, pi] onto [0, kSurveySectors]. Yaw 0 (straight along +z) lands in sector
  // kSurveySectors/2. Yaw exactly pi reaches kSurveySectors, and the modulo wraps it to sector 0.
  const std::uint64_t sector =
      saturating_cast<std::uint64_t>(std::floor((yaw + kPi) / (2.0 * kPi) * static_cast<double>(kSurveySectors))) %
      kSurveySectors;
  // Maps pitch from [-pi/2, pi/2] onto [0, kSurveyBands]; straight up gives kSurveyBands, which
  // the next line folds into the top band.
  std::uint64_t band = saturating_cast<std::uint64_t>((pitch + kPi / 2.0) / kPi * static_cast<double>(kSurveyBands));
  if (band > kSurveyBands - 1) band = kSurveyBands - 1;
  // The bands of a sector are contiguous: sector 2, band 1 gives index 1 + 2 * kSurveyBands.
  return band + kSurveyBands * sector;
}

Buf<SurveyPoint> survey_points(std::span<const P3> points, std::span<const kd::NearestHead> nearest,
                               const P3& centre, std::span<const colliders::Capsule> capsules) {
  // Entries past the shorter of the two inputs are ignored.
  const std::size_t n = std::min(points.size(), nearest.size());
  Buf<SurveyPoint> out(n);
  // Each index writes only its own slot of out, so the ranges run independently.
  par::for_ranges(
      n,
      [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
          const P3& p = points[i];
          SurveyPoint& s = out[i];
          s.head_distance = nearest[i].distance;
          s.offset = {p[0] - centre[0], p[1] - centre[1], p[2] - centre[2]};
          s.reach = length3(s.offset);
          s.capsule_distance = colliders::capsule_clearance(p, capsules);
          // Uses the offset and reach set just above, so it must come after them.
          s.bin = survey_bin(s.offset, s.reach);
        }
      },
      kRowGrain);
  return out;
}

DirectionBins direction_bins(std::span<const SurveyPoint> survey) {
  // Every bin starts at 0 and keeps the largest reach among its points. An empty bin stays 0. A
  // NaN reach never replaces a value, because the comparison is false.
  DirectionBins bins{};
  for (const SurveyPoint& s : survey) {
    double& b = at(bins, s.bin);
    if (s.reach > b) b = s.reach;
  }
  return bins;
}

vec<PieceSurvey> piece_surveys(std::span<const P3> points, std::span<const std::uint16_t> pieces,
                               std::span<const double> areas, std::span<const SurveyPoint> survey) {
  const std::size_t n = points.size();
  VH_ASSERT(pieces.size() == n && areas.size() == n && survey.size() == n, "piece surveys: one entry per vertex");
  std::size_t count = 0;
  // Sizes the list to the largest piece id plus one, so an id with no vertices still gets a
  // default entry; no vertices gives an empty list.
  for (std::size_t i = 0; i < n; ++i) count = std::max<std::size_t>(count, std::size_t{pieces[i]} + 1);
  vec<PieceSurvey> out(count);
  for (std::size_t i = 0; i < n; ++i) {
    PieceSurvey& s = out[pieces[i]];
    const P3& p = points[i];
    for (int k = 0; k < 3; ++k) {
      if (p[k] < s.lo[k]) s.lo[k] = p[k];
      if (p[k] > s.hi[k]) s.hi[k] = p[k];
    }
    const double h = survey[i].head_distance;
    s.vertex_count += 1;
    s.area += areas[i];
    s.head_distance_sum += h;
    // A NaN head distance still enters the sum but never moves the max or the min.
    if (h > s.head_distance_max) s.head_distance_max = h;
    if (h < s.head_distance_min) s.head_distance_min = h;
  }
  return out;
}

std::array<double, 2> hair_bottom_and_height(std::span<const P3> points) {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  for (const P3& p : points) {
    if (p[1] < lo) lo = p[1];
    if (p[1] > hi) hi = p[1];
  }
  const double h = hi - lo;
  // Height is floored at 1e-6 because feature 6 divides by it. Flat hair, or no points at all (lo
  // +inf, hi -inf), gets 1e-6.
  return {lo, std::max(h, 1e-6)};
}

SurveyRow survey_feature_row(const P3& p, const SurveyPoint& sp, const PieceSurvey& piece, const SurveyScalars& s,
                             const DirectionBins& bins) {
  const double x = p[0], y = p[1];
  const double count = static_cast<double>(piece.vertex_count);
  const double ex = piece.hi[0] - piece.lo[0];
  const double ey = piece.hi[1] - piece.lo[1];
  const double ez = piece.hi[2] - piece.lo[2];
  SurveyRow r;
  // Distances and lengths are scaled by 1000 before they enter a row.
  r[0] = sp.head_distance * 1000.0;
  r[1] = sp.capsule_distance * 1000.0;
  r[2] = (y - s.ear_level) * 1000.0;
  r[3] = (s.head_top - y) * 1000.0;
  r[4] = std::fabs(x) * 1000.0;
  r[5] = sp.offset[2] * 1000.0;
  // 0 at the lowest hair point and 1 at the highest.
  r[6] = (y - s.hair_bottom) / s.hair_height;
  // 1 for the farthest point in its direction bin. The bin holds at least this point's reach
  // unless that reach is NaN.
  r[7] = sp.reach / max_nan(at(bins, sp.bin), 1e-9);
  r[8] = ey * 1000.0;
  r[9] = max_nan(max_nan(ex, ey), ez) * 1000.0;
  r[10] = std::log1p(count);
  r[11] = std::log1p(piece.area * 1000000.0);
  // count is at least 1 when piece_list came from piece_surveys over these same vertices, since
  // the piece then contains this vertex.
  r[12] = piece.head_distance_sum / count * 1000.0;
  r[13] = piece.head_distance_max * 1000.0;
  // 0 at the top of the piece and 1 at its bottom; the 1e-6 floor covers a flat piece.
  r[14] = (piece.hi[1] - y) / max_nan(ey, 1e-6);
  // How far this vertex lies past the piece's closest vertex: a minimum of 0.002 and a vertex at
  // 0.005 give 3.0.
  r[15] = (sp.head_distance - piece.head_distance_min) * 1000.0;
  for (double& v : r) v = through_float(v);
  return r;
}

Buf<SurveyRow> survey_features(std::span<const P3> points, std::span<const std::uint16_t> pieces,
                               std::span<const SurveyPoint> survey, std::span<const PieceSurvey> piece_list,
                               const SurveyScalars& scalars, const DirectionBins& bins) {
  // Rows beyond the shortest input are not made; piece ids are looked up in piece_list through at.
  const std::size_t n = std::min({points.size(), pieces.size(), survey.size()});
  Buf<SurveyRow> out(n);
  par::for_ranges(
      n,
      [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i)
          out[i] = survey_feature_row(points[i], survey[i], at(piece_list, pieces[i]), scalars, bins);
      },
      kRowGrain);
  return out;
}

// --- the classifier ------------------------------------------------------------------------------

SurveyForest load_survey_forest(std::span<const std::uint8_t> table, double base) {
  SurveyForest f;
  f.base = base;
  // starts opens with 0, so tree t spans nodes [starts[t], starts[t + 1]); each tree appends its
  // end.
  f.starts.push_back(0);
  std::size_t pos = 0;
  while (pos < table.size()) {
    // The node count is one byte, so a tree has at most 255 nodes. A count of 0 gives an empty
    // tree, which scoring skips.
    const std::size_t n = table[pos];
    const std::size_t remaining = table.size() - pos;
    // remaining is at least 1 here because pos < size; the n records of 10 bytes must fit after
    // the count byte, e.g. 61 nodes need 610.
    if (n * 10 > remaining - 1) fault("survey forest: tree " + std::to_string(f.trees()) + " runs past the table");
    const std::uint8_t* block = table.data() + pos + 1;
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint8_t* raw = block + 10 * k;
      SurveyNode node{};
      node.feature = raw[0];
      node.right = raw[1];
      std::uint64_t bits = 0;
      // Builds the value's bits with raw[2] as the lowest byte, so the table reads the same on any
      // host byte order.
      for (int b = 7; b >= 0; --b) bits = (bits << 8) | raw[2 + b];
      std::memcpy(&node.value, &bits, sizeof bits);
      if (node.feature != kSurveyLeaf) {
        if (node.feature >= kSurveyFeatures)
          fault("survey forest: tree " + std::to_string(f.trees()) + " tests feature " +
                std::to_string(node.feature));
        // A test node's left child is the next node and its right child lies strictly after it,
        // both inside the tree. This keeps every child past its parent and ensures every walk ends
        // at a leaf.
        if (k + 1 >= n || node.right <= k + 1 || node.right >= n)
          fault("survey forest: tree " + std::to_string(f.trees()) + " node " + std::to_string(k) +
                " has a child outside the tree");
      }
      f.nodes.push_back(node);
    }
    // Walk steps and the longest root-to-leaf path (children always lie past their parent, so
    // one pass in node order sees every parent before its children).
    const std::size_t first = f.nodes.size() - n;
    // Node indices are below 255, so 256 entries cover every index.
    std::uint8_t depth[256] = {};
    std::uint8_t longest = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const SurveyNode& node = f.nodes[first + k];
      const auto self = static_cast<std::uint8_t>(k);
      if (node.feature == kSurveyLeaf) {
        // A leaf steps onto itself, so steps taken after reaching it leave the walk in place.
        f.steps.push_back({0.0, 0, self, self});
        continue;
      }
      f.steps.push_back({node.value, node.feature, static_cast<std::uint8_t>(k + 1), node.right});
      // A node's depth counts edges from the root, and longest is the step count of the deepest
      // leaf. A tree that is a single leaf has longest 0 and takes no steps.
      const auto d = static_cast<std::uint8_t>(depth[k] + 1);
      depth[k + 1] = std::max(depth[k + 1], d);
      depth[node.right] = std::max(depth[node.right], d);
      longest = std::max(longest, d);
    }
    f.depths.push_back(longest);
    f.starts.push_back(static_cast<std::uint32_t>(f.nodes.size()));
    pos += 1 + 10 * n;
  }
  return f;
}

namespace {
// Counts unpackings of the shared forest; relaxed ordering, since only the count is read.
std::atomic<std::size_t> g_forest_loads{0};
}  // namespace

const SurveyForest& survey_forest() {
  // A function-local static: one caller unpacks, concurrent first callers wait for it.
  static const SurveyForest forest = [] {
    // Counted inside the initializer, so it counts real unpackings. If the initializer exits by an
    // exception, the next call runs and counts it again.
    g_forest_loads.fetch_add(1, std::memory_order_relaxed);
    return load_survey_forest(survey_forest_table(), kSurveyForestBase);
  }();
  return forest;
}

std::size_t survey_forest_loads() { return g_forest_loads.load(std::memory_order_relaxed); }

// Raw sum of base plus one leaf per tree, added in tree order as score_block adds them, so
// logistic of this sum equals that row's score.
double survey_sum(const SurveyForest& forest, const double* row) {
  double s = forest.base;
  const SurveyNode* nodes = forest.nodes.data();
  for (std::size_t t = 0; t < forest.trees(); ++t) {
    if (forest.starts[t] == forest.starts[t + 1]) continue;
    const SurveyNode* tree = nodes + forest.starts[t];
    std::uint32_t k = 0;
    while (tree[k].feature != kSurveyLeaf) k = row[tree[k].feature] <= tree[k].value ? k + 1 : tree[k].right;
    s = s + tree[k].value;
  }
  return s;
}

namespace {

// 0 maps to 0.5; a very negative sum overflows exp to infinity and gives 0.
inline double logistic(double s) { return 1.0 / (1.0 + std::exp(-s)); }

// Scores of rows [0, count) (count <= kScoreBlock), the trees outermost so that one tree's
// nodes stay in cache across the block; each row still adds its leaves in tree order.
constexpr std::size_t kScoreBlock = 64;
// Every row of the block takes the tree's fixed number of steps (leaves step onto themselves),
// so the rows' walks are independent, branch-free chains that the processor overlaps.
void score_block(const SurveyForest& forest, const SurveyRow* rows, std::size_t count, double* out) {
  // Stack arrays sized for one block, so count must not exceed kScoreBlock.
  double s[kScoreBlock];
  std::uint32_t at_node[kScoreBlock];
  for (std::size_t r = 0; r < count; ++r) s[r] = forest.base;
  for (std::size_t t = 0; t < forest.trees(); ++t) {
    if (forest.starts[t] == forest.starts[t + 1]) continue;
    const SurveyStep* tree = forest.steps.data() + forest.starts[t];
    const SurveyNode* nodes = forest.nodes.data() + forest.starts[t];
    for (std::size_t r = 0; r < count; ++r) at_node[r] = 0;
    // depths[t] steps reach the deepest leaf, and rows at shallower leaves loop in place.
    for (std::uint32_t d = 0; d < forest.depths[t]; ++d)
      for (std::size_t r = 0; r < count; ++r) {
        const SurveyStep& st = tree[at_node[r]];
        // The child chosen by a mask rather than a jump: the comparison is a coin toss to the
        // branch predictor.
        const std::uint32_t left = rows[r][st.feature] <= st.threshold;
        // left = 1 makes the mask all ones, and right ^ (left ^ right) yields left. left = 0 makes
        // the mask 0, which yields right.
        at_node[r] = st.right ^ ((std::uint32_t{st.left} ^ st.right) & (0u - left));
      }
    // Leaf values are read from nodes, since the steps hold threshold 0 for leaves.
    for (std::size_t r = 0; r < count; ++r) s[r] = s[r] + nodes[at_node[r]].value;
  }
  for (std::size_t r = 0; r < count; ++r) out[r] = logistic(s[r]);
}

}  // namespace

Buf<double> survey_scores(const SurveyForest& forest, std::span<const SurveyRow> rows) {
  Buf<double> out(rows.size());
  // Rounds up: 130 rows make 3 blocks, the last scoring 2 rows; no rows gives no blocks and an
  // empty result.
  const std::size_t blocks = (rows.size() + kScoreBlock - 1) / kScoreBlock;
  par::for_each(
      blocks,
      [&](std::size_t b) {
        const std::size_t first = b * kScoreBlock;
        const std::size_t count = std::min(kScoreBlock, rows.size() - first);
        // Each block writes only its own slice of out.
        score_block(forest, rows.data() + first, count, out.data() + first);
      },
      4);
  return out;
}

// Uses the shared forest, unpacking it on the first call.
Buf<double> survey_scores(std::span<const SurveyRow> rows) { return survey_scores(survey_forest(), rows); }

// The fused feature and score loop of a level: rows made a block at a time and scored at once,
// none kept.
Buf<double> survey_feature_scores(std::span<const P3> points, std::span<const std::uint16_t> pieces,
                                  std::span<const SurveyPoint> survey, std::span<const PieceSurvey> piece_list,
                                  const SurveyScalars& scalars, const DirectionBins& bins) {
  // Gives the same scores as survey_features followed by survey_scores, since each row comes from
  // survey_feature_row and is scored by score_block.
  const SurveyForest& forest = survey_forest();
  const std::size_t n = std::min({points.size(), pieces.size(), survey.size()});
  Buf<double> out(n);
  const std::size_t blocks = (n + kScoreBlock - 1) / kScoreBlock;
  par::for_each(
      blocks,
      [&](std::size_t b) {
        // One block of rows lives on this task's stack and is dropped after scoring.
        SurveyRow rows[kScoreBlock];
        const std::size_t first = b * kScoreBlock;
        const std::size_t count = std::min(kScoreBlock, n - first);
        for (std::size_t r = 0; r < count; ++r) {
          const std::size_t i = first + r;
          rows[r] = survey_feature_row(points[i], survey[i], at(piece_list, pieces[i]), scalars, bins);
        }
        score_block(forest, rows, count, out.data() + first);
      },
      4);
  return out;
}

}  // namespace vh::survey

// The survey of a hair mesh: the per-call context, the survey of one level (pieces, areas,
// hidden flags, facial-hair weights, survey points, bins, piece surveys, scores, score window,
// scalp falloff) and the whole call.
#include <algorithm>
#include <cmath>

#include "cloth/survey/survey.hpp"
#include "bind/pieces.hpp"
#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "cloth/generate/generate.hpp"
#include "cloth/hair_mesh/analysis.hpp"
#include "cloth/hair_mesh/measures.hpp"

namespace vh::survey {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The ordinary-hair share whose lowest score sets the window, the score it should reach, and
// the window it shifts.
constexpr double kWindowArea = 0.35;
constexpr double kWindowScore = 0.65;
constexpr double kWindowLo = 0.5;
constexpr double kWindowHi = 0.8;
// A hair weight strictly above this counts a vertex as ordinary hair for the window.
constexpr double kOrdinaryHair = 0.5;

inline double clamp01(double t) { return t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t); }  // NaN kept

// Lowest y of the rows, NaN skipped (+inf for none).
double lowest_y(std::span<const P3> rows) {
  double lo = kInf;
  for (const P3& p : rows)
    if (p[1] < lo) lo = p[1];
  return lo;
}

}  // namespace

Buf<double> scalp_falloff(std::span<const P3> points, std::span<const P3> anchors, const kd::KdTree& tree) {
  // Only the nearest anchor within reach of the ramp matters: farther points get 1 whatever their
  // distance, so the search is bounded (a little past the ramp's end, so that rounding cannot
  // lose a point whose ramp value is still below 1).
  constexpr double kReach = kScalpNear + kScalpSpan + 0.001;
  // Searching within kReach alone must not lose any point whose ramp value is still below 1.
  Buf<double> out(points.size());
  // With no anchors at all, every point gets NaN.
  if (tree.empty()) {
    for (double& v : out) v = std::numeric_limits<double>::quiet_NaN();
    return out;
  }
  par::for_ranges(
      points.size(),
      [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
          const P3& q = points[i];
          kd::KdNeighbour nearest[1];
          std::size_t len = 0;
          // At most one neighbour within kReach, with len set to the number found.
          kd::kd_nearest(anchors, tree, q, kReach * kReach, nearest, 1, len);
          if (len == 0) {
            // Nothing within reach: 1, or NaN for a point with a NaN coordinate.
            out[i] = (q[0] == q[0] && q[1] == q[1] && q[2] == q[2]) ? 1.0 : std::numeric_limits<double>::quiet_NaN();
            continue;
          }
          const double t = clamp01((std::sqrt(nearest[0].distance2) - kScalpNear) / kScalpSpan);
          // A smoothstep: 0 within kScalpNear, 1 from kScalpNear + kScalpSpan on, and 0.5 halfway,
          // where t = 0.5 gives (3 - 1) * 0.25.
          out[i] = (3.0 - 2.0 * t) * (t * t);
        }
      },
      256);
  return out;
}

ScoreWindow score_window(std::span<const double> scores, std::span<const double> hair_weights,
                         std::span<const double> areas) {
  const std::size_t n = hair_weights.size();
  VH_ASSERT(scores.size() == n && areas.size() == n, "score window: one score and area per vertex");
  vec<std::size_t> order;
  for (std::size_t i = 0; i < n; ++i)
    if (hair_weights[i] > kOrdinaryHair) order.push_back(i);
  // With no ordinary hair, the window is left unshifted.
  if (order.empty()) return {kWindowLo, kWindowHi};
  // Swapped arguments order the scores from highest down; the sort is stable, so equal scores keep
  // vertex order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return total_less(scores[b], scores[a]); });
  vec<double> sums(order.size());
  double c = 0.0;
  for (std::size_t j = 0; j < order.size(); ++j) {
    c = c + areas[order[j]];
    sums[j] = c;
  }
  // Example: areas 1, 1, 1, 1 in score order give sums 1, 2, 3, 4 and target 1.4. The search below
  // gives 1, so the second-highest score is chosen.
  const double target = kWindowArea * sums.back();
  // The number of leading sums below the target: a bisection over the (non-decreasing) sums
  // that stays inside them whatever they hold.
  std::size_t lo = 0, hi = sums.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (sums[mid] < target)
      lo = mid + 1;
    else
      hi = mid;
  }
  // If no sum reaches the target, lo equals the count, and the min keeps the pick on the last
  // vertex.
  const std::size_t chosen = order[std::min(lo, order.size() - 1)];
  // A chosen score of 0.55 gives a gap of 0.1 and the window [0.4, 0.7].
  const double gap = kWindowScore - scores[chosen];
  // The window only moves down. A chosen score of 0.65 or more, or NaN, leaves [0.5, 0.8]. Its
  // width stays 0.3 either way.
  const double shift = gap > 0.0 ? gap : 0.0;
  return {kWindowLo - shift, kWindowHi - shift};
}

double smoothed_score(double s, const ScoreWindow& w) {
  // Same smoothstep as the falloff: w.lo gives 0, w.hi gives 1, the midpoint 0.5. The width is
  // never 0.
  const double t = clamp01((s - w.lo) / (w.hi - w.lo));
  return (t * t) * (3.0 - 2.0 * t);
}

SurveyContext survey_context(std::span<const P3> head, std::span<const Tri> head_triangles,
                             std::optional<std::span<const P3>> ears, std::span<const std::size_t> upper,
                             std::optional<std::span<const P3>> accessory) {
  // The centre below divides by the count of upper points.
  VH_ASSERT(!upper.empty(), "survey: no upper head points");
  SurveyContext ctx;
  ctx.head = head;
  if (ears) ctx.ears = *ears;
  const std::size_t a = accessory ? accessory->size() : 0;
  ctx.upper_points = Buf<P3>(upper.size());
  ctx.anchors = Buf<P3>(upper.size() + a);
  // Anchors hold the upper points first, then any accessory points.
  for (std::size_t i = 0; i < upper.size(); ++i) ctx.upper_points[i] = ctx.anchors[i] = at(head, upper[i]);
  for (std::size_t i = 0; i < a; ++i) ctx.anchors[upper.size() + i] = (*accessory)[i];

  const std::span<const P3> up(ctx.upper_points.data(), ctx.upper_points.size());
  ctx.first_fit = headfit::fit_head_model(up, {});
  ctx.capsules = generate::head_shape_capsule(ctx.first_fit);
  // The three builds write different fields and read only inputs, so they run concurrently.
  par::invoke([&] { ctx.head_tree = kd::kd_tree_new(head); },
              [&] { ctx.anchor_tree = kd::kd_tree_new(std::span<const P3>(ctx.anchors.data(), ctx.anchors.size())); },
              [&] { ctx.head_normals = hair_mesh::unit_vertex_normals(head, head_triangles); });

  P3 sum{0.0, 0.0, 0.0};
  for (const P3& p : up)
    for (int k = 0; k < 3; ++k) sum[k] = sum[k] + p[k];
  const double u = static_cast<double>(up.size());
  ctx.centre = {sum[0] / u, sum[1] / u, sum[2] / u};
  // Without ears, the lowest upper head point stands in for the ear level.
  ctx.ear_level = ears ? lowest_y(*ears) : lowest_y(up);
  double top = -kInf;
  // Head top is the largest y; NaN is skipped, and an empty head gives -inf.
  for (const P3& p : head)
    if (p[1] > top) top = p[1];
  ctx.head_top = top;
  return ctx;
}

LevelSurvey survey_level(const SurveyContext& ctx, const SurveyLevel& level, LevelDetail* detail) {
  const std::span<const P3> points = level.points;
  const std::size_t n = points.size();
  LevelSurvey out;

  std::optional<bind::MeshPieces> found = bind::find_mesh_pieces(n, level.triangles);
  // A mesh the piece search rejects ends the survey with this error.
  if (!found) value_error("Mesh piece limit exceeded");
  const bind::MeshPieces pieces = std::move(*found);
  const std::span<const std::uint16_t> piece_span(pieces.data(), pieces.size());
  const Buf<double> areas = hair_mesh::vertex_areas(points, level.triangles);
  const std::span<const double> area_span(areas.data(), areas.size());

  Buf<double> scores;
  {
    hair_mesh::HiddenPieces hp = hair_mesh::hidden_pieces(points, piece_span, ctx.head,
                                                std::span<const P3>(ctx.head_normals.data(), ctx.head_normals.size()),
                                                ctx.head_tree);
    const std::span<const kd::NearestHead> nearest(hp.nearest.data(), hp.nearest.size());
    const Buf<double> facial = hair_mesh::facial_hair_weights(points, area_span, piece_span, ctx.head, ctx.ears, nearest);
    const std::size_t h = std::min(facial.size(), hp.marks.size());
    out.hair_weights = Buf<double>(h);
    // Hidden vertices get hair weight 0; every other vertex keeps its facial-hair weight.
    for (std::size_t i = 0; i < h; ++i) out.hair_weights[i] = hp.marks[i] != 0 ? 0.0 : facial[i];
    out.hidden = std::move(hp.marks);

    // The order is fixed: survey points need the nearest heads, and the bins and piece surveys
    // need the survey points.
    const Buf<SurveyPoint> survey = survey_points(points, nearest, ctx.centre, ctx.capsules);
    const std::span<const SurveyPoint> survey_span(survey.data(), survey.size());
    const DirectionBins bins = direction_bins(survey_span);
    const vec<PieceSurvey> piece_list = piece_surveys(points, piece_span, area_span, survey_span);
    const auto [bottom, height] = hair_bottom_and_height(points);
    const SurveyScalars scalars{ctx.ear_level, ctx.head_top, bottom, height};
    // With detail, the rows are kept and scored separately; without it, the fused loop scores
    // without storing them.
    if (detail != nullptr) {
      detail->rows = survey_features(points, piece_span, survey_span, piece_list, scalars, bins);
      scores = survey_scores(std::span<const SurveyRow>(detail->rows.data(), detail->rows.size()));
    } else {
      scores = survey_feature_scores(points, piece_span, survey_span, piece_list, scalars, bins);
    }
  }

  const std::span<const double> hair_span(out.hair_weights.data(), out.hair_weights.size());
  const ScoreWindow window = score_window(std::span<const double>(scores.data(), scores.size()), hair_span, area_span);
  const Buf<double> falloff =
      scalp_falloff(points, std::span<const P3>(ctx.anchors.data(), ctx.anchors.size()), ctx.anchor_tree);
  // Only vertices with all three values get a survey weight.
  const std::size_t m = std::min({out.hair_weights.size(), scores.size(), falloff.size()});
  out.survey_weights = Buf<double>(m);
  par::for_ranges(m, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i)
      out.survey_weights[i] = (smoothed_score(scores[i], window) * out.hair_weights[i]) * falloff[i];
  });
  // Scores are moved into detail only after the weights have read them.
  if (detail != nullptr) {
    detail->scores = std::move(scores);
    detail->window = window;
  }
  return out;
}

SurveyOutput survey_cloth(std::span<const SurveyLevel> levels, std::span<const P3> head,
                          std::span<const Tri> head_triangles, std::optional<std::span<const P3>> ears,
                          std::span<const std::size_t> upper, std::optional<std::span<const P3>> accessory) {
  // One context, made once, serves every level.
  SurveyContext ctx = survey_context(head, head_triangles, ears, upper, accessory);
  SurveyOutput out;
  out.levels.reserve(levels.size());
  for (const SurveyLevel& level : levels) out.levels.push_back(survey_level(ctx, level));
  // With accessory points, the model is refitted on all anchors; otherwise the first fit on the
  // upper points is kept.
  out.shapes = accessory ? headfit::fit_head_model(std::span<const P3>(ctx.anchors.data(), ctx.anchors.size()), {})
                         : ctx.first_fit;
  // Moved out last, because the refit above reads the anchors.
  out.anchors = std::move(ctx.anchors);
  return out;
}

}  // namespace vh::survey

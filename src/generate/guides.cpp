// The guide ribbons of a generation: one ribbon per lifted strip, its clearances from the
// colliders (reduced below the ears where the strip's own hair hangs in close to the head), the
// tether that ties every row to row 0, and the compiled cloth.
#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "generate/generate.hpp"
#include "hair/measures.hpp"
#include "kdtree/batch.hpp"
#include "vectors/vectors.hpp"

namespace vh::generate {

namespace {

using guides::Ribbon;
using guides::RibbonPair;

constexpr double kInf = std::numeric_limits<double>::infinity();

P3 row_midpoint(const StripRow& row) {
  return {(row[0][0] + row[1][0]) * 0.5, (row[0][1] + row[1][1]) * 0.5, (row[0][2] + row[1][2]) * 0.5};
}

// The level-0 vertices of every strip, in vertex order (vertices below the smaller of the two
// counts; strip numbers past the strips belong to none).
struct StripHair {
  vec<std::size_t> start;   // strips + 1 entries
  vec<std::uint32_t> vertices;
  std::span<const std::uint32_t> of(std::size_t s) const {
    return {vertices.data() + start[s], start[s + 1] - start[s]};
  }
};
StripHair strip_hair(std::span<const std::uint32_t> regions0, std::size_t n0, std::size_t strips) {
  const std::size_t n = n0 < regions0.size() ? n0 : regions0.size();
  StripHair h;
  h.start.assign(strips + 1, 0);
  for (std::size_t i = 0; i < n; ++i)
    if (regions0[i] < strips) ++h.start[regions0[i] + 1];
  for (std::size_t s = 0; s < strips; ++s) h.start[s + 1] += h.start[s];
  h.vertices.resize(h.start[strips]);
  vec<std::size_t> next(h.start.begin(), h.start.end() - 1);
  for (std::size_t i = 0; i < n; ++i)
    if (regions0[i] < strips) h.vertices[next[regions0[i]]++] = static_cast<std::uint32_t>(i);
  return h;
}

// What the hang-in adjustment shares across strips: the head samples, their tree and the
// capsules in the batch's record form.
struct HangIn {
  Buf<P3> samples;
  kd::KdTree tree;
  vec<kd::CapsuleRecord> capsules;
  StripHair hair;
};

// Per row the amount q by which the strip's hair hangs in towards the head: the 5th percentile
// of the head distances of the row's hair (0 for fewer than 4 vertices), at least 0.
vec<double> hang_in_rows(const HangIn& h, std::span<const StripRow> strip, std::span<const P3> points0,
                         std::span<const std::uint32_t> hair) {
  const std::size_t rows = strip.size();
  const std::size_t m = hair.size();
  Buf<P3> pts(m);
  par::for_ranges(m, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) pts[i] = points0[hair[i]];
  }, 1024);
  const std::span<const P3> queries(pts.data(), m);

  // Centre line and the position of every row along it.
  vec<P3> mids(rows);
  for (std::size_t r = 0; r < rows; ++r) mids[r] = row_midpoint(strip[r]);
  vec<double> arc(rows, 0.0);
  for (std::size_t r = 1; r < rows; ++r) arc[r] = arc[r - 1] + regions::point_distance(mids[r - 1], mids[r]);
  const double total = rows == 0 ? 0.0 : arc[rows - 1];
  vec<double> row_pos(rows);
  for (std::size_t r = 0; r < rows; ++r) row_pos[r] = arc[r] / total;

  const regions::PathProjection proj = regions::project_onto_path(queries, std::span<const P3>(mids.data(), rows));
  // Each vertex to the row whose position is closest to its own (ties to the smaller row).
  Buf<std::uint32_t> row_of(m);
  par::for_ranges(m, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const double p = proj.positions[i];
      std::uint32_t best = 0;
      double best_gap = std::fabs(p - row_pos[0]);
      for (std::size_t r = 1; r < rows; ++r) {
        const double gap = std::fabs(p - row_pos[r]);
        if (gap < best_gap) {
          best_gap = gap;
          best = static_cast<std::uint32_t>(r);
        }
      }
      row_of[i] = best;
    }
  }, 256);
  const Buf<double> dist = kd::kd_clearance_batch(std::span<const P3>(h.samples.data(), h.samples.size()), h.tree,
                                                  std::span<const P3>(h.samples.data(), h.samples.size()), queries,
                                                  std::span<const kd::CapsuleRecord>(h.capsules));

  vec<vec<double>> per_row(rows);
  for (std::size_t i = 0; i < m; ++i) per_row[row_of[i]].push_back(dist[i]);
  vec<double> q(rows, 0.0);
  for (std::size_t r = 0; r < rows; ++r) {
    double v = per_row[r].size() >= kHangInMinHair ? percentile(per_row[r], kHangInPercentile) : 0.0;
    q[r] = v > 0.0 ? v : 0.0;
  }
  return q;
}

}  // namespace

void check_guide_profile(const ClothProfile& profile) {
  const auto& items = profile.items;
  if (items[0].size() < 2) value_error(kProfileRowsText);
  const double last0 = items[0].back();
  if (!std::isfinite(last0) || last0 == 0.0) value_error(kProfileLastRowText);
  const std::size_t rows = items[0].size();
  if (items[2].size() != rows || items[4].size() != rows || items[5].size() != rows) value_error(kProfileFieldsText);
  if (items[3].empty()) value_error(kProfileClearanceText);
  if (!(guide_length_target(profile) <= kGuideLengthMax)) value_error(kProfileLengthText);
}

Buf<std::array<PointClearance, 2>> row_clearances(std::span<const StripRow> strip, std::span<const Capsule> capsules) {
  Buf<std::array<PointClearance, 2>> out(strip.size());
  for (std::size_t r = 0; r < strip.size(); ++r)
    for (int s = 0; s < 2; ++s) {
      const double raw = colliders::capsule_clearance(strip[r][s], capsules) - kClearanceMargin;
      out[r][s] = {raw, raw > kClearanceFloor ? raw : kClearanceFloor};
    }
  return out;
}

double lowest_ear_height(std::span<const P3> ears) {
  if (ears.empty()) return -kInf;
  double m = kInf;
  for (const P3& e : ears)
    if (e[1] < m) m = e[1];
  return m;
}

GuideBuild build_guides(std::span<const vec<StripRow>> strips, std::span<const Capsule> capsules, LevelMesh head,
                        std::span<const P3> ears, std::span<const P3> points0, std::span<const std::uint32_t> regions0,
                        const ClothProfile& profile, bool hang_in) {
  check_guide_profile(profile);
  const auto& items = profile.items;
  const std::size_t rows = items[0].size();
  for (const vec<StripRow>& strip : strips)
    if (strip.size() != rows) value_error(kStripRowsText);

  // 1, 2. The lowest ear and the fields every ribbon shares.
  const double lowest_ear = lowest_ear_height(ears);
  const double last0 = items[0].back();
  const double last1 = guide_length_target(profile);
  vec<RibbonPair> f1(rows), f2(rows), f4(rows), f5(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    const float v1 = static_cast<float>(items[0][r] * last1 / last0);
    f1[r] = {v1, v1};
    f2[r] = {static_cast<float>(items[2][r]), static_cast<float>(items[2][r])};
    f4[r] = {static_cast<float>(items[4][r]), static_cast<float>(items[4][r])};
    f5[r] = {static_cast<float>(items[5][r]), static_cast<float>(items[5][r])};
  }
  const float row0_clearance = static_cast<float>(items[3][0]);

  // 3. The head samples of the hang-in adjustment.
  HangIn h;
  bool adjust = false;
  if (hang_in) {
    h.samples = hair::surface_samples(head.points, head.triangles, kHangInSamples).points;
    if (h.samples.size() != 0) {
      adjust = true;
      h.tree = kd::kd_tree_new(std::span<const P3>(h.samples.data(), h.samples.size()));
      h.capsules.reserve(capsules.size());
      for (const Capsule& c : capsules) h.capsules.push_back({c.start, c.axis, c.r0, c.r1, c.length});
      h.hair = strip_hair(regions0, points0.size(), strips.size());
    }
  }

  // 4. One ribbon per strip.
  GuideBuild out;
  out.ribbons.resize(strips.size());
  for (std::size_t s = 0; s < strips.size(); ++s) {
    const std::span<const StripRow> strip(strips[s]);
    Buf<std::array<PointClearance, 2>> clear = row_clearances(strip, capsules);
    if (adjust) {
      const std::span<const std::uint32_t> hair = h.hair.of(s);
      // Only rows below the lowest ear change: without one, nothing needs measuring.
      bool below = false;
      for (const StripRow& row : strip) below = below || row[0][1] < lowest_ear || row[1][1] < lowest_ear;
      if (!hair.empty() && below) {
        const vec<double> q = hang_in_rows(h, strip, points0, hair);
        for (std::size_t r = 0; r < rows; ++r)
          for (int side = 0; side < 2; ++side) {
            if (!(strip[r][side][1] < lowest_ear)) continue;
            const double v = clear[r][side].raw - q[r];
            const double reduced = v > kClearanceFloor ? v : kClearanceFloor;
            if (reduced < clear[r][side].clearance) clear[r][side].clearance = reduced;
          }
      }
    }
    Ribbon& rb = out.ribbons[s];
    rb.rows.resize(rows);
    rb.ribbon_field_3.resize(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      for (int side = 0; side < 2; ++side)
        for (int k = 0; k < 3; ++k) rb.rows[r][side][k] = static_cast<float>(strip[r][side][k]);
      rb.ribbon_field_3[r] = {static_cast<float>(clear[r][0].clearance), static_cast<float>(clear[r][1].clearance)};
    }
    if (rows > 0) rb.ribbon_field_3[0] = {row0_clearance, row0_clearance};
    rb.ribbon_field_1 = f1;
    rb.ribbon_field_2 = f2;
    rb.ribbon_field_4 = f4;
    rb.ribbon_field_5 = f5;
  }

  // 5. The tether: every later row to row 0 on its side.
  out.tether.flag = profile.tether;
  out.tether.tether_values = {1.0f, 0.0f};
  out.tether.pairs.reserve(strips.size() * 2 * (rows > 0 ? rows - 1 : 0));
  for (std::size_t g = 0; g < strips.size(); ++g)
    for (std::size_t r = 1; r < rows; ++r)
      for (std::uint64_t side = 0; side < 2; ++side)
        out.tether.pairs.push_back({guides::GuidePointRef{g, r, side}, guides::GuidePointRef{g, 0, side}});

  // 6. The compiled cloth.
  out.draft = guides::compile_guides(out.ribbons, std::span<const guides::Tether>(&out.tether, 1));
  return out;
}

}  // namespace vh::generate

// The guide ribbons of a generation: one ribbon per lifted strip, its clearances from the
// colliders (reduced below the ears where the strip's own hair hangs in close to the head), the
// tether that ties every row to row 0, and the compiled cloth.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "cloth/generate/generate.hpp"
#include "cloth/hair_mesh/measures.hpp"
#include "geometry/kdtree/batch.hpp"
#include "geometry/vectors/vectors.hpp"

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

// The head distance of a hair vertex is the clearance member's (kd_clearance_batch): the smaller
// of its capsule distance and its distance to the nearest head sample. A row's 5th percentile
// reads only its sorted entries j and j + 1 (j = floor(0.05 (n - 1))); every head distance is at
// most the bound u = min(capsule distance, distance to the nearest sample of the vertex's home
// leaf), so with B the (j + 1)-th smallest u of the row at least j + 2 head distances are <= B.
// A sample search within B then gives every head distance <= B exactly and leaves the others
// above B (they keep their capsule distance), which fixes entries 0 .. j + 1 of the sorted row:
// the percentile is the one over the full searches, at a fraction of their cost.
double capsule_term(std::span<const kd::CapsuleRecord> capsules, const P3& q) {
  double h = kInf;
  for (const kd::CapsuleRecord& c : capsules) {
    const double sd = kd::capsule_signed_distance(c, q);
    if (sd < h) h = sd;
  }
  return h;
}

double home_leaf_bound(const HangIn& h, const P3& q, double cap) {
  const kd::KdNode& leaf = h.tree.nodes[kd::home_leaf<3>(h.tree, q.data())];
  double u = cap;
  for (std::uint32_t pos = leaf.start(); pos < leaf.end(); ++pos) {
    const P3& s = h.samples[h.tree.indices[pos]];
    const double d = std::sqrt(kd::distance2<3>(q.data(), s.data()));
    if (d < u) u = d;
  }
  return u;
}

// The smallest squared distance from q to a sample within `bound` (inclusive), or +inf when none
// lies within it. The descent keeps, per axis, how far q lies outside the current cell (the
// incremental cell distance), so that a far cell is skipped once its whole box lies beyond the
// best distance found. The skip keeps a relative slack of 1e-10 against rounding in the cell
// distance: a sample at the best distance is never skipped, so the result is the exact minimum.
// Samples at a NaN distance are passed over.
struct SampleSearch {
  const kd::KdNode* nodes;
  const std::uint32_t* indices;
  const P3* samples;
  P3 q;
  double best;
  bool found = false;

  void visit(std::uint32_t node, double cell, std::array<double, 3>& off) {
    const kd::KdNode& nd = nodes[node];
    if (nd.is_leaf()) {
      for (std::uint32_t pos = nd.start(); pos < nd.end(); ++pos) {
        const double d = kd::distance2<3>(q.data(), samples[indices[pos]].data());
        if (d <= best) {
          best = d;
          found = true;
        }
      }
      return;
    }
    const double diff = q[nd.axis] - nd.value;
    const std::uint32_t near = diff < 0 ? node + 1 : nd.right();
    const std::uint32_t far = diff < 0 ? nd.right() : node + 1;
    visit(near, cell, off);
    const double old = off[nd.axis];
    const double far_cell = (cell - old * old) + diff * diff;
    if (far_cell * (1.0 - 1e-10) <= best) {
      off[nd.axis] = diff;
      visit(far, far_cell, off);
      off[nd.axis] = old;
    }
  }
};

double head_distance_within(const HangIn& h, const P3& q, double cap, double reach) {
  if (!(reach >= 0.0)) return cap;
  // A little beyond reach², so that rounding never drops a sample at distance reach.
  SampleSearch search{h.tree.nodes.data(), h.tree.indices.data(), h.samples.data(), q, reach * reach * (1.0 + 1e-9)};
  std::array<double, 3> off{0.0, 0.0, 0.0};
  search.visit(0, 0.0, off);
  if (!search.found) return cap;
  const double d = std::sqrt(search.best);
  return d < cap ? d : cap;
}

// Per row the amount q by which the strip's hair hangs in towards the head: the 5th percentile
// of the head distances of the row's hair (0 for fewer than 4 vertices), at least 0. Rows with
// no point below the lowest ear are not measured (their q is never read): they get 0.
vec<double> hang_in_rows(const HangIn& h, std::span<const StripRow> strip, std::span<const P3> points0,
                         std::span<const std::uint32_t> hair, double lowest_ear) {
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

  // The rows whose percentile is read: a point below the lowest ear and 4 or more vertices.
  vec<std::size_t> count(rows, 0);
  for (std::size_t i = 0; i < m; ++i) ++count[row_of[i]];
  vec<std::uint8_t> measured(rows, 0);
  for (std::size_t r = 0; r < rows; ++r)
    measured[r] = (strip[r][0][1] < lowest_ear || strip[r][1][1] < lowest_ear) && count[r] >= kHangInMinHair;

  // Capsule distances and the home-leaf bounds of the measured rows' vertices.
  Buf<double> cap(m), bound(m);
  par::for_ranges(m, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      if (!measured[row_of[i]]) continue;
      cap[i] = capsule_term(h.capsules, queries[i]);
      bound[i] = home_leaf_bound(h, queries[i], cap[i]);
    }
  }, 256);
  vec<vec<double>> per_row(rows);
  for (std::size_t r = 0; r < rows; ++r)
    if (measured[r]) per_row[r].reserve(count[r]);
  for (std::size_t i = 0; i < m; ++i)
    if (measured[row_of[i]]) per_row[row_of[i]].push_back(bound[i]);
  vec<double> reach(rows, 0.0);
  for (std::size_t r = 0; r < rows; ++r) {
    if (!measured[r]) continue;
    vec<double>& u = per_row[r];
    const std::size_t n = u.size();
    const double pos = (kHangInPercentile / 100.0) * static_cast<double>(n - 1);
    std::size_t k = static_cast<std::size_t>(std::floor(pos)) + 1;
    k = k < n ? k : n - 1;
    std::nth_element(u.begin(), u.begin() + static_cast<std::ptrdiff_t>(k), u.end(), TotalLess{});
    reach[r] = u[k];
    u.clear();
  }
  // The head distances within reach, then each measured row's percentile.
  par::for_ranges(m, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i)
      if (measured[row_of[i]]) {
        // Within the row's reach, and never beyond the vertex's own bound (its head distance is
        // at most that; a sample farther than it cannot be the smaller term).
        const double r = reach[row_of[i]];
        cap[i] = head_distance_within(h, queries[i], cap[i], bound[i] < r ? bound[i] : r);
      }
  }, 64);
  for (std::size_t i = 0; i < m; ++i)
    if (measured[row_of[i]]) per_row[row_of[i]].push_back(cap[i]);
  vec<double> q(rows, 0.0);
  for (std::size_t r = 0; r < rows; ++r) {
    if (!measured[r]) continue;
    const double v = percentile(per_row[r], kHangInPercentile);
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
    h.samples = hair_mesh::surface_samples(head.points, head.triangles, kHangInSamples).points;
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
        const vec<double> q = hang_in_rows(h, strip, points0, hair, lowest_ear);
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

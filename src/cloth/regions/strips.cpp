// Strip regions of level 0: the free hanging hair divided around the head's vertical axis into
// regions of equal area, small pieces merged, and one strip of two-point rows per region that
// follows the median shape of its hair from where it leaves the skin colliders to its lower end.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "cloth/hair_mesh/measures.hpp"
#include "cloth/regions/regions.hpp"
#include "geometry/vectors/vectors.hpp"

namespace vh::regions {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr std::size_t kMinFreeHanging = 50;
constexpr std::size_t kMinSamples = kMinRegionSamples;
constexpr double kOrdinaryGap = 0.005;
constexpr double kBottomReach = 0.08;  // a moved top stays this far (arc length) above the bottom
constexpr std::size_t kLast = kProfileLevels - 1;
constexpr std::size_t kGrain = 2048;  // vertices per task of the per-vertex maps

using Spine = std::array<P3, kProfileLevels>;

Spine spine_of(const StripProfile& p, double cx, double cz, double cut) {
  Spine s;
  for (std::size_t k = 0; k < kProfileLevels; ++k) {
    const double a = p.median_angle[k] + cut;
    const double r = p.median_radius[k];
    s[k] = {cx + std::sin(a) * r, p.heights[k], cz - std::cos(a) * r};
  }
  return s;
}

ProfileColumn arc_lengths(const Spine& s) {
  ProfileColumn out;
  out[0] = 0.0;
  for (std::size_t k = 1; k < kProfileLevels; ++k) out[k] = out[k - 1] + point_distance(s[k - 1], s[k]);
  return out;
}

// The column at fractional level L: level 0 for L <= 0, level 24 for L >= 24, else the linear
// value between levels floor(L) and floor(L) + 1.
double at_level(const ProfileColumn& col, double level) {
  if (level <= 0.0) return col[0];
  if (level >= static_cast<double>(kLast)) return col[kLast];
  std::size_t i = saturating_cast<std::size_t>(std::floor(level));  // NaN gives 0
  if (i > kLast - 1) i = kLast - 1;
  const double t = level - static_cast<double>(i);
  return col[i] + (col[i + 1] - col[i]) * t;
}

RegionFailure too_little_hair() { return {kTooLittleHair, 0}; }

std::atomic<std::size_t> g_region_passes{0};
std::atomic<bool> g_region_shortcuts{true};

// Steps of the running area fraction, and regions around each, that the quick test looks at.
constexpr std::size_t kQuickSteps = 8;
constexpr std::size_t kQuickRegions = 4;

// Whether some region r in 1 .. n - 2 certainly has no vertex at all, so that the count fails with
// an empty strip: the binary search that gives a vertex of shifted angle a the first region r has
// seen bounds[r] <= a and not bounds[r + 1] <= a (whatever order the other boundaries are in), so
// with no angle in [bounds[r], bounds[r + 1]) no vertex starts in region r, and the merging moves
// a piece only into a region holding some of its area. Looks at the few regions whose boundaries
// fall into the steepest steps of the running area fraction, where boundaries crowd when most of
// the area sits on a few vertices. False says nothing.
bool some_region_without_vertex(const RegionSetup& st, std::size_t n) {
  if (n < 3) return false;
  const std::span<const double> fz(st.fractions.data(), st.fractions.size());
  const std::span<const double> fy(st.angles.data(), st.angles.size());
  const double dn = static_cast<double>(n);
  auto bound = [&](std::size_t j) { return interp_clamped(static_cast<double>(j) / dn, fz, fy); };
  for (const std::size_t k : st.jumps) {
    const double before = k == 0 ? 0.0 : st.fractions[k - 1];
    const double at = std::floor(before * dn);
    std::size_t first = at >= 1.0 ? saturating_cast<std::size_t>(at) : 1;
    for (std::size_t r = first; r < first + kQuickRegions && r + 2 <= n; ++r) {
      const double lo = bound(r), hi = bound(r + 1);
      if (std::isnan(lo) || std::isnan(hi)) continue;
      const double* it = std::lower_bound(st.all_angles.begin(), st.all_angles.end(), lo,
                                          [](double a, double b) { return a < b; });
      if (it == st.all_angles.end() || !(*it < hi)) return true;
    }
  }
  return false;
}

struct StripContext {
  const RegionSetup& st;
  std::span<const double> rows;
  std::span<const colliders::Capsule> skin;
  double d;
  std::span<const P3> ears;
  const kd::KdTree& ear_tree;
  bool ear_test;
  double near2;
};

// One strip from the free hanging samples of its region (ascending vertex order); false when its
// spine has no length while rows are asked for.
bool build_strip(const StripContext& c, std::span<const std::uint32_t> samples, vec<StripRow>& strip,
                 std::uint8_t& raised) {
  const RegionSetup& st = c.st;
  const std::size_t k = samples.size();
  vec<double> hs(k), as(k), rs(k);
  for (std::size_t j = 0; j < k; ++j) {
    const std::uint32_t i = samples[j];
    hs[j] = st.points[i][1];
    as[j] = st.shifted[i];
    rs[j] = st.radial[i];
  }
  vec<double> sorted(hs.begin(), hs.end());
  std::sort(sorted.begin(), sorted.end(), TotalLess{});
  const double hi = quantile_sorted(sorted, 0.99);
  const double lo = quantile_sorted(sorted, 1.0 - 0.98);

  StripProfile p = strip_profile(hs, as, rs, hi, lo);
  Spine spine = spine_of(p, st.cx, st.cz, st.cut);
  ProfileColumn arcs = arc_lengths(spine);

  double g = c.d;
  if (c.ear_test) {
    double nearest = std::numeric_limits<double>::infinity();
    for (const P3& q : spine) {
      kd::KdNeighbour hit[1];
      std::size_t len = 0;
      kd::kd_nearest(c.ears, c.ear_tree, q, std::numeric_limits<double>::infinity(), hit, 1, len);
      if (len == 1 && hit[0].distance2 < nearest) nearest = hit[0].distance2;
    }
    if (c.near2 > nearest) g = kOrdinaryGap;
  }

  // The lowest spine point closer to the skin than the gap, from the bottom up.
  std::size_t contact = 0;
  if (!c.skin.empty()) {
    for (std::size_t j = kProfileLevels; j-- > 0;) {
      if (g > colliders::capsule_clearance(spine[j], c.skin)) {
        contact = j;
        break;
      }
    }
  }
  std::size_t reach = 0;
  const double limit = arcs[kLast] - kBottomReach;
  for (std::size_t j = kProfileLevels; j-- > 0;) {
    if (arcs[j] <= limit) {
      reach = j;
      break;
    }
  }
  const std::size_t top = std::min(contact, reach);
  if (top > 0) {
    p = strip_profile(hs, as, rs, p.heights[top], lo);
    spine = spine_of(p, st.cx, st.cz, st.cut);
    arcs = arc_lengths(spine);
  }

  raised = g < kOrdinaryGap ? 1 : 0;
  strip.resize(c.rows.size());
  if (c.rows.empty()) return true;
  const double length = arcs[kLast];
  // A spine without length has no arc positions for its rows.
  if (length == 0.0) return false;
  ProfileColumn u, levels;
  for (std::size_t j = 0; j < kProfileLevels; ++j) {
    u[j] = arcs[j] / length;
    levels[j] = static_cast<double>(j);
  }
  for (std::size_t r = 0; r < c.rows.size(); ++r) {
    const double level = interp_clamped(c.rows[r], u, levels);
    const double y = at_level(p.heights, level);
    const double a = at_level(p.median_angle, level);
    const double a10 = at_level(p.low_angle, level);
    const double a90 = at_level(p.high_angle, level);
    const double rho = at_level(p.median_radius, level);
    const double w = std::min(0.06, std::max(0.012, (a90 - a10) * rho));
    const double h = w / std::max(rho, 1e-6) * 0.5;
    const double a0 = (a - h) + st.cut;
    const double a1 = (a + h) + st.cut;
    strip[r][0] = {st.cx + std::sin(a0) * rho, y, st.cz - std::cos(a0) * rho};
    strip[r][1] = {st.cx + std::sin(a1) * rho, y, st.cz - std::cos(a1) * rho};
  }
  return true;
}

// Whether the region pass of n regions would certainly fail: some region with fewer than 3 free
// hanging vertices, counted without building anything (the same boundaries, the knots walked
// once as the boundaries' fractions grow; the same first regions, the angles walked once in
// order against the ascending boundaries; the same merging piece by piece, where a piece lying
// in one region has the area of its vertex-order sum there), or a region whose free hanging
// vertices all have one height and whose strip, built as the pass builds it, has no length.
// False also when the shortcut does not apply (fractions or boundaries out of order): the pass
// then decides. `ear_tree` (the tree `ctx` refers to) is built here when a strip is.
bool pass_fails(const StripContext& ctx, kd::KdTree& ear_tree, std::size_t n) {
  const RegionSetup& st = ctx.st;
  const std::size_t f = st.fractions.size();
  if (!st.fractions_ordered || f < 2) return false;
  const std::span<const double> fz(st.fractions.data(), f);
  const std::span<const double> fy(st.angles.data(), f);
  const double dn = static_cast<double>(n);
  Buf<double> bounds(n + 1);
  bounds[0] = -1e-9;
  bounds[n] = kTwoPi;
  std::size_t above = 0;  // leading knots not above x
  for (std::size_t j = 1; j < n; ++j) {
    const double x = static_cast<double>(j) / dn;
    if (x <= fz[0]) {
      bounds[j] = fy[0];
    } else if (x >= fz[f - 1]) {
      bounds[j] = fy[f - 1];
    } else {
      // Galloping: the knots are ascending, so this is the upper bound of x.
      std::size_t step = 1;
      while (above + step <= f && !(x < fz[above + step - 1])) {
        above += step;
        step *= 2;
      }
      above = static_cast<std::size_t>(
          std::upper_bound(fz.begin() + static_cast<std::ptrdiff_t>(above),
                           fz.begin() + static_cast<std::ptrdiff_t>(std::min(f, above + step)), x) -
          fz.begin());
      bounds[j] = interp_bracketed(x, above, fz, fy);
    }
  }
  for (std::size_t j = 0; j < n; ++j)
    if (!(bounds[j] <= bounds[j + 1])) return false;

  // The first region of every angle in order: those below B_0 count no boundary, those in
  // [B_(j-1), B_j) count j, those from B_n on count n + 1; the region is the count less one,
  // kept within 0 .. n - 1.
  const std::size_t ranked = st.all_angles.size();
  const double* angles = st.all_angles.data();
  Buf<std::uint32_t> at_rank(ranked + 1);
  at_rank[ranked] = 0;  // kNoRank reads here: a NaN angle is below no boundary, region 0
  std::size_t from = 0;
  for (std::size_t j = 0; j <= n + 1; ++j) {
    std::size_t to = ranked;
    if (j <= n) {
      const double bj = bounds[j];
      to = from;
      std::size_t step = 1;
      while (to + step <= ranked && angles[to + step - 1] < bj) {
        to += step;
        step *= 2;
      }
      to = static_cast<std::size_t>(std::lower_bound(angles + to, angles + std::min(ranked, to + step), bj) - angles);
    }
    const std::uint32_t r = static_cast<std::uint32_t>(std::min(j == 0 ? 0 : j - 1, n - 1));
    std::fill(at_rank.data() + from, at_rank.data() + to, r);
    from = to;
  }

  const double threshold = (st.total_area / dn) * 0.5;
  vec<std::uint32_t> count(n, 0);
  const std::size_t entries = st.piece_vertices.size();
  Buf<std::uint32_t> merged(entries);  // the region of every entry of `piece_vertices`
  vec<std::uint64_t> keys;
  for (std::size_t j = 0; j + 1 < st.piece_start.size(); ++j) {
    const std::size_t b = st.piece_start[j], e = st.piece_start[j + 1];
    auto first = [&](std::size_t k) {
      const std::uint32_t t = st.piece_ranks[k];
      return at_rank[t == RegionSetup::kNoRank ? ranked : t];
    };
    const std::uint32_t r0 = first(b);
    std::size_t k = b + 1;
    while (k != e && first(k) == r0) ++k;
    if (k == e) {
      const double sum = st.piece_area[j];
      const double area = 0.0 + sum;
      const std::uint32_t to = threshold > area ? (sum > 0.0 ? r0 : 0) : r0;
      count[to] += st.piece_free[j];
      std::fill(merged.data() + b, merged.data() + e, to);
      continue;
    }
    keys.clear();
    for (k = b; k != e; ++k) keys.push_back((std::uint64_t(first(k)) << 32) | std::uint64_t(st.piece_vertices[k]));
    const PieceMerge m = merge_piece(keys.data(), keys.data() + keys.size(), st.areas.data(), threshold);
    for (k = b; k != e; ++k) {
      merged[k] = m.small ? m.region : first(k);
      count[merged[k]] += st.piece_entry_free[k];
    }
  }
  for (std::size_t r = 0; r < n; ++r)
    if (count[r] < kMinSamples) return true;
  if (ctx.rows.empty()) return false;

  // Regions whose free hanging hair lies at one height may have a strip without length.
  Buf<double> height(n);
  Buf<std::uint8_t> state;  // 0 no vertex yet, 1 one height so far, 2 several
  state.assign_zero(n);
  for (std::size_t k = 0; k < entries; ++k) {
    if (!st.piece_entry_free[k]) continue;
    const std::uint32_t r = merged[k];
    const double y = st.piece_heights[k];
    if (state[r] == 0) {
      state[r] = 1;
      height[r] = y;
    } else if (state[r] == 1 && !(y == height[r])) {
      state[r] = 2;
    }
  }
  // Their free hanging vertices in ascending vertex order, region by region.
  vec<std::size_t> start(n + 1, 0);
  for (std::size_t k = 0; k < entries; ++k)
    if (st.piece_entry_free[k] && state[merged[k]] == 1) ++start[merged[k] + 1];
  for (std::size_t r = 0; r < n; ++r) start[r + 1] += start[r];
  if (start[n] == 0) return false;
  Buf<std::uint32_t> members(start[n]);
  {
    vec<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::size_t k = 0; k < entries; ++k)
      if (st.piece_entry_free[k] && state[merged[k]] == 1) members[fill[merged[k]]++] = st.piece_vertices[k];
  }
  if (!ctx.ears.empty() && ear_tree.empty()) ear_tree = kd::kd_tree_new(ctx.ears);
  vec<StripRow> strip;
  for (std::size_t r = 0; r < n; ++r) {
    if (start[r + 1] == start[r]) continue;
    std::sort(members.data() + start[r], members.data() + start[r + 1]);
    std::uint8_t raised = 0;
    if (!build_strip(ctx, std::span<const std::uint32_t>(members.data() + start[r], start[r + 1] - start[r]), strip,
                     raised))
      return true;
  }
  return false;
}

}  // namespace

std::variant<RegionSetup, RegionFailure> prepare_regions(std::span<const P3> points, std::span<const Tri> triangles,
                                                         std::span<const std::uint16_t> pieces,
                                                         std::span<const P3> head,
                                                         std::span<const std::uint8_t> not_free,
                                                         std::span<const std::uint8_t> hanging) {
  const std::size_t v = points.size();
  VH_ASSERT(not_free.size() == v && hanging.size() == v, "region masks must have one entry per vertex");
  VH_ASSERT(pieces.size() == v, "region pieces must have one entry per vertex");
  VH_ASSERT(v <= std::numeric_limits<std::uint32_t>::max(), "too many vertices for regions");

  RegionSetup st;
  st.points = points;
  st.pieces = pieces;
  st.free.resize(v);
  std::size_t free_count = 0;
  for (std::size_t i = 0; i < v; ++i) {
    st.free[i] = (hanging[i] && !not_free[i]) ? 1 : 0;
    free_count += st.free[i];
  }
  if (free_count < kMinFreeHanging) return too_little_hair();
  VH_ASSERT(!head.empty(), "regions need head points");

  double sx = 0.0, sz = 0.0;
  for (const P3& h : head) {
    sx = sx + h[0];
    sz = sz + h[2];
  }
  const double inv = 1.0 / static_cast<double>(head.size());
  st.cx = sx * inv;
  st.cz = sz * inv;
  const double cx = st.cx, cz = st.cz;

  Buf<double> angle(v);
  par::for_each(
      v, [&](std::size_t i) { angle[i] = std::atan2(points[i][0] - cx, cz - points[i][2]); }, kGrain);
  st.areas = hair_mesh::vertex_areas(points, triangles);
  // The area the piece merging shares out (every vertex, in vertex order, as it sums it), and
  // the free hanging vertices of pieces with some area: a piece without area is small whenever
  // half an average region has area, and then goes wholly to region 0.
  for (double a : st.areas) st.total_area = st.total_area + a;
  {
    std::size_t piece_count = 0;
    for (std::uint16_t p : pieces) piece_count = std::max<std::size_t>(piece_count, std::size_t(p) + 1);
    Buf<std::uint8_t> has_area;
    has_area.assign_zero(piece_count);
    for (std::size_t i = 0; i < v; ++i)
      if (st.areas[i] != 0.0) has_area[pieces[i]] = 1;
    for (std::size_t i = 0; i < v; ++i) st.free_with_area += st.free[i] && has_area[pieces[i]] ? 1 : 0;
  }

  // The cut: the middle of the widest gap between neighbouring free hanging angles, the gap
  // after the last one wrapping round to the first; the first of equal gaps wins.
  vec<double> sorted;
  sorted.reserve(free_count);
  for (std::size_t i = 0; i < v; ++i)
    if (st.free[i]) sorted.push_back(angle[i]);
  std::sort(sorted.begin(), sorted.end(), TotalLess{});
  const std::size_t m = sorted.size();
  double best = -1.0;
  std::size_t best_at = 0;
  for (std::size_t j = 0; j < m; ++j) {
    const double gap = j + 1 < m ? sorted[j + 1] - sorted[j] : (sorted[0] + kTwoPi) - sorted[m - 1];
    if (gap > best) {
      best = gap;
      best_at = j;
    }
  }
  st.cut = sorted[best_at] + 0.5 * best;

  st.shifted.resize(v);
  st.radial.resize(v);
  const double cut = st.cut;
  par::for_each(
      v,
      [&](std::size_t i) {
        double r = std::fmod(angle[i] - cut, kTwoPi);
        if (r < 0.0) r = r + kTwoPi;
        st.shifted[i] = r;
        st.radial[i] = std::hypot(points[i][0] - cx, points[i][2] - cz);
      },
      kGrain);

  // The running area fraction in order of the shifted angle (ties in vertex order).
  double total = 0.0;
  vec<std::pair<std::uint64_t, std::uint32_t>> keyed;
  keyed.reserve(free_count);
  for (std::size_t i = 0; i < v; ++i) {
    if (!st.free[i]) continue;
    total = total + st.areas[i];
    keyed.emplace_back(total_order_key(st.shifted[i]), static_cast<std::uint32_t>(i));
  }
  // Hair without area cannot be shared out (every fraction would be NaN).
  if (total == 0.0) return too_little_hair();
  std::sort(keyed.begin(), keyed.end());
  const Buf<double>& shifted = st.shifted;
  st.order.resize(free_count);
  for (std::size_t k = 0; k < free_count; ++k) st.order[k] = keyed[k].second;
  st.fractions.resize(free_count);
  st.angles.resize(free_count);
  double z = 0.0;
  for (std::size_t k = 0; k < free_count; ++k) {
    const std::uint32_t i = st.order[k];
    z = z + st.areas[i] / total;
    st.fractions[k] = z;
    st.angles[k] = shifted[i];
  }

  // For the quick test of a count: every vertex's angle in order, and where the running area
  // fraction climbs most steeply (the boundaries of many regions crowd into such a step).
  {
    vec<std::pair<std::uint64_t, std::uint32_t>> by_angle;
    for (std::size_t i = 0; i < v; ++i)
      if (!std::isnan(shifted[i])) by_angle.emplace_back(total_order_key(shifted[i]), static_cast<std::uint32_t>(i));
    std::sort(by_angle.begin(), by_angle.end());
    st.all_angles.resize(by_angle.size());
    st.by_angle.resize(by_angle.size());
    for (std::size_t k = 0; k < by_angle.size(); ++k) {
      st.all_angles[k] = shifted[by_angle[k].second];
      st.by_angle[k] = by_angle[k].second;
    }
    vec<std::pair<double, std::size_t>> steps;
    for (std::size_t j = 0; j < free_count; ++j) {
      const double step = st.fractions[j] - (j == 0 ? 0.0 : st.fractions[j - 1]);
      if (step > 0.0) steps.emplace_back(step, j);
    }
    const std::size_t keep = std::min<std::size_t>(steps.size(), kQuickSteps);
    std::partial_sort(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(keep), steps.end(),
                      [](const auto& a, const auto& b) {
                        return a.first > b.first || (a.first == b.first && a.second < b.second);
                      });
    for (std::size_t j = 0; j < keep; ++j) st.jumps.push_back(steps[j].second);
  }

  // For the counted test of a count: the pieces with free hanging hair, vertex by vertex.
  st.fractions_ordered = true;
  for (std::size_t k = 0; k < free_count; ++k)
    if (std::isnan(st.fractions[k]) || (k > 0 && !(st.fractions[k - 1] <= st.fractions[k]))) st.fractions_ordered = false;
  {
    std::size_t piece_count = 0;
    for (std::uint16_t p : pieces) piece_count = std::max<std::size_t>(piece_count, std::size_t(p) + 1);
    vec<std::uint32_t> free_in(piece_count, 0), size(piece_count, 0), low(piece_count, RegionSetup::kNoRank);
    for (std::size_t i = 0; i < v; ++i) {
      free_in[pieces[i]] += st.free[i];
      ++size[pieces[i]];
    }
    Buf<std::uint32_t> rank(v);
    for (std::size_t i = 0; i < v; ++i) rank[i] = RegionSetup::kNoRank;
    for (std::size_t t = 0; t < st.by_angle.size(); ++t) {
      const std::uint32_t i = st.by_angle[t];
      rank[i] = static_cast<std::uint32_t>(t);
      low[pieces[i]] = std::min(low[pieces[i]], static_cast<std::uint32_t>(t));
    }
    // Pieces by their smallest angle, so that the count of a pass reads the regions of the
    // vertices in nearly the order they lie in.
    vec<std::pair<std::uint32_t, std::uint32_t>> by_low;
    std::size_t total_vertices = 0;
    for (std::size_t p = 0; p < piece_count; ++p)
      if (free_in[p] > 0) {
        by_low.emplace_back(low[p], static_cast<std::uint32_t>(p));
        total_vertices += size[p];
      }
    std::sort(by_low.begin(), by_low.end());
    const std::size_t used = by_low.size();
    vec<std::uint32_t> slot(piece_count, 0);
    st.piece_start.assign(used + 1, 0);
    st.piece_free.resize(used);
    st.piece_area.resize(used);
    for (std::size_t j = 0; j < used; ++j) {
      const std::uint32_t p = by_low[j].second;
      slot[p] = static_cast<std::uint32_t>(j);
      st.piece_start[j + 1] = st.piece_start[j] + size[p];
      st.piece_free[j] = free_in[p];
      st.piece_area[j] = 0.0;
    }
    st.piece_vertices.resize(total_vertices);
    st.piece_ranks.resize(total_vertices);
    st.piece_entry_free.resize(total_vertices);
    st.piece_heights.resize(total_vertices);
    vec<std::size_t> fill(st.piece_start.begin(), st.piece_start.end() - 1);
    for (std::size_t i = 0; i < v; ++i) {
      const std::uint16_t p = pieces[i];
      if (free_in[p] == 0) continue;
      const std::size_t at = fill[slot[p]]++;
      st.piece_vertices[at] = static_cast<std::uint32_t>(i);
      st.piece_ranks[at] = rank[i];
      st.piece_entry_free[at] = st.free[i];
      st.piece_heights[at] = points[i][1];
      st.piece_area[slot[p]] = st.piece_area[slot[p]] + st.areas[i];
    }
  }
  return st;
}

RegionsResult assign_regions(const RegionSetup& st, std::span<const double> rows, std::size_t n,
                             std::span<const colliders::Capsule> skin, double d, std::span<const P3> ears,
                             double near_ears) {
  VH_ASSERT(n >= 1, "regions need at least one strip");
  for (double r : rows) VH_ASSERT(std::isfinite(r), "row positions must be finite");
  const std::size_t v = st.points.size();
  const std::size_t free_count = st.order.size();
  const bool quick = g_region_shortcuts.load(std::memory_order_relaxed);
  // Fewer than 3 free hanging vertices per region on average: some region is short whatever
  // the boundaries, so the attempt fails as the strip loop would.
  if (n > free_count / kMinSamples) return RegionFailure{kEmptyStrip, n};
  // Regions 1 to n - 1 fill only from pieces with area while a piece without area goes to
  // region 0: with fewer than 3 (n - 1) free hanging vertices in such pieces one of them is
  // short. This settles the counts that all that area-less hair cannot fill without a pass.
  if (quick && (st.total_area / static_cast<double>(n)) * 0.5 > 0.0 && (n - 1) > st.free_with_area / kMinSamples)
    return RegionFailure{kEmptyStrip, n};
  if (quick && some_region_without_vertex(st, n)) return RegionFailure{kEmptyStrip, n};
  // The tree over the ears is built when a first strip is (a tree of some ears is never empty).
  kd::KdTree ear_tree;
  StripContext ctx{st, rows, skin, d, ears, ear_tree, d < kOrdinaryGap && !ears.empty(), near_ears * near_ears};
  if (quick && pass_fails(ctx, ear_tree, n)) return RegionFailure{kEmptyStrip, n};
  if (!ears.empty() && ear_tree.empty()) ear_tree = kd::kd_tree_new(ears);
  g_region_passes.fetch_add(1, std::memory_order_relaxed);

  // Boundaries at equal shares of the area, and the first region of every vertex: the last
  // boundary at or below its shifted angle (none, as for NaN: 0), capped at n - 1.
  Buf<double> bounds(n + 1);
  const std::span<const double> fz(st.fractions.data(), st.fractions.size());
  const std::span<const double> fy(st.angles.data(), st.angles.size());
  for (std::size_t j = 0; j <= n; ++j)
    bounds[j] = interp_clamped(static_cast<double>(j) / static_cast<double>(n), fz, fy);
  bounds[0] = -1e-9;
  bounds[n] = kTwoPi;
  Buf<std::uint32_t> first(v);
  par::for_each(
      v,
      [&](std::size_t i) {
        const double a = st.shifted[i];
        const std::size_t count = static_cast<std::size_t>(
            std::partition_point(bounds.begin(), bounds.end(), [a](double b) { return b <= a; }) - bounds.begin());
        std::size_t r = count == 0 ? 0 : count - 1;
        if (r > n - 1) r = n - 1;
        first[i] = static_cast<std::uint32_t>(r);
      },
      kGrain);

  StripRegions out;
  out.vertex_regions = piece_region_areas(std::span<const double>(st.areas.data(), st.areas.size()), st.pieces,
                                          std::span<const std::uint32_t>(first.data(), first.size()), n);
  const Buf<std::uint32_t>& regions = out.vertex_regions;

  // The free hanging vertices of every region, in ascending vertex order.
  vec<std::size_t> start(n + 1, 0);
  for (std::size_t i = 0; i < v; ++i)
    if (st.free[i]) ++start[regions[i] + 1];
  for (std::size_t s = 0; s < n; ++s) {
    if (start[s + 1] < kMinSamples) return RegionFailure{kEmptyStrip, n};
    start[s + 1] += start[s];
  }
  Buf<std::uint32_t> members(start[n]);
  {
    vec<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < v; ++i)
      if (st.free[i]) members[fill[regions[i]]++] = static_cast<std::uint32_t>(i);
  }

  // Strips are independent: each is built into its own slots.
  out.strips.resize(n);
  out.raised.resize(n);
  Buf<std::uint8_t> flat(n, 0);
  par::for_each(n, [&](std::size_t s) {
    const std::span<const std::uint32_t> samples(members.data() + start[s], start[s + 1] - start[s]);
    flat[s] = build_strip(ctx, samples, out.strips[s], out.raised[s]) ? 0 : 1;
  });
  for (std::size_t s = 0; s < n; ++s)
    if (flat[s]) return RegionFailure{kEmptyStrip, n};
  return out;
}

std::size_t region_passes() { return g_region_passes.load(std::memory_order_relaxed); }

bool set_region_shortcuts(bool on) { return g_region_shortcuts.exchange(on, std::memory_order_relaxed); }

RegionsResult assign_regions(std::span<const P3> points, std::span<const Tri> triangles,
                             std::span<const std::uint16_t> pieces, std::span<const P3> head,
                             std::span<const double> rows, std::size_t n, std::span<const colliders::Capsule> skin,
                             std::span<const std::uint8_t> not_free, double d, std::span<const P3> ears,
                             double near_ears, std::span<const std::uint8_t> hanging) {
  auto setup = prepare_regions(points, triangles, pieces, head, not_free, hanging);
  if (auto* f = std::get_if<RegionFailure>(&setup)) return *f;
  return assign_regions(std::get<RegionSetup>(setup), rows, n, skin, d, ears, near_ears);
}

}  // namespace vh::regions

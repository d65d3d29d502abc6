#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <tsl/robin_map.h>

#include "core/errors.hpp"
#include "core/hash.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "cloth/guides/guides.hpp"
#include "geometry/kdtree/kdtree.hpp"
#include "cloth/regions/regions.hpp"
#include "cloth/ribbons/ribbons.hpp"
#include "geometry/vectors/vectors.hpp"

namespace vh::ribbons {
namespace {

constexpr std::size_t kGraphNeighbours = 9;
constexpr std::size_t kLevels = 25;
constexpr double kInf = std::numeric_limits<double>::infinity();

// The gap |v - target| as an unsigned key: for non-negative doubles the bit patterns order like
// the values, with +inf after every finite gap and NaN after +inf.
inline std::uint64_t gap_key(double v, double target) noexcept { return std::bit_cast<std::uint64_t>(std::fabs(v - target)); }

// The selection graph's components: a label per vertex (in the order found) and their sizes.
struct Components {
  vec<std::uint32_t> label;
  vec<std::size_t> size;
};

Components components_of(const guides::WeightedAdjacency& adj) {
  const std::size_t n = adj.size();
  constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  Components c;
  c.label.assign(n, kNone);
  vec<std::uint64_t> queue;
  for (std::size_t s = 0; s < n; ++s) {
    if (c.label[s] != kNone) continue;
    const auto id = static_cast<std::uint32_t>(c.size.size());
    queue.clear();
    queue.push_back(s);
    c.label[s] = id;
    for (std::size_t head = 0; head < queue.size(); ++head)
      for (const guides::AdjacencyEntry& e : adj.list(queue[head]))
        if (c.label[e.neighbour] == kNone) {
          c.label[e.neighbour] = id;
          queue.push_back(e.neighbour);
        }
    c.size.push_back(queue.size());
  }
  return c;
}

// The vertex of the largest value (totalOrder), the highest number on ties.
std::uint64_t farthest(std::span<const double> d) {
  std::uint64_t best = 0;
  for (std::size_t i = 1; i < d.size(); ++i)
    if (!total_less(d[i], d[best])) best = i;
  return best;
}

// The first `k` of 0 .. n - 1 sorted stably by `keys`.
vec<std::uint64_t> first_by_key(std::span<const double> keys, std::size_t k) {
  vec<std::uint64_t> order(keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  sort_indices_by_key(order, keys);
  order.resize(k);
  return order;
}

vec<P3> pick(std::span<const P3> points, std::span<const std::uint64_t> which) {
  vec<P3> out(which.size());
  for (std::size_t i = 0; i < which.size(); ++i) out[i] = points[which[i]];
  return out;
}

// The median in totalOrder (NaN values count as values).
double median(std::span<const double> values) { return median_of(values); }

}  // namespace

void sort_indices_by_key(std::span<std::uint64_t> indices, std::span<const double> keys) {
  for (std::uint64_t i : indices) VH_ASSERT(i < keys.size(), "index ordering: an index past the keys");
  std::stable_sort(indices.begin(), indices.end(),
                   [&](std::uint64_t a, std::uint64_t b) { return total_less(keys[a], keys[b]); });
}

void sort_indices_by_gap(std::span<std::uint64_t> indices, std::span<const double> values, double target) {
  for (std::uint64_t i : indices) VH_ASSERT(i < values.size(), "index ordering: an index past the values");
  std::sort(indices.begin(), indices.end(), [&](std::uint64_t a, std::uint64_t b) {
    const std::uint64_t ga = gap_key(values[a], target), gb = gap_key(values[b], target);
    return ga != gb ? ga < gb : a < b;
  });
}

NewGuide new_guide(const NewGuideInput& in) {
  const std::size_t n = in.points.size();
  VH_ASSERT(in.chosen.size() == n && in.hair_regions.size() == n, "new guide: one flag and region per vertex");
  VH_ASSERT(!in.old_ribbons.empty(), "new guide: no existing guide");

  // 1. Chosen hair.
  vec<std::uint64_t> chosen;
  for (std::size_t i = 0; i < n; ++i)
    if (in.chosen[i]) chosen.push_back(i);
  const std::size_t nc = chosen.size();
  if (nc < kGraphNeighbours) value_error("Select more hair for a guide");
  VH_ASSERT(nc < (std::uint64_t{1} << 32), "new guide: over 2^32 chosen vertices");
  const vec<P3> cpts = pick(in.points, chosen);
  const std::span<const P3> crow(cpts.data(), cpts.size());

  // 2. Selection graph: every vertex with its 9 nearest chosen points; a pair keeps its larger
  // weight (a NaN newcomer leaves the old one).
  const kd::KdTree tree = kd::kd_tree_new(crow);
  Buf<kd::KdNeighbour> near(nc * kGraphNeighbours);
  Buf<std::uint8_t> near_len(nc);
  par::for_each(
      nc,
      [&](std::size_t c) {
        std::size_t len = 0;
        kd::kd_nearest(crow, tree, crow[c], kInf, &near[c * kGraphNeighbours], kGraphNeighbours, len);
        near_len[c] = static_cast<std::uint8_t>(len);
      },
      256);
  tsl::robin_map<std::uint64_t, double, IntHash> pairs;
  pairs.reserve(nc * 5);
  for (std::size_t c = 0; c < nc; ++c) {
    for (std::size_t k = 0; k < near_len[c]; ++k) {
      const kd::KdNeighbour& e = near[c * kGraphNeighbours + k];
      const std::uint64_t a = std::min<std::uint64_t>(c, e.point), b = std::max<std::uint64_t>(c, e.point);
      const double w = std::sqrt(e.distance2) + 1e-9;
      auto [it, fresh] = pairs.try_emplace((a << 32) | b, w);
      if (!fresh && w > it->second) it.value() = w;
    }
  }
  // 3. Adjacency. The order of the lists' entries changes neither the components nor the
  // shortest distances, so the table's order is taken as it is.
  vec<guides::AdjacencyArc> arcs;
  arcs.reserve(2 * pairs.size());
  for (const auto& [key, w] : pairs) {
    const std::uint64_t a = key >> 32, b = key & 0xFFFFFFFFu;
    if (a == b) continue;  // a vertex's pair with itself joins nothing
    arcs.push_back({a, b, w});
    arcs.push_back({b, a, w});
  }
  pairs = {};
  const guides::WeightedAdjacency graph = guides::adjacency_from_arcs(nc, arcs);

  // 4-5. The main component (the largest, the last found on ties), renumbered in order.
  const Components comp = components_of(graph);
  std::uint32_t main_id = 0;
  for (std::size_t k = 1; k < comp.size.size(); ++k)
    if (comp.size[k] >= comp.size[main_id]) main_id = static_cast<std::uint32_t>(k);
  constexpr std::uint64_t kOut = ~std::uint64_t{0};
  vec<std::uint64_t> renumber(nc, kOut);
  vec<std::uint64_t> main_chosen;  // numbers among the chosen points
  NewGuide out;
  out.used.assign_zero(n);
  for (std::size_t c = 0; c < nc; ++c)
    if (comp.label[c] == main_id) {
      renumber[c] = main_chosen.size();
      main_chosen.push_back(c);
      out.used[chosen[c]] = 1;
    }
  const std::size_t nm = main_chosen.size();
  // From the copy of the chosen points the graph was built on: the caller's points are read once.
  const vec<P3> mpts = pick(crow, main_chosen);
  const std::span<const P3> mrow(mpts.data(), mpts.size());
  vec<guides::AdjacencyArc> main_arcs;
  for (const guides::AdjacencyArc& a : arcs)
    if (renumber[a.from] != kOut && renumber[a.to] != kOut) main_arcs.push_back({renumber[a.from], renumber[a.to], a.length});
  arcs = {};
  const guides::WeightedAdjacency main_graph = guides::adjacency_from_arcs(nm, main_arcs);

  // 6. Template: the region vote among the used vertices, else the guide whose root row
  // midpoint is nearest the main points' centroid.
  const std::size_t G = in.old_ribbons.size();
  vec<std::uint64_t> votes(G, 0);
  bool voted = false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t r = in.hair_regions[i];
    if (r >= 0 && out.used[i]) {
      VH_ASSERT(static_cast<std::uint64_t>(r) < G, "new guide: a region past the guides");
      ++votes[static_cast<std::size_t>(r)];
      voted = true;
    }
  }
  auto rest = [&](std::int64_t k) -> const P3& {
    VH_ASSERT(k >= 0 && static_cast<std::uint64_t>(k) < in.old_rest.size(), "new guide: a point past old_rest");
    return in.old_rest[static_cast<std::size_t>(k)];
  };
  auto midpoint = [](const P3& a, const P3& b) -> P3 { return {(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2}; };
  std::size_t tmpl = 0;
  if (voted) {
    for (std::size_t g = 1; g < G; ++g)
      if (votes[g] > votes[tmpl]) tmpl = g;
  } else if (G > 1) {
    P3 c{0.0, 0.0, 0.0};
    for (const P3& p : mpts) c = {c[0] + p[0], c[1] + p[1], c[2] + p[2]};
    const double inv = 1.0 / static_cast<double>(nm);
    c = {c[0] * inv, c[1] * inv, c[2] * inv};
    double best = kInf;
    for (std::size_t g = 0; g < G; ++g) {
      if (in.old_ribbons[g].empty()) value_error("The template guide needs at least two rows");
      const auto& row0 = in.old_ribbons[g][0];
      const double d = regions::point_distance(c, midpoint(rest(row0[0]), rest(row0[1])));
      if (g == 0 || total_less(d, best)) {
        best = d;
        tmpl = g;
      }
    }
  }
  out.template_guide = tmpl;
  const OldRibbon& trib = in.old_ribbons[tmpl];
  if (trib.size() < 2) value_error("The template guide needs at least two rows");
  // The template's points are read once: the rung check below holds for the rows used.
  vec<GuideRow> trows(trib.size());
  vec<P3> tcentre(trib.size());
  for (std::size_t r = 0; r < trib.size(); ++r) {
    trows[r] = {rest(trib[r][0]), rest(trib[r][1])};
    tcentre[r] = midpoint(trows[r][0], trows[r][1]);
  }
  // The rows take their first rung direction from the template's root row.
  {
    const P3 &a = trows[0][0], &b = trows[0][1];
    const double x = b[0] - a[0], y = b[1] - a[1], z = b[2] - a[2];
    if (std::sqrt((x * x + y * y) + z * z) == 0.0) value_error("The template guide's root row has a zero-length rung");
  }

  // 7. The two ends of the lock by a double sweep of shortest paths.
  const std::uint64_t zero = 0;
  const Buf<double> d0 = guides::dijkstra_from_sources(main_graph, std::span<const std::uint64_t>(&zero, 1));
  const std::uint64_t end_a = farthest(d0);
  const Buf<double> da = guides::dijkstra_from_sources(main_graph, std::span<const std::uint64_t>(&end_a, 1));
  const std::uint64_t end_b = farthest(da);
  const Buf<double> db = guides::dijkstra_from_sources(main_graph, std::span<const std::uint64_t>(&end_b, 1));
  const std::size_t kg = std::min(std::max<std::size_t>(nm / 20, 3), nm);
  const vec<std::uint64_t> group_a = first_by_key(da, kg);
  const vec<std::uint64_t> group_b = first_by_key(db, kg);

  // 8. The root: by the template's positions, else by the head distance.
  const vec<P3> pa = pick(mrow, group_a), pb = pick(mrow, group_b);
  const std::span<const P3> tline(tcentre.data(), tcentre.size());
  const double ma = median(regions::project_onto_path(pa, tline).positions);
  const double mb = median(regions::project_onto_path(pb, tline).positions);
  bool root_b;
  if (std::fabs(ma - mb) > 0.1) {
    root_b = ma > mb;
  } else {
    if (in.head.empty()) value_error("The head needs at least one point");
    // The tree is built on, and searched over, a copy: the build compares the coordinates.
    const vec<P3> head_points(in.head.begin(), in.head.end());
    const std::span<const P3> head(head_points.data(), head_points.size());
    const kd::KdTree head_tree = kd::kd_tree_new(head);
    auto head_median = [&](const vec<P3>& pts) {
      Buf<double> d(pts.size());
      for (std::size_t i = 0; i < pts.size(); ++i)
        d[i] = regions::point_distance(pts[i], head[kd::kd_nearest_hinted(head, head_tree, pts[i], 0)]);
      return median(d);
    };
    root_b = head_median(pa) > head_median(pb);
  }
  const vec<std::uint64_t>& root = root_b ? group_b : group_a;

  // 9. Distance from the root group.
  const Buf<double> d = guides::dijkstra_from_sources(main_graph, root);
  double D = 0.0;
  for (double x : d)
    if (x > D) D = x;

  // 10. Level centres: the mean of the m vertices whose distance is nearest each level's.
  const std::size_t m = std::min(std::max<std::size_t>(nm / 12, 4), nm);
  vec<P3> centres(kLevels);
  vec<std::pair<std::uint64_t, std::uint64_t>> keyed(nm);
  for (std::size_t l = 0; l < kLevels; ++l) {
    const double t = (static_cast<double>(l) / 24.0) * D;
    for (std::size_t i = 0; i < nm; ++i) keyed[i] = {gap_key(d[i], t), i};
    // The m smallest (gap, vertex) keys, in order (the keys are distinct: the sum's order is fixed).
    std::nth_element(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(m - 1), keyed.end());
    std::sort(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(m));
    P3 s{0.0, 0.0, 0.0};
    for (std::size_t k = 0; k < m; ++k) {
      const P3& p = mrow[keyed[k].second];
      s = {s[0] + p[0], s[1] + p[1], s[2] + p[2]};
    }
    const double dm = static_cast<double>(m);
    centres[l] = {s[0] / dm, s[1] / dm, s[2] / dm};
  }

  // 11. Centre line, evenly spaced by arc length.
  double fractions[kLevels];
  for (std::size_t l = 0; l < kLevels; ++l) fractions[l] = static_cast<double>(l) / 24.0;
  Buf<P3> C = regions::resample_at_fractions(centres, fractions);

  // 12. Tip: carried out to where 98 % of the lock lies behind it.
  {
    const P3& a = C[23];
    P3& b = C[24];
    P3 dir{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double len = std::sqrt((dir[0] * dir[0] + dir[1] * dir[1]) + dir[2] * dir[2]);
    const double dl = std::max(len, 1e-9);
    dir = {dir[0] / dl, dir[1] / dl, dir[2] / dl};
    Buf<double> s(nm);
    for (std::size_t i = 0; i < nm; ++i) {
      const P3& x = mrow[i];
      s[i] = ((x[0] - b[0]) * dir[0] + (x[1] - b[1]) * dir[1]) + (x[2] - b[2]) * dir[2];
    }
    double e = percentile(s, 98.0);
    if (!(e >= 0.0)) e = 0.0;
    b = {b[0] + e * dir[0], b[1] + e * dir[1], b[2] + e * dir[2]};
    C = regions::resample_at_fractions(std::span<const P3>(C.data(), C.size()), fractions);
  }

  // 13. Rows.
  GuideRows rows = build_guide_rows(std::span<const P3>(C.data(), C.size()), mrow, trows, tline, in.old_rest,
                                    in.capsules);
  out.rows = std::move(rows.rows);
  out.row_map = std::move(rows.row_map);
  return out;
}

}  // namespace vh::ribbons

// Regions for the vertices of an edited hair mesh: matched vertices keep their sources'
// regions, others take their nearest old vertex's region, and a piece that lies mostly next
// to region-consistent old pieces is given one region for all of its vertices by an
// area-weighted vote.
#include <algorithm>
#include <cmath>

#include "bind/rebind.hpp"
#include "core/errors.hpp"

namespace vh::bind {

void sort_region_votes(vec<RegionTally>& t) {
  auto before = [](const RegionTally& a, const RegionTally& b) { return a.region < b.region; };
  if (t.size() <= 20) {
    for (std::size_t i = 1; i < t.size(); ++i) {
      const RegionTally x = t[i];
      std::size_t j = i;
      while (j > 0 && before(x, t[j - 1])) {
        t[j] = t[j - 1];
        --j;
      }
      t[j] = x;
    }
    return;
  }
  std::stable_sort(t.begin(), t.end(), before);
}

namespace {

struct PieceRegion {
  bool set = false;
  bool consistent = true;
  std::int64_t region = 0;
};

// One third of a face's area, in float64 from the float32 corners.
double third_area(const F3& a, const F3& b, const F3& c) {
  const double u[3] = {double(b[0]) - a[0], double(b[1]) - a[1], double(b[2]) - a[2]};
  const double v[3] = {double(c[0]) - a[0], double(c[1]) - a[1], double(c[2]) - a[2]};
  const double x = u[1] * v[2] - u[2] * v[1], y = u[2] * v[0] - u[0] * v[2], z = u[0] * v[1] - u[1] * v[0];
  return std::sqrt(x * x + y * y + z * z) / 6.0;
}

}  // namespace

void transfer_regions(const RegionTransferInput& in, std::span<std::int64_t> new_regions,
                      std::span<std::uint8_t> voted) {
  const std::size_t n = in.new_points.size();
  VH_ASSERT(new_regions.size() == n && voted.size() == n && in.matched.size() == n && in.source.size() == n &&
                in.nearest.size() == n,
            "region transfer: per-vertex lists of different lengths");
  // 1. Default regions.
  for (std::size_t v = 0; v < n; ++v) {
    new_regions[v] = in.matched[v] ? in.old_regions[in.source[v]] : in.old_regions[in.nearest[v]];
    voted[v] = 0;
  }
  // 2. Old pieces whose held, not kept vertices share one region.
  std::size_t piece_count = 0;
  for (std::uint16_t p : in.old_pieces) piece_count = std::max<std::size_t>(piece_count, std::size_t{p} + 1);
  vec<PieceRegion> pieces(piece_count);
  for (std::size_t v = 0; v < in.old_pieces.size(); ++v) {
    const SlotWeights& row = in.old_rows[v];
    if (!row.has_held_weight() || row.keep_flag() != 0) continue;
    PieceRegion& r = pieces[in.old_pieces[v]];
    if (!r.set) {
      r.set = true;
      r.region = in.old_regions[v];
    } else if (r.region != in.old_regions[v]) {
      r.consistent = false;
    }
  }
  // 3. Vertex areas.
  vec<double> area(n, 0.0);
  for (const Tri& f : in.faces) {
    const double a = third_area(in.new_points[f[0]], in.new_points[f[1]], in.new_points[f[2]]);
    area[f[0]] += a;
    area[f[1]] += a;
    area[f[2]] += a;
  }
  // 4. Unmatched pieces decided as a unit.
  const PieceLists& lists = *in.new_pieces;
  vec<RegionTally> tallies;
  for (std::size_t p = 0; p < lists.size(); ++p) {
    const auto verts = lists.of(p);
    if (verts.empty() || in.matched[verts[0]]) continue;
    double total = 0.0, next_to = 0.0;
    std::uint64_t count = 0, count_next_to = 0;
    for (std::uint64_t v : verts) {
      total += area[v];
      ++count;
      if (pieces[in.old_pieces[in.nearest[v]]].consistent) {
        next_to += area[v];
        ++count_next_to;
      }
    }
    const bool decided = total > 0 ? 2.0 * next_to > total : 2 * count_next_to > count;
    if (!decided) continue;
    tallies.clear();
    for (std::uint64_t v : verts) {
      const std::int64_t r = in.old_regions[in.nearest[v]];
      auto it = std::find_if(tallies.begin(), tallies.end(), [r](const RegionTally& t) { return t.region == r; });
      if (it == tallies.end()) {
        tallies.push_back({r, area[v], 1});
      } else {
        it->area += area[v];
        ++it->count;
      }
    }
    sort_region_votes(tallies);
    bool any_area = false;
    for (const RegionTally& t : tallies) any_area |= t.area > 0;
    std::size_t win = 0;
    for (std::size_t i = 1; i < tallies.size(); ++i) {
      if (any_area ? tallies[i].area > tallies[win].area : tallies[i].count > tallies[win].count) win = i;
    }
    const std::int64_t region = tallies[win].region;
    for (std::uint64_t v : verts) {
      if (region >= 0) new_regions[v] = region;
      voted[v] = 1;
    }
  }
}

}  // namespace vh::bind

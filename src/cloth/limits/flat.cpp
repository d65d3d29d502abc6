/*
 * Decides whether the hair above the ears lies close to the head. Ear heights split the visible
 * hair vertices into a lower set, below the lowest ear point, and an upper set, above the highest
 * one, and the band between them is left out. The lower set must reach at least 20 mm below the
 * lowest ear point and carry 0.005 m² of vertex area. Each upper vertex is then offset along the
 * normal of its nearest head vertex, found through a k-d tree, and the area-weighted median of
 * these offsets decides.
 */
#include "cloth/limits/flat.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/memory.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "cloth/hair_mesh/measures.hpp"
#include "geometry/kdtree/kdtree.hpp"

namespace vh::fitted {

bool hair_is_flat(std::span<const P3> hair, std::span<const Tri> triangles, std::span<const P3> head,
                  std::span<const Tri> head_triangles, std::span<const std::uint8_t> hidden,
                  std::span<const P3> ears) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  if (ears.empty() || head.empty() || hair.empty()) return false;
  double y_low = inf, y_high = -inf;
  for (const P3& e : ears) {
    if (e[1] < y_low) y_low = e[1];
    if (e[1] > y_high) y_high = e[1];
  }

  const Buf<double> areas = hair_mesh::vertex_areas(hair, triangles);
  const std::size_t m = std::min(hair.size(), hidden.size());
  double below = 0.0, upper_area = 0.0, lowest = inf;
  vec<std::size_t> upper;
  for (std::size_t j = 0; j < m; ++j) {
    if (hidden[j]) continue;
    const double y = hair[j][1];
    if (y < y_low) {
      below += areas[j];
      lowest = std::min(lowest, y);
    } else if (y > y_high) {
      upper.push_back(j);
      upper_area += areas[j];
    }
  }
  if (!std::isfinite(lowest)) return false;
  // With the lowest ear point at y = 1.60 and the lowest hair at 1.585, the reach is 15 mm, too
  // short, and the answer is false.
  if ((y_low - lowest) * 1000.0 < 20.0) return false;
  if (below * 10000.0 < 50.0) return false;
  if (upper_area <= 0.0) return false;

  const Buf<P3> normals = hair_mesh::orient_normals(head, head_triangles);
  const kd::KdTree tree = kd::kd_tree_new(head);
  struct Pair {
    double offset;
    double area;
  };
  Buf<Pair> pairs(upper.size());
  par::for_each(
      upper.size(),
      [&](std::size_t k) {
        const P3& v = hair[upper[k]];
        const std::uint32_t h = kd::kd_nearest_hinted(head, tree, v, 0);
        const P3& p = head[h];
        const P3& nh = normals[h];
        const double offset = ((v[0] - p[0]) * nh[0] + (v[1] - p[1]) * nh[1]) + (v[2] - p[2]) * nh[2];
        pairs[k] = {offset, areas[upper[k]]};
      },
      1024);
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const Pair& a, const Pair& b) { return total_less(a.offset, b.offset); });

  const double half = upper_area * 0.5;
  // The largest offset stands as the median if rounding keeps the running sum below half.
  double sum = 0.0, median = pairs[pairs.size() - 1].offset;
  for (const auto& [offset, area] : pairs) {
    sum += area;
    if (sum >= half) {
      median = offset;
      break;
    }
  }
  // Offsets are in metres, so at most 7 mm counts as flat.
  return median * 1000.0 <= 7.0;
}

}  // namespace vh::fitted

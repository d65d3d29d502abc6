// The rest mesh prepared for binding: usable triangles, incident lists, the triangle trees and
// the Gaussian width.
#include <algorithm>
#include <cmath>
#include <limits>

#include "bind/bind.hpp"
#include "core/errors.hpp"

namespace vh::bind {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct TreeBuilder {
  TriangleTree& tree;
  std::span<const Box> boxes;
  // Doubled box centres (box minimum + box maximum per axis) by position in the triangle
  // order, kept in step with it: the keys of the split.
  vec<std::array<double, 3>> centres;
  std::size_t counter = 1;

  // Rearranges positions [lo, hi) so that position mid holds the key an ascending sort would
  // put there, no greater keys before it and no smaller ones after it (Hoare quickselect,
  // pivot in the middle of the current range).
  void select(std::size_t lo, std::size_t hi, std::size_t mid, int axis) {
    auto& order = tree.order;
    auto key = [&](std::ptrdiff_t i) { return centres[static_cast<std::size_t>(i)][axis]; };
    std::ptrdiff_t left = static_cast<std::ptrdiff_t>(lo), right = static_cast<std::ptrdiff_t>(hi) - 1;
    const std::ptrdiff_t m = static_cast<std::ptrdiff_t>(mid);
    while (left < right) {
      const double pivot = key((left + right) / 2);
      std::ptrdiff_t i = left, j = right;
      while (i <= j) {
        // The scans stop at the pivot or at an entry swapped past it; the range guards only
        // matter for keys that compare unordered.
        while (i < right && key(i) < pivot) ++i;
        while (j > left && key(j) > pivot) --j;
        if (i <= j) {
          std::swap(centres[static_cast<std::size_t>(i)], centres[static_cast<std::size_t>(j)]);
          std::swap(order[static_cast<std::size_t>(i)], order[static_cast<std::size_t>(j)]);
          ++i;
          --j;
        }
      }
      if (m <= j)
        right = j;
      else if (m >= i)
        left = i;
      else
        break;
    }
  }

  // Builds `node` over positions [lo, hi). The node box is the union of its triangles' boxes,
  // gathered from the leaves up (the union ignores NaN coordinates and does not depend on the
  // order in which boxes join).
  void split(std::size_t node, std::size_t lo, std::size_t hi) {
    VH_ASSERT(node < tree.nodes.size(), "triangle tree: node past the allocated lists");
    tree.nodes_used = std::max(tree.nodes_used, node + 1);
    Box& nb = tree.nodes[node].box;
    nb = Box{kInf, kInf, kInf, -kInf, -kInf, -kInf};
    if (hi - lo < 5) {
      for (std::size_t p = lo; p < hi; ++p) {
        const Box& b = boxes[tree.order[p]];
        for (int a = 0; a < 3; ++a) {
          nb[a] = min_skip_nan(nb[a], b[a]);
          nb[a + 3] = max_skip_nan(nb[a + 3], b[a + 3]);
        }
      }
      tree.nodes[node].first = lo;
      tree.nodes[node].count = hi - lo;
      return;
    }
    // Spread of the centres per axis (scalars, so the running extremes stay in registers).
    double x0 = kInf, y0 = kInf, z0 = kInf, x1 = -kInf, y1 = -kInf, z1 = -kInf;
    for (std::size_t p = lo; p < hi; ++p) {
      const auto& c = centres[p];
      x0 = min_skip_nan(x0, c[0]);
      y0 = min_skip_nan(y0, c[1]);
      z0 = min_skip_nan(z0, c[2]);
      x1 = max_skip_nan(x1, c[0]);
      y1 = max_skip_nan(y1, c[1]);
      z1 = max_skip_nan(z1, c[2]);
    }
    const double sx = x1 - x0, sy = y1 - y0, sz = z1 - z0;
    const int axis = sz > max_skip_nan(sx, sy) ? 2 : (sy > sx ? 1 : 0);
    const std::size_t mid = (lo + hi) / 2;
    select(lo, hi, mid, axis);
    const std::size_t child = counter;
    counter += 2;
    tree.nodes[node].first = child;
    tree.nodes[node].count = 0;
    split(child, lo, mid);
    split(child + 1, mid, hi);
    const Box& b0 = tree.nodes[child].box;
    const Box& b1 = tree.nodes[child + 1].box;
    Box& out = tree.nodes[node].box;
    for (int a = 0; a < 3; ++a) {
      out[a] = min_skip_nan(b0[a], b1[a]);
      out[a + 3] = max_skip_nan(b0[a + 3], b1[a + 3]);
    }
  }
};

}  // namespace

TriangleTree build_triangle_tree(std::span<const std::uint32_t> triangles, std::span<const Box> boxes,
                                 std::span<const std::array<F3, 3>> corners) {
  TriangleTree tree;
  const std::size_t m = triangles.size();
  const std::size_t nodes = m == 0 ? 1 : 2 * m;
  tree.nodes.assign(nodes, TreeNode{Box{}, 0, 0});
  tree.order.assign(triangles.begin(), triangles.end());
  TreeBuilder b{tree, boxes, vec<std::array<double, 3>>(m)};
  for (std::size_t p = 0; p < m; ++p) {
    const Box& bx = boxes[triangles[p]];
    b.centres[p] = {bx[0] + bx[3], bx[1] + bx[4], bx[2] + bx[5]};
  }
  b.split(0, 0, m);
  tree.corners.resize(m);
  for (std::size_t k = 0; k < m; ++k) tree.corners[k] = corners[tree.order[k]];
  return tree;
}

BindMesh build_bind_mesh(vec<F3> rest, vec<Tri64> triangles, vec<std::uint32_t> regions) {
  if (triangles.size() > kMaxBindTriangles) value_error("A head for binding has at most 65536 triangles");
  BindMesh mesh;
  mesh.rest = std::move(rest);
  mesh.triangles = std::move(triangles);
  mesh.regions = std::move(regions);
  const std::size_t n = mesh.rest.size();
  const std::size_t t_count = mesh.triangles.size();

  // Usable triangles: the first two corners differ and all three name a rest point.
  mesh.usable.assign(t_count, 0);
  mesh.corners.assign(t_count, std::array<F3, 3>{});
  for (std::size_t t = 0; t < t_count; ++t) {
    const Tri64& c = mesh.triangles[t];
    if (c[0] < n && c[1] < n && c[2] < n) {
      mesh.usable[t] = c[0] != c[1];
      mesh.corners[t] = {mesh.rest[c[0]], mesh.rest[c[1]], mesh.rest[c[2]]};
    }
  }

  // Incident lists (first, second, third corner; triangles ascending).
  mesh.incident_start.assign(n + 1, 0);
  for (std::size_t t = 0; t < t_count; ++t)
    if (mesh.usable[t])
      for (std::uint64_t v : mesh.triangles[t]) ++mesh.incident_start[v + 1];
  for (std::size_t v = 0; v < n; ++v) mesh.incident_start[v + 1] += mesh.incident_start[v];
  mesh.incident.resize(mesh.incident_start[n]);
  {
    vec<std::size_t> fill(mesh.incident_start.begin(), mesh.incident_start.end() - 1);
    for (std::size_t t = 0; t < t_count; ++t)
      if (mesh.usable[t])
        for (std::uint64_t v : mesh.triangles[t]) mesh.incident[fill[v]++] = static_cast<std::uint32_t>(t);
  }

  // Region lists, the triangle boxes and the list of all usable triangles.
  tsl::robin_map<std::uint32_t, vec<std::uint32_t>> region_lists;
  vec<std::uint32_t> all;
  vec<Box> boxes(t_count);
  for (std::size_t t = 0; t < t_count; ++t) {
    if (!mesh.usable[t]) continue;
    region_lists[at(mesh.regions, t)].push_back(static_cast<std::uint32_t>(t));
    all.push_back(static_cast<std::uint32_t>(t));
    Box& b = boxes[t];
    for (int a = 0; a < 3; ++a) {
      const double x0 = mesh.corners[t][0][a], x1 = mesh.corners[t][1][a], x2 = mesh.corners[t][2][a];
      b[a] = min_skip_nan(min_skip_nan(x0, x1), x2);
      b[a + 3] = max_skip_nan(max_skip_nan(x0, x1), x2);
    }
  }
  for (auto& [region, list] : region_lists) mesh.region_trees.emplace(region, build_triangle_tree(list, boxes, mesh.corners));
  mesh.default_tree = build_triangle_tree(all, boxes, mesh.corners);

  // Sigma: 0.225 times the mean edge length over all triangles (unusable ones count as 0).
  auto length = [](const F3& p, const F3& q) {
    const float dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
    return std::sqrt((dx * dx + dy * dy) + dz * dz);
  };
  float s = 0.0f;
  for (std::size_t t = 0; t < t_count; ++t) {
    if (!mesh.usable[t]) continue;
    const auto& c = mesh.corners[t];
    s += length(c[2], c[0]);
    s += length(c[2], c[1]);
    s += length(c[1], c[0]);
  }
  mesh.sigma = ((1.0f / (3.0f * static_cast<float>(t_count))) * s) * 0.225f;
  return mesh;
}

}  // namespace vh::bind

// Binding of points: the nearest triangle of the point's region by a descent of its tree, the
// four nearest among that triangle and its neighbours, and Gaussian weights in bytes.
#include <algorithm>
#include <cmath>
#include <limits>

#include "bind/bind.hpp"
#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"

namespace vh::bind {
namespace {

struct V3 {
  float x, y, z;
};
inline V3 v3(const F3& p) { return {p[0], p[1], p[2]}; }
inline V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline V3 operator*(V3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
inline float dot(V3 a, V3 b) { return (a.x * b.x + a.y * b.y) + a.z * b.z; }
inline V3 cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }

constexpr std::size_t kStack = 128;
constexpr float kShareFloor = 1.52587890625e-05f;  // 2^-16

// Squared distance from the point to a node's box, in float64 (0 inside; a NaN coordinate
// counts as inside).
inline double box_distance(const Box& b, double x, double y, double z) {
  const double dx = max_skip_nan(max_skip_nan(b[0] - x, x - b[3]), 0.0);
  const double dy = max_skip_nan(max_skip_nan(b[1] - y, y - b[4]), 0.0);
  const double dz = max_skip_nan(max_skip_nan(b[2] - z, z - b[5]), 0.0);
  return (dx * dx + dy * dy) + dz * dz;
}

float squared_distance(const std::array<F3, 3>& c, const F3& point) {
  const V3 a = v3(c[0]), b = v3(c[1]), cc = v3(c[2]), q = v3(point);
  const V3 ab = b - a, bc = cc - b, ca = a - cc;
  const V3 qa = q - a, qb = q - b, qc = q - cc;
  const float e_ab = dot(ab, ab), p_ab = dot(ab, qa);
  const float e_bc = dot(bc, bc), p_bc = dot(bc, qb);
  const float e_ca = dot(ca, ca), p_ca = dot(ca, qc);
  const bool in_ab = dot(bc, qa) * e_ab > dot(ab, bc) * p_ab;
  const bool in_bc = dot(ca, qb) * e_bc > dot(ca, bc) * p_bc;
  const bool in_ca = dot(ab, qc) * e_ca > dot(ab, ca) * p_ca;
  V3 x;
  if (in_ab && in_bc && in_ca) {
    const V3 n = cross(ab, bc);
    const float t = dot(qa, n) * (1.0f / dot(n, n));
    x = q - n * t;
  } else if (!in_ab && 0.0f < p_ab && p_ab < e_ab) {
    x = a + ab * ((1.0f / e_ab) * p_ab);
  } else if (!in_bc && 0.0f < p_bc && p_bc < e_bc) {
    x = b + (bc * (1.0f / e_bc)) * p_bc;
  } else if (!in_ca && 0.0f < p_ca && p_ca < e_ca) {
    x = cc + (ca * (1.0f / e_ca)) * p_ca;
  } else if (p_ab <= 0.0f && p_ca >= e_ca) {
    x = a;
  } else if (p_ab >= e_ab && p_bc <= 0.0f) {
    x = b;
  } else {
    x = cc;
  }
  const V3 d = x - q;
  return (d.x * d.x + d.y * d.y) + d.z * d.z;
}

void sort_unique(vec<std::uint32_t>& v) {
  if (v.size() <= 20) {
    for (std::size_t i = 1; i < v.size(); ++i) {
      const std::uint32_t x = v[i];
      std::size_t j = i;
      for (; j > 0 && v[j - 1] > x; --j) v[j] = v[j - 1];
      v[j] = x;
    }
  } else {
    std::sort(v.begin(), v.end());
  }
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

float closest_point_on_triangle(const BindMesh& mesh, std::size_t t, const F3& q) {
  return squared_distance(at(mesh.corners, t), q);
}

PointBinding bind_point(const BindMesh& mesh, const F3& p, std::int64_t region, vec<std::uint32_t>& candidates) {
  const TriangleTree* tree = &mesh.default_tree;
  bool filter = false;
  if (region >= 0 && region <= 65535) {
    if (const TriangleTree* rt = mesh.region_tree(static_cast<std::uint32_t>(region))) {
      tree = rt;
      filter = true;
    }
  }
  if (tree->empty()) return {};
  // A point with a NaN or infinite coordinate is at a NaN or infinite distance from every
  // triangle, so no slot could take a triangle: its binding is all zeros, found here without
  // a descent that would prune nothing.
  if (!(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]))) return {};

  // Nearest triangle: depth-first, nearer child first, pruned by the best distance so far
  // with a small margin so that ties are still visited and settled by triangle number.
  // Each stack entry keeps its node's box distance, computed once when the node is pushed.
  struct Entry {
    std::uint64_t node;
    double box;
  };
  Entry stack[kStack];
  std::size_t top = 0;
  const double x = p[0], y = p[1], z = p[2];
  stack[top++] = {0, box_distance(tree->nodes[0].box, x, y, z)};
  float best = std::numeric_limits<float>::infinity();
  bool chosen = false;
  std::uint32_t g = 0;
  double bound = std::numeric_limits<double>::infinity();
  while (top > 0) {
    const Entry e = stack[--top];
    if (e.box > bound) continue;
    const TreeNode& nd = tree->nodes[e.node];
    if (nd.count != 0) {
      for (std::uint64_t k = nd.first; k < nd.first + nd.count; ++k) {
        const std::uint32_t t = tree->order[k];
        const float d2 = squared_distance(tree->corners[k], p);
        if (d2 < best || (d2 == best && (!chosen || t < g))) {
          best = d2;
          g = t;
          chosen = true;
        }
      }
    } else {
      const std::uint64_t c0 = nd.first, c1 = c0 + 1;
      const double d0 = box_distance(tree->nodes[c0].box, x, y, z);
      const double d1 = box_distance(tree->nodes[c1].box, x, y, z);
      if (top + 2 > kStack) fault("triangle tree descent: stack of 128 nodes exceeded");
      if (d1 < d0) {
        stack[top++] = {c0, d0};
        stack[top++] = {c1, d1};
      } else {
        stack[top++] = {c1, d1};
        stack[top++] = {c0, d0};
      }
    }
    bound = static_cast<double>(best) * 1.00001 + 1e-30;
  }
  if (!chosen) return {};

  // Candidates: the nearest triangle and the triangles around its corners (of the point's
  // region when it has a tree), ascending and without repeats.
  candidates.clear();
  candidates.push_back(g);
  for (std::uint64_t corner : mesh.triangles[g]) {
    for (std::uint32_t t : mesh.incident_of(corner)) {
      if (filter && (mesh.regions[t] & 0xFFFFu) != static_cast<std::uint32_t>(region)) continue;
      candidates.push_back(t);
    }
  }
  sort_unique(candidates);

  // The four nearest, ties in ascending triangle order.
  float dist[4];
  std::uint32_t tri[4] = {0, 0, 0, 0};
  std::fill(dist, dist + 4, std::numeric_limits<float>::max());
  int filled = 0;
  for (std::uint32_t t : candidates) {
    const float d = std::sqrt(squared_distance(mesh.corners[t], p));
    if (!(d < dist[3])) continue;
    int k = 0;
    while (k < filled && !(dist[k] > d)) ++k;
    for (int j = std::min(filled, 3); j > k; --j) {
      dist[j] = dist[j - 1];
      tri[j] = tri[j - 1];
    }
    dist[k] = d;
    tri[k] = t;
    filled = std::min(filled + 1, 4);
  }

  // Gaussian weights, shares of their sum, then bytes of the shares' total.
  const float s = (mesh.sigma * -2.0f) * mesh.sigma;
  float w[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int k = 0; k < filled; ++k) w[k] = ::expf(dist[k] * dist[k] / s);
  const float sum = ((w[1] + w[0]) + w[2]) + w[3];
  float a[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int k = 0; k < 4; ++k) {
    if (k >= filled) {
      tri[k] = 0;
    } else if (std::fabs(sum) < kShareFloor) {
      a[k] = 0.25f;
    } else {
      a[k] = w[k] / sum;
      if (a[k] < kShareFloor) {
        a[k] = 0.0f;
        tri[k] = 0;
      }
    }
  }
  const float total = (((a[0] + 0.0f) + a[1]) + a[2]) + a[3];
  PointBinding out;
  for (int k = 0; k < 4; ++k) {
    const std::uint8_t byte = saturating_cast<std::uint8_t>((a[k] / total) * 255.0f);
    out.weights |= static_cast<std::uint32_t>(byte) << (8 * k);
    out.slots[k] = static_cast<std::uint16_t>(tri[k]);
  }
  return out;
}

PointBinding bind_point(const BindMesh& mesh, const F3& p, std::int64_t region) {
  vec<std::uint32_t> candidates;
  return bind_point(mesh, p, region, candidates);
}

Buf<PointBinding> bind_points(const BindMesh& mesh, std::span<const F3> points, std::span<const std::int64_t> regions) {
  const std::size_t n = std::min(points.size(), regions.size());
  Buf<PointBinding> out(n);
  par::for_ranges(
      n,
      [&](std::size_t b, std::size_t e) {
        vec<std::uint32_t> candidates;
        candidates.reserve(32);
        for (std::size_t i = b; i < e; ++i) out[i] = bind_point(mesh, points[i], regions[i], candidates);
      },
      64);
  return out;
}

}  // namespace vh::bind

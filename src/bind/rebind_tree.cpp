// The rebind's k-d tree: median splits on the widest axis (ties prefer x, then y), the point
// at the median going right, leaves of up to 8 points, exact k-nearest with ties to the lower
// point number.
#include <algorithm>
#include <limits>

#include "bind/rebind.hpp"
#include "core/errors.hpp"

namespace vh::bind {
namespace {

constexpr std::size_t kLeafMax = 8;

struct Builder {
  std::span<const P3> points;
  vec<std::uint64_t>& index;
  vec<RebindNode>& nodes;

  std::uint64_t build(std::size_t start, std::size_t end) {
    const std::uint64_t me = nodes.size();
    if (end - start <= kLeafMax) {
      nodes.push_back({-1, 0.0, start, end});
      return me;
    }
    double lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::numeric_limits<double>::infinity();
      hi[a] = -std::numeric_limits<double>::infinity();
    }
    for (std::size_t i = start; i < end; ++i) {
      const P3& p = points[index[i]];
      for (int a = 0; a < 3; ++a) {
        if (p[a] < lo[a]) lo[a] = p[a];
        if (p[a] > hi[a]) hi[a] = p[a];
      }
    }
    int axis = 0;
    if (hi[1] - lo[1] > hi[0] - lo[0]) axis = 1;
    if (hi[2] - lo[2] > hi[axis] - lo[axis]) axis = 2;

    const std::size_t mid = start + (end - start) / 2;
    const auto* pts = points.data();
    std::nth_element(index.begin() + start, index.begin() + mid, index.begin() + end,
                     [pts, axis](std::uint64_t x, std::uint64_t y) {
                       const std::uint64_t kx = total_order_key(pts[x][axis]), ky = total_order_key(pts[y][axis]);
                       return kx != ky ? kx < ky : x < y;
                     });
    // The split value is read before the children's builds reorder their ranges.
    const double value = points[index[mid]][axis];
    nodes.push_back({});
    const std::uint64_t left = build(start, mid);
    const std::uint64_t right = build(mid, end);
    nodes[me] = {axis, value, left, right};
    return me;
  }
};

// Ascending order of neighbours: a NaN distance counts as larger than any number, equal
// distances (or two NaN) go by point number.
inline bool nearer(double da, std::uint64_t pa, double db, std::uint64_t pb) {
  const bool na = da != da, nb = db != db;
  if (na || nb) return na == nb ? pa < pb : nb;
  if (da != db) return da < db;
  return pa < pb;
}

struct Query {
  const RebindTree& tree;
  const P3& q;
  std::size_t k;
  vec<Neighbour>& out;

  void take(double d2, std::uint64_t p) {
    if (out.size() >= k && !nearer(d2, p, out.back().d2, out.back().point)) return;
    std::size_t pos = out.size();
    while (pos > 0 && nearer(d2, p, out[pos - 1].d2, out[pos - 1].point)) --pos;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(pos), Neighbour{d2, p});
    if (out.size() > k) out.pop_back();
  }

  void visit(std::uint64_t n) {
    const RebindNode& node = tree.nodes[n];
    if (node.axis < 0) {
      for (std::uint64_t i = node.a; i < node.b; ++i) {
        const std::uint64_t p = tree.index[i];
        const P3& x = tree.points[p];
        const double dx = q[0] - x[0], dy = q[1] - x[1], dz = q[2] - x[2];
        take(dz * dz + (dy * dy + dx * dx), p);
      }
      return;
    }
    const double diff = q[node.axis] - node.value;
    const bool left_first = diff < 0;
    visit(left_first ? node.a : node.b);
    // A NaN worst distance counts as larger than any number, so the far side is visited.
    if (out.size() < k || !(diff * diff > out.back().d2)) visit(left_first ? node.b : node.a);
  }
};

}  // namespace

RebindTree build_rebind_tree(std::span<const P3> points, vec<std::uint64_t> index) {
  RebindTree t;
  t.points = points;
  t.index = std::move(index);
  for (std::uint64_t i : t.index) VH_ASSERT(i < points.size(), "rebind tree: index past the points");
  t.nodes.reserve(t.index.size() / 4 + 1);
  Builder b{points, t.index, t.nodes};
  b.build(0, t.index.size());
  return t;
}

void rebind_kd_nearest(const RebindTree& tree, const P3& q, std::size_t k, vec<Neighbour>& out) {
  out.clear();
  if (k == 0 || tree.index.empty()) return;
  out.reserve(std::min<std::size_t>(k, tree.index.size()) + 1);
  Query query{tree, q, k, out};
  query.visit(0);
}

}  // namespace vh::bind

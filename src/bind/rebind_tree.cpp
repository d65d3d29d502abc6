// The rebind's k-d tree: median splits on the widest axis (ties prefer x, then y), the point
// at the median going right, leaves of up to 8 points, exact k-nearest with ties to the lower
// point number.
#include <algorithm>
#include <limits>

#include <tsl/robin_map.h>

#include "bind/rebind.hpp"
#include "core/errors.hpp"
#include "core/parallel.hpp"

namespace vh::bind {
namespace {

constexpr std::size_t kLeafMax = 8;

// Nodes of a tree over m points: a leaf, or a split with the trees over m / 2 and the rest.
// Known in advance, so both halves of a split can be built at once into their own node ranges
// and the numbering stays preorder.
struct NodeCounts {
  tsl::robin_map<std::uint64_t, std::uint64_t> memo;
  std::uint64_t of(std::uint64_t m) {
    if (m <= kLeafMax) return 1;
    auto it = memo.find(m);
    if (it != memo.end()) return it->second;
    const std::uint64_t c = 1 + of(m / 2) + of(m - m / 2);
    memo[m] = c;
    return c;
  }
  // Read-only lookup for the builders (every size they meet was counted first).
  std::uint64_t get(std::uint64_t m) const {
    if (m <= kLeafMax) return 1;
    auto it = memo.find(m);
    VH_ASSERT(it != memo.end(), "rebind tree: a range size was not counted");
    return it->second;
  }
};

// Ranges of at least this many points build their halves concurrently.
constexpr std::size_t kParallelBuild = 8192;

struct Builder {
  std::span<const P3> points;
  std::uint64_t* index;
  RebindNode* nodes;
  const NodeCounts& counts;  // filled for every range size before the build starts

  // Puts at `mid` the number an ascending sort by (coordinate in total order, number) would put
  // there, smaller ones before it and larger ones after. Large ranges select on a contiguous
  // copy of (key, number) pairs instead of chasing the points on every comparison.
  void select_median(std::size_t start, std::size_t mid, std::size_t end, int axis) {
    const auto* pts = points.data();
    if (end - start < 64) {
      std::nth_element(index + start, index + mid, index + end, [pts, axis](std::uint64_t x, std::uint64_t y) {
        const std::uint64_t kx = total_order_key(pts[x][axis]), ky = total_order_key(pts[y][axis]);
        return kx != ky ? kx < ky : x < y;
      });
      return;
    }
    vec<std::pair<std::uint64_t, std::uint64_t>> keyed(end - start);
    for (std::size_t i = start; i < end; ++i) keyed[i - start] = {total_order_key(pts[index[i]][axis]), index[i]};
    std::nth_element(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(mid - start), keyed.end());
    for (std::size_t i = start; i < end; ++i) index[i] = keyed[i - start].second;
  }

  void build(std::uint64_t me, std::size_t start, std::size_t end) {
    if (end - start <= kLeafMax) {
      nodes[me] = {-1, 0.0, start, end};
      return;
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
    select_median(start, mid, end, axis);
    const std::uint64_t left = me + 1;
    const std::uint64_t right = left + counts.get(mid - start);
    nodes[me] = {axis, points[index[mid]][axis], left, right};
    if (end - start >= kParallelBuild) {
      par::invoke([&] { build(left, start, mid); }, [&] { build(right, mid, end); });
    } else {
      build(left, start, mid);
      build(right, mid, end);
    }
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
  NodeCounts counts;
  t.nodes.resize(counts.of(t.index.size()));
  Builder b{points, t.index.data(), t.nodes.data(), counts};
  b.build(0, 0, t.index.size());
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

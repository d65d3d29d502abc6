/*
 * Builds a box-bounded search copy of a kd-tree and answers k-nearest queries over it.
 * kd_boxed_new fills the copy once through Filler, which copies each leaf's rows and point numbers
 * into leaf position order and gives every split node the union of its children's boxes.
 * kd_nearest_boxed then walks the copy depth-first with its own stack, nearer box first. It skips
 * any box farther than the current k-th entry, or than the bound while the list is not yet full.
 * The copy must be filled before it is searched, and searches only read it.
 */
#include "geometry/kdtree/boxed.hpp"

#include <limits>

#include "core/errors.hpp"
#include "core/parallel.hpp"

namespace vh::kd {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Subtrees at least this large fill their boxes concurrently.
constexpr std::uint32_t kParallelBoxes = 1u << 15;

struct Filler {
  const KdTree& tree;
  std::span<const P3> rows;
  KdBoxed& out;

  // Fills node `at` (the subtree over `m` positions) and returns its box in out.nodes[at].
  void fill(std::uint32_t at, std::size_t m) const {
    const KdNode& nd = tree.nodes[at];
    KdBoxNode& b = out.nodes[at];
    if (nd.is_leaf()) {
      b.first = nd.start();
      b.count = nd.count;
      // Starting at +inf / -inf lets the first point set both ends, and a NaN coordinate fails
      // both tests, so it takes no part.
      for (int a = 0; a < 3; ++a) {
        b.lo[a] = kInf;
        b.hi[a] = -kInf;
      }
      for (std::uint32_t pos = nd.start(); pos < nd.end(); ++pos) {
        const P3& p = rows[tree.indices[pos]];
        out.rows[pos] = p;
        out.ids[pos] = tree.indices[pos];
        for (int a = 0; a < 3; ++a) {
          if (p[a] < b.lo[a]) b.lo[a] = p[a];
          if (p[a] > b.hi[a]) b.hi[a] = p[a];
        }
      }
      return;
    }
    // In preorder the left child follows its parent. The halving matches the build's mid = m / 2,
    // so m stays the true size of each subtree for the parallel threshold.
    const std::uint32_t left = at + 1, right = nd.right();
    // The build halves every range: the left child holds m / 2 positions.
    if (m >= kParallelBoxes)
      par::invoke([&] { fill(left, m / 2); }, [&] { fill(right, m - m / 2); });
    else {
      fill(left, m / 2);
      fill(right, m - m / 2);
    }
    // A split reuses `first` for its right child, and count 0 is how the search tells a split from
    // a leaf.
    b.first = right;
    b.count = 0;
    const KdBoxNode& l = out.nodes[left];
    const KdBoxNode& r = out.nodes[right];
    // Both children are filled by now, since par::invoke returns only after both calls finish.
    for (int a = 0; a < 3; ++a) {
      b.lo[a] = l.lo[a] < r.lo[a] ? l.lo[a] : r.lo[a];
      b.hi[a] = l.hi[a] > r.hi[a] ? l.hi[a] : r.hi[a];
    }
  }
};

// Squared distance from q to the box, the per-axis gaps summed in coordinate order.
inline double box_distance2(const KdBoxNode& b, const double* q) noexcept {
  double g[3];
  // Per axis, q = 5 with box [2, 4] gives a gap of 1, while a q inside the box gives 0.
  for (int a = 0; a < 3; ++a) g[a] = q[a] < b.lo[a] ? q[a] - b.lo[a] : (q[a] > b.hi[a] ? q[a] - b.hi[a] : 0.0);
  return (g[0] * g[0] + g[1] * g[1]) + g[2] * g[2];
}

// Inserts (d, i) into the sorted list (the caller has checked that it belongs in it).
inline void insert(KdNeighbour* list, std::size_t cap, std::size_t& len, double d, std::uint32_t i) {
  // On a full list the walk starts at the last slot, so the entry that drops out is overwritten
  // rather than shifted.
  std::size_t at = len < cap ? len : cap - 1;
  while (at > 0) {
    const KdNeighbour& e = list[at - 1];
    if (e.distance2 < d || (e.distance2 == d && e.point < i)) break;
    if (at < cap) list[at] = e;
    --at;
  }
  list[at] = KdNeighbour{d, i};
  if (len < cap) ++len;
}

}  // namespace

KdBoxed kd_boxed_new(std::span<const P3> rows, const KdTree& tree) {
  KdBoxed out;
  // An empty tree gives an empty copy, which kd_nearest_boxed refuses.
  if (tree.nodes.empty()) return out;
  VH_ASSERT(rows.size() >= tree.size(), "kd-tree box copy: fewer rows than points");
  out.nodes.resize(tree.nodes.size());
  out.rows.resize(tree.size());
  out.ids.resize(tree.size());
  Filler{tree, rows, out}.fill(0, tree.size());
  return out;
}

void kd_nearest_boxed(const KdBoxed& boxed, const P3& query, double bound, KdNeighbour* list, std::size_t cap,
                      std::size_t& len) {
  VH_ASSERT(!boxed.nodes.empty(), "kd-tree query on an empty tree");
  if (cap == 0) fault("kd-tree neighbour list of capacity 0");
  const KdBoxNode* nodes = boxed.nodes.data();
  const double* q = query.data();
  struct Item {
    std::uint32_t node;
    double d2;
  };
  Item stack[128];
  std::size_t top = 0;
  stack[top++] = {0, box_distance2(nodes[0], q)};
  while (top != 0) {
    const Item it = stack[--top];
    // Written as !(limit >= d2), so a NaN box distance is skipped as well.
    const double limit = len == cap ? list[cap - 1].distance2 : bound;
    if (!(limit >= it.d2)) continue;
    const KdBoxNode& nd = nodes[it.node];
    if (nd.count != 0) {
      for (std::uint32_t pos = nd.first, e = nd.first + nd.count; pos < e; ++pos) {
        const double d = distance2<3>(q, boxed.rows[pos].data());
        // A box can pass the test while single points in it still lie past the bound.
        if (d > bound) continue;
        const std::uint32_t i = boxed.ids[pos];
        if (len == cap) {
          const KdNeighbour& last = list[cap - 1];
          // Equal distances go to the smaller point number.
          if (d > last.distance2 || (d == last.distance2 && i >= last.point)) continue;
        }
        insert(list, cap, len, d, i);
      }
      continue;
    }
    const std::uint32_t l = it.node + 1, r = nd.first;
    const double dl = box_distance2(nodes[l], q), dr = box_distance2(nodes[r], q);
    // The nearer child is searched first (pushed last).
    if (dl <= dr) {
      stack[top++] = {r, dr};
      stack[top++] = {l, dl};
    } else {
      stack[top++] = {l, dl};
      stack[top++] = {r, dr};
    }
  }
}

}  // namespace vh::kd

#include "geometry/kdtree/kdtree.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>

#include "core/numeric.hpp"
#include "core/parallel.hpp"

namespace vh::kd {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Ranges at least this large build their two halves concurrently.
constexpr std::size_t kParallelBuild = std::size_t(1) << 12;

std::size_t node_count_memo(std::size_t m, std::map<std::size_t, std::size_t>& memo) {
  if (m == 0) return 0;
  if (m <= kLeafSize) return 1;
  auto it = memo.find(m);
  if (it != memo.end()) return it->second;
  std::size_t c = 1 + node_count_memo(m / 2, memo) + node_count_memo(m - m / 2, memo);
  memo.emplace(m, c);
  return c;
}

template <std::size_t D>
struct Builder {
  const double* rows;
  std::uint32_t* idx;
  KdNode* nodes;
  const std::map<std::size_t, std::size_t>* counts;  // node counts of the large ranges
  double* box_lo = nullptr;  // where the root's bounds go (trees over 2 or 3 coordinates)
  double* box_hi = nullptr;

  // The smallest and largest value of each coordinate over positions [s, s + m); NaN values
  // take no part (+inf / -inf when a coordinate has no other value).
  void bounds(std::size_t s, std::size_t m, double* lo, double* hi) const {
    for (std::size_t a = 0; a < D; ++a) {
      lo[a] = kInf;
      hi[a] = -kInf;
    }
    for (std::size_t pos = s; pos < s + m; ++pos) {
      const double* p = rows + std::size_t(idx[pos]) * D;
      for (std::size_t a = 0; a < D; ++a) {
        double v = p[a];
        if (v < lo[a]) lo[a] = v;
        if (v > hi[a]) hi[a] = v;
      }
    }
  }

  std::size_t count_of(std::size_t m) const {
    if (m <= kLeafSize) return 1;
    auto it = counts->find(m);
    VH_ASSERT(it != counts->end(), "kd-tree build: missing node count");
    return it->second;
  }

  // Builds the positions [s, s + m) into the nodes from `at` on (preorder); returns the number
  // of nodes written.
  std::size_t build(std::size_t s, std::size_t m, std::size_t at) const {
    if (m <= kLeafSize) {
      KdNode& leaf = nodes[at];
      leaf.value = 0.0;
      leaf.first = static_cast<std::uint32_t>(s);
      leaf.axis = 0;
      leaf.count = static_cast<std::uint16_t>(m);
      return 1;
    }
    double lo[D], hi[D];
    bounds(s, m, lo, hi);
    if (at == 0 && box_lo != nullptr) {
      for (std::size_t a = 0; a < D; ++a) {
        box_lo[a] = lo[a];
        box_hi[a] = hi[a];
      }
    }
    std::size_t axis = 0;
    double best = hi[0] - lo[0];
    for (std::size_t a = 1; a < D; ++a) {
      double w = hi[a] - lo[a];
      if (w > best) {
        best = w;
        axis = a;
      }
    }
    const std::size_t mid = m / 2;
    const double* base = rows + axis;
    std::nth_element(idx + s, idx + s + mid, idx + s + m, [base](std::uint32_t a, std::uint32_t b) {
      return total_order_key(base[std::size_t(a) * D]) < total_order_key(base[std::size_t(b) * D]);
    });
    KdNode& split = nodes[at];
    split.value = base[std::size_t(idx[s + mid]) * D];
    split.axis = static_cast<std::uint16_t>(axis);
    split.count = 0;
    std::size_t left_nodes;
    if (m >= kParallelBuild) {
      left_nodes = count_of(mid);
      std::size_t right_nodes = 0;
      par::invoke([&] { build(s, mid, at + 1); }, [&] { right_nodes = build(s + mid, m - mid, at + 1 + left_nodes); });
      split.first = static_cast<std::uint32_t>(at + 1 + left_nodes);
      return 1 + left_nodes + right_nodes;
    }
    left_nodes = build(s, mid, at + 1);
    split.first = static_cast<std::uint32_t>(at + 1 + left_nodes);
    std::size_t right_nodes = build(s + mid, m - mid, at + 1 + left_nodes);
    return 1 + left_nodes + right_nodes;
  }
};

// The build compares coordinates inside std::nth_element, whose bounds hold only while the
// comparison stays one strict weak order through the whole partition: it reads its own copy of
// the rows, never memory that another thread may write while the build runs (the copy costs one
// pass over the rows against the O(n log n) of the build).
template <std::size_t D>
KdTree build_tree(const double* caller_rows, std::size_t n) {
  KdTree tree;
  if (n == 0) return tree;
  VH_ASSERT(n <= std::numeric_limits<std::uint32_t>::max(), "kd-tree over 2^32 points or more");
  vec<double> own;
  own.reserve(n * D);
  // Large copies are backed by huge pages before they are written: the partition reads them in
  // random order, and small pages would make it miss the TLB far more than the caller's rows did.
  mem::advise_huge_pages(own.data(), n * D * sizeof(double));
  own.assign(caller_rows, caller_rows + n * D);
  const double* rows = own.data();
  std::map<std::size_t, std::size_t> memo;
  std::size_t total = node_count_memo(n, memo);
  tree.indices.resize(n);
  for (std::size_t i = 0; i < n; ++i) tree.indices[i] = static_cast<std::uint32_t>(i);
  tree.nodes.resize(total);
  Builder<D> b{rows, tree.indices.data(), tree.nodes.data(), &memo};
  if constexpr (D <= 3) {
    b.box_lo = tree.box_lo.data();
    b.box_hi = tree.box_hi.data();
    if (n <= kLeafSize) b.bounds(0, n, tree.box_lo.data(), tree.box_hi.data());
  }
  std::size_t written = b.build(0, n, 0);
  VH_ASSERT(written == total, "kd-tree build: node count mismatch");
  return tree;
}

// Inserts (d, i) into a sorted list of `len` entries and capacity `cap` (the caller has
// checked that it belongs in it).
inline void insert(KdNeighbour* list, std::size_t cap, std::size_t& len, double d, std::uint32_t i) {
  // p = number of entries that come before (d, i).
  std::size_t lo = 0, hi = len;
  while (lo < hi) {
    std::size_t midp = (lo + hi) / 2;
    const KdNeighbour& e = list[midp];
    bool before = e.distance2 < d || (e.distance2 == d && e.point < i);
    if (before)
      lo = midp + 1;
    else
      hi = midp;
  }
  std::size_t last = len < cap ? len : cap - 1;
  if (last > lo) std::memmove(list + lo + 1, list + lo, (last - lo) * sizeof(KdNeighbour));
  list[lo] = KdNeighbour{d, i};
  if (len < cap) ++len;
}

// Low dimensions track the squared distance from the query to every far cell's box (the sum of
// the per-axis gaps to the splitting planes on the way down, summed in coordinate order like
// the point distances), which prunes far more than the last plane alone for queries that lie
// outside the point cloud; the search starts from the gaps to the faces of the points' box, so
// that cells on the cloud's near side are bounded too. Every point of a cell is at least that far
// (rounding is monotone), so the answer is the same as with plane pruning.
template <std::size_t D>
void nearest(const double* rows, const KdTree& tree, const double* q, double bound, KdNeighbour* list,
             std::size_t cap, std::size_t& len) {
  VH_ASSERT(!tree.nodes.empty(), "kd-tree query on an empty tree");
  constexpr bool kBox = D <= 3;
  constexpr std::size_t G = kBox ? D : 1;
  const KdNode* nodes = tree.nodes.data();
  const std::uint32_t* idx = tree.indices.data();
  struct Far {
    std::uint32_t node;
    double diff2;  // squared distance to the cell (box), or to its plane
    double gap[G];
  };
  Far stack[64];
  std::size_t top = 0;
  std::uint32_t node = 0;
  // Outside the points' box, the gap to its face bounds every cell along that axis, like a plane.
  double gap[G] = {};
  if constexpr (kBox) {
    for (std::size_t j = 0; j < D; ++j) {
      if (q[j] < tree.box_lo[j]) gap[j] = q[j] - tree.box_lo[j];
      if (q[j] > tree.box_hi[j]) gap[j] = q[j] - tree.box_hi[j];
    }
  }
  for (;;) {
    const KdNode* nd = &nodes[node];
    while (!nd->is_leaf()) {
      double diff = q[nd->axis] - nd->value;
      std::uint32_t near = diff < 0 ? node + 1 : nd->right();
      std::uint32_t far = diff < 0 ? nd->right() : node + 1;
      Far& f = stack[top++];
      f.node = far;
      if constexpr (kBox) {
        for (std::size_t j = 0; j < D; ++j) f.gap[j] = gap[j];
        f.gap[nd->axis] = diff;
        double r = f.gap[0] * f.gap[0];
        for (std::size_t j = 1; j < D; ++j) r = r + f.gap[j] * f.gap[j];
        f.diff2 = r;
      } else {
        f.diff2 = diff * diff;
      }
      node = near;
      nd = &nodes[node];
    }
    for (std::uint32_t pos = nd->start(), e = nd->end(); pos < e; ++pos) {
      std::uint32_t i = idx[pos];
      double d = distance2<D>(q, rows + std::size_t(i) * D);
      if (d > bound) continue;
      if (len == cap) {
        if (cap == 0) fault("kd-tree neighbour list of capacity 0");
        const KdNeighbour& last = list[cap - 1];
        if (d > last.distance2 || (d == last.distance2 && i >= last.point)) continue;
      }
      insert(list, cap, len, d, i);
    }
    // Back up to the nearest far child that can still hold a neighbour.
    for (;;) {
      if (top == 0) return;
      const Far& f = stack[--top];
      double limit = len == cap && cap != 0 ? list[cap - 1].distance2 : bound;
      if (limit >= f.diff2) {
        node = f.node;
        if constexpr (kBox)
          for (std::size_t j = 0; j < D; ++j) gap[j] = f.gap[j];
        break;
      }
    }
  }
}

}  // namespace

std::size_t kd_node_count(std::size_t n) {
  std::map<std::size_t, std::size_t> memo;
  return node_count_memo(n, memo);
}

KdTree kd_tree_new(std::span<const P2> rows) { return build_tree<2>(flat(rows), rows.size()); }
KdTree kd_tree_new(std::span<const P3> rows) { return build_tree<3>(flat(rows), rows.size()); }
KdTree kd_tree_new(std::span<const D24> rows) {
  return build_tree<24>(flat(rows), rows.size());
}

void kd_nearest(std::span<const P2> rows, const KdTree& tree, const P2& query, double bound, KdNeighbour* list,
                std::size_t capacity, std::size_t& len) {
  nearest<2>(flat(rows), tree, query.data(), bound, list, capacity, len);
}
void kd_nearest(std::span<const P3> rows, const KdTree& tree, const P3& query, double bound, KdNeighbour* list,
                std::size_t capacity, std::size_t& len) {
  nearest<3>(flat(rows), tree, query.data(), bound, list, capacity, len);
}
void kd_nearest(std::span<const D24> rows, const KdTree& tree, const D24& query, KdNeighbour* list,
                std::size_t capacity, std::size_t& len) {
  nearest<24>(flat(rows), tree, query.data(), kInf, list, capacity, len);
}

std::uint32_t kd_nearest_hinted(std::span<const P3> rows, const KdTree& tree, const P3& query, std::size_t start) {
  if (start >= tree.size() || start >= rows.size()) fault("kd-tree hinted search: the start is past the points");
  KdNeighbour one{distance2<3>(query.data(), rows[start].data()), static_cast<std::uint32_t>(start)};
  std::size_t len = 1;
  nearest<3>(flat(rows), tree, query.data(), kInf, &one, 1, len);
  return one.point;
}
std::uint32_t kd_nearest_hinted(std::span<const D24> rows, const KdTree& tree, const D24& query, std::size_t start) {
  if (start >= tree.size() || start >= rows.size()) fault("kd-tree hinted search: the start is past the points");
  KdNeighbour one{distance2<24>(query.data(), rows[start].data()), static_cast<std::uint32_t>(start)};
  std::size_t len = 1;
  nearest<24>(flat(rows), tree, query.data(), kInf, &one, 1, len);
  return one.point;
}

}  // namespace vh::kd

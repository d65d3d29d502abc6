/*
 * Welds vertices whose coordinates round to the same 1e-5 grid into nodes, then builds unique node
 * edges from the triangles. A multi-source shortest-path pass starts each node at its smallest
 * weight × reach and lets values grow by three times the edge length. Each vertex's fraction is
 * then capped by its node's result divided by its reach.
 */
#include "cloth/limits/propagate.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <queue>
#include <utility>

#include "core/errors.hpp"
#include "core/numeric.hpp"

namespace vh::limits {
namespace {

// For example, 0.1234567 becomes 12345.67, rounds to 12346, and gives 0.12346. Adding 0.0 turns
// -0.0 into +0.0, so both zeros get the same key.
inline double weld_round(double c) noexcept { return std::rint(c * 100000.0) / 100000.0 + 0.0; }

struct Adjacent {
  std::uint64_t node;
  double length;
};

}  // namespace

Buf<double> propagate_limits(std::span<const P3> points, std::span<const Tri> triangles,
                             std::span<const double> weights, std::span<const double> reach) {
  const std::size_t n = points.size();
  const std::size_t count = std::min({n, weights.size(), reach.size()});
  if (n == 0) return Buf<double>(0);
  // Node numbers must fit the 32-bit halves of the packed edges.
  if (n > std::numeric_limits<std::uint32_t>::max()) value_error("Too many vertices to propagate limits over");

  // Rounded positions, then vertex numbers sorted by them (ties keep vertex order).
  Buf<P3> rounded(n);
  for (std::size_t v = 0; v < n; ++v)
    for (int k = 0; k < 3; ++k) rounded[v][k] = weld_round(points[v][k]);
  Buf<std::uint32_t> order(n);
  for (std::size_t v = 0; v < n; ++v) order[v] = static_cast<std::uint32_t>(v);
  {
    Buf<std::array<std::uint64_t, 3>> keys(n);
    for (std::size_t v = 0; v < n; ++v)
      for (int k = 0; k < 3; ++k) keys[v][k] = total_order_key(rounded[v][k]);
    // Ties between equal keys fall back to vertex number, so the order is fully determined.
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      if (keys[a] != keys[b]) return keys[a] < keys[b];
      return a < b;
    });
  }

  // Node numbers in ascending rounded position; NaN coordinates never weld.
  Buf<std::uint32_t> node(n);
  std::uint32_t nodes = 0;
  // n is at least 1 here, so order[0] exists.
  node[order[0]] = 0;
  for (std::size_t i = 1; i < n; ++i) {
    const P3& a = rounded[order[i - 1]];
    const P3& b = rounded[order[i]];
    // NaN never compares equal, so a vertex with a NaN coordinate gets a node of its own.
    const bool same = a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
    node[order[i]] = same ? nodes : ++nodes;
  }
  const std::size_t N = static_cast<std::size_t>(nodes) + 1;

  // Node positions (highest-numbered vertex) and values (smallest numeric allowance).
  Buf<P3> pos(N);
  Buf<double> best(N);
  for (std::size_t k = 0; k < N; ++k) best[k] = std::numeric_limits<double>::infinity();
  for (std::size_t v = 0; v < n; ++v) {
    const std::uint32_t k = node[v];
    // Later vertices overwrite earlier ones, so each node keeps its highest-numbered vertex's
    // position.
    pos[k] = points[v];
    // Vertices past count lack a weight or reach. Their node stays infinite unless some path
    // reaches it.
    if (v < count) {
      const double p = weights[v] * reach[v];
      // A NaN allowance never passes this test, so it is never taken.
      if (p <= best[k]) best[k] = p;
    }
  }

  // Sorted unique edges as packed (smaller node, larger node).
  std::size_t pair_count = 0;
  if (mul_overflows(triangles.size(), 3, &pair_count)) value_error("Too many triangles to propagate limits over");
  Buf<std::uint64_t> edges(pair_count);
  auto pack = [&](std::uint32_t a, std::uint32_t b) {
    const std::uint64_t x = node[a], y = node[b];
    // Smaller node in the high half, so an edge packs the same from either direction. Nodes 5 and
    // 2 give (2 << 32) | 5.
    return x <= y ? (x << 32) | y : (y << 32) | x;
  };
  for (std::size_t t = 0; t < triangles.size(); ++t) {
    const Tri& c = triangles[t];
    edges[3 * t] = pack(c[0], c[1]);
    edges[3 * t + 1] = pack(c[1], c[2]);
    edges[3 * t + 2] = pack(c[0], c[2]);
  }
  std::sort(edges.begin(), edges.end());
  const std::size_t m = static_cast<std::size_t>(std::unique(edges.begin(), edges.end()) - edges.begin());

  // Compressed-row adjacency; each node's entries follow the sorted edge order.
  Buf<std::size_t> offsets(N + 1);
  for (std::size_t k = 0; k <= N; ++k) offsets[k] = 0;
  for (std::size_t e = 0; e < m; ++e) {
    // Degrees are counted one slot ahead so that the prefix sum below yields start offsets.
    ++offsets[(edges[e] >> 32) + 1];
    ++offsets[(edges[e] & 0xffffffffu) + 1];
  }
  for (std::size_t k = 0; k < N; ++k) offsets[k + 1] += offsets[k];
  Buf<std::size_t> fill(N);
  for (std::size_t k = 0; k < N; ++k) fill[k] = offsets[k];
  Buf<Adjacent> entries(2 * m);
  for (std::size_t e = 0; e < m; ++e) {
    const std::uint64_t a = edges[e] >> 32, b = edges[e] & 0xffffffffu;
    const double dx = pos[a][0] - pos[b][0], dy = pos[a][1] - pos[b][1], dz = pos[a][2] - pos[b][2];
    // Every node-to-node step costs three times its length.
    const double length = 3.0 * std::sqrt((dx * dx + dy * dy) + dz * dz);
    entries[fill[a]++] = {b, length};
    entries[fill[b]++] = {a, length};
  }

  // Multi-source shortest paths; stale queue entries are skipped.
  using Item = std::pair<std::uint64_t, std::uint64_t>;  // (total-order key of value, node)
  std::vector<Item> heap_store;
  heap_store.reserve(N);
  // Every node is seeded, infinite ones included. Pairs order by value key, then by node.
  for (std::size_t k = 0; k < N; ++k) heap_store.emplace_back(total_order_key(best[k]), k);
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue(std::greater<Item>{}, std::move(heap_store));
  while (!queue.empty()) {
    const auto [key, u] = queue.top();
    queue.pop();
    const double d = best[u];
    // A node pushed again with a smaller value leaves its older entry behind, and that entry's key
    // no longer matches best.
    if (key != total_order_key(d)) {
      // The entry's value is stale when the node's best has dropped below it.
      continue;
    }
    for (std::size_t i = offsets[u]; i < offsets[u + 1]; ++i) {
      const double c = entries[i].length + d;
      // A NaN candidate fails this test and never updates a node.
      if (best[entries[i].node] > c) {
        best[entries[i].node] = c;
        queue.emplace(total_order_key(c), entries[i].node);
      }
    }
  }

  Buf<double> out(count);
  for (std::size_t v = 0; v < count; ++v) {
    // With reach 0, the divisor is 1e-6.
    const double r = reach[v] > 1e-6 ? reach[v] : 1e-6;
    const double q = best[node[v]] / r;
    const double w = weights[v];
    // For w = 0.8, reach 2 and propagated 1.0, q is 0.5, so 0.5 is stored. A NaN q keeps w.
    out[v] = (w < q || std::isnan(q)) ? w : q;
  }
  return out;
}

}  // namespace vh::limits

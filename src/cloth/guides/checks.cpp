// Guide ladders from an edit graph and the faults of one guide.
#include "cloth/guides/checks.hpp"

#include <algorithm>
#include <cmath>

#include "core/errors.hpp"

namespace vh::guides {

namespace {

// Euclidean distance with the squares summed from z: sqrt(dz^2 + (dy^2 + dx^2)).
inline double squared_distance(const P3& a, const P3& b) {
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return dz * dz + (dy * dy + dx * dx);
}
inline double distance(const P3& a, const P3& b) { return std::sqrt(squared_distance(a, b)); }
inline P3 sub(const P3& a, const P3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
// Length of u × v, which is twice the area of the triangle spanned by u and v; the squares are
// summed from z, as in squared_distance.
inline double cross_length(const P3& u, const P3& v) {
  const P3 n{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
  return std::sqrt(n[2] * n[2] + (n[1] * n[1] + n[0] * n[0]));
}

// The edit graph's adjacency: per point its neighbours, edge (i, j) adding j to i's list and
// then i to j's, in edge order.
struct Adjacency {
  // Offsets into entries. Point v's neighbours are entries[start[v]] up to entries[start[v + 1]],
  // so start holds n + 1 values and of(v) needs v < n.
  vec<std::size_t> start;
  vec<std::uint64_t> entries;
  std::span<const std::uint64_t> of(std::uint64_t v) const {
    return {entries.data() + start[v], start[v + 1] - start[v]};
  }
  // A linear scan of a's list. A duplicate edge only repeats an entry and does not change the
  // answer.
  bool joined(std::uint64_t a, std::uint64_t b) const {
    for (std::uint64_t u : of(a))
      if (u == b) return true;
    return false;
  }
};

Adjacency adjacency(std::size_t n, std::span<const std::array<std::uint64_t, 2>> edges) {
  Adjacency adj;
  // Each endpoint is counted at index point + 1, so the prefix sum below turns the counts into
  // offsets. For example, n = 3 with edges (0,1) and (1,2) gives [0,1,2,1], which becomes
  // [0,1,3,4], and point 1's neighbours sit at entries 1 and 2.
  adj.start.assign(n + 1, 0);
  for (const auto& e : edges) {
    ++adj.start[e[0] + 1];
    ++adj.start[e[1] + 1];
  }
  for (std::size_t v = 0; v < n; ++v) adj.start[v + 1] += adj.start[v];
  adj.entries.resize(adj.start[n]);
  // One write cursor per point, starting at its offset; each edge then advances both endpoints'
  // cursors, so lists keep edge order.
  vec<std::size_t> fill(adj.start.begin(), adj.start.end() - 1);
  for (const auto& e : edges) {
    adj.entries[fill[e[0]]++] = e[1];
    adj.entries[fill[e[1]]++] = e[0];
  }
  return adj;
}

constexpr const char* kNotALadder = "Each guide needs two points in every row, each row joined to the next";

}  // namespace

// Works in two passes. Breadth-first search labels the connected pieces. Then, in each piece, a
// second search from its one rooted edge groups the points by depth, and each depth becomes one
// row.
vec<Ladder> guide_ladders(std::span<const P3> points, std::span<const std::array<std::uint64_t, 2>> edges,
                          std::span<const std::uint8_t> rooted) {
  const std::size_t n = points.size();
  const Adjacency adj = adjacency(n, edges);
  // Pieces in order of their smallest point, labelled by breadth-first search.
  constexpr std::size_t kNone = SIZE_MAX;
  vec<std::size_t> piece(n, kNone);
  // Each point enters the queue once over all pieces, so n slots are enough even though head and
  // tail restart for every piece.
  vec<std::uint64_t> queue(n);
  std::size_t pieces = 0;
  for (std::size_t s = 0; s < n; ++s) {
    if (piece[s] != kNone) continue;
    std::size_t head = 0, tail = 0;
    piece[s] = pieces;
    queue[tail++] = s;
    while (head < tail) {
      const std::uint64_t v = queue[head++];
      for (std::uint64_t u : adj.of(v))
        if (piece[u] == kNone) {
          piece[u] = pieces;
          queue[tail++] = u;
        }
    }
    ++pieces;
  }
  // With no points there are no pieces; any point makes at least one.
  if (pieces == 0) value_error("At least one guide has to stay");
  vec<vec<std::array<std::uint64_t, 2>>> scalp(pieces);
  for (std::size_t k = 0; k < edges.size(); ++k)
    if (rooted[k] != 0) scalp[piece[edges[k][0]]].push_back(edges[k]);

  vec<Ladder> out;
  out.reserve(pieces);
  constexpr std::uint64_t kUnreached = UINT64_MAX;
  vec<std::uint64_t> depth(n, kUnreached);
  vec<std::uint64_t> reached;
  vec<vec<std::uint64_t>> by_depth;
  for (std::size_t p = 0; p < pieces; ++p) {
    // Each piece must have exactly one rooted edge: none and more than one are refused with
    // different messages.
    if (scalp[p].empty()) value_error("A guide lost its scalp row: undo, or delete the whole guide");
    if (scalp[p].size() > 1) value_error("Lengthen guides at the tip, and delete whole guides");
    const std::uint64_t a = scalp[p][0][0], b = scalp[p][0][1];
    // Depths from the scalp edge, breadth first from the queue a, b.
    reached.clear();
    // A rooted edge from a point to itself seeds a single point, leaving row 0 one short.
    for (std::uint64_t v : {a, b})
      if (depth[v] == kUnreached) {
        depth[v] = 0;
        reached.push_back(v);
      }
    for (std::size_t head = 0; head < reached.size(); ++head) {
      const std::uint64_t v = reached[head];
      for (std::uint64_t u : adj.of(v))
        if (depth[u] == kUnreached) {
          depth[u] = depth[v] + 1;
          reached.push_back(u);
        }
    }
    std::uint64_t deepest = 0;
    for (std::uint64_t v : reached) deepest = std::max(deepest, depth[v]);
    by_depth.assign(deepest + 1, {});
    for (std::uint64_t v : reached) by_depth[depth[v]].push_back(v);
    // Only the points reached are reset, so clearing costs as much as the piece and not n.
    for (std::uint64_t v : reached) depth[v] = kUnreached;  // ready for the next piece
    // A piece is a ladder only with at least two depths and exactly two points at each. For
    // example, six points in three rungs give {a,b}, {c,d}, {e,f}.
    bool ladder = by_depth.size() >= 2;
    for (auto& row : by_depth) {
      // Sorting gives every row a set lo < hi before it is oriented.
      std::sort(row.begin(), row.end());
      ladder = ladder && row.size() == 2;
    }
    if (!ladder) value_error(kNotALadder);
    Ladder rows(by_depth.size());
    rows[0] = {static_cast<std::int64_t>(a), static_cast<std::int64_t>(b)};
    for (std::size_t k = 1; k < by_depth.size(); ++k) {
      const auto L = static_cast<std::uint64_t>(rows[k - 1][0]), R = static_cast<std::uint64_t>(rows[k - 1][1]);
      const std::uint64_t lo = by_depth[k][0], hi = by_depth[k][1];
      // Orients the row so that left follows left. lo goes right if it touches only R, or if hi
      // touches only L. When both touch both, the pairing with the smaller summed length wins.
      // Otherwise the row keeps (lo, hi).
      const bool lo_l = adj.joined(lo, L), lo_r = adj.joined(lo, R);
      const bool hi_l = adj.joined(hi, L), hi_r = adj.joined(hi, R);
      bool swap;
      if (lo_r && !lo_l) {
        swap = true;
      } else if (hi_l && !hi_r) {
        swap = true;
      } else if (lo_l && lo_r && hi_l && hi_r) {
        // For example, lo–L = 1 and hi–R = 1 against hi–L = 2 and lo–R = 2 compares 2 > 4, so
        // there is no swap.
        swap = distance(points[lo], points[L]) + distance(points[hi], points[R]) >
               distance(points[hi], points[L]) + distance(points[lo], points[R]);
      } else {
        swap = false;
      }
      rows[k] = swap ? std::array<std::int64_t, 2>{static_cast<std::int64_t>(hi), static_cast<std::int64_t>(lo)}
                     : std::array<std::int64_t, 2>{static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi)};
    }
    out.push_back(std::move(rows));
  }
  return out;
}

namespace {

// 2 sqrt(3) |N| / S for N = (Q - P) x (T - P), S = |P - T|^2 + |T - Q|^2 + |Q - P|^2; 0 when S is
// not positive.
double triangle_quality(const P3& p, const P3& q, const P3& t) {
  const double s = squared_distance(p, t) + squared_distance(t, q) + squared_distance(q, p);
  if (!(s > 0)) return 0.0;
  return (3.4641016151377544 * cross_length(sub(q, p), sub(t, p))) / s;
}

// The float32 of a double, or nothing when it is NaN or rounds to an infinity.
std::optional<float> to_float32(double v) {
  // Half an ulp above the largest float rounds up to infinity (ties to even).
  if (!(std::fabs(v) < 0x1.ffffff8p127)) return std::nullopt;
  return static_cast<float>(v);
}

}  // namespace

std::optional<const char*> guide_fault(std::span<const double> values) {
  // Values past the last whole row of six are ignored; no rows means no fault.
  const std::size_t count = values.size() / 6;
  if (count == 0) return std::nullopt;
  vec<P3> at(2 * count);  // point (r, s) at 2r + s, float32 positions held as float64
  for (std::size_t i = 0; i < at.size(); ++i)
    for (int k = 0; k < 3; ++k) {
      const std::optional<float> f = to_float32(values[3 * i + static_cast<std::size_t>(k)]);
      // Positions are checked before the row limit, so a bad value is reported even for a guide
      // with too many rows.
      if (!f || !std::isfinite(*f)) return "A guide point has no position";
      at[i][k] = static_cast<double>(*f);
    }
  if (count > 128) return "A guide has too many rows (128 at most)";
  auto P = [&](std::size_t r, std::size_t s) -> const P3& { return at[2 * r + s]; };
  // The distance is rounded to float32 before it is compared with this bound, so it matches the
  // float positions.
  const float same_spot = 1e-8f;
  auto close = [&](const P3& a, const P3& b) {
    const std::optional<float> d = to_float32(distance(a, b));
    return d && *d <= same_spot;
  };
  for (std::size_t i = 1; i < count; ++i) {
    // In each row from 1 on, this checks the rung itself, both rails and both diagonals to the
    // previous row, and each rail back to row 0.
    bool hit = close(P(i, 0), P(i, 1)) || close(P(i, 0), P(i - 1, 0)) || close(P(i, 1), P(i - 1, 1)) ||
               close(P(i, 1), P(i - 1, 0)) || close(P(i, 0), P(i - 1, 1)) || close(P(i, 0), P(0, 0)) ||
               close(P(i, 1), P(0, 1));
    // Also checks each rail two rows back, the points the fold edges would join.
    if (i >= 2) hit = hit || close(P(i, 0), P(i - 2, 0)) || close(P(i, 1), P(i - 2, 1));
    if (hit) return "Two guide points are on the same spot";
  }
  // Each quad is split along the same diagonal rule the compiler uses: triangles (a,b,c) and
  // (b,d,c) by default. The split switches to (a,b,d) and (a,d,c) when the worse default quality
  // is below 0.4 and the alternative's worse quality is higher.
  for (std::size_t k = 1; k < count; ++k) {
    const P3 &a = P(k - 1, 0), &b = P(k - 1, 1), &c = P(k, 0), &d = P(k, 1);
    const double m0 = std::min(triangle_quality(a, b, c), triangle_quality(b, d, c));
    bool alternative = false;
    if (m0 < 0.4) {
      const double m1 = std::min(triangle_quality(a, b, d), triangle_quality(a, d, c));
      alternative = m1 > m0;
    }
    const P3& x = alternative ? d : c;
    const P3& y = alternative ? a : b;
    // Tests the two chosen triangles, (a,b,x) and (y,d,c). A side of 1e-5 or less, or a cross
    // length of 1e-10 or less, counts as flat.
    if (distance(b, a) <= 1e-5 || cross_length(sub(b, a), sub(x, a)) <= 1e-10 || distance(d, y) <= 1e-5 ||
        cross_length(sub(d, y), sub(c, y)) <= 1e-10)
      return "Part of a guide is flat: move its points apart";
  }
  return std::nullopt;
}

}  // namespace vh::guides

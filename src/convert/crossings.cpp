// Self and mouth crossings: boxes swept along x, surviving pairs tested edge against triangle.
#include "convert/crossings.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"

namespace vh::convert {

namespace {

// Boxes must overlap by more than this on every axis: two boxes that only touch count as apart.
constexpr double kMargin = 1e-10;
constexpr const char* kTooMany = "The crossings do not fit in memory";
// Queries per piece of the parallel sweeps (the results are sorted afterwards, so the pieces'
// order does not matter).
constexpr std::size_t kSweepPiece = 256;

inline P3 sub(const P3& a, const P3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline P3 cross(const P3& a, const P3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline double dot(const P3& a, const P3& b) { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }
// The length with the squares summed from z: sqrt(z^2 + (y^2 + x^2)).
inline double length_zyx(const P3& a) { return std::sqrt(a[2] * a[2] + (a[1] * a[1] + a[0] * a[0])); }

// Appends to a list that grows with the crossings found, refusing sizes beyond memory.
template <class T>
void append(vec<T>& list, const T& value) {
  // Before a full list grows, the size it would reach (twice the current size plus 16, so 16 for
  // an empty list) is checked against memory.
  if (list.size() == list.capacity()) check_allocation(list.size() * 2 + 16, sizeof(T), kTooMany);
  list.push_back(value);
}

// Runs `visit(candidate)` for every record below `start` whose box overlaps the query's,
// from position start - 1 down, stopping where no earlier record can reach the query in x.
template <class Visit>
void backward_scan(const SortedBoxes& sorted, std::size_t start, const TriangleBox& query, Visit&& visit) {
  for (std::size_t j = start; j-- > 0;) {
    // running_max_x[j] is the largest max x among records 0..j; once it is at or below
    // query.min[0] + kMargin, none of them can satisfy the x overlap test, so the scan stops.
    if (sorted.running_max_x[j] <= query.min[0] + kMargin) return;
    if (boxes_overlap(sorted.boxes[j], query)) visit(sorted.boxes[j]);
  }
}

}  // namespace

TriangleBox triangle_box(std::uint64_t triangle, const P3& a, const P3& b, const P3& c) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // The bounds start at +inf and -inf so the first corner sets both; a NaN coordinate fails both
  // comparisons and is skipped on that axis.
  TriangleBox t{triangle, {a, b, c}, {inf, inf, inf}, {-inf, -inf, -inf}};
  for (const P3& p : t.corners)
    for (int k = 0; k < 3; ++k) {
      if (p[k] < t.min[k]) t.min[k] = p[k];
      if (p[k] > t.max[k]) t.max[k] = p[k];
    }
  return t;
}

SortedBoxes sort_boxes_by_min_x(vec<TriangleBox> boxes) {
  std::sort(boxes.begin(), boxes.end(),
            [](const TriangleBox& a, const TriangleBox& b) { return total_less(a.min[0], b.min[0]); });
  SortedBoxes out{std::move(boxes), {}};
  out.running_max_x.resize(out.boxes.size());
  // Prefix maximum of max x in sorted order: max x values 3, 1, 5 give 3, 3, 5.
  for (std::size_t k = 0; k < out.boxes.size(); ++k)
    out.running_max_x[k] = k == 0 ? out.boxes[0].max[0] : std::max(out.running_max_x[k - 1], out.boxes[k].max[0]);
  return out;
}

bool boxes_overlap(const TriangleBox& c, const TriangleBox& q) {
  for (int k = 0; k < 3; ++k)
    if (!(c.min[k] < q.max[k] - kMargin && c.max[k] > q.min[k] + kMargin)) return false;
  return true;
}

// Tests each edge of triangle p against triangle q: an edge counts only when it meets q's interior
// strictly, away from q's edges and its own endpoints.
Crossing triangles_cross(const P3 (&p)[3], const P3 (&q)[3]) {
  const P3 e1 = sub(q[1], q[0]), e2 = sub(q[2], q[0]);
  const double n_length = length_zyx(cross(e1, e2));
  Crossing out;
  // Each test rejects; a comparison with NaN rejects nothing.
  for (int i = 0; i < 3; ++i) {
    const P3& from = p[i];
    const P3 d = sub(p[(i + 1) % 3], from);
    const double d_length = length_zyx(d);
    const P3 h = cross(d, e2);
    const double det = dot(e1, h);
    // A near-zero determinant means the edge is about parallel to q's plane; the cutoff scales
    // with edge length times the normal's length (1 and 2 give 2e-10) but never drops below 1e-25.
    const double floor = (d_length * n_length) * 1e-10;
    if (std::max(floor, 1e-25) >= std::fabs(det)) continue;
    const P3 s = sub(from, q[0]);
    const double u = dot(s, h) * (1.0 / det);
    // u and v are the hit's coordinates across q's edges; each must exceed 1e-7 and their sum stay
    // below 0.9999999, which keeps hits off q's border.
    if (u <= 1e-7) continue;
    const P3 qv = cross(s, e1);
    const double v = dot(d, qv) / det;
    if (v <= 1e-7 || u + v >= 0.9999999) continue;
    const double t = dot(e2, qv) / det;
    // t is the fraction along the edge, kept strictly inside so a touching endpoint does not
    // count.
    if (t <= 1e-7 || t >= 0.9999999) continue;
    out.crossed = true;
    // When several edges cross, the point from the last one is kept.
    out.point = {from[0] + t * d[0], from[1] + t * d[1], from[2] + t * d[2]};
  }
  return out;
}

Buf<std::int64_t> self_crossing_pairs(std::span<const P3> positions, std::span<const Tri> triangles,
                                      std::span<const std::int64_t> logical) {
  const std::size_t count = triangles.size();
  // Fewer than two triangles cannot form a pair.
  if (count < 2) return {};
  vec<TriangleBox> boxes(count);
  par::for_each(count, [&](std::size_t i) {
    const Tri& t = triangles[i];
    boxes[i] = triangle_box(i, positions[t[0]], positions[t[1]], positions[t[2]]);
  }, 4096);
  const SortedBoxes sorted = sort_boxes_by_min_x(std::move(boxes));
  const auto T = static_cast<std::int64_t>(count);
  // Every unordered pair meets the sweep once, from its later member; pieces of queries run on
  // the pool and their keys are sorted together at the end.
  const std::size_t pieces = (count + kSweepPiece - 1) / kSweepPiece;
  vec<vec<std::int64_t>> found(pieces);
  par::for_chunks(count, kSweepPiece, [&](std::size_t piece, std::size_t b, std::size_t e) {
    vec<std::int64_t>& keys = found[piece];
    // The query at sorted place 0 has no earlier record, so each piece starts at place 1 or later.
    for (std::size_t k = std::max<std::size_t>(b, 1); k < e; ++k) {
      const TriangleBox& q = sorted.boxes[k];
      const Tri& qt = triangles[q.triangle];
      const std::int64_t ql[3] = {logical[qt[0]], logical[qt[1]], logical[qt[2]]};
      backward_scan(sorted, k, q, [&](const TriangleBox& c) {
        const Tri& ct = triangles[c.triangle];
        for (std::uint32_t v : ct) {
          const std::int64_t l = logical[v];
          // Triangles sharing a logical vertex are adjacent and are never counted as crossing.
          if (l == ql[0] || l == ql[1] || l == ql[2]) return;
        }
        // Both directions are tested, since either triangle's edges may pass through the other.
        const bool one = triangles_cross(c.corners, q.corners).crossed;
        const bool other = triangles_cross(q.corners, c.corners).crossed;
        if (!one && !other) return;
        const auto a = static_cast<std::int64_t>(std::min(c.triangle, q.triangle));
        const auto z = static_cast<std::int64_t>(std::max(c.triangle, q.triangle));
        // Keys pack the pair as smaller * T + larger: with T = 10, triangles 7 and 3 give 37.
        append(keys, a * T + z);
      });
    }
  });
  std::size_t total = 0;
  for (const auto& keys : found) total += keys.size();
  check_allocation(total, sizeof(std::int64_t), kTooMany);
  Buf<std::int64_t> out(total);
  std::size_t at = 0;
  for (const auto& keys : found)
    for (std::int64_t key : keys) out[at++] = key;
  // Sorting the merged keys makes the result independent of how the pieces were run.
  std::sort(out.begin(), out.end());
  return out;
}

MouthHits mouth_crossings(std::span<const P3> head_p, std::span<const Tri> head_t, std::span<const std::uint8_t> exterior,
                          std::span<const P3> mouth_p, std::span<const Tri> mouth_t,
                          std::span<const std::uint64_t> selection) {
  MouthHits out;
  if (selection.empty()) return out;
  constexpr double inf = std::numeric_limits<double>::infinity();
  // One box around every mouth point; head triangles outside it cannot meet any mouth triangle.
  TriangleBox mouth_box{0, {}, {inf, inf, inf}, {-inf, -inf, -inf}};
  for (const P3& p : mouth_p)
    for (int k = 0; k < 3; ++k) {
      if (p[k] < mouth_box.min[k]) mouth_box.min[k] = p[k];
      if (p[k] > mouth_box.max[k]) mouth_box.max[k] = p[k];
    }
  vec<TriangleBox> near;
  // Only triangles that have both a head entry and an exterior flag are walked.
  const std::size_t walk = std::min(head_t.size(), exterior.size());
  for (std::size_t i = 0; i < walk; ++i) {
    if (exterior[i] == 0) continue;
    const Tri& t = head_t[i];
    const TriangleBox box = triangle_box(i, head_p[t[0]], head_p[t[1]], head_p[t[2]]);
    if (boxes_overlap(box, mouth_box)) near.push_back(box);
  }
  const SortedBoxes sorted = sort_boxes_by_min_x(std::move(near));

  struct Hit {
    std::uint64_t position, head, mouth;
    P3 point;
  };
  const std::size_t pieces = (selection.size() + kSweepPiece - 1) / kSweepPiece;
  vec<vec<Hit>> found(pieces);
  par::for_chunks(selection.size(), kSweepPiece, [&](std::size_t piece, std::size_t b, std::size_t e) {
    vec<Hit>& hits = found[piece];
    for (std::size_t k = b; k < e; ++k) {
      const std::uint64_t m = selection[k];
      const Tri& mt = mouth_t[m];
      const TriangleBox mb = triangle_box(m, mouth_p[mt[0]], mouth_p[mt[1]], mouth_p[mt[2]]);
      // Head boxes are sorted by min x, and a box whose min x is at or past mb.max[0] - kMargin
      // fails the x overlap test, so the backward scan starts just before the first such box.
      const double reach = mb.max[0] - kMargin;
      const auto split = std::partition_point(sorted.boxes.begin(), sorted.boxes.end(),
                                              [&](const TriangleBox& h) { return h.min[0] < reach; });
      const auto start = static_cast<std::size_t>(split - sorted.boxes.begin());
      backward_scan(sorted, start, mb, [&](const TriangleBox& h) {
        const Crossing head_edges = triangles_cross(h.corners, mb.corners);
        const Crossing mouth_edges = triangles_cross(mb.corners, h.corners);
        if (!head_edges.crossed && !mouth_edges.crossed) return;
        // The mouth edge's crossing point is preferred, and the point is scaled by 1000.
        const P3& p = mouth_edges.crossed ? mouth_edges.point : head_edges.point;
        append(hits, Hit{k, h.triangle, m, {p[0] * 1000.0, p[1] * 1000.0, p[2] * 1000.0}});
      });
    }
  });
  std::size_t total = 0;
  for (const auto& hits : found) total += hits.size();
  check_allocation(total, sizeof(Hit), kTooMany);
  vec<Hit> all;
  all.reserve(total);
  for (const auto& hits : found) all.insert(all.end(), hits.begin(), hits.end());
  // Positions in blocks of 128; within a block by head triangle, then position.
  std::sort(all.begin(), all.end(), [](const Hit& a, const Hit& b) {
    return std::make_tuple(a.position / 128, a.head, a.position) < std::make_tuple(b.position / 128, b.head, b.position);
  });
  // The three outputs run in parallel: entry i gives the head triangle, the mouth triangle and
  // their crossing point.
  out.head = Buf<std::int64_t>(total);
  out.mouth = Buf<std::int64_t>(total);
  out.points = Buf<P3>(total);
  for (std::size_t i = 0; i < total; ++i) {
    out.head[i] = static_cast<std::int64_t>(all[i].head);
    out.mouth[i] = static_cast<std::int64_t>(all[i].mouth);
    out.points[i] = all[i].point;
  }
  return out;
}

}  // namespace vh::convert

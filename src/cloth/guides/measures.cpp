// Geometric measures of guide meshes: angle-weighted normal sums, inverse triangle frames,
// shortest path lengths and arc lengths.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "cloth/guides/guides.hpp"

namespace vh::guides {

namespace {

P3 sub(const P3& a, const P3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// The face vector e1 × e2.
P3 cross(const P3& e1, const P3& e2) {
  // The vector follows the corner order (right-hand rule), and its length is twice the triangle's
  // area.
  return {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
}

// Arccosine of dot / (lu × lv), the cosine clamped to [-1, 1] (NaN stays NaN).
double clamped_acos(double dot, double lu, double lv) {
  double c = dot / (lu * lv);
  if (c < -1.0) c = -1.0;
  else if (c > 1.0) c = 1.0;
  return std::acos(c);
}

double dot(const P3& u, const P3& v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; }

}  // namespace

Buf<P3> angle_sums(std::span<const P3> points, std::span<const Tri> triangles) {
  const std::size_t n = points.size();
  Buf<P3> sums;
  // A point in no triangle keeps the sum (0, 0, 0).
  sums.assign_zero(n);
  constexpr std::size_t kAhead = 16;  // triangles name points all over the list: fetch ahead
  for (std::size_t i = 0; i < triangles.size(); ++i) {
    const Tri& t = triangles[i];
    VH_ASSERT(t[0] < n && t[1] < n && t[2] < n, "angle sums: a triangle names a point past the count");
    if (i + kAhead < triangles.size()) {
      const Tri& f = triangles[i + kAhead];
      for (int k = 0; k < 3; ++k)
        if (f[k] < n) {
          __builtin_prefetch(&points[f[k]]);
          __builtin_prefetch(&points[f[k]][2]);
          // The second argument 1 asks for the line with intent to write, since the sums are
          // updated.
          __builtin_prefetch(&sums[f[k]], 1);
          __builtin_prefetch(&sums[f[k]][2], 1);
        }
    }
    const P3& a = points[t[0]];
    const P3& b = points[t[1]];
    const P3& c = points[t[2]];
    const P3 ab = sub(b, a), ac = sub(c, a);
    const P3 face = cross(ab, ac);
    const double len = measure_length(face);
    // A degenerate triangle has no unit normal, so it adds nothing to any of its corners. A
    // triangle that names a point twice has a zero edge and also lands here.
    if (len < 1e-12) continue;
    const P3 unit{face[0] / len, face[1] / len, face[2] / len};
    // Corner angles from the three edges: a - b is exactly -(b - a), so the vectors at b and c
    // are negated edges, with the same lengths and the dot products negated exactly.
    const P3 bc = sub(c, b);
    // Example: a=(0,0,0), b=(1,0,0), c=(0,1,0) gives unit (0,0,1) and angles π/2, π/4, π/4. So a
    // gains (0,0,π/2), and b and c each gain (0,0,π/4).
    const double lab = measure_length(ab), lac = measure_length(ac), lbc = measure_length(bc);
    const double angles[3] = {clamped_acos(dot(ab, ac), lab, lac), clamped_acos(-dot(bc, ab), lbc, lab),
                              clamped_acos(dot(ac, bc), lac, lbc)};
    for (int k = 0; k < 3; ++k) {
      // A point shared by several triangles collects one weighted normal from each of them.
      P3& s = sums[t[k]];
      for (int d = 0; d < 3; ++d) s[d] += angles[k] * unit[d];
    }
  }
  return sums;
}

InverseFrame triangle_inverse_frame(const P3& p0, const P3& p1, const P3& p2) {
  InverseFrame out{};
  const P3 e1 = sub(p1, p0);
  const P3 e2 = sub(p2, p0);
  const P3 face = cross(e1, e2);
  const double len = measure_length(face);
  if (len < 1e-12) return out;
  const double l1 = measure_length(e1);
  // m is orthogonal to e1 and e2, so its local coordinate is the signed distance from the
  // triangle's plane divided by |e1|.
  const P3 m{face[0] / len * l1, face[1] / len * l1, face[2] / len * l1};
  const P3 c{(p0[0] + p1[0] + p2[0]) / 3.0, (p0[1] + p1[1] + p2[1]) / 3.0, (p0[2] + p1[2] + p2[2]) / 3.0};

  // The frame's columns (e1, 0), (m, 0), (e2, 0), (c, 1); mCR is column C, row R.
  const double m00 = e1[0], m01 = e1[1], m02 = e1[2], m03 = 0.0;
  const double m10 = m[0], m11 = m[1], m12 = m[2], m13 = 0.0;
  const double m20 = e2[0], m21 = e2[1], m22 = e2[2], m23 = 0.0;
  // The fourth column (c, 1) makes the frame affine, so its inverse maps the centroid to the local
  // origin.
  const double m30 = c[0], m31 = c[1], m32 = c[2], m33 = 1.0;

  // Inverse by cofactors: 2 × 2 minors of the lower rows, then the adjugate column by column.
  const double c00 = m22 * m33 - m32 * m23, c02 = m12 * m33 - m32 * m13, c03 = m12 * m23 - m22 * m13;
  const double c04 = m21 * m33 - m31 * m23, c06 = m11 * m33 - m31 * m13, c07 = m11 * m23 - m21 * m13;
  const double c08 = m21 * m32 - m31 * m22, c10 = m11 * m32 - m31 * m12, c11 = m11 * m22 - m21 * m12;
  const double c12 = m20 * m33 - m30 * m23, c14 = m10 * m33 - m30 * m13, c15 = m10 * m23 - m20 * m13;
  const double c16 = m20 * m32 - m30 * m22, c18 = m10 * m32 - m30 * m12, c19 = m10 * m22 - m20 * m12;
  const double c20 = m20 * m31 - m30 * m21, c22 = m10 * m31 - m30 * m11, c23 = m10 * m21 - m20 * m11;

  // Each line of the loop below computes one adjugate entry per k. The repeated minors and the v
  // arrays pick, for each k, the cofactors of that expansion, and sign_a and sign_b give the
  // alternating signs.
  const double f0[4] = {c00, c00, c02, c03}, f1[4] = {c04, c04, c06, c07}, f2[4] = {c08, c08, c10, c11};
  const double f3[4] = {c12, c12, c14, c15}, f4[4] = {c16, c16, c18, c19}, f5[4] = {c20, c20, c22, c23};
  const double v0[4] = {m10, m00, m00, m00}, v1[4] = {m11, m01, m01, m01};
  const double v2[4] = {m12, m02, m02, m02}, v3[4] = {m13, m03, m03, m03};
  const double sign_a[4] = {1.0, -1.0, 1.0, -1.0}, sign_b[4] = {-1.0, 1.0, -1.0, 1.0};

  double inv[4][4];  // inv[column][row]
  for (int k = 0; k < 4; ++k) {
    inv[0][k] = (v1[k] * f0[k] - v2[k] * f1[k] + v3[k] * f2[k]) * sign_a[k];
    inv[1][k] = (v0[k] * f0[k] - v2[k] * f3[k] + v3[k] * f4[k]) * sign_b[k];
    inv[2][k] = (v0[k] * f1[k] - v1[k] * f3[k] + v3[k] * f5[k]) * sign_a[k];
    inv[3][k] = (v0[k] * f2[k] - v1[k] * f4[k] + v2[k] * f5[k]) * sign_b[k];
  }
  // Determinant: the frame's first column against the adjugate's first row.
  const double det = m00 * inv[0][0] + m01 * inv[1][0] + m02 * inv[2][0] + m03 * inv[3][0];
  // Only an exact zero is refused here, because a thin triangle already passed the face-length
  // test above.
  if (det == 0.0) return out;
  const double r = 1.0 / det;
  // Row 3 of an affine inverse is (0, 0, 0, 1), so only rows 0 to 2 are kept. Column col becomes
  // R_col, which gives the mapping p.x R0 + p.y R1 + p.z R2 + R3.
  for (int col = 0; col < 4; ++col)
    for (int row = 0; row < 3; ++row) out[3 * col + row] = inv[col][row] * r;
  return out;
}

void WeightedAdjacency::push_list(std::span<const AdjacencyEntry> list) {
  entries.insert(entries.end(), list.begin(), list.end());
  // Each call adds one list, so the lists must be pushed in point order, starting from offsets
  // {0}.
  offsets.push_back(entries.size());
}

WeightedAdjacency adjacency_from_arcs(std::size_t n, std::span<const AdjacencyArc> arcs) {
  WeightedAdjacency adj;
  adj.offsets.assign(n + 1, 0);
  for (const AdjacencyArc& a : arcs) {
    VH_ASSERT(a.from < n, "adjacency: an arc starts at a point past the count");
    // This is a counting sort. Each arc counts at offsets[from + 1], and the prefix sum below
    // turns the counts into list starts. Example: n=3 with arcs from 1, 0, 1 gives counts
    // [0,1,2,0] and offsets [0,1,3,3], so list 0 is [0,1), list 1 is [1,3) and list 2 is empty.
    ++adj.offsets[a.from + 1];
  }
  for (std::size_t i = 0; i < n; ++i) adj.offsets[i + 1] += adj.offsets[i];
  adj.entries.resize(arcs.size());
  vec<std::size_t> fill(adj.offsets.begin(), adj.offsets.end() - 1);
  // Each cursor starts at its list's start and arcs are placed in input order, so every list keeps
  // the order its arcs were added in. `to` is not checked here: dijkstra_from_sources asserts it.
  for (const AdjacencyArc& a : arcs) adj.entries[fill[a.from]++] = {a.to, a.length};
  return adj;
}

Buf<double> dijkstra_from_sources(const WeightedAdjacency& adjacency, std::span<const std::uint64_t> sources) {
  const std::size_t n = adjacency.size();
  Buf<double> dist(n, std::numeric_limits<double>::infinity());
  struct Entry {
    double d;
    std::uint64_t point;
  };
  // std heap functions keep the largest on top: "after" puts the smallest entry there.
  const auto after = [](const Entry& x, const Entry& y) {
    const std::uint64_t kx = total_order_key(x.d), ky = total_order_key(y.d);
    // Equal distances are broken by point number, so the pop order does not depend on push order.
    return kx != ky ? kx > ky : x.point > y.point;
  };
  vec<Entry> heap;
  heap.reserve(sources.size() + n);
  for (std::uint64_t s : sources) {
    VH_ASSERT(s < n, "shortest paths: a source past the point count");
    // A source listed twice is already at 0, so it is pushed once.
    if (!(dist[s] > 0.0)) continue;
    dist[s] = 0.0;
    heap.push_back({0.0, s});
    std::push_heap(heap.begin(), heap.end(), after);
  }
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), after);
    const Entry top = heap.back();
    heap.pop_back();
    // A point can sit in the heap several times, once per improvement, and only its latest entry
    // matches dist. The stale ones are skipped, so the reserve is only a first size.
    if (top.d > dist[top.point]) continue;
    for (const AdjacencyEntry& e : adjacency.list(top.point)) {
      VH_ASSERT(e.neighbour < n, "shortest paths: a neighbour past the point count");
      const double nd = e.length + top.d;
      if (dist[e.neighbour] > nd) {
        dist[e.neighbour] = nd;
        heap.push_back({nd, e.neighbour});
        std::push_heap(heap.begin(), heap.end(), after);
      }
    }
  }
  return dist;
}

Buf<double> path_lengths(std::span<const P3> points, std::span<const PointPair> pairs, std::uint64_t fixed) {
  const std::size_t n = points.size();
  // The lists of the arcs a -> b and b -> a of every pair in order, built in place.
  WeightedAdjacency adj;
  adj.offsets.assign(n + 1, 0);
  for (const PointPair& p : pairs) {
    // Out-of-range pairs are skipped in both passes, so the counts match the entries filled below.
    if (p[0] >= n || p[1] >= n) continue;
    ++adj.offsets[p[0] + 1];
    ++adj.offsets[p[1] + 1];
  }
  for (std::size_t i = 0; i < n; ++i) adj.offsets[i + 1] += adj.offsets[i];
  adj.entries.resize(adj.offsets[n]);
  {
    vec<std::size_t> fill(adj.offsets.begin(), adj.offsets.end() - 1);
    for (const PointPair& p : pairs) {
      if (p[0] >= n || p[1] >= n) continue;
      // The edge length comes from the given points and serves both directions of the pair.
      const double len = measure_length(sub(points[p[0]], points[p[1]]));
      adj.entries[fill[p[0]]++] = {p[1], len};
      adj.entries[fill[p[1]]++] = {p[0], len};
    }
  }
  // Example: fixed=2 and n=5 give sources 0 and 1 at distance 0. A fixed past n is clamped to n.
  vec<std::uint64_t> sources(std::min<std::uint64_t>(fixed, n));
  for (std::size_t i = 0; i < sources.size(); ++i) sources[i] = i;
  return dijkstra_from_sources(adj, sources);
}

Buf<double> arc_lengths(std::span<const P3> path) {
  Buf<double> out(path.size());
  // Empty in, empty out. Otherwise each entry is the previous one plus one segment length.
  if (path.empty()) return out;
  out[0] = 0.0;
  for (std::size_t i = 1; i < path.size(); ++i) out[i] = out[i - 1] + measure_length(sub(path[i], path[i - 1]));
  return out;
}

}  // namespace vh::guides

/*
 * Builds a bounding-volume hierarchy over a caller's triangle corner list and casts rays through
 * it. `triangle_bvh_new` computes unnormalised normals and centroids, then `Builder` splits the
 * triangles recursively at the centroid median of the widest axis, writing nodes in pre-order and
 * permuting `order` so that each leaf owns one contiguous run. `bvh_nearest_hit` walks that tree
 * with a `NodeStack` once per pass, and advances its origin past faces turned away from `facing`.
 * `skin_depth_probe` combines two such casts, one against `all` and one against `skin`.
 */
#include "fit/skin/bvh.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "core/numeric.hpp"

namespace vh::through_skin {
namespace {

constexpr double kThird = 0.3333333333333333;

inline double dot3(const P3& a, const P3& b) noexcept { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }
inline P3 cross3(const P3& a, const P3& b) noexcept {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline P3 sub3(const P3& a, const P3& b) noexcept { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// Box bounds that ignore NaN: a NaN never replaces a number, a number replaces a NaN start.
inline void widen(P3& lo, P3& hi, const P3& p) noexcept {
  for (int i = 0; i < 3; ++i) {
    lo[i] = std::fmin(lo[i], p[i]);
    hi[i] = std::fmax(hi[i], p[i]);
  }
}

// Recursive builder: each call turns the range [begin, end) of `order` into one subtree and
// returns the subtree's root index.
struct Builder {
  std::span<const Corners> tris;
  std::span<const P3> centroids;
  vec<std::uint32_t>& order;
  vec<BvhNode>& nodes;

  std::uint32_t build(std::size_t begin, std::size_t end) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The bounds start as NaN so that the first finite coordinate replaces them; `lo`/`hi` bound
    // the corners, and `clo`/`chi` bound only the centroids, which choose the split.
    P3 lo{nan, nan, nan}, hi{nan, nan, nan}, clo{nan, nan, nan}, chi{nan, nan, nan};
    for (std::size_t i = begin; i < end; ++i) {
      const Corners& t = tris[order[i]];
      widen(lo, hi, t[0]);
      widen(lo, hi, t[1]);
      widen(lo, hi, t[2]);
      widen(clo, chi, centroids[order[i]]);
    }
    const std::size_t len = end - begin;
    const auto k = static_cast<std::uint32_t>(nodes.size());
    // The node is pushed as a leaf first and is rewritten only if it splits; it is later reached
    // by index `k`, because recursive pushes may reallocate `nodes`.
    nodes.push_back(BvhNode{lo, hi, static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(len)});
    const P3 e{chi[0] - clo[0], chi[1] - clo[1], chi[2] - clo[2]};
    // The split axis has the widest centroid extent, and ties go to the later axis, so equal
    // extents on all three axes pick axis 2.
    int axis = total_order_key(e[1]) >= total_order_key(e[0]) ? 1 : 0;
    if (total_order_key(e[2]) >= total_order_key(e[axis])) axis = 2;
    // A run of at most 4, or one whose centroids do not spread on the axis (this includes NaN),
    // stays a leaf.
    if (len <= 4 || !(clo[axis] < chi[axis])) return k;
    const std::size_t m = len / 2;
    select_centroid_median(std::span<std::uint32_t>(order.data() + begin, len), centroids, axis);
    // The left subtree is built straight after node k, so it is always node k + 1; for len = 10, m
    // = 5 gives two runs of 5, and each of those splits again into runs of 2 and 3.
    build(begin, begin + m);
    const std::uint32_t right = build(begin + m, end);
    nodes[k].count = 0;
    nodes[k].first_or_right = right;
    return k;
  }
};

// Slab test with t in [0, best]; touching counts as entered.
inline bool enters(const BvhNode& n, const P3& o, const P3& d, double best) noexcept {
  // The interval is capped at `best`, so boxes lying only beyond the nearest hit so far are
  // pruned.
  double tmin = 0.0, tmax = best;
  for (int i = 0; i < 3; ++i) {
    // A ray parallel to a slab enters only if its origin lies between that slab's planes.
    if (d[i] == 0.0) {
      if (o[i] < n.min[i] || o[i] > n.max[i]) return false;
      continue;
    }
    const double inv = 1.0 / d[i];
    const double t1 = (n.min[i] - o[i]) * inv;
    const double t2 = (n.max[i] - o[i]) * inv;
    tmin = std::fmax(tmin, std::fmin(t1, t2));
    tmax = std::fmin(tmax, std::fmax(t1, t2));
    if (tmin > tmax) return false;
  }
  return true;
}

// Möller–Trumbore without tolerance; the distance t of a hit, or NaN for none.
inline bool ray_hits(const Corners& c, const P3& o, const P3& d, double& t) noexcept {
  const P3 e1 = sub3(c[1], c[0]);
  const P3 e2 = sub3(c[2], c[0]);
  const P3 p = cross3(d, e2);
  const double det = dot3(e1, p);
  if (det == 0.0) return false;
  const double inv = 1.0 / det;
  const P3 s = sub3(o, c[0]);
  const double u = dot3(s, p) * inv;
  // The test is written negated so that a NaN u is rejected.
  if (!(u >= 0.0 && u <= 1.0)) return false;
  const P3 q = cross3(s, e1);
  const double v = dot3(d, q) * inv;
  if (v < 0.0 || u + v > 1.0) return false;
  t = dot3(e2, q) * inv;
  // Hits at the origin itself or behind it do not count.
  return t > 0.0;
}

// The traversal stack of one cast: 64 node numbers in place, doubling on the heap beyond.
class NodeStack {
 public:
  bool empty() const noexcept { return size_ == 0; }
  void clear() noexcept { size_ = 0; }
  std::uint32_t pop() noexcept { return data()[--size_]; }
  void push(std::uint32_t n) {
    if (size_ == capacity_) grow();
    data()[size_++] = n;
  }

 private:
  // Once it has grown, the stack lives on the heap; `grow` copies from whichever buffer is
  // current.
  std::uint32_t* data() noexcept { return heap_.empty() ? local_.data() : heap_.data(); }
  void grow() {
    vec<std::uint32_t> bigger(capacity_ * 2);
    std::copy(data(), data() + size_, bigger.data());
    heap_ = std::move(bigger);
    capacity_ *= 2;
  }
  std::array<std::uint32_t, 64> local_;
  vec<std::uint32_t> heap_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 64;
};

}  // namespace

void select_centroid_median(std::span<std::uint32_t> run, std::span<const P3> centroids, int axis) {
  if (run.empty()) return;
  // Ordering by totalOrder keys keeps the comparison a strict weak order even when coordinates are
  // NaN.
  std::nth_element(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(run.size() / 2), run.end(),
                   [&](std::uint32_t a, std::uint32_t b) {
                     return total_order_key(centroids[a][axis]) < total_order_key(centroids[b][axis]);
                   });
}

TriangleBvh triangle_bvh_new(std::span<const Corners> triangles) {
  const std::size_t n = triangles.size();
  if (n > std::numeric_limits<std::uint32_t>::max()) fault("too many triangles for a ray-cast structure");
  TriangleBvh out;
  out.triangles = triangles;
  out.normals.resize(n);
  vec<P3> centroids(n);
  out.order.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Corners& t = triangles[i];
    out.normals[i] = cross3(sub3(t[1], t[0]), sub3(t[2], t[0]));
    for (int a = 0; a < 3; ++a) centroids[i][a] = ((t[0][a] + t[1][a]) + t[2][a]) * kThird;
    out.order[i] = static_cast<std::uint32_t>(i);
  }
  out.nodes.reserve(n / 2 + 1);
  if (n > 0) {
    Builder b{triangles, centroids, out.order, out.nodes};
    b.build(0, n);
  }
  out.nodes.shrink_to_fit();
  return out;
}

std::optional<Hit> bvh_nearest_hit(const TriangleBvh& bvh, P3& origin, const P3& direction, const P3& facing,
                                   double step) {
  if (bvh.nodes.empty()) return std::nullopt;
  NodeStack stack;
  double travelled = 0.0;
  const std::size_t max_passes = bvh.triangles.size() + 1;
  // Each pass is a full nearest-hit search from the current origin.
  for (std::size_t pass = 0; pass < max_passes; ++pass) {
    double best = std::numeric_limits<double>::infinity();
    std::uint32_t best_tri = 0;
    bool found = false;
    stack.clear();
    stack.push(0);
    while (!stack.empty()) {
      const std::uint32_t ni = stack.pop();
      const BvhNode& n = bvh.nodes[ni];
      if (!enters(n, origin, direction, best)) continue;
      if (n.count == 0) {
        // The right child is pushed before the left one (ni + 1), so the left subtree is visited
        // first.
        stack.push(n.first_or_right);
        stack.push(ni + 1);
        continue;
      }
      for (std::uint32_t j = n.first_or_right; j < n.first_or_right + n.count; ++j) {
        const std::uint32_t ti = bvh.order[j];
        double t;
        if (ray_hits(bvh.triangles[ti], origin, direction, t) && t < best) {
          best = t;
          best_tri = ti;
          found = true;
        }
      }
    }
    if (!found) return std::nullopt;
    // For example: a hit at 2 facing away with a step of 0.01 moves the origin by 2.01; a facing
    // hit at 0.5 on the next pass then returns 2.51.
    if (dot3(bvh.normals[best_tri], facing) > 0.0) return Hit{travelled + best, best_tri};
    const double advance = best + step;
    const P3 before = origin;
    for (int i = 0; i < 3; ++i) origin[i] = origin[i] + advance * direction[i];
    travelled += advance;
    // An origin that did not move repeats the same pass up to the cap: no hit, now.
    if (origin == before) return std::nullopt;
  }
  return std::nullopt;
}

double skin_depth_probe(const ProbeScene& scene, const P3& point, const P3& d) {
  const double off = scene.off;
  // Both casts start from copies, because `bvh_nearest_hit` moves its origin in place.
  P3 out{point[0] + off * d[0], point[1] + off * d[1], point[2] + off * d[2]};
  // A face turned along d, reached from just outside the point, means the point is covered, so the
  // depth is 0.
  if (bvh_nearest_hit(*scene.all, out, d, d, off)) return 0.0;
  P3 in{point[0] - off * d[0], point[1] - off * d[1], point[2] - off * d[2]};
  const P3 back{-d[0], -d[1], -d[2]};
  // This casts backwards from just inside the point, looking for skin faces whose normal still
  // points along d.
  const auto h = bvh_nearest_hit(*scene.skin, in, back, d, off);
  if (h && h->distance > scene.least) return h->distance;
  return 0.0;
}

}  // namespace vh::through_skin

// Strand baking: hair length density on a grid, the head's inside cells, and 40 rays per
// strand sample projected on spherical harmonics.
#include <array>
#include <atomic>
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "kdtree/kdtree.hpp"
#include "strands/strands.hpp"
#include "vectors/vectors.hpp"

namespace vh::strands {

namespace {

constexpr double kBorder = 0.03;
constexpr double kCell = 0.002;
constexpr std::int64_t kMargin = 42;
constexpr double kExtraCells = 85.0;  // 2 x margin + 1
constexpr float kCellVolume = 8e-9f;
constexpr double kNormalFloor = 1e-12;
constexpr std::size_t kDirections = 40;
constexpr std::size_t kSteps = 40;
constexpr double kFirstDistance = 0.0015;
constexpr double kAbsorption = -1.5e-6;
constexpr double kSolidAngle = 0.3141592653589793;  // 4 pi / 40
constexpr double kY0 = 0.2820949852466583;          // 0.282095 as float32
constexpr double kY1 = 0.48860299587249756;         // 0.488603 as float32
constexpr double kTransmittanceScale = 0.75;
constexpr double kDepthScale = 3e-4;
constexpr double kSmallDirection = 0.003937007874015748;  // 1/254
constexpr double kSmallReplacement = 0.007874015748031496;  // 1/127

struct Grid {
  P3 lo{};
  std::size_t size[3] = {0, 0, 0};
  vec<float> density;  // hair length per cubic metre

  // The cell number of coordinate p on an axis (NaN gives 0).
  std::int64_t number(double p, int axis) const {
    return saturating_cast<std::int64_t>(std::floor((p - lo[axis]) / kCell));
  }
  // The cell numbers of a point; a cell outside the grid is an internal fault.
  std::array<std::int64_t, 3> numbers(const P3& p) const {
    std::array<std::int64_t, 3> n;
    for (int a = 0; a < 3; ++a) {
      n[a] = number(p[a], a);
      VH_ASSERT(n[a] >= -kMargin && n[a] < static_cast<std::int64_t>(size[a]) - kMargin,
                "a bake cell lies outside the grid");
    }
    return n;
  }
  // Cells are stored in bricks of 4 x 4 x 4 (x slowest, z fastest, within and between bricks),
  // so the 40 steps of a ray touch far fewer cache lines than along rows of the grid.
  std::size_t bricks[3] = {0, 0, 0};
  std::size_t position(const std::array<std::int64_t, 3>& n) const {
    const auto at = [&](int a) { return static_cast<std::size_t>(n[a] + kMargin); };
    const std::size_t x = at(0), y = at(1), z = at(2);
    const std::size_t brick = ((x >> 2) * bricks[1] + (y >> 2)) * bricks[2] + (z >> 2);
    return (brick << 6) | ((x & 3) << 4) | ((y & 3) << 2) | (z & 3);
  }
  std::size_t position(const P3& p) const { return position(numbers(p)); }
};

// Smallest and largest coordinate per axis over the rows (NaN skipped): lo > hi when an axis
// holds no number.
void extend_box(std::span<const P3> rows, P3& lo, P3& hi) {
  for (const P3& p : rows)
    for (int a = 0; a < 3; ++a) {
      if (p[a] < lo[a]) lo[a] = p[a];
      if (p[a] > hi[a]) hi[a] = p[a];
    }
}

void refuse_infinite(std::span<const P3> rows) {
  for (const P3& p : rows)
    for (double v : p)
      if (std::isinf(v)) value_error("Strand points and head vertices must not be infinite");
}

// Origin and sizes of the padded box of strands and head; the cell count is checked against
// memory before anything is allocated.
Grid grid_box(std::span<const P3> points, std::span<const P3> head) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  P3 lo{inf, inf, inf}, hi{-inf, -inf, -inf};
  extend_box(points, lo, hi);
  extend_box(head, lo, hi);
  Grid g;
  std::size_t cells = 1;
  for (int a = 0; a < 3; ++a) {
    // An axis on which every coordinate is NaN is placed as if its coordinates were 0: all of
    // its cells then fall into cell 0, inside the grid.
    if (lo[a] > hi[a]) lo[a] = hi[a] = 0.0;
    g.lo[a] = lo[a] - kBorder;
    const double extent = (hi[a] + kBorder) - g.lo[a];
    g.size[a] = saturating_cast<std::size_t>(std::ceil(extent / kCell) + kExtraCells);
    g.bricks[a] = g.size[a] / 4 + (g.size[a] % 4 != 0);
    if (mul_overflows(cells, g.bricks[a], &cells)) memory_error("The strands and the head span too large a box to bake");
  }
  if (mul_overflows(cells, 64, &cells)) memory_error("The strands and the head span too large a box to bake");
  check_allocation(cells, sizeof(float) + sizeof(std::uint8_t), "The strands and the head span too large a box to bake");
  g.density.assign(cells, 0.0f);
  return g;
}

// Summed segment lengths per cell (strands and segments in input order, float32 sums), then
// per cubic metre.
void fill_density(Grid& g, std::span<const P3> points, Counts counts) {
  std::size_t at = 0;
  for (std::size_t c : counts) {
    for (std::size_t k = 1; k < c; ++k) {
      const P3& p = points[at + k - 1];
      const P3& q = points[at + k];
      const P3 mid{(p[0] + q[0]) * 0.5, (p[1] + q[1]) * 0.5, (p[2] + q[2]) * 0.5};
      float& cell = g.density[g.position(mid)];
      cell = static_cast<float>(static_cast<double>(cell) + segment_length(p, q));
    }
    at += c;
  }
  for (float& v : g.density)
    if (v != 0.0f) v = v / kCellVolume;
}

struct HeadTriangle {
  P3 centroid;
  P3 normal;
};

// Which cells lie inside the head: a cell of the head's cell range is inside when its centre
// lies behind the triangle whose centroid is nearest (ties to the lower triangle); cells
// outside the range never are. A cell is decided the first time a ray reaches it and kept:
// the answer is a function of the cell alone, so it does not depend on which thread asks
// first, and cells no ray reaches (deep inside the head, where the nearest search is at its
// slowest) are never searched.
class HeadMask {
 public:
  HeadMask(const Grid& g, std::span<const P3> head, std::span<const Tri> triangles) : g_(g) {
    if (triangles.empty()) return;
    constexpr double inf = std::numeric_limits<double>::infinity();
    P3 lo{inf, inf, inf}, hi{-inf, -inf, -inf};
    extend_box(head, lo, hi);
    std::size_t cells = 1;
    for (int a = 0; a < 3; ++a) {
      first_[a] = saturating_cast<std::int64_t>(std::floor((lo[a] - g.lo[a]) / kCell));
      const std::int64_t end = saturating_cast<std::int64_t>(std::ceil((hi[a] - g.lo[a]) / kCell));
      // An axis on which the head has no number gives first > end: no cell.
      std::int64_t count = 0;
      if (end > first_[a] && __builtin_sub_overflow(end, first_[a], &count)) count = 0;
      count_[a] = count;
      cells *= static_cast<std::size_t>(count_[a]);  // within the grid, whose size was checked
    }
    if (cells == 0) return;
    const TriangleCorners tc = triangle_corners_from_mesh(head, triangles);
    records_.resize(triangles.size());
    for (std::size_t t = 0; t < triangles.size(); ++t) {
      const auto& [a, b, c] = tc.corners[t];
      const P3 e1{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
      const P3 e2{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
      const P3 n{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
      const double len = std::sqrt((n[0] * n[0] + n[1] * n[1]) + n[2] * n[2]);
      const double l = len > kNormalFloor ? len : kNormalFloor;
      records_[t] = {tc.centroids[t], {n[0] / l, n[1] / l, n[2] / l}};
    }
    centroids_ = tc.centroids;
    tree_ = kd::kd_tree_new(std::span<const P3>(centroids_.data(), centroids_.size()));
    state_.assign(cells, kUnknown);
  }

  // Whether cell n is inside; `hint` carries the caller's last nearest triangle.
  bool inside(const std::array<std::int64_t, 3>& n, std::size_t& hint) const {
    if (state_.empty()) return false;
    std::size_t at = 0;
    for (int a = 0; a < 3; ++a) {
      const std::int64_t k = n[a] - first_[a];
      if (k < 0 || k >= count_[a]) return false;
      at = at * static_cast<std::size_t>(count_[a]) + static_cast<std::size_t>(k);
    }
    std::atomic_ref<std::uint8_t> cell(state_[at]);
    std::uint8_t s = cell.load(std::memory_order_relaxed);
    if (s == kUnknown) {
      s = decide(n, hint);
      cell.store(s, std::memory_order_relaxed);
    }
    return s == kInside;
  }

 private:
  static constexpr std::uint8_t kUnknown = 0, kOutside = 1, kInside = 2;

  std::uint8_t decide(const std::array<std::int64_t, 3>& n, std::size_t& hint) const {
    P3 c;
    for (int a = 0; a < 3; ++a) c[a] = ((static_cast<double>(n[a]) + 0.5) * kCell) + g_.lo[a];
    const std::span<const P3> centroids(centroids_.data(), centroids_.size());
    const std::uint32_t t = kd::kd_nearest_hinted(centroids, tree_, c, hint);
    hint = t;
    const HeadTriangle& r = records_[t];
    const double side = ((c[0] - r.centroid[0]) * r.normal[0] + (c[1] - r.centroid[1]) * r.normal[1]) +
                        (c[2] - r.centroid[2]) * r.normal[2];
    return side < 0 ? kInside : kOutside;
  }

  const Grid& g_;
  std::int64_t first_[3] = {0, 0, 0}, count_[3] = {0, 0, 0};
  vec<HeadTriangle> records_;
  vec<P3> centroids_;
  kd::KdTree tree_;
  mutable vec<std::uint8_t> state_;
};

struct Directions {
  P3 d[kDirections];
};

Directions bake_directions() {
  Directions r;
  for (std::size_t i = 0; i < kDirections; ++i) {
    const double h = static_cast<double>(i) + 0.5;
    const double theta = std::acos((h + h) / -40.0 + 1.0);
    const double phi = h * 10.166407384630519;
    r.d[i] = {std::cos(phi) * std::sin(theta), std::cos(theta), std::sin(phi) * std::sin(theta)};
  }
  return r;
}

// The rows of one strand: rays from up to four samples, interpolated by point number.
void bake_strand_worker(const Grid& g, const HeadMask& mask, const Directions& dirs, double density,
                        std::span<const P3> strand, std::span<P4> trans, std::span<P4> depth) {
  const std::size_t c = strand.size();
  if (c == 0) return;
  const std::size_t samples = c < 4 ? c : 4;
  const std::size_t last = samples - 1;
  const double step = c > 1 ? static_cast<double>(c - 1) / static_cast<double>(last) : 0.0;
  double keys[4];
  P4 a_rows[4], b_rows[4];
  const double kt = (kSolidAngle * kY1) * kTransmittanceScale;
  const double kd = (kSolidAngle * kY1) * kDepthScale;
  std::size_t hint = 0;
  for (std::size_t v = 0; v < samples; ++v) {
    keys[v] = (v == last && v > 0) ? static_cast<double>(c - 1) : static_cast<double>(v) * step;
    const P3& p = strand[static_cast<std::size_t>(std::nearbyint(keys[v]))];
    double st = 0, stx = 0, sty = 0, stz = 0, sd = 0, sdx = 0, sdy = 0, sdz = 0;
    for (const P3& d : dirs.d) {
      float acc = 0.0f;
      bool blocked = false;
      for (std::size_t k = 0; k < kSteps; ++k) {
        const double t = kFirstDistance + kCell * static_cast<double>(k);
        const P3 q{t * d[0] + p[0], t * d[1] + p[1], t * d[2] + p[2]};
        const auto n = g.numbers(q);
        if (mask.inside(n, hint)) {
          blocked = true;
          break;
        }
        acc = acc + g.density[g.position(n)];
      }
      if (blocked) continue;
      const double tau = static_cast<double>(acc * static_cast<float>(kCell));
      const double tr = std::exp((density * kAbsorption) * tau);
      st = st + tr;
      stx = stx + tr * d[0];
      sty = sty + tr * d[1];
      stz = stz + tr * d[2];
      sd = sd + tau;
      sdx = sdx + tau * d[0];
      sdy = sdy + tau * d[1];
      sdz = sdz + tau * d[2];
    }
    a_rows[v] = {((st * kY0) * kSolidAngle) * kTransmittanceScale, sty * kt, stz * kt, stx * kt};
    b_rows[v] = {((sd * kY0) * kSolidAngle) * kDepthScale, sdy * kd, sdz * kd, sdx * kd};
  }
  const std::span<const double> ks(keys, samples);
  for (std::size_t j = 0; j < c; ++j) {
    P4 a = interpolate_sorted(ks, std::span<const P4>(a_rows, samples), static_cast<double>(j));
    // A row with next to no direction gets a small one along x, NaN parts skipped.
    double largest = std::numeric_limits<double>::quiet_NaN();
    for (int e = 1; e < 4; ++e) {
      const double m = std::fabs(a[e]);
      if (!std::isnan(m) && (std::isnan(largest) || m > largest)) largest = m;
    }
    if (largest < kSmallDirection) a[3] = kSmallReplacement;
    trans[j] = a;
    depth[j] = interpolate_sorted(ks, std::span<const P4>(b_rows, samples), static_cast<double>(j));
  }
}

// Spreads the low 21 bits of v three apart (for interleaving three coordinates).
std::uint64_t spread_bits(std::uint64_t v) {
  v &= 0x1fffff;
  v = (v | v << 32) & 0x1f00000000ffffull;
  v = (v | v << 16) & 0x1f0000ff0000ffull;
  v = (v | v << 8) & 0x100f00f00f00f00full;
  v = (v | v << 4) & 0x10c30c30c30c30c3ull;
  v = (v | v << 2) & 0x1249249249249249ull;
  return v;
}

vec<std::uint32_t> spatial_order(const Grid& g, std::span<const std::span<const P3>> views) {
  VH_ASSERT(views.size() <= UINT32_MAX, "strand numbers fit in 32 bits");
  vec<std::pair<std::uint64_t, std::uint32_t>> keys(views.size());
  par::for_each(views.size(), [&](std::size_t i) {
    std::uint64_t key = 0;
    if (!views[i].empty()) {
      const auto n = g.numbers(views[i][0]);
      for (int a = 0; a < 3; ++a) key |= spread_bits(static_cast<std::uint64_t>(n[a] + kMargin) >> 2) << a;
    }
    keys[i] = {key, static_cast<std::uint32_t>(i)};
  }, 4096);
  std::sort(keys.begin(), keys.end());
  vec<std::uint32_t> order(views.size());
  for (std::size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].second;
  return order;
}

}  // namespace

BakeRows strand_bake_core(std::span<const P3> points, Counts counts, std::span<const P3> head_points,
                          std::span<const Tri> head_triangles, double density) {
  BakeRows out;
  if (points.empty() || counts.empty()) return out;
  for (const Tri& t : head_triangles)
    for (std::uint32_t v : t) VH_ASSERT(v < head_points.size(), "a head triangle names a vertex past the count");
  const auto views = strand_slices(points, counts);
  refuse_infinite(points);
  refuse_infinite(head_points);
  Grid g = grid_box(points, head_points);
  fill_density(g, points, counts);
  const HeadMask mask(g, head_points, head_triangles);
  const Directions dirs = bake_directions();
  out.transmittance = Buf<P4>(points.size());
  out.optical_depth = Buf<P4>(points.size());
  const auto trans = split_by_counts_mut(counts, std::span<P4>(out.transmittance.data(), points.size()));
  const auto depth = split_by_counts_mut(counts, std::span<P4>(out.optical_depth.data(), points.size()));
  // Strands are visited in the Z order of their roots' bricks, so neighbouring strands (whose
  // rays cross the same cells) run one after another; each still writes only its own rows.
  const vec<std::uint32_t> order = spatial_order(g, views);
  par::for_each(order.size(), [&](std::size_t k) {
    const std::size_t i = order[k];
    bake_strand_worker(g, mask, dirs, density, views[i], trans[i], depth[i]);
  }, 16);
  return out;
}

}  // namespace vh::strands

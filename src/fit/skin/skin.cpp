// Building a Skin: exposure against the hair cap and the two size-class grids.
#include <cmath>
#include <limits>

#include "fit/skin/clipping.hpp"
#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "geometry/kdtree/batch.hpp"
#include "geometry/kdtree/kdtree.hpp"
#include "geometry/vectors/vectors.hpp"

namespace vh::clipping {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kLowest = std::numeric_limits<double>::lowest();

bool finite_point(const P3& p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

// Cells along one axis for the centroid extent lo .. hi: floor((hi - lo) / cell) + 1, or
// nothing when that does not fit a machine word.
std::optional<std::size_t> axis_cells(double lo, double hi, double cell) {
  const std::size_t k = saturating_cast<std::size_t>(std::floor((hi - lo) / cell));
  std::size_t n;
  if (add_overflows(k, 1, &n)) return std::nullopt;
  return n;
}

}  // namespace

P3 triangle_centroid(const Corners& c) noexcept {
  P3 m;
  for (std::size_t a = 0; a < 3; ++a) m[a] = ((c[0][a] + c[1][a]) + c[2][a]) / 3.0;
  return m;
}

double triangle_radius(const Corners& c, const P3& m) noexcept {
  double r = kLowest;
  for (const P3& p : c) {
    const double dx = p[0] - m[0], dy = p[1] - m[1], dz = p[2] - m[2];
    const double d = std::sqrt((dx * dx + dy * dy) + dz * dz);
    if (d > r) r = d;
  }
  return r;
}

Box triangle_box(const Corners& c) noexcept {
  Box b{kInf, kInf, kInf, -kInf, -kInf, -kInf};
  for (const P3& p : c)
    for (std::size_t a = 0; a < 3; ++a) {
      if (p[a] < b[a]) b[a] = p[a];
      if (p[a] > b[3 + a]) b[3 + a] = p[a];
    }
  for (std::size_t a = 0; a < 3; ++a) {
    b[a] -= kBoxPad;
    b[3 + a] += kBoxPad;
  }
  return b;
}

std::size_t cell_coordinate(double v, double origin, double cell, std::size_t n) noexcept {
  double x = (v - origin) / cell;
  if (!(x > 0)) x = 0;  // below the origin, or NaN
  const std::size_t i = saturating_cast<std::size_t>(x);
  return i < n - 1 ? i : n - 1;
}

std::optional<SkinGrid> build_skin_grid(std::span<const Corners> corners, std::span<const P3> centroids,
                                        std::span<const double> radii, std::span<const std::uint8_t> exposed,
                                        int size_class) {
  VH_ASSERT(centroids.size() == corners.size() && radii.size() == corners.size() &&
                exposed.size() == corners.size(),
            "skin grid: one centroid, radius and exposed flag per triangle");
  vec<std::size_t> members;
  for (std::size_t i = 0; i < corners.size(); ++i) {
    if (exposed[i] == 0) continue;
    const bool small = radii[i] <= kSmallRadius;
    const bool large = radii[i] > kSmallRadius;
    if (size_class == 0 ? small : large) members.push_back(i);
  }
  const std::size_t t = members.size();
  if (t == 0) return std::nullopt;
  if (t > std::numeric_limits<std::uint32_t>::max()) value_error("A skin holds fewer than 2^32 triangles of one size");

  SkinGrid g;
  g.corners.resize(t);
  g.centroids.resize(t);
  g.boxes.resize(t);
  g.max_radius = kLowest;
  P3 lo{kInf, kInf, kInf}, hi{-kInf, -kInf, -kInf};
  for (std::size_t j = 0; j < t; ++j) {
    const std::size_t i = members[j];
    g.corners[j] = corners[i];
    g.centroids[j] = centroids[i];
    g.boxes[j] = triangle_box(corners[i]);
    if (radii[i] > g.max_radius) g.max_radius = radii[i];
    // Centroids that are not finite stay out of the extent (they still get a border cell): an
    // infinite one would make the table unbounded.
    const P3& c = centroids[i];
    if (!finite_point(c)) continue;
    for (std::size_t a = 0; a < 3; ++a) {
      if (c[a] < lo[a]) lo[a] = c[a];
      if (c[a] > hi[a]) hi[a] = c[a];
    }
  }
  g.origin = lo;
  const double twice = 2.0 * g.max_radius;
  g.cell = twice > kMinCell ? twice : kMinCell;

  // The table has cells + 1 entries; far-flung triangles would make it unallocatable, so the
  // cell edge doubles until it holds at most 8·t + 4096 entries (an infinite edge gives one
  // cell per axis, so this ends).
  const std::size_t budget = 8 * t + 4096;
  for (;;) {
    auto nx = axis_cells(lo[0], hi[0], g.cell);
    auto ny = axis_cells(lo[1], hi[1], g.cell);
    auto nz = axis_cells(lo[2], hi[2], g.cell);
    std::size_t plane, cells;
    if (nx && ny && nz && !mul_overflows(*nx, *ny, &plane) && !mul_overflows(plane, *nz, &cells) && cells < budget) {
      g.nx = *nx;
      g.ny = *ny;
      g.nz = *nz;
      break;
    }
    g.cell *= 2.0;
  }

  // Counting sort of the triangles by cell.
  const std::size_t cells = g.cells();
  vec<std::uint32_t> home(t);
  g.cell_starts.assign(cells + 1, 0);
  for (std::size_t j = 0; j < t; ++j) {
    const P3& c = g.centroids[j];
    const std::size_t ix = cell_coordinate(c[0], g.origin[0], g.cell, g.nx);
    const std::size_t iy = cell_coordinate(c[1], g.origin[1], g.cell, g.ny);
    const std::size_t iz = cell_coordinate(c[2], g.origin[2], g.cell, g.nz);
    const std::size_t k = ix + (iy + iz * g.ny) * g.nx;
    home[j] = static_cast<std::uint32_t>(k);
    ++g.cell_starts[k + 1];
  }
  for (std::size_t k = 1; k <= cells; ++k) g.cell_starts[k] += g.cell_starts[k - 1];
  vec<std::uint32_t> cursor(g.cell_starts.begin(), g.cell_starts.end() - 1);
  g.cell_items.resize(t);
  for (std::size_t j = 0; j < t; ++j) g.cell_items[cursor[home[j]]++] = static_cast<std::uint32_t>(j);
  return g;
}

Skin build_skin(std::span<const P3> head, std::span<const Tri> triangles, std::span<const P3> haircap) {
  const TriangleCorners tc = triangle_corners_from_mesh(head, triangles);
  const std::size_t t = triangles.size();
  vec<double> radii(t);
  for (std::size_t i = 0; i < t; ++i) radii[i] = triangle_radius(tc.corners[i], tc.centroids[i]);
  vec<std::uint8_t> exposed(t, 1);
  if (!haircap.empty() && t != 0) {
    // The distance to the nearest cap point itself is compared (a squared test would move the
    // boundary case). Only a nearest point within a little more than the reach can matter, so
    // the search is bounded there: an unbounded one walks most of the tree for centroids far
    // from the cap. A centroid with nothing in reach gets +inf (exposed), a NaN one NaN (not).
    const kd::KdTree tree = kd::kd_tree_new(haircap);
    constexpr double kBound = (kCapReach * 1.01) * (kCapReach * 1.01);
    vec<double> distance(t);
    vec<std::int64_t> nearest(t);
    kd::kd_nearest_batch_filled(haircap, tree, tc.centroids, 1, kBound, distance.data(), nearest.data());
    for (std::size_t i = 0; i < t; ++i) exposed[i] = distance[i] > kCapReach ? 1 : 0;
  }
  Skin skin;
  for (int size_class = 0; size_class < 2; ++size_class)
    if (auto g = build_skin_grid(tc.corners, tc.centroids, radii, exposed, size_class))
      skin.grids.push_back(std::move(*g));
  return skin;
}

}  // namespace vh::clipping

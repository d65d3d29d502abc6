// Head surface lookup: closest triangles by centroid candidates, entry points and lifting.
#include "cards/grow/lookup.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "geometry/vectors/vectors.hpp"

namespace vh::grow {
namespace {

// kEntryReach and kLiftReach bound how near the head a point must be to enter or be lifted.
// kLiftHeight is how far above the surface a lifted point lands.
constexpr double kEntryReach = 0.02;
constexpr double kLiftReach = 0.03;
constexpr double kLiftHeight = 0.001;

double dot3(const P3& a, const P3& b) noexcept { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm3(const P3& a) noexcept { return std::sqrt(dot3(a, a)); }
double distance3(const P3& a, const P3& b) noexcept {
  const P3 d{a[0] - b[0], a[1] - b[1], a[2] - b[2]};
  return norm3(d);
}

// (w0 A + w1 B) + w2 C.
P3 weighted_point(const TriCorners& t, const std::array<double, 3>& w) noexcept {
  P3 e;
  for (int j = 0; j < 3; ++j) e[j] = (w[0] * t[0][j] + w[1] * t[1][j]) + w[2] * t[2][j];
  return e;
}

}  // namespace

// A zero-area triangle has a zero cross product, so its normal is the zero vector rather than NaN.
SurfaceLookup surface_lookup_new(std::span<const P3> vertices, std::span<const Tri> triangles) {
  VH_ASSERT(triangles.size() < std::numeric_limits<std::uint32_t>::max(), "a head's triangle count fits 32 bits");
  SurfaceLookup s;
  s.vertices = vertices;
  s.triangles = triangles;
  TriangleCorners tc = triangle_corners_from_mesh(vertices, triangles);
  s.corners = std::move(tc.corners);
  s.centroids = std::move(tc.centroids);
  const std::size_t t = s.corners.size();
  s.normals.resize(t);
  par::for_each(t, [&](std::size_t i) {
    const TriCorners& c = s.corners[i];
    const P3 e1{c[1][0] - c[0][0], c[1][1] - c[0][1], c[1][2] - c[0][2]};
    const P3 e2{c[2][0] - c[0][0], c[2][1] - c[0][1], c[2][2] - c[0][2]};
    const P3 x{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    const double len = std::max(norm3(x), 1e-12);
    s.normals[i] = {x[0] / len, x[1] / len, x[2] / len};
  }, 1024);
  // The largest centroid-to-corner distance; a maximum is order free, NaN distances skipped.
  double reach = 0.0;
  // Every point of a triangle lies within its largest centroid-to-corner distance of the centroid.
  // A search radius of r + reach therefore misses no triangle within r of a point, up to the
  // room's capacity.
  for (std::size_t i = 0; i < t; ++i)
    for (int k = 0; k < 3; ++k) {
      const double d = distance3(s.centroids[i], s.corners[i][k]);
      if (d > reach) reach = d;
    }
  s.reach = reach;
  s.finite_centroids = kd::rows_finite(std::span<const P3>(s.centroids));
  s.tree = kd::kd_tree_new(std::span<const P3>(s.centroids));
  return s;
}

namespace {

// The candidates of the query within r of p; with `previous`, the search is bounded by the
// previous query of the loop too (kd_nearest_primed), which finds the same candidates.
std::optional<SurfaceHit> hit_within(const SurfaceLookup& lookup, const P3& p, double r,
                                     std::span<kd::KdNeighbour> room, kd::KdPrevious* previous) {
  // A head without triangles or a query without room gives no hit.
  if (lookup.size() == 0 || room.empty()) return std::nullopt;
  // The tree takes the squared radius. The 1e-9 keeps triangles exactly at the border.
  const double radius = r + lookup.reach + 1e-9;
  const std::span<const P3> centroids(lookup.centroids);
  std::size_t len = 0;
  if (previous != nullptr)
    kd::kd_nearest_primed(centroids, lookup.finite_centroids, lookup.tree, p, radius * radius, room.data(), room.size(),
                          len, *previous);
  else
    kd::kd_nearest(centroids, lookup.tree, p, radius * radius, room.data(), room.size(), len);
  if (len == 0) return std::nullopt;
  return strands::nearest_triangle_candidates(p, lookup.corners, room.first(len));
}

}  // namespace

std::optional<SurfaceHit> surface_hit_within(const SurfaceLookup& lookup, const P3& p, double r,
                                             std::span<kd::KdNeighbour> room) {
  return hit_within(lookup, p, r, room, nullptr);
}

Buf<SurfaceHit> nearest_surface_hits(const SurfaceLookup& lookup, std::span<const P3> points) {
  // Each point is tested only against its candidates() nearest centroids.
  return strands::nearest_triangle_search(points, lookup.corners, lookup.centroids, lookup.tree, lookup.candidates());
}

Buf<SurfacePoint> closest_surface_points(const SurfaceLookup& lookup, std::span<const P3> points) {
  Buf<SurfaceHit> hits = nearest_surface_hits(lookup, points);
  Buf<SurfacePoint> out(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const SurfaceHit& h = hits[i];
    // A head without triangles fails here, since an empty hit has no triangle.
    VH_ASSERT(h.triangle < lookup.size(), "a closest surface point needs a head triangle");
    out[i] = {weighted_point(lookup.corners[h.triangle], h.weights), lookup.normals[h.triangle]};
  }
  return out;
}

vec<vec<EntryPoint>> surface_entry_points(const SurfaceLookup& lookup, std::span<const std::span<const P3>> strands,
                                          double angle) {
  vec<vec<EntryPoint>> out(strands.size());
  const std::size_t c = lookup.candidates();
  // Without triangles every strand gets an empty list.
  if (c == 0) return out;
  const double tan_angle = std::tan(angle);
  // Each range reuses one room and one previous query, because consecutive strand points lie close
  // together.
  par::for_ranges(strands.size(), [&](std::size_t lo, std::size_t hi) {
    vec<kd::KdNeighbour> room(c);
    kd::KdPrevious previous;
    for (std::size_t s = lo; s < hi; ++s) {
      const std::span<const P3> pts = strands[s];
      vec<EntryPoint>& list = out[s];
      // The bound stops three points before the end, which also guarantees that pts[i + 1] exists.
      for (std::size_t i = 0; i + 3 < pts.size(); ++i) {
        const P3& p = pts[i];
        const auto hit = hit_within(lookup, p, kEntryReach, room, &previous);
        if (!hit) continue;
        const P3 e = weighted_point(lookup.corners[hit->triangle], hit->weights);
        const double delta = distance3(p, e);
        // A hit's distance may exceed the search radius, so the reach is checked again here.
        if (delta > kEntryReach) continue;
        const P3& n = lookup.normals[hit->triangle];
        const P3 step{pts[i + 1][0] - p[0], pts[i + 1][1] - p[1], pts[i + 1][2] - p[2]};
        const double along = dot3(step, n);
        const P3 tangent{step[0] - along * n[0], step[1] - along * n[1], step[2] - along * n[2]};
        const double len = std::max(norm3(tangent), 1e-12);
        // The entry moves back from e against the in-plane step by delta / tan(angle). Example:
        // delta 0.01 at 45° moves it 0.01. A step along the normal leaves it at e.
        const double back = delta / tan_angle;
        EntryPoint ep{{}, i};
        for (int j = 0; j < 3; ++j) ep.point[j] = e[j] - back * (tangent[j] / len);
        list.push_back(ep);
      }
    }
  });
  return out;
}

void lift_points_off_head(const SurfaceLookup& lookup, std::span<P3> points, std::span<const std::uint8_t> roots) {
  VH_ASSERT(roots.size() == points.size(), "one root flag per point");
  const std::size_t c = lookup.candidates();
  if (c == 0) return;
  par::for_ranges(points.size(), [&](std::size_t lo, std::size_t hi) {
    vec<kd::KdNeighbour> room(c);
    kd::KdPrevious previous;
    for (std::size_t i = lo; i < hi; ++i) {
      if (roots[i] != 0) continue;
      P3& p = points[i];
      const auto hit = hit_within(lookup, p, kLiftReach, room, &previous);
      if (!hit) continue;
      const double delta = hit->distance;
      if (delta > kLiftReach) continue;
      const P3 e = weighted_point(lookup.corners[hit->triangle], hit->weights);
      const P3& n = lookup.normals[hit->triangle];
      const P3 d{p[0] - e[0], p[1] - e[1], p[2] - e[2]};
      // delta is the hit distance from p to e. The test lifts a point lying more than 120° from
      // the outward normal. Example: delta 0.01 with d·n = −0.008 is lifted, while d·n = −0.004 is
      // not.
      if (dot3(d, n) < -0.5 * delta)
        for (int j = 0; j < 3; ++j) p[j] = e[j] + kLiftHeight * n[j];
    }
  }, 256);
}

}  // namespace vh::grow

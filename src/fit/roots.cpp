/*
 * Maps strand roots and samples between the head surface and its UV layout, and shifts strands
 * rigidly by per-strand offsets. Surface searches keep each triangle's corners, centroids and a
 * tree over the centroids; a head with a surface cache builds its search once, shared by later
 * callers. A closest-point query gives a triangle and barycentric weights, which hit_uv turns into
 * UV; the reverse way, a UV search gives weights that blend a triangle's 3-D corners. Moving
 * strands computes one offset per strand and adds it to every point of that strand, in parallel
 * over strands.
 */
#include "fit/roots.hpp"

#include <algorithm>
#include <cmath>

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "strands/strands.hpp"
#include "geometry/vectors/vectors.hpp"

namespace vh::fit {
namespace {

// How many nearest triangle centres each search weighs as candidates; callers cap it at the
// triangle count, so a head of 5 triangles searches 5.
constexpr std::size_t kSurfaceCandidates = 16;
constexpr std::size_t kUvCandidates = 32;
// A UV step may carry a root less than this far through space.
constexpr double kRootStep = 0.03;

// The sum is grouped as (x² + y²) + z², in the same order as the other sums here.
inline double length3(const P3& v) noexcept { return std::sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]); }

}  // namespace

// Strand s owns counts[s] consecutive points starting at the sum of the earlier counts; out gets
// one point per input point. An empty moves moves every strand; otherwise moves needs an entry per
// strand and offsets one per moved strand.
void translate_strands(const StrandBuffer& strands, std::span<const P3> offsets, std::span<const std::uint8_t> moves,
                       Buf<P3>& out) {
  const vec<std::size_t> starts = prefix_offsets(strands.counts);
  out.resize(strands.points.size());
  par::for_ranges(strands.size(), [&](std::size_t b, std::size_t e) {
    for (std::size_t s = b; s < e; ++s) {
      const std::size_t first = starts[s], count = strands.counts[s];
      VH_ASSERT(first + count <= strands.points.size(), "strand counts stay within their points");
      const P3* src = strands.points.data() + first;
      P3* dst = out.data() + first;
      // A strand that stays is copied unchanged, so out.points holds every strand either way.
      if (!moves.empty() && moves[s] == 0) {
        std::copy(src, src + count, dst);
        continue;
      }
      const P3& o = offsets[s];
      for (std::size_t k = 0; k < count; ++k) dst[k] = {src[k][0] + o[0], src[k][1] + o[1], src[k][2] + o[2]};
    }
  }, 256);
}

SurfaceSearch surface_search(std::span<const P3> points, std::span<const Tri> triangles) {
  TriangleCorners tc = triangle_corners_from_mesh(points, triangles);
  SurfaceSearch s;
  s.corners = std::move(tc.corners);
  s.centres = std::move(tc.centroids);
  s.tree = strands::centre_tree(std::span<const P3>(s.centres));
  return s;
}

std::shared_ptr<SurfaceSearchCache> new_surface_search_cache() { return std::make_shared<SurfaceSearchCache>(); }

// Without a cache the search is built into the caller's local, and the returned reference is only
// valid while local lives. With a cache, call_once lets the first caller build it while concurrent
// callers wait, and every later call returns that same search.
const SurfaceSearch& head_surface_search(const HeadMesh& head, SurfaceSearch& local) {
  if (head.surface_cache == nullptr) {
    local = surface_search(head.points, head.triangles);
    return local;
  }
  SurfaceSearchCache& cache = *head.surface_cache;
  std::call_once(cache.once, [&] { cache.search = surface_search(head.points, head.triangles); });
  return cache.search;
}

UvSearch uv_search(std::span<const UvCorners> corner_uv) {
  UvSearch s;
  s.corner_uv = corner_uv;
  s.centres.resize(corner_uv.size());
  for (std::size_t t = 0; t < corner_uv.size(); ++t)
    for (std::size_t a = 0; a < 2; ++a)
      s.centres[t][a] = ((corner_uv[t][0][a] + corner_uv[t][1][a]) + corner_uv[t][2][a]) / 3.0;
  s.tree = strands::centre_tree(std::span<const P2>(s.centres));
  return s;
}

// The surface and UV searches read different inputs, so they are built concurrently.
HeadSearch head_search(const HeadMesh& head) {
  HeadSearch h;
  h.head = head;
  par::invoke([&] { h.surface = surface_search(head.points, head.triangles); },
              [&] { h.uv = uv_search(head.corner_uv); });
  return h;
}

// Each root is the first point of its strand: with counts {3, 2} the roots are points 0 and 3.
vec<P3> strand_roots(const StrandBuffer& strands) {
  vec<P3> roots(strands.size());
  std::size_t at_point = 0;
  for (std::size_t s = 0; s < strands.size(); ++s) {
    roots[s] = at(strands.points, at_point);
    at_point += strands.counts[s];
  }
  return roots;
}

Buf<SurfaceHit> closest_points_on_mesh(std::span<const P3> queries, const SurfaceSearch& search) {
  // The candidate count is min(triangles, 16).
  VH_ASSERT(queries.empty() || !search.corners.empty(), "a closest-point search needs a head triangle");
  const std::size_t k = std::min(search.corners.size(), kSurfaceCandidates);
  return strands::nearest_triangle_search(queries, search.corners, search.centres, search.tree, k);
}

Buf<SurfaceHit> closest_points_on_mesh(std::span<const P3> queries, std::span<const P3> points,
                                       std::span<const Tri> triangles) {
  VH_ASSERT(queries.empty() || !triangles.empty(), "a closest-point search needs a head triangle");
  // Returning early for no queries avoids building a search, so an empty query list needs no
  // triangles.
  if (queries.empty()) return {};
  return closest_points_on_mesh(queries, surface_search(points, triangles));
}

// The UV is the weights' blend of the hit triangle's corner UVs, grouped as (w0 c0 + w1 c1) + w2
// c2.
P2 hit_uv(const SurfaceHit& hit, std::span<const UvCorners> corner_uv) {
  const UvCorners& c = at(corner_uv, hit.triangle);
  const auto& w = hit.weights;
  return {(w[0] * c[0][0] + w[1] * c[1][0]) + w[2] * c[2][0], (w[0] * c[0][1] + w[1] * c[1][1]) + w[2] * c[2][1]};
}

RootUvs root_uvs(const StrandBuffer& strands, const HeadSearch& head) {
  return root_uvs(strands, head.head, head.surface);
}

RootUvs root_uvs(const StrandBuffer& strands, const HeadMesh& head, const SurfaceSearch& surface) {
  RootUvs out;
  out.roots = strand_roots(strands);
  const Buf<SurfaceHit> hits = closest_points_on_mesh(out.roots, surface);
  out.uvs.resize(hits.size());
  out.triangles.resize(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    out.uvs[i] = hit_uv(hits[i], head.corner_uv);
    out.triangles[i] = hits[i].triangle;
  }
  return out;
}

Buf<UvHit> barycentric_weights(std::span<const P2> uvs, const UvSearch& search) {
  VH_ASSERT(uvs.empty() || !search.centres.empty(), "a UV-triangle search needs a head triangle");
  const std::size_t k = std::min(search.centres.size(), kUvCandidates);
  return strands::uv_triangle_search_clamped(uvs, search.corner_uv, search.tree, search.centres, k);
}

Buf<UvHit> barycentric_weights(std::span<const P2> uvs, std::span<const UvCorners> corner_uv) {
  VH_ASSERT(uvs.empty() || !corner_uv.empty(), "a UV-triangle search needs a head triangle");
  if (uvs.empty()) return {};
  return barycentric_weights(uvs, uv_search(corner_uv));
}

// Each strand moves by new root - old root, and moved records that offset's length; no moves flags
// are passed, so every strand is translated.
MovedStrands move_strands_to_roots(const StrandBuffer& strands, std::span<const P3> old_roots,
                                   std::span<const P3> new_roots) {
  const std::size_t n = strands.size();
  VH_ASSERT(old_roots.size() >= n && new_roots.size() >= n, "every strand has an old and a new root");
  vec<P3> offsets(n);
  MovedStrands out;
  out.moved.resize(n);
  for (std::size_t s = 0; s < n; ++s) {
    const P3& a = old_roots[s];
    const P3& b = new_roots[s];
    offsets[s] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    out.moved[s] = length3(offsets[s]);
  }
  translate_strands(strands, offsets, {}, out.points);
  return out;
}

MovedStrands move_roots_to_uvs(const StrandBuffer& strands, std::span<const P3> roots,
                               std::span<const P2> current_uvs, std::span<const P2> new_uvs,
                               const HeadSearch& head, std::span<const std::uint8_t> keep) {
  const std::size_t n = strands.size();
  VH_ASSERT(roots.size() >= n && current_uvs.size() >= n && new_uvs.size() >= n && keep.size() >= n,
            "every strand has a root, two UVs and a keep flag");
  // The roots to move, in strand order (!= is true for a NaN).
  vec<std::uint32_t> selected;
  vec<P2> targets;
  for (std::size_t s = 0; s < n; ++s) {
    if (keep[s] != 0) continue;
    // Kept strands never move; a strand moves only when some UV coordinate changed.
    if (new_uvs[s][0] != current_uvs[s][0] || new_uvs[s][1] != current_uvs[s][1]) {
      selected.push_back(static_cast<std::uint32_t>(s));
      targets.push_back(new_uvs[s]);
    }
  }
  vec<P3> offsets(n, P3{0.0, 0.0, 0.0});
  vec<std::uint8_t> moves(n, 0);
  MovedStrands out;
  out.moved.assign_zero(n);
  // All targets go through one batched UV search, so hits[k] belongs to strand selected[k].
  if (!selected.empty()) {
    const Buf<UvHit> hits = barycentric_weights(targets, head.uv);
    const std::span<const P3> pts = head.head.points;
    for (std::size_t k = 0; k < selected.size(); ++k) {
      const std::size_t s = selected[k];
      const UvHit& h = hits[k];
      const Tri& tri = at(head.head.triangles, h.triangle);
      const P3& a = at(pts, tri[0]);
      const P3& b = at(pts, tri[1]);
      const P3& c = at(pts, tri[2]);
      P3 q;
      // The target root is the 3-D point at the UV hit's weights on its head triangle.
      for (std::size_t ax = 0; ax < 3; ++ax) q[ax] = (h.weights[0] * a[ax] + h.weights[1] * b[ax]) + h.weights[2] * c[ax];
      const P3& r = roots[s];
      const P3 o{q[0] - r[0], q[1] - r[1], q[2] - r[2]};
      const double dist = length3(o);
      // A root 0.02 from its target moves there; one 0.05 away stays put with moved 0, like every
      // strand not selected.
      if (dist < kRootStep) {  // a NaN distance fails
        offsets[s] = o;
        moves[s] = 1;
        out.moved[s] = dist;
      }
    }
  }
  // Strands whose moves flag stayed 0 are copied, so out.points covers every strand.
  translate_strands(strands, offsets, moves, out.points);
  return out;
}

// Every strand is resampled to d points, and the product n × d is checked for overflow and
// allocation before any work, so 100 strands at d = 8 ask for 800 samples. Each sample is
// projected to its closest surface point, and the resulting UVs come back in sample order.
vec<P2> strand_sample_uvs(const StrandBuffer& strands, const HeadSearch& head, std::size_t d) {
  const std::size_t n = strands.size();
  std::size_t total = 0;
  if (mul_overflows(n, d, &total)) memory_error("The strand samples do not fit in memory");
  check_allocation(total, sizeof(P3), "The strand samples do not fit in memory");
  const vec<std::size_t> targets(n, d);
  const Buf<P3> samples = strands::strand_resample_run(strands.points, strands.counts, targets);
  const Buf<SurfaceHit> hits = closest_points_on_mesh(samples, head.surface);
  vec<P2> uvs(hits.size());
  par::for_ranges(hits.size(), [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) uvs[i] = hit_uv(hits[i], head.head.corner_uv);
  }, 4096);
  return uvs;
}

}  // namespace vh::fit

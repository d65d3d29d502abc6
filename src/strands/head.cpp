/*
 * Copies each level of a head into 16-bit triangles, corner rows and corner UVs, with a centroid
 * tree over LOD0 in space and a UV-centre tree over each later level, then binds strand roots to
 * those levels. strand_head_new must build the head before strand_head_bind reads its trees and
 * centres. Binding finds each root's nearest LOD0 triangle in space through strand_head_nearest
 * and rounds the weights to half floats. The rounded point's UV position is then searched among
 * each later level's UV triangles, with roots handled in parallel blocks. Each level's used
 * vertices are listed last.
 */
#include "strands/head.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/errors.hpp"
#include "core/half.hpp"
#include "core/parallel.hpp"
#include "geometry/vectors/vectors.hpp"

namespace vh::strands {
namespace {

// Candidates of the binding searches: LOD0 in space, the later levels in UV.
constexpr std::size_t kBindCandidates = 24;
// The UV search is clamped to each later level's triangle count before use.
constexpr std::size_t kUvCandidates = 32;
// Roots per block handed to par::for_ranges in both binding passes.
constexpr std::size_t kGrain = 1024;

// Widens half-float bits back to a double.
inline double wide(std::uint16_t h) noexcept { return vh::half_to_double(h); }

// Every vertex number of the triples, ascending, once.
vec<std::uint16_t> used_vertices_of(std::span<const Tri16> triples) {
  // One flag for every possible 16-bit vertex number, so the scan below yields ascending numbers
  // with duplicates collapsed and no sort: triples {5,2,5} and {2,9,1} give 1, 2, 5, 9.
  vec<std::uint8_t> seen(std::size_t{1} << 16, 0);
  for (const Tri16& t : triples)
    for (std::uint16_t v : t) seen[v] = 1;
  vec<std::uint16_t> out;
  for (std::size_t v = 0; v < seen.size(); ++v)
    if (seen[v]) out.push_back(static_cast<std::uint16_t>(v));
  return out;
}

}  // namespace

StrandHead strand_head_new(std::span<const HeadLodInput> input) {
  VH_ASSERT(!input.empty(), "a head without levels");
  StrandHead head;
  head.levels.resize(input.size());
  for (std::size_t l = 0; l < input.size(); ++l) {
    const HeadLodInput& in = input[l];
    HeadLod& lod = head.levels[l];
    VH_ASSERT(in.points.size() <= kMaxHeadVertices, "a head level with more than 65,535 vertices");
    VH_ASSERT(in.corner_uvs.size() == in.triangles.size(), "a head level needs one corner-UV row per triangle");
    lod.points.assign(in.points.begin(), in.points.end());
    lod.triangles.resize(in.triangles.size());
    for (std::size_t t = 0; t < in.triangles.size(); ++t)
      for (std::size_t j = 0; j < 3; ++j) {
        VH_ASSERT(in.triangles[t][j] < in.points.size(), "a head triangle names a vertex past the count");
        lod.triangles[t][j] = static_cast<std::uint16_t>(in.triangles[t][j]);
      }
    // Corners and centres come from the head's own copy of the points (the input may be
    // caller memory that another thread writes meanwhile).
    TriangleCorners tc = triangle_corners_from_mesh(lod.points, in.triangles);
    lod.corners = std::move(tc.corners);
    lod.corner_uvs.assign(in.corner_uvs.begin(), in.corner_uvs.end());
    // Only LOD0 gets the spatial centroids and tree, stored on the head itself. Later levels get
    // UV centres and a UV tree instead, so their uv_centres stays empty on LOD0.
    if (l == 0) {
      head.centres = std::move(tc.centroids);
      head.tree = centre_tree(head.centres);
    } else {
      lod.uv_centres.resize(lod.corner_uvs.size());
      for (std::size_t t = 0; t < lod.corner_uvs.size(); ++t) {
        const UvCorners& c = lod.corner_uvs[t];
        // The grouping ((a + b) + c) / 3 is fixed, so every build sums in the same order.
        for (std::size_t a = 0; a < 2; ++a) lod.uv_centres[t][a] = ((c[0][a] + c[1][a]) + c[2][a]) / 3.0;
      }
      lod.uv_tree = centre_tree(lod.uv_centres);
    }
  }
  return head;
}

Buf<SurfaceHit> strand_head_nearest(const StrandHead& head, std::span<const P3> points, std::size_t candidates) {
  const std::size_t t0 = head.centres.size();
  const std::size_t k = std::min(candidates, t0);
  // Zero candidates is rejected only when there are triangles and points. With no triangles k is 0
  // and the search runs anyway.
  if (k == 0 && t0 != 0 && !points.empty()) value_error("There must be at least one candidate");
  return nearest_triangle_search(points, at(head.levels, 0).corners, head.centres, head.tree, k);
}

std::uint32_t bary_to_f16_pair(double u, double v) noexcept {
  std::uint16_t hu = vh::half_from_double(u);
  std::uint16_t hv = vh::half_from_double(v);
  const double s = wide(hu) + wide(hv);
  // Rounding each weight to a half can push u + v past 1, which would make the third weight
  // negative. For u = 0.5 and v = 0.5004, v rounds to 0.500488 and the sum is 1.000488. Dividing
  // gives 0.499756 and about 0.500244, which rounds to 0.5, for a sum of 0.999756.
  if (s > 1.0) {
    const double nu = wide(hu) / s, nv = wide(hv) / s;
    hu = vh::half_from_double(nu);
    hv = vh::half_from_double(nv);
  }
  return static_cast<std::uint32_t>(hu) | (static_cast<std::uint32_t>(hv) << 16);
}

BoundRoots strand_head_bind(const StrandHead& head, std::span<const P3> roots, std::size_t lod_count) {
  const std::size_t have = head.levels.size();
  // Asking for more levels than the head holds is an error before any work starts.
  if (have < lod_count)
    error_from_string("These strands are bound to " + std::to_string(lod_count) + " head LODs and the head has " +
                      std::to_string(have) + ": import the face from Quarn with its head LODs");
  // A lod_count of 0 still binds LOD0.
  const std::size_t levels = std::max<std::size_t>(1, lod_count);
  const std::size_t n = roots.size();
  // Every root is checked before any search runs, so a bad root leaves no partial result.
  for (const P3& r : roots)
    if (!(std::isfinite(r[0]) && std::isfinite(r[1]) && std::isfinite(r[2])))
      value_error("A strand root is not a finite point");
  // Empty levels are tolerated when there are no roots to bind.
  if (n != 0)
    for (std::size_t l = 0; l < levels; ++l)
      if (head.levels[l].triangles.empty()) value_error("A head LOD to bind to has no triangles");

  BoundRoots out;
  out.half_pairs.resize(levels);
  out.vertex_triples.resize(levels);
  out.used_vertices.resize(levels);
  out.uvs.resize(n);
  out.lod0_weights.resize(n);
  // Every per-level list is sized to the root count first, so parallel workers write by index and
  // never grow a list.
  for (std::size_t l = 0; l < levels; ++l) {
    out.half_pairs[l].resize(n);
    out.vertex_triples[l].resize(n);
  }

  // LOD0: the closest point, its rounded weights and its place in UV.
  const HeadLod& lod0 = head.levels[0];
  {
    const Buf<SurfaceHit> hits = strand_head_nearest(head, roots, kBindCandidates);
    par::for_ranges(n, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        const SurfaceHit& h = hits[i];
        const std::uint32_t pair = bary_to_f16_pair(h.weights[0], h.weights[1]);
        // u and v are read back from the stored halves, so uvs and lod0_weights match the rounded
        // binding the engine uses, not the unrounded hit weights.
        const double u = wide(static_cast<std::uint16_t>(pair & 0xFFFF));
        const double v = wide(static_cast<std::uint16_t>(pair >> 16));
        const double w = 1.0 - (u + v);
        const UvCorners& c = at(lod0.corner_uvs, h.triangle);
        out.half_pairs[0][i] = pair;
        for (std::size_t a = 0; a < 2; ++a) out.uvs[i][a] = (u * c[0][a] + v * c[1][a]) + w * c[2][a];
        out.vertex_triples[0][i] = at(lod0.triangles, h.triangle);
        out.lod0_weights[i] = {u, v, w};
      }
    }, kGrain);
  }

  // Later levels: carried over from the rounded LOD0 position in UV space.
  for (std::size_t l = 1; l < levels; ++l) {
    const HeadLod& lod = head.levels[l];
    // strand_head_new builds this tree for every level past LOD0.
    if (!lod.uv_tree) fault("UV tree on LOD > 0");
    const std::size_t k = std::min(kUvCandidates, lod.triangles.size());
    // The query points are the rounded LOD0 UV positions, so every later level follows the same
    // bound point.
    const Buf<UvHit> hits = uv_triangle_search_clamped(out.uvs, lod.corner_uvs, *lod.uv_tree, lod.uv_centres, k);
    par::for_ranges(n, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        const UvHit& h = hits[i];
        out.half_pairs[l][i] = bary_to_f16_pair(h.weights[0], h.weights[1]);
        out.vertex_triples[l][i] = at(lod.triangles, h.triangle);
      }
    }, kGrain);
  }

  for (std::size_t l = 0; l < levels; ++l) out.used_vertices[l] = used_vertices_of(out.vertex_triples[l]);
  return out;
}

}  // namespace vh::strands

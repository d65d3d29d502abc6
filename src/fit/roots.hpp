// Roots and strands on the head and in UV: the roots of a strand set, the closest head point of
// any points, the UV position and triangle of every root, the triangle and weights under a UV
// point, rigid moves of whole strands onto new roots, root moves to new UV positions, and UV
// samples along every strand.
//
// The searches need a head with at least one triangle whenever they have a query (an internal
// fault otherwise: the methods refuse such a head with "The head needs at least one triangle"
// before they start). Results are new and in input order; the searches run on the worker pool
// and give the same bits at any thread count.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"
#include "fit/fitter.hpp"
#include "geometry/kdtree/kdtree.hpp"
#include "strands/surface.hpp"

namespace vh::fit {

using strands::SurfaceHit;
using strands::TriCorners;
using strands::UvHit;

// Closest-point search over a head: every triangle's corners and centre, and a tree over the
// centres. Candidates per query: min(triangles, 16).
struct SurfaceSearch {
  vec<TriCorners> corners;
  vec<P3> centres;
  kd::KdTree tree;
};
SurfaceSearch surface_search(std::span<const P3> points, std::span<const Tri> triangles);

// A fitter's search over its own head: built by the first caller (the others wait for it), then
// only read, from any number of threads. A build that throws leaves it to the next caller.
struct SurfaceSearchCache {
  std::once_flag once;
  SurfaceSearch search;
};
// The head's closest-point search: its fitter's, built on first use, or, for a head without a
// cache, a new one in `local`.
const SurfaceSearch& head_surface_search(const HeadMesh& head, SurfaceSearch& local);

// UV-triangle search over a head's corner UVs: every triangle's UV centre ((a + b) + c) / 3 and
// a tree over them. Candidates per query: min(triangles, 32).
struct UvSearch {
  std::span<const UvCorners> corner_uv;
  vec<P2> centres;
  kd::KdTree tree;
};
UvSearch uv_search(std::span<const UvCorners> corner_uv);

// A head with its two searches, built once and shared by the operations of one fit.
struct HeadSearch {
  HeadMesh head;
  SurfaceSearch surface;
  UvSearch uv;  // empty without corner UVs
};
HeadSearch head_search(const HeadMesh& head);

// The first point of every strand.
vec<P3> strand_roots(const StrandBuffer& strands);

// The closest head-surface point of every query point.
Buf<SurfaceHit> closest_points_on_mesh(std::span<const P3> queries, const SurfaceSearch& search);
Buf<SurfaceHit> closest_points_on_mesh(std::span<const P3> queries, std::span<const P3> points,
                                       std::span<const Tri> triangles);

// The UV of a surface hit: the weight mix (w0 uv0 + w1 uv1) + w2 uv2 of its triangle's corner
// UVs (a triangle past the corner records is an internal fault).
P2 hit_uv(const SurfaceHit& hit, std::span<const UvCorners> corner_uv);

// Per strand its root, the root's UV and the triangle under it (the closest head point).
struct RootUvs {
  vec<P3> roots;
  vec<P2> uvs;
  vec<std::uint32_t> triangles;
};
RootUvs root_uvs(const StrandBuffer& strands, const HeadSearch& head);
// The same over the head's corner UVs and a closest-point search built for its points and triangles.
RootUvs root_uvs(const StrandBuffer& strands, const HeadMesh& head, const SurfaceSearch& surface);

// Per UV point a triangle and its weights (each at least 0, summing to 1): the first of the
// candidates with the nearest UV centres that holds the point, else the one it lies least far
// outside of, its weights clamped at 0 and divided by their sum.
Buf<UvHit> barycentric_weights(std::span<const P2> uvs, const UvSearch& search);
Buf<UvHit> barycentric_weights(std::span<const P2> uvs, std::span<const UvCorners> corner_uv);

// Moved strands: the points (same counts as the input) and per strand the distance its root moved.
struct MovedStrands {
  Buf<P3> points;
  Buf<double> moved;
};

// Writes strand s of `strands` into `out` (resized to the points) translated by offsets[s], or
// copied bit for bit where `moves` is given and moves[s] is 0. Lists need an entry per strand.
void translate_strands(const StrandBuffer& strands, std::span<const P3> offsets, std::span<const std::uint8_t> moves,
                       Buf<P3>& out);

// Translates every strand by (new root - old root); the moved distance is that offset's length.
// Both root lists need an entry per strand.
MovedStrands move_strands_to_roots(const StrandBuffer& strands, std::span<const P3> old_roots,
                                   std::span<const P3> new_roots);

// Moves the roots whose keep flag is 0 and whose new UV differs from the current one (a NaN
// counts as a difference) to the head point under the new UV, when that point lies less than
// 0.03 from the root; then moves every strand rigidly onto its root. A root that stays keeps its
// strand unchanged with moved distance 0. The lists need an entry per strand.
MovedStrands move_roots_to_uvs(const StrandBuffer& strands, std::span<const P3> roots,
                               std::span<const P2> current_uvs, std::span<const P2> new_uvs,
                               const HeadSearch& head, std::span<const std::uint8_t> keep);

// Every strand resampled to d points by arc length (root first), each sample mapped to the UV
// of its closest head point: S x d UV points, strand after strand.
vec<P2> strand_sample_uvs(const StrandBuffer& strands, const HeadSearch& head, std::size_t d);

}  // namespace vh::fit

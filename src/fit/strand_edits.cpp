/*
 * Edits whole strand sets, each in two passes. The first pass decides every strand's output size:
 * trim cuts are computed in parallel, while the mirror counts come from a serial loop with
 * overflow checks. The second pass writes each strand into its own precomputed range, so the
 * output keeps strand order. Mirroring and root placement both find closest points on the head's
 * triangles and move strands rigidly by one offset each.
 */
#include "fit/strand_edits.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "fit/projection.hpp"
#include "fit/roots.hpp"
#include "strands/strands.hpp"
#include "geometry/vectors/vectors.hpp"

namespace vh::fit {

TrimCut trim_strands_job(std::span<const P3> p, double length, vec<double>& s) {
  const std::size_t h = p.size();
  TrimCut cut;
  cut.keep = h;
  // Any NaN or infinite length keeps every point.
  if (!std::isfinite(length)) return cut;
  const double target = length < 0.0 ? 0.0 : length;
  strands::cumulative_lengths(p, s);
  // Strands within 0.1% of the target are left whole, as are strands already shorter.
  if (target * 1.001 >= s[h - 1]) return cut;
  // Here h >= 2: a one-point strand has length 0, within any target >= 0.
  std::size_t c = 0;
  // Lengths never decrease along the strand, so the c points below the target are its first c.
  for (std::size_t j = 0; j < h; ++j) c += s[j] < target ? 1 : 0;
  // g is the end index of the segment that holds the target, clamped to 1 .. h - 1.
  const std::size_t g = std::min(std::max<std::size_t>(c, 1), h - 1);
  // The 1e-12 floor keeps zero-length segments from dividing by zero; e.g. s = {0, 1, 3} with
  // target 2 gives c = 2, g = 2, f = 0.5, so two points are kept plus the midpoint of p1 and p2.
  const double f = (target - s[g - 1]) / std::max(s[g] - s[g - 1], 1e-12);
  const P3& a = p[g - 1];
  const P3& b = p[g];
  cut.keep = g;
  cut.end = {a[0] + f * (b[0] - a[0]), a[1] + f * (b[1] - a[1]), a[2] + f * (b[2] - a[2])};
  cut.trimmed = true;
  return cut;
}

TrimmedStrands trim_strands(const StrandBuffer& strands, std::span<const double> lengths) {
  const std::size_t n = strands.size();
  VH_ASSERT(lengths.size() == n, "a length per strand");
  const auto views = strands::strand_slices(strands.points, strands.counts);
  vec<TrimCut> cuts(n);
  par::for_ranges(n, [&](std::size_t b, std::size_t e) {
    vec<double> s;
    for (std::size_t i = b; i < e; ++i) cuts[i] = trim_strands_job(views[i], lengths[i], s);
  }, 64);

  TrimmedStrands out;
  out.counts.resize(n);
  vec<std::size_t> starts(n);
  std::size_t total = 0;
  // Serial prefix sums give each strand a disjoint output range before the parallel copy.
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t c = cuts[i].keep + (cuts[i].trimmed ? 1 : 0);  // never more than the input's count
    starts[i] = total;
    total += c;
    out.counts[i] = static_cast<std::int64_t>(c);
    out.trimmed += cuts[i].trimmed ? 1 : 0;
  }
  out.points.resize(total);
  par::for_ranges(n, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      P3* dst = out.points.data() + starts[i];
      std::copy(views[i].begin(), views[i].begin() + static_cast<std::ptrdiff_t>(cuts[i].keep), dst);
      if (cuts[i].trimmed) dst[cuts[i].keep] = cuts[i].end;
    }
  }, 256);
  return out;
}

MirroredStrands mirror_strands(const StrandBuffer& strands, std::span<const std::size_t> own,
                               std::span<const std::size_t> other, std::span<const P3> points,
                               std::span<const Tri> triangles) {
  const std::size_t n = strands.size();
  const vec<std::size_t> offsets = prefix_offsets(strands.counts);
  vec<std::uint8_t> drop(n, 0);
  // Listing a strand twice in `other` drops it once.
  for (std::size_t s : other) at(drop, s) = 1;

  // Sizes first: the copies may repeat a strand any number of times.
  std::size_t total = 0, kept = 0;
  for (std::size_t s = 0; s < n; ++s)
    if (drop[s] == 0) {
      total += strands.counts[s];
      ++kept;
    }
  // Each entry of `own` adds one copy, so a repeated entry adds repeated copies.
  for (std::size_t s : own)
    if (add_overflows(total, at(strands.counts, s), &total)) memory_error("The mirrored strands do not fit in memory");
  check_allocation(total, sizeof(P3), "The mirrored strands do not fit in memory");

  double mid = 0.0;
  Buf<SurfaceHit> hits;
  vec<P3> mirrored(own.size());
  vec<TriCorners> corners;
  if (!own.empty()) {
    vec<double> xs(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) xs[i] = points[i][0];
    // The mirror plane is x = median of the head's x coordinates; the median is taken on a copy,
    // leaving `points` untouched.
    mid = median_in_place(xs);
    for (std::size_t k = 0; k < own.size(); ++k) {
      const P3& r = strands.points[offsets[own[k]]];
      // x' = 2*mid - x; e.g. mid 0.1 and root x 0.3 give -0.1.
      mirrored[k] = {(mid + mid) - r[0], r[1], r[2]};
    }
    const SurfaceSearch search = surface_search(points, triangles);
    hits = closest_points_on_mesh(mirrored, search);
    corners.resize(own.size());
    for (std::size_t k = 0; k < own.size(); ++k) corners[k] = at(search.corners, hits[k].triangle);
  }

  MirroredStrands out;
  out.points.resize(total);
  out.counts.resize(kept + own.size());
  out.sources.resize(kept + own.size());
  P3* dst = out.points.data();
  std::size_t row = 0;
  // Kept strands come first, in input order, each with its input number as source.
  for (std::size_t s = 0; s < n; ++s) {
    if (drop[s] != 0) continue;
    const std::size_t c = strands.counts[s];
    std::memcpy(dst, strands.points.data() + offsets[s], c * sizeof(P3));
    dst += c;
    out.counts[row] = static_cast<std::int64_t>(c);
    out.sources[row++] = static_cast<std::int64_t>(s);
  }
  const double twice = mid + mid;
  for (std::size_t k = 0; k < own.size(); ++k) {
    const std::size_t s = own[k];
    const P3 q = hit_point(hits[k], corners[k]);
    const P3& r = mirrored[k];
    // Applying the same shift to every point of the copy moves it rigidly, landing its root on the
    // closest head point.
    const P3 shift{q[0] - r[0], q[1] - r[1], q[2] - r[2]};
    const std::size_t c = strands.counts[s];
    const P3* src = strands.points.data() + offsets[s];
    for (std::size_t j = 0; j < c; ++j) dst[j] = {(twice - src[j][0]) + shift[0], src[j][1] + shift[1], src[j][2] + shift[2]};
    dst += c;
    out.counts[row] = static_cast<std::int64_t>(c);
    out.sources[row++] = static_cast<std::int64_t>(s);
  }
  return out;
}

RootsOnSkin roots_to_skin(const StrandBuffer& strands, std::span<const P3> points, std::span<const Tri> triangles) {
  const std::size_t n = strands.size();
  RootsOnSkin out;
  const vec<P3> roots = strand_roots(strands);
  // Strands left unmoved keep a zero offset and a clear flag.
  vec<P3> offsets(n, P3{0.0, 0.0, 0.0});
  vec<std::uint8_t> moves(n, 0);
  if (n != 0) {
    const SurfaceSearch search = surface_search(points, triangles);
    const Buf<SurfaceHit> hits = closest_points_on_mesh(roots, search);
    for (std::size_t i = 0; i < n; ++i) {
      const SurfaceHit& h = hits[i];
      // An infinite distance is the hit of a root without a closest point.
      if (!(h.distance > kRootOffSkin) || std::isinf(h.distance)) continue;
      const P3 c = hit_point(h, at(search.corners, h.triangle));
      offsets[i] = {c[0] - roots[i][0], c[1] - roots[i][1], c[2] - roots[i][2]};
      moves[i] = 1;
      ++out.moved;
    }
  }
  translate_strands(strands, offsets, moves, out.points);
  return out;
}

}  // namespace vh::fit

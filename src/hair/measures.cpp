/*
 * Derives per-vertex and per-surface measures from a point list and its triangles: vertex areas,
 * summed face vectors, unit normals turned to face away from the centroid, per-piece bounding
 * boxes, nearest head points and area-weighted random surface samples. Large meshes compute
 * per-triangle values on the pool into a per-triangle buffer, then add them into vertices in
 * triangle order on the calling thread, so the result does not depend on the path taken. Every
 * path that indexes points by triangle corners checks the corners first and faults on a vertex
 * past the point count.
 */
#include "hair/measures.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "random/random.hpp"

namespace vh::hair {
namespace {

// Meshes with at least this many triangles compute their face vectors on the pool first; the
// per-vertex additions then run in triangle order on the calling thread, so the bits are the
// same either way.
constexpr std::size_t kParallelTriangles = 32768;
// Triangles per piece handed to the pool.
constexpr std::size_t kTriangleGrain = 4096;
// Vertex passes (normalising, flipping) of at least this many vertices run on the pool.
constexpr std::size_t kParallelVertices = 65536;
// Vertices per piece handed to the pool.
constexpr std::size_t kVertexGrain = 8192;
// Samples per piece of the sampling loop.
constexpr std::size_t kSampleGrain = 2048;

[[noreturn]] void vertex_past_count() { fault("mesh measure: a triangle names a vertex past the point count"); }

// `n` is the point count, so a corner equal to `n` is already out of range.
inline void check_corners(const Tri& t, std::size_t n) {
  if (t[0] >= n || t[1] >= n || t[2] >= n) [[unlikely]]
    vertex_past_count();
}

inline P3 face_of(std::span<const P3> points, const Tri& t) {
  return face_vector(points[t[0]], points[t[1]], points[t[2]]);
}

// The face vector of every triangle, on the pool (the corners are checked first).
Buf<P3> face_vectors(std::span<const P3> points, std::span<const Tri> triangles) {
  // Each range writes only its own slots of `faces`, so the ranges need no lock; the check
  // precedes `face_of` because `face_of` indexes the points unchecked.
  const std::size_t n = points.size();
  Buf<P3> faces(triangles.size());
  par::for_ranges(
      triangles.size(),
      [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
          check_corners(triangles[i], n);
          faces[i] = face_of(points, triangles[i]);
        }
      },
      kTriangleGrain);
  return faces;
}

template <class F>
void vertex_pass(std::size_t n, F&& f) {
  // Below the threshold the whole range runs as one call on this thread, doing the same
  // per-element work as the pooled path.
  if (n < kParallelVertices) {
    f(std::size_t{0}, n);
    return;
  }
  par::for_ranges(n, f, kVertexGrain);
}

}  // namespace

Buf<double> vertex_areas(std::span<const P3> points, std::span<const Tri> triangles) {
  const std::size_t n = points.size();
  Buf<double> areas;
  areas.assign_zero(n);
  // Vertices are shared by triangles, so concurrent additions would race; only the per-triangle
  // weights run in parallel. A face length of 6 adds 1.0 to each of the three corners, a third of
  // the area.
  if (triangles.size() >= kParallelTriangles) {
    Buf<double> w(triangles.size());
    par::for_ranges(
        triangles.size(),
        [&](std::size_t b, std::size_t e) {
          for (std::size_t i = b; i < e; ++i) {
            check_corners(triangles[i], n);
            w[i] = vector_length(face_of(points, triangles[i])) / 6.0;
          }
        },
        kTriangleGrain);
    for (std::size_t i = 0; i < triangles.size(); ++i) {
      const Tri& t = triangles[i];
      // No check here: the parallel loop above checked every triangle before this loop runs.
      areas[t[0]] += w[i];
      areas[t[1]] += w[i];
      areas[t[2]] += w[i];
    }
    return areas;
  }
  for (const Tri& t : triangles) {
    check_corners(t, n);
    const double w = vector_length(face_of(points, t)) / 6.0;
    areas[t[0]] += w;
    areas[t[1]] += w;
    areas[t[2]] += w;
  }
  return areas;
}

Buf<P3> vertex_normal_sums(std::span<const P3> points, std::span<const Tri> triangles) {
  const std::size_t n = points.size();
  Buf<P3> sums;
  sums.assign_zero(n);
  auto add = [&](std::uint32_t v, const P3& f) {
    P3& s = sums[v];
    s[0] += f[0];
    s[1] += f[1];
    s[2] += f[2];
  };
  if (triangles.size() >= kParallelTriangles) {
    // `face_vectors` checks every corner, so the loop below indexes `sums` directly.
    Buf<P3> faces = face_vectors(points, triangles);
    for (std::size_t i = 0; i < triangles.size(); ++i) {
      const Tri& t = triangles[i];
      add(t[0], faces[i]);
      add(t[1], faces[i]);
      add(t[2], faces[i]);
    }
    return sums;
  }
  for (const Tri& t : triangles) {
    check_corners(t, n);
    const P3 f = face_of(points, t);
    add(t[0], f);
    add(t[1], f);
    add(t[2], f);
  }
  return sums;
}

Buf<P3> orient_normals(std::span<const P3> points, std::span<const Tri> triangles) {
  const std::size_t n = points.size();
  Buf<P3> normals = vertex_normal_sums(points, triangles);
  vertex_pass(n, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      P3& v = normals[i];
      const double len = vector_length(v);
      // A vertex in no triangle has a zero sum; dividing by 1e-12 keeps it zero instead of turning
      // it into NaN.
      const double d = len > 1e-12 ? len : 1e-12;
      v = {v[0] / d, v[1] / d, v[2] / d};
    }
  });
  // With no points the centroid would divide by zero; the normals are returned as normalised.
  if (n == 0) return normals;
  P3 c{0.0, 0.0, 0.0};
  for (const P3& p : points) {
    c[0] += p[0];
    c[1] += p[1];
    c[2] += p[2];
  }
  const double inv = 1.0 / static_cast<double>(n);
  c = {c[0] * inv, c[1] * inv, c[2] * inv};
  double s = -0.0;
  // The sum of each point's offset from the centroid dotted with its normal; a negative total
  // means the normals point inward on the whole.
  for (std::size_t i = 0; i < n; ++i) {
    const P3& p = points[i];
    const P3& v = normals[i];
    s += ((p[0] - c[0]) * v[0] + (p[1] - c[1]) * v[1]) + (p[2] - c[2]) * v[2];
  }
  // Only a strictly negative total flips; flipping toggles the sign bit of every component, zeros
  // and NaNs included.
  if (s < 0.0) {
    vertex_pass(n, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i)
        for (double& x : normals[i]) x = std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) ^ 0x8000000000000000ull);
    });
  }
  return normals;
}

PieceBounds piece_bounds(std::span<const P3> points, std::span<const std::uint16_t> pieces, std::size_t piece_count) {
  constexpr double inf = HUGE_VAL;
  // Boxes start inverted so the first point of a piece sets both corners; a piece without points
  // keeps its inverted box.
  PieceBounds out{Buf<P3>(piece_count, P3{inf, inf, inf}), Buf<P3>(piece_count, P3{-inf, -inf, -inf})};
  // Points or piece numbers past the shorter of the two lists are ignored.
  const std::size_t m = std::min(points.size(), pieces.size());
  for (std::size_t i = 0; i < m; ++i) {
    const std::size_t p = pieces[i];
    if (p >= piece_count) [[unlikely]]
      fault("piece bounds: a piece number past the piece count");
    P3& lo = out.lo[p];
    P3& hi = out.hi[p];
    for (int k = 0; k < 3; ++k) {
      const double x = points[i][k];
      if (x < lo[k]) lo[k] = x;
      if (x > hi[k]) hi[k] = x;
    }
  }
  return out;
}

Buf<kd::NearestHead> nearest_points_parallel(std::span<const P3> queries, std::span<const P3> head_points,
                                             const kd::KdTree& tree) {
  VH_ASSERT(!head_points.empty(), "nearest head points: the head has no vertex");
  return kd::kd_nearest_distance_batch(head_points, tree, head_points, queries);
}

SurfaceSamples surface_samples(std::span<const P3> points, std::span<const Tri> triangles, std::uint64_t count) {
  SurfaceSamples out;
  const std::size_t t = triangles.size();
  // No triangles or no samples gives empty lists.
  if (t == 0 || count == 0) return out;
  const std::size_t n = points.size();

  // Running sums of the face vector lengths (twice the areas), then shares of the total.
  Buf<double> share(t);
  if (t >= kParallelTriangles) {
    par::for_ranges(
        t,
        [&](std::size_t b, std::size_t e) {
          for (std::size_t i = b; i < e; ++i) {
            check_corners(triangles[i], n);
            share[i] = vector_length(face_of(points, triangles[i]));
          }
        },
        kTriangleGrain);
  } else {
    for (std::size_t i = 0; i < t; ++i) {
      check_corners(triangles[i], n);
      share[i] = vector_length(face_of(points, triangles[i]));
    }
  }
  // Example: face lengths 2 and 6 give running sums 2 and 8, then shares 0.25 and 1.0; a draw g =
  // 0.3 lands in triangle 1.
  double run = 0.0;
  for (std::size_t i = 0; i < t; ++i) {
    run += share[i];
    share[i] = run;
  }
  // When every triangle is degenerate all shares stay 0, every search ends past the last share,
  // and the clamp below picks the last triangle.
  const double scale = run > 0.0 ? 1.0 / run : 0.0;
  for (std::size_t i = 0; i < t; ++i) share[i] *= scale;

  // The shares are non-decreasing with any NaNs at the end, so the first share strictly
  // above g (NaN counting as above) is found by bisection.
  const double* first = share.data();
  const double* last = first + t;
  // `upper_bound` calls the comparator with the value first, so this asks whether share `x` lies
  // above draw `g`.
  auto above = [](double g, double x) { return g < x || x != x; };

  const std::size_t m = static_cast<std::size_t>(count);
  out.points = Buf<P3>(m);
  out.triangles = Buf<std::uint64_t>(m);
  par::for_ranges(
      m,
      [&](std::size_t b, std::size_t e) {
        // Sample i starts where the sequential stream stands after 3i draws.
        std::uint64_t state = kSurfaceSampleState + 3ull * 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(b);
        for (std::size_t i = b; i < e; ++i) {
          const double g = rnd::draw_uniform(state);
          double u = rnd::draw_uniform(state);
          double v = rnd::draw_uniform(state);
          std::size_t k = static_cast<std::size_t>(std::upper_bound(first, last, g, above) - first);
          // A draw at or past the last share (rounding can leave it below 1) would point past the
          // end.
          if (k > t - 1) k = t - 1;
          // Folds a point outside the triangle back inside: (0.7, 0.6) sums to 1.3 and becomes
          // (0.3, 0.4).
          if (u + v > 1.0) {
            u = 1.0 - u;
            v = 1.0 - v;
          }
          const Tri& tri = triangles[k];
          const P3& a = points[tri[0]];
          const P3& pb = points[tri[1]];
          const P3& pc = points[tri[2]];
          P3& s = out.points[i];
          // The sample is a + u(b − a) + v(c − a), and `k` records which triangle it lies on.
          for (int d = 0; d < 3; ++d) s[d] = v * (pc[d] - a[d]) + (u * (pb[d] - a[d]) + a[d]);
          out.triangles[i] = k;
        }
      },
      kSampleGrain);
  return out;
}

}  // namespace vh::hair

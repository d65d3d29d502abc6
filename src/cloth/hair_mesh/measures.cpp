#include "cloth/hair_mesh/measures.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "geometry/random/random.hpp"

namespace vh::hair_mesh {
namespace {

// Meshes with at least this many triangles are measured on the pool.
constexpr std::size_t kParallelTriangles = 32768;
constexpr std::size_t kTriangleGrain = 4096;
constexpr std::size_t kMaxVertexBlocks = 16;
// Vertex passes (normalising, flipping) of at least this many vertices run on the pool.
constexpr std::size_t kParallelVertices = 65536;
constexpr std::size_t kVertexGrain = 8192;
// Samples per piece of the sampling loop; counts from which the bucket guide pays off.
constexpr std::size_t kSampleGrain = 2048;
constexpr std::uint64_t kGuidedSamples = 256;

[[noreturn]] void vertex_past_count() { fault("mesh measure: a triangle names a vertex past the point count"); }

inline void check_corners(const Tri& t, std::size_t n) {
  if (t[0] >= n || t[1] >= n || t[2] >= n) [[unlikely]]
    vertex_past_count();
}

inline P3 face_of(std::span<const P3> points, const Tri& t) {
  return face_vector(points[t[0]], points[t[1]], points[t[2]]);
}

// Adds value(triangle) to the slots of its corners 0, 1 and 2, triangle after triangle. On the
// pool the vertices are cut into blocks and every block's worker walks all triangles in order,
// adding only into its own vertices (and computing a triangle's value only when it names one of
// them): every vertex still receives its additions in triangle order, so the sums are the
// same bits as the sequential walk whatever the number of blocks.
template <class T, class Value, class Add>
void scatter_to_corners(std::size_t n, std::span<const Tri> triangles, Value&& value, Add&& add) {
  // Every block reads all triangles, so blocks stay few and not too small.
  const std::size_t blocks = triangles.size() < kParallelTriangles
                                 ? 1
                                 : std::min({par::thread_count(), kMaxVertexBlocks, n / kVertexGrain + 1});
  auto walk = [&](std::size_t lo, std::size_t hi) {
    const std::size_t width = hi - lo;
    for (const Tri& t : triangles) {
      check_corners(t, n);
      const bool in0 = t[0] - lo < width, in1 = t[1] - lo < width, in2 = t[2] - lo < width;
      if (!(in0 || in1 || in2)) continue;
      const T v = value(t);
      if (in0) add(t[0], v);
      if (in1) add(t[1], v);
      if (in2) add(t[2], v);
    }
  };
  if (blocks <= 1) {
    walk(0, n);
    return;
  }
  par::for_each(blocks, [&](std::size_t b) { walk(b * n / blocks, (b + 1) * n / blocks); });
}

template <class F>
void vertex_pass(std::size_t n, F&& f) {
  if (n < kParallelVertices) {
    f(std::size_t{0}, n);
    return;
  }
  par::for_ranges(n, f, kVertexGrain);
}

}  // namespace

Buf<double> vertex_areas(std::span<const P3> points, std::span<const Tri> triangles) {
  Buf<double> areas;
  areas.assign_zero(points.size());
  scatter_to_corners<double>(
      points.size(), triangles, [&](const Tri& t) { return vector_length(face_of(points, t)) / 6.0; },
      [&](std::uint32_t v, double w) { areas[v] += w; });
  return areas;
}

Buf<P3> vertex_normal_sums(std::span<const P3> points, std::span<const Tri> triangles) {
  Buf<P3> sums;
  sums.assign_zero(points.size());
  scatter_to_corners<P3>(
      points.size(), triangles, [&](const Tri& t) { return face_of(points, t); },
      [&](std::uint32_t v, const P3& f) {
        P3& s = sums[v];
        s[0] += f[0];
        s[1] += f[1];
        s[2] += f[2];
      });
  return sums;
}

Buf<P3> unit_vertex_normals(std::span<const P3> points, std::span<const Tri> triangles) {
  Buf<P3> normals = vertex_normal_sums(points, triangles);
  vertex_pass(points.size(), [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      P3& v = normals[i];
      const double len = vector_length(v);
      const double d = len > 1e-12 ? len : 1e-12;
      v = {v[0] / d, v[1] / d, v[2] / d};
    }
  });
  return normals;
}

Buf<P3> orient_normals(std::span<const P3> points, std::span<const Tri> triangles) {
  const std::size_t n = points.size();
  Buf<P3> normals = unit_vertex_normals(points, triangles);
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
  for (std::size_t i = 0; i < n; ++i) {
    const P3& p = points[i];
    const P3& v = normals[i];
    s += ((p[0] - c[0]) * v[0] + (p[1] - c[1]) * v[1]) + (p[2] - c[2]) * v[2];
  }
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
  PieceBounds out{Buf<P3>(piece_count, P3{inf, inf, inf}), Buf<P3>(piece_count, P3{-inf, -inf, -inf})};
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
  if (t == 0 || count == 0) return out;
  const std::size_t n = points.size();

  // Running sums of the face vector lengths (twice the areas), then shares of the total.
  Buf<double> share(t);
  auto lengths = [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      check_corners(triangles[i], n);
      share[i] = vector_length(face_of(points, triangles[i]));
    }
  };
  if (t >= kParallelTriangles)
    par::for_ranges(t, lengths, kTriangleGrain);
  else
    lengths(0, t);
  double run = 0.0;
  for (std::size_t i = 0; i < t; ++i) {
    run += share[i];
    share[i] = run;
  }
  const double scale = run > 0.0 ? 1.0 / run : 0.0;
  // The shares are non-decreasing with any NaNs at the end: a non-zero face vector length is
  // at least about 1e-162 (the root of the smallest square), so 1 / T is finite, and an
  // infinite or NaN total scales by 0 (0 and NaN entries, in that order).
  for (std::size_t i = 0; i < t; ++i) share[i] *= scale;

  // A sample's triangle is the first share strictly above g (NaN counting as above), found by
  // bisection. Over ordered shares a bucket guide narrows the bisection first: with M buckets,
  // guide[j] is the number of shares at most j / M; a g in bucket q = floor(g M) lies above
  // (q - 2) / M and below (q + 2) / M whatever the rounding of g M and j / M, so the first
  // share above g lies between guide[q - 2] and guide[q + 2], and bisecting the few shares
  // there finds the same triangle as bisecting all of them.
  const double* sh = share.data();
  auto above = [](double g, double x) { return g < x || x != x; };
  const bool guided = count >= kGuidedSamples && t <= 0xFFFFFFFFu;
  const std::size_t buckets = guided ? t : 0;
  Buf<std::uint32_t> guide(guided ? buckets + 1 : 0);
  if (guided) {
    std::size_t k = 0;
    for (std::size_t j = 0; j <= buckets; ++j) {
      const double x = static_cast<double>(j) / static_cast<double>(buckets);
      while (k < t && sh[k] <= x) ++k;
      guide[j] = static_cast<std::uint32_t>(k);
    }
  }
  auto bounds_of = [&](double g, const double*& lo, const double*& hi) {
    lo = sh;
    hi = sh + t;
    if (guided) {
      const std::size_t q = saturating_cast<std::size_t>(g * static_cast<double>(buckets));
      lo = sh + guide[q >= 2 ? q - 2 : 0];
      hi = sh + guide[q + 2 < buckets ? q + 2 : buckets];
    }
  };

  const std::size_t m = static_cast<std::size_t>(count);
  out.points = Buf<P3>(m);
  out.triangles = Buf<std::uint64_t>(m);
  par::for_ranges(
      m,
      [&](std::size_t b, std::size_t e) {
        // Sample i starts where the sequential stream stands after 3i draws.
        std::uint64_t state = kSurfaceSampleState + 3ull * 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(b);
        // Samples go in small batches, one step of the batch at a time with the next step's
        // memory requested ahead, so that the lookups of several samples overlap.
        constexpr std::size_t kBatch = 16;
        double g[kBatch], u[kBatch], v[kBatch];
        const double* lo[kBatch];
        const double* hi[kBatch];
        std::size_t k[kBatch];
        for (std::size_t i0 = b; i0 < e; i0 += kBatch) {
          const std::size_t nb = std::min(kBatch, e - i0);
          for (std::size_t j = 0; j < nb; ++j) {
            g[j] = rnd::draw_uniform(state);
            u[j] = rnd::draw_uniform(state);
            v[j] = rnd::draw_uniform(state);
            if (guided) __builtin_prefetch(&guide[saturating_cast<std::size_t>(g[j] * static_cast<double>(buckets))]);
          }
          for (std::size_t j = 0; j < nb; ++j) {
            bounds_of(g[j], lo[j], hi[j]);
            __builtin_prefetch(lo[j] + (hi[j] - lo[j]) / 2);
          }
          for (std::size_t j = 0; j < nb; ++j) {
            const std::size_t f = static_cast<std::size_t>(std::upper_bound(lo[j], hi[j], g[j], above) - sh);
            k[j] = f < t - 1 ? f : t - 1;
            __builtin_prefetch(&triangles[k[j]]);
          }
          for (std::size_t j = 0; j < nb; ++j) {
            const Tri& tri = triangles[k[j]];
            __builtin_prefetch(&points[tri[0]]);
            __builtin_prefetch(&points[tri[1]]);
            __builtin_prefetch(&points[tri[2]]);
          }
          for (std::size_t j = 0; j < nb; ++j) {
            double uj = u[j], vj = v[j];
            if (uj + vj > 1.0) {
              uj = 1.0 - uj;
              vj = 1.0 - vj;
            }
            const Tri& tri = triangles[k[j]];
            const P3& pa = points[tri[0]];
            const P3& pb = points[tri[1]];
            const P3& pc = points[tri[2]];
            P3& s = out.points[i0 + j];
            for (int d = 0; d < 3; ++d) s[d] = vj * (pc[d] - pa[d]) + (uj * (pb[d] - pa[d]) + pa[d]);
            out.triangles[i0 + j] = k[j];
          }
        }
      },
      kSampleGrain);
  return out;
}

}  // namespace vh::hair_mesh

// Hair faces against the exposed skin: the grid search per face and the exact segment test.
#include <cmath>

#include "fit/skin/clipping.hpp"
#include "core/parallel.hpp"

namespace vh::clipping {
namespace {

inline P3 sub(const P3& a, const P3& b) noexcept { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline P3 cross(const P3& a, const P3& b) noexcept {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline double dot(const P3& a, const P3& b) noexcept { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }

// The larger / smaller of two values, a NaN one ignored (NaN only when both are).
inline double max_ignoring_nan(double a, double b) noexcept {
  if (a != a) return b;
  if (b != b) return a;
  return a > b ? a : b;
}
inline double min_ignoring_nan(double a, double b) noexcept {
  if (a != a) return b;
  if (b != b) return a;
  return a < b ? a : b;
}

// Face edges against the skin triangle and skin edges against the face, alternating, from AB.
inline bool triangles_touch(const Corners& f, const Corners& s) noexcept {
  for (std::size_t e = 0; e < 3; ++e) {
    const std::size_t n = e == 2 ? 0 : e + 1;
    if (segment_hits_triangle(f[e], f[n], s[0], s[1], s[2])) return true;
    if (segment_hits_triangle(s[e], s[n], f[0], f[1], f[2])) return true;
  }
  return false;
}

}  // namespace

bool segment_hits_triangle(const P3& p, const P3& q, const P3& a, const P3& b, const P3& c) noexcept {
  const P3 e1 = sub(b, a), e2 = sub(c, a), d = sub(q, p);
  const P3 h = cross(d, e2);
  const double det = dot(e1, h);
  if (std::abs(det) <= kParallelDet) return false;
  const double inv = 1.0 / det;
  const P3 s = sub(p, a);
  const double u = dot(s, h) * inv;
  const P3 k = cross(s, e1);
  const double v = dot(d, k) * inv;
  const double t = dot(e2, k) * inv;
  // Every comparison fails on NaN.
  return t >= 0.0 && t <= 1.0 && u >= 0.0 && v >= 0.0 && u + v <= 1.0;
}

bool face_crosses_skin(const Corners& f, const Skin& skin) noexcept {
  const P3 c = triangle_centroid(f);
  const double r = triangle_radius(f, c);
  const Box fb = triangle_box(f);
  for (const SkinGrid& g : skin.grids) {
    if (g.size() == 0) continue;
    const double reach = g.max_radius + r;
    const double margin = g.max_radius + 2e-6;
    const std::size_t counts[3] = {g.nx, g.ny, g.nz};
    std::size_t first[3], last[3];
    bool empty = false;
    for (std::size_t a = 0; a < 3; ++a) {
      const double from = max_ignoring_nan(c[a] - reach, fb[a] - margin);
      const double to = min_ignoring_nan(c[a] + reach, fb[3 + a] + margin);
      first[a] = cell_coordinate(from, g.origin[a], g.cell, counts[a]);
      last[a] = cell_coordinate(to, g.origin[a], g.cell, counts[a]);
      if (first[a] > last[a]) empty = true;
    }
    if (empty) continue;
    const double reach2 = reach * reach;
    for (std::size_t iz = first[2]; iz <= last[2]; ++iz)
      for (std::size_t iy = first[1]; iy <= last[1]; ++iy) {
        const std::size_t row = (iy + iz * g.ny) * g.nx;
        for (std::size_t ix = first[0]; ix <= last[0]; ++ix) {
          const std::size_t k = ix + row;
          for (std::uint32_t pos = g.cell_starts[k], end = g.cell_starts[k + 1]; pos < end; ++pos) {
            const std::uint32_t j = g.cell_items[pos];
            const P3& cj = g.centroids[j];
            const double dx = cj[0] - c[0], dy = cj[1] - c[1], dz = cj[2] - c[2];
            if (!((dx * dx + dy * dy) + dz * dz <= reach2)) continue;
            const Box& sb = g.boxes[j];
            if (!(sb[3] >= fb[0] && fb[3] >= sb[0] && sb[4] >= fb[1] && fb[4] >= sb[1] && sb[5] >= fb[2] &&
                  fb[5] >= sb[2]))
              continue;
            if (triangles_touch(f, g.corners[j])) return true;
          }
        }
      }
  }
  return false;
}

Buf<std::int64_t> skin_crossing_job(std::span<const Corners> faces, const Skin& skin) {
  const std::size_t f = faces.size();
  vec<std::uint8_t> hit(f, 0);
  if (!skin.grids.empty())
    par::for_ranges(f, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) hit[i] = face_crosses_skin(faces[i], skin) ? 1 : 0;
    });
  std::size_t count = 0;
  for (std::uint8_t h : hit) count += h;
  Buf<std::int64_t> out(count);
  std::size_t next = 0;
  for (std::size_t i = 0; i < f; ++i)
    if (hit[i] != 0) out[next++] = static_cast<std::int64_t>(i);
  return out;
}

}  // namespace vh::clipping

/*
 * Places follow points on double-precision guides. place_play_follow checks the rows and the
 * resolution, splits the strands among pool tasks, and each strand's slice is zeroed and then
 * filled by play_rods, which widens the resolution's float32 values, computes in double and
 * narrows each point back. Modes 0 and 1 are placed in a first pass, so the second pass can set
 * each mode-2 point on the segment between two points of its strand already placed.
 */
#include "groom/follow/rods.hpp"

#include <algorithm>
#include <cmath>

#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "groom/follow/turn.hpp"

namespace vh::follow {

namespace {

inline constexpr std::size_t kStrandGrain = 16;
// Floor for a segment length, so that dz / L and the axis components stay finite when the anchors
// coincide.
inline constexpr double kLengthFloor = 1e-30;

using D3 = Vec3<double>;

D3 widen(const F3& v) noexcept { return {v[0], v[1], v[2]}; }
F3 narrow(const D3& v) noexcept {
  return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
}

// The shortest turn of +z onto d with the segment length floored: cz = dz / L with
// L = max(|d|, 1e-30). An axis without length (coincident anchors, or a segment so short that
// its axis underflows) gets the identity, the +z frame of single-precision placement.
D4 play_turn(const D3& d, double L) noexcept {
  // Coincident anchors give d = 0 and L = 1e-30. Then cz = 0 takes the axis branch, nx, ny and n
  // are zero, and the identity comes back. d = (0, 0, -2) gives cz = -1, axis (0, 1, 0) and half
  // angle pi / 2, a half turn about y.
  const double cz = d[2] / L;
  const double clamped = std::clamp(cz, -1.0, 1.0);
  double nx = 0.0, ny = 1.0;
  if (!(std::fabs(1.0 - std::fabs(cz)) < 1e-6)) {
    nx = -d[1] / L;
    ny = d[0] / L;
    const double n = std::sqrt(nx * nx + ny * ny);
    if (n == 0.0) return {0.0, 0.0, 0.0, 1.0};
    nx = nx / n;
    ny = ny / n;
  }
  const double half = fast_acos(clamped) / 2.0;
  const double s = std::sin(half);
  return {s * nx, s * ny, 0.0, std::cos(half)};
}

}  // namespace

void play_rods(const StrandFollow& f, std::span<const P3> guide_points, std::span<const D4> frames,
               std::size_t first, std::span<F3> result) {
  const ResolvedFollow& r = *f.resolved;
  const std::size_t c = result.size();
  // Pass 1: blends and framed offsets.
  for (std::size_t j = 0; j < c; ++j) {
    // K indexes the follow's per-point vectors and j the strand's slice. Modes other than 0 and 1
    // keep the zero written before the call.
    const std::size_t K = first + j;
    const std::uint8_t mode = f.modes[K];
    if (mode == 0) {
      const GuideTriple& g = f.guide_indices[K];
      const D3 w = widen(r.point_weights[K]);
      const D3 o = widen(r.local_offsets[K]);
      const P3& p0 = guide_points[g[0]];
      const P3& p1 = guide_points[g[1]];
      const P3& p2 = guide_points[g[2]];
      D3 p;
      for (int a = 0; a < 3; ++a) p[a] = ((o[a] + w[0] * p0[a]) + w[1] * p1[a]) + w[2] * p2[a];
      result[j] = narrow(p);
    } else if (mode == 1) {
      const std::uint32_t g = f.guide_indices[K][0];
      const D3 t = quat_turn<double>(frames[g], widen(r.local_offsets[K]));
      const P3& p = guide_points[g];
      result[j] = narrow(D3{p[0] + t[0], p[1] + t[1], p[2] + t[2]});
    }
  }
  // Pass 2: cylinder offsets around segments of already placed points, in point order.
  for (std::size_t j = 0; j < c; ++j) {
    const std::size_t K = first + j;
    if (f.modes[K] != 2) continue;
    const Anchors& an = r.anchors[K];
    VH_ASSERT(an[0] >= first && an[0] < first + c && an[1] >= first && an[1] < first + c,
              "a mode-2 anchor lies inside its strand");
    // Anchors are absolute point indices, so the slice is read at their distance from first. The
    // axis runs from the first anchor b to the second.
    const D3 b = widen(result[an[0] - first]);
    const D3 a = widen(result[an[1] - first]);
    const D3 d{a[0] - b[0], a[1] - b[1], a[2] - b[2]};
    const double L = std::max(segment_length(d), kLengthFloor);
    const D4 q = play_turn(d, L);
    const D3 o = widen(r.local_offsets[K]);
    // Only the axial component scales with the segment. A local (0.1, 0, 0.5) on a segment of
    // length 2 becomes (0.1, 0, 1.0): a point level with the middle of the axis and 0.1 off it.
    const D3 t = quat_turn<double>(q, D3{o[0], o[1], o[2] * L});
    result[j] = narrow(D3{b[0] + t[0], b[1] + t[1], b[2] + t[2]});
  }
}

Buf<F3> place_play_follow(const StrandFollow& f, std::span<const P3> guide_points, std::span<const D4> frames) {
  const std::size_t n = f.point_count();
  Buf<F3> out;
  if (n == 0) return out;
  if (!f.resolved) value_error(kNoResidualsText);
  if (guide_points.size() != frames.size() || f.resolved->highest_guide_point >= guide_points.size())
    value_error(kRowsMismatchText);
  VH_ASSERT(f.resolved->point_weights.size() == n && f.resolved->local_offsets.size() == n &&
                f.resolved->anchors.size() == n && f.guide_indices.size() == n,
            "a follow's per-point vectors cover its points");
  const vec<std::size_t> starts = strand_starts(f.counts, n);
  out.resize(n);
  // Each strand zeroes and fills its own slice.
  par::for_ranges(f.counts.size(), [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) {
      const std::span<F3> slice(out.data() + starts[k], f.counts[k]);
      std::fill(slice.begin(), slice.end(), F3{0.0f, 0.0f, 0.0f});
      play_rods(f, guide_points, frames, starts[k], slice);
    }
  }, kStrandGrain);
  return out;
}

}  // namespace vh::follow

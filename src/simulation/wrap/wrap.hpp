// Hair carried on a moving cloth: every bound hair vertex follows up to four cloth triangles,
// each through an affine frame built from the triangle's current corners and the inverse of its
// rest frame, and moves towards the weighted sum of its images by its blend factor. No Python
// here; the class `Wrap` is in wrap_py.cpp.
//
// Frames are numbered compactly: frame 0 is the identity (every inactive triangle), frame i + 1
// belongs to the i-th active triangle. The bindings hold these frame numbers, so a frame set has
// `frame_count()` entries instead of one per cloth triangle.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"

namespace vh::wrap {

// One active cloth triangle: its inverse rest frame row after row ([r][c] at 4r + c), its row
// in the cloth's triangles and its corners in the row's order.
struct WrapTriangle {
  std::array<double, 16> inverse;
  std::uint32_t triangle;
  std::array<std::uint32_t, 3> corners;
};

// A bound vertex with one weight of exactly 1: carried without the multiplication.
struct WrapUnitBinding {
  std::uint32_t vertex;
  std::uint32_t frame;
  double blend;
};

// A bound vertex with K kept (weight, frame) pairs, in column order.
template <std::size_t K>
struct WrapSlotBinding {
  std::array<double, K> weights;
  std::array<std::uint32_t, K> frames;
  double blend;
  std::uint32_t vertex;
};

// A 3 x 4 affine map: basis columns c0, c1, c2 and translation c3, each (x, y, z), at 3j.
// The image of p is x c0 + y c1 + z c2 + c3.
struct TriangleFrame {
  std::array<double, 12> c;
};
inline constexpr TriangleFrame kIdentityFrame{{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};

// The native state of one Wrap; never changed after it is made.
struct WrapBinding {
  vec<WrapTriangle> triangles;  // the active triangles, ascending
  vec<WrapUnitBinding> units;
  vec<WrapSlotBinding<1>> one;
  vec<WrapSlotBinding<2>> two;
  vec<WrapSlotBinding<3>> three;
  vec<WrapSlotBinding<4>> four;
  vec<std::uint32_t> unmoved;  // ascending
  std::uint64_t t = 0;         // cloth triangles
  std::uint64_t h = 0;         // hair vertices
  std::uint64_t n = 0;         // cloth points

  // Entries of one frame set: the identity and one per active triangle.
  std::size_t frame_count() const { return triangles.size() + 1; }
};

// The active triangles, checked in ascending order: corners within [0, n) (ValueError "The
// cloth refers to a point it doesn't have"), the triangle number and corners within 32 bits
// ("Index exceeds u32 range"). `inverse` holds t matrices of 16 values in logical order.
vec<WrapTriangle> wrap_triangles(std::uint64_t n, std::span<const std::array<std::int64_t, 3>> triangles,
                                 std::span<const std::uint8_t> active, std::span<const double> inverse);

// Every slot within [0, t), also where its weight is 0: "The cloth refers to a point it doesn't have".
void check_wrap_slots(std::span<const std::array<std::int64_t, 4>> slots, std::uint64_t t);

// The vertex lists from `used`, the weight and slot rows (one per used vertex, checked) and the
// blend factors ("Index exceeds u32 range" for a vertex beyond 32 bits).
WrapBinding build_wrap_binding(vec<WrapTriangle> triangles, std::uint64_t t, std::uint64_t n,
                               std::span<const std::uint8_t> used, std::span<const std::array<double, 4>> weights,
                               std::span<const std::array<std::int64_t, 4>> slots, std::span<const double> blend);

// The frame of one active triangle on the cloth `points` (corners checked: an internal fault).
TriangleFrame triangle_frame(const WrapTriangle& triangle, std::span<const P3> points);

// Overwrites frames[i + 1] with the frame of triangles[i] on the cloth `points`; frame 0 and
// anything beyond keep what the caller put there.
void cloth_triangle_frames(std::span<const WrapTriangle> triangles, std::span<const P3> points,
                           std::span<TriangleFrame> frames);

// The image of p under a frame: ((x c0 + y c1) + z c2) + c3.
inline P3 frame_image(const TriangleFrame& f, const P3& p) {
  const double* c = f.c.data();
  return {p[0] * c[0] + p[1] * c[3] + p[2] * c[6] + c[9], p[0] * c[1] + p[1] * c[4] + p[2] * c[7] + c[10],
          p[0] * c[2] + p[1] * c[5] + p[2] * c[8] + c[11]};
}

// Carried positions: beta (sum of w_k F_k(p) - p) + p, the sum left to right; for a unit
// binding beta (F(p) - p) + p.
inline P3 carried(const WrapUnitBinding& b, const TriangleFrame* frames, const P3& p) {
  const P3 q = frame_image(frames[b.frame], p);
  const double beta = b.blend;
  return {beta * (q[0] - p[0]) + p[0], beta * (q[1] - p[1]) + p[1], beta * (q[2] - p[2]) + p[2]};
}
template <std::size_t K>
P3 carried(const WrapSlotBinding<K>& b, const TriangleFrame* frames, const P3& p) {
  P3 q = frame_image(frames[b.frames[0]], p);
  double w = b.weights[0];
  P3 s{w * q[0], w * q[1], w * q[2]};
  for (std::size_t k = 1; k < K; ++k) {
    q = frame_image(frames[b.frames[k]], p);
    w = b.weights[k];
    s = {s[0] + w * q[0], s[1] + w * q[1], s[2] + w * q[2]};
  }
  const double beta = b.blend;
  return {beta * (s[0] - p[0]) + p[0], beta * (s[1] - p[1]) + p[1], beta * (s[2] - p[2]) + p[2]};
}

// The hair carried by one frame set (frame_count() entries): a copy of `hair` with every bound
// vertex moved. Runs on the calling thread.
Buf<P3> wrap_hair(const WrapBinding& binding, std::span<const P3> hair, std::span<const P3> points);

// The most frame sets the furthest run keeps before it moves the hair.
inline constexpr std::size_t kFurthestFrameBatch = 64;
// Frame sets per half of that batch: the hair moves through one half while the other fills.
inline constexpr std::size_t kFrameBatchSets = kFurthestFrameBatch / 2;

// kFrameBatchSets frame sets of frame_count() frames, stored frame by frame and, within a frame,
// value by value across the sets: value c of frame i in set f is values[(12 i + c) * sets + f],
// so that one vertex reads the sets of its frames as contiguous runs, a value of all sets side by
// side. Made with every frame the identity.
struct FrameBatch {
  vec<double> values;
  std::size_t frames = 0;
  static constexpr std::size_t sets = kFrameBatchSets;
};
FrameBatch make_frame_batch(std::size_t frames);
// Sets 0 to s - 1 of the batch from s clouds of n cloth points (`points`, one cloud after the
// other): frame i + 1 of set f from triangles[i] on cloud f; frame 0 stays the identity. The
// triangles are spread over the worker pool.
void batch_triangle_frames(std::span<const WrapTriangle> triangles, std::span<const P3> points, std::size_t n,
                           FrameBatch& batch, std::size_t s);

// Applies the first `s` frame sets of `batch` to every bound hair vertex and raises its
// accumulator (one per entry of the unit list, then the one- to four-slot lists, in that order)
// to the largest squared distance from its start that is not NaN. The lists go one after
// another, the entries of each on the worker pool. `order`, when given, is the visiting order of
// each list's entries (from furthest_order): it changes only the speed, never a result.
struct FurthestOrder {
  std::array<vec<std::uint32_t>, 5> lists;  // unit, one-, two-, three-, four-slot
};
void wrap_parallel(std::span<double> accumulators, const WrapBinding& binding, std::span<const P3> hair,
                   std::span<const P3> start, const FrameBatch& batch, std::size_t s,
                   const FurthestOrder* order = nullptr);

// Each list's entries sorted by their first frame, so that neighbouring entries of a parallel
// pass read the same frames of the batch.
FurthestOrder furthest_order(const WrapBinding& binding);

// Number of bound entries (the accumulators of a furthest run).
std::size_t bound_count(const WrapBinding& binding);

}  // namespace vh::wrap

// Guide rods: chains of points, root first, where every point also carries an orientation frame
// (a unit quaternion whose turned z axis is the direction of the segment ending at that point).
// `solve_rod` relaxes one rod (stretch-shear, bend-twist, length limit, capsules with friction);
// `step_rods` advances a whole set by one step: rigid placement of held points and frames, the
// optional velocity grid, prediction, then `solve_rod` for every rod on the worker pool.
// No Python here; the entry `rod_step` and its checks are in rods_py.cpp.
//
// Arithmetic is written in the order it is evaluated: sums left to right, no contraction.
// NaN and infinite values are not errors and flow through the arithmetic; every clamp turns a
// NaN into the clamp's bound (the grid cell, the capsule's axis parameter, the friction factor,
// the length-limit stretch).
#pragma once
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "simulation/colliders/colliders.hpp"
#include "core/memory.hpp"
#include "core/views.hpp"
#include "groom/follow/turn.hpp"

namespace vh::rods {

// --- quaternions (x, y, z, w; w the scalar part) --------------------------------------------

using Quat = P4;

// The Hamilton product and the conjugate are follow's (one routine for every caller).
inline Quat quat_mul(const Quat& a, const Quat& b) noexcept { return follow::quat_mul<double>(a, b); }
inline Quat quat_conj(const Quat& q) noexcept { return follow::quat_conj<double>(q); }

// q / sqrt(((x² + y²) + z²) + w²), with no floor (a zero quaternion gives NaN).
inline Quat quat_normalize(const Quat& q) noexcept {
  const double n = std::sqrt(((q[0] * q[0] + q[1] * q[1]) + q[2] * q[2]) + q[3] * q[3]);
  return {q[0] / n, q[1] / n, q[2] / n, q[3] / n};
}

// The turned z axis: (2 (xz + wy), 2 (yz - wx), 1 - 2 (x² + y²)).
inline P3 quat_d3(const Quat& q) noexcept {
  return {2.0 * (q[0] * q[2] + q[3] * q[1]), 2.0 * (q[1] * q[2] - q[3] * q[0]),
          1.0 - 2.0 * (q[0] * q[0] + q[1] * q[1])};
}

// --- the rod model ---------------------------------------------------------------------------

// One byte per point. Segment e of a rod joins point e - 1 to point e; its constraints read the
// flags, values and turn of its end point e. Point 0 of a rod ends no segment.
namespace RodPointFlags {
constexpr std::uint8_t kConstrained = 1;  // the segment ending here has stretch-shear and bend-twist
constexpr std::uint8_t kStartFixed = 2;   // start point and start frame stay put; end frame takes twice the turn
constexpr std::uint8_t kEndFixed = 4;     // the end point stays put in the stretch-shear constraint
constexpr std::uint8_t kFree = 8;         // predicted, length-limited and collided; else carried by the head
constexpr std::uint8_t kDoubleMax = 16;   // maximum segment length twice the rest length
constexpr std::uint8_t kFramePlaced = 32;  // the frame is carried rigidly by the head
constexpr std::uint8_t kFrameSpun = 64;    // the frame is predicted from its spin
}  // namespace RodPointFlags

// 14 values per point.
using RodPointValues = std::array<double, 14>;
namespace RodValue {
constexpr std::size_t kRestLength = 0;
constexpr std::size_t kBend = 1;         // bend stiffness (x and y of the Darboux difference)
constexpr std::size_t kTwist = 2;        // twist stiffness (z)
constexpr std::size_t kFrameWeight = 3;  // frame weight in the stretch-shear constraint
constexpr std::size_t kRadius = 4;       // collision radius
constexpr std::size_t kFriction = 5;     // friction coefficient (0 or less: none)
constexpr std::size_t kFrictionDepth = 6;
constexpr std::size_t kLimitStiffness = 7;
constexpr std::size_t kMaxLength = 8;
constexpr std::size_t kDamping = 9;
constexpr std::size_t kGridBlend = 10;
constexpr std::size_t kAcceleration = 11;  // 11-13
}  // namespace RodValue

// A capsule the rods collide with (a row of 14 float64).
struct RodCapsule {
  P3 start;     // A
  P3 axis;      // D, unit, used as given
  double length;  // L; a negative or NaN length counts as 0 (a sphere around A)
  double radius;
  P3 motion;  // v: linear motion over the step
  P3 spin;    // w: angular motion over the step (a rotation vector)
};
static_assert(sizeof(RodCapsule) == 14 * sizeof(double));

// One rod of a set: its positions and frames (mutable, count rows each), the index of its first
// point in the set, its point count and its iteration count. Spans never overlap.
struct RodSpan {
  P3* positions = nullptr;
  Quat* frames = nullptr;
  std::size_t first = 0;
  std::size_t count = 0;
  std::uint64_t iterations = 0;
};

// What every rod of a set reads and nobody writes during the solve.
struct RodShared {
  std::span<const P3> before;
  std::span<const std::uint8_t> flags;
  std::span<const RodPointValues> values;
  std::span<const Quat> turns;
  std::span<const RodCapsule> capsules;
};

// Relaxes one rod in place for span.iterations rounds: stretch-shear over the odd then the even
// segments, bend-twist over the even then the odd, the length limit point by point, then
// capsule by capsule and point by point (Gauss-Seidel throughout). Zero iterations leave the rod
// as it is. Allocates nothing; a span past the end of the shared rows is an internal fault.
void solve_rod(const RodSpan& span, const RodShared& shared);
// solve_rod of every span (spans never overlap), the same results; neighbouring rods are relaxed
// in lockstep, so that one thread works on several independent chains at once.
void solve_rods(std::span<const RodSpan> spans, const RodShared& shared);

// --- the velocity grid -------------------------------------------------------------------------

// A cubic grid of count³ cells from `origin`, edge `size`; cell (ix, iy, iz) is flat index
// iz + count (iy + count ix). Valid grids have size > 0 and count >= 2.
struct RodGrid {
  P3 origin;
  double size = 0.0;
  std::uint64_t count = 0;
};

// A particle of the grid: position (3), velocity (3, a displacement per step), weight.
using GridParticle = std::array<double, 7>;

struct RodGridCell {
  std::array<std::uint64_t, 3> index;  // the lower corner; index + 1 is inside the grid too
  P3 fraction;
};

// Per axis: d = ((p - o) / h) c - 0.5 clamped to [0, c - 1 - 1e-9] (NaN gives 0); the index is
// floor(d), at most c - 2; the fraction d - index.
RodGridCell rod_grid_cell(const P3& p, const RodGrid& grid);

// Adds every particle to the zero-filled weights W and velocities V (count³ each), in order: the
// points with velocity position - before and weight 1, then the still rows: every cell sums in
// that order, on the worker pool (pieces of the grid, each its own cells).
void splat_rod_grid(std::span<const P3> positions, std::span<const P3> before, std::span<const GridParticle> still,
                    const RodGrid& grid, double* weights, P3* velocities);

// The grid velocity at every position (weights of the 8 corners over max(W, 1e-12)), into out,
// on the worker pool.
void sample_rod_grid(std::span<const P3> positions, const double* weights, const P3* velocities, const RodGrid& grid,
                     P3* out);

// --- the step ------------------------------------------------------------------------------------

// A grid count above this is refused (2^24 cells, 512 MiB of grid).
constexpr std::uint64_t kMostGridCount = 256;
// Bytes per grid cell: one weight and one velocity.
constexpr std::size_t kGridCellBytes = sizeof(double) + sizeof(P3);
// A guide takes at most this many iterations.
constexpr std::uint64_t kMostRodIterations = 65536;

// The four arrays a step changes, n rows each.
struct RodState {
  P3* points = nullptr;
  Quat* frames = nullptr;
  P3* before = nullptr;
  Quat* frames_before = nullptr;
  std::size_t n = 0;
};

// The read-only inputs of a step, checked: every per-point span has n rows, the counts add up
// to n, one iteration count per guide (each at most kMostRodIterations), a grid (if any) with
// size > 0 and 2 <= count <= kMostGridCount.
struct RodStepInputs {
  std::span<const P3> rest_points;
  std::span<const Quat> rest_frames;
  std::span<const std::uint8_t> flags;
  std::span<const RodPointValues> values;
  std::span<const Quat> turns;
  std::span<const RodCapsule> capsules;
  std::span<const std::size_t> counts;
  std::span<const std::uint64_t> iterations;
  colliders::Pose head_pose;  // rotation and translation for points (row vectors)
  Quat head;                  // the head's rotation for frames
  double dt = 0.0;
  double ratio = 0.0;
  std::optional<RodGrid> grid;
  std::span<const GridParticle> still;
};

// One step in place: placement, grid, prediction, then the rods, all on the pool (every point,
// grid cell and rod written by one task only, so the results do not depend on the scheduling).
void step_rods(const RodState& state, const RodStepInputs& in);

}  // namespace vh::rods

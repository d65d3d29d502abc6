// The head's colliders: tapered capsules measured and lifted out of, and sphere, capsule, box and
// plane rows placed in the world for a move of the head. No Python here; the boundary readers
// (`read_collider_shapes`, `rotation_from_array`) are in colliders_py.hpp.
//
// Arithmetic is written in the order it is evaluated: sums left to right, no contraction.
// NaN and infinite inputs are not errors and flow as follows:
//  - a capsule whose start or axis holds a NaN (radii finite) gives every point the distance -r0,
//    as does a point with a NaN coordinate (each NaN difference counts as 0 at the clamps);
//  - a capsule with a NaN radius gives NaN distances, which the minimum skips;
//  - a plane row (type code 5) keeps its axis scaled by the head scale, not unit;
//  - a zero axis of a placed head row gives non-finite axis values (no floor there).
#pragma once
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"

namespace vh::colliders {

// --- tapered capsules ---------------------------------------------------------------------

// One collider row as it arrives: centre (3), axis (3, any length), r0 (radius at the start end),
// r1 (radius at the other end), half length.
using ColliderShape = std::array<double, 9>;

// A tapered capsule: the segment from `start` along the unit axis over `length`, its radius
// going linearly from r0 at the start to r1 at the other end.
struct Capsule {
  P3 start;
  P3 axis;  // unit (or zero for a zero axis)
  double r0;
  double r1;
  double length;  // at least 1e-6
};
static_assert(sizeof(Capsule) == 9 * sizeof(double));

// sqrt((x² + y²) + z²), or 1e-12 when that is not greater than 1e-12 (a NaN length too).
inline double axis_length(double x, double y, double z) {
  const double n = std::sqrt((x * x + y * y) + z * z);
  return n > 1e-12 ? n : 1e-12;
}

// The capsule of one row: unit axis = axis / axis_length, start = centre - half length x unit
// axis (the half length as given), length = 2 x half length floored at 1e-6 (NaN too).
Capsule capsule_from_shape(const ColliderShape& row);
// One capsule per row, in row order.
vec<Capsule> capsules_from_shapes(std::span<const ColliderShape> rows);

// Signed distance of x to the capsule: negative inside, positive outside. The nearest axis point
// takes a first-order taper correction, t = a - h (r0 - r1) / L, clamped to [0, L].
inline double capsule_signed_distance(const P3& x, const Capsule& c) {
  const double dx = x[0] - c.start[0];
  const double dy = x[1] - c.start[1];
  const double dz = x[2] - c.start[2];
  const double q = (dx * dx + dy * dy) + dz * dz;
  const double a = (c.axis[0] * dx + c.axis[1] * dy) + c.axis[2] * dz;
  const double off = q - a * a;
  const double h = std::sqrt(off > 0.0 ? off : 0.0);
  double t = a - h * (c.r0 - c.r1) / c.length;
  t = t > 0.0 ? t : 0.0;  // NaN gives 0
  t = t < c.length ? t : c.length;
  const double e0 = q - (2.0 * a - t) * t;
  const double e = e0 > 0.0 ? e0 : 0.0;  // NaN gives 0
  return std::sqrt(e) - (c.r0 + (c.r1 - c.r0) * t / c.length);
}

// The smallest signed distance over the capsules in list order, NaN distances skipped; +inf for
// an empty list or when every distance is NaN.
inline double capsule_clearance(const P3& x, std::span<const Capsule> capsules) {
  double m = std::numeric_limits<double>::infinity();
  for (const Capsule& c : capsules) {
    const double v = capsule_signed_distance(x, c);
    m = v < m ? v : m;
  }
  return m;
}

// capsule_clearance of every point into out[i]; points are measured in blocks so that the
// distance loop runs over several points at once (same values as one at a time).
void capsule_clearances(std::span<const P3> points, std::span<const Capsule> capsules, double* out);
// The same on the worker pool.
void capsule_clearances_parallel(std::span<const P3> points, std::span<const Capsule> capsules, double* out);

// --- lifting ---------------------------------------------------------------------------------

constexpr double kLiftStep = 1e-4;        // forward-difference step of the gradient
constexpr double kLiftStop = 1e-5;        // largest penetration that ends the lifting
constexpr double kLiftGradientFloor = 1e-9;
constexpr int kLiftRounds = 4;
constexpr std::size_t kLiftParallelPoints = 128;  // the pushing pass uses the pool from here on

// Moves x by its depth (gap - clearance, when positive) along the normalised forward-difference
// gradient of the clearance; a point with no depth comes back unchanged.
P3 capsule_push_out(const P3& x, std::span<const Capsule> capsules, double gap, double step);

// Lifts every point closer than `gap` to the capsules out to the gap: at most four rounds, each
// measured (in the calling thread) and stopped once no point penetrates by 1e-5 or more. Point i
// of the result is lifted from point i; clear points come back bit for bit unchanged.
Buf<P3> lift_out_of_capsules(std::span<const P3> points, std::span<const Capsule> capsules, double gap);

// --- placed colliders ------------------------------------------------------------------------

// A row-vector pose: a head-space point p is placed at p R + t; R[i][j] is rotation[3 i + j].
using Rotation = std::array<double, 9>;
struct Pose {
  Rotation rotation;
  P3 translation;
};

// A pose's nine rotation values and the translation held in locals, so that writing rows (doubles)
// does not make the compiler read them again for every point.
struct Placing {
  double r00, r01, r02, r10, r11, r12, r20, r21, r22;
  double t0, t1, t2;
  Placing(const Rotation& r, const P3& t)
      : r00(r[0]), r01(r[1]), r02(r[2]), r10(r[3]), r11(r[4]), r12(r[5]), r20(r[6]), r21(r[7]), r22(r[8]),
        t0(t[0]), t1(t[1]), t2(t[2]) {}
  // p R + t, each component summed left to right.
  P3 place(const P3& p) const {
    return {p[0] * r00 + p[1] * r10 + p[2] * r20 + t0, p[0] * r01 + p[1] * r11 + p[2] * r21 + t1,
            p[0] * r02 + p[1] * r12 + p[2] * r22 + t2};
  }
  // a R.
  P3 turn(const P3& a) const {
    return {a[0] * r00 + a[1] * r10 + a[2] * r20, a[0] * r01 + a[1] * r11 + a[2] * r21,
            a[0] * r02 + a[1] * r12 + a[2] * r22};
  }
};

// One collider in head space (19 values): centre (0-2), axis (3-5), r0 (6), r1 (7), half length
// (8), friction (9), type code (10), frame vector a (11-13), frame vector b (14-16), sweep
// threshold (17), world flag (18: 0 places the row with the head).
using ColliderRow = std::array<double, 19>;
constexpr std::size_t kColliderRowColumns = 19;

enum ColliderKind : std::uint8_t { kSphere = 0, kCapsule = 1, kBox = 2, kPlane = 3 };

// The kind of a type code: 0 sphere, 1, 2 and 4 capsule, 3 box, 5 plane, any other value
// (after truncation toward zero; NaN counts as 0) capsule.
std::uint8_t collider_kind(double type_code);
// The type code a kind is written back as: 0, 1, 3 or 5.
double collider_type_code(std::uint8_t kind);

struct PlacedCollider {
  P3 centre;
  P3 axis_now;
  P3 axis_before;
  P3 frame_a;
  P3 frame_b;
  P3 displacement;     // centre placed now minus centre placed before
  P3 rotation_vector;  // the head's turn from the before pose to the now pose (axis x angle)
  double r0;
  double r1;
  double half_length;
  double friction;
  double sweep;
  std::uint8_t kind;
};

// The 27-column Python form: centre, axis now, axis before, displacement, rotation vector, r0,
// r1, half length, friction, type code, frame a, frame b, sweep threshold.
constexpr std::size_t kPlacedColumns = 27;
void write_placed_row(const PlacedCollider& p, double* row);
PlacedCollider read_placed_row(const double* row);

// Whether all twelve numbers of the two poses compare equal (a NaN never does; 0 equals -0).
bool same_pose(const Pose& a, const Pose& b);

// The head's rotation from `before` to `now` as a rotation vector; (0, 0, 0) for identical
// poses or an angle below 1e-9. No special case near a half turn.
P3 pose_rotation_vector(const Pose& now, const Pose& before);

// Empties `out` and appends one placed record per row, in row order.
void place_colliders(std::span<const ColliderRow> rows, const Pose& now, const Pose& before, double scale,
                     vec<PlacedCollider>& out);

}  // namespace vh::colliders

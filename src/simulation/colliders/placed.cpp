// Collider rows placed in the world for a move of the head, and their 27-column form.
#include <cmath>

#include "simulation/colliders/colliders.hpp"
#include "core/numeric.hpp"

namespace vh::colliders {

std::uint8_t collider_kind(double type_code) {
  switch (saturating_cast<std::int64_t>(type_code)) {  // toward zero; NaN 0; out of range saturates
    case 0: return kSphere;
    case 3: return kBox;
    case 5: return kPlane;
    default: return kCapsule;  // 1, 2, 4 and any other value
  }
}

double collider_type_code(std::uint8_t kind) {
  switch (kind) {
    case kSphere: return 0.0;
    case kBox: return 3.0;
    case kPlane: return 5.0;
    default: return 1.0;
  }
}

void write_placed_row(const PlacedCollider& p, double* row) {
  for (int k = 0; k < 3; ++k) {
    row[0 + k] = p.centre[k];
    row[3 + k] = p.axis_now[k];
    row[6 + k] = p.axis_before[k];
    row[9 + k] = p.displacement[k];
    row[12 + k] = p.rotation_vector[k];
    row[20 + k] = p.frame_a[k];
    row[23 + k] = p.frame_b[k];
  }
  row[15] = p.r0;
  row[16] = p.r1;
  row[17] = p.half_length;
  row[18] = p.friction;
  row[19] = collider_type_code(p.kind);
  row[26] = p.sweep;
}

PlacedCollider read_placed_row(const double* row) {
  PlacedCollider p;
  for (int k = 0; k < 3; ++k) {
    p.centre[k] = row[0 + k];
    p.axis_now[k] = row[3 + k];
    p.axis_before[k] = row[6 + k];
    p.displacement[k] = row[9 + k];
    p.rotation_vector[k] = row[12 + k];
    p.frame_a[k] = row[20 + k];
    p.frame_b[k] = row[23 + k];
  }
  p.r0 = row[15];
  p.r1 = row[16];
  p.half_length = row[17];
  p.friction = row[18];
  p.kind = collider_kind(row[19]);
  p.sweep = row[26];
  return p;
}

namespace {

// A direction a placed by R: component j = (a0 R[0][j] + a1 R[1][j]) + a2 R[2][j].
P3 turn(const P3& a, const Rotation& r) {
  P3 out;
  for (int j = 0; j < 3; ++j) out[j] = (a[0] * r[j] + a[1] * r[3 + j]) + a[2] * r[6 + j];
  return out;
}

// A point placed by the pose: p R + t.
P3 place(const P3& p, const Pose& pose) {
  P3 out = turn(p, pose.rotation);
  for (int j = 0; j < 3; ++j) out[j] = out[j] + pose.translation[j];
  return out;
}

double squared_length(const P3& v) { return (v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]; }

P3 divided(const P3& v, double d) { return P3{v[0] / d, v[1] / d, v[2] / d}; }
P3 times(const P3& v, double s) { return P3{v[0] * s, v[1] * s, v[2] * s}; }

// A head row's axis placed by R: unit (no floor), or for a plane scaled by s.
P3 placed_axis(const P3& axis, const Rotation& r, bool plane, double s) {
  const P3 a = turn(axis, r);
  return plane ? times(a, s) : divided(a, std::sqrt(squared_length(a)));
}

// A frame vector placed by R, made unit unless its squared length is not above 0.
P3 placed_frame(const P3& v, const Rotation& r) {
  const P3 a = turn(v, r);
  const double sq = squared_length(a);
  return sq > 0.0 ? divided(a, std::sqrt(sq)) : a;
}

P3 columns3(const ColliderRow& row, int first) { return P3{row[first], row[first + 1], row[first + 2]}; }

}  // namespace

bool same_pose(const Pose& a, const Pose& b) {
  for (int k = 0; k < 9; ++k)
    if (!(a.rotation[k] == b.rotation[k])) return false;
  for (int k = 0; k < 3; ++k)
    if (!(a.translation[k] == b.translation[k])) return false;
  return true;
}

P3 pose_rotation_vector(const Pose& now, const Pose& before) {
  if (same_pose(now, before)) return P3{0.0, 0.0, 0.0};
  const Rotation& a = now.rotation;
  const Rotation& b = before.rotation;
  // Q = A-transposed times B.
  double q[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) q[i][j] = (a[i] * b[j] + a[3 + i] * b[3 + j]) + a[6 + i] * b[6 + j];
  // (trace of Q - 1) / 2 from the nine products of A and B, row by row.
  double sum = a[0] * b[0];
  for (int k = 1; k < 9; ++k) sum = sum + a[k] * b[k];
  double c = (sum - 1.0) * 0.5;
  c = c < -1.0 ? -1.0 : (c > 1.0 ? 1.0 : c);  // NaN stays NaN
  const double angle = std::acos(c);
  if (angle < 1e-9) return P3{0.0, 0.0, 0.0};
  const double k = angle / (2.0 * std::sin(angle));
  return P3{k * (q[2][1] - q[1][2]), k * (q[0][2] - q[2][0]), k * (q[1][0] - q[0][1])};
}

void place_colliders(std::span<const ColliderRow> rows, const Pose& now, const Pose& before, double scale,
                     vec<PlacedCollider>& out) {
  out.clear();
  out.reserve(rows.size());
  const bool same = same_pose(now, before);
  const P3 rotation_vector = pose_rotation_vector(now, before);
  const P3 zero{0.0, 0.0, 0.0};
  for (const ColliderRow& row : rows) {
    PlacedCollider p;
    p.kind = collider_kind(row[10]);
    const P3 centre = columns3(row, 0);
    const P3 axis = columns3(row, 3);
    if (row[18] != 0.0) {  // a world row (NaN too): kept as given
      p.centre = centre;
      p.axis_now = axis;
      p.axis_before = axis;
      p.frame_a = columns3(row, 11);
      p.frame_b = columns3(row, 14);
      p.displacement = zero;
      p.rotation_vector = zero;
      p.r0 = row[6];
      p.r1 = row[7];
      p.half_length = row[8];
    } else {
      const bool plane = p.kind == kPlane;
      const P3 scaled = times(centre, scale);
      p.centre = place(scaled, now);
      p.axis_now = placed_axis(axis, now.rotation, plane, scale);
      if (same) {
        p.displacement = zero;
        p.axis_before = p.axis_now;
      } else {
        const P3 then = place(scaled, before);
        p.displacement = P3{p.centre[0] - then[0], p.centre[1] - then[1], p.centre[2] - then[2]};
        p.axis_before = placed_axis(axis, before.rotation, plane, scale);
      }
      p.frame_a = placed_frame(columns3(row, 11), now.rotation);
      p.frame_b = placed_frame(columns3(row, 14), now.rotation);
      p.r0 = row[6] * scale;
      p.r1 = row[7] * scale;
      p.half_length = row[8] * scale;
      p.rotation_vector = rotation_vector;
    }
    p.friction = row[9];
    p.sweep = row[17];
    out.push_back(p);
  }
}

}  // namespace vh::colliders

// Four items side by side on AVX2: the distance constraints of one group, and four consecutive
// points of the anchor and surface passes. Every lane computes exactly what the one-item code in
// step.cpp computes (same operations in the same order, no fused multiply-add; branches become
// selects), so results are the same bits with or without these routines.
#pragma once
#include <cstddef>

#include "core/views.hpp"
#include "simulation/solver/solver.hpp"

namespace vh::solver::lanes {

// Whether the four-wide routines run (AVX2 present and not switched off).
bool enabled();
// Test hook: false makes every pass take the one-item code.
void set_enabled(bool on);

// One full group of four constraints g0..g0+3 of `set`: reads, then the writes in the group order.
void distance_group(P4* rows, const ConstraintSet& set, std::size_t g0, bool held, double tension, double compression);

// The anchor pass on the free points i..i+3.
struct AnchorConstants {
  P3 origin;
  double travel_scale, travel_stiffness, friction_h, friction_v, speed_fade, distance_fade, dt, spring_strength,
      spring_falloff;
  bool friction, positive_dt, from_distances;
};
void anchor_four(P4* rows, const P4* start, const P4* anchors, const P4* anchors_prev, const double* travel,
                 const double* distances, const double* springs, const AnchorConstants& k);

// The surface pass on the points i..i+3 (all at or after the pinned block).
struct SurfaceConstants {
  P3 origin;
  double penetration_scale, surface_push, radius_weight, surface_friction;
  bool radii, friction;
};
void surface_four(P4* rows, const P4* start, const P4* anchors, const P4* anchors_prev, const P4* normals,
                  const double* radii, const double* penetration, const SurfaceConstants& k);

// Which of the points i..i+3 a sphere or a box hits when contacts are built: bit l for point
// i + l, only points whose predicted w is not 0. The same decisions as the one-point tests, which
// then build the contacts of the hits.
struct ContactConstants {
  P3 centre_before;  // the collider's centre at the start of the step, step frame
  P3 displacement;
  P3 axes[3];        // box: axis now, frame vectors a and b
  double half[3];    // sphere: r0 in half[0]; box: r0, r1, half length
  double margin, margin_cap;
  bool widen;        // the points' radii count
};
unsigned sphere_hits(const P4* start, const P4* predicted, const double* radii, const ContactConstants& k);
unsigned box_hits(const P4* start, const P4* predicted, const double* radii, const ContactConstants& k);

// The aero forces of the triangles t..t+3 into out[0..3].
struct AeroConstants {
  P3 air;  // wind x dt
  double k, lift;
  bool two_sided;
};
void aero_forces_four(const P4* rows, const P4* start, const AeroTriangle* tris, const AeroConstants& k, P3* out);

}  // namespace vh::solver::lanes

// Four items side by side on AVX2: the distance constraints of one group, and four consecutive
// points of the anchor and surface passes. Every lane computes exactly what the one-item code in
// step.cpp computes (same operations in the same order, no fused multiply-add; branches become
// selects), so results are the same bits with or without these routines.
#pragma once
#include <cstddef>

#include "core/views.hpp"
#include "solver/solver.hpp"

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

}  // namespace vh::solver::lanes

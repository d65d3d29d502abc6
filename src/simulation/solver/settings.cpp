// Unpacking the 48 packed step settings.
#include <cmath>

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "simulation/solver/solver.hpp"

namespace vh::solver {
namespace {

// A whole, non-negative count: not below 0, not NaN, and the value minus its truncation is 0
// (so +inf fails).
bool whole_count(double v) { return !(v < 0.0) && v == v && v - std::trunc(v) == 0.0; }

}  // namespace

SolverSettings unpack_solver_settings(std::span<const double> p) {
  // Exactly 48 values are required: entries 3 to 9 are the pass counts in PassKind order, entry 47
  // is the final pass, and the rest are plain values.
  if (p.size() != kPackedSettings) value_error("The packed solver settings have the wrong length");
  SolverSettings s;
  for (std::size_t k = 0; k < kPassKinds; ++k) {
    const double v = p[3 + k];
    // The whole-number test runs before the size test, so NaN and +inf are reported as not whole.
    // 65,536 itself passes the size test and converts exactly.
    if (!whole_count(v)) value_error("A pass count isn't a whole number");
    if (v > kMostPasses) value_error("A pass count is too large");
    s.passes[k] = saturating_cast<std::uint64_t>(v);
  }
  const double last = p[47];
  // A negative or NaN entry 47 (NaN fails >= 0) leaves final_pass empty. A whole value has no
  // upper limit here: for example, 6 selects the contact pass and 9 runs nothing.
  if (last >= 0.0) {
    if (!whole_count(last)) value_error("A pass count isn't a whole number");
    s.final_pass = saturating_cast<std::uint64_t>(last);
  }
  s.gravity = {p[0], p[1], p[2]};
  s.stretch_tension = p[10];
  s.stretch_compression = p[11];
  s.shear_tension = p[12];
  s.shear_compression = p[13];
  s.fold_tension = p[14];
  s.fold_compression = p[15];
  s.travel_scale = p[16];
  s.travel_stiffness = p[17];
  // Flags are true for any nonzero entry, NaN included, and the other values are taken without
  // checks.
  s.springs_from_distances = p[18] != 0.0;
  s.spring_strength = p[19];
  s.spring_falloff = p[20];
  s.anchor_friction_horizontal = p[21];
  s.anchor_friction_vertical = p[22];
  s.anchor_friction_speed_fade = p[23];
  s.anchor_friction_distance_fade = p[24];
  s.aero_lift = p[25];
  s.aero_two_sided = p[26] != 0.0;
  s.aero_strength = p[27];
  s.aero_divisor_a = p[28];
  s.contact_margin = p[29];
  s.contact_margin_cap = p[30];
  s.friction_cap = p[31];
  s.radius_weight = p[32];
  s.wind = {p[33], p[34], p[35]};
  s.aero_divisor_b = p[36];
  s.dt = p[37];
  s.velocity_keep = p[38];
  s.predict = p[39] != 0.0;
  s.origin = {p[40], p[41], p[42]};
  s.penetration_scale = p[43];
  s.surface_push = p[44];
  s.surface_friction = p[45];
  s.surface_radii = p[46] != 0.0;
  return s;
}

}  // namespace vh::solver

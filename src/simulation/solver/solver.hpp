// The position-based cloth solver: the cloth's fixed make-up (`Solver`), the packed step settings
// (`SolverSettings`), one solver step with its pass program, the collider contacts and the aero
// force. No Python here; the class `Solver` and its readers are in solver_py.hpp.
//
// Conventions of the step:
//  - y is the vertical axis; a row's w is only a flag (moved or not), never a weight;
//  - positions are relative to an origin that moves with the head, anchors, normals and colliders
//    are world values; the step works relative to `new_origin`;
//  - distance constraints, long-range entries and aero sums go in groups of four consecutive items
//    whose reads all come before their writes (the later write to a shared point stands);
//  - the pinned block is `fixed` rounded down to a multiple of 8, while the aero force starts at
//    `fixed` itself;
//  - arithmetic is written in the order it is evaluated: sums left to right, no contraction;
//    `max_num` / `min_num` skip a NaN operand (a clamp turns a NaN into the clamp value).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "simulation/colliders/colliders.hpp"
#include "core/memory.hpp"
#include "core/views.hpp"

namespace vh::solver {

// --- the cloth -------------------------------------------------------------------------------

// One distance-constraint set: constraint i joins first[i] and second[i] at rest length rest[i].
// Groups of four whose first constraint index is below `held` move only their first points.
struct ConstraintSet {
  vec<std::size_t> first;
  vec<std::size_t> second;
  vec<double> rest;
  std::uint64_t held = 0;
};

// One long-range-attachment set: entry j holds point tethered[j] within (1 + slack) lengths[j]
// of its root, the anchor row anchor_indices[j] (from_anchors) or the cloth point of that index.
struct LraSet {
  vec<std::size_t> tethered;
  vec<std::size_t> anchor_indices;
  vec<double> lengths;
  bool from_anchors = false;
  double stiffness = 0.0;
  double slack = 0.0;
};

using AeroTriangle = std::array<std::size_t, 3>;

// The native state of a Python `Solver`: never changed after construction. Every index is below
// `points` (checked when read).
struct Solver {
  ConstraintSet stretch;
  ConstraintSet shear;
  ConstraintSet fold;
  vec<LraSet> lra;
  vec<AeroTriangle> aero;
  std::uint64_t points = 0;
  std::uint64_t fixed = 0;  // leading pinned points; may exceed `points`
};

// --- settings --------------------------------------------------------------------------------

enum class PassKind : std::uint8_t { anchor = 0, long_range = 1, stretch = 2, shear = 3, fold = 4, surface = 5, contact = 6 };
constexpr std::size_t kPassKinds = 7;
constexpr std::size_t kPackedSettings = 48;
// The largest pass count a step accepts: a larger one would build a program of that many
// entries and hold the caller for ever.
constexpr double kMostPasses = 65536.0;

struct SolverSettings {
  std::optional<std::uint64_t> final_pass;  // entry 47; a kind of 7 or more runs nothing
  P3 gravity{};                             // 0-2
  std::array<std::uint64_t, kPassKinds> passes{};  // 3-9, by pass kind
  double stretch_tension = 0, stretch_compression = 0;  // 10, 11
  double shear_tension = 0, shear_compression = 0;      // 12, 13
  double fold_tension = 0, fold_compression = 0;        // 14, 15
  double travel_scale = 0;                              // 16
  double travel_stiffness = 0;                          // 17
  double spring_strength = 0;                           // 19
  double spring_falloff = 0;                            // 20
  double anchor_friction_horizontal = 0;                // 21
  double anchor_friction_vertical = 0;                  // 22
  double anchor_friction_speed_fade = 0;                // 23
  double anchor_friction_distance_fade = 0;             // 24
  double aero_lift = 0;                                 // 25
  double aero_strength = 0;                             // 27
  double aero_divisor_a = 0;                            // 28
  double contact_margin = 0;                            // 29
  double contact_margin_cap = 0;                        // 30
  double friction_cap = 0;                              // 31
  double radius_weight = 0;                             // 32
  P3 wind{};                                            // 33-35
  double aero_divisor_b = 0;                            // 36
  double dt = 0;                                        // 37
  double velocity_keep = 0;                             // 38
  P3 origin{};                                          // 40-42
  double penetration_scale = 0;                         // 43
  double surface_push = 0;                              // 44
  double surface_friction = 0;                          // 45
  bool springs_from_distances = false;                  // 18
  bool aero_two_sided = false;                          // 26
  bool predict = false;                                 // 39
  bool surface_radii = false;                           // 46
};

// The 48 packed values as settings. ValueError "The packed solver settings have the wrong length",
// "A pass count isn't a whole number" (entries 3-9, and 47 when not negative or NaN) or
// "A pass count is too large" (an entry 3-9 above 65,536).
SolverSettings unpack_solver_settings(std::span<const double> packed);

// --- the step --------------------------------------------------------------------------------

// One collider contact: a point of the collider's surface at the end of the step (step frame),
// the outward normal there and how far that surface point moved over the step.
struct Contact {
  std::size_t point;
  P3 surface_point;
  P3 normal;
  P3 motion;
};
// Contacts start to end - 1 of the step's list belong to one collider with this friction.
struct ContactRange {
  std::size_t start;
  std::size_t end;
  double friction;
};

// The eight work lists of one step. The step empties and refills them; a caller that keeps them
// between steps reuses their capacity.
struct StepWork {
  Buf<P4> prev_rows;
  Buf<P4> start_rows;
  Buf<P4> rows;  // the step's result
  Buf<P3> aero_forces;
  Buf<P3> aero_sums;
  Buf<Contact> contacts;
  Buf<ContactRange> contact_ranges;
  Buf<PassKind> program;
};

// The per-step inputs: five row lists of exactly `points` rows, five per-point lists of at least
// `points` values.
struct StepInputs {
  std::span<const P4> prev;          // relative to the settings' origin
  std::span<const P4> cur;           // relative to the settings' origin; w the inverse mass
  std::span<const P4> anchors;       // world
  std::span<const P4> anchors_prev;  // world
  std::span<const P4> normals;
  P3 new_origin{};                   // world; the result is relative to it
  std::span<const colliders::PlacedCollider> colliders;
  std::span<const double> travel;
  std::span<const double> distances;
  std::span<const double> springs;
  std::span<const double> radii;
  std::span<const double> penetration;
};

// One step: frame shift, prediction, aero force, then the pass program. The new rows are in
// `work.rows`. Inputs that break the sizes above are an internal fault.
void solver_step(const Solver& solver, const StepInputs& in, const SolverSettings& settings, StepWork& work);
// The same on fresh work lists; returns the new rows.
Buf<P4> solver_step_buffers(const Solver& solver, const StepInputs& in, const SolverSettings& settings);

// The pass program of the settings (the runs of every kind spread evenly over rounds, then the
// final pass) into `program`.
void build_program(const SolverSettings& settings, Buf<PassKind>& program);

// One projection of a distance-constraint set onto `rows`.
void project_distance_constraints(std::span<P4> rows, const ConstraintSet& set, double tension, double compression);

// The contacts of every collider with the free points (`work.contacts`, `work.contact_ranges`),
// from `work.start_rows` and the predicted `work.rows`.
void build_contacts(const Solver& solver, const SolverSettings& settings,
                    std::span<const colliders::PlacedCollider> colliders, std::span<const double> radii,
                    const P3& new_origin, StepWork& work);
// One contact pass over the stored contacts.
void contact_pass(std::span<P4> rows, std::span<const P4> start_rows, std::span<const Contact> contacts,
                  std::span<const ContactRange> ranges, const SolverSettings& settings, std::span<const double> radii);

// The aero force of the step on `work.rows` (uses `work.start_rows`, fills the two aero lists).
void apply_aero_force(const Solver& solver, const SolverSettings& settings, StepWork& work);

// --- small arithmetic --------------------------------------------------------------------------

// max and min that skip a NaN operand (a NaN `a` gives `b`).
inline double max_num(double a, double b) { return (b > a || a != a) ? b : a; }
inline double min_num(double a, double b) { return (b < a || a != a) ? b : a; }
inline double clamp_num(double x, double lo, double hi) { return min_num(max_num(x, lo), hi); }

inline double dot(const P3& a, const P3& b) { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }
inline P3 cross(const P3& a, const P3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline P3 sub(const P3& a, const P3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline P3 add(const P3& a, const P3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline P3 scale(double s, const P3& a) { return {s * a[0], s * a[1], s * a[2]}; }
inline P3 xyz(const P4& r) { return {r[0], r[1], r[2]}; }
inline void set_xyz(P4& r, const P3& p) {
  r[0] = p[0];
  r[1] = p[1];
  r[2] = p[2];
}

}  // namespace vh::solver

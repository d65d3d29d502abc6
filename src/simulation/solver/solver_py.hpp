// Boundary readers of the cloth solver (interpreter lock held): the `Solver` class's arguments,
// the step's point rows and per-point arrays. The Stepper reads its arrays with the same checks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/arrays.hpp"
#include "lib/classes.hpp"
#include "simulation/solver/solver.hpp"

namespace vh::solver {

// One constraint set's tuple, unpacked: first, second, rest, held.
struct ConstraintSetArgs {
  py::Array<std::int64_t, 1> first;
  py::Array<std::int64_t, 1> second;
  py::Array<double, 1> rest;
  std::uint64_t held = 0;
};
// One `lra` tuple, unpacked; `tuple` keeps the arrays' owner alive.
struct LraSetArgs {
  py::Ref tuple;
  py::Array<std::int64_t, 1> tethered;
  py::Array<std::int64_t, 1> anchor_indices;
  py::Array<double, 1> lengths;
  bool from_anchors = false;
  double stiffness = 0.0;
  double slack = 0.0;
};

// Conversions (call through Call::convert for the parameter note): a tuple of exactly four (or
// six) items, each converted in order.
ConstraintSetArgs constraint_set_args(PyObject* o);
vec<LraSetArgs> lra_set_args(PyObject* o);

// The checks of construction in their order: aero triangles, the three sets, the LRA sets.
ConstraintSet read_constraint_set(const ConstraintSetArgs& a, std::uint64_t points);
vec<LraSet> read_lra_sets(std::span<const LraSetArgs> sets, std::uint64_t points);
Solver read_solver_sets(std::uint64_t points, std::uint64_t fixed, const ConstraintSetArgs& stretch,
                        const ConstraintSetArgs& shear, const ConstraintSetArgs& fold, std::span<const LraSetArgs> lra,
                        const py::Array<std::int64_t, 2>& aero);

// Exactly (n, 4) point rows read in place: ValueError "Point rows must be (points, 4)", then the
// contiguity TypeError for a non-empty array that is not C-contiguous.
std::span<const P4> point_rows4_from_array(const py::Array<double, 2>& a, std::uint64_t n);
// All values of a per-point array (contiguity first), at least n of them, else ValueError
// "A per-point array is shorter than the cloth".
std::span<const double> check_per_point_length(const py::Array<double, 1>& a, std::uint64_t n);

// The thirteen arguments of `Solver.step` (parameters first to first + 12 of the call), converted
// and checked in the step's order: collider rows, per-point arrays, point rows, settings. The
// arrays stay borrowed while the value lives; `in` reads them in place.
struct StepCall {
  py::Array<double, 2> prev, cur, anchors, anchors_prev, normals;
  py::Array<double, 1> packed;
  py::Array<double, 2> collider_rows;
  py::Array<double, 1> travel, distances, springs, radii, penetration;
  vec<colliders::PlacedCollider> placed;
  SolverSettings settings;
  StepInputs in;
};
StepCall read_step_inputs(py::Call& c, std::size_t first, const Solver& solver);

// The Python class `Solver` (for `instance_arg`) and its native state.
py::ClassEntry& solver_class();

}  // namespace vh::solver

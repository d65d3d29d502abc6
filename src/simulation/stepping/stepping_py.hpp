// Boundary readers of the Stepper (interpreter lock held): head poses, the `reads` tuple and the
// class `Stepper` with its native state. Every check runs before the Stepper changes.
#pragma once
#include <cstdint>

#include "lib/arrays.hpp"
#include "lib/classes.hpp"
#include "simulation/stepping/stepping.hpp"

namespace vh::stepping {

// k poses from rotations (k, 3, 3) and translations (k, 3): ValueError "Head poses must be
// rotations (k, 3, 3) and translations (k, 3)" for other shapes; then the contiguity TypeError
// for non-empty rotations contiguous in neither order (each matrix is read as written, C or
// Fortran alike) and for non-empty translations that are not C-contiguous.
vec<HeadPose> read_head_poses(const py::Array<double, 3>& rotations, const py::Array<double, 2>& translations);

// The `reads` tuple, extracted (call through Call::convert for the parameter note): a tuple of
// exactly nine items, converted in order: substeps, the two settings vectors, the five per-point
// arrays and the (c, 19) collider rows. The arrays stay borrowed while the value lives.
struct StepperReadsArgs {
  std::uint64_t substeps = 0;
  py::Array<double, 1> first_settings;
  py::Array<double, 1> later_settings;
  py::Array<double, 1> travel;
  py::Array<double, 1> distances;
  py::Array<double, 1> springs;
  py::Array<double, 1> radii;
  py::Array<double, 1> penetration;
  py::Array<double, 2> colliders;
};
StepperReadsArgs stepper_reads_args(PyObject* o);

// The extracted reads checked against a cloth of n points, in order: collider width ("Placed
// collider rows have the wrong length"), both settings vectors (contiguity, then their own
// checks), the five per-point arrays (contiguity, then "A per-point array is shorter than the
// cloth"), the collider rows' contiguity, at most 65,536 substeps ("A pose takes at most
// 65536 substeps") and at most 2^20 passes over the steps of a pose ("A pose takes at most
// 1048576 solver passes (substeps times the passes of a step, plus one a step)").
StepperReads read_stepper_reads(const StepperReadsArgs& a, std::uint64_t n);

// The native value of a Python `Stepper`: the moving state and a reference to its `Solver`.
struct StepperObject {
  py::Ref solver;
  Stepper state;
};

// The Python class `Stepper`.
py::ClassEntry& stepper_class();

}  // namespace vh::stepping

// Python class Stepper: a cloth Solver stepped through head poses. `run` and `frame` take the
// Stepper for exclusive use, check everything with the interpreter lock held, then step with it
// released on the calling thread (the solver step is a sequence of Gauss-Seidel passes, so the
// pool is not used). `model` reads the cloth back for a pose with the lock held.
#include "simulation/stepping/stepping_py.hpp"

#include "simulation/colliders/colliders_py.hpp"
#include "lib/call.hpp"
#include "lib/convert.hpp"
#include "simulation/solver/solver_py.hpp"
#include "simulation/wrap/wrap_py.hpp"

namespace vh::stepping {

// Checks all four shapes before converting anything, so a count mismatch such as 5 rotations with
// 4 translations raises the shape ValueError rather than a contiguity error. The pose count then
// comes from the translation rows, which the shape check made equal to k.
vec<HeadPose> read_head_poses(const py::Array<double, 3>& rotations, const py::Array<double, 2>& translations) {
  if (rotations.dim(1) != 3 || rotations.dim(2) != 3 || translations.dim(0) != rotations.dim(0) ||
      translations.dim(1) != 3)
    value_error("Head poses must be rotations (k, 3, 3) and translations (k, 3)");
  auto matrices = py::logical_arg(rotations);
  auto moves = py::points_from_array(translations);
  vec<double> copy;
  // `copy` is handed to logical_values and stays in scope for as long as `values` is read below.
  auto values = py::logical_values(matrices, copy);
  vec<HeadPose> poses(moves.size());
  for (std::size_t i = 0; i < poses.size(); ++i) {
    // Pose i takes the flat values 9i to 9i + 8 in the order logical_values gives them: for pose
    // 1, entry 4 is values[13].
    for (std::size_t j = 0; j < 9; ++j) poses[i].rotation[j] = values[9 * i + j];
    poses[i].translation = moves[i];
  }
  return poses;
}

StepperReadsArgs stepper_reads_args(PyObject* o) {
  // Fixes the length at nine before the unchecked PyTuple_GET_ITEM reads below; the items convert
  // in tuple order, so the first bad item is the one reported.
  py::check_tuple(o, 9);
  StepperReadsArgs a;
  a.substeps = py::u64_of(PyTuple_GET_ITEM(o, 0));
  a.first_settings = py::extract<double, 1>(PyTuple_GET_ITEM(o, 1));
  a.later_settings = py::extract<double, 1>(PyTuple_GET_ITEM(o, 2));
  a.travel = py::extract<double, 1>(PyTuple_GET_ITEM(o, 3));
  a.distances = py::extract<double, 1>(PyTuple_GET_ITEM(o, 4));
  a.springs = py::extract<double, 1>(PyTuple_GET_ITEM(o, 5));
  a.radii = py::extract<double, 1>(PyTuple_GET_ITEM(o, 6));
  a.penetration = py::extract<double, 1>(PyTuple_GET_ITEM(o, 7));
  a.colliders = py::extract<double, 2>(PyTuple_GET_ITEM(o, 8));
  return a;
}

// Runs with the lock held and before any stepping, so a bad reads tuple leaves the Stepper as it
// was. Each per-point array is checked against n. The substep limits are checked only after every
// array has converted, so an array error is reported first when both are wrong.
StepperReads read_stepper_reads(const StepperReadsArgs& a, std::uint64_t n) {
  if (a.colliders.dim(1) != static_cast<npy_intp>(colliders::kColliderRowColumns))
    value_error("Placed collider rows have the wrong length");
  StepperReads r;
  r.first_settings = solver::unpack_solver_settings(py::contiguous(a.first_settings));
  r.later_settings = solver::unpack_solver_settings(py::contiguous(a.later_settings));
  r.travel = solver::check_per_point_length(a.travel, n);
  r.distances = solver::check_per_point_length(a.distances, n);
  r.springs = solver::check_per_point_length(a.springs, n);
  r.radii = solver::check_per_point_length(a.radii, n);
  r.penetration = solver::check_per_point_length(a.penetration, n);
  r.colliders = py::rows_from_array<double, colliders::kColliderRowColumns>(a.colliders);
  if (a.substeps > kMostSubsteps) value_error("A pose takes at most 65536 substeps");
  // pose_passes combines the substeps with both settings vectors, so this check can only come
  // after both have been unpacked above.
  if (pose_passes(r.first_settings, r.later_settings, a.substeps) > kMostPosePasses)
    value_error("A pose takes at most 1048576 solver passes (substeps times the passes of a step, plus one a step)");
  r.substeps = a.substeps;
  return r;
}

}  // namespace vh::stepping

namespace {
using namespace vh;
using namespace vh::py;
using namespace vh::stepping;

VH_CLASS(Stepper);
VH_CLASS_HOLDS_OBJECTS(Stepper);

// Reads all seven arguments, then requires exactly one rest point, mass and normal per solver
// point before make_stepper builds the state at the starting pose. A solver of 500 points needs
// three inputs of 500 rows. The StepperObject keeps the solver object, so that frame, run and
// furthest step against the same cloth.
PyObject* Stepper_new(Call& c) {
  auto solver = instance_arg<solver::Solver>(c, 0, solver::solver_class());
  auto rest = c.array<double, 2>(1);
  const double scale = c.f64(2);
  auto masses = c.array<double, 1>(3);
  auto normals = c.array<double, 2>(4);
  auto rotation = c.array<double, 2>(5);
  const P3 translation = c.convert(6, number_sequence<3>);
  const std::uint64_t n = solver->points;
  auto rest_rows = points_from_array(rest);
  auto mass_values = contiguous(masses);
  auto normal_rows = points_from_array(normals);
  if (rest_rows.size() != n || mass_values.size() != n || normal_rows.size() != n)
    value_error("The cloth's rest points, masses and normals must be one a point");
  const HeadPose pose{colliders::rotation_from_array(rotation), translation};
  StepperObject o{Ref::borrowed(solver.object()), make_stepper(rest_rows, scale, mass_values, normal_rows, pose)};
  return new_instance(Stepper_class, std::move(o));
}
VH_CONSTRUCTOR(Stepper, "Stepper(solver, rest, scale, masses, normals, rotation, translation)");

PyObject* Stepper_frame(Call& c) {
  // Taken for exclusive use before any argument is read; the borrow lasts to the end of the call,
  // across the unlocked step.
  auto self = borrow_mut<StepperObject>(c.self());
  auto rotation = c.array<double, 2>(0);
  const P3 translation = c.convert(1, number_sequence<3>);
  auto args = c.convert(2, stepper_reads_args);
  const HeadPose pose{colliders::rotation_from_array(rotation), translation};
  // Declared before `held`, so this reference is released only after the solver borrow and `cloth`
  // are gone.
  Ref solver = Ref::borrowed(self->solver.get());
  const auto held = borrow<solver::Solver>(solver.get());  // shared, like any call that reads it
  const solver::Solver& cloth = *held;
  // This is the last call that can raise, so stepper_substep runs only on inputs that have already
  // been accepted.
  const StepperReads reads = read_stepper_reads(args, cloth.points);
  // The lock is released only around the step. The lambda's reference captures hold because nogil
  // runs it on this thread before returning.
  nogil([&] { stepper_substep(self->state, cloth, pose, reads); });
  Py_RETURN_NONE;
}
VH_METHOD(Stepper, frame, "frame($self, rotation, translation, reads)");

// Same sequence as frame, but every pose is parsed first and then stepped in array order inside
// one unlocked region. With k = 0 the reads are still checked and nothing is stepped.
PyObject* Stepper_run(Call& c) {
  auto self = borrow_mut<StepperObject>(c.self());
  auto rotations = c.array<double, 3>(0);
  auto translations = c.array<double, 2>(1);
  auto args = c.convert(2, stepper_reads_args);
  const vec<HeadPose> poses = read_head_poses(rotations, translations);
  Ref solver = Ref::borrowed(self->solver.get());
  const auto held = borrow<solver::Solver>(solver.get());  // shared, like any call that reads it
  const solver::Solver& cloth = *held;
  const StepperReads reads = read_stepper_reads(args, cloth.points);
  nogil([&] {
    for (const HeadPose& pose : poses) stepper_substep(self->state, cloth, pose, reads);
  });
  Py_RETURN_NONE;
}
VH_METHOD(Stepper, run, "run($self, rotations, translations, reads)");

PyObject* Stepper_model(Call& c) {
  // Takes only a shared borrow: model reads the state without releasing the lock, so the Stepper
  // is not changed here.
  auto self = borrow<StepperObject>(c.self());
  auto rotation = c.array<double, 2>(0);
  const P3 translation = c.convert(1, number_sequence<3>);
  const HeadPose pose{colliders::rotation_from_array(rotation), translation};
  Buf<P3> out;
  stepper_model(self->state, pose, out);
  return array_from_rows(std::move(out)).release();
}
VH_METHOD(Stepper, model, "model($self, rotation, translation)");

// Validates in this order: every, the hair and start counts, the binding sizes, then the reads,
// all with the lock held. binding.n is compared with the stepper's current point count, so a Wrap
// made for 400 cloth points is refused by a Stepper of 500. The unlocked stepper_furthest returns
// one buffer of doubles, which becomes the result array.
PyObject* Stepper_furthest(Call& c) {
  auto self = borrow_mut<StepperObject>(c.self());
  auto rotations = c.array<double, 3>(0);
  auto translations = c.array<double, 2>(1);
  auto args = c.convert(2, stepper_reads_args);
  const std::uint64_t every = c.u64(3);
  auto wrap = instance_arg<wrap::WrapBinding>(c, 4, wrap::wrap_class());
  auto hair = c.array<double, 2>(5);
  auto start = c.array<double, 2>(6);
  const vec<HeadPose> poses = read_head_poses(rotations, translations);
  const auto hair_rows = points_from_array(hair);
  const auto start_rows = points_from_array(start);
  if (every == 0 || hair_rows.size() != start_rows.size())
    value_error("Every hair vertex needs a start, and frames are kept every 1 or more");
  const wrap::WrapBinding& binding = *wrap;
  if (hair_rows.size() != binding.h || binding.n != self->state.current.size())
    value_error("The hair or the cloth doesn't match the binding");
  Ref solver = Ref::borrowed(self->solver.get());
  const auto held = borrow<solver::Solver>(solver.get());  // shared, like any call that reads it
  const solver::Solver& cloth = *held;
  const StepperReads reads = read_stepper_reads(args, cloth.points);
  Buf<double> out = nogil([&] {
    return stepper_furthest(self->state, cloth, {poses.data(), poses.size()}, reads, every, binding, hair_rows,
                            start_rows);
  });
  return array_from_vec(std::move(out)).release();
}
VH_METHOD(Stepper, furthest, "furthest($self, rotations, translations, reads, every, wrap, hair, start)");

}  // namespace

namespace vh::stepping {
// Gives other files access to the class entry declared by VH_CLASS(Stepper) above.
py::ClassEntry& stepper_class() { return Stepper_class; }
}  // namespace vh::stepping

// Python class Solver: the fixed make-up of one cloth (constraint sets, long-range attachments,
// aero triangles) and `step`, one solver step on the caller's arrays. The interpreter lock stays
// held throughout and the pool is not used: a step is a sequence of Gauss-Seidel passes.
#include "simulation/solver/solver_py.hpp"

#include "simulation/colliders/colliders.hpp"
#include "lib/call.hpp"
#include "lib/convert.hpp"

namespace vh::solver {
namespace {

// Takes a contiguous view first, then converts every entry to an index bounded by `points`.
vec<std::size_t> index_list(const py::Array<std::int64_t, 1>& a, std::uint64_t points) {
  return py::indices_from_array(py::contiguous(a), static_cast<std::size_t>(points));
}

// Copies the values so the Solver owns them and keeps nothing of the array after construction.
vec<double> value_list(const py::Array<double, 1>& a) {
  auto v = py::contiguous(a);
  return vec<double>(v.begin(), v.end());
}

}  // namespace

// Unpacks a 4-tuple (first, second, rest, held) into arrays and a count. Lengths and index ranges
// are checked later in read_constraint_set, once `points` is known.
ConstraintSetArgs constraint_set_args(PyObject* o) {
  py::check_tuple(o, 4);
  ConstraintSetArgs a;
  a.first = py::extract<std::int64_t, 1>(PyTuple_GET_ITEM(o, 0));
  a.second = py::extract<std::int64_t, 1>(PyTuple_GET_ITEM(o, 1));
  a.rest = py::extract<double, 1>(PyTuple_GET_ITEM(o, 2));
  a.held = py::u64_of(PyTuple_GET_ITEM(o, 3));
  return a;
}

// Each item of the iterable must be a 6-tuple (tethered, anchor_indices, lengths, from_anchors,
// stiffness, slack), and the item itself is kept in `tuple` beside the extracted values.
vec<LraSetArgs> lra_set_args(PyObject* o) {
  vec<LraSetArgs> out;
  out.reserve(py::reserve_hint(o));
  py::for_each_item(o, [&](PyObject* item) {
    py::check_tuple(item, 6);
    LraSetArgs a;
    a.tuple = py::Ref::borrowed(item);
    a.tethered = py::extract<std::int64_t, 1>(PyTuple_GET_ITEM(item, 0));
    a.anchor_indices = py::extract<std::int64_t, 1>(PyTuple_GET_ITEM(item, 1));
    a.lengths = py::extract<double, 1>(PyTuple_GET_ITEM(item, 2));
    a.from_anchors = py::bool_of(PyTuple_GET_ITEM(item, 3));
    a.stiffness = py::f64_of(PyTuple_GET_ITEM(item, 4));
    a.slack = py::f64_of(PyTuple_GET_ITEM(item, 5));
    out.push_back(std::move(a));
  });
  return out;
}

// The three arrays must have equal length. Rest lengths and `held` are not checked, so a `held`
// beyond the last group's first index holds every group.
ConstraintSet read_constraint_set(const ConstraintSetArgs& a, std::uint64_t points) {
  ConstraintSet s;
  s.first = index_list(a.first, points);
  s.second = index_list(a.second, points);
  s.rest = value_list(a.rest);
  if (s.first.size() != s.second.size() || s.first.size() != s.rest.size())
    value_error("A constraint set's arrays differ in length");
  s.held = a.held;
  return s;
}

// anchor_indices are bounded by `points` whether they name anchor rows or cloth points, which fits
// because the step's anchor lists have exactly `points` rows.
vec<LraSet> read_lra_sets(std::span<const LraSetArgs> sets, std::uint64_t points) {
  vec<LraSet> out;
  out.reserve(sets.size());
  for (const LraSetArgs& a : sets) {
    LraSet s;
    s.tethered = index_list(a.tethered, points);
    s.anchor_indices = index_list(a.anchor_indices, points);
    s.lengths = value_list(a.lengths);
    if (s.tethered.size() != s.anchor_indices.size() || s.tethered.size() != s.lengths.size())
      value_error("An LRA set's arrays differ in length");
    s.from_anchors = a.from_anchors;
    s.stiffness = a.stiffness;
    s.slack = a.slack;
    out.push_back(std::move(s));
  }
  return out;
}

Solver read_solver_sets(std::uint64_t points, std::uint64_t fixed, const ConstraintSetArgs& stretch,
                        const ConstraintSetArgs& shear, const ConstraintSetArgs& fold, std::span<const LraSetArgs> lra,
                        const py::Array<std::int64_t, 2>& aero) {
  Solver s;
  // The shape is checked before any index is read. All corners are then converted in one flat run
  // of 3 x triangles indices (2 triangles give 6), and triangle t takes entries 3t to 3t+2.
  if (aero.dim(1) != 3) value_error("Aero triangles must be (triangles, 3)");
  auto rows = py::rows_from_array<std::int64_t, 3>(aero);
  // An empty array passes a null pointer with length 0 rather than touching rows[0].
  auto corners = py::indices_from_array({rows.empty() ? nullptr : rows[0].data(), 3 * rows.size()},
                                        static_cast<std::size_t>(points));
  s.aero.resize(rows.size());
  for (std::size_t t = 0; t < rows.size(); ++t) s.aero[t] = {corners[3 * t], corners[3 * t + 1], corners[3 * t + 2]};
  s.stretch = read_constraint_set(stretch, points);
  s.shear = read_constraint_set(shear, points);
  s.fold = read_constraint_set(fold, points);
  s.lra = read_lra_sets(lra, points);
  s.points = points;
  // `fixed` is stored as given, since it may exceed `points`.
  s.fixed = fixed;
  return s;
}

std::span<const P4> point_rows4_from_array(const py::Array<double, 2>& a, std::uint64_t n) {
  // Row lists must match exactly: n rows of 4 values.
  if (a.dim(1) != 4 || static_cast<std::uint64_t>(a.dim(0)) != n) value_error("Point rows must be (points, 4)");
  return py::rows_from_array<double, 4>(a);
}

std::span<const double> check_per_point_length(const py::Array<double, 1>& a, std::uint64_t n) {
  auto v = py::contiguous(a);
  // Longer arrays are accepted; only a shorter one is an error.
  if (v.size() < n) value_error("A per-point array is shorter than the cloth");
  return v;
}

// Reads thirteen arguments from `first` on, in the order of the step's signature. The arrays stay
// in the StepCall, so the spans in `k.in` remain valid while it lives.
StepCall read_step_inputs(py::Call& c, std::size_t first, const Solver& solver) {
  StepCall k;
  k.prev = c.array<double, 2>(first + 0);
  k.cur = c.array<double, 2>(first + 1);
  k.anchors = c.array<double, 2>(first + 2);
  k.anchors_prev = c.array<double, 2>(first + 3);
  k.normals = c.array<double, 2>(first + 4);
  k.in.new_origin = c.convert(first + 5, py::number_sequence<3>);
  k.packed = c.array<double, 1>(first + 6);
  k.collider_rows = c.array<double, 2>(first + 7);
  k.travel = c.array<double, 1>(first + 8);
  k.distances = c.array<double, 1>(first + 9);
  k.springs = c.array<double, 1>(first + 10);
  k.radii = c.array<double, 1>(first + 11);
  k.penetration = c.array<double, 1>(first + 12);
  const std::uint64_t n = solver.points;

  // Each collider row must have kPlacedColumns values and is decoded into a PlacedCollider in
  // `k.placed`, which `k.in.colliders` then views.
  if (k.collider_rows.dim(1) != static_cast<npy_intp>(colliders::kPlacedColumns))
    value_error("Collider rows have the wrong length");
  auto placed_rows = py::rows_from_array<double, colliders::kPlacedColumns>(k.collider_rows);
  k.placed.resize(placed_rows.size());
  for (std::size_t i = 0; i < placed_rows.size(); ++i) k.placed[i] = colliders::read_placed_row(placed_rows[i].data());
  k.in.colliders = k.placed;

  // Checks run in this order: per-point lengths, then row shapes, then the packed settings, so the
  // first one that fails decides the error raised.
  k.in.travel = check_per_point_length(k.travel, n);
  k.in.distances = check_per_point_length(k.distances, n);
  k.in.springs = check_per_point_length(k.springs, n);
  k.in.radii = check_per_point_length(k.radii, n);
  k.in.penetration = check_per_point_length(k.penetration, n);
  k.in.prev = point_rows4_from_array(k.prev, n);
  k.in.cur = point_rows4_from_array(k.cur, n);
  k.in.anchors = point_rows4_from_array(k.anchors, n);
  k.in.anchors_prev = point_rows4_from_array(k.anchors_prev, n);
  k.in.normals = point_rows4_from_array(k.normals, n);
  k.settings = unpack_solver_settings(py::contiguous(k.packed));
  return k;
}

}  // namespace vh::solver

namespace {
using namespace vh;
using namespace vh::py;
using namespace vh::solver;

VH_CLASS(Solver);

PyObject* Solver_new(Call& c) {
  const std::uint64_t points = c.u64(0);
  const std::uint64_t fixed = c.u64(1);
  auto stretch = c.convert(2, constraint_set_args);
  auto shear = c.convert(3, constraint_set_args);
  auto fold = c.convert(4, constraint_set_args);
  auto lra = c.convert(5, lra_set_args);
  auto aero = c.array<std::int64_t, 2>(6);
  // All checking and copying happens here, before the instance is made, so a bad argument leaves
  // no Solver.
  Solver s = read_solver_sets(points, fixed, stretch, shear, fold, lra, aero);
  return new_instance(Solver_class, std::move(s));
}
VH_CONSTRUCTOR(Solver, "Solver(points, fixed, stretch, shear, fold, lra, aero)");

PyObject* Solver_step(Call& c) {
  auto self = borrow<Solver>(c.self());
  StepCall call = read_step_inputs(c, 0, *self);
  // Each call gets a fresh set of work lists, and the rows come back as a new array.
  Buf<P4> rows = solver_step_buffers(*self, call.in, call.settings);
  return array_from_rows(std::move(rows)).release();
}
VH_METHOD(Solver, step,
          "step($self, prev, cur, anchors, anchors_prev, normals, new_origin, packed, colliders, travel, distances, "
          "springs, radii, penetration)");

}  // namespace

namespace vh::solver {
// Gives other files the Python class entry of Solver.
py::ClassEntry& solver_class() { return Solver_class; }
}  // namespace vh::solver

// Python class RbfSystem: factorised at construction, then solved for value columns and
// evaluated at points.
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "lib/classes.hpp"
#include "geometry/rbf/rbf.hpp"

namespace {
using namespace vh;
using namespace vh::py;

VH_CLASS(RbfSystem);

// Reads the controls as a 2-D float64 array and converts them to points, then factorises with the
// interpreter lock released. The factors are moved into the new instance.
PyObject* RbfSystem_new(Call& c) {
  auto controls = c.array<double, 2>(0);
  auto rows = points_from_array(controls);
  auto f = nogil([&] { return rbf::rbf_factorise(rows); });
  return new_instance(RbfSystem_class, std::move(f));
}
VH_CONSTRUCTOR(RbfSystem, "RbfSystem(controls)");

PyObject* RbfSystem_solve(Call& c) {
  auto self = borrow<rbf::RbfFactors>(c.self());
  auto values = c.array<double, 2>(0);
  // An empty array skips the contiguity check. Factorising needs at least one control, so an empty
  // array here means k = 0, and rbf_solve then returns zeros before reading the values.
  if (!values.empty() && !values.c_contiguous()) not_contiguous();
  const rbf::RbfFactors& f = *self;
  // Values must be n x k. The result is N x k with N = n + 4; e.g. 10 controls with 3 columns give
  // a (14, 3) array.
  if (static_cast<std::size_t>(values.dim(0)) != f.controls_count())
    value_error("Values must have one row per control point");
  const std::size_t k = static_cast<std::size_t>(values.dim(1));
  auto out = nogil([&] { return rbf::rbf_solve(f, values.ptr(), k); });
  return array_from_flat(std::move(out), f.size, k).release();
}
VH_METHOD(RbfSystem, solve, "solve($self, values)");

PyObject* RbfSystem_evaluate(Call& c) {
  auto self = borrow<rbf::RbfFactors>(c.self());
  auto points = c.array<double, 2>(0);
  auto coefficients = c.array<double, 2>(1);
  auto rows = points_from_array(points);
  // As in solve, an empty coefficients array skips the contiguity check. With N rows, empty means
  // k = 0, and rbf_evaluate returns before reading them because m * k is 0.
  if (!coefficients.empty() && !coefficients.c_contiguous()) not_contiguous();
  const rbf::RbfFactors& f = *self;
  if (static_cast<std::size_t>(coefficients.dim(0)) != f.size)
    value_error("Coefficients must match the RBF system size");
  // No coefficient columns give no value columns: an (m, 0) result.
  const std::size_t k = static_cast<std::size_t>(coefficients.dim(1));
  auto out = nogil([&] { return rbf::rbf_evaluate(f, rows, coefficients.ptr(), k); });
  // Gives one row per point and one column per coefficient column; zero points give a (0, k)
  // array.
  return array_from_flat(std::move(out), rows.size(), k).release();
}
VH_METHOD(RbfSystem, evaluate, "evaluate($self, points, coefficients)");

}  // namespace

// Probe entries of the limit propagation of one level and the hem raggedness (their module
// caller is the limit finish).
#include <cstdint>

#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "cloth/limits/limit_finish.hpp"
#include "cloth/limits/propagate.hpp"
#include "probe/probe.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;

// Reads the points, the triangles that index into those points, and one weight and one reach value
// per vertex. It then runs the limit propagation without the interpreter lock and returns the
// result as a 1-D array.
PyObject* limits_propagate(Call& c) {
  auto points = c.array<double, 2>(0);
  auto triangles = c.array<std::int64_t, 2>(1);
  auto weights = c.array<double, 1>(2);
  auto reach = c.array<double, 1>(3);
  auto rows = points_from_array(points);
  auto tris = mesh_triangles_from_array(rows.size(), triangles);
  auto w = contiguous(weights);
  auto r = contiguous(reach);
  // Only arrays that are too short are rejected. Longer weight or reach arrays are passed on
  // whole, so the propagation gets every entry given.
  if (w.size() < rows.size()) value_error("weights needs one entry per vertex");
  if (r.size() < rows.size()) value_error("reach needs one entry per vertex");
  // The lambda uses only rows, tris, w and r and no Python object, which is why it can run with
  // the lock released.
  auto out = nogil([&] { return limits::propagate_limits(rows, tris, w, r); });
  return array_from_vec(std::move(out)).release();
}
VH_PROBE(limits_propagate, "limits_propagate(points, triangles, weights, reach)");

// Returns the hem raggedness of the mesh for the given ytop and zback as a Python float. Argument
// 2 is ytop and argument 3 is zback.
PyObject* limits_hem_raggedness(Call& c) {
  auto points = c.array<double, 2>(0);
  auto triangles = c.array<std::int64_t, 2>(1);
  const double ytop = c.f64(2);
  const double zback = c.f64(3);
  auto rows = points_from_array(points);
  auto tris = mesh_triangles_from_array(rows.size(), triangles);
  // As in limits_propagate, only native data is used inside the lambda, so the computation runs
  // without the lock.
  const double r = nogil([&] { return fitted::hem_raggedness(rows, tris, ytop, zback); });
  return PyFloat_FromDouble(r);
}
VH_PROBE(limits_hem_raggedness, "limits_hem_raggedness(points, triangles, ytop, zback)");

}  // namespace
}  // namespace vh::probe

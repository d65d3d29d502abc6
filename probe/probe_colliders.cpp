// Probe entries of the shared conversions, the logical-order reader and the placed-collider
// read-back, which no public entry reaches on its own.
#include "simulation/colliders/colliders.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "lib/convert.hpp"
#include "probe/probe.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;

// `kind`: "seq3", "seq4", "f64", "u64" or "bool"; the converted value (a tuple for sequences).
PyObject* convert_value(Call& c) {
  const std::string kind = c.convert(1, text);
  if (kind == "seq3") {
    auto v = c.convert(0, number_sequence<3>);
    return Py_BuildValue("(ddd)", v[0], v[1], v[2]);
  }
  if (kind == "seq4") {
    auto v = c.convert(0, number_sequence<4>);
    return Py_BuildValue("(dddd)", v[0], v[1], v[2], v[3]);
  }
  if (kind == "f64") return PyFloat_FromDouble(c.convert(0, f64_of));
  if (kind == "u64") return PyLong_FromUnsignedLongLong(c.convert(0, u64_of));
  if (kind == "bool") return PyBool_FromLong(c.convert(0, bool_of));
  value_error("unknown conversion");
}
VH_PROBE(convert_value, "convert_value(value, kind)");

template <int ND>
PyObject* logical_flat(PyObject* o) {
  auto a = extract<double, ND>(o);
  auto g = logical_arg(a);
  Buf<double> out;
  nogil([&] {
    vec<double> copy;
    auto v = logical_values(g, copy);
    out = Buf<double>(v.size());
    std::copy(v.begin(), v.end(), out.begin());
  });
  return array_from_vec(std::move(out)).release();
}

// A float64 array of 1 to 4 dimensions as its values in logical order.
PyObject* logical_copy(Call& c) {
  PyObject* o = c.raw(0);
  const int nd = PyArray_Check(o) ? PyArray_NDIM(reinterpret_cast<PyArrayObject*>(o)) : 0;
  switch (nd) {
    case 1: return logical_flat<1>(o);
    case 2: return logical_flat<2>(o);
    case 3: return logical_flat<3>(o);
    case 4: return logical_flat<4>(o);
    default: value_error("logical_copy takes 1 to 4 dimensions");
  }
}
VH_PROBE(logical_copy, "logical_copy(a)");

// (n, 27) placed rows read back into records and written out again.
PyObject* placed_read_back(Call& c) {
  auto a = c.array<double, 2>(0);
  auto rows = rows_from_array<double, colliders::kPlacedColumns>(a);
  Buf<double> flat(rows.size() * colliders::kPlacedColumns);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const colliders::PlacedCollider p = colliders::read_placed_row(rows[i].data());
    colliders::write_placed_row(p, flat.data() + i * colliders::kPlacedColumns);
  }
  return array_from_flat(std::move(flat), rows.size(), colliders::kPlacedColumns).release();
}
VH_PROBE(placed_read_back, "placed_read_back(rows)");

// capsule_push_out of one point (the per-point step of the lifting).
PyObject* capsule_push_out(Call& c) {
  auto p = c.convert(0, number_sequence<3>);
  auto shapes = c.array<double, 2>(1);
  const double gap = c.f64(2);
  const double step = c.f64(3);
  auto rows = rows_from_array<double, 9>(shapes);
  auto caps = colliders::capsules_from_shapes(rows);
  const P3 q = colliders::capsule_push_out(p, caps, gap, step);
  return Py_BuildValue("(ddd)", q[0], q[1], q[2]);
}
VH_PROBE(capsule_push_out, "capsule_push_out(point, colliders, gap, step)");

}  // namespace
}  // namespace vh::probe

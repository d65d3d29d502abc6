/*
 * Reads the simulation writer's Python arguments: the seven template pieces become spans borrowed
 * from the tuple's bytes objects, and each 6-tuple of the collider sequence becomes one
 * NewHeadCollider, kept in sequence order.
 */
#include "cloth/guides/simulation_py.hpp"

#include "lib/convert.hpp"

namespace vh::guides {

RefSlices ref_slices_from_object(PyObject* o) {
  py::check_tuple(o, 7);
  RefSlices out;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = py::bytes_of(PyTuple_GET_ITEM(o, static_cast<Py_ssize_t>(i)));
  return out;
}

vec<NewHeadCollider> new_colliders_from_object(PyObject* o) {
  vec<NewHeadCollider> out;
  out.reserve(py::reserve_hint(o));
  py::for_each_item(o, [&](PyObject* item) {
    py::check_tuple(item, 6);
    NewHeadCollider c;
    // Every kind from 0 to 255 is kept here; the writer uses only colliders of kind 1 or 2 and
    // skips the rest.
    c.kind = py::u8_of(PyTuple_GET_ITEM(item, 0));
    c.centre = py::number_sequence<3>(PyTuple_GET_ITEM(item, 1));
    c.axis = py::number_sequence<3>(PyTuple_GET_ITEM(item, 2));
    c.r0 = py::f64_of(PyTuple_GET_ITEM(item, 3));
    c.r1 = py::f64_of(PyTuple_GET_ITEM(item, 4));
    c.half_length = py::f64_of(PyTuple_GET_ITEM(item, 5));
    out.push_back(c);
  });
  return out;
}

}  // namespace vh::guides

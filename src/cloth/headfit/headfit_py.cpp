// Head shapes as the Python tuples of the head colliders.
#include "cloth/headfit/headfit_py.hpp"

namespace vh::headfit {

namespace {
// Builds a new three-element float list from a point.
py::Ref float_list(const P3& v) {
  py::Ref list = py::check(PyList_New(3));
  // PyList_SET_ITEM takes over the reference without a check, so each float is released into its
  // slot.
  for (Py_ssize_t k = 0; k < 3; ++k) PyList_SET_ITEM(list.get(), k, py::check(PyFloat_FromDouble(v[k])).release());
  return list;
}
}  // namespace

py::Ref new_head_colliders(std::span<const HeadShape> shapes) {
  py::Ref list = py::check(PyList_New(static_cast<Py_ssize_t>(shapes.size())));
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    const HeadShape& s = shapes[i];
    py::Ref kind = py::check(PyLong_FromLong(s.kind));
    py::Ref centre = float_list(s.centre), axis = float_list(s.axis);
    py::Ref r0 = py::check(PyFloat_FromDouble(s.r0)), r1 = py::check(PyFloat_FromDouble(s.r1));
    py::Ref half = py::check(PyFloat_FromDouble(s.half_length));
    // PyTuple_Pack takes references of its own, so the six Refs still own theirs.
    py::Ref t = py::check(PyTuple_Pack(6, kind.get(), centre.get(), axis.get(), r0.get(), r1.get(), half.get()));
    // The tuple's reference moves into the list slot.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t.release());
  }
  return list;
}

}  // namespace vh::headfit

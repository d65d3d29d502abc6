#include "lib/convert.hpp"

#include "lib/module.hpp"

namespace vh::py {

BytesView::BytesView(PyObject* o) {
  if (PyObject_GetBuffer(o, &view_, PyBUF_C_CONTIGUOUS) < 0) {
    // Keep the interpreter's own error for objects without a buffer ("a bytes-like object is required").
    throw PyErrorSet{};
  }
  held_ = true;
}

BytesView::~BytesView() {
  if (held_) PyBuffer_Release(&view_);
}

void refuse_str_as_sequence(PyObject* o) {
  if (PyUnicode_Check(o)) raise(PyExc_TypeError, "A str is not accepted where a sequence is expected");
}

std::string text(PyObject* o) {
  if (!PyUnicode_Check(o)) raise(PyExc_TypeError, not_an_instance(o, "str").c_str());
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (s == nullptr) throw PyErrorSet{};
  return std::string(s, static_cast<std::size_t>(n));
}

Items sequence_items(PyObject* o) {
  refuse_str_as_sequence(o);
  if (!PySequence_Check(o)) raise(PyExc_TypeError, not_an_instance(o, "Sequence").c_str());
  Items out;
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) PyErr_Clear();
  else out.items.reserve(static_cast<std::size_t>(n));
  Ref it = check(PyObject_GetIter(o));
  while (true) {
    Ref item(PyIter_Next(it.get()));
    if (!item) {
      if (PyErr_Occurred()) throw PyErrorSet{};
      break;
    }
    out.items.push_back(std::move(item));
  }
  return out;
}

void check_tuple(PyObject* o, std::size_t k) {
  if (!PyTuple_Check(o)) raise(PyExc_TypeError, not_an_instance(o, "tuple").c_str());
  std::size_t n = static_cast<std::size_t>(PyTuple_GET_SIZE(o));
  if (n != k) {
    std::string t = "expected tuple of length " + std::to_string(k) + ", but got tuple of length " + std::to_string(n);
    raise(PyExc_ValueError, t.c_str());
  }
}

std::uint64_t u64_of(PyObject* o) {
  unsigned long long v;
  if (PyLong_Check(o)) {
    v = PyLong_AsUnsignedLongLong(o);
  } else {
    Ref idx = check(PyNumber_Index(o));
    v = PyLong_AsUnsignedLongLong(idx.get());
  }
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrorSet{};
  return v;
}

}  // namespace vh::py

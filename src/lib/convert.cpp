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
  if (held_ && !thread_ending()) PyBuffer_Release(&view_);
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

Ref sequence_iter(PyObject* o) {
  refuse_str_as_sequence(o);
  if (!PySequence_Check(o)) raise(PyExc_TypeError, not_an_instance(o, "Sequence").c_str());
  return check(PyObject_GetIter(o));
}

std::size_t reserve_hint(PyObject* o) {
  constexpr Py_ssize_t kMostReserved = 4096;
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) {
    PyErr_Clear();
    return 0;
  }
  return static_cast<std::size_t>(n < kMostReserved ? n : kMostReserved);
}

Items sequence_items(PyObject* o) {
  Items out;
  out.items.reserve(reserve_hint(o));
  for_each_item(o, [&](PyObject* item) { out.items.push_back(Ref::borrowed(item)); });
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

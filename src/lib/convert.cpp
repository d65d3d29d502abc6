/*
 * Converts Python arguments into native values. Wrong types raise TypeError, wrong lengths raise
 * ValueError and out-of-range numbers raise OverflowError; an error the interpreter already has
 * pending is passed on as PyErrorSet. A BytesView holds an exported buffer until its destructor
 * releases it. Sequences are read one item at a time through an iterator, and the length they
 * report is used only for early checks and a capped reserve.
 */
#include "lib/convert.hpp"

#include "lib/module.hpp"

namespace vh::py {

BytesView::BytesView(PyObject* o) {
  // The C-contiguous request refuses non-contiguous exports such as a stepped memoryview slice, so
  // bytes() can treat buf as len consecutive bytes.
  if (PyObject_GetBuffer(o, &view_, PyBUF_C_CONTIGUOUS) < 0) {
    // Keep the interpreter's own error for objects without a buffer ("a bytes-like object is required").
    throw PyErrorSet{};
  }
  // Only a view that acquired a buffer releases it; a default view stays false, and the move
  // constructor clears the source's flag so each buffer is released once.
  held_ = true;
}

BytesView::~BytesView() {
  if (held_ && !thread_ending()) PyBuffer_Release(&view_);
}

void refuse_str_as_sequence(PyObject* o) {
  if (PyUnicode_Check(o)) raise(PyExc_TypeError, "A str is not accepted where a sequence is expected");
}

std::span<const std::uint8_t> bytes_of(PyObject* o) {
  if (!PyBytes_Check(o)) raise(PyExc_TypeError, not_an_instance(o, "bytes").c_str());
  // The span points into the bytes object's own storage with no copy, so it stays valid only while
  // the object is alive.
  return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o)), static_cast<std::size_t>(PyBytes_GET_SIZE(o))};
}

std::string text(PyObject* o) {
  if (!PyUnicode_Check(o)) raise(PyExc_TypeError, not_an_instance(o, "str").c_str());
  Py_ssize_t n = 0;
  // Taking the size lets embedded NUL characters survive into the std::string; a null result means
  // UTF-8 encoding failed, for example on lone surrogates, with the error already set.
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
  // A negative size means the object reports no length; the error is cleared so reading can still
  // go on through the iterator.
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) {
    PyErr_Clear();
    return 0;
  }
  // Example: a reported length of 10000 reserves 4096 slots, a length of 3 reserves 3.
  return static_cast<std::size_t>(n < kMostReserved ? n : kMostReserved);
}

Items sequence_items(PyObject* o) {
  Items out;
  out.items.reserve(reserve_hint(o));
  for_each_item(o, [&](PyObject* item) { out.items.push_back(Ref::borrowed(item)); });
  return out;
}

void sequence_length_error(std::size_t expected, std::size_t got) {
  std::string t = "expected a sequence of length " + std::to_string(expected) + " (got " + std::to_string(got) + ")";
  raise(PyExc_ValueError, t.c_str());
}

void expect_sequence_length(PyObject* o, std::size_t n) {
  refuse_str_as_sequence(o);
  if (!PySequence_Check(o)) raise(PyExc_TypeError, not_an_instance(o, "Sequence").c_str());
  const Py_ssize_t len = PySequence_Size(o);
  if (len < 0) {
    PyErr_Clear();  // no length: the items are counted as read
    return;
  }
  if (static_cast<std::size_t>(len) != n) sequence_length_error(n, static_cast<std::size_t>(len));
}

double f64_of(PyObject* o) {
  const double v = PyFloat_AsDouble(o);
  // -1.0 is also a valid result, so it counts as a failure only when an error is pending.
  if (v == -1.0 && PyErr_Occurred()) throw PyErrorSet{};
  return v;
}

std::uint64_t u64_of(PyObject* o) {
  Ref held;
  if (!PyLong_Check(o)) {
    // A non-int object goes through __index__; held keeps the resulting int alive until it has
    // been read.
    held = check(PyNumber_Index(o));
    o = held.get();
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(o);
  // The all-ones value is also a valid result, so it is checked together with the pending error;
  // negative ints fail inside CPython with OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrorSet{};
  return v;
}

std::uint8_t u8_of(PyObject* o) {
  Ref held;
  if (!PyLong_Check(o)) {
    held = check(PyNumber_Index(o));
    o = held.get();
  }
  int overflow = 0;
  // Example: 300 gives v=300 with overflow 0 and is too large; 2**70 sets overflow to 1; -5 is too
  // small.
  const long v = PyLong_AsLongAndOverflow(o, &overflow);
  if (v == -1 && overflow == 0 && PyErr_Occurred()) throw PyErrorSet{};
  if (overflow > 0 || v > 255) raise(PyExc_OverflowError, "number too large to fit in target type");
  if (overflow < 0 || v < 0) raise(PyExc_OverflowError, "number too small to fit in target type");
  return static_cast<std::uint8_t>(v);
}

bool bool_of(PyObject* o) {
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  // A NumPy bool scalar is accepted, but integers, NumPy integers included, are not.
  if (PyArray_IsScalar(o, Bool)) return PyArrayScalar_VAL(o, Bool) != 0;
  raise(PyExc_TypeError, not_an_instance(o, "bool").c_str());
}

void check_tuple(PyObject* o, std::size_t k) {
  if (!PyTuple_Check(o)) raise(PyExc_TypeError, not_an_instance(o, "tuple").c_str());
  // GET_SIZE does no checking of its own, so it is read only after the tuple check above.
  std::size_t n = static_cast<std::size_t>(PyTuple_GET_SIZE(o));
  if (n != k) {
    std::string t = "expected tuple of length " + std::to_string(k) + ", but got tuple of length " + std::to_string(n);
    raise(PyExc_ValueError, t.c_str());
  }
}

}  // namespace vh::py

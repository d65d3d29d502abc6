// The one include for the interpreter and NumPy C APIs, plus small owning references.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL VH_NUMPY_ARRAY_API
#ifndef VH_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

#include <utility>

namespace vh::py {

// True on a thread that the interpreter is ending: at shutdown, a thread that takes the
// interpreter lock back is unwound instead of resuming (see `nogil`). That unwind runs our
// destructors without the lock, so they must leave Python objects alone (the references are
// dropped with the thread, as a C frame's would be).
inline thread_local bool t_thread_ending = false;
inline bool thread_ending() noexcept { return t_thread_ending; }

// Thrown when a Python exception is already set; the entry returns NULL.
struct PyErrorSet {};

[[noreturn]] inline void throw_set() { throw PyErrorSet{}; }
[[noreturn]] inline void raise(PyObject* type, const char* text) {
  PyErr_SetString(type, text);
  throw PyErrorSet{};
}

// Owned reference.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* o) : o_(o) {}  // steals
  static Ref borrowed(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& r) noexcept : o_(std::exchange(r.o_, nullptr)) {}
  Ref& operator=(Ref&& r) noexcept {
    if (this != &r) {
      if (!thread_ending()) Py_XDECREF(o_);
      o_ = std::exchange(r.o_, nullptr);
    }
    return *this;
  }
  ~Ref() {
    if (!thread_ending()) Py_XDECREF(o_);
  }
  PyObject* get() const { return o_; }
  PyObject* release() { return std::exchange(o_, nullptr); }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  PyObject* o_ = nullptr;
};

// Checks a new reference from the C API: NULL means a Python error is set.
inline Ref check(PyObject* o) {
  if (o == nullptr) throw PyErrorSet{};
  return Ref(o);
}

}  // namespace vh::py

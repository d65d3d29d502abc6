// Module-wide objects: the exception types, class type objects and the exec order.
#pragma once
#include <string>

#include "core/errors.hpp"
#include "lib/python.hpp"

namespace vh::py {

// The exception types, created once per process on first use (NULL with an error set on failure).
PyObject* exception_type(ErrorKind kind);  // TooLittleHair / EmptyStrip
PyObject* panic_exception_type();

// Imports the NumPy C API table (0, or -1 with the error set).
int import_numpy_api();

// While alive, entering the module from this thread is an internal fault.
struct TraverseScope {
  TraverseScope();
  ~TraverseScope();
};

// "'<type>' object is not an instance of '<what>'" (or "'None' is not an instance of ...").
std::string not_an_instance(PyObject* o, const char* what);

}  // namespace vh::py

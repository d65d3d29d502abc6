// The road of a call: one declaration per entry gives argument matching with the
// interpreter's own TypeError texts, the text signature, conversions with the note naming the
// parameter, the release of the interpreter lock around the work, and the error mapping
// (UserError -> ValueError & co., InternalFault -> PanicException).
//
// Defining a module function (see strands/strands_py.cpp for a full example):
//
//   static PyObject* strand_lengths(vh::py::Call& c) {
//     auto points = c.array<double, 2>(0);         // conversions in parameter order
//     auto counts = c.array<std::int64_t, 1>(1);
//     ... checks (vh::value_error) ...
//     auto out = vh::py::nogil([&] { return native_work(...); });
//     return vh::py::to_numpy(std::move(out)).release();
//   }
//   VH_FUNCTION(strand_lengths, "strand_lengths(points, counts)");
//
// The name must also stand in the exec-order table of lib/module.cpp.
#pragma once
#include <cxxabi.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "lib/python.hpp"

namespace vh::py {

// A parsed parameter list. `text` is the signature as written in the docs, e.g.
// "query($self, points, k=1, reach=...)"; `display` is the name used in messages, e.g.
// "PointTree.query".
struct Signature {
  std::string display;
  std::string doc;                  // text signature + "\n--\n\n"
  std::vector<std::string> params;  // without $self
  std::vector<PyObject*> interned;  // interned parameter names (kept for the process life)
  mutable std::atomic<bool> names_ready{false};  // `interned` filled (once, by the first call)
  std::size_t required = 0;
  Signature(std::string display_name, const char* text);
};

constexpr std::size_t kMaxParams = 32;

class Call {
 public:
  Call(const Signature& sig, PyObject* self) : sig_(sig), self_(self) {}
  Call(const Call&) = delete;

  // Matches fast-call arguments (positional array plus keyword names tuple).
  void match_fast(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
  // Matches an argument tuple and keyword dict (constructors).
  void match_tuple(PyObject* args, PyObject* kwargs);

  PyObject* self() const { return self_; }
  const Signature& signature() const { return sig_; }
  // The raw argument: NULL when not given (the parameter's default applies).
  PyObject* raw(std::size_t i) const { return slots_[i]; }
  // True when the argument is given and is not None (None is the same as leaving it out).
  bool present(std::size_t i) const { return slots_[i] != nullptr && slots_[i] != Py_None; }

  // Runs `conv(obj)`; a failure keeps its type and message and gains the note
  // "while processing '<parameter>'".
  template <class F>
  auto convert(std::size_t i, F&& conv) -> decltype(conv(static_cast<PyObject*>(nullptr))) {
    try {
      return conv(slots_[i]);
    } catch (PyErrorSet&) {
      note_parameter(i);
      throw;
    } catch (UserError& e) {
      set_user_error(e);
      note_parameter(i);
      throw PyErrorSet{};
    }
  }

  // Common conversions (defined in lib/convert.hpp / arrays.hpp).
  template <class T, int ND>
  auto array(std::size_t i);
  template <class T, int ND>
  auto array_mut(std::size_t i);
  template <class T, int ND>
  auto opt_array(std::size_t i);
  std::int64_t i64(std::size_t i);
  std::int64_t i64_or(std::size_t i, std::int64_t dflt) { return present(i) ? i64(i) : dflt; }
  std::uint64_t u64(std::size_t i);
  double f64(std::size_t i);
  double f64_or(std::size_t i, double dflt) { return present(i) ? f64(i) : dflt; }
  bool boolean(std::size_t i);

  void note_parameter(std::size_t i) const;
  static void set_user_error(const UserError& e);

 private:
  [[noreturn]] void type_error(const std::string& text) const;
  void fill_keyword(PyObject* name, PyObject* value, Py_ssize_t nargs);
  void finish(Py_ssize_t nargs);

  const Signature& sig_;
  PyObject* self_;
  PyObject* slots_[kMaxParams] = {};
  Ref kwargs_items_;  // match_tuple's snapshot of the keyword dict: holds the values in slots_
};

using Body = PyObject* (*)(Call&);

// Runs a body behind the fault guard: every C++ error becomes the matching Python error.
PyObject* run_guarded(const Signature& sig, PyObject* self, Body body, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames);
PyObject* run_guarded_tuple(const Signature& sig, PyObject* self, Body body, PyObject* args, PyObject* kwargs);
// Converts the C++ exception in flight into the pending Python error (inside a catch block).
void set_error_from_current_exception();
// Sets PanicException(text).
void set_panic(const std::string& text);

// Releases the interpreter lock while `f` runs and returns its result; an exception of `f`
// passes through with the lock retaken.
//
// Taking the lock back can end the thread: when the interpreter shuts down, it ends a thread
// that asks for the lock by unwinding it (a forced unwind, not an exception). That unwind must
// reach the thread's start with nothing in the way, so it never starts inside a destructor (a
// noexcept frame) or a catch handler, and every catch-all on its road rethrows it
// (`catch (abi::__forced_unwind&) { throw; }` first).
void retake_lock(PyThreadState* state);

#ifdef VH_TEST_PROBE
// Test builds record which entries release the lock (the probe's `lock_releases` lists them),
// so the suite can check that every such entry is driven against concurrent writes.
void note_lock_release();
std::vector<std::string> lock_release_entries();
#endif

// Marks a function with a handler that rethrows the forced unwind: that unwind has no exception
// object, so the handler binds a null reference, which the sanitizer build's null check reports.
#define VH_PASSES_FORCED_UNWIND __attribute__((no_sanitize("null")))

template <class F>
VH_PASSES_FORCED_UNWIND auto nogil(F&& f) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<R>, "nogil bodies return values");
#ifdef VH_TEST_PROBE
  note_lock_release();
#endif
  PyThreadState* state = PyEval_SaveThread();
  std::exception_ptr error;
  if constexpr (std::is_void_v<R>) {
    try {
      f();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      error = std::current_exception();
    }
    retake_lock(state);
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<R> out;
    try {
      out.emplace(f());
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      error = std::current_exception();
    }
    retake_lock(state);
    if (error) std::rethrow_exception(error);
    return std::move(*out);
  }
}

// --- registration -----------------------------------------------------------------------

struct FunctionEntry {
  const char* name;
  Signature sig;
  Body body;
  PyMethodDef def;
};

// Registers a module function under its name (the exec step adds it in table order).
void register_function(FunctionEntry* entry, PyCFunctionFastWithKeywords trampoline_address);
FunctionEntry* find_function(const std::string& name);
std::vector<std::string> registered_function_names();

template <FunctionEntry* E>
PyObject* function_trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_guarded(E->sig, self, E->body, args, nargs, kwnames);
}

struct FunctionRegistrar {
  FunctionRegistrar(FunctionEntry* e, PyCFunctionFastWithKeywords t) { register_function(e, t); }
};

}  // namespace vh::py

// Defines the module function NAME whose body is the function `NAME(vh::py::Call&)`.
#define VH_FUNCTION(NAME, TEXT_SIGNATURE)                                                          \
  static ::vh::py::FunctionEntry NAME##_entry{#NAME, ::vh::py::Signature(#NAME, TEXT_SIGNATURE), &NAME, {}}; \
  static const ::vh::py::FunctionRegistrar NAME##_registrar{                                       \
      &NAME##_entry, static_cast<PyCFunctionFastWithKeywords>(&::vh::py::function_trampoline<&NAME##_entry>)}

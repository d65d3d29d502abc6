/*
 * Parses text signatures into parameter lists and matches each call's arguments into a fixed array
 * of slots, raising TypeErrors worded as the interpreter words them. It also runs entry bodies
 * behind a guard that turns every C++ exception into a pending Python error, and keeps the table
 * of module functions. A trampoline calls run_guarded or run_guarded_tuple, which refuses entry
 * during a garbage-collector traversal on the thread, builds a Call, matches arguments, then runs
 * the body. Matching interns the parameter names first, because fill_keyword looks names up by
 * identity before it compares by value.
 */
#include "lib/call.hpp"

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <new>
#include <stdexcept>

#include "lib/convert.hpp"
#include "lib/module.hpp"

namespace vh::py {

// --- signatures -------------------------------------------------------------------------

Signature::Signature(std::string display_name, const char* text) : display(std::move(display_name)) {
  // The "\n--\n\n" suffix is the separator that lets the interpreter split the text signature from
  // the docstring, giving functions a readable __text_signature__.
  doc = std::string(text) + "\n--\n\n";
  const char* open = std::strchr(text, '(');
  const char* close = std::strrchr(text, ')');
  // Without a well-formed pair of parentheses the signature keeps no parameters, so every call
  // with arguments fails in finish.
  if (open == nullptr || close == nullptr || close < open) return;
  std::string inner(open + 1, close);
  // Bracket depth keeps commas inside a default such as "(1, 2)" from splitting the parameter.
  int depth = 0;
  std::string cur;
  bool seen_default = false;
  auto flush = [&] {
    std::size_t b = cur.find_first_not_of(' ');
    std::size_t e = cur.find_last_not_of(' ');
    std::string item = b == std::string::npos ? std::string() : cur.substr(b, e - b + 1);
    cur.clear();
    // The $self marker is dropped, so slot indices count from the first real parameter.
    if (item.empty() || item == "$self") return;
    std::size_t eq = item.find('=');
    std::string name = item.substr(0, eq);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    params.push_back(name);
    // Only parameters before the first default count as required: "query($self, points, k=1,
    // reach=...)" gives params points, k, reach and required 1.
    if (eq == std::string::npos) {
      if (!seen_default) ++required;
    } else {
      seen_default = true;
    }
  };
  for (char ch : inner) {
    if (ch == '(' || ch == '[' || ch == '{') ++depth;
    if (ch == ')' || ch == ']' || ch == '}') --depth;
    if (ch == ',' && depth == 0) {
      flush();
    } else {
      cur.push_back(ch);
    }
  }
  // The text after the last comma is never followed by one, so it is flushed here.
  flush();
}

// --- argument matching ------------------------------------------------------------------

void Call::type_error(const std::string& text) const {
  PyErr_SetString(PyExc_TypeError, text.c_str());
  throw PyErrorSet{};
}

void Call::fill_keyword(PyObject* name, PyObject* value, Py_ssize_t nargs) {
  const std::size_t n = sig_.params.size();
  std::size_t j = n;
  for (std::size_t k = 0; k < n; ++k) {
    // Pointer equality is the common case, because keyword names written in source code are
    // interned by the interpreter.
    if (sig_.interned[k] == name) {
      j = k;
      break;
    }
  }
  if (j == n) {
    // Keys built at run time, such as those from a ** dict, may be equal strings with another
    // address, so they are compared by value.
    for (std::size_t k = 0; k < n; ++k) {
      int eq = PyUnicode_Compare(name, sig_.interned[k]);
      // PyUnicode_Compare signals failure as -1 with an error set, and -1 is also a valid "less
      // than" result, so both are checked.
      if (eq == -1 && PyErr_Occurred()) throw PyErrorSet{};
      if (eq == 0) {
        j = k;
        break;
      }
    }
  }
  // The key is decoded before the checks because both error texts quote it.
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name, &len);
  if (utf8 == nullptr) throw PyErrorSet{};
  std::string key(utf8, static_cast<std::size_t>(len));
  if (j == n) type_error(sig_.display + "() got an unexpected keyword argument '" + key + "'");
  // A keyword for a slot already filled positionally is rejected: f(1, points=2) names 'points'
  // twice.
  if (slots_[j] != nullptr) type_error(sig_.display + "() got multiple values for argument '" + key + "'");
  slots_[j] = value;
}

// The names are interned by an entry's first call. On a free-threaded interpreter first calls
// may come from several threads at once: one fills the list under the lock, the others wait for
// it (a PyMutex lets the waiting threads detach from the interpreter meanwhile), and once the
// list is complete it is only read.
static void intern_names(const Signature& sig) {
  // The acquire load pairs with the release store below, so a thread that sees true also sees the
  // filled vector.
  if (sig.names_ready.load(std::memory_order_acquire)) return;
  static PyMutex mutex{};
  struct Locked {
    Locked() { PyMutex_Lock(&mutex); }
    ~Locked() { PyMutex_Unlock(&mutex); }
  } locked;
  // Checked again under the lock, because another thread may have filled the list while this one
  // waited.
  if (sig.names_ready.load(std::memory_order_relaxed)) return;
  std::vector<PyObject*> names;
  names.reserve(sig.params.size());
  for (const auto& p : sig.params) {
    PyObject* s = PyUnicode_InternFromString(p.c_str());
    if (s == nullptr) throw PyErrorSet{};
    names.push_back(s);  // kept for the life of the process
  }
  const_cast<std::vector<PyObject*>&>(sig.interned) = std::move(names);
  // Set only after every name is interned. A failure part way throws first and leaves the flag
  // false, so the next call retries.
  sig.names_ready.store(true, std::memory_order_release);
}

void Call::finish(Py_ssize_t nargs) {
  const std::size_t n = sig_.params.size();
  // With n=3 and required=1, four positionals give "takes from 1 to 3 positional arguments but 4
  // were given".
  if (static_cast<std::size_t>(nargs) > n) {
    const std::size_t defaults = n - sig_.required;
    std::string sig;
    bool plural;
    if (defaults) {
      plural = true;
      sig = "from " + std::to_string(sig_.required) + " to " + std::to_string(n);
    } else {
      plural = n != 1;
      sig = std::to_string(n);
    }
    type_error(sig_.display + "() takes " + sig + " positional argument" + (plural ? "s" : "") + " but " +
               std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given");
  }
  // Only the leading required slots must be filled; later ones fall back to their defaults as
  // null.
  std::vector<const std::string*> missing;
  for (std::size_t j = 0; j < sig_.required; ++j)
    if (slots_[j] == nullptr) missing.push_back(&sig_.params[j]);
  if (!missing.empty()) {
    std::string names;
    const std::size_t k = missing.size();
    for (std::size_t i = 0; i < k; ++i) {
      // Two names read "'a' and 'b'", three read "'a', 'b', and 'c'".
      if (i > 0) names += k == 2 ? " and " : (i + 1 == k ? ", and " : ", ");
      names += "'" + *missing[i] + "'";
    }
    type_error(sig_.display + "() missing " + std::to_string(k) + " required positional argument" +
               (k == 1 ? "" : "s") + ": " + names);
  }
}

void Call::match_fast(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  intern_names(sig_);
  const std::size_t n = sig_.params.size();
  // Extra positionals are not copied past the parameter list; finish reports them instead.
  const std::size_t take = static_cast<std::size_t>(nargs) < n ? static_cast<std::size_t>(nargs) : n;
  for (std::size_t j = 0; j < take; ++j) slots_[j] = args[j];
  if (kwnames != nullptr) {
    Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
    // In the fast-call layout, keyword values follow the positionals in the same array, in kwnames
    // order.
    for (Py_ssize_t k = 0; k < nk; ++k) fill_keyword(PyTuple_GET_ITEM(kwnames, k), args[nargs + k], nargs);
  }
  finish(nargs);
}

void Call::match_tuple(PyObject* args, PyObject* kwargs) {
  intern_names(sig_);
  // A null args tuple counts as no positionals.
  const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  const std::size_t n = sig_.params.size();
  const std::size_t take = static_cast<std::size_t>(nargs) < n ? static_cast<std::size_t>(nargs) : n;
  for (std::size_t j = 0; j < take; ++j) slots_[j] = PyTuple_GET_ITEM(args, j);
  if (kwargs != nullptr) {
    // A snapshot of the items, held for the call: the dict is the caller's, and another thread
    // may change it while the body runs with the values taken from it.
    kwargs_items_ = check(PyDict_Items(kwargs));
    const Py_ssize_t nk = PyList_GET_SIZE(kwargs_items_.get());
    for (Py_ssize_t k = 0; k < nk; ++k) {
      PyObject* pair = PyList_GET_ITEM(kwargs_items_.get(), k);
      PyObject* key = PyTuple_GET_ITEM(pair, 0);
      // The fast-call path needs no such check, but a ** dict may hold non-string keys.
      if (!PyUnicode_Check(key)) type_error(sig_.display + "() keywords must be strings");
      fill_keyword(key, PyTuple_GET_ITEM(pair, 1), nargs);
    }
  }
  finish(nargs);
}

void Call::note_parameter(std::size_t i) const {
  // Without a pending exception there is nothing to annotate.
  PyObject* exc = PyErr_GetRaisedException();
  if (exc == nullptr) return;
  std::string note = "while processing '" + sig_.params[i] + "'";
  PyObject* r = PyObject_CallMethod(exc, "add_note", "s", note.c_str());
  if (r == nullptr) {
    // Keep the original error; the note is a courtesy.
    PyErr_Clear();
  } else {
    Py_DECREF(r);
  }
  // Whether or not the note was added, the original exception is set pending again.
  PyErr_SetRaisedException(exc);
}

// --- errors -----------------------------------------------------------------------------

// A failed allocation (or a container asked for more than it can hold) leaves the call with
// this sentence rather than an empty MemoryError.
static constexpr const char* kOutOfMemory = "The call needs more memory than could be allocated";

void Call::set_user_error(const UserError& e) {
  switch (e.kind) {
    case ErrorKind::Value:
      PyErr_SetString(PyExc_ValueError, e.message.c_str());
      break;
    case ErrorKind::Memory:
      PyErr_SetString(PyExc_MemoryError, e.message.c_str());
      break;
    case ErrorKind::TooLittleHair:
    case ErrorKind::EmptyStrip: {
      // Like set_panic, an error is set only when the type object is obtained.
      PyObject* type = exception_type(e.kind);
      if (type != nullptr) PyErr_SetString(type, e.message.c_str());
      break;
    }
  }
}

void set_panic(const std::string& text) {
  PyObject* type = panic_exception_type();
  if (type == nullptr) return;  // the creation's own error is pending
  PyErr_SetString(type, text.c_str());
}

// Rethrowing the exception in flight lets the handlers dispatch on its type, so this must run
// inside a catch block.
VH_PASSES_FORCED_UNWIND void set_error_from_current_exception() {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended: not an error to report
  } catch (PyErrorSet&) {
    // PyErrorSet means a Python error should already be pending. If none is, a panic is set so the
    // caller never returns null without an error.
    if (!PyErr_Occurred()) set_panic("an error was raised without an exception object");
  } catch (UserError& e) {
    Call::set_user_error(e);
  } catch (InternalFault& f) {
    set_panic(f.message);  // already reported where it happened
  } catch (std::bad_alloc&) {
    PyErr_SetString(PyExc_MemoryError, kOutOfMemory);
  } catch (std::length_error&) {
    PyErr_SetString(PyExc_MemoryError, kOutOfMemory);
  } catch (std::exception& e) {
    // Unexpected standard exceptions are reported as faults before becoming a PanicException.
    report_fault(e.what(), std::source_location::current());
    set_panic(e.what());
  } catch (...) {
    const char* text = "native code met an internal fault without a message";
    report_fault(text, std::source_location::current());
    set_panic(text);
  }
}

// If PyEval_RestoreThread unwinds the thread, `returned` stays false and the mark's destructor
// sets t_thread_ending.
void retake_lock(PyThreadState* state) {
  // Marks the thread as ending when the interpreter unwinds it from inside the call below.
  struct EndingMark {
    bool returned = false;
    ~EndingMark() {
      if (!returned) t_thread_ending = true;
    }
  } mark;
  PyEval_RestoreThread(state);
  mark.returned = true;
}

// Set by TraverseScope for its lifetime; check_entry uses it to reject any entry made from inside
// a traversal.
static thread_local bool t_in_traverse = false;

TraverseScope::TraverseScope() { t_in_traverse = true; }
TraverseScope::~TraverseScope() { t_in_traverse = false; }

static void check_entry() {
  if (t_in_traverse) [[unlikely]]
    fault("the module was entered while one of its garbage-collector traversals ran on this thread");
}

namespace {
#ifdef VH_TEST_PROBE
// In probe builds each thread records its running entry, and EntryMark restores the previous one
// so that nested entries unwind correctly.
thread_local const Signature* tl_entry = nullptr;
std::mutex released_mutex;
std::set<std::string> released_entries;
// Marks the entry running on this thread for the lock-release record.
struct EntryMark {
  const Signature* prev;
  explicit EntryMark(const Signature& s) : prev(std::exchange(tl_entry, &s)) {}
  ~EntryMark() { tl_entry = prev; }
};
#else
struct EntryMark {
  explicit EntryMark(const Signature&) {}
};
#endif
}  // namespace

#ifdef VH_TEST_PROBE
void note_lock_release() {
  std::lock_guard<std::mutex> hold(released_mutex);
  // "?" marks a lock release made outside any guarded entry.
  released_entries.insert(tl_entry ? tl_entry->display : std::string("?"));
}
std::vector<std::string> lock_release_entries() {
  std::lock_guard<std::mutex> hold(released_mutex);
  // The set returns the names sorted and without duplicates.
  return {released_entries.begin(), released_entries.end()};
}
#endif

VH_PASSES_FORCED_UNWIND PyObject* run_guarded(const Signature& sig, PyObject* self, Body body, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  // The mark is made outside the try, so it stays in place while the error is converted.
  EntryMark mark(sig);
  try {
    check_entry();
    Call call(sig, self);
    call.match_fast(args, nargs, kwnames);
    // The body's result, a new reference or null with an error set, passes straight to the
    // interpreter.
    return body(call);
  } catch (abi::__forced_unwind&) {
    // The forced unwind must reach the thread's start, so it skips the conversion below.
    throw;
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// Same guard for the tuple-and-dict convention that constructors use.
VH_PASSES_FORCED_UNWIND PyObject* run_guarded_tuple(const Signature& sig, PyObject* self, Body body, PyObject* args, PyObject* kwargs) {
  EntryMark mark(sig);
  try {
    check_entry();
    Call call(sig, self);
    call.match_tuple(args, kwargs);
    return body(call);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// --- scalar conversions -----------------------------------------------------------------

static std::string type_qualname(PyObject* o) {
  if (o == Py_None) return "None";
  // If the qualified name cannot be had, the error is cleared and the C-level tp_name is used
  // instead.
  PyObject* q = PyType_GetQualName(Py_TYPE(o));
  if (q == nullptr) {
    PyErr_Clear();
    return Py_TYPE(o)->tp_name;
  }
  const char* s = PyUnicode_AsUTF8(q);
  std::string out = s ? s : Py_TYPE(o)->tp_name;
  Py_DECREF(q);
  return out;
}

std::string not_an_instance(PyObject* o, const char* what) {
  if (o == Py_None) return std::string("'None' is not an instance of '") + what + "'";
  return "'" + type_qualname(o) + "' object is not an instance of '" + what + "'";
}

std::int64_t Call::i64(std::size_t i) {
  return convert(i, [](PyObject* o) -> std::int64_t {
    // -1 is both a valid value and the error marker, so PyErr_Occurred tells them apart.
    long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) throw PyErrorSet{};
    return v;
  });
}

std::uint64_t Call::u64(std::size_t i) { return convert(i, u64_of); }

double Call::f64(std::size_t i) { return convert(i, f64_of); }

bool Call::boolean(std::size_t i) { return convert(i, bool_of); }

// --- function registry ------------------------------------------------------------------

static std::map<std::string, FunctionEntry*>& function_table() {
  // A function-local static is built on first use, so registrars running during static
  // initialization in other translation units find it ready.
  static std::map<std::string, FunctionEntry*> table;
  return table;
}

void register_function(FunctionEntry* e, PyCFunctionFastWithKeywords t) {
  e->def.ml_name = e->name;
  // The fast-call function is stored in the PyCFunction slot; the flags below tell the interpreter
  // its real convention.
  e->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(t));
  e->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
  // The docstring points into the entry's Signature, so the entry must outlive the method
  // definition.
  e->def.ml_doc = e->sig.doc.c_str();
  // A second registration under the same name replaces the first.
  function_table()[e->name] = e;
}

FunctionEntry* find_function(const std::string& name) {
  auto it = function_table().find(name);
  return it == function_table().end() ? nullptr : it->second;
}

std::vector<std::string> registered_function_names() {
  std::vector<std::string> out;
  // The map keeps its keys ordered, so the names come out sorted.
  for (auto& [k, v] : function_table()) out.push_back(k);
  return out;
}

}  // namespace vh::py

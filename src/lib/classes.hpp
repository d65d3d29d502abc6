// Classes: heap types built from specs ("builtins.<Name>"), always GC-tracked, never
// subclassable, with a native value owned by each instance and a borrow flag that gives
// "Already mutably borrowed" / "Already borrowed" to conflicting calls.
//
//   struct TreeNative { ... };
//   VH_CLASS(PointTree);
//   static PyObject* PointTree_new(vh::py::Call& c) {           // c.self() is the type
//     ... return vh::py::new_instance<TreeNative>(PointTree_class, std::move(native));
//   }
//   VH_CONSTRUCTOR(PointTree, "PointTree(points)");
//   static PyObject* PointTree_query(vh::py::Call& c) {
//     auto self = vh::py::borrow<TreeNative>(c.self());        // shared for the call
//     ...
//   }
//   VH_METHOD(PointTree, query, "query($self, points, k=1, reach=...)");
//
// Members keep the order in which their macros stand in the file.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/call.hpp"
#include "lib/module.hpp"

namespace vh::py {

struct ObjectHead {
  PyObject_HEAD
  std::atomic<std::int64_t> borrow;  // -1: exclusive; n > 0: n shared holders
  void* value;
  void (*drop)(void*);
};

template <class T>
struct Object : ObjectHead {
  T& native() { return *static_cast<T*>(value); }
};

struct ClassEntry {
  const char* name;
  std::string spec_name;        // "builtins.<Name>"
  std::string doc;              // constructor text signature + "\n--\n\n", or empty
  std::unique_ptr<Signature> ctor_sig;
  Body ctor = nullptr;
  void* new_fn = nullptr;       // tp_new
  bool gc_visit_self = false;   // classes with a traverse step of their own
  std::vector<std::unique_ptr<Signature>> sigs;
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> getset;
  std::vector<std::pair<const char*, PyObject* (*)()>> class_attrs;
  std::vector<PyType_Slot> extra_slots;
  PyTypeObject* type = nullptr;  // created once, kept for the process life

  explicit ClassEntry(const char* n);
};

void register_class(ClassEntry* e);
ClassEntry* find_class(const std::string& name);
// The class's type object, created on first use; NULL with the error set on failure.
PyTypeObject* lazy_type_object(ClassEntry& e);
// For native code that must have the type: a failure is an internal fault.
PyTypeObject* type_or_fault(ClassEntry& e);

PyObject* tp_new_trampoline(ClassEntry* e, PyTypeObject* type, PyObject* args, PyObject* kwargs);

template <class T>
void drop_native(void* p) {
  delete static_cast<T*>(p);
}

// Makes a new instance owning `value`.
template <class T>
PyObject* new_instance(ClassEntry& e, T&& value) {
  PyTypeObject* type = type_or_fault(e);
  PyObject* o = type->tp_alloc(type, 0);
  if (o == nullptr) throw PyErrorSet{};
  auto* h = reinterpret_cast<ObjectHead*>(o);
  h->borrow.store(0);
  h->drop = &drop_native<std::remove_cvref_t<T>>;
  try {
    h->value = new std::remove_cvref_t<T>(std::forward<T>(value));
  } catch (...) {
    h->value = nullptr;
    Py_DECREF(o);
    throw;
  }
  return o;
}

template <class T>
T& native_of(PyObject* o) {
  return *static_cast<T*>(reinterpret_cast<ObjectHead*>(o)->value);
}

// Shared hold of an instance for the length of a call.
template <class T>
class Shared {
 public:
  explicit Shared(PyObject* o) : h_(reinterpret_cast<ObjectHead*>(o)) {
    std::int64_t cur = h_->borrow.load();
    do {
      if (cur < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
    } while (!h_->borrow.compare_exchange_weak(cur, cur + 1));
  }
  Shared(Shared&& s) noexcept : h_(std::exchange(s.h_, nullptr)) {}
  Shared(const Shared&) = delete;
  ~Shared() {
    if (h_) h_->borrow.fetch_sub(1);
  }
  const T& operator*() const { return *static_cast<const T*>(h_->value); }
  const T* operator->() const { return static_cast<const T*>(h_->value); }
  PyObject* object() const { return reinterpret_cast<PyObject*>(h_); }

 private:
  ObjectHead* h_;
};

// Exclusive hold of an instance for the length of a call.
template <class T>
class Exclusive {
 public:
  explicit Exclusive(PyObject* o) : h_(reinterpret_cast<ObjectHead*>(o)) {
    std::int64_t expect = 0;
    if (!h_->borrow.compare_exchange_strong(expect, -1)) raise(PyExc_RuntimeError, "Already borrowed");
  }
  Exclusive(Exclusive&& s) noexcept : h_(std::exchange(s.h_, nullptr)) {}
  Exclusive(const Exclusive&) = delete;
  ~Exclusive() {
    if (h_) h_->borrow.store(0);
  }
  T& operator*() const { return *static_cast<T*>(h_->value); }
  T* operator->() const { return static_cast<T*>(h_->value); }
  PyObject* object() const { return reinterpret_cast<PyObject*>(h_); }

 private:
  ObjectHead* h_;
};

template <class T>
Shared<T> borrow(PyObject* self) {
  return Shared<T>(self);
}
template <class T>
Exclusive<T> borrow_mut(PyObject* self) {
  return Exclusive<T>(self);
}

// An argument that must be an instance of class `e` (held shared for the call).
template <class T>
Shared<T> instance_arg(Call& c, std::size_t i, ClassEntry& e) {
  return c.convert(i, [&](PyObject* o) {
    PyTypeObject* type = type_or_fault(e);
    if (Py_TYPE(o) != type) raise(PyExc_TypeError, not_an_instance(o, e.name).c_str());
    return Shared<T>(o);
  });
}
template <class T>
Exclusive<T> instance_arg_mut(Call& c, std::size_t i, ClassEntry& e) {
  return c.convert(i, [&](PyObject* o) {
    PyTypeObject* type = type_or_fault(e);
    if (Py_TYPE(o) != type) raise(PyExc_TypeError, not_an_instance(o, e.name).c_str());
    return Exclusive<T>(o);
  });
}

// --- member registration ----------------------------------------------------------------

struct MemberEntry {
  Signature sig;
  Body body;
};

template <MemberEntry* M>
PyObject* method_trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_guarded(M->sig, self, M->body, args, nargs, kwnames);
}
template <MemberEntry* M>
PyObject* noargs_trampoline(PyObject* self, PyObject*) {
  return run_guarded(M->sig, self, M->body, nullptr, 0, nullptr);
}
template <MemberEntry* M>
PyObject* static_trampoline(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_guarded(M->sig, nullptr, M->body, args, nargs, kwnames);
}
template <MemberEntry* M>
PyObject* getter_trampoline(PyObject* self, void*) {
  return run_guarded(M->sig, self, M->body, nullptr, 0, nullptr);
}
// Setters receive the value as the single argument of the call.
template <MemberEntry* M>
int setter_trampoline(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "property has no deleter");
    return -1;
  }
  PyObject* r = run_guarded(M->sig, self, M->body, &value, 1, nullptr);
  if (r == nullptr) return -1;
  Py_DECREF(r);
  return 0;
}

// Type slots that take only the instance (`__iter__`, `__next__`). A `__next__` body that has
// no next item returns `no_next_item()`: NULL with no error set, which ends the iteration
// (StopIteration without a value).
template <MemberEntry* M>
PyObject* unary_slot_trampoline(PyObject* self) {
  return run_guarded(M->sig, self, M->body, nullptr, 0, nullptr);
}
inline PyObject* no_next_item() noexcept { return nullptr; }

enum class MemberKind { Method, NoArgs, Static, Getter, Setter };
void add_member(ClassEntry& e, MemberKind kind, const char* name, MemberEntry* m, void* fn);
struct MemberRegistrar {
  MemberRegistrar(ClassEntry& e, MemberKind kind, const char* name, MemberEntry* m, void* fn) {
    add_member(e, kind, name, m, fn);
  }
};
struct ClassAttrRegistrar {
  ClassAttrRegistrar(ClassEntry& e, const char* name, PyObject* (*make)()) { e.class_attrs.emplace_back(name, make); }
};
struct SlotRegistrar {
  SlotRegistrar(ClassEntry& e, int slot, void* fn) { e.extra_slots.push_back({slot, fn}); }
};

template <ClassEntry* E>
PyObject* tp_new_for(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return tp_new_trampoline(E, type, args, kwargs);
}

struct ClassRegistrar {
  ClassRegistrar(ClassEntry* e) { register_class(e); }
};

}  // namespace vh::py

#define VH_CLASS(NAME)                                  \
  static ::vh::py::ClassEntry NAME##_class{#NAME};       \
  static const ::vh::py::ClassRegistrar NAME##_class_registrar{&NAME##_class}
// For classes whose instances hold Python objects: a traverse step of their own.
#define VH_CLASS_HOLDS_OBJECTS(NAME) \
  static const bool NAME##_holds_objects = (NAME##_class.gc_visit_self = true)

// Constructor: body `NAME_new(Call&)`; c.self() is the type being instantiated.
#define VH_CONSTRUCTOR(NAME, TEXT_SIGNATURE)                                                    \
  static const bool NAME##_ctor_registered = [] {                                                \
    NAME##_class.ctor_sig = std::make_unique<::vh::py::Signature>(#NAME ".__new__", TEXT_SIGNATURE); \
    NAME##_class.doc = NAME##_class.ctor_sig->doc;                                               \
    NAME##_class.ctor = &NAME##_new;                                                             \
    NAME##_class.new_fn = reinterpret_cast<void*>(&::vh::py::tp_new_for<&NAME##_class>);         \
    return true;                                                                                 \
  }()

#define VH_MEMBER_(NAME, MEMBER, TEXT_SIGNATURE, KIND, TRAMPOLINE)                               \
  static ::vh::py::MemberEntry NAME##_##MEMBER##_member{                                        \
      ::vh::py::Signature(#NAME "." #MEMBER, TEXT_SIGNATURE), &NAME##_##MEMBER};                 \
  static const ::vh::py::MemberRegistrar NAME##_##MEMBER##_registrar {                          \
    NAME##_class, ::vh::py::MemberKind::KIND, #MEMBER, &NAME##_##MEMBER##_member,               \
        reinterpret_cast<void*>(&::vh::py::TRAMPOLINE<&NAME##_##MEMBER##_member>)               \
  }

// Method with arguments: body `NAME_MEMBER(Call&)`, c.self() is the instance.
#define VH_METHOD(NAME, MEMBER, TEXT_SIGNATURE) \
  VH_MEMBER_(NAME, MEMBER, TEXT_SIGNATURE, Method, method_trampoline)
// Method without arguments (the no-argument calling convention).
#define VH_METHOD_NOARGS(NAME, MEMBER) \
  VH_MEMBER_(NAME, MEMBER, #MEMBER "($self)", NoArgs, noargs_trampoline)
// Static method: c.self() is NULL.
#define VH_STATIC_METHOD(NAME, MEMBER, TEXT_SIGNATURE) \
  VH_MEMBER_(NAME, MEMBER, TEXT_SIGNATURE, Static, static_trampoline)
// Getter: body `NAME_MEMBER(Call&)`.
#define VH_GETTER(NAME, MEMBER) VH_MEMBER_(NAME, MEMBER, #MEMBER "($self)", Getter, getter_trampoline)
// Setter of an existing getter: body `NAME_set_MEMBER(Call&)` with the value as argument 0,
// named PARAM in conversion notes ("while processing 'PARAM'"). Deleting the attribute raises
// AttributeError "property has no deleter".
#define VH_SETTER_NAMED(NAME, MEMBER, PARAM) \
  VH_MEMBER_(NAME, set_##MEMBER, "set_" #MEMBER "($self, " #PARAM ")", Setter, setter_trampoline)
// A setter whose value is named "value".
#define VH_SETTER(NAME, MEMBER) VH_SETTER_NAMED(NAME, MEMBER, value)
// Iterator slots: `__iter__` with body `NAME_iter(Call&)` and `__next__` with body
// `NAME_next(Call&)`, both behind the fault guard like any method.
#define VH_UNARY_SLOT_(NAME, MEMBER, SLOT)                                                          \
  static ::vh::py::MemberEntry NAME##_##MEMBER##_member{                                           \
      ::vh::py::Signature(#NAME ".__" #MEMBER "__", "__" #MEMBER "__($self)"), &NAME##_##MEMBER};   \
  static const ::vh::py::SlotRegistrar NAME##_##MEMBER##_slot {                                    \
    NAME##_class, SLOT, reinterpret_cast<void*>(&::vh::py::unary_slot_trampoline<&NAME##_##MEMBER##_member>) \
  }
#define VH_ITER(NAME) VH_UNARY_SLOT_(NAME, iter, Py_tp_iter)
#define VH_NEXT(NAME) VH_UNARY_SLOT_(NAME, next, Py_tp_iternext)
// Class attribute set once on the type: `make` returns a new reference.
#define VH_CLASS_ATTR(NAME, ATTR, MAKE) \
  static const ::vh::py::ClassAttrRegistrar NAME##_##ATTR##_attr{NAME##_class, #ATTR, MAKE}

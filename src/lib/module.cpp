// Module start-up: the exception types, the constant, the classes and the functions, added
// in the exec order of the table below. Entries register themselves by name from their own
// files; the exec step adds those that exist, in table order.
#define VH_NUMPY_IMPORT
#include "lib/module.hpp"

#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "lib/call.hpp"
#include "lib/classes.hpp"

namespace vh::py {
namespace {

// The kind decides how the exec loop builds each value: a cached exception type, a float constant,
// a type object from a registered ClassEntry, or a function bound to the module.
enum class Kind { Exception, Constant, Class, Function };
struct Item {
  const char* name;
  Kind kind;
};

// The exec order of every public name of the module.
constexpr Item kExecOrder[] = {
    {"TooLittleHair", Kind::Exception},
    {"PanicException", Kind::Exception},
    {"EmptyStrip", Kind::Exception},
    {"CLOTH_OUT_OF_PLACE", Kind::Constant},
    {"PointTree", Kind::Class},
    {"RbfSystem", Kind::Class},
    {"Solver", Kind::Class},
    {"Skin", Kind::Class},
    {"Stepper", Kind::Class},
    {"Wrap", Kind::Class},
    {"StrandHead", Kind::Class},
    {"BoundRoots", Kind::Class},
    {"StrandSet", Kind::Class},
    {"BindResource", Kind::Class},
    {"SimResource", Kind::Class},
    {"StrandFollow", Kind::Class},
    {"GuidedGroom", Kind::Class},
    {"LaidHair", Kind::Class},
    {"StrandFitter", Kind::Class},
    {"DonorRanker", Kind::Class},
    {"CompiledDraft", Kind::Class},
    {"colliders", Kind::Function},
    {"qs_bind", Kind::Function},
    {"qs_rebind", Kind::Function},
    {"mesh_pieces", Kind::Function},
    {"face_through_skin", Kind::Function},
    {"clearance", Kind::Function},
    {"card_strands", Kind::Function},
    {"even_spots", Kind::Function},
    {"strand_simplify", Kind::Function},
    {"strand_lengths", Kind::Function},
    {"strand_resample", Kind::Function},
    {"strand_bake", Kind::Function},
    {"strand_nearest_triangles", Kind::Function},
    {"strand_uv_triangles", Kind::Function},
    {"rod_step", Kind::Function},
    {"format_fit_groups", Kind::Function},
    {"format_build", Kind::Function},
    {"moving_lay_out", Kind::Function},
    {"groom_editable", Kind::Function},
    {"generate_normal", Kind::Function},
    {"strand_scalp", Kind::Function},
    {"fit_roots_to_skin", Kind::Function},
    {"fit_mirror", Kind::Function},
    {"fit_trimmed", Kind::Function},
    {"cloth_vertex_areas", Kind::Function},
    {"cloth_head_normals", Kind::Function},
    {"cloth_hidden_pieces", Kind::Function},
    {"cloth_facial_hair", Kind::Function},
    {"cloth_extent", Kind::Function},
    {"cloth_surface_samples", Kind::Function},
    {"cloth_arc_lengths", Kind::Function},
    {"cloth_locks", Kind::Function},
    {"cloth_mirrored_values", Kind::Function},
    {"cloth_nearest_indices", Kind::Function},
    {"cloth_onto_nearest", Kind::Function},
    {"cloth_lifted", Kind::Function},
    {"cloth_guide_fault", Kind::Function},
    {"cloth_angle_sums", Kind::Function},
    {"cloth_inverse_frame", Kind::Function},
    {"cloth_rotation_between", Kind::Function},
    {"cloth_path_lengths", Kind::Function},
    {"cloth_compile_guides", Kind::Function},
    {"cloth_ladders", Kind::Function},
    {"cloth_new_guide", Kind::Function},
    {"cloth_survey", Kind::Function},
    {"cloth_generate", Kind::Function},
    {"cloth_slerp_rotations", Kind::Function},
    {"cloth_is_flat", Kind::Function},
    {"cloth_limit_held", Kind::Function},
    {"cloth_limit_finish", Kind::Function},
    {"cloth_together_lod", Kind::Function},
    {"grid_distance_transform", Kind::Function},
    {"grid_minimum_filter", Kind::Function},
    {"grid_median_filter", Kind::Function},
    {"grid_zoom_linear", Kind::Function},
    {"grid_best_shifts", Kind::Function},
    {"ConvertLaplacian", Kind::Class},
    {"convert_linear_sum_assignment", Kind::Function},
    {"convert_bipartite_matching", Kind::Function},
    {"convert_solve_nnqp", Kind::Function},
    {"convert_nearest_cells", Kind::Function},
    {"convert_mouth_crossings", Kind::Function},
    {"convert_self_crossings", Kind::Function},
    {"hair_views_depth", Kind::Function},
};
// Pins the table at 85 entries, so adding or removing a name also means changing this count.
static_assert(sizeof(kExecOrder) / sizeof(kExecOrder[0]) == 85);

// --- exception types ----------------------------------------------------------------------

std::mutex g_type_mutex;  // guards creation only; cells are read after creation
// Exception types are created on first request and kept for the rest of the process; nothing in
// this file releases them.
PyObject* g_too_little_hair = nullptr;
PyObject* g_empty_strip = nullptr;
PyObject* g_panic = nullptr;

constexpr const char* kPanicDoc =
    "Raised when native code called from Python meets an internal fault (a broken invariant, an "
    "index out of range).\n\nLike SystemExit, it derives from BaseException, not Exception, so it "
    "typically propagates all the way up and ends the interpreter.";

// Builds a class from a dotted qualified name. On failure, the pending error's str() is appended
// to the message and the error is cleared before fault, so the fault text carries the cause.
PyObject* make_exception(const char* qualified, PyObject* base, const char* doc) {
  PyObject* t = PyErr_NewExceptionWithDoc(qualified, doc, base, nullptr);
  if (t == nullptr) {
    PyObject* exc = PyErr_GetRaisedException();
    std::string text = "Failed to initialize new exception type.";
    if (exc) {
      PyObject* s = PyObject_Str(exc);
      if (s) {
        const char* u = PyUnicode_AsUTF8(s);
        if (u) text += std::string(" ") + u;
        Py_DECREF(s);
      }
      PyErr_Clear();
      Py_DECREF(exc);
    }
    fault(text);
  }
  return t;
}

}  // namespace

// EmptyStrip derives from TooLittleHair, which derives from ValueError, so asking for EmptyStrip
// first creates TooLittleHair. Every other kind returns TooLittleHair.
PyObject* exception_type(ErrorKind kind) {
  if (kind == ErrorKind::EmptyStrip) {
    if (g_empty_strip == nullptr) {
      PyObject* base = exception_type(ErrorKind::TooLittleHair);
      if (base == nullptr) return nullptr;
      g_empty_strip = make_exception("vanto_hairkit_native.EmptyStrip", base, nullptr);
    }
    return g_empty_strip;
  }
  if (g_too_little_hair == nullptr)
    g_too_little_hair = make_exception("vanto_hairkit_native.TooLittleHair", PyExc_ValueError, nullptr);
  return g_too_little_hair;
}

// The exec step calls this before building anything; a negative result leaves the import error
// pending.
int import_numpy_api() { return PyArray_ImportNumPyAPI(); }

// The BaseException base keeps `except Exception` handlers from catching it.
PyObject* panic_exception_type() {
  if (g_panic == nullptr) g_panic = make_exception("vanto_hairkit_runtime.PanicException", PyExc_BaseException, kPanicDoc);
  return g_panic;
}

// --- classes ------------------------------------------------------------------------------

namespace {
// A function-local static ensures the map is constructed before any other file's static
// initializer registers into it, whatever the initialization order.
std::map<std::string, ClassEntry*>& class_table() {
  static std::map<std::string, ClassEntry*> t;
  return t;
}

// The object is untracked before the native value is dropped so the collector never visits it
// mid-destruction. The type is released last because instances of heap types hold a reference to
// their type.
void object_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  auto* h = reinterpret_cast<ObjectHead*>(self);
  if (h->value != nullptr && h->drop != nullptr) h->drop(h->value);
  h->value = nullptr;
  type->tp_free(self);
  Py_DECREF(type);
}

// Instances of heap types must visit their type so the collector can see that reference.
int object_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return 0;
}

// Classes holding Python objects: the traverse step holds the object shared while it visits.
int object_traverse_held(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  auto* h = reinterpret_cast<ObjectHead*>(self);
  // A negative borrow count means an exclusive hold. The compare-exchange raises the shared count
  // only if no one changed it in between; if it fails, the traverse reports nothing rather than
  // waiting.
  std::int64_t cur = h->borrow.load();
  if (cur < 0) return 0;  // held exclusively: nothing to report
  if (!h->borrow.compare_exchange_strong(cur, cur + 1)) return 0;
  {
    TraverseScope scope;
    // The native values report no further references.
  }
  // Gives back the shared count taken above once the scope has ended.
  h->borrow.fetch_sub(1);
  return 0;
}
}  // namespace

// The spec name "builtins.Name" makes the type's __module__ read builtins and its __name__ the
// bare name.
ClassEntry::ClassEntry(const char* n) : name(n), spec_name(std::string("builtins.") + n) {}

// Registering the same name again replaces the earlier entry.
void register_class(ClassEntry* e) { class_table()[e->name] = e; }

ClassEntry* find_class(const std::string& name) {
  auto it = class_table().find(name);
  return it == class_table().end() ? nullptr : it->second;
}

// Methods and static methods use the fastcall-with-keywords convention, NoArgs methods take no
// arguments, and a getter starts with no setter until a matching Setter arrives.
void add_member(ClassEntry& e, MemberKind kind, const char* name, MemberEntry* m, void* fn) {
  switch (kind) {
    case MemberKind::Method:
      e.methods.push_back({name, reinterpret_cast<PyCFunction>(fn), METH_FASTCALL | METH_KEYWORDS, m->sig.doc.c_str()});
      break;
    case MemberKind::NoArgs:
      e.methods.push_back({name, reinterpret_cast<PyCFunction>(fn), METH_NOARGS, m->sig.doc.c_str()});
      break;
    case MemberKind::Static:
      e.methods.push_back(
          {name, reinterpret_cast<PyCFunction>(fn), METH_FASTCALL | METH_KEYWORDS | METH_STATIC, m->sig.doc.c_str()});
      break;
    case MemberKind::Getter:
      e.getset.push_back({name, reinterpret_cast<getter>(fn), nullptr, nullptr, nullptr});
      break;
    case MemberKind::Setter: {
      // Setter names must start with "set_", so "set_width" attaches to the getter "width". The
      // getter must be added first; otherwise nothing matches and the setter is silently dropped.
      const char* attr = name + 4;  // after "set_"
      for (auto& g : e.getset)
        if (std::strcmp(g.name, attr) == 0) g.set = reinterpret_cast<setter>(fn);
      break;
    }
  }
}

PyObject* tp_new_trampoline(ClassEntry* e, PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Runs the entry's constructor with the requested type and the positional tuple and keyword dict
  // exactly as received.
  return run_guarded_tuple(*e->ctor_sig, reinterpret_cast<PyObject*>(type), e->ctor, args, kwargs);
}

PyTypeObject* lazy_type_object(ClassEntry& e) {
  // The type is built once and cached in e.type, so later calls and the exec step share one type
  // object.
  if (e.type != nullptr) return e.type;
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&object_dealloc)});
  slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(e.gc_visit_self ? &object_traverse_held : &object_traverse)});
  // The new and doc slots are set only when there is a constructor; without one, the flag below
  // forbids creating instances from Python.
  if (e.ctor != nullptr) {
    slots.push_back({Py_tp_new, e.new_fn});
    slots.push_back({Py_tp_doc, const_cast<char*>(e.doc.c_str())});
  }
  // Method and getter tables end with a zeroed entry; they live as long as the entry.
  if (!e.methods.empty()) {
    // A terminator is appended only if the last entry is not one already, so a rebuild after a
    // failed attempt adds no second terminator. The type keeps pointers into these vectors, so
    // they must not grow once it exists.
    if (e.methods.back().ml_name != nullptr) e.methods.push_back({nullptr, nullptr, 0, nullptr});
    slots.push_back({Py_tp_methods, e.methods.data()});
  }
  if (!e.getset.empty()) {
    if (e.getset.back().name != nullptr) e.getset.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    slots.push_back({Py_tp_getset, e.getset.data()});
  }
  for (auto& s : e.extra_slots) slots.push_back(s);
  slots.push_back({0, nullptr});
  unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  if (e.ctor == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  // Each instance is exactly an ObjectHead with no variable-sized part.
  PyType_Spec type_spec{e.spec_name.c_str(), static_cast<int>(sizeof(ObjectHead)), 0, flags, slots.data()};
  PyObject* t = PyType_FromSpec(&type_spec);
  if (t == nullptr) return nullptr;
  // The doc slot holds only the text signature: the class's __doc__ is None.
  if (PyObject_SetAttrString(t, "__doc__", Py_None) < 0) {
    Py_DECREF(t);
    return nullptr;
  }
  // Each make() returns a new reference. On any failure the half-built type is released and null
  // is returned with the error set, so the next call tries again.
  for (auto& [name, make] : e.class_attrs) {
    PyObject* v = make();
    if (v == nullptr || PyObject_SetAttrString(t, name, v) < 0) {
      Py_XDECREF(v);
      Py_DECREF(t);
      return nullptr;
    }
    Py_DECREF(v);
  }
  e.type = reinterpret_cast<PyTypeObject*>(t);  // kept for the life of the process
  return e.type;
}

// The pending error is printed as unraisable before fault, so its text is not lost.
PyTypeObject* type_or_fault(ClassEntry& e) {
  PyTypeObject* t = lazy_type_object(e);
  if (t == nullptr) {
    PyErr_WriteUnraisable(nullptr);
    fault(std::string("failed to create type object for `") + e.name + "`");
  }
  return t;
}

// --- exec ---------------------------------------------------------------------------------

namespace {

// The value's reference is consumed on every path. __all__ is created as an empty list if it is
// missing, and a non-list __all__ raises TypeError. The name is appended to __all__ before the
// attribute is set.
int add_name(PyObject* module, const char* name, PyObject* value /* new reference */) {
  if (value == nullptr) return -1;
  PyObject* all = nullptr;
  if (PyObject_GetOptionalAttrString(module, "__all__", &all) < 0) {
    Py_DECREF(value);
    return -1;
  }
  if (all == nullptr) {
    all = PyList_New(0);
    if (all == nullptr || PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      Py_DECREF(value);
      return -1;
    }
  } else if (!PyList_Check(all)) {
    Py_DECREF(all);
    Py_DECREF(value);
    PyErr_SetString(PyExc_TypeError, "`__all__` must be a list");
    return -1;
  }
  PyObject* s = PyUnicode_FromString(name);
  if (s == nullptr || PyList_Append(all, s) < 0) {
    Py_XDECREF(s);
    Py_DECREF(all);
    Py_DECREF(value);
    fault(std::string("could not append __name__ to __all__: ") + name);
  }
  Py_DECREF(s);
  Py_DECREF(all);
  int r = PyObject_SetAttrString(module, name, value);
  Py_DECREF(value);
  return r;
}

int module_exec_inner(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "the exec step needs a module object");
    return -1;
  }
  if (import_numpy_api() < 0) return -1;
  // Every registered entry must have its place in the exec order.
  std::set<std::string> known;
  for (const auto& item : kExecOrder) known.insert(item.name);
  for (const auto& [name, e] : class_table())
    if (!known.count(name)) {
      PyErr_Format(PyExc_RuntimeError, "class %s has no place in the exec order", name.c_str());
      return -1;
    }
  for (const auto& name : registered_function_names())
    if (!known.count(name)) {
      PyErr_Format(PyExc_RuntimeError, "function %s has no place in the exec order", name.c_str());
      return -1;
    }
  // The module name becomes the __module__ of each function created below.
  PyObject* modname = PyModule_GetNameObject(module);
  if (modname == nullptr) return -1;
  for (const auto& item : kExecOrder) {
    PyObject* value = nullptr;
    switch (item.kind) {
      case Kind::Exception: {
        // Maps PanicException and EmptyStrip to their own types and every other exception name to
        // TooLittleHair.
        PyObject* t = std::strcmp(item.name, "PanicException") == 0 ? panic_exception_type()
                      : std::strcmp(item.name, "EmptyStrip") == 0 ? exception_type(ErrorKind::EmptyStrip)
                                                                  : exception_type(ErrorKind::TooLittleHair);
        if (t == nullptr) {
          Py_DECREF(modname);
          return -1;
        }
        // A new reference is needed because add_name consumes it while the cached type must stay
        // alive.
        value = Py_NewRef(t);
        break;
      }
      case Kind::Constant:
        // A fresh float object is created on each exec.
        value = PyFloat_FromDouble(0.01);
        break;
      case Kind::Class: {
        ClassEntry* e = find_class(item.name);
        // Skipping here bypasses add_name, so a name with no registered entry is left out of both
        // the module and __all__.
        if (e == nullptr) continue;  // not built yet
        PyTypeObject* t = lazy_type_object(*e);
        if (t == nullptr) {
          Py_DECREF(modname);
          return -1;
        }
        value = Py_NewRef(reinterpret_cast<PyObject*>(t));
        break;
      }
      case Kind::Function: {
        FunctionEntry* f = find_function(item.name);
        if (f == nullptr) continue;  // not built yet
        // The module is bound as the function's self. A null result, with its error set, makes
        // add_name return -1.
        value = PyCMethod_New(&f->def, module, modname, nullptr);
        break;
      }
    }
    if (add_name(module, item.name, value) < 0) {
      Py_DECREF(modname);
      return -1;
    }
  }
  Py_DECREF(modname);
  return 0;
}

}  // namespace

// C++ exceptions must not cross into the interpreter, so any exception that escapes is turned into
// a Python error and -1.
int module_exec(PyObject* module) {
  try {
    return module_exec_inner(module);
  } catch (...) {
    set_error_from_current_exception();
    return -1;
  }
}

}  // namespace vh::py

namespace {
// The exec slot does all the work, and the GIL slot declares that the module can run without the
// GIL on free-threaded builds.
PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&vh::py::module_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};
// A size of 0 means no per-module state, and there is no method table: every public name is added
// by the exec step.
PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "vanto_hairkit_native", "", 0, nullptr, g_slots, nullptr, nullptr, nullptr,
};
}  // namespace

// Returns the definition for multi-phase initialization; the interpreter creates the module and
// then runs module_exec on it.
PyMODINIT_FUNC PyInit_vanto_hairkit_native() { return PyModuleDef_Init(&g_module); }

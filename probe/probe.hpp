// Registration of test-only entries of the probe module (see probe.cpp).
#pragma once
#include <vector>

#include "lib/call.hpp"
#include "lib/classes.hpp"

namespace vh::probe {

// One test-only entry: its name, parsed signature, body and the PyMethodDef built from them.
// probe_exec_add hands def's address to PyCMethod_New, so an entry must live as long as the
// module, which VH_PROBE ensures by making it a static.
struct ProbeEntry {
  const char* name;
  vh::py::Signature sig;
  vh::py::Body body;
  PyMethodDef def;
};
std::vector<ProbeEntry*>& probe_entries();

// Each entry gets its own instantiation, fixed by the entry's address at compile time, so the
// plain CPython fast-call signature needs no closure; the call goes to run_guarded with that
// entry's signature and body.
template <ProbeEntry* E>
PyObject* probe_trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vh::py::run_guarded(E->sig, self, E->body, args, nargs, kwnames);
}
// Runs during static initialisation: def's doc points into sig.doc, so sig must not change
// afterwards. The cast goes through a plain function pointer to change function pointer types.
struct ProbeRegistrar {
  ProbeRegistrar(ProbeEntry* e, PyCFunctionFastWithKeywords t) {
    e->def = {e->name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(t)), METH_FASTCALL | METH_KEYWORDS,
              e->sig.doc.c_str()};
    probe_entries().push_back(e);
  }
};

}  // namespace vh::probe

// Defines the entry and its registrar as file statics; registration happens before the module's
// exec slot reads probe_entries.
#define VH_PROBE(NAME, TEXT_SIGNATURE)                                                                     \
  static ::vh::probe::ProbeEntry NAME##_probe{#NAME, ::vh::py::Signature(#NAME, TEXT_SIGNATURE), &NAME, {}}; \
  static const ::vh::probe::ProbeRegistrar NAME##_probe_registrar{                                         \
      &NAME##_probe, static_cast<PyCFunctionFastWithKeywords>(&::vh::probe::probe_trampoline<&NAME##_probe>)}

namespace vh::probe {
std::vector<vh::py::ClassEntry*>& probe_classes();
// Same pattern for classes; probe_classes is a function-local static, so registrars in any file
// may run first.
struct ProbeClassRegistrar {
  explicit ProbeClassRegistrar(vh::py::ClassEntry* e) { probe_classes().push_back(e); }
};
}  // namespace vh::probe

// A class of the probe module only (same machinery as the module's classes).
#define VH_PROBE_CLASS(NAME)                       \
  static ::vh::py::ClassEntry NAME##_class{#NAME}; \
  static const ::vh::probe::ProbeClassRegistrar NAME##_probe_class_registrar{&NAME##_class}

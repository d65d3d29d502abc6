// Registration of test-only entries of the probe module (see probe.cpp).
#pragma once
#include <vector>

#include "lib/call.hpp"

namespace vh::probe {

struct ProbeEntry {
  const char* name;
  vh::py::Signature sig;
  vh::py::Body body;
  PyMethodDef def;
};
std::vector<ProbeEntry*>& probe_entries();

template <ProbeEntry* E>
PyObject* probe_trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return vh::py::run_guarded(E->sig, self, E->body, args, nargs, kwnames);
}
struct ProbeRegistrar {
  ProbeRegistrar(ProbeEntry* e, PyCFunctionFastWithKeywords t) {
    e->def = {e->name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(t)), METH_FASTCALL | METH_KEYWORDS,
              e->sig.doc.c_str()};
    probe_entries().push_back(e);
  }
};

}  // namespace vh::probe

#define VH_PROBE(NAME, TEXT_SIGNATURE)                                                                     \
  static ::vh::probe::ProbeEntry NAME##_probe{#NAME, ::vh::py::Signature(#NAME, TEXT_SIGNATURE), &NAME, {}}; \
  static const ::vh::probe::ProbeRegistrar NAME##_probe_registrar{                                         \
      &NAME##_probe, static_cast<PyCFunctionFastWithKeywords>(&::vh::probe::probe_trampoline<&NAME##_probe>)}

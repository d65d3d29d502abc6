// Test-only second name of the module (built with VH_TEST_PROBE): internal helpers and fault
// hooks for the test suite. The released module has none of this.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>
#include <chrono>
#include <thread>

#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "lib/classes.hpp"
#include "lib/convert.hpp"
#include "lib/module.hpp"
#include "probe/probe.hpp"
#include "strands/strands.hpp"

namespace vh::probe {
using namespace vh::py;

std::vector<ProbeEntry*>& probe_entries() {
  static std::vector<ProbeEntry*> v;
  return v;
}
std::vector<ClassEntry*>& probe_classes() {
  static std::vector<ClassEntry*> v;
  return v;
}

namespace {

// A fault raised by a worker of a parallel loop at index `at` of `n`.
PyObject* fault_in_parallel(Call& c) {
  std::int64_t n = c.i64(0), at = c.i64(1);
  nogil([&] {
    std::atomic<std::size_t> sink{0};
    par::for_each(static_cast<std::size_t>(n), [&](std::size_t i) {
      if (i == static_cast<std::size_t>(at)) fault("probe fault at index " + std::to_string(i));
      sink.fetch_add(i, std::memory_order_relaxed);
    });
  });
  Py_RETURN_NONE;
}
VH_PROBE(fault_in_parallel, "fault_in_parallel(n, at)");

PyObject* fault_plain(Call& c) { fault("probe fault on the calling thread"); }
VH_PROBE(fault_plain, "fault_plain()");

PyObject* set_threads(Call& c) {
  par::set_thread_limit(static_cast<std::size_t>(c.i64(0)));
  return PyLong_FromSize_t(par::thread_count());
}
VH_PROBE(set_threads, "set_threads(n)");

// The entries (by display name) that have released the interpreter lock in this process.
PyObject* lock_releases(Call& c) {
  auto names = lock_release_entries();
  PyObject* out = PyList_New(static_cast<Py_ssize_t>(names.size()));
  if (out == nullptr) throw PyErrorSet{};
  for (std::size_t i = 0; i < names.size(); ++i) {
    PyObject* s = PyUnicode_FromString(names[i].c_str());
    if (s == nullptr) {
      Py_DECREF(out);
      throw PyErrorSet{};
    }
    PyList_SET_ITEM(out, static_cast<Py_ssize_t>(i), s);
  }
  return out;
}
VH_PROBE(lock_releases, "lock_releases()");

// Holds `array` for writing for `seconds` with the interpreter lock released.
PyObject* hold_mut(Call& c) {
  auto a = c.array_mut<double, 2>(0);
  double seconds = c.f64(1);
  auto rows = rows_from_array_mut<double, 3>(a);
  nogil([&] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
  return PyLong_FromSize_t(rows.size());
}
VH_PROBE(hold_mut, "hold_mut(array, seconds)");

// Where the module's own blocks come from: "mimalloc" or "system".
PyObject* allocator(Call& c) { return PyUnicode_FromString(mem::using_mimalloc() ? "mimalloc" : "system"); }
VH_PROBE(allocator, "allocator()");

// Writes one byte past the end of a module block of `size` bytes (a vec or a Buf): a planted
// heap overflow that the sanitizer build must catch. Only the sanitizer tests call it.
PyObject* overflow_plant(Call& c) {
  const std::string kind = c.convert(0, text);
  const auto size = static_cast<std::size_t>(c.u64(1));
  volatile std::uint8_t* p;
  vec<std::uint8_t> v(size);
  Buf<std::uint8_t> b(size);
  p = kind == "vec" ? v.data() : b.data();
  p[size] = 1;
  return PyLong_FromLong(p[0]);
}
VH_PROBE(overflow_plant, "overflow_plant(kind, size)");

PyObject* thread_count(Call& c) { return PyLong_FromSize_t(par::thread_count()); }
VH_PROBE(thread_count, "thread_count()");

// How many threads really take part in one loop: every item waits (up to `seconds`) until as
// many threads as the pool's limit have joined, so a pool that has lost its workers answers 1.
PyObject* pool_reach(Call& c) {
  const double seconds = c.f64(0);
  const std::size_t want = par::thread_count();
  std::mutex m;
  std::vector<std::thread::id> seen;
  nogil([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    par::for_each(want * 8, [&](std::size_t) {
      for (;;) {
        {
          std::lock_guard<std::mutex> lock(m);
          if (std::find(seen.begin(), seen.end(), std::this_thread::get_id()) == seen.end())
            seen.push_back(std::this_thread::get_id());
          if (seen.size() >= want) return;
        }
        if (std::chrono::steady_clock::now() >= until) return;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  });
  return PyLong_FromSize_t(seen.size());
}
VH_PROBE(pool_reach, "pool_reach(seconds)");

PyObject* arc_params(Call& c) {
  auto points = c.array<double, 2>(0);
  auto counts = c.array<std::int64_t, 1>(1);
  auto rows = points_from_array(points);
  auto cnt = strand_counts_from_array(counts, rows.size());
  // Optional skip flags, one per strand (read once here).
  vec<std::uint8_t> skip;
  if (c.raw(2) != nullptr) {
    auto flags = c.array<std::int64_t, 1>(2);
    const auto values = contiguous(flags);
    if (values.size() != cnt.size()) value_error("one skip flag per strand");
    for (std::int64_t v : values) skip.push_back(v != 0);
  }
  auto r = nogil([&] { return strands::strand_arc_params(rows, cnt, skip); });
  Ref a = array_from_vec(std::move(r.lengths));
  Ref b = array_from_vec(std::move(r.params));
  return PyTuple_Pack(2, a.get(), b.get());
}
VH_PROBE(arc_params, "arc_params(points, counts, skip=None)");

PyObject* interpolate(Call& c) {
  auto keys = c.array<double, 1>(0);
  auto values = c.array<double, 1>(1);
  double u = c.f64(2);
  return PyFloat_FromDouble(strands::interpolate_sorted(contiguous(keys), contiguous(values), u));
}
VH_PROBE(interpolate, "interpolate(keys, values, u)");

// Boundary conversions, one per helper, for the refusal table.
PyObject* boundary(Call& c) {
  const char* which = PyUnicode_AsUTF8(c.raw(0));
  if (which == nullptr) throw PyErrorSet{};
  std::string w = which;
  PyObject* arg = c.raw(1);
  if (w == "rows3") {
    auto a = c.array<double, 2>(1);
    return PyLong_FromSize_t(points_from_array(a).size());
  }
  if (w == "rows3_mut") {
    auto a = c.array_mut<double, 2>(1);
    return PyLong_FromSize_t(rows_from_array_mut<double, 3>(a).size());
  }
  if (w == "counts") {
    auto a = c.array<std::int64_t, 1>(1);
    return PyLong_FromSize_t(counts_from_array(a).size());
  }
  if (w == "strand_counts") {
    auto a = c.array<std::int64_t, 1>(1);
    return PyLong_FromSize_t(strand_counts_from_array(a, static_cast<std::size_t>(c.i64(2))).size());
  }
  if (w == "triangles" || w == "mesh_triangles") {
    auto a = c.array<std::int64_t, 2>(1);
    auto t = w == "triangles" ? triangles_from_array(a) : mesh_triangles_from_array(static_cast<std::size_t>(c.i64(2)), a);
    Buf<std::array<std::uint32_t, 3>> out(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) out[i] = t[i];
    return array_from_rows(std::move(out)).release();
  }
  if (w == "indices") {
    auto a = c.array<std::int64_t, 1>(1);
    return PyLong_FromSize_t(indices_from_array(contiguous(a), static_cast<std::size_t>(c.i64(2))).size());
  }
  if (w == "corner_uvs") {
    auto a = c.array<double, 3>(1);
    return PyLong_FromSize_t(corner_uvs_from_array(a, static_cast<std::size_t>(c.i64(2))).size());
  }
  if (w == "lods") {
    auto pairs = c.convert(1, [](PyObject* o) { return extract_cloth_lods(o); });
    auto lods = cloth_lods_from_list(pairs);
    return PyLong_FromSize_t(lods.size());
  }
  if (w == "bool") return PyBool_FromLong(c.boolean(1));
  if (w == "bytes_pair") {
    static const std::uint8_t meta[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    return bytes_pair_to_py({}, meta).release();
  }
  (void)arg;
  value_error("unknown boundary helper");
}
VH_PROBE(boundary, "boundary(which, value, extra=None)");

// A class whose methods hold their instance shared or exclusively while they sleep without the
// interpreter lock: for the object borrow rules.
struct Cell {
  double value = 0.0;
};
VH_PROBE_CLASS(ProbeCell);
PyObject* ProbeCell_new(Call& c) { return new_instance(ProbeCell_class, Cell{c.f64_or(0, 0.0)}); }
VH_CONSTRUCTOR(ProbeCell, "ProbeCell(value=0.0)");
PyObject* ProbeCell_hold(Call& c) {
  auto self = borrow<Cell>(c.self());
  double seconds = c.f64(0);
  nogil([&] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
  return PyFloat_FromDouble(self->value);
}
VH_METHOD(ProbeCell, hold, "hold($self, seconds)");
PyObject* ProbeCell_hold_mut(Call& c) {
  auto self = borrow_mut<Cell>(c.self());
  double seconds = c.f64(0);
  nogil([&] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
  self->value += 1.0;
  return PyFloat_FromDouble(self->value);
}
VH_METHOD(ProbeCell, hold_mut, "hold_mut($self, seconds)");
PyObject* ProbeCell_value(Call& c) { return PyFloat_FromDouble(borrow<Cell>(c.self())->value); }
VH_GETTER(ProbeCell, value);
PyObject* ProbeCell_set_value(Call& c) {
  double v = c.f64(0);
  borrow_mut<Cell>(c.self())->value = v;
  Py_RETURN_NONE;
}
VH_SETTER(ProbeCell, value);
PyObject* ProbeCell_twice(Call& c) { return PyFloat_FromDouble(2 * borrow<Cell>(c.self())->value); }
VH_METHOD_NOARGS(ProbeCell, twice);
PyObject* ProbeCell_of(Call& c) {
  auto other = instance_arg<Cell>(c, 0, ProbeCell_class);
  return PyFloat_FromDouble(other->value);
}
VH_STATIC_METHOD(ProbeCell, of, "of(cell)");
VH_CLASS_ATTR(ProbeCell, KIND, [] { return PyUnicode_FromString("cell"); });

// Instances made only by functions (no constructor).
struct Token {
  long n;
};
VH_PROBE_CLASS(ProbeToken);
PyObject* make_token(Call& c) { return new_instance(ProbeToken_class, Token{static_cast<long>(c.i64(0))}); }
VH_PROBE(make_token, "make_token(n)");
PyObject* ProbeToken_n(Call& c) { return PyLong_FromLong(borrow<Token>(c.self())->n); }
VH_GETTER(ProbeToken, n);

}  // namespace

PyObject* probe_exec_add(PyObject* module) {
  for (ClassEntry* e : probe_classes()) {
    PyTypeObject* t = lazy_type_object(*e);
    if (t == nullptr || PyModule_AddObjectRef(module, e->name, reinterpret_cast<PyObject*>(t)) < 0) return nullptr;
  }
  for (ProbeEntry* e : probe_entries()) {
    PyObject* f = PyCMethod_New(&e->def, module, nullptr, nullptr);
    if (f == nullptr || PyModule_AddObjectRef(module, e->name, f) < 0) {
      Py_XDECREF(f);
      return nullptr;
    }
    Py_DECREF(f);
  }
  return module;
}

}  // namespace vh::probe

namespace {
int probe_exec(PyObject* module) {
  if (vh::py::import_numpy_api() < 0) return -1;
  return vh::probe::probe_exec_add(module) ? 0 : -1;
}
PyModuleDef_Slot g_probe_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&probe_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};
PyModuleDef g_probe_module = {
    PyModuleDef_HEAD_INIT, "vanto_hairkit_probe", "", 0, nullptr, g_probe_slots, nullptr, nullptr, nullptr,
};
}  // namespace

PyMODINIT_FUNC PyInit_vanto_hairkit_probe() { return PyModuleDef_Init(&g_probe_module); }

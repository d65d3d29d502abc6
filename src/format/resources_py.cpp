// Python entries of the resource classes StrandSet, BindResource and SimResource, and of
// groom_editable. Everything runs with the interpreter lock held except StrandSet.offsets,
// which decodes on the worker pool.
#include "format/resources_py.hpp"

#include <string>

#include "format/bind_resource.hpp"
#include "format/editable.hpp"
#include "format/resource_py.hpp"
#include "format/sim_resource.hpp"
#include "format/strand_set.hpp"
#include "lib/arrays.hpp"
#include "lib/convert.hpp"
#include "lib/module.hpp"

namespace {
using namespace vh;
using namespace vh::py;
namespace fmt = vh::format;
using fmt::py::data_arg;
using fmt::py::open_guarded;
using fmt::py::replacements_from_dict;
using fmt::py::resource_meta_from_arg;
using fmt::py::resource_stream;

// PyTuple_Pack takes its own references to both items, so the tuple keeps them after `a` and `b`
// drop theirs.
Ref pair(Ref a, Ref b) { return check(PyTuple_Pack(2, a.get(), b.get())); }

Ref rebuilt(const fmt::ResourceBytes& b) { return bytes_pair_to_py(b.data, b.meta); }

// strand_records returns a vec, while metadata_words hands array_from_rows a Buf; this copies
// element by element into one of the same size.
template <class T>
Buf<T> to_buf(const vec<T>& v) {
  Buf<T> b(v.size());
  std::copy(v.begin(), v.end(), b.begin());
  return b;
}

// --- StrandSet --------------------------------------------------------------------------

VH_CLASS(StrandSet);

// Converts the `data` and `meta` arguments before opening. open_guarded turns an internal fault
// into the damaged-resource ValueError, and the opened set is moved into the new instance.
PyObject* StrandSet_new(Call& c) {
  fmt::Bytes data = data_arg(c, 0);
  vec<std::uint8_t> meta = resource_meta_from_arg(c.raw(1));
  fmt::StrandSet s = open_guarded([&] { return fmt::open_strand_set(data, meta); });
  return new_instance(StrandSet_class, std::move(s));
}
VH_CONSTRUCTOR(StrandSet, "StrandSet(data, meta)");

PyObject* StrandSet_guided(Call& c) {
  auto self = borrow<fmt::StrandSet>(c.self());
  return PyBool_FromLong(fmt::strand_set_guided(*self));
}
VH_METHOD_NOARGS(StrandSet, guided);

PyObject* StrandSet_stream(Call& c) {
  auto self = borrow<fmt::StrandSet>(c.self());
  const std::uint64_t off = c.u64(0);
  return resource_stream(self->resource, off);
}
VH_METHOD(StrandSet, stream, "stream($self, off)");

PyObject* StrandSet_metadata_words(Call& c) {
  auto self = borrow<fmt::StrandSet>(c.self());
  return array_from_rows(to_buf(fmt::strand_records(*self))).release();
}
VH_METHOD_NOARGS(StrandSet, metadata_words);

PyObject* StrandSet_roots(Call& c) {
  auto self = borrow<fmt::StrandSet>(c.self());
  return array_from_rows(fmt::stored_roots(*self)).release();
}
VH_METHOD_NOARGS(StrandSet, roots);

PyObject* StrandSet_uvs(Call& c) {
  auto self = borrow<fmt::StrandSet>(c.self());
  return array_from_rows(fmt::strand_uvs(*self)).release();
}
VH_METHOD_NOARGS(StrandSet, uvs);

// The set is dereferenced while the lock is still held, so the lambda run without it reads only
// native data; `self` keeps the instance alive meanwhile.
PyObject* StrandSet_offsets(Call& c) {
  auto self = borrow<fmt::StrandSet>(c.self());
  const fmt::StrandSet& s = *self;
  fmt::UnpackedStrands out = nogil([&] { return fmt::strand_offsets(s); });
  // Returns (offset rows, per-strand counts).
  return pair(array_from_rows(std::move(out.offsets)), array_from_vec(std::move(out.counts))).release();
}
VH_METHOD_NOARGS(StrandSet, offsets);

PyObject* StrandSet_bind_roots(Call& c) {
  auto self = borrow<fmt::StrandSet>(c.self());
  // The range of lod is checked by strand_bind_roots, which refuses 6 and above.
  const std::uint64_t lod = c.u64(0);
  fmt::DecodedBindings b = fmt::strand_bind_roots(*self, lod);
  return pair(array_from_rows(std::move(b.weights)), array_from_rows(std::move(b.vertices))).release();
}
VH_METHOD(StrandSet, bind_roots, "bind_roots($self, lod)");

PyObject* StrandSet_rebuild(Call& c) {
  auto self = borrow<fmt::StrandSet>(c.self());
  // `reps` must outlive the rebuild, since its list borrows from its storage.
  auto reps = replacements_from_dict(c, 0);
  return rebuilt(fmt::rebuild_strand_set(*self, reps.list)).release();
}
VH_METHOD(StrandSet, rebuild, "rebuild($self, replacements)");

// --- BindResource -----------------------------------------------------------------------

VH_CLASS(BindResource);

PyObject* BindResource_new(Call& c) {
  fmt::Bytes data = data_arg(c, 0);
  vec<std::uint8_t> meta = resource_meta_from_arg(c.raw(1));
  fmt::Resource r = open_guarded([&] { return fmt::open_bind_resource(data, meta); });
  return new_instance(BindResource_class, std::move(r));
}
VH_CONSTRUCTOR(BindResource, "BindResource(data, meta)");

PyObject* BindResource_guided(Call& c) {
  auto self = borrow<fmt::Resource>(c.self());
  return PyBool_FromLong(fmt::bind_resource_guided(*self));
}
VH_METHOD_NOARGS(BindResource, guided);

PyObject* BindResource_stream(Call& c) {
  auto self = borrow<fmt::Resource>(c.self());
  const std::uint64_t off = c.u64(0);
  return resource_stream(*self, off);
}
VH_METHOD(BindResource, stream, "stream($self, off)");

PyObject* BindResource_rebuild(Call& c) {
  auto self = borrow<fmt::Resource>(c.self());
  auto reps = replacements_from_dict(c, 0);
  return rebuilt(fmt::finish_bind_resource(*self, reps.list)).release();
}
VH_METHOD(BindResource, rebuild, "rebuild($self, replacements)");

// --- SimResource ------------------------------------------------------------------------

VH_CLASS(SimResource);

PyObject* SimResource_new(Call& c) {
  fmt::Bytes data = data_arg(c, 0);
  vec<std::uint8_t> meta = resource_meta_from_arg(c.raw(1));
  fmt::Resource r = open_guarded([&] { return fmt::open_sim_resource(data, meta); });
  return new_instance(SimResource_class, std::move(r));
}
VH_CONSTRUCTOR(SimResource, "SimResource(data, meta)");

// The count-word offsets of the 19 CPU arrays, 408 + 12k: 408, 420 (guide points), 432, 444 (guide
// frames) and so on up to 624. PyList_SET_ITEM takes over each new int; on a failed conversion the
// partly filled list is released.
PyObject* sim_cpu_offsets() {
  PyObject* l = PyList_New(fmt::kSimCpuArrays);
  if (l == nullptr) return nullptr;
  for (std::size_t k = 0; k < fmt::kSimCpuArrays; ++k) {
    PyObject* v = PyLong_FromUnsignedLongLong(fmt::kSimCpuFirst + 12 * k);
    if (v == nullptr) {
      Py_DECREF(l);
      return nullptr;
    }
    PyList_SET_ITEM(l, static_cast<Py_ssize_t>(k), v);
  }
  return l;
}
VH_CLASS_ATTR(SimResource, CPU, &sim_cpu_offsets);

PyObject* SimResource_group_count(Call& c) {
  auto self = borrow<fmt::Resource>(c.self());
  return PyLong_FromUnsignedLongLong(fmt::sim_group_count(*self));
}
VH_METHOD_NOARGS(SimResource, group_count);

PyObject* SimResource_fixups(Call& c) {
  auto self = borrow<fmt::Resource>(c.self());
  const auto& words = self->fixups;
  // Each fixup word becomes a Python int; PyList_SET_ITEM takes over the reference released from
  // `check`.
  Ref l = check(PyList_New(static_cast<Py_ssize_t>(words.size())));
  for (std::size_t i = 0; i < words.size(); ++i)
    PyList_SET_ITEM(l.get(), static_cast<Py_ssize_t>(i), check(PyLong_FromUnsignedLong(words[i])).release());
  return l.release();
}
VH_GETTER(SimResource, fixups);

PyObject* SimResource_stream(Call& c) {
  auto self = borrow<fmt::Resource>(c.self());
  const std::uint64_t off = c.u64(0);
  return resource_stream(*self, off);
}
VH_METHOD(SimResource, stream, "stream($self, off)");

PyObject* SimResource_guide_points(Call& c) {
  auto self = borrow<fmt::Resource>(c.self());
  // Reads the whole image, through the pointer slot whether or not it is a fixup.
  return array_from_rows(fmt::sim_guide_points(self->data)).release();
}
VH_METHOD_NOARGS(SimResource, guide_points);

PyObject* SimResource_guide_frames(Call& c) {
  auto self = borrow<fmt::Resource>(c.self());
  return array_from_rows(fmt::sim_guide_frames(self->data)).release();
}
VH_METHOD_NOARGS(SimResource, guide_frames);

PyObject* SimResource_guides(Call& c) {
  auto self = borrow<fmt::Resource>(c.self());
  // Three equal-length arrays, one entry per guide, packed as (starts, widths, tags).
  fmt::SimGuides g = fmt::sim_guides(*self);
  Ref s = array_from_vec(std::move(g.starts));
  Ref w = array_from_vec(std::move(g.widths));
  Ref t = array_from_vec(std::move(g.tags));
  return check(PyTuple_Pack(3, s.get(), w.get(), t.get())).release();
}
VH_METHOD_NOARGS(SimResource, guides);

// `cpu`: {CPU offset: (count, bytes-like)}; the list borrows from `storage`.
struct CpuList {
  vec<vec<std::uint8_t>> storage;
  vec<fmt::CpuReplacement> list;
};

// Converts {count offset: (count, bytes-like)}. Taking the items list first gives a fixed snapshot
// while value conversions run Python code. The spans are built in a second pass, after every
// conversion has succeeded and storage holds all its entries.
CpuList cpu_from_dict(Call& c, std::size_t i) {
  return c.convert(i, [](PyObject* o) {
    if (!PyDict_Check(o)) raise(PyExc_TypeError, not_an_instance(o, "dict").c_str());
    Ref items = check(PyDict_Items(o));  // converting a value may run Python code
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    CpuList out;
    vec<std::pair<std::uint64_t, std::uint32_t>> heads;
    out.storage.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
      PyObject* item = PyList_GET_ITEM(items.get(), k);
      const std::uint64_t off = u64_of(PyTuple_GET_ITEM(item, 0));
      PyObject* value = PyTuple_GET_ITEM(item, 1);
      vh::py::check_tuple(value, 2);
      const std::uint64_t count = u64_of(PyTuple_GET_ITEM(value, 0));
      // The count is stored as a 32-bit word; e.g. 2^32 raises OverflowError rather than being
      // truncated.
      if (count > 0xFFFFFFFFull) raise(PyExc_OverflowError, "Python int too large for C unsigned int");
      heads.emplace_back(off, static_cast<std::uint32_t>(count));
      out.storage.push_back(fmt::py::byte_sequence_from(PyTuple_GET_ITEM(value, 1)));
    }
    out.list.reserve(heads.size());
    for (std::size_t k = 0; k < heads.size(); ++k)
      out.list.push_back({heads[k].first, heads[k].second, fmt::Bytes(out.storage[k].data(), out.storage[k].size())});
    return out;
  });
}

PyObject* SimResource_rebuild(Call& c) {
  auto self = borrow<fmt::Resource>(c.self());
  auto gpu = replacements_from_dict(c, 0);
  auto cpu = cpu_from_dict(c, 1);
  // Both `gpu` and `cpu` keep the storage their lists borrow until the rebuild returns.
  return rebuilt(fmt::rebuild_sim_resource(*self, gpu.list, cpu.list)).release();
}
VH_METHOD(SimResource, rebuild, "rebuild($self, gpu, cpu)");

// --- groom_editable ---------------------------------------------------------------------

template <class T>
Shared<T> instance_of(Call& c, std::size_t i, ClassEntry& e) {
  return instance_arg<T>(c, i, e);
}

// Argument 0 must be a StrandSet instance and argument 1 a SimResource instance; both are held for
// the call.
PyObject* groom_editable(Call& c) {
  auto groom = instance_of<fmt::StrandSet>(c, 0, StrandSet_class);
  auto sim = instance_of<fmt::Resource>(c, 1, SimResource_class);
  const bool proc_gen = c.boolean(2);
  const bool mesh_adapted = c.boolean(3);
  return PyBool_FromLong(fmt::groom_is_editable(*groom, *sim, proc_gen, mesh_adapted));
}
VH_FUNCTION(groom_editable, "groom_editable(groom, sim, proc_gen, mesh_adapted)");

}  // namespace

namespace vh::format::py {

// Argument and instance helpers that other subsystems use, bound to this file's class entries.
vh::py::Shared<StrandSet> strand_set_arg(vh::py::Call& c, std::size_t i) {
  return instance_arg<StrandSet>(c, i, StrandSet_class);
}
vh::py::Shared<Resource> sim_resource_arg(vh::py::Call& c, std::size_t i) {
  return instance_arg<Resource>(c, i, SimResource_class);
}
vh::py::Shared<Resource> bind_resource_arg(vh::py::Call& c, std::size_t i) {
  return instance_arg<Resource>(c, i, BindResource_class);
}
PyObject* new_strand_set(StrandSet&& s) { return new_instance(StrandSet_class, std::move(s)); }
PyObject* new_sim_resource(Resource&& r) { return new_instance(SimResource_class, std::move(r)); }
PyObject* new_bind_resource(Resource&& r) { return new_instance(BindResource_class, std::move(r)); }

}  // namespace vh::format::py

// Python entries of GuidedGroom: the constructor, the views `strands` and `moving_parts`,
// `write` and `regroom`.
// Everything but argument conversion and result building runs without the interpreter lock.
#include "groom/guided_groom_py.hpp"

#include <optional>

#include "groom/follow/follow_py.hpp"
#include "format/build.hpp"
#include "format/resources_py.hpp"
#include "groom/guided/guided_groom.hpp"
#include "groom/guided/write_strands.hpp"
#include "lib/arrays.hpp"
#include "lib/module.hpp"
#include "groom/regroom/regroom_py.hpp"
#include "groom/regroom/regroom_result.hpp"

namespace {
using namespace vh;
using namespace vh::py;
namespace fmt = vh::format;
namespace gd = vh::guided;

// Registers GuidedGroom as a Python class whose instances hold a gd::GuidedGroom record; every
// entry below borrows that record from self.
VH_CLASS(GuidedGroom);

// Arguments: groom strand set, simulation resource, bind strand set, bind resource or None,
// mesh_driven flag, complex_structure flag.
PyObject* GuidedGroom_new(Call& c) {
  auto groom = fmt::py::strand_set_arg(c, 0);
  auto sim = fmt::py::sim_resource_arg(c, 1);
  auto bind = fmt::py::strand_set_arg(c, 2);
  std::optional<Shared<fmt::Resource>> bind_res;
  // A None bind resource leaves bind_res empty, so load_guided_groom receives a null resource
  // pointer.
  if (c.raw(3) != Py_None) bind_res.emplace(fmt::py::bind_resource_arg(c, 3));
  const bool mesh_driven = c.boolean(4);
  const bool complex_structure = c.boolean(5);
  // Plain references are taken here, before the nogil block. The Shared holders stay alive in this
  // frame until the load returns.
  const fmt::StrandSet& g = *groom;
  const fmt::Resource& s = *sim;
  const fmt::StrandSet& b = *bind;
  const fmt::Resource* r = bind_res ? &**bind_res : nullptr;
  gd::GuidedGroom record =
      nogil([&] { return gd::load_guided_groom(g, s, b, r, mesh_driven, complex_structure); });
  return new_instance(GuidedGroom_class, std::move(record));
}
VH_CONSTRUCTOR(GuidedGroom, "GuidedGroom(groom, sim, bind, bind_res, mesh_driven, complex_structure)");

// PyTuple_SET_ITEM steals a reference, so each item is increfed first. The tuple then owns one
// reference, and the caller's Ref keeps its own.
Ref tuple_of(std::initializer_list<PyObject*> items) {
  Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (PyObject* o : items) {
    Py_INCREF(o);
    PyTuple_SET_ITEM(t.get(), i++, o);
  }
  return t;
}

// Returns (points, counts, uvs) for the given head points, read as rows of three doubles.
PyObject* GuidedGroom_strands(Call& c) {
  auto self = borrow<gd::GuidedGroom>(c.self());
  auto head = c.array<double, 2>(0);
  const auto rows = rows_from_array<double, 3>(head);
  const gd::GuidedGroom& g = *self;
  gd::HeadStrands out = nogil([&] { return gd::head_strands(g, rows); });
  Ref points = array_from_rows(std::move(out.points));
  Ref counts = array_from_vec(std::move(out.counts));
  Ref uvs = array_from_rows(std::move(out.uvs));
  return tuple_of({points.get(), counts.get(), uvs.get()}).release();
}
VH_METHOD(GuidedGroom, strands, "strands($self, head_points)");

// Returns the skin-bound points placed on the head, their counts, a copy of the follow data and
// the per-follow-strand translations. These are the same translations write subtracts from the
// edited follow points, so a caller can move strands on this head and write them back.
PyObject* GuidedGroom_moving_parts(Call& c) {
  auto self = borrow<gd::GuidedGroom>(c.self());
  auto head = c.array<double, 2>(0);
  const auto rows = rows_from_array<double, 3>(head);
  const gd::GuidedGroom& g = *self;
  struct Parts {
    Buf<P3> points;
    Buf<std::uint32_t> counts;
    follow::StrandFollow follow;
    Buf<P3> translations;
  };
  // All C++ results are built inside the nogil block. The Python arrays and the wrapper are made
  // only after it returns.
  Parts parts = nogil([&] {
    Parts p;
    p.points = gd::strands_on_head(g, rows);
    p.counts.resize(g.counts.size());
    std::copy(g.counts.begin(), g.counts.end(), p.counts.begin());
    // The clone, not g.follow itself, is moved into the Python wrapper, since the record is only
    // borrowed from self.
    p.follow = follow::strand_follow_clone(g.follow);
    p.translations = gd::guides_on_head(g, rows);
    return p;
  });
  Ref points = array_from_rows(std::move(parts.points));
  Ref counts = array_from_vec(std::move(parts.counts));
  Ref follow = Ref(follow::py::wrap_strand_follow(std::move(parts.follow)));
  Ref translations = array_from_rows(std::move(parts.translations));
  return tuple_of({points.get(), counts.get(), follow.get(), translations.get()}).release();
}
VH_METHOD(GuidedGroom, moving_parts, "moving_parts($self, head_points)");

PyObject* GuidedGroom_write(Call& c) {
  auto self = borrow<gd::GuidedGroom>(c.self());
  auto points = c.array<double, 2>(0);
  auto counts = c.array<std::uint32_t, 1>(1);
  auto head = c.array<double, 2>(2);
  // The write reads the points and the head once, into its own checked copies.
  const auto point_rows = rows_from_array<double, 3>(points);
  // The uint32 counts are widened to the 64-bit values that write_groom_strands checks against the
  // loaded counts. A count that differs, a short point array or a non-finite point raises a
  // ValueError.
  const U32Counts wide = u32_counts_from_array(counts);
  const auto head_rows = rows_from_array<double, 3>(head);
  const gd::GuidedGroom& g = *self;
  // Returns (groom bytes pair, sim bytes pair, fit distance in metres). The distance is 0 when no
  // follow strand was refitted.
  gd::WrittenStrands w = nogil([&] { return gd::write_groom_strands(g, point_rows, wide.values, head_rows); });
  Ref groom = bytes_pair_to_py(w.groom.data, w.groom.meta);
  Ref sim = bytes_pair_to_py(w.sim.data, w.sim.meta);
  Ref distance = check(PyFloat_FromDouble(w.fit_distance));
  return tuple_of({groom.get(), sim.get(), distance.get()}).release();
}
VH_METHOD(GuidedGroom, write, "write($self, points, counts, head_points)");

// PyDict_SetItemString does not steal the reference: the dict adds its own, and the Ref drops the
// caller's at scope end. A nonzero result means a Python error is already set.
void set_item(PyObject* dict, const char* key, Ref value) {
  if (PyDict_SetItemString(dict, key, value.get()) != 0) throw PyErrorSet{};
}
Ref resource_pair(const fmt::ResourceBytes& b) { return bytes_pair_to_py(b.data, b.meta); }
Ref u64_value(std::uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }
Ref float_value(double v) { return check(PyFloat_FromDouble(v)); }
Ref triple_list(const P3& v) {
  Ref l = check(PyList_New(3));
  // PyList_SET_ITEM steals, so release() hands each float's only reference to the list.
  for (Py_ssize_t i = 0; i < 3; ++i) PyList_SET_ITEM(l.get(), i, float_value(v[static_cast<std::size_t>(i)]).release());
  return l;
}

// The rebuilt resources, the render metadata, the bind metadata and the statistics.
PyObject* GuidedGroom_regroom(Call& c) {
  auto self = borrow<gd::GuidedGroom>(c.self());
  vh::regroom::py::RegroomArgs a = vh::regroom::py::regroom_args(c, 0);
  const gd::GuidedGroom& g = *self;
  const vh::strands::StrandHead& head = *a.head;
  // All of regroom_args' parsed inputs go to regroom_strands. The seed defaults to 0 per the
  // signature text.
  vh::regroom::RegroomResult r = nogil([&] {
    return vh::regroom::regroom_strands(g, a.points, a.counts.values, head, a.lod_count, a.density, a.seed);
  });
  Ref resources = check(PyDict_New());
  set_item(resources.get(), "Groom", resource_pair(r.groom));
  set_item(resources.get(), "Sim", resource_pair(r.sim));
  set_item(resources.get(), "BindSet", resource_pair(r.bind));
  // The BindResource key is present only when the regroom produced a bind resource.
  if (r.bind_res) set_item(resources.get(), "BindResource", resource_pair(*r.bind_res));
  Ref meta = check(PyDict_New());
  set_item(meta.get(), "InterpolatedRenderPointCount", u64_value(r.interpolated_points));
  set_item(meta.get(), "InterpolationOffsetCount", u64_value(r.interpolated_points));
  set_item(meta.get(), "SkinOnlyRenderPointCount", u64_value(r.skin_points));
  set_item(meta.get(), "SkinOnlyRenderStrandCount", u64_value(r.skin_strands));
  set_item(meta.get(), "TotalRenderStrandCount", u64_value(r.strands));
  set_item(meta.get(), "TotalRenderSegmentCount", u64_value(r.segments));
  set_item(meta.get(), "RenderStrandsDecimationBlockSize", u64_value(r.block_size));
  // Grid size and centre appear only when the result carries a grid, each as a list of three
  // floats.
  if (r.grid) {
    set_item(meta.get(), "SkinOnlyGridSize", triple_list(r.grid->size));
    set_item(meta.get(), "SkinOnlyGridCenter", triple_list(r.grid->centre));
  }
  set_item(meta.get(), "AverageRenderVertexBitCount", float_value(r.average_bits));
  Ref bind_meta = check(PyDict_New());
  // Without bind metadata the third returned dict stays empty.
  if (r.bind_meta) {
    if (!fmt::py::dict_set_max_vertex_id(bind_meta.get(), r.bind_meta->max_vertex)) throw PyErrorSet{};
    if (!fmt::py::dict_set_unique_vertex_count(bind_meta.get(), std::move(r.bind_meta->unique_vertex_counts)))
      throw PyErrorSet{};
  }
  Ref stats = check(PyDict_New());
  set_item(stats.get(), "Strands", u64_value(r.strands));
  // Points is the sum of interpolated and skin-only points. Example: 1200 and 300 give 1500.
  set_item(stats.get(), "Points", u64_value(r.interpolated_points + r.skin_points));
  set_item(stats.get(), "Moving", u64_value(r.moving));
  set_item(stats.get(), "Added", u64_value(r.added));
  set_item(stats.get(), "Removed", u64_value(r.removed));
  // The worst miss is converted from metres to millimetres. Example: 0.0015 becomes 1.5.
  set_item(stats.get(), "MaximumErrorMm", float_value(r.worst * 1000.0));
  return tuple_of({resources.get(), meta.get(), bind_meta.get(), stats.get()}).release();
}
VH_METHOD(GuidedGroom, regroom, "regroom($self, points, counts, head, lod_count, density, seed=0)");

}  // namespace

namespace vh::guided::py {

// Gives other modules a shared holder of the GuidedGroom instance at argument i, checked against
// GuidedGroom_class.
vh::py::Shared<GuidedGroom> guided_groom_arg(vh::py::Call& c, std::size_t i) {
  return vh::py::instance_arg<GuidedGroom>(c, i, GuidedGroom_class);
}

}  // namespace vh::guided::py

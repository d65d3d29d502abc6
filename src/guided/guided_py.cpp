// Python entries of GuidedGroom: the constructor, the views `strands` and `moving_parts`, and
// `write`.
// Everything but argument conversion and result building runs without the interpreter lock.
#include "guided/guided_py.hpp"

#include <optional>

#include "follow/follow_py.hpp"
#include "format/resources_py.hpp"
#include "guided/guided_groom.hpp"
#include "guided/write_strands.hpp"
#include "lib/arrays.hpp"
#include "lib/module.hpp"

namespace {
using namespace vh;
using namespace vh::py;
namespace fmt = vh::format;
namespace gd = vh::guided;

VH_CLASS(GuidedGroom);

// All six arguments are converted first, bind_res only when it is not None, and then the record
// loads without the lock. g, s, b and r borrow from the Shared holders, which stay alive until the
// call returns.
PyObject* GuidedGroom_new(Call& c) {
  auto groom = fmt::py::strand_set_arg(c, 0);
  auto sim = fmt::py::sim_resource_arg(c, 1);
  auto bind = fmt::py::strand_set_arg(c, 2);
  std::optional<Shared<fmt::Resource>> bind_res;
  if (c.raw(3) != Py_None) bind_res.emplace(fmt::py::bind_resource_arg(c, 3));
  const bool mesh_driven = c.boolean(4);
  const bool complex_structure = c.boolean(5);
  const fmt::StrandSet& g = *groom;
  const fmt::Resource& s = *sim;
  const fmt::StrandSet& b = *bind;
  const fmt::Resource* r = bind_res ? &**bind_res : nullptr;
  gd::GuidedGroom record =
      nogil([&] { return gd::load_guided_groom(g, s, b, r, mesh_driven, complex_structure); });
  return new_instance(GuidedGroom_class, std::move(record));
}
VH_CONSTRUCTOR(GuidedGroom, "GuidedGroom(groom, sim, bind, bind_res, mesh_driven, complex_structure)");

// PyTuple_SET_ITEM steals a reference, so each item is increfed first and the caller's Refs keep
// their own.
Ref tuple_of(std::initializer_list<PyObject*> items) {
  Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (PyObject* o : items) {
    Py_INCREF(o);
    PyTuple_SET_ITEM(t.get(), i++, o);
  }
  return t;
}

// Python arrays are built only after the lock-free work returns, since creating objects needs the
// interpreter lock.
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

PyObject* GuidedGroom_moving_parts(Call& c) {
  auto self = borrow<gd::GuidedGroom>(c.self());
  auto head = c.array<double, 2>(0);
  const auto rows = rows_from_array<double, 3>(head);
  const gd::GuidedGroom& g = *self;
  // Parts carries everything computed without the lock back to the part of the call that holds it.
  struct Parts {
    Buf<P3> points;
    Buf<std::uint32_t> counts;
    follow::StrandFollow follow;
    Buf<P3> translations;
  };
  Parts parts = nogil([&] {
    Parts p;
    p.points = gd::strands_on_head(g, rows);
    p.counts.resize(g.counts.size());
    std::copy(g.counts.begin(), g.counts.end(), p.counts.begin());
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

// Counts are widened and the rows viewed while the lock is held. The tuple holds the groom and
// sim, each from its data and meta bytes, and the fit distance as a float.
PyObject* GuidedGroom_write(Call& c) {
  auto self = borrow<gd::GuidedGroom>(c.self());
  auto points = c.array<double, 2>(0);
  auto counts = c.array<std::uint32_t, 1>(1);
  auto head = c.array<double, 2>(2);
  const auto point_rows = rows_from_array<double, 3>(points);
  const U32Counts wide = u32_counts_from_array(counts);
  const auto head_rows = rows_from_array<double, 3>(head);
  const gd::GuidedGroom& g = *self;
  gd::WrittenStrands w = nogil([&] { return gd::write_groom_strands(g, point_rows, wide.values, head_rows); });
  Ref groom = bytes_pair_to_py(w.groom.data, w.groom.meta);
  Ref sim = bytes_pair_to_py(w.sim.data, w.sim.meta);
  Ref distance = check(PyFloat_FromDouble(w.fit_distance));
  return tuple_of({groom.get(), sim.get(), distance.get()}).release();
}
VH_METHOD(GuidedGroom, write, "write($self, points, counts, head_points)");

}  // namespace

namespace vh::guided::py {

// Argument i must be an instance of the GuidedGroom class registered here.
vh::py::Shared<GuidedGroom> guided_groom_arg(vh::py::Call& c, std::size_t i) {
  return vh::py::instance_arg<GuidedGroom>(c, i, GuidedGroom_class);
}

}  // namespace vh::guided::py

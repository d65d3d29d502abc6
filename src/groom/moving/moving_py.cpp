// Python entries of the moving lay-out: `moving_lay_out` and the LaidHair class (no
// constructor: instances come only from the lay-out; read-only attributes, each a new object).
#include "groom/moving/moving_py.hpp"

#include "groom/follow/follow_py.hpp"
#include "format/build.hpp"
#include "format/resources_py.hpp"
#include "lib/arrays.hpp"
#include "lib/module.hpp"
#include "groom/moving/laid_build.hpp"
#include "groom/moving/laid_hair_py.hpp"
#include "groom/moving/lay_out.hpp"
#include "strands/head_py.hpp"

namespace {
using namespace vh;
using namespace vh::py;
namespace mv = vh::moving;

// The Python class of the lay-out's result; every instance owns one native LaidHair, and each
// getter below borrows it for the call and converts one part of it.
VH_CLASS(LaidHair);

// The conversion returns an owning Ref; release hands that new reference to Python as the getter's
// result.
PyObject* LaidHair_points(Call& c) { return mv::py::laid_hair_points(*borrow<mv::LaidHair>(c.self())).release(); }
VH_GETTER(LaidHair, points);

PyObject* LaidHair_counts(Call& c) { return mv::py::laid_hair_counts(*borrow<mv::LaidHair>(c.self())).release(); }
VH_GETTER(LaidHair, counts);

PyObject* LaidHair_blocks(Call& c) { return mv::py::laid_hair_blocks(*borrow<mv::LaidHair>(c.self())).release(); }
VH_GETTER(LaidHair, blocks);

PyObject* LaidHair_max_segment_lengths(Call& c) {
  return mv::py::laid_hair_max_segment_lengths(*borrow<mv::LaidHair>(c.self())).release();
}
VH_GETTER(LaidHair, max_segment_lengths);

PyObject* LaidHair_top(Call& c) { return mv::py::laid_hair_top(*borrow<mv::LaidHair>(c.self())).release(); }
VH_GETTER(LaidHair, top);

// PyDict_SetItemString takes its own reference to the value, so the Ref still drops its reference
// when it goes out of scope; a failure leaves the Python error set and unwinds through PyErrorSet.
void set_item(PyObject* dict, const char* key, Ref value) {
  if (PyDict_SetItemString(dict, key, value.get()) != 0) throw PyErrorSet{};
}
// A resource as the Python pair of its data bytes and its metadata bytes.
Ref resource_pair(const format::ResourceBytes& b) { return bytes_pair_to_py(b.data, b.meta); }
Ref u64_value(std::uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }

// The four resources, the simulation metadata with the average bit count, the bind metadata
// and the statistics.
PyObject* LaidHair_build(Call& c) {
  // Every argument is converted and every native reference taken while the GIL is held; only
  // build_laid_hair runs without it, and it sees only native objects.
  auto self = borrow<mv::LaidHair>(c.self());
  auto groom = format::py::strand_set_arg(c, 0);
  auto bind = format::py::strand_set_arg(c, 1);
  auto bind_res = format::py::bind_resource_arg(c, 2);
  auto head = strands::py::strand_head_arg(c, 3);
  const std::uint64_t lod_count = c.u64(4);
  auto first_array = c.array<double, 2>(5);
  auto second_array = c.array<double, 2>(6);
  // The record rows are views into the argument arrays, which stay alive in first_array and
  // second_array until the call returns.
  const std::span<const P4> first_rec = rows_from_array<double, 4>(first_array);
  const std::span<const P4> second_rec = rows_from_array<double, 4>(second_array);
  const mv::LaidHair& h = *self;
  const format::StrandSet& g = *groom;
  const format::StrandSet& b = *bind;
  const format::Resource& r = *bind_res;
  const strands::StrandHead& hd = *head;
  mv::LaidHairBuild out =
      nogil([&] { return mv::build_laid_hair(h, g, b, r, hd, lod_count, first_rec, second_rec); });

  Ref resources = check(PyDict_New());
  set_item(resources.get(), "Groom", resource_pair(out.groom));
  // The simulation resource is not rebuilt: it is the one the lay-out already wrote into the
  // LaidHair.
  set_item(resources.get(), "Sim", resource_pair(h.sim_bytes));
  set_item(resources.get(), "BindSet", resource_pair(out.bind));
  set_item(resources.get(), "BindResource", resource_pair(out.bind_res));
  Ref meta = mv::py::sim_meta_dict(h.sim_meta);
  set_item(meta.get(), "AverageRenderVertexBitCount", check(PyFloat_FromDouble(out.average_bits)));
  Ref bind_meta = check(PyDict_New());
  // These helpers report a set Python error by returning false.
  if (!format::py::dict_set_max_vertex_id(bind_meta.get(), out.max_vertex)) throw PyErrorSet{};
  if (!format::py::dict_set_unique_vertex_count(bind_meta.get(), std::move(out.unique_vertex_counts)))
    throw PyErrorSet{};
  Ref stats = check(PyDict_New());
  // Strands is the simulation's total render strand count, Moving the follow's strand count, and
  // Guides both classes' guides together.
  set_item(stats.get(), "Strands", u64_value(h.sim_meta.TotalRenderStrandCount));
  set_item(stats.get(), "Points", u64_value(out.points));
  set_item(stats.get(), "Moving", u64_value(h.follow->strand_count()));
  set_item(stats.get(), "Guides", u64_value(h.class1_guides.size() + h.class2_guides.size()));
  // The lay-out's maximum error is in metres and is reported in millimetres, so 0.0004 becomes
  // 0.4.
  set_item(stats.get(), "MaximumErrorMm", check(PyFloat_FromDouble(h.max_error * 1000.0)));
  // PyTuple_Pack takes its own references, so the four Refs still drop theirs on return.
  return check(PyTuple_Pack(4, resources.get(), meta.get(), bind_meta.get(), stats.get())).release();
}
VH_METHOD(LaidHair, build, "build($self, groom_tpl, bind_tpl, bind_res_tpl, head, lod_count, first_rec, second_rec)");

// The still strands moved onto the head, a copy of the follow, the moving strands'
// translations and a copy of the simulation resource.
PyObject* LaidHair_on_head(Call& c) {
  auto self = borrow<mv::LaidHair>(c.self());
  auto head = strands::py::strand_head_arg(c, 0);
  const mv::LaidHair& h = *self;
  const strands::StrandHead& hd = *head;
  // The move onto the head runs without the GIL; its results are wrapped only after the GIL is
  // held again.
  mv::LaidOnHead out = nogil([&] { return mv::laid_hair_on_head(h, hd); });
  Ref points = array_from_rows(std::move(out.still_points));
  Ref counts = array_from_vec(std::move(out.still_counts));
  // The follow moves into a new Python wrapper, and the Ref owns the new reference that comes
  // back.
  Ref follow = Ref(follow::py::wrap_shared_strand_follow(std::move(out.follow)));
  Ref translations = array_from_rows(std::move(out.translations));
  Ref sim = Ref(format::py::new_sim_resource(std::move(out.sim)));
  return check(PyTuple_Pack(5, points.get(), counts.get(), follow.get(), translations.get(), sim.get())).release();
}
VH_METHOD(LaidHair, on_head, "on_head($self, head)");

PyObject* moving_lay_out(Call& c) {
  // Every argument is converted before the arrays' layouts are checked.
  auto tpl = format::py::sim_resource_arg(c, 0);
  auto points_array = c.array<double, 2>(1);
  auto counts_array = c.array<std::uint32_t, 1>(2);
  const double still_below = c.f64(3);
  // An absent fifth argument gives seed 0, as the signature's default says.
  const std::uint64_t seed = c.raw(4) != nullptr ? c.u64(4) : 0;
  // The lay-out reads the points in many stages (lengths, classes, clusters, fits): a module copy.
  const vec<P3> point_rows = owned(points_from_array(points_array));
  const std::span<const P3> points = point_rows;
  const U32Counts counts = u32_counts_from_array(counts_array);
  // Every strand is resampled from its points: a strand without one has nothing to lay out.
  for (std::uint64_t n : counts.values)
    if (n == 0) value_error("Every strand needs a point");
  // The counts' total must equal the rows given: strands of 2, 4 and 5 points need exactly 11
  // rows.
  if (counts.total != points.size()) value_error("The strands' point counts don't add up to their points");
  const format::Resource& r = *tpl;
  // points is a view into point_rows, which lives in this frame until the lay-out returns.
  mv::LaidHair h = nogil([&] { return mv::lay_out_moving(r, points, counts.values, still_below, seed); });
  return mv::py::wrap_laid_hair(std::move(h));
}
VH_FUNCTION(moving_lay_out, "moving_lay_out(sim_tpl, points, counts, still_below, seed=0)");

}  // namespace

namespace vh::moving::py {

// The argument must be an instance of LaidHair_class, and it is held shared for the call.
vh::py::Shared<LaidHair> laid_hair_arg(vh::py::Call& c, std::size_t i) {
  return vh::py::instance_arg<LaidHair>(c, i, LaidHair_class);
}
PyObject* wrap_laid_hair(LaidHair&& h) { return vh::py::new_instance(LaidHair_class, std::move(h)); }

}  // namespace vh::moving::py

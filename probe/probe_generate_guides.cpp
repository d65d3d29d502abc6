// Probe entries of the generation's guide stages, which have no module function of their own:
// the guide ribbons of lifted strips, the tuning of a compiled cloth with its simulation bytes,
// and the binding of levels of detail to it. Each runs with the lock released, as the
// generation runs it.
#include <cstdint>
#include <cstring>
#include <optional>

#include "simulation/colliders/colliders_py.hpp"
#include "cloth/generate/generate.hpp"
#include "cloth/generate/generate_py.hpp"
#include "cloth/guides/ribbons_py.hpp"
#include "cloth/guides/simulation_py.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "lib/convert.hpp"
#include "probe/probe.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;
namespace gd = vh::guides;
namespace gen = vh::generate;

// Inserts one entry into a Python dict and turns a failed insertion into a thrown PyErrorSet, so
// the pending Python error reaches the caller. The dict takes its own reference, so the Ref can
// drop its reference when the call returns.
void put(PyObject* dict, const char* key, Ref value) {
  if (PyDict_SetItemString(dict, key, value.get()) < 0) throw PyErrorSet{};
}
// Copies the span element by element into a fresh Buf before building the array, so the returned
// array does not share memory with the source, such as a draft's distances.
template <class T>
Ref copy_array(std::span<const T> v) {
  Buf<T> b(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) b[i] = v[i];
  return array_from_vec(std::move(b));
}

// Strips as a sequence of (R, 2, 3) float64 arrays.
vec<vec<regions::StripRow>> strips_from_object(PyObject* o) {
  vec<vec<regions::StripRow>> strips;
  for_each_item(o, [&](PyObject* item) {
    // Each item of the sequence is read as a 3-D float64 array, and its shape is checked on the
    // next line.
    auto a = extract<double, 3>(item);
    if (a.dim(1) != 2 || a.dim(2) != 3) value_error("A strip must be (rows, 2, 3)");
    // An empty strip skips the contiguity check because no bytes are copied from it.
    if (!a.empty() && !a.c_contiguous()) not_contiguous();
    vec<regions::StripRow> rows(static_cast<std::size_t>(a.dim(0)));
    // The copy moves the array's doubles straight into the rows, so it relies on a StripRow
    // holding two sides of three doubles in that order. A (4, 2, 3) strip copies 24 doubles into 4
    // rows.
    if (!a.empty()) std::memcpy(rows.data(), a.ptr(), a.count * sizeof(double));
    strips.push_back(std::move(rows));
  });
  return strips;
}

// Strip numbers as uint32 (any 32-bit value: numbers past the strips are allowed here).
Buf<std::uint32_t> strip_numbers(std::span<const std::int64_t> values) {
  Buf<std::uint32_t> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The accepted range is 0 to 4294967295 inclusive. For example, -1 or 4294967296 raises.
    if (values[i] < 0 || static_cast<std::uint64_t>(values[i]) > 0xFFFFFFFFull) value_error("Strip numbers are 32-bit");
    out[i] = static_cast<std::uint32_t>(values[i]);
  }
  return out;
}

// Packs a ribbon as a 6-tuple. Slot 0 holds the rows as an (R, 2, 3) float32 array, and slots 1 to
// 5 hold the ribbon's fields.
Ref ribbon_tuple(const gd::Ribbon& rb) {
  const std::size_t R = rb.row_count();
  Buf<float> rows(R * 6);
  // The row, side and coordinate are flattened as r*6 + s*3 + k. For example, row 1, side 1,
  // coordinate 2 lands at 6 + 3 + 2 = 11.
  for (std::size_t r = 0; r < R; ++r)
    for (int s = 0; s < 2; ++s)
      for (int k = 0; k < 3; ++k) rows[r * 6 + s * 3 + k] = rb.rows[r][s][k];
  npy_intp dims[3] = {static_cast<npy_intp>(R), 2, 3};
  Ref out = check(PyTuple_New(6));
  // A ribbon with no rows passes a null pointer with dims (0, 2, 3) instead of its buffer.
  // PyTuple_SET_ITEM steals the reference, hence the release.
  PyTuple_SET_ITEM(out.get(), 0, array_from_memory(R ? rows.release() : nullptr, 3, dims, NPY_FLOAT32).release());
  // Slot k holds rb.field(k) for k from 1 to 5, each as R pairs of float32.
  for (int k = 1; k <= 5; ++k) {
    Buf<std::array<float, 2>> f(R);
    for (std::size_t r = 0; r < R; ++r) f[r] = rb.field(k)[r];
    PyTuple_SET_ITEM(out.get(), k, array_from_rows(std::move(f)).release());
  }
  return out;
}

// Builds (flag, v0, v1, pairs). Each pair is ((guide, row, side), (guide, row, side)), with every
// index widened to unsigned long long for the "K" format.
Ref tether_tuple(const gd::Tether& t) {
  Ref pairs = check(PyList_New(0));
  for (const auto& [a, b] : t.pairs) {
    Ref p = check(Py_BuildValue("((KKK)(KKK))", (unsigned long long)a.guide, (unsigned long long)a.row,
                                (unsigned long long)a.side, (unsigned long long)b.guide, (unsigned long long)b.row,
                                (unsigned long long)b.side));
    if (PyList_Append(pairs.get(), p.get()) < 0) throw PyErrorSet{};
  }
  // The "N" format steals the new bool, while "O" adds its own reference to the pairs list, so the
  // pairs Ref still releases its reference on return.
  return check(Py_BuildValue("(NddO)", PyBool_FromLong(t.flag), double(t.tether_values[0]),
                             double(t.tether_values[1]), pairs.get()));
}

// (ribbons as 6-tuples of float32 arrays, the tether as (flag, v0, v1, pairs), the compiled
// cloth's point count, fixed count and distances).
PyObject* generate_guides(Call& c) {
  // The arguments are read in call order. The strips are converted by the reader above, and the
  // profile arrays at position 7 become a ClothProfile before the lock is released.
  const vec<vec<regions::StripRow>> strips = c.convert(0, strips_from_object);
  auto shapes = c.array<double, 2>(1);
  auto head = c.array<double, 2>(2);
  auto head_tris = c.array<std::int64_t, 2>(3);
  auto ears = c.opt_array<double, 2>(4);
  auto points0 = c.array<double, 2>(5);
  auto regions0 = c.array<std::int64_t, 1>(6);
  gen::ProfileArrays profile_arrays = c.convert(7, gen::profile_arrays_from_object);
  const gen::ClothProfile profile = gen::cloth_profile_of(profile_arrays);
  const bool hang_in = c.boolean(8);

  const vec<colliders::Capsule> capsules = colliders::read_collider_shapes(shapes);
  const auto h = points_from_array(head);
  const vec<Tri> ht = mesh_triangles_from_array(h.size(), head_tris);
  // When no ears array is given, the ears become an empty span.
  const std::span<const P3> e = ears ? points_from_array(*ears) : std::span<const P3>();
  const auto p0 = points_from_array(points0);
  // Region numbers pass through the 32-bit range check and are held in an owned buffer, which the
  // lambda then views as a span.
  const Buf<std::uint32_t> r0 = strip_numbers(contiguous(regions0));

  // Every input is converted to C++ data before this point, so build_guides can run with the lock
  // released.
  gen::GuideBuild out = nogil([&] {
    return gen::build_guides(strips, capsules, gen::LevelMesh{h, ht}, e, p0,
                             std::span<const std::uint32_t>(r0.data(), r0.size()), profile, hang_in);
  });
  Ref ribbons = check(PyList_New(0));
  for (const gd::Ribbon& rb : out.ribbons)
    if (PyList_Append(ribbons.get(), ribbon_tuple(rb).get()) < 0) throw PyErrorSet{};
  // The compiled draft is only summarised here: its point count, its fixed count and a copy of its
  // distances.
  Ref draft = check(PyDict_New());
  put(draft.get(), "points", check(PyLong_FromUnsignedLongLong(out.draft.points.size())));
  put(draft.get(), "fixed", check(PyLong_FromUnsignedLongLong(out.draft.fixed)));
  put(draft.get(), "distances", copy_array(std::span<const float>(out.draft.distances)));
  // PyTuple_Pack takes its own references. The temporary tether tuple lives until the end of the
  // full expression, so it stays valid during the pack.
  return PyTuple_Pack(3, ribbons.get(), tether_tuple(out.tether).get(), draft.get());
}
VH_PROBE(generate_guides,
         "generate_guides(strips, capsules, head, head_triangles, ears, points0, regions0, profile, hang_in)");

// The compiled cloth of Python ribbons and tethers (the entry's own readers).
gd::CompiledDraft draft_from(Call& c, std::size_t ribbons, std::size_t tethers) {
  // Arguments at the ribbons and tethers positions are read, the ribbons are parsed, and tether
  // references are checked against the parsed ribbons while the lock is still held. Only the
  // compilation runs with the lock released.
  vec<gd::RibbonArrays> arrays = c.convert(ribbons, gd::ribbon_arrays);
  const vec<gd::Tether> ts = c.convert(tethers, gd::tethers_from_object);
  const vec<gd::Ribbon> rbs = gd::parse_ribbons(arrays);
  gd::check_tether_refs(rbs, ts);
  return nogil([&] { return gd::compile_guides(rbs, ts); });
}

// (dict of the tuning values, the simulation bytes and the balanced distances, None) or
// (None, the writer's message) when the writer refuses the template.
PyObject* generate_tune(Call& c) {
  // The ribbons are at argument 0 and the tethers at argument 1. The remaining arguments start at
  // 2.
  gd::CompiledDraft draft = draft_from(c, 0, 1);
  const double target = c.f64(2);
  const double tip_travel = c.f64(3);
  const gd::RefSlices slices = c.convert(4, gd::ref_slices_from_object);
  const vec<gd::NewHeadCollider> given = c.convert(5, gd::new_colliders_from_object);
  // A draft with no ribbon rows is rejected before any tuning runs.
  if (draft.ribbon_rows.empty()) value_error("Tuning needs a guide");
  vec<headfit::HeadShape> shapes;
  // Each given collider is copied field by field into a HeadShape. The capsules are derived from
  // these same shapes, so tune_guides receives both views of one set of colliders.
  for (const auto& n : given) shapes.push_back({n.centre, n.axis, n.r0, n.r1, n.half_length, n.kind});
  const vec<colliders::Capsule> capsules = gen::head_shape_capsule(shapes);
  gen::TuneResult r = nogil([&] { return gen::tune_guides(draft, target, tip_travel, slices, shapes, capsules); });
  // A refusal from the writer is returned as (None, message) rather than raised, so the caller can
  // inspect the message.
  if (auto* f = std::get_if<gen::TuneFailure>(&r)) {
    Ref msg = check(PyUnicode_FromStringAndSize(f->message.data(), static_cast<Py_ssize_t>(f->message.size())));
    return PyTuple_Pack(2, Py_None, msg.get());
  }
  gen::GuideTuning& t = std::get<gen::GuideTuning>(r);
  Ref d = check(PyDict_New());
  put(d.get(), "spring_attenuation", check(PyFloat_FromDouble(t.spring_attenuation)));
  put(d.get(), "anchor_distance_scale", check(PyFloat_FromDouble(t.anchor_distance_scale)));
  put(d.get(), "spring_limit", check(PyFloat_FromDouble(t.spring_limit)));
  put(d.get(), "guide_clearance_mm", check(PyFloat_FromDouble(t.guide_clearance_mm)));
  put(d.get(), "simulation", bytes_from(std::span<const std::uint8_t>(t.simulation.data(), t.simulation.size())));
  // The distances are copied from the draft after tune_guides has been given it.
  put(d.get(), "distances", copy_array(std::span<const float>(draft.distances)));
  return PyTuple_Pack(2, d.get(), Py_None);
}
VH_PROBE(generate_tune, "generate_tune(ribbons, tethers, target, tip_travel, ref_slices, head_shapes)");

// One (weights (n, 8) uint8, slots (n, 4) uint16) pair per level.
PyObject* generate_bind(Call& c) {
  // The ribbons and tethers are at arguments 0 and 1, the levels at 2, the regions at 3, the holds
  // at 4 and the strips at 5.
  const gd::CompiledDraft draft = draft_from(c, 0, 1);
  vec<Array<double, 2>> level_arrays;
  vec<gen::LevelMesh> levels;
  // The lambda's return value is unused. The lambda fills level_arrays, which stays alive for the
  // whole call because each level's points are read from those arrays.
  c.convert(2, [&](PyObject* o) {
    for_each_item(o, [&](PyObject* item) { level_arrays.push_back(extract<double, 2>(item)); });
    return 0;
  });
  // Each level carries only points, with an empty triangle list.
  for (const auto& a : level_arrays) levels.push_back({points_from_array(a), {}});
  // The strips at argument 5 are read before the regions and holds at arguments 3 and 4.
  const vec<vec<regions::StripRow>> strips = c.convert(5, strips_from_object);
  vec<Buf<std::uint32_t>> regions;
  vec<Buf<double>> holds;
  c.convert(3, [&](PyObject* o) {
    for_each_item(o, [&](PyObject* item) {
      // Each region array goes through the same 32-bit check as generate_guides' regions.
      regions.push_back(strip_numbers(contiguous(extract<std::int64_t, 1>(item))));
    });
    return 0;
  });
  c.convert(4, [&](PyObject* o) {
    for_each_item(o, [&](PyObject* item) {
      // Each hold array is copied into an owned buffer so it can be used after the lock is
      // released.
      auto v = contiguous(extract<double, 1>(item));
      Buf<double> b(v.size());
      for (std::size_t i = 0; i < v.size(); ++i) b[i] = v[i];
      holds.push_back(std::move(b));
    });
    return 0;
  });
  vec<gen::LevelBinding> out = nogil([&] { return gen::bind_levels(draft, levels, regions, holds, strips); });
  Ref list = check(PyList_New(0));
  for (auto& lb : out) {
    // Each level becomes a (weights, slots) pair, with its rows and slots moved into arrays.
    Ref pair = check(PyTuple_Pack(2, array_from_rows(std::move(lb.rows)).get(), array_from_rows(std::move(lb.slots)).get()));
    if (PyList_Append(list.get(), pair.get()) < 0) throw PyErrorSet{};
  }
  // Ownership of the list's reference passes to the caller.
  return list.release();
}
VH_PROBE(generate_bind, "generate_bind(ribbons, tethers, levels, regions, holds, strips)");

}  // namespace
}  // namespace vh::probe

// cloth_generate: the argument stage in Python order, the input stage in its own order, the
// generation with the lock released, and the result or the cloth failure.
#include <string>

#include "simulation/colliders/colliders_py.hpp"
#include "cloth/generate/generate_py.hpp"
#include "cloth/guides/simulation_py.hpp"
#include "cloth/headfit/headfit_py.hpp"
#include "lib/call.hpp"
#include "lib/convert.hpp"
#include "lib/module.hpp"

namespace vh::generate {

using namespace vh::py;

namespace {
// The one message of both TooLittleHair paths in generate_error: the plain raise and the raise
// chained to the writer's ValueError.
constexpr const char* kTooLittleHairText = "This hair has too little hair hanging off the head for a cloth";

// PyDict_SetItemString takes its own reference, so the dictionary keeps the value after the Ref
// drops its reference at the end of the call; a failed insert becomes a C++ throw of the pending
// Python error.
void put(PyObject* dict, const char* key, Ref value) {
  if (PyDict_SetItemString(dict, key, value.get()) < 0) throw PyErrorSet{};
}
Ref py_u64(std::uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }
Ref py_f64(double v) { return check(PyFloat_FromDouble(v)); }
}  // namespace

// The tuple is checked for eight items, then items 0 to 5 are read in order, so a bad item 2 is
// reported before items 3 to 7 are looked at; the arrays stay borrowed from the tuple.
ProfileArrays profile_arrays_from_object(PyObject* o) {
  check_tuple(o, 8);
  ProfileArrays p;
  p.items.reserve(6);
  for (Py_ssize_t k = 0; k < 6; ++k) p.items.push_back(extract<double, 1>(PyTuple_GET_ITEM(o, k)));
  p.strips = u64_of(PyTuple_GET_ITEM(o, 6));
  p.tether = bool_of(PyTuple_GET_ITEM(o, 7));
  return p;
}

// The copies go into p.values before out.items is pointed at them, so the returned profile views
// storage owned by p: p must outlive every use of the profile, generation included.
ClothProfile cloth_profile_of(ProfileArrays& p) {
  ClothProfile out;
  for (std::size_t k = 0; k < 6; ++k) {
    p.values[k] = owned(contiguous(p.items[k]));
    out.items[k] = p.values[k];
  }
  out.strips = p.strips;
  out.tether = p.tether;
  return out;
}

// The kinds are tested in order: an empty strip first, then a failure with no cause (plain
// TooLittleHair), and only then the chained form.
void generate_error(const GenerateFailure& f) {
  if (f.kind == regions::kEmptyStrip)
    raise_empty_strip("Too little hanging hair for " + std::to_string(f.count) + " strips");
  if (f.cause.empty()) raise_too_little_hair(kTooLittleHairText);
  // The template was refused: the writer's ValueError becomes the failure's cause.
  PyObject* type = exception_type(ErrorKind::TooLittleHair);
  if (type == nullptr) throw PyErrorSet{};
  Ref cause_text = check(PyUnicode_FromStringAndSize(f.cause.data(), static_cast<Py_ssize_t>(f.cause.size())));
  Ref cause = check(PyObject_CallOneArg(PyExc_ValueError, cause_text.get()));
  Ref text = check(PyUnicode_FromString(kTooLittleHairText));
  Ref exc = check(PyObject_CallOneArg(type, text.get()));
  // Both steal a reference: the context gets a fresh one from Py_NewRef and the cause takes the
  // one released from the Ref, so the ValueError ends with two owners.
  PyException_SetContext(exc.get(), Py_NewRef(cause.get()));
  PyException_SetCause(exc.get(), cause.release());
  // PyErr_SetRaisedException takes exc's reference; the throw carries the now-pending error out to
  // the caller.
  PyErr_SetRaisedException(exc.release());
  throw PyErrorSet{};
}

void dict_set_colliders(PyObject* dict, std::span<const HeadShape> shapes) {
  put(dict, "colliders", headfit::new_head_colliders(shapes));
}

// Dictionaries keep insertion order, so the keys come out as listed, with "colliders" ninth,
// between "hidden" and "guide_clearance_mm".
Ref generate_summary_dict(const GenerateOutput& out) {
  Ref d = check(PyDict_New());
  put(d.get(), "locks", py_u64(out.locks));
  put(d.get(), "points", py_u64(out.points));
  put(d.get(), "fixed", py_u64(out.fixed));
  put(d.get(), "spring_attenuation", py_f64(out.spring_attenuation));
  put(d.get(), "anchor_distance_scale", py_f64(out.anchor_distance_scale));
  put(d.get(), "spring_limit", py_f64(out.spring_limit));
  put(d.get(), "facial_hair", py_u64(out.facial_hair));
  put(d.get(), "hidden", py_u64(out.hidden));
  dict_set_colliders(d.get(), out.head_shapes);
  put(d.get(), "guide_clearance_mm", py_f64(out.guide_clearance_mm));
  return d;
}

// Each level's rows and slots are moved into its arrays, leaving the bindings empty;
// PyList_SET_ITEM takes the released tuple reference without adding one.
Ref lod_bindings_to_py(vec<LevelBinding>&& bindings) {
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(bindings.size())));
  for (std::size_t k = 0; k < bindings.size(); ++k) {
    Ref weights = array_from_rows(std::move(bindings[k].rows));
    Ref slots = array_from_rows(std::move(bindings[k].slots));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), check(PyTuple_Pack(2, weights.get(), slots.get())).release());
  }
  return list;
}

namespace {

PyObject* cloth_generate(Call& c) {
  // Argument stage, in Python order.
  const vec<LodArrays> lods = c.convert(0, extract_cloth_lods);
  auto head = c.array<double, 2>(1);
  auto head_tris = c.array<std::int64_t, 2>(2);
  auto covers = c.array<double, 2>(3);
  auto hidden0 = c.array<bool, 1>(4);
  auto free0 = c.array<double, 1>(5);
  // The items stay referenced for the call: the sequence may drop them meanwhile (a later
  // argument's conversion runs Python code, and another thread may change it).
  vec<Ref> blend_items;
  vec<Array<double, 1>> blend_arrays = c.convert(6, [&](PyObject* o) {
    vec<Array<double, 1>> out;
    refuse_str_as_sequence(o);
    out.reserve(reserve_hint(o));
    for_each_item(o, [&](PyObject* item) {
      out.push_back(extract<double, 1>(item));
      blend_items.push_back(Ref::borrowed(item));
    });
    return out;
  });
  auto skin = c.array<double, 2>(7);
  auto body = c.array<double, 2>(8);
  ProfileArrays profile = c.convert(9, profile_arrays_from_object);
  const guides::RefSlices slices = c.convert(10, guides::ref_slices_from_object);
  GenerateOptions opt;
  opt.tip_travel = c.f64(11);
  opt.raise_long = c.boolean(12);
  opt.long_strips = c.f64(13);
  opt.near_ears = c.f64(14);
  opt.hang_in = c.boolean(15);
  opt.moving_only = c.boolean(16);
  auto ears = c.opt_array<double, 2>(17);

  // Input stage, in its own order; errors name no argument. Generation reads its inputs at many
  // stages (checked sizes, tree builds, sorts by derived keys): it works on module copies.
  GenerateInputs in;
  const vec<P3> head_points = owned(points_from_array(head));
  in.head = head_points;
  const vec<Tri> head_triangles = mesh_triangles_from_array(in.head.size(), head_tris);
  in.head_triangles = head_triangles;
  const vec<ClothLod> levels = cloth_lods_from_list(lods);
  vec<vec<P3>> level_points;
  level_points.reserve(levels.size());
  // in.levels views level_points, and in.blend_in views blend_values, so these vectors must stay
  // alive until generate_cloth returns.
  for (const ClothLod& l : levels) {
    level_points.push_back(owned(l.points));
    in.levels.push_back({level_points.back(), l.triangles});
  }
  vec<vec<double>> blend_values;
  blend_values.reserve(blend_arrays.size());
  for (const auto& a : blend_arrays) {
    blend_values.push_back(owned(contiguous(a)));
    in.blend_in.push_back(blend_values.back());
  }
  const vec<P3> cover_points = owned(points_from_array(covers));
  in.covers = cover_points;
  const vec<std::uint8_t> hidden_flags = owned(bool_bytes(hidden0));
  in.hidden0 = hidden_flags;
  const vec<double> free_values = owned(contiguous(free0));
  in.free0 = free_values;
  vec<P3> ear_points;
  // With no ears the list stays empty; lowest_ear_height then gives -inf, no point lies below it,
  // and no strip gets the hang-in reduction.
  if (ears) ear_points = owned(points_from_array(*ears));
  in.ears = ear_points;
  in.skin = colliders::read_collider_shapes(skin);
  in.body = colliders::read_collider_shapes(body);
  in.profile = cloth_profile_of(profile);
  in.ref_slices = slices;
  in.options = opt;
  // The checks run with the lock still held, so their failures raise as ordinary Python errors
  // before generation starts.
  check_generate_inputs(in);

  // The lock is released only here; generate_cloth reads just the module copies and the views on
  // them in `in`.
  GenerateResult r = nogil([&] { return generate_cloth(in); });
  // generate_error never returns, so the std::get below is reached only on a successful result.
  if (auto* f = std::get_if<GenerateFailure>(&r)) generate_error(*f);
  GenerateOutput& out = std::get<GenerateOutput>(r);
  Ref summary = generate_summary_dict(out);
  Ref bindings = lod_bindings_to_py(std::move(out.bindings));
  Ref bytes = bytes_from(std::span<const std::uint8_t>(out.simulation.data(), out.simulation.size()));
  // PyTuple_Pack adds its own references, so the three Refs can release theirs on return; a null
  // from it is passed back as the pending error.
  return PyTuple_Pack(3, bytes.get(), bindings.get(), summary.get());
}
VH_FUNCTION(cloth_generate,
            "cloth_generate(lods, head, head_triangles, covers, hidden0, free0, blend_in, skin_colliders, "
            "body_colliders, profile, ref_slices, tip_travel, raise_long, long_strips, near_ears, hang_in, "
            "moving_only, ears=None)");

}  // namespace

}  // namespace vh::generate

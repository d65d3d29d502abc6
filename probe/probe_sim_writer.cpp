// Probe entry of the simulation writer: writes a compiled cloth given field by field (the keys
// of guides_compile), so that tests can hand it drafts the compiler never makes (odd counts,
// padding slots anywhere, broken invariants). The writer runs with the lock released, as cloth
// generation runs it.
#include <optional>
#include <span>

#include "cloth/guides/guides.hpp"
#include "cloth/guides/simulation.hpp"
#include "cloth/guides/simulation_py.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "lib/convert.hpp"
#include "probe/probe.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;
namespace gd = vh::guides;

// Looks up a key that must be present: a missing key raises KeyError with the key as its message,
// so every field of the draft has to be supplied, even when empty. PyDict_GetItemString gives a
// borrowed reference, valid only while the dict still holds the item.
PyObject* item(PyObject* dict, const char* key) {
  PyObject* o = PyDict_GetItemString(dict, key);
  if (o == nullptr) raise(PyExc_KeyError, key);
  return o;
}
// Copies a one-dimensional array of T into an owned vec, so the draft keeps no view into Python
// memory once the lock is released for the writer.
template <class T>
vec<T> values(PyObject* dict, const char* key) {
  auto a = extract<T, 1>(item(dict, key));
  auto s = contiguous(a);
  return vec<T>(s.begin(), s.end());
}
// Copies a two-dimensional array with N columns into owned rows of N values each.
template <class T, std::size_t N>
vec<std::array<T, N>> rows(PyObject* dict, const char* key) {
  auto a = extract<T, 2>(item(dict, key));
  auto s = rows_from_array<T, N>(a);
  return vec<std::array<T, N>>(s.begin(), s.end());
}
// Reads one packed constraint set from its own dict. count and anchored are read as plain
// integers, and nothing here compares them with the lengths of first, second or rest, so tests can
// hand in sets whose counts disagree.
gd::PackedConstraintSet set_of(PyObject* d) {
  gd::PackedConstraintSet s;
  s.first = values<std::uint16_t>(d, "first");
  s.second = values<std::uint16_t>(d, "second");
  s.rest = values<float>(d, "rest");
  s.count = u64_of(item(d, "count"));
  s.anchored = u64_of(item(d, "anchored"));
  return s;
}

gd::CompiledDraft draft_of(PyObject* d) {
  // A non-dict is rejected with TypeError before any field is read.
  if (!PyDict_Check(d)) raise(PyExc_TypeError, "a dict of the draft's fields");
  gd::CompiledDraft out;
  out.points = rows<float, 3>(d, "points");
  out.normals = rows<float, 3>(d, "normals");
  static const char* kFields[] = {"ribbon_field_1", "ribbon_field_2", "ribbon_field_3", "ribbon_field_4",
                                  "ribbon_field_5"};
  // kFields is zero-based while field() takes 1 to 5, hence k - 1: ribbon_field_1 goes to
  // field(1).
  for (int k = 1; k <= 5; ++k) out.field(k) = values<float>(d, kFields[k - 1]);
  out.distances = values<float>(d, "distances");
  out.triangle_frames = rows<float, 12>(d, "triangle_frames");
  out.packed_triangles = values<std::uint64_t>(d, "packed_triangles");
  out.packed_triangle_guides = values<std::uint32_t>(d, "packed_triangle_guides");
  out.triangle_slots = values<std::uint64_t>(d, "triangle_slots");
  out.stretch_set = set_of(item(d, "stretch_set"));
  out.shear_set = set_of(item(d, "shear_set"));
  out.fold_set = set_of(item(d, "fold_set"));
  // tethers may be any iterable of dicts; each one is read and appended in turn, so the order of
  // the tethers is kept.
  for_each_item(item(d, "tethers"), [&](PyObject* t) {
    gd::CompiledTether ct;
    ct.set = set_of(item(t, "set"));
    // tether_values must be exactly two numbers; both are narrowed to float.
    const auto v = number_sequence<2>(item(t, "tether_values"));
    ct.tether_values = {static_cast<float>(v[0]), static_cast<float>(v[1])};
    ct.flag = bool_of(item(t, "flag"));
    out.tethers.push_back(std::move(ct));
  });
  out.block_numbers = values<std::uint16_t>(d, "block_numbers");
  out.block_masks = values<std::uint8_t>(d, "block_masks");
  out.fixed = u64_of(item(d, "fixed"));
  return out;
}

PyObject* guides_write_simulation(Call& c) {
  // The draft, the slices and the colliders are all converted here while the lock is held, because
  // the conversions read Python objects.
  const gd::CompiledDraft draft = c.convert(0, draft_of);
  const gd::RefSlices slices = c.convert(1, gd::ref_slices_from_object);
  std::optional<vec<gd::NewHeadCollider>> colliders;
  // new_colliders is optional: when absent, given stays empty and the writer gets no span; when
  // present, the span views the vec in this frame, which outlives the call.
  if (c.present(2)) colliders = c.convert(2, gd::new_colliders_from_object);
  std::optional<std::span<const gd::NewHeadCollider>> given;
  if (colliders) given = std::span<const gd::NewHeadCollider>(*colliders);
  // Only the C++ copies built above are touched inside the lambda, which is why the lock can be
  // released for the write.
  const Buf<std::uint8_t> image = nogil([&] { return gd::write_simulation_core(draft, slices, given); });
  return bytes_from(std::span<const std::uint8_t>(image.data(), image.size())).release();
}
VH_PROBE(guides_write_simulation, "guides_write_simulation(draft, ref_slices, new_colliders=None)");

// One object through the 0-255 conversion.
PyObject* convert_u8(Call& c) { return PyLong_FromLong(c.convert(0, u8_of)); }
// The converted byte comes back as a plain Python int.
VH_PROBE(convert_u8, "convert_u8(value)");

}  // namespace
}  // namespace vh::probe

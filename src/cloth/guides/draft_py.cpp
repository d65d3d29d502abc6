// The compile entry and the CompiledDraft class. Everything here keeps the interpreter lock:
// compiling is quick next to the edits of the tool that call it, and the draft's members copy
// small records.
//
// CompiledDraft instances own the compiled record (guides::CompiledDraft) and hold no Python
// object. Further methods of the class (the simulation writer) belong in this file, next to
// the class entry.
#include <algorithm>
#include <optional>
#include <span>

#include "cloth/guides/guides.hpp"
#include "cloth/guides/ribbons_py.hpp"
#include "cloth/guides/simulation.hpp"
#include "cloth/guides/simulation_py.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "lib/classes.hpp"
#include "lib/convert.hpp"

namespace vh::guides {

namespace {
using namespace vh::py;

VH_CLASS(CompiledDraft);

PyObject* cloth_compile_guides(Call& c) {
  // Both arguments are converted before any shape is looked at.
  vec<RibbonArrays> arrays = c.convert(0, ribbon_arrays);
  const vec<Tether> tethers = c.convert(1, tethers_from_object);
  const vec<Ribbon> ribbons = parse_ribbons(arrays);
  arrays.clear();  // the values are copied: the arrays are no longer borrowed
  check_tether_refs(ribbons, tethers);
  CompiledDraft draft = compile_guides(ribbons, tethers);
  return new_instance(CompiledDraft_class, std::move(draft));
}
VH_FUNCTION(cloth_compile_guides, "cloth_compile_guides(ribbons, tethers)");

PyObject* CompiledDraft_fixed(Call& c) {
  return check(PyLong_FromUnsignedLongLong(borrow<CompiledDraft>(c.self())->fixed)).release();
}
VH_GETTER(CompiledDraft, fixed);

PyObject* CompiledDraft_points(Call& c) {
  auto self = borrow<CompiledDraft>(c.self());
  Buf<F3> out(self->points.size());
  std::copy(self->points.begin(), self->points.end(), out.begin());
  return array_from_rows(std::move(out)).release();
}
VH_GETTER(CompiledDraft, points);

PyObject* CompiledDraft_distances(Call& c) {
  auto self = borrow<CompiledDraft>(c.self());
  Buf<float> out(self->distances.size());
  std::copy(self->distances.begin(), self->distances.end(), out.begin());
  return array_from_vec(std::move(out)).release();
}
VH_GETTER(CompiledDraft, distances);

// Replaces the distances only: normals, rest lengths and the rest of the record keep their
// compiled values. A failed write leaves the old values.
PyObject* CompiledDraft_set_distances(Call& c) {
  auto values = c.array<float, 1>(0);
  auto self = borrow_mut<CompiledDraft>(c.self());
  const std::span<const float> v = contiguous(values);
  if (v.size() != self->points.size()) value_error("Distances must match point count");
  std::copy(v.begin(), v.end(), self->distances.begin());
  Py_RETURN_NONE;
}
VH_SETTER_NAMED(CompiledDraft, distances, values);

PyObject* CompiledDraft_ribbon_rows(Call& c) {
  auto self = borrow<CompiledDraft>(c.self());
  const auto& guides = self->ribbon_rows;
  Ref out = check(PyList_New(static_cast<Py_ssize_t>(guides.size())));
  for (std::size_t g = 0; g < guides.size(); ++g) {
    Buf<std::array<std::int64_t, 2>> rows(guides[g].size());
    for (std::size_t r = 0; r < guides[g].size(); ++r)
      rows[r] = {static_cast<std::int64_t>(guides[g][r][0]), static_cast<std::int64_t>(guides[g][r][1])};
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(g), array_from_rows(std::move(rows)).release());
  }
  return out.release();
}
VH_GETTER(CompiledDraft, ribbon_rows);

// The draft written into a simulation template, with the lock held (the image is a few passes
// over the draft's arrays). The arguments are converted before the draft is borrowed.
PyObject* CompiledDraft_write_simulation(Call& c) {
  const RefSlices slices = c.convert(0, ref_slices_from_object);
  std::optional<vec<NewHeadCollider>> colliders;
  if (c.present(1)) colliders = c.convert(1, new_colliders_from_object);
  auto self = borrow<CompiledDraft>(c.self());
  std::optional<std::span<const NewHeadCollider>> given;
  if (colliders) given = std::span<const NewHeadCollider>(*colliders);
  const Buf<std::uint8_t> image = write_simulation_core(*self, slices, given);
  return bytes_from(std::span<const std::uint8_t>(image.data(), image.size())).release();
}
VH_METHOD(CompiledDraft, write_simulation, "write_simulation($self, ref_slices, new_colliders=None)");

}  // namespace
}  // namespace vh::guides

// Python entry of the new-guide builder: cloth_new_guide.
#include "simulation/colliders/colliders_py.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "lib/convert.hpp"
#include "cloth/ribbons/ribbons.hpp"

namespace {
using namespace vh;
using namespace vh::py;
using vh::ribbons::OldRibbon;

// One old ribbon array, kept alive with its item: the sequence may hand out an array nothing else
// holds, or another thread may take it out of the list, while the call reads its memory.
struct OldRibbonArray {
  Ref item;
  Array<std::int64_t, 2> array;
};

// Each sequence item becomes one entry, in order. A view stays usable only while its entry's Ref
// lives, so `ribbon_arrs` has to outlive every use of `old`.
vec<OldRibbonArray> old_ribbon_arrays(PyObject* o) {
  vec<OldRibbonArray> out;
  for_each_item(o, [&](PyObject* item) { out.push_back({Ref::borrowed(item), extract<std::int64_t, 2>(item)}); });
  return out;
}

// Arguments follow the order in the VH_FUNCTION signature. The result is a 4-tuple of the template
// guide number, the rows image, the row_map list and a bool array of used vertices.
PyObject* cloth_new_guide(Call& c) {
  auto points_arr = c.array<double, 2>(0);
  auto chosen_arr = c.array<bool, 1>(1);
  auto head_arr = c.array<double, 2>(2);
  auto colliders_arr = c.array<double, 2>(3);
  auto rest_arr = c.array<double, 2>(4);
  const vec<OldRibbonArray> ribbon_arrs = c.convert(5, old_ribbon_arrays);
  auto regions_arr = c.array<std::int64_t, 1>(6);

  ribbons::NewGuideInput in;
  in.points = points_from_array(points_arr);
  in.head = points_from_array(head_arr);
  in.old_rest = points_from_array(rest_arr);
  // One message serves both length checks, for example 100 points with 99 flags.
  const char* mismatch = "Chosen or hair_regions length mismatch";
  // The flags and region numbers are checked here and trusted by the builder: module copies.
  const vec<std::uint8_t> chosen = owned(bool_bytes(chosen_arr));
  in.chosen = chosen;
  if (in.chosen.size() != in.points.size()) value_error(mismatch);
  const vec<std::int64_t> hair_regions = owned(contiguous(regions_arr));
  in.hair_regions = hair_regions;
  if (in.hair_regions.size() != in.points.size()) value_error(mismatch);
  const vec<colliders::Capsule> capsules = colliders::read_collider_shapes(colliders_arr);
  in.capsules = capsules;
  // `in` keeps only spans, so `old`, `chosen`, `hair_regions` and `capsules` must stay alive until
  // new_guide returns.
  vec<OldRibbon> old;
  old.reserve(ribbon_arrs.size());
  for (const auto& arr : ribbon_arrs) {
    const auto rows = rows_from_array<std::int64_t, 2>(arr.array);
    old.emplace_back(rows.begin(), rows.end());
  }
  in.old_ribbons = old;

  // The builder reads these without checking them.
  if (old.empty()) value_error("old_ribbons needs at least one guide");
  // Negative region numbers pass and mean no guide; with 3 old ribbons, region 3 is rejected while
  // -1 is accepted.
  for (std::int64_t r : in.hair_regions)
    if (r >= 0 && static_cast<std::uint64_t>(r) >= old.size())
      value_error("hair_regions names a guide that old_ribbons doesn't have");
  // Checks every point number on both sides of every row of every old ribbon against old_rest.
  for (const OldRibbon& rib : old)
    for (const auto& row : rib)
      for (std::int64_t k : row)
        if (k < 0 || static_cast<std::uint64_t>(k) >= in.old_rest.size())
          value_error("old_ribbons names a point that old_rest doesn't have");

  // The builder runs with the GIL released and reads only spans into locals and into arrays held
  // by locals.
  ribbons::NewGuide g = nogil([&] { return ribbons::new_guide(in); });

  const std::size_t R = g.rows.size();
  // Row r, side s and coordinate k sit at r*6 + s*3 + k, so row 1's side-1 z is at index 11.
  Buf<double> flat(R * 6);
  for (std::size_t r = 0; r < R; ++r)
    for (int s = 0; s < 2; ++s)
      for (int k = 0; k < 3; ++k) flat[r * 6 + static_cast<std::size_t>(s) * 3 + static_cast<std::size_t>(k)] = g.rows[r][s][k];
  Ref tmpl = check(PyLong_FromUnsignedLongLong(g.template_guide));
  Ref rows = image_from_flat(std::move(flat), R, 2);
  Ref row_map = check(PyList_New(static_cast<Py_ssize_t>(R)));
  for (std::size_t r = 0; r < R; ++r)
    PyList_SET_ITEM(row_map.get(), static_cast<Py_ssize_t>(r), check(PyLong_FromUnsignedLongLong(g.row_map[r])).release());
  npy_intp dims[1] = {static_cast<npy_intp>(g.used.size())};
  // The used buffer's memory passes to the new array; an empty buffer passes nullptr with a length
  // of 0.
  void* data = g.used.empty() ? nullptr : g.used.release();
  Ref used = array_from_memory(data, 1, dims, NPY_BOOL);
  // PyTuple_Pack takes its own references, so the local Refs can drop theirs when the function
  // returns.
  return check(PyTuple_Pack(4, tmpl.get(), rows.get(), row_map.get(), used.get())).release();
}
VH_FUNCTION(cloth_new_guide, "cloth_new_guide(points, chosen, head, colliders, old_rest, old_ribbons, hair_regions)");

}  // namespace

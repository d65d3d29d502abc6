// Python entry of the limit finish: one limit byte per vertex for every level of detail.
#include <optional>

#include "cloth/limits/limit_finish.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "lib/convert.hpp"

namespace {
using namespace vh;
using namespace vh::py;

// Reads the arguments, copies the blend bytes and checks every per-vertex length that limit_finish
// will read. It then runs limit_finish without the interpreter lock and returns one byte array per
// processed level.
PyObject* cloth_limit_finish(Call& c) {
  auto pairs = c.convert(0, extract_cloth_lods);
  auto held_arr = c.array<double, 1>(1);
  auto reach_arr = c.array<double, 1>(2);
  auto blend_items = c.convert(3, sequence_items);
  vec<Array<std::uint8_t, 1>> blend_arrs;
  blend_arrs.reserve(blend_items.size());
  // A second pass over argument 3 extracts each blend item as a one-dimensional byte array.
  c.convert(3, [&](PyObject*) {
    for (std::size_t i = 0; i < blend_items.size(); ++i) blend_arrs.push_back(extract<std::uint8_t, 1>(blend_items[i]));
    return 0;
  });
  auto ear_arr = c.opt_array<double, 2>(4);
  auto nape_arr = c.opt_array<double, 1>(5);
  // A missing short factor counts as 0.0.
  const double short_factor = c.raw(6) == nullptr ? 0.0 : c.f64(6);
  auto swing_arr = c.opt_array<double, 1>(7);

  auto lods = cloth_lods_from_list(pairs);
  // The blend bytes decide which vertices are examined: module copies.
  vec<vec<std::uint8_t>> blend_bytes;
  blend_bytes.reserve(blend_arrs.size());
  vec<std::span<const std::uint8_t>> blend;
  blend.reserve(blend_arrs.size());
  for (const auto& b : blend_arrs) {
    blend_bytes.push_back(owned(contiguous(b)));
    blend.push_back(blend_bytes.back());
  }
  std::span<const P3> ear;
  if (ear_arr) ear = points_from_array(*ear_arr);
  std::span<const double> nape, swing;
  if (nape_arr) nape = contiguous(*nape_arr);
  if (swing_arr) swing = contiguous(*swing_arr);
  auto held = contiguous(held_arr);
  auto reach = contiguous(reach_arr);

  // Every per-vertex input must reach every vertex it is read for.
  std::optional<fitted::NapeGroup> group;
  const std::size_t n0 = lods.empty() ? 0 : lods[0].points.size();
  // The nape stage is enabled only when ear, nape and swing are all given; short alone does
  // nothing.
  if (ear_arr && nape_arr && swing_arr) {
    if (lods.empty()) value_error("lods needs level 0 for the nape weights");
    // An empty level 0 needs no per-vertex entries.
    if (n0 > 0) {
      if (blend.empty() || blend[0].size() < n0) value_error("blend_lods needs an entry for every vertex of level 0");
      if (held.size() < n0) value_error("held needs an entry for every vertex of level 0");
      if (nape.size() < n0) value_error("nape needs an entry for every vertex of level 0");
      if (swing.size() < n0) value_error("swing needs an entry for every vertex of level 0");
    }
    // The shortening loop runs over every held entry and reads nape at the same index.
    if (nape.size() < held.size()) value_error("nape needs at least as many entries as held");
    group = fitted::NapeGroup{ear, nape, short_factor, swing};
  }
  // This is the same level count that limit_finish processes.
  const std::size_t L = std::min(lods.size(), blend.size());
  for (std::size_t l = 0; l < L; ++l) {
    const std::size_t n = lods[l].points.size();
    // Empty levels read no per-vertex inputs.
    if (n == 0) continue;
    if (blend[l].size() < n) value_error("blend_lods needs an entry for every vertex of its level");
    if (held.size() < n0) value_error("held needs an entry for every vertex of level 0");
    if (reach.size() < n0) value_error("reach needs an entry for every vertex of level 0");
    // Higher levels look up their nearest level-0 vertices, so level 0 must have at least one.
    if (l > 0 && n0 == 0) value_error("lods needs a vertex in level 0 to carry the limits over");
  }

  auto out = nogil([&] { return fitted::limit_finish(lods, held, reach, blend, group); });
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(out.size())));
  for (std::size_t l = 0; l < out.size(); ++l)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(l), array_from_vec(std::move(out[l])).release());
  return list.release();
}
VH_FUNCTION(cloth_limit_finish,
            "cloth_limit_finish(lods, held, reach, blend_lods, ear=None, nape=None, short=0.0, swing=None)");

}  // namespace

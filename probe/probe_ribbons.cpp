// Probe entries of the new-guide builder's parts: the two index orderings and the rows of a new
// guide on a given centre line.
#include <cstdint>

#include "simulation/colliders/colliders_py.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "lib/convert.hpp"
#include "probe/probe.hpp"
#include "cloth/ribbons/ribbons.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;

vec<double> doubles(PyObject* o) {
  vec<double> out;
  for_each_item(o, [&](PyObject* item) { out.push_back(f64_of(item)); });
  return out;
}

PyObject* index_list(std::span<const std::uint64_t> idx) {
  Buf<std::int64_t> out(idx.size());
  for (std::size_t i = 0; i < idx.size(); ++i) out[i] = static_cast<std::int64_t>(idx[i]);
  return array_from_vec(std::move(out)).release();
}

// 0 .. n - 1 sorted by the keys.
PyObject* ribbons_sort_by_key(Call& c) {
  const vec<double> keys = c.convert(0, doubles);
  vec<std::uint64_t> idx(keys.size());
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  ribbons::sort_indices_by_key(idx, keys);
  return index_list(idx);
}
VH_PROBE(ribbons_sort_by_key, "ribbons_sort_by_key(keys)");

// 0 .. n - 1 sorted by the gap of each value from the target.
PyObject* ribbons_sort_by_gap(Call& c) {
  const vec<double> values = c.convert(0, doubles);
  const double target = c.f64(1);
  vec<std::uint64_t> idx(values.size());
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  ribbons::sort_indices_by_gap(idx, values, target);
  return index_list(idx);
}
VH_PROBE(ribbons_sort_by_gap, "ribbons_sort_by_gap(values, target)");

// (rows (R, 2, 3), row_map list) for the centre line, the main points, old_rest, the template
// ribbon (rows of two old_rest numbers) and the collider shapes.
PyObject* ribbons_guide_rows(Call& c) {
  auto centre_arr = c.array<double, 2>(0);
  auto main_arr = c.array<double, 2>(1);
  auto rest_arr = c.array<double, 2>(2);
  auto rib_arr = c.array<std::int64_t, 2>(3);
  auto col_arr = c.array<double, 2>(4);
  const auto centre = points_from_array(centre_arr);
  const auto main_points = points_from_array(main_arr);
  const auto rest = points_from_array(rest_arr);
  const auto rib = rows_from_array<std::int64_t, 2>(rib_arr);
  const vec<colliders::Capsule> caps = colliders::read_collider_shapes(col_arr);
  if (rib.size() < 2) value_error("The template guide needs at least two rows");
  vec<ribbons::GuideRow> trows(rib.size());
  vec<P3> tcentre(rib.size());
  for (std::size_t r = 0; r < rib.size(); ++r) {
    for (int s = 0; s < 2; ++s) {
      const std::int64_t k = rib[r][s];
      if (k < 0 || static_cast<std::uint64_t>(k) >= rest.size()) value_error("a point past old_rest");
      trows[r][s] = rest[static_cast<std::size_t>(k)];
    }
    for (int j = 0; j < 3; ++j) tcentre[r][j] = (trows[r][0][j] + trows[r][1][j]) / 2;
  }
  auto out = nogil([&] { return ribbons::build_guide_rows(centre, main_points, trows, tcentre, rest, caps); });
  const std::size_t R = out.rows.size();
  Buf<double> flat(R * 6);
  for (std::size_t r = 0; r < R; ++r)
    for (std::size_t s = 0; s < 2; ++s)
      for (std::size_t k = 0; k < 3; ++k) flat[r * 6 + s * 3 + k] = out.rows[r][s][k];
  Ref rows = image_from_flat(std::move(flat), R, 2);
  Ref map = check(PyList_New(static_cast<Py_ssize_t>(R)));
  for (std::size_t r = 0; r < R; ++r)
    PyList_SET_ITEM(map.get(), static_cast<Py_ssize_t>(r), check(PyLong_FromUnsignedLongLong(out.row_map[r])).release());
  return check(PyTuple_Pack(2, rows.get(), map.get())).release();
}
VH_PROBE(ribbons_guide_rows, "ribbons_guide_rows(centre, main_points, old_rest, template_ribbon, colliders)");

}  // namespace
}  // namespace vh::probe

// Python entries of the colliders: clearance, cloth_lifted and colliders.
#include "simulation/colliders/colliders_py.hpp"

#include <algorithm>

#include "lib/call.hpp"
#include "lib/convert.hpp"

namespace vh::colliders {

vec<Capsule> read_collider_shapes(const py::Array<double, 2>& a) {
  if (a.dim(1) != 9) value_error("Every collider needs its shape: centre, axis, the two radii and half length");
  // The column count is checked above; the contiguity TypeError comes from rows_from_array.
  auto rows = py::rows_from_array<double, 9>(a);
  return capsules_from_shapes(rows);
}

std::span<const ColliderRow> collider_rows_from_array(const py::Array<double, 2>& a) {
  if (a.dim(1) != static_cast<npy_intp>(kColliderRowColumns)) value_error("Placed collider rows have the wrong length");
  // An empty array returns before the layout check, so any layout passes.
  if (a.empty()) return {};
  if (!a.c_contiguous()) value_error("Placed collider rows have the wrong length");
  // A view into the array's own memory, count / 19 rows, valid only while the array lives.
  return {reinterpret_cast<const ColliderRow*>(a.data), a.count / kColliderRowColumns};
}

Rotation rotation_from_array(const py::Array<double, 2>& a) {
  if (a.dim(0) != 3 || a.dim(1) != 3) value_error("A rotation must be 3 by 3");
  auto g = py::logical_arg(a);
  vec<double> copy;
  // The values may live in copy, which therefore must stay alive until they are copied into r.
  auto values = py::logical_values(g, copy);
  Rotation r;
  std::copy(values.begin(), values.end(), r.begin());
  return r;
}

}  // namespace vh::colliders

namespace {
using namespace vh;
using namespace vh::py;
using namespace vh::colliders;

PyObject* clearance(Call& c) {
  auto points = c.array<double, 2>(0);
  auto shapes = c.array<double, 2>(1);
  auto rows = points_from_array(points);
  auto capsules = read_collider_shapes(shapes);
  Buf<double> out;
  // Every read of Python objects is finished before the lock is released; only plain buffers are
  // touched inside.
  nogil([&] {
    out = Buf<double>(rows.size());
    capsule_clearances_parallel(rows, capsules, out.data());
  });
  return array_from_vec(std::move(out)).release();
}
VH_FUNCTION(clearance, "clearance(points, colliders)");

PyObject* cloth_lifted(Call& c) {
  auto points = c.array<double, 2>(0);
  auto shapes = c.array<double, 2>(1);
  const double gap = c.f64(2);
  auto rows = points_from_array(points);
  auto capsules = read_collider_shapes(shapes);
  // Lifting runs without the interpreter lock; rows and capsules were read while it was held.
  auto out = nogil([&] { return lift_out_of_capsules(rows, capsules, gap); });
  return array_from_rows(std::move(out)).release();
}
VH_FUNCTION(cloth_lifted, "cloth_lifted(points, colliders, gap)");

PyObject* colliders(Call& c) {
  auto placed = c.array<double, 2>(0);
  auto now_rotation = c.array<double, 2>(1);
  const P3 now_translation = c.convert(2, number_sequence<3>);
  auto before_rotation = c.array<double, 2>(3);
  const P3 before_translation = c.convert(4, number_sequence<3>);
  const double scale = c.f64(5);
  auto rows = collider_rows_from_array(placed);
  const Pose now{rotation_from_array(now_rotation), now_translation};
  const Pose before{rotation_from_array(before_rotation), before_translation};
  vec<PlacedCollider> records;
  // place_colliders clears records first, so records holds exactly one entry per input row.
  place_colliders(rows, now, before, scale, records);
  // The output has 27 values per row where the input has 19: its size is bounded by the input's.
  Buf<double> flat(records.size() * kPlacedColumns);
  for (std::size_t i = 0; i < records.size(); ++i) write_placed_row(records[i], flat.data() + i * kPlacedColumns);
  return array_from_flat(std::move(flat), records.size(), kPlacedColumns).release();
}
VH_FUNCTION(colliders, "colliders(placed, now_rotation, now_translation, before_rotation, before_translation, scale)");

}  // namespace

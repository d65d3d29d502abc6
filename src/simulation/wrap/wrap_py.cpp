// Python class Wrap: a hair mesh bound to a cloth's triangles. The constructor checks and sorts
// the binding with the interpreter lock held, from module copies of the arrays that decide it;
// `wrap` builds the frames and moves the hair with it released, on the calling thread. A Wrap
// never changes, so any number of calls may read it.
#include "simulation/wrap/wrap_py.hpp"

#include "lib/arrays.hpp"
#include "lib/call.hpp"

namespace {
using namespace vh;
using namespace vh::py;
using namespace vh::wrap;

VH_CLASS(Wrap);

PyObject* Wrap_new(Call& c) {
  const std::uint64_t n = c.u64(0);
  auto triangles = c.array<std::int64_t, 2>(1);
  auto active = c.array<bool, 1>(2);
  auto inverse = c.array<double, 3>(3);
  auto used = c.array<bool, 1>(4);
  auto weights = c.array<double, 2>(5);
  auto slots = c.array<std::int64_t, 2>(6);
  auto blend = c.array<double, 1>(7);

  // Everything that decides a list, an index or a count is read once into module memory (the
  // checks below and the binding's counting and filling passes read the copies): the flags,
  // triangle corners, slots, weights and blend factors. The inverse frames are read once.
  const vec<std::uint8_t> active_flags = owned(bool_bytes(active));
  const vec<std::uint8_t> used_flags = owned(bool_bytes(used));
  const vec<double> blend_values = owned(contiguous(blend));
  if (triangles.dim(1) != 3 || inverse.dim(1) != 4 || inverse.dim(2) != 4 || weights.dim(1) != 4 ||
      slots.dim(1) != 4)
    value_error("Triangles must be (t, 3), their frames (t, 4, 4) and weights and slots (b, 4)");
  const vec<std::array<std::int64_t, 3>> triangle_rows = owned(rows_from_array<std::int64_t, 3>(triangles));
  const auto inverse_block = logical_arg(inverse);
  const std::uint64_t t = active_flags.size();
  if (static_cast<std::uint64_t>(triangles.dim(0)) != t || static_cast<std::uint64_t>(inverse.dim(0)) != t)
    value_error("Every cloth triangle needs a frame and to say whether it is active");
  vec<double> copy;
  const auto inverse_values = logical_values(inverse_block, copy);
  vec<WrapTriangle> active_triangles = wrap_triangles(n, triangle_rows, active_flags, inverse_values);
  const vec<std::array<std::int64_t, 4>> slot_rows = owned(rows_from_array<std::int64_t, 4>(slots));
  check_wrap_slots(slot_rows, t);
  const vec<std::array<double, 4>> weight_rows = owned(rows_from_array<double, 4>(weights));
  std::size_t bound = 0;
  for (std::uint8_t u : used_flags) bound += u != 0;
  if (used_flags.size() != blend_values.size() || weights.dim(0) != slots.dim(0) ||
      static_cast<std::uint64_t>(weights.dim(0)) != bound)
    value_error("The hair's binding doesn't match its vertices");
  WrapBinding binding =
      build_wrap_binding(std::move(active_triangles), t, n, used_flags, weight_rows, slot_rows, blend_values);
  return new_instance(Wrap_class, std::move(binding));
}
VH_CONSTRUCTOR(Wrap, "Wrap(points, triangles, active, inverse, used, weights, slots, blend)");

PyObject* Wrap_wrap(Call& c) {
  auto self = borrow<WrapBinding>(c.self());
  auto hair = c.array<double, 2>(0);
  auto points = c.array<double, 2>(1);
  const auto hair_rows = points_from_array(hair);
  const auto point_rows = points_from_array(points);
  if (hair_rows.size() != self->h || point_rows.size() != self->n)
    value_error("The hair or the cloth doesn't match the binding");
  const WrapBinding& binding = *self;
  Buf<P3> out = nogil([&] { return wrap_hair(binding, hair_rows, point_rows); });
  return array_from_rows(std::move(out)).release();
}
VH_METHOD(Wrap, wrap, "wrap($self, hair, points)");

}  // namespace

namespace vh::wrap {
py::ClassEntry& wrap_class() { return Wrap_class; }
}  // namespace vh::wrap

// Python class Skin: the exposed skin of a head, and the hair faces that cross it.
#include "fit/skin/clipping.hpp"
#include "grids/grids_py.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "lib/classes.hpp"

namespace vh::clipping {
namespace {
using namespace vh::py;

constexpr const char* kHairShape = "Hair points and triangles must be (n, 3)";

VH_CLASS(Skin);

PyObject* Skin_new(Call& c) {
  auto head_a = c.array<double, 2>(0);
  auto triangles_a = c.array<std::int64_t, 2>(1);
  auto haircap_a = c.opt_array<double, 2>(2);
  const std::span<const P3> head = points_from_array(head_a);
  const vec<Tri> triangles = mesh_triangles_from_array(head.size(), triangles_a);
  std::span<const P3> haircap;
  if (haircap_a) haircap = points_from_array(*haircap_a);
  Skin skin = nogil([&] { return build_skin(head, triangles, haircap); });
  return new_instance(Skin_class, std::move(skin));
}
VH_CONSTRUCTOR(Skin, "Skin(head, head_triangles, haircap=None)");

// The interpreter lock stays held for the whole call, also while the pool searches the faces.
PyObject* Skin_crossing(Call& c) {
  auto self = borrow<Skin>(c.self());
  auto hair_a = c.array<double, 2>(0);
  auto faces_a = c.array<std::int64_t, 2>(1);
  // Whatever the row reader would refuse gets this one message.
  if (hair_a.dim(1) != 3 || (!hair_a.empty() && !hair_a.c_contiguous())) value_error(kHairShape);
  const std::span<const P3> hair = points_from_array(hair_a);
  if (faces_a.dim(1) != 3) value_error(kHairShape);
  // Faces are read row by row whether their memory is in C or in Fortran order.
  const auto faces_g = grids::grid_arg<std::int64_t, std::int64_t>(faces_a);
  vec<std::int64_t> copy;
  const vec<std::size_t> points = indices_from_array(grids::logical_cells(faces_g, copy), hair.size());
  const std::size_t f = faces_g.rows;
  vec<Corners> faces(f);
  for (std::size_t i = 0; i < f; ++i)
    faces[i] = Corners{hair[points[3 * i]], hair[points[3 * i + 1]], hair[points[3 * i + 2]]};
  Buf<std::int64_t> out = skin_crossing_job(faces, *self);
  return array_from_vec(std::move(out)).release();
}
VH_METHOD(Skin, crossing, "crossing($self, hair, faces)");

}  // namespace
}  // namespace vh::clipping

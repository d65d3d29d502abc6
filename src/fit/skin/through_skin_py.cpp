// Python entry of the through-skin face search.
#include <cmath>

#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "fit/skin/search.hpp"

namespace vh::through_skin {
namespace {
using namespace vh::py;

constexpr const char* kFlags = "Every triangle needs its skin, wrong and part flags";

// A per-face list: empty only for a mesh without triangles, else exactly one entry per face.
template <class T>
std::span<const T> per_face(const Array<T, 1>& a, std::size_t t) {
  if (a.empty()) {
    if (t != 0) value_error(kFlags);
    return {};
  }
  auto s = contiguous(a);
  if (s.size() != t) value_error(kFlags);
  return s;
}

PyObject* face_through_skin(Call& c) {
  auto points_a = c.array<double, 2>(0);
  auto triangles_a = c.array<std::int64_t, 2>(1);
  auto skin_a = c.array<bool, 1>(2);
  auto wrong_a = c.array<bool, 1>(3);
  auto part_a = c.array<std::int64_t, 1>(4);
  auto wide_a = c.array<double, 1>(5);
  auto views_a = c.array<double, 2>(6);
  auto spots_a = c.array<double, 2>(7);
  auto fine_a = c.array<double, 2>(8);
  ThroughSkinInput in;
  in.least = c.f64(9);
  in.off = c.f64(10);
  in.far = c.f64(11);

  in.points = points_from_array(points_a);
  vec<Tri> triangles = mesh_triangles_from_array(in.points.size(), triangles_a);
  in.triangles = triangles;
  const std::size_t t = triangles.size();
  // The flags and parts choose faces and the sums they add to: read once, into the module's memory.
  const auto skin = owned_flags(per_face(skin_a, t));
  const auto wrong = owned_flags(per_face(wrong_a, t));
  const auto part = owned(per_face(part_a, t));
  in.skin = as_flags(skin);
  in.wrong = as_flags(wrong);
  in.part = part;
  in.wide = contiguous(wide_a);
  const auto parts = static_cast<std::int64_t>(in.wide.size());
  for (std::int64_t p : in.part)
    if (p >= parts) value_error("A triangle's part has no width");
  in.views = points_from_array(views_a);
  in.spots = points_from_array(spots_a);
  in.fine = points_from_array(fine_a);
  // Rays step past every face they pass through by `off`: it must move them.
  if (!(in.off > 0.0) || !std::isfinite(in.off)) value_error("The ray offset must be positive and finite");

  auto out = nogil([&] { return find_faces_through_skin(in); });
  Ref values = array_from_vec(std::move(out.values));
  Ref sums = array_from_flat(std::move(out.sums), in.wide.size(), in.views.size());
  return PyTuple_Pack(2, values.get(), sums.get());
}
VH_FUNCTION(face_through_skin, "face_through_skin(points, triangles, skin, wrong, part, wide, views, spots, fine, least, off, far)");

}  // namespace
}  // namespace vh::through_skin

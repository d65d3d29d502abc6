// Python entry of the depth views: hair_views_depth. The lock is released after the checks and
// the copy of the rotations; the rendering runs on the calling thread alone.
#include "cloth/hair_mesh/depth_views.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "lib/convert.hpp"

namespace {
using namespace vh;
using namespace vh::py;

PyObject* hair_views_depth(Call& c) {
  auto positions = c.array<double, 2>(0);
  auto triangles = c.array<std::int64_t, 2>(1);
  const P3 centre = c.convert(2, number_sequence<3>);
  const double scale = c.f64(3);
  auto rotations = c.array<double, 3>(4);
  const std::uint64_t resolution = c.u64(5);
  const auto rows = points_from_array(positions);
  const vec<Tri> tris = mesh_triangles_from_array(rows.size(), triangles);
  const auto block = logical_arg(rotations);
  vec<double> copy;
  const auto values = logical_values(block, copy);
  const vec<double> matrices(values.begin(), values.begin() + (values.size() / 9) * 9);
  hair_mesh::depth_view_values(matrices.size() / 9, resolution);
  auto out = nogil([&] { return hair_mesh::views_depth(rows, tris, centre, scale, matrices, resolution); });
  return array_from_vec(std::move(out)).release();
}
VH_FUNCTION(hair_views_depth, "hair_views_depth(positions, triangles, centre, scale, rotations, resolution)");

}  // namespace

// Python entries of the shared mesh measures: vertex areas, oriented vertex normals and
// area-weighted surface samples of a (points, triangles) mesh.
#include "cloth/hair_mesh/measures.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"

namespace {
using namespace vh;
using namespace vh::py;

PyObject* cloth_vertex_areas(Call& c) {
  auto points = c.array<double, 2>(0);
  auto triangles = c.array<std::int64_t, 2>(1);
  auto rows = points_from_array(points);
  auto tris = mesh_triangles_from_array(rows.size(), triangles);
  auto out = nogil([&] { return hair_mesh::vertex_areas(rows, tris); });
  return array_from_vec(std::move(out)).release();
}
VH_FUNCTION(cloth_vertex_areas, "cloth_vertex_areas(points, triangles)");

PyObject* cloth_head_normals(Call& c) {
  auto points = c.array<double, 2>(0);
  auto triangles = c.array<std::int64_t, 2>(1);
  auto rows = points_from_array(points);
  auto tris = mesh_triangles_from_array(rows.size(), triangles);
  auto out = nogil([&] { return hair_mesh::orient_normals(rows, tris); });
  return array_from_rows(std::move(out)).release();
}
VH_FUNCTION(cloth_head_normals, "cloth_head_normals(points, triangles)");

PyObject* cloth_surface_samples(Call& c) {
  auto points = c.array<double, 2>(0);
  auto triangles = c.array<std::int64_t, 2>(1);
  const std::uint64_t count = c.u64(2);
  auto rows = points_from_array(points);
  auto tris = mesh_triangles_from_array(rows.size(), triangles);
  // A sample is a point and a triangle number: 32 bytes. A mesh without triangles has none.
  if (!tris.empty()) check_allocation(count, sizeof(P3) + sizeof(std::uint64_t), "The surface samples do not fit in memory");
  auto out = nogil([&] { return hair_mesh::surface_samples(rows, tris, count); });
  Ref samples = array_from_rows(std::move(out.points));
  // Triangle numbers are below 2^32, so the unsigned list is the int64 array as it stands.
  npy_intp dims[1] = {static_cast<npy_intp>(out.triangles.size())};
  void* data = out.triangles.empty() ? nullptr : out.triangles.release();
  Ref numbers = array_from_memory(data, 1, dims, NPY_INT64);
  return PyTuple_Pack(2, samples.get(), numbers.get());
}
VH_FUNCTION(cloth_surface_samples, "cloth_surface_samples(points, triangles, count)");

}  // namespace

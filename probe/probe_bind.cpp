// Probe entries of binding: the parts of a built bind mesh (usable flags, incident lists, the
// trees), the distance test per point and triangle, the native driver with lists of different
// lengths and the native mesh build without the Python-side checks.
#include <limits>

#include "bind/bind.hpp"
#include "bind/bind_py.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "probe/probe.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;
using namespace vh::bind;

// Copies the first n items of any indexable v into a new Buf of T, converting each with
// static_cast, then wraps it as a one-dimensional array; n must not exceed v's length.
template <class T, class Src>
Ref int_array(const Src& v, std::size_t n) {
  Buf<T> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<T>(v[i]);
  return array_from_vec(std::move(b));
}

// (boxes (k, 6), first (k,), count (k,), order (m,)) over the k nodes the build used.
Ref tree_tuple(const TriangleTree& t) {
  // Only the first nodes_used nodes are exported: for k = 3, boxes holds 18 doubles, reshaped to
  // (3, 6).
  const std::size_t k = t.nodes_used;
  Buf<double> boxes(k * 6);
  Buf<std::int64_t> first(k), count(k);
  for (std::size_t i = 0; i < k; ++i) {
    for (int j = 0; j < 6; ++j) boxes[i * 6 + j] = t.nodes[i].box[j];
    first[i] = static_cast<std::int64_t>(t.nodes[i].first);
    count[i] = static_cast<std::int64_t>(t.nodes[i].count);
  }
  Ref b = array_from_flat(std::move(boxes), k, 6);
  Ref f = array_from_vec(std::move(first)), c = array_from_vec(std::move(count));
  // The order list is exported at its full length, not cut to k.
  Ref o = int_array<std::int64_t>(t.order, t.order.size());
  return check(PyTuple_Pack(4, b.get(), f.get(), c.get(), o.get()));
}

// Both overloads throw PyErrorSet when the insert fails, leaving the Python error set for the
// caller.
void set_item(PyObject* d, PyObject* key, Ref value) {
  if (PyDict_SetItem(d, key, value.get()) < 0) throw PyErrorSet{};
}
void set_item(PyObject* d, const char* key, Ref value) {
  if (PyDict_SetItemString(d, key, value.get()) < 0) throw PyErrorSet{};
}

// {"usable", "incident_start", "incident", "sigma", "default": tree, "regions": {value: tree}}.
PyObject* bind_mesh_parts(Call& c) {
  auto rest = c.array<float, 2>(0);
  auto triangles = c.array<std::int64_t, 2>(1);
  auto regions = c.array<std::uint32_t, 1>(2);
  // The checked conversion builds the mesh here, unlike bind_build_native, which skips it.
  const BindMesh mesh = bind_mesh_from_arrays(rest, triangles, regions);
  Ref d = check(PyDict_New());
  set_item(d.get(), "usable", int_array<std::uint8_t>(mesh.usable, mesh.usable.size()));
  set_item(d.get(), "incident_start", int_array<std::int64_t>(mesh.incident_start, mesh.incident_start.size()));
  set_item(d.get(), "incident", int_array<std::int64_t>(mesh.incident, mesh.incident.size()));
  set_item(d.get(), "sigma", check(PyFloat_FromDouble(mesh.sigma)));
  set_item(d.get(), "default", tree_tuple(mesh.default_tree));
  Ref r = check(PyDict_New());
  // Each region value becomes an integer key of a nested dict, holding that region's tree.
  for (const auto& [value, tree] : mesh.region_trees) {
    Ref key = check(PyLong_FromUnsignedLong(value));
    set_item(r.get(), key.get(), tree_tuple(tree));
  }
  set_item(d.get(), "regions", std::move(r));
  return d.release();
}
VH_PROBE(bind_mesh_parts, "bind_mesh_parts(rest, triangles, triangle_regions)");

// Squared distances (m, t) float32 from every point to every triangle (NaN for unusable ones).
PyObject* bind_distances(Call& c) {
  auto rest = c.array<float, 2>(0);
  auto triangles = c.array<std::int64_t, 2>(1);
  auto points_arr = c.array<float, 2>(2);
  // The triangle count comes from the first dimension of the triangles array.
  const std::size_t t = static_cast<std::size_t>(triangles.dim(0));
  auto rows = rows_from_array<float, 3>(rest);
  auto tri_rows = rows_from_array<std::int64_t, 3>(triangles);
  vec<Tri64> tris(t);
  // Every negative index becomes the all-ones value, so -1 and -5 both end up as 2^64 - 1.
  for (std::size_t i = 0; i < t; ++i)
    for (int k = 0; k < 3; ++k)
      tris[i][k] = tri_rows[i][k] < 0 ? ~std::uint64_t{0} : static_cast<std::uint64_t>(tri_rows[i][k]);
  // All triangles are put in region 0.
  const BindMesh mesh = build_bind_mesh(vec<F3>(rows.begin(), rows.end()), std::move(tris), vec<std::uint32_t>(t, 0u));
  auto points = rows_from_array<float, 3>(points_arr);
  // Row-major (points, triangles): with t = 4, point 2 and triangle 1 land at 2 * 4 + 1 = 9.
  Buf<float> out(points.size() * t);
  for (std::size_t i = 0; i < points.size(); ++i)
    for (std::size_t j = 0; j < t; ++j)
      out[i * t + j] = mesh.usable[j] ? closest_point_on_triangle(mesh, j, points[i])
                                      : std::numeric_limits<float>::quiet_NaN();
  return array_from_flat(std::move(out), points.size(), t).release();
}
VH_PROBE(bind_distances, "bind_distances(rest, triangles, points)");

// bind_points natively: point and region lists may differ in length.
PyObject* bind_points_native(Call& c) {
  auto rest = c.array<float, 2>(0);
  auto triangles = c.array<std::int64_t, 2>(1);
  auto triangle_regions = c.array<std::uint32_t, 1>(2);
  auto points_arr = c.array<float, 2>(3);
  auto regions_arr = c.array<std::int64_t, 1>(4);
  // Nothing here checks that the point and region lists have the same length.
  const BindMesh mesh = bind_mesh_from_arrays(rest, triangles, triangle_regions);
  auto points = rows_from_array<float, 3>(points_arr);
  auto regions = contiguous(regions_arr);
  // bind_points runs with the interpreter lock released; it only reads mesh, points and regions,
  // which stay alive in this frame.
  Buf<PointBinding> bound = nogil([&] { return bind_points(mesh, points, regions); });
  Buf<std::uint32_t> words(bound.size());
  Buf<std::array<std::uint16_t, 4>> slots(bound.size());
  // Each binding splits into its 32-bit weights word and its four 16-bit slots, returned as an
  // (n,) array and an (n, 4) array.
  for (std::size_t i = 0; i < bound.size(); ++i) {
    words[i] = bound[i].weights;
    slots[i] = bound[i].slots;
  }
  Ref w = array_from_vec(std::move(words)), s = array_from_rows(std::move(slots));
  return check(PyTuple_Pack(2, w.get(), s.get())).release();
}
VH_PROBE(bind_points_native, "bind_points_native(rest, triangles, triangle_regions, points, regions)");

// build_bind_mesh straight from the lists (no checks of the Python side); returns sigma.
PyObject* bind_build_native(Call& c) {
  auto rest = c.array<float, 2>(0);
  auto triangles = c.array<std::int64_t, 2>(1);
  auto regions_arr = c.array<std::uint32_t, 1>(2);
  auto rows = rows_from_array<float, 3>(rest);
  auto tri_rows = rows_from_array<std::int64_t, 3>(triangles);
  auto regions = contiguous(regions_arr);
  // Unlike bind_distances, negative indices are cast directly: -1 becomes 2^64 - 1 and -2 becomes
  // 2^64 - 2.
  vec<Tri64> tris(tri_rows.size());
  for (std::size_t i = 0; i < tri_rows.size(); ++i)
    for (int k = 0; k < 3; ++k) tris[i][k] = static_cast<std::uint64_t>(tri_rows[i][k]);
  // Regions are passed as given, with no check that their count matches the triangles.
  const BindMesh mesh = build_bind_mesh(vec<F3>(rows.begin(), rows.end()), std::move(tris),
                                        vec<std::uint32_t>(regions.begin(), regions.end()));
  // Only sigma is returned; the rest of the built mesh is discarded.
  return PyFloat_FromDouble(mesh.sigma);
}
VH_PROBE(bind_build_native, "bind_build_native(rest, triangles, regions)");

}  // namespace
}  // namespace vh::probe

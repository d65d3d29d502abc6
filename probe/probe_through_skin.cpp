// Probe entries of the triangle ray casts: the structure of a build, single casts with their
// advanced origins, the depth probe and the centroid median selection.
#include <limits>

#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "probe/probe.hpp"
#include "fit/skin/bvh.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;
using namespace vh::through_skin;

// Triangles as (t, 9) rows: a, b, c.
vec<Corners> corners_of(const Array<double, 2>& a) {
  // Each row is nine doubles, corner by corner: entry 3k + j becomes corner k, axis j, so a row
  // (1,2,3, 4,5,6, 7,8,9) gives a = (1,2,3), b = (4,5,6) and c = (7,8,9).
  auto rows = rows_from_array<double, 9>(a);
  vec<Corners> out(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (int k = 0; k < 3; ++k)
      for (int j = 0; j < 3; ++j) out[i][k][j] = rows[i][3 * k + j];
  return out;
}

// (normals (t, 3), order (t,), nodes: list of (min, max, first_or_right, count)).
PyObject* bvh_structure(Call& c) {
  vec<Corners> tris = corners_of(c.array<double, 2>(0));
  TriangleBvh b = triangle_bvh_new(tris);
  // The normals and the triangle order are copied element by element into Bufs so they can become
  // arrays; the order is widened to int64 on the way.
  Buf<P3> normals(b.normals.size());
  for (std::size_t i = 0; i < normals.size(); ++i) normals[i] = b.normals[i];
  Buf<std::int64_t> order(b.order.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = b.order[i];
  Ref na = array_from_rows(std::move(normals)), oa = array_from_vec(std::move(order));
  // The list is created at full length, and each slot is filled exactly once by the loop below.
  Ref nodes = check(PyList_New(static_cast<Py_ssize_t>(b.nodes.size())));
  for (std::size_t i = 0; i < b.nodes.size(); ++i) {
    const BvhNode& n = b.nodes[i];
    // Each node becomes ((min x, y, z), (max x, y, z), first_or_right, count), with the last two
    // passed in the unsigned int format.
    PyObject* o = Py_BuildValue("((ddd)(ddd)II)", n.min[0], n.min[1], n.min[2], n.max[0], n.max[1], n.max[2],
                                n.first_or_right, n.count);
    // A null result means Py_BuildValue has already set the Python error, so only the throw is
    // needed here.
    if (o == nullptr) throw PyErrorSet{};
    // PyList_SET_ITEM steals the reference to o, so o is not released separately.
    PyList_SET_ITEM(nodes.get(), static_cast<Py_ssize_t>(i), o);
  }
  // PyTuple_Pack takes its own references to the three arrays; the Refs drop theirs when the
  // function returns.
  return PyTuple_Pack(3, na.get(), oa.get(), nodes.get());
}
VH_PROBE(bvh_structure, "bvh_structure(triangles)");

// One bvh_nearest_hit per row: (distance (m,), triangle (m,), origin after (m, 3)); no hit gives
// NaN and -1.
PyObject* bvh_nearest_hits(Call& c) {
  vec<Corners> tris = corners_of(c.array<double, 2>(0));
  auto os = rows_from_array<double, 3>(c.array<double, 2>(1));
  auto ds = rows_from_array<double, 3>(c.array<double, 2>(2));
  auto fs = rows_from_array<double, 3>(c.array<double, 2>(3));
  const double step = c.f64(4);
  // Directions and facings are per ray and must match the origin count; the triangle count is
  // independent of them.
  if (ds.size() != os.size() || fs.size() != os.size()) value_error("origins, directions and facings differ in length");
  TriangleBvh b = triangle_bvh_new(tris);
  const std::size_t m = os.size();
  // NaN and -1 stay in place for a ray that hits nothing, because they are overwritten only when a
  // hit comes back.
  Buf<double> dist(m, std::numeric_limits<double>::quiet_NaN());
  Buf<std::int64_t> tri(m, -1);
  Buf<P3> after(m);
  for (std::size_t i = 0; i < m; ++i) {
    // o is a local copy handed to bvh_nearest_hit, and whatever it holds afterwards is reported as
    // the origin after, for hits and misses alike.
    P3 o = os[i];
    if (auto h = bvh_nearest_hit(b, o, ds[i], fs[i], step)) {
      dist[i] = h->distance;
      tri[i] = h->triangle;
    }
    after[i] = o;
  }
  Ref a = array_from_vec(std::move(dist)), t = array_from_vec(std::move(tri)), o = array_from_rows(std::move(after));
  return PyTuple_Pack(3, a.get(), t.get(), o.get());
}
VH_PROBE(bvh_nearest_hits, "bvh_nearest_hits(triangles, origins, directions, facings, step)");

// skin_depth_probe per row of points and directions.
PyObject* skin_depth_probes(Call& c) {
  vec<Corners> all = corners_of(c.array<double, 2>(0));
  vec<Corners> skin = corners_of(c.array<double, 2>(1));
  auto ps = rows_from_array<double, 3>(c.array<double, 2>(2));
  auto ds = rows_from_array<double, 3>(c.array<double, 2>(3));
  const double off = c.f64(4), least = c.f64(5);
  if (ds.size() != ps.size()) value_error("points and directions differ in length");
  // One tree is built over all triangles and one over the skin triangles; the scene only points at
  // them, so both must stay alive while the probes run.
  TriangleBvh ab = triangle_bvh_new(all), sb = triangle_bvh_new(skin);
  const ProbeScene scene{&ab, &sb, off, least};
  Buf<double> out(ps.size());
  for (std::size_t i = 0; i < ps.size(); ++i) out[i] = skin_depth_probe(scene, ps[i], ds[i]);
  return array_from_vec(std::move(out)).release();
}
VH_PROBE(skin_depth_probes, "skin_depth_probes(all, skin, points, directions, off, least)");

// select_centroid_median over the given run of triangle numbers; returns the rearranged run.
PyObject* centroid_median(Call& c) {
  auto cs = rows_from_array<double, 3>(c.array<double, 2>(0));
  auto run = contiguous(c.array<std::int64_t, 1>(1));
  const std::int64_t axis = c.i64(2);
  // The axis is checked while it is still an int64, before it is narrowed to int.
  if (axis < 0 || axis > 2) value_error("axis must be 0, 1 or 2");
  vec<std::uint32_t> r(run.size());
  for (std::size_t i = 0; i < run.size(); ++i) {
    // Each entry is checked before it is narrowed to uint32, so a negative or too large number
    // raises ValueError instead of wrapping.
    if (run[i] < 0 || static_cast<std::size_t>(run[i]) >= cs.size()) value_error("run names no centroid");
    r[i] = static_cast<std::uint32_t>(run[i]);
  }
  // The run is rearranged in place and returned in its new order, widened back to int64.
  select_centroid_median(r, cs, static_cast<int>(axis));
  Buf<std::int64_t> out(r.size());
  for (std::size_t i = 0; i < r.size(); ++i) out[i] = r[i];
  return array_from_vec(std::move(out)).release();
}
VH_PROBE(centroid_median, "centroid_median(centroids, run, axis)");

}  // namespace
}  // namespace vh::probe

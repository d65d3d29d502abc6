// Python entries of the guide measures. They keep the interpreter lock and run on the calling
// thread (small inputs, called between edits of the tool).
#include "cloth/guides/guides.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "lib/convert.hpp"

namespace vh::guides {

namespace {
using namespace vh::py;

PyObject* cloth_angle_sums(Call& c) {
  auto points = c.array<double, 2>(0);
  auto triangles = c.array<std::int64_t, 2>(1);
  auto rows = points_from_array(points);
  // angle_sums asserts that every corner is below rows.size(), the count passed here.
  const vec<Tri> tris = mesh_triangles_from_array(rows.size(), triangles);
  return array_from_rows(angle_sums(rows, tris)).release();
}
VH_FUNCTION(cloth_angle_sums, "cloth_angle_sums(points, triangles)");

PyObject* cloth_inverse_frame(Call& c) {
  auto corners = c.array<double, 2>(0);
  auto rows = points_from_array(corners);
  // A degenerate triangle is not an error here: it comes back as four all-zero rows.
  if (rows.size() != 3) value_error("A triangle needs three corners");
  const InverseFrame f = triangle_inverse_frame(rows[0], rows[1], rows[2]);
  Buf<P3> out(4);
  // Row k holds R0..R3 in turn, so a point p maps to p.x row0 + p.y row1 + p.z row2 + row3.
  for (std::size_t k = 0; k < 4; ++k) out[k] = {f[3 * k], f[3 * k + 1], f[3 * k + 2]};
  return array_from_rows(std::move(out)).release();
}
VH_FUNCTION(cloth_inverse_frame, "cloth_inverse_frame(corners)");

// A sequence of 2-tuples of non-negative integers.
vec<PointPair> point_pairs(PyObject* o) {
  const Items items = sequence_items(o);
  vec<PointPair> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = items[i];
    check_tuple(item, 2);
    // Order and repeats are kept as given. path_lengths skips any pair that names a point at or
    // past the point count.
    out.push_back({u64_of(PyTuple_GET_ITEM(item, 0)), u64_of(PyTuple_GET_ITEM(item, 1))});
  }
  return out;
}

PyObject* cloth_path_lengths(Call& c) {
  auto rest = c.array<double, 2>(0);
  const vec<PointPair> pairs = c.convert(1, point_pairs);
  // Points below min(fixed, point count) are the sources. With fixed 0 there are none, and every
  // returned length is +inf.
  const std::uint64_t fixed = c.u64(2);
  auto rows = points_from_array(rest);
  return array_from_vec(path_lengths(rows, pairs, fixed)).release();
}
VH_FUNCTION(cloth_path_lengths, "cloth_path_lengths(rest, pairs, fixed)");

PyObject* cloth_arc_lengths(Call& c) {
  auto path = c.array<double, 2>(0);
  auto rows = points_from_array(path);
  // The first entry is 0, and an empty path gives an empty array.
  return array_from_vec(arc_lengths(rows)).release();
}
VH_FUNCTION(cloth_arc_lengths, "cloth_arc_lengths(path)");

}  // namespace
}  // namespace vh::guides

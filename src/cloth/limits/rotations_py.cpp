// Python entries of the rotation helpers: cloth_slerp_rotations and cloth_rotation_between.
// Both run on the calling thread with the interpreter lock held.
#include "cloth/limits/rotations.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"

namespace {
using namespace vh;
using namespace vh::py;

// Fewer rotations than key times is rejected. Extra rotations are accepted.
PyObject* cloth_slerp_rotations(Call& c) {
  auto times = c.array<double, 1>(0);
  auto rotations = c.array<double, 3>(1);
  auto at = c.array<double, 1>(2);
  if (rotations.dim(1) != 3 || rotations.dim(2) != 3) value_error("Rotations must be (n, 3, 3)");
  const auto block = logical_arg(rotations);
  const auto t = logical_arg(times);
  const auto q = logical_arg(at);
  if (t.count > block.shape[0]) value_error("Every key time needs a rotation");
  vec<double> copy;
  const auto keys = logical_values(block, copy);
  // The key times steer the search for a query's keys: a module copy.
  const vec<double> key_times = owned(std::span<const double>(t.data, t.count));
  const std::span<const double> queries(q.data, q.count);
  auto out = fitted::slerp_rotations(key_times, keys, queries);
  // One 3 × 3 matrix per query, shaped (queries, 3, 3).
  return image_from_flat(std::move(out), queries.size(), 3).release();
}
VH_FUNCTION(cloth_slerp_rotations, "cloth_slerp_rotations(times, rotations, at)");

// Exactly three components are required. An empty array is rejected before it is made contiguous.
P3 direction(const Array<double, 1>& a) {
  if (a.empty()) value_error("Vectors must have three components");
  auto v = contiguous(a);
  if (v.size() != 3) value_error("Vectors must have three components");
  return P3{v[0], v[1], v[2]};
}

// Both directions go in as given, without normalising. rotation_between treats them as unit
// vectors.
PyObject* cloth_rotation_between(Call& c) {
  auto a = c.array<double, 1>(0);
  auto b = c.array<double, 1>(1);
  const P3 from = direction(a);
  const P3 to = direction(b);
  const auto r = fitted::rotation_between(from, to);
  Buf<double> out(9);
  for (int e = 0; e < 9; ++e) out[e] = r[e];
  return array_from_flat(std::move(out), 3, 3).release();
}
VH_FUNCTION(cloth_rotation_between, "cloth_rotation_between(a, b)");

}  // namespace

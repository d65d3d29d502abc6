// Python entry of the flatness test: cloth_is_flat.
#include "cloth/limits/flat.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"

namespace {
using namespace vh;
using namespace vh::py;

// Converts six positional arguments to spans, checking each triangle list against its own mesh's
// vertex count, and runs the test with the interpreter lock released.
PyObject* cloth_is_flat(Call& c) {
  auto hair_arr = c.array<double, 2>(0);
  auto tri_arr = c.array<std::int64_t, 2>(1);
  auto head_arr = c.array<double, 2>(2);
  auto head_tri_arr = c.array<std::int64_t, 2>(3);
  auto hidden_arr = c.array<bool, 1>(4);
  auto ears_arr = c.opt_array<double, 2>(5);
  auto hair = points_from_array(hair_arr);
  auto head = points_from_array(head_arr);
  auto tris = mesh_triangles_from_array(hair.size(), tri_arr);
  auto head_tris = mesh_triangles_from_array(head.size(), head_tri_arr);
  // Only the first min(n, len(hidden)) vertices are examined: no length check.
  const vec<std::uint8_t> hidden = owned(bool_bytes(hidden_arr));
  std::span<const P3> ears;
  // Without ears the span stays empty, and the test returns False.
  if (auto e = optional_rows_from_array(ears_arr)) ears = *e;
  const bool flat = nogil([&] { return fitted::hair_is_flat(hair, tris, head, head_tris, hidden, ears); });
  return check(PyBool_FromLong(flat ? 1 : 0)).release();
}
VH_FUNCTION(cloth_is_flat, "cloth_is_flat(hair, triangles, head, head_triangles, hidden, ears=None)");

}  // namespace

// Python entries of the limit chain's first stages: held limits and the rebinding of pieces
// that move apart.
#include <string>

#include "fitted/limits.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "lib/convert.hpp"

namespace {
using namespace vh;
using namespace vh::py;

// Row lists past the vertex count are ignored, but every vertex needs its row.
template <class Rows>
void need_rows(const Rows& rows, std::size_t n, const char* name) {
  // Only a shortfall fails: 10 hair vertices with 12 rows pass, while 9 rows raise a ValueError
  // that names the argument.
  if (rows.size() < n) value_error((std::string(name) + " needs a row for every hair vertex").c_str());
}

// Converts eleven positional arguments into a HeldInput and checks the per-vertex row lists. It
// then runs limit_held with the interpreter lock released and returns the tuple (limits, short
// factor, nape or None).
PyObject* cloth_limit_held(Call& c) {
  auto hair_arr = c.array<double, 2>(0);
  auto tri_arr = c.array<std::int64_t, 2>(1);
  auto head_arr = c.array<double, 2>(2);
  auto upper_arr = c.array<std::int64_t, 1>(3);
  auto weights_arr = c.array<std::uint8_t, 2>(4);
  auto slots_arr = c.array<std::uint16_t, 2>(5);
  auto regions_arr = c.array<std::uint32_t, 1>(6);
  auto play_arr = c.array<double, 2>(7);
  auto edit_arr = c.array<double, 2>(8);
  const bool hang_in = c.boolean(9);
  auto ears_arr = c.opt_array<double, 2>(10);

  fitted::HeldInput in;
  in.hair = points_from_array(hair_arr);
  in.head = points_from_array(head_arr);
  // Triangle vertex numbers are checked against the hair vertex count, so hair is converted first.
  const vec<Tri> tris = mesh_triangles_from_array(in.hair.size(), tri_arr);
  in.triangles = tris;
  // Upper indices are bounded by the head point count, so head is converted before them.
  const vec<std::size_t> upper = indices_from_array(contiguous(upper_arr), in.head.size());
  in.upper = upper;
  in.weights = rows_from_array<std::uint8_t, 8>(weights_arr);
  in.slots = rows_from_array<std::uint16_t, 4>(slots_arr);
  in.regions = contiguous(regions_arr);
  in.settled_play = points_from_array(play_arr);
  in.settled_edit_player = points_from_array(edit_arr);
  // When ears is absent, in.ears keeps its default.
  if (auto ears = optional_rows_from_array(ears_arr)) in.ears = *ears;
  in.hang_in = hang_in;

  // n is the hair vertex count, and each per-vertex list must have at least n rows.
  const std::size_t n = in.hair.size();
  need_rows(in.weights, n, "weights0");
  need_rows(in.slots, n, "slots0");
  need_rows(in.settled_play, n, "settled_play");
  need_rows(in.settled_edit_player, n, "settled_edit_player");

  // The lambda reads only the native input, so no Python object is touched while the lock is
  // released.
  fitted::HeldLimits out = nogil([&] { return fitted::limit_held(in); });
  Ref limits = array_from_vec(std::move(out.limits));
  Ref factor = check(PyFloat_FromDouble(out.short_factor));
  // With no nape result the third item is None, borrowed rather than newly created.
  Ref nape = out.nape ? array_from_vec(std::move(*out.nape)) : Ref::borrowed(Py_None);
  return check(PyTuple_Pack(3, limits.get(), factor.get(), nape.get())).release();
}
VH_FUNCTION(cloth_limit_held,
            "cloth_limit_held(hair, triangles, head, upper, weights0, slots0, regions, settled_play, "
            "settled_edit_player, hang_in, ears=None)");

}  // namespace

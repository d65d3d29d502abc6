// Python entries of the limit chain's first stages: held limits and the rebinding of pieces
// that move apart.
#include <string>

#include "cloth/limits/limits.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "lib/convert.hpp"
#include "core/numeric.hpp"
#include "core/memory.hpp"

namespace {
using namespace vh;
using namespace vh::py;

// Row lists past the vertex count are ignored, but every vertex needs its row.
template <class Rows>
void need_rows(const Rows& rows, std::size_t n, const char* name) {
  // Only a shortfall is reported, through value_error with the given name. A list longer than n
  // passes unchanged.
  if (rows.size() < n) value_error((std::string(name) + " needs a row for every hair vertex").c_str());
}

// Binding rows name slots and regions: module copies, pointed at by the input's spans.
struct BindingCopies {
  // The spans that into() sets point at these vectors, so a BindingCopies must outlive every use
  // of the input it filled.
  vec<std::array<std::uint8_t, 8>> weights;
  vec<std::array<std::uint16_t, 4>> slots;
  vec<std::uint32_t> regions;
  // Weights become rows of 8 bytes, slots rows of 4 uint16 values, and regions one contiguous run.
  BindingCopies(const Array<std::uint8_t, 2>& w, const Array<std::uint16_t, 2>& s, const Array<std::uint32_t, 1>& r)
      : weights(owned(rows_from_array<std::uint8_t, 8>(w))),
        slots(owned(rows_from_array<std::uint16_t, 4>(s))),
        regions(owned(contiguous(r))) {}
  // A template, so that HeldInput and TogetherInput can both be filled. It only assigns spans and
  // copies no data.
  template <class Input>
  void into(Input& in) const {
    in.weights = weights;
    in.slots = slots;
    in.regions = regions;
  }
};

// Reads eleven positional arguments and builds a HeldInput over local buffers. It checks row
// counts, runs limit_held without the interpreter lock, and returns the tuple (limits,
// short_factor, nape or None).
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
  // The converter is given the hair vertex count, which every triangle corner must lie below.
  const vec<Tri> tris = mesh_triangles_from_array(in.hair.size(), tri_arr);
  in.triangles = tris;
  // Head indices are bounded by the head point count.
  const vec<std::size_t> upper = indices_from_array(contiguous(upper_arr), in.head.size());
  in.upper = upper;
  // Must stay alive until limit_held returns, because `in` points into it.
  const BindingCopies binding(weights_arr, slots_arr, regions_arr);
  binding.into(in);
  in.settled_play = points_from_array(play_arr);
  in.settled_edit_player = points_from_array(edit_arr);
  // Without the optional argument, ears stays an empty span, which the stage reads as no ear
  // points.
  if (auto ears = optional_rows_from_array(ears_arr)) in.ears = *ears;
  in.hang_in = hang_in;

  // The checks come after conversion because n is the converted hair row count.
  const std::size_t n = in.hair.size();
  need_rows(in.weights, n, "weights0");
  need_rows(in.slots, n, "slots0");
  need_rows(in.settled_play, n, "settled_play");
  need_rows(in.settled_edit_player, n, "settled_edit_player");

  // Everything `in` points at is a local of this function, so it outlives the lock-free call.
  fitted::HeldLimits out = nogil([&] { return fitted::limit_held(in); });
  Ref limits = array_from_vec(std::move(out.limits));
  Ref factor = check(PyFloat_FromDouble(out.short_factor));
  // Without nape weights the third item is None.
  Ref nape = out.nape ? array_from_vec(std::move(*out.nape)) : Ref::borrowed(Py_None);
  // PyTuple_Pack takes its own reference to each of the three objects.
  return check(PyTuple_Pack(3, limits.get(), factor.get(), nape.get())).release();
}
VH_FUNCTION(cloth_limit_held,
            "cloth_limit_held(hair, triangles, head, upper, weights0, slots0, regions, settled_play, "
            "settled_edit_player, hang_in, ears=None)");

// Same pattern as cloth_limit_held. Argument 2 is a sequence of moved states, and the result is
// None when no row changes.
PyObject* cloth_together_lod(Call& c) {
  auto hair_arr = c.array<double, 2>(0);
  auto tri_arr = c.array<std::int64_t, 2>(1);
  // Each item is extracted on its own, with failures reported against argument 2.
  const Items moved_items = c.convert(2, [](PyObject* o) { return sequence_items(o); });
  vec<Array<double, 2>> moved_arrs;
  moved_arrs.reserve(moved_items.size());
  for (std::size_t k = 0; k < moved_items.size(); ++k)
    moved_arrs.push_back(c.convert(2, [&](PyObject*) { return extract<double, 2>(moved_items[k]); }));
  auto weights_arr = c.array<std::uint8_t, 2>(3);
  auto slots_arr = c.array<std::uint16_t, 2>(4);
  auto regions_arr = c.array<std::uint32_t, 1>(5);

  fitted::TogetherInput in;
  in.hair = points_from_array(hair_arr);
  const vec<Tri> tris = mesh_triangles_from_array(in.hair.size(), tri_arr);
  in.triangles = tris;
  vec<std::span<const P3>> moved;
  moved.reserve(moved_arrs.size());
  // These spans point into moved_arrs, which stays alive through the call.
  for (const auto& a : moved_arrs) moved.push_back(points_from_array(a));
  in.moved = moved;
  const BindingCopies binding(weights_arr, slots_arr, regions_arr);
  binding.into(in);

  const std::size_t n = in.hair.size();
  // Every moved state is checked, not just the first.
  for (const auto& m : moved) need_rows(m, n, "moved");
  need_rows(in.weights, n, "weights");
  need_rows(in.slots, n, "slots");
  // Per vertex the weighted vectors (3 per state) and the near sums (1 + 3 per state); one
  // array may stand in the list many times, so the buffers are bounded here.
  std::size_t per_state = 0, bytes = 0;
  // With 2 states, per_state is 2 × 48 = 96 bytes and bytes is 104 per vertex. check_allocation
  // then tests n vertices at that size.
  if (mul_overflows(moved.size(), 6 * sizeof(double), &per_state) ||
      add_overflows(per_state, sizeof(double), &bytes))
    memory_error("The moved states do not fit in memory");
  check_allocation(n, bytes, "The moved states do not fit in memory");

  auto out = nogil([&] { return fitted::together_lod(in); });
  // together_lod returned nothing, so there is no changed row to hand back.
  if (!out) Py_RETURN_NONE;
  Ref w = array_from_rows(std::move(out->weights));
  Ref s = array_from_rows(std::move(out->slots));
  Ref count = check(PyLong_FromUnsignedLongLong(out->count));
  return check(PyTuple_Pack(3, w.get(), s.get(), count.get())).release();
}
VH_FUNCTION(cloth_together_lod, "cloth_together_lod(hair, triangles, moved, weights, slots, regions)");

}  // namespace

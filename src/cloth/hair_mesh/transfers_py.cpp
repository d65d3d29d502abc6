// Python entries of the per-vertex transfers: cloth_mirrored_values, cloth_nearest_indices,
// cloth_locks and cloth_onto_nearest.
#include "bind/pieces.hpp"
#include "cloth/hair_mesh/transfers.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"

namespace {
using namespace vh;
using namespace vh::py;

// The length check and conversions happen with the lock held; only the mirroring itself runs
// without it.
PyObject* cloth_mirrored_values(Call& c) {
  auto values = c.array<double, 1>(0);
  auto positions = c.array<double, 2>(1);
  const bool left_to_right = c.boolean(2);
  auto rows = points_from_array(positions);
  auto v = contiguous(values);
  // A length mismatch raises ValueError before any search, which the core function relies on.
  if (v.size() != rows.size()) value_error("Values and positions must match length");
  auto out = nogil([&] { return hair_mesh::mirrored_values(v, rows, left_to_right); });
  return array_from_vec(std::move(out)).release();
}
VH_FUNCTION(cloth_mirrored_values, "cloth_mirrored_values(values, positions, left_to_right)");

PyObject* cloth_nearest_indices(Call& c) {
  auto reference = c.array<double, 2>(0);
  auto query = c.array<double, 2>(1);
  auto ref_rows = points_from_array(reference);
  auto query_rows = points_from_array(query);
  auto out = nogil([&] { return hair_mesh::nearest_indices(ref_rows, query_rows); });
  return array_from_vec(std::move(out)).release();
}
VH_FUNCTION(cloth_nearest_indices, "cloth_nearest_indices(reference, query)");

// Unlike the other entries here, the vote runs with the interpreter lock held.
PyObject* cloth_locks(Call& c) {
  auto selected = c.array<bool, 1>(0);
  auto piece_ids = c.array<std::uint16_t, 1>(1);
  auto guide = c.array<std::int64_t, 1>(2);
  const char* mismatch = "Selection, pieces, and guide must match length";
  auto pieces = contiguous(piece_ids);
  // An empty selection is rejected against non-empty pieces before bool_bytes converts it.
  if (selected.empty() && !pieces.empty()) value_error(mismatch);
  auto chosen = bool_bytes(selected);
  if (chosen.size() != pieces.size()) value_error(mismatch);
  auto guides = contiguous(guide);
  if (guides.size() != pieces.size()) value_error(mismatch);
  // The piece numbers size the vote tables and then index them: both read one module copy.
  const vec<std::uint16_t> piece_copy = owned(pieces);
  auto out = hair_mesh::piece_locks(chosen, piece_copy, guides);
  npy_intp dims[1] = {static_cast<npy_intp>(out.size())};
  // An empty result hands a null pointer; otherwise the buffer is released so the new array owns
  // it.
  void* data = out.empty() ? nullptr : out.release();
  return array_from_memory(data, 1, dims, NPY_BOOL).release();
}
VH_FUNCTION(cloth_locks, "cloth_locks(selected, piece_ids, guide)");

// The triangles serve only to split the mesh into connected pieces through find_mesh_pieces.
PyObject* cloth_onto_nearest(Call& c) {
  auto points = c.array<double, 2>(0);
  auto triangles = c.array<std::int64_t, 2>(1);
  auto lost = c.array<bool, 1>(2);
  auto guide_points = c.array<double, 2>(3);
  auto guide_of = c.array<std::int64_t, 1>(4);
  auto rows = points_from_array(points);
  auto guide_rows = points_from_array(guide_points);
  auto tris = mesh_triangles_from_array(rows.size(), triangles);
  // The flags are checked against the guide points below, the owners handed out: module copies.
  const vec<std::uint8_t> lost_flags = owned(bool_bytes(lost));
  // Both length checks run before the piece search, so a mismatch costs no mesh walk.
  if (lost_flags.size() != rows.size()) value_error("Lost mask or guide owners mismatch");
  const vec<std::int64_t> owners = owned(contiguous(guide_of));
  if (owners.size() != guide_rows.size()) value_error("Lost mask or guide owners mismatch");
  auto pieces = bind::find_mesh_pieces(rows.size(), tris);
  // find_mesh_pieces reports a bad vertex number or too many pieces as an empty result, raised
  // here as ValueError.
  if (!pieces) value_error("A triangle names a vertex past the count, or the mesh has over 65536 pieces");
  // Any lost vertex with no guide point raises here, meeting the core function's need for a
  // non-empty tree.
  if (guide_rows.empty()) {
    for (std::uint8_t f : lost_flags)
      if (f) value_error("Lost vertices need guide points");
  }
  std::span<const std::uint16_t> piece_span(pieces->data(), pieces->size());
  // The search works on the module's own copies and piece table, with the lock released.
  auto out = nogil([&] { return hair_mesh::onto_nearest_guide(rows, piece_span, lost_flags, guide_rows, owners); });
  return array_from_vec(std::move(out)).release();
}
VH_FUNCTION(cloth_onto_nearest, "cloth_onto_nearest(points, triangles, lost, guide_points, guide_of)");

}  // namespace

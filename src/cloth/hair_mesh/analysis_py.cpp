// Python entries of the hair mesh analyses: cloth_hidden_pieces, cloth_facial_hair and
// cloth_extent.
#include "bind/pieces.hpp"
#include "cloth/hair_mesh/analysis.hpp"
#include "cloth/hair_mesh/measures.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"

namespace {
using namespace vh;
using namespace vh::py;

// The ValueError text pieces_or_raise raises whenever bind::find_mesh_pieces returns nothing; it
// names both conditions the piece search rejects.
constexpr const char* kPiecesFailed = "A triangle names a vertex past the count, or the mesh has over 65536 pieces";

// Gives the piece number of each hair vertex from bind::find_mesh_pieces, or raises ValueError
// when the search yields nothing, so the entries below only continue with a usable piece list.
bind::MeshPieces pieces_or_raise(std::size_t n, std::span<const Tri> tris) {
  auto pieces = bind::find_mesh_pieces(n, tris);
  if (!pieces) value_error(kPiecesFailed);
  return std::move(*pieces);
}

// Hands the bytes to NumPy as a 1-D bool array: release() detaches the storage from the buffer
// before array_from_memory takes it, and an empty buffer passes a null pointer instead.
PyObject* bool_array(Buf<std::uint8_t>&& flags) {
  npy_intp dims[1] = {static_cast<npy_intp>(flags.size())};
  void* data = flags.empty() ? nullptr : flags.release();
  return array_from_memory(data, 1, dims, NPY_BOOL).release();
}

// Checks the arrays, pieces and head while holding the lock, then builds head vertex normals, a kd
// tree over the head and the hidden marks with the lock released; the result holds one bool per
// hair vertex.
PyObject* cloth_hidden_pieces(Call& c) {
  auto points = c.array<double, 2>(0);
  auto triangles = c.array<std::int64_t, 2>(1);
  auto head = c.array<double, 2>(2);
  auto head_triangles = c.array<std::int64_t, 2>(3);
  auto rows = points_from_array(points);
  auto head_rows = points_from_array(head);
  auto tris = mesh_triangles_from_array(rows.size(), triangles);
  auto head_tris = mesh_triangles_from_array(head_rows.size(), head_triangles);
  // The piece search runs before the empty-head check, so a bad triangle or an excess of pieces is
  // reported first.
  const bind::MeshPieces pieces = pieces_or_raise(rows.size(), tris);
  // The depth search needs a head vertex to measure against.
  if (!rows.empty() && head_rows.empty()) value_error("The head needs at least one point");
  // An empty hair mesh returns an empty mark buffer without building normals or a tree; the
  // nearest records of HiddenPieces are dropped and only the marks are returned.
  auto marks = nogil([&] {
    if (rows.empty()) return Buf<std::uint8_t>();
    const Buf<P3> normals = hair_mesh::unit_vertex_normals(head_rows, head_tris);
    const kd::KdTree tree = kd::kd_tree_new(head_rows);
    return hair_mesh::hidden_pieces(rows, std::span<const std::uint16_t>(pieces.data(), pieces.size()), head_rows,
                               std::span<const P3>(normals.data(), normals.size()), tree)
        .marks;
  });
  return bool_array(std::move(marks));
}
VH_FUNCTION(cloth_hidden_pieces, "cloth_hidden_pieces(points, triangles, head, head_triangles)");

PyObject* cloth_facial_hair(Call& c) {
  auto points = c.array<double, 2>(0);
  auto triangles = c.array<std::int64_t, 2>(1);
  auto head = c.array<double, 2>(2);
  auto ears_arr = c.opt_array<double, 2>(3);
  auto rows = points_from_array(points);
  auto head_rows = points_from_array(head);
  auto tris = mesh_triangles_from_array(rows.size(), triangles);
  std::span<const P3> ears;
  if (auto e = optional_rows_from_array(ears_arr)) ears = *e;
  const bind::MeshPieces pieces = pieces_or_raise(rows.size(), tris);
  auto weights = nogil([&] {
    // Mirrors the rule of facial_hair_weights that every weight is 1 without ears, head or hair
    // vertices, and avoids building a tree over an empty head.
    if (ears.empty() || head_rows.empty() || rows.empty()) return Buf<double>(rows.size(), 1.0);
    const Buf<double> areas = hair_mesh::vertex_areas(rows, tris);
    const kd::KdTree tree = kd::kd_tree_new(head_rows);
    // One nearest head vertex per hair vertex, passed as the nearest records facial_hair_weights
    // reads.
    const Buf<kd::NearestHead> nearest = hair_mesh::nearest_points_parallel(rows, head_rows, tree);
    return hair_mesh::facial_hair_weights(rows, std::span<const double>(areas.data(), areas.size()),
                                     std::span<const std::uint16_t>(pieces.data(), pieces.size()), head_rows, ears,
                                     std::span<const kd::NearestHead>(nearest.data(), nearest.size()));
  });
  return array_from_vec(std::move(weights)).release();
}
VH_FUNCTION(cloth_facial_hair, "cloth_facial_hair(points, triangles, head, ears=None)");

PyObject* cloth_extent(Call& c) {
  auto points = c.array<double, 2>(0);
  auto triangles = c.array<std::int64_t, 2>(1);
  auto head = c.array<double, 2>(2);
  auto hidden_arr = c.array<bool, 1>(3);
  auto ears_arr = c.opt_array<double, 2>(4);
  auto rows = points_from_array(points);
  auto head_rows = points_from_array(head);
  auto tris = mesh_triangles_from_array(rows.size(), triangles);
  const vec<std::uint8_t> hidden = owned(bool_bytes(hidden_arr));
  // hair_extent reads one hidden byte per hair vertex, so a mask of another length is refused
  // here.
  if (hidden.size() != rows.size()) value_error("Hidden mask must match vertex count");
  std::span<const P3> ears;
  if (auto e = optional_rows_from_array(ears_arr)) ears = *e;
  // No early return is needed: hair_extent itself gives (0, 0, 0) without ears, without head
  // points or with too few kept vertices.
  const auto out = nogil([&] { return hair_mesh::hair_extent(rows, tris, head_rows, hidden, ears); });
  return check(Py_BuildValue("(ddd)", out[0], out[1], out[2])).release();
}
VH_FUNCTION(cloth_extent, "cloth_extent(points, triangles, head, hidden, ears=None)");

}  // namespace

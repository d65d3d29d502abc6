// Python entries of binding: qs_bind (points to a head's rest mesh) and mesh_pieces.
#include "bind/bind_py.hpp"

#include <limits>

#include "bind/pieces.hpp"
#include "bind/rebind.hpp"
#include "lib/call.hpp"

namespace vh::bind {
namespace {
using namespace vh::py;

constexpr const char* kThreeColumns = "Points and triangles need three columns";

// Rows of three read in place (the boundary's row view); every failure of the view, another
// column count or a layout other than C order, becomes the one message above.
template <class T>
std::span<const std::array<T, 3>> three_columns(const Array<T, 2>& a) {
  try {
    return rows_from_array<T, 3>(a);
  } catch (const UserError&) {
  } catch (const PyErrorSet&) {
    PyErr_Clear();
  }
  value_error(kThreeColumns);
}

}  // namespace

BindMesh bind_mesh_from_arrays(const Array<float, 2>& rest, const Array<std::int64_t, 2>& triangles,
                               const Array<std::uint32_t, 1>& triangle_regions) {
  auto points = three_columns(rest);
  auto rows = three_columns(triangles);
  auto regions = contiguous(triangle_regions);
  if (regions.size() != rows.size()) value_error("Every triangle needs a region");
  if (rows.size() > kMaxBindTriangles) value_error("A head for binding has at most 65536 triangles");

  vec<Tri64> tris(rows.size());
  for (std::size_t t = 0; t < rows.size(); ++t)
    for (int k = 0; k < 3; ++k) {
      const std::int64_t v = rows[t][k];
      tris[t][k] = v < 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(v);
    }
  return build_bind_mesh(vec<F3>(points.begin(), points.end()), std::move(tris),
                         vec<std::uint32_t>(regions.begin(), regions.end()));
}

namespace {

PyObject* qs_bind(Call& c) {
  auto rest = c.array<float, 2>(0);
  auto triangles = c.array<std::int64_t, 2>(1);
  auto triangle_regions = c.array<std::uint32_t, 1>(2);
  auto points_arr = c.array<float, 2>(3);
  auto regions_arr = c.array<std::int64_t, 1>(4);

  const BindMesh mesh = bind_mesh_from_arrays(rest, triangles, triangle_regions);
  // The regions choose the triangles a point may bind to, and each point's coordinates pick the
  // cells it searches: both read once, into the module's memory.
  const vec<F3> points = owned(three_columns(points_arr));
  const vec<std::int64_t> regions = owned(contiguous(regions_arr));
  if (regions.size() != points.size()) value_error("Every triangle and point needs a region");

  const std::size_t n = points.size();
  Buf<std::array<std::uint8_t, 4>> weights;
  Buf<std::array<std::uint16_t, 4>> slots;
  nogil([&] {
    Buf<PointBinding> bound = bind_points(mesh, points, regions);
    weights.resize(n);
    slots.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      for (int k = 0; k < 4; ++k) weights[i][k] = bound[i].weight(k);
      slots[i] = bound[i].slots;
    }
  });
  Ref w = array_from_rows(std::move(weights));
  Ref s = array_from_rows(std::move(slots));
  Ref sigma = check(PyFloat_FromDouble(static_cast<double>(mesh.sigma)));
  return check(PyTuple_Pack(3, w.get(), s.get(), sigma.get())).release();
}
VH_FUNCTION(qs_bind, "qs_bind(rest, triangles, triangle_regions, points, regions)");

PyObject* mesh_pieces(Call& c) {
  const std::uint64_t vertex_count = c.u64(0);
  auto triangles = c.array<std::int64_t, 2>(1);
  std::optional<MeshPieces> pieces;
  if (triangles.dim(1) == 3 && !triangles.empty() && triangles.c_contiguous()) {
    // C-ordered rows are checked and read in place instead of copied.
    auto rows = rows_from_array<std::int64_t, 3>(triangles);
    for (const auto& r : rows) triangle_row_from_i64(r[0], r[1], r[2]);
    pieces = find_mesh_pieces(vertex_count, rows);
  } else {
    pieces = find_mesh_pieces(vertex_count, triangles_from_array(triangles));
  }
  if (!pieces) value_error("A triangle names a vertex past the count, or the mesh has over 65536 pieces");
  return array_from_vec(std::move(*pieces)).release();
}
VH_FUNCTION(mesh_pieces, "mesh_pieces(vertex_count, triangles)");

PyObject* qs_rebind(Call& c) {
  auto rest = c.array<float, 2>(0);
  auto triangles = c.array<std::int64_t, 2>(1);
  auto triangle_regions = c.array<std::uint32_t, 1>(2);
  auto old_points_arr = c.array<float, 2>(3);
  auto old_bindings_arr = c.array<std::uint8_t, 2>(4);
  auto old_slots_arr = c.array<std::uint16_t, 2>(5);
  auto old_pieces_arr = c.array<std::uint16_t, 1>(6);
  auto points_arr = c.array<float, 2>(7);
  auto faces_arr = c.array<std::int64_t, 2>(8);

  const BindMesh mesh = bind_mesh_from_arrays(rest, triangles, triangle_regions);
  // The old vertices are partitioned into a tree and their bindings, slots and pieces indexed
  // with: all read once, into the module's memory (the new points are only measured against).
  const auto old_points = owned(rows_from_array<float, 3>(old_points_arr));
  auto points = rows_from_array<float, 3>(points_arr);
  const auto old_rows = owned(rows_from_array<std::uint8_t, 8>(old_bindings_arr));
  const auto old_slots = owned(rows_from_array<std::uint16_t, 4>(old_slots_arr));
  const auto old_pieces = owned(contiguous(old_pieces_arr));
  OldBinding old;
  old.points = old_points;
  old.rows = old_rows;
  old.slots = old_slots;
  old.pieces = old_pieces;
  if (old.pieces.size() != old.points.size() || old.slots.size() != old.pieces.size() ||
      old.rows.size() != old.pieces.size())
    value_error("Every triangle needs a region, and every old vertex a binding, slots and a piece");
  const vec<Tri> faces = triangles_from_array(faces_arr);

  RebindResult res = nogil([&] { return rebind(mesh, old, points, faces); });
  if (!res.error.empty()) error_from_string(std::move(res.error));
  Ref w = array_from_rows(std::move(res.rows));
  Ref s = array_from_rows(std::move(res.slots));
  Ref count = check(PyLong_FromUnsignedLongLong(res.count));
  return check(PyTuple_Pack(3, w.get(), s.get(), count.get())).release();
}
VH_FUNCTION(qs_rebind,
            "qs_rebind(rest, triangles, triangle_regions, old_points, old_bindings, old_slots, old_pieces, points, "
            "faces)");

}  // namespace
}  // namespace vh::bind

// Probe entries of the mesh measures that have no module function of their own: the normal
// sums, piece bounds, the nearest head points and the uniform draw of the sample stream.
#include <cstdint>

#include "cloth/hair_mesh/measures.hpp"
#include "geometry/kdtree/kdtree.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "probe/probe.hpp"
#include "geometry/random/random.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;

PyObject* hair_normal_sums(Call& c) {
  auto points = c.array<double, 2>(0);
  auto triangles = c.array<std::int64_t, 2>(1);
  auto rows = points_from_array(points);
  auto tris = mesh_triangles_from_array(rows.size(), triangles);
  auto out = nogil([&] { return hair_mesh::vertex_normal_sums(rows, tris); });
  return array_from_rows(std::move(out)).release();
}
VH_PROBE(hair_normal_sums, "hair_normal_sums(points, triangles)");

// `pieces` is a uint16 vector; a number at or past `count` is the measure's internal fault.
PyObject* hair_piece_bounds(Call& c) {
  auto points = c.array<double, 2>(0);
  auto pieces = c.array<std::uint16_t, 1>(1);
  const std::uint64_t count = c.u64(2);
  auto rows = points_from_array(points);
  auto ids = contiguous(pieces);
  check_allocation(count, 2 * sizeof(P3), "too many pieces");
  auto out = nogil([&] { return hair_mesh::piece_bounds(rows, ids, count); });
  Ref lo = array_from_rows(std::move(out.lo));
  Ref hi = array_from_rows(std::move(out.hi));
  return PyTuple_Pack(2, lo.get(), hi.get());
}
VH_PROBE(hair_piece_bounds, "hair_piece_bounds(points, pieces, count)");

// (distances, indices) of the nearest head vertex of every query; the head must have a vertex.
PyObject* hair_nearest_points(Call& c) {
  auto queries = c.array<double, 2>(0);
  auto head = c.array<double, 2>(1);
  auto q = points_from_array(queries);
  auto h = points_from_array(head);
  if (h.empty()) value_error("The head has no vertex");
  Buf<double> dist(q.size());
  Buf<std::int64_t> idx(q.size());
  nogil([&] {
    kd::KdTree tree = kd::kd_tree_new(h);
    auto found = hair_mesh::nearest_points_parallel(q, h, tree);
    for (std::size_t i = 0; i < q.size(); ++i) {
      dist[i] = found[i].distance;
      idx[i] = static_cast<std::int64_t>(found[i].index);
    }
  });
  Ref d = array_from_vec(std::move(dist));
  Ref i = array_from_vec(std::move(idx));
  return PyTuple_Pack(2, d.get(), i.get());
}
VH_PROBE(hair_nearest_points, "hair_nearest_points(queries, head)");

// `count` uniform draws from a stream state.
PyObject* uniform_draws(Call& c) {
  std::uint64_t state = c.u64(0);
  const std::uint64_t count = c.u64(1);
  check_allocation(count, sizeof(double), "too many draws");
  Buf<double> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = rnd::draw_uniform(state);
  return array_from_vec(std::move(out)).release();
}
VH_PROBE(uniform_draws, "uniform_draws(state, count)");

}  // namespace
}  // namespace vh::probe

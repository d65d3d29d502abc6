// Probe entry of hidden_pieces with caller-given head normals, so that the depth search can be
// tested on heads whose triangles give no normals (1 or 2 vertices).
#include <cstdint>

#include "cloth/hair_mesh/analysis.hpp"
#include "geometry/kdtree/kdtree.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "probe/probe.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;

// (marks, distances, indices); one uint16 piece number per point, one normal per head vertex.
PyObject* hair_hidden_pieces(Call& c) {
  auto points = c.array<double, 2>(0);
  auto pieces = c.array<std::uint16_t, 1>(1);
  auto head = c.array<double, 2>(2);
  auto normals = c.array<double, 2>(3);
  auto q = points_from_array(points);
  auto ids = contiguous(pieces);
  auto h = points_from_array(head);
  auto nh = points_from_array(normals);
  if (ids.size() != q.size() || nh.size() != h.size()) value_error("one piece per point, one normal per head vertex");
  if (!q.empty() && h.empty()) value_error("The head needs at least one point");
  auto out = nogil([&] {
    const kd::KdTree tree = kd::kd_tree_new(h);
    return hair_mesh::hidden_pieces(q, ids, h, nh, tree);
  });
  Buf<double> dist(q.size());
  Buf<std::int64_t> idx(q.size());
  for (std::size_t i = 0; i < out.nearest.size(); ++i) {
    dist[i] = out.nearest[i].distance;
    idx[i] = static_cast<std::int64_t>(out.nearest[i].index);
  }
  npy_intp dims[1] = {static_cast<npy_intp>(out.marks.size())};
  void* data = out.marks.empty() ? nullptr : out.marks.release();
  Ref marks = array_from_memory(data, 1, dims, NPY_BOOL);
  Ref d = array_from_vec(std::move(dist));
  Ref i = array_from_vec(std::move(idx));
  return PyTuple_Pack(3, marks.get(), d.get(), i.get());
}
VH_PROBE(hair_hidden_pieces, "hair_hidden_pieces(points, pieces, head, normals)");

}  // namespace
}  // namespace vh::probe

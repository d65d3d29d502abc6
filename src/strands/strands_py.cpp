// Python entries of the strand functions.
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "strands/strands.hpp"

namespace {
using namespace vh;
using namespace vh::py;

PyObject* strand_lengths(Call& c) {
  auto points = c.array<double, 2>(0);
  auto counts = c.array<std::int64_t, 1>(1);
  auto rows = points_from_array(points);
  // The strand counts are read against the number of point rows.
  auto cnt = strand_counts_from_array(counts, rows.size());
  // The lengths are computed without the interpreter lock. Only the converted rows and counts are
  // used inside.
  auto out = nogil([&] { return strands::strand_lengths_run(rows, cnt); });
  return array_from_vec(std::move(out)).release();
}
VH_FUNCTION(strand_lengths, "strand_lengths(points, counts)");

PyObject* strand_resample(Call& c) {
  auto points = c.array<double, 2>(0);
  auto counts = c.array<std::int64_t, 1>(1);
  auto targets = c.array<std::int64_t, 1>(2);
  auto rows = points_from_array(points);
  auto cnt = strand_counts_from_array(counts, rows.size());
  auto tgt = counts_from_array(targets);
  // Every strand needs its own target. This entry refuses a target list of another length,
  // although strand_resample_run would zero any extra rows.
  if (tgt.size() != cnt.size()) value_error("Every strand needs a target point count");
  auto out = nogil([&] { return strands::strand_resample_run(rows, cnt, tgt); });
  return array_from_rows(std::move(out)).release();
}
VH_FUNCTION(strand_resample, "strand_resample(points, counts, targets)");

PyObject* strand_simplify(Call& c) {
  auto points = c.array<double, 2>(0);
  auto counts = c.array<std::int64_t, 1>(1);
  auto rows = points_from_array(points);
  auto cnt = strand_counts_from_array(counts, rows.size());
  // The wanted counts are measured first, then scaled to the point budget, and both steps run
  // without the lock.
  auto out = nogil([&] { return strands::resample_to_budget(rows, cnt, strands::resample_by_spacing(rows, cnt)); });
  Buf<std::int64_t> new_counts(out.counts.size());
  // The new counts go from size_t to int64 so they can be returned as an array.
  for (std::size_t i = 0; i < out.counts.size(); ++i) new_counts[i] = static_cast<std::int64_t>(out.counts[i]);
  Ref p = array_from_rows(std::move(out.points));
  Ref n = array_from_vec(std::move(new_counts));
  // The Refs still own their arrays here. PyTuple_Pack takes its own references to both, so the
  // result is (points, counts).
  return check(PyTuple_Pack(2, p.get(), n.get())).release();
}
VH_FUNCTION(strand_simplify, "strand_simplify(points, counts)");

PyObject* strand_bake(Call& c) {
  auto points = c.array<double, 2>(0);
  auto counts = c.array<std::int64_t, 1>(1);
  auto head_points = c.array<double, 2>(2);
  auto head_triangles = c.array<std::int64_t, 2>(3);
  const double density = c.f64(4);
  auto rows = points_from_array(points);
  auto cnt = strand_counts_from_array(counts, rows.size());
  auto head = points_from_array(head_points);
  // The triangles are read with the head's vertex count passed along.
  auto tris = mesh_triangles_from_array(head.size(), head_triangles);
  // A head without vertices or triangles is refused before any baking starts.
  if (head.empty() || tris.empty()) value_error("The head needs at least one triangle");
  auto out = nogil([&] {
    // The grid is sized from one pass over the coordinates and filled from others: both read
    // the module's own copy, whatever another thread writes into the caller's arrays meanwhile.
    const vec<P3> own_rows(rows.begin(), rows.end()), own_head(head.begin(), head.end());
    // With no chosen list, rows are made for every strand.
    return strands::strand_bake_core(own_rows, cnt, own_head, tris, density);
  });
  Ref t = array_from_rows(std::move(out.transmittance));
  Ref d = array_from_rows(std::move(out.optical_depth));
  // The result is a pair: transmittance rows first, then optical depth rows.
  return check(PyTuple_Pack(2, t.get(), d.get())).release();
}
VH_FUNCTION(strand_bake, "strand_bake(points, counts, head_points, head_triangles, density)");

}  // namespace

// Python entries of the strand fitter's module functions: `strand_scalp` (root projection),
// `fit_roots_to_skin`, `fit_mirror` and `fit_trimmed`. Each converts and tests its arguments
// with the interpreter lock held, runs its body without it, and builds its result after taking
// it back. The bodies only compute with the strand and head coordinates (their searches build
// over copies), so those are read in place; the index lists are copied by their checks.
#include <cmath>

#include "core/errors.hpp"
#include "fit/projection.hpp"
#include "fit/strand_edits.hpp"
#include "fit/fitter_py.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"

namespace vh::fit::py {
namespace {
using namespace vh::py;

constexpr const char* kNoTriangle = "The head needs at least one triangle";

Ref bool_array(Buf<std::uint8_t>&& v) {
  static_assert(sizeof(bool) == sizeof(std::uint8_t));
  npy_intp dims[1] = {static_cast<npy_intp>(v.size())};
  const std::size_t n = v.size();
  return array_from_memory(n ? v.release() : nullptr, 1, dims, NPY_BOOL);
}

Ref py_size(std::size_t n) { return check(PyLong_FromSize_t(n)); }

// strand_scalp(points, head_points, head_triangles)
PyObject* strand_scalp(Call& c) {
  auto points_a = c.array<double, 2>(0);
  auto head_points_a = c.array<double, 2>(1);
  auto head_triangles_a = c.array<std::int64_t, 2>(2);
  const std::span<const P3> queries = points_from_array(points_a);
  const std::span<const P3> head = points_from_array(head_points_a);
  const vec<Tri> triangles = mesh_triangles_from_array(head.size(), head_triangles_a);
  if (head.empty() || triangles.empty()) value_error(kNoTriangle);
  RootProjection p = nogil([&] { return project_roots(queries, head, triangles); });
  Ref distance = array_from_vec(std::move(p.signed_distance));
  Ref offset = array_from_vec(std::move(p.local_offset));
  Ref lifted = bool_array(std::move(p.lifted));
  Ref triangle = array_from_vec(std::move(p.triangle));
  Ref weights = array_from_rows(std::move(p.weights));
  return PyTuple_Pack(5, distance.get(), offset.get(), lifted.get(), triangle.get(), weights.get());
}
VH_FUNCTION(strand_scalp, "strand_scalp(points, head_points, head_triangles)");

// fit_roots_to_skin(strands, counts, points, triangles)
PyObject* fit_roots_to_skin(Call& c) {
  auto strands_a = c.array<double, 2>(0);
  auto counts_a = c.array<std::int64_t, 1>(1);
  auto points_a = c.array<double, 2>(2);
  auto triangles_a = c.array<std::int64_t, 2>(3);
  const StrandSetArg strands = strand_set_from_arrays(strands_a, counts_a, false);
  const std::span<const P3> head = points_from_array(points_a);
  const vec<Tri> triangles = mesh_triangles_from_array(head.size(), triangles_a);
  if (strands.counts.size() != 0 && triangles.empty()) value_error(kNoTriangle);
  RootsOnSkin out = nogil([&] { return roots_to_skin(strands.view(), head, triangles); });
  Ref moved_points = array_from_rows(std::move(out.points));
  Ref moved = py_size(out.moved);
  return PyTuple_Pack(2, moved_points.get(), moved.get());
}
VH_FUNCTION(fit_roots_to_skin, "fit_roots_to_skin(strands, counts, points, triangles)");

// fit_mirror(strands, counts, own, other, points, triangles)
PyObject* fit_mirror(Call& c) {
  auto strands_a = c.array<double, 2>(0);
  auto counts_a = c.array<std::int64_t, 1>(1);
  auto own_a = c.array<std::int64_t, 1>(2);
  auto other_a = c.array<std::int64_t, 1>(3);
  auto points_a = c.array<double, 2>(4);
  auto triangles_a = c.array<std::int64_t, 2>(5);
  const StrandSetArg strands = strand_set_from_arrays(strands_a, counts_a, false);
  const std::size_t s = strands.counts.size();
  const vec<std::size_t> own = indices_from_array(contiguous(own_a), s);
  const vec<std::size_t> other = indices_from_array(contiguous(other_a), s);
  const std::span<const P3> head = points_from_array(points_a);
  const vec<Tri> triangles = mesh_triangles_from_array(head.size(), triangles_a);
  // Mirroring needs the head's middle and a closest point; dropping alone needs neither.
  if (!own.empty() && (head.empty() || triangles.empty())) value_error(kNoTriangle);
  MirroredStrands out = nogil([&] { return mirror_strands(strands.view(), own, other, head, triangles); });
  Ref points = array_from_rows(std::move(out.points));
  Ref counts = array_from_vec(std::move(out.counts));
  Ref sources = array_from_vec(std::move(out.sources));
  return PyTuple_Pack(3, points.get(), counts.get(), sources.get());
}
VH_FUNCTION(fit_mirror, "fit_mirror(strands, counts, own, other, points, triangles)");

// fit_trimmed(strands, counts, lengths)
PyObject* fit_trimmed(Call& c) {
  auto strands_a = c.array<double, 2>(0);
  auto counts_a = c.array<std::int64_t, 1>(1);
  auto lengths_a = c.array<double, 1>(2);
  const StrandSetArg strands = strand_set_from_arrays(strands_a, counts_a, false);
  const std::span<const double> lengths = contiguous(lengths_a);
  if (lengths.size() != strands.counts.size()) value_error("Lengths must match strand count");
  TrimmedStrands out = nogil([&] { return trim_strands(strands.view(), lengths); });
  Ref points = array_from_rows(std::move(out.points));
  Ref counts = array_from_vec(std::move(out.counts));
  Ref trimmed = py_size(out.trimmed);
  return PyTuple_Pack(3, points.get(), counts.get(), trimmed.get());
}
VH_FUNCTION(fit_trimmed, "fit_trimmed(strands, counts, lengths)");

}  // namespace
}  // namespace vh::fit::py

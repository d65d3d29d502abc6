// Test entries of follow records: a record's vectors and its resolution, a record made from
// given vectors, a deep copy, and guide placement on a head.
#include <cstring>

#include "groom/follow/follow.hpp"
#include "groom/follow/follow_py.hpp"
#include "format/resources_py.hpp"
#include "groom/guided/place_guides.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "probe/probe.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;
namespace fl = vh::follow;

// Copies byte by byte, so T has to be trivially copyable. An empty buffer skips memcpy, because
// its data() may be null.
template <class T>
Buf<T> buf_copy(const Buf<T>& b) {
  Buf<T> out(b.size());
  if (!b.empty()) std::memcpy(static_cast<void*>(out.data()), b.data(), b.size() * sizeof(T));
  return out;
}

// The returned array holds a copy, so it never aliases the follow's own storage.
template <class T, std::size_t N>
Ref rows_copy(const Buf<std::array<T, N>>& b) {
  return array_from_rows(buf_copy(b));
}

// PyDict_SetItemString adds its own reference, and v's Ref drops ours at scope end. A failure
// throws PyErrorSet with the Python error still set.
void put(PyObject* d, const char* key, Ref v) {
  if (PyDict_SetItemString(d, key, v.get()) < 0) throw PyErrorSet{};
}

// Every vector is copied out, so changing the returned arrays leaves the follow unchanged.
PyObject* follow_vectors(Call& c) {
  auto f = fl::py::strand_follow_arg(c, 0);
  Ref d = check(PyDict_New());
  put(d.get(), "counts", array_from_vec(buf_copy(f->counts)));
  put(d.get(), "scales", array_from_vec(buf_copy(f->scales)));
  put(d.get(), "weights", rows_copy(f->weights));
  put(d.get(), "modes", array_from_vec(buf_copy(f->modes)));
  put(d.get(), "guide_indices", rows_copy(f->guide_indices));
  put(d.get(), "anchor_offsets", rows_copy(f->anchor_offsets));
  put(d.get(), "residuals", rows_copy(f->residuals));
  if (f->resolved) {
    Ref r = check(PyDict_New());
    put(r.get(), "point_weights", rows_copy(f->resolved->point_weights));
    put(r.get(), "local_offsets", rows_copy(f->resolved->local_offsets));
    put(r.get(), "anchors", rows_copy(f->resolved->anchors));
    // The index becomes a Python int of unsigned long long width.
    put(r.get(), "highest_guide_point", check(PyLong_FromUnsignedLongLong(f->resolved->highest_guide_point)));
    put(d.get(), "resolved", std::move(r));
  } else {
    // The key is always present, so a caller tests it for None instead of checking membership.
    put(d.get(), "resolved", Ref::borrowed(Py_None));
  }
  return d.release();
}
VH_PROBE(follow_vectors, "follow_vectors(follow)");

// Copies a one-dimensional array into an owned Buf, whatever the array's strides.
template <class T>
Buf<T> vector_of(const Array<T, 1>& a) {
  auto s = contiguous(a);
  Buf<T> out(s.size());
  std::copy(s.begin(), s.end(), out.begin());
  return out;
}
// N fixes the row width: each row is read as a std::array<T, N> and copied into an owned Buf.
template <class T, std::size_t N>
Buf<std::array<T, N>> rows_of(const Array<T, 2>& a) {
  auto s = rows_from_array<T, N>(a);
  Buf<std::array<T, N>> out(s.size());
  std::copy(s.begin(), s.end(), out.begin());
  return out;
}

// The record from its seven vectors; the counts must add up to the per-point vectors and the
// per-strand vectors cover every strand (checked here, as every producer keeps them).
PyObject* follow_from_parts(Call& c) {
  // Arguments 0 to 6 in order: counts, scales, weights (pairs), modes, guide indices (triples),
  // anchor offsets (pairs) and residuals (triples).
  auto counts = vector_of(c.array<std::uint32_t, 1>(0));
  auto scales = vector_of(c.array<std::uint8_t, 1>(1));
  auto weights = rows_of<std::uint8_t, 2>(c.array<std::uint8_t, 2>(2));
  auto modes = vector_of(c.array<std::uint8_t, 1>(3));
  auto guides = rows_of<std::uint32_t, 3>(c.array<std::uint32_t, 2>(4));
  auto anchors = rows_of<std::int32_t, 2>(c.array<std::int32_t, 2>(5));
  auto residuals = rows_of<double, 3>(c.array<double, 2>(6));
  // The sum is kept in 64 bits, so counts such as 3e9 and 3e9 give 6e9 instead of wrapping.
  std::uint64_t total = 0;
  for (std::uint32_t n : counts) total += n;
  // Take counts [2, 3]: the total is 5. Modes, guides and anchors then need 5 rows each, residuals
  // 0 or 5, and scales and weights at least 2 each; anything else raises ValueError.
  if (total != modes.size() || guides.size() != modes.size() || anchors.size() != modes.size() ||
      (!residuals.empty() && residuals.size() != modes.size()) || scales.size() < counts.size() ||
      weights.size() < counts.size())
    value_error("follow parts disagree");
  // The parts are moved into the record, so nothing is copied a second time.
  return fl::py::wrap_strand_follow(fl::strand_follow_from_parts(std::move(counts), std::move(scales),
                                                                 std::move(weights), std::move(modes),
                                                                 std::move(guides), std::move(anchors),
                                                                 std::move(residuals)));
}
VH_PROBE(follow_from_parts, "follow_from_parts(counts, scales, weights, modes, guide_indices, anchor_offsets, residuals)");

PyObject* follow_clone(Call& c) {
  auto f = fl::py::strand_follow_arg(c, 0);
  // The clone is wrapped as a new Python object, and the source follow is left as it was.
  return fl::py::wrap_strand_follow(fl::strand_follow_clone(*f));
}
VH_PROBE(follow_clone, "follow_clone(follow)");

PyObject* follow_place_guides(Call& c) {
  auto f = fl::py::strand_follow_arg(c, 0);
  auto sim = format::py::sim_resource_arg(c, 1);
  auto bary = c.array<double, 2>(2);
  auto tris = c.array<std::uint32_t, 2>(3);
  auto head = c.array<double, 2>(4);
  // Barycentric weights and triangle vertex indices come in rows of three, and head points in rows
  // of xyz.
  const auto b = rows_from_array<double, 3>(bary);
  const auto t = rows_from_array<std::uint32_t, 3>(tris);
  const auto h = rows_from_array<double, 3>(head);
  return array_from_rows(guided::place_guides(*f, *sim, b, t, h)).release();
}
VH_PROBE(follow_place_guides, "follow_place_guides(follow, sim, barycentrics, triangles, head_points)");

}  // namespace
}  // namespace vh::probe

// Test entries of the moving lay-out: the parts of a LaidHair that its attributes do not show
// (simulation bytes, classes, still codes, guides, the fitted follow), the guide frames and rest
// rotations in float64, and the class point count rule.
#include <cstring>

#include "groom/follow/follow.hpp"
#include "groom/follow/follow_py.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "groom/moving/lay_out.hpp"
#include "groom/moving/moving_py.hpp"
#include "probe/probe.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;
namespace mv = vh::moving;

// PyDict_SetItemString takes its own reference, so v's reference is dropped when put returns; a
// failed insert throws.
void put(PyObject* d, const char* key, Ref v) {
  if (PyDict_SetItemString(d, key, v.get()) < 0) throw PyErrorSet{};
}

// Used to copy the record's buffers rather than move them, so the LaidHair keeps its own data.
template <class T>
Buf<T> copy_of(const Buf<T>& v) {
  Buf<T> out(v.size());
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

// Each GuideShape is 8 points of 3 doubles, so g guides flatten to (8g, 3) rows.
Ref guides_array(const Buf<mv::GuideShape>& g) {
  Buf<double> flat(g.size() * 24);
  if (!g.empty()) std::memcpy(flat.data(), g.data(), g.size() * sizeof(mv::GuideShape));
  return array_from_flat(std::move(flat), g.size() * 8, 3);
}

// A dict of the record's parts; "follow" is a copy of the fitted follow.
PyObject* moving_laid_parts(Call& c) {
  auto h = mv::py::laid_hair_arg(c, 0);
  Ref d = check(PyDict_New());
  put(d.get(), "sim", bytes_pair_to_py(h->sim_bytes.data, h->sim_bytes.meta));
  put(d.get(), "classes", array_from_vec(copy_of(h->classes)));
  put(d.get(), "still_roots", array_from_rows(copy_of(h->still_roots)));
  put(d.get(), "root_stream", bytes_from(h->root_stream));
  put(d.get(), "code_stream_x", bytes_from(h->code_stream_x));
  put(d.get(), "code_stream_y", bytes_from(h->code_stream_y));
  put(d.get(), "code_stream_z", bytes_from(h->code_stream_z));
  put(d.get(), "still_code_bits", array_from_vec(copy_of(h->still_code_bits)));
  put(d.get(), "still_code_offsets", array_from_vec(copy_of(h->still_code_offsets)));
  put(d.get(), "guide_triples", array_from_rows(copy_of(h->guide_triples)));
  put(d.get(), "class1_guides", guides_array(h->class1_guides));
  put(d.get(), "class2_guides", guides_array(h->class2_guides));
  put(d.get(), "max_error", check(PyFloat_FromDouble(h->max_error)));
  // The follow is cloned, so the returned object does not share state with the record.
  put(d.get(), "follow", Ref(follow::py::wrap_strand_follow(follow::strand_follow_clone(*h->follow))));
  put(d.get(), "sim_opened", bytes_pair_to_py(h->sim.data, h->sim.meta));
  return d.release();
}
VH_PROBE(moving_laid_parts, "moving_laid_parts(laid)");

// (frames (8k, 4), rest rotations (8k, 4)) in float64 for guides given as (8k, 3) points.
PyObject* moving_guide_frames(Call& c) {
  auto a = c.array<double, 2>(0);
  const auto rows = points_from_array(a);
  // Each guide takes 8 points: 24 rows give 3 guides, while 20 rows raise.
  if (rows.size() % 8 != 0) value_error("guides need 8 points each");
  const std::size_t k = rows.size() / 8;
  Buf<mv::GuideShape> guides(k);
  // The points are copied raw into the guides, which treats a GuideShape as 8 packed P3s.
  if (k) std::memcpy(static_cast<void*>(guides.data()), rows.data(), rows.size() * sizeof(P3));
  const Buf<mv::GuideFrames> frames = mv::guide_frame_job(guides);
  Buf<P4> f(8 * k), rest;
  // Rest is zeroed because the loop below fills only entries 1 to 7 of each guide, so entry 0
  // stays zero.
  rest.assign_zero(8 * k);
  for (std::size_t g = 0; g < k; ++g) {
    for (std::size_t j = 0; j < 8; ++j) f[8 * g + j] = frames[g][j];
    for (std::size_t j = 0; j < 7; ++j) {
      const P3& p = guides[g][j];
      const P3& q = guides[g][j + 1];
      // The length of the segment from point j to point j + 1, which is passed to rest_rotation
      // along with the two frames.
      const double len = std::sqrt(((q[0] - p[0]) * (q[0] - p[0]) + (q[1] - p[1]) * (q[1] - p[1])) +
                                   (q[2] - p[2]) * (q[2] - p[2]));
      rest[8 * g + j + 1] = mv::rest_rotation(frames[g][j], frames[g][j + 1], len);
    }
  }
  // PyTuple_SET_ITEM takes over the released references, so nothing leaks if the second array is
  // built.
  Ref t = check(PyTuple_New(2));
  PyTuple_SET_ITEM(t.get(), 0, array_from_rows(std::move(f)).release());
  PyTuple_SET_ITEM(t.get(), 1, array_from_rows(std::move(rest)).release());
  return t.release();
}
VH_PROBE(moving_guide_frames, "moving_guide_frames(points)");

PyObject* moving_class_point_count(Call& c) {
  const double median = c.f64(0);
  // The floor is narrowed to uint32, so bits above 32 are dropped.
  const auto floor = static_cast<std::uint32_t>(c.u64(1));
  return PyLong_FromUnsignedLong(mv::class_point_count(median, floor));
}
VH_PROBE(moving_class_point_count, "moving_class_point_count(median, floor)");

PyObject* moving_interleave(Call& c) {
  auto a = c.array<std::uint32_t, 1>(0);
  auto b = c.array<std::uint32_t, 1>(1);
  // The two uint32 arrays are passed as contiguous spans and the interleaved result is returned as
  // bytes.
  const Buf<std::uint8_t> out = mv::interleave_i32_pairs(contiguous(a), contiguous(b));
  return bytes_from(out).release();
}
VH_PROBE(moving_interleave, "moving_interleave(a, b)");

}  // namespace
}  // namespace vh::probe

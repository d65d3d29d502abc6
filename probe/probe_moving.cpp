// Test entries of moving-strand clustering and of the LaidHair record: sample positions, the
// point template, descriptors, the clustering with its intermediate results, and a stand-in
// class that carries a LaidHair record made from given parts and exposes the record's
// attribute bodies.
#include <cstring>

#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "groom/moving/clusters.hpp"
#include "groom/moving/laid_hair.hpp"
#include "groom/moving/laid_hair_py.hpp"
#include "probe/probe.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;
namespace mv = vh::moving;

// Stores v under key. PyDict_SetItemString takes its own reference, and a failure is thrown as
// PyErrorSet with the Python error already set.
void put(PyObject* d, const char* key, Ref v) {
  if (PyDict_SetItemString(d, key, v.get()) < 0) throw PyErrorSet{};
}

// Widens an integer span of any type to int64, so each index array reaches NumPy with one dtype.
template <class T>
Ref sizes_array(std::span<const T> v) {
  Buf<std::int64_t> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<std::int64_t>(v[i]);
  return array_from_vec(std::move(out));
}

// Reads a strand length from argument i and rejects values below 2 before the unsigned cast.
std::size_t strand_length(Call& c, std::size_t i) {
  const std::int64_t n = c.i64(i);
  if (n < 2) value_error("n must be at least 2");
  return static_cast<std::size_t>(n);
}

PyObject* moving_sample_positions(Call& c) {
  // The count comes from an unsigned argument and, unlike strand_length, has no lower bound
  // checked here.
  const mv::SamplePositions pos = mv::sample_positions(static_cast<std::size_t>(c.u64(0)));
  return sizes_array(std::span<const std::size_t>(pos)).release();
}
VH_PROBE(moving_sample_positions, "moving_sample_positions(n)");

PyObject* moving_point_table(Call& c) {
  const auto n = static_cast<std::size_t>(c.u64(0));
  const auto cls = static_cast<std::uint32_t>(c.u64(1));
  const vec<format::SimQuad> t = mv::strand_sample_positions(n, cls);
  Buf<std::array<std::int64_t, 4>> out(t.size());
  // Each SimQuad becomes one int64 row (row, first_anchor, second_anchor, group), giving an (N, 4)
  // array.
  for (std::size_t i = 0; i < t.size(); ++i) out[i] = {t[i].row, t[i].first_anchor, t[i].second_anchor, t[i].group};
  return array_from_rows(std::move(out)).release();
}
VH_PROBE(moving_point_table, "moving_point_table(n, cls)");

PyObject* moving_cluster_count(Call& c) {
  return PyLong_FromSize_t(mv::cluster_count(static_cast<std::size_t>(c.u64(0))));
}
VH_PROBE(moving_cluster_count, "moving_cluster_count(strands)");

// (descriptors (S, 24), spread flags (S,)) of the S = P / n strands of points.
PyObject* moving_descriptors(Call& c) {
  auto a = c.array<double, 2>(0);
  const auto points = points_from_array(a);
  const std::size_t n = strand_length(c, 1);
  const mv::SamplePositions pos = mv::sample_positions(n);
  // s = P / n rounds down, so points that do not fill a whole strand are ignored. For example, 25
  // points with n = 8 give 3 strands and leave 1 point unused.
  const std::size_t s = points.size() / n;
  Buf<kd::D24> desc(s);
  Buf<std::uint8_t> ok(s);
  for (std::size_t i = 0; i < s; ++i) {
    desc[i] = mv::strand_descriptor(points, n, pos, i);
    ok[i] = mv::descriptor_spread_ok(points, n, pos, i) ? 1 : 0;
  }
  // PyTuple_SET_ITEM steals the released references, so the tuple owns both arrays and nothing is
  // left to drop.
  Ref t = check(PyTuple_New(2));
  PyTuple_SET_ITEM(t.get(), 0, array_from_rows(std::move(desc)).release());
  PyTuple_SET_ITEM(t.get(), 1, array_from_vec(std::move(ok)).release());
  return t.release();
}
VH_PROBE(moving_descriptors, "moving_descriptors(points, n)");

// The clustering of the strands of points[0 .. count) (all rows by default) and what it went
// through: a dict of the three results and the trace.
PyObject* moving_cluster(Call& c) {
  auto a = c.array<double, 2>(0);
  const auto points = points_from_array(a);
  const std::size_t n = strand_length(c, 1);
  const std::uint64_t seed = c.u64(2);
  // count defaults to every row and may not exceed the number of points.
  const std::size_t count = c.present(3) ? static_cast<std::size_t>(c.u64(3)) : points.size();
  if (count > points.size()) value_error("count past the points");
  mv::ClusterTrace trace;
  // The trace is filled during clustering, which runs without the lock. Its fields are read only
  // after the call returns.
  mv::MovingClusters mc = nogil([&] { return mv::cluster_moving_strands(points, count, n, seed, &trace); });
  Ref d = check(PyDict_New());
  const std::size_t guides = mc.guide_shapes.size();
  Buf<double> shapes(guides * 24);
  // The shapes are copied byte for byte, so guides GuideShape values must fill the guides * 24
  // doubles of the buffer. The copy is skipped when there are no guides.
  if (guides) std::memcpy(shapes.data(), mc.guide_shapes.data(), guides * sizeof(mv::GuideShape));
  put(d.get(), "guide_shapes", image_from_flat(std::move(shapes), guides, 8));
  put(d.get(), "guide_triples", array_from_rows(std::move(mc.guide_triples)));
  put(d.get(), "guide_weights", array_from_rows(std::move(mc.guide_weights)));
  put(d.get(), "sample", sizes_array(std::span<const std::size_t>(trace.sample)));
  put(d.get(), "initial", sizes_array(std::span<const std::size_t>(trace.initial)));
  Buf<kd::D24> centres(trace.centres.size());
  std::copy(trace.centres.begin(), trace.centres.end(), centres.begin());
  put(d.get(), "centres", array_from_rows(std::move(centres)));
  // assignment is passed through data and size as a span of size_t, widened like the other index
  // arrays.
  put(d.get(), "assignment", sizes_array(std::span<const std::size_t>(trace.assignment.data(), trace.assignment.size())));
  put(d.get(), "spread", array_from_vec(std::move(trace.spread)));
  put(d.get(), "representatives", sizes_array(std::span<const std::size_t>(trace.representatives)));
  return d.release();
}
VH_PROBE(moving_cluster, "moving_cluster(points, n, seed, count=None)");

// A stand-in for the LaidHair class: a record made from the parts its attributes read.
VH_PROBE_CLASS(LaidHairProbe);

// Reads a (g, 24) array and copies it byte for byte into g GuideShape values. An empty array gives
// an empty buffer without calling memcpy.
Buf<mv::GuideShape> guides_from(Call& c, std::size_t i) {
  auto a = c.array<double, 2>(i);
  const auto rows = rows_from_array<double, 24>(a);
  Buf<mv::GuideShape> out(rows.size());
  if (!rows.empty()) std::memcpy(static_cast<void*>(out.data()), rows.data(), rows.size() * sizeof(mv::GuideShape));
  return out;
}

// laid_hair_probe(counts uint32, points (P, 3), class1 (g1, 24), class2 (g2, 24), blocks,
// ints uint64[8], floats float64[11]): the SimMeta fields in record order.
PyObject* laid_hair_probe(Call& c) {
  mv::LaidHair h;
  {
    auto counts = c.array<std::uint32_t, 1>(0);
    const auto v = contiguous(counts);
    h.counts.resize(v.size());
    std::copy(v.begin(), v.end(), h.counts.begin());
  }
  {
    auto pa = c.array<double, 2>(1);
    const auto rows = points_from_array(pa);
    h.points.resize(rows.size());
    std::copy(rows.begin(), rows.end(), h.points.begin());
  }
  h.class1_guides = guides_from(c, 2);
  h.class2_guides = guides_from(c, 3);
  h.blocks = c.u64(4);
  auto ia = c.array<std::uint64_t, 1>(5);
  auto fa = c.array<double, 1>(6);
  const auto ints = contiguous(ia);
  const auto floats = contiguous(fa);
  if (ints.size() != 8 || floats.size() != 11) value_error("meta needs 8 ints and 11 floats");
  mv::SimMeta& m = h.sim_meta;
  // Pointers to the eight integer fields, in the order of the ints argument, so one loop fills
  // them all.
  std::uint64_t* iw[8] = {&m.SimStrandsTotalCount,        &m.RodSimPointCount,         &m.InterpolatedRenderPointCount,
                          &m.SkinOnlyRenderPointCount,    &m.SkinOnlyRenderStrandCount, &m.TotalRenderStrandCount,
                          &m.TotalRenderSegmentCount,     &m.RenderStrandsDecimationBlockSize};
  for (std::size_t i = 0; i < 8; ++i) *iw[i] = ints[i];
  // floats[0..3) is SkinOnlyGridSize, floats[3..6) is SkinOnlyGridCenter and floats[6..9) is
  // DisplacementGridCenter. floats[9] and floats[10] are the two scalars set below.
  for (std::size_t j = 0; j < 3; ++j) {
    m.SkinOnlyGridSize[j] = floats[j];
    m.SkinOnlyGridCenter[j] = floats[3 + j];
    m.DisplacementGridCenter[j] = floats[6 + j];
  }
  m.DisplacementGridLength = floats[9];
  m.SimToRenderStrandRatio = floats[10];
  // The filled record is moved into a new LaidHairProbe instance, which the getters below read.
  return new_instance(LaidHairProbe_class, std::move(h));
}
VH_PROBE(laid_hair_probe, "laid_hair_probe(counts, points, class1, class2, blocks, ints, floats)");

// Each getter borrows the record held by self and returns what the matching laid_hair_* helper
// builds for that attribute.
PyObject* LaidHairProbe_points(Call& c) { return mv::py::laid_hair_points(*borrow<mv::LaidHair>(c.self())).release(); }
VH_GETTER(LaidHairProbe, points);
PyObject* LaidHairProbe_counts(Call& c) { return mv::py::laid_hair_counts(*borrow<mv::LaidHair>(c.self())).release(); }
VH_GETTER(LaidHairProbe, counts);
PyObject* LaidHairProbe_blocks(Call& c) { return mv::py::laid_hair_blocks(*borrow<mv::LaidHair>(c.self())).release(); }
VH_GETTER(LaidHairProbe, blocks);
PyObject* LaidHairProbe_max_segment_lengths(Call& c) {
  return mv::py::laid_hair_max_segment_lengths(*borrow<mv::LaidHair>(c.self())).release();
}
VH_GETTER(LaidHairProbe, max_segment_lengths);
PyObject* LaidHairProbe_top(Call& c) { return mv::py::laid_hair_top(*borrow<mv::LaidHair>(c.self())).release(); }
VH_GETTER(LaidHairProbe, top);

}  // namespace
}  // namespace vh::probe

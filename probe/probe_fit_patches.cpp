// Probe entries of the strand patches, the darkness targets and the hair texture fit's phases:
// the root regions and upper labels, the excess darkness and nearest-label rasters, and the UV
// moves of the gap push and the spread.
#include "fit/hair_texture.hpp"
#include "fit/patches.hpp"
#include "fit/raster.hpp"
#include "fit/targets.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "lib/convert.hpp"
#include "probe/probe.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;
using namespace vh::fit;

// A (1024, 1024) raster argument in logical order (C or Fortran).
template <class T>
struct RasterArg {
  // The argument as a view in its own logical order; copy is the storage handed to logical_values
  // alongside that view.
  Logical<T, 2> view;
  vec<T> copy;
  // Each call passes copy back to logical_values. Every caller here uses the returned span inside
  // its nogil lambda, while the RasterArg still lives in the caller's frame.
  std::span<const T> cells() { return logical_values(view, copy); }
};
template <class T>
RasterArg<T> raster_arg(const Array<T, 2>& a) {
  // Both dimensions must equal kRasterSide, so a (1024, 512) array raises ValueError before any
  // array data is read.
  if (a.dim(0) != static_cast<npy_intp>(kRasterSide) || a.dim(1) != static_cast<npy_intp>(kRasterSide))
    value_error("A raster has 1024 x 1024 cells");
  // copy starts empty, and logical_arg keeps whichever layout the caller passed.
  return {logical_arg(a), {}};
}

// Copies into a Buf so that the returned array owns its data and does not depend on how long v
// lives.
Ref u32_list(std::span<const std::uint32_t> v) {
  Buf<std::uint32_t> b(v.size());
  std::copy(v.begin(), v.end(), b.begin());
  return array_from_vec(std::move(b));
}

// (root_label uint32 (n,), label_image uint32 (1024, 1024), kept_labels uint32 (k,)).
PyObject* fitter_root_patch_labels(Call& c) {
  // uvs are read as rows of two doubles, one per strand.
  auto uv = c.array<double, 2>(0);
  const auto uvs = rows_from_array<double, 2>(uv);
  // The labelling runs with the GIL released. Its input rows were all taken from Python before the
  // lambda starts.
  PatchLabels p = nogil([&] { return root_patch_labels(uvs); });
  Ref roots = u32_list(p.root_label);
  // label_image comes back flat and is shaped here into a kRasterSide by kRasterSide array.
  Ref image = array_from_flat(std::move(p.label_image), kRasterSide, kRasterSide);
  Ref kept = u32_list(p.kept_labels);
  // PyTuple_Pack takes its own references, so the three Refs drop theirs on return. check turns a
  // null result into the pending Python error.
  return check(PyTuple_Pack(3, roots.get(), image.get(), kept.get())).release();
}
VH_PROBE(fitter_root_patch_labels, "fitter_root_patch_labels(uvs)");

PyObject* fitter_upper_labels(Call& c) {
  auto uv = c.array<double, 2>(0);
  auto rl = c.array<std::uint32_t, 1>(1);
  auto ls = c.array<std::uint32_t, 1>(2);
  const auto uvs = rows_from_array<double, 2>(uv);
  // root_label and labels are passed as contiguous spans, and the result comes back as a new
  // uint32 array.
  return u32_list(upper_labels(uvs, contiguous(rl), contiguous(ls))).release();
}
VH_PROBE(fitter_upper_labels, "fitter_upper_labels(uvs, root_label, labels)");

PyObject* fitter_head_mid_plane(Call& c) {
  auto p = c.array<double, 2>(0);
  const auto points = points_from_array(p);
  // An empty set raises ValueError here, so head_mid_plane never sees zero points.
  if (points.empty()) value_error("A mid plane needs a point");
  return PyFloat_FromDouble(head_mid_plane(points));
}
VH_PROBE(fitter_head_mid_plane, "fitter_head_mid_plane(points)");

PyObject* fitter_excess_darkness(Call& c) {
  auto d = c.array<double, 2>(0);
  auto z = c.array<std::uint8_t, 2>(1);
  const double threshold = c.f64(2);
  // Unlike zone, darkness is not held to the raster size; its own shape is passed on as the first
  // two dimensions.
  const Logical<double, 2> dark = logical_arg(d);
  RasterArg<std::uint8_t> zone = raster_arg(z);
  // The local copy lives only inside the lambda, so the values span stays valid until
  // excess_darkness_raster returns.
  Buf<double> out = nogil([&] {
    vec<double> copy;
    const std::span<const double> values = logical_values(dark, copy);
    return excess_darkness_raster(values, dark.shape[0], dark.shape[1], zone.cells(), threshold);
  });
  // The result is always shaped as the full raster, whatever the darkness shape was.
  return array_from_flat(std::move(out), kRasterSide, kRasterSide).release();
}
VH_PROBE(fitter_excess_darkness, "fitter_excess_darkness(darkness, zone, threshold)");

PyObject* fitter_nearest_labels(Call& c) {
  auto l = c.array<std::uint32_t, 2>(0);
  RasterArg<std::uint32_t> labels = raster_arg(l);
  // The label raster is checked for size before the search runs without the GIL.
  Buf<std::uint32_t> out = nogil([&] { return nearest_label_raster(labels.cells()); });
  return array_from_flat(std::move(out), kRasterSide, kRasterSide).release();
}
VH_PROBE(fitter_nearest_labels, "fitter_nearest_labels(labels)");

// The UV moves (n, 2) of the gap push (texel in metres) or of the spread (sigma in cells).
template <bool Push>
PyObject* uv_moves(Call& c) {
  auto t = c.array<std::uint8_t, 2>(0);
  auto uv = c.array<double, 2>(1);
  const double value = c.f64(2);
  // The target raster size is checked before the uvs are read.
  RasterArg<std::uint8_t> target = raster_arg(t);
  const auto uvs = rows_from_array<double, 2>(uv);
  vec<P2> moves = nogil([&] {
    return Push ? gap_push_uv_moves(target.cells(), uvs, value) : spread_uv_moves(target.cells(), uvs, value);
  });
  // The moves are copied into a Buf of P2 so that array_from_rows can own them as an (n, 2) array.
  Buf<P2> out(moves.size());
  std::copy(moves.begin(), moves.end(), out.begin());
  return array_from_rows(std::move(out)).release();
}
PyObject* fitter_gap_push_moves(Call& c) { return uv_moves<true>(c); }
PyObject* fitter_spread_moves(Call& c) { return uv_moves<false>(c); }
VH_PROBE(fitter_gap_push_moves, "fitter_gap_push_moves(target, uvs, texel)");
VH_PROBE(fitter_spread_moves, "fitter_spread_moves(target, uvs, sigma)");

}  // namespace
}  // namespace vh::probe

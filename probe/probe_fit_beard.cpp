// Probe entries of the beard fit: the reference elevations over the made points, the shift
// scores, the shift list and choice, the spread scale and the fit of one patch.
#include <algorithm>

#include "fit/beard.hpp"
#include "fit/raster.hpp"
#include "fit/targets.hpp"
#include "geometry/kdtree/kdtree.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "lib/convert.hpp"
#include "probe/probe.hpp"
#include "geometry/vectors/vectors.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;
using namespace vh::fit;

// The cells of a (1024, 1024) raster argument, C-ordered.
template <class T>
std::span<const T> raster_cells(const Array<T, 2>& a) {
  if (a.dim(0) != static_cast<npy_intp>(kRasterSide) || a.dim(1) != static_cast<npy_intp>(kRasterSide))
    value_error("A raster has 1024 x 1024 cells");
  if (!a.c_contiguous()) not_contiguous();
  return {a.ptr(), a.count};
}

vec<ShiftCandidate> shifts_from_array(const Array<std::int64_t, 2>& a) {
  const auto rows = rows_from_array<std::int64_t, 2>(a);
  vec<ShiftCandidate> out(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) out[i] = {rows[i][0], rows[i][1]};
  return out;
}

// Per strand its reference elevation (degrees): k = min(12, S) made points per plane.
PyObject* fitter_beard_frames(Call& c) {
  auto m = c.array<double, 2>(0);
  auto nrm = c.array<double, 2>(1);
  auto s = c.array<double, 2>(2);
  auto cnt = c.array<std::int64_t, 1>(3);
  const auto made = points_from_array(m);
  const auto normals = points_from_array(nrm);
  const auto points = points_from_array(s);
  const vec<std::size_t> counts = strand_counts_from_array(cnt, points.size());
  if (made.size() != counts.size() || normals.size() != counts.size())
    value_error("Every strand needs a made point and a normal");
  if (counts.empty()) return array_from_vec(Buf<double>()).release();
  Buf<double> out = nogil([&] {
    const kd::KdTree tree = kd::kd_tree_new(made);
    const vec<std::size_t> offsets = prefix_offsets(counts);
    BeardFrames f;
    f.made = made;
    f.tree = &tree;
    f.k = std::min<std::size_t>(12, made.size());
    f.normals = normals;
    f.strands = {points, counts};
    f.offsets = offsets;
    return beard_frames_job(f);
  });
  return array_from_vec(std::move(out)).release();
}
VH_PROBE(fitter_beard_frames, "fitter_beard_frames(made, normals, strands, counts)");

// The score of every shift (n, 2 as dx, dy) against target cells (c, 2 as row, column, relative
// to the window) with their weights, the window mask (H, W), the roots' UVs and the target mask.
PyObject* fitter_beard_spots(Call& c) {
  auto sh = c.array<std::int64_t, 2>(0);
  auto ce = c.array<std::int64_t, 2>(1);
  auto we = c.array<double, 1>(2);
  auto wi = c.array<std::uint8_t, 2>(3);
  auto ro = c.array<double, 2>(4);
  auto ta = c.array<std::uint8_t, 2>(5);
  const double total = c.f64(6);
  const vec<ShiftCandidate> shifts = shifts_from_array(sh);
  const auto cell_rows = rows_from_array<std::int64_t, 2>(ce);
  const auto weights = contiguous(we);
  if (weights.size() != cell_rows.size()) value_error("Every cell needs a weight");
  ShiftWindow window;
  window.height = static_cast<std::size_t>(wi.dim(0));
  window.width = static_cast<std::size_t>(wi.dim(1));
  const Logical<std::uint8_t, 2> wl = logical_arg(wi);
  vec<std::uint8_t> copy;
  const auto bytes = logical_values(wl, copy);
  window.mask.assign(bytes.begin(), bytes.end());
  vec<TargetCell> cells(cell_rows.size());
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const auto& r = cell_rows[i];
    if (r[0] < 0 || r[1] < 0 || static_cast<std::uint64_t>(r[0]) >= window.height ||
        static_cast<std::uint64_t>(r[1]) >= window.width)
      value_error("A target cell lies outside its window");
    cells[i] = {static_cast<std::uint32_t>(r[0]), static_cast<std::uint32_t>(r[1]), weights[i]};
  }
  const auto roots = rows_from_array<double, 2>(ro);
  const auto target = raster_cells(ta);
  vec<double> scores = nogil([&] { return beard_spots_job(shifts, cells, window, roots, target, total); });
  Buf<double> out(scores.size());
  std::copy(scores.begin(), scores.end(), out.begin());
  return array_from_vec(std::move(out)).release();
}
VH_PROBE(fitter_beard_spots, "fitter_beard_spots(shifts, cells, weights, window, roots, target, total)");

// The shifts within radius e as (n, 2) rows of (dx, dy).
PyObject* fitter_beard_shifts(Call& c) {
  const vec<ShiftCandidate> shifts = beard_shift_candidates(c.i64(0));
  Buf<std::int64_t> out(2 * shifts.size());
  for (std::size_t i = 0; i < shifts.size(); ++i) {
    out[2 * i] = shifts[i].dx;
    out[2 * i + 1] = shifts[i].dy;
  }
  return array_from_flat(std::move(out), shifts.size(), 2).release();
}
VH_PROBE(fitter_beard_shifts, "fitter_beard_shifts(e)");

// The position of the shift taken.
PyObject* fitter_beard_choice(Call& c) {
  auto sh = c.array<std::int64_t, 2>(0);
  auto sc = c.array<double, 1>(1);
  const vec<ShiftCandidate> shifts = shifts_from_array(sh);
  const auto scores = contiguous(sc);
  if (shifts.empty() || scores.size() != shifts.size()) value_error("Every shift needs a score");
  return PyLong_FromSize_t(choose_beard_shift(shifts, scores));
}
VH_PROBE(fitter_beard_choice, "fitter_beard_choice(shifts, scores)");

PyObject* fitter_beard_spread_scale(Call& c) { return PyFloat_FromDouble(beard_spread_scale(c.f64(0), c.f64(1))); }
VH_PROBE(fitter_beard_spread_scale, "fitter_beard_spread_scale(spread, strand_spread)");

// One patch fitted: (new root UVs (S, 2), scales (S,)), starting from the root UVs and scale 1.
// The nearest-label raster is made from the label raster; samples hold 16 UVs per strand.
PyObject* fitter_beard_patch(Call& c) {
  const std::uint64_t label = c.u64(0);
  auto rl = c.array<std::uint32_t, 1>(1);
  auto li = c.array<std::uint32_t, 2>(2);
  auto ex = c.array<double, 2>(3);
  auto ta = c.array<std::uint8_t, 2>(4);
  auto sa = c.array<double, 2>(5);
  auto ro = c.array<double, 2>(6);
  const std::uint64_t r1 = c.u64(7), r2 = c.u64(8);
  const std::int64_t e = c.i64(9);
  if (label > 0xffffffffu) value_error("A label has 32 bits");
  BeardScene scene;
  scene.root_label = contiguous(rl);
  scene.label_image = raster_cells(li);
  scene.excess = raster_cells(ex);
  scene.target = raster_cells(ta);
  scene.samples = rows_from_array<double, 2>(sa);
  scene.root_uvs = rows_from_array<double, 2>(ro);
  const std::size_t S = scene.root_label.size();
  if (scene.root_uvs.size() != S || scene.samples.size() != S * kBeardSamples)
    value_error("Every strand needs a root UV and 16 samples");
  scene.region_grow = r1;
  scene.cover_grow = r2;
  scene.shift = e;
  Buf<P2> uvs(S);
  Buf<double> scales(S, 1.0);
  std::copy(scene.root_uvs.begin(), scene.root_uvs.end(), uvs.begin());
  nogil([&] {
    const Buf<std::uint32_t> nearest = nearest_label_raster(scene.label_image);
    const vec<CellBox> boxes = label_boxes(scene.label_image);
    scene.nearest_label = nearest;
    scene.boxes = boxes;
    fit_beard_patch(static_cast<std::uint32_t>(label), scene, std::span<P2>(uvs.data(), S),
                    std::span<double>(scales.data(), S));
  });
  Ref a = array_from_rows(std::move(uvs));
  Ref b = array_from_vec(std::move(scales));
  return check(PyTuple_Pack(2, a.get(), b.get())).release();
}
VH_PROBE(fitter_beard_patch,
         "fitter_beard_patch(label, root_label, label_image, excess, target, samples, roots, r1, r2, e)");

}  // namespace
}  // namespace vh::probe

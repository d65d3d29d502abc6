// Probe entries of the cloth regions, which have no module function of their own: the polyline
// helpers, the strip profile, small-piece merging and the strip regions.
#include <cstdint>
#include <algorithm>
#include <cstring>

#include "core/numeric.hpp"

#include "simulation/colliders/colliders_py.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "probe/probe.hpp"
#include "cloth/regions/regions.hpp"
#include "geometry/vectors/vectors.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;

// interp_clamped at every x of a 1-D array.
PyObject* regions_interp(Call& c) {
  // The three inputs are read as 1-D float64 arrays: the query positions, the knot positions and
  // the table values at those knots.
  auto x = c.array<double, 1>(0);
  auto xs = c.array<double, 1>(1);
  auto ys = c.array<double, 1>(2);
  auto q = contiguous(x), kx = contiguous(xs), ky = contiguous(ys);
  // Only a shorter value table is refused, so values past the last knot are accepted and passed on
  // with the rest.
  if (ky.size() < kx.size()) value_error("Table values are shorter than its knots");
  Buf<double> out(q.size());
  // Each query is looked up on its own against the same knots and values, so the output has
  // exactly one entry per query, in query order.
  for (std::size_t i = 0; i < q.size(); ++i) out[i] = regions::interp_clamped(q[i], kx, ky);
  return array_from_vec(std::move(out)).release();
}
VH_PROBE(regions_interp, "regions_interp(x, xs, ys)");

// (distances, positions) of every query on the path.
PyObject* regions_project(Call& c) {
  auto queries = c.array<double, 2>(0);
  auto path = c.array<double, 2>(1);
  auto q = points_from_array(queries);
  auto p = points_from_array(path);
  // The projection runs with the GIL released. The lambda reads q and p by reference, so both stay
  // alive until it returns.
  auto out = nogil([&] { return regions::project_onto_path(q, p); });
  Ref d = array_from_vec(std::move(out.distances));
  Ref s = array_from_vec(std::move(out.positions));
  // PyTuple_Pack takes its own reference to each item, so the tuple holds the two arrays alongside
  // the local handles.
  return PyTuple_Pack(2, d.get(), s.get());
}
VH_PROBE(regions_project, "regions_project(queries, path)");

PyObject* regions_resample(Call& c) {
  auto points = c.array<double, 2>(0);
  auto fractions = c.array<double, 1>(1);
  auto p = points_from_array(points);
  auto f = contiguous(fractions);
  return array_from_rows(regions::resample_at_fractions(p, f)).release();
}
VH_PROBE(regions_resample, "regions_resample(points, fractions)");

// The five columns (heights, median angle, low angle, high angle, median radius) as (5, 25).
PyObject* regions_strip_profile(Call& c) {
  auto heights = c.array<double, 1>(0);
  auto angles = c.array<double, 1>(1);
  auto radii = c.array<double, 1>(2);
  const double hi = c.f64(3);
  const double lo = c.f64(4);
  auto h = contiguous(heights), a = contiguous(angles), r = contiguous(radii);
  // The profile is built with the GIL released, from the three per-sample columns and the two
  // scalar bounds hi and lo.
  auto p = nogil([&] { return regions::strip_profile(h, a, r, hi, lo); });
  // The buffer holds five rows of kProfileLevels doubles each, one row per column in the order of
  // cols below.
  Buf<double> out(5 * regions::kProfileLevels);
  const regions::ProfileColumn* cols[5] = {&p.heights, &p.median_angle, &p.low_angle, &p.high_angle,
                                           &p.median_radius};
  for (std::size_t k = 0; k < 5; ++k)
    std::memcpy(out.data() + k * regions::kProfileLevels, cols[k]->data(), sizeof(regions::ProfileColumn));
  return array_from_flat(std::move(out), 5, regions::kProfileLevels).release();
}
VH_PROBE(regions_strip_profile, "regions_strip_profile(heights, angles, radii, hi, lo)");

// Turns int64 region numbers into uint32, refusing any value below 0 or at or above n. Callers cap
// n at 2^32 - 1, so every accepted value fits in 32 bits. For example, with n = 3 the values [0,
// 2] pass, but 3 or -1 raises.
vec<std::uint32_t> regions_from_array(std::span<const std::int64_t> values, std::uint64_t n) {
  vec<std::uint32_t> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] < 0 || static_cast<std::uint64_t>(values[i]) >= n) value_error("Region numbers must be below n");
    out[i] = static_cast<std::uint32_t>(values[i]);
  }
  return out;
}

// The merged region of every vertex (int64).
PyObject* regions_piece_areas(Call& c) {
  auto points = c.array<double, 2>(0);
  auto triangles = c.array<std::int64_t, 2>(1);
  auto pieces = c.array<std::uint16_t, 1>(2);
  auto regions = c.array<std::int64_t, 1>(3);
  const std::uint64_t n = c.u64(4);
  auto rows = points_from_array(points);
  auto tris = mesh_triangles_from_array(rows.size(), triangles);
  auto ids = contiguous(pieces);
  // n is checked before the region numbers are converted, so regions_from_array can rely on every
  // accepted value being below 2^32 - 1.
  if (n == 0 || n > 0xFFFFFFFFull) value_error("The region count must be 1 to 2^32 - 1");
  auto reg = regions_from_array(contiguous(regions), n);
  // This overload takes the mesh and computes the vertex areas itself, then merges small pieces
  // into regions with the GIL released.
  auto out = nogil([&] { return regions::piece_region_areas(rows, tris, ids, reg, n); });
  Buf<std::int64_t> wide(out.size());
  // The merged region per vertex is widened element by element into an int64 array for Python.
  for (std::size_t i = 0; i < out.size(); ++i) wide[i] = out[i];
  return array_from_vec(std::move(wide)).release();
}
VH_PROBE(regions_piece_areas, "regions_piece_areas(points, triangles, pieces, regions, n)");

// The same over given vertex areas (benchmarks time the merging alone).
PyObject* regions_merge_areas(Call& c) {
  auto areas = c.array<double, 1>(0);
  auto pieces = c.array<std::uint16_t, 1>(1);
  auto regions = c.array<std::int64_t, 1>(2);
  const std::uint64_t n = c.u64(3);
  auto a = contiguous(areas);
  auto ids = contiguous(pieces);
  if (n == 0 || n > 0xFFFFFFFFull) value_error("The region count must be 1 to 2^32 - 1");
  auto reg = regions_from_array(contiguous(regions), n);
  // This overload is given the per-vertex areas directly, so only the merging step runs.
  auto out = nogil([&] { return regions::piece_region_areas(a, ids, reg, n); });
  return array_from_vec(std::move(out)).release();
}
VH_PROBE(regions_merge_areas, "regions_merge_areas(areas, pieces, regions, n)");

// Exposes the bool array as a span of bytes over the storage returned by contiguous(a), one byte
// per element, in the form the region code takes masks.
std::span<const std::uint8_t> mask_of(const Array<bool, 1>& a) {
  auto m = contiguous(a);
  return {reinterpret_cast<const std::uint8_t*>(m.data()), m.size()};
}

// (strips (n, R, 2, 3), vertex regions (int64), raised (bool)) or, on a failure, (kind, count).
PyObject* regions_assign(Call& c) {
  auto points = c.array<double, 2>(0);
  auto triangles = c.array<std::int64_t, 2>(1);
  auto pieces = c.array<std::uint16_t, 1>(2);
  auto head = c.array<double, 2>(3);
  auto rows = c.array<double, 1>(4);
  const std::uint64_t n = c.u64(5);
  auto skin = c.array<double, 2>(6);
  auto not_free = c.array<bool, 1>(7);
  const double d = c.f64(8);
  auto ears = c.opt_array<double, 2>(9);
  const double near_ears = c.f64(10);
  auto hanging = c.array<bool, 1>(11);

  auto p = points_from_array(points);
  auto tris = mesh_triangles_from_array(p.size(), triangles);
  auto ids = contiguous(pieces);
  auto h = points_from_array(head);
  auto r = contiguous(rows);
  auto capsules = colliders::read_collider_shapes(skin);
  auto nf = mask_of(not_free);
  auto hm = mask_of(hanging);
  // The ears are optional: when none are given, e stays an empty span.
  std::span<const P3> e;
  if (ears) e = points_from_array(*ears);
  // What the generation's input stage refuses before the regions run.
  if (nf.size() != p.size() || hm.size() != p.size() || ids.size() != p.size())
    value_error("Masks and pieces must have one entry per vertex");
  if (h.empty()) value_error("The head has no vertex");
  if (n == 0 || n > 0xFFFFFFFFull) value_error("The strip count must be 1 to 2^32 - 1");
  // Every row position is checked, and one NaN or infinity anywhere refuses the whole call.
  for (double x : r)
    if (!std::isfinite(x)) value_error("Row positions must be finite");

  auto result = nogil([&] { return regions::assign_regions(p, tris, ids, h, r, n, capsules, nf, d, e, near_ears, hm); });
  // On failure the result is a 2-tuple (failure kind as an int, count), while success gives a
  // 3-tuple, so callers can tell the two apart by tuple length.
  if (auto* f = std::get_if<regions::RegionFailure>(&result))
    return Py_BuildValue("(iK)", int(f->kind), static_cast<unsigned long long>(f->count));
  auto& out = std::get<regions::StripRegions>(result);
  // Each strip row holds 2 × 3 doubles, so a strip takes rows × 6 values. With 4 rows that is 24
  // doubles per strip.
  const std::size_t per = r.size() * 6;
  Buf<double> flat(out.strips.size() * per);
  for (std::size_t s = 0; s < out.strips.size(); ++s)
    if (per) std::memcpy(flat.data() + s * per, out.strips[s].data(), per * sizeof(double));
  const npy_intp dims[4] = {static_cast<npy_intp>(out.strips.size()), static_cast<npy_intp>(r.size()), 2, 3};
  // The flat buffer's memory is handed over to the new (strips, rows, 2, 3) float64 array.
  Ref strips = array_from_memory(flat.release(), 4, dims, NPY_FLOAT64);
  Buf<std::int64_t> regions(out.vertex_regions.size());
  for (std::size_t i = 0; i < regions.size(); ++i) regions[i] = out.vertex_regions[i];
  Buf<bool> raised(out.raised.size());
  // The raised flags are normalised so that any nonzero entry becomes true.
  for (std::size_t i = 0; i < raised.size(); ++i) raised[i] = out.raised[i] != 0;
  Ref reg = array_from_vec(std::move(regions));
  Ref rai = array_from_vec(std::move(raised));
  return PyTuple_Pack(3, strips.get(), reg.get(), rai.get());
}
VH_PROBE(regions_assign,
         "regions_assign(points, triangles, pieces, head, rows, n, skin, not_free, d, ears, near_ears, hanging)");

// The median of the values in IEEE total order (a sorted copy).
PyObject* regions_passes(Call&) { return check(PyLong_FromSize_t(regions::region_passes())).release(); }
VH_PROBE(regions_passes, "regions_passes()");

// Turns the region loop's shortcuts (the tests that settle a count without a pass) off or on;
// returns whether they were on. Tests compare the loop with and without them.
PyObject* regions_shortcuts(Call& c) { return PyBool_FromLong(regions::set_region_shortcuts(c.boolean(0))); }
VH_PROBE(regions_shortcuts, "regions_shortcuts(on)");

PyObject* median_of(Call& c) {
  auto values = c.array<double, 1>(0);
  auto v = contiguous(values);
  // An empty input is refused here, before vh::median_of is ever called.
  if (v.empty()) value_error("No values");
  return PyFloat_FromDouble(vh::median_of(v));
}
VH_PROBE(median_of, "median_of(values)");

// The quantile at fraction f of the values (sorted here first).
PyObject* quantile_sorted(Call& c) {
  auto values = c.array<double, 1>(0);
  const double f = c.f64(1);
  auto v = contiguous(values);
  if (v.empty()) value_error("No values");
  // The values are sorted in a private copy with TotalLess, which leaves the caller's array
  // untouched and gives vh::quantile_sorted the sorted input it takes.
  vec<double> sorted(v.begin(), v.end());
  std::sort(sorted.begin(), sorted.end(), TotalLess{});
  return PyFloat_FromDouble(vh::quantile_sorted(sorted, f));
}
VH_PROBE(quantile_sorted, "quantile_sorted(values, f)");

}  // namespace
}  // namespace vh::probe

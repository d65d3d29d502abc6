// Probe entries of the eyebrow fit: the darkness read, strand gathering, the brow candidates'
// worker, the choice among its results, the moment match, the placement score, and the lash-line
// fit with its quadratic.
#include <algorithm>
#include <limits>

#include "fit/eyebrows.hpp"
#include "fit/fitter_py.hpp"
#include "fit/raster.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "lib/convert.hpp"
#include "probe/probe.hpp"
#include "geometry/vectors/vectors.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;
using namespace vh::fit;

// A darkness image in logical order, with its copy.
struct DarknessArg {
  // map() hands both this view and the copy buffer to fit::py::darkness_map; the callers here
  // build the struct as a local and use the map only while that local is in scope.
  Logical<double, 2> view;
  vec<double> copy;
  DarknessMap map() { return fit::py::darkness_map(view, copy); }
};

// Copies each row of an (n, 2) float array into an owned P2 vector, so the UVs live on their own
// inside the no-GIL workers below.
vec<P2> uv_rows(const Array<double, 2>& a) {
  const auto rows = rows_from_array<double, 2>(a);
  return vec<P2>(rows.begin(), rows.end());
}

// Copies the UVs into a Buf and returns them as an (n, 2) array owned by the returned Ref; an
// empty span gives zero rows.
Ref uv_array(std::span<const P2> uvs) {
  Buf<P2> b(uvs.size());
  std::copy(uvs.begin(), uvs.end(), b.begin());
  return array_from_rows(std::move(b));
}

// The one-dimensional counterpart of uv_array: the values are copied into a Buf and returned as a
// flat float array.
Ref f64_array(std::span<const double> v) {
  Buf<double> b(v.size());
  std::copy(v.begin(), v.end(), b.begin());
  return array_from_vec(std::move(b));
}

// A (1024, 1024) raster in logical order.
template <class T>
vec<T> raster_cells(const Array<T, 2>& a) {
  // Any shape but 1024 x 1024 is rejected before anything is read. Unlike a contiguity check,
  // logical_arg accepts C or Fortran order.
  if (a.dim(0) != static_cast<npy_intp>(kRasterSide) || a.dim(1) != static_cast<npy_intp>(kRasterSide))
    value_error("A raster has 1024 x 1024 cells");
  const Logical<T, 2> g = logical_arg(a);
  // logical_values may return a span into this local copy, so the values are copied into a new
  // vector before returning; returning the span itself would leave it pointing into a destroyed
  // local.
  vec<T> copy;
  const std::span<const T> v = logical_values(g, copy);
  return vec<T>(v.begin(), v.end());
}

// darkness_at of every UV row.
PyObject* fitter_darkness_at(Call& c) {
  auto d = c.array<double, 2>(0);
  auto u = c.array<double, 2>(1);
  DarknessArg dark{logical_arg(d), {}};
  const vec<P2> uvs = uv_rows(u);
  // The map is built once and then sampled for every UV row, so the output has one darkness per
  // row, and no rows give an empty array.
  const DarknessMap map = dark.map();
  vec<double> out(uvs.size());
  for (std::size_t i = 0; i < uvs.size(); ++i) out[i] = darkness_at(map, uvs[i]);
  return f64_array(out).release();
}
VH_PROBE(fitter_darkness_at, "fitter_darkness_at(darkness, uvs)");

// Returns (points, counts) for the strands named in strand_list, in list order, each list entry
// checked against the number of strands.
PyObject* fitter_gather_strands(Call& c) {
  auto p = c.array<double, 2>(0);
  auto n = c.array<std::int64_t, 1>(1);
  auto l = c.array<std::int64_t, 1>(2);
  const fit::py::StrandSetArg strands = fit::py::strand_set_from_arrays(p, n);
  const vec<std::size_t> list = indices_from_array(contiguous(l), strands.counts.size());
  // Offsets give each strand's first point; counts 3, 2, 4 put the strands' first points at 0, 3
  // and 5.
  const vec<std::size_t> offsets = prefix_offsets(std::span<const std::size_t>(strands.counts));
  GatheredStrands g = gather_strands(strands.view(), offsets, list);
  Buf<P3> pts(g.points.size());
  std::copy(g.points.begin(), g.points.end(), pts.begin());
  Buf<std::int64_t> counts(g.counts.size());
  // The gathered counts are size_t and are widened to int64 for the returned array.
  for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = static_cast<std::int64_t>(g.counts[i]);
  Ref a = array_from_rows(std::move(pts));
  Ref b = array_from_vec(std::move(counts));
  return check(PyTuple_Pack(2, a.get(), b.get())).release();
}
VH_PROBE(fitter_gather_strands, "fitter_gather_strands(strands, counts, strand_list)");

// The candidates' results over a window of (x0, x1, y0, y1) cells: per candidate (scores,
// distances, moved roots, best); scores and distances (2 reach + 1, 2 reach + 1), dy first. The
// two windows' spectra are made here (the timing covers them).
PyObject* fitter_eyebrow_match(Call& c) {
  auto cand_a = c.array<double, 2>(0);
  auto pivot_a = c.array<double, 1>(1);
  auto window_a = c.array<std::int64_t, 1>(2);
  auto samples_a = c.array<double, 2>(3);
  auto roots_a = c.array<double, 2>(4);
  auto weight_a = c.array<double, 2>(5);
  auto mask_a = c.array<double, 2>(6);
  const double total = c.f64(7);
  const std::int64_t reach = c.i64(8);
  const auto cand_rows = rows_from_array<double, 2>(cand_a);
  const auto pivot = contiguous(pivot_a);
  const auto window = contiguous(window_a);
  // The pivot is one (x, y) pair and the window is x0, x1, y0, y1.
  if (pivot.size() != 2 || window.size() != 4) value_error("A pivot of 2 and a window of 4 values");
  const std::int64_t side = static_cast<std::int64_t>(kRasterSide);
  // The window is half-open and must be non-empty inside the raster; (100, 164, 200, 232) passes
  // and gives w = 64 columns and h = 32 rows.
  if (!(0 <= window[0] && window[0] < window[1] && window[1] <= side && 0 <= window[2] && window[2] < window[3] &&
        window[3] <= side))
    value_error("A window of raster cells");
  // The reach is capped by kBrowShiftCap, 64 by the message.
  if (reach < 1 || reach > static_cast<std::int64_t>(kBrowShiftCap)) value_error("A reach of 1 to 64 cells");
  const std::size_t w = static_cast<std::size_t>(window[1] - window[0]), h = static_cast<std::size_t>(window[3] - window[2]);
  // Both window arrays are h rows (y) by w columns (x), matching the cells the window covers.
  if (weight_a.dim(0) != static_cast<npy_intp>(h) || weight_a.dim(1) != static_cast<npy_intp>(w) ||
      mask_a.dim(0) != static_cast<npy_intp>(h) || mask_a.dim(1) != static_cast<npy_intp>(w))
    value_error("Windows of the window's shape");
  // Views are taken while the GIL is held; their values are read only inside the no-GIL section.
  const Logical<double, 2> wl = logical_arg(weight_a), ml = logical_arg(mask_a);
  vec<BrowCandidate> cands;
  for (const auto& r : cand_rows) cands.push_back({r[0], r[1]});
  const vec<P2> samples = uv_rows(samples_a), roots = uv_rows(roots_a);
  vec<BrowCandidateResult> out = nogil([&] {
    vec<double> wc, mc;
    const auto wv = logical_values(wl, wc);
    const auto mv = logical_values(ml, mc);
    const grids::Spectrum ws = grids::padded_spectrum(wv, h, w, static_cast<std::size_t>(reach));
    const grids::Spectrum ms = grids::padded_spectrum(mv, h, w, static_cast<std::size_t>(reach));
    // The context keeps pointers to ws and ms, which are locals of this lambda, so
    // eyebrow_match_job must run before the lambda returns, as it does here.
    BrowMatchContext ctx;
    ctx.pivot = {pivot[0], pivot[1]};
    ctx.x0 = static_cast<std::size_t>(window[0]);
    ctx.x1 = static_cast<std::size_t>(window[1]);
    ctx.y0 = static_cast<std::size_t>(window[2]);
    ctx.y1 = static_cast<std::size_t>(window[3]);
    ctx.samples = samples;
    ctx.roots = roots;
    ctx.weight_spectrum = &ws;
    ctx.weight_total = total;
    ctx.mask_spectrum = &ms;
    ctx.reach = reach;
    return eyebrow_match_job(cands, ctx);
  });
  // Each result grid is n x n shifts; a reach of 3 gives 7 x 7, one cell per offset from -3 to 3
  // on each axis.
  const std::size_t n = 2 * static_cast<std::size_t>(reach) + 1;
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(out.size())));
  for (std::size_t k = 0; k < out.size(); ++k) {
    Buf<double> s(out[k].scores.size()), d(out[k].distances.size());
    std::copy(out[k].scores.begin(), out[k].scores.end(), s.begin());
    std::copy(out[k].distances.begin(), out[k].distances.end(), d.begin());
    Ref sa = array_from_flat(std::move(s), n, n);
    Ref da = array_from_flat(std::move(d), n, n);
    Ref ra = uv_array(out[k].roots);
    Ref best = check(PyFloat_FromDouble(out[k].best));
    // PyList_SET_ITEM takes over the tuple's reference, so the tuple is released into the list
    // rather than dropped.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k),
                    check(PyTuple_Pack(4, sa.get(), da.get(), ra.get(), best.get())).release());
  }
  return list.release();
}
VH_PROBE(fitter_eyebrow_match,
         "fitter_eyebrow_match(candidates, pivot, window, samples, roots, weight_window, mask_window, weight_total, "
         "reach)");

// The 72 candidates as (angle, scale) rows.
PyObject* fitter_brow_candidates(Call&) {
  // Each candidate becomes one (angle, scale) row.
  const vec<BrowCandidate> cands = brow_candidates();
  Buf<P2> rows(cands.size());
  for (std::size_t i = 0; i < cands.size(); ++i) rows[i] = {cands[i].angle, cands[i].scale};
  return array_from_rows(std::move(rows)).release();
}
VH_PROBE(fitter_brow_candidates, "fitter_brow_candidates()");

// (candidate, shift number) chosen from per-candidate rows of scores and distances, or None.
PyObject* fitter_brow_choice(Call& c) {
  auto s = c.array<double, 2>(0);
  auto d = c.array<double, 2>(1);
  // Both arrays are k candidates by m shifts, and each row of scores pairs with the same row of
  // distances.
  if (s.dim(0) != d.dim(0) || s.dim(1) != d.dim(1)) value_error("Scores and distances of one shape");
  const Logical<double, 2> sl = logical_arg(s), dl = logical_arg(d);
  vec<double> sc, dc;
  const auto sv = logical_values(sl, sc);
  const auto dv = logical_values(dl, dc);
  const std::size_t k = sl.shape[0], m = sl.shape[1];
  vec<BrowCandidateResult> results(k);
  for (std::size_t i = 0; i < k; ++i) {
    // Row i of the flat logical values spans elements i·m up to (i + 1)·m; with m = 49, row 2 is
    // elements 98 to 146.
    results[i].scores.assign(sv.begin() + static_cast<std::ptrdiff_t>(i * m), sv.begin() + static_cast<std::ptrdiff_t>((i + 1) * m));
    results[i].distances.assign(dv.begin() + static_cast<std::ptrdiff_t>(i * m), dv.begin() + static_cast<std::ptrdiff_t>((i + 1) * m));
    // best is recomputed as the row's maximum score. It stays at minus infinity for a row with no
    // entries or only NaN scores, since comparisons with NaN are false.
    results[i].best = -std::numeric_limits<double>::infinity();
    for (double x : results[i].scores)
      if (x > results[i].best) results[i].best = x;
  }
  const auto choice = brow_choice(results);
  // brow_choice gave no pair, so the probe returns None.
  if (!choice) Py_RETURN_NONE;
  return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(choice->first), static_cast<Py_ssize_t>(choice->second));
}
VH_PROBE(fitter_brow_choice, "fitter_brow_choice(scores, distances)");

// The moment match's points after each pass that ran.
PyObject* fitter_moment_passes(Call& c) {
  auto u = c.array<double, 2>(0);
  auto o = c.array<std::uint8_t, 2>(1);
  auto e = c.array<double, 2>(2);
  const vec<P2> uvs = uv_rows(u);
  // The owned mask and the excess values are both full 1024 x 1024 rasters, read in logical order.
  const vec<std::uint8_t> owned = raster_cells(o);
  const vec<double> excess = raster_cells(e);
  vec<vec<P2>> passes = nogil([&] { return brow_moment_passes(uvs, owned, excess); });
  // One (n, 2) array per pass that ran, in the order the passes ran.
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(passes.size())));
  for (std::size_t k = 0; k < passes.size(); ++k)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), uv_array(passes[k]).release());
  return list.release();
}
VH_PROBE(fitter_moment_passes, "fitter_moment_passes(uvs, owned, excess)");

// (share of samples on the mask, median root move) of the listed strands moved to `uvs` on a
// head, every root kept where `keep` is set (no root kept without it).
PyObject* fitter_eyebrow_score(Call& c) {
  auto p = c.array<double, 2>(0);
  auto n = c.array<std::int64_t, 1>(1);
  auto hp = c.array<double, 2>(2);
  auto ht = c.array<std::int64_t, 2>(3);
  auto huv = c.array<double, 3>(4);
  auto l = c.array<std::int64_t, 1>(5);
  auto u = c.array<double, 2>(6);
  auto m = c.array<std::uint8_t, 2>(7);
  // The keep flags are optional; without them every strand's flag stays 0.
  auto k = c.opt_array<bool, 1>(8);
  const fit::py::StrandSetArg strands = fit::py::strand_set_from_arrays(p, n);
  const auto head_points = points_from_array(hp);
  const vec<Tri> tris = mesh_triangles_from_array(head_points.size(), ht);
  const auto corner = corner_uvs_from_array(huv, tris.size());
  // The check follows the corner UV conversion, so a head with no triangles is rejected only after
  // its corner array was read.
  if (tris.empty()) value_error("The head needs at least one triangle");
  const vec<std::size_t> list = indices_from_array(contiguous(l), strands.counts.size());
  const vec<P2> uvs = uv_rows(u);
  const vec<std::uint8_t> mask = raster_cells(m);
  vec<std::uint8_t> keep(strands.counts.size(), 0);
  if (k) {
    const auto flags = bool_bytes(*k);
    // When given, keep must have exactly one flag per strand.
    if (flags.size() != keep.size()) value_error("A keep flag per strand");
    std::copy(flags.begin(), flags.end(), keep.begin());
  }
  const auto out = nogil([&] {
    // The head search and root UVs are built inside the no-GIL section, so the returned pair
    // covers that work as well.
    const HeadMesh head{head_points, tris, corner};
    const HeadSearch search = head_search(head);
    const RootUvs r = root_uvs(strands.view(), search);
    const vec<std::size_t> offsets = prefix_offsets(std::span<const std::size_t>(strands.counts));
    BrowScoreContext ctx;
    ctx.root_uvs = r.uvs;
    ctx.members = list;
    ctx.strands = strands.view();
    ctx.offsets = offsets;
    ctx.roots = r.roots;
    ctx.keep = keep;
    ctx.head = &search;
    ctx.mask = mask;
    return eyebrow_candidate_score(ctx, uvs);
  });
  // The pair is the share of samples on the mask, then the median root move.
  return Py_BuildValue("(dd)", out.first, out.second);
}
VH_PROBE(fitter_eyebrow_score, "fitter_eyebrow_score(strands, counts, points, triangles, corner_uv, strand_list, uvs, "
                               "mask, keep=None)");

// Fits three coefficients to values s at positions t, optionally weighted by w.
PyObject* fitter_quadratic_fit(Call& c) {
  auto t = c.array<double, 1>(0);
  auto s = c.array<double, 1>(1);
  auto w = c.opt_array<double, 1>(2);
  const auto tv = contiguous(t);
  const auto sv = contiguous(s);
  std::optional<std::span<const double>> wv;
  if (w) wv = contiguous(*w);
  // s and w may be longer than t, but never shorter; entries past t's length are allowed by this
  // check.
  if (sv.size() < tv.size() || (wv && wv->size() < tv.size())) value_error("A value and a weight per position");
  const auto r = quadratic_fit(tv, sv, wv);
  return Py_BuildValue("(ddd)", r[0], r[1], r[2]);
}
VH_PROBE(fitter_quadratic_fit, "fitter_quadratic_fit(t, s, w=None)");

// The lash line's placed UVs, or None when the patch stays.
PyObject* fitter_lash_line_fit(Call& c) {
  auto d = c.array<double, 2>(0);
  auto u = c.array<double, 2>(1);
  DarknessArg dark{logical_arg(d), {}};
  const vec<P2> uvs = uv_rows(u);
  // The fit runs without the GIL while dark, and the copy it holds, stays in scope.
  const std::optional<vec<P2>> placed = nogil([&] { return lash_line_fit(dark.map(), uvs); });
  // No placement means the patch stays, and None is returned.
  if (!placed) Py_RETURN_NONE;
  return uv_array(*placed).release();
}
VH_PROBE(fitter_lash_line_fit, "fitter_lash_line_fit(darkness, uvs)");

}  // namespace
}  // namespace vh::probe

// Probe entries of the strand fitter's shared pieces: the argument layer of `fill` and
// `coverage`, the UV rasters and mask operations, and the moves between strands, head and UV.
#include <cmath>

#include "fit/fitter_py.hpp"
#include "fit/raster.hpp"
#include "fit/roots.hpp"
#include "grids/grids_py.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "lib/convert.hpp"
#include "probe/probe.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;
using namespace vh::fit;

// PyTuple_SET_ITEM steals a reference, so Py_NewRef gives each slot its own, and the callers' Refs
// keep and later drop theirs. Every slot is filled, since the tuple is sized to the item count.
Ref pack(std::initializer_list<PyObject*> items) {
  Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (PyObject* o : items) PyTuple_SET_ITEM(t.get(), i++, Py_NewRef(o));
  return t;
}

template <class T>
Buf<T> to_buf(std::span<const T> v) {
  Buf<T> b(v.size());
  std::copy(v.begin(), v.end(), b.begin());
  return b;
}
template <class T>
Ref vec_array(std::span<const T> v) {
  return array_from_vec(to_buf(v));
}
template <class T, std::size_t N>
Ref rows_array(std::span<const std::array<T, N>> v) {
  return array_from_rows(to_buf(v));
}

// Rasters are square, kRasterSide cells on a side, one byte per cell.
Ref raster_array(Buf<std::uint8_t>&& m) { return array_from_flat(std::move(m), kRasterSide, kRasterSide); }

// A head from (points, triangles, corner_uv) arrays, checked as the constructor checks them.
struct HeadArgs {
  // points and corner_uv are spans from the converters, while triangles is an owned vector. mesh()
  // gives the HeadMesh that head_search takes.
  std::span<const P3> points;
  vec<Tri> triangles;
  std::span<const UvCorners> corner_uv;
  HeadMesh mesh() const { return {points, triangles, corner_uv}; }
};
HeadArgs head_args(const Array<double, 2>& p, const Array<std::int64_t, 2>& t, const Array<double, 3>& uv) {
  // Triangle indices are checked against the point count, and corner_uv is read against the
  // triangle count.
  HeadArgs h;
  h.points = points_from_array(p);
  h.triangles = mesh_triangles_from_array(h.points.size(), t);
  h.corner_uv = corner_uvs_from_array(uv, h.triangles.size());
  return h;
}

Ref surface_hits(const Buf<SurfaceHit>& hits) {
  // Splits the hit records into three parallel arrays: triangle index (int64), weights (n, 3) and
  // distance. They are packed as one tuple.
  Buf<std::int64_t> t(hits.size());
  Buf<P3> w(hits.size());
  Buf<double> d(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) t[i] = hits[i].triangle, w[i] = hits[i].weights, d[i] = hits[i].distance;
  Ref a = array_from_vec(std::move(t)), b = array_from_rows(std::move(w)), e = array_from_vec(std::move(d));
  return pack({a.get(), b.get(), e.get()});
}

Ref moved_strands(MovedStrands&& m) {
  // Gives (points as rows, moved); both buffers are moved into the arrays, not copied.
  Ref p = array_from_rows(std::move(m.points)), d = array_from_vec(std::move(m.moved));
  return pack({p.get(), d.get()});
}

// --- the argument layer ---------------------------------------------------------------------

PyObject* fitter_kind(Call& c) {
  const std::string kind = c.convert(0, text);
  // Returns the integer value of the strand kind that parse_strand_kind finds for the text.
  return PyLong_FromLong(static_cast<long>(fit::py::parse_strand_kind(kind)));
}
VH_PROBE(fitter_kind, "fitter_kind(kind)");

// The argument steps of `fill` / `coverage` on a fitter; gives (kind, counts, zone_tris,
// fh_zone_tris, texture or None, darkness or None), the images as the bodies read them.
PyObject* fitter_args(Call& c) {
  // Argument 0 is the fitter; the rest go through fit_args. inputs(f) and all the copying run
  // without the lock into Seen, which owns everything, so the Python objects are made only after
  // nogil returns.
  auto self = fit::py::strand_fitter_arg(c, 0);
  const StrandFitter& f = *self;
  fit::py::FitArgs a = fit::py::fit_args(c, f, 1);
  struct Seen {
    StrandKind kind;
    Buf<std::int64_t> counts, zone, fh;
    std::optional<Buf<std::uint8_t>> texture;
    std::optional<Buf<double>> darkness;
    // These are texture rows, columns and channels, then darkness rows and columns. They stay 0
    // when the image is absent.
    std::size_t tr = 0, tc = 0, tk = 0, dr = 0, dc = 0;
  };
  Seen s = nogil([&] {
    Seen s;
    const FitInputs in = a.inputs(f);
    s.kind = in.kind;
    s.counts.resize(in.strands.size());
    // Counts are widened to int64 here, and the zone lists are stored as int64 below, so the
    // arrays get a signed type.
    for (std::size_t i = 0; i < in.strands.size(); ++i) s.counts[i] = static_cast<std::int64_t>(in.strands.counts[i]);
    s.zone.resize(in.zone_tris.size());
    for (std::size_t i = 0; i < in.zone_tris.size(); ++i) s.zone[i] = in.zone_tris[i];
    s.fh.resize(in.fh_zone_tris.size());
    for (std::size_t i = 0; i < in.fh_zone_tris.size(); ++i) s.fh[i] = in.fh_zone_tris[i];
    if (in.texture) {
      s.texture = to_buf(in.texture->bytes);
      s.tr = in.texture->rows, s.tc = in.texture->columns, s.tk = in.texture->channels;
    }
    if (in.darkness) {
      s.darkness = to_buf(in.darkness->values);
      s.dr = in.darkness->rows, s.dc = in.darkness->columns;
    }
    return s;
  });
  Ref kind = check(PyLong_FromLong(static_cast<long>(s.kind)));
  Ref counts = array_from_vec(std::move(s.counts)), zone = array_from_vec(std::move(s.zone));
  Ref fh = array_from_vec(std::move(s.fh));
  Ref tex = Ref::borrowed(Py_None), dark = Ref::borrowed(Py_None);
  if (s.texture) {
    // An empty texture hands no memory over, as grid_array does for an empty grid, while dims
    // still give its shape.
    npy_intp dims[3] = {static_cast<npy_intp>(s.tr), static_cast<npy_intp>(s.tc), static_cast<npy_intp>(s.tk)};
    const bool any = !s.texture->empty();
    tex = array_from_memory(any ? s.texture->release() : nullptr, 3, dims, NPY_UINT8);
  }
  if (s.darkness) dark = array_from_flat(std::move(*s.darkness), s.dr, s.dc);
  // Returns six items: kind, counts, zone_tris, fh_zone_tris, the texture or None, and the
  // darkness or None.
  return pack({kind.get(), counts.get(), zone.get(), fh.get(), tex.get(), dark.get()}).release();
}
VH_PROBE(fitter_args,
         "fitter_args(fitter, kind, strands, counts, zone_tris, fh_zone_tris, tex_pixels=None, darkness=None)");

PyObject* fitter_head_check(Call& c) {
  auto self = fit::py::strand_fitter_arg(c, 0);
  // Returns None only when require_head_triangles returns; otherwise its error goes to the caller.
  fit::py::require_head_triangles(*self);
  Py_RETURN_NONE;
}
VH_PROBE(fitter_head_check, "fitter_head_check(fitter)");

// --- rasters and masks ------------------------------------------------------------------------

PyObject* fitter_uv_cell(Call& c) {
  const RasterCell cell = uv_cell({c.f64(0), c.f64(1)});
  // The cell comes back as two unsigned ints.
  return Py_BuildValue("(II)", cell.x, cell.y);
}
VH_PROBE(fitter_uv_cell, "fitter_uv_cell(u, v)");

PyObject* fitter_image_pixel(Call& c) {
  // Maps (x, y) onto an image of rows x columns and returns (row, column).
  const ImagePixel p = image_pixel(c.u64(0), c.u64(1), c.u64(2), c.u64(3));
  return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(p.row), static_cast<Py_ssize_t>(p.column));
}
VH_PROBE(fitter_image_pixel, "fitter_image_pixel(x, y, rows, columns)");

PyObject* fitter_zone_raster(Call& c) {
  auto uv = c.array<double, 3>(0);
  auto zone = c.array<std::int64_t, 1>(1);
  const std::uint64_t grow = c.u64(2);
  // The corner count comes from uv's first dimension, so no separate triangle count is needed.
  // Zone entries are checked against that count before zone_raster runs without the lock, with
  // grow passed on.
  const auto corners = corner_uvs_from_array(uv, static_cast<std::size_t>(uv.dim(0)));
  const vec<std::uint32_t> list = fit::py::zone_from_array(zone, corners.size());
  return raster_array(nogil([&] { return zone_raster(corners, list, grow); })).release();
}
VH_PROBE(fitter_zone_raster, "fitter_zone_raster(corner_uv, zone, grow)");

PyObject* fitter_uv_points_raster(Call& c) {
  auto uv = c.array<double, 2>(0);
  const auto rows = rows_from_array<double, 2>(uv);
  return raster_array(nogil([&] { return uv_points_raster(rows); })).release();
}
VH_PROBE(fitter_uv_points_raster, "fitter_uv_points_raster(uvs)");

PyObject* fitter_uv_count_raster(Call& c) {
  auto uv = c.array<double, 2>(0);
  const auto rows = rows_from_array<double, 2>(uv);
  return array_from_flat(nogil([&] { return uv_count_raster(rows); }), kRasterSide, kRasterSide).release();
}
VH_PROBE(fitter_uv_count_raster, "fitter_uv_count_raster(uvs)");

// Corner UVs may hold fewer or more records than there are triangles here.
PyObject* fitter_texel_size(Call& c) {
  auto p = c.array<double, 2>(0);
  auto t = c.array<std::int64_t, 2>(1);
  auto uv = c.array<double, 3>(2);
  auto list = c.array<std::int64_t, 1>(3);
  const auto points = points_from_array(p);
  const vec<Tri> tris = mesh_triangles_from_array(points.size(), t);
  const auto corners = corner_uvs_from_array(uv, static_cast<std::size_t>(uv.dim(0)));
  // Entries are checked against the larger of the two counts. With 100 triangles and 80 corner
  // records, entry 99 passes and entry 100 raises.
  const vec<std::uint32_t> entries =
      fit::py::zone_from_array(list, std::max(tris.size(), corners.size()));
  return PyFloat_FromDouble(nogil([&] { return zone_texel_size(points, tris, corners, entries); }));
}
VH_PROBE(fitter_texel_size, "fitter_texel_size(points, triangles, corner_uv, triangle_list)");

// op: 0 dilate, 1 erode, 2 close, on a grid of any shape (C or Fortran order).
template <int Op>
PyObject* mask_op(Call& c) {
  auto mask = c.array<std::uint8_t, 2>(0);
  const std::uint64_t r = c.u64(1);
  // grid_arg and the logical copy handle C and Fortran order alike. The copy is made inside nogil,
  // so the read and the operation both run without the lock.
  auto g = grids::grid_arg<std::uint8_t, std::uint8_t>(mask);
  Buf<std::uint8_t> out = nogil([&] {
    vec<std::uint8_t> copy;
    auto cells = grids::logical_cells(g, copy);
    // if constexpr picks one operation per instantiation, so each wrapper below compiles only its
    // own call.
    if constexpr (Op == 0) return mask_dilate(cells, g.rows, g.columns, r);
    if constexpr (Op == 1) return mask_erode(cells, g.rows, g.columns, r);
    return mask_close(cells, g.rows, g.columns, r);
  });
  // The result has the mask's rows and columns.
  return array_from_flat(std::move(out), g.rows, g.columns).release();
}
PyObject* fitter_mask_dilate(Call& c) { return mask_op<0>(c); }
PyObject* fitter_mask_erode(Call& c) { return mask_op<1>(c); }
PyObject* fitter_mask_close(Call& c) { return mask_op<2>(c); }
VH_PROBE(fitter_mask_dilate, "fitter_mask_dilate(mask, r)");
VH_PROBE(fitter_mask_erode, "fitter_mask_erode(mask, r)");
VH_PROBE(fitter_mask_close, "fitter_mask_close(mask, r)");

PyObject* fitter_percentile_copy(Call& c) {
  auto v = c.array<double, 1>(0);
  const double p = c.f64(1);
  // values is a contiguous view, and p goes to percentile_copy unchanged.
  const auto values = contiguous(v);
  return PyFloat_FromDouble(percentile_copy(values, p));
}
VH_PROBE(fitter_percentile_copy, "fitter_percentile_copy(values, p)");

// --- roots and strands ------------------------------------------------------------------------

PyObject* fitter_strand_roots(Call& c) {
  auto s = c.array<double, 2>(0);
  auto n = c.array<std::int64_t, 1>(1);
  // strands are rows of points, and counts are the points per strand. The roots come back as (n,
  // 3) rows.
  const auto set = fit::py::strand_set_from_arrays(s, n);
  const vec<P3> roots = strand_roots(set.view());
  return rows_array<double, 3>(roots).release();
}
VH_PROBE(fitter_strand_roots, "fitter_strand_roots(strands, counts)");

PyObject* fitter_closest_points(Call& c) {
  auto q = c.array<double, 2>(0);
  auto p = c.array<double, 2>(1);
  auto t = c.array<std::int64_t, 2>(2);
  const auto queries = points_from_array(q);
  const auto points = points_from_array(p);
  // Triangle indices are checked against the point count before the search runs without the lock.
  const vec<Tri> tris = mesh_triangles_from_array(points.size(), t);
  return surface_hits(nogil([&] { return closest_points_on_mesh(queries, points, tris); })).release();
}
VH_PROBE(fitter_closest_points, "fitter_closest_points(queries, points, triangles)");

PyObject* fitter_root_uvs(Call& c) {
  auto s = c.array<double, 2>(0);
  auto n = c.array<std::int64_t, 1>(1);
  auto p = c.array<double, 2>(2);
  auto t = c.array<std::int64_t, 2>(3);
  auto uv = c.array<double, 3>(4);
  const auto set = fit::py::strand_set_from_arrays(s, n);
  const HeadArgs h = head_args(p, t, uv);
  // head_search is built and root_uvs runs without the lock. The result is roots (n, 3), uvs (n,
  // 2) and triangle indices as uint32.
  RootUvs r = nogil([&] { return root_uvs(set.view(), head_search(h.mesh())); });
  Ref a = rows_array<double, 3>(r.roots), b = rows_array<double, 2>(r.uvs);
  Ref e = vec_array<std::uint32_t>(r.triangles);
  return pack({a.get(), b.get(), e.get()}).release();
}
VH_PROBE(fitter_root_uvs, "fitter_root_uvs(strands, counts, points, triangles, corner_uv)");

PyObject* fitter_barycentric_weights(Call& c) {
  auto q = c.array<double, 2>(0);
  auto uv = c.array<double, 3>(1);
  const auto uvs = rows_from_array<double, 2>(q);
  // The corner count comes from uv's first dimension. The result is (triangle as int64, weights
  // (n, 3)).
  const auto corners = corner_uvs_from_array(uv, static_cast<std::size_t>(uv.dim(0)));
  Buf<UvHit> hits = nogil([&] { return barycentric_weights(uvs, corners); });
  Buf<std::int64_t> t(hits.size());
  Buf<P3> w(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) t[i] = hits[i].triangle, w[i] = hits[i].weights;
  Ref a = array_from_vec(std::move(t)), b = array_from_rows(std::move(w));
  return pack({a.get(), b.get()}).release();
}
VH_PROBE(fitter_barycentric_weights, "fitter_barycentric_weights(uvs, corner_uv)");

PyObject* fitter_move_strands_to_roots(Call& c) {
  auto s = c.array<double, 2>(0);
  auto n = c.array<std::int64_t, 1>(1);
  auto o = c.array<double, 2>(2);
  auto r = c.array<double, 2>(3);
  const auto set = fit::py::strand_set_from_arrays(s, n);
  const auto old_roots = points_from_array(o), new_roots = points_from_array(r);
  // Root arrays may be longer than the strand count but not shorter: 5 strands pass with 6 roots
  // and raise with 4.
  if (old_roots.size() < set.counts.size() || new_roots.size() < set.counts.size())
    value_error("Every strand needs an old and a new root");
  return moved_strands(nogil([&] { return move_strands_to_roots(set.view(), old_roots, new_roots); })).release();
}
VH_PROBE(fitter_move_strands_to_roots, "fitter_move_strands_to_roots(strands, counts, old_roots, new_roots)");

PyObject* fitter_move_roots_to_uvs(Call& c) {
  auto s = c.array<double, 2>(0);
  auto n = c.array<std::int64_t, 1>(1);
  auto r = c.array<double, 2>(2);
  auto cu = c.array<double, 2>(3);
  auto nu = c.array<double, 2>(4);
  auto p = c.array<double, 2>(5);
  auto t = c.array<std::int64_t, 2>(6);
  auto uv = c.array<double, 3>(7);
  auto k = c.array<bool, 1>(8);
  const auto set = fit::py::strand_set_from_arrays(s, n);
  const auto roots = points_from_array(r);
  const auto current = rows_from_array<double, 2>(cu), next = rows_from_array<double, 2>(nu);
  const HeadArgs h = head_args(p, t, uv);
  const auto flags = contiguous(k);
  // keep is the bool array viewed as bytes, one per strand.
  const std::span<const std::uint8_t> keep{reinterpret_cast<const std::uint8_t*>(flags.data()), flags.size()};
  const std::size_t m = set.counts.size();
  // m is the number of counts. Each per-strand array needs at least m entries, and longer arrays
  // pass.
  if (roots.size() < m || current.size() < m || next.size() < m || keep.size() < m)
    value_error("Every strand needs a root, two UVs and a keep flag");
  return moved_strands(nogil([&] {
           return move_roots_to_uvs(set.view(), roots, current, next, head_search(h.mesh()), keep);
         })).release();
}
VH_PROBE(fitter_move_roots_to_uvs,
         "fitter_move_roots_to_uvs(strands, counts, roots, current_uvs, new_uvs, points, triangles, corner_uv, keep)");

PyObject* fitter_strand_sample_uvs(Call& c) {
  auto s = c.array<double, 2>(0);
  auto n = c.array<std::int64_t, 1>(1);
  auto p = c.array<double, 2>(2);
  auto t = c.array<std::int64_t, 2>(3);
  auto uv = c.array<double, 3>(4);
  const std::uint64_t d = c.u64(5);
  const auto set = fit::py::strand_set_from_arrays(s, n);
  const HeadArgs h = head_args(p, t, uv);
  // d goes to strand_sample_uvs unchanged, and the UVs come back as (n, 2) rows.
  vec<P2> out = nogil([&] { return strand_sample_uvs(set.view(), head_search(h.mesh()), d); });
  return rows_array<double, 2>(out).release();
}
VH_PROBE(fitter_strand_sample_uvs, "fitter_strand_sample_uvs(strands, counts, points, triangles, corner_uv, d)");

}  // namespace
}  // namespace vh::probe

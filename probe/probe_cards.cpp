// Probe entries of the card road's first stage: the grid and texture samplers, the orientation
// field, the wave, the card analysis (one card, or all groups on the pool), the small statistics
// helpers and the normal draw of the random streams.
#include <cstdint>
#include <limits>

#include "cards/cards.hpp"
#include "core/parallel.hpp"
#include "cards/grow/grow_py.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "lib/convert.hpp"
#include "probe/probe.hpp"
#include "probe/probe_grow.hpp"
#include "geometry/random/random.hpp"
#include "geometry/vectors/vectors.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;
using cards::CardAnalysis;

// Copies v into a fresh buffer and shapes it (rows, cols). card_dict passes a record's rows and
// cols, so each per-cell list comes out as a grid.
template <class T>
Ref flat_array(const vec<T>& v, std::size_t rows, std::size_t cols) {
  Buf<T> b(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) b[i] = v[i];
  return array_from_flat(std::move(b), rows, cols);
}
// Makes the same copy as flat_array, but the result is a 1-D array of v's length.
template <class T>
Ref vec_array(const vec<T>& v) {
  Buf<T> b(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) b[i] = v[i];
  return array_from_vec(std::move(b));
}
// A grid of N-vectors as a (rows, cols, N) float64 array.
template <std::size_t N>
Ref grid_array(const vec<std::array<double, N>>& v, std::size_t rows, std::size_t cols) {
  // Components are interleaved per cell: component k of cell i lands at i * N + k. With N = 3, the
  // second component of cell 2 sits at index 7.
  Buf<double> b(v.size() * N);
  for (std::size_t i = 0; i < v.size(); ++i)
    for (std::size_t k = 0; k < N; ++k) b[i * N + k] = v[i][k];
  npy_intp dims[3] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols), static_cast<npy_intp>(N)};
  // With no cells the buffer is not released, and a null pointer goes in its place. Otherwise
  // release hands b's memory to the new array.
  const bool any = !v.empty();
  return array_from_memory(any ? b.release() : nullptr, 3, dims, NpyType<double>::num);
}
Ref float_of(double x) { return check(PyFloat_FromDouble(x)); }
Ref size_of(std::size_t x) { return check(PyLong_FromSize_t(x)); }

// PyDict_SetItemString takes its own reference to the value, so the Ref passed in can drop its
// reference on return. A failed insert throws PyErrorSet, leaving the Python error that the call
// set.
void set_item(PyObject* d, const char* key, Ref value) {
  if (PyDict_SetItemString(d, key, value.get()) < 0) throw PyErrorSet{};
}

// A (rows, cols) float64 grid argument, read in logical order (copied, so the work can run
// without the interpreter lock).
struct GridCopy {
  // Holds rows * cols values. rows and cols are the argument's first and second dimensions.
  vec<double> cells;
  std::size_t rows = 0, cols = 0;
};
GridCopy grid_copy(const Array<double, 2>& a) {
  // logical_values may fill tmp or point into the argument. Either way the values are copied into
  // out.cells before tmp goes out of scope, so the result owns its cells.
  auto g = logical_arg(a);
  GridCopy out;
  out.rows = g.shape[0];
  out.cols = g.shape[1];
  vec<double> tmp;
  auto cells = logical_values<double, 2>(g, tmp);
  out.cells.assign(cells.begin(), cells.end());
  return out;
}


// Turns a CardWave into a dict of four 1-D arrays (centre, shift, quadrature, spread) and a float
// score. card_wave uses it, and so does card_dict for a record's wave.
Ref wave_dict(const cards::CardWave& w) {
  Ref d = check(PyDict_New());
  set_item(d.get(), "centre", vec_array(w.centre));
  set_item(d.get(), "shift", vec_array(w.shift));
  set_item(d.get(), "quadrature", vec_array(w.quadrature));
  set_item(d.get(), "spread", vec_array(w.spread));
  set_item(d.get(), "score", float_of(w.score));
  return d;
}

// Makes one dict per record. Per-cell lists are shaped (rows, cols) or (rows, cols, N) from the
// record's own rows and cols. widths and wave become None when the record has none, and the scalar
// fields become Python floats and ints.
Ref card_dict(const CardAnalysis& a) {
  Ref d = check(PyDict_New());
  const std::size_t R = a.rows, C = a.cols;
  set_item(d.get(), "positions", grid_array<3>(a.positions, R, C));
  set_item(d.get(), "colour_uvs", grid_array<2>(a.colour_uvs, R, C));
  set_item(d.get(), "coverage", flat_array(a.coverage, R, C));
  set_item(d.get(), "areas", flat_array(a.areas, R, C));
  set_item(d.get(), "normals", grid_array<3>(a.normals, R, C));
  set_item(d.get(), "flow", grid_array<2>(a.flow, R, C));
  set_item(d.get(), "widths", a.widths ? flat_array(*a.widths, R, C) : Ref::borrowed(Py_None));
  set_item(d.get(), "wave", a.wave ? wave_dict(*a.wave) : Ref::borrowed(Py_None));
  set_item(d.get(), "rows", size_of(R));
  set_item(d.get(), "cols", size_of(C));
  set_item(d.get(), "coherence", float_of(a.coherence));
  set_item(d.get(), "correlation_length", float_of(a.correlation_length));
  set_item(d.get(), "misalignment", float_of(a.misalignment));
  set_item(d.get(), "column_spacing", float_of(a.column_spacing));
  set_item(d.get(), "root_point", check(Py_BuildValue("(ddd)", a.root_point[0], a.root_point[1], a.root_point[2])));
  set_item(d.get(), "covered_width", float_of(a.covered_width));
  set_item(d.get(), "covered_area", float_of(a.covered_area));
  // Triangle indices are widened from size_t to int64 one by one, so the array gets a signed
  // integer type.
  Buf<std::int64_t> tris(a.triangles.size());
  for (std::size_t i = 0; i < a.triangles.size(); ++i) tris[i] = static_cast<std::int64_t>(a.triangles[i]);
  set_item(d.get(), "triangles", array_from_vec(std::move(tris)));
  set_item(d.get(), "card", size_of(a.card));
  set_item(d.get(), "left_out", Ref::borrowed(a.left_out ? Py_True : Py_False));
  return d;
}

// The hair mesh arguments of the analysis entries, checked as the card entry checks them.
struct MeshArgs {
  // points and the two corner-UV lists are spans from the converters, while triangles is an owned
  // vector. mesh() bundles all four into the CardMesh that the analysis calls take.
  std::span<const P3> points;
  vec<Tri> triangles;
  std::span<const cards::CornerUvs> colour, coverage;
  cards::CardMesh mesh() const { return {points, triangles, colour, coverage}; }
};
// Reads arguments 0 to 3. Triangle indices are checked against the point count, and both corner-UV
// arrays are read against the triangle count.
MeshArgs mesh_args(Call& c) {
  auto points = c.array<double, 2>(0);
  auto triangles = c.array<std::int64_t, 2>(1);
  auto colour_uv = c.array<double, 3>(2);
  auto coverage_uv = c.array<double, 3>(3);
  MeshArgs m;
  m.points = points_from_array(points);
  m.triangles = mesh_triangles_from_array(m.points.size(), triangles);
  m.colour = corner_uvs_from_array(colour_uv, m.triangles.size());
  m.coverage = corner_uvs_from_array(coverage_uv, m.triangles.size());
  return m;
}

// Every entry must lie in [0, t): with t = 10, the entries -1 and 10 raise ValueError while 9
// passes. Order and duplicates are kept as given.
vec<std::size_t> group_of(const Array<std::int64_t, 1>& a, std::size_t t) {
  auto values = contiguous(a);
  vec<std::size_t> out;
  out.reserve(values.size());
  for (std::int64_t v : values) {
    if (v < 0 || static_cast<std::uint64_t>(v) >= t) value_error("A card names a triangle the mesh doesn't have");
    out.push_back(static_cast<std::size_t>(v));
  }
  return out;
}

// --- samplers ---------------------------------------------------------------------------------

// Values of a (rows, cols) grid, or of a (rows, cols, N) vector grid (N = 2 or 3), at the
// positions (xs[i], ys[i]).
PyObject* card_sample_grid(Call& c) {
  // The grid is read raw first so that its dimension count can pick the branch. A 2-D array takes
  // the scalar path; anything else goes through the 3-D conversion below.
  PyObject* grid = c.raw(0);
  auto xs = c.array<double, 1>(1);
  auto ys = c.array<double, 1>(2);
  auto x = contiguous(xs), y = contiguous(ys);
  // xs and ys are checked before either branch, so both branches can index them with the same i.
  if (x.size() != y.size()) value_error("xs and ys differ in length");
  if (PyArray_Check(grid) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(grid)) == 2) {
    auto g = grid_copy(c.array<double, 2>(0));
    // Each side needs at least two cells, so a 1 x 5 grid is rejected before any sampling.
    if (g.rows < 2 || g.cols < 2) value_error("A grid needs 2 rows and 2 columns");
    Buf<double> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = cards::sample_grid(g.cells, g.rows, g.cols, x[i], y[i]);
    return array_from_vec(std::move(out)).release();
  }
  auto a = c.array<double, 3>(0);
  auto g = logical_arg(a);
  const std::size_t rows = g.shape[0], cols = g.shape[1], N = g.shape[2];
  // Only N = 2 or 3 passes, matching the two sample_vector_grid instantiations below.
  if (rows < 2 || cols < 2 || (N != 2 && N != 3)) value_error("A vector grid needs 2 rows, 2 columns and 2 or 3 components");
  vec<double> tmp;
  auto cells = logical_values<double, 3>(g, tmp);
  Buf<double> out(x.size() * N);
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (N == 2) {
      // The flat logical cells are viewed as rows * cols vectors of N doubles. Each result is
      // written interleaved at i * N, so the output is (len(xs), N).
      auto v = cards::sample_vector_grid<2>({reinterpret_cast<const P2*>(cells.data()), rows * cols}, rows, cols, x[i], y[i]);
      out[i * 2] = v[0];
      out[i * 2 + 1] = v[1];
    } else {
      auto v = cards::sample_vector_grid<3>({reinterpret_cast<const P3*>(cells.data()), rows * cols}, rows, cols, x[i], y[i]);
      for (int k = 0; k < 3; ++k) out[i * 3 + k] = v[k];
    }
  }
  return array_from_flat(std::move(out), x.size(), N).release();
}
VH_PROBE(card_sample_grid, "card_sample_grid(grid, xs, ys)");

// Samples one channel at each (u, v). Here the texture needs only one channel, and channel must be
// below the view's channel count, so channel 3 of a 3-channel texture raises.
PyObject* card_sample_texture(Call& c) {
  auto texture = c.array<std::uint8_t, 3>(0);
  auto us = c.array<double, 1>(1);
  auto vs = c.array<double, 1>(2);
  const std::uint64_t channel = c.u64(3);
  const bool srgb = c.boolean(4);
  auto g = logical_arg(texture);
  vec<std::uint8_t> copy;
  // copy is scratch storage that texture_view may fill. It stays alive through the sampling loop
  // that reads t.
  const cards::TextureView t = texture_view(g, copy, 1);
  if (channel >= t.channels) value_error("No such channel");
  auto u = contiguous(us), v = contiguous(vs);
  if (u.size() != v.size()) value_error("us and vs differ in length");
  Buf<double> out(u.size());
  const auto conv = srgb ? cards::TexelConversion::srgb : cards::TexelConversion::plain;
  for (std::size_t i = 0; i < u.size(); ++i) out[i] = cards::sample_texture(t, u[i], v[i], channel, conv);
  return array_from_vec(std::move(out)).release();
}
VH_PROBE(card_sample_texture, "card_sample_texture(texture, us, vs, channel, srgb)");

// --- orientation and wave -----------------------------------------------------------------------

// (flow (rows, cols, 2), coherence, misalignment, correlation_length).
PyObject* card_orientation(Call& c) {
  auto a = c.array<double, 2>(0);
  const double rs = c.f64(1), cs = c.f64(2);
  auto g = logical_arg(a);
  const std::size_t rows = g.shape[0], cols = g.shape[1];
  // The shape is checked before the lock is let go. It needs at least 6 rows and 3 columns, so a 5
  // x 10 grid raises.
  if (rows < 6 || cols < 3) value_error("A card grid has at least 6 rows and 3 columns");
  // The logical copy is made inside the lambda, so both the read and card_orientation run without
  // the interpreter lock. The Python objects are made only after nogil returns.
  auto o = nogil([&] {
    vec<double> copy;
    return cards::card_orientation(logical_values<double, 2>(g, copy), rows, cols, rs, cs);
  });
  Ref flow = grid_array<2>(o.flow, rows, cols);
  Ref h = float_of(o.coherence), b = float_of(o.misalignment), l = float_of(o.correlation_length);
  // PyTuple_Pack takes its own references, so the four Refs release theirs when they leave scope.
  return check(PyTuple_Pack(4, flow.get(), h.get(), b.get(), l.get())).release();
}
VH_PROBE(card_orientation, "card_orientation(coverage, row_spacing, column_spacing)");

PyObject* card_wave(Call& c) {
  // The grid is copied before nogil, as GridCopy explains. When card_wave gives no value, the
  // entry returns None.
  auto g = grid_copy(c.array<double, 2>(0));
  const double rs = c.f64(1), cs = c.f64(2);
  auto w = nogil([&] { return cards::card_wave(g.cells, g.rows, g.cols, rs, cs); });
  if (!w) Py_RETURN_NONE;
  return wave_dict(*w).release();
}
VH_PROBE(card_wave, "card_wave(coverage, row_spacing, column_spacing)");

PyObject* card_quadrature(Call& c) {
  auto xs = c.array<double, 1>(0);
  auto x = contiguous(xs);
  auto q = nogil([&] { return cards::quadrature_of(x); });
  return vec_array(q).release();
}
VH_PROBE(card_quadrature, "card_quadrature(x)");

// --- analysis --------------------------------------------------------------------------------

PyObject* analyse_card(Call& c) {
  // Arguments 0 to 3 are the mesh, 4 is the coverage texture (at least 2 channels and 2 x 2
  // texels), 5 is the triangle group and 6 is an optional up vector of three numbers. None comes
  // back when analyse_card gives no record.
  MeshArgs m = mesh_args(c);
  auto coverage = c.array<std::uint8_t, 3>(4);
  auto group_arr = c.array<std::int64_t, 1>(5);
  std::optional<P3> up;
  if (c.present(6)) up = c.convert(6, [](PyObject* o) { return number_sequence<3>(o); });
  auto g = logical_arg(coverage);
  vec<std::size_t> group = group_of(group_arr, m.triangles.size());
  vec<std::uint8_t> copy;
  const cards::TextureView tex = texture_view(g, copy, 2);
  auto a = nogil([&] { return cards::analyse_card(group, m.mesh(), tex, up); });
  if (!a) Py_RETURN_NONE;
  return card_dict(*a).release();
}
VH_PROBE(analyse_card, "analyse_card(points, triangles, colour_uv, coverage_uv, coverage, group, up=None)");

// The records of all groups, as dicts; with `summary` only (records, cells, bytes of the lists).
PyObject* analyse_cards(Call& c) {
  MeshArgs m = mesh_args(c);
  auto coverage = c.array<std::uint8_t, 3>(4);
  const std::size_t t = m.triangles.size();
  // groups is any iterable of 1-D int64 arrays, each checked by group_of against the triangle
  // count. One bad index in any group rejects the whole call before the analysis starts.
  vec<vec<std::size_t>> groups = c.convert(5, [&](PyObject* o) {
    vec<vec<std::size_t>> out;
    for_each_item(o, [&](PyObject* item) { out.push_back(group_of(extract<std::int64_t, 1>(item), t)); });
    return out;
  });
  auto left_arr = c.opt_array<bool, 1>(6);
  // summary is false unless argument 7 is given and true.
  const bool summary = c.present(7) && c.boolean(7);
  std::optional<std::span<const std::uint8_t>> left;
  // The left flags are one per triangle, so with 200 triangles a 199-long array raises. The bool
  // array is then viewed as bytes, one per flag, without a copy.
  if (left_arr) {
    auto flags = contiguous(*left_arr);
    if (flags.size() != t) value_error("A per-triangle or per-vertex flag array has the wrong length");
    left = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(flags.data()), flags.size());
  }
  auto g = logical_arg(coverage);
  vec<std::uint8_t> copy;
  const cards::TextureView tex = texture_view(g, copy, 2);
  auto records = nogil([&] { return cards::analyse_cards(groups, m.mesh(), tex, left); });
  if (summary) {
    std::size_t cells = 0, bytes = 0;
    for (const auto& a : records) {
      const std::size_t n = a.rows * a.cols;
      cells += n;
      // Estimates the bytes held by the per-cell lists. Each cell has two 3-vectors (positions,
      // normals), two 2-vectors (colour_uvs, flow) and two doubles (coverage, areas), plus one
      // double for widths when present. Add four wave vectors of centre's length and one size_t
      // per triangle. A 40-cell record with 12 triangles and no widths or wave adds 40 *
      // (2*sizeof(P3) + 2*sizeof(P2) + 2*sizeof(double)) + 12 * sizeof(size_t).
      bytes += n * (sizeof(P3) * 2 + sizeof(P2) * 2 + sizeof(double) * 2) + (a.widths ? n * sizeof(double) : 0);
      if (a.wave) bytes += 4 * a.wave->centre.size() * sizeof(double);
      bytes += a.triangles.size() * sizeof(std::size_t);
    }
    return Py_BuildValue("(nnn)", static_cast<Py_ssize_t>(records.size()), static_cast<Py_ssize_t>(cells),
                         static_cast<Py_ssize_t>(bytes));
  }
  Ref list = check(PyList_New(0));
  for (auto& a : records) {
    // Records past the record budget hold only their summaries: their lists are made again here.
    const bool held = cards::card_cells_held(a);
    // The lists are restored without the lock before card_dict reads them. They are dropped again
    // once the dict holds its copies, so the record ends as it started and at most one restored
    // record keeps its lists at a time.
    if (!held) nogil([&] { cards::restore_card_cells(a, m.mesh(), tex); });
    Ref d = card_dict(a);
    if (!held) cards::drop_card_cells(a);
    // PyList_Append takes its own reference; d drops its reference at the end of the iteration.
    if (PyList_Append(list.get(), d.get()) < 0) throw PyErrorSet{};
  }
  return list.release();
}
VH_PROBE(analyse_cards, "analyse_cards(points, triangles, colour_uv, coverage_uv, coverage, groups, left=None, summary=None)");

// --- statistics and draws ------------------------------------------------------------------------

PyObject* card_band_mean_point(Call& c) {
  // flags are bytes, one per point. start and end pass through unchecked here, and None comes back
  // when band_mean_point gives no point.
  auto flags = c.array<std::uint8_t, 1>(0);
  auto points = c.array<double, 2>(1);
  const std::uint64_t start = c.u64(2), end = c.u64(3);
  auto f = contiguous(flags);
  auto p = points_from_array(points);
  if (f.size() != p.size()) value_error("flags and points differ in length");
  auto m = cards::band_mean_point(f, p, start, end);
  if (!m) Py_RETURN_NONE;
  return Py_BuildValue("(ddd)", (*m)[0], (*m)[1], (*m)[2]);
}
VH_PROBE(card_band_mean_point, "card_band_mean_point(flags, points, start, end)");

PyObject* median_gap(Call& c) {
  auto a = c.array<double, 1>(0);
  auto b = c.array<double, 1>(1);
  auto labels = c.array<std::uint64_t, 1>(2);
  const std::uint64_t label = c.u64(3);
  // All four arguments go to median_gap unchanged, the arrays as contiguous views.
  return PyFloat_FromDouble(cards::median_gap(contiguous(a), contiguous(b), contiguous(labels), label));
}
VH_PROBE(median_gap, "median_gap(a, b, labels, label)");


// `count` normal draws from a stream starting at `state`; (draws, final state).
PyObject* draw_normals(Call& c) {
  // draw_normal advances state in place, and the final state is returned so a later call can start
  // where this one stopped. A count above 1 << 24 (16,777,216) raises; a count of 0 gives an empty
  // array and the state unchanged.
  std::uint64_t state = c.u64(0);
  const std::uint64_t count = c.u64(1);
  if (count > (1u << 24)) value_error("too many draws");
  Buf<double> out(count);
  for (std::uint64_t i = 0; i < count; ++i) out[i] = rnd::draw_normal(state);
  Ref a = array_from_vec(std::move(out));
  Ref s = check(PyLong_FromUnsignedLongLong(state));
  return check(PyTuple_Pack(2, a.get(), s.get())).release();
}
VH_PROBE(draw_normals, "draw_normals(state, count)");

}  // namespace

cards::TextureView texture_view(const vh::py::Logical<std::uint8_t, 3>& g, vec<std::uint8_t>& copy, std::size_t least) {
  using namespace vh::py;
  // Requires at least 2 x 2 texels and `least` channels before grow::py::texture_values builds the
  // view, with copy as its scratch storage. Sampling asks for 1 channel and the analysis entries
  // ask for 2.
  if (g.shape[0] < 2 || g.shape[1] < 2 || g.shape[2] < least) value_error("A texture is too small or has too few channels");
  return grow::py::texture_values(g, copy);
}

}  // namespace vh::probe

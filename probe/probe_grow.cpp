// Probe entries of the per-card strand job: the flow walk, the card paths, the noise curves, the
// strand colours and the whole job on one card given as a dict of grids (the keys of the
// analysis probe's records).
#include <cmath>
#include <cstdint>

#include "cards/cards.hpp"
#include "cards/grow/grow.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "lib/convert.hpp"
#include "probe/probe.hpp"
#include "probe/probe_grow.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;
using cards::CardAnalysis;

// Returns a borrowed reference from the dict. A missing key raises an error that names the key.
PyObject* item_of(PyObject* d, const char* key) {
  if (!PyDict_Check(d)) value_error("A card is a dict");
  PyObject* o = PyDict_GetItemString(d, key);
  if (o == nullptr) error_from_string(std::string("A card needs '") + key + "'");
  return o;
}

// A (rows, cols[, N]) float64 grid in logical order.
template <int ND>
vec<double> grid_values(PyObject* o, std::array<std::size_t, ND>& shape) {
  // Writes the grid's shape through the out-parameter and returns an owned copy of its values in
  // logical order.
  auto a = extract<double, ND>(o);
  auto g = logical_arg(a);
  shape = g.shape;
  vec<double> copy;
  auto v = logical_values<double, ND>(g, copy);
  return vec<double>(v.begin(), v.end());
}

// Checks that the grid is (rows, cols, N) and packs each cell into an array. For example, with N =
// 3, cell i takes v[3i], v[3i+1] and v[3i+2].
template <std::size_t N>
vec<std::array<double, N>> vector_grid(PyObject* o, std::size_t rows, std::size_t cols, const char* key) {
  std::array<std::size_t, 3> shape{};
  vec<double> v = grid_values<3>(o, shape);
  if (shape[0] != rows || shape[1] != cols || shape[2] != N) error_from_string(std::string("A card's '") + key + "' has the wrong shape");
  vec<std::array<double, N>> out(rows * cols);
  for (std::size_t i = 0; i < out.size(); ++i)
    for (std::size_t k = 0; k < N; ++k) out[i][k] = v[i * N + k];
  return out;
}

// Checks that the scalar grid is (rows, cols) and returns its values in logical order.
vec<double> scalar_grid(PyObject* o, std::size_t rows, std::size_t cols, const char* key) {
  std::array<std::size_t, 2> shape{};
  vec<double> v = grid_values<2>(o, shape);
  if (shape[0] != rows || shape[1] != cols) error_from_string(std::string("A card's '") + key + "' has the wrong shape");
  return v;
}

// Reads a 1-D float64 entry of a dict into an owned vector.
vec<double> list_of(PyObject* d, const char* key) {
  auto a = extract<double, 1>(item_of(d, key));
  auto v = contiguous(a);
  return vec<double>(v.begin(), v.end());
}

// The head gap of a card: a (ceil(rows / row_step), ceil(cols / col_step)) grid.
grow::HeadGap gap_of(Call& c, std::size_t i, const CardAnalysis& card) {
  // Reads three consecutive arguments: the grid at i, the row step at i + 1 and the column step at
  // i + 2.
  auto a = c.array<double, 2>(i);
  const std::uint64_t sr = c.u64(i + 1), sc = c.u64(i + 2);
  // Each step must be at least 1 and no larger than the card's matching side.
  if (sr < 1 || sc < 1 || sr > card.rows || sc > card.cols) value_error("Bad coarse steps");
  grow::HeadGap g;
  g.row_step = sr;
  g.col_step = sc;
  std::array<std::size_t, 2> shape{};
  auto lg = logical_arg(a);
  shape = lg.shape;
  // The shape must be the ceiling of the card's size over the step, and at least 2 by 2. For
  // example, 10 rows with a step of 3 give (10 + 2) / 3 = 4 rows.
  if (shape[0] != (card.rows + sr - 1) / sr || shape[1] != (card.cols + sc - 1) / sc || shape[0] < 2 || shape[1] < 2)
    value_error("The head gap has the wrong shape");
  vec<double> copy;
  auto v = logical_values<double, 2>(lg, copy);
  g.distances.assign(v.begin(), v.end());
  g.rows = shape[0];
  g.cols = shape[1];
  return g;
}

// Packs 2-D points into an (n, 2) float64 array.
Ref points2(std::span<const P2> p) {
  Buf<double> b(p.size() * 2);
  for (std::size_t i = 0; i < p.size(); ++i) {
    b[2 * i] = p[i][0];
    b[2 * i + 1] = p[i][1];
  }
  return array_from_flat(std::move(b), p.size(), 2);
}
// Packs 3-D points into an (n, 3) float64 array.
Ref points3(std::span<const P3> p) {
  Buf<double> b(p.size() * 3);
  for (std::size_t i = 0; i < p.size(); ++i)
    for (std::size_t k = 0; k < 3; ++k) b[3 * i + k] = p[i][k];
  return array_from_flat(std::move(b), p.size(), 3);
}
Ref values_of(std::span<const double> v) {
  Buf<double> b(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) b[i] = v[i];
  return array_from_vec(std::move(b));
}
Ref triple(const P3& p) { return check(Py_BuildValue("(ddd)", p[0], p[1], p[2])); }
Ref state_of(std::uint64_t s) { return check(PyLong_FromUnsignedLongLong(s)); }
void set_item(PyObject* d, const char* key, Ref value) {
  if (PyDict_SetItemString(d, key, value.get()) < 0) throw PyErrorSet{};
}

PyObject* card_trace_flow(Call& c) {
  // This entry runs with the lock held, unlike the entries below that call nogil.
  const CardAnalysis card = c.convert(0, card_from_dict);
  const double x = c.f64(1), y = c.f64(2), step = c.f64(3);
  vec<P2> path = grow::trace_card_flow(card, {x, y}, step);
  return points2(path).release();
}
VH_PROBE(card_trace_flow, "card_trace_flow(card, x, y, step)");

// ([(path (k, 2), root_index, depth or None)], final state).
PyObject* card_paths(Call& c) {
  const CardAnalysis card = c.convert(0, card_from_dict);
  const grow::HeadGap gap = gap_of(c, 1, card);
  // The strand count is argument 4 because the gap uses arguments 1 to 3.
  const std::uint64_t n = c.u64(4);
  const bool beard = c.boolean(5);
  // The state is passed into card_paths and returned afterwards, so the caller can continue the
  // same sequence.
  std::uint64_t state = c.u64(6);
  // At most 1 << 20 = 1048576 strands are allowed.
  if (n > (1u << 20)) value_error("too many strands");
  auto records = nogil([&] { return grow::card_paths(card, gap, n, beard, state); });
  Ref list = check(PyList_New(0));
  for (const auto& r : records) {
    Ref p = points2(r.path);
    Ref ri = check(PyLong_FromSize_t(r.root_index));
    // A record without depth returns None as a borrowed reference.
    Ref d = r.depth ? values_of(*r.depth) : Ref::borrowed(Py_None);
    Ref t = check(PyTuple_Pack(3, p.get(), ri.get(), d.get()));
    if (PyList_Append(list.get(), t.get()) < 0) throw PyErrorSet{};
  }
  Ref s = state_of(state);
  return check(PyTuple_Pack(2, list.get(), s.get())).release();
}
VH_PROBE(card_paths, "card_paths(card, gap, row_step, col_step, n, beard, state)");

PyObject* card_strand_noise(Call& c) {
  auto sa = c.array<double, 1>(0);
  const double period = c.f64(1);
  std::uint64_t state = c.u64(2);
  auto s = contiguous(sa);
  Buf<double> out(s.size());
  // strand_noise fills the output for each value of s and advances the state, which is returned
  // beside the values.
  grow::strand_noise(s, period, state, std::span<double>(out.data(), s.size()));
  Ref v = array_from_vec(std::move(out));
  Ref st = state_of(state);
  return check(PyTuple_Pack(2, v.get(), st.get())).release();
}
VH_PROBE(card_strand_noise, "card_strand_noise(s, period, state)");

PyObject* card_strand_colours(Call& c) {
  const CardAnalysis card = c.convert(0, card_from_dict);
  auto pa = c.array<double, 2>(1);
  auto tex = c.array<std::uint8_t, 3>(2);
  auto path = rows_from_array<double, 2>(pa);
  // A path of fewer than 2 points is rejected before the colours are read.
  if (path.size() < 2) value_error("A path needs 2 points");
  vec<std::uint8_t> copy;
  // The copy lives in this function so the texture view stays valid while strand_colours runs.
  const cards::TextureView t = colour_texture(tex, copy);
  auto [root, tip] = grow::strand_colours(card, path, t);
  Ref r = triple(root), p = triple(tip);
  return check(PyTuple_Pack(2, r.get(), p.get())).release();
}
VH_PROBE(card_strand_colours, "card_strand_colours(card, path, colour_map)");

// ([strand dicts], final state); with `summary` only (strands, points, final state).
PyObject* grow_on_card(Call& c) {
  const CardAnalysis card = c.convert(0, card_from_dict);
  const grow::HeadGap gap = gap_of(c, 1, card);
  const std::uint64_t n = c.u64(4);
  // The crown is read as a sequence of exactly three numbers.
  const P3 crown = c.convert(5, [](PyObject* o) { return number_sequence<3>(o); });
  const double curl = c.f64(6), amount = c.f64(7);
  const bool curly = c.boolean(8), beard = c.boolean(9);
  std::uint64_t state = c.u64(10);
  auto tex = c.opt_array<std::uint8_t, 3>(11);
  // The summary is used only when argument 12 is present and true.
  const bool summary = c.present(12) && c.boolean(12);
  if (n > (1u << 20)) value_error("too many strands");
  vec<std::uint8_t> copy;
  std::optional<cards::TextureView> t;
  // Without a colour map, the texture stays empty and grow_on_card receives a null pointer.
  if (tex) t = colour_texture(*tex, copy);
  auto strands = nogil([&] {
    return grow::grow_on_card(card, gap, n, crown, curl, amount, curly, beard, t ? &*t : nullptr, state);
  });
  if (summary) {
    std::size_t points = 0;
    // The summary totals the points over all strands instead of building a dict for each strand.
    for (const auto& g : strands) points += g.points.size();
    return Py_BuildValue("(nnK)", static_cast<Py_ssize_t>(strands.size()), static_cast<Py_ssize_t>(points),
                         static_cast<unsigned long long>(state));
  }
  Ref list = check(PyList_New(0));
  for (const auto& g : strands) {
    Ref d = check(PyDict_New());
    // Py_True and Py_False are borrowed, and the dict takes its own reference to them.
    set_item(d.get(), "coloured", Ref::borrowed(g.coloured ? Py_True : Py_False));
    set_item(d.get(), "root_colour", triple(g.root_colour));
    set_item(d.get(), "tip_colour", triple(g.tip_colour));
    set_item(d.get(), "points", points3(g.points));
    set_item(d.get(), "root_direction", triple(g.root_direction));
    set_item(d.get(), "side_direction", triple(g.side_direction));
    if (PyList_Append(list.get(), d.get()) < 0) throw PyErrorSet{};
  }
  Ref s = state_of(state);
  return check(PyTuple_Pack(2, list.get(), s.get())).release();
}
VH_PROBE(grow_on_card,
         "grow_on_card(card, gap, row_step, col_step, n, crown, curl, curl_amount, curly, beard, state, colour_map=None, "
         "summary=None)");

}  // namespace

cards::CardAnalysis card_from_dict(PyObject* d) {
  using namespace vh::py;
  using cards::CardAnalysis;
  CardAnalysis c;
  std::array<std::size_t, 2> shape{};
  // The coverage grid sets rows and cols, and every other grid of the card must match that shape.
  c.coverage = grid_values<2>(item_of(d, "coverage"), shape);
  c.rows = shape[0];
  c.cols = shape[1];
  if (c.rows < 2 || c.cols < 2) value_error("A card grid needs 2 rows and 2 columns");
  c.positions = vector_grid<3>(item_of(d, "positions"), c.rows, c.cols, "positions");
  c.normals = vector_grid<3>(item_of(d, "normals"), c.rows, c.cols, "normals");
  c.colour_uvs = vector_grid<2>(item_of(d, "colour_uvs"), c.rows, c.cols, "colour_uvs");
  c.flow = vector_grid<2>(item_of(d, "flow"), c.rows, c.cols, "flow");
  c.areas = scalar_grid(item_of(d, "areas"), c.rows, c.cols, "areas");
  // A missing widths entry and a None widths entry are treated alike, and the card's widths are
  // left unset.
  PyObject* widths = PyDict_GetItemString(d, "widths");
  if (widths != nullptr && widths != Py_None) c.widths = scalar_grid(widths, c.rows, c.cols, "widths");
  PyObject* wave = PyDict_GetItemString(d, "wave");
  if (wave != nullptr && wave != Py_None) {
    cards::CardWave w;
    w.centre = list_of(wave, "centre");
    w.shift = list_of(wave, "shift");
    w.quadrature = list_of(wave, "quadrature");
    w.spread = list_of(wave, "spread");
    // The four wave lists must all have the same length as the centre list.
    if (w.shift.size() != w.centre.size() || w.quadrature.size() != w.centre.size() || w.spread.size() != w.centre.size())
      value_error("A wave's lists differ in length");
    c.wave = std::move(w);
  }
  c.coherence = f64_of(item_of(d, "coherence"));
  c.correlation_length = f64_of(item_of(d, "correlation_length"));
  c.column_spacing = f64_of(item_of(d, "column_spacing"));
  // Optional fields of the growing of whole heads.
  if (PyObject* o = PyDict_GetItemString(d, "covered_width")) c.covered_width = f64_of(o);
  if (PyObject* o = PyDict_GetItemString(d, "covered_area")) c.covered_area = f64_of(o);
  if (PyObject* o = PyDict_GetItemString(d, "card")) {
    const std::uint64_t k = u64_of(o);
    // The card number must fit 16 bits. For example, 65535 is accepted and 65536 raises.
    if (k > 65535) value_error("A card number fits 16 bits");
    c.card = static_cast<std::uint16_t>(k);
  }
  return c;
}

cards::TextureView colour_texture(const vh::py::Array<std::uint8_t, 3>& a, vec<std::uint8_t>& copy) {
  // Reads the colour map as a texture of 3 channels, using the caller's copy as its scratch
  // buffer.
  return texture_view(vh::py::logical_arg(a), copy, 3);
}

}  // namespace vh::probe

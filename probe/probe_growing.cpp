// Probe entries of growing whole heads from cards: the strand shares, the head gaps, the root
// bridge, the root placement and the whole growing. Heads are (vertices (n, 3) float64,
// triangles (t, 3) int64); cards are the dicts of the per-card probes.
#include <cstdint>

#include "cards/grow/growing.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "lib/convert.hpp"
#include "probe/probe.hpp"
#include "probe/probe_grow.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;
using cards::CardAnalysis;

// Reads argument `i` as an iterable of card dicts and converts each one with card_from_dict,
// keeping iteration order. An empty iterable gives an empty vector, and each caller decides
// whether that is allowed.
vec<CardAnalysis> cards_of(Call& c, std::size_t i) {
  return c.convert(i, [](PyObject* o) {
    vec<CardAnalysis> out;
    for_each_item(o, [&](PyObject* item) { out.push_back(card_from_dict(item)); });
    return out;
  });
}
// Borrows the address of each card in order. The pointers stay valid only while `cards` is neither
// resized nor destroyed, which is why callers keep their card vectors const and alive across the
// grow call.
vec<const CardAnalysis*> pointers(const vec<CardAnalysis>& cards) {
  vec<const CardAnalysis*> p;
  for (const auto& card : cards) p.push_back(&card);
  return p;
}

// Copies the points into a fresh Buf so that array_from_rows can take that buffer over. The strand
// points, roots, normals and root directions all leave through here.
Ref rows3(std::span<const P3> p) {
  Buf<P3> b(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) b[i] = p[i];
  return array_from_rows(std::move(b));
}
// Argument `i` must be a sequence of exactly three numbers.
P3 triple_of(Call& c, std::size_t i) {
  return c.convert(i, [](PyObject* o) { return number_sequence<3>(o); });
}

// Spots from (points (k, 3), normals (k, 3)) or None.
std::optional<strands::HeadSpots> spots_of(Call& c, std::size_t i) {
  // The spots span two arguments, `i` (points) and `i + 1` (normals). Only `i` is tested for
  // presence, and when it is absent, argument `i + 1` is not read.
  if (!c.present(i)) return std::nullopt;
  auto a = c.array<double, 2>(i);
  auto b = c.array<double, 2>(i + 1);
  auto p = points_from_array(a);
  auto n = points_from_array(b);
  // Points and normals pair up by row, so 5 points with 4 normals is rejected.
  if (p.size() != n.size()) value_error("One normal per spot");
  strands::HeadSpots s;
  s.positions.resize(p.size());
  s.normals.resize(p.size());
  for (std::size_t k = 0; k < p.size(); ++k) {
    s.positions[k] = p[k];
    s.normals[k] = n[k];
  }
  return s;
}

// The native searches need a surface to search. This check runs after every argument has been
// read, so argument errors are raised first.
void need_triangles(const SurfaceHead& h) {
  if (h.lookup.size() == 0) value_error("The head has no triangles");
}

// [count per card].
PyObject* card_strand_counts(Call& c) {
  const vec<CardAnalysis> cards = cards_of(c, 0);
  const std::uint64_t target = c.u64(1);
  const bool beard = c.boolean(2);
  // The empty check comes after target and beard are read, so conversion errors in those arguments
  // are raised before it.
  if (cards.empty()) value_error("No cards");
  const auto counts = grow::card_strand_counts(pointers(cards), target, beard);
  Ref list = check(PyList_New(0));
  // Each returned count becomes one Python int, in the order the grower returned them.
  for (const std::uint64_t k : counts) {
    Ref v = check(PyLong_FromUnsignedLongLong(k));
    // PyList_Append leaves a Python error set on failure; PyErrorSet carries it out, and `list`
    // drops the partial list.
    if (PyList_Append(list.get(), v.get()) < 0) throw PyErrorSet{};
  }
  return list.release();
}
VH_PROBE(card_strand_counts, "card_strand_counts(cards, target, beard)");

// [(distances (rows, cols), row_step, col_step)] per card.
PyObject* card_head_gaps(Call& c) {
  // Arguments 0 and 1 are the vertices and triangles, which is why the cards come from argument 2.
  auto h = surface_head_of(c);
  const vec<CardAnalysis> cards = cards_of(c, 2);
  need_triangles(*h);
  // The GIL is released while the gaps are computed; the lambda touches only the native cards and
  // the lookup, no Python objects.
  auto gaps = nogil([&] { return grow::head_gaps(pointers(cards), h->lookup); });
  Ref list = check(PyList_New(0));
  for (const auto& g : gaps) {
    // The distances are copied into a Buf and shaped (rows, cols) by array_from_flat.
    Buf<double> d(g.distances.size());
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = g.distances[i];
    Ref a = array_from_flat(std::move(d), g.rows, g.cols);
    // "O" adds a reference to `a`, so the tuple keeps the array after `a` goes out of scope; the
    // steps are cast to Py_ssize_t to match "n".
    Ref t = check(Py_BuildValue("(Onn)", a.get(), static_cast<Py_ssize_t>(g.row_step), static_cast<Py_ssize_t>(g.col_step)));
    if (PyList_Append(list.get(), t.get()) < 0) throw PyErrorSet{};
  }
  return list.release();
}
VH_PROBE(card_head_gaps, "card_head_gaps(vertices, triangles, cards)");

// (bridge points (b, 3), tangent).
PyObject* card_root_bridge(Call& c) {
  // Arguments 0 to 3 are each read as a triple of numbers.
  const P3 root = triple_of(c, 0), normal = triple_of(c, 1), first = triple_of(c, 2), dir = triple_of(c, 3);
  const bool beard = c.boolean(4);
  const grow::RootBridge b = grow::root_bridge(root, normal, first, dir, beard);
  // The count is checked before the Buf is sized, so an oversized bridge raises a ValueError
  // instead of allocating it.
  if (b.count > 1000000) value_error("too many bridge points");
  Buf<P3> out(b.count);
  // The root, first point and direction are passed again; the bridge record does not carry them,
  // and the points are written into `out` in place.
  grow::write_root_bridge(b, root, first, dir, std::span<P3>(out.data(), out.size()));
  Ref pts = array_from_rows(std::move(out));
  Ref t = check(Py_BuildValue("(ddd)", b.tangent[0], b.tangent[1], b.tangent[2]));
  // PyTuple_Pack takes its own references to both items, so the local Refs can drop theirs.
  return check(PyTuple_Pack(2, pts.get(), t.get())).release();
}
VH_PROBE(card_root_bridge, "card_root_bridge(root, normal, first, direction, beard)");

// (roots (s, 3), normals (s, 3), [points of each strand], root directions (s, 3)). Strands are
// dicts with "points", "root_direction" and "side_direction".
PyObject* place_roots(Call& c) {
  // Arguments 0 and 1 are the head, and argument 2 is the strand list.
  auto h = surface_head_of(c);
  vec<grow::GrownStrand> strands = c.convert(2, [](PyObject* o) {
    vec<grow::GrownStrand> out;
    for_each_item(o, [&](PyObject* item) {
      if (!PyDict_Check(item)) value_error("A strand is a dict");
      grow::GrownStrand g;
      // PyDict_GetItemString returns borrowed references and null for a missing key, which is what
      // the check below tests.
      PyObject* p = PyDict_GetItemString(item, "points");
      PyObject* d = PyDict_GetItemString(item, "root_direction");
      PyObject* e = PyDict_GetItemString(item, "side_direction");
      if (p == nullptr || d == nullptr || e == nullptr) value_error("A strand needs points and directions");
      auto a = extract<double, 2>(p);
      auto rows = points_from_array(a);
      // A strand of 3 points is rejected here, before its directions are read.
      if (rows.size() < 4) value_error("A strand needs 4 points");
      g.points.assign(rows.begin(), rows.end());
      g.root_direction = number_sequence<3>(d);
      g.side_direction = number_sequence<3>(e);
      out.push_back(std::move(g));
    });
    return out;
  });
  // The spots take arguments 3 and 4, so the curl amount is read from 5.
  const auto spots = spots_of(c, 3);
  const double amount = c.f64(5);
  const bool beard = c.boolean(6);
  const std::uint64_t seed = c.u64(7);
  need_triangles(*h);
  // A null spot pointer tells place_roots that no spots were given.
  auto roots = nogil([&] { return grow::place_roots(strands, h->lookup, spots ? &*spots : nullptr, amount, beard, seed); });
  // The strand points and root directions are read after place_roots returns, so the output shows
  // the strands as they stand after the call.
  vec<P3> r(strands.size()), n(strands.size()), d(strands.size());
  Ref list = check(PyList_New(0));
  for (std::size_t s = 0; s < strands.size(); ++s) {
    r[s] = roots[s].point;
    n[s] = roots[s].normal;
    d[s] = strands[s].root_direction;
    Ref p = rows3(strands[s].points);
    if (PyList_Append(list.get(), p.get()) < 0) throw PyErrorSet{};
  }
  // The tuple is ordered (roots, normals, strand point list, root directions).
  Ref ra = rows3(r), na = rows3(n), da = rows3(d);
  return check(PyTuple_Pack(4, ra.get(), na.get(), list.get(), da.get())).release();
}
VH_PROBE(place_roots, "place_roots(vertices, triangles, strands, spot_points, spot_normals, curl_amount, beard, seed)");

// None, or (points (N, 3), counts int64, root colours (s, 3) or None, tip colours or None); with
// `summary`, (strands, points) instead of the arrays.
PyObject* grow_strands(Call& c) {
  auto h = surface_head_of(c);
  const vec<CardAnalysis> cards = cards_of(c, 2);
  const P3 crown = triple_of(c, 3);
  const std::uint64_t target = c.u64(4);
  const double curl = c.f64(5), amount = c.f64(6);
  const bool curly = c.boolean(7);
  // The spots take arguments 8 and 9, so beard is read from 10.
  const auto spots = spots_of(c, 8);
  const bool beard = c.boolean(10);
  const std::uint64_t seed = c.u64(11);
  auto tex = c.opt_array<std::uint8_t, 3>(12);
  // `summary` is optional. Presence is tested first, so an absent argument counts as false and is
  // never converted.
  const bool summary = c.present(13) && c.boolean(13);
  need_triangles(*h);
  // `copy` may hold the bytes that the texture view points into, so it is declared before `t` and
  // lives through the grow call.
  vec<std::uint8_t> copy;
  std::optional<cards::TextureView> t;
  if (tex) t = colour_texture(*tex, copy);
  const auto ptrs = pointers(cards);
  auto hair = nogil([&] {
    return grow::grow_strands(ptrs, h->lookup, crown, target, curl, amount, curly, spots ? &*spots : nullptr, beard,
                              t ? &*t : nullptr, seed);
  });
  // An empty result from the grower becomes None.
  if (!hair) Py_RETURN_NONE;
  if (summary)
    return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(hair->counts.size()), static_cast<Py_ssize_t>(hair->points.size()));
  Buf<std::int64_t> counts(hair->counts.size());
  // Each count is converted to int64 to give an int64 array.
  for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = static_cast<std::int64_t>(hair->counts[i]);
  Ref pts = array_from_rows(std::move(hair->points)), ca = array_from_vec(std::move(counts));
  // Both colour slots start as None and are replaced only when the grower returned colours.
  Ref root = Ref::borrowed(Py_None), tip = Ref::borrowed(Py_None);
  if (hair->colours) {
    root = array_from_rows(std::move(hair->colours->root));
    tip = array_from_rows(std::move(hair->colours->tip));
  }
  return check(PyTuple_Pack(4, pts.get(), ca.get(), root.get(), tip.get())).release();
}
VH_PROBE(grow_strands,
         "grow_strands(vertices, triangles, cards, crown, target, curl, curl_amount, curly, spot_points, spot_normals, "
         "beard, seed, colour_map=None, summary=None)");

}  // namespace
}  // namespace vh::probe

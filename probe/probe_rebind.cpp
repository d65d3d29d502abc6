// Probe entries of the rebind's parts: the point tree (its nodes and k-nearest queries), the
// piece matching (candidates in sorted order and the accepted pairs), the region transfer and
// the fields of binding rows.
#include <cmath>
#include <limits>

#include "bind/pieces.hpp"
#include "bind/rebind.hpp"
#include "core/parallel.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "probe/probe.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;
using namespace vh::bind;

// Converts signed indices to unsigned ones. Each must lie in [0, count), so -1 or count itself
// raises a ValueError before any use.
vec<std::uint64_t> indices_in(std::span<const std::int64_t> v, std::size_t count) {
  vec<std::uint64_t> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] < 0 || static_cast<std::uint64_t>(v[i]) >= count) value_error("index out of range");
    out[i] = static_cast<std::uint64_t>(v[i]);
  }
  return out;
}

// The items are borrowed. PyTuple_SET_ITEM steals a reference, so each item is increfed first and
// the caller's Refs still drop their own.
Ref tuple_of(std::initializer_list<PyObject*> items) {
  Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (PyObject* o : items) {
    Py_INCREF(o);
    PyTuple_SET_ITEM(t.get(), i++, o);
  }
  return t;
}

// (axis, value, a, b) per node and the reordered index list.
PyObject* rebind_tree_nodes(Call& c) {
  auto pts_arr = c.array<double, 2>(0);
  auto idx_arr = c.array<std::int64_t, 1>(1);
  auto pts = rows_from_array<double, 3>(pts_arr);
  // The tree is built over the listed indices only, which may be a subset of the points. t.index
  // returns them in the order the build left them.
  const RebindTree t = build_rebind_tree(pts, indices_in(contiguous(idx_arr), pts.size()));
  const std::size_t m = t.nodes.size();
  Buf<std::int64_t> axis(m), a(m), b(m), order(t.index.size());
  Buf<double> value(m);
  // The node fields are copied into separate arrays, one entry per node: axis, split value, a and
  // b.
  for (std::size_t i = 0; i < m; ++i) {
    axis[i] = t.nodes[i].axis;
    value[i] = t.nodes[i].value;
    a[i] = static_cast<std::int64_t>(t.nodes[i].a);
    b[i] = static_cast<std::int64_t>(t.nodes[i].b);
  }
  for (std::size_t i = 0; i < t.index.size(); ++i) order[i] = static_cast<std::int64_t>(t.index[i]);
  Ref r0 = array_from_vec(std::move(axis)), r1 = array_from_vec(std::move(value)), r2 = array_from_vec(std::move(a)),
      r3 = array_from_vec(std::move(b)), r4 = array_from_vec(std::move(order));
  return tuple_of({r0.get(), r1.get(), r2.get(), r3.get(), r4.get()}).release();
}
VH_PROBE(rebind_tree_nodes, "rebind_tree_nodes(points, index)");

// (d2 (q, k), point (q, k)) of every query; missing entries are NaN and -1.
PyObject* rebind_tree_query(Call& c) {
  auto pts_arr = c.array<double, 2>(0);
  auto idx_arr = c.array<std::int64_t, 1>(1);
  auto q_arr = c.array<double, 2>(2);
  // k is capped at 64, and the outputs have k columns per query.
  const std::size_t k = c.u64(3);
  if (k > 64) value_error("k too large");
  auto pts = rows_from_array<double, 3>(pts_arr);
  auto qs = rows_from_array<double, 3>(q_arr);
  const RebindTree t = build_rebind_tree(pts, indices_in(contiguous(idx_arr), pts.size()));
  // The outputs start as NaN and -1. When fewer than k neighbours are written for a query, the
  // remaining columns of its row keep those values.
  Buf<double> d2(qs.size() * k, std::numeric_limits<double>::quiet_NaN());
  Buf<std::int64_t> id(qs.size() * k, -1);
  nogil([&] {
    // The queries are split into ranges handled in parallel. Each range has its own out vector,
    // and each query writes only its own row i, so no two ranges touch the same output entries.
    par::for_ranges(qs.size(), [&](std::size_t begin, std::size_t end) {
      vec<Neighbour> out;
      for (std::size_t i = begin; i < end; ++i) {
        rebind_kd_nearest(t, qs[i], k, out);
        for (std::size_t j = 0; j < out.size(); ++j) {
          d2[i * k + j] = out[j].d2;
          id[i * k + j] = static_cast<std::int64_t>(out[j].point);
        }
      }
    });
  });
  const std::size_t rows = qs.size();
  Ref a = array_from_flat(std::move(d2), rows, k), b = array_from_flat(std::move(id), rows, k);
  return tuple_of({a.get(), b.get()}).release();
}
VH_PROBE(rebind_tree_query, "rebind_tree_query(points, index, queries, k)");

// (rms, new piece, old piece) of the sorted candidates and the accepted (new, old) pairs.
PyObject* rebind_piece_matches(Call& c) {
  auto np_arr = c.array<std::uint16_t, 1>(0);
  auto npts_arr = c.array<float, 2>(1);
  auto op_arr = c.array<std::uint16_t, 1>(2);
  auto opts_arr = c.array<float, 2>(3);
  auto np = contiguous(np_arr), op = contiguous(op_arr);
  auto npts = rows_from_array<float, 3>(npts_arr), opts = rows_from_array<float, 3>(opts_arr);
  // Each point must carry exactly one piece number, for both the new and the old arrays.
  if (np.size() != npts.size() || op.size() != opts.size()) value_error("one piece per point");
  const PieceLists nl = piece_vertex_lists(np), ol = piece_vertex_lists(op);
  // The cell map is built from the old pieces and points only, and the new pieces are matched
  // against it.
  const PieceCellMap map = build_piece_cell_map(ol, opts);
  vec<PieceMatch> cand = match_pieces(nl, npts, map, ol, opts);
  // The candidates are sorted before acceptance, and the returned rms and id arrays list them in
  // that sorted order.
  sort_piece_matches(cand);
  const auto pairs = accept_piece_matches(cand, nl.size(), ol.size());
  Buf<double> rms(cand.size());
  Buf<std::int64_t> ids(cand.size() * 2), acc(pairs.size() * 2);
  // ids and acc hold flattened pairs: entry 2i is the new piece and entry 2i + 1 the old one. They
  // are reshaped to (count, 2) below.
  for (std::size_t i = 0; i < cand.size(); ++i) {
    rms[i] = cand[i].rms;
    ids[2 * i] = static_cast<std::int64_t>(cand[i].new_piece);
    ids[2 * i + 1] = static_cast<std::int64_t>(cand[i].old_piece);
  }
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    acc[2 * i] = static_cast<std::int64_t>(pairs[i][0]);
    acc[2 * i + 1] = static_cast<std::int64_t>(pairs[i][1]);
  }
  const std::size_t nc = cand.size(), np2 = pairs.size();
  Ref a = array_from_vec(std::move(rms)), b = array_from_flat(std::move(ids), nc, 2),
      d = array_from_flat(std::move(acc), np2, 2);
  return tuple_of({a.get(), b.get(), d.get()}).release();
}
VH_PROBE(rebind_piece_matches, "rebind_piece_matches(new_pieces, new_points, old_pieces, old_points)");

// Piece lists of one piece-number array: (start, vertices).
PyObject* rebind_piece_lists(Call& c) {
  auto p_arr = c.array<std::uint16_t, 1>(0);
  const PieceLists l = piece_vertex_lists(contiguous(p_arr));
  Buf<std::int64_t> s(l.start.size()), v(l.vertices.size());
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::int64_t>(l.start[i]);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int64_t>(l.vertices[i]);
  Ref a = array_from_vec(std::move(s)), b = array_from_vec(std::move(v));
  return tuple_of({a.get(), b.get()}).release();
}
VH_PROBE(rebind_piece_lists, "rebind_piece_lists(pieces)");

// (new regions, voted) of the region transfer; the new pieces come from the faces.
PyObject* rebind_regions(Call& c) {
  auto rows_arr = c.array<std::uint8_t, 2>(0);
  auto op_arr = c.array<std::uint16_t, 1>(1);
  auto oreg_arr = c.array<std::int64_t, 1>(2);
  auto npts_arr = c.array<float, 2>(3);
  auto faces_arr = c.array<std::int64_t, 2>(4);
  auto matched_arr = c.array<std::uint8_t, 1>(5);
  auto source_arr = c.array<std::int64_t, 1>(6);
  auto nearest_arr = c.array<std::int64_t, 1>(7);
  auto rows = rows_from_array<std::uint8_t, 8>(rows_arr);
  auto op = contiguous(op_arr);
  auto oreg = contiguous(oreg_arr);
  auto npts = rows_from_array<float, 3>(npts_arr);
  const vec<Tri> faces = triangles_from_array(faces_arr);
  auto matched = contiguous(matched_arr);
  // k counts old binding rows and n counts new points. The old pieces and regions are one per old
  // row, and matched is one per new point.
  const std::size_t k = rows.size(), n = npts.size();
  if (op.size() != k || oreg.size() != k || matched.size() != n) value_error("lengths differ");
  // source and nearest refer to old rows, so each entry is checked against k, and each array must
  // have one entry per new point.
  const vec<std::uint64_t> source = indices_in(contiguous(source_arr), k);
  const vec<std::uint64_t> nearest = indices_in(contiguous(nearest_arr), k);
  if (source.size() != n || nearest.size() != n) value_error("lengths differ");
  // The new pieces are found from the faces over n vertices. An empty result is reported as bad
  // faces.
  auto pieces = find_mesh_pieces(n, faces);
  if (!pieces) value_error("bad faces");
  const PieceLists nl = piece_vertex_lists(*pieces);
  vec<SlotWeights> old_rows(k);
  // Each 8-byte row is unpacked into SlotWeights before the transfer.
  for (std::size_t i = 0; i < k; ++i) old_rows[i] = SlotWeights::from_bytes(rows[i]);
  Buf<std::int64_t> regions(n);
  Buf<std::uint8_t> voted(n);
  // The results are written through spans over regions and voted, each n entries long.
  transfer_regions({old_rows, op, oreg, npts, faces, &nl, matched, source, nearest}, {regions.data(), n},
                   {voted.data(), n});
  Ref a = array_from_vec(std::move(regions)), b = array_from_vec(std::move(voted));
  return tuple_of({a.get(), b.get()}).release();
}
VH_PROBE(rebind_regions,
         "rebind_regions(old_rows, old_pieces, old_regions, new_points, faces, matched, source, nearest)");

// Per row: (word, dominant slot, held, has held weight, region tag); per region value its tag.
PyObject* slot_weight_fields(Call& c) {
  auto rows_arr = c.array<std::uint8_t, 2>(0);
  auto values_arr = c.array<std::uint32_t, 1>(1);
  auto fractions_arr = c.array<double, 1>(2);
  auto rows = rows_from_array<std::uint8_t, 8>(rows_arr);
  auto values = contiguous(values_arr);
  auto fractions = contiguous(fractions_arr);
  const std::size_t n = rows.size();
  Buf<std::uint64_t> word(n);
  Buf<std::int64_t> dom(n);
  Buf<std::uint8_t> held(n), any_held(n), tag(n), tags(values.size()), tag_words_hi(values.size()),
      bytes(fractions.size());
  for (std::size_t i = 0; i < n; ++i) {
    const SlotWeights s = SlotWeights::from_bytes(rows[i]);
    // Every row must pack back to the same 8 bytes, otherwise the assertion fails.
    VH_ASSERT(s.bytes() == rows[i], "row bytes do not round-trip");
    word[i] = s.word;
    dom[i] = s.dominant_slot();
    held[i] = s.is_held();
    any_held[i] = s.has_held_weight();
    tag[i] = s.region_tag();
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    tags[i] = region_tag_of(values[i]);
    // Only the high byte of each tag word is kept, as a uint8.
    tag_words_hi[i] = static_cast<std::uint8_t>(tag_word_of(values[i]) >> 8);
  }
  // One held byte is computed per fraction, independent of the rows.
  for (std::size_t i = 0; i < fractions.size(); ++i) bytes[i] = held_byte(fractions[i]);
  // The eight arrays are returned in order: word, dominant slot, held, any held weight, row tag,
  // per-value tags, tag-word high bytes and held bytes.
  Ref r[8] = {array_from_vec(std::move(word)), array_from_vec(std::move(dom)),    array_from_vec(std::move(held)),
              array_from_vec(std::move(any_held)), array_from_vec(std::move(tag)), array_from_vec(std::move(tags)),
              array_from_vec(std::move(tag_words_hi)), array_from_vec(std::move(bytes))};
  return tuple_of({r[0].get(), r[1].get(), r[2].get(), r[3].get(), r[4].get(), r[5].get(), r[6].get(), r[7].get()})
      .release();
}
VH_PROBE(slot_weight_fields, "slot_weight_fields(rows, region_values, held_fractions)");

}  // namespace
}  // namespace vh::probe

// Probe entries of the head-mesh code: the native searches without the module functions'
// checks, the half pairs, the weighted pick, the integer hash and spread_spots with unchecked
// vertex numbers.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "core/hash.hpp"
#include "core/parallel.hpp"
#include "geometry/kdtree/batch.hpp"
#include "geometry/kdtree/kdtree.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "probe/probe.hpp"
#include "geometry/random/random.hpp"
#include "strands/head.hpp"
#include "strands/head_py.hpp"
#include "strands/spots.hpp"
#include "strands/surface.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;
using namespace vh::strands;

// PyTuple_SET_ITEM steals a reference, so Py_NewRef gives the tuple its own reference to each item
// and the caller's Refs keep theirs. An empty list gives an empty tuple.
Ref pack(std::initializer_list<PyObject*> items) {
  Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (PyObject* o : items) PyTuple_SET_ITEM(t.get(), i++, Py_NewRef(o));
  return t;
}

// Rows of nine doubles are viewed as TriCorners in place; the span points into the array's memory
// and is valid only while `a` lives.
std::span<const TriCorners> corner_rows(const Array<double, 2>& a) {
  auto r = rows_from_array<double, 9>(a);
  return {reinterpret_cast<const TriCorners*>(r.data()), r.size()};
}
// Rows of six doubles are viewed as UvCorners in place, under the same lifetime rule as
// corner_rows.
std::span<const UvCorners> uv_rows(const Array<double, 2>& a) {
  auto r = rows_from_array<double, 6>(a);
  return {reinterpret_cast<const UvCorners*>(r.data()), r.size()};
}

// nearest_triangle_search without the candidate check: (triangle, weights, distance).
PyObject* head_nearest_search(Call& c) {
  auto points = c.array<double, 2>(0);
  auto corners = c.array<double, 2>(1);
  auto centres = c.array<double, 2>(2);
  const std::uint64_t k = c.u64(3);
  // The span from corner_rows points into `corners`, which lives through the search.
  auto hits = nearest_triangle_search(points_from_array(points), corner_rows(corners), points_from_array(centres), k);
  Buf<std::int64_t> t(hits.size());
  Buf<P3> w(hits.size());
  Buf<double> d(hits.size());
  // The comma expressions fill the triangle, weights and distance buffers for hit `i`.
  for (std::size_t i = 0; i < hits.size(); ++i) t[i] = hits[i].triangle, w[i] = hits[i].weights, d[i] = hits[i].distance;
  Ref a = array_from_vec(std::move(t)), b = array_from_rows(std::move(w)), e = array_from_vec(std::move(d));
  return pack({a.get(), b.get(), e.get()}).release();
}
VH_PROBE(head_nearest_search, "head_nearest_search(points, corners, centres, k)");

// nearest_triangle_candidates over an explicit list of triangle numbers.
PyObject* head_nearest_candidates(Call& c) {
  auto point = c.array<double, 1>(0);
  auto corners = c.array<double, 2>(1);
  auto cand = c.array<std::int64_t, 1>(2);
  auto p = contiguous(point);
  // The query must be a single point of exactly three values.
  if (p.size() != 3) value_error("Expected 3 values");
  vec<kd::KdNeighbour> list;
  // Each candidate number is cast to uint32 and given distance 0.0.
  for (std::int64_t v : contiguous(cand)) list.push_back({0.0, static_cast<std::uint32_t>(v)});
  SurfaceHit h = nearest_triangle_candidates(P3{p[0], p[1], p[2]}, corner_rows(corners), list);
  // The result is returned as (triangle, (w0, w1, w2), distance).
  return Py_BuildValue("(I(ddd)d)", h.triangle, h.weights[0], h.weights[1], h.weights[2], h.distance);
}
VH_PROBE(head_nearest_candidates, "head_nearest_candidates(point, corners, candidates)");

// uv_triangle_search (clamped or not) without the candidate check: (triangle, weights).
PyObject* head_uv_search(Call& c) {
  auto points = c.array<double, 2>(0);
  auto corners = c.array<double, 2>(1);
  auto centres = c.array<double, 2>(2);
  const std::uint64_t k = c.u64(3);
  const bool clamped = c.boolean(4);
  // The points and centres here are rows of two values.
  auto q = rows_from_array<double, 2>(points);
  auto cen = rows_from_array<double, 2>(centres);
  Buf<UvHit> hits;
  // The clamped search needs a kd tree over the centres, built here for each call; the unclamped
  // search takes the centres alone.
  if (clamped) {
    kd::KdTree tree = centre_tree(cen);
    hits = uv_triangle_search_clamped(q, uv_rows(corners), tree, cen, k);
  } else {
    hits = uv_triangle_search(q, uv_rows(corners), cen, k);
  }
  Buf<std::int64_t> t(hits.size());
  Buf<P3> w(hits.size());
  // The comma expression fills the triangle and weights buffers for hit `i`.
  for (std::size_t i = 0; i < hits.size(); ++i) t[i] = hits[i].triangle, w[i] = hits[i].weights;
  Ref a = array_from_vec(std::move(t)), b = array_from_rows(std::move(w));
  return pack({a.get(), b.get()}).release();
}
VH_PROBE(head_uv_search, "head_uv_search(points, corners, centres, k, clamped)");

PyObject* f16_pairs(Call& c) {
  auto u = c.array<double, 1>(0);
  auto v = c.array<double, 1>(1);
  auto us = contiguous(u), vs = contiguous(v);
  // The values pair by index, so both arrays must have the same length.
  if (us.size() != vs.size()) value_error("u and v differ in length");
  Buf<std::uint32_t> out(us.size());
  // Each (u, v) pair becomes one uint32 through bary_to_f16_pair.
  for (std::size_t i = 0; i < us.size(); ++i) out[i] = bary_to_f16_pair(us[i], vs[i]);
  return array_from_vec(std::move(out)).release();
}
VH_PROBE(f16_pairs, "f16_pairs(u, v)");

// `count` weighted picks from the stream at `state`: (picks, state after).
PyObject* weighted_picks(Call& c) {
  auto cum = c.array<double, 1>(0);
  std::uint64_t state = c.u64(1);
  // `n` is the number of picks requested.
  const std::size_t n = static_cast<std::size_t>(c.u64(2));
  auto w = contiguous(cum);
  Buf<std::int64_t> out(n);
  // Each pick advances `state`, and the final state is returned so that a caller can continue the
  // same stream.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int64_t>(rnd::weighted_pick(w, state));
  Ref a = array_from_vec(std::move(out));
  Ref s = check(PyLong_FromUnsignedLongLong(state));
  return pack({a.get(), s.get()}).release();
}
VH_PROBE(weighted_picks, "weighted_picks(cumulative, state, count)");

// Returns rnd::mix64 of argument 0 as a Python int.
PyObject* mix64(Call& c) { return PyLong_FromUnsignedLongLong(rnd::mix64(c.u64(0))); }
VH_PROBE(mix64, "mix64(z)");

// The hash of an int64 row of 1 to 3 values.
PyObject* int_hash(Call& c) {
  auto a = c.array<std::int64_t, 1>(0);
  auto v = contiguous(a);
  // The overload is chosen by length: [4, 7] is hashed as a pair and [4, 7, 9] as a 3-array.
  std::size_t h = 0;
  if (v.size() == 1) h = IntHash{}(v[0]);
  else if (v.size() == 2) h = IntHash{}(std::pair<std::int64_t, std::int64_t>(v[0], v[1]));
  else if (v.size() == 3) h = IntHash{}(std::array<std::int64_t, 3>{v[0], v[1], v[2]});
  else value_error("Expected 1 to 3 values");
  return PyLong_FromSize_t(h);
}
VH_PROBE(int_hash, "int_hash(key)");

// spread_spots with the triangles unchecked (a vertex past the flags or points faults).
PyObject* spread_spots_raw(Call& c) {
  auto points = c.array<double, 2>(0);
  auto triangles = c.array<std::int64_t, 2>(1);
  auto covered = c.array<std::uint8_t, 1>(2);
  const std::uint64_t count = c.u64(3), seed = c.u64(4);
  vec<Tri> tris;
  // The vertex numbers are cast to uint32 as they stand, with no range check.
  for (const auto& r : rows_from_array<std::int64_t, 3>(triangles))
    tris.push_back(Tri{static_cast<std::uint32_t>(r[0]), static_cast<std::uint32_t>(r[1]), static_cast<std::uint32_t>(r[2])});
  // The GIL is released for the spread; the points and flags are read in place from their arrays.
  HeadSpots s = nogil([&] { return spread_spots(points_from_array(points), tris, contiguous(covered), count, seed); });
  Ref p = array_from_rows(std::move(s.positions)), n = array_from_rows(std::move(s.normals));
  return pack({p.get(), n.get()}).release();
}
VH_PROBE(spread_spots_raw, "spread_spots_raw(points, triangles, covered, count, seed)");

}  // namespace
}  // namespace vh::probe


namespace vh::probe {
namespace {
using namespace vh::py;
using namespace vh::strands;

// The fields of a BoundRoots: (half_pairs, vertex_triples, used_vertices, uvs, lod0_weights),
// the per-level fields as lists of arrays.
PyObject* bound_roots_fields(Call& c) {
  // Argument 0 is turned into the bound roots; each level adds one array to each of the three
  // lists.
  auto b = vh::strands::py::bound_roots_arg(c, 0);
  Ref pairs = check(PyList_New(0)), triples = check(PyList_New(0)), used = check(PyList_New(0));
  for (std::size_t l = 0; l < b->levels(); ++l) {
    Buf<std::uint32_t> p(b->half_pairs[l].size());
    std::copy(b->half_pairs[l].begin(), b->half_pairs[l].end(), p.begin());
    Buf<std::array<std::uint16_t, 3>> t(b->vertex_triples[l].size());
    std::copy(b->vertex_triples[l].begin(), b->vertex_triples[l].end(), t.begin());
    Buf<std::uint16_t> u(b->used_vertices[l].size());
    std::copy(b->used_vertices[l].begin(), b->used_vertices[l].end(), u.begin());
    Ref pa = array_from_vec(std::move(p));
    // Each vertex triple of three uint16 values makes one row of a (t, 3) uint16 array.
    npy_intp dims[2] = {static_cast<npy_intp>(t.size()), 3};
    std::size_t tn = t.size();
    // t.release() hands the buffer to array_from_memory. An empty level passes null, so the shape
    // is (0, 3).
    Ref ta = array_from_memory(tn ? t.release() : nullptr, 2, dims, NPY_UINT16);
    Ref ua = array_from_vec(std::move(u));
    if (PyList_Append(pairs.get(), pa.get()) < 0 || PyList_Append(triples.get(), ta.get()) < 0 ||
        PyList_Append(used.get(), ua.get()) < 0)
      throw PyErrorSet{};
  }
  // The uvs and lod0 weights are copied once, outside the level loop.
  Buf<P2> uv(b->uvs.size());
  std::copy(b->uvs.begin(), b->uvs.end(), uv.begin());
  Buf<P3> w(b->lod0_weights.size());
  std::copy(b->lod0_weights.begin(), b->lod0_weights.end(), w.begin());
  Ref uva = array_from_rows(std::move(uv)), wa = array_from_rows(std::move(w));
  return pack({pairs.get(), triples.get(), used.get(), uva.get(), wa.get()}).release();
}
VH_PROBE(bound_roots_fields, "bound_roots_fields(bound)");

}  // namespace
}  // namespace vh::probe


namespace vh::probe {
namespace {
using namespace vh::py;

// Only the candidate search of StrandHead.nearest (the tree part, for the benchmark's share):
// the number of candidates found.
PyObject* head_tree_search(Call& c) {
  // Argument 0 is turned into the strand head.
  auto head = vh::strands::py::strand_head_arg(c, 0);
  auto points = c.array<double, 2>(1);
  // `k` is capped at the number of centres, so k = 10 with 6 centres searches for 6.
  const std::size_t k = std::min<std::size_t>(c.u64(2), head->centres.size());
  auto q = points_from_array(points);
  const strands::StrandHead& h = *head;
  std::atomic<std::size_t> found{0};
  nogil([&] {
    // With `k` at zero, nothing is searched and the count stays 0.
    if (k == 0) return;
    // An empty order means the queries are visited in the order given.
    const vec<std::uint32_t> order = kd::visit_order(h.tree, q, true);
    par::for_ranges(q.size(), [&](std::size_t b, std::size_t e) {
      // Each range has its own neighbour list of `k` slots, reused for every query in that range.
      vec<kd::KdNeighbour> list(k);
      std::size_t sum = 0;
      for (std::size_t r = b; r < e; ++r) {
        std::size_t len = 0;
        // The radius is infinite, so `len` is the number of neighbours that kd_nearest writes into
        // the list.
        kd::kd_nearest(std::span<const P3>(h.centres), h.tree, q[order.empty() ? r : order[r]],
                       std::numeric_limits<double>::infinity(), list.data(), k, len);
        sum += len;
      }
      // Each range adds to the shared atomic total once, after its loop ends.
      found += sum;
    }, 64);
  });
  return PyLong_FromSize_t(found.load());
}
VH_PROBE(head_tree_search, "head_tree_search(head, points, k)");

}  // namespace
}  // namespace vh::probe

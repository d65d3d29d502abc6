// Probe entries of the shared geometry: the kd-tree's structure and single queries, the batch
// members that Python cannot reach, the numeric helpers and the RBF factors.
#include <cstring>
#include <string>

#include "geometry/kdtree/batch.hpp"
#include "geometry/kdtree/kdtree.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "probe/probe.hpp"
#include "geometry/random/random.hpp"
#include "geometry/rbf/rbf.hpp"
#include "geometry/vectors/vectors.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;
using kd::D24;

// Views a (n, 24) array as n descriptor rows.
std::span<const D24> rows24(const Array<double, 2>& a) { return rows_from_array<double, 24>(a); }

// Copies rows * cols values from p into a 2-D array; with zero rows the loop never reads p, so a
// null p is allowed.
template <class T>
Ref flat_array(const T* p, std::size_t rows, std::size_t cols) {
  Buf<T> b(rows * cols);
  for (std::size_t i = 0; i < rows * cols; ++i) b[i] = p[i];
  return array_from_flat(std::move(b), rows, cols);
}

// Sizes are returned to Python as int64.
Ref size_array(const Buf<std::size_t>& v) {
  Buf<std::int64_t> b(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) b[i] = static_cast<std::int64_t>(v[i]);
  return array_from_vec(std::move(b));
}
Ref size_array(const vec<std::size_t>& v) {
  Buf<std::int64_t> b(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) b[i] = static_cast<std::int64_t>(v[i]);
  return array_from_vec(std::move(b));
}

// The column count chooses the tree's row width; any width other than 2, 3 or 24 raises.
kd::KdTree tree_of(const Array<double, 2>& pts) {
  switch (pts.dim(1)) {
    case 2: return kd::kd_tree_new(rows_from_array<double, 2>(pts));
    case 3: return kd::kd_tree_new(rows_from_array<double, 3>(pts));
    case 24: return kd::kd_tree_new(rows24(pts));
    default: value_error("Expected 2, 3 or 24 columns");
  }
}

// (indices, nodes): nodes as a list of ("leaf", start, end) or ("split", left, right, axis, value).
PyObject* kd_structure(Call& c) {
  auto pts = c.array<double, 2>(0);
  kd::KdTree t = tree_of(pts);
  Buf<std::int64_t> idx(t.indices.size());
  for (std::size_t i = 0; i < t.indices.size(); ++i) idx[i] = t.indices[i];
  Ref ia = array_from_vec(std::move(idx));
  Ref nodes = check(PyList_New(static_cast<Py_ssize_t>(t.nodes.size())));
  for (std::size_t i = 0; i < t.nodes.size(); ++i) {
    const kd::KdNode& nd = t.nodes[i];
    // A split node gives its left child as i + 1, the node stored right after it; only the right
    // index comes from the node itself.
    PyObject* o = nd.is_leaf() ? Py_BuildValue("(sII)", "leaf", nd.start(), nd.end())
                               : Py_BuildValue("(sIIId)", "split", unsigned(i + 1), nd.right(), unsigned(nd.axis), nd.value);
    if (o == nullptr) throw PyErrorSet{};
    PyList_SET_ITEM(nodes.get(), static_cast<Py_ssize_t>(i), o);
  }
  // Cross-checks the closed-form node count against the nodes the build actually made; a mismatch
  // is reported as a fault.
  if (kd::kd_node_count(t.size()) != t.nodes.size()) fault("node count formula disagrees with the build");
  return PyTuple_Pack(2, ia.get(), nodes.get());
}
VH_PROBE(kd_structure, "kd_structure(points)");

// Single kd_nearest per query row on the calling thread: (distance2 (m, k), points (m, k), lens (m,)).
// Unfilled slots hold +inf and -1. `bound` is ignored for 24 columns.
PyObject* kd_nearest_rows(Call& c) {
  auto pts = c.array<double, 2>(0);
  auto qs = c.array<double, 2>(1);
  const std::size_t k = static_cast<std::size_t>(c.i64(2));
  const double bound = c.f64(3);
  kd::KdTree t = tree_of(pts);
  const std::size_t m = static_cast<std::size_t>(qs.dim(0));
  // Slots are prefilled so that those past len keep +inf and -1. With k = 5 and only 3 points in
  // range, the last two slots of that row stay unfilled.
  Buf<double> d(m * k, std::numeric_limits<double>::infinity());
  Buf<std::int64_t> p(m * k, -1);
  Buf<std::int64_t> lens(m, 0);
  // One scratch list of k neighbours is reused for every query. kd_nearest fills its first len
  // entries.
  vec<kd::KdNeighbour> list(k);
  for (std::size_t i = 0; i < m; ++i) {
    std::size_t len = 0;
    // The 24-column call takes no bound, which is why `bound` has no effect there.
    if (pts.dim(1) == 2)
      kd::kd_nearest(rows_from_array<double, 2>(pts), t, rows_from_array<double, 2>(qs)[i], bound, list.data(), k, len);
    else if (pts.dim(1) == 3)
      kd::kd_nearest(rows_from_array<double, 3>(pts), t, rows_from_array<double, 3>(qs)[i], bound, list.data(), k, len);
    else
      kd::kd_nearest(rows24(pts), t, rows24(qs)[i], list.data(), k, len);
    lens[i] = static_cast<std::int64_t>(len);
    for (std::size_t j = 0; j < len; ++j) {
      d[i * k + j] = list[j].distance2;
      p[i * k + j] = list[j].point;
    }
  }
  Ref a = array_from_flat(std::move(d), m, k), b = array_from_flat(std::move(p), m, k), l = array_from_vec(std::move(lens));
  return PyTuple_Pack(3, a.get(), b.get(), l.get());
}
VH_PROBE(kd_nearest_rows, "kd_nearest_rows(points, queries, k, bound)");

// kd_nearest_hinted per query row (3 or 24 columns) from the given starts.
PyObject* kd_hinted(Call& c) {
  auto pts = c.array<double, 2>(0);
  auto qs = c.array<double, 2>(1);
  auto st = c.array<std::int64_t, 1>(2);
  kd::KdTree t = tree_of(pts);
  auto starts = contiguous(st);
  Buf<std::size_t> out(starts.size());
  for (std::size_t i = 0; i < starts.size(); ++i) {
    // Each start is passed as a hint for its own query row; the result is one index per query.
    std::size_t s = static_cast<std::size_t>(starts[i]);
    out[i] = pts.dim(1) == 24 ? kd::kd_nearest_hinted(rows24(pts), t, rows24(qs)[i], s)
                              : kd::kd_nearest_hinted(rows_from_array<double, 3>(pts), t,
                                                      rows_from_array<double, 3>(qs)[i], s);
  }
  return size_array(out).release();
}
VH_PROBE(kd_hinted, "kd_hinted(points, queries, starts)");

// kd_within of one query in the order of the visits (2 or 3 columns).
PyObject* kd_within_order(Call& c) {
  auto pts = c.array<double, 2>(0);
  auto q = c.array<double, 1>(1);
  const double bound = c.f64(2);
  kd::KdTree t = tree_of(pts);
  auto qv = contiguous(q);
  Buf<std::int64_t> out;
  // Indices are appended in the order kd_within visits them, so the output shows the traversal
  // order rather than any sorted order.
  auto visit = [&](std::uint32_t i) { out.push_back(i); };
  // Any column count other than 2 takes the 3-column path.
  if (pts.dim(1) == 2)
    kd::kd_within(rows_from_array<double, 2>(pts), t, P2{qv[0], qv[1]}, bound, visit);
  else
    kd::kd_within(rows_from_array<double, 3>(pts), t, P3{qv[0], qv[1], qv[2]}, bound, visit);
  return array_from_vec(std::move(out)).release();
}
VH_PROBE(kd_within_order, "kd_within_order(points, query, bound)");

// kd_any_within per query row (2 or 3 columns): 1 when some point lies within the bound.
PyObject* kd_any_within(Call& c) {
  auto pts = c.array<double, 2>(0);
  auto qs = c.array<double, 2>(1);
  const double bound = c.f64(2);
  kd::KdTree t = tree_of(pts);
  const std::size_t m = static_cast<std::size_t>(qs.dim(0));
  Buf<std::int64_t> out(m);
  // Each query row gets 1 or 0 from kd_any_within on the same tree.
  for (std::size_t i = 0; i < m; ++i)
    out[i] = pts.dim(1) == 2 ? kd::kd_any_within(rows_from_array<double, 2>(pts), t, rows_from_array<double, 2>(qs)[i], bound)
                             : kd::kd_any_within(rows_from_array<double, 3>(pts), t, rows_from_array<double, 3>(qs)[i], bound);
  return array_from_vec(std::move(out)).release();
}
VH_PROBE(kd_any_within, "kd_any_within(points, queries, bound)");

PyObject* descriptor_distance24(Call& c) {
  auto a = c.array<double, 1>(0);
  auto b = c.array<double, 1>(1);
  auto av = contiguous(a), bv = contiguous(b);
  // Both inputs must hold exactly 24 values before they are copied into fixed descriptors.
  if (av.size() != 24 || bv.size() != 24) value_error("Expected 24 values");
  D24 x, y;
  std::memcpy(x.data(), av.data(), sizeof x);
  std::memcpy(y.data(), bv.data(), sizeof y);
  return PyFloat_FromDouble(kd::descriptor_distance24(x, y));
}
VH_PROBE(descriptor_distance24, "descriptor_distance24(a, b)");

// The single-answer batch members over a tree of `points` (reference rows = the same rows).
// member: "hinted24" (extra: hints), "nearest24", "index", "distance", "far" (extra: skip bytes,
// limit2), "closeness", "clearance" (extra: (c, 9) capsules).
PyObject* kd_batch(Call& c) {
  // A member that is not a string gives an empty name here, which no branch matches.
  std::string member = PyUnicode_AsUTF8(c.raw(0)) ? PyUnicode_AsUTF8(c.raw(0)) : "";
  auto pts = c.array<double, 2>(1);
  auto qs = c.array<double, 2>(2);
  kd::KdTree t = tree_of(pts);
  // The two 24-column members read descriptor rows; every other member reads the points as
  // 3-column rows.
  if (member == "hinted24" || member == "nearest24") {
    auto rows = rows24(pts);
    auto q = rows24(qs);
    if (member == "nearest24") return size_array(nogil([&] { return kd::kd_nearest_batch(rows, t, q); })).release();
    auto h = c.array<std::int64_t, 1>(3);
    auto hv = contiguous(h);
    vec<std::size_t> hints(hv.begin(), hv.end());
    return size_array(nogil([&] { return kd::kd_nearest_hinted_batch(rows, t, q, hints); })).release();
  }
  auto rows = rows_from_array<double, 3>(pts);
  auto q = rows_from_array<double, 3>(qs);
  if (member == "index") return size_array(nogil([&] { return kd::kd_nearest_index_batch(rows, t, q); })).release();
  if (member == "distance") {
    // The tree's own rows are passed as the reference rows.
    auto r = nogil([&] { return kd::kd_nearest_distance_batch(rows, t, rows, q); });
    Buf<double> d(r.size());
    Buf<std::size_t> i(r.size());
    for (std::size_t j = 0; j < r.size(); ++j) {
      d[j] = r[j].distance;
      i[j] = r[j].index;
    }
    Ref a = array_from_vec(std::move(d)), b = size_array(i);
    return PyTuple_Pack(2, a.get(), b.get());
  }
  if (member == "far") {
    auto s = c.array<std::uint8_t, 1>(3);
    double limit2 = c.f64(4);
    auto sv = contiguous(s);
    // skip holds one byte per entry and limit2 is passed through unchanged. The result bytes
    // become bools, with any nonzero byte read as True.
    auto r = nogil([&] { return kd::kd_far_flag_batch(rows, t, rows, q, sv, limit2); });
    Buf<bool> b(r.size());
    for (std::size_t j = 0; j < r.size(); ++j) b[j] = r[j] != 0;
    return array_from_vec(std::move(b)).release();
  }
  if (member == "closeness") return array_from_vec(nogil([&] { return kd::kd_closeness_weight_batch(rows, t, rows, q); })).release();
  if (member == "clearance") {
    auto caps = c.array<double, 2>(3);
    auto cr = rows_from_array<double, 9>(caps);
    // Each 9-double capsule row is reinterpreted in place as a CapsuleRecord.
    std::span<const kd::CapsuleRecord> cs(reinterpret_cast<const kd::CapsuleRecord*>(cr.data()), cr.size());
    return array_from_vec(nogil([&] { return kd::kd_clearance_batch(rows, t, rows, q, cs); })).release();
  }
  // The fall-through for any member name not matched above.
  value_error("Unknown batch member");
}
VH_PROBE(kd_batch, "kd_batch(member, points, queries, extra=None, extra2=None)");

// --- numeric helpers -------------------------------------------------------------------------

PyObject* splitmix_draws(Call& c) {
  // The state advances with each draw and is returned in its final form, so a second call can
  // continue the sequence. A count of 0 gives an empty array and the state unchanged.
  std::uint64_t state = c.u64(0);
  std::size_t n = static_cast<std::size_t>(c.i64(1));
  Buf<std::uint64_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = rnd::splitmix64(state);
  Ref a = array_from_vec(std::move(out));
  Ref s = check(PyLong_FromUnsignedLongLong(state));
  return PyTuple_Pack(2, a.get(), s.get());
}
VH_PROBE(splitmix_draws, "splitmix_draws(state, count)");

PyObject* random_permutation(Call& c) {
  std::uint64_t state = c.u64(0);
  // The state returned is the value of `state` after the call.
  auto r = rnd::random_permutation(state, static_cast<std::size_t>(c.i64(1)));
  Ref a = size_array(r);
  Ref s = check(PyLong_FromUnsignedLongLong(state));
  return PyTuple_Pack(2, a.get(), s.get());
}
VH_PROBE(random_permutation, "random_permutation(state, n)");

PyObject* random_sample(Call& c) {
  std::uint64_t state = c.u64(0);
  auto r = rnd::random_sample(state, static_cast<std::size_t>(c.i64(1)), static_cast<std::size_t>(c.i64(2)));
  Ref a = size_array(r);
  Ref s = check(PyLong_FromUnsignedLongLong(state));
  return PyTuple_Pack(2, a.get(), s.get());
}
VH_PROBE(random_sample, "random_sample(state, n, k)");

PyObject* prefix_offsets(Call& c) {
  auto a = c.array<std::int64_t, 1>(0);
  auto v = contiguous(a);
  // Counts are converted from int64 to size_t before the offsets are taken.
  vec<std::size_t> counts(v.begin(), v.end());
  return size_array(vh::prefix_offsets(counts)).release();
}
VH_PROBE(prefix_offsets, "prefix_offsets(counts)");

PyObject* shortest_arc(Call& c) {
  auto a = c.array<double, 1>(0);
  auto b = c.array<double, 1>(1);
  auto av = contiguous(a), bv = contiguous(b);
  if (av.size() != 3 || bv.size() != 3) value_error("Expected 3 values");
  // The four components of the rotation are returned in their stored order.
  P4 q = shortest_arc_rotation(P3{av[0], av[1], av[2]}, P3{bv[0], bv[1], bv[2]});
  return Py_BuildValue("(dddd)", q[0], q[1], q[2], q[3]);
}
VH_PROBE(shortest_arc, "shortest_arc(a, b)");

PyObject* triangle_corners(Call& c) {
  auto v = c.array<double, 2>(0);
  auto t = c.array<std::int64_t, 2>(1);
  auto verts = points_from_array(v);
  auto tris = mesh_triangles_from_array(verts.size(), t);
  auto r = triangle_corners_from_mesh(verts, tris);
  // Each triangle's three corners are flattened into 9 values per row, and each centroid into 3
  // values per row. An empty mesh passes a null pointer with zero rows.
  Ref a = flat_array(r.corners.empty() ? nullptr : r.corners.data()->data()->data(), r.corners.size(), 9);
  Ref b = flat_array(r.centroids.empty() ? nullptr : r.centroids.data()->data(), r.centroids.size(), 3);
  return PyTuple_Pack(2, a.get(), b.get());
}
VH_PROBE(triangle_corners, "triangle_corners(vertices, triangles)");

PyObject* percentile(Call& c) {
  auto a = c.array<double, 1>(0);
  double p = c.f64(1);
  auto v = contiguous(a);
  vec<double> values(v.begin(), v.end());
  return PyFloat_FromDouble(vh::percentile(values, p));
}
VH_PROBE(percentile, "percentile(values, p)");

// (lu (N, N) with element [i, j] = factor (i, j), pivots (N,)).
PyObject* rbf_factors(Call& c) {
  auto a = c.array<double, 2>(0);
  auto rows = points_from_array(a);
  auto f = nogil([&] { return rbf::rbf_factorise(rows); });
  const std::size_t n = f.size;
  Buf<double> lu(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) lu[i * n + j] = f.lu[i + j * n];
  Ref l = array_from_flat(std::move(lu), n, n);
  Buf<std::size_t> piv(n);
  for (std::size_t i = 0; i < n; ++i) piv[i] = f.piv[i];
  Ref p = size_array(piv);
  return PyTuple_Pack(2, l.get(), p.get());
}
VH_PROBE(rbf_factors, "rbf_factors(controls)");

}  // namespace
}  // namespace vh::probe

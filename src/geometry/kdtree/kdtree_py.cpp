// Python class PointTree: nearest neighbours and radius searches over a fixed set of 2-D or
// 3-D points (its own copy of the rows plus a KdTree over them).
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/numeric.hpp"
#include "geometry/kdtree/batch.hpp"
#include "geometry/kdtree/kdtree.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "lib/classes.hpp"

namespace {
using namespace vh;
using namespace vh::py;

// Query batches of at least this many rows run on the worker pool.
constexpr std::size_t kParallelRows = 1024;

struct PointTreeNative {
  int dim = 3;
  vec<P2> p2;  // the copy of the rows, input order (2-D trees)
  vec<P3> p3;  // the copy of the rows, input order (3-D trees)
  kd::KdTree tree;

  std::size_t size() const { return tree.size(); }
};

template <class Row>
vec<Row> copy_rows(std::span<const Row> rows) {
  return vec<Row>(rows.begin(), rows.end());
}

VH_CLASS(PointTree);

PyObject* PointTree_new(Call& c) {
  auto points = c.array<double, 2>(0);
  const npy_intp cols = points.dim(1);
  if (cols != 2 && cols != 3) value_error("Points must have 2 or 3 columns");
  PointTreeNative t;
  t.dim = static_cast<int>(cols);
  // The interpreter lock stays held: the copy and the build are quick next to the queries.
  if (cols == 2) {
    auto rows = rows_from_array<double, 2>(points);
    if (rows.size() > std::numeric_limits<std::uint32_t>::max()) value_error("A tree holds fewer than 2^32 points");
    t.p2 = copy_rows(rows);
    t.tree = kd::kd_tree_new(std::span<const P2>(t.p2));
  } else {
    auto rows = rows_from_array<double, 3>(points);
    if (rows.size() > std::numeric_limits<std::uint32_t>::max()) value_error("A tree holds fewer than 2^32 points");
    t.p3 = copy_rows(rows);
    t.tree = kd::kd_tree_new(std::span<const P3>(t.p3));
  }
  return new_instance(PointTree_class, std::move(t));
}
VH_CONSTRUCTOR(PointTree, "PointTree(points)");

template <class Row>
PyObject* query_rows(const PointTreeNative& t, std::span<const Row> tree_rows, std::span<const Row> q,
                     std::size_t k, double bound) {
  const std::size_t m = q.size();
  std::size_t slots;
  if (mul_overflows(m, k, &slots)) value_error("k is too large for the number of points");
  // k is a dimension of the results even without query rows: one row of k slots must fit too.
  check_allocation(std::max(slots, k), sizeof(double) + sizeof(std::int64_t),
                   "k times the number of points is too large");
  Buf<double> dist;
  Buf<std::int64_t> idx;
  nogil([&] {
    // Every slot is written by its own row: the neighbours, then (+inf, n) in the rest.
    dist = Buf<double>(slots);
    idx = Buf<std::int64_t>(slots);
    kd::kd_nearest_batch_filled(tree_rows, t.tree, q, k, bound, dist.data(), idx.data(), m >= kParallelRows);
  });
  Ref d, i;
  if (k == 1) {
    d = array_from_vec(std::move(dist));
    i = array_from_vec(std::move(idx));
  } else {
    d = array_from_flat(std::move(dist), m, k);
    i = array_from_flat(std::move(idx), m, k);
  }
  return PyTuple_Pack(2, d.get(), i.get());
}

PyObject* PointTree_query(Call& c) {
  auto self = borrow<PointTreeNative>(c.self());
  auto points = c.array<double, 2>(0);
  std::uint64_t k = c.raw(1) != nullptr ? c.u64(1) : 1;
  double reach = c.raw(2) != nullptr ? c.f64(2) : std::numeric_limits<double>::infinity();
  if (k == 0) value_error("k must be at least 1");
  // A NaN reach finds nothing (as in within), instead of a bound that no comparison honours.
  const double bound = reach >= 0 ? reach * reach : -1.0;
  const PointTreeNative& t = *self;
  if (t.dim == 2) return query_rows<P2>(t, t.p2, rows_from_array<double, 2>(points), k, bound);
  return query_rows<P3>(t, t.p3, rows_from_array<double, 3>(points), k, bound);
}
VH_METHOD(PointTree, query, "query($self, points, k=1, reach=...)");

// `reach` of within: a float (one reach for every point), or a one-dimensional float64 array
// (one reach per point, copied). A failed array conversion raises its own error, without a note.
struct Reach {
  vec<double> values;
  bool per_point = false;
};
Reach within_reach(PyObject* o) {
  const bool array = PyArray_Check(o) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(o)) > 0;
  if (!array) {
    double v = PyFloat_AsDouble(o);
    if (!(v == -1.0 && PyErr_Occurred())) return Reach{vec<double>(1, v), false};
    PyErr_Clear();
  }
  auto a = extract<double, 1>(o);
  auto s = contiguous(a);
  return Reach{vec<double>(s.begin(), s.end()), true};
}

PyObject* list_of_lists(const kd::WithinLists& w) {
  const std::size_t m = w.items();
  Ref out = check(PyList_New(static_cast<Py_ssize_t>(m)));
  for (std::size_t i = 0; i < m; ++i) {
    std::size_t b = w.offsets[i], e = w.offsets[i + 1];
    PyObject* inner = PyList_New(static_cast<Py_ssize_t>(e - b));
    if (inner == nullptr) throw PyErrorSet{};
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), inner);
    for (std::size_t j = b; j < e; ++j) {
      PyObject* v = PyLong_FromUnsignedLong(w.points[j]);
      if (v == nullptr) throw PyErrorSet{};
      PyList_SET_ITEM(inner, static_cast<Py_ssize_t>(j - b), v);
    }
  }
  return out.release();
}

template <class Row>
PyObject* within_rows(const PointTreeNative& t, std::span<const Row> tree_rows, std::span<const Row> q,
                      const Reach& reach) {
  const std::size_t m = q.size();
  if (reach.per_point && reach.values.size() != m) value_error("Give one reach, or one for every point");
  auto lists = nogil([&] {
    return kd::kd_within_batch(tree_rows, t.tree, q, std::span<const double>(reach.values), m >= kParallelRows);
  });
  return list_of_lists(lists);
}

PyObject* PointTree_within(Call& c) {
  auto self = borrow<PointTreeNative>(c.self());
  auto points = c.array<double, 2>(0);
  const PointTreeNative& t = *self;
  std::span<const P2> q2;
  std::span<const P3> q3;
  if (t.dim == 2)
    q2 = rows_from_array<double, 2>(points);
  else
    q3 = rows_from_array<double, 3>(points);
  const Reach reach = within_reach(c.raw(1));
  if (t.dim == 2) return within_rows<P2>(t, t.p2, q2, reach);
  return within_rows<P3>(t, t.p3, q3, reach);
}
VH_METHOD(PointTree, within, "within($self, points, reach)");

}  // namespace

// Python entries of the guide checks: cloth_ladders and cloth_guide_fault.
#include "cloth/guides/checks.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "lib/convert.hpp"

namespace {
using namespace vh;
using namespace vh::py;

// `edges`: a sequence of items that are sequences of two non-negative integers.
vec<std::array<std::uint64_t, 2>> edge_pairs(PyObject* o) {
  vec<std::array<std::uint64_t, 2>> out;
  out.reserve(reserve_hint(o));
  for_each_item(o, [&](PyObject* item) {
    // The length is checked up front, and the count below also refuses an item whose iteration
    // yields a different number of values.
    expect_sequence_length(item, 2);
    std::array<std::uint64_t, 2> pair{};
    std::size_t k = 0;
    for_each_item(item, [&](PyObject* value) {
      if (k == 2) sequence_length_error(2, 3);
      pair[k++] = u64_of(value);
    });
    if (k != 2) sequence_length_error(2, k);
    out.push_back(pair);
  });
  return out;
}

PyObject* cloth_ladders(Call& c) {
  auto points = c.array<double, 2>(0);
  auto edges = c.convert(1, edge_pairs);
  auto rooted = c.array<bool, 1>(2);
  const auto rows = points_from_array(points);
  const vec<std::uint8_t> flags = owned_flags(contiguous(rooted));  // decide the pieces' scalp rows
  // These two checks give guide_ladders its preconditions: one flag per edge, and every endpoint
  // below the point count.
  if (flags.size() != edges.size()) value_error("Rooted flags must match edge count");
  for (const auto& e : edges)
    if (e[0] >= rows.size() || e[1] >= rows.size()) value_error("An edge names a point past the count");
  vec<guides::Ladder> ladders = guides::guide_ladders(rows, edges, flags);
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(ladders.size())));
  for (std::size_t i = 0; i < ladders.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), array_from_rows(std::move(ladders[i])).release());
  return list.release();
}
VH_FUNCTION(cloth_ladders, "cloth_ladders(points, edges, rooted)");

PyObject* cloth_guide_fault(Call& c) {
  auto rows = c.array<double, 3>(0);
  // A first dimension of zero passes and yields None, because guide_fault finds no rows.
  if (rows.dim(1) != 2 || rows.dim(2) != 3) value_error("Guide rows must be (rows, 2, 3)");
  const auto g = logical_arg(rows);
  vec<double> copy;
  const auto fault = guides::guide_fault(logical_values(g, copy));
  if (!fault) Py_RETURN_NONE;
  // A sound guide gives None; otherwise the fault text becomes a new str, so the fault is returned
  // rather than raised.
  return PyUnicode_FromString(*fault);
}
VH_FUNCTION(cloth_guide_fault, "cloth_guide_fault(rows)");

}  // namespace

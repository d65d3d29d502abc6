// Probe entries of the radius medians behind the root projection.
#include "cards/radius.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "probe/probe.hpp"

namespace vh::probe {
namespace {
using namespace vh::py;

// radius_medians(queries, rows, values, starts, lists) -> (value pass, list pass) over a tree of
// `rows`: one value per row, and row j's list lists[starts[j] .. starts[j + 1]).
PyObject* radius_medians(Call& c) {
  auto queries_a = c.array<double, 2>(0);
  auto rows_a = c.array<double, 2>(1);
  auto values_a = c.array<double, 1>(2);
  auto starts_a = c.array<std::int64_t, 1>(3);
  auto lists_a = c.array<double, 1>(4);
  const auto queries = points_from_array(queries_a);
  const auto rows = points_from_array(rows_a);
  const auto values = contiguous(values_a);
  const auto starts_i = contiguous(starts_a);
  const auto lists = contiguous(lists_a);
  if (values.size() != rows.size() || starts_i.size() != rows.size() + 1)
    value_error("A value and a list for every row");
  vec<std::size_t> starts(starts_i.size());
  for (std::size_t i = 0; i < starts.size(); ++i) {
    if (starts_i[i] < 0 || static_cast<std::size_t>(starts_i[i]) > lists.size() || (i && starts_i[i] < starts_i[i - 1]))
      value_error("List starts ascend within the lists");
    starts[i] = static_cast<std::size_t>(starts_i[i]);
  }
  auto out = nogil([&] {
    const kd::KdTree tree = kd::kd_tree_new(rows);
    auto a = cards::radius_median_of_values(queries, rows, tree, values);
    auto b = cards::radius_median_of_lists(queries, rows, tree, cards::PointLists{starts, lists});
    return std::make_pair(std::move(a), std::move(b));
  });
  Ref a = array_from_vec(std::move(out.first));
  Ref b = array_from_vec(std::move(out.second));
  return PyTuple_Pack(2, a.get(), b.get());
}
VH_PROBE(radius_medians, "radius_medians(queries, rows, values, starts, lists)");

}  // namespace
}  // namespace vh::probe

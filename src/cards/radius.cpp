#include "cards/radius.hpp"

#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "vectors/vectors.hpp"

namespace vh::cards {
namespace {

constexpr std::size_t kGrain = 64;

// Runs gather(query, scratch) for every query on the pool, each piece reusing one scratch list,
// and writes the median of what was gathered (NaN for nothing).
template <class Gather>
Buf<double> radius_medians(std::size_t n, Gather&& gather) {
  Buf<double> out(n);
  par::for_ranges(n, [&](std::size_t b, std::size_t e) {
    vec<double> scratch;
    for (std::size_t i = b; i < e; ++i) {
      scratch.clear();
      gather(i, scratch);
      out[i] = scratch.empty() ? std::numeric_limits<double>::quiet_NaN() : median_in_place(scratch);
    }
  }, kGrain);
  return out;
}

}  // namespace

Buf<double> radius_median_of_values(std::span<const P3> queries, std::span<const P3> rows, const kd::KdTree& tree,
                                    std::span<const double> values) {
  VH_ASSERT(values.size() >= tree.size() && rows.size() >= tree.size(), "a value for every tree point");
  if (tree.empty()) return Buf<double>(queries.size(), std::numeric_limits<double>::quiet_NaN());
  return radius_medians(queries.size(), [&](std::size_t i, vec<double>& scratch) {
    kd::kd_within(rows, tree, queries[i], kValueReach2, [&](std::uint32_t p) { scratch.push_back(values[p]); });
  });
}

Buf<double> radius_median_of_lists(std::span<const P3> queries, std::span<const P3> rows, const kd::KdTree& tree,
                                   const PointLists& lists) {
  VH_ASSERT(lists.starts.size() > tree.size() && rows.size() >= tree.size(), "a list for every tree point");
  VH_ASSERT(lists.starts.empty() || lists.starts.back() <= lists.values.size(), "lists lie within their values");
  if (tree.empty()) return Buf<double>(queries.size(), std::numeric_limits<double>::quiet_NaN());
  return radius_medians(queries.size(), [&](std::size_t i, vec<double>& scratch) {
    kd::kd_within(rows, tree, queries[i], kListReach2, [&](std::uint32_t p) {
      const std::size_t b = lists.starts[p], e = lists.starts[p + 1];
      VH_ASSERT(b <= e, "list starts ascend");
      scratch.insert(scratch.end(), lists.values.begin() + static_cast<std::ptrdiff_t>(b),
                     lists.values.begin() + static_cast<std::ptrdiff_t>(e));
    });
  });
}

Buf<double> within_radius_candidates(std::span<const P3> rows, const kd::KdTree& tree, const PointLists& lists) {
  const Buf<double> first = radius_median_of_lists(rows, rows, tree, lists);
  return radius_median_of_values(rows, rows, tree, std::span<const double>(first.data(), first.size()));
}

}  // namespace vh::cards

#include "cards/radius.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "core/numeric.hpp"

namespace vh::cards {
namespace {

constexpr std::size_t kGrain = 64;

// Values as their totalOrder keys: sorting the keys as plain integers is sorting the values in
// IEEE totalOrder, and the key gives its value back bit for bit.
inline double from_total_order_key(std::uint64_t k) noexcept {
  return std::bit_cast<double>((k & 0x8000000000000000ull) ? (k & ~0x8000000000000000ull) : ~k);
}

vec<std::uint64_t> total_order_keys(std::span<const double> values) {
  vec<std::uint64_t> keys(values.size());
  par::for_ranges(values.size(), [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) keys[i] = total_order_key(values[i]);
  }, 16384);
  return keys;
}

// The median of the gathered keys (reordered): the middle value, or (a + b) * 0.5 of the two
// middle values.
double median_of_keys(vec<std::uint64_t>& k) {
  const std::size_t n = k.size(), mid = n / 2;
  std::nth_element(k.begin(), k.begin() + static_cast<std::ptrdiff_t>(mid), k.end());
  const double upper = from_total_order_key(k[mid]);
  if (n % 2 == 1) return upper;
  const double lower = from_total_order_key(*std::max_element(k.begin(), k.begin() + static_cast<std::ptrdiff_t>(mid)));
  return (lower + upper) * 0.5;
}

// Runs gather(query, scratch) for every query on the pool, each piece reusing one scratch list,
// and writes the median of what was gathered (NaN for nothing).
template <class Gather>
Buf<double> radius_medians(std::size_t n, Gather&& gather) {
  Buf<double> out(n);
  par::for_ranges(n, [&](std::size_t b, std::size_t e) {
    vec<std::uint64_t> scratch;
    for (std::size_t i = b; i < e; ++i) {
      scratch.clear();
      gather(i, scratch);
      out[i] = scratch.empty() ? std::numeric_limits<double>::quiet_NaN() : median_of_keys(scratch);
    }
  }, kGrain);
  return out;
}

}  // namespace

Buf<double> radius_median_of_values(std::span<const P3> queries, std::span<const P3> rows, const kd::KdTree& tree,
                                    std::span<const double> values) {
  VH_ASSERT(values.size() >= tree.size() && rows.size() >= tree.size(), "a value for every tree point");
  if (tree.empty()) return Buf<double>(queries.size(), std::numeric_limits<double>::quiet_NaN());
  const vec<std::uint64_t> keys = total_order_keys(values.first(tree.size()));
  return radius_medians(queries.size(), [&](std::size_t i, vec<std::uint64_t>& scratch) {
    kd::kd_within(rows, tree, queries[i], kValueReach2, [&](std::uint32_t p) { scratch.push_back(keys[p]); });
  });
}

Buf<double> radius_median_of_lists(std::span<const P3> queries, std::span<const P3> rows, const kd::KdTree& tree,
                                   const PointLists& lists) {
  VH_ASSERT(lists.starts.size() > tree.size() && rows.size() >= tree.size(), "a list for every tree point");
  VH_ASSERT(lists.starts.empty() || lists.starts.back() <= lists.values.size(), "lists lie within their values");
  if (tree.empty()) return Buf<double>(queries.size(), std::numeric_limits<double>::quiet_NaN());
  const vec<std::uint64_t> keys = total_order_keys(lists.values);
  return radius_medians(queries.size(), [&](std::size_t i, vec<std::uint64_t>& scratch) {
    kd::kd_within(rows, tree, queries[i], kListReach2, [&](std::uint32_t p) {
      const std::size_t b = lists.starts[p], e = lists.starts[p + 1];
      VH_ASSERT(b <= e, "list starts ascend");
      scratch.insert(scratch.end(), keys.begin() + static_cast<std::ptrdiff_t>(b),
                     keys.begin() + static_cast<std::ptrdiff_t>(e));
    });
  });
}

Buf<double> within_radius_candidates(std::span<const P3> rows, const kd::KdTree& tree, const PointLists& lists) {
  const Buf<double> first = radius_median_of_lists(rows, rows, tree, lists);
  return radius_median_of_values(rows, rows, tree, std::span<const double>(first.data(), first.size()));
}

}  // namespace vh::cards

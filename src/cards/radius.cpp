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

// Values ranked in IEEE totalOrder: rank[i] is the position of value i's key among the distinct
// keys, so ranks order as the values do and equal values share a rank; gathering and selecting
// 32-bit ranks is cheaper than 64-bit keys.
struct Ranks {
  vec<std::uint32_t> rank;
  vec<std::uint64_t> keys;  // ascending, distinct
};

Ranks ranks_of(std::span<const double> values) {
  VH_ASSERT(values.size() <= std::numeric_limits<std::uint32_t>::max(), "ranked values fit 32 bits");
  Ranks r;
  vec<std::uint64_t> keys = total_order_keys(values);
  r.keys = keys;
  std::sort(r.keys.begin(), r.keys.end());
  r.keys.erase(std::unique(r.keys.begin(), r.keys.end()), r.keys.end());
  r.rank.resize(values.size());
  par::for_ranges(values.size(), [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i)
      r.rank[i] = static_cast<std::uint32_t>(std::lower_bound(r.keys.begin(), r.keys.end(), keys[i]) - r.keys.begin());
  }, 4096);
  return r;
}

// Below this many ranks a plain selection is as quick as the buckets.
constexpr std::size_t kBucketSelect = 64;

// The median of the gathered ranks (reordered) as a value: the middle value, or (a + b) * 0.5 of
// the two middle values. Larger gatherings first count their ranks in at most 256 buckets of
// equal width spanning their smallest to largest rank, then select only among the ranks of the
// buckets that hold the middle positions; every rank of an earlier bucket is smaller, so the
// selected values are the same.
double median_of_ranks(vec<std::uint32_t>& r, const Ranks& ranks, vec<std::uint32_t>& pick) {
  const std::size_t n = r.size(), mid = n / 2;
  const auto value = [&](std::uint32_t x) { return from_total_order_key(ranks.keys[x]); };
  std::uint32_t* sel = r.data();
  std::size_t at = mid, len = n;
  if (n >= kBucketSelect) {
    std::uint32_t lo = r[0], hi = r[0];
    for (const std::uint32_t x : r) {
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
    const unsigned bits = static_cast<unsigned>(std::bit_width(hi - lo));
    const unsigned shift = bits > 8 ? bits - 8 : 0;
    std::uint32_t count[256] = {};
    for (const std::uint32_t x : r) ++count[(x - lo) >> shift];
    // The buckets of positions mid - 1 (or mid for an odd count) and mid; c0 ranks come before the first.
    const std::size_t low = n % 2 == 1 ? mid : mid - 1;
    std::size_t c0 = 0, b0 = 0;
    while (c0 + count[b0] <= low) c0 += count[b0++];
    std::size_t c1 = c0, b1 = b0;
    while (c1 + count[b1] <= mid) c1 += count[b1++];
    pick.clear();
    for (const std::uint32_t x : r) {
      const std::size_t b = (x - lo) >> shift;
      if (b >= b0 && b <= b1) pick.push_back(x);
    }
    sel = pick.data();
    at = mid - c0;
    len = pick.size();
  }
  std::nth_element(sel, sel + at, sel + len);
  const double upper = value(sel[at]);
  if (n % 2 == 1) return upper;
  const double lower = value(*std::max_element(sel, sel + at));
  return (lower + upper) * 0.5;
}

// Runs gather(query, scratch) for every query on the pool, each piece reusing its scratch lists,
// and writes the median of the ranks gathered (NaN for nothing).
template <class Gather>
Buf<double> radius_medians(std::size_t n, const Ranks& ranks, Gather&& gather) {
  Buf<double> out(n);
  par::for_ranges(n, [&](std::size_t b, std::size_t e) {
    vec<std::uint32_t> scratch, pick;
    for (std::size_t i = b; i < e; ++i) {
      scratch.clear();
      gather(i, scratch);
      out[i] = scratch.empty() ? std::numeric_limits<double>::quiet_NaN() : median_of_ranks(scratch, ranks, pick);
    }
  }, kGrain);
  return out;
}

}  // namespace

Buf<double> radius_median_of_values(std::span<const P3> queries, std::span<const P3> rows, const kd::KdTree& tree,
                                    std::span<const double> values) {
  VH_ASSERT(values.size() >= tree.size() && rows.size() >= tree.size(), "a value for every tree point");
  if (tree.empty()) return Buf<double>(queries.size(), std::numeric_limits<double>::quiet_NaN());
  const Ranks ranks = ranks_of(values.first(tree.size()));
  const std::uint32_t* rank = ranks.rank.data();
  return radius_medians(queries.size(), ranks, [&](std::size_t i, vec<std::uint32_t>& scratch) {
    kd::kd_within(rows, tree, queries[i], kValueReach2, [&](std::uint32_t p) { scratch.push_back(rank[p]); });
  });
}

Buf<double> radius_median_of_lists(std::span<const P3> queries, std::span<const P3> rows, const kd::KdTree& tree,
                                   const PointLists& lists) {
  VH_ASSERT(lists.starts.size() > tree.size() && rows.size() >= tree.size(), "a list for every tree point");
  VH_ASSERT(lists.starts.empty() || lists.starts.back() <= lists.values.size(), "lists lie within their values");
  if (tree.empty()) return Buf<double>(queries.size(), std::numeric_limits<double>::quiet_NaN());
  const Ranks ranks = ranks_of(lists.values);
  const std::uint32_t* rank = ranks.rank.data();
  return radius_medians(queries.size(), ranks, [&](std::size_t i, vec<std::uint32_t>& scratch) {
    kd::kd_within(rows, tree, queries[i], kListReach2, [&](std::uint32_t p) {
      const std::size_t b = lists.starts[p], e = lists.starts[p + 1];
      VH_ASSERT(b <= e, "list starts ascend");
      scratch.insert(scratch.end(), rank + b, rank + e);
    });
  });
}

Buf<double> within_radius_candidates(std::span<const P3> rows, const kd::KdTree& tree, const PointLists& lists) {
  const Buf<double> first = radius_median_of_lists(rows, rows, tree, lists);
  return radius_median_of_values(rows, rows, tree, std::span<const double>(first.data(), first.size()));
}

}  // namespace vh::cards

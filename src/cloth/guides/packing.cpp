// Distance constraints packed into conflict-free groups of four slots.
#include <algorithm>
#include <bit>
#include <utility>

#include "core/errors.hpp"
#include "cloth/guides/grouping.hpp"
#include "cloth/guides/guides.hpp"

namespace vh::guides {

namespace {

// Sorts keys ascending by their low `bits` bits (the others are zero), 11 bits per pass.
void radix_sort(vec<std::uint64_t>& keys, unsigned bits) {
  constexpr unsigned kDigit = 11;
  constexpr std::size_t kBuckets = std::size_t{1} << kDigit;
  vec<std::uint64_t> other(keys.size());
  vec<std::size_t> count(kBuckets);
  for (unsigned shift = 0; shift < bits; shift += kDigit) {
    std::fill(count.begin(), count.end(), 0);
    for (std::uint64_t k : keys) ++count[(k >> shift) & (kBuckets - 1)];
    std::size_t sum = 0;
    for (std::size_t& c : count) sum += std::exchange(c, sum);
    for (std::uint64_t k : keys) other[count[(k >> shift) & (kBuckets - 1)]++] = k;
    keys.swap(other);
  }
}

}  // namespace

void sort_unique_pairs(vec<PointPair>& pairs) {
  // Pairs of numbers below 2^32 sort as one key each, first number high: the same order as
  // comparing (first, second), by a radix sort.
  const auto before = [](const PointPair& a, const PointPair& b) { return a[0] != b[0] ? a[0] < b[0] : a[1] < b[1]; };
  bool ordered = true;  // strictly ascending already: nothing to do
  for (std::size_t i = 1; i < pairs.size() && ordered; ++i) ordered = before(pairs[i - 1], pairs[i]);
  if (ordered) return;
  std::uint64_t any = 0;
  for (const PointPair& p : pairs) any |= p[0] | p[1];
  const unsigned bits = static_cast<unsigned>(std::bit_width(any));
  if (bits > 32 || pairs.size() < 256) {
    std::sort(pairs.begin(), pairs.end(), before);
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    return;
  }
  vec<std::uint64_t> keys(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) keys[i] = pairs[i][0] << bits | pairs[i][1];
  radix_sort(keys, 2 * bits);
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  const std::uint64_t low = (std::uint64_t{1} << bits) - 1;
  pairs.resize(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) pairs[i] = {keys[i] >> bits, keys[i] & low};
}

namespace {

// Lays one list out in groups of four slots (a short group repeats its last pair), and repeats the
// last four slots once when the group count is odd. `both` claims both points of a pair, else the
// first only (the list is sorted, so pairs claiming the same point follow each other).
void lay_out(vec<PointPair>& list, bool both, vec<PointPair>& slots) {
  sort_unique_pairs(list);
  const Groups groups = both ? greedy_groups<2>(list.size(), 4, [&](std::size_t i) { return list[i]; })
                             : run_groups(list.size(), 4, [&](std::size_t i) { return list[i][0]; });
  const std::size_t start = slots.size();
  slots.reserve(start + 4 * groups.ends.size() + 4);
  std::size_t begin = 0;
  for (std::size_t end : groups.ends) {
    for (std::size_t k = begin; k < end; ++k) slots.push_back(list[groups.items[k]]);
    for (std::size_t k = end - begin; k < 4; ++k) slots.push_back(list[groups.items[end - 1]]);
    begin = end;
  }
  if ((slots.size() - start) % 8 != 0)
    for (std::size_t k = slots.size() - 4, e = slots.size(); k < e; ++k) slots.push_back(slots[k]);
}

}  // namespace

PackedConstraintSet pack_constraint_set(std::span<const PointPair> pairs, std::uint64_t fixed,
                                        std::span<const P3> positions, bool flag) {
  // The free pairs stay in the sorted copy, compacted in place; the anchored ones (a few per
  // guide) move to a list of their own.
  vec<PointPair> free_list(pairs.begin(), pairs.end());
  sort_unique_pairs(free_list);
  vec<PointPair> anchored_list;
  if (!flag) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < free_list.size(); ++i) {
      const PointPair p = free_list[i];
      const bool f0 = p[0] < fixed, f1 = p[1] < fixed;
      if (f0 && f1) continue;
      if (f0) anchored_list.push_back({p[1], p[0]});
      else if (f1) anchored_list.push_back(p);
      else free_list[kept++] = {std::min(p[0], p[1]), std::max(p[0], p[1])};
    }
    free_list.resize(kept);
  }
  vec<PointPair> slots;
  lay_out(anchored_list, false, slots);
  const std::size_t anchored = slots.size();
  lay_out(free_list, !flag, slots);

  PackedConstraintSet out;
  out.count = slots.size();
  out.anchored = anchored;
  out.first.resize(slots.size());
  out.second.resize(slots.size());
  out.rest.resize(slots.size());
  for (std::size_t k = 0; k < slots.size(); ++k) {
    const PointPair& p = slots[k];
    out.first[k] = static_cast<std::uint16_t>(p[0] & 0xFFFFu);
    out.second[k] = static_cast<std::uint16_t>(p[1] & 0xFFFFu);
    out.rest[k] = static_cast<float>(rest_length(at(positions, p[0]), at(positions, p[1])));
  }
  return out;
}

}  // namespace vh::guides

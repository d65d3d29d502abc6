// Greedy grouping of constraints and triangles into slot groups in which no claimed point occurs
// twice. One pass makes one group: it goes through the remaining items in order, takes every item
// whose claimed points are all still free in this group and defers the others; when the group is
// full, every later item is deferred too, and the deferred items, in order, remain for the next
// group.
//
// The remaining items always keep their original relative order (the deferred ones precede the
// items after the closing one), so they live in one linked list and a pass only unlinks the items
// it takes: the work is linear in the items plus the deferrals, with the same groups as copying
// the deferred list for every group.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/memory.hpp"

namespace vh::guides {

struct Groups {
  vec<std::size_t> items;  // item numbers, group after group, each group in the order items joined
  vec<std::size_t> ends;   // end of each group in `items`
};

// `claims_of(i)` gives item i's claimed points as a std::array of K point numbers.
template <std::size_t K, class Claims>
Groups greedy_groups(std::size_t count, std::size_t group_size, Claims&& claims_of) {
  constexpr std::size_t kEnd = std::numeric_limits<std::size_t>::max();
  Groups g;
  g.items.reserve(count);
  vec<std::size_t> next(count);
  for (std::size_t i = 0; i < count; ++i) next[i] = i + 1 < count ? i + 1 : kEnd;
  std::size_t head = count ? 0 : kEnd;
  // Claims of the current group: when the point numbers are small (compiled cloths number fewer
  // than 65536 points), a stamp per point holds the number of the last group that claimed it;
  // otherwise the group's few dozen claims are a list searched in order.
  std::uint64_t top = 0;
  for (std::size_t i = 0; i < count; ++i)
    for (std::uint64_t p : claims_of(i)) top = p > top ? p : top;
  const bool stamped = count > 0 && count < 0xFFFFFFFFu && top < 8 * count + 4096;
  vec<std::uint32_t> stamp(stamped ? top + 1 : 0, 0);
  std::uint32_t group = 1;  // stamps of the current group; 0 marks a point no group claimed
  vec<std::uint64_t> claimed;
  claimed.reserve(K * group_size);
  const auto is_claimed = [&](std::uint64_t p) {
    if (stamped) return stamp[p] == group;
    for (std::uint64_t q : claimed)
      if (q == p) return true;
    return false;
  };
  const auto claim = [&](std::uint64_t p) {
    if (stamped) stamp[p] = group;
    else if (!is_claimed(p)) claimed.push_back(p);
  };
  while (head != kEnd) {
    claimed.clear();
    std::size_t joined = 0, prev = kEnd, i = head;
    while (i != kEnd && joined < group_size) {
      const std::array<std::uint64_t, K> points = claims_of(i);
      const std::size_t after = next[i];
      bool free = true;
      for (std::uint64_t p : points)
        if (is_claimed(p)) {
          free = false;
          break;
        }
      if (free) {
        for (std::uint64_t p : points) claim(p);
        g.items.push_back(i);
        ++joined;
        if (prev == kEnd) head = after;
        else next[prev] = after;
      } else {
        prev = i;
      }
      i = after;
    }
    g.ends.push_back(g.items.size());
    ++group;
  }
  return g;
}

// The same grouping when every item claims one point and items claiming the same point follow
// each other (a list sorted by its claimed point): a pass takes the first remaining item of each
// of the first `group_size` runs that still have items, since the rest of such a run is deferred.
// Linear in the items, however many share a point.
template <class Key>
Groups run_groups(std::size_t count, std::size_t group_size, Key&& key_of) {
  constexpr std::size_t kEnd = std::numeric_limits<std::size_t>::max();
  struct Run {
    std::size_t cursor, end, next;
  };
  vec<Run> runs;
  for (std::size_t i = 0; i < count;) {
    std::size_t j = i + 1;
    while (j < count && key_of(j) == key_of(i)) ++j;
    runs.push_back({i, j, runs.size() + 1});
    i = j;
  }
  if (!runs.empty()) runs.back().next = kEnd;
  Groups g;
  g.items.reserve(count);
  std::size_t head = runs.empty() ? kEnd : 0;
  while (head != kEnd) {
    std::size_t joined = 0, prev = kEnd, r = head;
    while (r != kEnd && joined < group_size) {
      Run& run = runs[r];
      g.items.push_back(run.cursor++);
      ++joined;
      if (run.cursor == run.end) {  // an emptied run leaves the list
        if (prev == kEnd) head = run.next;
        else runs[prev].next = run.next;
      } else {
        prev = r;
      }
      r = run.next;
    }
    g.ends.push_back(g.items.size());
  }
  return g;
}

}  // namespace vh::guides

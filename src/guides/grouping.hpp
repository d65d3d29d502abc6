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
#include <tsl/robin_set.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/hash.hpp"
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
  tsl::robin_set<std::uint64_t, IntHash> claimed;
  claimed.reserve(K * group_size);
  while (head != kEnd) {
    claimed.clear();
    std::size_t joined = 0, prev = kEnd, i = head;
    while (i != kEnd && joined < group_size) {
      const std::array<std::uint64_t, K> points = claims_of(i);
      const std::size_t after = next[i];
      bool free = true;
      for (std::uint64_t p : points)
        if (claimed.contains(p)) {
          free = false;
          break;
        }
      if (free) {
        for (std::uint64_t p : points) claimed.insert(p);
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
  }
  return g;
}

}  // namespace vh::guides

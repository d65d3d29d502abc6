// Distance constraints packed into conflict-free groups of four slots.
#include <algorithm>

#include "core/errors.hpp"
#include "guides/grouping.hpp"
#include "guides/guides.hpp"

namespace vh::guides {

void sort_unique_pairs(vec<PointPair>& pairs) {
  std::sort(pairs.begin(), pairs.end(),
            [](const PointPair& a, const PointPair& b) { return a[0] != b[0] ? a[0] < b[0] : a[1] < b[1]; });
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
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
  vec<PointPair> sorted(pairs.begin(), pairs.end());
  sort_unique_pairs(sorted);
  vec<PointPair> anchored_list, free_list;
  for (const PointPair& p : sorted) {
    if (flag) {
      free_list.push_back(p);
      continue;
    }
    const bool f0 = p[0] < fixed, f1 = p[1] < fixed;
    if (f0 && f1) continue;
    if (f0) anchored_list.push_back({p[1], p[0]});
    else if (f1) anchored_list.push_back(p);
    else free_list.push_back({std::min(p[0], p[1]), std::max(p[0], p[1])});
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

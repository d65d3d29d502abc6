#include "format/fit_groups.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/errors.hpp"

namespace vh::format {

namespace {

constexpr std::uint32_t kBaseCounts[] = {3, 5, 8, 12, 21, 32, 48, 64};
constexpr std::uint32_t kLargestCount = 64;

// ceil(x) as an unsigned 32-bit value, clamped (NaN gives 0), plus one without wrapping. The
// ceiling of x in (0, 2^32 - 1) is its truncation, plus one when that lies below x.
inline std::uint32_t wanted_from_length(double length, double spacing) noexcept {
  const double x = length / spacing;
  if (!(x > 0.0)) return 1;
  if (x > 4294967294.0) return 0xFFFFFFFFu;
  const auto t = static_cast<std::uint32_t>(x);
  return t + (static_cast<double>(t) < x) + 1;
}

// A grouping of the dynamic programme: its cost and its chosen distinct indices.
struct Choice {
  std::uint64_t cost = 0;
  vec<std::uint32_t> indices;
  bool present = false;
};

// Smaller cost first; between equal costs the lexicographically smaller index list (a proper
// prefix ranks first).
bool better(std::uint64_t cost, std::span<const std::uint32_t> a, std::uint32_t last, const Choice& b) {
  if (!b.present) return true;
  if (cost != b.cost) return cost < b.cost;
  // Compare a followed by `last` with b.indices.
  const std::size_t na = a.size() + 1;
  const std::size_t n = std::min(na, b.indices.size());
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t x = k < a.size() ? a[k] : last;
    if (x != b.indices[k]) return x < b.indices[k];
  }
  return na < b.indices.size();
}

}  // namespace

FittedGroups fit_groups(std::span<const double> lengths, std::span<const std::uint32_t> own,
                        std::uint64_t group_count, bool keep_counts) {
  const std::size_t s = lengths.size();
  VH_ASSERT(own.size() == s, "group fitting needs one own count per strand");
  FittedGroups out;
  if (s == 0) return out;
  if (group_count == 0) value_error(kNoGroupText);

  // Allowed counts and, for every wanted count 0..64, the allowed count it snaps to.
  std::array<bool, kLargestCount + 1> allowed{};
  for (std::uint32_t v : kBaseCounts) allowed[v] = true;
  // `own` may be caller memory that another thread writes meanwhile: each count is read once and
  // only the value read is tested and used.
  if (keep_counts)
    for (std::size_t i = 0; i < s; ++i) {
      const std::uint32_t v = read_once(own[i]);
      if (v <= kLargestCount) allowed[v] = true;
    }
  // Entry 65 stands for every wanted count above 64.
  std::array<std::uint8_t, kLargestCount + 2> snap{};
  snap[kLargestCount + 1] = kLargestCount;
  {
    std::uint8_t next = kLargestCount;
    for (std::size_t w = kLargestCount + 1; w-- > 0;) {
      if (allowed[w]) next = static_cast<std::uint8_t>(w);
      snap[w] = next;
    }
  }

  // Snapped count of every strand (held in its group slot for now), then the multiplicity of
  // every count, counted in four interleaved tallies so that equal neighbours don't wait on
  // each other.
  const double spacing = keep_counts ? 0.006 : 0.003;
  out.groups.resize(s);
  std::uint32_t* snapped = out.groups.data();
  if (keep_counts) {
    for (std::size_t i = 0; i < s; ++i) {
      const std::uint32_t w = std::max(wanted_from_length(lengths[i], spacing), read_once(own[i]));
      snapped[i] = snap[std::min(w, kLargestCount + 1)];
    }
  } else {
    for (std::size_t i = 0; i < s; ++i) {
      const std::uint32_t w = wanted_from_length(lengths[i], spacing);
      snapped[i] = snap[std::min(w, kLargestCount + 1)];
    }
  }
  std::array<std::array<std::uint64_t, kLargestCount + 1>, 4> tally{};
  std::size_t i = 0;
  for (; i + 4 <= s; i += 4)
    for (std::size_t k = 0; k < 4; ++k) ++tally[k][snapped[i + k]];
  for (; i < s; ++i) ++tally[0][snapped[i]];
  std::array<std::uint64_t, kLargestCount + 1> multiplicity{};
  for (std::size_t v = 0; v <= kLargestCount; ++v) multiplicity[v] = (tally[0][v] + tally[1][v]) + (tally[2][v] + tally[3][v]);

  // Distinct counts v_0 < ... < v_(N-1) and prefix counts Q.
  vec<std::uint32_t> values;
  vec<std::uint64_t> q{0};
  for (std::uint32_t v = 0; v <= kLargestCount; ++v) {
    if (multiplicity[v] == 0) continue;
    values.push_back(v);
    q.push_back(q.back() + multiplicity[v]);
  }
  const std::size_t n = values.size();

  vec<std::uint32_t> chosen;  // indices into `values`, ascending, ending with n - 1
  if (n <= group_count) {
    for (std::uint32_t j = 0; j < n; ++j) chosen.push_back(j);
  } else {
    const std::size_t kmax = static_cast<std::size_t>(group_count);  // below n <= 65
    vec<Choice> prev(n), cur(n);
    for (std::size_t j = 0; j < n; ++j) prev[j] = {values[j] * q[j + 1], {static_cast<std::uint32_t>(j)}, true};
    Choice best = prev[n - 1];
    for (std::size_t k = 2; k <= kmax; ++k) {
      for (std::size_t j = 0; j < n; ++j) {
        Choice c;
        for (std::size_t i = 0; i < j; ++i) {
          if (!prev[i].present) continue;
          const std::uint64_t cost = prev[i].cost + values[j] * (q[j + 1] - q[i + 1]);
          if (better(cost, prev[i].indices, static_cast<std::uint32_t>(j), c)) {
            c.cost = cost;
            c.indices = prev[i].indices;
            c.indices.push_back(static_cast<std::uint32_t>(j));
            c.present = true;
          }
        }
        cur[j] = std::move(c);
      }
      std::swap(prev, cur);
      const Choice& last = prev[n - 1];
      if (last.present && better(last.cost, std::span(last.indices).first(last.indices.size() - 1),
                                 last.indices.back(), best))
        best = last;
    }
    chosen = std::move(best.indices);
  }

  // Group counts and, per snapped count, its group: the smallest group count not below it.
  out.counts.resize(chosen.size());
  for (std::size_t g = 0; g < chosen.size(); ++g) out.counts[g] = values[chosen[g]];
  std::array<std::uint32_t, kLargestCount + 1> group_of{};
  for (std::uint32_t v = 0, g = 0; v <= kLargestCount; ++v) {
    while (g + 1 < out.counts.size() && out.counts[g] < v) ++g;
    group_of[v] = g;
  }
  for (std::size_t j = 0; j < s; ++j) snapped[j] = group_of[snapped[j]];
  return out;
}

}  // namespace vh::format

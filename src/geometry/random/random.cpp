/*
 * Draws indices from a caller-owned SplitMix64 state: a bisection pick on cumulative weights, a
 * full Fisher-Yates shuffle, and a partial shuffle for samples. Each function advances `state` in
 * place, so equal starting states and equal call sequences repeat the same indices.
 */
#include "geometry/random/random.hpp"

#include <algorithm>
#include <utility>

#include "core/errors.hpp"

namespace vh::rnd {

std::size_t pick_cumulative(std::span<const double> cumulative, double w) noexcept {
  // upper_bound: no NaN comparison is true, so a NaN runs to the end (then the last index).
  const std::size_t i = static_cast<std::size_t>(std::upper_bound(cumulative.begin(), cumulative.end(), w) - cumulative.begin());
  // When w is at or above the last entry, upper_bound returns size(), so the result is clamped to
  // the last index.
  return i < cumulative.size() ? i : cumulative.size() - 1;
}

std::size_t weighted_pick(std::span<const double> cumulative, std::uint64_t& state) {
  VH_ASSERT(!cumulative.empty(), "weighted pick from an empty list");
  const double u = draw_uniform(state);
  // u is below 1, so w is below the total except by rounding, and pick_cumulative clamps that
  // case. E.g. cumulative {1, 3, 6} with u = 0.5 gives w = 3; the first entry above 3 is 6, so the
  // result is index 2. A zero weight repeats the previous entry, so it is never picked.
  return pick_cumulative(cumulative, u * cumulative.back());
}

vec<std::size_t> random_permutation(std::uint64_t& state, std::size_t n) {
  vec<std::size_t> list(n);
  for (std::size_t i = 0; i < n; ++i) list[i] = i;
  // j runs from n-1 down to 1, and the decrement inside the test also stops at once for n = 0.
  for (std::size_t j = n; j-- > 1;) {
    std::size_t r = static_cast<std::size_t>(draw_index(state, j + 1));
    std::swap(list[j], list[r]);
  }
  return list;
}

vec<std::size_t> random_sample(std::uint64_t& state, std::size_t n, std::size_t k) {
  if (k > n) fault("random sample of " + std::to_string(k) + " from " + std::to_string(n) + " indices");
  vec<std::size_t> list(n);
  for (std::size_t i = 0; i < n; ++i) list[i] = i;
  for (std::size_t i = 0; i < k; ++i) {
    // r lies in [i, n), so the picks already placed in list[0, i) stay put and all k results are
    // distinct.
    std::size_t r = i + static_cast<std::size_t>(draw_index(state, n - i));
    std::swap(list[i], list[r]);
  }
  list.resize(k);
  return list;
}

}  // namespace vh::rnd

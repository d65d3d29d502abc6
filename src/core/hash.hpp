// The module's hash for integer keys of hash maps and sets (tsl::robin_map / robin_set):
// a fast multiplicative hash. Each 64-bit word is folded into the running value by a
// rotation, an exclusive or and a multiplication by the 64-bit golden ratio. A product's high
// bits depend on every input bit but its low bits only on the low input bits, and the tables
// pick buckets by the low bits: the result is the product with its bytes reversed.
//
//   tsl::robin_set<std::array<std::int64_t, 3>, vh::IntHash> cells;
//   tsl::robin_map<std::uint32_t, Tree, vh::IntHash> by_region;
//
// Nothing observable may depend on a table's iteration order.
#pragma once
#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace vh {

struct IntHash {
  static constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;

  static constexpr std::uint64_t add(std::uint64_t h, std::uint64_t word) noexcept {
    return (std::rotl(h, 5) ^ word) * kMultiplier;
  }
  static constexpr std::size_t finish(std::uint64_t h) noexcept {
    return static_cast<std::size_t>(__builtin_bswap64(h));
  }

  template <std::integral T>
  constexpr std::size_t operator()(T x) const noexcept {
    return finish(add(0, static_cast<std::uint64_t>(x)));
  }
  template <std::integral T, std::size_t N>
  constexpr std::size_t operator()(const std::array<T, N>& key) const noexcept {
    std::uint64_t h = 0;
    for (const T& v : key) h = add(h, static_cast<std::uint64_t>(v));
    return finish(h);
  }
  template <std::integral A, std::integral B>
  constexpr std::size_t operator()(const std::pair<A, B>& key) const noexcept {
    return finish(add(add(0, static_cast<std::uint64_t>(key.first)), static_cast<std::uint64_t>(key.second)));
  }
};

}  // namespace vh

// Seeded random streams: SplitMix64 draws on a caller-owned 64-bit state, and the seeded
// permutation and sample built on them. Equal states and equal calls give equal results on
// every machine; a state passed through several calls continues where the last one stopped.
// Callers drawing on several threads give each thread or item its own state.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/memory.hpp"

namespace vh::rnd {

// The SplitMix64 increment (the 64-bit golden ratio).
constexpr std::uint64_t kSplitMixStep = 0x9E3779B97F4A7C15ull;

// SplitMix64's finaliser: z ^= z >> 30, z *= 0xBF58476D1CE4E5B9, z ^= z >> 27,
// z *= 0x94D049BB133111EB, z ^= z >> 31 (all wrapping).
constexpr std::uint64_t mix64(std::uint64_t z) noexcept {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// One SplitMix64 draw: advances the state by the golden-ratio increment and mixes it.
inline std::uint64_t splitmix64(std::uint64_t& state) noexcept {
  state += kSplitMixStep;
  return mix64(state);
}

// A uniform float64 in [0, 1) from a draw: its top 53 bits times 2^-53.
constexpr double unit_from_draw(std::uint64_t draw) noexcept {
  return static_cast<double>(draw >> 11) * 0x1.0p-53;
}

// One draw mapped to [0, 1).
inline double draw_uniform(std::uint64_t& state) noexcept { return unit_from_draw(splitmix64(state)); }

// One normal draw: sqrt(-2 ln(1 - u1)) * cos(2 pi u2) from two uniform draws, u1 first.
inline double draw_normal(std::uint64_t& state) noexcept {
  const double u1 = draw_uniform(state);
  const double u2 = draw_uniform(state);
  return std::sqrt(-2.0 * std::log(1.0 - u1)) * std::cos(6.283185307179586 * u2);
}

// An index in [0, m) from a draw: the high 64 bits of draw * m (no rejection step).
inline std::uint64_t index_from_draw(std::uint64_t draw, std::uint64_t m) noexcept {
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(draw) * m) >> 64);
}

// One draw mapped to [0, m).
inline std::uint64_t draw_index(std::uint64_t& state, std::uint64_t m) noexcept {
  return index_from_draw(splitmix64(state), m);
}

// The first index whose cumulative weight is greater than `w` (a bisection), at most the last
// index; a NaN `w` gives the last index. `cumulative` is non-decreasing and not empty.
std::size_t pick_cumulative(std::span<const double> cumulative, double w) noexcept;

// A pick in proportion to the weights: one uniform draw u, then pick_cumulative at
// u * (the last cumulative weight). An empty list is an internal fault.
std::size_t weighted_pick(std::span<const double> cumulative, std::uint64_t& state);

// A permutation of 0 .. n-1 (Fisher-Yates from the back: for j = n-1 down to 1, exchange j
// with index(draw, j + 1)). Draws max(n - 1, 0) times.
vec<std::size_t> random_permutation(std::uint64_t& state, std::size_t n);

// k distinct indices from 0 .. n-1 (partial Fisher-Yates from the front: for i < k, exchange i
// with i + index(draw, n - i)), in that order. Draws k times. k > n is an internal fault.
vec<std::size_t> random_sample(std::uint64_t& state, std::size_t n, std::size_t k);

}  // namespace vh::rnd

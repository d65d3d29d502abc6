// Seeded random streams: SplitMix64 draws on a caller-owned 64-bit state, and the seeded
// permutation and sample built on them. Equal states and equal calls give equal results on
// every machine; a state passed through several calls continues where the last one stopped.
// Callers drawing on several threads give each thread or item its own state.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/memory.hpp"

namespace vh::rnd {

// The SplitMix64 output function of a state (no advance). Seeded streams start from
// mix64(seed + a constant of their use), the addition wrapping.
inline std::uint64_t mix64(std::uint64_t z) noexcept {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// One SplitMix64 draw: advances the state by the golden-ratio increment and mixes it.
inline std::uint64_t splitmix64(std::uint64_t& state) noexcept {
  state += 0x9E3779B97F4A7C15ull;
  return mix64(state);
}

// One uniform draw in [0, 1): the top 53 bits of a SplitMix64 draw times 2^-53.
inline double draw_uniform(std::uint64_t& state) noexcept {
  return static_cast<double>(splitmix64(state) >> 11) * 0x1p-53;
}

// An index in [0, m) from a draw: the high 64 bits of draw * m (no rejection step).
inline std::uint64_t index_from_draw(std::uint64_t draw, std::uint64_t m) noexcept {
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(draw) * m) >> 64);
}

// One draw mapped to [0, m).
inline std::uint64_t draw_index(std::uint64_t& state, std::uint64_t m) noexcept {
  return index_from_draw(splitmix64(state), m);
}

// A permutation of 0 .. n-1 (Fisher-Yates from the back: for j = n-1 down to 1, exchange j
// with index(draw, j + 1)). Draws max(n - 1, 0) times.
vec<std::size_t> random_permutation(std::uint64_t& state, std::size_t n);

// k distinct indices from 0 .. n-1 (partial Fisher-Yates from the front: for i < k, exchange i
// with i + index(draw, n - i)), in that order. Draws k times. k > n is an internal fault.
vec<std::size_t> random_sample(std::uint64_t& state, std::size_t n, std::size_t k);

}  // namespace vh::rnd

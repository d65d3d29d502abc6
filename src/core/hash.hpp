// The integer hash of the module's hash maps and sets (tsl::robin_map / robin_set keyed by
// integers): one multiplication by an odd 64-bit constant, with the high half folded into the
// low bits, since the tables pick their bucket from the low bits.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vh {

struct IntHash {
  std::size_t operator()(std::uint64_t x) const noexcept {
    const std::uint64_t h = x * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h ^ (h >> 32));
  }
};

}  // namespace vh

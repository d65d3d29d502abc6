/*
 * Converts between doubles and binary16 bit patterns by working on the raw bits alone: narrowing
 * rounds the double's 52-bit fraction straight to the half's 10 bits with ties to even, and
 * widening rebuilds the equivalent binary32 pattern, normalising half subnormals on the way.
 */
#include "core/half.hpp"

#include <bit>

namespace vh {

std::uint16_t half_from_double(double v) noexcept {
  const std::uint64_t b = std::bit_cast<std::uint64_t>(v);
  const auto sign = static_cast<std::uint16_t>((b >> 48) & 0x8000);
  const std::uint32_t e = static_cast<std::uint32_t>((b >> 52) & 0x7FF);
  const std::uint64_t m = b & ((std::uint64_t{1} << 52) - 1);
  // An all-ones exponent is infinity or NaN; a NaN keeps the top ten fraction bits and gets the
  // quiet bit 0x200 set, so it never turns into infinity.
  if (e == 2047) return m ? static_cast<std::uint16_t>(sign | 0x7E00 | (m >> 42)) : static_cast<std::uint16_t>(sign | 0x7C00);
  // Biased 1039 and up is an unbiased exponent above 15, past the largest half, so the result is
  // infinity.
  if (e > 1038) return static_cast<std::uint16_t>(sign | 0x7C00);
  if (e > 1008) {
    // Rebiasing by 1023 - 15 = 1008 keeps the top 10 fraction bits; for 1.0, e = 1023 gives 15 <<
    // 10 = 0x3C00.
    std::uint32_t h = ((e - 1008) << 10) | static_cast<std::uint32_t>(m >> 42);
    const std::uint64_t dropped = m & ((std::uint64_t{1} << 42) - 1);
    constexpr std::uint64_t halfway = std::uint64_t{1} << 41;
    if (dropped > halfway || (dropped == halfway && (h & 1))) ++h;  // a carry runs on up to infinity
    return static_cast<std::uint16_t>(sign | h);
  }
  // Half subnormals: the implicit one is restored and shifted down; e = 1008 (2^-15) gives shift
  // 43 and q = 2^52 >> 43 = 512, that is 512 x 2^-24.
  if (e > 997) {
    const std::uint64_t full = (std::uint64_t{1} << 52) | m;
    const unsigned shift = 1051 - e;  // 43 .. 53
    std::uint64_t q = full >> shift;
    const std::uint64_t rest = full & ((std::uint64_t{1} << shift) - 1);
    const std::uint64_t halfway = std::uint64_t{1} << (shift - 1);
    if (rest > halfway || (rest == halfway && (q & 1))) ++q;
    return static_cast<std::uint16_t>(sign | q);
  }
  // Anything below 2^-25 rounds to a zero that keeps its sign.
  return sign;
}

float half_to_float(std::uint16_t h) noexcept {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000) << 16;
  std::uint32_t x = (h >> 10) & 0x1F;
  std::uint32_t f = h & 0x3FF;
  std::uint32_t bits;
  if (x == 31) {
    bits = sign | (255u << 23) | (f << 13);
  } else if (x > 0) {
    // Rebiasing by 127 - 15 = 112 turns the half exponent into the binary32 one.
    bits = sign | ((x + 112) << 23) | (f << 13);
  } else if (f != 0) {
    // The fraction is shifted until its top bit reaches 0x400, lowering the exponent each time; f
    // = 1 takes ten shifts to 103, that is 2^-24.
    std::uint32_t exp = 113;
    while ((f & 0x400) == 0) {
      f <<= 1;
      --exp;
    }
    bits = sign | (exp << 23) | ((f & 0x3FF) << 13);
  } else {
    bits = sign;
  }
  return std::bit_cast<float>(bits);
}

}  // namespace vh

// Small numeric rules that every subsystem shares, written once.
#pragma once
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace vh {

// Float to integer: truncates toward zero, NaN gives 0, values outside the target range give
// the nearest limit. The one conversion to use wherever a float becomes an integer.
template <class I, class F>
constexpr I saturating_cast(F x) noexcept {
  static_assert(std::is_integral_v<I> && std::is_floating_point_v<F>);
  if (x != x) return I(0);
  // Limits as floats: lo is exact (0 or -2^k); hi_excl = 2^bits is exact too.
  constexpr F lo = static_cast<F>(std::numeric_limits<I>::min());
  constexpr F hi_excl = static_cast<F>(std::numeric_limits<I>::max() / 2 + 1) * F(2);
  if (x <= lo) return std::numeric_limits<I>::min();
  if (x >= hi_excl) return std::numeric_limits<I>::max();
  return static_cast<I>(x);
}

// IEEE 754 totalOrder as an unsigned key: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
inline std::uint64_t total_order_key(double x) noexcept {
  std::uint64_t b = std::bit_cast<std::uint64_t>(x);
  return (b & 0x8000000000000000ull) ? ~b : (b | 0x8000000000000000ull);
}
inline std::uint32_t total_order_key(float x) noexcept {
  std::uint32_t b = std::bit_cast<std::uint32_t>(x);
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

// The comparator for every sort or median of floating-point keys.
struct TotalLess {
  template <class F>
  bool operator()(F a, F b) const noexcept {
    return total_order_key(a) < total_order_key(b);
  }
};
template <class F>
inline bool total_less(F a, F b) noexcept {
  return total_order_key(a) < total_order_key(b);
}

// Overflow-checked size arithmetic for sizes computed from outside values.
// v rounded to float32. The empty asm keeps the float a float: GCC 12 folds
// double(float(x)) back to x in vectorised code (a float32 round trip silently lost).
inline float round_to_f32(double v) noexcept {
  float f = static_cast<float>(v);
  asm("" : "+x"(f));
  return f;
}

inline bool mul_overflows(std::size_t a, std::size_t b, std::size_t* out) noexcept {
  return __builtin_mul_overflow(a, b, out);
}
inline bool add_overflows(std::size_t a, std::size_t b, std::size_t* out) noexcept {
  return __builtin_add_overflow(a, b, out);
}

}  // namespace vh

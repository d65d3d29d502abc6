#include "format/packed.hpp"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>

#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "strands/strands.hpp"

namespace vh::format {

namespace {

constexpr double kCodeLimit = 1073741824.0;  // 2^30: magnitudes from here need 32 bits

inline double exact_scale(std::uint32_t e) noexcept { return std::ldexp(1.0, static_cast<int>(e)); }

// rint of a non-negative value (to nearest, ties to even, in the default rounding mode):
// below 2^52, adding and removing 2^52 leaves exactly the rounded integer; from 2^52 on every
// double is an integer already, and NaN passes through.
inline double rint_nonneg(double a) noexcept {
  constexpr double kTwo52 = 4503599627370496.0;
  return a < kTwo52 ? (a + kTwo52) - kTwo52 : a;
}

// The code of |d| * scale with sign flag; `m` keeps the rounded magnitude (NaN stays NaN).
inline bool code_of(double d, double scale, double& m, std::uint32_t& code) noexcept {
  m = rint_nonneg(std::fabs(d) * scale);
  const double mag = m != m ? 0.0 : m;
  if (!(mag < kCodeLimit)) return false;
  code = (static_cast<std::uint32_t>(mag) << 1) | (std::signbit(d) ? 0u : 1u);
  return true;
}

// A decoded coordinate: (code >> 1) * unit, negative when the low bit is 0.
inline double decode_with_unit(std::uint64_t code, double unit) noexcept {
  const double v = static_cast<double>(code >> 1) * unit;
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) ^ ((~code & 1) << 63));
}

// Reads 8 little-endian bytes at `at`; bytes past the end of `s` read as zero.
inline std::uint64_t load_word_padded(std::span<const std::uint8_t> s, std::uint64_t at) noexcept {
  if (at >= s.size()) return 0;
  std::uint64_t v = 0;
  const std::uint64_t n = s.size() - at < 8 ? s.size() - at : 8;
  std::memcpy(&v, s.data() + at, n);
  return v;
}

}  // namespace

StrandRecord make_strand_record(std::uint32_t group, std::uint32_t first_point, std::uint32_t exponent,
                                std::uint32_t width, std::uint32_t count, std::uint32_t byte_offset) noexcept {
  StrandRecord r;
  r[0] = (group & 0xFF) | ((first_point & 0xFFFFFF) << 8);
  r[1] = (exponent & 0xF) | ((width & 0xFF) << 8) | ((count & 0xFF) << 16) | ((first_point & 0xFF) << 24);
  r[2] = byte_offset;
  return r;
}

std::optional<std::uint32_t> coordinate_code(double d, double scale) noexcept {
  double m;
  std::uint32_t code;
  if (!code_of(d, scale, m, code)) return std::nullopt;
  return code;
}

double decode_coordinate(std::uint64_t code, std::uint32_t exponent) noexcept {
  return decode_with_unit(code, std::ldexp(1.0, -static_cast<int>(exponent & 0xF)));
}

std::optional<PackedStrands> strand_pack_bits(std::span<const P3> points, std::span<const std::size_t> counts,
                                              std::span<const P3> roots, std::span<const std::uint32_t> exponents,
                                              std::size_t skip, bool reconstruct) {
  VH_ASSERT(skip <= 1, "strands skip at most their root");
  auto slices = strands::strand_slices(points, counts);
  std::size_t s_count = counts.size();
  if (roots.size() < s_count) s_count = roots.size();
  if (exponents.size() < s_count) s_count = exponents.size();
  for (std::size_t i = 0; i < s_count; ++i) {
    VH_ASSERT(exponents[i] <= 15, "strand exponents are 0 to 15");
    VH_ASSERT(slices[i].size() >= skip, "a strand has fewer points than it skips");
  }

  // Widths, strand by strand.
  Buf<std::uint32_t> widths(s_count);
  std::atomic<bool> too_far{false};
  par::for_ranges(s_count, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const double scale = exact_scale(exponents[i]);
      const P3 r = roots[i];
      std::uint32_t largest = 0;
      bool fail = false;
      for (std::size_t k = skip; k < slices[i].size() && !fail; ++k) {
        for (int a = 0; a < 3; ++a) {
          double m;
          std::uint32_t code;
          if (!code_of(slices[i][k][a] - r[a], scale, m, code)) {
            fail = true;
            break;
          }
          if (code > largest) largest = code;
        }
      }
      if (fail) too_far.store(true, std::memory_order_relaxed);
      widths[i] = fail ? 32 : static_cast<std::uint32_t>(std::bit_width(largest));
    }
  }, 64);
  if (too_far.load()) return std::nullopt;

  // Byte counts, offsets and the stream length.
  PackedStrands out;
  out.offsets.resize(s_count);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < s_count; ++i) {
    out.offsets[i] = total;
    std::uint64_t bits;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(slices[i].size() - skip), std::uint64_t{widths[i]}, &bits))
      fault("a strand's packed size overflows");
    const std::uint64_t bytes = bits / 8 + (bits % 8 != 0);
    if (__builtin_add_overflow(total, bytes, &total)) fault("the packed streams' size overflows");
  }
  const std::uint64_t length = (total / 4 + (total % 4 != 0)) * 4 + 4;
  check_allocation(length, 3, "The packed strands are too large");
  // Every byte below `total` and every row of a packed strand is written by its strand in the
  // parallel pass (first touch there too); only the rest is zeroed here.
  out.x.resize(length);
  out.y.resize(length);
  out.z.resize(length);
  for (Buf<std::uint8_t>* b : {&out.x, &out.y, &out.z}) std::memset(b->data() + total, 0, length - total);
  if (reconstruct) out.points.resize(points.size());
  out.widths = std::move(widths);

  const vec<std::size_t> starts = [&] {
    vec<std::size_t> v(s_count);
    std::size_t at = 0;
    for (std::size_t i = 0; i < s_count; ++i) {
      v[i] = at;
      at += counts[i];
    }
    if (reconstruct && at < points.size()) std::memset(static_cast<void*>(out.points.data() + at), 0, (points.size() - at) * sizeof(P3));
    return v;
  }();

  // Writing: codes accumulate in a 64-bit register per stream and leave it 4 bytes at a time,
  // so a strand writes exactly its own bytes.
  std::uint8_t* const streams[3] = {out.x.data(), out.y.data(), out.z.data()};
  par::for_ranges(s_count, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const double scale = exact_scale(exponents[i]);
      const double inv = std::ldexp(1.0, -static_cast<int>(exponents[i]));
      const P3 r = roots[i];
      const std::uint32_t b = out.widths[i];
      const std::span<const P3> strand = slices[i];
      P3* rows = reconstruct ? out.points.data() + starts[i] : nullptr;
      std::uint64_t acc[3] = {0, 0, 0};
      unsigned filled = 0;
      std::uint8_t* dst[3];
      for (int a = 0; a < 3; ++a) dst[a] = streams[a] + out.offsets[i];
      if (reconstruct)
        for (std::size_t k = 0; k < skip && k < strand.size(); ++k) rows[k] = r;
      for (std::size_t k = skip; k < strand.size(); ++k) {
        for (int a = 0; a < 3; ++a) {
          const double d = strand[k][a] - r[a];
          double m;
          std::uint32_t code = 0;
          // Cannot fail after the width pass over the same values. Points that changed since
          // (caller memory written meanwhile) spoil only this strand's codes: the bytes written
          // follow the widths and counts, never the codes.
          code_of(d, scale, m, code);
          acc[a] |= static_cast<std::uint64_t>(code) << filled;
          // rint(d * 2^e) / 2^e: rounding to even is symmetric, so the signed value is the
          // rounded magnitude with d's sign (NaN stays NaN).
          if (reconstruct) rows[k][a] = r[a] + std::copysign(m, d) * inv;
        }
        filled += b;
        if (filled >= 32) {
          for (int a = 0; a < 3; ++a) {
            const std::uint32_t word = static_cast<std::uint32_t>(acc[a]);
            std::memcpy(dst[a], &word, 4);
            dst[a] += 4;
            acc[a] >>= 32;
          }
          filled -= 32;
        }
      }
      const unsigned tail = (filled + 7) / 8;
      for (int a = 0; a < 3; ++a) {
        const std::uint32_t word = static_cast<std::uint32_t>(acc[a]);
        std::memcpy(dst[a], &word, tail);
      }
    }
  }, 64);
  return out;
}

PackedStrands pack_strands(std::span<const P3> offsets, std::span<const std::uint32_t> counts,
                           std::span<const std::uint8_t> scale_bytes, bool reconstruct) {
  vec<std::size_t> wide(counts.begin(), counts.end());
  vec<P3> roots(counts.size(), P3{0.0, 0.0, 0.0});
  vec<std::uint32_t> exponents(scale_bytes.size());
  for (std::size_t i = 0; i < scale_bytes.size(); ++i) exponents[i] = scale_bytes[i] & 0xF;
  auto packed = strand_pack_bits(offsets, wide, roots, exponents, 0, reconstruct);
  if (!packed) value_error(kPackTooFarText);
  return std::move(*packed);
}

UnpackedStrands unpack_strands(std::span<const StrandRecord> records, std::span<const std::uint8_t> xs,
                               std::span<const std::uint8_t> ys, std::span<const std::uint8_t> zs, std::size_t skip) {
  UnpackedStrands out;
  out.counts.resize(records.size());
  vec<std::size_t> starts(records.size());
  std::size_t total = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    out.counts[i] = record_count(records[i]);
    starts[i] = total;
    total += out.counts[i];  // at most 255 per record: no overflow
  }
  check_allocation(total, sizeof(P3), "The strands are too large to decode");
  // Every strand writes all its rows in the parallel pass (so the pages are touched there).
  out.offsets.resize(total);
  const std::span<const std::uint8_t> streams[3] = {xs, ys, zs};
  par::for_ranges(records.size(), [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const StrandRecord& rec = records[i];
      const std::uint32_t n = record_count(rec), b = record_width(rec);
      P3* rows = out.offsets.data() + starts[i];
      const std::size_t zeros = n < skip ? n : skip;
      for (std::size_t k = 0; k < zeros; ++k) rows[k] = P3{0.0, 0.0, 0.0};
      if (n <= skip) continue;
      rows += skip;
      const std::uint64_t stored = n - skip;
      const std::uint64_t o = record_offset(rec);
      const std::uint64_t mask = b >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << b) - 1;
      const double unit = std::ldexp(1.0, -static_cast<int>(record_exponent(rec)));
      // The last code's 8-byte read ends before o + (stored * b) / 8 + 8.
      const std::uint64_t reach = o + (stored * b) / 8 + 8;
      if (reach <= xs.size() && reach <= ys.size() && reach <= zs.size()) {
        const std::uint8_t* px = xs.data() + o;
        const std::uint8_t* py = ys.data() + o;
        const std::uint8_t* pz = zs.data() + o;
        std::uint64_t bit = 0;
        for (std::uint64_t k = 0; k < stored; ++k, bit += b) {
          const std::uint64_t at = bit / 8;
          const unsigned shift = static_cast<unsigned>(bit % 8);
          std::uint64_t wx, wy, wz;
          std::memcpy(&wx, px + at, 8);
          std::memcpy(&wy, py + at, 8);
          std::memcpy(&wz, pz + at, 8);
          rows[k] = P3{decode_with_unit((wx >> shift) & mask, unit), decode_with_unit((wy >> shift) & mask, unit),
                       decode_with_unit((wz >> shift) & mask, unit)};
        }
      } else {
        std::uint64_t bit = 0;
        for (std::uint64_t k = 0; k < stored; ++k, bit += b) {
          const std::uint64_t at = o + bit / 8;
          const unsigned shift = static_cast<unsigned>(bit % 8);
          for (int a = 0; a < 3; ++a)
            rows[k][a] = decode_with_unit((load_word_padded(streams[a], at) >> shift) & mask, unit);
        }
      }
    }
  }, 64);
  return out;
}

}  // namespace vh::format

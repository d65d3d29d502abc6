// The packed strand stream: strand points stored relative to their root as sign-and-magnitude
// codes at a per-strand power-of-two scale 2^e, packed least significant bit first at one bit
// width per strand into three parallel byte streams (x, y, z).
//
// Code of a coordinate d = p - r: m = rint(|d| * 2^e) (ties to even, NaN gives 0), sign flag
// s = 1 when the sign bit of d is clear; code = 2m + s. A reader gets back
// (code >> 1) * 2^-e, negated when the low bit is 0 (so code 0 reads as -0.0).
//
// Stream layout: strand i takes ceil(stored_i * b_i / 8) bytes, strands back to back from
// offset 0, then the total is rounded up to a multiple of 4 and 4 zero bytes follow.
//
// StrandRecord, three little-endian u32 words per strand:
//   word 0: bits 0-7 group, bits 8-31 first-point index;
//   word 1: bits 0-3 exponent e, bits 8-15 width b, bits 16-23 point count n (root
//           included), bits 24-31 the low 8 bits of the first-point index;
//   word 2: byte offset of the strand's codes in each stream.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"

namespace vh::format {

using StrandRecord = std::array<std::uint32_t, 3>;

inline constexpr const char* kPackTooFarText = "A strand reaches too far from its root to pack";

// Fields of a record that a reader uses.
inline std::uint32_t record_exponent(const StrandRecord& r) noexcept { return r[1] & 0xF; }
inline std::uint32_t record_width(const StrandRecord& r) noexcept { return (r[1] >> 8) & 0xFF; }
inline std::uint32_t record_count(const StrandRecord& r) noexcept { return (r[1] >> 16) & 0xFF; }
inline std::uint32_t record_offset(const StrandRecord& r) noexcept { return r[2]; }
// A record as the groom writer makes it (n at most 255, first point below 2^24).
StrandRecord make_strand_record(std::uint32_t group, std::uint32_t first_point, std::uint32_t exponent,
                                std::uint32_t width, std::uint32_t count, std::uint32_t byte_offset) noexcept;

struct PackedStrands {
  Buf<std::uint8_t> x, y, z;     // equal lengths
  Buf<std::uint32_t> widths;     // per packed strand
  Buf<std::uint64_t> offsets;    // per packed strand, the same in all three streams
  Buf<P3> points;                // per input point: the point as a reader reconstructs it
};

// The code of one coordinate difference at scale 2^e, or nothing when it needs 32 bits or
// more (a magnitude of 2^30 or more, infinities included).
std::optional<std::uint32_t> coordinate_code(double d, double scale) noexcept;
// The value a reader gets from a code at exponent e (a code up to 64 bits).
double decode_coordinate(std::uint64_t code, std::uint32_t exponent) noexcept;

// Packs strands against their roots. `exponents` are 0..15; `skip` (0 or 1) leading points
// per strand stay out of the streams. Strands past the shortest of (counts, roots, exponents)
// are not packed (their point rows stay zero). Returns nothing when some strand needs 32 bits
// or more; callers report kPackTooFarText. Counts running past the points, or a strand with
// fewer points than `skip`, are internal faults. Runs on the worker pool. Without
// `reconstruct` the result's `points` stay empty.
std::optional<PackedStrands> strand_pack_bits(std::span<const P3> points, std::span<const std::size_t> counts,
                                              std::span<const P3> roots, std::span<const std::uint32_t> exponents,
                                              std::size_t skip, bool reconstruct = true);

// Packs root-relative strands with every point stored (roots at the origin); the low four bits
// of each scale byte are the exponent; `points` as strand_pack_bits gives them. Throws UserError
// kPackTooFarText on failure.
PackedStrands pack_strands(std::span<const P3> offsets, std::span<const std::uint32_t> counts,
                           std::span<const std::uint8_t> scale_bytes, bool reconstruct = true);

struct UnpackedStrands {
  Buf<P3> offsets;              // per point, from the strand's root; skipped points are zero
  Buf<std::uint32_t> counts;    // per record, its point count
};

// Decodes the streams through the records (skip = leading points per strand not stored).
// Never fails on stream contents: bytes past a stream's end read as zero. Runs on the pool.
UnpackedStrands unpack_strands(std::span<const StrandRecord> records, std::span<const std::uint8_t> xs,
                               std::span<const std::uint8_t> ys, std::span<const std::uint8_t> zs, std::size_t skip);

}  // namespace vh::format

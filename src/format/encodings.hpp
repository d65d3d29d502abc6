// The compact value encodings of the hair resources and the two composite stream writers.
//
// * 16-bit vector code: m = rint(|v| * 8192) clamped to 0..32767 (NaN gives 0), code = 2m + s,
//   s = 1 when the sign bit of v is clear; read back as (code >> 1) / 8192, negated when the
//   low bit is 0.
// * Half float: IEEE binary16 made from a float64 in one rounding step (to nearest, ties to
//   even over all dropped bits); NaN keeps the top payload bits with the quiet bit set.
// * snorm8: clamp(rint(v * 127), -128, 127), NaN gives 0.
// * Root bindings: 4 bytes per root (half u, half v) and 6 bytes (three u16 vertex numbers);
//   the weights (u, v, 1 - (u + v)) belong to the triangle's vertices in stored order.
// * Segment bit masks (`bit_offsets`), the 16x16x16 strand grid and the eight render streams.
// All multi-byte values are little-endian. Everything runs on the calling thread except the
// arc-length parameters of `render_streams` and the box and cells of `strand_grid` (whose
// results do not depend on the thread count).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "core/half.hpp"
#include "core/memory.hpp"
#include "core/views.hpp"

namespace vh::format {

// --- single values ----------------------------------------------------------------------
std::uint16_t vector_code(double v) noexcept;
double vector_code_value(std::uint16_t code) noexcept;
using vh::half_from_double;  // binary16 conversions (core/half.hpp)
using vh::half_to_double;
using vh::half_to_float;
std::int8_t snorm8(double v) noexcept;

// --- streams ----------------------------------------------------------------------------
struct QuantisedVectors {
  Buf<std::uint8_t> bytes;  // 6 bytes per row, zero-padded to a multiple of 4
  Buf<P3> rows;             // the rows as a reader reconstructs them
};
QuantisedVectors quantise_vectors(std::span<const P3> rows);

// Every value as a half float, 2 bytes each, no padding (long lists on the worker pool).
Buf<std::uint8_t> encode_halves(std::span<const double> values);

// Per row index present in both lists: the four snorm8 bytes of `first_rec`, then (with
// halves) the four half floats of `second_rec`.
Buf<std::uint8_t> pack_snorm8_rows(bool with_halves, std::span<const P4> first_rec, std::span<const P4> second_rec);

struct DecodedBindings {
  Buf<P3> weights;   // per 4 bytes of the barycentric stream: (u, v, 1 - (u + v))
  Buf<Tri> vertices; // per 6 bytes of the triangle stream
};
DecodedBindings decode_bindings(std::span<const std::uint8_t> barycentrics, std::span<const std::uint8_t> triangles);

struct BitOffsets {
  Buf<std::uint32_t> end_marks;   // the bit of every item's last position
  Buf<std::uint32_t> word_items;  // per 32-position word, the item holding its first position
};
// Over items of values[k] positions each. The first item needs at least one position (an
// internal fault otherwise). A total that cannot be allocated is refused (MemoryError).
BitOffsets bit_offsets(std::span<const std::uint64_t> values);

Buf<std::uint8_t> u32s_to_bytes(std::span<const std::uint32_t> values);
Buf<std::uint8_t> u16s_to_bytes(std::span<const std::uint16_t> values);

inline constexpr std::size_t kGridSide = 16;
inline constexpr std::size_t kGridCells = kGridSide * kGridSide * kGridSide;
struct StrandGrid {
  Buf<std::uint32_t> point_counts;    // 4096, cell 256 kz + 16 ky + kx
  Buf<std::array<float, 3>> directions;  // 4096: sums of segment vectors starting in the cell
  Buf<std::uint32_t> segment_counts;  // 4096
  P3 low{0.0, 0.0, 0.0};
  P3 high{0.0, 0.0, 0.0};
};
// Counts running past the points are an internal fault.
StrandGrid strand_grid(std::span<const P3> points, std::span<const std::size_t> counts);

struct RenderStream {
  std::uint64_t descriptor_offset;
  Buf<std::uint8_t> bytes;
};
// The eight render streams of a groom strand set, in the order 516, 548, 580, 596, 612, 532,
// 500, 564. Every strand needs a point and the first strand two (internal faults otherwise).
// Strands flagged in `own_arcs` (one flag per strand, when given) are not measured: their
// halves in 532 and 500 are zero, for a caller that writes its own there.
vec<RenderStream> render_streams(std::span<const P3> points, std::span<const std::size_t> counts,
                                 std::span<const std::uint32_t> first_points, std::span<const P2> uvs,
                                 std::span<const std::uint8_t> own_arcs = {});

}  // namespace vh::format

/*
 * Converts strand data into the byte encodings stored in resource streams: sign-and-magnitude
 * 16-bit vector codes, snorm8 and half-float packings, decoded barycentric bindings, per-segment
 * bit marks, a 16 by 16 by 16 point grid and a set of eight render streams. render_streams
 * combines bit_offsets, encode_halves and u32s_to_bytes into its eight streams. Parallel loops
 * give each index or piece its own output slot, so results do not depend on how the work is split.
 */
#include "format/encodings.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "strands/strands.hpp"

namespace vh::format {

namespace {
// Codes hold a magnitude in steps of 1/8192 up to 32767 steps, just under 4.0.
constexpr double kCodeScale = 8192.0;         // 2^13
constexpr double kCodeUnit = 1.0 / 8192.0;    // exact
constexpr double kCodeMax = 32767.0;

inline double code_magnitude(double v) noexcept {
  // Rounds |v| * 8192 in the current rounding mode; NaN gives 0 and larger magnitudes saturate at
  // 32767, so the shifted code fits 16 bits.
  double m = std::nearbyint(std::fabs(v) * kCodeScale);
  if (m != m) return 0.0;
  return m > kCodeMax ? kCodeMax : m;
}

inline void put_u16(std::uint8_t* p, std::uint16_t v) noexcept { std::memcpy(p, &v, 2); }
}  // namespace

std::uint16_t vector_code(double v) noexcept {
  const auto m = static_cast<std::uint16_t>(code_magnitude(v));
  // Bit 0 is 1 for a clear sign bit: 0.5 gives magnitude 4096 and code 8193, -0.5 gives 8192, and
  // -0.0 gives 0.
  return static_cast<std::uint16_t>((m << 1) | (std::signbit(v) ? 0 : 1));
}

double vector_code_value(std::uint16_t code) noexcept {
  const double v = static_cast<double>(code >> 1) * kCodeUnit;
  // Inverse of vector_code: 8193 gives 0.5 and 8192 gives -0.5.
  return (code & 1) ? v : -v;
}

std::int8_t snorm8(double v) noexcept {
  // Rounds in the current mode, maps NaN to 0 and clamps: 0.5 gives 64 under
  // round-to-nearest-even, and -2.0 gives -128.
  double r = std::nearbyint(v * 127.0);
  if (r != r) return 0;
  if (r < -128.0) r = -128.0;
  if (r > 127.0) r = 127.0;
  return static_cast<std::int8_t>(saturating_cast<int>(r));
}

QuantisedVectors quantise_vectors(std::span<const P3> rows) {
  QuantisedVectors out;
  std::size_t n;
  // Six bytes per row (three u16 codes), padded to a multiple of 4: 3 rows need 18 bytes and get
  // 20 zeroed ones.
  if (mul_overflows(rows.size(), 6, &n)) fault("too many rows to quantise");
  const std::size_t padded = (n + 3) / 4 * 4;
  out.bytes.assign_zero(padded);
  out.rows.resize(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (int a = 0; a < 3; ++a) {
      const double v = rows[i][a];
      const double m = code_magnitude(v);
      const auto code = static_cast<std::uint16_t>((static_cast<std::uint16_t>(m) << 1) | (std::signbit(v) ? 0 : 1));
      put_u16(out.bytes.data() + 6 * i + 2 * a, code);
      // Each row receives the value its code decodes to, with the original sign, so callers see
      // exactly what the stream holds.
      out.rows[i][a] = std::copysign(m * kCodeUnit, v);
    }
  }
  return out;
}

Buf<std::uint8_t> encode_halves(std::span<const double> values) {
  Buf<std::uint8_t> out(values.size() * 2);
  constexpr std::size_t kGrain = 16384;
  // Each index writes only its own two bytes, so ranges of 16384 values can run in parallel
  // without sharing output.
  par::for_ranges(
      values.size(),
      [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) put_u16(out.data() + 2 * i, half_from_double(values[i]));
      },
      kGrain);
  return out;
}

Buf<std::uint8_t> pack_snorm8_rows(bool with_halves, std::span<const P4> first_rec, std::span<const P4> second_rec) {
  // Only rows present in both inputs are packed.
  const std::size_t rows = first_rec.size() < second_rec.size() ? first_rec.size() : second_rec.size();
  // A row is four snorm8 bytes, followed by four 2-byte halves when with_halves, so 4 or 12 bytes.
  const std::size_t width = with_halves ? 12 : 4;
  Buf<std::uint8_t> out(rows * width);
  std::uint8_t* p = out.data();
  for (std::size_t i = 0; i < rows; ++i) {
    for (int a = 0; a < 4; ++a) *p++ = static_cast<std::uint8_t>(snorm8(first_rec[i][a]));
    if (with_halves) {
      for (int a = 0; a < 4; ++a) {
        put_u16(p, half_from_double(second_rec[i][a]));
        p += 2;
      }
    }
  }
  return out;
}

DecodedBindings decode_bindings(std::span<const std::uint8_t> barycentrics, std::span<const std::uint8_t> triangles) {
  DecodedBindings out;
  // Each entry is two halves (u, v) in 4 bytes and the third weight is 1 - (u + v); a trailing
  // partial entry is dropped.
  out.weights.resize(barycentrics.size() / 4);
  for (std::size_t i = 0; i < out.weights.size(); ++i) {
    std::uint16_t hu, hv;
    std::memcpy(&hu, barycentrics.data() + 4 * i, 2);
    std::memcpy(&hv, barycentrics.data() + 4 * i + 2, 2);
    const double u = half_to_double(hu), v = half_to_double(hv);
    out.weights[i] = {u, v, 1.0 - (u + v)};
  }
  // Each triangle is three u16 vertex indices in 6 bytes.
  out.vertices.resize(triangles.size() / 6);
  for (std::size_t i = 0; i < out.vertices.size(); ++i) {
    std::uint16_t t[3];
    std::memcpy(t, triangles.data() + 6 * i, 6);
    out.vertices[i] = {t[0], t[1], t[2]};
  }
  return out;
}

BitOffsets bit_offsets(std::span<const std::uint64_t> values) {
  BitOffsets out;
  // All values are summed with an overflow check, and both arrays get ceil(total / 32) words.
  std::uint64_t total = 0;
  for (std::uint64_t v : values)
    if (__builtin_add_overflow(total, v, &total)) memory_error("Too many segments to mark");
  const std::uint64_t words = total / 32 + (total % 32 != 0);
  check_allocation(words, 2 * sizeof(std::uint32_t), "Too many segments to mark");
  out.end_marks.assign_zero(words);
  out.word_items.assign_zero(words);
  // Each value sets the bit at its cumulative end minus one, and each word not yet reached records
  // the index whose range covers its first item: {3, 40} give 43 items in two words, bits 2 of
  // word 0 and 10 of word 1, and word_items {0, 1}.
  std::uint64_t t = 0, next_word = 0;
  for (std::size_t k = 0; k < values.size(); ++k) {
    t += values[k];
    VH_ASSERT(t >= 1, "the first item of a bit mask needs a position");
    out.end_marks[(t - 1) / 32] |= std::uint32_t{1} << ((t - 1) % 32);
    while (next_word < words && 32 * next_word < t) out.word_items[next_word++] = static_cast<std::uint32_t>(k);
  }
  return out;
}

Buf<std::uint8_t> u32s_to_bytes(std::span<const std::uint32_t> values) {
  Buf<std::uint8_t> out(values.size() * 4);
  if (!values.empty()) std::memcpy(out.data(), values.data(), values.size() * 4);
  return out;
}

Buf<std::uint8_t> u16s_to_bytes(std::span<const std::uint16_t> values) {
  Buf<std::uint8_t> out(values.size() * 2);
  if (!values.empty()) std::memcpy(out.data(), values.data(), values.size() * 2);
  return out;
}

StrandGrid strand_grid(std::span<const P3> points, std::span<const std::size_t> counts) {
  auto slices = strands::strand_slices(points, counts);
  StrandGrid g;
  g.point_counts.assign_zero(kGridCells);
  g.segment_counts.assign_zero(kGridCells);
  g.directions.assign_zero(kGridCells);
  // With no points the counts stay zero and low and high keep their defaults.
  if (points.empty()) return g;
  constexpr double inf = std::numeric_limits<double>::infinity();
  // The box: each fixed piece keeps the first of equal extremes (NaN passed over), and the
  // pieces combine in order by the same rule, as one pass over all points would.
  constexpr std::size_t kPiece = std::size_t(1) << 15;
  const std::size_t pieces = (points.size() + kPiece - 1) / kPiece;
  vec<std::array<P3, 2>> boxes(pieces);
  // Comparisons with NaN are false, so NaN coordinates never move a box.
  par::for_chunks(points.size(), kPiece, [&](std::size_t piece, std::size_t b, std::size_t e) {
    P3 lo{inf, inf, inf}, hi{-inf, -inf, -inf};
    for (std::size_t i = b; i < e; ++i) {
      for (int a = 0; a < 3; ++a) {
        if (points[i][a] < lo[a]) lo[a] = points[i][a];
        if (points[i][a] > hi[a]) hi[a] = points[i][a];
      }
    }
    boxes[piece] = {lo, hi};
  });
  P3 lo{inf, inf, inf}, hi{-inf, -inf, -inf};
  for (const auto& box : boxes) {
    for (int a = 0; a < 3; ++a) {
      if (box[0][a] < lo[a]) lo[a] = box[0][a];
      if (box[1][a] > hi[a]) hi[a] = box[1][a];
    }
  }
  g.low = lo;
  g.high = hi;
  P3 extent;
  for (int a = 0; a < 3; ++a) {
    const double e = hi[a] - lo[a];
    // A flat axis gets extent 1e-9, so the division below stays finite and its points fall in
    // index 0 on that axis.
    extent[a] = e >= 1e-9 ? e : 1e-9;
  }
  // The cell of every point, once.
  vec<std::uint16_t> cells(points.size());
  par::for_ranges(points.size(), [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      // floor(16 q) clamped to 0..15 (NaN to 0): for 16 q in (0, 16) the floor is the truncation.
      std::size_t k[3];
      for (int a = 0; a < 3; ++a) {
        const double f = (points[i][a] - lo[a]) / extent[a] * 16.0;
        k[a] = !(f > 0.0) ? 0 : (f >= 16.0 ? 15 : static_cast<std::size_t>(f));
      }
      // Cells are x-fastest: index 8 on every axis gives 256 * 8 + 16 * 8 + 8 = 2184, and the high
      // corner clamps to 15 per axis.
      cells[i] = static_cast<std::uint16_t>(256 * k[2] + 16 * k[1] + k[0]);
    }
  }, 4096);
  for (std::uint16_t c : cells) ++g.point_counts[c];
  // Segment vectors summed per starting cell in strand order.
  vec<P3> sums(kGridCells, P3{0.0, 0.0, 0.0});
  for (const auto& strand : slices) {
    // Each slice is mapped back to its points' cells by its distance from points.data().
    const std::uint16_t* sc = cells.data() + (strand.data() - points.data());
    for (std::size_t k = 0; k + 1 < strand.size(); ++k) {
      const std::size_t c = sc[k];
      for (int a = 0; a < 3; ++a) sums[c][a] += strand[k + 1][a] - strand[k][a];
      // A segment counts in the cell of its starting point, and its vector to the next point adds
      // to that cell's sum.
      ++g.segment_counts[c];
    }
  }
  for (std::size_t c = 0; c < kGridCells; ++c)
    g.directions[c] = {static_cast<float>(sums[c][0]), static_cast<float>(sums[c][1]), static_cast<float>(sums[c][2])};
  return g;
}

vec<RenderStream> render_streams(std::span<const P3> points, std::span<const std::size_t> counts,
                                 std::span<const std::uint32_t> first_points, std::span<const P2> uvs,
                                 std::span<const std::uint8_t> own_arcs) {
  const std::size_t s = counts.size();
  vec<std::uint64_t> segments(s);
  // A strand of n points contributes n - 1 segments to the bit marks.
  for (std::size_t i = 0; i < s; ++i) {
    VH_ASSERT(counts[i] >= 1, "every render strand needs a point");
    segments[i] = counts[i] - 1;
  }
  BitOffsets marks = bit_offsets(segments);
  strands::ArcParams arc = strands::strand_arc_params(points, counts, own_arcs);

  vec<double> uv_values(uvs.size() * 2);
  for (std::size_t i = 0; i < uvs.size(); ++i) {
    uv_values[2 * i] = uvs[i][0];
    uv_values[2 * i + 1] = uvs[i][1];
  }
  Buf<std::uint8_t> count_bytes;
  // One byte per strand holds the low 8 bits of its point count, zero-padded to a multiple of 4
  // bytes.
  count_bytes.assign_zero((s + 3) / 4 * 4);
  for (std::size_t i = 0; i < s; ++i) count_bytes[i] = static_cast<std::uint8_t>(counts[i] & 0xFF);
  vec<std::uint32_t> starts(s);
  std::uint32_t run = 0;
  // starts is the running sum of counts capped at 16: counts {3, 20, 5} give {0, 3, 19}.
  for (std::size_t i = 0; i < s; ++i) {
    starts[i] = run;
    run += static_cast<std::uint32_t>(counts[i] < 16 ? counts[i] : 16);  // wraps like the stored words
  }

  // The eight streams are returned in this fixed order, each paired with its number.
  vec<RenderStream> out;
  out.reserve(8);
  out.push_back({516, u32s_to_bytes(marks.end_marks)});
  out.push_back({548, u32s_to_bytes(first_points)});
  out.push_back({580, encode_halves(uv_values)});
  out.push_back({596, u32s_to_bytes(marks.word_items)});
  out.push_back({612, std::move(count_bytes)});
  out.push_back({532, encode_halves(arc.lengths)});
  out.push_back({500, encode_halves(arc.params)});
  out.push_back({564, u32s_to_bytes(starts)});
  return out;
}

}  // namespace vh::format

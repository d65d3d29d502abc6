// Follow records: how the render strands of a groom follow the simulated guide points.
//
// Per follow strand a point count, a scale byte and two guide weights; per follow point a mode,
// three guide point indices, two anchor offsets and its stored coordinates (the residuals).
// Modes: 0 a blend of three guide points plus the residual; 1 one guide point plus the
// residual turned by that point's frame; 2 a cylinder offset around the segment between two
// anchor points of the same strand; any other value stays at the origin.
//
// Encoding in the resources (groom = layout-0 StrandSet, sim = SimResource):
//   groom 468      12-byte StrandRecord per strand: byte 0 block number N, header word bits 0-7
//                  the scale byte, 8-15 bits per coordinate, 16-23 point count; word 2 the codes'
//                  byte offset in 52 / 100 / 148 (packed residual codes, no point skipped)
//   groom 4        8 bytes per strand: u16 guide_a, guide_b, guide_c, u8 weight_a, weight_b
//   sim 312        16-byte entries (u32 row, i32 first anchor, i32 second anchor, u32 group);
//                  point i of a strand with block N uses entry N * 256 + i
//   sim 264 / 144 / 156   u32 per group: kind (>= 65536: every point mode 1), first guide
//                  point, guide stride
//
//   StrandFollow f = read_strand_follow(groom, sim, complex_structure);  // ValueError texts
//   Buf<F3> placed = place_strand_follow(f, guide_points, frames);
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"
#include "format/container.hpp"
#include "format/strand_set.hpp"

namespace vh::follow {

using F4 = std::array<float, 4>;
using GuideTriple = std::array<std::uint32_t, 3>;
using AnchorOffsets = std::array<std::int32_t, 2>;
using Anchors = std::array<std::uint32_t, 2>;
using WeightPair = std::array<std::uint8_t, 2>;

inline constexpr const char* kBetweenStrandsText = "A strand's points sit between points of another strand";
inline constexpr const char* kMaskLengthText = "Selection mask must match strand count";
inline constexpr const char* kNoResidualsText = "Follow has no stored residuals";
inline constexpr const char* kRowsMismatchText = "The strands' rows do not match their guides";
inline constexpr const char* kAnchorNumbersText = "The follow has more points than 32-bit anchors can number";
// Points a follow's resolution can number (its anchors are 32-bit point indices).
inline constexpr std::uint64_t kMaxAnchoredPoints = 0xFFFFFFFFull;

// Derived per-point values; present exactly when residuals and modes have the same non-zero
// length.
struct ResolvedFollow {
  Buf<F3> point_weights;   // mode 0: the strand's float32 weights; else zero
  Buf<F3> local_offsets;   // modes 0, 1: the float32 residual; mode 2: (r sin phi, r cos phi, y m)
  Buf<Anchors> anchors;    // mode 2: absolute point indices of the two anchors; else zero
  std::uint64_t highest_guide_point = 0;  // largest index named by modes 0 (all three) and 1 (first)
};

struct StrandFollow {
  Buf<std::uint32_t> counts;         // per strand
  Buf<std::uint8_t> scales;          // per strand
  Buf<WeightPair> weights;           // per strand (at least)
  Buf<std::uint8_t> modes;           // per point
  Buf<GuideTriple> guide_indices;    // per point
  Buf<AnchorOffsets> anchor_offsets; // per point, relative to the point's own index
  Buf<P3> residuals;                 // per point, or empty
  std::optional<ResolvedFollow> resolved;

  std::size_t strand_count() const noexcept { return counts.size(); }
  std::size_t point_count() const noexcept { return modes.size(); }
};

// The float32 weights of a strand: (a q, b q, (1 - a q) - b q), q = 1/255 as float32.
F3 strand_weights(WeightPair w) noexcept;
// The mode-2 multiplier of a scale byte: 2^(lo - ((lo - hi) mod 32)), lo / hi its nibbles.
float scale_multiplier(std::uint8_t scale) noexcept;

// Reads the follow of a layout-0 groom and its simulation resource. ValueError for a layout-1
// groom ("No stream at 0x1d4 ..."), for streams that disagree with each other ("The resource
// is damaged: ..."), and for a mode-2 anchor outside its strand; MemoryError for a point total
// that cannot fit. Runs its per-strand work on the worker pool.
StrandFollow read_strand_follow(const format::StrandSet& groom, const format::Resource& sim, bool complex_structure);

// Takes the seven vectors and resolves the record when residuals and modes have the same
// non-zero length (ValueError from the resolution). The counts must add up to the per-point
// vectors' length, and scales and weights cover every strand (else an internal fault).
StrandFollow strand_follow_from_parts(Buf<std::uint32_t>&& counts, Buf<std::uint8_t>&& scales,
                                      Buf<WeightPair>&& weights, Buf<std::uint8_t>&& modes,
                                      Buf<GuideTriple>&& guide_indices, Buf<AnchorOffsets>&& anchor_offsets,
                                      Buf<P3>&& residuals);

// Start of each strand's points (an internal fault when the counts run past `points`).
vec<std::size_t> strand_starts(std::span<const std::uint32_t> counts, std::size_t points);

// The resolution step: per-point weights, local offsets and absolute anchors.
ResolvedFollow decode_follow_points(const StrandFollow& f);

// A deep copy (every vector and the resolution).
StrandFollow strand_follow_clone(const StrandFollow& f);

// The strands whose flag is set, in order (kMaskLengthText when the mask's length differs
// from the strand count). A source without residuals gives a selection without residuals.
StrandFollow strand_follow_only(const StrandFollow& f, std::span<const std::uint8_t> keep);

// Positions of all follow points on float32 guide points and frames, one strand per task. The
// float32 weights, residuals and mode-2 cylinder offsets are taken from the resolution, which
// holds exactly the values the stored residuals give (so whoever changes scales or residuals
// rebuilds it with decode_follow_points).
// Refuses (ValueError) a follow with points but no residuals (kNoResidualsText) and guide
// indices at or past the guide rows, for mode 1 also past the frame rows (kRowsMismatchText).
Buf<F3> place_strand_follow(const StrandFollow& f, std::span<const F3> guide_points, std::span<const F4> frames);

// The per-strand step: strand points [first, first + result.size()), written into `result`
// (zero on entry). Needs the resolution and guide indices below the guide rows (checked by
// place_strand_follow); refuses a mode-1 index at or past the frame rows (kRowsMismatchText).
// Two passes in point order: modes 0 and 1, then mode 2 on the points placed so far (an anchor
// still to be placed reads as the origin). Coincident mode-2 anchors give the +z frame.
void place_follow_strand(const StrandFollow& f, std::span<const F3> guide_points, std::span<const F4> frames,
                         std::size_t first, std::span<F3> result);

}  // namespace vh::follow

// The first stages of a hair mesh's limit chain: the held limits of the level-0 mesh (how far
// each bound vertex may move, from how it moved while the cloth settled) and the rebinding of
// mesh pieces that do not move with the hair around them.
//
// Plain C++ without Python types. Every row list must hold at least one row per hair vertex and
// every triangle corner must lie below the vertex count (the Python boundary checks both).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"

namespace vh::fitted {

struct HeldInput {
  std::span<const P3> hair;
  std::span<const Tri> triangles;
  std::span<const P3> head;
  std::span<const std::size_t> upper;                      // indices into `head`
  std::span<const std::array<std::uint8_t, 8>> weights;    // binding rows, at least one per vertex
  std::span<const std::array<std::uint16_t, 4>> slots;     // their slots, at least one per vertex
  std::span<const std::uint32_t> regions;                  // region of every bound-mesh triangle
  std::span<const P3> settled_play;
  std::span<const P3> settled_edit_player;
  bool hang_in = false;
  std::span<const P3> ears;                                // no rows: no ear points
};

struct HeldLimits {
  Buf<double> limits;               // one per vertex, in [0, 1]
  double short_factor = 0.0;        // 0 when there is none
  std::optional<Buf<double>> nape;  // present exactly when short_factor > 0
};

// Per-vertex limits from the rise, outward push and horizontal travel of the two settled
// states, relieved in regions whose held hair hangs mostly below the reference height; with ear
// points also the nape weights and the short-hair factor. Runs on the calling thread.
HeldLimits limit_held(const HeldInput& in);

// Rebinding of the pieces that move apart from the hair around them, for one level of detail.
struct TogetherInput {
  std::span<const P3> hair;
  std::span<const Tri> triangles;
  std::span<const std::span<const P3>> moved;              // each at least one row per vertex
  std::span<const std::array<std::uint8_t, 8>> weights;    // at least one row per vertex
  std::span<const std::array<std::uint16_t, 4>> slots;     // at least one row per vertex
  std::span<const std::uint32_t> regions;
};

struct TogetherResult {
  Buf<std::array<std::uint8_t, 8>> weights;  // all input rows, the rebound ones replaced
  Buf<std::array<std::uint16_t, 4>> slots;
  std::uint64_t count = 0;                    // pieces with at least one rebound vertex
};

// Nothing when no row changes (no vertices, over 65536 pieces, nothing or everything detached,
// no detached vertex near enough to the remaining hair). Near sums and partners on the pool.
std::optional<TogetherResult> together_lod(const TogetherInput& in);

}  // namespace vh::fitted

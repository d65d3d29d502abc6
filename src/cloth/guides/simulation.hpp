// The simulation cloth data writer: a compiled cloth written into the engine's little-endian
// byte image, with seven pieces of an existing simulation (the template) copied in at fixed
// places. One piece is the template's collider table; given new head colliders, the writer
// rewrites the frame, centre and radii of the table's head colliders from them.
//
// Native only: runs with or without the interpreter lock, on the calling thread. Cloth
// generation calls `write_simulation_core` directly; `CompiledDraft.write_simulation` is its
// Python face (draft_py.cpp).
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "core/memory.hpp"
#include "cloth/guides/guides.hpp"

namespace vh::guides {

// A head collider that replaces one of the template's: kind 1 has one radius (`r0`; `r1` is
// written nowhere), kind 2 a radius at each end; records of other kinds are ignored.
struct NewHeadCollider {
  std::uint8_t kind = 0;
  std::array<double, 3> centre{};
  std::array<double, 3> axis{};  // any non-zero length
  double r0 = 0.0;
  double r1 = 0.0;
  double half_length = 0.0;
};

// The template's seven pieces S0 to S6, in order; S3 is its collider table. Borrowed for the call.
using RefSlices = std::array<std::span<const std::uint8_t>, 7>;

// The writer's failures (UserError, ValueError from Python).
inline constexpr const char* kUnknownColliderText = "Unknown collider type";
inline constexpr const char* kDifferentCollidersText = "The simulation has a different set of head colliders";
inline constexpr const char* kColliderTableCutText = "The simulation's collider table is cut short";

// The byte image of `compiled` in the template. Without new colliders (nullopt) the collider
// table is copied unread; with them (even none) it is walked and its head colliders rewritten:
// kUnknownColliderText for a record type above 5, kDifferentCollidersText when the template's
// type-1 or type-2 records and the colliders of kind 1 or 2 differ in number,
// kColliderTableCutText when the table ends before its header or inside a record.
// A draft that breaks the compiler's invariants is an internal fault.
Buf<std::uint8_t> write_simulation_core(const CompiledDraft& compiled, const RefSlices& ref_slices,
                                        std::optional<std::span<const NewHeadCollider>> new_colliders);

}  // namespace vh::guides

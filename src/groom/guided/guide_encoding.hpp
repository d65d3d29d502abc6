// Moving the simulation's guides with the follow strands that hang on them.
//
// * guide_tables: one value per follow point (a displacement) -> one value per guide point,
//   the weighted mean of the values of the follow points that reference it (mode 0 with the
//   strand's three weights, mode 1 with weight 1); optionally the guide roots kept in place, and
//   points whose bit is set in their group's root-lock mask (stream 204, bit j mod 32 for the
//   guide's point j) take the row of their guide's root.
// * encode_moving_strands: new positions for all guide points -> the guide points, their frames
//   re-aimed along the moved segments, and a copy of the simulation data with the guide arrays
//   (420, 444) and the guide streams (132 segment lengths, 240 frame-to-frame turns of framed
//   guides, 120 local encoding of guides without frames) rewritten. Unchanged guide points give
//   the loaded data back byte for byte.
//
// Both read the loaded record only and run on the calling thread; the load has checked the
// guide runs, masks and local encoding entries they use.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"
#include "format/container.hpp"
#include "groom/guided/guided_groom.hpp"

namespace vh::guided {

inline constexpr const char* kFoldBackText = "Some strands fold back onto themselves: smooth them";
inline constexpr const char* kNoRoomText =
    "The resource is damaged: its guide streams have no room for the moved guides";

// `values`: one per follow point (covering every strand the mask keeps); `mask`: one flag per
// follow strand (non-zero keeps it), or none for all strands.
Buf<P3> guide_tables(const GuidedGroom& g, std::span<const P3> values, bool roots_kept,
                     std::optional<std::span<const std::uint8_t>> mask);

struct MovedGuides {
  Buf<F3> points;              // N guide points (the ones given)
  Buf<follow::F4> frames;      // M guide frames
  format::ResourceBytes sim;   // the simulation data of the loaded length, the loaded metadata
};
// `new_points`: one per stored guide point. kFoldBackText (ValueError) for a zero-length or
// not-a-number segment in any guide of two or more points; kNoRoomText when streams 132 / 240
// or the guide arrays can't hold what is written. Nothing is written before both tests pass.
MovedGuides encode_moving_strands(const GuidedGroom& g, Buf<F3>&& new_points);

}  // namespace vh::guided

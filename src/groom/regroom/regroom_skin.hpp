// Regroom, second stage: the skin-bound strands of the new strand order.
//
//   RegroomSkin skin = regroom_skin(groom, plan, head, lod_count);
//
// Per pair of the plan's skin list (in that order) it settles the strand's root (a kept strand's
// root on this head, an added strand's first point or, for a mesh-driven groom, its binding on
// the head), quantises the roots, measures the points from their roots (reusing the stored
// offsets of points that moved by less than 1e-6 m; a kept strand with a moved point loses its
// unchanged flag in the plan), packs the offsets at each source's exponent and refuses a packing
// that misses the points by more than 1.5 mm. Failures are ValueErrors with the head's, the
// packer's or the shape text.
#pragma once
#include <cstdint>
#include <optional>

#include "core/memory.hpp"
#include "core/views.hpp"
#include "format/packed.hpp"
#include "groom/guided/guided_groom.hpp"
#include "groom/regroom/regroom.hpp"
#include "strands/head.hpp"

namespace vh::regroom {

// Offsets closer than this to their stored value keep it exactly.
inline constexpr double kOffsetUnchanged = 0.000001;
// Packed skin-bound points may miss their offsets by this much.
inline constexpr double kSkinShapeTolerance = 0.0015;

struct RegroomSkin {
  Buf<P3> roots;                        // per skin-list pair
  Buf<std::uint8_t> root_codes;         // three 16-bit codes per root (zero-padded to 4 bytes)
  vec<std::size_t> counts;              // per pair
  Buf<P3> offsets;                      // per point: point minus root (first point (0, 0, 0))
  vec<std::uint32_t> exponents;         // per pair
  format::PackedStrands packed;         // streams, widths, byte offsets, decoded offsets
  std::optional<strands::BoundRoots> bound;  // the added strands' bindings (mesh-driven only)
  double worst = 0.0;                   // the largest miss of a packed strand, NaN ignored
};

// The second stage; clears `plan.unchanged` of kept strands whose points moved.
RegroomSkin regroom_skin(const guided::GuidedGroom& groom, RegroomPlan& plan, const strands::StrandHead& head,
                         std::uint64_t lod_count);

}  // namespace vh::regroom

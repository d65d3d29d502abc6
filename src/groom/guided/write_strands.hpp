// Writing edited strands back into a loaded groom's resources.
//
//   WrittenStrands w = write_groom_strands(g, points, counts, head_points);
//   // w.groom: the rebuilt groom strand set; w.sim: the simulation data with moved guides;
//   // w.fit_distance: the largest miss of the refitted follow strands (0 without a refit)
//
// `points` lists every skin-bound strand's points, then every follow strand's, in the loaded
// order; `counts` one entry per strand in the same order, equal to the loaded counts (a write
// never adds, deletes or resamples a strand). What did not change keeps its bytes:
// - skin-bound points within 1e-6 m of their stored offsets take the stored offsets; when all
//   do, the packed strands (452, 212, 228, 244) are carried over, else they are packed again
//   at each strand's stored exponent (refused past 1.5 mm of shape error);
// - the stored roots (196) are rewritten only for a groom that is not mesh-driven whose first
//   points moved by more than 5e-5 m;
// - follow points within 1e-6 m of their stored placement snap to it; the guide points move by
//   the guide tables of the edit, and the follow strands are refitted (468, 52, 100, 148) only
//   when the moved guides no longer place them exactly;
// - the render streams 532, 500 and 564 are always written again, in render-key order.
// Errors are ValueErrors with the texts below and the texts of the services used. `points` and
// `head_points` (another thread may be writing them) are read once, into checked copies. The body
// reads the record only; the per-strand work runs on the worker pool with results in strand
// order, so the bytes do not depend on the thread count.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "core/memory.hpp"
#include "core/views.hpp"
#include "format/container.hpp"
#include "groom/guided/guided_groom.hpp"

namespace vh::guided {

inline constexpr const char* kKeepLayoutText =
    "Strands that move keep every strand and its points: no adding, deleting or resampling";
inline constexpr const char* kShortPointsText = "The strands' point counts don't add up to their points";
inline constexpr const char* kKeepRootsText = "Strands that move keep their roots where they are (Slide moves them)";
inline constexpr const char* kEmptyStrandText = "The resource is damaged: a strand has no points";

struct WrittenStrands {
  format::ResourceBytes groom;
  format::ResourceBytes sim;
  double fit_distance = 0.0;  // metres
};

WrittenStrands write_groom_strands(const GuidedGroom& g, std::span<const P3> points,
                                   std::span<const std::uint64_t> counts, std::span<const P3> head_points);

// The strand numbers 0 .. keys.size() - 1 in ascending key order, equal keys in their order.
vec<std::uint32_t> render_order(std::span<const std::uint32_t> keys);

// "{count} strands miss their shape by up to {1000 x worst, one decimal} mm": packed skin-bound
// strands that miss their points by more than 1.5 mm.
std::string shape_missed_text(std::uint64_t strands, double worst);

}  // namespace vh::guided

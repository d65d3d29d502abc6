// Play placement: the follow points placed on guides given in double precision (guides stepped
// frame after frame while the hair plays). The rules of placement in double precision, read
// from the follow's resolution; the result is float32.
//
//   Buf<F3> placed = place_play_follow(f, guide_points, frames);  // ValueError texts below
#pragma once
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"
#include "groom/follow/follow.hpp"

namespace vh::follow {

using D4 = std::array<double, 4>;

// Positions of all follow points on float64 guide points and frames (one row each per guide
// point), one strand per task. A follow without points gives nothing whatever the rows; else
// ValueError kNoResidualsText for a follow without resolution, and kRowsMismatchText when the
// two row counts differ or the follow names a guide point at or past them.
Buf<F3> place_play_follow(const StrandFollow& f, std::span<const P3> guide_points, std::span<const D4> frames);

// The per-strand step: strand points [first, first + result.size()), written into `result`
// (zero on entry). Needs the resolution and guide indices checked by place_play_follow.
// Coincident mode-2 anchors give the +z frame, as in single-precision placement.
void play_rods(const StrandFollow& f, std::span<const P3> guide_points, std::span<const D4> frames,
               std::size_t first, std::span<F3> result);

}  // namespace vh::follow

// Checks of edited guides: the ladders of an edit graph and the first fault of one guide.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"

namespace vh::guides {

using Ladder = Buf<std::array<std::int64_t, 2>>;

// One ladder per connected piece of the edge graph (in order of each piece's smallest point):
// rows of (left, right) point numbers, row 0 the piece's rooted edge. ValueError with the
// edit's message when a piece is no ladder. Edges name points below points.size().
vec<Ladder> guide_ladders(std::span<const P3> points, std::span<const std::array<std::uint64_t, 2>> edges,
                          std::span<const std::uint8_t> rooted);

// The first fault of a guide given as R rows of two points (row-major, R x 2 x 3 values), or
// nothing for a sound guide; the text is returned, not raised.
std::optional<const char*> guide_fault(std::span<const double> rows);

}  // namespace vh::guides

// Per-vertex transfers of a hair mesh: values mirrored across x = 0, the nearest reference
// point of every query point, per-piece lock votes, and the guide that takes the lost vertices
// of each mesh piece.
//
// Nearest-point searches are the kd-tree's k = 1 searches (Euclidean, ties to the lower index).
// Plain C++ without Python types.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"

namespace vh::hair_mesh {

// `values` with every vertex on the receiving side (sign-adjusted x below 0, or x NaN) replaced
// by the value of the source vertex nearest to its mirror image (-x, y, z). True makes x >= 0
// the source side. Without a source or without a target the values come back unchanged.
// Runs its searches on the pool. values.size() == positions.size().
Buf<double> mirrored_values(std::span<const double> values, std::span<const P3> positions, bool left_to_right);

// The number of the nearest reference point of every query point; empty when either set is.
Buf<std::int64_t> nearest_indices(std::span<const P3> reference, std::span<const P3> query);

// Per vertex: its own selection when its piece carries two or more distinct guides (guide >= 0),
// else the piece's majority vote (selected count > vertex count * 0.5). All three spans have
// one entry per vertex. Sequential.
Buf<std::uint8_t> piece_locks(std::span<const std::uint8_t> selected, std::span<const std::uint16_t> pieces,
                              std::span<const std::int64_t> guide);

// Per lost vertex, in vertex order: guide_of[the guide point nearest to the centroid of the
// lost vertices of its piece]. `lost` has one byte per point, `guide_of` one entry per guide
// point; a lost vertex needs at least one guide point. Sequential.
Buf<std::int64_t> onto_nearest_guide(std::span<const P3> points, std::span<const std::uint16_t> pieces,
                                     std::span<const std::uint8_t> lost, std::span<const P3> guide_points,
                                     std::span<const std::int64_t> guide_of);

}  // namespace vh::hair_mesh

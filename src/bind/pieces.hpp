// Connected pieces of a triangle mesh: one 16-bit piece number per vertex, pieces numbered in
// the order of their smallest vertex.
//
// Plain C++ without Python types; the rebind, the hair-mesh analysis, cloth generation and the
// card strands include this header.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"

namespace vh::bind {

// One piece number per vertex, in vertex order: piece 0 holds vertex 0, and a piece's number
// is the count of pieces whose smallest vertex is smaller than its own. A vertex that no
// triangle names is a piece of its own. At most 65536 pieces.
using MeshPieces = Buf<std::uint16_t>;

constexpr std::uint64_t kMaxPieces = 65536;

// The pieces of `vertex_count` vertices joined by `triangles`; nothing when a corner is not
// below the count or when the mesh has more than 65536 pieces. Runs on the calling thread.
std::optional<MeshPieces> find_mesh_pieces(std::uint64_t vertex_count, std::span<const Tri> triangles);
// The same over rows read in place whose corners are already known to lie in [0, 2^32).
std::optional<MeshPieces> find_mesh_pieces(std::uint64_t vertex_count,
                                           std::span<const std::array<std::int64_t, 3>> triangles);

}  // namespace vh::bind

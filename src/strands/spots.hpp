// Even spots over the covered part of a head: dart throwing with a seeded SplitMix64 stream,
// at most one spot per cube of a grid whose cell size follows from the covered area and the
// nominal spot count.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"

namespace vh::strands {

// The largest nominal spot count (4 x count attempts).
constexpr std::uint64_t kMaxSpotCount = 16777216;

// Spots in the order they were accepted, each with the unit normal of its triangle.
struct HeadSpots {
  Buf<P3> positions;
  Buf<P3> normals;
};

// Spreads spots over the triangles whose three vertices are covered (covered[v] != 0). Every
// vertex number must be below covered.size() and points.size() (an internal fault otherwise).
// A count above kMaxSpotCount is a ValueError.
HeadSpots spread_spots(std::span<const P3> points, std::span<const Tri> triangles,
                       std::span<const std::uint8_t> covered, std::uint64_t count, std::uint64_t seed);

}  // namespace vh::strands

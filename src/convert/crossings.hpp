// Triangles passing through each other: the box sweep along x and the exact edge-against-
// triangle test shared by the self-crossing and mouth-crossing searches.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"

namespace vh::convert {

// A triangle with its corners and its axis-aligned box (NaN coordinates take no part in the box).
struct TriangleBox {
  std::uint64_t triangle = 0;
  P3 corners[3]{};
  P3 min{};
  P3 max{};
};

TriangleBox triangle_box(std::uint64_t triangle, const P3& a, const P3& b, const P3& c);

// Sorted by min x (IEEE total order) with the running maximum of max x.
struct SortedBoxes {
  vec<TriangleBox> boxes;
  vec<double> running_max_x;
};
SortedBoxes sort_boxes_by_min_x(vec<TriangleBox> boxes);

// The candidate's box overlaps the query's box shrunk by 1e-10 on every face (strictly; NaN fails).
bool boxes_overlap(const TriangleBox& candidate, const TriangleBox& query);

struct Crossing {
  bool crossed = false;
  P3 point{};  // on the last crossing edge of p
};
// p's three edges against triangle q.
Crossing triangles_cross(const P3 (&p)[3], const P3 (&q)[3]);

// Pair keys min * T + max of the triangles of one mesh that pass through each other, ascending;
// triangles sharing a logical vertex are never paired. MemoryError "The crossings do not fit in
// memory" when the list cannot grow.
Buf<std::int64_t> self_crossing_pairs(std::span<const P3> positions, std::span<const Tri> triangles,
                                      std::span<const std::int64_t> logical);

struct MouthHits {
  Buf<std::int64_t> head;
  Buf<std::int64_t> mouth;
  Buf<P3> points;  // millimetres
};
// Crossings of the selected mouth triangles with the exterior head triangles.
MouthHits mouth_crossings(std::span<const P3> head_p, std::span<const Tri> head_t, std::span<const std::uint8_t> exterior,
                          std::span<const P3> mouth_p, std::span<const Tri> mouth_t,
                          std::span<const std::uint64_t> selection);

}  // namespace vh::convert

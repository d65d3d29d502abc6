// Analyses of a polygon hair mesh laid over a head: facial-hair weights (1 for ordinary hair,
// 0 for facial hair), the marks of pieces that play no part in the visible hair, and the
// summary figures of how far the hair hangs and stands off the head.
//
// Cloth survey calls facial_hair_weights and hidden_pieces with lists made from one mesh and
// compares their results bit for bit: the orders of accumulation, the tie rules and the
// thresholds below are part of each interface.
//
// Plain C++ without Python types.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"
#include "geometry/kdtree/batch.hpp"
#include "geometry/kdtree/kdtree.hpp"

namespace vh::hair_mesh {

// Per hair vertex a weight in [0, 1] (NaN for a NaN head distance in the face zone).
//   points, areas, pieces: the hair mesh (areas and pieces hold at least n entries);
//   head: the head vertices; ears: points on the ears (may be empty);
//   nearest: the nearest head vertex of hair vertex j for j below nearest.size() (at most n
//            records, every index below the head's vertex count).
// With no ear point, no head vertex or no hair vertex every weight is 1. Otherwise vertices
// whose nearest head vertex lies in the face zone (in front of the ears, below the ear bottom
// + 1 cm) ramp from 0 at 12 mm to 1 at 25 mm off the head; pieces then vote on their mean
// weight, facial hair grows into neighbouring face-zone pieces within 8 mm, and a flat piece
// standing off the face near the front-most head point zeroes every piece beside it.
Buf<double> facial_hair_weights(std::span<const P3> points, std::span<const double> areas,
                                std::span<const std::uint16_t> pieces, std::span<const P3> head,
                                std::span<const P3> ears, std::span<const kd::NearestHead> nearest);

struct HiddenPieces {
  Buf<std::uint8_t> marks;             // 1 = hidden, per hair vertex
  Buf<kd::NearestHead> nearest;        // per hair vertex: the nearest head vertex of the depth search
};

// Marks every vertex of a piece lying wholly more than 3 mm inside the head, and every vertex of
// a small piece (every box side under 2 cm) that keeps 2 cm from all vertices of the larger
// pieces. A vertex's depth is the median of (p - h) . N over its min(m, 4) nearest head vertices
// h with unit normals N (positive outside). `pieces` holds one number per hair vertex,
// `normals` one per head vertex, `tree` is built over `head`, which must hold a vertex when
// there is a hair vertex.
HiddenPieces hidden_pieces(std::span<const P3> points, std::span<const std::uint16_t> pieces, std::span<const P3> head,
                           std::span<const P3> normals, const kd::KdTree& tree);

// The extent figures of a hair mesh: (hang below the lowest ear point in mm, the share of the
// hair's area more than 4 cm off the head, the 99th percentile of the head distance in mm),
// measured on the vertices whose `hidden` byte is 0 and whose facial-hair weight is at least
// 0.5. (0, 0, 0) without ears or head points, with fewer than 50 kept vertices or when the kept
// mesh has over 65536 pieces. `hidden` holds one byte per hair vertex; every triangle corner
// is below the hair vertex count.
std::array<double, 3> hair_extent(std::span<const P3> points, std::span<const Tri> triangles, std::span<const P3> head,
                                  std::span<const std::uint8_t> hidden, std::span<const P3> ears);

}  // namespace vh::hair_mesh

// Guide ribbons and their compiled cloth: the geometric measures of guide meshes (angle-weighted
// normal sums, inverse triangle frames, shortest path lengths, arc lengths), the packing of
// distance constraints into conflict-free slot groups, and the guide compiler that turns
// ribbons and tethers into the `CompiledDraft` record the simulation writer serialises.
//
// Native only: nothing here touches Python, so every function runs with or without the
// interpreter lock, on any thread.
#pragma once
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "core/memory.hpp"
#include "core/views.hpp"

namespace vh::guides {

// --- lengths, each in the operation order its use fixes ------------------------------------

// Lengths of the guide measures (differences, cross products): sqrt(z² + (y² + x²)).
inline double measure_length(const P3& v) { return std::sqrt(v[2] * v[2] + (v[1] * v[1] + v[0] * v[0])); }
// Rest length of a constraint from point a to point b, d = a - b: sqrt(dz² + (dy² + dx²)).
inline double rest_length(const P3& a, const P3& b) {
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return std::sqrt(dz * dz + (dy * dy + dx * dx));
}
// Length of a vertex normal sum in the compiler: sqrt(x² + y² + z²).
inline double normal_length(const P3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// --- records -------------------------------------------------------------------------------

using RibbonRow = std::array<F3, 2>;              // side 0, side 1: x, y, z
using RibbonPair = std::array<float, 2>;          // side 0, side 1
using PointPair = std::array<std::uint64_t, 2>;   // (first, second) point numbers

// One guide: R rows of two points, row 0 at the scalp, and five per-point fields with R
// entries each (the compiler copies the fields, it does not read them). R may be 0.
struct Ribbon {
  vec<RibbonRow> rows;
  vec<RibbonPair> ribbon_field_1;
  vec<RibbonPair> ribbon_field_2;
  vec<RibbonPair> ribbon_field_3;
  vec<RibbonPair> ribbon_field_4;
  vec<RibbonPair> ribbon_field_5;

  std::size_t row_count() const { return rows.size(); }
  // Field k, 1 to 5.
  const vec<RibbonPair>& field(int k) const;
  vec<RibbonPair>& field(int k);
};

// Twelve values, four 3-vectors R0..R3: a world point p maps to the local coordinates
// p.x R0 + p.y R1 + p.z R2 + R3 (along the first edge, the scaled normal, the second edge, from
// the centroid). All zeros mark a degenerate triangle.
using InverseFrame = std::array<double, 12>;

struct AdjacencyEntry {
  std::uint64_t neighbour;
  double length;
};
// One list of (neighbour, edge length) per point, entries in the order the edges were added.
// List i is entries[offsets[i], offsets[i + 1]).
struct WeightedAdjacency {
  vec<std::size_t> offsets{0};
  vec<AdjacencyEntry> entries;

  std::size_t size() const { return offsets.size() - 1; }
  std::span<const AdjacencyEntry> list(std::size_t i) const {
    return {entries.data() + offsets[i], offsets[i + 1] - offsets[i]};
  }
  // Appends the list of the next point.
  void push_list(std::span<const AdjacencyEntry> list);
};
// One directed arc: appends (to, length) to the list of `from`.
struct AdjacencyArc {
  std::uint64_t from;
  std::uint64_t to;
  double length;
};
// The n lists made from arcs added in order (every `from` below n).
WeightedAdjacency adjacency_from_arcs(std::size_t n, std::span<const AdjacencyArc> arcs);

// Distance constraints in slots; slots 4k..4k+3 are group k, in which no claimed point occurs
// in two different constraints. The first `anchored` slots hold (movable, fixed) pairs.
struct PackedConstraintSet {
  vec<std::uint16_t> first;
  vec<std::uint16_t> second;
  vec<float> rest;
  std::uint64_t count = 0;
  std::uint64_t anchored = 0;
};

// A guide point: guide (position in the guide list), row, side (0 or 1).
struct GuidePointRef {
  std::uint64_t guide = 0;
  std::uint64_t row = 0;
  std::uint64_t side = 0;
};
struct Tether {
  vec<std::pair<GuidePointRef, GuidePointRef>> pairs;
  std::array<float, 2> tether_values{};
  bool flag = false;
};
struct CompiledTether {
  PackedConstraintSet set;
  std::array<float, 2> tether_values{};
  bool flag = false;
};

// The compiled cloth. Point numbers: the row-0 points of every guide first (the `fixed` points),
// then the other rows guide by guide.
struct CompiledDraft {
  vec<F3> points;
  vec<F3> normals;
  vec<float> ribbon_field_1;
  vec<float> ribbon_field_2;
  vec<float> ribbon_field_3;
  vec<float> ribbon_field_4;
  vec<float> ribbon_field_5;
  vec<float> distances;
  vec<vec<std::array<std::uint64_t, 2>>> ribbon_rows;  // per guide, per row: (side 0, side 1)
  vec<std::array<float, 12>> triangle_frames;
  vec<std::uint64_t> packed_triangles;  // lanes: a, b, c, owner mask (16 bits each, lowest first)
  vec<std::uint32_t> packed_triangle_guides;
  vec<std::uint64_t> triangle_slots;
  PackedConstraintSet stretch_set;
  PackedConstraintSet shear_set;
  PackedConstraintSet fold_set;
  vec<CompiledTether> tethers;
  vec<std::uint16_t> block_numbers;
  vec<std::uint8_t> block_masks;
  std::uint64_t fixed = 0;
  // The triangles themselves (corner point numbers) and their guide numbers, in triangle order.
  vec<Tri> triangles;
  vec<std::uint32_t> triangle_guides;

  vec<float>& field(int k);
  const vec<float>& field(int k) const;
};

// The compiled cloth stores point numbers and counts in 16 bits; the writer needs room for
// ceil8(n + 2) and the triangle slot count.
constexpr std::size_t kMaxClothPoints = 65526;
constexpr std::size_t kMaxTriangleSlots = 65528;

// --- measures -------------------------------------------------------------------------------

// Per point, the sum of its triangles' unit normals weighted by the corner angle at the point.
Buf<P3> angle_sums(std::span<const P3> points, std::span<const Tri> triangles);
// The inverse frame of the triangle p0, p1, p2.
InverseFrame triangle_inverse_frame(const P3& p0, const P3& p1, const P3& p2);
// Shortest distances from sources over the adjacency (+inf where none reaches).
Buf<double> dijkstra_from_sources(const WeightedAdjacency& adjacency, std::span<const std::uint64_t> sources);
// Shortest distances along the pairs from the points below min(fixed, n); pairs naming a point
// at or past n are skipped.
Buf<double> path_lengths(std::span<const P3> points, std::span<const PointPair> pairs, std::uint64_t fixed);
// Cumulative length of a polyline, 0 at its first point.
Buf<double> arc_lengths(std::span<const P3> path);

// Sorts pairs ascending by first point, then second, and drops repeats.
void sort_unique_pairs(vec<PointPair>& pairs);

// --- constraint packing and the compiler -----------------------------------------------------

// Distance constraints of the pairs (any order, repeats allowed) in conflict-free groups of
// four slots; `flag` marks a tether's set.
PackedConstraintSet pack_constraint_set(std::span<const PointPair> pairs, std::uint64_t fixed,
                                        std::span<const P3> positions, bool flag);

// Compiles ribbons and tethers (every tether reference must name an existing guide point).
// Refuses a cloth past the 16-bit limits with "A cloth holds at most 65526 points" or
// "A cloth holds at most 65528 triangle slots".
CompiledDraft compile_guides(std::span<const Ribbon> guides, std::span<const Tether> tethers);

}  // namespace vh::guides

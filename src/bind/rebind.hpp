// Carrying a hair mesh's binding over to an edited mesh: the 8-byte binding rows with their
// per-vertex state (`SlotWeights`), the matching of unchanged pieces, the small k-d tree for
// nearest old vertices (`RebindTree`), the region transfer to unmatched pieces and `rebind`.
//
// Plain C++ without Python types; the limit stages and cloth generation include this header
// for the row layout.
#pragma once
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>

#include <tsl/robin_map.h>

#include "bind/bind.hpp"
#include "core/memory.hpp"
#include "core/numeric.hpp"
#include "core/views.hpp"

namespace vh::bind {

// ---- binding rows ----------------------------------------------------------------------

// One vertex's binding row as a little-endian word: slot weights in bits 0-31 (slot k in bits
// 8k..8k+7), keep flag in 32-39, held weight in 40-47, tag word in 48-63 (region tag in bits
// 61-63). The arrays exchanged with Python hold the same bytes in column order.
struct SlotWeights {
  std::uint64_t word = 0;

  static SlotWeights from_bytes(const std::array<std::uint8_t, 8>& b) {
    std::uint64_t w = 0;
    for (int k = 7; k >= 0; --k) w = (w << 8) | b[k];
    return {w};
  }
  std::array<std::uint8_t, 8> bytes() const {
    std::array<std::uint8_t, 8> b;
    for (int k = 0; k < 8; ++k) b[k] = static_cast<std::uint8_t>(word >> (8 * k));
    return b;
  }
  std::uint8_t slot_weight(int k) const { return static_cast<std::uint8_t>(word >> (8 * k)); }
  std::uint32_t slot_weights() const { return static_cast<std::uint32_t>(word); }
  std::uint8_t keep_flag() const { return static_cast<std::uint8_t>(word >> 32); }
  std::uint8_t held_weight() const { return static_cast<std::uint8_t>(word >> 40); }
  std::uint16_t tag_word() const { return static_cast<std::uint16_t>(word >> 48); }
  std::uint8_t region_tag() const { return static_cast<std::uint8_t>(word >> 61); }

  // The slot with the largest weight; ties go to the lower slot (all zero gives slot 0).
  int dominant_slot() const {
    int best = 0;
    for (int k = 1; k < 4; ++k)
      if (slot_weight(k) > slot_weight(best)) best = k;
    return best;
  }
  // The held fraction above one half (128 and up), as the held-limit stage reads it.
  bool is_held() const { return held_weight() >= 128; }
  // Any held weight at all, as the region transfer reads it.
  bool has_held_weight() const { return held_weight() != 0; }

  void set_slot_weights(std::uint32_t w) { word = (word & ~std::uint64_t{0xFFFFFFFF}) | w; }
  void set_held_weight(std::uint8_t h) { word = (word & ~(std::uint64_t{0xFF} << 40)) | (std::uint64_t{h} << 40); }

  static SlotWeights compose(std::uint32_t slot_weights, std::uint8_t keep, std::uint8_t held, std::uint16_t tag) {
    return {std::uint64_t{slot_weights} | (std::uint64_t{keep} << 32) | (std::uint64_t{held} << 40) |
            (std::uint64_t{tag} << 48)};
  }
};
using SlotRow = std::array<std::uint16_t, 4>;
using WeightRow = std::array<std::uint8_t, 8>;

// The region tag of a region value: its low 16 bits modulo 7 (0 to 6).
inline std::uint8_t region_tag_of(std::uint32_t region) { return static_cast<std::uint8_t>((region & 0xFFFFu) % 7u); }
// The tag word as cloth generation writes it: the tag in bits 13-15, the rest zero.
inline std::uint16_t tag_word_of(std::uint32_t region) {
  return static_cast<std::uint16_t>(std::uint16_t{region_tag_of(region)} << 13);
}
// A fraction in [0, 1] as a held-weight byte: 255 x the clamped fraction rounded half to even
// (NaN gives 0).
inline std::uint8_t held_byte(double fraction) {
  const double f = std::fmin(1.0, std::fmax(0.0, fraction));
  return saturating_cast<std::uint8_t>(std::nearbyint(255.0 * f));
}

// ---- the rebind point tree ---------------------------------------------------------------

struct RebindNode {
  // Leaf: axis -1, [start, end) of the index list. Split: axis 0-2, value, left and right.
  std::int32_t axis = -1;
  double value = 0.0;
  std::uint64_t a = 0, b = 0;  // leaf: start, end; split: left, right node
};

// A k-d tree over a subset of one shared point list (never copied), leaves of up to 8 points.
struct RebindTree {
  std::span<const P3> points;
  vec<std::uint64_t> index;
  vec<RebindNode> nodes;
};

struct Neighbour {
  double d2;
  std::uint64_t point;
};

// Builds the tree over points[i] for i in `index` (any subset, any order; taken over and
// reordered). Every number in `index` must name a point of the list.
RebindTree build_rebind_tree(std::span<const P3> points, vec<std::uint64_t> index);
// The k nearest points of the tree to q, ascending by squared distance (dz² + (dy² + dx²))
// then point number; a NaN distance counts as larger than any number. Replaces `out`.
void rebind_kd_nearest(const RebindTree& tree, const P3& q, std::size_t k, vec<Neighbour>& out);

// ---- piece matching --------------------------------------------------------------------

// The vertex lists of the non-empty pieces in ascending piece number, each ascending:
// vertices[start[p] .. start[p + 1]) for piece position p.
struct PieceLists {
  vec<std::uint64_t> start;  // size() + 1 entries
  vec<std::uint64_t> vertices;

  std::size_t size() const { return start.empty() ? 0 : start.size() - 1; }
  std::span<const std::uint64_t> of(std::size_t p) const {
    return {vertices.data() + start[p], static_cast<std::size_t>(start[p + 1] - start[p])};
  }
};
PieceLists piece_vertex_lists(std::span<const std::uint16_t> pieces);

// Vertex count and centroid cell (x, y, z) of a piece.
struct CellKey {
  std::uint64_t count;
  std::array<std::int64_t, 3> cell;
  bool operator==(const CellKey&) const = default;
};
struct CellKeyHash {
  std::size_t operator()(const CellKey& k) const noexcept;
};
using PieceCellMap = tsl::robin_map<CellKey, vec<std::uint64_t>, CellKeyHash>;

constexpr double kPieceCell = 0.015;
constexpr double kPieceMatchRms = 0.015;

CellKey piece_cell_key(std::span<const std::uint64_t> vertices, std::span<const F3> points);
PieceCellMap build_piece_cell_map(const PieceLists& old_pieces, std::span<const F3> old_points);

struct PieceMatch {
  double rms;
  std::uint64_t new_piece;
  std::uint64_t old_piece;
};

// Candidate pairs (rms <= 1.5 cm, same vertex count, centroid cells adjacent), in new-piece
// order; on the worker pool over the new pieces.
vec<PieceMatch> match_pieces(const PieceLists& new_pieces, std::span<const F3> new_points, const PieceCellMap& map,
                             const PieceLists& old_pieces, std::span<const F3> old_points);
// Stable, ascending by rms (NaN compares as a tie), then new piece, then old piece.
void sort_piece_matches(vec<PieceMatch>& candidates);
// One-to-one greedy acceptance in the sorted order: (new piece, old piece) pairs.
vec<std::array<std::uint64_t, 2>> accept_piece_matches(std::span<const PieceMatch> sorted, std::size_t new_count,
                                                       std::size_t old_count);

// ---- region transfer -------------------------------------------------------------------

struct RegionTally {
  std::int64_t region;
  double area;
  std::uint64_t count;
};
// Stable, ascending by region (insertion sort up to 20 records).
void sort_region_votes(vec<RegionTally>& tallies);

struct RegionTransferInput {
  std::span<const SlotWeights> old_rows;
  std::span<const std::uint16_t> old_pieces;
  std::span<const std::int64_t> old_regions;
  std::span<const F3> new_points;
  std::span<const Tri> faces;  // every corner below the number of new points
  const PieceLists* new_pieces;
  std::span<const std::uint8_t> matched;
  std::span<const std::uint64_t> source;
  std::span<const std::uint64_t> nearest;  // for unmatched vertices
};
// New region and voted flag (0 or 1) of every new vertex; the output spans hold one slot per
// new vertex. Calling thread only.
void transfer_regions(const RegionTransferInput& in, std::span<std::int64_t> new_regions,
                      std::span<std::uint8_t> voted);

// ---- rebind ----------------------------------------------------------------------------

struct OldBinding {
  std::span<const F3> points;
  std::span<const WeightRow> rows;
  std::span<const SlotRow> slots;
  std::span<const std::uint16_t> pieces;
};

struct RebindResult {
  Buf<WeightRow> rows;
  Buf<SlotRow> slots;
  std::uint64_t count = 0;
  std::string error;  // non-empty: the rebind failed with this message, nothing else is set
};

// The float32 distance sqrt(dz² + (dx² + dy²)) between two points.
inline float rebind_distance(const F3& a, const F3& b) {
  const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return std::sqrt(dz * dz + (dx * dx + dy * dy));
}
constexpr float kSamePlace = 1e-5f;

// The nearest old vertex of a new point by a k = 1 query of the tree over all old points.
std::uint64_t nearest_old_vertex(const RebindTree& all, const F3& p, vec<Neighbour>& scratch);

enum class SourceKind : std::uint8_t { Matched, Exact, Blended };
struct SourceChoice {
  std::uint64_t source = 0;
  SourceKind kind = SourceKind::Exact;
  std::uint8_t held = 0;  // the blended held weight (kind Blended)
};
// The source of an unmatched vertex: for a voted one (`region_tree` its region's tree) the
// nearest of its four nearest old vertices of that region, exact within 1e-5 m, else blended
// with an inverse-distance held weight; for one not voted (null tree) its nearest old vertex.
SourceChoice blend_from_old_vertices(const RebindTree* region_tree, const F3& p, std::uint64_t nearest,
                                     std::span<const F3> old_points, std::span<const SlotWeights> old_rows,
                                     vec<Neighbour>& found);

// Carries the old binding over to the new mesh (faces' corners are unchecked here). Touches
// no Python object; uses the worker pool.
RebindResult rebind(const BindMesh& mesh, const OldBinding& old, std::span<const F3> points,
                    std::span<const Tri> faces);

}  // namespace vh::bind

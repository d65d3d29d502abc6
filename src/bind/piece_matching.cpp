// Matching the pieces of an edited hair mesh with unchanged old pieces: old pieces indexed by
// vertex count and centroid cell, candidates from the 27 cells around each new piece's
// centroid, a stable order by rms and a greedy one-to-one acceptance.
#include <algorithm>
#include <cmath>

#include "bind/rebind.hpp"
#include "core/hash.hpp"
#include "core/parallel.hpp"

namespace vh::bind {

// Mixes the vertex count and then the three cell coordinates, so keys equal under the defaulted ==
// always hash alike.
std::size_t CellKeyHash::operator()(const CellKey& k) const noexcept {
  std::uint64_t h = IntHash::add(0, k.count);
  for (std::int64_t c : k.cell) h = IntHash::add(h, static_cast<std::uint64_t>(c));
  return IntHash::finish(h);
}

PieceLists piece_vertex_lists(std::span<const std::uint16_t> pieces) {
  PieceLists out;
  // With no vertices the lists hold one start entry of 0, so size() is 0.
  if (pieces.empty()) {
    out.start.push_back(0);
    return out;
  }
  // One counter per piece number from 0 to the largest. A number that no vertex uses gets a zero
  // count.
  const std::size_t lists = std::size_t{*std::max_element(pieces.begin(), pieces.end())} + 1;
  vec<std::uint64_t> count(lists, 0);
  for (std::uint16_t p : pieces) ++count[p];
  // Empty lists are dropped: a piece's position is its place among the non-empty ones.
  vec<std::uint64_t> position(lists, 0);
  out.start.push_back(0);
  for (std::size_t p = 0; p < lists; ++p) {
    if (!count[p]) continue;
    position[p] = out.start.size() - 1;
    out.start.push_back(out.start.back() + count[p]);
  }
  out.vertices.resize(pieces.size());
  // Each non-empty piece gets a write cursor at its start. Vertices are placed in ascending v, so
  // every list comes out ascending. Example: pieces {2,0,2} give counts [1,0,2], start {0,1,3} and
  // vertices {1,0,2}.
  vec<std::uint64_t> fill(out.start.begin(), out.start.end() - 1);
  for (std::size_t v = 0; v < pieces.size(); ++v) out.vertices[fill[position[pieces[v]]]++] = v;
  return out;
}

CellKey piece_cell_key(std::span<const std::uint64_t> vertices, std::span<const F3> points) {
  double sum[3] = {0.0, 0.0, 0.0};
  for (std::uint64_t v : vertices)
    for (int a = 0; a < 3; ++a) sum[a] += static_cast<double>(points[v][a]);
  CellKey key{vertices.size(), {}};
  const double n = static_cast<double>(vertices.size());
  // Each axis is the centroid divided by the cell size and floored. Example: a centroid x of 0.02
  // gives 0.02/0.015 ≈ 1.33, which is cell 1; -0.001 gives cell -1.
  for (int a = 0; a < 3; ++a) key.cell[a] = saturating_cast<std::int64_t>(std::floor(sum[a] / n / kPieceCell));
  return key;
}

PieceCellMap build_piece_cell_map(const PieceLists& old_pieces, std::span<const F3> old_points) {
  PieceCellMap map;
  // The key carries the vertex count, so a bucket only holds pieces of equal size, listed in
  // ascending piece position.
  for (std::size_t p = 0; p < old_pieces.size(); ++p)
    map[piece_cell_key(old_pieces.of(p), old_points)].push_back(p);
  return map;
}

namespace {

// Root mean square distance of the vertices paired in list order (equal counts).
double piece_rms(std::span<const std::uint64_t> a, std::span<const F3> pa, std::span<const std::uint64_t> b,
                 std::span<const F3> pb) {
  // Vertices are paired by their place in the two ascending lists. The caller takes both lists
  // from the same count bucket, so the sizes agree.
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const F3& x = pa[a[i]];
    const F3& y = pb[b[i]];
    const double dx = double(x[0]) - double(y[0]), dy = double(x[1]) - double(y[1]),
                 dz = double(x[2]) - double(y[2]);
    sum += dz * dz + (dy * dy + dx * dx);
  }
  return std::sqrt(sum / static_cast<double>(a.size()));
}

bool match_before(const PieceMatch& a, const PieceMatch& b) {
  // A NaN rms is neither less nor greater, so such pairs fall through to the ordering by piece
  // numbers.
  if (a.rms < b.rms) return true;
  if (b.rms < a.rms) return false;
  if (a.new_piece != b.new_piece) return a.new_piece < b.new_piece;
  return a.old_piece < b.old_piece;
}

}  // namespace

vec<PieceMatch> match_pieces(const PieceLists& new_pieces, std::span<const F3> new_points, const PieceCellMap& map,
                             const PieceLists& old_pieces, std::span<const F3> old_points) {
  const std::size_t n = new_pieces.size();
  vec<vec<PieceMatch>> found(n);
  // Each task writes only its own found[p], so the workers share no output.
  par::for_each(n, [&](std::size_t p) {
    const auto verts = new_pieces.of(p);
    const CellKey key = piece_cell_key(verts, new_points);
    // Searching the 27 surrounding cells keeps a piece that moved slightly across a cell border as
    // a candidate.
    for (std::int64_t dx = -1; dx <= 1; ++dx)
      for (std::int64_t dy = -1; dy <= 1; ++dy)
        for (std::int64_t dz = -1; dz <= 1; ++dz) {
          CellKey k{key.count, {}};
          const std::int64_t d[3] = {dx, dy, dz};
          bool outside = false;
          // A neighbour cell past the 64-bit range holds no piece.
          for (int a = 0; a < 3; ++a) outside |= __builtin_add_overflow(key.cell[a], d[a], &k.cell[a]);
          if (outside) continue;
          auto it = map.find(k);
          if (it == map.end()) continue;
          for (std::uint64_t q : it->second) {
            const double rms = piece_rms(verts, new_points, old_pieces.of(q), old_points);
            if (rms <= kPieceMatchRms) found[p].push_back({rms, p, q});
          }
        }
  });
  std::size_t total = 0;
  for (const auto& f : found) total += f.size();
  vec<PieceMatch> out;
  out.reserve(total);
  // The lists are joined in p order, which gives the new-piece order the header promises.
  for (const auto& f : found) out.insert(out.end(), f.begin(), f.end());
  return out;
}

void sort_piece_matches(vec<PieceMatch>& c) {
  // Small inputs use insertion sort, which only shifts on a strict match_before, so it is stable.
  // The result is the same order that stable_sort gives.
  if (c.size() <= 20) {
    for (std::size_t i = 1; i < c.size(); ++i) {
      const PieceMatch x = c[i];
      std::size_t j = i;
      while (j > 0 && match_before(x, c[j - 1])) {
        c[j] = c[j - 1];
        --j;
      }
      c[j] = x;
    }
    return;
  }
  std::stable_sort(c.begin(), c.end(), match_before);
}

vec<std::array<std::uint64_t, 2>> accept_piece_matches(std::span<const PieceMatch> sorted, std::size_t new_count,
                                                       std::size_t old_count) {
  vec<std::uint8_t> new_used(new_count, 0), old_used(old_count, 0);
  vec<std::array<std::uint64_t, 2>> pairs;
  // Walking the list in ascending rms, a pair is taken only if neither of its pieces has been
  // used. Each piece therefore pairs at most once, with its best remaining partner.
  for (const PieceMatch& m : sorted) {
    // Indices outside the given counts are skipped rather than indexed.
    if (m.new_piece >= new_count || m.old_piece >= old_count) continue;
    if (new_used[m.new_piece] || old_used[m.old_piece]) continue;
    new_used[m.new_piece] = old_used[m.old_piece] = 1;
    pairs.push_back({m.new_piece, m.old_piece});
  }
  return pairs;
}

}  // namespace vh::bind

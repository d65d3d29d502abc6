// The rebind: unchanged pieces inherit their old rows vertex for vertex, other vertices take
// the rows of their nearest old vertices (within the region their piece is given), and every
// vertex not kept that left its source's place is bound afresh.
#include <algorithm>
#include <cmath>

#include "bind/pieces.hpp"
#include "bind/rebind.hpp"
#include "core/errors.hpp"
#include "core/hash.hpp"
#include "core/parallel.hpp"

namespace vh::bind {
namespace {

constexpr const char* kNoOldVertices = "The binding to rebind from has no vertices";
constexpr const char* kOldLengths = "The binding to rebind from needs a binding, slots and a piece per vertex";
constexpr const char* kBadFaces = "A triangle names a vertex the hair doesn't have, or it has over 65536 pieces";

P3 widen(const F3& p) { return {double(p[0]), double(p[1]), double(p[2])}; }

}  // namespace

std::uint64_t nearest_old_vertex(const RebindTree& all, const F3& p, vec<Neighbour>& scratch) {
  rebind_kd_nearest(all, widen(p), 1, scratch);
  VH_ASSERT(!scratch.empty(), "rebind: nearest old vertex of an empty tree");
  return scratch[0].point;
}

SourceChoice blend_from_old_vertices(const RebindTree* region_tree, const F3& p, std::uint64_t nearest,
                                     std::span<const F3> old_points, std::span<const SlotWeights> old_rows,
                                     vec<Neighbour>& found) {
  if (!region_tree) return {nearest, SourceKind::Exact, 0};
  rebind_kd_nearest(*region_tree, widen(p), 4, found);
  if (found.empty()) return {nearest, SourceKind::Exact, 0};
  SourceChoice c{found[0].point, SourceKind::Exact, 0};
  if (rebind_distance(p, old_points[c.source]) <= kSamePlace) return c;
  double sw = 0.0, sh = 0.0;
  for (const Neighbour& f : found) {
    const double w = 1.0 / std::fmax(std::sqrt(f.d2), 1e-4);
    sh += old_rows[f.point].held_weight() / 255.0 * w;
    sw += w;
  }
  c.kind = SourceKind::Blended;
  c.held = held_byte(sh / sw);
  return c;
}

RebindResult rebind(const BindMesh& mesh, const OldBinding& old, std::span<const F3> points,
                    std::span<const Tri> faces) {
  RebindResult res;
  const std::size_t k = old.points.size();
  if (k == 0) {
    res.error = kNoOldVertices;
    return res;
  }
  if (old.rows.size() != k || old.slots.size() != k || old.pieces.size() != k) {
    res.error = kOldLengths;
    return res;
  }
  const std::size_t n = points.size();
  std::optional<MeshPieces> new_piece_numbers = find_mesh_pieces(n, faces);
  if (!new_piece_numbers) {
    res.error = kBadFaces;
    return res;
  }

  // Old rows and regions (the region of the triangle in the dominant slot, -1 past the head).
  vec<SlotWeights> old_rows(k);
  vec<std::int64_t> old_regions(k);
  for (std::size_t i = 0; i < k; ++i) {
    old_rows[i] = SlotWeights::from_bytes(old.rows[i]);
    const std::uint16_t t = old.slots[i][old_rows[i].dominant_slot()];
    old_regions[i] = t < mesh.triangles.size() ? static_cast<std::int64_t>(mesh.regions[t]) : -1;
  }

  // Piece matching.
  PieceLists new_lists = piece_vertex_lists(*new_piece_numbers);
  new_piece_numbers.reset();
  vec<std::uint8_t> matched(n, 0);
  // The matched source of a matched vertex, the nearest old vertex of any other.
  vec<std::uint64_t> source(n, 0);
  {
    const PieceLists old_lists = piece_vertex_lists(old.pieces);
    const PieceCellMap map = build_piece_cell_map(old_lists, old.points);
    vec<PieceMatch> candidates = match_pieces(new_lists, points, map, old_lists, old.points);
    sort_piece_matches(candidates);
    for (const auto& [np, op] : accept_piece_matches(candidates, new_lists.size(), old_lists.size())) {
      const auto a = new_lists.of(np), b = old_lists.of(op);
      for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        matched[a[i]] = 1;
        source[a[i]] = b[i];
      }
    }
  }

  // Nearest old vertices of the unmatched new vertices (no tree when every vertex matched).
  vec<P3> old_points(k);
  for (std::size_t i = 0; i < k; ++i) old_points[i] = widen(old.points[i]);
  const bool any_unmatched = std::find(matched.begin(), matched.end(), 0) != matched.end();
  std::span<std::uint64_t> nearest(source);
  if (any_unmatched) {
    vec<std::uint64_t> all_index(k);
    for (std::size_t i = 0; i < k; ++i) all_index[i] = i;
    const RebindTree all = build_rebind_tree(old_points, std::move(all_index));
    par::for_ranges(n, [&](std::size_t begin, std::size_t end) {
      vec<Neighbour> scratch;
      for (std::size_t v = begin; v < end; ++v)
        if (!matched[v]) nearest[v] = nearest_old_vertex(all, points[v], scratch);
    }, 256);
  }

  // Regions.
  vec<std::int64_t> new_regions(n, 0);
  vec<std::uint8_t> voted(n, 0);
  transfer_regions({old_rows, old.pieces, old_regions, points, faces, &new_lists, matched, source, nearest},
                   new_regions, voted);
  new_lists = {};

  // One tree per old region, over its vertices in ascending order; only the regions that voted
  // vertices ask for are built, concurrently.
  tsl::robin_map<std::int64_t, std::uint64_t, IntHash> wanted;  // region -> slot in `trees`
  vec<std::int64_t> wanted_regions;
  for (std::size_t v = 0; v < n; ++v)
    if (voted[v] && wanted.emplace(new_regions[v], wanted_regions.size()).second)
      wanted_regions.push_back(new_regions[v]);
  vec<vec<std::uint64_t>> members(wanted_regions.size());
  for (std::size_t i = 0; i < k; ++i) {
    auto it = wanted.find(old_regions[i]);
    if (it != wanted.end()) members[it->second].push_back(i);
  }
  vec<RebindTree> trees(wanted_regions.size());
  par::for_each(trees.size(), [&](std::size_t r) { trees[r] = build_rebind_tree(old_points, std::move(members[r])); });

  // Sources.
  vec<SourceChoice> choice(n);
  par::for_ranges(n, [&](std::size_t begin, std::size_t end) {
    vec<Neighbour> found;
    for (std::size_t v = begin; v < end; ++v) {
      SourceChoice& c = choice[v];
      if (matched[v]) {
        c = {source[v], SourceKind::Matched, 0};
        continue;
      }
      const RebindTree* tree = nullptr;
      if (voted[v]) {
        // A voted region is always the region of some old vertex, so its tree exists.
        auto it = wanted.find(new_regions[v]);
        if (it != wanted.end() && !trees[it->second].index.empty()) tree = &trees[it->second];
      }
      c = blend_from_old_vertices(tree, points[v], nearest[v], old.points, old_rows, found);
    }
  }, 256);

  // Rows, and the vertices to bind afresh.
  res.rows.resize(n);
  res.slots.resize(n);
  vec<std::uint64_t> fresh;
  for (std::size_t v = 0; v < n; ++v) {
    const SourceChoice& c = choice[v];
    SlotWeights row = old_rows[c.source];
    if (row.keep_flag() == 0 && c.kind == SourceKind::Blended) row.set_held_weight(c.held);
    res.rows[v] = row.bytes();
    res.slots[v] = old.slots[c.source];
    if (row.keep_flag() == 0 && rebind_distance(points[v], old.points[c.source]) > kSamePlace) fresh.push_back(v);
  }
  if (!fresh.empty()) {
    vec<F3> fresh_points(fresh.size());
    vec<std::int64_t> fresh_regions(fresh.size());
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      fresh_points[i] = points[fresh[i]];
      fresh_regions[i] = new_regions[fresh[i]];
    }
    Buf<PointBinding> bound = bind_points(mesh, fresh_points, fresh_regions);
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      SlotWeights row = SlotWeights::from_bytes(res.rows[fresh[i]]);
      row.set_slot_weights(bound[i].weights);
      res.rows[fresh[i]] = row.bytes();
      res.slots[fresh[i]] = bound[i].slots;
    }
  }
  res.count = fresh.size();
  return res;
}

}  // namespace vh::bind

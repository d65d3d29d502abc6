// Pieces moving together: pieces of a bound hair mesh that drift away from the hair around them
// in any moved state (or are tiny and touch other hair) take over the binding rows of the
// nearest remaining hair, one region per piece.
#include <algorithm>
#include <cmath>

#include "bind/pieces.hpp"
#include "bind/rebind.hpp"
#include "core/numeric.hpp"
#include "cloth/limits/limits.hpp"
#include "cloth/hair_mesh/measures.hpp"
#include "geometry/kdtree/batch.hpp"
#include "geometry/kdtree/kdtree.hpp"
#include "cloth/limits/near_sums.hpp"

namespace vh::fitted {
namespace {

// Sorting by region puts kNone first, so on tied vote totals a lower region number wins.
constexpr std::int64_t kNone = -1;  // no region; below every region number

// Squared radii: 2 cm for neighbour sums and 0.0016 = 4 cm squared for partners. The offset is 8
// mm, and kSmallArea is the piece-area threshold.
constexpr double kNearRadius2 = 0.02 * 0.02;
constexpr double kPartnerReach2 = 0.0016;
constexpr double kDetachOffset = 0.008;
constexpr double kSmallArea = 1e-4;

double distance2(const P3& q, const P3& p) {
  const double dx = q[0] - p[0], dy = q[1] - p[1], dz = q[2] - p[2];
  return (dx * dx + dy * dy) + dz * dz;
}

// The region of the vertex's dominant slot. Gives kNone when the vertex has no slot weight or the
// slot lies past the region table.
std::int64_t region_of(const TogetherInput& in, std::size_t i) {
  const bind::SlotWeights w = bind::SlotWeights::from_bytes(in.weights[i]);
  if (w.slot_weights() == 0) return kNone;
  const std::uint16_t s = in.slots[i][w.dominant_slot()];
  return s < in.regions.size() ? std::int64_t{in.regions[s]} : kNone;
}

}  // namespace

std::optional<TogetherResult> together_lod(const TogetherInput& in) {
  const std::size_t n = in.hair.size();
  if (n == 0) return std::nullopt;
  std::optional<bind::MeshPieces> found = bind::find_mesh_pieces(n, in.triangles);
  // No piece labelling (over 65536 pieces) means no rows change.
  if (!found) return std::nullopt;
  const bind::MeshPieces& piece = *found;
  std::size_t P = 0;
  // P is the highest piece number plus one.
  for (std::size_t i = 0; i < n; ++i) P = std::max<std::size_t>(P, std::size_t{piece[i]} + 1);

  const Buf<double> area = hair_mesh::vertex_areas(in.hair, in.triangles);
  Buf<double> piece_area(P, 0.0);
  for (std::size_t i = 0; i < n; ++i) piece_area[piece[i]] += area[i];

  // Area-weighted moved vectors, 3 per state, one row per vertex.
  const std::size_t b = in.moved.size();
  // With 2 states, m is 6 and width is 7: the area comes first, then 3 values per state.
  const std::size_t m = 3 * b, width = m + 1;
  Buf<double> weighted(n * m);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < b; ++k)
      for (std::size_t c = 0; c < 3; ++c) weighted[i * m + 3 * k + c] = area[i] * in.moved[k][i][c];

  // Piece centroids per state.
  Buf<double> centroid(P * m, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < m; ++k) centroid[piece[i] * m + k] += weighted[i * m + k];
  for (std::size_t p = 0; p < P; ++p) {
    // The floor keeps a zero-area piece from dividing by zero.
    const double d = std::fmax(piece_area[p], 1e-12);
    for (std::size_t k = 0; k < m; ++k) centroid[p * m + k] /= d;
  }

  // Other-piece neighbourhoods within 2 cm, then summed per piece in vertex order.
  const kd::KdTree all = kd::kd_tree_new(in.hair);
  Buf<double> near(n * width);
  // Summing into piece_near in vertex order afterwards keeps the per-piece totals independent of
  // thread scheduling.
  limits::near_other_piece_sums(in.hair, all, piece, area, weighted, width, kNearRadius2, near);
  Buf<double> piece_near(P * width, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < width; ++k) piece_near[piece[i] * width + k] += near[i * width + k];

  // Detached pieces.
  Buf<std::uint8_t> detached(P, 0);
  for (std::size_t p = 0; p < P; ++p) {
    const double* s = piece_near.data() + p * width;
    const bool neighbours = s[0] > 0.0;
    double largest = 0.0;
    if (neighbours) {
      for (std::size_t k = 0; k < b; ++k) {
        const double* c = centroid.data() + p * m + 3 * k;
        // The gap is the centroid minus the area-weighted mean of other-piece neighbours. A
        // centroid x of 0.10 against a neighbour mean of 0.09 gives 0.01, which is over 0.008 and
        // so detaches the piece.
        const P3 gap{c[0] - s[1 + 3 * k] / s[0], c[1] - s[2 + 3 * k] / s[0], c[2] - s[3 + 3 * k] / s[0]};
        largest = std::fmax(largest, hair_mesh::vector_length(gap));
      }
    }
    // A piece with no neighbours keeps largest at 0 and fails the small-area test, so it never
    // detaches.
    detached[p] = largest > kDetachOffset || (piece_area[p] < kSmallArea && neighbours);
  }
  vec<std::uint32_t> loose, stay;
  vec<P3> loose_points, stay_points;
  for (std::size_t i = 0; i < n; ++i) {
    if (detached[piece[i]]) {
      loose.push_back(static_cast<std::uint32_t>(i));
      loose_points.push_back(in.hair[i]);
    } else {
      stay.push_back(static_cast<std::uint32_t>(i));
      stay_points.push_back(in.hair[i]);
    }
  }
  // Stops when nothing or everything is detached.
  if (loose.empty() || stay.empty()) return std::nullopt;

  // Partners: the nearest stay vertex within 4 cm.
  const kd::KdTree stay_tree = kd::kd_tree_new(std::span<const P3>(stay_points));
  // The results index stay_points, and `stay` maps them back to vertex numbers.
  const Buf<std::size_t> nearest = kd::kd_nearest_index_batch(stay_points, stay_tree, loose_points);
  struct Pair {
    std::uint32_t loose;
    std::uint32_t partner;
  };
  vec<Pair> pairs;
  for (std::size_t q = 0; q < loose.size(); ++q) {
    const std::uint32_t u = stay[nearest[q]];
    // A loose vertex with no stay vertex within 4 cm is not rebound.
    if (distance2(in.hair[u], in.hair[loose[q]]) <= kPartnerReach2) pairs.push_back({loose[q], u});
  }
  if (pairs.empty()) return std::nullopt;

  vec<std::int64_t> region(n);
  for (std::size_t i = 0; i < n; ++i) region[i] = region_of(in, i);

  // Pairs grouped by piece (pair order kept), then one region per piece.
  vec<std::size_t> start(P + 1, 0);
  for (const Pair& pr : pairs) ++start[std::size_t{piece[pr.loose]} + 1];
  for (std::size_t p = 0; p < P; ++p) start[p + 1] += start[p];
  vec<std::size_t> order(pairs.size());
  {
    vec<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::size_t k = 0; k < pairs.size(); ++k) order[fill[piece[pairs[k].loose]]++] = k;
  }
  std::uint64_t count = 0;
  struct Vote {
    std::int64_t region;
    double total;
  };
  vec<Vote> votes;
  for (std::size_t p = 0; p < P; ++p) {
    if (start[p] == start[p + 1]) continue;
    // The piece counts once it has any pair, even when no partner changes.
    ++count;
    const std::int64_t first = region[pairs[order[start[p]]].partner];
    bool agree = true;
    for (std::size_t o = start[p]; o < start[p + 1]; ++o) agree = agree && region[pairs[order[o]].partner] == first;
    // When all partners share one region, the pairs are kept as found.
    if (agree) continue;
    votes.clear();
    for (std::size_t o = start[p]; o < start[p + 1]; ++o) {
      const Pair& pr = pairs[order[o]];
      const std::int64_t r = region[pr.partner];
      auto it = std::find_if(votes.begin(), votes.end(), [&](const Vote& v) { return v.region == r; });
      if (it == votes.end()) votes.push_back({r, area[pr.loose]});
      else it->total += area[pr.loose];
    }
    std::stable_sort(votes.begin(), votes.end(), [](const Vote& a, const Vote& c) { return a.region < c.region; });
    std::size_t best = 0;
    for (std::size_t v = 1; v < votes.size(); ++v)
      if (TotalLess{}(votes[best].total, votes[v].total)) best = v;
    const std::int64_t winner = votes[best].region;
    // Never empty, because at least one partner, a stay vertex, has the winning region.
    vec<std::uint32_t> ours;
    vec<P3> our_points;
    for (std::uint32_t u : stay)
      if (region[u] == winner) {
        ours.push_back(u);
        our_points.push_back(in.hair[u]);
      }
    const kd::KdTree tree = kd::kd_tree_new(std::span<const P3>(our_points));
    for (std::size_t o = start[p]; o < start[p + 1]; ++o) {
      Pair& pr = pairs[order[o]];
      if (region[pr.partner] == winner) continue;
      // The new partner is the nearest winner-region vertex at any distance. The 4 cm reach is not
      // applied here.
      pr.partner = ours[kd::kd_nearest_hinted(our_points, tree, in.hair[pr.loose], 0)];
    }
  }

  TogetherResult out;
  // Every input row is carried over, including rows past the vertex count.
  out.weights = Buf<std::array<std::uint8_t, 8>>(in.weights.size());
  out.slots = Buf<std::array<std::uint16_t, 4>>(in.slots.size());
  std::copy(in.weights.begin(), in.weights.end(), out.weights.begin());
  std::copy(in.slots.begin(), in.slots.end(), out.slots.begin());
  for (const Pair& pr : pairs) {
    // Reads come from the input rows, and partners are never loose, so the order of pairs does not
    // matter.
    out.weights[pr.loose] = in.weights[pr.partner];
    out.slots[pr.loose] = in.slots[pr.partner];
  }
  out.count = count;
  return out;
}

}  // namespace vh::fitted

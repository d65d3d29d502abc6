/*
 * Each function pairs tables by vertex number: the transfers build one kd-tree over a point set
 * only when both sides are non-empty, answer all queries with one batched nearest-index search,
 * and map the returned indices back through side tables. piece_locks and onto_nearest_guide size
 * per-piece tables as the largest piece number plus one, tally over all vertices in one pass, then
 * emit per vertex in a second.
 */
#include "cloth/hair_mesh/transfers.hpp"

#include <algorithm>

#include "core/parallel.hpp"
#include "geometry/kdtree/batch.hpp"
#include "geometry/kdtree/kdtree.hpp"

namespace vh::hair_mesh {

Buf<double> mirrored_values(std::span<const double> values, std::span<const P3> positions, bool left_to_right) {
  const std::size_t n = values.size();
  Buf<double> out(n);
  std::copy(values.begin(), values.end(), out.begin());
  vec<P3> sources;
  vec<std::size_t> source_index;
  vec<std::size_t> targets;
  for (std::size_t i = 0; i < n; ++i) {
    // With left_to_right false the sign flips, so x = -2 gives s = 2 and the vertex becomes a
    // source; a NaN x fails s >= 0 on either setting and becomes a target.
    const double s = left_to_right ? positions[i][0] : -positions[i][0];
    if (s >= 0.0) {
      sources.push_back(positions[i]);
      source_index.push_back(i);
    } else {
      targets.push_back(i);
    }
  }
  // No tree is built when a side is empty, so every value stays as copied.
  if (sources.empty() || targets.empty()) return out;
  const kd::KdTree tree = kd::kd_tree_new(std::span<const P3>(sources));
  Buf<P3> images(targets.size());
  for (std::size_t t = 0; t < targets.size(); ++t) {
    const P3& p = positions[targets[t]];
    images[t] = P3{-p[0], p[1], p[2]};
  }
  // The returned indices count into `sources`, not into the vertex list.
  auto nearest = kd::kd_nearest_index_batch(sources, tree, std::span<const P3>(images.data(), images.size()));
  // Values are read from the input rather than `out`, so a target never takes another target's
  // replaced value.
  for (std::size_t t = 0; t < targets.size(); ++t) out[targets[t]] = values[source_index[nearest[t]]];
  return out;
}

Buf<std::int64_t> nearest_indices(std::span<const P3> reference, std::span<const P3> query) {
  if (reference.empty() || query.empty()) return Buf<std::int64_t>(0);
  const kd::KdTree tree = kd::kd_tree_new(reference);
  auto nearest = kd::kd_nearest_index_batch(reference, tree, query);
  Buf<std::int64_t> out(query.size());
  for (std::size_t i = 0; i < query.size(); ++i) out[i] = static_cast<std::int64_t>(nearest[i]);
  return out;
}

Buf<std::uint8_t> piece_locks(std::span<const std::uint8_t> selected, std::span<const std::uint16_t> pieces,
                              std::span<const std::int64_t> guide) {
  const std::size_t n = pieces.size();
  Buf<std::uint8_t> out(n);
  if (n == 0) return out;
  // n == 0 returned above, so max_element has an element; `selected` and `guide` must have at
  // least n entries.
  const std::size_t count = static_cast<std::size_t>(*std::max_element(pieces.begin(), pieces.end())) + 1;
  vec<std::uint64_t> vertices(count, 0), chosen(count, 0);
  // A piece with no guide at or above 0 keeps lowest above highest, and one with a single distinct
  // guide has them equal; both fall to the vote below.
  vec<std::int64_t> lowest(count, INT64_MAX), highest(count, -1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t p = pieces[i];
    ++vertices[p];
    if (selected[i]) ++chosen[p];
    if (guide[i] >= 0) {
      lowest[p] = std::min(lowest[p], guide[i]);
      highest[p] = std::max(highest[p], guide[i]);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t p = pieces[i];
    if (lowest[p] < highest[p]) {
      out[i] = selected[i] ? 1 : 0;
    } else {
      // The vote is a strict majority: 3 of 5 gives 3 > 2.5 and locks, 2 of 4 gives 2 > 2, false,
      // and does not.
      out[i] = static_cast<double>(chosen[p]) > static_cast<double>(vertices[p]) * 0.5 ? 1 : 0;
    }
  }
  return out;
}

Buf<std::int64_t> onto_nearest_guide(std::span<const P3> points, std::span<const std::uint16_t> pieces,
                                     std::span<const std::uint8_t> lost, std::span<const P3> guide_points,
                                     std::span<const std::int64_t> guide_of) {
  const std::size_t n = points.size();
  // The n == 0 case avoids max_element on an empty span; `pieces` and `lost` need at least n
  // entries.
  const std::size_t count = n == 0 ? 0 : static_cast<std::size_t>(*std::max_element(pieces.begin(), pieces.end())) + 1;
  vec<P3> sums(count, P3{0.0, 0.0, 0.0});
  vec<std::uint64_t> weights(count, 0);
  vec<std::size_t> order;
  for (std::size_t i = 0; i < n; ++i) {
    if (!lost[i]) continue;
    const std::size_t p = pieces[i];
    for (int k = 0; k < 3; ++k) sums[p][k] += points[i][k];
    ++weights[p];
    // `order` records each lost vertex's piece in vertex order, one output slot per entry.
    order.push_back(p);
  }
  Buf<std::int64_t> out(order.size());
  // Returning before the tree is built lets an empty guide set pass when nothing is lost.
  if (order.empty()) return out;
  // The boundary rejects lost vertices without guide points before this is reached.
  const kd::KdTree tree = kd::kd_tree_new(guide_points);
  vec<P3> centroids;
  vec<std::size_t> owners;
  for (std::size_t p = 0; p < count; ++p) {
    // Pieces without lost vertices get no centroid; their `assigned` entry stays -1 but no `order`
    // entry names them.
    if (weights[p] == 0) continue;
    const double inv = 1.0 / static_cast<double>(weights[p]);
    centroids.push_back(P3{sums[p][0] * inv, sums[p][1] * inv, sums[p][2] * inv});
    owners.push_back(p);
  }
  auto nearest = kd::kd_nearest_index_batch(guide_points, tree, std::span<const P3>(centroids));
  vec<std::int64_t> assigned(count, -1);
  // nearest[j] counts into guide_points, so guide_of turns it into the guide number.
  for (std::size_t j = 0; j < owners.size(); ++j) assigned[owners[j]] = guide_of[nearest[j]];
  for (std::size_t i = 0; i < order.size(); ++i) out[i] = assigned[order[i]];
  return out;
}

}  // namespace vh::hair_mesh

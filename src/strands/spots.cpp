#include "strands/spots.hpp"

#include <tsl/robin_set.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "core/errors.hpp"
#include "core/hash.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "geometry/random/random.hpp"

namespace vh::strands {
namespace {

// The stream starts at mix64(seed - this).
constexpr std::uint64_t kSeedOffset = 0x4C8FC5276BAF8FDEull;
// Attempts are drawn and placed in parallel blocks of this size, then accepted in order.
constexpr std::size_t kBlock = 1 << 16;
// The cell set is reserved for 2 x count cells, up to this many (it grows past that).
constexpr std::size_t kMaxReserve = std::size_t{1} << 21;

using Cell = std::array<std::int64_t, 3>;

struct Attempt {
  P3 point;
  Cell cell;
  std::uint32_t triangle;
  std::uint32_t shard;  // the cell set that decides the attempt
};

// Cells are split over this many sets by a hash of the cell, so that the acceptance runs on the
// worker pool: each set sees its attempts in attempt order, and a cell always lands in the same
// set, so the first attempt in each cell wins exactly as in one pass over all attempts.
constexpr std::size_t kShards = 64;
constexpr std::uint64_t kShardedAttempts = 16384;

}  // namespace

HeadSpots spread_spots(std::span<const P3> points, std::span<const Tri> triangles,
                       std::span<const std::uint8_t> covered, std::uint64_t count, std::uint64_t seed) {
  if (count > kMaxSpotCount) value_error("The spot count must be at most 16777216");
  // At most one spot per attempt: its position, its normal and its cell in the set.
  check_allocation(static_cast<std::size_t>(4 * count), 2 * sizeof(P3) + sizeof(std::array<std::int64_t, 4>),
                   "The spots do not fit in memory");
  HeadSpots out;

  // The covered triangles, their unit normals and the running sum of their areas.
  vec<std::array<P3, 3>> kept;
  vec<P3> normals;
  vec<double> cumulative;
  double total = 0.0;
  for (const Tri& t : triangles) {
    if (!(at(covered, t[0]) && at(covered, t[1]) && at(covered, t[2]))) continue;
    const P3& a = at(points, t[0]);
    const P3& b = at(points, t[1]);
    const P3& c = at(points, t[2]);
    const P3 e1{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const P3 e2{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const P3 x{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    const double len = std::sqrt((x[0] * x[0] + x[1] * x[1]) + x[2] * x[2]);
    total = total + len * 0.5;
    const double norm = std::max(len, 1e-12);
    kept.push_back({a, b, c});
    normals.push_back({x[0] / norm, x[1] / norm, x[2] / norm});
    cumulative.push_back(total);
  }
  if (kept.empty()) return out;

  const double cell_size = 1.15 * std::sqrt(total / static_cast<double>(count));
  const std::uint64_t start = rnd::mix64(seed - kSeedOffset);
  const std::uint64_t attempts = 4 * count;
  const std::size_t shards = attempts >= kShardedAttempts ? kShards : 1;
  vec<tsl::robin_set<Cell, IntHash>> cells(shards);
  const std::size_t reserve = static_cast<std::size_t>(std::min<std::uint64_t>(2 * count, kMaxReserve));
  for (auto& set : cells) set.reserve(reserve / shards);

  // Draw k of the stream is mix64(start + k * step), so every attempt can be placed on its own;
  // only the acceptance (first attempt in each cell) runs in attempt order.
  const std::size_t block_size = static_cast<std::size_t>(std::min<std::uint64_t>(attempts, kBlock));
  vec<Attempt> block(block_size);
  vec<std::uint8_t> accepted(block_size);
  vec<std::uint32_t> by_shard(block_size);
  vec<std::size_t> shard_start(shards + 1);
  for (std::uint64_t first = 0; first < attempts; first += kBlock) {
    const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, attempts - first));
    par::for_ranges(m, [&](std::size_t b, std::size_t e) {
      for (std::size_t j = b; j < e; ++j) {
        const std::uint64_t base = start + 4 * (first + j) * rnd::kSplitMixStep;
        double u[4];
        for (std::uint64_t d = 0; d < 4; ++d) u[d] = rnd::unit_from_draw(rnd::mix64(base + (d + 1) * rnd::kSplitMixStep));
        const double w = u[0] * total;
        const std::size_t t = w != w ? 0 : rnd::pick_cumulative(cumulative, w);
        const double e2 = -std::log(1.0 - u[1]);
        const double e3 = -std::log(1.0 - u[2]);
        const double e4 = -std::log(1.0 - u[3]);
        const double sum = (e2 + e3) + e4;
        const std::array<P3, 3>& c = kept[t];
        Attempt& at_j = block[j];
        at_j.triangle = static_cast<std::uint32_t>(t);
        for (std::size_t a = 0; a < 3; ++a) {
          at_j.point[a] = ((e2 * c[0][a] + e3 * c[1][a]) + e4 * c[2][a]) / sum;
          at_j.cell[a] = saturating_cast<std::int64_t>(std::floor(at_j.point[a] / cell_size));
        }
        at_j.shard = static_cast<std::uint32_t>(rnd::index_from_draw(rnd::mix64(IntHash{}(at_j.cell)), shards));
      }
    }, 1024);
    // The attempts of each set, in attempt order (a counting sort).
    std::fill(shard_start.begin(), shard_start.end(), 0);
    for (std::size_t j = 0; j < m; ++j) ++shard_start[block[j].shard + 1];
    for (std::size_t s = 0; s < shards; ++s) shard_start[s + 1] += shard_start[s];
    for (std::size_t j = 0; j < m; ++j) by_shard[shard_start[block[j].shard]++] = static_cast<std::uint32_t>(j);
    for (std::size_t s = shards; s > 0; --s) shard_start[s] = shard_start[s - 1];
    shard_start[0] = 0;
    par::for_each(shards, [&](std::size_t s) {
      for (std::size_t p = shard_start[s]; p < shard_start[s + 1]; ++p) {
        const std::uint32_t j = by_shard[p];
        accepted[j] = cells[s].insert(block[j].cell).second ? 1 : 0;
      }
    });
    for (std::size_t j = 0; j < m; ++j) {
      if (!accepted[j]) continue;
      out.positions.push_back(block[j].point);
      out.normals.push_back(normals[block[j].triangle]);
    }
  }
  return out;
}

}  // namespace vh::strands

// Small-piece merging: pieces below half an average region's area move wholly into the region
// holding most of their area.
//
// The area sums of a piece are kept only for the regions its vertices name (a piece's vertices
// are grouped, then ordered by (region, vertex)), never as a pieces x regions table: every sum
// still adds its vertices in vertex order and a piece's area adds its sums in region order, so
// the results are those of the dense table, whose untouched entries are 0.
#include <algorithm>

#include "core/errors.hpp"
#include "core/parallel.hpp"
#include "cloth/hair_mesh/measures.hpp"
#include "cloth/regions/regions.hpp"

namespace vh::regions {

PieceMerge merge_piece(std::uint64_t* b, std::uint64_t* e, const double* areas, double threshold) {
  std::sort(b, e);
  double area = 0.0;
  double best = 0.0;  // an untouched region's sum; NaN sums never win
  std::uint32_t best_region = 0;
  for (std::uint64_t* k = b; k != e;) {
    const std::uint32_t r = static_cast<std::uint32_t>(*k >> 32);
    double sum = 0.0;
    for (; k != e && static_cast<std::uint32_t>(*k >> 32) == r; ++k) sum = sum + areas[*k & 0xFFFFFFFFu];
    area = area + sum;
    if (sum > best) {
      best = sum;
      best_region = r;
    }
  }
  return {static_cast<std::uint8_t>(threshold > area ? 1 : 0), best_region};
}

Buf<std::uint32_t> piece_region_areas(std::span<const double> areas, std::span<const std::uint16_t> pieces,
                                      std::span<const std::uint32_t> regions, std::size_t n) {
  VH_ASSERT(n >= 1, "piece merging needs at least one region");
  const std::size_t len = std::min(pieces.size(), regions.size());
  const std::size_t used = std::min(len, areas.size());
  VH_ASSERT(used <= 0xFFFFFFFFull, "too many vertices to merge pieces");
  for (std::size_t i = 0; i < len; ++i) VH_ASSERT(regions[i] < n, "a vertex region at or past the region count");

  std::size_t piece_count = 0;
  for (std::uint16_t p : pieces) piece_count = std::max<std::size_t>(piece_count, std::size_t(p) + 1);
  double total = 0.0;
  for (double a : areas) total = total + a;
  const double threshold = (total / static_cast<double>(n)) * 0.5;

  // The vertices of every piece as (region << 32 | vertex), grouped by piece in vertex order.
  vec<std::size_t> start(piece_count + 1, 0);
  for (std::size_t i = 0; i < used; ++i) ++start[pieces[i] + 1];
  for (std::size_t p = 0; p < piece_count; ++p) start[p + 1] += start[p];
  Buf<std::uint64_t> keys(used);
  {
    vec<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < used; ++i)
      keys[fill[pieces[i]]++] = (std::uint64_t(regions[i]) << 32) | std::uint64_t(i);
  }

  // Per piece: whether it is small and the region it then goes to.
  Buf<std::uint32_t> target(piece_count);
  Buf<std::uint8_t> small(piece_count);
  par::for_each(
      piece_count,
      [&](std::size_t p) {
        const PieceMerge m = merge_piece(keys.data() + start[p], keys.data() + start[p + 1], areas.data(), threshold);
        small[p] = m.small;
        target[p] = m.region;
      },
      64);

  Buf<std::uint32_t> out(len);
  for (std::size_t i = 0; i < len; ++i) out[i] = small[pieces[i]] ? target[pieces[i]] : regions[i];
  return out;
}

Buf<std::uint32_t> piece_region_areas(std::span<const P3> points, std::span<const Tri> triangles,
                                      std::span<const std::uint16_t> pieces, std::span<const std::uint32_t> regions,
                                      std::size_t n) {
  const Buf<double> areas = hair_mesh::vertex_areas(points, triangles);
  return piece_region_areas(std::span<const double>(areas.data(), areas.size()), pieces, regions, n);
}

}  // namespace vh::regions

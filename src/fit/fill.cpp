// fit_fill: strands added where the coverage analysis finds target cells no strand covers.
//
// The missing cells are visited in a seeded random order; each square block of cells (its side
// the median root spacing in cells) gives at most one spot, the first of the block in that
// order. For eyebrows and facial hair a spot stays with a chance rising with its darkness,
// drawn from a hash of its block. Each remaining spot is lifted onto the head and receives a
// translated copy of the given strand whose root lies nearest, unless that root is within half
// the spacing.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "fit/coverage.hpp"
#include "fit/raster.hpp"
#include "fit/roots.hpp"
#include "geometry/kdtree/batch.hpp"
#include "geometry/kdtree/kdtree.hpp"
#include "geometry/random/random.hpp"
#include "geometry/vectors/vectors.hpp"

namespace vh::fit {
namespace {

// The seed of the visiting order of the missing cells.
constexpr std::uint64_t kFillSeed = 0x04B0BB10B9EEF531ull;
// With no root darker than the threshold, the darkness scale reaches this far above it.
constexpr double kDarkSpan = 0.1;

struct Picked {
  std::uint32_t y, x;
  std::uint64_t key;
};

// Per root the distance to its nearest other root (the second of its two nearest).
vec<double> root_spacing_job(std::span<const P3> roots, const kd::KdTree& tree) {
  const std::size_t n = roots.size();
  vec<double> dist(2 * n);
  vec<std::int64_t> index(2 * n);
  kd::kd_nearest_batch_filled(roots, tree, roots, 2, std::numeric_limits<double>::infinity(), dist.data(),
                              index.data());
  vec<double> spacing(n);
  for (std::size_t i = 0; i < n; ++i) spacing[i] = dist[2 * i + 1];
  return spacing;
}

// The block side in cells: g / texel rounded half away from zero, at least 1 (NaN 1), saturated.
std::uint64_t block_side(double g, double texel) noexcept {
  return std::max<std::uint64_t>(saturating_cast<std::uint64_t>(std::round(g / texel)), 1);
}

}  // namespace

double fill_key_uniform(std::uint64_t key) noexcept {
  const std::uint64_t z1 = rnd::mix64(key + rnd::kSplitMixStep);
  std::uint64_t state = rnd::mix64(z1 + 1);
  return rnd::draw_uniform(state);
}

FillResult fit_fill(const FitInputs& in) {
  FillResult out;
  const CoverageState cov = fit_coverage_raster(in);
  vec<std::uint32_t> missing;
  for (std::size_t i = 0; i < kRasterCells; ++i)
    if (cov.missing[i] == 1) missing.push_back(static_cast<std::uint32_t>(i));
  const vec<P3> roots = strand_roots(in.strands);
  if (missing.empty() || roots.size() < 2) return out;

  const std::span<const P3> root_rows(roots);
  const kd::KdTree tree = kd::kd_tree_new(root_rows);
  const double g = median_of(root_spacing_job(root_rows, tree));
  const std::uint64_t b = block_side(g, cov.texel);

  // One spot per occupied block, the block's first cell in visit order. Keys stay below
  // 1024 * 1024 (y / b and x / b are below 1024), so a flag per key marks the blocks seen.
  std::uint64_t state = kFillSeed;
  const vec<std::size_t> order = rnd::random_permutation(state, missing.size());
  vec<std::uint8_t> seen(kRasterCells, 0);
  vec<Picked> picked;
  for (const std::size_t k : order) {
    const std::uint32_t cell = missing[k];
    const std::uint32_t y = cell / kRasterSide, x = cell % kRasterSide;
    const std::uint64_t key = (y / b) * kRasterSide + x / b;
    if (seen[key]) continue;
    seen[key] = 1;
    picked.push_back({y, x, key});
  }

  // Eyebrows and facial hair: a spot stays with a chance that grows with its darkness above the
  // threshold, reaching 1 at the median darkness of the dark roots.
  if (cov.darkness) {
    const Buf<double>& dark = *cov.darkness;
    const double threshold = cov.threshold;
    vec<double> dark_roots;
    for (const P2& uv : cov.root_uvs) {
      const double v = dark[uv_cell_index(uv)];
      if (v > threshold) dark_roots.push_back(v);
    }
    const double m = dark_roots.empty() ? threshold + kDarkSpan : median_of(dark_roots);
    const double scale = std::max(m - threshold, 1e-6);
    std::size_t kept = 0;
    for (const Picked& p : picked) {
      const double s = dark[p.y * kRasterSide + p.x];
      const double w = std::clamp((s - threshold) / scale, 0.0, 1.0);  // NaN stays NaN and drops the spot
      if (w > fill_key_uniform(p.key)) picked[kept++] = p;
    }
    picked.resize(kept);
  }
  if (picked.empty()) return out;

  // The spots on the head: the cell centres' UV hits, mixed from their triangles' corners.
  vec<P2> spot_uvs(picked.size());
  for (std::size_t k = 0; k < picked.size(); ++k)
    spot_uvs[k] = {(static_cast<double>(picked[k].x) + 0.5) * 0x1.0p-10, (static_cast<double>(picked[k].y) + 0.5) * 0x1.0p-10};
  const Buf<UvHit> hits = barycentric_weights(spot_uvs, in.head.corner_uv);
  vec<P3> spots(picked.size());
  for (std::size_t k = 0; k < picked.size(); ++k) {
    const UvHit& h = hits[k];
    const Tri& tri = at(in.head.triangles, h.triangle);
    const P3& a = at(in.head.points, tri[0]);
    const P3& bb = at(in.head.points, tri[1]);
    const P3& c = at(in.head.points, tri[2]);
    for (std::size_t ax = 0; ax < 3; ++ax)
      spots[k][ax] = (h.weights[0] * a[ax] + h.weights[1] * bb[ax]) + h.weights[2] * c[ax];
  }

  // Donors: the nearest given root (ties to the lower strand), farther than half the spacing.
  vec<double> dist(spots.size());
  vec<std::int64_t> donor(spots.size());
  kd::kd_nearest_batch_filled(root_rows, tree, spots, 1, std::numeric_limits<double>::infinity(), dist.data(),
                              donor.data());
  const double near = g * 0.5;
  const std::span<const std::size_t> counts = in.strands.counts;
  vec<std::size_t> added;  // spot numbers that receive a copy
  std::size_t total = 0;
  for (std::size_t k = 0; k < spots.size(); ++k) {
    // A spot without a nearest root (NaN coordinates) adds nothing, as does a NaN distance.
    if (donor[k] < 0 || static_cast<std::size_t>(donor[k]) >= roots.size() || !(dist[k] > near)) continue;
    added.push_back(k);
    if (add_overflows(total, counts[static_cast<std::size_t>(donor[k])], &total))
      memory_error("The added strands do not fit in memory");
  }
  check_allocation(total, sizeof(P3), "The added strands do not fit in memory");

  const vec<std::size_t> starts = prefix_offsets(counts);
  vec<std::size_t> at_point(added.size() + 1, 0);
  out.counts.resize(added.size());
  out.donors.resize(added.size());
  for (std::size_t a = 0; a < added.size(); ++a) {
    const std::size_t d = static_cast<std::size_t>(donor[added[a]]);
    out.counts[a] = static_cast<std::int64_t>(counts[d]);
    out.donors[a] = static_cast<std::int64_t>(d);
    at_point[a + 1] = at_point[a] + counts[d];
  }
  out.points.resize(total);
  par::for_ranges(added.size(), [&](std::size_t lo, std::size_t hi) {
    for (std::size_t a = lo; a < hi; ++a) {
      const std::size_t k = added[a], d = static_cast<std::size_t>(donor[k]);
      const P3& r = roots[d];
      const P3 shift{spots[k][0] - r[0], spots[k][1] - r[1], spots[k][2] - r[2]};
      const std::size_t first = starts[d], count = counts[d];
      VH_ASSERT(first + count <= in.strands.points.size(), "strand counts stay within their points");
      const P3* src = in.strands.points.data() + first;
      P3* dst = out.points.data() + at_point[a];
      for (std::size_t q = 0; q < count; ++q)
        dst[q] = {src[q][0] + shift[0], src[q][1] + shift[1], src[q][2] + shift[2]};
    }
  }, 64);
  return out;
}

}  // namespace vh::fit

#include "groom/moving/clusters.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "geometry/kdtree/batch.hpp"
#include "geometry/random/random.hpp"

namespace vh::moving {
namespace {

using kd::D24;
constexpr double kInf = std::numeric_limits<double>::infinity();

// One k-means step over the sampled descriptors: assigns each to its nearest centre (the
// search started at its hint), replaces every centre by the mean of its members (sums in
// sample order, times the reciprocal of the count), drops the empty ones and renumbers the
// rest in order; the hints become the members' new centre numbers.
void lloyd_step(std::span<const D24> sampled, vec<D24>& centres, vec<std::size_t>& hints) {
  const kd::KdTree tree = kd::kd_tree_new(std::span<const D24>(centres));
  const Buf<std::size_t> assign = kd::kd_nearest_hinted_batch(centres, tree, sampled, hints);
  const std::size_t k = centres.size();
  vec<D24> sums(k, D24{});
  vec<std::size_t> members(k, 0);
  for (std::size_t i = 0; i < sampled.size(); ++i) {
    const std::size_t c = assign[i];
    VH_ASSERT(c < k, "k-means: a descriptor assigned past the centres");
    D24& s = sums[c];
    const D24& d = sampled[i];
    for (std::size_t j = 0; j < 24; ++j) s[j] += d[j];
    ++members[c];
  }
  vec<std::size_t> renumber(k, 0);
  vec<D24> next;
  next.reserve(k);
  for (std::size_t c = 0; c < k; ++c) {
    if (members[c] == 0) continue;
    const double r = 1.0 / static_cast<double>(members[c]);
    D24 m;
    for (std::size_t j = 0; j < 24; ++j) m[j] = sums[c][j] * r;
    renumber[c] = next.size();
    next.push_back(m);
  }
  centres = std::move(next);
  for (std::size_t i = 0; i < sampled.size(); ++i) hints[i] = renumber[assign[i]];
}

// The weights out of 255 of the first two of three guides at squared distances d0 <= d1 <= d2
// (inverse squared distance weights; a missing guide counts as infinitely far).
WeightPair binding_weights(double d0, double d1, double d2) noexcept {
  const double total = d0 * d1 + (d0 * d2 + d1 * d2);
  if (!(total > 0.0) || !std::isfinite(total)) return {255, 0};
  const double w0 = std::nearbyint((d1 * d2 / total) * 255.0);
  const double w1 = std::min(std::nearbyint((d0 * d2 / total) * 255.0), 255.0 - w0);
  return {saturating_cast<std::uint8_t>(w0), saturating_cast<std::uint8_t>(w1)};
}

}  // namespace

SamplePositions sample_positions(std::size_t n) noexcept {
  SamplePositions pos{};
  pos[0] = 0;
  pos[1] = 1;
  const double s = (static_cast<double>(n) - 2.0) / 6.0;
  const double t[6] = {s, s + s, 3.0 * s, 4.0 * s, 5.0 * s, s * 6.0};
  for (std::size_t k = 1; k <= 6; ++k) pos[k + 1] = saturating_cast<std::size_t>(std::nearbyint(t[k - 1])) + 1;
  if (n >= 2) pos[7] = n - 1;
  return pos;
}

D24 strand_descriptor(std::span<const P3> points, std::size_t n, const SamplePositions& pos,
                      std::size_t strand) noexcept {
  D24 d;
  const P3* first = points.data() + strand * n;
  for (std::size_t k = 0; k < 8; ++k) {
    const P3& p = first[pos[k]];
    d[3 * k] = p[0];
    d[3 * k + 1] = p[1];
    d[3 * k + 2] = p[2];
  }
  return d;
}

bool descriptor_spread_ok(std::span<const P3> points, std::size_t n, const SamplePositions& pos,
                          std::size_t strand) noexcept {
  const P3* first = points.data() + strand * n;
  for (std::size_t k = 0; k < 7; ++k) {
    const P3& a = first[pos[k]];
    const P3& b = first[pos[k + 1]];
    const double dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
    const double d = std::sqrt((dx * dx + dy * dy) + dz * dz);
    if (!(d > kMinSpread)) return false;
  }
  return true;
}

vec<format::SimQuad> strand_sample_positions(std::size_t n, std::uint32_t cls) {
  const SamplePositions pos = sample_positions(n);
  vec<format::SimQuad> table(256, format::SimQuad{0, 0, 0, 0});
  const std::size_t points = std::min<std::size_t>(n, 256);
  for (std::size_t i = 0; i < points; ++i) {
    std::size_t k = 0;
    for (std::size_t j = 1; j < 8; ++j)
      if (pos[j] <= i) k = j;
    // Offsets relative to point i; only a second offset of an absurd n could pass 2^31.
    const auto rel = [i](std::size_t p) {
      const std::size_t capped = std::min<std::size_t>(p, std::size_t{1} << 31);
      return static_cast<std::int32_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(capped) - static_cast<std::int64_t>(i),
                                 std::numeric_limits<std::int32_t>::max()));
    };
    table[i] = k < 7 ? format::SimQuad{static_cast<std::uint32_t>(k), rel(pos[k]), rel(pos[k + 1]), cls}
                     : format::SimQuad{7, rel(pos[7]), 1, cls};
  }
  return table;
}

std::size_t cluster_count(std::size_t strands) noexcept {
  std::size_t k = saturating_cast<std::size_t>(std::nearbyint(static_cast<double>(strands) * 0.1));
  if (k < 4) k = 3;
  return std::min({k, strands, kMaxClusters});
}

MovingClusters cluster_moving_strands(std::span<const P3> points, std::size_t count, std::size_t n,
                                      std::uint64_t seed, ClusterTrace* trace) {
  VH_ASSERT(n >= 2, "moving clustering of strands with fewer than two points");
  VH_ASSERT(count <= points.size(), "moving clustering: point count past the points");
  const std::size_t strands = count / n;
  if (strands == 0) value_error(kFoldBackText);
  const SamplePositions pos = sample_positions(n);

  // 1. Descriptors and spread checks of every strand. No strand that passes means no guide,
  //    whatever the clusters: fail before clustering.
  check_allocation(strands, sizeof(D24) + 1, "moving strand descriptors");
  vec<D24> desc(strands);
  Buf<std::uint8_t> spread(strands);
  par::for_each(
      strands,
      [&](std::size_t s) {
        desc[s] = strand_descriptor(points, n, pos, s);
        spread[s] = descriptor_spread_ok(points, n, pos, s) ? 1 : 0;
      },
      256);
  if (std::find(spread.begin(), spread.end(), std::uint8_t{1}) == spread.end()) value_error(kFoldBackText);

  // 2. The sample, in the order drawn.
  std::uint64_t state = rnd::mix64(seed + kSampleSeed);
  vec<std::size_t> sample = rnd::random_sample(state, strands, std::min(strands, kMaxSample));
  vec<D24> sampled(sample.size());
  for (std::size_t i = 0; i < sample.size(); ++i) sampled[i] = desc[sample[i]];

  // 3, 4. Cluster count and initial centres.
  const std::size_t k = cluster_count(strands);
  std::uint64_t centre_state = rnd::mix64(seed + kCentreSeed);
  vec<std::size_t> initial = rnd::random_sample(centre_state, sampled.size(), k);
  vec<D24> centres(k);
  for (std::size_t c = 0; c < k; ++c) centres[c] = sampled[initial[c]];

  // 5. Ten Lloyd iterations; the hints start at centre 0.
  vec<std::size_t> hints(sampled.size(), 0);
  for (std::size_t it = 0; it < kIterations; ++it) lloyd_step(sampled, centres, hints);
  VH_ASSERT(!centres.empty(), "k-means left no centre");

  // 6. Final assignment of every strand.
  const kd::KdTree centre_tree = kd::kd_tree_new(std::span<const D24>(centres));
  Buf<std::size_t> assign = kd::kd_nearest_batch(centres, centre_tree, desc);

  // 8. Representatives: per centre the passing member nearest to it (a NaN distance never
  //    beats a number; ties to the lower strand number).
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  vec<std::size_t> best(centres.size(), kNone);
  vec<double> best_d(centres.size(), kInf);
  for (std::size_t s = 0; s < strands; ++s) {
    if (!spread[s]) continue;
    const std::size_t c = assign[s];
    VH_ASSERT(c < centres.size(), "moving clustering: a strand assigned past the centres");
    const double d = kd::descriptor_distance24(desc[s], centres[c]);
    if (best[c] == kNone || d < best_d[c] || (std::isnan(best_d[c]) && !std::isnan(d))) {
      best[c] = s;
      best_d[c] = d;
    }
  }

  // 9. Guides, in centre order.
  MovingClusters out;
  vec<std::size_t> reps;
  vec<D24> guide_desc;
  for (std::size_t c = 0; c < centres.size(); ++c) {
    if (best[c] == kNone) continue;
    reps.push_back(best[c]);
    guide_desc.push_back(desc[best[c]]);
  }
  VH_ASSERT(!reps.empty(), "moving clustering: a passing strand without a guide");
  out.guide_shapes.resize(reps.size());
  for (std::size_t g = 0; g < reps.size(); ++g) {
    const P3* first = points.data() + reps[g] * n;
    for (std::size_t k8 = 0; k8 < 8; ++k8) out.guide_shapes[g][k8] = first[pos[k8]];
  }

  // 10. Binding of every strand to its nearest guides.
  const kd::KdTree guide_tree = kd::kd_tree_new(std::span<const D24>(guide_desc));
  out.guide_triples.resize(strands);
  out.guide_weights.resize(strands);
  par::for_each(
      strands,
      [&](std::size_t s) {
        kd::KdNeighbour list[3];
        std::size_t len = 0;
        kd::kd_nearest(guide_desc, guide_tree, desc[s], list, 3, len);
        VH_ASSERT(len >= 1, "moving clustering: no guide found");
        const std::uint32_t g0 = list[0].point;
        const std::uint32_t g1 = len > 1 ? list[1].point : g0;
        const std::uint32_t g2 = len > 2 ? list[2].point : g0;
        out.guide_triples[s] = {g0, g1, g2};
        out.guide_weights[s] = binding_weights(list[0].distance2, len > 1 ? list[1].distance2 : kInf,
                                               len > 2 ? list[2].distance2 : kInf);
      },
      64);

  if (trace != nullptr) {
    trace->sample = std::move(sample);
    trace->initial = std::move(initial);
    trace->centres = std::move(centres);
    trace->assignment = std::move(assign);
    trace->spread = std::move(spread);
    trace->representatives = std::move(reps);
  }
  return out;
}

}  // namespace vh::moving

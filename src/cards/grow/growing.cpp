// Growing all cards' strands: shares, head gaps, the parallel card jobs, roots, bridges, colours
// and the lift off the head.
#include "cards/grow/growing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "geometry/random/random.hpp"
#include "geometry/vectors/vectors.hpp"

namespace vh::grow {
namespace {

// root_bridge clamps the bridge tangent's elevation above the head's tangent plane to
// [kMinElevation, kMaxElevation]. A reflected direction that lies flat or points into the head
// therefore still leaves the root rising slightly.
constexpr double kMinElevation = 0.05235987755982988;  // 3 degrees
constexpr double kMaxElevation = 1.5707963267948966;   // 90 degrees
// A gap at or below kBridgeStart gives no bridge. Longer gaps get floor(gap / kBridgeSpacing)
// points, at least two. For example, a gap of 0.0053 gives 5 points, and a gap of 0.0015 gives 2.
constexpr double kBridgeStart = 1e-4;
constexpr double kBridgeSpacing = 0.001;

double dot3(const P3& a, const P3& b) noexcept { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm3(const P3& a) noexcept { return std::sqrt(dot3(a, a)); }

// Coarse steps and sizes of one card.
struct Coarse {
  // The strides are the cell steps between coarse samples, at most 8. rows and cols are how many
  // samples each axis gets.
  std::size_t row_step, col_step, rows, cols;
};
// The sample counts use ceiling division, so (rows - 1) * row_step stays below card.rows and every
// sample is a real cell. Example: 20 rows give a step of 8 and 3 samples (rows 0, 8, 16). 5 rows
// give a step of 4 and 2 samples (rows 0, 4).
Coarse coarse_of(const cards::CardAnalysis& card) {
  VH_ASSERT(card.rows >= 2 && card.cols >= 2, "a card has two rows and two columns");
  VH_ASSERT(card.positions.size() == card.rows * card.cols, "a card has one position per cell");
  Coarse c;
  c.row_step = std::min<std::size_t>(card.rows - 1, 8);
  c.col_step = std::min<std::size_t>(card.cols - 1, 8);
  c.rows = (card.rows + c.row_step - 1) / c.row_step;
  c.cols = (card.cols + c.col_step - 1) / c.col_step;
  return c;
}

}  // namespace

// Non-beard weights raise narrow cards to half the median width, then take the geometric mean with
// the median, which pulls shares toward equal. Example: with m = 2, a width of 0.5 weighs sqrt(1 *
// 2) ≈ 1.41 and a width of 8 weighs sqrt(8 * 2) = 4.
vec<std::uint64_t> card_strand_counts(std::span<const cards::CardAnalysis* const> cards, std::uint64_t target,
                                      bool beard) {
  const std::size_t n = cards.size();
  VH_ASSERT(n > 0, "strand shares need a card");
  vec<double> widths(n), weights(n);
  for (std::size_t i = 0; i < n; ++i) widths[i] = cards[i]->covered_width;
  const double m = median_of(widths);
  double total = -0.0;
  for (std::size_t i = 0; i < n; ++i) {
    weights[i] = beard ? cards[i]->covered_area : std::sqrt(std::fmax(widths[i], m / 2.0) * m);
    total += weights[i];
  }
  const double t = static_cast<double>(target);
  vec<std::uint64_t> counts(n);
  // Each share is rounded on its own, so the counts can differ from target by up to about half a
  // strand per card.
  for (std::size_t i = 0; i < n; ++i) counts[i] = saturating_cast<std::uint64_t>(std::rint(t * weights[i] / total));
  return counts;
}

// The first pass fixes each card's coarse grid and sizes the flat sample list. The second gathers
// every card's samples in card order, row by row, for one surface query. The third consumes the
// results with a single running index k, in the same order.
vec<HeadGap> head_gaps(std::span<const cards::CardAnalysis* const> cards, const SurfaceLookup& lookup) {
  vec<HeadGap> gaps(cards.size());
  std::size_t total = 0;
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const Coarse c = coarse_of(*cards[i]);
    HeadGap& g = gaps[i];
    g.row_step = c.row_step;
    g.col_step = c.col_step;
    g.rows = c.rows;
    g.cols = c.cols;
    total += c.rows * c.cols;  // at most the card's cells
  }
  vec<P3> coarse;
  coarse.reserve(total);
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const cards::CardAnalysis& card = *cards[i];
    const HeadGap& g = gaps[i];
    // The flat index is row-major. For example, with 20 columns and a column step of 8, q = 2
    // picks column 16.
    for (std::size_t r = 0; r < g.rows; ++r)
      for (std::size_t q = 0; q < g.cols; ++q) coarse.push_back(card.positions[r * g.row_step * card.cols + q * g.col_step]);
  }
  // The head must have a triangle; closest_surface_points asserts this for every point.
  const Buf<SurfacePoint> closest = closest_surface_points(lookup, coarse);
  std::size_t k = 0;
  for (HeadGap& g : gaps) {
    g.distances.resize(g.rows * g.cols);
    // Each card takes exactly rows * cols results, the number of samples pushed for it, so k stays
    // aligned with `coarse`.
    for (double& d : g.distances) {
      const P3& p = coarse[k];
      const P3& e = closest[k].point;
      const P3 v{p[0] - e[0], p[1] - e[1], p[2] - e[2]};
      d = norm3(v);
      ++k;
    }
  }
  return gaps;
}

// When every record holds its cells, the whole list goes to fn in one call and source may be null.
// An empty list calls nothing.
void with_card_cells(std::span<const cards::CardAnalysis* const> cards, const CardSource* source,
                     const std::function<void(std::size_t, std::size_t, std::span<const cards::CardAnalysis* const>)>& fn) {
  bool all_held = true;
  vec<std::size_t> cells(cards.size());
  for (std::size_t i = 0; i < cards.size(); ++i) {
    all_held = all_held && cards::card_cells_held(*cards[i]);
    cells[i] = cards[i]->rows * cards[i]->cols;
  }
  if (all_held) {
    if (!cards.empty()) fn(0, cards.size(), cards);
    return;
  }
  VH_ASSERT(source != nullptr && source->mesh != nullptr && source->coverage != nullptr,
            "records without their cells come with their source");
  // Restored copies live in `made` only for this iteration. fn must not keep the record pointers
  // past its call.
  for (const auto& [first, end] : cards::card_batches(cells, cards::kCardWorkBytesPerCell, cards::kCardBatchBytes)) {
    const std::size_t m = end - first;
    vec<std::optional<cards::CardAnalysis>> made(m);
    vec<const cards::CardAnalysis*> held(m);
    // Each index writes only its own slot of `made` and `held`, so the parallel restore needs no
    // locking.
    par::for_each(m, [&](std::size_t k) {
      const cards::CardAnalysis& card = *cards[first + k];
      if (cards::card_cells_held(card)) {
        held[k] = &card;
        return;
      }
      made[k] = card;
      cards::restore_card_cells(*made[k], *source->mesh, *source->coverage);
      held[k] = &*made[k];
    });
    fn(first, end, held);
  }
}

// The stream depends only on the card number and the seed, never on batch or thread. Cards sharing
// a number share a stream.
std::uint64_t card_stream(std::uint16_t card, std::uint64_t seed) noexcept {
  return rnd::mix64(rnd::mix64(std::uint64_t{card} + rnd::kSplitMixStep) + seed);
}

// For beards, the tangent is a normalised blend: 0.7 toward the strand's first point, 0.3 along
// the normal. Otherwise, r = 2(u·d)u − d reflects the root direction about the root-to-first line.
// a is r's component along the normal and rt is its in-plane part. The tangent is rebuilt at r's
// clamped elevation theta. Example: r flat in the plane (a = 0) gives theta = 3°, so the tangent
// is sin 3° N + cos 3° rt/|rt|.
RootBridge root_bridge(const P3& root, const P3& normal, const P3& first, const P3& direction, bool beard) noexcept {
  const P3 D{first[0] - root[0], first[1] - root[1], first[2] - root[2]};
  const double g = norm3(D);
  const double gf = std::max(g, 1e-12);
  const P3 u{D[0] / gf, D[1] / gf, D[2] / gf};
  RootBridge b{};
  b.gap = g;
  if (beard) {
    P3 v;
    for (int j = 0; j < 3; ++j) v[j] = 0.7 * u[j] + 0.3 * normal[j];
    const double len = std::max(norm3(v), 1e-12);
    for (int j = 0; j < 3; ++j) b.tangent[j] = v[j] / len;
  } else {
    const double ud = 2.0 * dot3(u, direction);
    P3 r;
    for (int j = 0; j < 3; ++j) r[j] = ud * u[j] - direction[j];
    const double a = dot3(normal, r);
    P3 rt;
    for (int j = 0; j < 3; ++j) rt[j] = r[j] - a * normal[j];
    const double e = norm3(rt);
    double theta = std::atan2(a, e);
    if (theta < kMinElevation) theta = kMinElevation;
    if (theta > kMaxElevation) theta = kMaxElevation;
    const double s = std::sin(theta), c = std::cos(theta), ef = std::max(e, 1e-12);
    for (int j = 0; j < 3; ++j) b.tangent[j] = s * normal[j] + c * rt[j] / ef;
  }
  b.count = g > kBridgeStart ? std::max<std::uint64_t>(2, saturating_cast<std::uint64_t>(std::floor(g / kBridgeSpacing)))
                             : 0;
  return b;
}

// This is a cubic Hermite curve from the root (tangent T) to the first point (tangent direction),
// with both tangents scaled by the gap. s runs over j / count, so j = 0 writes the root exactly
// and s never reaches 1. Example: count 4 gives s = 0, 0.25, 0.5, 0.75. out must hold count
// points.
void write_root_bridge(const RootBridge& bridge, const P3& root, const P3& first, const P3& direction,
                       std::span<P3> out) noexcept {
  const double g = bridge.gap, bf = static_cast<double>(bridge.count);
  const P3& T = bridge.tangent;
  for (std::uint64_t j = 0; j < bridge.count; ++j) {
    const double s = static_cast<double>(j) / bf;
    const double s2 = s * s, s3 = s2 * s;
    const double h00 = 2.0 * s3 - 3.0 * s2 + 1.0;
    const double h10 = s3 - 2.0 * s2 + s;
    const double h01 = 3.0 * s2 - 2.0 * s3;
    const double h11 = s3 - s2;
    const double a = h10 * g, c = h11 * g;
    for (int k = 0; k < 3; ++k) out[j][k] = h00 * root[k] + a * T[k] + h01 * first[k] + c * direction[k];
  }
}

std::optional<GrownHair> grow_strands(std::span<const cards::CardAnalysis* const> cards, const SurfaceLookup& lookup,
                                      P3 crown_centre, std::uint64_t target, double curl, double curl_amount,
                                      bool curly, const strands::HeadSpots* spots, bool beard,
                                      const cards::TextureView* colour_map, std::uint64_t seed,
                                      const CardSource* source) {
  if (cards.empty()) return std::nullopt;
  VH_ASSERT(lookup.size() > 0, "growing needs a head triangle");

  // Stages 1 and 2: shares and head gaps (each coarse cell's distance is its own query, so a
  // batch's gaps are those of the whole list).
  const vec<std::uint64_t> counts = card_strand_counts(cards, target, beard);

  // Stage 3: every card on its own stream, joined in card order.
  vec<vec<GrownStrand>> per_card(cards.size());
  // Gaps come per batch and are indexed by k. Cards, counts and per_card are indexed by first + k.
  with_card_cells(cards, source, [&](std::size_t first, std::size_t, std::span<const cards::CardAnalysis* const> held) {
    const vec<HeadGap> gaps = head_gaps(held, lookup);
    par::for_each(held.size(), [&](std::size_t k) {
      const std::size_t i = first + k;
      std::uint64_t stream = card_stream(cards[i]->card, seed);
      per_card[i] = grow_on_card(*held[k], gaps[k], counts[i], crown_centre, curl, curl_amount, curly, beard,
                                 colour_map, stream);
    });
  });
  std::size_t n = 0;
  for (const auto& l : per_card) n += l.size();
  // No card grew a strand, so there is no hair.
  if (n == 0) return std::nullopt;
  vec<GrownStrand> strands;
  strands.reserve(n);
  for (auto& l : per_card) {
    for (GrownStrand& g : l) strands.push_back(std::move(g));
    // The swap releases each card's list once it is moved, so strands are not held twice.
    vec<GrownStrand>().swap(l);
  }

  // Stage 4: roots.
  const Buf<SurfacePoint> roots = place_roots(strands, lookup, spots, curl_amount, beard, seed);

  // Stage 5: bridges, counted before anything is written.
  vec<RootBridge> bridges(n);
  par::for_each(n, [&](std::size_t s) {
    const GrownStrand& g = strands[s];
    bridges[s] = root_bridge(roots[s].point, roots[s].normal, g.points[0], g.root_direction, beard);
  }, 1024);
  // The bridges' points together, saturated; their bound scales with the strand count (unbounded
  // when that product overflows).
  std::size_t bridge_points = 0, bridge_bound = 0;
  // The sum saturates instead of wrapping, so an overflowing sum still exceeds any bound.
  for (const RootBridge& b : bridges)
    if (add_overflows(bridge_points, b.count, &bridge_points)) bridge_points = std::numeric_limits<std::size_t>::max();
  if (mul_overflows(n, kMaxMeanBridgePoints, &bridge_bound)) bridge_bound = std::numeric_limits<std::size_t>::max();
  GrownHair hair;
  hair.counts.resize(n);
  std::size_t total = 0;
  // The loop stops at the first strand whose bridge or running total breaks a bound. Example
  // bound: 50000 strands allow 5e7 bridge points.
  bool too_many = bridge_points > bridge_bound;
  for (std::size_t s = 0; s < n && !too_many; ++s) {
    std::size_t c = 0;
    too_many = bridges[s].count > kMaxGrownPoints || add_overflows(bridges[s].count, strands[s].points.size(), &c) ||
               add_overflows(total, c, &total) || total > kMaxGrownPoints;
    hair.counts[s] = c;
  }
  if (too_many)
    value_error("The grown strands would need too many points: are the hair and the head in the same units?");
  // Each point also needs one byte of root flag in stage 7, hence sizeof(P3) + 1.
  check_allocation(total, sizeof(P3) + 1, "the grown strands");
  hair.points.resize(total);
  vec<std::size_t> offsets(n);
  // Offsets are a prefix sum of the counts. Example: counts 5, 3, 4 give offsets 0, 5, 8.
  for (std::size_t s = 0, o = 0; s < n; ++s) {
    offsets[s] = o;
    o += hair.counts[s];
  }
  // Each strand writes only its own range: bridge points first, then its own points. Those points
  // are freed afterwards, which is why g.points[0] is read before the swap.
  par::for_each(n, [&](std::size_t s) {
    GrownStrand& g = strands[s];
    P3* out = hair.points.data() + offsets[s];
    const std::size_t b = static_cast<std::size_t>(bridges[s].count);
    write_root_bridge(bridges[s], roots[s].point, g.points[0], g.root_direction, std::span<P3>(out, b));
    std::copy(g.points.begin(), g.points.end(), out + b);
    vec<P3>().swap(g.points);
  }, 64);

  // Stage 6: colours.
  if (strands[0].coloured) {
    StrandColours colours;
    colours.root.resize(n);
    colours.tip.resize(n);
    for (std::size_t s = 0; s < n; ++s) {
      VH_ASSERT(strands[s].coloured, "every strand coloured");
      colours.root[s] = strands[s].root_colour;
      colours.tip[s] = strands[s].tip_colour;
    }
    hair.colours = std::move(colours);
  }

  // Stage 7: lift every point but the roots.
  vec<std::uint8_t> root_flags(total, 0);
  // Flagging each strand's first point, the root or the strand's own start when there is no
  // bridge, keeps it where stage 4 placed it.
  for (std::size_t s = 0; s < n; ++s) root_flags[offsets[s]] = 1;
  lift_points_off_head(lookup, std::span<P3>(hair.points.data(), total), root_flags);
  return hair;
}

}  // namespace vh::grow

// The card strands driver (see driver.hpp).
#include "cards/grow/driver.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "strands/spots.hpp"
#include "strands/strands.hpp"

namespace vh::grow {
namespace {

using cards::CardAnalysis;

// A painted wave below `threshold` is not believed (a NaN score keeps it).
void drop_weak_waves(CardAnalysis& card, double threshold) {
  if (card.wave && card.wave->score < threshold) card.wave.reset();
}

// Targets are rounded and saturated: a negative or NaN count gives 0, at least 200 strands.
std::uint64_t at_least_200(double count) {
  const std::uint64_t n = saturating_cast<std::uint64_t>(std::nearbyint(count));
  return n > 200 ? n : 200;
}

// Whether each card hangs on the beard's zone: its root point within 12 mm of a zone triangle
// none of whose corners is covered scalp.
vec<std::uint8_t> beard_card_flags(std::span<const CardAnalysis> cards, const CardStrandsInput& in) {
  vec<P3> roots(cards.size());
  for (std::size_t i = 0; i < cards.size(); ++i) roots[i] = cards[i].root_point;
  const Buf<SurfaceHit> hits = nearest_surface_hits(*in.lookup, roots);
  vec<std::uint8_t> flags(cards.size(), 0);
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const SurfaceHit& h = hits[i];
    if (!(h.distance < 0.012) || h.triangle >= in.zone.size() || in.zone[h.triangle] == 0) continue;
    bool bare = true;
    if (in.covered)
      for (std::uint32_t v : in.lookup->triangles[h.triangle]) bare = bare && at(*in.covered, v) == 0;
    flags[i] = bare ? 1 : 0;
  }
  return flags;
}

// The beard's target from the head area its cards cover (a batch of cards at a time: a sample's
// mark does not depend on the others).
std::uint64_t beard_target(std::span<const CardAnalysis> cards, const CardStrandsInput& in, const CardSource& source) {
  const SurfaceLookup& lookup = *in.lookup;
  vec<std::uint8_t> marks(lookup.size(), 0);
  vec<const CardAnalysis*> list(cards.size());
  for (std::size_t i = 0; i < cards.size(); ++i) list[i] = &cards[i];
  with_card_cells(list, &source, [&](std::size_t, std::size_t, std::span<const CardAnalysis* const> held) {
    vec<P3> samples;
    for (const CardAnalysis* c : held)
      for (std::size_t k = 0; k < c->positions.size(); ++k)
        if (c->areas[k] > 0.0 && c->coverage[k] >= 0.2) samples.push_back(c->positions[k]);
    const Buf<SurfaceHit> hits = nearest_surface_hits(lookup, samples);
    for (const SurfaceHit& h : hits)
      if (h.distance < 0.006 && h.triangle < marks.size()) marks[h.triangle] = 1;
  });
  vec<P3> roots(cards.size());
  for (std::size_t i = 0; i < cards.size(); ++i) roots[i] = cards[i].root_point;
  for (const SurfaceHit& h : nearest_surface_hits(lookup, roots))
    if (h.triangle < marks.size()) marks[h.triangle] = 1;
  double area = 0.0;
  for (std::size_t t = 0; t < marks.size(); ++t) {
    if (!marks[t]) continue;
    const auto& c = lookup.corners[t];
    const P3 e1{c[1][0] - c[0][0], c[1][1] - c[0][1], c[1][2] - c[0][2]};
    const P3 e2{c[2][0] - c[0][0], c[2][1] - c[0][1], c[2][2] - c[0][2]};
    const double x = e1[1] * e2[2] - e1[2] * e2[1];
    const double y = e1[2] * e2[0] - e1[0] * e2[2];
    const double z = e1[0] * e2[1] - e1[1] * e2[0];
    area += 0.5 * std::sqrt((x * x + y * y) + z * z);
  }
  return at_least_200(in.density * ((area * 1000000.0) * 0.36));
}

// The weighted quantile of sorted (value, weight) pairs: the first value whose running weight
// reaches `share` of the whole.
std::optional<double> weighted_quantile(std::span<const std::pair<double, double>> sorted, double whole, double share) {
  const double mark = share * whole;
  double running = -0.0;
  for (const auto& [value, weight] : sorted) {
    running += weight;
    if (running >= mark) return value;
  }
  return std::nullopt;
}

}  // namespace

vec<vec<std::size_t>> card_groups(std::span<const Tri> triangles, std::span<const std::uint16_t> pieces) {
  vec<vec<std::size_t>> groups;
  for (std::size_t t = 0; t < triangles.size(); ++t) {
    const std::size_t p = at(pieces, triangles[t][0]);
    if (groups.size() < p + 1) groups.resize(p + 1);
    groups[p].push_back(t);
  }
  return groups;
}

CardCurl scalp_curl(std::span<const CardAnalysis* const> cards, double curl) {
  double s1 = -0.0, s2 = -0.0;
  for (const CardAnalysis* c : cards) {
    s1 += c->misalignment * c->covered_width;
    s2 += c->covered_width;
  }
  // A NaN mean (a NaN misalignment or an infinite width) reads as straight hair.
  double t0 = 0.0;
  if (s2 > 0.0) t0 = cards::detail::clamp_low_nan((s1 / s2 - 0.35) / 0.12, 0.0, 1.0);
  const double user = std::min(curl - 1.0, 1.0);
  CardCurl out;
  out.amount = std::max(t0, user);
  out.threshold = 0.3 - 0.15 * out.amount;
  if (!(out.amount >= 0.5)) return out;
  vec<std::pair<double, double>> pairs;
  pairs.reserve(cards.size());
  for (const CardAnalysis* c : cards) pairs.emplace_back(c->correlation_length, c->covered_width);
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return TotalLess{}(a.first, b.first); });
  double whole = -0.0;
  for (const auto& p : pairs) whole += p.second;
  const auto q25 = weighted_quantile(pairs, whole, 0.25);
  if (q25 && !(*q25 >= 0.009)) return out;
  const auto q50 = weighted_quantile(pairs, whole, 0.5);
  out.curly = q50 && *q50 < 0.03;
  return out;
}

P3 crown_centre(std::span<const P3> points) {
  double top = -std::numeric_limits<double>::infinity();
  for (const P3& p : points)
    if (p[1] > top) top = p[1];
  P3 sum{-0.0, -0.0, -0.0};
  std::size_t n = 0;
  for (const P3& p : points) {
    if (!(p[1] > top - 0.2)) continue;
    for (int k = 0; k < 3; ++k) sum[k] += p[k];
    ++n;
  }
  if (n == 0) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return {nan, nan, nan};
  }
  const double d = static_cast<double>(n);
  return {sum[0] / d, sum[1] / d, sum[2] / d};
}

std::optional<std::uint64_t> regrow_target(std::uint64_t target, std::uint64_t total) {
  if (target < 12001 || total <= 880000) return std::nullopt;
  const std::uint64_t fewer =
      saturating_cast<std::uint64_t>(800000.0 * static_cast<double>(target) / static_cast<double>(total));
  return fewer > 12000 ? fewer : 12000;
}

CardStrands grow_card_strands(const CardStrandsInput& in) {
  VH_ASSERT(in.lookup != nullptr && in.lookup->size() > 0, "the card strands need a head with a triangle");
  const SurfaceLookup& lookup = *in.lookup;

  // Cards and their first analysis.
  const vec<vec<std::size_t>> groups = card_groups(in.mesh.triangles, in.pieces);
  vec<CardAnalysis> cards = cards::analyse_cards(groups, in.mesh, in.coverage, in.left);
  if (cards.empty()) value_error(kNoHairShown);

  const vec<std::uint8_t> beard_flags = beard_card_flags(cards, in);

  // Curl amount, curly flag and wave threshold.
  CardCurl curl{1.0, false, 0.3};
  if (!in.beard) {
    vec<const CardAnalysis*> scalp;
    for (std::size_t i = 0; i < cards.size(); ++i)
      if (!beard_flags[i] && !cards[i].left_out) scalp.push_back(&cards[i]);
    curl = scalp_curl(scalp, in.curl);
  }
  for (CardAnalysis& c : cards) drop_weak_waves(c, curl.threshold);

  double scalp_width = -0.0;
  for (std::size_t i = 0; i < cards.size(); ++i)
    if (!beard_flags[i]) scalp_width += cards[i].covered_width;

  // The cards of the part being grown, without those left out.
  vec<const CardAnalysis*> chosen;
  bool any = false;
  for (std::size_t i = 0; i < cards.size(); ++i) {
    if ((beard_flags[i] != 0) != in.beard) continue;
    any = true;
    if (!cards[i].left_out) chosen.push_back(&cards[i]);
  }
  if (!any) value_error(in.beard ? kNoBeardCards : kNoScalpCards);
  if (chosen.empty()) value_error(kAllLeftOut);

  // The target.
  const CardSource source{&in.mesh, &in.coverage};
  std::uint64_t target = 0;
  vec<CardAnalysis> beard_cards;
  if (in.beard) {
    // A second analysis of every beard card with the head's up direction; past the record
    // budget the records keep their summaries only (their lists are made again where needed).
    std::size_t cells = 0, bytes = 0;
    for (const CardAnalysis* c : chosen)
      if (add_overflows(cells, c->rows * c->cols, &cells)) cells = std::numeric_limits<std::size_t>::max();
    const bool keep = !mul_overflows(cells, cards::kCardRecordBytesPerCell, &bytes) && bytes <= cards::kCardRecordBytes;
    for (const CardAnalysis* c : chosen) {
      auto again = cards::analyse_card(c->triangles, in.mesh, in.coverage, P3{0.0, 1.0, 0.0});
      if (!again) continue;
      again->triangles = c->triangles;
      again->card = c->card;
      again->left_out = c->left_out;
      drop_weak_waves(*again, 0.3);
      if (!keep) cards::drop_card_cells(*again);
      beard_cards.push_back(std::move(*again));
    }
    // Every card failed its second look: nothing shows hair.
    if (beard_cards.empty()) value_error(kNoHairShown);
    chosen.clear();
    for (const CardAnalysis& c : beard_cards) chosen.push_back(&c);
    target = beard_target(beard_cards, in, source);
  } else {
    double width = -0.0;
    for (const CardAnalysis* c : chosen) width += c->covered_width;
    target = at_least_200(static_cast<double>(in.strands) * width / scalp_width);
  }
  // Every strand is grown before the budget applies: grow at most what the budget can hold.
  const std::uint64_t grown = std::min(target, kMostGrownStrands);

  std::optional<strands::HeadSpots> spots;
  if (!in.beard && in.covered)
    spots = strands::spread_spots(lookup.vertices, lookup.triangles, *in.covered,
                                  saturating_cast<std::uint64_t>(1.3 * static_cast<double>(grown)), in.seed);

  const P3 crown = crown_centre(lookup.vertices);
  const auto grow = [&](std::uint64_t count) {
    auto hair = grow_strands(chosen, lookup, crown, count, in.curl, curl.amount, curl.curly, spots ? &*spots : nullptr,
                             in.beard, in.colour_map, in.seed, &source);
    if (!hair) value_error(kNoHairShown);
    return std::move(*hair);
  };
  const auto total_of = [](std::span<const std::uint64_t> wanted) {
    std::uint64_t total = 0;
    for (std::uint64_t w : wanted)
      if (__builtin_add_overflow(total, w, &total)) total = std::numeric_limits<std::uint64_t>::max();
    return total;
  };

  // The point budget: a large head whose strands need too many points grows fewer strands.
  GrownHair hair = grow(grown);
  vec<std::uint64_t> wanted = strands::resample_by_spacing(hair.points, hair.counts);
  if (const auto fewer = regrow_target(grown, total_of(wanted))) {
    hair = GrownHair{};  // the first growth goes before the second is made
    hair = grow(*fewer);
    wanted = strands::resample_by_spacing(hair.points, hair.counts);
  }
  strands::Resampled kept = strands::resample_to_budget(hair.points, hair.counts, wanted);

  CardStrands out;
  out.points = std::move(kept.points);
  out.counts = std::move(kept.counts);
  out.colours = std::move(hair.colours);
  out.target = target;
  return out;
}

}  // namespace vh::grow

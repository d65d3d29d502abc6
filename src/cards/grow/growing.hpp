// Growing a whole head of strands from analysed hair cards: the strand target shared among the
// cards, each card's distance to the head, the per-card jobs run in parallel, roots placed on the
// head (preferably on spots of their own), a Hermite bridge from every root to its strand, the
// colours gathered and the points that sank into the head lifted back out.
//
// Plain C++ without Python types. Random numbers are drawn per card (in the card jobs) or on the
// calling thread, so equal inputs give equal hair at any thread count.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "cards/cards.hpp"
#include "core/memory.hpp"
#include "core/views.hpp"
#include "cards/grow/grow.hpp"
#include "cards/grow/lookup.hpp"
#include "strands/spots.hpp"

namespace vh::grow {

// The most points a grown head may have (strand and bridge points together); more means the hair
// and the head are not in the same units.
constexpr std::uint64_t kMaxGrownPoints = 100000000;
// The most bridge points a grown head may have per strand on average: a point a millimetre, so
// bridges of a metre. Strands start on their cards within centimetres of the scalp; bridges longer
// than a metre on average mean the hair and the head are not in the same units. Below 100000
// strands this refuses such hair well before kMaxGrownPoints does.
constexpr std::uint64_t kMaxMeanBridgePoints = 1000;

// The strand count of every card, in card order: rint(target * w_i / W) saturated, where w_i is
// the card's covered area for beards, else sqrt(max(h_i, m / 2) * m) with h_i its covered width
// and m the median width. At least one card.
vec<std::uint64_t> card_strand_counts(std::span<const cards::CardAnalysis* const> cards, std::uint64_t target,
                                      bool beard);

// Every card's head gap, in card order: the distance from the card's coarse cells to the head
// surface, all cards' cells in one query. Every card has at least 2 rows and 2 columns; the head
// must have a triangle.
vec<HeadGap> head_gaps(std::span<const cards::CardAnalysis* const> cards, const SurfaceLookup& lookup);

// The random stream of the card numbered `card`: F(F(card + golden) + seed).
std::uint64_t card_stream(std::uint16_t card, std::uint64_t seed) noexcept;

// Gives every strand a root on the head and the head's unit normal there, in strand order.
// With spots, strands that dip within 2 cm of the head claim spots (losing their points before
// the entry), and the others take free spots within 3 cm of their jittered first point; strands
// without a spot keep the jittered point snapped to the head. Strands have at least one point
// (four when spots are given); the head must have a triangle.
Buf<SurfacePoint> place_roots(std::span<GrownStrand> strands, const SurfaceLookup& lookup,
                              const strands::HeadSpots* spots, double curl_amount, bool beard, std::uint64_t seed);

// The bridge from root R (unit head normal N) to a strand starting at P0 with unit root direction
// d: its tangent at R and its point count (0 within 0.1 mm, else max(2, floor(gap / 1 mm))).
struct RootBridge {
  P3 tangent;
  double gap;
  std::uint64_t count;
};
RootBridge root_bridge(const P3& root, const P3& normal, const P3& first, const P3& direction, bool beard) noexcept;
// Writes the bridge's points (bridge.count of them, R first, P0 not repeated) into `out`.
void write_root_bridge(const RootBridge& bridge, const P3& root, const P3& first, const P3& direction,
                       std::span<P3> out) noexcept;

struct StrandColours {
  Buf<P3> root;
  Buf<P3> tip;
};

// Grown strands, each from its root to its tip; counts at least 1 each.
struct GrownHair {
  Buf<P3> points;
  vec<std::size_t> counts;
  std::optional<StrandColours> colours;  // one root and one tip colour per strand
};

// Where records whose per-cell lists were dropped (`cards::drop_card_cells`) are made again.
struct CardSource {
  const cards::CardMesh* mesh = nullptr;
  const cards::TextureView* coverage = nullptr;
};

// Calls fn(first, end, records) for consecutive batches [first, end) of `cards` in card order,
// `records` holding one record per card of the batch with its per-cell lists: the card's own
// when it holds them, else a copy whose lists were made again from `source` and are freed after
// the batch. All records holding their lists form one batch; otherwise a batch's grids stay
// within the analysis's working budget. A record without its lists needs a source.
void with_card_cells(std::span<const cards::CardAnalysis* const> cards, const CardSource* source,
                     const std::function<void(std::size_t, std::size_t, std::span<const cards::CardAnalysis* const>)>& fn);

// The strands of all cards on the head, or nothing when no card grew a strand (also for an empty
// card list). `cards` are the chosen records in card order; the head must have a triangle.
// ValueError when the strands and their bridges would need more than kMaxGrownPoints points, or
// the bridges more than kMaxMeanBridgePoints points per strand (both counted before any is made).
// Records without their per-cell lists are made again from `source`, a batch at a time.
std::optional<GrownHair> grow_strands(std::span<const cards::CardAnalysis* const> cards, const SurfaceLookup& lookup,
                                      P3 crown_centre, std::uint64_t target, double curl, double curl_amount,
                                      bool curly, const strands::HeadSpots* spots, bool beard,
                                      const cards::TextureView* colour_map, std::uint64_t seed,
                                      const CardSource* source = nullptr);

}  // namespace vh::grow

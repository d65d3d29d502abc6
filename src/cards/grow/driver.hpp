// The card strands driver: from a polygon hair mesh of textured cards and a head to finished
// strands. Splits the mesh into cards (its pieces), analyses them, tells beard cards from scalp
// cards, reads how curly the painted strands are, chooses the cards of the part being grown, sets
// the strand target, spreads root spots over the covered scalp, grows the strands and keeps the
// point count within the budget.
//
// Plain C++ without Python types; the entry (grow_py.cpp) builds the inputs and runs the driver
// with the interpreter lock released.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "cards/cards.hpp"
#include "core/memory.hpp"
#include "core/views.hpp"
#include "cards/grow/growing.hpp"
#include "cards/grow/lookup.hpp"

namespace vh::grow {

// The driver's failures (ValueErrors).
inline constexpr const char* kNoHairShown = "The hair's cards show no hair: is this the hair's own coeff texture?";
inline constexpr const char* kNoBeardCards = "The polygon hair has no beard cards";
inline constexpr const char* kNoScalpCards = "The polygon hair has no cards over the scalp";
inline constexpr const char* kAllLeftOut = "Every card of this part is left out: press Use All";

// The most strands grown at once: the point budget holds no more strands of three points. A
// larger target is grown at this count (the regrow would bring it back near there anyway).
inline constexpr std::uint64_t kMostGrownStrands = 266666;

// Everything the driver reads; built (and checked) by the entry, read only here.
struct CardStrandsInput {
  bool beard = false;
  cards::CardMesh mesh;                    // hair rows, triangles and both corner-UV views
  std::span<const std::uint16_t> pieces;   // one piece number per hair vertex
  cards::TextureView coverage;
  const cards::TextureView* colour_map = nullptr;
  std::optional<std::span<const std::uint8_t>> left;     // per hair triangle
  const SurfaceLookup* lookup = nullptr;                 // over the head; at least one triangle
  std::optional<std::span<const std::uint8_t>> covered;  // per head vertex
  std::span<const std::uint8_t> zone;                    // per head triangle
  std::uint64_t strands = 0;
  double density = 0.0;
  double curl = 0.0;
  std::uint64_t seed = 0;
};

struct CardStrands {
  Buf<P3> points;
  vec<std::size_t> counts;
  std::optional<StrandColours> colours;
  std::uint64_t target = 0;  // the strand count aimed at
};

// The whole road; ValueError with one of the four texts above when there is nothing to grow.
CardStrands grow_card_strands(const CardStrandsInput& in);

// --- stages, shared with the probe -------------------------------------------------------

// The hair triangles of every piece, by piece number (triangle numbers ascending).
vec<vec<std::size_t>> card_groups(std::span<const Tri> triangles, std::span<const std::uint16_t> pieces);

// How curly scalp hair grows: the curl amount (0 .. 1), the curly flag and the wave threshold,
// read from the scalp cards that are not left out (card order) and the user's curl.
struct CardCurl {
  double amount = 0.0;
  bool curly = false;
  double threshold = 0.0;
};
CardCurl scalp_curl(std::span<const cards::CardAnalysis* const> cards, double curl);

// The crown centre: the mean of the head points within 0.2 below the highest y (NaN without any).
P3 crown_centre(std::span<const P3> points);

// The strand count to regrow with when `target` strands came to `total` points after spacing,
// or nothing when the first growth stays.
std::optional<std::uint64_t> regrow_target(std::uint64_t target, std::uint64_t total);

}  // namespace vh::grow

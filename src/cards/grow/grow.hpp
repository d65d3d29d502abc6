// Growing strands on hair cards: the per-card job that lays strand paths through a card's cell
// grid (traced along its flow field, or along its painted wave), cuts them where the coverage
// fades, shortens them to stubs on beards, and shapes them in 3-D into coloured strands.
//
// Plain C++ without Python types. Every job reads one analysed card and owns its random stream;
// the number and order of its draws are part of its result (equal inputs and state give equal
// strands), so the loops below keep them fixed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "cards/cards.hpp"
#include "core/memory.hpp"
#include "core/views.hpp"

namespace vh::grow {

// The distance from a card to the head on a coarse sub-grid of the card: coarse cell (i, j)
// stands for card cell (i * row_step, j * col_step); the grid has ceil(rows / row_step) rows and
// ceil(cols / col_step) columns (at least 2 each), distances row-major. A card position (x, y)
// reads it bilinearly at (x / col_step, y / row_step).
struct HeadGap {
  vec<double> distances;
  std::size_t row_step = 1, col_step = 1;
  std::size_t rows = 0, cols = 0;  // of the coarse grid
};

// The gap at a card position.
double head_gap_at(const HeadGap& gap, double x, double y) noexcept;

// One strand's path through a card's grid, root end first; `depth` (wave cards only) holds one
// displacement per point in columns.
struct CardPath {
  vec<P2> path;
  std::size_t root_index = 0;
  std::optional<vec<double>> depth;
};

// A midpoint walk through the card's flow field in steps of 4 cells from `start`: step +1 walks
// towards the tip (ending past the last row or at the third point in a row on thin coverage),
// step -1 towards the root (ending above row 0). The start and at most rows / 2 further points.
vec<P2> trace_card_flow(const cards::CardAnalysis& card, P2 start, double step);
void trace_card_flow(const cards::CardAnalysis& card, P2 start, double step, vec<P2>& path);

// The paths of n strands on one card (at most n, in strand order), drawing from `stream`.
vec<CardPath> card_paths(const cards::CardAnalysis& card, const HeadGap& gap, std::size_t n, bool beard,
                         std::uint64_t& stream);

// One grown strand: colours (linear RGB, when `coloured`), points root first (at least 4), the
// unit direction at the root along the card and the unit side vector at the root.
struct GrownStrand {
  bool coloured = false;
  P3 root_colour{};
  P3 tip_colour{};
  vec<P3> points;
  P3 root_direction{};
  P3 side_direction{};
};

// Three sine octaves along the arc lengths `s` with period p, amplitudes and phases drawn from
// `stream` (always nine uniform draws); `out` holds one value per arc length.
void strand_noise(std::span<const double> s, double period, std::uint64_t& stream, std::span<double> out);

// (root colour, tip colour) of a path of at least 4 grid positions: coverage-weighted means of
// the sRGB-decoded colour texture over the first 35 % and the last 35 % of the points.
std::pair<P3, P3> strand_colours(const cards::CardAnalysis& card, std::span<const P2> path,
                                 const cards::TextureView& colour_map);

// The strands of one card: at most n, in path order, drawing from `stream`. `curl` is the
// caller's curl, `curl_amount` the curl amount (1 for beards); strands are coloured exactly when
// `colour_map` is given.
vec<GrownStrand> grow_on_card(const cards::CardAnalysis& card, const HeadGap& gap, std::size_t n, P3 crown_centre,
                              double curl, double curl_amount, bool curly, bool beard,
                              const cards::TextureView* colour_map, std::uint64_t& stream);

}  // namespace vh::grow

// The eyebrow fit: moves a groomed set of eyebrow strands (lying on the head) so that they sit
// where the face's own brows and lash lines are dark in a darkness image.
//
// The strands are grouped into patches by their root density on the UV raster (fit/patches.hpp).
// A patch high in UV (a brow) is placed as a whole: first a moment match maps its roots, in three
// bounded passes, onto the spread and centre of the dark cells it owns; when that is not clearly
// better, 72 rotations and scalings of the brow, each with every whole-cell shift, are scored by
// FFT correlation against the dark area and the nearest good placement wins. A lower patch (a
// lash line) is drawn onto a quadratic through the darkest points across its band. Every strand
// then moves rigidly with its root; a root lifted off the skin never moves.
//
// Plain C++ without Python types; runs with the interpreter lock released and gives the same bits
// at any thread count.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "core/memory.hpp"
#include "core/views.hpp"
#include "fit/fitter.hpp"
#include "fit/patches.hpp"
#include "fit/roots.hpp"
#include "grids/grids.hpp"

namespace vh::fit {

// The largest whole-cell shift of the brow search along each axis. The shift reach comes from
// the texel size (5 mm of cells); a texel near 0 would make it, the (2 shift + 1)^2 scores and the
// FFT padding unbounded. A face's texel gives 30 cells or fewer (a UV square spanning 17 cm of
// skin or more); 64 cells is reached only by a UV square under 8 cm, and keeps the padded
// transforms of a small brow at 512 cells a side (at 128 they were 1024, four times the work).
inline constexpr std::uint64_t kBrowShiftCap = 64;

// Everything the placement of one patch reads; made once per call, never changed afterwards.
struct EyebrowScene {
  StrandBuffer strands;
  vec<std::size_t> offsets;       // first point of every strand
  const HeadSearch* head = nullptr;
  RootUvs roots;                  // per strand its root, root UV and root triangle
  vec<std::uint8_t> lifted;       // per strand: its root stands lifted off the skin
  DarknessMap darkness;
  Buf<double> excess;             // darkness above 0.25 inside the brow zone
  Buf<std::uint8_t> target;       // the cleaned dark area
  Buf<std::uint8_t> wide;         // the raw dark area grown by 2 cells
  PatchLabels labels;
  Buf<std::uint32_t> nearest;     // per cell the label of its nearest labelled cell
  std::uint64_t grow = 0;         // cells a brow's own region grows by in the search
  std::uint64_t shift = 1;        // the search's shift reach in cells, 1 .. kBrowShiftCap
};

// The darkness image at a UV point, nearest pixel, V flipped: column floor(min(w - 1, max(0, u w))),
// row floor(min(h - 1, max(0, (1 - v) h))); a NaN coordinate reads index 0. An image without
// pixels reads 0.
double darkness_at(const DarknessMap& darkness, const P2& uv) noexcept;

// The new points (same layout as the input) and per strand how far its root moved.
struct EyebrowResult {
  Buf<P3> points;
  Buf<double> moved;
};

// The whole fit. The zone lists triangle numbers of the head and `only`, when given, holds one
// byte per strand (a patch moves when one of its strands has byte 1); the argument layer tests
// both. Strands need a head triangle and corner UVs, and a darkness image with a pixel. No
// strands: empty results.
EyebrowResult fit_eyebrows(const StrandBuffer& strands, const HeadMesh& head, const DarknessMap& darkness,
                           std::span<const std::uint32_t> zone, std::optional<std::span<const std::uint8_t>> only);

// --- brows ---------------------------------------------------------------------------------

// One rotation (radians) and scaling of a brow about its samples' mean.
struct BrowCandidate {
  double angle = 0.0;
  double scale = 1.0;
};
// The 72 candidates: angles -8 .. 8 degrees in steps of 2 (outer), scales 0.85 .. 1.2 in steps of
// 0.05 (inner).
vec<BrowCandidate> brow_candidates();

// What every candidate of one brow reads: the pivot, the window [x0, x1) x [y0, y1) of raster
// cells, the strands' UV samples, the members' root UVs, the spectra of the weight window and of
// the target window (padded by `reach`), the weight window's sum and the shift reach.
struct BrowMatchContext {
  P2 pivot{0.0, 0.0};
  std::size_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  std::span<const P2> samples;
  std::span<const P2> roots;
  const grids::Spectrum* weight_spectrum = nullptr;
  double weight_total = 0.0;
  const grids::Spectrum* mask_spectrum = nullptr;
  std::int64_t reach = 1;
};

// One candidate's scores and displacement measures for every shift (dy outer, dx inner, each
// -reach .. reach), its moved roots (before any shift) and its best score (NaN skipped, -inf when
// every score is NaN).
struct BrowCandidateResult {
  vec<double> scores;
  vec<double> distances;
  vec<P2> roots;
  double best = 0.0;
};

// Scores every candidate, one pool task each; results in candidate order. The window is not
// empty and the spectra cover it.
vec<BrowCandidateResult> eyebrow_match_job(std::span<const BrowCandidate> candidates, const BrowMatchContext& ctx);

// What a placement score reads: every strand's root UV, the listed strands, the strand set with
// its offsets, roots and keep flags, the head and the mask the samples are counted on.
struct BrowScoreContext {
  std::span<const P2> root_uvs;
  std::span<const std::size_t> members;
  StrandBuffer strands;
  std::span<const std::size_t> offsets;
  std::span<const P3> roots;
  std::span<const std::uint8_t> keep;
  const HeadSearch* head = nullptr;
  std::span<const std::uint8_t> mask;
};
// (share of 12 UV samples per listed strand that land on the mask after the listed strands move
// to the new UVs, median root movement of the listed strands). New UV i belongs to listed strand i;
// strands past the new UVs keep theirs. No listed strand gives (NaN, NaN).
std::pair<double, double> eyebrow_candidate_score(const BrowScoreContext& ctx, std::span<const P2> uvs);

// The listed strands' points and counts, strand after strand in list order. A number past the
// strand set is an internal fault.
struct GatheredStrands {
  vec<P3> points;
  vec<std::size_t> counts;
  StrandBuffer view() const { return {points, counts}; }
};
GatheredStrands gather_strands(const StrandBuffer& strands, std::span<const std::size_t> offsets,
                               std::span<const std::size_t> list);

// The moment match of a brow's root UVs against the excess darkness of the cells it owns: the
// points after each pass that ran; fewer than three when a pass found no weight near the roots or
// a singular root spread (the match then gives nothing).
vec<vec<P2>> brow_moment_passes(std::span<const P2> uvs, std::span<const std::uint8_t> owned,
                                std::span<const double> excess);

// The chosen (candidate, shift number) among the candidates' results: of the shifts scoring at
// least the best score - 0.05, each candidate's nearest (first on equal distances), and of those
// the nearest overall (the earlier candidate on equal distances). Nothing when no shift qualifies.
std::optional<std::pair<std::size_t, std::size_t>> brow_choice(std::span<const BrowCandidateResult> results);

// New root UVs for the members of brow L (ascending strand numbers, `uvs` their root UVs), or
// nothing when the brow stays.
std::optional<vec<P2>> brow_search(const EyebrowScene& scene, std::uint32_t label, std::span<const std::size_t> members,
                                   std::span<const P2> uvs);

// --- lash lines ----------------------------------------------------------------------------

// (a, b, c) of s = a t^2 + b t + c minimising sum (w_i (s_i - a t_i^2 - b t_i - c))^2 (w = 1 without
// weights), over the first t.size() pairs; LU with partial pivoting, (0, 0, 0) on an exactly zero
// pivot. `s` (and `w` when given) must be as long as `t` (internal fault).
std::array<double, 3> quadratic_fit(std::span<const double> t, std::span<const double> s,
                                    std::optional<std::span<const double>> w);

// New root UVs for a lash-line patch (its members' root UVs in member order), or nothing when
// fewer than 15 of the 24 profiles across the band find a dark line, or when a band coordinate is
// NaN.
std::optional<vec<P2>> lash_line_fit(const DarknessMap& darkness, std::span<const P2> uvs);

}  // namespace vh::fit

// Follow fitting: the precision (scale byte) and stored values (residuals) that make a follow,
// placed on given guide points and frames exactly as `place_strand_follow` places it, land
// within a tolerance of target points. The structure of the follow (counts, weights, modes,
// guide indices, anchor offsets) is fixed by its producer and never changes here.
//
//   FitOutcome r = fit_strand_follow(follow, targets, guide_points, frames, &kept, 0.0015);
//   if (auto* e = std::get_if<MovingStrandsError>(&r)) value_error(moving_error_text(*e));
//   const Buf<double>& errors = std::get<FollowFitResult>(r).errors;  // metres, per strand
//
// Precision of a strand: its scale byte holds the pair (e, b), e = low nibble, b = (e - high
// nibble) mod 32. Stored values are whole multiples of the step 2^-e; mode-2 heights and angles
// are stored divided by m = 2^(e - b). Byte = 16 ((e - b) mod 32) + e, which exists only when
// (e - b) mod 32 <= 15. Each strand starts at its current byte and is refined at most three
// times (`next_precision`).
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "core/memory.hpp"
#include "core/views.hpp"
#include "groom/follow/follow.hpp"

namespace vh::follow {

inline constexpr const char* kFoldsBackText = "Some strands fold back onto themselves: smooth them";
inline constexpr const char* kTooFarText = "Some moving strands can't be stored close enough to their guides";

// Stored values to carry over instead of recomputing them; when given it covers every point
// (residuals, keep_flags) and every strand (scales) of the follow.
struct KeptFollow {
  Buf<P3> residuals;              // per point, in the layout of StrandFollow::residuals
  Buf<std::uint8_t> scales;       // per strand: the precision of those values
  Buf<std::uint8_t> keep_flags;   // per point: non-zero keeps the stored value
};

// Per strand the largest distance (metres) between its placed points and its targets at the
// accepted precision.
struct FollowFitResult {
  Buf<double> errors;
};

// The failure of a fit, in order of precedence: FoldsBack (a mode-2 point's anchors coincide),
// TooFar (a strand missed the tolerance at the finest precision), ShapeMissed (strands missed it
// after three refinements: their number and the worst error of all strands, in millimetres).
struct MovingStrandsError {
  enum class Kind : std::uint8_t { FoldsBack = 1, TooFar = 2, ShapeMissed = 3 };
  Kind kind = Kind::FoldsBack;
  std::uint64_t count = 0;  // ShapeMissed only
  double worst_mm = 0.0;    // ShapeMissed only
};

using FitOutcome = std::variant<FollowFitResult, MovingStrandsError>;

// Fits every strand in parallel (one strand per task, each writing only its own slots). On
// success the follow takes the fitted scales and residuals (one entry per point) and its
// resolution is rebuilt (none for a follow without points); on failure it is left exactly as it
// was. Limits (a breach is an internal fault): targets cover every point, guide indices lie below
// the guide rows (mode 1 also below the frame rows), mode-2 anchors lie inside their strand,
// counts add up to no more than the points, scales and weights cover every strand, `kept` covers
// every point and strand. Non-finite targets are accepted: a distance that is not a number is
// ignored and the stored value keeps whatever the quantiser gives (NaN stays NaN). Without
// `resolve` the fitted follow keeps no resolution (`resolved` empty), for a caller that only
// stores the fitted values: the fit changes no anchor, so its resolution could not fail.
FitOutcome fit_strand_follow(StrandFollow& follow, std::span<const P3> targets, std::span<const F3> guide_points,
                             std::span<const F4> frames, const KeptFollow* kept, double tolerance,
                             bool resolve = true);

// The error's text; the count plain, the worst error with one decimal ("inf" when infinite).
std::string moving_error_text(const MovingStrandsError& e);

// The precision tried after the pair of `byte` (its byte), or none past (15, 15).
std::optional<std::uint8_t> next_precision(std::uint8_t byte) noexcept;

// sign(v) rint(|v| / s) s with s = 2^-e, rint rounding half to even, the sign from the sign bit.
double quantise_step(double v, int e) noexcept;

}  // namespace vh::follow

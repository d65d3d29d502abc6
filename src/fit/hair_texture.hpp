// The hair texture fit: moves the roots of a scalp-hair strand set over the head so that the hair
// follows the hair painted in the face texture, on the UV raster (fit/raster.hpp), in two phases:
//   - the gap push: roots near the edge of the area the strands cover move outward into the parts
//     of the texture's hair target that touch that area but are not covered yet;
//   - the spread: roots move down the gradient of the root density (six fixed iterations), so
//     that they spread evenly inside the target.
// Every strand moves rigidly with its root; a root lifted off the skin never moves.
//
// Plain C++ without Python types; runs with the interpreter lock released and gives the same
// bits at any thread count.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"
#include "fit/fitter.hpp"
#include "fit/roots.hpp"

namespace vh::fit {

// The spread phase's sigma (0.0015 / texel cells) is capped here: a texel near 0 (root triangles
// without area) would otherwise make the blur kernel unbounded.
inline constexpr double kSpreadSigmaCap = 256.0;

// The moved points (the input's counts and strand order) and per strand how far its root moved
// in the gap push and in the spread.
struct HairTextureResult {
  Buf<P3> points;
  Buf<double> push;
  Buf<double> spread;
};

// The whole fit. The texture needs at least 3 channels and the zones triangle numbers of the
// head (the argument layer tests both); strands need a head triangle and corner UVs. No strands:
// empty results. ValueError "The facial-hair zone covers no part of the UV layout" (from the
// hair target) when the facial-hair zone draws no cell.
HairTextureResult fit_hair_texture(const StrandBuffer& strands, const HeadMesh& head, const FaceTexture& texture,
                                   std::span<const std::uint32_t> fh_zone, std::span<const std::uint32_t> hair_zone);

// The gap push's UV move of every root (one (du, dv) per UV) against the target mask, with t the
// texel size of the roots' triangles.
vec<P2> gap_push_uv_moves(std::span<const std::uint8_t> target, std::span<const P2> uvs, double texel);

// The spread's UV move of every root against the target mask with the given sigma in cells; a
// sigma that is not positive (0 or NaN) moves nothing.
vec<P2> spread_uv_moves(std::span<const std::uint8_t> target, std::span<const P2> uvs, double sigma);

// Root moves in UV turned into rigid strand moves of bounded length: `passes` times, the moves
// are tried (`move_roots_to_uvs`) and every move whose root travelled more than `limit` metres is
// scaled down by limit / distance; then the moves are applied. Lists hold an entry per strand.
MovedStrands step_roots_in_uv(const StrandBuffer& strands, std::span<const P3> roots, std::span<const P2> uvs,
                              std::span<const P2> moves, const HeadSearch& head, std::span<const std::uint8_t> lifted,
                              double limit, std::size_t passes);

}  // namespace vh::fit

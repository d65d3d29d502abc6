// Coverage of a strand set on the head's UV raster, and the strands that fill its gaps.
//
// `fit_coverage_raster` turns the face texture (scalp hair) or the darkness map (eyebrows,
// facial hair) into a target mask, rasterises the strands' UV samples into a covered mask
// (grown by the covering radius of about 1.2 mm) and keeps the target cells no strand covers.
// `fit_coverage` paints that analysis into an RGBA overlay with two shares; `fit_fill` adds
// copies of the nearest given strands on spots taken from the missing cells.
//
// Plain C++ without Python types; the bodies run with the interpreter lock released and give
// the same bits at any thread count.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"
#include "fit/fitter.hpp"

namespace vh::fit {

// The darkness thresholds of the target: [facial hair, eyebrow].
inline constexpr double kDarknessThresholds[2] = {0.12, 0.25};

// The coverage analysis of one call, fields in this order.
struct CoverageState {
  Buf<std::uint8_t> target;           // cells where hair of this kind should be
  Buf<std::uint8_t> missing;          // target cells no strand covers
  vec<P2> root_uvs;                   // one per strand, in strand order
  std::optional<Buf<double>> darkness;  // per cell its darkness value ("eyebrow", "facialhair")
  double texel = 0.0;                 // metres per cell over the root triangles (NaN without strands)
  double threshold = 0.0;             // darkness threshold of the target (0 for "hair")
};

// The covering radius in cells: 0.0012 / texel rounded half away from zero, at least 1 (NaN 1).
std::uint64_t covering_radius(double texel) noexcept;

// The analysis above. Strands need a head with at least one triangle (the callers test it).
// User errors: "The facial-hair zone covers no part of the UV layout" (kind "hair").
CoverageState fit_coverage_raster(const FitInputs& in);

// The scalp-hair target: cells darker than half the 70th-percentile lightness of the
// facial-hair zone, opened by 2 cells, within the hair zone grown by 26 cells. A texture
// without pixels has lightness 0 everywhere, so nothing is darker and the target is empty.
// ValueError "The facial-hair zone covers no part of the UV layout" when the facial-hair zone
// draws no cell.
Buf<std::uint8_t> hair_target_raster(const FaceTexture& texture, std::span<const UvCorners> corner_uv,
                                     std::span<const std::uint32_t> fh_zone_tris,
                                     std::span<const std::uint32_t> zone_tris);

// The lightness of every raster cell (1024 x 1024 float64 in cell order, V flipped): the mean of
// the three channels after each channel's area-weighted mean over the texture box under the cell
// is rounded half away from zero and clamped into 0 .. 255. Rows run on the worker pool.
Buf<double> hair_target_job(const FaceTexture& texture);

// The lightness read directly from a 1024 x 1024 texture: ((r + g) + b) / 3 of the texel in row
// 1023 - y, column x (the same values hair_target_job gives there).
Buf<double> direct_lightness(const FaceTexture& texture);

// The uniform in [0, 1) of a block key: z1 = mix(K + gamma), z2 = mix(z1 + 1), z3 = mix(z2 + gamma)
// (the first draw of a SplitMix64 stream seeded with z2), (z3 >> 11) * 2^-53.
double fill_key_uniform(std::uint64_t key) noexcept;

// The strands `fill` adds: points strand after strand, per strand its point count and donor.
struct FillResult {
  Buf<P3> points;
  Buf<std::int64_t> counts;
  Buf<std::int64_t> donors;
};
FillResult fit_fill(const FitInputs& in);

// The coverage overlay: 1024 x 1024 x 4 float32 (RGBA) in cell order, the covered share of the
// target and the share of roots in or near it.
struct CoverageResult {
  Buf<float> image;
  double coverage = 1.0;
  double inside = 1.0;
};
CoverageResult fit_coverage(const FitInputs& in);

}  // namespace vh::fit

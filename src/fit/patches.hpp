// Strand patches: a strand set on the fitter's head split into named patches. Scalp hair splits
// into a left and a right half at the head's mid plane; eyebrow and facial-hair strands split into
// the clumps of their root density on the UV raster (fit/raster.hpp), each named by its place.
//
// `root_patch_labels` draws the roots into a count raster, blurs it (sigma 3 cells), keeps the
// cells above 0.01 and numbers the 4-connected regions; `upper_labels` picks the regions whose
// roots lie high in UV. The beard and eyebrow fits group their roots with both.
//
// Plain C++ without Python types; results are the same at any thread count.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"
#include "fit/fitter.hpp"

namespace vh::fit {

// The side of a patch: "left" (roots at larger x than the mid plane), "right", or "both" (neither
// side holds 90% of its roots; never for scalp hair).
enum class PatchSide : std::uint8_t { left = 0, right = 1, both = 2 };
inline constexpr const char* kPatchSideNames[3] = {"left", "right", "both"};

// The class of a patch.
enum class PatchClass : std::uint8_t { hair = 0, brow, eyelashes, cheek, moustache, below_lips, chin };
inline constexpr const char* kPatchClassNames[7] = {"hair",  "brow",      "eyelashes", "cheek",
                                                    "moustache", "below_lips", "chin"};

// A patch: its side, its class and the ascending numbers of its strands.
struct Patch {
  PatchSide side = PatchSide::left;
  PatchClass cls = PatchClass::hair;
  Buf<std::int64_t> strands;
};

// The regions of a root density, fields in this order.
struct PatchLabels {
  vec<std::uint32_t> root_label;   // per root the label of its cell; 0 outside every region
  Buf<std::uint32_t> label_image;  // 1024 x 1024 labels in cell order, regions from 1
  vec<std::uint32_t> kept_labels;  // the labels at least 25 roots carry, increasing
};

// Roots a region needs to be kept.
inline constexpr std::size_t kPatchMinRoots = 25;
// Mean root v above which an eyebrow clump is a brow.
inline constexpr double kUpperV = 0.69;

// The regions of the roots' density: count raster, Gaussian blur (sigma 3, reflect), cells above
// 0.01, 4-connected labels in the order of their first cell. Without `image` the label image is
// left empty.
PatchLabels root_patch_labels(std::span<const P2> uvs, bool image = true);

// The given labels, in their order, whose roots (the first min(uvs, root_label) of them) have a
// mean v above 0.69; a label without roots is left out.
vec<std::uint32_t> upper_labels(std::span<const P2> uvs, std::span<const std::uint32_t> root_label,
                                std::span<const std::uint32_t> labels);

// The head's mid plane: the median x of its points (IEEE total order; the mean of the two middle
// values for an even count). The head needs a point (internal fault otherwise).
double head_mid_plane(std::span<const P3> points);

// The patches of a strand set: for "hair" the left and the right half (the larger first, left on
// a tie, empty halves dropped); else one patch per kept region, largest first (equal sizes in
// label order), with its side and class. No strands: no patches. Strands need a head with a
// triangle and corner UVs (the callers test both).
vec<Patch> strand_patches(StrandKind kind, const StrandBuffer& strands, const HeadMesh& head);

}  // namespace vh::fit

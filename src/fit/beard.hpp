// The beard fit: moves a groomed beard (strands lying on the head) so that it sits where the
// face's darkness image is dark inside the facial-hair zone, on the UV raster (fit/raster.hpp).
//
// The roots are grouped into patches by their root density (fit/patches.hpp). Each patch is
// spread or narrowed about its centre in UV (one scale for the whole patch, from the U spread of
// its strands against the U spread of the darkness around them) and shifted by whole cells to
// where its coverage meets the darkness best while moving least (`fit_beard_patch`). The
// strands then move rigidly onto their new roots, the strands of narrowed patches get shorter,
// and, given reference points, patches that stand up more steeply than their reference are
// turned down towards the skin (`tilt_beard_patches`). Lifted roots stay where they are.
//
// Plain C++ without Python types; runs with the interpreter lock released. The parallel parts
// (closest points, shift scores, reference planes) write into slots in input order, so the
// results are the same bits at any thread count.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/memory.hpp"
#include "core/views.hpp"
#include "fit/fitter.hpp"
#include "fit/roots.hpp"
#include "geometry/kdtree/kdtree.hpp"

namespace vh::fit {

// UV samples taken along every strand.
inline constexpr std::size_t kBeardSamples = 16;
// The largest whole-cell shift tried per axis: a texel near 0 would make the shift radius, and
// the (2e + 1)^2 candidates with it, unbounded.
inline constexpr std::int64_t kBeardShiftCap = 128;

// One dark cell of a patch's target: row and column (in the raster, or relative to a
// `ShiftWindow`'s origin) and its excess darkness (> 0).
struct TargetCell {
  std::uint32_t row = 0;
  std::uint32_t column = 0;
  double weight = 0.0;
};

// A patch's final coverage cut to the area the shift search reaches: origin, size and
// height x width bytes row-major (non-zero = covered).
struct ShiftWindow {
  std::size_t row0 = 0;
  std::size_t column0 = 0;
  std::size_t height = 0;
  std::size_t width = 0;
  vec<std::uint8_t> mask;
};

// A whole-cell shift: dx along U (columns), dy along V (rows).
struct ShiftCandidate {
  std::int64_t dx = 0;
  std::int64_t dy = 0;
};

// The shifts within radius e: dy from -e to e, inside it dx from -e to e, kept when
// dx^2 + dy^2 <= e^2. e below 0 is taken as 0; e above kBeardShiftCap as the cap.
vec<ShiftCandidate> beard_shift_candidates(std::int64_t e);

// The score of every shift, in list order, on the worker pool: the weight of the cells whose
// window byte at ((row - dy) mod H, (column - dx) mod W) is set, over `total`, plus the number of
// roots whose cell, moved by (dx / 1024, dy / 1024), is set in `target` (a byte raster), over
// the number of roots. Lookups past the window's edge wrap around to its other side. The
// cells' rows and columns lie inside the window; the sums run in list order.
vec<double> beard_spots_job(std::span<const ShiftCandidate> shifts, std::span<const TargetCell> cells,
                            const ShiftWindow& window, std::span<const P2> roots, std::span<const std::uint8_t> target,
                            double total);

// The shift taken: among those scoring at least (best score - 0.05), NaN scores ignored, the
// shortest; between equal lengths the higher score, between equal scores the earlier one. The
// first shift when none qualifies. `shifts` must not be empty and scores hold one per shift.
std::size_t choose_beard_shift(std::span<const ShiftCandidate> shifts, std::span<const double> scores);

// A patch's new spread scale from the darkness spread and the strands' spread (U standard
// deviations): their ratio clamped to [0.55, 1.3], or 1 when it lies within 0.1 of 1. A ratio
// that is not a number (both spreads 0) gives 1 as well.
double beard_spread_scale(double spread, double strand_spread);

// Per label, the bounding box of its cells in a label raster (empty boxes for absent labels).
struct CellBox {
  std::uint32_t x0 = 1024, y0 = 1024;  // first column and row
  std::uint32_t x1 = 0, y1 = 0;        // last column and row (inclusive)
  bool empty() const noexcept { return x0 > x1 || y0 > y1; }
};
vec<CellBox> label_boxes(std::span<const std::uint32_t> label_image);

// What every patch of one fit reads: per strand its label, its root UV and kBeardSamples UV
// samples (strand after strand); the label raster, its nearest-label raster and the labels'
// boxes; the excess darkness and the target mask (rasters of all cells); the radii in cells.
struct BeardScene {
  std::span<const std::uint32_t> root_label;
  std::span<const P2> root_uvs;
  std::span<const P2> samples;
  std::span<const std::uint32_t> label_image;
  std::span<const std::uint32_t> nearest_label;
  std::span<const CellBox> boxes;
  std::span<const double> excess;
  std::span<const std::uint8_t> target;
  // Optional: the strand numbers grouped by label (ascending within a label), label L's group
  // being by_label[label_start[L] .. label_start[L + 1]); without them each patch scans the labels.
  std::span<const std::uint32_t> by_label;
  std::span<const std::uint32_t> label_start;
  std::uint64_t region_grow = 0;  // R1
  std::uint64_t cover_grow = 0;   // R2
  std::int64_t shift = 0;         // e, capped at kBeardShiftCap
};

// Fits the patch of `label`: writes the new root UV and the spread scale of each of its strands,
// or nothing when the darkness around it weighs less than 20. Writes only its own strands.
void fit_beard_patch(std::uint32_t label, const BeardScene& scene, std::span<P2> new_uvs, std::span<double> scales);

// The reference elevation of every strand on the worker pool, in strand order: the plane of the
// k points of `made` nearest made[l] (itself included), its normal the eigenvector of the
// smallest eigenvalue of their scatter matrix, turned to the side of normals[l] (zero when
// perpendicular to it); the angle in degrees of input strand l's chord (last minus first point)
// above that plane. `made`, `normals` and `offsets` hold one entry per strand, the tree is over
// `made`, 1 <= k. A non-finite neighbourhood gives NaN.
struct BeardFrames {
  std::span<const P3> made;
  const kd::KdTree* tree = nullptr;
  std::size_t k = 0;
  std::span<const P3> normals;
  StrandBuffer strands;
  std::span<const std::size_t> offsets;
};
Buf<double> beard_frames_job(const BeardFrames& frames);

// Which eigenvector is the plane normal, with the eigenvalues in the decomposition's order:
// column 1 when l0 > l1, else 0; then column 2 when the smaller of those exceeds l2.
std::size_t smallest_eigen_column(double l0, double l1, double l2) noexcept;

// Turns down, patch by patch, the patches of `labels` whose median elevation over the head
// (at the fitted roots) exceeds the median reference elevation (`beard_frames_job` of the input
// strands over `made`) by more than 5 degrees: every member turns about its root by the
// difference, in the plane of its chord and its head normal. `points` (the fitted strands) is
// changed in place; `input` has the same layout; `made` and `root_label` one entry per strand;
// S > 0 and a head with a triangle.
void tilt_beard_patches(std::span<P3> points, std::span<const std::size_t> counts, std::span<const P3> input,
                        const HeadSearch& head, std::span<const P3> made, std::span<const std::uint32_t> root_label,
                        std::span<const std::uint32_t> labels);

// The new points (the input's layout) and per strand the largest distance of a point from its
// input place (NaN distances skipped).
struct BeardResult {
  Buf<P3> points;
  Buf<double> displacement;
};

// The whole fit. Strands need a head with a triangle and corner UVs, a darkness map with a pixel
// and zone entries below the triangle count (the argument layer tests them); `only`, when
// given, holds one flag per strand (non-zero = set) and keeps the patches holding a set flag.
// The tilt runs when `made` has one row per strand and there are more than 3 strands. No
// strands: empty results.
BeardResult fit_beard(const StrandBuffer& strands, const HeadMesh& head, const DarknessMap& darkness,
                      std::span<const std::uint32_t> zone, std::optional<std::span<const P3>> made,
                      std::optional<std::span<const std::uint8_t>> only);

}  // namespace vh::fit

// Darkness targets and nearest labels: two raster functions of the facial-hair fits.
//
// `excess_darkness_raster` turns a darkness image of the face into a per-cell target on the UV
// raster (fit/raster.hpp): inside a zone, how far the darkness under each cell rises above a
// threshold (the beard fit passes 0.12 and the facial-hair zone, the eyebrow fit 0.25 and the
// brow zone). `nearest_label_raster` gives every cell the label of its nearest labelled cell, so
// that the labelled patches divide the whole UV square among them.
//
// Plain C++ without Python types; both return new rasters and give the same bits at any thread
// count.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/memory.hpp"

namespace vh::fit {

// Per cell in cell order: 0 where zone[i] is 0; elsewhere d = darkness of the image pixel under
// the cell (nearest pixel, `image_pixel`: V flipped, row 0 of the image at v = 1) minus the
// threshold, kept when d > 0, else 0 (a NaN pixel gives 0). `darkness` holds height x width
// values row-major; `zone` all cells of the raster. An image without pixels gives 0 everywhere.
Buf<double> excess_darkness_raster(std::span<const double> darkness, std::size_t height, std::size_t width,
                                   std::span<const std::uint8_t> zone, double threshold);

// Every cell takes labels[row * 1024 + column] of its nearest labelled (non-zero) cell by
// Euclidean distance, ties as `grids::grid_nearest_sites` settles them (lowest column, then
// lowest row); a labelled cell keeps its own label. Zeros when no cell is labelled. `labels`
// holds all cells of the raster.
Buf<std::uint32_t> nearest_label_raster(std::span<const std::uint32_t> labels);

// The target mask of a darkness fit: the dark cells (`dark`, all cells of the raster, 1 = dark)
// closed by `close` cells, then opened by one cell (eroded by 1, dilated by 1).
Buf<std::uint8_t> dark_target_mask(std::span<const std::uint8_t> dark, std::uint64_t close);

}  // namespace vh::fit

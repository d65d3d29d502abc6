/*
 * Builds per-cell targets on the fixed square raster of kRasterSide cells per side. One target is
 * the darkness above a threshold, sampled from an image at precomputed pixels inside a zone mask.
 * Another gives every cell the label of its nearest labelled cell, and the last cleans up a dark
 * mask.
 */
#include "fit/targets.hpp"

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "fit/raster.hpp"
#include "grids/grids.hpp"

namespace vh::fit {
namespace {
// Raster rows per task.
constexpr std::size_t kRowsPerTask = 16;
}  // namespace

Buf<double> excess_darkness_raster(std::span<const double> darkness, std::size_t height, std::size_t width,
                                   std::span<const std::uint8_t> zone, double threshold) {
  // Cells outside the zone, and those with darkness at or below the threshold, stay 0; e.g.
  // darkness 0.7 with threshold 0.5 stores 0.2.
  VH_ASSERT(zone.size() >= kRasterCells, "a zone mask holds every cell of the raster");
  Buf<double> out;
  out.assign_zero(kRasterCells);
  // No pixel to sample: nothing rises above the threshold.
  if (height == 0 || width == 0) return out;
  std::size_t pixels = 0;
  VH_ASSERT(!mul_overflows(height, width, &pixels) && darkness.size() >= pixels, "a darkness image holds its pixels");
  // The pixel column depends on the cell's column only, the pixel row on its row only.
  vec<std::size_t> column(kRasterSide), row(kRasterSide);
  // One image_pixel call per index supplies both the column for cell column i and the row for cell
  // row i.
  for (std::size_t i = 0; i < kRasterSide; ++i) {
    const ImagePixel p = image_pixel(i, i, height, width);
    column[i] = p.column;
    row[i] = p.row * width;
  }
  // Each task covers kRowsPerTask whole raster rows and writes only those rows of `out`.
  par::for_each(kRasterSide / kRowsPerTask, [&](std::size_t task) {
    for (std::size_t y = task * kRowsPerTask; y < (task + 1) * kRowsPerTask; ++y) {
      const double* src = darkness.data() + row[y];
      const std::uint8_t* z = zone.data() + y * kRasterSide;
      double* dst = out.data() + y * kRasterSide;
      for (std::size_t x = 0; x < kRasterSide; ++x) {
        if (z[x] == 0) continue;
        const double d = src[column[x]] - threshold;
        if (d > 0.0) dst[x] = d;  // NaN fails
      }
    }
  });
  return out;
}

// Cells with label 0 take the label of their nearest nonzero cell; with no labelled cell at all,
// every cell is 0.
Buf<std::uint32_t> nearest_label_raster(std::span<const std::uint32_t> labels) {
  VH_ASSERT(labels.size() >= kRasterCells, "a label raster holds every cell");
  Buf<std::uint8_t> mask(kRasterCells);
  for (std::size_t i = 0; i < kRasterCells; ++i) mask[i] = labels[i] != 0 ? 1 : 0;
  const auto sites = grids::grid_nearest_sites(mask, kRasterSide, kRasterSide, grids::Spacing{1.0, 1.0});
  Buf<std::uint32_t> out;
  if (!sites) {
    out.assign_zero(kRasterCells);
    return out;
  }
  out.resize(kRasterCells);
  const vec<grids::Site>& s = *sites;
  par::for_ranges(kRasterCells, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) out[i] = labels[s[i].row * kRasterSide + s[i].column];
  }, 1 << 15);
  return out;
}

// The closing with `close` joins dark regions; the one-step erosion and dilation that follow
// remove parts of the mask narrower than the structuring step.
Buf<std::uint8_t> dark_target_mask(std::span<const std::uint8_t> dark, std::uint64_t close) {
  const Buf<std::uint8_t> closed = mask_close(dark, close);
  return mask_dilate(mask_erode(closed, 1), kRasterSide, kRasterSide, 1);
}

}  // namespace vh::fit

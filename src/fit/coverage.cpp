/*
 * Builds a per-cell coverage analysis on the 1024 x 1024 UV raster and then an RGBA overlay from
 * it. fit_coverage_raster runs two branches at once. One makes the target mask: for scalp hair it
 * comes from the face texture's lightness (hair_target_raster, which picks direct_lightness or the
 * area-weighted hair_target_job); for the other kinds it comes from the darkness map. The other
 * branch rasterises strand samples into a covered mask grown by covering_radius. Missing cells are
 * target cells that are not covered. fit_coverage then marks roots far from the target as strays,
 * paints missing and stray cells, and derives the two shares.
 */
#include "fit/coverage.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "fit/raster.hpp"
#include "fit/roots.hpp"
#include "geometry/vectors/vectors.hpp"

namespace vh::fit {
namespace {

// Samples per strand of the covered mask; strands cover the skin within this many metres.
constexpr std::size_t kCoverSamples = 8;
// covering_radius divides this reach by the texel size, so the grown covered mask spans the same
// distance on the skin whatever the scale of the UV layout.
constexpr double kCoverReach = 0.0012;
// The hair target: dark below this share of the reference lightness, the reference being this
// percentile of the facial-hair zone; the dark cells are opened by kOpening cells and kept
// within the hair zone grown by kHairZoneGrow cells.
constexpr double kDarkShare = 0.5;
constexpr double kReferencePercentile = 70.0;
constexpr std::uint64_t kOpening = 2;
constexpr std::uint64_t kHairZoneGrow = 26;
// The coverage overlay: the target grown by kNearTarget cells holds the roots that are not
// strays; a stray marks its cell and the cells within kStrayMark.
constexpr std::uint64_t kNearTarget = 2;
constexpr std::uint64_t kStrayMark = 1;
// A missing cell gets this colour unless a stray mark also falls on it; fit_coverage applies
// kStrayColour after this one, so yellow wins.
constexpr float kMissingColour[4] = {1.0f, 0.05f, 0.05f, 0.75f};
constexpr float kStrayColour[4] = {1.0f, 0.85f, 0.0f, 1.0f};
// Raster rows per task of the cell loops.
constexpr std::size_t kRowsPerTask = 16;

// The eyebrow and facial-hair target: the zone's cells whose darkness is above the threshold
// (strictly; NaN is not), with every cell's darkness kept.
void darkness_target(const FitInputs& in, CoverageState& s) {
  // The non-hair kinds read only the darkness map, so a missing map is raised as a fault rather
  // than a user error.
  if (!in.darkness) fault("eyebrow/beard coverage/fill needs darkness");
  const DarknessMap& d = *in.darkness;
  std::size_t pixels = 0;
  // The product rows * columns is checked for overflow before it is compared with the stored value
  // count.
  VH_ASSERT(d.rows != 0 && d.columns != 0 && !mul_overflows(d.rows, d.columns, &pixels) && d.values.size() >= pixels,
            "a darkness map holds its pixels");
  // Index 1 holds the eyebrow threshold (0.25). Every other kind reaching here takes the
  // facial-hair threshold (0.12).
  s.threshold = kDarknessThresholds[in.kind == StrandKind::eyebrow ? 1 : 0];
  const Buf<std::uint8_t> zone = zone_raster(in.head.corner_uv, in.zone_tris, 0);
  // The pixel column depends on the cell's column only and the pixel row on its row only.
  vec<std::size_t> column(kRasterSide), row(kRasterSide);
  // image_pixel's column follows only the cell column and its row only the cell row, so one call
  // per index fills both lookup tables. row[] stores the flat offset of the pixel row, so the
  // inner loop only adds a column.
  for (std::size_t i = 0; i < kRasterSide; ++i) {
    const ImagePixel p = image_pixel(i, i, d.rows, d.columns);
    column[i] = p.column;
    row[i] = p.row * d.columns;
  }
  Buf<double> samples(kRasterCells);
  s.target.resize(kRasterCells);
  const double threshold = s.threshold;
  // The loop runs 1024 / 16 = 64 tasks of 16 rows. Each cell is written by exactly one task, so
  // the shared buffers need no locking.
  par::for_each(kRasterSide / kRowsPerTask, [&](std::size_t task) {
    for (std::size_t y = task * kRowsPerTask; y < (task + 1) * kRowsPerTask; ++y) {
      const double* src = d.values.data() + row[y];
      for (std::size_t x = 0; x < kRasterSide; ++x) {
        const std::size_t cell = x + kRasterSide * y;
        const double v = src[column[x]];
        samples[cell] = v;
        // A NaN darkness fails the comparison and leaves the cell out of the target. Above the
        // threshold the zone's own byte is copied.
        s.target[cell] = v > threshold ? zone[cell] : std::uint8_t{0};
      }
    }
  });
  // The samples fill the optional darkness field, which is left empty on the scalp-hair path.
  s.darkness = std::move(samples);
}

}  // namespace

// Example: a texel of 0.0004 m gives 0.0012 / 0.0004 = 3 cells. A texel of 0.01 gives 0.12, which
// rounds to 0 and is raised to 1, so each sampled cell still covers its neighbours.
std::uint64_t covering_radius(double texel) noexcept {
  const std::uint64_t r = saturating_cast<std::uint64_t>(std::round(kCoverReach / texel));  // NaN gives 0
  return std::max<std::uint64_t>(r, 1);
}

// This path is taken for a texture already at raster size. It does no resampling: each cell reads
// its one texel.
Buf<double> direct_lightness(const FaceTexture& t) {
  VH_ASSERT(t.rows == kRasterSide && t.columns == kRasterSide && t.channels >= 3 &&
                t.bytes.size() >= kRasterCells * t.channels,
            "a direct lightness read needs a 1024 x 1024 texture");
  Buf<double> light(kRasterCells);
  const std::size_t ch = t.channels;
  par::for_each(kRasterSide / kRowsPerTask, [&](std::size_t task) {
    for (std::size_t y = task * kRowsPerTask; y < (task + 1) * kRowsPerTask; ++y) {
      // The source row is 1023 - y, so raster row 0 reads the texture's last row. This is the same
      // V flip that hair_target_job applies.
      const std::uint8_t* src = t.bytes.data() + (kRasterSide - 1 - y) * kRasterSide * ch;
      double* dst = light.data() + y * kRasterSide;
      for (std::size_t x = 0; x < kRasterSide; ++x) {
        const std::uint8_t* p = src + x * ch;
        // The parenthesised sum keeps the addition order of hair_target_job's final mean, so both
        // paths give the same bits. Channels beyond the third are ignored.
        dst[x] = ((static_cast<double>(p[0]) + static_cast<double>(p[1])) + static_cast<double>(p[2])) / 3.0;
      }
    }
  });
  return light;
}

Buf<double> hair_target_job(const FaceTexture& t) {
  Buf<double> light;
  const std::size_t h = t.rows, w = t.columns, ch = t.channels;
  // No pixel to visit: every sum is 0, and so is every mean.
  if (h == 0 || w == 0) {
    light.assign_zero(kRasterCells);
    return light;
  }
  std::size_t pixels = 0, bytes = 0;
  VH_ASSERT(ch >= 3 && !mul_overflows(h, w, &pixels) && !mul_overflows(pixels, ch, &bytes) && t.bytes.size() >= bytes,
            "a face texture holds three channels of every pixel");
  light.resize(kRasterCells);
  // These are texture pixels per raster cell along each axis. For example, a 2048-wide texture
  // gives sw = 2, so raster column 3 covers texture columns 6 and 7.
  const double sh = static_cast<double>(h) / 1024.0, sw = static_cast<double>(w) / 1024.0;
  // Returns the length of [lo, hi) that falls inside pixel i's span [i, i + 1), floored at 0. For
  // example, lo 1.5, hi 2.0 and i = 1 give 0.5.
  const auto overlap = [](double lo, double hi, std::size_t i) {
    const double v = std::min(hi, static_cast<double>(i) + 1.0) - std::max(lo, static_cast<double>(i));
    return v < 0.0 ? 0.0 : v;
  };
  // The columns under every raster column with their overlaps; the same for every row.
  vec<std::size_t> first(kRasterSide + 1, 0);
  vec<std::size_t> col;
  vec<double> col_weight;
  // first[x] .. first[x + 1] index the source columns and weights for raster column x; the list is
  // built once and shared by every row task. For a 512-wide texture (sw = 0.5), column 3 spans
  // [1.5, 2.0) and gets column 1 with weight 0.5.
  for (std::size_t x = 0; x < kRasterSide; ++x) {
    const double a = static_cast<double>(x) * sw, b = static_cast<double>(x + 1) * sw;
    // j0 is clamped to w - 1 and j1 to w, so rounding at the right edge never reads past the row.
    const std::size_t j0 = std::min(saturating_cast<std::size_t>(std::floor(a)), w - 1);
    const std::size_t j1 = std::min(saturating_cast<std::size_t>(std::ceil(b)), w);
    for (std::size_t j = j0; j < j1; ++j) {
      col.push_back(j);
      col_weight.push_back(overlap(a, b, j));
    }
    first[x + 1] = col.size();
  }
  par::for_each(kRasterSide, [&](std::size_t y) {
    // The row box is flipped: raster row y covers texture rows (1023 - y) * sh up to (1024 - y) *
    // sh, so raster row 0 averages the texture's bottom rows.
    const double u = static_cast<double>(kRasterSide - 1 - y) * sh, tt = static_cast<double>(kRasterSide - y) * sh;
    const std::size_t i0 = std::min(saturating_cast<std::size_t>(std::floor(u)), h - 1);
    const std::size_t i1 = std::min(saturating_cast<std::size_t>(std::ceil(tt)), h);
    // Sums per raster column, each over its pixels rows first, columns ascending within a row.
    double sum[4][kRasterSide] = {};
    for (std::size_t i = i0; i < i1; ++i) {
      const double wr = overlap(u, tt, i);
      const std::uint8_t* src = t.bytes.data() + i * w * ch;
      for (std::size_t x = 0; x < kRasterSide; ++x) {
        double tw = sum[0][x], s0 = sum[1][x], s1 = sum[2][x], s2 = sum[3][x];
        for (std::size_t k = first[x]; k < first[x + 1]; ++k) {
          const double wt = wr * col_weight[k];
          const std::uint8_t* p = src + col[k] * ch;
          tw += wt;
          s0 += wt * static_cast<double>(p[0]);
          s1 += wt * static_cast<double>(p[1]);
          s2 += wt * static_cast<double>(p[2]);
        }
        sum[0][x] = tw, sum[1][x] = s0, sum[2][x] = s1, sum[3][x] = s2;
      }
    }
    double* dst = light.data() + y * kRasterSide;
    for (std::size_t x = 0; x < kRasterSide; ++x) {
      // The floor prevents a division by zero when a box gathered no weight.
      const double total = std::max(sum[0][x], 1e-12);
      double c[3];
      // Each channel mean is rounded and clamped to a byte value before the three are averaged.
      // This matches the whole-number inputs that direct_lightness reads.
      for (std::size_t k = 0; k < 3; ++k) c[k] = std::clamp(std::round(sum[k + 1][x] / total), 0.0, 255.0);
      dst[x] = ((c[0] + c[1]) + c[2]) / 3.0;
    }
  });
  return light;
}

Buf<std::uint8_t> hair_target_raster(const FaceTexture& texture, std::span<const UvCorners> corner_uv,
                                     std::span<const std::uint32_t> fh_zone_tris,
                                     std::span<const std::uint32_t> zone_tris) {
  Buf<double> light;
  Buf<std::uint8_t> face, zone;
  // The three rasters are independent, so they are built concurrently. light uses the direct read
  // only when the texture is exactly 1024 x 1024.
  par::invoke(
      [&] {
        light = texture.rows == kRasterSide && texture.columns == kRasterSide ? direct_lightness(texture)
                                                                              : hair_target_job(texture);
      },
      [&] { face = zone_raster(corner_uv, fh_zone_tris, 0); },
      [&] { zone = zone_raster(corner_uv, zone_tris, kHairZoneGrow); });
  vec<double> reference;
  for (std::size_t i = 0; i < kRasterCells; ++i)
    if (face[i] == 1) reference.push_back(light[i]);
  if (reference.empty()) value_error("The facial-hair zone covers no part of the UV layout");
  // Example: a 70th-percentile lightness of 180 gives a limit of 90, and cells strictly below 90
  // count as dark.
  const double limit = kDarkShare * percentile(reference, kReferencePercentile);
  Buf<std::uint8_t> dark(kRasterCells);
  par::for_ranges(kRasterCells, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) dark[i] = light[i] < limit ? 1 : 0;
  }, 1 << 14);
  // Eroding and then dilating by 2 cells drops dark specks and lines narrower than the opening,
  // while restoring the extent of larger dark areas.
  Buf<std::uint8_t> target = mask_dilate(mask_erode(dark, kOpening), kRasterSide, kRasterSide, kOpening);
  par::for_ranges(kRasterCells, [&](std::size_t b, std::size_t e) {
    // The AND keeps only the dark cells that lie inside the hair zone grown by 26 cells.
    for (std::size_t i = b; i < e; ++i) target[i] = target[i] & zone[i];
  }, 1 << 14);
  return target;
}

CoverageState fit_coverage_raster(const FitInputs& in) {
  CoverageState s;
  const HeadMesh& head = in.head;
  Buf<std::uint8_t> covered;
  // The two branches write disjoint fields of s (target, threshold and darkness, against texel and
  // root_uvs) plus separate buffers, so they can run concurrently.
  par::invoke(
      [&] {
        if (in.kind == StrandKind::hair) {
          if (!in.texture) fault("hair coverage/fill needs texture pixels");
          s.target = hair_target_raster(*in.texture, head.corner_uv, in.fh_zone_tris, in.zone_tris);
        } else {
          darkness_target(in, s);
        }
      },
      [&] {
        // Without strands there are no roots and no texel: nothing is covered.
        if (in.strands.size() == 0) {
          s.texel = std::numeric_limits<double>::quiet_NaN();
          covered.assign_zero(kRasterCells);
          return;
        }
        HeadSearch search;
        search.head = head;
        // The surface search is built first because root_uvs and strand_sample_uvs both read it
        // through search.
        search.surface = surface_search(head.points, head.triangles);
        RootUvs roots = root_uvs(in.strands, search);
        // The texel is measured over the triangles that hold the roots, so the covering radius
        // follows the scale where the strands sit.
        s.texel = zone_texel_size(head.points, head.triangles, head.corner_uv, roots.triangles);
        s.root_uvs = std::move(roots.uvs);
        const vec<P2> samples = strand_sample_uvs(in.strands, search, kCoverSamples);
        // Each strand gives kCoverSamples UV points. These mark cells, which are then grown by
        // covering_radius(texel) cells.
        covered = mask_dilate(uv_points_raster(samples), kRasterSide, kRasterSide, covering_radius(s.texel));
      });
  s.missing.resize(kRasterCells);
  par::for_ranges(kRasterCells, [&](std::size_t b, std::size_t e) {
    // A cell is missing only if its target byte is exactly 1 and its covered byte is 0.
    for (std::size_t i = b; i < e; ++i) s.missing[i] = (s.target[i] == 1 && covered[i] == 0) ? 1 : 0;
  }, 1 << 14);
  return s;
}

CoverageResult fit_coverage(const FitInputs& in) {
  const CoverageState s = fit_coverage_raster(in);
  // Roots within 2 cells of the target are not strays.
  const Buf<std::uint8_t> grown = mask_dilate(s.target, kRasterSide, kRasterSide, kNearTarget);
  vec<P2> strays;
  for (const P2& uv : s.root_uvs)
    if (grown[uv_cell_index(uv)] == 0) strays.push_back(uv);
  CoverageResult out;
  // With no roots, inside keeps its default of 1.0, so there is no division by zero. Example: 200
  // roots with 10 strays give 0.95.
  if (!s.root_uvs.empty())
    out.inside = 1.0 - static_cast<double>(strays.size()) / static_cast<double>(s.root_uvs.size());
  const Buf<std::uint8_t> marks = mask_dilate(uv_points_raster(strays), kRasterSide, kRasterSide, kStrayMark);
  // Every cell's four numbers are written once (0 where neither colour applies); the counts are
  // taken on the way, per fixed piece of rows.
  constexpr std::size_t kPieceCells = kRowsPerTask * kRasterSide;
  // The raster splits into 64 pieces of 16 rows. Each task writes only its own slot of the fixed
  // count arrays, and the slots are summed in piece order afterwards.
  constexpr std::size_t kPieces = kRasterCells / kPieceCells;
  out.image.resize(kRasterCells * 4);
  std::size_t missing_count[kPieces], target_count[kPieces];
  par::for_chunks(kRasterCells, kPieceCells, [&](std::size_t piece, std::size_t b, std::size_t e) {
    std::size_t missing = 0, target = 0;
    float* px = out.image.data() + 4 * b;
    for (std::size_t i = b; i < e; ++i, px += 4) {
      const float* colour = nullptr;
      if (s.missing[i] == 1) {
        colour = kMissingColour;
        ++missing;
      }
      // The stray test comes after the missing test, so a stray mark overwrites the missing colour
      // on cells that are both.
      if (marks[i] == 1) colour = kStrayColour;
      target += s.target[i];
      if (colour)
        std::copy(colour, colour + 4, px);
      else
        std::fill(px, px + 4, 0.0f);
    }
    missing_count[piece] = missing;
    target_count[piece] = target;
  });
  std::size_t missing = 0, target = 0;
  for (std::size_t p = 0; p < kPieces; ++p) missing += missing_count[p], target += target_count[p];
  // The max keeps an empty target at coverage 1. Example: 1000 target cells with 250 missing give
  // 0.75.
  out.coverage = 1.0 - static_cast<double>(missing) / static_cast<double>(std::max<std::size_t>(target, 1));
  return out;
}

}  // namespace vh::fit

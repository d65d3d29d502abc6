#include "fit/beard.hpp"

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <algorithm>
#include <bit>
#include <cstring>
#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "fit/patches.hpp"
#include "fit/projection.hpp"
#include "fit/raster.hpp"
#include "fit/targets.hpp"
#include "cloth/hair_mesh/measures.hpp"
#include "geometry/vectors/vectors.hpp"

namespace vh::fit {
namespace {

// Darkness above this counts toward the beard's target.
constexpr double kDarknessThreshold = 0.12;
// Radii in metres: the closing of the target, the region grown around a patch, the coverage
// grown around its strands, the largest shift.
constexpr double kTargetClose = 0.0012;
constexpr double kRegionGrow = 0.0055;
constexpr double kCoverGrow = 0.004;
constexpr double kShiftReach = 0.0025;
// The final coverage of a patch is grown by this many cells.
constexpr std::uint64_t kFinalGrow = 2;
// A patch needs this much excess darkness around it.
constexpr double kLeastWeight = 20.0;
// Spread scale: its bounds, and the band around 1 in which the patch keeps its spread.
constexpr double kScaleLow = 0.55;
constexpr double kScaleHigh = 1.3;
constexpr double kScaleBand = 0.1;
constexpr int kScalePasses = 3;
// Shifts scoring within this of the best compete on length.
constexpr double kScoreSlack = 0.05;
// Reference planes: neighbours per strand; the tilt's trigger in degrees.
constexpr std::size_t kPlaneNeighbours = 12;
constexpr double kTiltAbove = 5.0;
constexpr double kDegrees = 57.29577951308232;
constexpr double kRadiansDown = -0.017453292519943295;
constexpr double kLengthFloor = 1e-12;
constexpr double kAxisFloor = 1e-9;
constexpr double kCellsPerUv = 1024.0;
constexpr std::int64_t kSide = static_cast<std::int64_t>(kRasterSide);
// The shift scores follow the covered cells instead of the target cells when these outnumber
// them this many times.
constexpr std::size_t kSparseRatio = 8;

inline double dot3(const P3& a, const P3& b) noexcept { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }
inline P3 cross3(const P3& a, const P3& b) noexcept {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline double clamp_unit(double x) noexcept { return x < -1.0 ? -1.0 : (x > 1.0 ? 1.0 : x); }

// A metre length as a whole number of cells, rounded half away from zero (saturating).
inline std::uint64_t cells_rounded(double metres, double texel) noexcept {
  return saturating_cast<std::uint64_t>(std::round(metres / texel));
}

// A byte mask over a box of raster cells: columns x0 .. x0 + width - 1, rows y0 .. y0 + height - 1.
struct Crop {
  std::int64_t x0 = 0, y0 = 0, width = 0, height = 0;
  Buf<std::uint8_t> mask;
  bool empty() const noexcept { return width == 0 || height == 0; }
  std::uint8_t at(std::int64_t x, std::int64_t y) const noexcept {
    x -= x0;
    y -= y0;
    if (x < 0 || y < 0 || x >= width || y >= height) return 0;
    return mask[static_cast<std::size_t>(y * width + x)];
  }
};

// The box of `box` grown by r cells on every side, clipped to the raster.
Crop grown_box(const CellBox& box, std::uint64_t r) {
  Crop c;
  if (box.empty()) return c;
  const std::int64_t g = static_cast<std::int64_t>(std::min<std::uint64_t>(r, kRasterSide));
  c.x0 = std::max<std::int64_t>(0, box.x0 - g);
  c.y0 = std::max<std::int64_t>(0, box.y0 - g);
  c.width = std::min<std::int64_t>(kSide, box.x1 + g + 1) - c.x0;
  c.height = std::min<std::int64_t>(kSide, box.y1 + g + 1) - c.y0;
  c.mask.assign_zero(static_cast<std::size_t>(c.width * c.height));
  return c;
}

// Dilation of a crop's mask. Every cell within r of a set cell lies inside the crop or outside
// the raster, so this is the whole raster's dilation cut to the crop.
void dilate_crop(Crop& c, std::uint64_t r) {
  if (c.empty() || r == 0) return;
  c.mask = mask_dilate(c.mask, static_cast<std::size_t>(c.height), static_cast<std::size_t>(c.width), r);
}

// The cells of the UV points set and grown by r, as a crop.
Crop grown_points(std::span<const P2> uvs, std::uint64_t r) {
  CellBox box;
  for (const P2& p : uvs) {
    const RasterCell c = uv_cell(p);
    box.x0 = std::min(box.x0, c.x);
    box.y0 = std::min(box.y0, c.y);
    box.x1 = std::max(box.x1, c.x);
    box.y1 = std::max(box.y1, c.y);
  }
  Crop crop = grown_box(box, r);
  if (crop.empty()) return crop;
  for (const P2& p : uvs) {
    const RasterCell c = uv_cell(p);
    crop.mask[static_cast<std::size_t>((c.y - crop.y0) * crop.width + (c.x - crop.x0))] = 1;
  }
  dilate_crop(crop, r);
  return crop;
}

// The patch's region: its label's cells grown by r, kept where the nearest label is its own.
Crop patch_region(std::uint32_t label, const BeardScene& sc) {
  const CellBox box = label < sc.boxes.size() ? sc.boxes[label] : CellBox{};
  Crop crop = grown_box(box, sc.region_grow);
  if (crop.empty()) return crop;
  for (std::int64_t y = box.y0; y <= box.y1; ++y)
    for (std::int64_t x = box.x0; x <= box.x1; ++x)
      if (sc.label_image[static_cast<std::size_t>(y * kSide + x)] == label)
        crop.mask[static_cast<std::size_t>((y - crop.y0) * crop.width + (x - crop.x0))] = 1;
  dilate_crop(crop, sc.region_grow);
  for (std::int64_t y = 0; y < crop.height; ++y)
    for (std::int64_t x = 0; x < crop.width; ++x) {
      std::uint8_t& b = crop.mask[static_cast<std::size_t>(y * crop.width + x)];
      if (b != 0 && sc.nearest_label[static_cast<std::size_t>((y + crop.y0) * kSide + (x + crop.x0))] != label) b = 0;
    }
  return crop;
}

// Points scaled by s about c: c + (p - c) s.
vec<P2> scaled_about(std::span<const P2> points, const P2& c, double s) {
  vec<P2> out(points.size());
  for (std::size_t i = 0; i < points.size(); ++i)
    out[i] = {c[0] + (points[i][0] - c[0]) * s, c[1] + (points[i][1] - c[1]) * s};
  return out;
}

}  // namespace

vec<ShiftCandidate> beard_shift_candidates(std::int64_t e) {
  e = std::clamp<std::int64_t>(e, 0, kBeardShiftCap);
  vec<ShiftCandidate> out;
  const std::int64_t e2 = e * e;
  for (std::int64_t dy = -e; dy <= e; ++dy)
    for (std::int64_t dx = -e; dx <= e; ++dx)
      if (dx * dx + dy * dy <= e2) out.push_back({dx, dy});
  return out;
}

vec<double> beard_spots_job(std::span<const ShiftCandidate> shifts, std::span<const TargetCell> cells,
                            const ShiftWindow& window, std::span<const P2> roots, std::span<const std::uint8_t> target,
                            double total) {
  const std::size_t H = window.height, W = window.width;
  VH_ASSERT(target.size() >= kRasterCells, "a target mask holds every cell of the raster");
  VH_ASSERT(window.mask.size() >= H * W, "a shift window holds its cells");
  VH_ASSERT(cells.empty() || (H > 0 && W > 0), "target cells lie inside their window");
  for (const TargetCell& c : cells) VH_ASSERT(c.row < H && c.column < W, "target cells lie inside their window");
  const std::size_t count = shifts.size();
  vec<double> out(count);
  if (count == 0) return out;

  // Runs of shifts with one dy and dx rising by 1 (a row of the disc) are scored together: each
  // target cell is read once per run and added into every shift's own sum, two sums per vector
  // step, which still takes the cells in list order (adding +0 where a cell is not covered
  // leaves a sum's bits as they are), while the shifts' sums no longer wait on each other.
  constexpr std::size_t kRunMax = 512;
  vec<std::pair<std::size_t, std::size_t>> runs;
  for (std::size_t i = 0; i < count; ++i) {
    if (!runs.empty() && i - runs.back().first < kRunMax && shifts[i].dy == shifts[i - 1].dy &&
        shifts[i - 1].dx < std::numeric_limits<std::int64_t>::max() && shifts[i].dx == shifts[i - 1].dx + 1)
      runs.back().second = i + 1;
    else
      runs.push_back({i, i + 1});
  }
  std::size_t longest = 0;
  for (const auto& r : runs) longest = std::max(longest, r.second - r.first);

  // A shift's sum takes the weights of the target cells whose cell minus the shift (modulo the
  // window) is covered, in list order. When the covered cells are far fewer than the target cells
  // (a coverage of a few cells against a target spread over much of the raster), a shift finds
  // its cells from the covered ones through a raster of list positions and adds exactly those,
  // still in list order: the same sums, in work per shift that follows the coverage.
  vec<std::uint32_t> covered_cells;  // window cells (row * W + column) of the coverage
  vec<std::int32_t> position;        // per window cell its target cell's list position, or -1
  {
    std::size_t coverage = 0;
    for (std::size_t i = 0; i < H * W; ++i) coverage += window.mask[i] != 0 ? 1 : 0;
    if (!cells.empty() && coverage * kSparseRatio < cells.size() && cells.size() < (std::size_t{1} << 31)) {
      covered_cells.reserve(coverage);
      for (std::size_t i = 0; i < H * W; ++i)
        if (window.mask[i] != 0) covered_cells.push_back(static_cast<std::uint32_t>(i));
      position.assign(H * W, -1);
      for (std::size_t i = 0; i < cells.size(); ++i)
        position[static_cast<std::size_t>(cells[i].row) * W + cells[i].column] = static_cast<std::int32_t>(i);
    }
  }
  const bool sparse = !position.empty();

  // The window's rows as 64-bit masks (all ones where covered), each row stored right to left
  // and continued periodically for `longest` more entries: entry y of row r stands for column
  // (W - 1 - y) mod W, so a run reads the columns (c - dx) mod W of its shifts one after another.
  const std::size_t stride = W + longest;
  vec<std::uint64_t> rev;
  if (!cells.empty() && !sparse) {
    rev.resize(H * stride);
    for (std::size_t r = 0; r < H; ++r)
      for (std::size_t y = 0; y < stride; ++y)
        rev[r * stride + y] = window.mask[r * W + (W - 1 - y % W)] != 0 ? ~std::uint64_t{0} : 0;
  }
  const std::int64_t h = static_cast<std::int64_t>(H), w = static_cast<std::int64_t>(W);
  const double n = static_cast<double>(roots.size());


  par::for_each(runs.size(), [&](std::size_t k) {
    const auto [first, end] = runs[k];
    const std::size_t len = end - first;
    vec<double> covered(len + 1, 0.0);
    if (sparse) {
      vec<std::int32_t> hit;
      for (std::size_t j = 0; j < len; ++j) {
        const std::int64_t ry = shifts[first + j].dy % h, rx = shifts[first + j].dx % w;
        hit.clear();
        for (const std::uint32_t q : covered_cells) {
          std::int64_t r = static_cast<std::int64_t>(q / W) + ry, c = static_cast<std::int64_t>(q % W) + rx;
          if (r < 0) r += h;
          if (r >= h) r -= h;
          if (c < 0) c += w;
          if (c >= w) c -= w;
          const std::int32_t at = position[static_cast<std::size_t>(r) * W + static_cast<std::size_t>(c)];
          if (at >= 0) hit.push_back(at);
        }
        if (!std::is_sorted(hit.begin(), hit.end())) std::sort(hit.begin(), hit.end());
        double sum = 0.0;
        for (const std::int32_t i : hit) sum += cells[static_cast<std::size_t>(i)].weight;
        covered[j] = sum;
      }
    } else if (!cells.empty()) {
      const std::int64_t ry = shifts[first].dy % h, rx = shifts[first].dx % w;
      vec<std::size_t> row_at(H);
      for (std::int64_t r = 0; r < h; ++r) {
        std::int64_t q = r - ry;
        if (q < 0) q += h;
        if (q >= h) q -= h;
        row_at[static_cast<std::size_t>(r)] = static_cast<std::size_t>(q) * stride;
      }
      vec<std::size_t> column_at(W);  // W - 1 - ((c - dx) mod W) for the run's first shift
      for (std::int64_t c = 0; c < w; ++c) {
        std::int64_t q = c - rx;
        if (q < 0) q += w;
        if (q >= w) q -= w;
        column_at[static_cast<std::size_t>(c)] = W - 1 - static_cast<std::size_t>(q);
      }
      typedef double D2 __attribute__((vector_size(16)));
      typedef std::uint64_t U2 __attribute__((vector_size(16)));
      double* acc = covered.data();
      const std::size_t pairs = len / 2;
      for (const TargetCell& c : cells) {
        const std::uint64_t* src = rev.data() + row_at[c.row] + column_at[c.column];
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(c.weight);
        const U2 wb = {bits, bits};
        for (std::size_t p = 0; p < pairs; ++p) {
          U2 m;
          D2 a;
          std::memcpy(&m, src + 2 * p, sizeof m);
          std::memcpy(&a, acc + 2 * p, sizeof a);
          a += reinterpret_cast<D2>(m & wb);
          std::memcpy(acc + 2 * p, &a, sizeof a);
        }
        if (len % 2 != 0) acc[len - 1] += std::bit_cast<double>(src[len - 1] & bits);
      }
    }
    for (std::size_t j = 0; j < len; ++j) {
      const ShiftCandidate& s = shifts[first + j];
      const double du = static_cast<double>(s.dx) / kCellsPerUv, dv = static_cast<double>(s.dy) / kCellsPerUv;
      std::uint64_t hits = 0;
      for (const P2& p : roots) hits += target[uv_cell_index(P2{p[0] + du, p[1] + dv})];
      out[first + j] = covered[j] / total + static_cast<double>(hits) / n;
    }
  });
  return out;
}

std::size_t choose_beard_shift(std::span<const ShiftCandidate> shifts, std::span<const double> scores) {
  VH_ASSERT(!shifts.empty() && scores.size() >= shifts.size(), "every shift has a score");
  double best = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < shifts.size(); ++i)
    if (scores[i] > best) best = scores[i];  // NaN never wins
  const double threshold = best - kScoreSlack;
  std::size_t pick = 0;
  bool found = false;
  std::int64_t pick_len = 0;
  for (std::size_t i = 0; i < shifts.size(); ++i) {
    if (!(scores[i] >= threshold)) continue;
    const std::int64_t len = shifts[i].dx * shifts[i].dx + shifts[i].dy * shifts[i].dy;
    if (!found || len < pick_len || (len == pick_len && scores[i] > scores[pick])) {
      pick = i;
      pick_len = len;
      found = true;
    }
  }
  return pick;
}

double beard_spread_scale(double spread, double strand_spread) {
  double ratio = spread / strand_spread;
  if (std::isnan(ratio)) return 1.0;  // both spreads 0 (or not numbers): keep the spread
  ratio = std::clamp(ratio, kScaleLow, kScaleHigh);
  return std::fabs(ratio - 1.0) < kScaleBand ? 1.0 : ratio;
}

vec<CellBox> label_boxes(std::span<const std::uint32_t> label_image) {
  VH_ASSERT(label_image.size() >= kRasterCells, "a label raster holds every cell");
  std::uint32_t top = 0;
  for (std::size_t i = 0; i < kRasterCells; ++i) top = std::max(top, label_image[i]);
  VH_ASSERT(top <= kRasterCells, "a label raster numbers at most one region per cell");
  vec<CellBox> boxes(static_cast<std::size_t>(top) + 1);
  for (std::uint32_t y = 0; y < kRasterSide; ++y) {
    const std::uint32_t* row = label_image.data() + static_cast<std::size_t>(y) * kRasterSide;
    for (std::uint32_t x = 0; x < kRasterSide; ++x) {
      if (row[x] == 0) continue;
      CellBox& b = boxes[row[x]];
      b.x0 = std::min(b.x0, x);
      b.y0 = std::min(b.y0, y);
      b.x1 = std::max(b.x1, x);
      b.y1 = std::max(b.y1, y);
    }
  }
  return boxes;
}

void fit_beard_patch(std::uint32_t label, const BeardScene& sc, std::span<P2> new_uvs, std::span<double> scales) {
  const std::size_t S = sc.root_label.size();
  VH_ASSERT(sc.root_uvs.size() >= S && new_uvs.size() >= S && scales.size() >= S &&
                sc.samples.size() / kBeardSamples >= S,
            "every strand has a root UV, samples, a new UV and a scale");
  VH_ASSERT(sc.label_image.size() >= kRasterCells && sc.nearest_label.size() >= kRasterCells &&
                sc.excess.size() >= kRasterCells && sc.target.size() >= kRasterCells,
            "the patch rasters hold every cell");
  vec<std::uint32_t> members;
  if (!sc.label_start.empty()) {
    if (static_cast<std::size_t>(label) + 1 < sc.label_start.size())
      members.assign(sc.by_label.begin() + sc.label_start[label], sc.by_label.begin() + sc.label_start[label + 1]);
  } else {
    for (std::size_t s = 0; s < S; ++s)
      if (sc.root_label[s] == label) members.push_back(static_cast<std::uint32_t>(s));
  }
  const std::size_t m = members.size();
  if (m == 0) return;

  const Crop region = patch_region(label, sc);

  // The members' samples, their centre and their U spread.
  vec<P2> samples(m * kBeardSamples);
  for (std::size_t k = 0; k < m; ++k)
    std::copy_n(sc.samples.data() + static_cast<std::size_t>(members[k]) * kBeardSamples, kBeardSamples,
                samples.data() + k * kBeardSamples);
  const double count = static_cast<double>(samples.size());
  double su = 0.0, sv = 0.0;
  for (const P2& p : samples) {
    su += p[0];
    sv += p[1];
  }
  const P2 c{su / count, sv / count};
  double var = 0.0;
  for (const P2& p : samples) var += (p[0] - c[0]) * (p[0] - c[0]);
  const double strand_spread = std::sqrt(var / count);

  // The spread scale in three passes; the last pass's target list is the one scored.
  double s = 1.0;
  vec<TargetCell> cells;
  double total = 0.0;
  for (int pass = 0; pass < kScalePasses; ++pass) {
    const Crop cover = grown_points(scaled_about(samples, c, s), sc.cover_grow);
    std::int64_t x0 = kSide, y0 = kSide, x1 = -1, y1 = -1;
    for (const Crop* k : {&region, &cover}) {
      if (k->empty()) continue;
      x0 = std::min(x0, k->x0);
      y0 = std::min(y0, k->y0);
      x1 = std::max(x1, k->x0 + k->width - 1);
      y1 = std::max(y1, k->y0 + k->height - 1);
    }
    cells.clear();
    total = 0.0;
    for (std::int64_t y = y0; y <= y1; ++y)
      for (std::int64_t x = x0; x <= x1; ++x) {
        if (region.at(x, y) == 0 && cover.at(x, y) == 0) continue;
        const double w = sc.excess[static_cast<std::size_t>(y * kSide + x)];
        if (!(w > 0.0)) continue;
        cells.push_back({static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(x), w});
        total += w;
      }
    if (total < kLeastWeight) return;
    double mu = 0.0;
    for (const TargetCell& t : cells) mu += t.weight * ((static_cast<double>(t.column) + 0.5) / kCellsPerUv);
    mu = mu / total;
    double dev = 0.0;
    for (const TargetCell& t : cells) {
      const double d = (static_cast<double>(t.column) + 0.5) / kCellsPerUv - mu;
      dev += t.weight * (d * d);
    }
    s = beard_spread_scale(std::sqrt(dev / total), strand_spread);
  }

  // The window: the target cells and the final coverage, with room for every shift.
  const Crop final_cover = grown_points(scaled_about(samples, c, s), kFinalGrow);
  std::int64_t x0 = kSide, y0 = kSide, x1 = 0, y1 = 0;
  for (const TargetCell& t : cells) {
    x0 = std::min<std::int64_t>(x0, t.column);
    y0 = std::min<std::int64_t>(y0, t.row);
    x1 = std::max<std::int64_t>(x1, t.column);
    y1 = std::max<std::int64_t>(y1, t.row);
  }
  for (std::int64_t y = 0; y < final_cover.height; ++y)
    for (std::int64_t x = 0; x < final_cover.width; ++x)
      if (final_cover.mask[static_cast<std::size_t>(y * final_cover.width + x)] != 0) {
        x0 = std::min(x0, x + final_cover.x0);
        y0 = std::min(y0, y + final_cover.y0);
        x1 = std::max(x1, x + final_cover.x0);
        y1 = std::max(y1, y + final_cover.y0);
      }
  const std::int64_t e = std::clamp<std::int64_t>(sc.shift, 0, kBeardShiftCap);
  ShiftWindow window;
  const std::int64_t wy0 = std::max<std::int64_t>(0, y0 - (e + 1));
  const std::int64_t wx0 = std::max<std::int64_t>(0, x0 - (e + 1));
  const std::int64_t wy1 = std::min<std::int64_t>(y1 + e + 2, kSide);
  const std::int64_t wx1 = std::min<std::int64_t>(x1 + e + 2, kSide);
  window.row0 = static_cast<std::size_t>(wy0);
  window.column0 = static_cast<std::size_t>(wx0);
  window.height = static_cast<std::size_t>(wy1 - wy0);
  window.width = static_cast<std::size_t>(wx1 - wx0);
  window.mask.assign(window.height * window.width, 0);
  for (std::int64_t y = wy0; y < wy1; ++y)
    for (std::int64_t x = wx0; x < wx1; ++x)
      window.mask[static_cast<std::size_t>((y - wy0) * (wx1 - wx0) + (x - wx0))] = final_cover.at(x, y) != 0 ? 1 : 0;
  for (TargetCell& t : cells) {
    t.row -= static_cast<std::uint32_t>(wy0);
    t.column -= static_cast<std::uint32_t>(wx0);
  }

  // The scaled roots, scored at every shift.
  vec<P2> roots(m);
  for (std::size_t k = 0; k < m; ++k) roots[k] = sc.root_uvs[members[k]];
  const vec<P2> scaled = scaled_about(roots, c, s);
  const vec<ShiftCandidate> shifts = beard_shift_candidates(e);
  const vec<double> scores = beard_spots_job(shifts, cells, window, scaled, sc.target, total);
  const ShiftCandidate& pick = shifts[choose_beard_shift(shifts, scores)];
  const double du = static_cast<double>(pick.dx) / kCellsPerUv, dv = static_cast<double>(pick.dy) / kCellsPerUv;
  for (std::size_t k = 0; k < m; ++k) {
    new_uvs[members[k]] = {scaled[k][0] + du, scaled[k][1] + dv};
    scales[members[k]] = s;
  }
}

std::size_t smallest_eigen_column(double l0, double l1, double l2) noexcept {
  std::size_t col = l0 > l1 ? 1 : 0;
  const double low = col == 1 ? l1 : l0;
  if (low > l2) col = 2;
  return col;
}

Buf<double> beard_frames_job(const BeardFrames& f) {
  const std::size_t S = f.made.size();
  VH_ASSERT(f.tree != nullptr && f.tree->size() == S && f.k >= 1 && f.k <= S, "a frames search over every made point");
  VH_ASSERT(f.normals.size() >= S && f.offsets.size() >= S && f.strands.size() >= S, "every strand has a normal");
  Buf<double> out(S);
  const std::size_t k = f.k;
  // The strands are visited in the tree's leaf order, so that one query's neighbours lie close
  // to the next one's and bound its search; the answer does not depend on the order.
  const bool finite = kd::rows_finite(f.made);
  const std::span<const std::uint32_t> order(f.tree->indices);
  par::for_ranges(S, [&](std::size_t b, std::size_t e) {
    vec<kd::KdNeighbour> list(k);
    kd::KdPrevious previous;
    for (std::size_t pos = b; pos < e; ++pos) {
      const std::size_t l = order[pos];
      std::size_t len = 0;
      kd::kd_nearest_primed(f.made, finite, *f.tree, f.made[l], std::numeric_limits<double>::infinity(), list.data(),
                            k, len, previous);
      double angle = std::numeric_limits<double>::quiet_NaN();
      if (len == k) {
        P3 sum{0.0, 0.0, 0.0};
        for (std::size_t j = 0; j < k; ++j) {
          const P3& p = f.made[list[j].point];
          sum = {sum[0] + p[0], sum[1] + p[1], sum[2] + p[2]};
        }
        const double inv = 1.0 / static_cast<double>(k);
        const P3 mean{sum[0] * inv, sum[1] * inv, sum[2] * inv};
        double xx = 0.0, xy = 0.0, xz = 0.0, yy = 0.0, yz = 0.0, zz = 0.0;
        for (std::size_t j = 0; j < k; ++j) {
          const P3& p = f.made[list[j].point];
          const double dx = p[0] - mean[0], dy = p[1] - mean[1], dz = p[2] - mean[2];
          xx += dx * dx;
          xy += dx * dy;
          xz += dx * dz;
          yy += dy * dy;
          yz += dy * dz;
          zz += dz * dz;
        }
        Eigen::Matrix3d a;
        a << xx, xy, xz, xy, yy, yz, xz, yz, zz;
        // The iterative decomposition gives up after a bounded number of sweeps: a matrix
        // holding NaN or infinity ends with NaN values.
        const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(a, Eigen::ComputeEigenvectors);
        const Eigen::Vector3d& values = solver.eigenvalues();
        const std::size_t col = smallest_eigen_column(values[0], values[1], values[2]);
        const Eigen::Matrix3d& vectors = solver.eigenvectors();
        P3 n{vectors(0, col), vectors(1, col), vectors(2, col)};
        const double side = dot3(n, f.normals[l]);
        if (side < 0.0)
          n = {-n[0], -n[1], -n[2]};
        else if (side == 0.0)
          n = {0.0, 0.0, 0.0};
        const std::size_t first = f.offsets[l], last = first + f.strands.counts[l] - 1;
        const P3& p0 = at(f.strands.points, first);
        const P3& p1 = at(f.strands.points, last);
        P3 d{p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
        const double dl = std::max(std::sqrt(dot3(d, d)), kLengthFloor);
        d = {d[0] / dl, d[1] / dl, d[2] / dl};
        angle = std::asin(clamp_unit(dot3(n, d))) * kDegrees;
      }
      out[l] = angle;
    }
  }, 64);
  return out;
}

void tilt_beard_patches(std::span<P3> points, std::span<const std::size_t> counts, std::span<const P3> input,
                        const HeadSearch& head, std::span<const P3> made, std::span<const std::uint32_t> root_label,
                        std::span<const std::uint32_t> labels) {
  const std::size_t S = counts.size();
  VH_ASSERT(S > 0 && made.size() == S && root_label.size() >= S && input.size() == points.size(),
            "a tilt has a made point and a label per strand");
  const vec<std::size_t> offsets = prefix_offsets(counts);
  vec<P3> roots(S);
  for (std::size_t s = 0; s < S; ++s) roots[s] = at(points, offsets[s]);
  // The tree over the made points is built while the roots find the head.
  Buf<P3> sums;
  Buf<SurfaceHit> hits;
  kd::KdTree tree;
  par::invoke([&] { tree = kd::kd_tree_new(made); },
              [&] {
                sums = hair_mesh::vertex_normal_sums(head.head.points, head.head.triangles);
                hits = closest_points_on_mesh(roots, head.surface);
              });

  // Per strand its unit head normal and its elevation above the head.
  vec<P3> normals(S);
  vec<double> fitted(S);
  par::for_ranges(S, [&](std::size_t b, std::size_t e) {
    for (std::size_t s = b; s < e; ++s) {
      const SurfaceHit& h = hits[s];
      const Tri& t = at(head.head.triangles, h.triangle);
      const P3& na = at(sums, t[0]);
      const P3& nb = at(sums, t[1]);
      const P3& nc = at(sums, t[2]);
      P3 n;
      for (std::size_t ax = 0; ax < 3; ++ax) n[ax] = (h.weights[0] * na[ax] + h.weights[1] * nb[ax]) + h.weights[2] * nc[ax];
      const double nl = std::max(std::sqrt(dot3(n, n)), kLengthFloor);
      n = {n[0] / nl, n[1] / nl, n[2] / nl};
      normals[s] = n;
      const P3& r = roots[s];
      const P3& q = points[offsets[s] + counts[s] - 1];
      P3 d{q[0] - r[0], q[1] - r[1], q[2] - r[2]};
      const double dl = std::max(std::sqrt(dot3(d, d)), kLengthFloor);
      d = {d[0] / dl, d[1] / dl, d[2] / dl};
      fitted[s] = std::asin(clamp_unit(dot3(n, d))) * kDegrees;
    }
  }, 256);

  // The reference elevations of the input strands over the planes of the made points.
  BeardFrames frames;
  frames.made = made;
  frames.tree = &tree;
  frames.k = std::min(S, kPlaneNeighbours);
  frames.normals = normals;
  frames.strands = {input, counts};
  frames.offsets = offsets;
  const Buf<double> reference = beard_frames_job(frames);

  // Members per label, in strand order.
  std::uint32_t top = 0;
  for (const std::uint32_t l : labels) top = std::max(top, l);
  vec<std::int64_t> slot(static_cast<std::size_t>(top) + 1, -1);
  for (std::size_t i = 0; i < labels.size(); ++i) slot[labels[i]] = static_cast<std::int64_t>(i);
  vec<vec<std::uint32_t>> members(labels.size());
  for (std::size_t s = 0; s < S; ++s) {
    const std::uint32_t l = root_label[s];
    if (l <= top && slot[l] >= 0) members[static_cast<std::size_t>(slot[l])].push_back(static_cast<std::uint32_t>(s));
  }

  vec<double> f, r;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const vec<std::uint32_t>& group = members[i];
    if (group.empty()) continue;
    f.resize(group.size());
    r.resize(group.size());
    for (std::size_t j = 0; j < group.size(); ++j) {
      f[j] = fitted[group[j]];
      r[j] = reference[group[j]];
    }
    const double delta = median_in_place(f) - median_in_place(r);
    if (!(delta > kTiltAbove)) continue;
    const double theta = delta * kRadiansDown;
    const double cs = std::cos(theta), sn = std::sin(theta), omc = 1.0 - cs;
    for (const std::uint32_t s : group) {
      const std::size_t first = offsets[s], count = counts[s];
      const P3 q = points[first];
      const P3& last = points[first + count - 1];
      const P3 d{last[0] - q[0], last[1] - q[1], last[2] - q[2]};
      const P3 k = cross3(d, normals[s]);
      const double kl = std::sqrt(dot3(k, k));
      if (kl < kAxisFloor) continue;
      const P3 kh{k[0] / kl, k[1] / kl, k[2] / kl};
      for (std::size_t j = 0; j < count; ++j) {
        P3& p = points[first + j];
        const P3 v{p[0] - q[0], p[1] - q[1], p[2] - q[2]};
        const P3 kv = cross3(kh, v);
        const double kd = dot3(kh, v);
        for (std::size_t ax = 0; ax < 3; ++ax) p[ax] = ((q[ax] + v[ax] * cs) + kv[ax] * sn) + kh[ax] * kd * omc;
      }
    }
  }
}

BeardResult fit_beard(const StrandBuffer& strands, const HeadMesh& head, const DarknessMap& darkness,
                      std::span<const std::uint32_t> zone, std::optional<std::span<const P3>> made,
                      std::optional<std::span<const std::uint8_t>> only) {
  BeardResult out;
  const std::size_t S = strands.size();
  if (S == 0) return out;
  VH_ASSERT(!only || only->size() == S, "the only flags hold one flag per strand");
  const HeadSearch search = head_search(head);
  const RootUvs ru = root_uvs(strands, search);
  const RootProjection projection = project_roots(ru.roots, search);
  const std::span<const std::uint8_t> lifted(projection.lifted.data(), projection.lifted.size());
  const double texel = zone_texel_size(head.points, head.triangles, head.corner_uv, ru.triangles);
  const PatchLabels patches = root_patch_labels(ru.uvs);

  // The patches to fit: those holding a flagged strand when flags are given.
  vec<std::uint32_t> labels = patches.kept_labels;
  if (only) {
    std::uint32_t top = 0;
    for (const std::uint32_t l : labels) top = std::max(top, l);
    vec<std::uint8_t> flagged(static_cast<std::size_t>(top) + 1, 0);
    for (std::size_t s = 0; s < S; ++s)
      if ((*only)[s] != 0 && patches.root_label[s] <= top) flagged[patches.root_label[s]] = 1;
    vec<std::uint32_t> kept;
    for (const std::uint32_t l : labels)
      if (flagged[l] != 0) kept.push_back(l);
    labels = std::move(kept);
  }

  vec<P2> new_uvs(ru.uvs.begin(), ru.uvs.end());
  vec<double> scales(S, 1.0);
  if (!labels.empty()) {
    Buf<double> excess;
    Buf<std::uint8_t> target;
    Buf<std::uint32_t> nearest;
    vec<P2> samples;
    vec<CellBox> boxes;
    par::invoke(
        [&] {
          const Buf<std::uint8_t> zone_mask = zone_raster(head.corner_uv, zone, 2);
          excess = excess_darkness_raster(darkness.values, darkness.rows, darkness.columns, zone_mask,
                                          kDarknessThreshold);
          Buf<std::uint8_t> dark(kRasterCells);
          for (std::size_t i = 0; i < kRasterCells; ++i) dark[i] = excess[i] > 0.0 ? 1 : 0;
          target = dark_target_mask(dark, cells_rounded(kTargetClose, texel));
        },
        [&] { nearest = nearest_label_raster(patches.label_image); },
        [&] { boxes = label_boxes(patches.label_image); },
        [&] { samples = strand_sample_uvs(strands, search, kBeardSamples); });

    // The strands grouped by label (a counting sort keeps strand order within a label).
    vec<std::uint32_t> start(boxes.size() + 1, 0), by_label(S);
    for (std::size_t s = 0; s < S; ++s) ++start[static_cast<std::size_t>(patches.root_label[s]) + 1];
    for (std::size_t l = 1; l < start.size(); ++l) start[l] += start[l - 1];
    {
      vec<std::uint32_t> next(start.begin(), start.end() - 1);
      for (std::size_t s = 0; s < S; ++s) by_label[next[patches.root_label[s]]++] = static_cast<std::uint32_t>(s);
    }
    BeardScene scene;
    scene.by_label = by_label;
    scene.label_start = start;
    scene.root_label = patches.root_label;
    scene.root_uvs = ru.uvs;
    scene.samples = samples;
    scene.label_image = patches.label_image;
    scene.nearest_label = nearest;
    scene.boxes = boxes;
    scene.excess = excess;
    scene.target = target;
    scene.region_grow = cells_rounded(kRegionGrow, texel);
    scene.cover_grow = cells_rounded(kCoverGrow, texel);
    scene.shift = std::min(saturating_cast<std::int64_t>(kShiftReach / texel), kBeardShiftCap);
    // Every patch writes only its own strands and reads the shared scene, so the patches may
    // run side by side with the results of one after another.
    par::for_each(labels.size(), [&](std::size_t i) { fit_beard_patch(labels[i], scene, new_uvs, scales); });
  }

  MovedStrands moved = move_roots_to_uvs(strands, ru.roots, ru.uvs, new_uvs, search, lifted);
  out.points = std::move(moved.points);
  const vec<std::size_t> offsets = prefix_offsets(strands.counts);

  // Narrowed patches get shorter strands about their (new) roots.
  par::for_ranges(S, [&](std::size_t b, std::size_t e) {
    for (std::size_t s = b; s < e; ++s) {
      const double f = std::sqrt(scales[s] < 1.0 ? scales[s] : 1.0);
      if (f == 1.0) continue;
      P3* p = out.points.data() + offsets[s];
      const P3 q = p[0];
      for (std::size_t j = 0; j < strands.counts[s]; ++j)
        for (std::size_t ax = 0; ax < 3; ++ax) p[j][ax] = q[ax] + (p[j][ax] - q[ax]) * f;
    }
  }, 256);

  if (made && made->size() == S && S > 3 && !labels.empty())
    tilt_beard_patches(std::span<P3>(out.points.data(), out.points.size()), strands.counts, strands.points, search,
                       *made, patches.root_label, labels);

  out.displacement.assign_zero(S);
  par::for_ranges(S, [&](std::size_t b, std::size_t e) {
    for (std::size_t s = b; s < e; ++s) {
      double most = 0.0;
      for (std::size_t j = offsets[s], end = offsets[s] + strands.counts[s]; j < end; ++j) {
        const P3& a = out.points[j];
        const P3& p = strands.points[j];
        const P3 d{a[0] - p[0], a[1] - p[1], a[2] - p[2]};
        const double dist = std::sqrt(dot3(d, d));
        if (dist > most) most = dist;  // NaN skipped
      }
      out.displacement[s] = most;
    }
  }, 256);
  return out;
}

}  // namespace vh::fit

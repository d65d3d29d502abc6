#include "fit/patches.hpp"

#include <algorithm>
#include <cmath>

#include <tsl/robin_map.h>

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "fit/raster.hpp"
#include "fit/roots.hpp"
#include "grids/grids.hpp"
#include "geometry/vectors/vectors.hpp"

namespace vh::fit {
namespace {

// Density of the roots: blur width in cells and the threshold of a region's cells.
constexpr double kDensitySigma = 3.0;
constexpr double kDensityFloor = 0.01;
// Share of a patch's roots that puts it on one side.
constexpr double kSideShare = 0.9;
// Facial hair: a clump farther than this from the mid plane (metres) is a cheek; central clumps
// are a moustache from this mean v up, below the lips from the next, else the chin.
constexpr double kCheekOffset = 0.035;
constexpr double kMoustacheV = 0.5;
constexpr double kBelowLipsV = 0.42;

}  // namespace

PatchLabels root_patch_labels(std::span<const P2> uvs, bool image) {
  PatchLabels out;
  const std::size_t n = uvs.size();
  vec<RasterCell> cells(n);
  // The box of the root cells, widened by the blur's reach and cut to the raster. Outside it every
  // blurred sum adds only zeros (+0, never above the floor). Inside it the blur of the box alone
  // gives the same sums: a position it reflects at a side the raster does not share lies within
  // the reach of that side, where both the raster and the box hold zeros.
  std::size_t x0 = kRasterSide, x1 = 0, y0 = kRasterSide, y1 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const RasterCell c = uv_cell(uvs[i]);
    cells[i] = c;
    x0 = std::min<std::size_t>(x0, c.x);
    x1 = std::max<std::size_t>(x1, c.x + 1);
    y0 = std::min<std::size_t>(y0, c.y);
    y1 = std::max<std::size_t>(y1, c.y + 1);
  }
  const vec<double> kernel = grids::gaussian_kernel(kDensitySigma);
  const std::size_t reach = kernel.size() / 2;
  std::size_t w = 0, h = 0;
  if (n != 0) {
    x0 = x0 > reach ? x0 - reach : 0;
    y0 = y0 > reach ? y0 - reach : 0;
    x1 = std::min(kRasterSide, x1 + reach);
    y1 = std::min(kRasterSide, y1 + reach);
    w = x1 - x0;
    h = y1 - y0;
  }
  const auto box_cell = [&](const RasterCell& c) { return static_cast<std::size_t>(c.y - y0) * w + (c.x - x0); };

  Buf<double> counts;
  counts.assign_zero(w * h);
  for (std::size_t i = 0; i < n; ++i) counts[box_cell(cells[i])] += 1.0;
  const Buf<double> density = grids::gaussian_blur_grid(counts, h, w, kDensitySigma);
  Buf<std::uint8_t> mask(w * h);
  par::for_ranges(w * h, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) mask[i] = density[i] > kDensityFloor ? 1 : 0;
  }, 1 << 15);
  // Numbered in the box in row-major order, which is the raster's order of the same cells.
  const grids::Labels labels = grids::grid_label_components(mask, h, w);

  out.root_label.resize(n);
  vec<std::size_t> carried(static_cast<std::size_t>(labels.count) + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t l = labels.labels[box_cell(cells[i])];
    VH_ASSERT(l <= labels.count, "a cell's label is one of the regions");
    out.root_label[i] = l;
    ++carried[l];
  }
  for (std::uint32_t l = 1; l <= labels.count; ++l)
    if (carried[l] >= kPatchMinRoots) out.kept_labels.push_back(l);
  if (image) {
    out.label_image.assign_zero(kRasterCells);
    for (std::size_t y = 0; y < h; ++y)
      std::copy_n(labels.labels.data() + y * w, w, out.label_image.data() + (y0 + y) * kRasterSide + x0);
  }
  return out;
}

vec<std::uint32_t> upper_labels(std::span<const P2> uvs, std::span<const std::uint32_t> root_label,
                                std::span<const std::uint32_t> labels) {
  const std::size_t n = std::min(uvs.size(), root_label.size());
  // Per asked label its sum of v and its count of roots, in root order.
  tsl::robin_map<std::uint32_t, std::size_t> slot;
  for (const std::uint32_t l : labels) slot.emplace(l, slot.size());
  vec<double> sum(slot.size(), 0.0);
  vec<std::size_t> count(slot.size(), 0);
  for (std::size_t i = 0; i < n; ++i) {
    const auto it = slot.find(root_label[i]);
    if (it == slot.end()) continue;
    sum[it->second] += uvs[i][1];
    ++count[it->second];
  }
  vec<std::uint32_t> out;
  for (const std::uint32_t l : labels) {
    const std::size_t k = slot.find(l)->second;
    if (count[k] != 0 && sum[k] / static_cast<double>(count[k]) > kUpperV) out.push_back(l);
  }
  return out;
}

double head_mid_plane(std::span<const P3> points) {
  VH_ASSERT(!points.empty(), "a mid plane needs a head point");
  vec<double> xs(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) xs[i] = points[i][0];
  return median_in_place(std::span<double>(xs.data(), xs.size()));
}

vec<Patch> strand_patches(StrandKind kind, const StrandBuffer& strands, const HeadMesh& head) {
  vec<Patch> out;
  const std::size_t n = strands.size();
  if (n == 0) return out;
  const vec<P3> roots = strand_roots(strands);
  const double mid = head_mid_plane(head.points);
  const auto on_left = [&](std::size_t s) { return roots[s][0] > mid; };  // NaN is right

  if (kind == StrandKind::hair) {
    Patch left, right;
    left.side = PatchSide::left;
    right.side = PatchSide::right;
    std::size_t l = 0;
    for (std::size_t s = 0; s < n; ++s) l += on_left(s) ? 1 : 0;
    left.strands.resize(l);
    right.strands.resize(n - l);
    std::size_t a = 0, b = 0;
    for (std::size_t s = 0; s < n; ++s) (on_left(s) ? left.strands[a++] : right.strands[b++]) = static_cast<std::int64_t>(s);
    if (right.strands.size() > left.strands.size()) std::swap(left, right);
    if (!left.strands.empty()) out.push_back(std::move(left));
    if (!right.strands.empty()) out.push_back(std::move(right));
    return out;
  }

  // Root UVs need only the closest-point search (over the roots read above: the strand points
  // are read once).
  SurfaceSearch local;
  const Buf<SurfaceHit> hits = closest_points_on_mesh(roots, head_surface_search(head, local));
  vec<P2> uvs(n);
  par::for_ranges(n, [&](std::size_t b, std::size_t e) {
    for (std::size_t s = b; s < e; ++s) uvs[s] = hit_uv(hits[s], head.corner_uv);
  }, 4096);
  const PatchLabels labels = root_patch_labels(uvs, false);
  vec<std::uint32_t> upper;
  if (kind == StrandKind::eyebrow) upper = upper_labels(uvs, labels.root_label, labels.kept_labels);

  // The kept labels' slots (0 for every other label), then the strands of every slot in order.
  const std::size_t regions = labels.kept_labels.empty() ? 0 : labels.kept_labels.back();
  vec<std::uint32_t> slot(regions + 1, 0);
  for (std::size_t k = 0; k < labels.kept_labels.size(); ++k) slot[labels.kept_labels[k]] = static_cast<std::uint32_t>(k + 1);
  const std::size_t m = labels.kept_labels.size();
  vec<std::size_t> size(m, 0);
  for (std::size_t s = 0; s < n; ++s) {
    const std::uint32_t l = labels.root_label[s];
    if (l <= regions && slot[l] != 0) ++size[slot[l] - 1];
  }
  vec<Patch> patches(m);
  vec<std::size_t> fill(m, 0);
  for (std::size_t k = 0; k < m; ++k) patches[k].strands.resize(size[k]);
  for (std::size_t s = 0; s < n; ++s) {
    const std::uint32_t l = labels.root_label[s];
    if (l > regions || slot[l] == 0) continue;
    const std::size_t k = slot[l] - 1;
    patches[k].strands[fill[k]++] = static_cast<std::int64_t>(s);
  }

  for (std::size_t k = 0; k < m; ++k) {
    Patch& p = patches[k];
    const std::size_t count = p.strands.size();
    std::size_t left = 0;
    double sum_x = 0.0, sum_v = 0.0;
    for (const std::int64_t s : p.strands) {
      const std::size_t i = static_cast<std::size_t>(s);
      left += on_left(i) ? 1 : 0;
      sum_x += roots[i][0];
      sum_v += uvs[i][1];
    }
    const double nn = static_cast<double>(count);
    const double share = static_cast<double>(left) / nn;
    const double mean_x = sum_x / nn, mean_v = sum_v / nn;
    if (std::max(share, 1.0 - share) >= kSideShare)
      p.side = mean_x > mid ? PatchSide::left : PatchSide::right;
    else
      p.side = PatchSide::both;
    const std::uint32_t label = labels.kept_labels[k];
    if (kind == StrandKind::eyebrow) {
      p.cls = std::find(upper.begin(), upper.end(), label) != upper.end() ? PatchClass::brow : PatchClass::eyelashes;
    } else if (std::fabs(mean_x - mid) > kCheekOffset) {
      p.cls = PatchClass::cheek;
    } else if (mean_v >= kMoustacheV) {
      p.cls = PatchClass::moustache;
    } else if (mean_v >= kBelowLipsV) {
      p.cls = PatchClass::below_lips;
    } else {
      p.cls = PatchClass::chin;
    }
  }
  std::stable_sort(patches.begin(), patches.end(),
                   [](const Patch& a, const Patch& b) { return a.strands.size() > b.strands.size(); });
  return patches;
}

}  // namespace vh::fit

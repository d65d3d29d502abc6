// The height profile of one strip: per level the median and the 10th and 90th percentile of the
// hair's angle and its median distance from the head axis, filled, smoothed and clamped.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/numeric.hpp"
#include "cloth/regions/regions.hpp"
#include "geometry/vectors/vectors.hpp"

namespace vh::regions {

namespace {

constexpr double kTenDegrees = 0.17453292519943295;
constexpr int kSmoothingPasses = 3;

// One pass of the 1-2-1 filter over the inner levels; the ends keep their values.
void smooth(ProfileColumn& col) {
  ProfileColumn old = col;
  for (std::size_t i = 1; i + 1 < kProfileLevels; ++i) col[i] = ((2.0 * old[i] + old[i - 1]) + old[i + 1]) * 0.25;
}

}  // namespace

StripProfile strip_profile(std::span<const double> heights, std::span<const double> angles,
                           std::span<const double> radii, double hi, double lo) {
  const std::size_t k = std::min({heights.size(), angles.size(), radii.size()});
  StripProfile p;
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t j = 0; j < kProfileLevels; ++j)
    p.heights[j] = hi + (static_cast<double>(j) / 24.0) * (lo - hi);

  ProfileColumn* columns[4] = {&p.median_angle, &p.low_angle, &p.high_angle, &p.median_radius};
  vec<double> band_angles, band_radii;
  band_angles.reserve(k);
  band_radii.reserve(k);
  const double range = (hi - lo) + 0.1;
  double m = std::max((hi - lo) / 24.0, 0.004);
  for (;;) {
    std::size_t finite = 0;
    for (std::size_t j = 0; j < kProfileLevels; ++j) {
      const double h = p.heights[j];
      band_angles.clear();
      band_radii.clear();
      for (std::size_t i = 0; i < k; ++i) {
        if (std::fabs(heights[i] - h) <= m) {
          band_angles.push_back(angles[i]);
          band_radii.push_back(radii[i]);
        }
      }
      if (band_angles.size() < 3) {
        for (ProfileColumn* c : columns) (*c)[j] = nan;
        continue;
      }
      std::sort(band_angles.begin(), band_angles.end(), TotalLess{});
      std::sort(band_radii.begin(), band_radii.end(), TotalLess{});
      p.median_angle[j] = median_sorted(band_angles);
      p.low_angle[j] = quantile_sorted(band_angles, 0.1);
      p.high_angle[j] = quantile_sorted(band_angles, 0.9);
      p.median_radius[j] = median_sorted(band_radii);
      if (std::isfinite(p.median_angle[j])) ++finite;
    }
    // A non-finite range would keep the widening going for ever (NaN compares false).
    if (m > range || finite >= 2 || !std::isfinite(range)) break;
    m = m * 2.0;
  }

  // The valid levels from the lowest level up (heights ascending for hi > lo).
  std::array<double, kProfileLevels> knots;
  std::array<double, kProfileLevels> values[4];
  std::size_t valid = 0;
  for (std::size_t j = kProfileLevels; j-- > 0;) {
    if (!std::isfinite(p.median_angle[j])) continue;
    knots[valid] = p.heights[j];
    for (int c = 0; c < 4; ++c) values[c][valid] = (*columns[c])[j];
    ++valid;
  }
  const std::span<const double> xs(knots.data(), valid);
  for (int c = 0; c < 4; ++c) {
    ProfileColumn& col = *columns[c];
    const std::span<const double> ys(values[c].data(), valid);
    for (std::size_t j = 0; j < kProfileLevels; ++j) col[j] = interp_clamped(p.heights[j], xs, ys);
    for (int pass = 0; pass < kSmoothingPasses; ++pass) smooth(col);
  }

  ProfileColumn sorted = p.median_angle;
  std::sort(sorted.begin(), sorted.end(), TotalLess{});
  const double c = sorted[12];
  for (double& x : p.median_angle) x = std::min(c + kTenDegrees, std::max(c - kTenDegrees, x));
  return p;
}

}  // namespace vh::regions

/*
 * Finds the longest segment over a list of eight-point guides by measuring each guide's seven
 * consecutive-point distances and keeping the largest one that is not NaN.
 */
#include "groom/moving/laid_hair.hpp"

#include <cmath>

namespace vh::moving {

double max_segment_length(std::span<const GuideShape> guides) noexcept {
  double result = 0.0;
  for (const GuideShape& g : guides) {
    for (std::size_t i = 0; i < 7; ++i) {
      const double dx = g[i + 1][0] - g[i][0], dy = g[i + 1][1] - g[i][1], dz = g[i + 1][2] - g[i][2];
      const double d = std::sqrt((dx * dx + dy * dy) + dz * dz);
      if (!std::isnan(d) && d > result) result = d;
    }
  }
  return result;
}

}  // namespace vh::moving

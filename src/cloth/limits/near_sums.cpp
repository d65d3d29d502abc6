/*
 * For each vertex, sums the area and value rows of vertices of other pieces within a squared
 * radius. Each block of `out` is written by its own parallel task.
 */
#include "cloth/limits/near_sums.hpp"

#include "core/parallel.hpp"

namespace vh::limits {

void near_other_piece_sums(std::span<const P3> points, const kd::KdTree& tree, std::span<const std::uint16_t> pieces,
                           std::span<const double> area, std::span<const double> values, std::size_t width,
                           double bound, std::span<double> out) {
  const std::size_t n = points.size();
  // With no points or an empty tree, `out` is left untouched.
  if (n == 0 || tree.empty()) return;
  const std::size_t m = width - 1;
  par::for_each(n, [&](std::size_t i) {
    double* block = out.data() + i * width;
    // Each task zeroes only its own block, so no block is shared between tasks.
    for (std::size_t k = 0; k < width; ++k) block[k] = 0.0;
    const std::uint16_t own = pieces[i];
    kd::kd_within(points, tree, points[i], bound, [&](std::uint32_t j) {
      if (pieces[j] == own) return;
      block[0] += area[j];
      const double* v = values.data() + std::size_t{j} * m;
      for (std::size_t k = 0; k < m; ++k) block[1 + k] += v[k];
    });
  }, 64);
}

}  // namespace vh::limits

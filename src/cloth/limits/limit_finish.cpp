/*
 * Turns the held limits of a hair mesh into one byte per vertex for each level of detail. With a
 * NapeGroup, level-0 limits are first shortened at the nape when the hair's weighted swing S
 * exceeds an allowed reach r, which hem_raggedness sets: a more uneven lower edge allows more
 * reach. Each level then takes its limit and reach from the nearest level-0 vertex, or its own
 * vertex at level 0. The limit is capped by the level's blend byte / 255 and propagated over the
 * surface, and the resulting fractions are rounded to bytes.
 */
#include "cloth/limits/limit_finish.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "cloth/hair_mesh/measures.hpp"
#include "geometry/kdtree/batch.hpp"
#include "geometry/kdtree/kdtree.hpp"
#include "cloth/limits/propagate.hpp"

namespace vh::fitted {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// min(limit, byte / 255); a NaN limit gives the byte's value.
inline double capped(double limit, std::uint8_t byte) noexcept {
  // A byte of 255 caps at 1.0 and 128 at about 0.502; a NaN limit fails the comparison and yields
  // the byte's value.
  const double b = static_cast<double>(byte) / 255.0;
  return limit < b ? limit : b;
}

inline bool finite3(const P3& p) noexcept {
  return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

inline std::uint8_t limit_byte(double x) noexcept {
  // NaN fails both comparisons and gives 0; 0.5 gives rint(127.5) = 128 under the default
  // rounding.
  const double r = std::rint(x * 255.0);
  return static_cast<std::uint8_t>(r > 255.0 ? 255.0 : (r > 0.0 ? r : 0.0));
}

// Median of 13 values: the 7th smallest in the total order.
double median13(const double* src) noexcept {
  double a[13];
  for (int i = 0; i < 13; ++i) {
    double x = src[i];
    int j = i;
    while (j > 0 && total_less(x, a[j - 1])) {
      a[j] = a[j - 1];
      --j;
    }
    a[j] = x;
  }
  return a[6];
}

[[noreturn]] void hem_too_large() { value_error("The hair's hem is too large to measure"); }

}  // namespace

double hem_raggedness(std::span<const P3> caller_points, std::span<const Tri> triangles, double ytop, double zback) {
  // The rows are read once (they may be memory another thread writes): the corners found finite,
  // and measured, are the corners sampled.
  const vec<P3> rows(caller_points.begin(), caller_points.end());
  const std::span<const P3> points(rows);
  vec<Tri> hem;
  double area = 0.0;
  for (const Tri& t : triangles) {
    const P3& a = points[t[0]];
    const P3& b = points[t[1]];
    const P3& c = points[t[2]];
    const double cy = ((a[1] + b[1]) + c[1]) / 3.0;
    const double cz = ((a[2] + b[2]) + c[2]) / 3.0;
    // Keeps triangles whose centroid has y < ytop and z < zback; a NaN centroid fails the test and
    // is skipped.
    if (!(cy < ytop && cz < zback)) continue;
    // A hem reaching to infinity has no measurable edge.
    if (!finite3(a) || !finite3(b) || !finite3(c)) return 0.0;
    hem.push_back(t);
    area += 0.5 * hair_mesh::vector_length(hair_mesh::face_vector(a, b, c));
  }
  if (!(area > 0.0)) return 0.0;
  const double cell = 0.003 * 0.003;
  // Nine samples per 3 mm × 3 mm cell, plus one: 0.01 m² gives floor(0.09 / 9e-6) + 1 = 10001
  // samples.
  const double mf = std::floor((area * 9.0) / cell) + 1.0;
  if (!(mf <= kHemCap)) hem_too_large();
  const auto samples = hair_mesh::surface_samples(points, hem, static_cast<std::uint64_t>(mf));

  double xmin = kInf;
  for (const P3& s : samples.points)
    if (s[0] < xmin) xmin = s[0];
  double top = 0.0;
  Buf<std::size_t> column(samples.points.size());
  for (std::size_t i = 0; i < samples.points.size(); ++i) {
    // Columns are 3 mm wide from the leftmost sample: x - xmin = 0.0075 falls in column 2.
    const double f = std::floor((samples.points[i][0] - xmin) / 0.003);
    if (!(f <= kHemCap)) hem_too_large();
    const double col = f > 0.0 ? f : 0.0;  // NaN gives column 0
    column[i] = static_cast<std::size_t>(col);
    if (col > top) top = col;
  }
  const std::size_t C = static_cast<std::size_t>(top) + 1;
  // Fewer than 25 columns, a hem under about 75 mm wide, is not measured.
  if (C < 25) return 0.0;
  Buf<double> profile(C, ytop);
  for (std::size_t i = 0; i < samples.points.size(); ++i) {
    const double y = samples.points[i][1];
    if (y < profile[column[i]]) profile[column[i]] = y;
  }
  double sum = 0.0;
  // Each 13-column window compares its centre column with the window's median; C = 25 gives 13
  // windows to average.
  for (std::size_t k = 0; k + 12 < C; ++k) sum += std::fabs(profile[k + 6] - median13(&profile[k]));
  return sum / static_cast<double>(C - 12);
}

vec<Buf<std::uint8_t>> limit_finish(const vec<py::ClothLod>& lods, std::span<const double> held,
                                    std::span<const double> reach, const vec<std::span<const std::uint8_t>>& blend,
                                    const std::optional<NapeGroup>& nape) {
  Buf<double> limits(held.size());
  for (std::size_t i = 0; i < held.size(); ++i) limits[i] = held[i];

  if (nape && !lods.empty()) {
    const py::ClothLod& base = lods[0];
    const std::size_t n0 = base.points.size();
    const auto area = hair_mesh::vertex_areas(base.points, base.triangles);
    double sa = 0.0, ss = 0.0;
    for (std::size_t v = 0; v < n0; ++v) {
      // Only vertices whose capped limit exceeds 0.5 count. Their area times nape weight forms the
      // denominator, and the swing term is also weighted by the capped limit.
      const double w = capped(held[v], blend[0][v]);
      if (w > 0.5) {
        const double a = area[v] * nape->nape[v];
        sa += a;
        ss += (w * a) * nape->swing[v];
      }
    }
    const double S = n0 == 0 ? 0.0 : ss / (sa > 1e-12 ? sa : 1e-12);
    // Without ear points ytop stays -inf, so no triangle qualifies and R is 0.
    double ytop = -kInf, zback = kInf;
    for (const P3& e : nape->ear) {
      if (e[1] > ytop) ytop = e[1];
      if (e[2] < zback) zback = e[2];
    }
    const double R = hem_raggedness(base.points, base.triangles, ytop, zback);
    const double t = std::clamp((R - 0.0015) / 0.001, 0.0, 1.0);
    // r grows smoothly from 5 mm at R ≤ 1.5 mm to 17 mm at R ≥ 2.5 mm; R = 2 mm gives t = 0.5 and
    // r = 11 mm.
    const double r = ((3.0 - 2.0 * t) * (t * t)) * 0.012 + 0.005;
    if (S > r && !held.empty()) {
      // S = 0.02 and r = 0.005 give f = 0.75, so a vertex with nape 1 and short factor 1 keeps a
      // quarter of its held limit.
      const double f = 1.0 - r / S;
      for (std::size_t i = 0; i < held.size(); ++i)
        limits[i] = (1.0 - (nape->nape[i] * nape->short_factor) * f) * held[i];
    }
  }

  const std::size_t L = std::min(lods.size(), blend.size());
  std::optional<kd::KdTree> tree;
  if (lods.size() >= 2 && L >= 2) tree.emplace(kd::kd_tree_new(lods[0].points));
  vec<Buf<std::uint8_t>> out;
  out.reserve(L);
  for (std::size_t l = 0; l < L; ++l) {
    const py::ClothLod& lod = lods[l];
    const std::size_t n = lod.points.size();
    Buf<double> w(n), rl(n);
    if (l == 0) {
      for (std::size_t v = 0; v < n; ++v) {
        w[v] = capped(limits[v], blend[0][v]);
        rl[v] = reach[v];
      }
    } else if (n > 0) {
      // Each vertex of this level takes its limit and reach from its nearest level-0 vertex; an
      // empty level leaves empty buffers.
      const auto near = kd::kd_nearest_index_batch(lods[0].points, *tree, lod.points);
      for (std::size_t v = 0; v < n; ++v) {
        w[v] = capped(limits[near[v]], blend[l][v]);
        rl[v] = reach[near[v]];
      }
    }
    const auto fractions = limits::propagate_limits(lod.points, lod.triangles, w, rl);
    Buf<std::uint8_t> bytes(fractions.size());
    for (std::size_t v = 0; v < fractions.size(); ++v) bytes[v] = limit_byte(fractions[v]);
    out.push_back(std::move(bytes));
  }
  return out;
}

}  // namespace vh::fitted

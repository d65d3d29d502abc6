#include "cloth/hair_mesh/donors.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "geometry/kdtree/boxed.hpp"
#include "geometry/kdtree/kdtree.hpp"

namespace vh::hair_mesh {

bool donor_before(const ScoredDonor& a, const ScoredDonor& b) noexcept {
  const std::uint64_t ka = total_order_key(a.score), kb = total_order_key(b.score);
  return ka != kb ? ka < kb : a.donor < b.donor;
}

namespace {

constexpr const char* kTooManyPoints = "A tree holds fewer than 2^32 points";

void check_tree_size(std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max()) value_error(kTooManyPoints);
}

// std heap functions build a max-heap: "less" there means "comes later" here.
bool comes_later(const ScoredDonor& a, const ScoredDonor& b) noexcept { return donor_before(b, a); }

}  // namespace

namespace {

// The nearest row of p, the search primed by row `hint`; over finite rows (a non-empty tight-box
// copy) and a finite point the copy answers, with the same row.
std::uint32_t nearest_row(std::span<const P3> rows, const kd::KdTree& tree, const kd::KdBoxed& boxed, const P3& p,
                          std::size_t hint) {
  if (boxed.empty() || !std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
    return kd::kd_nearest_hinted(rows, tree, p, hint);
  kd::KdNeighbour one{kd::distance2<3>(p.data(), rows[hint].data()), static_cast<std::uint32_t>(hint)};
  std::size_t len = 1;
  kd::kd_nearest_boxed(boxed, p, std::numeric_limits<double>::infinity(), &one, 1, len);
  return one.point;
}

kd::KdBoxed boxed_if_finite(std::span<const P3> rows, const kd::KdTree& tree) {
  return kd::rows_finite(rows) ? kd::kd_boxed_new(rows, tree) : kd::KdBoxed{};
}

}  // namespace

double donor_mean_distance(std::span<const P3> rows, const kd::KdTree& tree, const kd::KdBoxed& boxed,
                           std::span<const P3> points, double divisor) {
  // Each search is primed with the previous point's answer (points in order lie near each other);
  // the answer, the nearest row with ties to the lower number, does not depend on the primer.
  double sum = 0.0;
  std::size_t hint = 0;
  for (const P3& p : points) {
    hint = nearest_row(rows, tree, boxed, p, hint);
    sum = sum + std::sqrt(kd::distance2<3>(p.data(), rows[hint].data()));
  }
  return sum / divisor;
}

DonorRanker make_donor_ranker(vec<P3> hair_points, vec<P3> samples, std::uint64_t samples_per_donor) {
  DonorRanker r;
  r.hair_points = std::move(hair_points);
  r.samples = std::move(samples);
  r.samples_per_donor = samples_per_donor;
  const std::size_t s = samples_per_donor;
  const std::size_t d_count = s == 0 ? 0 : r.samples.size() / s;
  if (d_count > 0 && r.hair_points.empty()) value_error("Donors need hair points to be ranked against");
  check_tree_size(r.hair_points.size());
  check_tree_size(s);

  r.forward.assign(d_count, 0.0);
  if (d_count > 0) {
    const std::span<const P3> hair(r.hair_points);
    const kd::KdTree tree = kd::kd_tree_new(hair);
    const kd::KdBoxed boxed = boxed_if_finite(hair, tree);
    const double divisor = static_cast<double>(s);
    par::for_each(d_count, [&](std::size_t d) {
      r.forward[d] =
          donor_mean_distance(hair, tree, boxed, std::span<const P3>(r.samples.data() + d * s, s), divisor);
    });
  }
  r.order.resize(d_count);
  std::iota(r.order.begin(), r.order.end(), std::uint64_t{0});
  std::stable_sort(r.order.begin(), r.order.end(),
                   [&](std::uint64_t a, std::uint64_t b) { return total_less(r.forward[a], r.forward[b]); });
  return r;
}

std::optional<ScoredDonor> donor_ranker_next(DonorRanker& r) {
  const std::size_t s = r.samples_per_donor;
  const std::size_t d_count = r.order.size();
  const double divisor = static_cast<double>(std::max<std::size_t>(r.hair_points.size(), 1));
  while (r.cursor < d_count) {
    const std::uint64_t d = r.order[r.cursor];
    if (!r.heap.empty() && !(r.heap.front().score > r.forward[d])) break;
    ++r.cursor;
    const std::span<const P3> own(r.samples.data() + d * s, s);
    const kd::KdTree tree = kd::kd_tree_new(own);
    // Hair points lie near the donor's samples: the plain tree serves them best.
    const double backward = donor_mean_distance(own, tree, kd::KdBoxed{}, r.hair_points, divisor);
    r.heap.push_back({backward + r.forward[d], d});
    std::push_heap(r.heap.begin(), r.heap.end(), comes_later);
  }
  if (r.heap.empty()) return std::nullopt;
  std::pop_heap(r.heap.begin(), r.heap.end(), comes_later);
  const ScoredDonor out = r.heap.back();
  r.heap.pop_back();
  return out;
}

}  // namespace vh::hair_mesh

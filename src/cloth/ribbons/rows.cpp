/*
 * Lays out the rows of a new guide along a given centre line, patterned on a template guide. It
 * measures the centre line, picks a row count from the template's average row spacing, and places
 * row centres at the template's relative arc-length fractions. A rung direction is carried from
 * row to row at right angles to each tangent, and the half width comes from the spread of the main
 * points. The rows are then flipped, if needed, to face the old rest points' centroid the way the
 * template does. Every row above the root is finally lifted out of the capsules; `plane_side` is
 * shared by the flip test and by callers.
 */
#include <algorithm>
#include <bit>
#include <cmath>

#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "cloth/guides/guides.hpp"
#include "cloth/regions/regions.hpp"
#include "cloth/ribbons/ribbons.hpp"
#include "geometry/vectors/vectors.hpp"

namespace vh::ribbons {
namespace {

constexpr std::size_t kMinRows = 3;
constexpr std::size_t kMaxRows = 12;
// Shortest accepted centre line, in metres.
constexpr double kMinLength = 0.01;
// Clearance, 5 mm, that lifted row points keep from the capsules.
constexpr double kLiftGap = 0.005;

inline P3 sub(const P3& a, const P3& b) noexcept { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline P3 add(const P3& a, const P3& b) noexcept { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline P3 scale(const P3& a, double s) noexcept { return {a[0] * s, a[1] * s, a[2] * s}; }
inline P3 divide(const P3& a, double s) noexcept { return {a[0] / s, a[1] / s, a[2] / s}; }
inline double dot(const P3& a, const P3& b) noexcept { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }
inline double length(const P3& a) noexcept { return std::sqrt(dot(a, a)); }
inline P3 cross(const P3& a, const P3& b) noexcept {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline P3 midpoint(const GuideRow& r) noexcept { return divide(add(r[0], r[1]), 2.0); }

// An empty path measures 0, which is below kMinLength, so an empty centre line fails the length
// check.
double path_length(std::span<const P3> path) {
  if (path.empty()) return 0.0;
  const Buf<double> a = guides::arc_lengths(path);
  return a[a.size() - 1];
}

}  // namespace

bool plane_side(std::span<const GuideRow> rows, const P3& p) {
  VH_ASSERT(rows.size() >= 2, "plane side: a ribbon of fewer than two rows");
  const P3 ma = midpoint(rows[0]), mb = midpoint(rows[1]);
  // The normal of the first quad is row 0's rung crossed with the step from row 0's midpoint to
  // row 1's midpoint; swapping a row's two sides reverses it.
  const P3 n = cross(sub(rows[0][1], rows[0][0]), sub(mb, ma));
  return dot(sub(ma, p), n) > 0.0;
}

GuideRows build_guide_rows(std::span<const P3> centre, std::span<const P3> main_points,
                           std::span<const GuideRow> template_rows, std::span<const P3> template_centre,
                           std::span<const P3> old_rest, std::span<const colliders::Capsule> capsules) {
  VH_ASSERT(template_rows.size() >= 2 && template_centre.size() == template_rows.size(),
            "guide rows: a template of fewer than two rows");
  // 1. Length (a NaN length passes).
  const double L = path_length(centre);
  // A NaN length compares false here and goes on.
  if (L < kMinLength) value_error("The selected hair is too short for a guide");

  // 2. Template spacing.
  const std::size_t Y = template_centre.size();
  const Buf<double> a = guides::arc_lengths(template_centre);
  const double T = a[Y - 1];
  // Only an exact zero fails: a NaN T makes `T != 0.0` true and passes.
  if (!(T != 0.0)) value_error("The template guide has no length");
  vec<double> U(Y), knots(Y);
  for (std::size_t i = 0; i < Y; ++i) {
    // U is the template's normalised arc length and knots is even spacing; template arc lengths 0,
    // 1, 3 give U = 0, 1/3, 1 and knots 0, 0.5, 1.
    U[i] = a[i] / T;
    knots[i] = static_cast<double>(i) / static_cast<double>(Y - 1);
  }
  // Average template row spacing, which sets how many rows fit along L.
  const double s = T / static_cast<double>(Y - 1);

  // 3. Row count: L / s rounded half away from zero, then R = q + 1 within [3, 12].
  const std::uint64_t q = saturating_cast<std::uint64_t>(std::round(L / s));
  // L = 0.2 and s = 0.05 give q = 4 and R = 5; L / s = 0.1 gives q = 0, so R = 1, which is raised
  // to 3; a very large q is capped at 12 before the +1 and clamped back to 12.
  const std::size_t R = std::clamp<std::uint64_t>(std::min<std::uint64_t>(q, kMaxRows) + 1, kMinRows, kMaxRows);

  // 4-5. Row fractions after the template's, and the template row nearest each.
  vec<double> f(R);
  GuideRows out;
  out.row_map.assign(R, 0);
  for (std::size_t r = 0; r < R; ++r) {
    // Even fractions r / (R - 1) are mapped through knots to U, so the new rows repeat the
    // template's uneven spacing.
    f[r] = regions::interp_clamped(static_cast<double>(r) / static_cast<double>(R - 1), knots, U);
    if (r == 0) continue;
    // Row 0 keeps template row 0. The search starts at template row 1, and the bit patterns of
    // non-negative gaps order like their values, with strict < keeping the lower index on ties.
    std::size_t best = 1;
    std::uint64_t best_gap = std::bit_cast<std::uint64_t>(std::fabs(U[1] - f[r]));
    for (std::size_t i = 2; i < Y; ++i) {
      const std::uint64_t g = std::bit_cast<std::uint64_t>(std::fabs(U[i] - f[r]));
      if (g < best_gap) {
        best_gap = g;
        best = i;
      }
    }
    out.row_map[r] = best;
  }

  // 6-7. Row centres and unit tangents.
  const Buf<P3> c = regions::resample_at_fractions(centre, f);
  vec<P3> tangent(R);
  for (std::size_t r = 0; r < R; ++r) {
    P3 t;
    // The end rows take one-sided differences and inner rows take half the central difference. The
    // 1e-9 floor leaves a zero tangent instead of dividing by zero when centres coincide.
    if (r == 0)
      t = sub(c[1], c[0]);
    else if (r == R - 1)
      t = sub(c[R - 1], c[R - 2]);
    else
      t = divide(sub(c[r + 1], c[r - 1]), 2.0);
    tangent[r] = divide(t, std::max(length(t), 1e-9));
  }

  // 8. Rung directions, carried along the guide at right angles to it.
  P3 u = sub(template_rows[0][1], template_rows[0][0]);
  // A template rung nearly along the first tangent (sine of the angle below 0.1) is swapped for
  // {-tz, 0, tx}, which is perpendicular to the tangent.
  if (length(cross(tangent[0], divide(u, length(u)))) < 0.1) u = {-tangent[0][2], 0.0, tangent[0][0]};
  vec<P3> rung(R);
  for (std::size_t r = 0; r < R; ++r) {
    // Each rung starts from the previous row's rung and has its tangent part removed, so the rung
    // turns gradually with the guide.
    u = sub(u, scale(tangent[r], dot(u, tangent[r])));
    u = divide(u, length(u));
    rung[r] = u;
  }

  // 9. Half width from the 90th percentile of the main points' distance to the centre line.
  Buf<double> dist = regions::project_onto_path(main_points, centre).distances;
  const double p = percentile(dist, 90.0);
  // Full width 2p is clamped to [0.012, 0.06] and then halved: p = 0.004 gives h = 0.006, and p =
  // 0.05 gives h = 0.03.
  const double h = std::min(std::max(2.0 * p, 0.012), 0.06) / 2.0;

  // 10. Rows.
  out.rows.resize(R);
  for (std::size_t r = 0; r < R; ++r) out.rows[r] = {sub(c[r], scale(rung[r], h)), add(c[r], scale(rung[r], h))};

  // 11. Side: face the existing guides' centroid the way the template does.
  P3 q0{0.0, 0.0, 0.0};
  for (const P3& x : old_rest) q0 = add(q0, x);
  // The mean of old_rest; an empty old_rest divides by 1 and leaves the origin.
  q0 = scale(q0, 1.0 / static_cast<double>(std::max<std::size_t>(old_rest.size(), 1)));
  // Swapping sides flips the quad normal, which turns the side test around for any point off the
  // plane.
  if (plane_side(out.rows, q0) != plane_side(template_rows, q0))
    for (GuideRow& row : out.rows) std::swap(row[0], row[1]);

  // 12. Lift every row but the root row out of the capsules.
  vec<P3> lifted;
  // The root row stays put. The others go in flattened as pairs, so moved[2(r-1)] and
  // moved[2(r-1)+1] map back to row r.
  lifted.reserve(2 * (R - 1));
  for (std::size_t r = 1; r < R; ++r) {
    lifted.push_back(out.rows[r][0]);
    lifted.push_back(out.rows[r][1]);
  }
  const Buf<P3> moved = colliders::lift_out_of_capsules(lifted, capsules, kLiftGap);
  for (std::size_t r = 1; r < R; ++r) out.rows[r] = {moved[2 * (r - 1)], moved[2 * (r - 1) + 1]};
  return out;
}

}  // namespace vh::ribbons

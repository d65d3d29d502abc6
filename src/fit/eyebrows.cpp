/*
 * Moves eyebrow and lash strand roots across the UV raster so that they sit on the dark areas of a
 * darkness map. fit_eyebrows builds an EyebrowScene: root UVs, cell counts derived from the texel
 * size, and then, in parallel, lifted roots, root patch labels and excess-darkness masks. Each
 * kept patch label is then handled on its own: upper labels go to brow_search and the rest to
 * lash_line_fit. brow_search first tries brow_moment_passes, accepted only on darkness and score
 * gains measured with eyebrow_candidate_score. Otherwise it runs candidate_search, which scores
 * rotation-scale candidates over a grid of shifts and picks one with brow_choice.
 * move_roots_to_uvs turns the placed UVs into strand points.
 */
#include "fit/eyebrows.hpp"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "cards/cards.hpp"
#include "core/errors.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "fit/projection.hpp"
#include "fit/raster.hpp"
#include "fit/targets.hpp"
#include "geometry/vectors/vectors.hpp"

namespace vh::fit {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// This is the number of cells per UV unit: a UV length times this gives cells, and a cell offset
// divided by it gives UV.
constexpr double kCellsPerUv = 1024.0;

// Targets: the brow zone's darkness threshold, the closing reach of the dark area (metres), the
// growth of the wide mask (cells); the brow region's growth and the shift reach (metres).
constexpr double kBrowThreshold = 0.25;
constexpr double kCloseReach = 0.0012;
constexpr std::uint64_t kWideGrowth = 2;
// fit_eyebrows divides these by the texel size: kGrowReach gives s.grow and kShiftReach gives
// s.shift.
constexpr double kGrowReach = 0.0055;
constexpr double kShiftReach = 0.005;

// Moment match: passes, density blur (cells), share of the peak density that counts, the floor
// of an eigenvalue, the scale limits of one pass, the centre step (ten cells) and the floor of
// the centre distance.
constexpr int kMomentPasses = 3;
constexpr double kDensitySigma = 5.0;
constexpr double kDensityShare = 0.05;
constexpr double kEigenFloor = 1e-12;
constexpr double kScaleLow = 0.7;
constexpr double kScaleHigh = 1.6;
constexpr double kCentreStep = 0.009765625;
constexpr double kDistanceFloor = 1e-12;
// Acceptance of the moment match: darkness gain, score gain, largest median root move (metres).
constexpr double kDarknessGain = 1.15;
constexpr double kScoreGain = 0.05;
constexpr double kMedianMoveLimit = 0.006;
// Candidate search: samples per strand, window margin of the extents, the largest candidate
// scale, the dilation of the candidates' samples (cells), the score bar below the best.
constexpr std::size_t kSearchSamples = 16;
constexpr double kExtentMargin = 1.1;
constexpr double kLargestScale = 1.2;
constexpr std::uint64_t kSampleGrowth = 2;
// brow_choice accepts any shift scoring within 0.05 of the overall best and then prefers the
// shortest move.
constexpr double kScoreBar = 0.05;
// Placement score: samples per strand.
constexpr std::size_t kScoreSamples = 12;

// Lash lines: profiles along the band and positions across it, the along range's percentiles,
// the margin across (UV), the profile blur (positions), the darkness a peak needs, the profiles
// a placement needs, cluster passes and the share of a root's offset it keeps.
constexpr std::size_t kProfiles = 24;
constexpr std::size_t kAcross = 61;
constexpr double kLowPercentile = 2.0;
constexpr double kHighPercentile = 98.0;
constexpr double kAcrossMargin = 0.002;
constexpr double kProfileSigma = 1.5;
constexpr double kPeakDarkness = 0.15;
constexpr std::size_t kDarkProfiles = 15;
constexpr int kClusterPasses = 10;
// A placed root keeps 40% of its distance from its row's curve. The row is pulled onto the dark
// line while keeping some of its spread.
constexpr double kKeptOffset = 0.4;

// Rows of the raster per reduction piece.
constexpr std::size_t kRowsPerPiece = 16;

// A cell count from a length in cells: rounded half away from zero, negative or NaN giving 0,
// saturating.
inline std::uint64_t rounded_cells(double cells) noexcept { return saturating_cast<std::uint64_t>(std::round(cells)); }

// Example: cell 1025 is column 1, row 1, with its centre at (1.5 / 1024, 1.5 / 1024).
inline P2 cell_centre(std::size_t cell) noexcept {
  return {(static_cast<double>(cell % kRasterSide) + 0.5) / kCellsPerUv,
          (static_cast<double>(cell / kRasterSide) + 0.5) / kCellsPerUv};
}

// A symmetric 2 x 2 matrix [[a, b], [b, d]].
struct Sym2 {
  double a = 0.0, b = 0.0, d = 0.0;
};
struct Mat2 {
  double m00 = 0.0, m01 = 0.0, m10 = 0.0, m11 = 0.0;
};

// computeDirect uses the closed form for the 2 x 2 case. The eigenvalues come out ascending, which
// lash_line_fit relies on to pick the main axis.
Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d> eigen_of(const Sym2& s) {
  Eigen::Matrix2d m;
  m << s.a, s.b, s.b, s.d;
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d> es;
  es.computeDirect(m);
  return es;
}

// V diag(sqrt(max(l, 1e-12))) V^T.
Mat2 sym_sqrt(const Sym2& s) {
  const auto es = eigen_of(s);
  const Eigen::Matrix2d& v = es.eigenvectors();
  const Eigen::Vector2d& l = es.eigenvalues();
  // Flooring at 1e-12 keeps each square root at least 1e-6, so a flat or slightly negative spread
  // still gives an invertible result.
  const double r0 = std::sqrt(std::max(l[0], kEigenFloor)), r1 = std::sqrt(std::max(l[1], kEigenFloor));
  Mat2 o;
  o.m00 = v(0, 0) * r0 * v(0, 0) + v(0, 1) * r1 * v(0, 1);
  o.m01 = v(0, 0) * r0 * v(1, 0) + v(0, 1) * r1 * v(1, 1);
  o.m10 = v(1, 0) * r0 * v(0, 0) + v(1, 1) * r1 * v(0, 1);
  o.m11 = v(1, 0) * r0 * v(1, 0) + v(1, 1) * r1 * v(1, 1);
  return o;
}

// Mean and covariance (divided by max(n - 1, 1)) of a non-empty point list.
P2 mean_of(std::span<const P2> p) {
  double su = 0.0, sv = 0.0;
  for (const P2& q : p) {
    su += q[0];
    sv += q[1];
  }
  const double n = static_cast<double>(p.size());
  // An empty list would give 0 / 0 here. Every caller in this file returns early on an empty list
  // first.
  return {su / n, sv / n};
}
Sym2 covariance_of(std::span<const P2> p, const P2& m) {
  Sym2 c;
  for (const P2& q : p) {
    const double du = q[0] - m[0], dv = q[1] - m[1];
    c.a += du * du;
    c.b += du * dv;
    c.d += dv * dv;
  }
  // The divisor max(n, 2) - 1 is n - 1 for two or more points and 1 for a single point, whose
  // covariance is then zero.
  const double k = static_cast<double>(std::max<std::size_t>(p.size(), 2) - 1);
  return {c.a / k, c.b / k, c.d / k};
}

double mean_darkness(const DarknessMap& d, std::span<const P2> uvs) {
  double sum = 0.0;
  for (const P2& p : uvs) sum += darkness_at(d, p);
  // Each point reads the map cell under it; an empty list would divide by zero.
  return sum / static_cast<double>(uvs.size());
}

// The cells of the raster for which keep(cell) holds, in cell order (pieces of rows on the pool,
// joined in order).
template <class F>
vec<std::uint32_t> cells_where(F&& keep) {
  constexpr std::size_t pieces = kRasterSide / kRowsPerPiece;
  vec<vec<std::uint32_t>> found(pieces);
  // Each of the 64 pieces fills its own list, and the lists are joined in piece order. The result
  // is in ascending cell order whatever the scheduling.
  par::for_each(pieces, [&](std::size_t p) {
    for (std::size_t c = p * kRowsPerPiece * kRasterSide; c < (p + 1) * kRowsPerPiece * kRasterSide; ++c)
      if (keep(c)) found[p].push_back(static_cast<std::uint32_t>(c));
  });
  vec<std::uint32_t> out;
  for (const auto& f : found) out.insert(out.end(), f.begin(), f.end());
  return out;
}

// The largest value of a raster, NaN skipped, starting at 0.
double raster_max(std::span<const double> grid) {
  constexpr std::size_t pieces = kRasterSide / kRowsPerPiece;
  // Every piece starts at 0, so a raster with no positive value reports 0. NaN fails the
  // comparison and is skipped.
  vec<double> top(pieces, 0.0);
  par::for_each(pieces, [&](std::size_t p) {
    double m = 0.0;
    for (std::size_t c = p * kRowsPerPiece * kRasterSide; c < (p + 1) * kRowsPerPiece * kRasterSide; ++c)
      if (grid[c] > m) m = grid[c];
    top[p] = m;
  });
  double m = 0.0;
  for (double t : top)
    if (t > m) m = t;
  return m;
}

}  // namespace

// --- shared reads ------------------------------------------------------------------------------

double darkness_at(const DarknessMap& d, const P2& uv) noexcept {
  // An empty map reads as darkness 0.
  if (d.rows == 0 || d.columns == 0) return 0.0;
  const double w = static_cast<double>(d.columns), h = static_cast<double>(d.rows);
  // Truncation commutes with the clamp at the whole number w - 1; NaN and negatives give 0.
  const std::size_t c = std::min<std::size_t>(d.columns - 1, saturating_cast<std::size_t>(uv[0] * w));
  // The V axis is flipped, so v = 1 reads the map's first row. Example: a 512 x 512 map at UV
  // (0.25, 0.75) reads column 128, row 128, and u = 1 gives 512, which is clamped to 511.
  const std::size_t r = std::min<std::size_t>(d.rows - 1, saturating_cast<std::size_t>((1.0 - uv[1]) * h));
  return d.values[r * d.columns + c];
}

// Copies the listed strands' points into one contiguous buffer in list order, with the counts
// alongside. offsets[s] is where strand s starts in the set's points, and a strand may be listed
// more than once.
GatheredStrands gather_strands(const StrandBuffer& strands, std::span<const std::size_t> offsets,
                               std::span<const std::size_t> list) {
  GatheredStrands g;
  g.counts.reserve(list.size());
  std::size_t total = 0;
  for (std::size_t s : list) {
    VH_ASSERT(s < strands.size() && s < offsets.size(), "a gathered strand is one of the set's");
    g.counts.push_back(strands.counts[s]);
    total += strands.counts[s];
  }
  // The counts are summed in the first pass, so the point buffer is reserved only once.
  g.points.reserve(total);
  for (std::size_t s : list) {
    const std::size_t first = offsets[s], count = strands.counts[s];
    VH_ASSERT(first + count <= strands.points.size(), "a strand's points lie within the set");
    g.points.insert(g.points.end(), strands.points.begin() + static_cast<std::ptrdiff_t>(first),
                    strands.points.begin() + static_cast<std::ptrdiff_t>(first + count));
  }
  return g;
}

// --- brows: the workers ----------------------------------------------------------------------

vec<BrowCandidate> brow_candidates() {
  // There are 9 angles from -8 to 8 degrees in 2-degree steps (pi / 90), each with the 8 scales,
  // giving 72 candidates with scale varying fastest. Candidate c has angle index c / 8 - 4 and
  // scale kScales[c % 8].
  static constexpr double kScales[8] = {0.85, 0.9, 0.95, 1.0, 1.05, 1.1, 1.15, 1.2};
  vec<BrowCandidate> out;
  out.reserve(72);
  for (int i = -4; i <= 4; ++i)
    for (double s : kScales) out.push_back({static_cast<double>(i) * (std::numbers::pi / 90.0), s});
  return out;
}

namespace {

BrowCandidateResult match_candidate(const BrowCandidate& cand, const BrowMatchContext& ctx,
                                    grids::CorrelateScratch& scratch) {
  const std::size_t w = ctx.x1 - ctx.x0, h = ctx.y1 - ctx.y0;
  const double S = std::sin(cand.angle), C = std::cos(cand.angle), k = cand.scale;
  const P2 o = ctx.pivot;
  // moved rotates a UV point by the candidate angle about the pivot and scales its offset by k.
  // Angle 0 with scale 1 leaves it unchanged.
  const auto moved = [&](const P2& p) {
    const double du = p[0] - o[0], dv = p[1] - o[1];
    return P2{o[0] + k * (C * du - S * dv), o[1] + k * (C * dv + S * du)};
  };
  // The window cell of a UV point, or none.
  const auto window_cell = [&](const P2& q, std::size_t& at_cell) {
    const RasterCell c = uv_cell(q);
    if (c.x < ctx.x0 || c.x >= ctx.x1 || c.y < ctx.y0 || c.y >= ctx.y1) return false;
    // at_cell is a row-major index into the window, whose width is w = x1 - x0.
    at_cell = (c.y - ctx.y0) * w + (c.x - ctx.x0);
    return true;
  };
  Buf<std::uint8_t> sampled;
  sampled.assign_zero(w * h);
  for (const P2& p : ctx.samples) {
    std::size_t cell = 0;
    if (window_cell(moved(p), cell)) sampled[cell] = 1;
  }
  // Sample cells are grown by 2 cells before scoring, so samples next to weighted cells still
  // count as covering them.
  const Buf<std::uint8_t> grown = mask_dilate(sampled, h, w, kSampleGrowth);
  vec<double> coverage(w * h);
  for (std::size_t i = 0; i < coverage.size(); ++i) coverage[i] = grown[i] != 0 ? 1.0 : 0.0;

  BrowCandidateResult r;
  vec<double> rooted(w * h, 0.0);
  r.roots.reserve(ctx.roots.size());
  double L = 0.0, Du = 0.0, Dv = 0.0;
  // Every root is moved and kept in r.roots, even one that falls outside the window; only roots
  // inside add to rooted. L sums the L1 moves, and Du and Dv sum the signed moves.
  for (const P2& p : ctx.roots) {
    const P2 q = moved(p);
    std::size_t cell = 0;
    if (window_cell(q, cell)) rooted[cell] += 1.0;
    r.roots.push_back(q);
    const double du = q[0] - p[0], dv = q[1] - p[1];
    L += std::fabs(du) + std::fabs(dv);
    Du += du;
    Dv += dv;
  }
  // c1 and c2 are read below at the same n * n indices, with the x shift varying fastest. The same
  // scratch serves both calls.
  const vec<double> c1 = grids::spectrum_correlate(*ctx.weight_spectrum, coverage, h, w, ctx.reach, scratch);
  const vec<double> c2 = grids::spectrum_correlate(*ctx.mask_spectrum, rooted, h, w, ctx.reach, scratch);
  const std::size_t n = 2 * static_cast<std::size_t>(ctx.reach) + 1;
  const double nr = static_cast<double>(ctx.roots.size());
  // mu and mv are the mean root move in UV, and half_l1 is half the mean L1 move per root.
  const double mu = Du / nr, mv = Dv / nr, half_l1 = L / (2.0 * nr);
  r.scores.resize(n * n);
  r.distances.resize(n * n);
  r.best = -kInf;
  for (std::size_t i = 0; i < n * n; ++i) {
    // Index i stands for a shift of (i % n - reach, i / n - reach) cells. For example, reach 3
    // gives n = 7: index 0 is (-3, -3) and index 24 is (0, 0).
    const double dx = static_cast<double>(static_cast<std::int64_t>(i % n) - ctx.reach);
    const double dy = static_cast<double>(static_cast<std::int64_t>(i / n) - ctx.reach);
    // The weight correlation is divided by the window's total weight and the target correlation by
    // the root count before the two are added.
    r.scores[i] = c1[i] / ctx.weight_total + c2[i] / nr;
    // The distance is the straight-line length of the mean root move plus the shift, in UV, plus
    // half the mean L1 move. Rotations and scalings that spread the roots therefore cost more even
    // when their mean move is small.
    r.distances[i] = std::hypot(dx / kCellsPerUv + mu, dy / kCellsPerUv + mv) + half_l1;
    if (r.scores[i] > r.best) r.best = r.scores[i];  // NaN never wins
  }
  return r;
}

}  // namespace

vec<BrowCandidateResult> eyebrow_match_job(std::span<const BrowCandidate> candidates, const BrowMatchContext& ctx) {
  VH_ASSERT(ctx.x1 > ctx.x0 && ctx.y1 > ctx.y0 && ctx.reach >= 1, "a match window has cells and a reach");
  VH_ASSERT(ctx.weight_spectrum != nullptr && ctx.mask_spectrum != nullptr, "a match has both spectra");
  // Results are stored by candidate index, so their order does not depend on which task computed
  // them.
  vec<BrowCandidateResult> out(candidates.size());
  // One task per candidate; a task's scratch serves the candidates that follow in its range.
  par::for_ranges(candidates.size(), [&](std::size_t b, std::size_t e) {
    grids::CorrelateScratch scratch;
    for (std::size_t i = b; i < e; ++i) out[i] = match_candidate(candidates[i], ctx, scratch);
  });
  return out;
}

std::pair<double, double> eyebrow_candidate_score(const BrowScoreContext& ctx, std::span<const P2> uvs) {
  const std::size_t k = ctx.members.size();
  // An empty member list scores NaN for both the fraction and the median.
  if (k == 0) return {kNaN, kNaN};
  // Only the listed strands are moved and sampled: every other strand keeps its UV, and a
  // strand's move depends on its own root alone.
  const GatheredStrands g = gather_strands(ctx.strands, ctx.offsets, ctx.members);
  vec<P3> roots(k);
  vec<P2> current(k), wanted(k);
  vec<std::uint8_t> keep(k);
  for (std::size_t i = 0; i < k; ++i) {
    const std::size_t s = ctx.members[i];
    roots[i] = at(ctx.roots, s);
    current[i] = at(ctx.root_uvs, s);
    // Members past the end of uvs keep their current UV, so a shorter list moves only the leading
    // members.
    wanted[i] = i < uvs.size() ? uvs[i] : current[i];
    keep[i] = at(ctx.keep, s);
  }
  const MovedStrands m = move_roots_to_uvs(g.view(), roots, current, wanted, *ctx.head, keep);
  // The moved points are paired with the gathered counts, so sampling walks the members in list
  // order.
  const StrandBuffer moved{std::span<const P3>(m.points.data(), m.points.size()), g.counts};
  const vec<P2> samples = strand_sample_uvs(moved, *ctx.head, kScoreSamples);
  VH_ASSERT(ctx.mask.size() >= kRasterCells, "a score mask holds every cell");
  double hits = 0.0;
  for (const P2& p : samples) hits += static_cast<double>(ctx.mask[uv_cell_index(p)]);
  // The first result is the share of the 12-per-strand samples that land on mask cells, with mask
  // bytes summed as hits. The second is the median of the distances each strand moved.
  const double fraction = hits / static_cast<double>(samples.size());
  return {fraction, median_of(std::span<const double>(m.moved.data(), m.moved.size()))};
}

// --- brows: the search -----------------------------------------------------------------------

vec<vec<P2>> brow_moment_passes(std::span<const P2> uvs, std::span<const std::uint8_t> owned,
                                std::span<const double> excess) {
  VH_ASSERT(owned.size() >= kRasterCells && excess.size() >= kRasterCells, "rasters hold every cell");
  vec<vec<P2>> passes;
  if (uvs.empty()) return passes;
  // P holds the current points and is transformed in place on each pass. A copy is pushed after
  // every completed pass, so passes.size() tells how many passes finished.
  vec<P2> P(uvs.begin(), uvs.end());
  for (int pass = 0; pass < kMomentPasses; ++pass) {
    const P2 m = mean_of(P);
    const Sym2 cr = covariance_of(P, m);
    const Buf<double> density = uv_count_raster(P);
    const Buf<double> blurred = grids::gaussian_blur_grid(density, kRasterSide, kRasterSide, kDensitySigma);
    const double t = kDensityShare * raster_max(blurred);
    const vec<std::uint32_t> cells =
        cells_where([&](std::size_t c) { return owned[c] != 0 && blurred[c] > t && excess[c] > 0.0; });
    double W = 0.0, gu = 0.0, gv = 0.0;
    for (std::uint32_t c : cells) {
      const double w = excess[c];
      const P2 x = cell_centre(c);
      W += w;
      gu += w * x[0];
      gv += w * x[1];
    }
    // If no weighted cell is found, or the total is NaN, the function stops early and returns
    // fewer than three passes.
    if (!(W > 0.0)) return passes;
    const P2 g{gu / W, gv / W};
    Sym2 ct;
    for (std::uint32_t c : cells) {
      const double w = excess[c];
      const P2 x = cell_centre(c);
      const double du = x[0] - g[0], dv = x[1] - g[1];
      ct.a += w * du * du;
      ct.b += w * du * dv;
      ct.d += w * dv * dv;
    }
    ct = {ct.a / W, ct.b / W, ct.d / W};
    // T = sqrt(ct) * sqrt(cr)^-1 maps the points' spread onto the weighted spread of the dark
    // cells.
    const Mat2 A = sym_sqrt(ct), B = sym_sqrt(cr);
    const double det = B.m00 * B.m11 - B.m01 * B.m10;
    if (det == 0.0) return passes;
    const Mat2 Bi{B.m11 / det, -B.m01 / det, -B.m10 / det, B.m00 / det};
    const Mat2 T{A.m00 * Bi.m00 + A.m01 * Bi.m10, A.m00 * Bi.m01 + A.m01 * Bi.m11, A.m10 * Bi.m00 + A.m11 * Bi.m10,
                 A.m10 * Bi.m01 + A.m11 * Bi.m11};
    // T = Rot(phi) diag(s1, s2) Rot(theta).
    const double E = (T.m00 + T.m11) / 2.0, F = (T.m00 - T.m11) / 2.0;
    const double G = (T.m10 + T.m01) / 2.0, H = (T.m10 - T.m01) / 2.0;
    const double Q = std::sqrt(E * E + H * H), R = std::sqrt(F * F + G * G);
    // s1 = Q + R and s2 = Q - R are T's singular values; s2 is negative when T includes a
    // reflection. Since Q and R are non-negative, |s2| never exceeds s1.
    double s1 = Q + R, s2 = Q - R;
    const double a1 = std::atan2(G, F), a2 = std::atan2(H, E);
    const double theta = (a2 - a1) / 2.0, phi = (a2 + a1) / 2.0;
    // Both scales are clamped into 0.7 .. 1.6 on each pass, s2 by magnitude with its sign kept.
    // For example, s1 = 2.0 becomes 1.6 and s2 = -0.5 becomes -0.7.
    s1 = std::clamp(s1, kScaleLow, kScaleHigh);
    const double sign = s2 < 0.0 ? -1.0 : 1.0;
    s2 = sign * std::clamp(std::fabs(s2), kScaleLow, kScaleHigh);
    const double cp = std::cos(phi), sp = std::sin(phi), ctt = std::cos(theta), st = std::sin(theta);
    const double M00 = cp * s1, M01 = -sp * s2, M10 = sp * s1, M11 = cp * s2;
    // Lm rebuilds Rot(phi) diag(s1, s2) Rot(theta) using the clamped scales.
    const Mat2 Lm{M00 * ctt + M01 * st, -M00 * st + M01 * ctt, M10 * ctt + M11 * st, -M10 * st + M11 * ctt};
    const double du = g[0] - m[0], dv = g[1] - m[1];
    // The centre moves toward g by at most ten cells. Example: with g 0.02 UV away, step is about
    // 0.0098 / 0.02, roughly 0.49, so the centre moves about 0.0098 UV. Within ten cells step is 1
    // and the centre moves all the way.
    const double step = std::min(1.0, kCentreStep / std::max(std::sqrt(du * du + dv * dv), kDistanceFloor));
    const P2 mm{m[0] + step * du, m[1] + step * dv};
    for (P2& p : P) {
      const double pu = p[0] - m[0], pv = p[1] - m[1];
      // Each point is mapped about the old mean m and placed around the new centre mm.
      p = {(Lm.m00 * pu + Lm.m01 * pv) + mm[0], (Lm.m10 * pu + Lm.m11 * pv) + mm[1]};
    }
    passes.push_back(P);
  }
  return passes;
}

std::optional<std::pair<std::size_t, std::size_t>> brow_choice(std::span<const BrowCandidateResult> results) {
  double best = -kInf;
  for (const BrowCandidateResult& r : results)
    if (r.best > best) best = r.best;
  // Any score within 0.05 of the best across all candidates qualifies; for example, a best of 0.9
  // sets the bar at 0.85. Among qualifying shifts, the smallest distance wins.
  const double bar = best - kScoreBar;
  std::optional<std::pair<std::size_t, std::size_t>> chosen;
  double chosen_distance = kInf;
  for (std::size_t c = 0; c < results.size(); ++c) {
    const BrowCandidateResult& r = results[c];
    std::optional<std::size_t> near;
    const std::size_t m = std::min(r.scores.size(), r.distances.size());
    for (std::size_t k = 0; k < m; ++k)
      if (r.scores[k] >= bar && (!near || r.distances[k] < r.distances[*near])) near = k;
    if (!near) continue;
    // Across candidates, the strict comparison keeps the earlier candidate on a tie. If no shift
    // qualifies anywhere, the result is nullopt.
    if (!chosen || r.distances[*near] < chosen_distance) {
      chosen = std::pair{c, *near};
      chosen_distance = r.distances[*near];
    }
  }
  return chosen;
}

namespace {

std::optional<vec<P2>> candidate_search(const EyebrowScene& s, std::uint32_t label, std::span<const std::uint8_t> owned,
                                        std::span<const std::size_t> members, std::span<const P2> uvs) {
  const std::span<const std::uint32_t> image(s.labels.label_image.data(), s.labels.label_image.size());
  Buf<std::uint8_t> own_label(kRasterCells);
  par::for_ranges(kRasterCells, [&](std::size_t b, std::size_t e) {
    for (std::size_t c = b; c < e; ++c) own_label[c] = image[c] == label ? 1 : 0;
  }, 1 << 15);
  // The label's own cells, grown by s.grow cells, limit where weight and target can count.
  const Buf<std::uint8_t> grown = mask_dilate(own_label, kRasterSide, kRasterSide, s.grow);

  const GatheredStrands g = gather_strands(s.strands, s.offsets, members);
  const vec<P2> samples = strand_sample_uvs(g.view(), *s.head, kSearchSamples);
  // With no samples there is no centre or window, so the patch stays where it is.
  if (samples.empty()) return std::nullopt;
  const P2 c = mean_of(samples);
  double eu = 0.0, ev = 0.0;
  for (const P2& p : samples) {
    // The extents are measured at the largest candidate scale, 1.2, and then widened by the 1.1
    // margin when the window is sized.
    const double au = std::fabs(kLargestScale * (p[0] - c[0])), av = std::fabs(kLargestScale * (p[1] - c[1]));
    if (au > eu) eu = au;  // NaN skipped
    if (av > ev) ev = av;
  }
  const double hu = kExtentMargin * eu, hv = kExtentMargin * ev;
  const std::int64_t reach = static_cast<std::int64_t>(s.shift);
  const auto low = [&](double a) {
    // The window is padded by reach + 2 cells below the low edge and reach + 3 beyond the high
    // edge (exclusive), then clipped to the raster.
    return static_cast<std::size_t>(std::max<std::int64_t>(0, static_cast<std::int64_t>(uv_cell_axis(a)) - (reach + 2)));
  };
  const auto high = [&](double a) {
    return static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(kRasterSide),
                                                           static_cast<std::int64_t>(uv_cell_axis(a)) + reach + 3));
  };
  const std::size_t x0 = low(c[0] - hu), x1 = high(c[0] + hu), y0 = low(c[1] - hv), y1 = high(c[1] + hv);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  const std::size_t width = x1 - x0, height = y1 - y0;
  vec<double> weight(width * height), target(width * height);
  for (std::size_t y = y0; y < y1; ++y)
    for (std::size_t x = x0; x < x1; ++x) {
      const std::size_t cell = x + kRasterSide * y, i = (y - y0) * width + (x - x0);
      // A cell counts only if it lies in the grown own-label area and this label is the nearest
      // one there. Its weight is the cell's excess darkness, and its target is 1 where the dark
      // target mask is also set.
      const bool mine = grown[cell] != 0 && owned[cell] != 0;
      weight[i] = mine ? s.excess[cell] : 0.0;
      target[i] = mine && s.target[cell] != 0 ? 1.0 : 0.0;
    }
  double total = 0.0;
  for (double w : weight) total += w;
  // With no positive weight (or a NaN total), the score would divide by zero, so the patch stays
  // where it is.
  if (!(total > 0.0)) return std::nullopt;
  grids::Spectrum ws, ms;
  // Both spectra are padded by the shift reach and computed in parallel. ctx keeps their
  // addresses, so they must outlive the eyebrow_match_job call.
  par::invoke([&] { ws = grids::padded_spectrum(weight, height, width, s.shift); },
              [&] { ms = grids::padded_spectrum(target, height, width, s.shift); });

  const vec<BrowCandidate> candidates = brow_candidates();
  BrowMatchContext ctx;
  ctx.pivot = c;
  ctx.x0 = x0;
  ctx.x1 = x1;
  ctx.y0 = y0;
  ctx.y1 = y1;
  ctx.samples = samples;
  ctx.roots = uvs;
  ctx.weight_spectrum = &ws;
  ctx.weight_total = total;
  ctx.mask_spectrum = &ms;
  ctx.reach = reach;
  const vec<BrowCandidateResult> results = eyebrow_match_job(candidates, ctx);
  const auto choice = brow_choice(results);
  if (!choice) return std::nullopt;
  const auto [cand, k] = *choice;
  const std::size_t n = 2 * s.shift + 1;
  // The chosen shift index is decoded the same way as in match_candidate. For example, shift 4
  // gives n = 9, and k = 40 means no shift.
  const double dx = static_cast<double>(static_cast<std::int64_t>(k % n) - reach) / kCellsPerUv;
  const double dy = static_cast<double>(static_cast<std::int64_t>(k / n) - reach) / kCellsPerUv;
  vec<P2> placed(results[cand].roots.size());
  // The candidate's rotated and scaled roots are offset by that shift, converted to UV.
  for (std::size_t i = 0; i < placed.size(); ++i) placed[i] = {results[cand].roots[i][0] + dx, results[cand].roots[i][1] + dy};
  return placed;
}

}  // namespace

std::optional<vec<P2>> brow_search(const EyebrowScene& s, std::uint32_t label, std::span<const std::size_t> members,
                                   std::span<const P2> uvs) {
  if (uvs.empty()) return std::nullopt;
  const std::span<const std::uint32_t> nearest(s.nearest.data(), s.nearest.size());
  VH_ASSERT(nearest.size() >= kRasterCells, "the nearest labels hold every cell");
  Buf<std::uint8_t> owned(kRasterCells);
  par::for_ranges(kRasterCells, [&](std::size_t b, std::size_t e) {
    // owned marks the cells whose nearest label is this one, and both routes are limited to them.
    for (std::size_t c = b; c < e; ++c) owned[c] = nearest[c] == label ? 1 : 0;
  }, 1 << 15);

  const vec<vec<P2>> passes = brow_moment_passes(uvs, owned, s.excess);
  // The moment result is considered only if all three passes completed.
  if (passes.size() == static_cast<std::size_t>(kMomentPasses)) {
    const vec<P2>& P = passes.back();
    const double d_new = mean_darkness(s.darkness, P), d_old = mean_darkness(s.darkness, uvs);
    // Example: an old mean darkness of 0.2 requires a new mean of 0.23 or more.
    if (d_new >= kDarknessGain * d_old) {
      BrowScoreContext ctx;
      // The score context sees the whole strand set, but only members move. The samples are scored
      // against the wide mask, which is the dark area grown by 2 cells.
      ctx.root_uvs = s.roots.uvs;
      ctx.members = members;
      ctx.strands = s.strands;
      ctx.offsets = s.offsets;
      ctx.roots = s.roots.roots;
      ctx.keep = s.lifted;
      ctx.head = s.head;
      ctx.mask = std::span<const std::uint8_t>(s.wide.data(), s.wide.size());
      const double s_old = eyebrow_candidate_score(ctx, uvs).first;
      const auto [s_new, r_new] = eyebrow_candidate_score(ctx, P);
      // The moment result is accepted when the sample share rises by at least 0.05 and the median
      // root move stays within 6 mm; otherwise the candidate search runs.
      if (s_new >= s_old + kScoreGain && r_new <= kMedianMoveLimit) return P;
    }
  }
  return candidate_search(s, label, owned, members, uvs);
}

// --- lash lines ------------------------------------------------------------------------------

std::array<double, 3> quadratic_fit(std::span<const double> t, std::span<const double> s,
                                    std::optional<std::span<const double>> w) {
  // Fits s ≈ a t^2 + b t + c by least squares, weighting each point by the square of its w (1
  // without w). The 3 x 3 normal equations are solved by elimination with partial pivoting.
  const std::size_t n = t.size();
  VH_ASSERT(s.size() >= n && (!w || w->size() >= n), "a quadratic fit has a value (and a weight) per position");
  double S4 = 0.0, S3 = 0.0, S2 = 0.0, S1 = 0.0, S0 = 0.0, R2 = 0.0, R1 = 0.0, R0 = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double q = w ? (*w)[i] * (*w)[i] : 1.0;
    const double x = t[i], x2 = x * x;
    S4 += q * (x2 * x2);
    S3 += q * (x2 * x);
    S2 += q * x2;
    S1 += q * x;
    S0 += q;
    R2 += q * x2 * s[i];
    R1 += q * x * s[i];
    R0 += q * s[i];
  }
  double A[3][3] = {{S4, S3, S2}, {S3, S2, S1}, {S2, S1, S0}};
  double b[3] = {R2, R1, R0};
  for (int col = 0; col < 3; ++col) {
    int p = col;
    for (int r = col + 1; r < 3; ++r)
      if (std::fabs(A[r][col]) > std::fabs(A[p][col])) p = r;
    // A zero pivot, as happens with no positions at all, returns the all-zero curve.
    if (A[p][col] == 0.0) return {0.0, 0.0, 0.0};
    if (p != col) {
      std::swap(A[p], A[col]);
      std::swap(b[p], b[col]);
    }
    for (int r = col + 1; r < 3; ++r) {
      const double f = A[r][col] / A[col][col];
      for (int k = col + 1; k < 3; ++k) A[r][k] -= f * A[col][k];
      A[r][col] = 0.0;
      b[r] -= f * b[col];
    }
  }
  double x[3];
  // Back substitution gives x = {a, b, c}.
  for (int r = 2; r >= 0; --r) {
    double acc = b[r];
    for (int k = r + 1; k < 3; ++k) acc -= A[r][k] * x[k];
    x[r] = acc / A[r][r];
  }
  return {x[0], x[1], x[2]};
}

std::optional<vec<P2>> lash_line_fit(const DarknessMap& darkness, std::span<const P2> uvs) {
  const std::size_t n = uvs.size();
  if (n == 0) return std::nullopt;
  const P2 m = mean_of(uvs);
  // These are the principal axes of the roots: t is the position along the band and s the position
  // across it, both measured from the mean.
  const auto es = eigen_of(covariance_of(uvs, m));
  // Eigenvalues ascending: the main axis is the second eigenvector.
  const P2 e1{es.eigenvectors()(0, 1), es.eigenvectors()(1, 1)};
  const P2 e2{es.eigenvectors()(0, 0), es.eigenvectors()(1, 0)};
  vec<double> t(n), s(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double du = uvs[i][0] - m[0], dv = uvs[i][1] - m[1];
    t[i] = du * e1[0] + dv * e1[1];
    s[i] = du * e2[0] + dv * e2[1];
    // A NaN coordinate leaves no order to clamp against: the patch stays.
    if (std::isnan(t[i]) || std::isnan(s[i])) return std::nullopt;
  }
  // The profiles span the 2nd to 98th percentile of t, so outlying roots do not stretch the band.
  // For example, percentiles of -0.01 and 0.01 give 24 profiles spaced 0.02 / 23 apart.
  const double p2 = percentile_copy(t, kLowPercentile), p98 = percentile_copy(t, kHighPercentile);
  double along[kProfiles];
  for (std::size_t k = 0; k < kProfiles; ++k)
    along[k] = (p98 - p2) * static_cast<double>(k) / static_cast<double>(kProfiles - 1) + p2;
  double s_min = s[0], s_max = s[0];
  for (double v : s) {
    s_min = std::min(s_min, v);
    s_max = std::max(s_max, v);
  }
  // The across positions extend 0.002 UV beyond the roots' extremes on each side.
  const double lo = s_min - kAcrossMargin, hi = s_max + kAcrossMargin;
  double across[kAcross];
  for (std::size_t j = 0; j < kAcross; ++j)
    across[j] = (hi - lo) * static_cast<double>(j) / static_cast<double>(kAcross - 1) + lo;

  vec<double> dark_t, dark_s, dark_w;
  vec<double> profile(kAcross);
  for (std::size_t k = 0; k < kProfiles; ++k) {
    const P2 base{m[0] + along[k] * e1[0], m[1] + along[k] * e1[1]};
    for (std::size_t j = 0; j < kAcross; ++j)
      profile[j] = darkness_at(darkness, P2{base[0] + across[j] * e2[0], base[1] + across[j] * e2[1]});
    // Smoothing uses reflected edges. The peak starts at the first non-NaN position and moves only
    // to a strictly larger value, so ties keep the earlier position and NaN never wins.
    const vec<double> smooth = grids::gaussian_smooth_profile(profile, kProfileSigma, grids::EdgeMode::reflect);
    std::size_t peak = kAcross;
    for (std::size_t j = 0; j < kAcross; ++j)
      if (peak == kAcross ? !std::isnan(smooth[j]) : smooth[j] > smooth[peak]) peak = j;
    // A profile contributes its along position, the across position of its peak and the peak
    // darkness only if that peak exceeds 0.15.
    if (peak < kAcross && smooth[peak] > kPeakDarkness) {
      dark_t.push_back(along[k]);
      dark_s.push_back(across[peak]);
      dark_w.push_back(smooth[peak]);
    }
  }
  // With fewer than 15 dark profiles, the patch stays unmoved.
  if (dark_t.size() < kDarkProfiles) return std::nullopt;
  // D(t) follows the dark line, weighted by peak darkness (squared in the fit).
  const auto [a, b, c] = quadratic_fit(dark_t, dark_s, std::span<const double>(dark_w));

  const double t0 = along[0], t1 = along[kProfiles - 1];
  vec<double> tc(n), D(n);
  for (std::size_t i = 0; i < n; ++i) {
    // t is clamped to the profile range before the curves are evaluated, so the quadratics are
    // never extrapolated past where darkness was sampled.
    tc[i] = t[i] < t0 ? t0 : (t[i] > t1 ? t1 : t[i]);
    D[i] = (a * tc[i] + b) * tc[i] + c;
  }
  // Two rows of roots across the band.
  double c0 = s_min, c1 = s_max;
  // Runs two-means on s for 10 passes, starting from the extremes. Ties go to cluster 0, and an
  // empty cluster keeps its previous centre.
  vec<std::uint64_t> cluster(n, 0);
  for (int pass = 0; pass < kClusterPasses; ++pass) {
    double sum0 = 0.0, sum1 = 0.0;
    std::size_t k0 = 0, k1 = 0;
    for (std::size_t i = 0; i < n; ++i) {
      cluster[i] = std::fabs(s[i] - c0) <= std::fabs(s[i] - c1) ? 0 : 1;
      if (cluster[i] == 0) {
        sum0 += s[i];
        ++k0;
      } else {
        sum1 += s[i];
        ++k1;
      }
    }
    if (k0 > 0) c0 = sum0 / static_cast<double>(k0);
    if (k1 > 0) c1 = sum1 / static_cast<double>(k1);
  }
  const double g0 = cards::median_gap(s, D, cluster, 0), g1 = cards::median_gap(s, D, cluster, 1);
  // The row with the smaller median_gap is kept; on equal gaps, row 0 is kept.
  const std::uint64_t chosen = g1 < g0 ? 1 : 0;
  vec<double> ct, cs;
  for (std::size_t i = 0; i < n; ++i)
    if (cluster[i] == chosen) {
      ct.push_back(t[i]);
      cs.push_back(s[i]);
    }
  // This is the chosen row's own unweighted curve, fitted over its unclamped t.
  const auto [ra, rb, rc] = quadratic_fit(ct, cs, std::nullopt);
  vec<P2> placed(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Every root, in either row, keeps 40% of its offset from the chosen row's curve and is placed
    // around D. t is unchanged, so roots move only across the band. Example: a root 0.001 off that
    // curve ends up 0.0004 from the dark line.
    const double sp = kKeptOffset * (s[i] - ((ra * tc[i] + rb) * tc[i] + rc)) + D[i];
    placed[i] = {(m[0] + t[i] * e1[0]) + sp * e2[0], (m[1] + t[i] * e1[1]) + sp * e2[1]};
  }
  return placed;
}

// --- the fit ---------------------------------------------------------------------------------

EyebrowResult fit_eyebrows(const StrandBuffer& strands, const HeadMesh& head, const DarknessMap& darkness,
                           std::span<const std::uint32_t> zone, std::optional<std::span<const std::uint8_t>> only) {
  EyebrowResult out;
  const std::size_t n = strands.size();
  // With no strands, the result has empty points and moves.
  if (n == 0) return out;
  VH_ASSERT(!only || only->size() >= n, "an only flag per strand");
  const HeadSearch search = head_search(head);
  EyebrowScene s;
  s.strands = strands;
  // The scene stores a pointer to the local search, so it is only valid within this call.
  s.head = &search;
  s.darkness = darkness;
  s.roots = root_uvs(strands, search);
  s.offsets = prefix_offsets(strands.counts);
  const double texel = zone_texel_size(head.points, head.triangles, head.corner_uv, s.roots.triangles);
  // Example: a texel of 0.0005 m gives grow = round(11) = 11 cells, shift = 10 (truncated and
  // clamped into 1 .. kBrowShiftCap), and a closing reach r0 = round(2.4) = 2.
  s.grow = rounded_cells(kGrowReach / texel);
  s.shift = std::clamp<std::uint64_t>(saturating_cast<std::uint64_t>(kShiftReach / texel), 1, kBrowShiftCap);
  const std::uint64_t r0 = rounded_cells(kCloseReach / texel);

  // Three independent chains: the lifted roots, the patches, the dark area.
  par::invoke(
      [&] {
        const RootProjection p = project_roots(s.roots.roots, search);
        s.lifted.assign(p.lifted.begin(), p.lifted.end());
      },
      [&] {
        s.labels = root_patch_labels(s.roots.uvs);
        s.nearest = nearest_label_raster(s.labels.label_image);
      },
      [&] {
        const Buf<std::uint8_t> zone_mask = zone_raster(head.corner_uv, zone, 0);
        s.excess = excess_darkness_raster(darkness.values, darkness.rows, darkness.columns, zone_mask, kBrowThreshold);
        Buf<std::uint8_t> raw(kRasterCells);
        // raw marks cells with positive excess darkness. target (closed over r0 cells) and wide
        // (grown by 2 cells) are then built from it concurrently.
        for (std::size_t c = 0; c < kRasterCells; ++c) raw[c] = s.excess[c] > 0.0 ? 1 : 0;
        par::invoke(
            [&] { s.target = dark_target_mask(raw, r0); },
            [&] { s.wide = mask_dilate(raw, kRasterSide, kRasterSide, kWideGrowth); });
      });

  // Upper labels take the brow route, and every other kept label takes the lash-line route.
  const vec<std::uint32_t> upper = upper_labels(s.roots.uvs, s.labels.root_label, s.labels.kept_labels);
  vec<P2> new_uvs = s.roots.uvs;

  // Members of every kept label, in strand order.
  const vec<std::uint32_t>& kept = s.labels.kept_labels;
  std::uint32_t top = 0;
  for (std::uint32_t l : kept) top = std::max(top, l);
  // slot maps a label to its index in kept plus 1, with 0 meaning not kept, so members fill in one
  // pass in strand order. The bounds check skips labels above the largest kept one.
  vec<std::uint32_t> slot(kept.empty() ? 0 : static_cast<std::size_t>(top) + 1, 0);
  for (std::size_t k = 0; k < kept.size(); ++k) slot[kept[k]] = static_cast<std::uint32_t>(k + 1);
  vec<vec<std::size_t>> members(kept.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t l = s.labels.root_label[i];
    if (l < slot.size() && slot[l] != 0) members[slot[l] - 1].push_back(i);
  }

  for (std::size_t k = 0; k < kept.size(); ++k) {
    const vec<std::size_t>& list = members[k];
    // With an only mask, a patch is skipped unless at least one of its members is flagged 1. A
    // flagged patch moves all of its members.
    if (only && std::none_of(list.begin(), list.end(), [&](std::size_t i) { return (*only)[i] == 1; })) continue;
    vec<P2> uvs(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) uvs[i] = s.roots.uvs[list[i]];
    const bool brow = std::find(upper.begin(), upper.end(), kept[k]) != upper.end();
    const std::optional<vec<P2>> placed = brow ? brow_search(s, kept[k], list, uvs) : lash_line_fit(s.darkness, uvs);
    if (!placed) continue;
    // A result shorter than the member list leaves the remaining members at their current UVs.
    for (std::size_t i = 0; i < list.size() && i < placed->size(); ++i) new_uvs[list[i]] = (*placed)[i];
  }

  // Strands of skipped or unplaced patches have new_uvs equal to their current UVs.
  MovedStrands moved = move_roots_to_uvs(strands, s.roots.roots, s.roots.uvs, new_uvs, search, s.lifted);
  out.points = std::move(moved.points);
  out.moved = std::move(moved.moved);
  return out;
}

}  // namespace vh::fit
